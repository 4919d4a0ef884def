# The noise-scaled slab (slab = "noise"): its per-unit algebra against base
# R, its marginal densities and Bayes factors against plain-R references
# (Chib's identity from the model's own densities; numerical integration
# for K = 1), each hyperparameter step against its full conditional, and
# the whole sweep in a joint-distribution test.

ns <- asNamespace("Ostrabin")

# ---- Plain-R references ----------------------------------------------------

refLogNormal <- function(x, m, V) {
  R <- chol(V)
  z <- backsolve(R, x - m, transpose = TRUE)
  -length(x) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(z^2) / 2
}
refLogMultiGamma <- function(a, K) {
  K * (K - 1) / 4 * log(pi) + sum(vapply(seq_len(K), function(j)
    lgamma(a + (1 - j) / 2), 0))
}
# log IW(S; nu, Psi), density |S|^-(nu+K+1)/2 exp(-tr(Psi S^-1) / 2).
refLogInvWishart <- function(S, nu, Psi) {
  K <- nrow(S)
  nu / 2 * log(det(Psi)) - nu * K / 2 * log(2) - refLogMultiGamma(nu / 2, K) -
    (nu + K + 1) / 2 * log(det(S)) - sum(diag(Psi %*% solve(S))) / 2
}
randomSpd <- function(K, scale = 1) {
  M <- matrix(stats::rnorm(K * K), K)
  scale * (crossprod(M) + K * diag(K))
}
# One unit's data: T replicate K-vectors in each group.
unitData <- function(K, T, lambda = 1.7) {
  Y0 <- matrix(stats::rnorm(K * T, 1, 1.3), 1L, K * T)
  Y1 <- matrix(stats::rnorm(K * T, 2, 1.3), 1L, K * T)
  ostrabinData(Y0, Y1, K, lambda = lambda)
}
# The unit's replicates as T x K matrices.
replicateRows <- function(data, Y) {
  matrix(vapply(seq_len(data$T), function(t) Y[1L, data$offsets + t],
                double(data$K)), data$T, data$K, byrow = TRUE)
}

# log p(y) by Chib's identity at the point (beta, alpha, S) when alpha ~
# N(0, x S / lambda) (x = 0: alpha = 0): likelihood x priors / the
# posterior conditionals (flat prior of beta, density 1).  The same at every
# point only if those conditionals are the posterior's.
refChibLogMarginal <- function(data, x, nu, Psi, beta, alpha, S) {
  K <- data$K
  T <- data$T
  lambda <- data$lambda
  y0 <- replicateRows(data, data$Y0)
  y1 <- replicateRows(data, data$Y1)
  if (x == 0) alpha <- rep(0, K)
  V <- S / lambda
  loglik <- sum(apply(y0, 1L, refLogNormal, m = beta, V = V)) +
    sum(apply(y1, 1L, refLogNormal, m = beta + alpha, V = V))
  d <- colMeans(y1) - colMeans(y0)
  Q <- crossprod(sweep(y0, 2L, colMeans(y0))) +
    crossprod(sweep(y1, 2L, colMeans(y1)))
  h <- T / 2
  kappa <- 1 / (1 + x * h)
  B <- Psi + lambda * Q + lambda * h * kappa * tcrossprod(d)
  rho <- x * h / (1 + x * h)
  out <- loglik + refLogInvWishart(S, nu, Psi) -
    refLogInvWishart(S, nu + 2 * T - 1, B) -
    refLogNormal(beta, (colMeans(y0) + colMeans(y1) - alpha) / 2,
                 S / (2 * T * lambda))
  if (x > 0)
    out <- out + refLogNormal(alpha, rep(0, K), x * S / lambda) -
      refLogNormal(alpha, rho * d, rho * S / (lambda * h))
  out
}

# ---- Per-unit algebra --------------------------------------------------------

