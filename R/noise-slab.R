# The noise-scaled slab (slab = "noise"): a model whose effects are measured
# in units of each unit's own noise, with the prior of the unit covariances
# learned from the data.
#
#   y0_gt ~ N(beta_g, S_g / lambda_g),  y1_gt ~ N(beta_g + alpha_g, S_g / lambda_g)
#   beta_g flat,  S_g ~ IW(priorDf, tau_g priorScale),
#   log tau_g ~ N(0, unitScaleVar),  unitScaleVar ~ IG(1, 0.1),
#   alpha_g ~ N(0, spikeScale S_g / lambda_g) (spike) or
#   alpha_g ~ N(0, slabScale S_g / lambda_g) (slab),
#   gamma_g ~ Bernoulli(slabProb * slabWeight_g),
#   slabProb ~ Beta(a, b),  (t0, t) = the two scales x / (1 + x) uniform on
#   0 < t0 < t < 1,
#   1 / (priorDf - K + 1) ~ U(0, 1),  priorScale ~ Wishart(K + 1, V).
#
# beta_g, alpha_g and S_g integrate out in closed form.  With T0 and T1
# replicates in the two groups, h = T0 T1 / (T0 + T1) (T / 2 for groups of
# one size), n = T0 + T1 - 1, d_g the difference of the unit's two means and Q_g its
# within-group scatter, A_g = tau_g priorScale + lambda_g Q_g and
# u_g = lambda_g h d_g' A_g^-1 d_g (a Hotelling statistic whose covariance
# is moderated by the prior), the evidence for the slab is
#   log BF_g = -(K/2) [log(1 + c h) - log(1 + c0 h)]
#              - ((nu + n)/2) [log(1 + u_g / (1 + c h)) - log(1 + u_g / (1 + c0 h))]
# (c = slabScale, c0 = spikeScale, nu = priorDf), and unit g's marginal
# density, given gamma_g, is proportional to
#   k_g |tau_g priorScale|^(nu/2) Gamma_K((nu + n)/2) / Gamma_K(nu/2)
#     |A_g + lambda_g h kappa_g d_g d_g'|^(-(nu + n)/2),
# kappa_g = 1 / (1 + x h) and k_g = (1 + x h)^(-K/2), x = c in the slab and
# c0 in the spike.  The spike's scale c0 is learned by default: a split of
# measured samples whose groups differ a little in nearly every unit (as
# correlated units of heterogeneous subjects do) widens the spike instead
# of filling the slab; hyperprior spikeScale = 0 gives the exact spike
# alpha_g = 0 (c0 = 0, not learned).  A sweep draws, each from its exact
# full conditional:
#   1. slabProb | slabScale, spikeScale, priorDf, priorScale,
#   2. slabScale | slabProb, spikeScale, priorDf, priorScale, and
#   2a. spikeScale | slabProb, slabScale, priorDf, priorScale, each with
#      every gamma_g summed out (slice sampling);
#   3. every gamma_g given the hyperparameters (S_g, alpha_g, beta_g
#      integrated out), units independent;
#   4. priorDf | gamma, priorScale / priorDf, slabScale (collapsed; slice
#      sampling along the ridge priorScale = priorDf Omega);
#   5. the size of priorScale | its direction, gamma, priorDf, slabScale
#      (collapsed; slice sampling along the scalings);
#   6. every tau_g | gamma_g, the hyperparameters (collapsed; Metropolis),
#      unitScaleVar | tau (conjugate), unitScaleVar with log tau_g /
#      sd held (slice sampling), and priorDf with the spread of the units'
#      log covariances held, unitScaleVar and the tau_g moving with it
#      as their units' data would (slice sampling along that ridge), and the tau_g and priorScale
#      scaled inversely (slice sampling);
#   7. S_g, alpha_g | gamma_g, the hyperparameters, for every unit, then
#      priorScale | the S_g (Wishart, conjugate), after which S_g and
#      alpha_g are set aside (a data-augmentation step on priorScale).
# The running sums are Rao-Blackwellized: the inclusion probability of a
# unit is the mean over sweeps of its conditional probability in step 3,
# and the posterior means of alpha_g, beta_g and S_g the means of their
# conditional means.
#
# All per-unit matrix algebra runs on G-vectors, an entry at a time: a
# G x K x K array holds one K x K matrix per unit.

# ---- Per-unit linear algebra on G x K x K arrays ----------------------------

# The lower Cholesky factors of the G matrices of A.
unitCholesky <- function(A) {
  K <- dim(A)[2L]
  L <- array(0, dim(A))
  for (j in seq_len(K)) {
    s <- A[, j, j]
    for (k in seq_len(j - 1L)) s <- s - L[, j, k]^2
    L[, j, j] <- sqrt(s)
    for (i in seq_len(K - j) + j) {
      s <- A[, i, j]
      for (k in seq_len(j - 1L)) s <- s - L[, i, k] * L[, j, k]
      L[, i, j] <- s / L[, j, j]
    }
  }
  L
}

# z with L_g z_g = b_g for every unit (L lower triangular, b G x K).
unitForwardSolve <- function(L, b) {
  K <- ncol(b)
  z <- b
  for (i in seq_len(K)) {
    s <- b[, i]
    for (k in seq_len(i - 1L)) s <- s - L[, i, k] * z[, k]
    z[, i] <- s / L[, i, i]
  }
  z
}

# x with t(L_g) x_g = b_g for every unit (L lower triangular).
unitBackSolve <- function(L, b) {
  K <- ncol(b)
  x <- b
  for (i in rev(seq_len(K))) {
    s <- b[, i]
    for (k in seq_len(K - i) + i) s <- s - L[, k, i] * x[, k]
    x[, i] <- s / L[, i, i]
  }
  x
}

unitLogDet <- function(L) {
  out <- 0
  for (i in seq_len(dim(L)[2L])) out <- out + 2 * log(L[, i, i])
  out
}

# A_g + w_g v_g v_g' for every unit.
unitRankOne <- function(A, v, w) {
  K <- ncol(v)
  for (i in seq_len(K))
    for (j in seq_len(K)) A[, i, j] <- A[, i, j] + w * v[, i] * v[, j]
  A
}

