# Groups of different sizes: T0 replicates of each unit in Y0 and T1 in Y1.
# Every block of the engine against the plain-R references of
# helper-reference.R, bit for bit, under R's generator and under the units'
# own streams, on one thread and on three; a chain against the plain-R
# sweeps.

# makeUnits()'s fixture (helper-raw.R) with T0 replicates in Y0 and T1 in
# Y1, each group in its own layout: Y0's coordinate blocks in reverse
# order, Y1's in order.
groupUnits <- function(G, K, T0, T1, seed) {
  fx <- makeUnits(G, K, 1L, seed)
  fx$T <- fx$offsets <- fx$shift <- NULL
  fx$T0 <- as.integer(T0)
  fx$T1 <- as.integer(T1)
  fx$offsets0 <- as.integer(rev(seq_len(K) - 1L) * T0)
  fx$offsets1 <- as.integer((seq_len(K) - 1L) * T1)
  fx$Y0 <- matrix(rnorm(G * K * T0), G, K * T0)
  fx$Y1 <- matrix(rnorm(G * K * T1, 0.4), G, K * T1)
  fx$alfa0 <- rnorm(G, 0, 0.3)
  fx
}

# The chain of one block's draw: streamChain()'s (helper-streams.R) with the
# fixture's alfa0, and R's generator unless `streams`.
groupChain <- function(fx, shift, joint, streams, integrated = FALSE) {
  ch <- streamChain(fx, shift, joint, integrated)
  if (shift) ch$state$alfa0 <- ch[["next"]]$alfa0 <- fx$alfa0 + 0
  if (!streams) ch$streams <- NULL
  ch
}

# Unit g of the fixture alone.
unitOf <- function(fx, g) {
  K <- fx$K
  u <- fx
  u$G <- 1L
  for (name in c("Y0", "Y1", "beta", "alpha"))
    u[[name]] <- fx[[name]][g, , drop = FALSE]
  for (name in c("lambda", "slabWeight", "alfa0")) u[[name]] <- fx[[name]][g]
  u$S <- fx$S[(g - 1L) * K + seq_len(K), , drop = FALSE]
  u
}

# What each block draws in plain R, from the fixture: the block's state
# element after the draw (alpha and alfa0 for the shift-slab blocks);
# `integrated`: alpha drawn with beta integrated out, with the variates of
# unit g from variates(g) if given (refIntegratedSlab()).
groupReference <- function(fx, block, shift, joint, integrated = FALSE,
                           variates = NULL) {
  if (integrated) {
    step <- if (shift) refIntegratedShiftSlab else refIntegratedSlab
    r <- step(fx, fx$S, fx$SigmaAlpha, fx$slabWeight, fx$slabProb, variates)
    return(c(as.vector(r$alpha), r$alfa0))
  }
  with(fx, {
    switch(block,
      beta = refConditionalBeta(G, K, T0, offsets0, lambda, Y0, Y1,
                                if (shift) alpha + alfa0 else alpha, S,
                                double(G * K), T1, offsets1),
      S = refConditionalSg(G, K, T0, offsets0, lambda, Y0, Y1, beta,
                           if (shift) alpha + alfa0 else alpha, priorScale,
                           priorDf, double(G * K * K), T1, offsets1),
      alfa0 = refConditionalNPAlfa0(G, K, T1, offsets1, lambda, Y1, beta,
                                    alpha, S, double(G)),
      alpha = if (shift && joint) {
        r <- refShiftSlab(list(G = G, K = K, T1 = T1, offsets1 = offsets1,
                               lambda = lambda, Y1 = Y1), beta, S, SigmaAlpha,
                          slabWeight, slabProb)
        c(as.vector(r$alpha), r$alfa0)
      } else {
        refSpikeAndSlab(G, K, T1, offsets1, lambda, Y1,
                        beta + if (shift) alfa0 else 0, S, SigmaAlpha,
                        slabWeight, slabProb, double(G * K),
                        if (joint) refJointEvidence else refSlabEvidence)
      })
  })
}

