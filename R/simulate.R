# Simulation from the model, vectorised over units: every per-unit matrix
# operation below runs on G-vectors, entry by entry, so that the cost is a
# few hundred vector operations of length G whatever G is.

# Inverse-Wishart draws S_g ~ IW(nu, Psi) for G units, returned through the
# G x K x K array R of their factors, S_g = t(R_g) %*% R_g with R_g lower
# triangular.  Bartlett: W = S^-1 ~ Wishart(nu, Psi^-1) is L A t(A) t(L)
# with L L' = Psi^-1 and A lower triangular, A_ii^2 ~ chisq(nu - i + 1) and
# A_ij ~ N(0, 1) below the diagonal; then S = t(R) R with R = A^-1 L^-1.
inverseWishartFactors <- function(G, nu, Psi) {
  K <- nrow(Psi)
  Linv <- solve(t(chol(solve(Psi))))
  Linv[upper.tri(Linv)] <- 0
  A <- array(0, c(G, K, K))
  for (i in seq_len(K)) A[, i, i] <- sqrt(stats::rchisq(G, nu - i + 1))
  for (j in seq_len(K - 1L))
    for (i in seq_len(K - j) + j) A[, i, j] <- stats::rnorm(G)
  B <- array(0, c(G, K, K))
  for (i in seq_len(K)) {
    B[, i, i] <- 1 / A[, i, i]
    for (j in seq_len(i - 1L)) {
      s <- 0
      for (k in j:(i - 1L)) s <- s + A[, i, k] * B[, k, j]
      B[, i, j] <- -s / A[, i, i]
    }
  }
  R <- array(0, c(G, K, K))
  for (i in seq_len(K))
    for (j in seq_len(i)) {
      s <- 0
      for (k in j:i) s <- s + B[, i, k] * Linv[k, j]
      R[, i, j] <- s
    }
  R
}