# log Gamma_K(a), the multivariate gamma function.
logMultiGamma <- function(a, K) {
  K * (K - 1) / 4 * log(pi) + sum(lgamma(a + (1 - seq_len(K)) / 2))
}

# ---- The data's statistics -------------------------------------------------

# The per-unit statistics the model depends on: d (G x K), lambda Q
# (G x K x K), lambda, the two unit means, h = T0 T1 / (T0 + T1) (d_g's
# covariance is S_g / (lambda_g h)), n = T0 + T1 - 1 and N = T0 + T1.
noiseSlabStatistics <- function(data) {
  G <- data$G
  K <- data$K
  T0 <- data$T0
  T1 <- data$T1
  m0 <- groupMeans(data, 0L)
  m1 <- groupMeans(data, 1L)
  residual0 <- function(t) data$Y0[, data$offsets0 + t, drop = FALSE] - m0
  residual1 <- function(t) data$Y1[, data$offsets1 + t, drop = FALSE] - m1
  Q <- array(0, c(G, K, K))
  # The replicates both groups have, a pair at a time; then the larger
  # group's others.
  for (t in seq_len(min(T0, T1))) {
    r0 <- residual0(t)
    r1 <- residual1(t)
    for (i in seq_len(K))
      for (j in seq_len(K))
        Q[, i, j] <- Q[, i, j] + r0[, i] * r0[, j] + r1[, i] * r1[, j]
  }
  for (t in seq_len(max(T0, T1))[-seq_len(min(T0, T1))]) {
    r <- if (T0 > T1) residual0(t) else residual1(t)
    for (i in seq_len(K))
      for (j in seq_len(K)) Q[, i, j] <- Q[, i, j] + r[, i] * r[, j]
  }
  h <- if (T0 == T1) T0 / 2 else T0 * T1 / (T0 + T1)
  withScatterEntries(list(d = m1 - m0, scatter = Q * data$lambda,
                          lambda = data$lambda, mean0 = m0, mean1 = m1,
                          h = h, n = T0 + T1 - 1, N = T0 + T1, T0 = T0,
                          T1 = T1, G = G, K = K))
}

# The statistics with the entries of lambda_g Q_g as a list of G-vectors,
# entry (i, j) at (j - 1) K + i: the form the slice steps read fastest.
withScatterEntries <- function(st) {
  K <- st$K
  st$scatterEntries <- lapply(seq_len(K * K), function(e)
    st$scatter[, (e - 1L) %% K + 1L, (e - 1L) %/% K + 1L])
  st
}

# A_g = tau_g priorScale + lambda_g Q_g, its factors, log |A_g| and u_g.
noiseSlabEvidence <- function(st, priorScale, tau = 1) {
  A <- st$scatter
  for (i in seq_len(st$K))
    for (j in seq_len(st$K)) A[, i, j] <- A[, i, j] + tau * priorScale[i, j]
  L <- unitCholesky(A)
  z <- unitForwardSolve(L, st$d)
  list(A = A, logDet = unitLogDet(L),
       u = st$lambda * st$h * rowSums(z^2))
}

# log BF of the slab (scale c) against the spike (scale c0) for every unit.
noiseSlabLogBayesFactor <- function(u, h, n, K, nu, c, c0 = 0) {
  -(K / 2) * (log1p(c * h) - log1p(c0 * h)) -
    ((nu + n) / 2) * (log1p(u / (1 + c * h)) - log1p(u / (1 + c0 * h)))
}

# Every unit's log marginal density in the spike as a function of its
# scale c0, up to what does not depend on c0.
spikeLogMarginal <- function(u, h, n, K, nu, c0) {
  -(K / 2) * log1p(c0 * h) - ((nu + n) / 2) * log1p(u / (1 + c0 * h))
}

# The conditional slab probability of every unit, clamped in log-odds at
# +-500 as the other samplers' are.
noiseSlabInclusion <- function(ev, st, hyper, slabWeight) {
  p <- hyper$slabProb * slabWeight
  z <- noiseSlabLogBayesFactor(ev$u, st$h, st$n, st$K, hyper$priorDf,
                               hyper$slabScale, hyper$spikeScale) +
    log(p / (1 - p))
  z <- pmin(pmax(z, -500), 500)
  1 / (1 + exp(-z))
}

# ---- The hyperparameter steps ----------------------------------------------

# One slice-sampling update (Neal 2003) of a density on (0, 1) from
# `current`, with shrinkage from the whole interval.
sliceUnit <- function(logDensity, current) {
  level <- logDensity(current) - stats::rexp(1L)
  lower <- 0
  upper <- 1
  repeat {
    x <- stats::runif(1L, lower, upper)
    if (x > 0 && x < 1 && logDensity(x) > level) return(x)
    if (x < current) lower <- x else upper <- x
  }
}

# One slice-sampling update on the real line from `current`: the interval
# of width `width` stepped out until both ends are below the level, then
# shrunk (Neal 2003, section 4).
sliceLine <- function(logDensity, current, width) {
  level <- logDensity(current) - stats::rexp(1L)
  lower <- current - width * stats::runif(1L)
  upper <- lower + width
  while (logDensity(lower) > level) lower <- lower - width
  while (logDensity(upper) > level) upper <- upper + width
  repeat {
    x <- stats::runif(1L, lower, upper)
    if (logDensity(x) > level) return(x)
    if (x < current) lower <- x else upper <- x
  }
}

# The initial width of the slice intervals of the log-scale steps: about
# four posterior standard deviations of a scale learned from G units.
sliceWidth <- function(G) min(1, 4 / sqrt(G))

# sum_g log(p_g BF_g + 1 - p_g): the log density of the data given the
# hyperparameters with every gamma_g summed out (up to a constant), for
# prior slab probabilities p and log Bayes factors logBF.
mixtureLogLikelihood <- function(p, logBF) {
  a <- log(p) + logBF
  b <- log1p(-p)
  m <- pmax(a, b)
  sum(m + log(exp(a - m) + exp(b - m)))
}