test_that("the per-unit linear algebra agrees with base R", {
  set.seed(41)
  for (K in 1:4) {
    G <- 5L
    A <- array(0, c(G, K, K))
    for (g in seq_len(G)) A[g, , ] <- randomSpd(K)
    unit <- function(g) matrix(A[g, , ], K, K)
    b <- matrix(stats::rnorm(G * K), G, K)
    L <- ns$unitCholesky(A)
    z <- ns$unitForwardSolve(L, b)
    x <- ns$unitBackSolve(L, b)
    for (g in seq_len(G)) {
      Lg <- t(chol(unit(g)))
      expect_equal(matrix(L[g, , ], K, K), Lg, tolerance = 1e-12)
      expect_equal(z[g, ], drop(forwardsolve(Lg, b[g, ])), tolerance = 1e-12)
      expect_equal(x[g, ], drop(backsolve(t(Lg), b[g, ])), tolerance = 1e-12)
      expect_equal(ns$unitLogDet(L)[g], log(det(unit(g))), tolerance = 1e-12)
    }
    expect_equal(ns$logMultiGamma(3.3, K), refLogMultiGamma(3.3, K))
  }
})

# ---- Marginal densities and Bayes factors --------------------------------

test_that("the unit's marginal density is Chib's, up to a constant of the data", {
  set.seed(42)
  for (case in list(c(K = 1, T = 2), c(K = 2, T = 3), c(K = 3, T = 2))) {
    K <- case[["K"]]
    T <- case[["T"]]
    data <- unitData(K, T)
    st <- ns$noiseSlabStatistics(data)
    gaps <- c()
    chibAt <- function(x, nu, Psi) refChibLogMarginal(
      data, x, nu, Psi, beta = stats::rnorm(K), alpha = stats::rnorm(K),
      S = randomSpd(K, 0.5))
    for (setting in 1:3) {
      nu <- K + 0.5 + 3 * setting
      Psi <- randomSpd(K, 0.5 * setting)
      c <- 0.4 * setting^2
      c0 <- c(0, 0.05, 0.3)[setting]
      # The exact spike (x = 0), a spike of scale c0 > 0 and the slab.
      for (x in unique(c(0, c0, c))) {
        # Chib's identity at two points of the parameter space.
        chib <- vapply(1:2, function(point) refChibLogMarginal(
          data, x, nu, Psi, beta = stats::rnorm(K), alpha = stats::rnorm(K),
          S = randomSpd(K, 0.3 * point)), 0)
        expect_equal(chib[1L], chib[2L], tolerance = 1e-9)
        kappa <- 1 / (1 + x * st$h)
        own <- ns$noiseSlabUnitLogMarginal(nu, Psi, st, kappa) -
          K / 2 * log1p(x * st$h)
        gaps <- c(gaps, chib[1L] - own)
        # A unit scale tau_g multiplies the unit's prior scale.
        expect_equal(ns$noiseSlabUnitLogMarginal(nu, Psi, st, kappa, 2.5),
                     ns$noiseSlabUnitLogMarginal(nu, 2.5 * Psi, st, kappa),
                     tolerance = 1e-12)
      }
      ev <- ns$noiseSlabEvidence(st, Psi)
      bf <- ns$noiseSlabLogBayesFactor(ev$u, st$h, st$n, K, nu, c, c0)
      expect_equal(bf, chibAt(c, nu, Psi) - chibAt(c0, nu, Psi),
                   tolerance = 1e-9)
      # The spike's marginal as a function of its scale.
      expect_equal(
        ns$spikeLogMarginal(ev$u, st$h, st$n, K, nu, c0) -
          ns$spikeLogMarginal(ev$u, st$h, st$n, K, nu, 0),
        chibAt(c0, nu, Psi) - chibAt(0, nu, Psi), tolerance = 1e-9)
    }
    # One constant for every setting and every scale.
    expect_lt(diff(range(gaps)), 1e-8 * max(1, abs(gaps[1L])))
  }
})

test_that("for K = 1 the Bayes factor is the ratio of the integrated likelihoods", {
  set.seed(43)
  T <- 3L
  data <- unitData(1L, T, lambda = 0.8)
  y <- c(replicateRows(data, data$Y0), replicateRows(data, data$Y1))
  group1 <- rep(0:1, each = T)
  one <- rep(1, 2 * T)
  nu <- 4.5; psi <- 2.2; c <- 1.7
  # y | sigma2 ~ N(beta 1, sigma2 / lambda (I + gamma c e e')), beta flat:
  # integrated over beta in closed form, then over sigma2 numerically.
  integrated <- function(gamma) {
    f <- function(s2) vapply(s2, function(v) {
      V <- v / data$lambda * (diag(2 * T) + gamma * c * tcrossprod(group1))
      P <- solve(V)
      w <- sum(P)
      b <- sum(P %*% y) / w
      r <- y - b
      exp(-(2 * T - 1) / 2 * log(2 * pi) - log(det(V)) / 2 - log(w) / 2 -
            drop(t(r) %*% P %*% r) / 2 +
            nu / 2 * log(psi / 2) - lgamma(nu / 2) - (nu / 2 + 1) * log(v) -
            psi / (2 * v))
    }, 0)
    stats::integrate(f, 0, Inf, rel.tol = 1e-10)$value
  }
  st <- ns$noiseSlabStatistics(data)
  ev <- ns$noiseSlabEvidence(st, matrix(psi))
  expect_equal(ns$noiseSlabLogBayesFactor(ev$u, st$h, st$n, 1L, nu, c),
               log(integrated(1) / integrated(0)), tolerance = 1e-7)
})

