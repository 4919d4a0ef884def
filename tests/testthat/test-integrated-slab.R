# The jointly scored chains' effect steps with beta integrated out
# (src/block_integrated_slab.h, src/block_integrated_shift_slab.h): the
# blocks against their plain-R references (helper-reference.R) and against
# their exact conditionals; whole sweeps are tested with the engine
# (test-engine.R).

# An integrated block's draw by the engine: alpha (and the shift variant's
# alfa0) and the units' slab probabilities, from R's generator (streams =
# FALSE) or the units' streams.
integratedDraw <- function(fx, streams, threads, shift = FALSE) {
  ch <- streamChain(fx, shift = shift, joint = TRUE, integrated = TRUE)
  if (!streams) ch$streams <- NULL
  .Call(Ostrabin:::C_ostrabinBlock, ch, "alpha", threads)
  list(alpha = ch[["next"]]$alpha, alfa0 = ch[["next"]]$alfa0,
       probability = ch$probability)
}

# Unit g's variates in the reference: its stream of the block's draw (the
# blocks' stream numbers 5 and 6) in the sweep after the chain's iterations.
integratedStreams <- function(fx, shift) {
  ch <- streamChain(fx)
  sweep <- ch$counters[1L] + 1L
  function(g) refStream(ch$streams$key, ch$streams$chain, sweep,
                        if (shift) 6L else 5L, g - 1L)
}

integratedReference <- function(fx, streams, shift) {
  step <- if (shift) refIntegratedShiftSlab else refIntegratedSlab
  step(fx, fx$S, fx$SigmaAlpha, fx$slabWeight, fx$slabProb,
       if (streams) integratedStreams(fx, shift))
}

test_that("the integrated blocks draw what the plain-R steps draw, bit for bit, with either generator and any thread count", {
  sizes <- data.frame(G = c(9, 7, 12, 5, 6), K = c(1, 2, 3, 5, 4), T = c(3, 1, 4, 2, 0))
  cases <- expand.grid(size = seq_len(nrow(sizes)), streams = c(FALSE, TRUE),
                       shift = c(FALSE, TRUE))
  # Without replicates the effect variant's step is the prior's; the shift
  # variant's alfa0 then has no variance to draw with.
  cases <- cases[sizes$T[cases$size] > 0 | !cases$shift, ]
  taken <- list("FALSE" = c(0, 0), "TRUE" = c(0, 0))  # slab, spike units
  for (i in seq_len(nrow(cases))) {
    sz <- sizes[cases$size[i], ]
    streams <- cases$streams[i]
    shift <- cases$shift[i]
    fx <- makeUnits(sz$G, sz$K, sz$T, seed = 40 + cases$size[i])
    # Some units far in the slab, some far in the spike.
    fx$Y1[seq(1, sz$G, by = 3), ] <- fx$Y1[seq(1, sz$G, by = 3), ] + 4
    ref <- bitWithSeed(5, list(integratedReference(fx, streams, shift),
                               .Random.seed))
    for (threads in 1:3) {
      info <- sprintf("G=%d K=%d T=%d streams=%s shift=%s threads=%d", sz$G,
                      sz$K, sz$T, streams, shift, threads)
      got <- bitWithSeed(5, list(integratedDraw(fx, streams, threads, shift),
                                 .Random.seed))
      expect_identical(as.vector(got[[1L]]$alpha), as.vector(ref[[1L]]$alpha),
                       info = info)
      expect_identical(got[[1L]]$alfa0, if (shift) ref[[1L]]$alfa0, info = info)
      expect_identical(got[[1L]]$probability, ref[[1L]]$probability, info = info)
      # R's generator moves as the reference's; the streams leave it alone.
      expect_identical(got[[2L]], if (streams) bitFreshSeed(5) else ref[[2L]],
                       info = info)
    }
    inSlab <- rowSums(ref[[1L]]$alpha != 0) > 0
    taken[[as.character(shift)]] <- taken[[as.character(shift)]] + c(sum(inSlab), sum(!inSlab))
  }
  # Both outcomes are tested, in either variant.
  for (shift in names(taken)) expect_true(all(taken[[shift]] > 0), info = shift)
})

test_that("the integrated-slab block draws inclusion and alpha from their conditional with beta integrated out", {
  skip_on_cran()  # about 2 s
  n <- 20000L
  unit <- makeUnits(1, 2, 3, seed = 118)
  unit$slabProb <- 0.5
  fx <- repeatUnit(unit, n)
  K <- fx$K
  # dif = ybar1 - ybar0 ~ N(alpha, V), V = S (1/T + 1/T) / lambda.
  dif <- rowMeans(replicateMatrix(fx$Y1, 1L, fx$offsets, fx$T)) -
    rowMeans(replicateMatrix(fx$Y0, 1L, fx$offsets, fx$T))
  V <- unitBlock(fx$S, 1L, K) * (2 / fx$T) / fx$lambda[1L]
  SA <- fx$SigmaAlpha
  q <- plogis(mvnLogDensity(dif, V + SA) - mvnLogDensity(dif, V) +
                qlogis(fx$slabProb * fx$slabWeight[1L]))
  C <- solve(solve(SA) + solve(V))
  mu <- drop(C %*% solve(V, dif))
  expect_gt(q, 0.1)
  expect_lt(q, 0.9)
  for (streams in c(FALSE, TRUE)) {
    set.seed(7)
    got <- integratedDraw(fx, streams, 2L)
    draws <- matrix(got$alpha, n)
    slab <- rowSums(draws != 0) > 0
    expect_equal(got$probability, rep(q, n), tolerance = 1e-12)
    expect_lt(abs(mean(slab) - q), 5 * sqrt(q * (1 - q) / n))
    expectNormalMoments(draws[slab, , drop = FALSE], mu, C,
                        paste("alpha, streams =", streams))
  }
})