# slabProb | slabScale, priorDf, priorScale with gamma summed out: its Beta
# prior times the mixture likelihood on 0 < slabProb < min(1, 1 / max w),
# by slice sampling with shrinkage from the whole support.
drawCollapsedSlabProb <- function(logBF, slabWeight, prior, current) {
  upper <- min(1, 1 / max(slabWeight))
  logDensity <- function(x) {
    p <- x * upper
    (prior[1L] - 1) * log(p) + (prior[2L] - 1) * log1p(-p) +
      mixtureLogLikelihood(p * slabWeight, logBF)
  }
  sliceUnit(logDensity, current / upper) * upper
}

# slabScale c | slabProb, spikeScale c0, priorDf, priorScale with gamma
# summed out, under the prior uniform in t = c / (1 + c) above t0 = c0 /
# (1 + c0): drawn in x = (t - t0) / (1 - t0).
drawSlabScale <- function(u, st, hyper, slabWeight) {
  p <- hyper$slabProb * slabWeight
  c0 <- hyper$spikeScale
  t0 <- c0 / (1 + c0)
  logDensity <- function(x) {
    t <- t0 + (1 - t0) * x
    mixtureLogLikelihood(p, noiseSlabLogBayesFactor(
      u, st$h, st$n, st$K, hyper$priorDf, t / (1 - t), c0))
  }
  x <- sliceUnit(logDensity, (hyper$slabScale / (1 + hyper$slabScale) - t0) /
                               (1 - t0))
  t <- t0 + (1 - t0) * x
  t / (1 - t)
}

# spikeScale c0 | slabProb, slabScale c, priorDf, priorScale with gamma
# summed out, under the prior uniform in t0 = c0 / (1 + c0) below t = c /
# (1 + c): the spike's marginal densities times the mixture likelihood,
# drawn in x = t0 / t.
drawSpikeScale <- function(u, st, hyper, slabWeight) {
  p <- hyper$slabProb * slabWeight
  c <- hyper$slabScale
  t <- c / (1 + c)
  logDensity <- function(x) {
    c0 <- t * x / (1 - t * x)
    sum(spikeLogMarginal(u, st$h, st$n, st$K, hyper$priorDf, c0)) +
      mixtureLogLikelihood(p, noiseSlabLogBayesFactor(
        u, st$h, st$n, st$K, hyper$priorDf, c, c0))
  }
  x <- sliceUnit(logDensity, hyper$spikeScale / (1 + hyper$spikeScale) / t)
  t * x / (1 - t * x)
}

# Every unit's log marginal density given gamma_g, up to a constant of the
# data alone: S_g, alpha_g and beta_g integrated out, kappa_g = 1 /
# (1 + c h) in the slab and 1 in the spike; the slab's further factor
# (1 + c h)^(-K/2) is left to the Bayes factor.  The unit's prior is
# IW(nu, tau_g P).
noiseSlabUnitLogMarginal <- function(nu, P, st, kappa, tau = 1) {
  K <- st$K
  logDetP <- as.double(determinant(P, logarithm = TRUE)$modulus) +
    K * log(tau)
  # The Cholesky factor of A_g = P + lambda_g Q_g, on the lower triangle
  # held as G-vectors (st$scatterEntries), and the forward solve of d_g.
  L <- vector("list", K * K)
  at <- function(i, j) (j - 1L) * K + i
  logDet <- 0
  z <- vector("list", K)
  for (j in seq_len(K)) {
    s <- st$scatterEntries[[at(j, j)]] + tau * P[j, j]
    for (k in seq_len(j - 1L)) s <- s - L[[at(j, k)]]^2
    L[[at(j, j)]] <- sqrt(s)
    logDet <- logDet + log(s)
    for (i in seq_len(K - j) + j) {
      s <- st$scatterEntries[[at(i, j)]] + tau * P[i, j]
      for (k in seq_len(j - 1L)) s <- s - L[[at(i, k)]] * L[[at(j, k)]]
      L[[at(i, j)]] <- s / L[[at(j, j)]]
    }
    s <- st$d[, j]
    for (k in seq_len(j - 1L)) s <- s - L[[at(j, k)]] * z[[k]]
    z[[j]] <- s / L[[at(j, j)]]
  }
  u <- 0
  for (j in seq_len(K)) u <- u + z[[j]]^2
  u <- st$lambda * st$h * u
  -((nu + st$n) / 2) * (logDet + log1p(kappa * u)) + (nu / 2) * logDetP +
    logMultiGamma((nu + st$n) / 2, K) - logMultiGamma(nu / 2, K)
}

# The collapsed log density of (priorDf, priorScale) given gamma and
# slabScale, up to a constant: the units' marginal densities and the
# Wishart(df0, V) prior of priorScale; the prior of priorDf is added by the
# steps below.
covariancePriorLogDensity <- function(nu, P, st, kappa, prior, tau = 1) {
  K <- st$K
  sum(noiseSlabUnitLogMarginal(nu, P, st, kappa, tau)) + ((prior$df - K - 1) / 2) *
    as.double(determinant(P, logarithm = TRUE)$modulus) -
    sum(diag(solve(prior$scale, P))) / 2
}

# priorDf | Omega = priorScale / priorDf, gamma, slabScale (collapsed):
# moving priorDf with priorScale = priorDf Omega keeps the prior mean of
# S_g^-1 in place, along the ridge of the two.  In x = 1 / (nu - K + 1),
# U(0, 1) under the prior, the density is that of (nu, nu Omega) times
# the Jacobian nu^(K(K+1)/2) of Omega -> nu Omega.  It is drawn in
# y = log(nu - K + 1) > 0, where the prior is exp(-y), by stepping out
# from an interval of a width that shrinks as the units grow in number.
drawPriorDf <- function(st, kappa, hyper, prior) {
  K <- st$K
  Omega <- hyper$priorScale / hyper$priorDf
  dim <- K * (K + 1) / 2
  logDensity <- function(y) {
    if (y <= 0) return(-Inf)
    nu <- K - 1 + exp(y)
    covariancePriorLogDensity(nu, nu * Omega, st, kappa, prior, unitScales(hyper)) +
      dim * log(nu) - y
  }
  y <- sliceLine(logDensity, log(hyper$priorDf - K + 1), sliceWidth(st$G))
  nu <- K - 1 + exp(y)
  hyper$priorScale <- nu * Omega
  hyper$priorDf <- nu
  hyper
}

