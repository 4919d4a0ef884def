# Builders and closed forms for calling the seven .C samplers directly.
#
# A fixture is a named list holding every quantity any sampler takes, with
# the storage modes the registration demands (integer counts and offsets,
# double everything else).  Data matrices are G x (K*T) with replicate t of
# coordinate k in column offsets[k] + t + 1; the offsets reverse the natural
# block order so that a sampler ignoring them reads the wrong columns.

# Every sampler's inputs: the package's argument lists without the output.
samplerInputs <- lapply(Ostrabin:::routineArguments, setdiff, "out")

samplerNames <- names(samplerInputs)

outputLength <- function(routine, G, K) {
  switch(routine, conditionalNPAlfa0 = G, conditionalSg = G * K * K, G * K)
}

spdMatrix <- function(K) {
  A <- matrix(rnorm(K * K), K, K)
  crossprod(A) / max(K, 1) + diag(K)
}

# K x K matrices (a list) to the (G*K) x K stack, S_g in rows g*K+1 .. g*K+K.
toStack <- function(blocks, K) {
  if (length(blocks) == 0L) return(matrix(0, 0L, K))
  do.call(rbind, blocks)
}

unitBlock <- function(stack, g, K) stack[(g - 1L) * K + seq_len(K), , drop = FALSE]

# The K x T matrix of unit g's replicate vectors (column t+1 is replicate t).
replicateMatrix <- function(Y, g, offsets, T) {
  K <- length(offsets)
  out <- matrix(0, K, T)
  for (t in seq_len(T)) out[, t] <- Y[g, offsets + t]
  out
}

# Adds the K-vector d to every replicate of unit g in Y.
shiftReplicates <- function(Y, g, offsets, T, d) {
  for (t in seq_len(T)) Y[g, offsets + t] <- Y[g, offsets + t] + d
  Y
}

makeUnits <- function(G, K, T, seed = 1) {
  set.seed(seed)
  G <- as.integer(G); K <- as.integer(K); T <- as.integer(T)
  offsets <- as.integer(rev(seq_len(K) - 1L) * T)
  list(
    G = G, K = K, T = T, offsets = offsets,
    # Both groups' counts and offsets, as a data set holds them.
    T0 = T, T1 = T, offsets0 = offsets, offsets1 = offsets,
    lambda = runif(G, 0.5, 2),
    Y0 = matrix(rnorm(G * K * T), G, K * T),
    Y1 = matrix(rnorm(G * K * T, 0.4), G, K * T),
    beta = matrix(rnorm(G * K, 0, 0.3), G, K),
    alpha = matrix(rnorm(G * K, 0, 0.3), G, K),
    shift = matrix(rnorm(G * K, 0, 0.3), G, K),
    S = toStack(lapply(seq_len(G), function(g) spdMatrix(K)), K),
    SigmaAlpha = spdMatrix(K),
    slabWeight = runif(G, 0.3, 1),
    slabProb = 0.6,
    priorScale = spdMatrix(K),
    priorDf = K + 2.5
  )
}

# G copies of one unit: one call then yields G independent draws from the
# same full conditional.
repeatUnit <- function(unit, G) {
  K <- unit$K
  rows <- function(M) M[rep(1L, G), , drop = FALSE]
  unit$G <- as.integer(G)
  unit$lambda <- rep(unit$lambda[1L], G)
  unit$slabWeight <- rep(unit$slabWeight[1L], G)
  for (name in c("Y0", "Y1", "beta", "alpha", "shift"))
    unit[[name]] <- rows(unit[[name]])
  unit$S <- toStack(rep(list(unitBlock(unit$S, 1L, K)), G), K)
  unit
}

# The .C argument list of a routine, output last.  The default output is a
# sentinel, so that entries a routine fails to write stand out.
routineArgs <- function(routine, fx, out = NULL) {
  args <- fx[samplerInputs[[routine]]]
  if (is.null(out)) out <- rep(-999, outputLength(routine, fx$G, fx$K))
  c(args, list(out = out))
}

callRoutine <- function(routine, args, NAOK = FALSE) {
  do.call(.C, c(list(routine), args, list(NAOK = NAOK, PACKAGE = "Ostrabin")))
}

# Output of one call from the state set.seed(seed) gives.
drawFrom <- function(routine, fx, seed) {
  set.seed(seed)
  callRoutine(routine, routineArgs(routine, fx))$out
}

# ---- Full conditionals in closed form, computed independently in R --------

# Draws (rows) whitened by the claimed mean and covariance are N(0, I) if
# the claim holds: the means have sd 1/sqrt(m), the variances sqrt(2/m), the
# covariances 1/sqrt(m) (m draws).
expectNormalMoments <- function(draws, mu, C, label) {
  m <- nrow(draws)
  w <- (draws - rep(mu, each = m)) %*% solve(chol(C))
  expect_lt(max(abs(colMeans(w))), 5 / sqrt(m), label = paste(label, "mean"))
  V <- crossprod(w) / m
  expect_lt(max(abs(diag(V) - 1)), 5 * sqrt(2 / m), label = paste(label, "variance"))
  expect_lt(max(abs(V[upper.tri(V)])), 5 / sqrt(m), label = paste(label, "covariance"))
}

mvnLogDensity <- function(x, V) {
  U <- chol(V)
  w <- backsolve(U, x, transpose = TRUE)
  -0.5 * (2 * sum(log(diag(U))) + sum(w^2) + length(x) * log(2 * pi))
}