test_that("options(ostrabin.effectStep) chooses the jointly scored effect step, and is checked", {
  set.seed(6)
  sim <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.3)
  fit <- function(step, score = "joint", variant = "effect") {
    withr::local_options(ostrabin.effectStep = step)
    ostrabin(sim, variant = variant, score = score, iter = 6, burnin = 2,
             chains = 1, keep = c("alpha", "beta"),
             progress = FALSE, seed = 2)$chains[[1L]]$draws
  }
  for (variant in c("effect", "shift")) {
    integrated <- fit("integrated", variant = variant)
    expect_identical(fit(NULL, variant = variant), integrated)
    expect_false(identical(integrated$alpha,
                           fit("conditional", variant = variant)$alpha))
    # The per-replicate score has one step.
    expect_identical(fit("integrated", "replicate", variant),
                     fit("conditional", "replicate", variant), info = variant)
  }
  for (bad in list("collapsed", 1, c("conditional", "integrated"), NA_character_))
    expect_error(fit(bad), "options\\(ostrabin.effectStep\\)")
})

test_that("the integrated shift-slab block draws inclusion, alfa0 and alpha from their conditional with beta integrated out", {
  skip_on_cran()  # about 2 s
  n <- 20000L
  unit <- makeUnits(1, 2, 3, seed = 119)
  unit$slabProb <- 0.5
  fx <- repeatUnit(unit, n)
  K <- fx$K
  # An effect across 1, beside the shift.
  for (k in seq_len(K)) {
    cols <- fx$offsets[k] + seq_len(fx$T)
    fx$Y1[, cols] <- fx$Y1[, cols] + c(1.1, -1.1)[k]
  }
  dif <- rowMeans(replicateMatrix(fx$Y1, 1L, fx$offsets, fx$T)) -
    rowMeans(replicateMatrix(fx$Y0, 1L, fx$offsets, fx$T))
  V <- unitBlock(fx$S, 1L, K) * (2 / fx$T) / fx$lambda[1L]
  SA <- fx$SigmaAlpha
  # alfa0 with a N(0, tau2) prior, tau2 large: dif ~ N(0, V + tau2 11' (+
  # SigmaAlpha in the slab)).
  tau2 <- 1e8
  one <- rep(1, K)
  cov1 <- V + SA + tau2 * tcrossprod(one)
  cov0 <- V + tau2 * tcrossprod(one)
  q <- plogis(mvnLogDensity(dif, cov1) - mvnLogDensity(dif, cov0) +
                qlogis(fx$slabProb * fx$slabWeight[1L]))
  expect_gt(q, 0.1)
  expect_lt(q, 0.9)
  zMean <- function(x, mean) abs(mean(x) - mean) / (stats::sd(x) / sqrt(length(x)))
  zVar <- function(x, v) abs(stats::var(x) / v - 1) / sqrt(2 / (length(x) - 1))
  for (streams in c(FALSE, TRUE)) {
    set.seed(7)
    got <- integratedDraw(fx, streams, 2L, shift = TRUE)
    alpha <- matrix(got$alpha, n)
    slab <- rowSums(alpha != 0) > 0
    expect_lt(abs(mean(slab) - q) / sqrt(q * (1 - q) / n), 5)
    for (inSlab in c(TRUE, FALSE)) {
      cv <- if (inSlab) cov1 else cov0
      x <- got$alfa0[slab == inSlab]
      label <- paste("alfa0, slab =", inSlab, "streams =", streams)
      expect_lt(zMean(x, tau2 * sum(solve(cv, dif))), 5, label = label)
      expect_lt(zVar(x, tau2 - tau2^2 * sum(solve(cv, one))), 5, label = label)
    }
    # alpha in the slab, with alfa0 integrated out: N(SA cov1^-1 dif, SA -
    # SA cov1^-1 SA).
    expectNormalMoments(alpha[slab, , drop = FALSE], drop(SA %*% solve(cov1, dif)),
                        SA - SA %*% solve(cov1, SA), paste("alpha, streams =", streams))
  }
})

test_that("a fit continues with the effect step it began with, whatever the option says later", {
  set.seed(8)
  sim <- simulateOstrabin(G = 30, K = 2, T = 3, propEffect = 0.3)
  run <- function(step, iter) {
    withr::local_options(ostrabin.effectStep = step)
    ostrabin(sim, iter = iter, burnin = 3, chains = 2, keep = "alpha",
             progress = FALSE, seed = 4)
  }
  draws <- function(fit) lapply(fit$chains, function(ch) ch$draws)
  for (step in c("integrated", "conditional")) {
    other <- setdiff(c("integrated", "conditional"), step)
    short <- run(step, 8)
    withr::local_options(ostrabin.effectStep = other)
    expect_identical(draws(update(short, iter = 5, data = sim, progress = FALSE)),
                     draws(run(step, 13)), info = step)
  }
})