# priorScale -> s priorScale, s | the direction of priorScale (collapsed): a
# move along the multiplicative group of scalings, drawn in t = log s with
# density p(s P) s^(K(K+1)/2) (Liu and Sabatti 2000).
drawPriorScaleSize <- function(st, kappa, hyper, prior) {
  K <- st$K
  dim <- K * (K + 1) / 2
  P <- hyper$priorScale
  logDensity <- function(t)
    covariancePriorLogDensity(hyper$priorDf, exp(t) * P, st, kappa, prior,
                              unitScales(hyper)) +
      dim * t
  hyper$priorScale <- exp(sliceLine(logDensity, 0, sliceWidth(st$G))) * P
  hyper
}

# S_g^-1 ~ Wishart(nu + n, B_g^-1) for every unit, by Bartlett's
# decomposition with B_g = R R' (R = `factor`): W = R'^-1 Z Z' R^-1 with Z
# lower triangular, Z_ii^2 ~ chisq(df - i + 1), Z_ij ~ N(0, 1) below the
# diagonal.  Returns R'^-1 Z (so that W = Y Y') and Z.
unitWishartFactors <- function(factor, df) {
  G <- dim(factor)[1L]
  K <- dim(factor)[2L]
  Z <- array(0, c(G, K, K))
  for (i in seq_len(K)) Z[, i, i] <- sqrt(stats::rchisq(G, df - i + 1))
  for (j in seq_len(K - 1L))
    for (i in seq_len(K - j) + j) Z[, i, j] <- stats::rnorm(G)
  Y <- array(0, c(G, K, K))
  for (k in seq_len(K))
    Y[, , k] <- unitBackSolve(factor, matrix(Z[, , k], G, K))
  list(Y = Y, Z = Z)
}

# priorScale | S_1..S_G: Wishart(df0 + G nu, (V^-1 + sum_g S_g^-1)^-1).
drawPriorScale <- function(precisionSum, nu, G, prior) {
  scale <- chol2inv(chol(chol2inv(chol(prior$scale)) + precisionSum))
  scale <- (scale + t(scale)) / 2
  K <- nrow(scale)
  P <- matrix(stats::rWishart(1L, prior$df + G * nu, scale), K, K)
  (P + t(P)) / 2
}

# ---- Unit scales -------------------------------------------------------------
#
# With unit scales the prior of S_g is IW(nu, tau_g priorScale), log tau_g ~
# N(0, tauVar), tauVar ~ IG(a, b): a unit's noise may be larger or smaller
# as a whole than the inverse-Wishart spread allows (all coordinates
# alike), as the noise of measured units often is.

# The units' scales of the hyperparameters `hyper`: tau, or 1 without.
unitScales <- function(hyper) if (is.null(hyper$tau)) 1 else hyper$tau

# tau_g | gamma_g, priorDf, priorScale, tauVar with S_g, alpha_g and beta_g
# integrated out: one random-walk Metropolis step on log tau_g for every
# unit at once (normal proposals of sd 0.5; the units are independent).
drawUnitScales <- function(st, kappa, hyper) {
  logTarget <- function(tau)
    noiseSlabUnitLogMarginal(hyper$priorDf, hyper$priorScale, st, kappa, tau) -
      log(tau)^2 / (2 * hyper$tauVar)
  current <- hyper$tau
  proposal <- current * exp(stats::rnorm(st$G, 0, 0.5))
  accept <- log(stats::runif(st$G)) < logTarget(proposal) - logTarget(current)
  ifelse(accept, proposal, current)
}

# tauVar | tau: IG(a + G/2, b + sum (log tau_g)^2 / 2).
drawUnitScaleVariance <- function(tau, prior) {
  1 / stats::rgamma(1L, prior[1L] + length(tau) / 2,
                    prior[2L] + sum(log(tau)^2) / 2)
}

# sd = sqrt(tauVar) | eta, gamma, priorDf, priorScale with eta_g =
# log tau_g / sd held (the non-centred counterpart of the step above, which
# lets sd move when the tau_g pin it down): in t = log sd the density is
# the IG(a, b) prior of sd^2 times its Jacobian 2 sd^2 times the units'
# marginal densities at tau_g = exp(sd eta_g).
drawUnitScaleSpread <- function(st, kappa, hyper, prior) {
  sd <- sqrt(hyper$tauVar)
  eta <- log(hyper$tau) / sd
  logDensity <- function(t) {
    -(prior[1L] + 1) * 2 * t - prior[2L] * exp(-2 * t) + 2 * t +
      sum(noiseSlabUnitLogMarginal(hyper$priorDf, hyper$priorScale, st, kappa,
                                   exp(exp(t) * eta)))
  }
  sd <- exp(sliceLine(logDensity, log(sd), 0.2))
  hyper$tau <- exp(sd * eta)
  hyper$tauVar <- sd^2
  hyper
}

# The spread of the units' log covariances, Var(log |S_g|) / K^2 under
# S_g ~ IW(nu, tau_g priorScale), log tau_g ~ N(0, tauVar):
# tauVar + sum_i trigamma((nu - i + 1) / 2) / K^2.
logCovarianceSpread <- function(nu, tauVar, K) {
  tauVar + sum(trigamma((nu - seq_len(K) + 1) / 2)) / K^2
}

# Each unit's log variance from its own replicates, averaged over the
# coordinates and freed of the bias of a log chi-square: an estimate of
# log tau_g plus mean_k log priorScale_kk less E log chi2, used by
# unitScaleMap().  A unit without spread in a coordinate gets the units'
# mean.
unitLogVariance <- function(st) {
  df <- st$n - 1
  out <- 0
  for (k in seq_len(st$K))
    out <- out + log(st$scatterEntries[[(k - 1L) * st$K + k]] / df)
  out <- out / st$K - (digamma(df / 2) + log(2 / df))
  bad <- !is.finite(out)
  out[bad] <- mean(out[!bad])
  out
}