# The same, with the variates of unit g from its stream (key, chain and
# sweep of streamChain(), the block's number in the engine's list): the
# references' rnorm, runif and rchisq rebound to the stream, unit by unit.
streamReference <- function(fx, block, shift, joint) {
  number <- match(if (shift && joint && block == "alpha") "shiftSlab" else block,
                  c("beta", "S", "alfa0", "alpha", "shiftSlab")) - 1L
  homes <- unique(list(environment(refConditionalBeta),
                       environment(groupReference)))
  parts <- lapply(seq_len(fx$G), function(g) {
    st <- refStream(c(3, 4), 1L, 5L, number, g - 1L)
    e <- new.env(parent = environment(groupReference))
    e$rnorm <- function(n, mean = 0, sd = 1) {
      if (is.nan(mean) || !is.finite(sd) || sd < 0) return(NaN)
      if (sd == 0 || !is.finite(mean)) return(mean)
      mean + sd * st$normal()
    }
    e$runif <- function(n, min = 0, max = 1) st$uniform()
    e$rchisq <- function(n, df) st$chisq(df)
    for (home in homes) for (name in ls(home, pattern = "^(ref|group)")) {
      f <- get(name, home)
      if (is.function(f) && identical(environment(f), home)) {
        environment(f) <- e
        assign(name, f, e)
      }
    }
    e$groupReference(unitOf(fx, g), block, shift, joint)
  })
  # The units' parts in the layout of the whole draw.
  K <- fx$K
  G <- fx$G
  width <- length(parts[[1L]])
  x <- matrix(unlist(parts), width)
  switch(block,
    beta = as.vector(t(x)),
    S = as.vector(aperm(array(x, c(K, K, G)), c(1L, 3L, 2L))),
    alfa0 = as.vector(x),
    alpha = if (shift && joint) c(as.vector(t(x[seq_len(K), , drop = FALSE])), x[K + 1L, ])
            else as.vector(t(x)))
}

# The engine's draw of one block: its state element (for the shift-slab
# block alpha, then alfa0).
engineDraw <- function(ch, block, threads, shift, joint) {
  .Call(Ostrabin:::C_ostrabinBlock, ch, block, threads)
  out <- as.vector(ch[["next"]][[block]])
  if (shift && joint && block == "alpha") c(out, ch[["next"]]$alfa0) else out
}

test_that("every block draws what the plain-R reference draws from T0 and T1 replicates, bit for bit", {
  kinds <- expand.grid(shift = c(FALSE, TRUE), joint = c(FALSE, TRUE))
  sizes <- list(c(2L, 3L), c(3L, 1L))
  seed <- 700
  for (K in 1:4) for (T in sizes) for (i in seq_len(nrow(kinds))) {
    seed <- seed + 1
    shift <- kinds$shift[i]
    joint <- kinds$joint[i]
    fx <- groupUnits(7L, K, T[1L], T[2L], seed)
    blocks <- c("beta", "S", if (shift && !joint) "alfa0", "alpha")
    for (block in blocks) for (streams in c(FALSE, TRUE)) {
      info <- sprintf("K = %d, T0 = %d, T1 = %d, shift %s, joint %s, %s, %s",
                      K, T[1L], T[2L], shift, joint, block,
                      if (streams) "streams" else "R's generator")
      ref <- if (streams) streamReference(fx, block, shift, joint) else
        withr::with_seed(seed, {
          x <- groupReference(fx, block, shift, joint)
          list(x = x, seed = .Random.seed)
        })
      for (threads in c(1L, 3L)) {
        ch <- groupChain(fx, shift, joint, streams)
        if (streams) {
          expect_identical(engineDraw(ch, block, threads, shift, joint), ref,
                           info = paste(info, threads))
        } else {
          drawn <- withr::with_seed(seed, {
            x <- engineDraw(ch, block, threads, shift, joint)
            list(x = x, seed = .Random.seed)
          })
          expect_identical(drawn, ref, info = paste(info, threads))
        }
      }
    }
  }
})