# ---- Hyperparameter steps ----------------------------------------------

# A small data set and its statistics.
smallStatistics <- function(G, K, T, seed) {
  set.seed(seed)
  sim <- simulateOstrabin(G, K, T, propEffect = 0.3)
  ns$noiseSlabStatistics(sim$data)
}

# Iterates a one-dimensional update `step(x)` n times from x0 and compares
# the draws (every 5th) with the density exp(logDensity) on (lower, upper)
# by numerical integration: mean and the probabilities of the quartiles.
expectInvariant <- function(step, logDensity, x0, lower, upper, n = 4000L,
                            info = "") {
  x <- double(n)
  cur <- x0
  for (i in seq_len(n)) x[i] <- cur <- step(cur)
  x <- x[seq(5L, n, by = 5L)]
  grid <- seq(lower, upper, length.out = 4001L)[-c(1L, 4001L)]
  lp <- vapply(grid, logDensity, 0)
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- sum(w * grid)
  s <- sqrt(sum(w * (grid - m)^2))
  expect_lt(abs(mean(x) - m) / (s / sqrt(length(x))), 4.5, label = info)
  cdf <- cumsum(w)
  for (p in c(0.25, 0.5, 0.75)) {
    q <- grid[which(cdf >= p)[1L]]
    phat <- mean(x <= q)
    expect_lt(abs(phat - p) / sqrt(p * (1 - p) / length(x)), 4.5, label = info)
  }
}

test_that("the slice steps leave their full conditionals invariant", {
  st <- smallStatistics(60L, 2L, 3L, 44)
  hyper <- list(slabProb = 0.3, slabScale = 2, spikeScale = 0.25,
                priorDf = 6, priorScale = diag(2) * 4)
  w <- rep(1, st$G)
  ev <- ns$noiseSlabEvidence(st, hyper$priorScale)
  set.seed(45)
  # slabProb, gamma summed out.
  lbf <- ns$noiseSlabLogBayesFactor(ev$u, st$h, st$n, st$K, hyper$priorDf,
                                    hyper$slabScale, hyper$spikeScale)
  expectInvariant(
    function(p) ns$drawCollapsedSlabProb(lbf, w, c(2, 3), p),
    function(p) log(p) + 2 * log1p(-p) + ns$mixtureLogLikelihood(p * w, lbf),
    0.3, 0, 1, info = "slabProb")
  # slabScale, gamma summed out, in t = c / (1 + c) above t0 = c0 / (1 + c0),
  # and spikeScale below t; with the exact spike (c0 = 0) t ranges over (0, 1).
  for (c0 in c(hyper$spikeScale, 0)) {
    t0 <- c0 / (1 + c0)
    expectInvariant(
      function(t) {
        h <- hyper
        h$slabScale <- t / (1 - t)
        h$spikeScale <- c0
        s <- ns$drawSlabScale(ev$u, st, h, w)
        s / (1 + s)
      },
      function(t) if (t <= t0) -Inf else ns$mixtureLogLikelihood(
        hyper$slabProb * w, ns$noiseSlabLogBayesFactor(
          ev$u, st$h, st$n, st$K, hyper$priorDf, t / (1 - t), c0)),
      2 / 3, 0, 1, info = sprintf("slabScale, spikeScale %g", c0))
  }
  t1 <- hyper$slabScale / (1 + hyper$slabScale)
  expectInvariant(
    function(t0) {
      h <- hyper
      h$spikeScale <- t0 / (1 - t0)
      s <- ns$drawSpikeScale(ev$u, st, h, w)
      s / (1 + s)
    },
    function(t0) {
      if (t0 >= t1) return(-Inf)
      c0 <- t0 / (1 - t0)
      sum(ns$spikeLogMarginal(ev$u, st$h, st$n, st$K, hyper$priorDf, c0)) +
        ns$mixtureLogLikelihood(hyper$slabProb * w, ns$noiseSlabLogBayesFactor(
          ev$u, st$h, st$n, st$K, hyper$priorDf, hyper$slabScale, c0))
    },
    0.2, 0, 1, info = "spikeScale")
  # priorDf along priorScale = priorDf Omega, in x = 1 / (nu - K + 1).
  kappa <- ifelse(seq_len(st$G) %% 3 == 0, 1 / (1 + 2 * st$h), 1)
  prior <- list(df = 3, scale = diag(2))
  Omega <- hyper$priorScale / hyper$priorDf
  expectInvariant(
    function(x) {
      h <- hyper
      h$priorDf <- st$K - 1 + 1 / x
      h$priorScale <- h$priorDf * Omega
      1 / (ns$drawPriorDf(st, kappa, h, prior)$priorDf - st$K + 1)
    },
    function(x) {
      nu <- st$K - 1 + 1 / x
      ns$covariancePriorLogDensity(nu, nu * Omega, st, kappa, prior) +
        3 * log(nu)
    },
    1 / (hyper$priorDf - 1), 0, 1, info = "priorDf")
  # The size of priorScale, in log s.
  P <- hyper$priorScale
  expectInvariant(
    function(t) {
      h <- hyper
      h$priorScale <- exp(t) * P
      log(ns$drawPriorScaleSize(st, kappa, h, prior)$priorScale[1L, 1L] / P[1L, 1L])
    },
    function(t) ns$covariancePriorLogDensity(hyper$priorDf, exp(t) * P, st,
                                             kappa, prior) + 3 * t,
    0, -3, 3, info = "priorScale size")
})