# The map log tau_g = m_g + s xi_g at priorDf nu, tauVar v and priorScale
# nu Omega: m_g and s are the mean and sd of log tau_g given the unit's
# log variance (unitLogVariance(), `logVar`) in a normal approximation of
# the model (log S_g,kk = log tau_g + log priorScale_kk - log chi2(nu - K
# + 1), the unit's estimate off by the sampling noise of 2T - 2 degrees of
# freedom).  Any such map of the data and (nu, v) alone gives an exact
# move; the closer it is to the posterior, the less the tau_g pin (nu, v).
unitScaleMap <- function(logVar, nu, v, Omega, st) {
  K <- st$K
  centre <- mean(log(nu * diag(Omega))) - digamma((nu - K + 1) / 2) - log(2)
  noise <- (trigamma((nu - K + 1) / 2) + trigamma((st$n - 1) / 2)) / K
  list(mean = v / (v + noise) * (logVar - centre),
       sd = sqrt(v * noise / (v + noise)))
}

# priorDf along the ridge of the spread (collapsed): the data fix the
# spread of the units' log covariances far better than either of its two
# parts, priorDf and tauVar.  In the coordinates (priorDf, Omega =
# priorScale / priorDf, V = logCovarianceSpread(), xi) this draws priorDf
# with Omega, V and xi held: priorScale = priorDf Omega, tauVar = V - sum
# trigamma / K^2 and log tau_g = m_g + s xi_g (unitScaleMap(), a partly
# non-centred map that moves each tau_g as its unit's data would).  In y =
# log(nu - K + 1) the density is the collapsed one times the priors of y
# (exp(-y)), sd = sqrt(tauVar) and log tau_g, times the Jacobians
# nu^(K(K+1)/2) of Omega, 1 / (2 tauVar) of V -> log sd and s^G of xi.
drawPriorDfAlongSpread <- function(st, kappa, hyper, prior) {
  K <- st$K
  G <- st$G
  dim <- K * (K + 1) / 2
  Omega <- hyper$priorScale / hyper$priorDf
  logVar <- unitLogVariance(st)
  map <- unitScaleMap(logVar, hyper$priorDf, hyper$tauVar, Omega, st)
  xi <- (log(hyper$tau) - map$mean) / map$sd
  spread <- logCovarianceSpread(hyper$priorDf, hyper$tauVar, K)
  a <- prior$tauVar[1L]
  b <- prior$tauVar[2L]
  tauVarAt <- function(nu) spread - logCovarianceSpread(nu, 0, K)
  logTauAt <- function(nu, v) {
    m <- unitScaleMap(logVar, nu, v, Omega, st)
    list(logTau = m$mean + m$sd * xi, sd = m$sd)
  }
  logDensity <- function(y) {
    if (y <= 0) return(-Inf)
    nu <- K - 1 + exp(y)
    v <- tauVarAt(nu)
    if (v <= 0) return(-Inf)
    lt <- logTauAt(nu, v)
    covariancePriorLogDensity(nu, nu * Omega, st, kappa, prior$priorScale,
                              exp(lt$logTau)) +
      dim * log(nu) - y - (a + 1) * log(v) - b / v -
      sum(lt$logTau^2) / (2 * v) - G * log(v) / 2 + G * log(lt$sd)
  }
  y <- sliceLine(logDensity, log(hyper$priorDf - K + 1), 0.5)
  nu <- K - 1 + exp(y)
  hyper$tauVar <- tauVarAt(nu)
  hyper$tau <- exp(logTauAt(nu, hyper$tauVar)$logTau)
  hyper$priorScale <- nu * Omega
  hyper$priorDf <- nu
  hyper
}

# tau_g -> tau_g / s for every unit with priorScale -> s priorScale: the
# units' densities depend on tau_g priorScale alone, so that this move
# along the ridge of the size of priorScale and the mean of log tau_g
# changes only the priors.  In t = log s the density is that of log tau_g -
# t under N(0, tauVar), of s priorScale under its Wishart(df0, V) prior,
# and the Jacobian s^(K(K+1)/2) (slice sampling).
drawUnitScaleShift <- function(hyper, prior) {
  K <- nrow(hyper$priorScale)
  logTau <- log(hyper$tau)
  size <- sum(diag(solve(prior$scale, hyper$priorScale))) / 2
  logDensity <- function(t) {
    -sum((logTau - t)^2) / (2 * hyper$tauVar) +
      ((prior$df - K - 1) / 2 * K + K * (K + 1) / 2) * t - exp(t) * size
  }
  t <- sliceLine(logDensity, 0, sliceWidth(length(logTau)))
  hyper$tau <- exp(logTau - t)
  hyper$priorScale <- exp(t) * hyper$priorScale
  hyper
}

# ---- One sweep -------------------------------------------------------------