test_that("the blocks with beta integrated out draw what the plain-R steps draw from T0 and T1 replicates, bit for bit", {
  seed <- 760
  for (K in 1:4) for (T in list(c(2L, 3L), c(3L, 1L))) for (shift in c(FALSE, TRUE)) {
    seed <- seed + 1
    fx <- groupUnits(7L, K, T[1L], T[2L], seed)
    # Some units far in the slab.
    fx$Y1[c(1L, 4L), ] <- fx$Y1[c(1L, 4L), ] + 4
    for (streams in c(FALSE, TRUE)) {
      info <- sprintf("K = %d, T0 = %d, T1 = %d, shift %s, %s", K, T[1L], T[2L],
                      shift, if (streams) "streams" else "R's generator")
      # The streams of the block's draw: numbers 5 and 6 in the engine's list.
      variates <- if (streams) function(g)
        refStream(c(3, 4), 1L, 5L, if (shift) 6L else 5L, g - 1L)
      ref <- withr::with_seed(seed, list(
        groupReference(fx, "alpha", shift, TRUE, TRUE, variates), .Random.seed))
      for (threads in c(1L, 3L)) {
        ch <- groupChain(fx, shift, TRUE, streams, integrated = TRUE)
        got <- withr::with_seed(seed, list(
          engineDraw(ch, "alpha", threads, shift, TRUE), .Random.seed))
        expect_identical(got, ref, info = paste(info, threads))
      }
    }
  }
})

# A run configuration as ostrabin() makes it, for runChain(): every block of
# every unit kept, no burn-in, the hyperparameters fixed.
groupConfig <- function(fx, variant, score, iter) {
  G <- fx$G
  K <- fx$K
  list(variant = variant, score = score,
       learn = c(slabProb = FALSE, SigmaAlpha = FALSE),
       threads = 2L, iter = iter, burnin = 0L, thin = 1L, chains = 1L,
       nKept = iter,
       kept = Ostrabin:::keptValues(Ostrabin:::drawBlocks(variant), seq_len(G), G, K),
       SigmaAlpha = fx$SigmaAlpha, slabProb = fx$slabProb,
       slabWeight = fx$slabWeight, priorScale = fx$priorScale,
       priorDf = fx$priorDf,
       init = list(list(alpha = fx$alpha, alfa0 = if (variant == "shift") fx$alfa0,
                        stack = fx$S)),
       rngKind = RNGkind())
}

