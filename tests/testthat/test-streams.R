# generator = "parallel": the counter-based streams (src/variates.h) against
# their plain-R reference (helper-streams.R) and the published Philox
# known answers; the distributions of their variates; each block's draws
# from them against its full conditional; and fits that the seed alone
# fixes, for any number of threads and shard size.

test_that("the reference Philox4x32-10 gives the published known answers, and the compiled streams its words", {
  # Random123's kat_vectors: counter, key, and the ten-round output.
  kat <- list(
    list(ctr = c(0, 0, 0, 0), key = c(0, 0),
         out = c(0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8)),
    list(ctr = rep(0xffffffff, 4), key = rep(0xffffffff, 2),
         out = c(0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd)),
    list(ctr = c(0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344),
         key = c(0xa4093822, 0x299f31d0),
         out = c(0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1)))
  for (v in kat) expect_identical(refPhilox(v$ctr, v$key), v$out)
  # A unit's stream: the words of counters (0, unit, sweep, 16 chain +
  # block), (1, ...), ... in order; every counter and the key move them.
  streams <- data.frame(k0 = c(0, 4294967295, 123456789, 7, 7),
                        k1 = c(0, 4294967295, 987654321, 8, 8),
                        chain = c(1, 3, 1, 2, 2), sweep = c(1, 2000, 17, 1, 1),
                        block = c(0, 3, 1, 2, 2), unit = c(0, 19999, 5, 0, 1))
  for (i in seq_len(nrow(streams))) {
    s <- streams[i, ]
    ref <- refStream(c(s$k0, s$k1), s$chain, s$sweep, s$block, s$unit)
    expect_identical(streamVariates("word", 10, c(s$k0, s$k1), s$chain, s$sweep,
                                    s$block, s$unit),
                     vapply(1:10, function(j) ref$word(), 0), info = i)
  }
})

test_that("uniforms, normals and chi-squares are the reference's bit for bit", {
  for (kind in c("uniform", "normal"))
    for (unit in c(0L, 7L)) {
      ref <- refStream(c(20, 11), 1L, 1L, 0L, unit)
      expect_identical(streamVariates(kind, 300, unit = unit),
                       vapply(1:300, function(j) ref[[kind]](), 0),
                       info = paste(kind, unit))
    }
  # One degree of freedom squares a normal; more take Marsaglia and Tsang's
  # gamma with its rejections, so a stream's later draws depend on them.
  for (df in c(1L, 2L, 3L, 5L, 20L)) {
    ref <- refStream(c(20, 11), 2L, 9L, 1L, 3L)
    expect_identical(streamVariates("chisq", 200, chain = 2L, sweep = 9L,
                                    block = 1L, unit = 3L, df = df),
                     vapply(1:200, function(j) ref$chisq(df), 0), info = df)
  }
  expect_true(all(is.nan(streamVariates("chisq", 3, df = 0L))))
})

# Every bound is five standard errors of its statistic, or a KS p-value of
# 1e-4, on fixed streams.
expectTail <- function(x, p, lower, label) {
  hits <- mean(if (lower) x < p$q else x > p$q)
  expect_lt(abs(hits - p$p), 5 * sqrt(p$p * (1 - p$p) / length(x)), label = label)
}