# One sweep from `hyper`: the new hyperparameters; what the running sums
# take (the conditional slab probabilities, the conditional moments of
# alpha_g, beta_g and S_g, the norms of the drawn effects); and the drawn
# gamma_g, alpha_g and factors Y_g of S_g^-1 = Y_g Y_g', which with the new
# hyperparameters are one draw of the posterior.
noiseSlabSweep <- function(st, hyper, slabWeight, prior) {
  K <- st$K
  tau <- unitScales(hyper)
  ev <- noiseSlabEvidence(st, hyper$priorScale, tau)
  hyper$slabProb <- drawCollapsedSlabProb(
    noiseSlabLogBayesFactor(ev$u, st$h, st$n, K, hyper$priorDf,
                            hyper$slabScale, hyper$spikeScale),
    slabWeight, prior$slabProb, hyper$slabProb)
  hyper$slabScale <- drawSlabScale(ev$u, st, hyper, slabWeight)
  if (prior$learnSpike)
    hyper$spikeScale <- drawSpikeScale(ev$u, st, hyper, slabWeight)
  q <- noiseSlabInclusion(ev, st, hyper, slabWeight)
  moments <- noiseSlabMoments(ev, st, q, hyper)
  slab <- stats::runif(st$G) < q
  kappa <- ifelse(slab, 1 / (1 + hyper$slabScale * st$h),
                  1 / (1 + hyper$spikeScale * st$h))
  hyper <- drawPriorDf(st, kappa, hyper, prior$priorScale)
  hyper <- drawPriorScaleSize(st, kappa, hyper, prior$priorScale)
  if (!is.null(hyper$tau)) {
    hyper$tau <- drawUnitScales(st, kappa, hyper)
    hyper$tauVar <- drawUnitScaleVariance(hyper$tau, prior$tauVar)
    hyper <- drawUnitScaleSpread(st, kappa, hyper, prior$tauVar)
    hyper <- drawPriorDfAlongSpread(st, kappa, hyper, prior)
    hyper <- drawUnitScaleShift(hyper, prior$priorScale)
    tau <- hyper$tau
  }
  # S_g and alpha_g given gamma_g and the hyperparameters drawn so far.
  B <- st$scatter
  for (i in seq_len(K))
    for (j in seq_len(K)) B[, i, j] <- B[, i, j] + tau * hyper$priorScale[i, j]
  R <- unitCholesky(unitRankOne(B, st$d, st$lambda * st$h * kappa))
  w <- unitWishartFactors(R, hyper$priorDf + st$n)
  precisionSum <- matrix(0, K, K)
  for (i in seq_len(K))
    for (j in seq_len(K))
      precisionSum[i, j] <- sum(tau * w$Y[, i, ] * w$Y[, j, ])
  # x ~ N(0, S_g) as R Z'^-1 z; alpha_g = rho d_g + sqrt(rho / (lambda h)) x.
  y <- unitBackSolve(w$Z, matrix(stats::rnorm(st$G * K), st$G, K))
  x <- matrix(0, st$G, K)
  for (i in seq_len(K))
    for (k in seq_len(i)) x[, i] <- x[, i] + R[, i, k] * y[, k]
  rho <- ifelse(slab, hyper$slabScale * st$h / (1 + hyper$slabScale * st$h),
                hyper$spikeScale * st$h / (1 + hyper$spikeScale * st$h))
  alpha <- rho * st$d + sqrt(rho / (st$lambda * st$h)) * x
  hyper$priorScale <- drawPriorScale((precisionSum + t(precisionSum)) / 2,
                                     hyper$priorDf, st$G, prior$priorScale)
  c(list(hyper = hyper, inclusion = q, effectNorm = sqrt(rowSums(alpha^2)),
         latent = list(slab = slab, alpha = alpha, precisionFactor = w$Y)),
    moments)
}

# E[alpha_g], E[alpha_g^2], E[beta_g], E[beta_g^2] (coordinate-wise) and the
# upper triangle of E[S_g] given the hyperparameters `hyper`, q_g the
# conditional slab probability.  Under the slab alpha_g | S_g is
# N(rho d_g, rho S_g / (lambda_g h)), rho = c h / (1 + c h), under the
# spike the same with c0 in place of c; beta_g |
# alpha_g, S_g is N((T0 m0_g + T1 m1_g - T1 alpha_g) / N, S_g / (N lambda_g))
# (betaMoments()); S_g
# | gamma_g is IW(nu + n, B_g), mean B_g / (nu + n - K - 1), with B_g =
# A_g + lambda_g h kappa_g d_g d_g'.
noiseSlabMoments <- function(ev, st, q, hyper) {
  K <- st$K
  c <- hyper$slabScale
  c0 <- hyper$spikeScale
  rho <- c * st$h / (1 + c * st$h)
  rho0 <- c0 * st$h / (1 + c0 * st$h)
  kappa1 <- 1 / (1 + c * st$h)
  kappa0 <- 1 / (1 + c0 * st$h)
  divisor <- hyper$priorDf + st$n - K - 1
  w <- st$lambda * st$h
  rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
  S <- matrix(0, st$G, nrow(rc))
  slabDiag <- matrix(0, st$G, K)
  spikeDiag <- matrix(0, st$G, K)
  for (e in seq_len(nrow(rc))) {
    i <- rc[e, "row"]
    j <- rc[e, "col"]
    dd <- w * st$d[, i] * st$d[, j]
    slab <- (ev$A[, i, j] + kappa1 * dd) / divisor
    spike <- (ev$A[, i, j] + kappa0 * dd) / divisor
    S[, e] <- q * slab + (1 - q) * spike
    if (i == j) {
      slabDiag[, i] <- slab
      spikeDiag[, i] <- spike
    }
  }
  alpha <- q * rho * st$d + (1 - q) * rho0 * st$d
  alpha2 <- q * (rho^2 * st$d^2 + rho / w * slabDiag) +
    (1 - q) * (rho0^2 * st$d^2 + rho0 / w * spikeDiag)
  diagS <- S[, rc[, "row"] == rc[, "col"], drop = FALSE]
  c(list(alpha = alpha, alpha2 = alpha2),
    betaMoments(st, alpha, alpha2, diagS / (st$N * st$lambda)),
    list(S = S))
}

# E[beta_g] and E[beta_g^2] given alpha_g's moments and E[S_g] / (N
# lambda_g) (`spread`): beta_g | alpha_g, S_g is N(a_g - b alpha_g,
# S_g / (N lambda_g)), a_g = (T0 m0_g + T1 m1_g) / N, b = T1 / N.
betaMoments <- function(st, alpha, alpha2, spread) {
  if (st$T0 == st$T1) {
    s <- st$mean0 + st$mean1
    return(list(beta = (s - alpha) / 2,
                beta2 = (s^2 - 2 * s * alpha + alpha2) / 4 + spread))
  }
  a <- (st$T0 * st$mean0 + st$T1 * st$mean1) / st$N
  b <- st$T1 / st$N
  list(beta = a - b * alpha,
       beta2 = a^2 - 2 * a * b * alpha + b^2 * alpha2 + spread)
}

# ---- Chains and the fit ----------------------------------------------------

noiseSlabHyperBlocks <- c("slabProb", "slabScale", "spikeScale", "priorDf",
                          "priorScale", "unitScaleVar")

# The learned hyperparameters' blocks: spikeScale only where it is learned.
noiseSlabLearned <- function(learnSpike) {
  setdiff(noiseSlabHyperBlocks, if (!learnSpike) "spikeScale")
}