test_that("a chain on groups of different sizes makes the plain-R sweeps' draws", {
  cases <- expand.grid(variant = c("effect", "shift"),
                       score = c("replicate", "joint"),
                       effectStep = "conditional", stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(variant = c("effect", "shift"), score = "joint",
                                   effectStep = "integrated"))
  for (i in seq_len(nrow(cases))) {
    shift <- cases$variant[i] == "shift"
    joint <- cases$score[i] == "joint"
    integrated <- cases$effectStep[i] == "integrated"
    T <- if (i %% 2L) c(4L, 2L) else c(1L, 3L)
    fx <- groupUnits(5L, 3L, T[1L], T[2L], 810 + i)
    d <- ostrabinData(fx$Y0, fx$Y1, 3L, offsets = list(fx$offsets0, fx$offsets1),
                      lambda = fx$lambda)
    cfg <- groupConfig(fx, cases$variant[i], cases$score[i], 4L)
    cfg$effectStep <- cases$effectStep[i]
    info <- sprintf("%s, %s, %s, T0 = %d, T1 = %d", cases$variant[i],
                    cases$score[i], cases$effectStep[i], T[1L], T[2L])
    res <- Ostrabin:::runChain(1L, 900 + i, d, cfg)
    after <- .Random.seed
    # The same sweeps in plain R, from the same seed.
    set.seed(900 + i, kind = cfg$rngKind[1L], normal.kind = cfg$rngKind[2L])
    if (!shift) fx$alfa0 <- double(fx$G)
    effects <- function() {
      a <- groupReference(fx, "alpha", shift, joint, integrated)
      fx$alpha <<- matrix(a[seq_len(fx$G * fx$K)], fx$G)
      if (shift && joint) fx$alfa0 <<- a[-seq_len(fx$G * fx$K)]
    }
    for (it in seq_len(cfg$iter)) {
      if (integrated) effects()
      fx$beta <- matrix(groupReference(fx, "beta", shift, joint), fx$G)
      fx$S <- matrix(groupReference(fx, "S", shift, joint), ncol = fx$K)
      if (shift && !joint)
        fx$alfa0 <- groupReference(fx, "alfa0", shift, joint)
      if (!integrated) effects()
      now <- list(beta = fx$beta, S = fx$S, alpha = fx$alpha, alfa0 = fx$alfa0,
                  inclusion = as.double(rowSums(fx$alpha != 0) > 0))
      for (b in names(res$draws))
        expect_identical(unname(res$draws[[b]][it, ]),
                         as.vector(now[[b]])[cfg$kept[[b]]$index],
                         info = paste(info, b, it))
    }
    expect_setequal(names(res$draws), names(cfg$kept))
    expect_identical(.Random.seed, after, info = info)
    expect_identical(res$state$stack, fx$S, info = info)
  }
})

test_that("a fit of groups of different sizes is the same fit in shards, threads, processes, calls and checkpoints", {
  skip_on_cran()  # starts worker processes
  skipIfSanitized()
  set.seed(220)
  data <- simulateOstrabin(G = 40, K = 2, T = c(3, 2), propEffect = 0.25,
                           effectSd = 3)$data
  expect_identical(c(data$T0, data$T1), c(3L, 2L))
  args <- list(data, iter = 24, burnin = 4, chains = 2, generator = "R",
               keep = c("alpha", "S", "inclusion"), units = c(3, 17, 38),
               roundIter = 8, progress = FALSE)
  fitWith <- function(...) {
    set.seed(9)
    do.call(ostrabin, utils::modifyList(args, list(...)))
  }
  draws <- function(fit) list(posterior = fit$posterior, chains = lapply(
    fit$chains, function(r) r[c("status", "iterations", "kept", "draws", "state")]))
  stopAtTen <- function(block, value, i, ch) {
    if (block == "alpha" && ch == 1L && i == 10L)
      signalCondition(structure(class = c("interrupt", "condition"), list()))
    value
  }
  for (shardSize in list(NULL, 15L)) {
    info <- paste("shardSize", format(shardSize))
    whole <- fitWith(shardSize = shardSize)
    expect_identical(vapply(whole$chains, `[[`, "", "status"),
                     c("complete", "complete"), info = info)
    expect_identical(draws(fitWith(shardSize = shardSize, threads = 3)),
                     draws(whole), info = info)
    expect_identical(draws(fitWith(shardSize = shardSize, cores = 2)),
                     draws(whole), info = info)
    half <- fitWith(shardSize = shardSize, iter = 12)
    expect_identical(draws(update(half, iter = 12, progress = FALSE)),
                     draws(whole), info = info)
    # Stopped in chain 1's iteration 10, resumed from its checkpoint and
    # the data saved in it.
    path <- file.path(tempfile("ckpt-"), "fit.ckpt")
    dir.create(dirname(path))
    old <- options(ostrabin.blockHook = stopAtTen)
    suppressWarnings(fitWith(shardSize = shardSize, checkpoint = path),
                     classes = "ostrabin_interrupted")
    options(old)
    resumed <- ostrabinResume(path, progress = FALSE)
    expect_identical(draws(resumed), draws(whole), info = info)
    expect_identical(resumed$data, data, info = info)
  }
  expect_output(print(whole), "K = 2, T0 = 3, T1 = 2")
  expect_output(print(suppressWarnings(summary(whole))), "K = 2, T0 = 3, T1 = 2")
  # Data whose groups differ otherwise are not the fit's.
  other <- ostrabinData(data$Y0, data$Y0, 2L)
  expect_error(update(whole, iter = 4, data = other, progress = FALSE),
               "G x K x T0 x T1 = 40 x 2 x 3 x 3, where the fit has 40 x 2 x 3 x 2",
               class = "ostrabin_input_error")
})