test_that("the variates have their distributions' moments and tails, along a stream and across units", {
  skip_on_cran()  # about 2 s
  n <- 2e5
  # Along one stream, and the first variate of each of many units' streams
  # (a unit usually takes only a few).
  along <- function(kind, df = 1L) streamVariates(kind, n, unit = 5L, df = df)
  across <- function(kind, df = 1L, m = 20000L)
    vapply(seq_len(m) - 1L, function(g)
      streamVariates(kind, 1, sweep = 3L, block = 3L, unit = g, df = df), 0)
  for (how in c("along", "across")) {
    draw <- if (how == "along") along else across
    u <- draw("uniform")
    m <- length(u)
    expect_true(all(u > 0 & u < 1))
    expect_lt(abs(mean(u) - 0.5), 5 * sqrt(1 / 12 / m), label = how)
    expect_gt(suppressWarnings(ks.test(u, "punif"))$p.value, 1e-4, label = how)
    z <- draw("normal")
    expect_lt(abs(mean(z)), 5 / sqrt(m), label = how)
    expect_lt(abs(mean(z^2) - 1), 5 * sqrt(2 / m), label = how)
    expect_lt(abs(mean(z^4) - 3), 5 * sqrt(96 / m), label = how)
    for (q in c(-3, -2)) expectTail(z, list(q = q, p = pnorm(q)), TRUE, how)
    for (q in c(2, 3))
      expectTail(z, list(q = q, p = pnorm(q, lower.tail = FALSE)), FALSE, how)
    expect_gt(ks.test(z, "pnorm")$p.value, 1e-4, label = how)
    for (df in c(1L, 2L, 3L, 9L, 40L)) {
      x <- draw("chisq", df)
      label <- sprintf("%s, chi-square on %d", how, df)
      expect_lt(abs(mean(x) - df), 5 * sqrt(2 * df / m), label = label)
      expect_lt(abs(var(x) - 2 * df), 5 * sd((x - mean(x))^2) / sqrt(m),
                label = label)
      for (p in c(0.01, 0.1)) {
        expectTail(x, list(q = qchisq(p, df), p = p), TRUE, label)
        expectTail(x, list(q = qchisq(p, df, lower.tail = FALSE), p = p),
                   FALSE, label)
      }
      expect_gt(ks.test(x, "pchisq", df)$p.value, 1e-4, label = label)
    }
  }
})

blockFromStreams <- function(fx, block, shift = FALSE, threads = 3L) {
  ch <- streamChain(fx, shift)
  seed <- get0(".Random.seed", envir = globalenv())
  .Call(Ostrabin:::C_ostrabinBlock, ch, block, threads)
  # R's stream is not touched.
  expect_identical(get0(".Random.seed", envir = globalenv()), seed)
  ch[["next"]][[block]]
}

test_that("each block's draws from the units' streams follow its full conditional", {
  skip_on_cran()  # about 2 s
  n <- 20000L
  fx <- repeatUnit(makeUnits(1, 3, 4, seed = 101), n)
  post <- alfa0Posterior(fx, 1)
  x <- blockFromStreams(fx, "alfa0", shift = TRUE)
  expect_lt(abs(mean(x) - post$mean), 5 * post$sd / sqrt(n))
  ratio <- (n - 1) * var(x) / post$sd^2
  expect_gt(ratio, qchisq(1e-6, n - 1))
  expect_lt(ratio, qchisq(1e-6, n - 1, lower.tail = FALSE))

  fx <- repeatUnit(makeUnits(1, 3, 3, seed = 103), n)
  post <- betaPosterior(fx, 1)
  expectNormalMoments(matrix(blockFromStreams(fx, "beta"), n), post$mean,
                      post$cov, "beta")

  unit <- makeUnits(1, 2, 3, seed = 105)
  unit$priorDf <- 14.5   # df = 20
  fx <- repeatUnit(unit, n)
  post <- sgPosterior(fx, 1)
  H <- post$scale; nu <- post$df; K <- 2
  stack <- matrix(blockFromStreams(fx, "S"), ncol = K)
  entry <- function(r, c) stack[(seq_len(n) - 1L) * K + r, c]
  for (r in 1:K) for (c in r:K) {
    x <- entry(r, c)
    mean0 <- H[r, c] / (nu - K - 1)
    var0 <- ((nu - K + 1) * H[r, c]^2 + (nu - K - 1) * H[r, r] * H[c, c]) /
      ((nu - K) * (nu - K - 1)^2 * (nu - K - 3))
    expect_lt(abs(mean(x) - mean0), 5 * sqrt(var0 / n), label = sprintf("S[%d,%d]", r, c))
    expect_lt(abs(var(x) - var0), 5 * sd((x - mean(x))^2) / sqrt(n),
              label = sprintf("S[%d,%d]", r, c))
  }
  # A wrong degree of freedom in the Bartlett factor shifts these.
  for (k in 1:K)
    expect_gt(suppressWarnings(ks.test(H[k, k] / entry(k, k), "pchisq",
                                       nu - K + 1))$p.value, 1e-4)

  unit <- makeUnits(1, 2, 3, seed = 112)
  unit$slabProb <- 0.5
  fx <- repeatUnit(unit, n)
  post <- slabPosterior(fx, 1, FALSE)
  expect_gt(post$q, 0.1)
  expect_lt(post$q, 0.9)
  draws <- matrix(blockFromStreams(fx, "alpha"), n)
  slab <- rowSums(draws != 0) > 0
  expect_lt(abs(mean(slab) - post$q), 5 * sqrt(post$q * (1 - post$q) / n))
  expectNormalMoments(draws[slab, , drop = FALSE], post$mu, post$C, "alpha")
})