test_that("the unit-scale steps leave their full conditionals invariant", {
  st <- smallStatistics(40L, 2L, 3L, 51)
  kappa <- ifelse(seq_len(st$G) %% 4 == 0, 1 / (1 + 2 * st$h), 1)
  hyper <- list(priorDf = 6, priorScale = diag(2) * 4, tauVar = 0.3,
                tau = exp(stats::rnorm(st$G, 0, 0.5)))
  set.seed(52)
  # tau_g of one unit, the others held, in log tau.
  g <- 7L
  expectInvariant(
    function(lt) {
      h <- hyper
      h$tau[g] <- exp(lt)
      log(ns$drawUnitScales(st, kappa, h)[g])
    },
    function(lt) {
      tau <- hyper$tau
      tau[g] <- exp(lt)
      ns$noiseSlabUnitLogMarginal(hyper$priorDf, hyper$priorScale, st, kappa,
                                  tau)[g] - lt^2 / (2 * hyper$tauVar)
    },
    0, -4, 4, n = 8000L, info = "tau_g")
  # sd = sqrt(tauVar) with eta held, in log sd.
  eta <- log(hyper$tau) / sqrt(hyper$tauVar)
  prior <- c(1, 0.1)
  expectInvariant(
    function(t) {
      h <- hyper
      h$tauVar <- exp(2 * t)
      h$tau <- exp(exp(t) * eta)
      log(sqrt(ns$drawUnitScaleSpread(st, kappa, h, prior)$tauVar))
    },
    function(t) -(prior[1] + 1) * 2 * t - prior[2] * exp(-2 * t) + 2 * t +
      sum(ns$noiseSlabUnitLogMarginal(hyper$priorDf, hyper$priorScale, st,
                                      kappa, exp(exp(t) * eta))),
    log(sqrt(hyper$tauVar)), -4, 2, info = "unit scales' sd")
  # priorDf with Omega = priorScale / priorDf, the log covariances' spread
  # V and xi (log tau_g = m_g + s xi_g) held, in y = log(nu - K + 1): the
  # density of (y, log sd, log tau) at the mapped point, times |d log sd / d
  # V| and every |d log tau_g / d xi_g|, by numerical differentiation.
  both <- list(priorScale = list(df = 3, scale = diag(2)), tauVar = prior)
  Omega <- hyper$priorScale / hyper$priorDf
  trig <- function(nu) sum(trigamma((nu - 1:2 + 1) / 2)) / 4
  V <- hyper$tauVar + trig(hyper$priorDf)
  logVar <- ns$unitLogVariance(st)
  logTauAt <- function(y, xi, V) {
    nu <- 1 + exp(y)
    m <- ns$unitScaleMap(logVar, nu, V - trig(nu), Omega, st)
    m$mean + m$sd * xi
  }
  xiOf <- function(h) {
    m <- ns$unitScaleMap(logVar, h$priorDf, h$tauVar, Omega, st)
    (log(h$tau) - m$mean) / m$sd
  }
  xi <- xiOf(hyper)
  held <- 0
  expectInvariant(
    function(y) {
      h <- hyper
      h$priorDf <- 1 + exp(y)
      h$tauVar <- V - trig(h$priorDf)
      h$tau <- exp(logTauAt(y, xi, V))
      h$priorScale <- h$priorDf * Omega
      out <- ns$drawPriorDfAlongSpread(st, kappa, h, both)
      held <<- max(held, abs(c(out$tauVar + trig(out$priorDf) - V,
                               xiOf(out) - xi, out$priorScale / out$priorDf - Omega)))
      log(out$priorDf - 1)
    },
    function(y) {
      nu <- 1 + exp(y)
      if (V <= trig(nu)) return(-Inf)
      t <- log(V - trig(nu)) / 2
      lt <- logTauAt(y, xi, V)
      dt <- (log(V + 1e-6 - trig(nu)) - log(V - 1e-6 - trig(nu))) / 4e-6
      dlt <- (logTauAt(y, xi + 1e-6, V) - logTauAt(y, xi - 1e-6, V)) / 2e-6
      ns$covariancePriorLogDensity(nu, nu * Omega, st, kappa, both$priorScale,
                                   exp(lt)) + 3 * log(nu) - y -
        (prior[1] + 1) * 2 * t - prior[2] * exp(-2 * t) + 2 * t +
        sum(stats::dnorm(lt, 0, exp(t), log = TRUE)) + log(dt) + sum(log(dlt))
    },
    log(hyper$priorDf - 1), 0, 6, info = "priorDf along the spread")
  # What the step holds stays in place.
  expect_lt(held, 1e-9)
  # tau_g / s and s priorScale, in t = log s: the prior densities of log
  # tau_g - t and of s priorScale (Wishart(3, I)), the Jacobian s^3, and the
  # units' densities unchanged.
  tauStart <- hyper$tau
  shifted <- function(t) {
    h <- hyper
    h$tau <- tauStart * exp(-t)
    h$priorScale <- exp(t) * hyper$priorScale
    h
  }
  unitsAt <- function(h) sum(ns$noiseSlabUnitLogMarginal(h$priorDf, h$priorScale,
                                                          st, kappa, h$tau))
  expect_equal(unitsAt(shifted(0.7)), unitsAt(hyper), tolerance = 1e-10)
  expectInvariant(
    function(t) {
      out <- ns$drawUnitScaleShift(shifted(t), both$priorScale)
      log(out$priorScale[1L, 1L] / hyper$priorScale[1L, 1L])
    },
    function(t) {
      h <- shifted(t)
      -sum(log(h$tau)^2) / (2 * h$tauVar) +
        (3 - 2 - 1) / 2 * as.double(determinant(h$priorScale)$modulus) -
        sum(diag(h$priorScale)) / 2 + 3 * t
    },
    0, -1, 1, info = "unit scales against the size of priorScale")
  # tauVar | tau: IG(a + G/2, b + sum (log tau)^2 / 2), mean b' / (a' - 1).
  draws <- replicate(4000L, ns$drawUnitScaleVariance(hyper$tau, prior))
  a <- prior[1] + st$G / 2
  b <- prior[2] + sum(log(hyper$tau)^2) / 2
  expect_lt(abs(mean(draws) - b / (a - 1)) /
              (b / ((a - 1) * sqrt(a - 2)) / sqrt(4000)), 4.5)
})