alfa0Posterior <- function(fx, g) {
  P <- fx$lambda[g] * solve(unitBlock(fx$S, g, fx$K))
  e <- replicateMatrix(fx$Y1, g, fx$offsets, fx$T) - (fx$beta[g, ] + fx$alpha[g, ])
  precision <- fx$T * sum(P)
  list(mean = sum(P %*% e) / precision, sd = sqrt(1 / precision))
}

betaPosterior <- function(fx, g) {
  y0 <- replicateMatrix(fx$Y0, g, fx$offsets, fx$T)
  y1 <- replicateMatrix(fx$Y1, g, fx$offsets, fx$T)
  s <- rowSums(y0 + y1 - fx$alpha[g, ])
  list(mean = s / (2 * fx$T),
       cov = unitBlock(fx$S, g, fx$K) / (2 * fx$T * fx$lambda[g]))
}

# Scale and degrees of freedom of the inverse-Wishart full conditional.
sgPosterior <- function(fx, g) {
  r0 <- replicateMatrix(fx$Y0, g, fx$offsets, fx$T) - fx$beta[g, ]
  r1 <- replicateMatrix(fx$Y1, g, fx$offsets, fx$T) - (fx$beta[g, ] + fx$alpha[g, ])
  Q <- tcrossprod(r0) + tcrossprod(r1)
  list(scale = fx$lambda[g] * Q + fx$priorScale,
       df = floor(fx$priorDf + 2 * fx$T))
}

# Slab probability q and the slab posterior N(mu, C) of unit g.  The
# evidence is a sum over the replicates of their own log-density ratios, or
# with `joint` the ratio for the mean residual, whose spike covariance is
# S_g / (lambda_g T); without replicates there is no joint evidence.
slabPosterior <- function(fx, g, shifted, joint = FALSE) {
  K <- fx$K
  known <- fx$beta[g, ] + if (shifted) fx$shift[g, ] else 0
  r <- replicateMatrix(fx$Y1, g, fx$offsets, fx$T) - known
  Sg <- unitBlock(fx$S, g, K)
  if (joint) {
    evidence <- 0
    if (fx$T > 0) {
      V0 <- Sg / (fx$lambda[g] * fx$T)
      rbar <- rowMeans(r)
      evidence <- mvnLogDensity(rbar, fx$SigmaAlpha + V0) - mvnLogDensity(rbar, V0)
    }
  } else {
    V0 <- Sg / fx$lambda[g]
    V1 <- fx$SigmaAlpha + V0
    evidence <- sum(vapply(seq_len(fx$T), function(t)
      mvnLogDensity(r[, t], V1) - mvnLogDensity(r[, t], V0), 0))
  }
  z <- evidence + qlogis(fx$slabProb * fx$slabWeight[g])
  Sinv <- solve(Sg)
  C <- solve(solve(fx$SigmaAlpha) + fx$T * fx$lambda[g] * Sinv)
  list(q = plogis(z), z = z,
       mu = drop(C %*% (fx$lambda[g] * Sinv %*% rowSums(r))), C = C)
}

# ---- Replays: the same full conditionals driven by R's own variates -------
#
# Each replay draws from set.seed(seed) exactly the variates a routine is
# meant to take, in its order, and forms the draw from the closed form.  It
# returns the expected output and the generator state it leaves behind.

replayDraws <- function(routine, fx, seed, slab = NULL, df = NULL) {
  G <- fx$G; K <- fx$K
  set.seed(seed)
  out <- switch(routine,
    conditionalNPAlfa0 = vapply(seq_len(G), function(g) {
      p <- alfa0Posterior(fx, g)
      p$mean + p$sd * rnorm(1)
    }, 0),
    conditionalBeta = {
      res <- matrix(0, G, K)
      for (g in seq_len(G)) {
        p <- betaPosterior(fx, g)
        res[g, ] <- p$mean + drop(crossprod(chol(p$cov), rnorm(K)))
      }
      res
    },
    conditionalSg = {
      res <- vector("list", G)
      for (g in seq_len(G)) {
        p <- sgPosterior(fx, g)
        nu <- if (is.null(df)) p$df else df
        B <- diag(sqrt(vapply(seq_len(K) - 1L, function(i) rchisq(1, nu - i), 0)),
                  K, K)
        B[upper.tri(B)] <- rnorm(K * (K - 1) / 2)
        L <- t(chol(solve(p$scale)))
        res[[g]] <- solve(crossprod(B %*% t(L)))
      }
      toStack(res, K)
    },
    {
      shifted <- routine %in% c("conditionalNPAlfa", "conditionalNPAlfaJoint")
      joint <- grepl("Joint$", routine)
      res <- matrix(0, G, K)
      for (g in seq_len(G)) {
        p <- slabPosterior(fx, g, shifted, joint)
        u <- runif(1)
        takeSlab <- if (is.null(slab)) p$q > u else slab[g]
        if (takeSlab) res[g, ] <- p$mu + drop(crossprod(chol(p$C), rnorm(K)))
      }
      res
    })
  list(out = as.vector(out), seed = .Random.seed)
}

# Statistical tests of the sampler's answers gain nothing under a sanitizer
# or valgrind, which only slow them down; those stages set OSTRABIN_SANITIZER.
skipIfSanitized <- function() {
  testthat::skip_if(nzchar(Sys.getenv("OSTRABIN_SANITIZER")),
                    "statistical test, skipped under a sanitizer")
}