simulateOstrabin <- function(G = 1000, K = 4, T = 3,
                             variant = c("effect", "shift"),
                             propEffect = 0.1, effectSd = 1.5, noiseSd = 1,
                             rho = 0.3, sDf = K + 16, betaSd = 2,
                             propShift = 0.5, shiftSd = 1, lambda = 1) {
  G <- checkCount(G, "G", 1L)
  K <- checkCount(K, "K", 1L)
  # Replicates of Y0 and of Y1.
  T <- if (length(T) == 2L)
    c(checkCount(T[[1L]], "T[1]", 1L), checkCount(T[[2L]], "T[2]", 1L))
  else rep(checkCount(T, "T", 1L), 2L)
  checkSizes(G, K, max(T))
  variant <- checkChoice(variant, "variant", c("effect", "shift"))
  propEffect <- checkProportion(propEffect, "propEffect")
  effectSd <- checkNonNegative(effectSd, "effectSd")
  noiseSd <- checkNonNegative(noiseSd, "noiseSd", positive = TRUE)
  rho <- checkScalar(rho, "rho")
  lowest <- if (K > 1L) -1 / (K - 1) else -Inf
  if (!(rho > lowest && rho < 1))
    ostrabinError(sprintf(
      "rho must lie in (%s, 1) for the correlation matrix to be positive definite, not %s",
      format(max(lowest, -1)), format(rho)))
  checkNumericType(sDf, "sDf")
  if (length(sDf) != 1L || is.na(sDf) || !(sDf > K + 1))
    ostrabinError(sprintf(
      "sDf must be a single number above K + 1 = %d (or Inf), not %s",
      K + 1L, paste(format(sDf), collapse = " ")))
  betaSd <- checkNonNegative(betaSd, "betaSd")
  propShift <- checkProportion(propShift, "propShift")
  shiftSd <- checkNonNegative(shiftSd, "shiftSd")
  checkNumericType(lambda, "lambda")
  if (!(length(lambda) %in% c(1L, G)))
    ostrabinError(sprintf("lambda must have length 1 or G = %d, not %d", G,
                          length(lambda)))
  checkValues(lambda, "lambda", if (length(lambda) == G) identity)
  if (any(lambda <= 0))
    ostrabinError("lambda must be positive")
  lambda <- rep_len(as.double(lambda), G)

  # The covariances and their inverses must be finite doubles, or the draws
  # below would fail inside the linear algebra after the stream had moved.
  scale <- noiseSd^2 * if (is.finite(sDf)) sDf - K - 1 else 1
  if (!is.finite(scale) || !is.finite(1 / scale) || !is.finite(1 / noiseSd^2))
    ostrabinError(sprintf(paste0(
      "noiseSd = %s is too extreme: the noise covariance and its inverse must ",
      "be finite in double precision"), format(noiseSd)))
  if (!is.finite(effectSd^2))
    ostrabinError(sprintf(
      "effectSd = %s is too large: its square overflows double precision",
      format(effectSd)))
  Sigma0 <- noiseSd^2 * ((1 - rho) * diag(K) + rho)
  SigmaAlpha <- effectSd^2 * diag(K)

  beta <- matrix(stats::rnorm(G * K, 0, betaSd), G, K)
  included <- stats::runif(G) < propEffect
  alpha <- matrix(stats::rnorm(G * K, 0, effectSd), G, K) * included
  alfa0 <- if (variant == "shift")
    (stats::runif(G) < propShift) * stats::rnorm(G, 0, shiftSd)
  else numeric(G)

  if (is.finite(sDf)) {
    R <- inverseWishartFactors(G, sDf, (sDf - K - 1) * Sigma0)
    # S[, i, j] = sum_k R[, k, i] R[, k, j]: the same products in the same
    # order for (i, j) and (j, i), so every S_g is exactly symmetric.
    S <- array(0, c(G, K, K))
    for (i in seq_len(K))
      for (j in seq_len(K)) {
        s <- 0
        for (k in seq_len(K)) s <- s + R[, k, i] * R[, k, j]
        S[, i, j] <- s
      }
  } else {
    # Every unit has S_g = Sigma0, with factor chol(Sigma0) = R_g.
    R <- array(rep(chol(Sigma0), each = G), c(G, K, K))
    S <- array(rep(Sigma0, each = G), c(G, K, K))
  }

  # Replicates: mean + t(R_g) z / sqrt(lambda_g), z ~ N(0, I), has
  # covariance S_g / lambda_g.  noise[g, t, i] is coordinate i of replicate t.
  scaleNoise <- 1 / sqrt(lambda)
  replicates <- function(mean, T) {
    Z <- array(stats::rnorm(G * T * K), c(G, T, K))
    Y <- array(0, c(G, T, K))
    for (i in seq_len(K)) {
      s <- 0
      for (k in seq_len(K)) s <- s + R[, k, i] * Z[, , k]
      Y[, , i] <- mean[, i] + s * scaleNoise
    }
    matrix(Y, G, T * K)
  }
  Y0 <- replicates(beta, T[1L])
  Y1 <- replicates(beta + alpha + alfa0, T[2L])

  data <- ostrabinData(Y0, Y1, K, lambda = lambda)
  truth <- list(beta = beta, alpha = alpha, alfa0 = alfa0,
                S = aperm(S, c(2L, 3L, 1L)), included = included,
                SigmaAlpha = SigmaAlpha, variant = variant, Sigma0 = Sigma0,
                sDf = sDf, lambda = lambda, snr = effectSd / noiseSd)
  structure(list(data = data, truth = truth), class = "ostrabin_sim")
}

print.ostrabin_sim <- function(x, ...) {
  tr <- x$truth
  cat(sprintf("Ostrabin simulation (%s variant): %d of %d units with an effect",
              tr$variant, sum(tr$included), length(tr$included)))
  if (tr$variant == "shift")
    cat(sprintf(", %d with a shift", sum(tr$alfa0 != 0)))
  cat(sprintf("; effect SNR %s per replicate coordinate\n", format(tr$snr)))
  print(x$data)
  invisible(x)
}