test_that("the Wishart steps draw their conjugate conditionals", {
  set.seed(46)
  K <- 3L
  G <- 4000L
  B <- randomSpd(K)
  R <- array(rep(t(chol(B)), each = G), c(G, K, K))
  df <- 7.5
  w <- ns$unitWishartFactors(R, df)
  # S_g^-1 = Y Y' ~ Wishart(df, B^-1): mean df B^-1, var df (s_ij^2 + s_ii s_jj).
  Sigma <- solve(B)
  for (i in seq_len(K)) for (j in seq_len(i)) {
    x <- rowSums(w$Y[, i, ] * w$Y[, j, ])
    sd <- sqrt(df * (Sigma[i, j]^2 + Sigma[i, i] * Sigma[j, j]) / G)
    expect_lt(abs(mean(x) - df * Sigma[i, j]) / sd, 4.5)
  }
  # priorScale | S: Wishart(df0 + G nu, (V^-1 + sum S^-1)^-1).
  sumPrec <- randomSpd(K, 3)
  prior <- list(df = K + 1, scale = diag(K) / 2)
  draws <- replicate(2000L, ns$drawPriorScale(sumPrec, 2.5, 4L, prior))
  scale <- solve(solve(prior$scale) + sumPrec)
  dfPost <- prior$df + 4 * 2.5
  for (i in seq_len(K)) for (j in seq_len(i)) {
    sd <- sqrt(dfPost * (scale[i, j]^2 + scale[i, i] * scale[j, j]) / 2000)
    expect_lt(abs(mean(draws[i, j, ]) - dfPost * scale[i, j]) / sd, 4.5)
  }
})

