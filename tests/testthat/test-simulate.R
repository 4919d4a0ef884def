# The simulator: reproducible, well formed, and its data drawn from the
# model with the parameters it reports.  Statistical checks use fixed seeds
# and allow 5 standard errors.

within5se <- function(estimate, target, se, label) {
  expect_lt(max(abs(estimate - target) / se), 5, label = label)
}

test_that("a seed reproduces the simulation and another seed changes it", {
  set.seed(1)
  a <- simulateOstrabin(G = 50, K = 3, T = 2, variant = "shift")
  set.seed(1)
  b <- simulateOstrabin(G = 50, K = 3, T = 2, variant = "shift")
  set.seed(2)
  c <- simulateOstrabin(G = 50, K = 3, T = 2, variant = "shift")
  expect_identical(a, b)
  expect_false(identical(a$data$Y0, c$data$Y0))
  expect_false(identical(a$truth$S, c$truth$S))
})

test_that("the simulation has the documented shapes, classes and truth", {
  G <- 40L
  K <- 3L
  T <- 2L
  set.seed(3)
  sim <- simulateOstrabin(G = G, K = K, T = T, propEffect = 0.3, effectSd = 2,
                          lambda = seq(0.5, 2, length.out = G))
  expect_s3_class(sim, "ostrabin_sim")
  d <- sim$data
  tr <- sim$truth
  expect_s3_class(d, "ostrabin_data")
  expect_identical(Ostrabin:::checkData(d), TRUE)
  expect_identical(dim(d$Y0), c(G, K * T))
  expect_identical(dim(d$Y1), c(G, K * T))
  expect_identical(storage.mode(d$Y0), "double")
  expect_identical(c(d$G, d$K, d$T), c(G, K, T))
  expect_identical(d$offsets, (0:(K - 1L)) * T)
  expect_identical(d$lambda, seq(0.5, 2, length.out = G))
  expect_identical(tr$lambda, d$lambda)
  expect_identical(dim(tr$beta), c(G, K))
  expect_identical(dim(tr$alpha), c(G, K))
  expect_identical(tr$alfa0, numeric(G))
  expect_identical(dim(tr$S), c(K, K, G))
  expect_type(tr$included, "logical")
  expect_length(tr$included, G)
  expect_identical(rowSums(tr$alpha != 0) == K, tr$included)
  expect_identical(rowSums(tr$alpha != 0) == 0, !tr$included)
  expect_identical(tr$SigmaAlpha, 4 * diag(K))
  expect_identical(tr$variant, "effect")
  expect_identical(tr$snr, 2)
  expect_identical(tr$S, aperm(tr$S, c(2L, 1L, 3L)))
  expect_identical(Ostrabin:::checkCovarianceArray(tr$S, d), tr$S)
  expect_output(print(sim), "Ostrabin simulation \\(effect variant\\)")
  expect_output(print(d), "G = 40 units, K = 3 coordinates, T = 2 replicates")
})

test_that("a fixed covariance gives every unit exactly Sigma0", {
  set.seed(4)
  sim <- simulateOstrabin(G = 30, K = 4, T = 1, sDf = Inf, rho = 0.5,
                          noiseSd = 2)
  Sigma0 <- 4 * (0.5 * diag(4) + 0.5)
  expect_identical(sim$truth$Sigma0, Sigma0)
  expect_identical(sim$truth$S, array(Sigma0, c(4, 4, 30)))
})

test_that("replicates are normal around the true means with covariance S_g / lambda_g", {
  G <- 3000L
  K <- 3L
  T <- 2L
  set.seed(5)
  lambda <- runif(G, 0.5, 2)
  sim <- simulateOstrabin(G = G, K = K, T = T, variant = "shift",
                          propEffect = 0.3, lambda = lambda)
  d <- sim$data
  tr <- sim$truth
  mean1 <- tr$beta + tr$alpha + tr$alfa0
  # Whitened residuals: with S_g / lambda_g = t(U) U, solve(t(U), e) is
  # standard normal; its squared length is chi-square on K degrees of freedom.
  white <- matrix(0, 2 * T * G, K)
  row <- 0L
  for (g in seq_len(G)) {
    U <- chol(tr$S[, , g] / lambda[g])
    for (t in seq_len(T)) {
      cols <- d$offsets + t
      white[row + 1L, ] <- backsolve(U, d$Y0[g, cols] - tr$beta[g, ],
                                     transpose = TRUE)
      white[row + 2L, ] <- backsolve(U, d$Y1[g, cols] - mean1[g, ],
                                     transpose = TRUE)
      row <- row + 2L
    }
  }
  n <- nrow(white)
  within5se(colMeans(white), 0, 1 / sqrt(n), "whitened means")
  within5se(colMeans(white^2), 1, sqrt(2 / n), "whitened variances")
  cross <- c(mean(white[, 1] * white[, 2]), mean(white[, 1] * white[, 3]),
             mean(white[, 2] * white[, 3]))
  within5se(cross, 0, 1 / sqrt(n), "whitened cross products")
  within5se(mean(rowSums(white^2)), K, sqrt(2 * K / n), "chi-square mean")
})

test_that("effects, shifts and covariances follow their stated distributions", {
  G <- 5000L
  K <- 4L
  set.seed(6)
  sim <- simulateOstrabin(G = G, K = K, T = 3, variant = "shift",
                          propEffect = 0.2, effectSd = 1.5, propShift = 0.4,
                          shiftSd = 0.8, betaSd = 2, rho = 0.3, sDf = 14)
  tr <- sim$truth
  within5se(mean(tr$included), 0.2, sqrt(0.2 * 0.8 / G), "effect proportion")
  a <- tr$alpha[tr$included, ]
  within5se(mean(a), 0, 1.5 / sqrt(length(a)), "effect mean")
  within5se(mean(a^2), 1.5^2, 1.5^2 * sqrt(2 / length(a)), "effect variance")
  shifted <- tr$alfa0 != 0
  within5se(mean(shifted), 0.4, sqrt(0.4 * 0.6 / G), "shift proportion")
  within5se(mean(tr$alfa0[shifted]^2), 0.8^2,
            0.8^2 * sqrt(2 / sum(shifted)), "shift variance")
  within5se(mean(tr$beta^2), 4, 4 * sqrt(2 / length(tr$beta)), "beta variance")
  # E S_g = Sigma0 under the inverse-Wishart of sDf degrees of freedom
  entries <- matrix(tr$S, K * K, G)
  within5se(rowMeans(entries), as.vector(tr$Sigma0),
            apply(entries, 1, sd) / sqrt(G), "mean of S")
  expect_identical(tr$Sigma0, 0.3 + 0.7 * diag(K))
})

test_that("simulated data feed the draws", {
  set.seed(7)
  sim <- simulateOstrabin(G = 200, K = 4, T = 3)
  tr <- sim$truth
  b <- drawBeta(sim$data, tr$alpha, tr$S)
  expect_identical(dim(b), c(200L, 4L))
  S <- drawS(sim$data, tr$beta, tr$alpha, 15 * tr$Sigma0, tr$sDf)
  expect_identical(dim(S), c(4L, 4L, 200L))
})