test_that("the defaults derived from the data count each group's own replicates", {
  # Per-group residuals about the unit's group mean, and the mean
  # differences, straight from the data's layout.
  byGroup <- function(d, i) {
    Y <- if (i == 0L) d$Y0 else d$Y1
    T <- if (i == 0L) d$T0 else d$T1
    o <- if (i == 0L) d$offsets0 else d$offsets1
    lapply(seq_len(T), function(t) Y[, o + t, drop = FALSE])
  }
  for (T in list(c(4L, 2L), c(1L, 3L), c(2L, 5L))) {
    set.seed(sum(T) * 31)
    G <- 60L
    K <- 3L
    lambda <- runif(G, 0.5, 2)
    d <- ostrabinData(matrix(rnorm(G * K * T[1L]), G), matrix(rnorm(G * K * T[2L], 1), G),
                      K, offsets = list(rev(seq_len(K) - 1L) * T[1L], (seq_len(K) - 1L) * T[2L]),
                      lambda = lambda)
    info <- sprintf("T0 = %d, T1 = %d", T[1L], T[2L])
    reps <- list(byGroup(d, 0L), byGroup(d, 1L))
    means <- lapply(reps, function(r) Reduce(`+`, r) / length(r))
    Q <- matrix(0, K, K)
    for (i in 1:2) for (y in reps[[i]]) Q <- Q + crossprod((y - means[[i]]) * sqrt(lambda))
    V <- Q / (G * (sum(T) - 2))
    expect_equal(Ostrabin:::pooledCovariance(d), V, tolerance = 1e-12, info = info)
    expect_equal(Ostrabin:::meanDifferences(d), means[[2L]] - means[[1L]],
                 tolerance = 1e-12, info = info)
    # The noise of a mean difference: V (1/T0 + 1/T1) mean(1 / lambda).
    D <- means[[2L]] - means[[1L]]
    noise <- V * (1 / T[1L] + 1 / T[2L]) * mean(1 / lambda)
    E <- noise + Ostrabin:::raiseEigenvalues((cov(D) - noise) / 0.1, 0)
    expect_equal(Ostrabin:::effectCovariance(d, V, 0.1), (E + t(E)) / 2,
                 tolerance = 1e-10, info = info)
    # The per-replicate score's slab: E over the T1 replicates it scores.
    expect_equal(Ostrabin:::defaultSigmaAlpha(d, V, 0.1, "replicate"),
                 Ostrabin:::effectCovariance(d, V, 0.1) / T[2L], info = info)
    # priorDf: the sample variances on T0 + T1 - 2 degrees of freedom.
    ss <- 0
    for (i in 1:2) for (y in reps[[i]]) ss <- ss + ((y - means[[i]]) * sqrt(lambda))^2
    df <- sum(T) - 2
    s2 <- ss / df
    m <- colMeans(s2)
    spread <- (apply(s2, 2L, var) - 2 * m^2 / df) / (1 + 2 / df)
    nu <- K + 3 + 2 / (sum(spread) / sum(m^2))
    expect_identical(Ostrabin:::defaultPriorDf(d),
                     floor(min(max(if (sum(spread) > 0) nu else Inf, K + 2), 1000)),
                     info = info)
  }
})

