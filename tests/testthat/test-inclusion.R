# What the inclusion probabilities are worth: Bayesian FDR selection, the
# Gibbs steps of the learned hyperparameters, and, on data simulated from
# the model, calibration and the realised false discovery proportion.

# A stand-in fit with given inclusion probabilities.
fakeFit <- function(inclusion, K = 1L, names = NULL) {
  G <- length(inclusion)
  structure(list(G = G, K = K, unitNames = names,
                 posterior = list(n = 10, inclusion = inclusion,
                                  inclusionProb = inclusion,
                                  alpha = matrix(seq_len(G * K), G, K))),
            class = "ostrabin_fit")
}

test_that("selectUnits takes the longest run of units whose mean local fdr is within fdr", {
  p <- c(0.5, 0.99, 0.9, 0.2, 0.97, 0.9)
  # Sorted: 0.99 0.97 0.9 0.9 0.5 0.2; running mean of 1 - p:
  # 0.01 0.02 0.0467 0.06 0.148 0.257.
  cases <- list(list(fdr = 0, index = integer()),
                list(fdr = 0.01, index = 2L),
                list(fdr = 0.05, index = c(2L, 5L, 3L)),
                list(fdr = 0.06, index = c(2L, 5L, 3L, 6L)),
                list(fdr = 0.2, index = c(2L, 5L, 3L, 6L, 1L)),
                list(fdr = 0.99, index = c(2L, 5L, 3L, 6L, 1L, 4L)))
  fit <- fakeFit(p, K = 2L, names = letters[1:6])
  for (case in cases) {
    sel <- selectUnits(fit, case$fdr)
    expect_identical(sel$index, case$index, label = format(case$fdr))
    expect_identical(sel$unit, letters[case$index])
    expect_equal(sel$localFdr, 1 - p[case$index])
    expect_equal(sel$estimatedFdr, cumsum(1 - p[case$index]) / seq_along(case$index))
    expect_true(all(sel$estimatedFdr <= case$fdr + 1e-12))
    expect_identical(sel$alpha2, fit$posterior$alpha[case$index, 2])
  }
  # Ties keep the units' order; unnamed units are numbered.
  expect_identical(selectUnits(fakeFit(c(1, 1, 1)), 0.05)$unit, 1:3)

  for (bad in list("0.05", NA, -0.1, 1, c(0.05, 0.1)))
    expect_error(selectUnits(fit, bad), "fdr must be a single number in \\[0, 1\\)",
                 class = "ostrabin_input_error")
  expect_error(selectUnits(list(), 0.1), "fit must be a fit")
  empty <- fakeFit(p)
  empty$posterior$n <- 0
  expect_error(selectUnits(empty), "no iterations after burn-in")
})

test_that("the slab proportion's slice step leaves its full conditional invariant", {
  set.seed(31)
  G <- 300
  w <- runif(G, 0.2, 1)
  included <- runif(G) < 0.3 * w
  prior <- c(2, 3)
  n1 <- sum(included)
  spike <- w[!included]
  logDensity <- function(p) vapply(p, function(x)
    (prior[1] - 1 + n1) * log(x) + (prior[2] - 1) * log1p(-x) +
      sum(log1p(-x * spike)), 0)
  top <- optimize(logDensity, c(0, 1), maximum = TRUE)$objective
  density <- function(p) exp(logDensity(p) - top)
  mass <- integrate(density, 0, 1)$value
  m1 <- integrate(function(p) p * density(p), 0, 1)$value / mass
  m2 <- integrate(function(p) p^2 * density(p), 0, 1)$value / mass
  sdP <- sqrt(m2 - m1^2)

  n <- 4000
  draws <- numeric(n)
  current <- 0.5
  for (i in seq_len(n))
    draws[i] <- current <- Ostrabin:::drawSlabProb(which(included), w, prior,
                                                   current)
  ess <- n / (1 + 2 * sum(acf(draws, lag.max = 20, plot = FALSE)$acf[-1]))
  expect_lt(abs(mean(draws) - m1), 5 * sdP / sqrt(ess))
  expect_lt(abs(sd(draws) / sdP - 1), 5 / sqrt(2 * ess))
  expect_true(all(draws > 0 & draws < 1))

  # Weights up to 2 bound the proportion by 1/2, so that every p_g < 1.
  w2 <- w * 2
  d2 <- replicate(200, Ostrabin:::drawSlabProb(which(included), w2, c(1, 1),
                                                      0.1))
  expect_true(all(d2 > 0 & d2 < 0.5))
})