# The kept values of the learned hyperparameters `blocks`: one row per kept
# iteration.
noiseSlabHyperRow <- function(hyper, K, blocks) {
  rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
  list(slabProb = hyper$slabProb, slabScale = hyper$slabScale,
       spikeScale = hyper$spikeScale, priorDf = hyper$priorDf,
       priorScale = hyper$priorScale[cbind(rc[, "row"], rc[, "col"])],
       unitScaleVar = hyper$tauVar)[blocks]
}

noiseSlabHyperNames <- function(K, blocks) {
  rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
  list(slabProb = "slabProb", slabScale = "slabScale",
       spikeScale = "spikeScale", priorDf = "priorDf",
       priorScale = sprintf("priorScale[%d,%d]", rc[, "row"], rc[, "col"]),
       unitScaleVar = "unitScaleVar")[blocks]
}

# A chain that has not started: its seed's generator state, the starting
# hyperparameters, zero running sums and no kept draws.
noiseSlabStart <- function(chain, seed, st, cfg) {
  set.seed(seed, kind = cfg$rngKind[1L], normal.kind = cfg$rngKind[2L])
  G <- st$G
  K <- st$K
  names <- noiseSlabHyperNames(K, cfg$blocks)
  list(chain = chain, status = "complete", iterations = 0L, kept = 0L,
       draws = lapply(names, function(nm)
         matrix(NA_real_, 0L, length(nm), dimnames = list(NULL, nm))),
       sums = list(n = 0, inclusion = double(G), effectNorm = double(G),
                   alpha = matrix(0, G, K), alpha2 = matrix(0, G, K),
                   beta = matrix(0, G, K), beta2 = matrix(0, G, K),
                   S = matrix(0, G, K * (K + 1) / 2), unitScale = double(G)),
       hyper = cfg$start, rng = get(".Random.seed", envir = globalenv()))
}

# The chain `r` run on to iteration `until`, from its generator state:
# running sums over the sweeps after burn-in, the kept hyperparameter draws
# appended.
noiseSlabChain <- function(r, st, cfg, until) {
  assign(".Random.seed", r$rng, envir = globalenv())
  K <- st$K
  from <- r$iterations
  nKept <- keptUpTo(until, cfg$burnin, cfg$thin) - r$kept
  draws <- lapply(r$draws, function(d)
    rbind(d, matrix(NA_real_, nKept, ncol(d))))
  hyper <- r$hyper
  sums <- r$sums
  kept <- r$kept
  for (it in seq_len(until - from) + from) {
    sw <- noiseSlabSweep(st, hyper, cfg$slabWeight, cfg$prior)
    hyper <- sw$hyper
    if (it <= cfg$burnin) next
    sums$n <- sums$n + 1
    for (b in setdiff(names(sums), c("n", "unitScale")))
      sums[[b]] <- sums[[b]] + sw[[b]]
    sums$unitScale <- sums$unitScale + hyper$tau
    if ((it - cfg$burnin) %% cfg$thin == 0L) {
      kept <- kept + 1L
      row <- noiseSlabHyperRow(hyper, K, cfg$blocks)
      for (b in names(draws)) draws[[b]][kept, ] <- row[[b]]
    }
  }
  r[c("iterations", "kept", "draws", "sums", "hyper", "rng")] <-
    list(as.integer(until), kept, draws, sums, hyper,
         get(".Random.seed", envir = globalenv()))
  r
}

# The fit of the noise-scaled slab: chains run one after another, each from
# its own seed, for `iter` iterations and then, while the hyperparameters'
# rank-normalized R-hat is 1.01 or more or their bulk effective size below
# 400 (noiseSlabConverged()), iter / 2 more at a time, to at most
# cfg$maxIter; the summaries pool the chains' running sums.
noiseSlabFit <- function(data, cfg, call) {
  st <- noiseSlabStatistics(data)
  seeds <- sample.int(.Machine$integer.max, cfg$chains)
  saved <- callerStream()
  on.exit(restoreStream(saved))
  started <- proc.time()[["elapsed"]]
  results <- lapply(seq_len(cfg$chains), function(ch)
    noiseSlabStart(ch, seeds[ch], st, cfg))
  until <- cfg$iter
  repeat {
    results <- lapply(results, noiseSlabChain, st = st, cfg = cfg,
                      until = until)
    diagnostics <- noiseSlabDiagnostics(results)
    if (noiseSlabConverged(diagnostics) || until >= cfg$maxIter) break
    until <- min(cfg$maxIter, until + max(1L, cfg$iter %/% 2L))
  }
  cfg$iter <- until
  seconds <- proc.time()[["elapsed"]] - started
  for (i in seq_along(results)) results[[i]]$rng <- NULL
  fit <- noiseSlabAssemble(results, st, data, cfg, call, seeds, seconds)
  fit$convergence <- diagnostics
  if (!noiseSlabConverged(diagnostics) &&
      optionFlag("ostrabin.convergenceWarning"))
    warning(structure(
      class = c("ostrabin_convergence_warning", "warning", "condition"),
      list(message = paste0(
        "after ", until, " iterations the chains may not have converged: ",
        paste(missSentences(diagnostics, "hyperparameters"), collapse = "; "),
        ". Give a larger iter"), call = NULL)))
  fit
}

# The convergence figures of every kept hyperparameter (convergence(), the
# figures every fit gets), as fitConvergence() gives them.
noiseSlabDiagnostics <- function(results) {
  draws <- lapply(results, function(r) do.call(cbind, r$draws))
  d <- convergence(draws)
  structure(data.frame(variable = colnames(draws[[1L]]), rhat = d$rhat,
                       essBulk = d$essBulk, essTail = d$essTail),
            draws = nrow(draws[[1L]]), chains = length(draws))
}

# Within the thresholds every fit is held to (convergenceThresholds).
noiseSlabConverged <- function(diagnostics) {
  !length(missSentences(diagnostics))
}

