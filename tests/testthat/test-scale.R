# The fit does not depend on the data's units: data times c give effects
# times c, covariances times c^2 and the same inclusion probabilities, from
# tiny to huge scales; where no common scale exists, or the data show no
# spread to scale the priors by, the fit is refused.

set.seed(61)
sSim <- simulateOstrabin(G = 150, K = 3, T = 3, effectSd = 3)
sData <- sSim$data
pow2 <- function(x, e) Ostrabin:::timesPowerOfTwo(x, e)
scaledData <- function(e) ostrabinData(pow2(sData$Y0, e), pow2(sData$Y1, e), 3)

fitScaled <- function(data, variant) {
  set.seed(62)
  ostrabin(data, variant = variant, iter = 60, burnin = 20, chains = 2,
           keep = c(Ostrabin:::drawBlocks(variant), "slabProb", "SigmaAlpha"),
           units = 1:20, progress = FALSE)
}

test_that("data scaled by a power of two give the same fit, scaled", {
  # Multiplying by 2^e is exact in floating point, and so is every step of
  # the fit at the scale it runs at, except the log-determinants of the
  # inclusion step: log(4^e x) and 4^e's log plus log(x) round differently,
  # so the log-odds may differ in their last bits.  A unit's inclusion would
  # change only if its uniform fell within those few ulps of its probability
  # (a chance of about 1e-16 for each of the 12,000 decisions here), so the
  # chains are expected to be the same to the bit; a difference is a fault.
  # The mean slab probabilities sum those probabilities themselves, and
  # their last bits may differ (their Monte Carlo errors, differences of
  # such sums, a little more).
  # Covariances are compared where their squares of the scale are finite
  # doubles; beyond that they cannot be written in the data's units, and a
  # warning says so.
  scales <- c(-1000, -600, -200, -50, 50, 200, 600, 1000)
  byScale <- list(c = c("alpha", "alphaSd", "beta", "betaSd", "effectNorm",
                        "alfa0", "alfa0Sd"),
                  c2 = c("S", "SigmaAlpha"),
                  none = c("n", "inclusion", "slabProb", "slabProbSd"))
  close <- c(inclusionProb = 1e-13, inclusionProbSe = 1e-10)
  drawsBy <- list(c = c("alpha", "beta", "alfa0"), c2 = c("S", "SigmaAlpha"),
                  none = c("inclusion", "slabProb"))
  for (variant in c("effect", "shift")) {
    ref <- fitScaled(sData, variant)
    expect_identical(ref$scaleExponent, 0L)
    for (e in scales) {
      info <- paste(variant, "2^", e)
      representable <- abs(e) <= 200
      if (representable) fit <- fitScaled(scaledData(e), variant)
      else expect_warning(fit <- fitScaled(scaledData(e), variant),
                          "S, SigmaAlpha lie beyond the range",
                          class = "ostrabin_scale_warning")
      expect_identical(fit$scaleExponent != 0L, !representable, info = info)
      expect_identical(fit$settings$priorDf, ref$settings$priorDf, info = info)
      for (p in names(ref$posterior)) {
        power <- if (p %in% byScale$c) 1 else if (p %in% byScale$c2) 2 else 0
        if (power == 2 && !representable) next
        if (p %in% names(close))
          expect_equal(fit$posterior[[p]], ref$posterior[[p]],
                       tolerance = close[[p]], info = paste(info, p))
        else
          expect_identical(pow2(fit$posterior[[p]], -power * e),
                           ref$posterior[[p]], info = paste(info, p))
      }
      for (c in 1:2)
        for (b in names(ref$chains[[c]]$draws)) {
          power <- if (b %in% drawsBy$c) 1 else if (b %in% drawsBy$c2) 2 else 0
          if (power == 2 && !representable) next
          expect_identical(pow2(fit$chains[[c]]$draws[[b]], -power * e),
                           ref$chains[[c]]$draws[[b]], info = paste(info, b))
        }
      if (representable) {
        back <- Ostrabin:::scaleSettings(fit$settings, -e)
        expect_identical(back[c("priorScale", "SigmaAlpha", "hyperprior")],
                         ref$settings[c("priorScale", "SigmaAlpha", "hyperprior")],
                         info = info)
      }
    }
  }
})

test_that("data scaled by other extreme factors make the same discoveries", {
  ref <- fitScaled(sData, "effect")
  found <- selectUnits(ref, 0.05)$index
  expect_gt(length(found), 5)
  for (factor in c(1e-300, 1e-150, 1e150, 1e300)) {
    fit <- suppressWarnings(fitScaled(ostrabinData(sData$Y0 * factor,
                                                   sData$Y1 * factor, 3),
                                      "effect"))
    expect_identical(selectUnits(fit, 0.05)$index, found, info = format(factor))
    expect_identical(fit$settings$priorDf, ref$settings$priorDf)
  }
})