test_that("the slab covariance step draws from its inverse-Wishart full conditional", {
  set.seed(32)
  K <- 2
  alpha <- matrix(rnorm(40 * K, 0, 2), 40, K)
  included <- rep(c(TRUE, FALSE), 20)
  alpha[!included, ] <- 0
  prior <- list(df = K + 2, scale = diag(c(1, 2)))
  n <- 4000
  # The precision SigmaAlpha^-1 is Wishart(df + n1, (Psi + SS)^-1): mean
  # nu V, entry variances nu (V_ij^2 + V_ii V_jj).
  V <- solve(prior$scale + crossprod(alpha[included, ]))
  nu <- prior$df + sum(included)
  precision <- replicate(n, solve(Ostrabin:::drawSigmaAlpha(
    alpha[included, , drop = FALSE], prior)))
  meanP <- apply(precision, 1:2, mean)
  se <- sqrt(nu * (V^2 + diag(V) %o% diag(V)) / n)
  expect_true(all(abs(meanP - nu * V) < 5 * se))
  one <- Ostrabin:::drawSigmaAlpha(alpha[included, ], prior)
  expect_true(isSymmetric(one) && all(eigen(one)$values > 0))
  # No unit in the slab: a draw from the prior.
  none <- replicate(n, solve(Ostrabin:::drawSigmaAlpha(alpha[0, ], prior)))
  V0 <- solve(prior$scale)
  se0 <- sqrt(prior$df * (V0^2 + diag(V0) %o% diag(V0)) / n)
  expect_true(all(abs(apply(none, 1:2, mean) - prior$df * V0) < 5 * se0))
})

test_that("hyperprior is checked, and a number given fixes its hyperparameter", {
  set.seed(33)
  d <- simulateOstrabin(G = 20, K = 2, T = 2)$data
  bad <- list(
    list(list(slabProb = c(1, 0)), "two positive, finite shapes"),
    list(list(slabProb = 1), "two positive, finite shapes"),
    list(list(SigmaAlphaDf = 0.5), "must exceed K - 1 = 1"),
    list(list(SigmaAlphaScale = diag(3)), "SigmaAlphaScale must be a K x K"),
    list(list(SigmaAlphaScale = -diag(2)), "SigmaAlphaScale is not positive definite"),
    list(list(other = 1), "unknown element \"other\""),
    list(list(1), "named elements"),
    list("a", "hyperprior must be a list"))
  for (b in bad)
    expect_error(ostrabin(d, hyperprior = b[[1]], iter = 2, chains = 1,
                          progress = FALSE), b[[2]],
                 class = "ostrabin_input_error")
  expect_error(ostrabin(d, slabWeight = seq(0.5, 1, length.out = 20),
                        hyperprior = list(slabProb = c(0.5, 1)), iter = 2,
                        chains = 1, progress = FALSE), "at least 1")
  fixed <- ostrabin(d, slabProb = 0.2, iter = 4, chains = 1, progress = FALSE)
  expect_identical(fixed$settings$learned, "SigmaAlpha")
  expect_null(fixed$posterior$slabProb)
  both <- ostrabin(d, slabProb = 0.2, SigmaAlpha = diag(2), iter = 4,
                   chains = 1, progress = FALSE)
  expect_identical(both$settings$learned, character())
  expect_length(both$keep, 0L)
  expect_error(ostrabin(d, slabProb = 0.2, keep = "slabProb", iter = 4,
                        chains = 1, progress = FALSE),
               "keep: unknown block \"slabProb\"")
  learned <- ostrabin(d, iter = 6, burnin = 2, chains = 1,
                      hyperprior = list(slabProb = c(2, 8)), progress = FALSE)
  expect_identical(learned$settings$hyperprior$slabProb, c(2, 8))
  draws <- learned$chains[[1]]$draws
  expect_equal(learned$posterior$slabProb, mean(draws$slabProb))
  expect_equal(c(learned$posterior$SigmaAlpha)[c(1, 3, 4)],
               unname(colMeans(draws$SigmaAlpha)))
})

test_that("on data from the model, inclusion probabilities are calibrated and FDR selection keeps its rate", {
  skip_on_cran()
  skipIfSanitized()
  # Three data sets with learned hyperparameters.  Given the data, unit g
  # has an effect with probability p_g and the units are nearly
  # independent, so a bin's count of effects is sum p_g with variance
  # sum p_g (1 - p_g), and so is the count of false discoveries among the
  # selected units (with 1 - p_g).
  set.seed(34)
  p <- truth <- selected <- NULL
  for (rep in 1:3) {
    sim <- simulateOstrabin(G = 1000, K = 2, T = 3, propEffect = 0.2,
                            effectSd = 1.5)
    fit <- ostrabin(sim, iter = 800, chains = 2, progress = FALSE)
    sel <- selectUnits(fit, 0.1)
    p <- c(p, fit$posterior$inclusionProb)
    truth <- c(truth, sim$truth$included)
    selected <- c(selected, seq_len(1000) %in% sel$index)
  }
  bins <- cut(p, seq(0, 1, by = 0.1), include.lowest = TRUE)
  for (b in levels(bins)) {
    inBin <- bins == b
    if (sum(inBin) < 5) next
    expect_lt(abs(sum(truth[inBin]) - sum(p[inBin])),
              4 * sqrt(sum(p[inBin] * (1 - p[inBin]))) + 1, label = b)
  }
  ece <- sum(tapply(seq_along(p), bins, function(i)
    length(i) * abs(mean(p[i]) - mean(truth[i]))), na.rm = TRUE) / length(p)
  expect_lt(ece, 0.05)

  falseFound <- sum(selected & !truth)
  expected <- sum(1 - p[selected])
  expect_lt(abs(falseFound - expected),
            4 * sqrt(sum(p[selected] * (1 - p[selected]))) + 1)
  fdp <- falseFound / sum(selected)
  expect_lt(abs(fdp - 0.1), 0.05)
  expect_gt(sum(selected), 0.2 * sum(truth))
})