# The Monte Carlo error of a running mean over all chains from the spread
# of the chains' own means (NA with one chain).
chainMeansError <- function(results, sum) {
  means <- vapply(results, function(r) r$sums[[sum]] / r$sums$n,
                  numeric(length(results[[1L]]$sums[[sum]])))
  if (length(results) < 2L) return(rep(NA_real_, NROW(means)))
  sqrt(apply(matrix(means, ncol = length(results)), 1L, stats::var) /
         length(results))
}

noiseSlabAssemble <- function(results, st, data, cfg, call, seeds, seconds) {
  G <- st$G
  K <- st$K
  total <- results[[1L]]$sums
  for (r in results[-1L])
    for (b in names(total)) total[[b]] <- total[[b]] + r$sums[[b]]
  n <- total$n
  meanOf <- function(x) x / n
  sdOf <- function(x, x2) sqrt(pmax(x2 / n - (x / n)^2, 0))
  unitNames <- data$unitNames
  dn <- list(unitNames, paste0("k", seq_len(K)))
  S <- array(0, c(K, K, G), dimnames = list(dn[[2L]], dn[[2L]], unitNames))
  rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
  for (e in seq_len(nrow(rc))) {
    S[rc[e, "row"], rc[e, "col"], ] <- total$S[, e] / n
    S[rc[e, "col"], rc[e, "row"], ] <- total$S[, e] / n
  }
  hyperMean <- function(b) {
    colMeans(do.call(rbind, lapply(results, function(r)
      r$draws[[b]][seq_len(r$kept), , drop = FALSE])))
  }
  priorScale <- diag(K)
  ps <- hyperMean("priorScale")
  priorScale[cbind(rc[, "row"], rc[, "col"])] <- ps
  priorScale[cbind(rc[, "col"], rc[, "row"])] <- ps
  slabDraws <- unlist(lapply(results, function(r) r$draws$slabProb[seq_len(r$kept)]))
  inclusion <- stats::setNames(meanOf(total$inclusion), unitNames)
  posterior <- list(
    n = n,
    inclusion = inclusion,
    # Already the mean of the conditional probabilities, with the spread of
    # the chains' own means as its Monte Carlo error.
    inclusionProb = inclusion,
    inclusionProbSe = stats::setNames(chainMeansError(results, "inclusion"),
                                      unitNames),
    effectNorm = stats::setNames(meanOf(total$effectNorm), unitNames),
    alpha = structure(meanOf(total$alpha), dimnames = dn),
    alphaSd = structure(sdOf(total$alpha, total$alpha2), dimnames = dn),
    beta = structure(meanOf(total$beta), dimnames = dn),
    betaSd = structure(sdOf(total$beta, total$beta2), dimnames = dn),
    S = S,
    slabProb = mean(slabDraws), slabProbSd = stats::sd(slabDraws),
    slabScale = hyperMean("slabScale"),
    spikeScale = if (cfg$prior$learnSpike) hyperMean("spikeScale")
                 else cfg$start$spikeScale,
    priorDf = hyperMean("priorDf"),
    priorScale = structure(priorScale, dimnames = dn[c(2L, 2L)]),
    unitScaleVar = hyperMean("unitScaleVar"),
    unitScale = stats::setNames(meanOf(total$unitScale), unitNames))
  chains <- lapply(results, function(r) { r$sums <- NULL; r })
  structure(list(
    call = call, variant = "effect", score = "joint", slab = "noise",
    G = G, K = K, T0 = data$T0, T1 = data$T1, unitNames = unitNames, iter = cfg$iter,
    burnin = cfg$burnin, thin = cfg$thin, chains = chains,
    chainsRequested = cfg$chains, keep = cfg$blocks, units = NULL,
    seeds = seeds, seconds = seconds, posterior = posterior,
    settings = list(score = "joint", slab = "noise",
                    learned = cfg$blocks, threads = 1L,
                    SigmaAlpha = NULL, slabProb = cfg$start$slabProb,
                    slabWeight = cfg$slabWeight,
                    priorScale = cfg$start$priorScale,
                    priorDf = cfg$start$priorDf, hyperprior = cfg$prior),
    scaleExponent = 0L),
    class = "ostrabin_fit")
}

# The run of the noise-scaled slab: its checked settings, starting values
# and hyperpriors.  slabProb, priorDf and priorScale, where given, are the
# chains' starting values (all four hyperparameters are learned); by
# default they start from the data's moments (defaults.R).
noiseSlabConfig <- function(data, given, iter, burnin, thin, chains, keep,
                            slabProb, slabWeight, priorScale, priorDf,
                            hyperprior, extend = TRUE) {
  checkNoiseSlabArguments(data, given, keep)
  K <- data$K
  span <- checkRunLength(iter, burnin, thin)
  iter <- span$iter
  burnin <- span$burnin
  thin <- span$thin
  chains <- checkCount(chains, "chains", 1L)
  checkGeneratorKinds(RNGkind())
  if (is.null(slabWeight)) slabWeight <- rep(1, data$G)
  slab <- checkSlab(if (is.null(slabProb)) 0.1 else slabProb, slabWeight, data)
  priorDf <- if (is.null(priorDf)) defaultPriorDf(data)
             else checkPriorDf(priorDf, data)
  priorDf <- max(priorDf, K + 0.5)
  pooled <- pooledCovariance(data)
  priorScale <- if (is.null(priorScale)) defaultPriorScale(pooled, priorDf, K)
                else checkSpd(priorScale, "priorScale", K)
  hp <- checkNoiseSlabHyperprior(hyperprior, slab$slabWeight)
  list(iter = iter, burnin = burnin, thin = thin, chains = chains,
       maxIter = if (extend) 4L * iter else iter, slabWeight = slab$slabWeight, rngKind = RNGkind(),
       blocks = noiseSlabLearned(hp$learnSpike),
       start = list(slabProb = slab$slabProb, slabScale = 1,
                    spikeScale = hp$spikeScale, priorDf = priorDf,
                    priorScale = priorScale, tau = rep(1, data$G), tauVar = 0.1),
       prior = list(slabProb = hp$slabProb, learnSpike = hp$learnSpike,
                    tauVar = c(1, 0.1),
                    priorScale = list(df = K + 1, scale = priorScale / (K + 1))))
}