test_that("what takes one replicate count says so for groups of different sizes", {
  set.seed(230)
  sim <- simulateOstrabin(G = 6, K = 2, T = c(2, 3))
  d <- sim$data
  expect_identical(c(ncol(d$Y0), ncol(d$Y1)), c(4L, 6L))
  # The same stream as T = 2 for both groups up to Y1's draws.
  set.seed(230)
  same <- simulateOstrabin(G = 6, K = 2, T = 2)
  expect_identical(same$data$Y0, d$Y0)
  expect_error(simulateOstrabin(G = 6, K = 2, T = c(2, 0)), "T\\[2\\]",
               class = "ostrabin_input_error")
  S <- array(diag(2), c(2, 2, 6))
  expect_error(drawBeta(d, matrix(0, 6, 2), S),
               "drawBeta\\(\\) takes data whose groups have the same replicates .* T0 = 2 and T1 = 3",
               class = "ostrabin_input_error")
  expect_error(drawS(d, matrix(0, 6, 2), matrix(0, 6, 2), diag(2), 4),
               "drawS\\(\\) takes data", class = "ostrabin_input_error")
  # The draws of Y1 alone take its own replicates.
  set.seed(1)
  a <- drawAlpha(d, matrix(0, 6, 2), S, diag(2), slabProb = 0.5)
  set.seed(1)
  y1 <- ostrabinData(d$Y0[, c(1, 3)], d$Y1, 2)  # one replicate in Y0, Y1 as it is
  expect_identical(a, drawAlpha(y1, matrix(0, 6, 2), S, diag(2), slabProb = 0.5))
  expect_error(ostrabin(ostrabinData(d$Y0[, c(1, 3)], d$Y1[, c(1, 4)], 2),
                        slab = "noise", progress = FALSE),
               "slab = \"noise\" needs at least 3 replicates in the two groups together",
               class = "ostrabin_input_error")
})

test_that("the noise slab's statistics and moments of groups of different sizes are those of their definitions", {
  set.seed(231)
  d <- simulateOstrabin(G = 5, K = 2, T = c(2, 4))$data
  st <- Ostrabin:::noiseSlabStatistics(d)
  unit <- function(Y, T, g) matrix(Y[g, ], T, 2)  # replicate x coordinate
  for (g in 1:5) {
    y0 <- unit(d$Y0, 2, g)
    y1 <- unit(d$Y1, 4, g)
    expect_equal(st$d[g, ], colMeans(y1) - colMeans(y0))
    Q <- crossprod(sweep(y0, 2, colMeans(y0))) + crossprod(sweep(y1, 2, colMeans(y1)))
    expect_equal(st$scatter[g, , ], Q * d$lambda[g])
  }
  # d_g's covariance S_g (1/2 + 1/4) / lambda_g; n = 2 + 4 - 1.
  expect_identical(c(st$h, st$n), c(4 / 3, 5))
  # beta_g | alpha_g, S_g: the mean of the six replicates with alpha_g off Y1's.
  alpha <- matrix(rnorm(10), 5)
  alpha2 <- alpha^2 + 0.5
  spread <- matrix(0.3, 5, 2)
  m <- Ostrabin:::betaMoments(st, alpha, alpha2, spread)
  a <- (2 * st$mean0 + 4 * st$mean1) / 6
  expect_equal(m$beta, a - 4 / 6 * alpha)
  expect_equal(m$beta2, (a - 4 / 6 * alpha)^2 + (4 / 6)^2 * 0.5 + spread)

  fit <- withr::with_seed(3, ostrabin(d, slab = "noise", iter = 40, chains = 1,
                                      progress = FALSE))
  expect_true(all(fit$posterior$inclusion >= 0 & fit$posterior$inclusion <= 1))
  expect_output(print(fit), "T0 = 2, T1 = 4")
})