# ---- The whole sweep: a joint-distribution test ----------------------

# Alternating a posterior sweep with new data given the parameters it drew
# leaves the joint distribution of parameters and data invariant: the
# hyperparameters' draws must then follow their prior.  The data enter the
# sampler only through each unit's mean difference d_g ~ N(alpha_g,
# 2 S_g / (lambda_g T)) and scatter lambda_g Q_g ~ Wishart(2T - 2, S_g),
# which are what the data step draws.  A step added to the sweep joins this
# test by being part of noiseSlabSweep().
jointNoiseSlabChain <- function(G, K, T, n, seed, learnSpike) {
  set.seed(seed)
  prior <- list(slabProb = c(2, 2), tauVar = c(2, 0.2), learnSpike = learnSpike,
                priorScale = list(df = K + 1, scale = diag(K)))
  # One draw from the prior, and data given it: (t0, t) uniform on t0 < t,
  # or t0 = 0.
  t <- stats::runif(2)
  t <- if (learnSpike) sort(t) else c(0, t[1L])
  hyper <- list(slabProb = stats::rbeta(1, 2, 2),
                slabScale = t[2L] / (1 - t[2L]), spikeScale = t[1L] / (1 - t[1L]),
                priorDf = K - 1 + 1 / stats::runif(1),
                priorScale = matrix(stats::rWishart(1, K + 1, diag(K)), K, K),
                tauVar = 1 / stats::rgamma(1, 2, 0.2))
  hyper$tau <- exp(stats::rnorm(G, 0, sqrt(hyper$tauVar)))
  lambda <- rep(1.3, G)
  st <- list(h = T / 2, n = 2 * T - 1, N = 2 * T, T0 = T, T1 = T, G = G, K = K,
             lambda = lambda,
             mean0 = matrix(0, G, K), mean1 = matrix(0, G, K))
  newData <- function(S, alpha) {
    d <- matrix(0, G, K)
    Q <- array(0, c(G, K, K))
    for (g in seq_len(G)) {
      Sg <- S[[g]]
      d[g, ] <- alpha[g, ] + drop(stats::rnorm(K) %*% chol(2 * Sg / (lambda[g] * T)))
      Q[g, , ] <- matrix(stats::rWishart(1, 2 * T - 2, Sg), K, K)
    }
    list(d = d, scatter = Q)
  }
  S <- lapply(seq_len(G), function(g)
    solve(matrix(stats::rWishart(1, hyper$priorDf,
                                 solve(hyper$tau[g] * hyper$priorScale)), K, K)))
  gamma <- stats::runif(G) < hyper$slabProb
  alpha <- t(vapply(seq_len(G), function(g) {
    scale <- if (gamma[g]) hyper$slabScale else hyper$spikeScale
    if (scale == 0) double(K)
    else drop(stats::rnorm(K) %*% chol(scale * S[[g]] / lambda[g]))
  }, double(K)))
  if (K == 1L) alpha <- matrix(alpha, G, 1L)
  out <- matrix(NA_real_, n, 6L,
                dimnames = list(NULL, c("slabProb", "slabScaleT", "spikeScaleT",
                                        "priorDfX", "priorScaleLogDet",
                                        "unitScaleVar")))
  for (i in seq_len(n)) {
    st[c("d", "scatter")] <- newData(S, alpha)
    st <- ns$withScatterEntries(st)
    sw <- ns$noiseSlabSweep(st, hyper, rep(1, G), prior)
    hyper <- sw$hyper
    alpha <- sw$latent$alpha
    Y <- sw$latent$precisionFactor
    S <- lapply(seq_len(G), function(g) {
      Yg <- matrix(Y[g, , ], K, K)
      solve(tcrossprod(Yg))
    })
    out[i, ] <- c(hyper$slabProb, hyper$slabScale / (1 + hyper$slabScale),
                  hyper$spikeScale / (1 + hyper$spikeScale),
                  1 / (hyper$priorDf - K + 1),
                  as.double(determinant(hyper$priorScale)$modulus),
                  hyper$tauVar)
  }
  out
}

