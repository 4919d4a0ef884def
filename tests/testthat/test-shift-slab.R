# The jointly scored shift variant's covariance step: SigmaAlpha drawn with
# the slab units' components of alpha and alfa0 along 1 (src/block_shift_slab.h,
# src/shift_slab_covariance.h).
# The unit step and the whole sweep are tested with the engine
# (test-engine.R).

shiftSlabInputs <- function(G, K, n1, seed) {
  set.seed(seed)
  alpha <- matrix(0, G, K)
  slab <- sort(sample.int(G, n1))
  alpha[slab, ] <- rnorm(n1 * K, 0, 2)
  list(alpha = alpha, alfa0 = rnorm(G),
       prior = list(df = K + 2, scale = crossprod(matrix(rnorm(K * K), K)) + diag(K)))
}

test_that("the covariance step draws what the plain-R step draws, bit for bit", {
  for (K in c(1L, 2L, 5L)) for (n1 in c(0L, 4L, 12L)) {
    info <- sprintf("K=%d n1=%d", K, n1)
    inp <- shiftSlabInputs(12L, K, n1, 10 * K + n1)
    got <- bitWithSeed(7, list(
      Ostrabin:::drawShiftSlabCovariance(inp$alpha, inp$alfa0, inp$prior),
      .Random.seed))
    want <- bitWithSeed(7, list(
      refShiftSlabCovariance(inp$alpha, inp$alfa0, inp$prior), .Random.seed))
    expect_identical(got[[1L]]$SigmaAlpha, want[[1L]]$SigmaAlpha, info = info)
    expect_identical(as.vector(got[[1L]]$alpha), as.vector(want[[1L]]$alpha),
                     info = info)
    expect_identical(got[[1L]]$alfa0, want[[1L]]$alfa0, info = info)
    expect_identical(got[[2L]], want[[2L]], info = info)
  }
})

test_that("the covariance step keeps what the data see and draws the rest from its conditional", {
  G <- 30L
  K <- 3L
  inp <- shiftSlabInputs(G, K, 9L, 5)
  # Five degrees of freedom more than the default: the draws' variances
  # are finite, so their means have standard errors.
  inp$prior$df <- K + 5
  H <- refHelmert(K)
  slab <- which(rowSums(inp$alpha != 0) > 0)
  spike <- setdiff(seq_len(G), slab)
  seen <- function(alpha, alfa0) {
    u <- alpha[slab, , drop = FALSE] %*% t(H)
    cbind(sqrt(K) * alfa0[slab] + u[, 1L], u[, -1L])
  }
  before <- seen(inp$alpha, inp$alfa0)
  # The conditional's mean: Sigma~22 ~ IW(nu - 1 + n1, A), sigma ~
  # IW(nu, psi11.2), b ~ N(r, sigma Psi~22^-1), independent of Sigma~22.
  psi <- H %*% inp$prior$scale %*% t(H)
  u2 <- before[, -1L, drop = FALSE]
  A <- psi[-1L, -1L] + crossprod(u2)
  m <- K - 1L
  E22 <- A / (inp$prior$df - 1 + length(slab) - m - 1)
  Pinv <- solve(psi[-1L, -1L])
  r <- drop(Pinv %*% psi[-1L, 1L])
  Esigma <- (psi[1L, 1L] - sum(psi[1L, -1L] * r)) / (inp$prior$df - 2)
  Ebb <- outer(r, r) + Esigma * Pinv
  tilde <- rbind(c(Esigma + sum(diag(E22 %*% Ebb)), r %*% E22),
                 cbind(t(r %*% E22), E22))
  expected <- t(H) %*% tilde %*% H
  set.seed(12)
  n <- 4000L
  draws <- matrix(0, n, K * K)
  u1 <- matrix(0, n, length(slab))
  moved <- 0  # the largest change of what the data see
  spikeKept <- TRUE
  for (i in seq_len(n)) {
    d <- Ostrabin:::drawShiftSlabCovariance(inp$alpha, inp$alfa0, inp$prior)
    moved <- max(moved, abs(seen(d$alpha, d$alfa0) - before))
    spikeKept <- spikeKept && identical(d$alpha[spike, ], inp$alpha[spike, ]) &&
      identical(d$alfa0[spike], inp$alfa0[spike])
    draws[i, ] <- as.vector(d$SigmaAlpha)
    u1[i, ] <- (d$alpha[slab, , drop = FALSE] %*% t(H))[, 1L]
  }
  expect_lt(moved, 1e-12 * max(abs(before)))
  expect_true(spikeKept)
  z <- (colMeans(draws) - as.vector(expected)) / (apply(draws, 2, sd) / sqrt(n))
  expect_lt(max(abs(z)), 4.5)
  # u1_g | u2_g ~ N(b' u2_g, sigma): its mean r' u2_g.
  zu <- (colMeans(u1) - drop(u2 %*% r)) / (apply(u1, 2, sd) / sqrt(n))
  expect_lt(max(abs(zu)), 4.5)
})