set.seed(409)
sData <- simulateOstrabin(G = 60, K = 3, T = 3, propEffect = 0.25,
                          effectSd = 3)$data
sArgs <- list(sData, iter = 20, burnin = 4, chains = 2, generator = "parallel",
              keep = c("alpha", "S", "beta", "inclusion"),
              units = c(3, 17, 38, 60), roundIter = 7, progress = FALSE)

sFit <- function(..., seed = 9) {
  set.seed(seed)
  do.call(ostrabin, utils::modifyList(sArgs, list(...)))
}

sDraws <- function(fit) {
  list(posterior = fit$posterior,
       chains = lapply(fit$chains, function(r)
         r[c("status", "iterations", "kept", "draws", "state")]))
}

test_that("on the parallel generator the seed fixes the fit for any number of threads", {
  skip_on_cran()  # about 2 s
  for (variant in c("effect", "shift")) {
    one <- sDraws(sFit(variant = variant, threads = 1L))
    for (threads in c(2L, 4L))
      expect_identical(sDraws(sFit(variant = variant, threads = threads)), one,
                       info = paste(variant, threads))
    # Through the block hook, one block at a time, the same streams.
    old <- options(ostrabin.blockHook = function(block, value, i, ch) value)
    hooked <- sDraws(sFit(variant = variant, threads = 2L))
    options(old)
    expect_identical(hooked, one, info = variant)
    expect_false(identical(sDraws(sFit(variant = variant, seed = 10)), one))
    expect_false(identical(sDraws(sFit(variant = variant, generator = "R")), one))
  }
  # The two chains draw from streams of their own.
  two <- sFit()$chains
  expect_false(identical(two[[1L]]$draws, two[[2L]]$draws))
})

test_that("with the hyperparameters drawn at the same sweeps, the shard size does not change the fit", {
  skip_on_cran()  # about 2 s
  fixed <- list(SigmaAlpha = diag(3), slabProb = 0.3)
  whole <- sDraws(do.call(sFit, fixed))
  for (size in c(7L, 25L))
    expect_identical(sDraws(do.call(sFit, c(fixed, shardSize = size))), whole,
                     info = size)
  # Learned in shards, they are drawn between rounds: every round at the
  # same sweeps whatever the shard size.
  learned <- sDraws(sFit(shardSize = 25L))
  expect_identical(sDraws(sFit(shardSize = 7L)), learned)
})

test_that("an extended fit on the parallel generator is the longer fit", {
  skip_on_cran()
  long <- sDraws(sFit(iter = 20))
  short <- sFit(iter = 13)
  expect_identical(sDraws(update(short, iter = 7, data = sData,
                                 progress = FALSE)), long)
})

