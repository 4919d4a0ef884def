# Simulated data sets of the benchmark (bench/), kept here so that the tests
# can hold the compiled routines to stored results on exactly the data the
# benchmark times; bench/lib/simulate.R sources this file.
#
# A data set is a pure function of (G, K, T, variant), so each process that
# needs one regenerates the same numbers from the same seed instead of
# receiving them through a file; the benchmark's dataDigest() lets its report
# confirm it.
#
# Model (the one all engines sample): unit g has T replicate K-vectors in Y0
# with mean beta_g and T in Y1 with mean beta_g + alpha_g (+ alfa0_g * 1 in
# the "shift" variant), each with covariance S_g / lambda_g.  alpha_g is
# zero with probability 1 - slabProb and N(0, SigmaAlpha) otherwise.  The
# data matrices are G x (K*T), coordinate k of replicate t in column
# offsets[k] + t + 1 with offsets = (0:(K-1)) * T (blocks of T columns).
#
# S_g = d_g * S0 with one random SPD matrix S0 and d_g ~ Gamma(5, 5): the
# covariances differ between units and the whole set is generated with
# vectorised arithmetic, so even the largest cells take seconds.

benchSeed <- function(G, K, T, variant) {
  as.integer((G %% 100003) * 7L + K * 131L + T * 17L +
               if (variant == "shift") 5L else 0L) + 20261221L
}

benchData <- function(G, K, T, variant = c("effect", "shift")) {
  variant <- match.arg(variant)
  G <- as.integer(G); K <- as.integer(K); T <- as.integer(T)
  set.seed(benchSeed(G, K, T, variant), kind = "Mersenne-Twister",
           normal.kind = "Inversion")
  A <- matrix(rnorm(K * K), K, K)
  S0 <- crossprod(A) / K + diag(K)
  R0 <- chol(S0)
  d <- rgamma(G, 5, 5)
  lambda <- runif(G, 0.5, 2)
  slabProb <- 0.2
  beta <- matrix(rnorm(G * K, 0, 2), G, K)
  delta <- rbinom(G, 1L, slabProb)
  alpha <- delta * matrix(rnorm(G * K), G, K)          # SigmaAlpha = I
  alfa0 <- if (variant == "shift") rnorm(G, 0, 0.5) else double(G)
  offsets <- (seq_len(K) - 1L) * T
  sdUnit <- sqrt(d / lambda)
  Y0 <- Y1 <- matrix(0, G, K * T)
  for (t in seq_len(T)) {
    cols <- offsets + t
    Y0[, cols] <- beta + sdUnit * (matrix(rnorm(G * K), G, K) %*% R0)
    Y1[, cols] <- beta + alpha + alfa0 +
      sdUnit * (matrix(rnorm(G * K), G, K) %*% R0)
  }
  stack <- S0[rep(seq_len(K), G), , drop = FALSE] * rep(d, each = K)
  list(G = G, K = K, T = T, variant = variant,
       offsets = as.integer(offsets), lambda = lambda, Y0 = Y0, Y1 = Y1,
       priorScale = diag(K), priorDf = K + 2, SigmaAlpha = diag(K),
       slabWeight = rep(1, G), slabProb = slabProb,
       truth = list(beta = beta, alpha = alpha, delta = delta, alfa0 = alfa0,
                    S = stack))
}

# Starting state shared by every chain (Ostrabin, plain R and JAGS): beta the
# mean of each unit's Y0 replicates, no effects, no shifts, and S_g the
# prior guess (identity).
startState <- function(d) {
  G <- d$G; K <- d$K; T <- d$T
  beta <- matrix(0, G, K)
  for (t in seq_len(T)) beta <- beta + d$Y0[, d$offsets + t, drop = FALSE]
  beta <- beta / T
  list(beta = beta, alpha = matrix(0, G, K), alfa0 = double(G),
       S = diag(K)[rep(seq_len(K), G), , drop = FALSE])
}