test_that("a shift fit is the same through the block hook and for any thread count, with either generator", {
  set.seed(4)
  sim <- simulateOstrabin(G = 60, K = 3, T = 3, variant = "shift",
                          propEffect = 0.3)
  keep <- c(Ostrabin:::drawBlocks("shift"), "slabProb", "SigmaAlpha")
  for (generator in c("R", "parallel")) {
    fit <- function(threads, hook) {
      old <- options(ostrabin.blockHook = hook)
      on.exit(options(old))
      suppressWarnings(ostrabin(sim, variant = "shift", iter = 8, burnin = 2,
                                chains = 1, threads = threads,
                                generator = generator, keep = keep,
                                progress = FALSE, seed = 3))
    }
    ref <- fit(1L, NULL)
    for (run in list(list(3L, NULL),
                     list(1L, function(block, value, it, ch) value))) {
      f <- fit(run[[1L]], run[[2L]])
      expect_identical(f$chains[[1L]]$draws, ref$chains[[1L]]$draws,
                       info = paste(generator, run[[1L]], is.null(run[[2L]])))
      expect_identical(f$posterior, ref$posterior, info = generator)
    }
  }
})

test_that("sharded, the covariance step's moves reach each shard's state, in memory or in its file", {
  K <- 2L
  piece <- function(n) list(state = list(alpha = matrix(0, n, K), alfa0 = double(n),
                                         S = matrix(1, n * K, K)),
                            sums = list(n = 0))
  moved <- list(alpha = matrix(as.double(1:10), 5L, K), alfa0 = as.double(11:15))
  ch <- list(pieces = list(piece(3L), Ostrabin:::writeSpill(piece(2L), tempdir())))
  out <- Ostrabin:::movePieces(ch, moved, K)
  back <- lapply(out$pieces, Ostrabin:::loadPiece)
  for (s in 1:2) {
    rows <- list(1:3, 4:5)[[s]]
    expect_identical(back[[s]]$state$alpha, moved$alpha[rows, , drop = FALSE])
    expect_identical(back[[s]]$state$alfa0, moved$alfa0[rows])
    expect_identical(back[[s]]$state$S, piece(length(rows))$state$S)
  }
  Ostrabin:::dropSpill(out$pieces[[2L]])
  # Their hyperparameters come between rounds, never after every sweep of
  # the shards' resident workers, which would leave the moves out.
  cfg <- list(sharded = TRUE, learn = c(slabProb = TRUE, SigmaAlpha = TRUE),
              generator = "parallel", roundIter = 1L, variant = "shift")
  expect_false(Ostrabin:::sweepHyperRun(c(cfg, score = "joint")))
  expect_true(Ostrabin:::sweepHyperRun(c(cfg, score = "replicate")))
})