test_that("inputs in the data's units are brought to the fit's scale with the data", {
  # Data at 2^-400 are fitted at 2^397 times their values: a prior given in
  # their units is fitted as it was meant, and one that cannot be written at
  # the fit's scale is refused by name.
  K <- 3
  G <- sData$G
  P <- pow2(diag(K) * 0.7, -800)
  set.seed(63)
  given <- ostrabin(scaledData(-400), iter = 20, chains = 1, priorScale = P,
                    SigmaAlpha = pow2(diag(K) * 9, -800), slabProb = 0.1,
                    init = list(alpha = pow2(matrix(1, G, K), -400)),
                    keep = "alpha", progress = FALSE)
  set.seed(63)
  plain <- ostrabin(sData, iter = 20, chains = 1, priorScale = diag(K) * 0.7,
                    SigmaAlpha = diag(K) * 9, slabProb = 0.1,
                    init = list(alpha = matrix(1, G, K)), keep = "alpha",
                    progress = FALSE)
  expect_identical(given$settings$priorScale, P)
  expect_identical(pow2(given$chains[[1]]$draws$alpha, 400),
                   plain$chains[[1]]$draws$alpha)

  small <- scaledData(-600)

  refused <- list(
    list(list(priorScale = diag(K)), "priorScale cannot be expressed .* overflows"),
    list(list(SigmaAlpha = diag(K)), "SigmaAlpha cannot be expressed"),
    list(list(init = list(alpha = matrix(1e300, G, K))),
         "init\\$alpha cannot be expressed"),
    list(list(init = list(list(), list(S = array(diag(K), c(K, K, G))))),
         "init\\[\\[2\\]\\]\\$S cannot be expressed"),
    list(list(hyperprior = list(SigmaAlphaScale = diag(K))),
         "hyperprior\\$SigmaAlphaScale cannot be expressed"))
  for (r in refused)
    expect_error(do.call(ostrabin, c(list(small, iter = 4, chains = 2,
                                          progress = FALSE), r[[1]])),
                 r[[2]], class = "ostrabin_input_error")
  # Inputs at the same scale as data at 2^600 would underflow instead.
  expect_error(ostrabin(scaledData(600), priorScale = diag(K), iter = 4,
                        progress = FALSE), "priorScale .* underflows",
               class = "ostrabin_input_error")
})

test_that("replicates without spread need priorScale; given it, an exact effect is found", {
  set.seed(65)
  G <- 40
  K <- 2
  level <- matrix(rnorm(G * K), G, K)
  Y0 <- level[, rep(1:K, each = 3)]
  effect <- rep(c(TRUE, FALSE), c(10, G - 10))
  Y1 <- Y0 + effect
  flat <- ostrabinData(Y0, Y1, K)
  expect_error(ostrabin(flat, iter = 4, progress = FALSE),
               "replicates of every unit are identical.*give priorScale",
               class = "ostrabin_input_error")
  set.seed(64)
  fit <- ostrabin(flat, priorScale = diag(K) * 0.01, iter = 200, chains = 2,
                  progress = FALSE)
  expect_true(all(fit$posterior$inclusion[effect] > 0.99))
  expect_true(all(fit$posterior$inclusion[!effect] < 0.5))
})

test_that("data no common scale holds are refused, naming the units", {
  Y0 <- sData$Y0
  Y1 <- sData$Y1
  Y0[4, ] <- Y0[4, ] * 1e-300
  Y1[4, ] <- Y1[4, ] * 1e-300
  Y0[9, ] <- Y0[9, ] * 1e300
  Y1[9, ] <- Y1[9, ] * 1e300
  expect_error(ostrabin(ostrabinData(Y0, Y1, 3), iter = 4, progress = FALSE),
               "span more orders of magnitude .*\\(unit 4\\)",
               class = "ostrabin_input_error")
})

test_that("the exponent brings the largest value to [1, 2), across the range of doubles", {
  for (e in c(-1074, -1060, -1022, -600, -1, 0, 1, 52, 600, 1023)) {
    d <- ostrabinData(matrix(c(2^e, 0), 1), matrix(c(0, -2^e), 1), 1)
    expect_identical(Ostrabin:::dataExponent(d), as.integer(e))
    # just below the next power of two
    top <- 2^e * (2 - 2^-52)
    if (e > -1023 && is.finite(top)) {
      d <- ostrabinData(matrix(c(top, 0), 1), matrix(0, 1, 2), 1)
      expect_identical(Ostrabin:::dataExponent(d), as.integer(e), info = e)
    }
  }
  expect_identical(pow2(3 * 2^-1074, 2000), 3 * 2^926)
  expect_identical(pow2(2^1023, -2097), 2^-1074)
})