# |mean(x <= q) - p| in standard errors, the error from the effective
# size of the indicators' chain.
indicatorZ <- function(x, q, p) {
  ind <- as.double(x <= q)
  abs(mean(ind) - p) / sqrt(p * (1 - p) / posterior::ess_basic(ind))
}

test_that("the sweep leaves the joint distribution of parameters and data invariant", {
  skip_on_cran()
  skip_if_not_installed("posterior")
  cases <- list(c(K = 1, seed = 47, learnSpike = TRUE),
                c(K = 2, seed = 48, learnSpike = TRUE),
                c(K = 2, seed = 53, learnSpike = FALSE))
  for (case in cases) {
    K <- case[["K"]]
    learnSpike <- as.logical(case[["learnSpike"]])
    draws <- jointNoiseSlabChain(G = 8L, K = K, T = 3L, n = 6000L,
                                 seed = case[["seed"]], learnSpike = learnSpike)
    # Beta(2, 2), uniform and, with the spike's scale learned, the two
    # scales' Beta(2, 1) and Beta(1, 2) marginals: their quartiles.
    prior <- list(slabProb = function(q) stats::pbeta(q, 2, 2),
                  slabScaleT = if (learnSpike) function(q) q^2 else stats::punif,
                  priorDfX = stats::punif)
    if (learnSpike) prior$spikeScaleT <- function(q) 1 - (1 - q)^2
    else expect_true(all(draws[, "spikeScaleT"] == 0))
    what <- sprintf("K = %d%s", K, if (learnSpike) "" else ", exact spike")
    # unitScaleVar ~ IG(2, 0.2): its quartiles.
    for (p in c(0.25, 0.5, 0.75)) {
      q <- 0.2 / stats::qgamma(1 - p, 2)
      expect_lt(indicatorZ(draws[, "unitScaleVar"], q, p), 4,
                label = sprintf("%s, unitScaleVar below its %s quantile", what, p))
    }
    for (b in names(prior))
      for (q in c(0.25, 0.5, 0.75))
        expect_lt(indicatorZ(draws[, b], q, prior[[b]](q)), 4,
                  label = sprintf("%s, %s below %s", what, b, q))
    # log |priorScale| of a Wishart(K + 1, I): its median by simulation.
    ref <- replicate(20000L, as.double(determinant(
      matrix(stats::rWishart(1, K + 1, diag(K)), K, K))$modulus))
    expect_lt(indicatorZ(draws[, "priorScaleLogDet"], stats::median(ref), 0.5),
              4, label = sprintf("%s, log |priorScale|", what))
  }
})

# ---- ostrabin(slab = "noise") ------------------------------------------