test_that("the generator is chosen by argument or option, and checked", {
  expect_identical(Ostrabin:::checkGenerator(c("R", "parallel")), "R")
  expect_identical(Ostrabin:::checkGenerator("par"), "parallel")
  expect_error(sFit(generator = "Philox"), "generator must be one of",
               class = "ostrabin_input_error")
  old <- options(ostrabin.generator = 3)
  on.exit(options(old))
  expect_error(sFit(generator = NULL)$fit, "options\\(ostrabin.generator\\)",
               class = "ostrabin_input_error")
  # Unset, the parallel one; the option chooses R's.
  args <- sArgs
  args$generator <- NULL
  fitNow <- function() {
    set.seed(9)
    sDraws(do.call(ostrabin, args))
  }
  options(ostrabin.generator = NULL)
  expect_identical(fitNow(), sDraws(sFit()))
  options(ostrabin.generator = "R")
  expect_identical(fitNow(), sDraws(sFit(generator = "R")))
})

# The exact posterior of one unit at K = 1 with the hyperparameters fixed:
# beta flat and alpha (0 or N(0, SigmaAlpha)) integrate out in closed form
# given s = S, since d = mean(y1) - mean(y0) is then N(alpha, 2v / T), v =
# s / lambda, beside the within-group sums of squares; s (prior
# IW(priorDf, priorScale)) is integrated numerically.  Returns the slab
# probability and the posterior means of s and alpha.
exactPosterior <- function(y0, y1, lambda, SA, slab, priorDf, priorScale) {
  T <- length(y0)
  d <- mean(y1) - mean(y0)
  rss <- sum((y0 - mean(y0))^2) + sum((y1 - mean(y1))^2)
  logWeight <- function(s, inSlab) {
    v <- s / lambda
    V <- 2 * v / T + if (inSlab) SA else 0
    -(priorDf + 2) / 2 * log(s) - priorScale / (2 * s) +
      (1 - T) * log(v) - rss / (2 * v) +
      dnorm(d, 0, sqrt(V), log = TRUE) + log(if (inSlab) slab else 1 - slab)
  }
  top <- max(vapply(c(FALSE, TRUE), function(m)
    optimize(function(s) logWeight(s, m), c(1e-3, 1e3), maximum = TRUE)$objective, 0))
  area <- function(f) integrate(f, 0, Inf, rel.tol = 1e-10)$value
  w <- function(m) function(s) exp(logWeight(s, m) - top)
  z0 <- area(w(FALSE))
  z1 <- area(w(TRUE))
  shrink <- function(s) SA / (SA + 2 * s / (lambda * T))
  list(q = z1 / (z0 + z1),
       s = (area(function(s) s * w(FALSE)(s)) + area(function(s) s * w(TRUE)(s))) /
         (z0 + z1),
       alpha = area(function(s) shrink(s) * d * w(TRUE)(s)) / (z0 + z1))
}

test_that("with either generator the chain's draws have the exact posterior's inclusion and means", {
  skip_on_cran()  # about 3 s
  G <- 4000L
  y0 <- c(0.3, -0.4, 0.5)
  y1 <- c(1.4, 0.6, 1.9)
  lambda <- 1.3
  data <- ostrabinData(matrix(y0, G, 3, byrow = TRUE),
                       matrix(y1, G, 3, byrow = TRUE), 1, lambda = rep(lambda, G))
  exact <- exactPosterior(y0, y1, lambda, SA = 2, slab = 0.3, priorDf = 4,
                          priorScale = 1.5)
  # Non-vacuous: both outcomes are frequent.
  expect_gt(exact$q, 0.2)
  expect_lt(exact$q, 0.8)
  for (generator in c("R", "parallel")) {
    set.seed(31)
    fit <- ostrabin(data, iter = 140, burnin = 60, chains = 1, threads = 2,
                    generator = generator, SigmaAlpha = matrix(2), slabProb = 0.3,
                    priorDf = 4, priorScale = matrix(1.5), progress = FALSE)
    p <- fit$posterior
    # The units are independent chains of the same posterior: the spread of
    # their means gives the standard error of the average.
    for (what in c("q", "s", "alpha")) {
      x <- switch(what, q = p$inclusion, s = drop(p$S), alpha = drop(p$alpha))
      expect_lt(abs(mean(x) - exact[[what]]), 5 * sd(x) / sqrt(G),
                label = paste(generator, what))
    }
  }
})