test_that("ostrabin(slab = \"noise\") fits, selects and reproduces", {
  withr::local_options(ostrabin.extend = TRUE)
  set.seed(49)
  sim <- simulateOstrabin(300, 2, 3, propEffect = 0.2, effectSd = 3)
  run <- function() {
    set.seed(1)
    suppressWarnings(ostrabin(sim, slab = "noise", iter = 200, chains = 2))
  }
  fit <- run()
  again <- run()
  expect_identical(fit$posterior, again$posterior)
  expect_s3_class(fit, "ostrabin_fit")
  incl <- fit$posterior$inclusion
  expect_true(all(incl > 0 & incl < 1))
  expect_identical(fit$posterior$inclusionProb, fit$posterior$inclusion)
  expect_true(all(fit$posterior$inclusionProbSe >= 0))
  # Its Monte Carlo error: the spread of the chains' means.
  two <- list(list(sums = list(n = 4, inclusion = c(1, 2))),
              list(sums = list(n = 2, inclusion = c(1, 0))))
  expect_equal(Ostrabin:::chainMeansError(two, "inclusion"), c(0.125, 0.25))
  expect_identical(Ostrabin:::chainMeansError(two[1L], "inclusion"), c(NA_real_, NA_real_))
  expect_gt(mean(incl[sim$truth$included]), mean(incl[!sim$truth$included]) + 0.4)
  sel <- selectUnits(fit, 0.05)
  expect_lte(mean(sel$localFdr), 0.05)
  dr <- posterior::as_draws_array(fit)
  expect_setequal(posterior::variables(dr),
                  c("slabProb", "slabScale", "spikeScale", "priorDf", sprintf(
                    "priorScale[%s]", c("1,1", "1,2", "2,2")), "unitScaleVar"))
  expect_equal(dim(dr)[1:2], c(fit$iter - fit$burnin, 2L))
  expect_true(all(dr[, , "spikeScale"] < dr[, , "slabScale"]))
  # The exact spike: spikeScale 0 and not learned.
  exact <- suppressWarnings(ostrabin(sim, slab = "noise", iter = 60, chains = 2,
                                     extend = FALSE,
                                     hyperprior = list(spikeScale = 0)))
  expect_identical(exact$posterior$spikeScale, 0)
  expect_false("spikeScale" %in% posterior::variables(posterior::as_draws_array(exact)))
  expect_equal(dim(fit$posterior$S), c(2L, 2L, 300L))
  # The run extends itself, iter / 2 at a time up to 4 iter, until the
  # diagnostics pass, and says so when they do not.
  expect_true(fit$iter %in% seq(200, 800, by = 100))
  converged <- ns$noiseSlabConverged(fit$convergence)
  expect_true(converged || fit$iter == 800)
  if (fit$iter > 200) {
    expect_false(ns$noiseSlabConverged(ns$noiseSlabDiagnostics(lapply(
      fit$chains, function(r) {
        r$draws <- lapply(r$draws, function(d) d[seq_len(fit$iter - 100 - fit$burnin), , drop = FALSE])
        r
      }))))
  }
})

test_that("the hyperparameters' diagnostics are posterior's rank-normalized ones", {
  skip_if_not_installed("posterior")
  set.seed(50)
  chains <- lapply(1:4, function(c) list(draws = list(
    a = matrix(cumsum(stats::rnorm(300)) / 10 + stats::rnorm(300),
               dimnames = list(NULL, "a")),
    b = matrix(stats::rexp(300) + c / 20, dimnames = list(NULL, "b")))))
  d <- ns$noiseSlabDiagnostics(chains)
  for (v in c("a", "b")) {
    x <- vapply(chains, function(r) r$draws[[v]][, 1L], double(300))
    expect_equal(d$rhat[d$variable == v], posterior::rhat(x), tolerance = 1e-10)
    # The effective sizes differ only in how the autocorrelations are cut.
    expect_equal(d$essBulk[d$variable == v], posterior::ess_bulk(x),
                 tolerance = 0.05)
  }
})

test_that("ostrabin(slab = \"noise\") refuses what it does not fit", {
  sim <- simulateOstrabin(20, 2, 3)
  cases <- list(
    list(args = list(variant = "shift"), msg = "does not take variant"),
    list(args = list(SigmaAlpha = diag(2)), msg = "does not take SigmaAlpha"),
    list(args = list(keep = "alpha"), msg = "kept draws are those of"),
    list(args = list(hyperprior = list(SigmaAlphaDf = 4)), msg = "at most the elements slabProb and spikeScale"),
    list(args = list(hyperprior = list(spikeScale = 0.3)), msg = "must be 0"),
    list(args = list(slab = "wide"), msg = "slab"))
  for (case in cases) {
    args <- utils::modifyList(list(sim, slab = "noise", iter = 10), case$args)
    expect_error(do.call(ostrabin, args), case$msg, class = "ostrabin_input_error")
  }
  one <- simulateOstrabin(20, 2, 1)
  expect_error(ostrabin(one, slab = "noise"), "at least 3 replicates",
               class = "ostrabin_input_error")
  fit <- suppressWarnings(ostrabin(sim, slab = "noise", iter = 20, chains = 1))
  expect_error(update(fit, iter = 10, data = sim), "cannot be extended",
               class = "ostrabin_input_error")
})
