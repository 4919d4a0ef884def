# A plain-R reference implementation of the native library's numerics, for
# bit-for-bit comparison with the compiled routines.
#
# R's doubles are IEEE doubles and R's scalar arithmetic rounds every
# operation to double, so the reference reproduces the compiled results
# exactly as long as it performs the same operations in the same order.
# Hence the rules followed throughout:
#   * every sum is an explicit scalar loop in increasing index order, starting
#     from 0 (or from the current value where the routine says so); never
#     sum(), %*%, crossprod() or any BLAS call, which round differently;
#   * element-wise vector arithmetic only where the routine is element-wise;
#   * comparisons behave as in C: a NaN operand makes them false, so every
#     test is wrapped in isTRUE();
#   * every random draw goes through rnorm(1, ...), rchisq(1, ...) or
#     runif(1, ...) with the routine's own arguments, in the routine's order.
# Matrices are ordinary R matrices indexed from 1; pivots are 1-based rows.
# The code is slow and meant for small cases.

refLog2Pi <- 1.8378770664093453
refTinyPivot <- 1e-20
refLogOddsLimit <- 500

# ---------------------------------------------------------------------------
# Small kernels

# sum over i of a[i] * b[i], from 0 in increasing i.
refDot <- function(a, b) {
  s <- 0
  for (i in seq_along(a)) s <- s + a[i] * b[i]
  s
}

# M v, each entry a refDot of a row of M with v.
refMatVec <- function(M, v) {
  out <- numeric(nrow(M))
  for (i in seq_len(nrow(M))) out[i] <- refDot(M[i, ], v)
  out
}

# A B, entry (i, j) summed over k in increasing k.
refMatMul <- function(A, B) {
  out <- matrix(0, nrow(A), ncol(B))
  for (i in seq_len(nrow(A)))
    for (j in seq_len(ncol(B))) out[i, j] <- refDot(A[i, ], B[, j])
  out
}

# Rows (g-1)*K+1 .. g*K of a covariance stack: the unit's K x K block.
refUnitBlock <- function(stack, g, K) {
  stack[(g - 1L) * K + seq_len(K), , drop = FALSE]
}

# ---------------------------------------------------------------------------
# Linear algebra

# Crout's LU decomposition with implicit (row-scaled) partial pivoting.
# Returns the factors of P A in one matrix (unit lower multipliers below the
# diagonal) and the successive row exchanges: at step j rows j and pivots[j]
# were exchanged.
refLUdecompose <- function(A) {
  n <- nrow(A)
  pivots <- integer(n)
  if (n < 1L) return(list(lu = A, pivots = pivots))
  scale <- numeric(n)
  for (i in seq_len(n)) {
    big <- 0
    for (j in seq_len(n)) {
      a <- abs(A[i, j])
      if (isTRUE(a > big)) big <- a  # NaN entries are passed over
    }
    scale[i] <- 1 / big  # a zero row gets an infinite scale
  }
  for (j in seq_len(n)) {
    for (i in seq_len(j - 1L)) {
      s <- A[i, j]
      for (m in seq_len(i - 1L)) s <- s - A[i, m] * A[m, j]
      A[i, j] <- s
    }
    # When no candidate compares (every scaled magnitude NaN) row j stays.
    big <- 0
    p <- j
    for (i in j:n) {
      s <- A[i, j]
      for (m in seq_len(j - 1L)) s <- s - A[i, m] * A[m, j]
      A[i, j] <- s
      d <- scale[i] * abs(s)
      if (isTRUE(d >= big)) {  # ties go to the later row
        big <- d
        p <- i
      }
    }
    if (p != j) {
      row <- A[p, ]
      A[p, ] <- A[j, ]
      A[j, ] <- row
      scale[p] <- scale[j]
    }
    pivots[j] <- p
    if (isTRUE(A[j, j] == 0)) A[j, j] <- refTinyPivot
    if (j < n) {
      r <- 1 / A[j, j]
      for (i in (j + 1L):n) A[i, j] <- A[i, j] * r
    }
  }
  list(lu = A, pivots = pivots)
}

# Solves A x = b from the factors of refLUdecompose.  The forward pass
# applies the exchanges in order and starts subtracting only from the first
# non-zero (or NaN) entry of the permuted right-hand side.
refLUsolve <- function(lu, pivots, b) {
  n <- length(b)
  first <- 0L
  for (i in seq_len(n)) {
    p <- pivots[i]
    s <- b[p]
    b[p] <- b[i]
    if (first > 0L) {
      for (m in seq.int(first, length.out = i - first)) s <- s - lu[i, m] * b[m]
    } else if (!isTRUE(s == 0)) {
      first <- i
    }
    b[i] <- s
  }
  for (i in rev(seq_len(n))) {
    s <- b[i]
    for (m in i + seq_len(n - i)) s <- s - lu[i, m] * b[m]
    b[i] <- s / lu[i, i]
  }
  b
}

# The inverse, solved one unit vector (column) at a time.
refMatInv <- function(A) {
  n <- nrow(A)
  dec <- refLUdecompose(A)
  B <- matrix(0, n, n)
  for (j in seq_len(n)) {
    e <- numeric(n)
    e[j] <- 1
    B[, j] <- refLUsolve(dec$lu, dec$pivots, e)
  }
  B
}

# Lower Cholesky factor, row by row, reading only the diagonal and the upper
# triangle; the diagonal is kept aside and written at the end.  A negative
# pivot gives NaN, as sqrt() does.
refChol <- function(A) {
  n <- nrow(A)
  d <- numeric(n)
  for (i in seq_len(n)) {
    for (j in i:n) {
      s <- A[i, j]
      for (k in rev(seq_len(i - 1L))) s <- s - A[i, k] * A[j, k]
      if (j == i) {
        d[i] <- suppressWarnings(sqrt(s))
      } else {
        A[j, i] <- s / d[i]
      }
    }
  }
  for (i in seq_len(n)) {
    A[i, i] <- d[i]
    for (j in i + seq_len(n - i)) A[i, j] <- 0
  }
  A
}

# Householder QR: one reflection per column but the last.  Returns the
# overwritten matrix, the reflection factors c (NA where never written), the
# diagonal d of R and the singular flag.
refQR <- function(A) {
  n <- nrow(A)
  cf <- rep(NA_real_, n)
  d <- numeric(n)
  singular <- 0L
  if (n < 1L) return(list(qr = A, c = cf, d = d, singular = singular))
  for (i in seq_len(n - 1L)) {
    rows <- i:n
    sc <- 0
    for (k in rows) {
      a <- abs(A[k, i])
      if (!isTRUE(sc > a)) sc <- a
    }
    if (isTRUE(sc == 0)) {
      singular <- 1L
      cf[i] <- 0
      d[i] <- 0
      next
    }
    for (k in rows) A[k, i] <- A[k, i] / sc
    s <- 0
    for (k in rows) s <- s + A[k, i] * A[k, i]
    root <- abs(sqrt(s))
    sigma <- if (isTRUE(A[i, i] >= 0)) root else -root
    A[i, i] <- A[i, i] + sigma
    cf[i] <- sigma * A[i, i]
    d[i] <- -sc * sigma
    for (j in i + seq_len(n - i)) {
      s <- 0
      for (k in rows) s <- s + A[k, i] * A[k, j]
      tau <- s / cf[i]
      for (k in rows) A[k, j] <- A[k, j] - A[k, i] * tau
    }
  }
  d[n] <- A[n, n]
  if (isTRUE(d[n] == 0)) singular <- 1L
  for (i in seq_len(n)) A[i, i] <- d[i]
  list(qr = A, c = cf, d = d, singular = singular)
}

# ---------------------------------------------------------------------------
# Variates and densities

# log N(x; mean, Sigma): the quadratic form from the LU inverse of Sigma,
# the log-determinant from the QR diagonal of the second copy.
refDmnorm <- function(x, mean, Sigma, SigmaCopy = Sigma) {
  k <- length(x)
  if (k == 0L) return(0)
  diff <- x - mean
  P <- refMatInv(Sigma)
  h <- refMatVec(P, diff)
  q <- refDot(diff, h)
  d <- refQR(SigmaCopy)$d
  ld <- 0
  for (u in seq_len(k)) ld <- ld + log(abs(d[u]))
  -0.5 * (ld + (q + k * refLog2Pi))
}

# One draw mean + L z: the K standard normals first, then the factor.
refMvnDraw <- function(mean, Sigma) {
  K <- length(mean)
  z <- numeric(K)
  for (k in seq_len(K)) z[k] <- rnorm(1, 0, 1)
  L <- refChol(Sigma)
  w <- refMatVec(L, z)
  mean + w
}

# Bartlett construction W = L B'B L': the K chi-squares (df, df-1, ...), then
# the strict upper triangle of B column by column, then the factor of scale.
refWishartDraw <- function(df, scale) {
  K <- nrow(scale)
  B <- matrix(0, K, K)
  for (i in seq_len(K)) {
    B[i, i] <- suppressWarnings(sqrt(rchisq(1, df - (i - 1L))))
  }
  for (j in seq_len(K)[-1L])
    for (i in seq_len(j - 1L)) B[i, j] <- rnorm(1, 0, 1)
  L <- refChol(scale)
  C <- matrix(0, K, K)
  for (r in seq_len(K))
    for (c in seq_len(K)) C[r, c] <- refDot(B[r, ], L[c, ])
  W <- matrix(0, K, K)
  for (r in seq_len(K))
    for (c in seq_len(K)) W[r, c] <- refDot(C[, r], C[, c])
  W
}

# ---------------------------------------------------------------------------
# The five samplers.  Each takes the arguments of its .C routine, in the same
# order and under the same names, and returns the value the routine leaves in
# its last argument.  Matrix arguments are column-major vectors, so matrix()
# unpacks them and as.vector() packs the result.

refConditionalNPAlfa0 <- function(G, K, T, offsets, lambda, Y1, beta, alpha,
                                  S, alfa0) {
  if (G < 1L) return(alfa0)
  y1 <- matrix(Y1, G, K * T)
  b <- matrix(beta, G, K)
  a <- matrix(alpha, G, K)
  stack <- matrix(S, G * K, K)
  ones <- rep(1, K)
  result <- numeric(G)
  for (g in seq_len(G)) {
    r <- 1 / lambda[g]  # multiplied by the reciprocal, not divided
    P <- refMatInv(refUnitBlock(stack, g, K) * r)
    cg <- refDot(ones, refMatVec(P, ones))
    prec <- 0
    tot <- 0
    for (t in seq_len(T) - 1L) {
      e <- y1[g, offsets + t + 1L] - (b[g, ] + a[g, ])
      st <- refDot(ones, refMatVec(P, e))
      prec <- prec + cg  # T additions round differently from T * cg
      tot <- tot + st
    }
    w <- 1 / prec
    # A NaN mean or a non-finite sd gives NaN and consumes no variate.
    result[g] <- suppressWarnings(rnorm(1, tot * w, sqrt(w)))
  }
  result
}

refConditionalBeta <- function(G, K, T, offsets, lambda, Y0, Y1, alpha, S,
                               beta) {
  if (G < 1L) return(beta)
  y0 <- matrix(Y0, G, K * T)
  y1 <- matrix(Y1, G, K * T)
  a <- matrix(alpha, G, K)
  stack <- matrix(S, G * K, K)
  result <- matrix(0, G, K)
  for (g in seq_len(G)) {
    lg <- lambda[g]
    s <- numeric(K)
    for (t in seq_len(T) - 1L) {
      cols <- offsets + t + 1L
      s <- s + (y0[g, cols] + (y1[g, cols] - a[g, ]))
    }
    Sinv <- refMatInv(refUnitBlock(stack, g, K))
    cov <- refMatInv(Sinv * (as.double(2L * T) * lg))  # 2T in integers
    mu <- lg * refMatVec(refMatMul(cov, Sinv), s)
    result[g, ] <- refMvnDraw(mu, cov)
  }
  as.vector(result)
}

# The Wishart scale is H^-1 itself, so S_g = W^-1 is inverse-Wishart with
# df degrees of freedom and scale matrix H_g.
refConditionalSg <- function(G, K, T, offsets, lambda, Y0, Y1, beta, alpha,
                             priorScale, priorDf, S) {
  if (G < 1L) return(S)
  y0 <- matrix(Y0, G, K * T)
  y1 <- matrix(Y1, G, K * T)
  b <- matrix(beta, G, K)
  a <- matrix(alpha, G, K)
  P <- matrix(priorScale, K, K)
  df <- as.integer(priorDf + as.double(2L * T))  # truncation toward zero
  result <- matrix(0, G * K, K)
  for (g in seq_len(G)) {
    rss <- matrix(0, K, K)
    for (t in seq_len(T) - 1L) {
      cols <- offsets + t + 1L
      r0 <- y0[g, cols] - b[g, ]
      r1 <- y1[g, cols] - (b[g, ] + a[g, ])
      rss <- rss + (outer(r0, r0) + outer(r1, r1))
    }
    H <- rss * lambda[g] + P
    W <- refWishartDraw(df, refMatInv(H))
    result[(g - 1L) * K + seq_len(K), ] <- refMatInv(W)
  }
  as.vector(result)
}

# The evidence of one unit: L1, the sum of the log densities of its residual
# vectors (the columns of `resid`) under the slab covariance slab + S_g /
# lambda_g, and L0, the same under the spike covariance S_g / lambda_g.
refSlabEvidence <- function(resid, Sg, lg, slab) {
  zeros <- numeric(nrow(resid))
  L1 <- 0
  L0 <- 0
  for (t in seq_len(ncol(resid))) {
    V0 <- Sg / lg
    V1 <- V0 + slab
    L1 <- L1 + refDmnorm(resid[, t], zeros, V1, V1)
    L0 <- L0 + refDmnorm(resid[, t], zeros, V0, V0)
  }
  c(L1 = L1, L0 = L0)
}

# The posterior slab probability from the evidence and the prior factors,
# exactly 0 or 1 beyond log-odds of -500 and 500.
refSlabProbability <- function(L1, L0, slabProb, weight) {
  p <- slabProb * weight
  z <- (L1 - L0) + suppressWarnings(log(p / (1 - p)))
  if (isTRUE(z > refLogOddsLimit)) {
    1
  } else if (isTRUE(z < -refLogOddsLimit)) {
    0
  } else {
    e <- exp(z)
    e / (1 + e)
  }
}

# The joint evidence of one unit: the log densities of the mean residual
# s / T under the slab covariance slab + S_g / (lambda_g T) and the spike
# covariance S_g / (lambda_g T); none without replicates.
refJointEvidence <- function(resid, Sg, lg, slab) {
  T <- ncol(resid)
  if (T == 0L) return(c(L1 = 0, L0 = 0))
  s <- numeric(nrow(resid))
  for (t in seq_len(T)) s <- s + resid[, t]
  V0 <- Sg / (lg * T)
  V1 <- V0 + slab
  zeros <- numeric(nrow(resid))
  c(L1 = refDmnorm(s / T, zeros, V1, V1), L0 = refDmnorm(s / T, zeros, V0, V0))
}

# The spike-and-slab step of the four alpha samplers; `known` is the G x K
# matrix of known means, `evidence` how the replicates are scored.
refSpikeAndSlab <- function(G, K, T, offsets, lambda, Y1, known, S,
                            SigmaAlpha, slabWeight, slabProb, alpha,
                            evidence = refSlabEvidence) {
  if (G < 1L || K < 1L) return(alpha)
  y1 <- matrix(Y1, G, K * T)
  stack <- matrix(S, G * K, K)
  slab <- matrix(SigmaAlpha, K, K)
  result <- matrix(0, G, K)
  for (g in seq_len(G)) {
    lg <- lambda[g]
    Sg <- refUnitBlock(stack, g, K)
    resid <- matrix(0, K, T)
    s <- numeric(K)
    for (t in seq_len(T)) {
      resid[, t] <- y1[g, offsets + t] - known[g, ]
      s <- s + resid[, t]
    }
    ev <- evidence(resid, Sg, lg, slab)
    q <- refSlabProbability(ev[["L1"]], ev[["L0"]], slabProb, slabWeight[g])
    Sinv <- refMatInv(Sg)
    slabInv <- refMatInv(slab)
    cov <- refMatInv(slabInv + (as.double(T) * lg) * Sinv)
    mu <- lg * refMatVec(refMatMul(cov, Sinv), s)
    u <- runif(1, 0, 1)
    result[g, ] <- if (isTRUE(q > u)) refMvnDraw(mu, cov) else 0
  }
  as.vector(result)
}

refConditionalALLAlfa <- function(G, K, T, offsets, lambda, Y1, beta, S,
                                  SigmaAlpha, slabWeight, slabProb, alpha) {
  refSpikeAndSlab(G, K, T, offsets, lambda, Y1, matrix(beta, G, K), S,
                  SigmaAlpha, slabWeight, slabProb, alpha)
}

refConditionalNPAlfa <- function(G, K, T, offsets, lambda, Y1, beta, shift,
                                 S, SigmaAlpha, slabWeight, slabProb, alpha) {
  known <- matrix(beta, G, K) + matrix(shift, G, K)
  refSpikeAndSlab(G, K, T, offsets, lambda, Y1, known, S, SigmaAlpha,
                  slabWeight, slabProb, alpha)
}

refConditionalALLAlfaJoint <- function(G, K, T, offsets, lambda, Y1, beta, S,
                                       SigmaAlpha, slabWeight, slabProb,
                                       alpha) {
  refSpikeAndSlab(G, K, T, offsets, lambda, Y1, matrix(beta, G, K), S,
                  SigmaAlpha, slabWeight, slabProb, alpha, refJointEvidence)
}

refConditionalNPAlfaJoint <- function(G, K, T, offsets, lambda, Y1, beta,
                                      shift, S, SigmaAlpha, slabWeight,
                                      slabProb, alpha) {
  known <- matrix(beta, G, K) + matrix(shift, G, K)
  refSpikeAndSlab(G, K, T, offsets, lambda, Y1, known, S, SigmaAlpha,
                  slabWeight, slabProb, alpha, refJointEvidence)
}

refSamplers <- list(
  conditionalNPAlfa0 = refConditionalNPAlfa0,
  conditionalBeta = refConditionalBeta,
  conditionalSg = refConditionalSg,
  conditionalALLAlfa = refConditionalALLAlfa,
  conditionalNPAlfa = refConditionalNPAlfa
)

# The jointly scored alpha samplers, beside the five.
refJointSamplers <- list(
  conditionalALLAlfaJoint = refConditionalALLAlfaJoint,
  conditionalNPAlfaJoint = refConditionalNPAlfaJoint
)

# ---------------------------------------------------------------------------
# Running a case: the compiled routine and the reference from the same seed.

bitSetSeed <- function(seed) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
}

# Evaluates `code` and puts the caller's generator state back afterwards, so
# that the tests leave no trace in the global stream.
bitKeepingSeed <- function(code) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  })
  code
}

# Evaluates `code` from a fixed seed, keeping the caller's generator state.
bitWithSeed <- function(seed, code) {
  bitKeepingSeed({
    bitSetSeed(seed)
    code
  })
}

# The generator state right after seeding: where a call that draws nothing
# must leave it.
bitFreshSeed <- function(seed) bitWithSeed(seed, bitCurrentSeed())

bitCurrentSeed <- function() get(".Random.seed", envir = globalenv())

# Calls the compiled routine; returns its output, whether it left every input
# as it was, and the generator state afterwards.
bitRunNative <- function(routine, args, seed) {
  n <- length(args)
  bitWithSeed(seed, {
    res <- do.call(.C, c(list(routine), args,
                         list(NAOK = TRUE, PACKAGE = "Ostrabin")))
    list(output = res[[n]],
         inputsKept = identical(res[-n], args[-n]),
         seed = bitCurrentSeed())
  })
}

bitRunReference <- function(routine, args, seed) {
  bitWithSeed(seed, {
    out <- do.call(c(refSamplers, refJointSamplers)[[routine]], args)
    list(output = out, seed = bitCurrentSeed())
  })
}

# Exact hex text of doubles: tells -0 from 0, parses back exactly.
bitHex <- function(x) sprintf("%a", x)

bitParseHex <- function(s) {
  out <- rep(NA_real_, length(s))
  known <- s != "NA"
  out[known] <- as.numeric(s[known])
  out
}

# TRUE when x and y hold the same doubles, signed zeros included.
bitSame <- function(x, y) {
  identical(x, y) && identical(bitHex(x), bitHex(y))
}

# ---------------------------------------------------------------------------
# Inputs.  Everything is generated from a seed with R's own generator and
# element-wise or loop arithmetic only (no BLAS), so that the same seed gives
# the same doubles on every machine.

# A random lower-triangular factor with positive diagonal; L L' (by loops)
# is symmetric positive definite with correlated coordinates.
bitFactor <- function(K, sd = 1) {
  L <- matrix(0, K, K)
  for (i in seq_len(K))
    for (j in seq_len(i)) L[i, j] <- if (i == j) runif(1, 0.5, 1.5) else rnorm(1, 0, 0.7)
  L * sd
}

bitSpd <- function(K, sd = 1) {
  L <- bitFactor(K, sd)
  refMatMul(L, t(L))
}

bitStack <- function(blocks, K) {
  stack <- matrix(0, length(blocks) * K, K)
  for (g in seq_along(blocks)) stack[(g - 1L) * K + seq_len(K), ] <- blocks[[g]]
  stack
}

# The inputs of a case, regenerated from its seed.
bitInputs <- function(G, K, T, seed) {
  bitWithSeed(seed, bitDrawInputs(G, K, T))
}

# Every quantity any sampler takes.  The replicates follow the model: noise
# with covariance S_g / lambda_g around beta_g in Y0 and around beta_g plus
# an effect in Y1, the effect being zero for the even units and clearly
# non-zero for the odd ones, so that the alpha samplers meet both the spike
# and the slab.  The coordinates' column blocks come in a random order.
bitDrawInputs <- function(G, K, T) {
  G <- as.integer(G); K <- as.integer(K); T <- as.integer(T)
  offsets <- as.integer((sample.int(K) - 1L) * T)
  lambda <- runif(G, 0.5, 2)
  beta <- matrix(rnorm(G * K), G, K)
  effect <- matrix(rnorm(G * K, 0, 3), G, K) * (seq_len(G) %% 2L)
  factors <- lapply(seq_len(G), function(g) bitFactor(K, runif(1, 0.3, 1.2)))
  Y0 <- matrix(0, G, K * T)
  Y1 <- matrix(0, G, K * T)
  for (g in seq_len(G))
    for (t in seq_len(T) - 1L) {
      cols <- offsets + t + 1L
      sd <- 1 / sqrt(lambda[g])
      Y0[g, cols] <- beta[g, ] + refMatVec(factors[[g]], rnorm(K)) * sd
      Y1[g, cols] <- beta[g, ] + effect[g, ] +
        refMatVec(factors[[g]], rnorm(K)) * sd
    }
  list(
    G = G, K = K, T = T, offsets = offsets, lambda = lambda,
    Y0 = Y0, Y1 = Y1,
    beta = beta + matrix(rnorm(G * K, 0, 0.1), G, K),
    alpha = effect,
    shift = matrix(rnorm(G * K, 0, 0.2), G, K),
    S = bitStack(lapply(factors, function(L) refMatMul(L, t(L))), K),
    SigmaAlpha = bitSpd(K, 2),
    slabWeight = runif(G, 0.3, 1),
    slabProb = 0.6,
    priorScale = bitSpd(K),
    priorDf = K + 1.5
  )
}

# Every routine's arguments in order (the package's own list), the output
# named by the block the routine draws.
bitArgNames <- local({
  drawn <- c(conditionalNPAlfa0 = "alfa0", conditionalBeta = "beta",
             conditionalSg = "S")
  args <- Ostrabin:::routineArguments
  stats::setNames(lapply(names(args), function(r) {
    a <- args[[r]]
    a[length(a)] <- if (r %in% names(drawn)) drawn[[r]] else "alpha"
    a
  }), names(args))
})

# The .C argument list of a routine, in order, with storage modes fixed and a
# fresh output vector (filled with 7 so that an unwritten output shows).
bitArgs <- function(routine, inp) {
  G <- inp$G; K <- inp$K
  outLen <- switch(routine, conditionalNPAlfa0 = G,
                   conditionalSg = G * K * K, G * K)
  names <- bitArgNames[[routine]]
  args <- lapply(names[-length(names)], function(nm) {
    v <- inp[[nm]]
    if (nm %in% c("G", "K", "T", "offsets")) as.integer(v) else as.double(v)
  })
  args <- c(args, list(rep(7, outLen)))
  names(args) <- names
  args
}

# Unit g's covariance block of the stack replaced by M.
bitSetBlock <- function(inp, g, M) {
  inp$S[(inp$K * (g - 1L)) + seq_len(inp$K), ] <- M
  inp
}

# Every input double added up in order, in hex: a fingerprint that tells
# whether regenerated inputs are the ones a stored result was made from.
bitInputCheck <- function(args) {
  s <- 0
  for (v in args[-length(args)]) for (x in as.double(v)) s <- s + x
  bitHex(s)
}

# ---------------------------------------------------------------------------
# Stored results, one format for every file in fixtures/ that holds them
# (bit-cases.dcf: the routines on the inputs above, written by
# tools/make-bit-fixture.R; bit-bench-cases.dcf: the benchmark's cells,
# helper-bench-cases.R, written by tools/make-bench-fixture.R).
#
# The first record names the platform the results were made on (R's version,
# the architecture and the C library, which decide R's variates and exp and
# log).  Every other record is one case:
#   Case, Kind (routine | sweep), Name (the routine, or the variant swept),
#   Data (reference: bitInputs(G, K, T, InputSeed); benchmark:
#   benchData(G, K, T, Variant)), G, K, T, Variant, InputSeed, Sweeps,
#   RunSeed, CheckedUnits (units checked against the plain-R reference when
#   the record was made), Inputs (digest of everything the case starts
#   from), InputCheck (reference data: bitInputCheck of the arguments);
#   then one field per block drawn (Output for a routine; Beta, S, Alpha and
#   Alfa0 for a sweep) and RandomSeed, the generator state afterwards: each
#   the MD5 digest of the exact bits (bitDigest), then on continuation lines
#   its first values (doubles in hex) -- all of them for reference data.

bitFixturePath <- function(name, dir = test_path("fixtures")) {
  file.path(dir, paste0(name, ".dcf"))
}

# What decides the compiled draws besides the package itself: R's variate
# code, the architecture, and the C library's exp and log.  glibc names
# itself as R's iconv; elsewhere the operating system stands in.
bitPlatform <- function() {
  iconv <- extSoftVersion()[["iconv"]]
  c(R = R.version.string, Arch = R.version$arch,
    MathLibrary = if (startsWith(iconv, "glibc")) iconv
                  else paste(Sys.info()[["sysname"]], utils::osVersion))
}

# Skips the calling test where the platform differs from the one the stored
# results were made on.
bitSkipOnOtherPlatform <- function(platform) {
  here <- bitPlatform()
  if (identical(platform, here[names(platform)])) return(invisible())
  skip(sprintf(paste0(
    "stored results were made on %s; this is %s. The compiled draws depend ",
    "on R's variate code and the C library's exp and log (?reproducibility)"),
    paste(platform, collapse = ", "), paste(here, collapse = ", ")))
}

# MD5 of the exact bits of the vectors in `values`, one after the other
# (doubles as their 8 bytes, so that -0 and NaN payloads count; integers as
# their 4), little-endian on every machine.
bitDigest <- function(values) {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, "wb")
  for (v in values) {
    if (!is.integer(v)) v <- as.double(v)
    writeBin(v, con, endian = "little")
  }
  close(con)
  unname(tools::md5sum(path))
}

# A stored vector: its digest, then its first `n` values (hex for doubles).
bitSummary <- function(x, n = length(x)) {
  head <- x[seq_len(min(n, length(x)))]
  c(bitDigest(list(x)), if (is.integer(x)) as.character(head) else bitHex(head))
}

# TRUE when x agrees with the stored summary.
bitMatchesSummary <- function(x, stored) {
  identical(bitSummary(x, length(stored) - 1L), stored)
}

bitSplit <- function(field) {
  field <- trimws(field)
  if (is.na(field) || field == "") character(0) else strsplit(field, "[[:space:]]+")[[1L]]
}

bitBlockFields <- c(output = "Output", beta = "Beta", S = "S",
                    alpha = "Alpha", alfa0 = "Alfa0")

# list(platform = named character vector, records = list of cases).
bitReadFixture <- function(path) {
  dcf <- read.dcf(path)
  field <- function(r, name) if (name %in% names(r)) r[[name]] else NA_character_
  platformRow <- which(!is.na(dcf[, "Platform"]))
  platform <- dcf[platformRow, c("R", "Arch", "MathLibrary")]
  cases <- dcf[-platformRow, , drop = FALSE]
  records <- lapply(seq_len(nrow(cases)), function(i) {
    r <- cases[i, ]
    have <- bitBlockFields[!is.na(r[bitBlockFields])]
    list(case = r[["Case"]], kind = r[["Kind"]], name = r[["Name"]],
         data = r[["Data"]], G = as.integer(r[["G"]]),
         K = as.integer(r[["K"]]), T = as.integer(r[["T"]]),
         variant = field(r, "Variant"),
         inputSeed = as.integer(field(r, "InputSeed")),
         sweeps = as.integer(field(r, "Sweeps")),
         runSeed = as.integer(r[["RunSeed"]]),
         checkedUnits = as.integer(r[["CheckedUnits"]]),
         inputs = r[["Inputs"]], inputCheck = field(r, "InputCheck"),
         blocks = lapply(stats::setNames(have, names(have)),
                         function(f) bitSplit(r[[f]])),
         seed = bitSplit(r[["RandomSeed"]]))
  })
  list(platform = platform, records = records)
}

# The dcf lines of one field: the first value after the name, the rest
# `perLine` to a continuation line.
bitFormatField <- function(name, values, perLine = 4L) {
  rest <- values[-1L]
  c(paste0(name, ": ", values[1L]),
    vapply(split(rest, (seq_along(rest) - 1L) %/% perLine),
           function(v) paste0(" ", paste(v, collapse = " ")), ""))
}

# The dcf lines of one case (a record as bitReadFixture returns it).
bitFormatRecord <- function(rec) {
  scalar <- function(name, value)
    if (!is.na(value)) paste0(name, ": ", value)
  c(paste("Case:", rec$case), paste("Kind:", rec$kind),
    paste("Name:", rec$name), paste("Data:", rec$data),
    paste("G:", rec$G), paste("K:", rec$K), paste("T:", rec$T),
    scalar("Variant", rec$variant), scalar("InputSeed", rec$inputSeed),
    scalar("Sweeps", rec$sweeps), paste("RunSeed:", rec$runSeed),
    paste("CheckedUnits:", rec$checkedUnits), paste("Inputs:", rec$inputs),
    scalar("InputCheck", rec$inputCheck),
    unlist(Map(bitFormatField, bitBlockFields[names(rec$blocks)], rec$blocks)),
    bitFormatField("RandomSeed", rec$seed, 8L))
}

# Writes the records, after a first record naming this platform.
bitWriteFixture <- function(records, path) {
  platform <- bitPlatform()
  lines <- c("Platform: the platform these results were made on",
             paste0(names(platform), ": ", platform))
  for (rec in records) lines <- c(lines, "", bitFormatRecord(rec))
  writeLines(lines, path)
}

# ---------------------------------------------------------------------------
# The learned hyperparameters' steps as written in R, with R's own sum(),
# crossprod(), chol(), chol2inv() and rWishart() (not the scalar loops of the
# rules above): the compiled steps must give exactly what these give.

# slabProb | gamma: `slab` holds the slab units; Beta(a + n1, b + G - n1)
# with every weight 1, else one slice-sampling update with shrinkage.
refDrawSlabProb <- function(slab, slabWeight, prior, current) {
  n1 <- length(slab)
  G <- length(slabWeight)
  if (min(slabWeight) == 1 && max(slabWeight) == 1)
    return(stats::rbeta(1L, prior[1L] + n1, prior[2L] + G - n1))
  spike <- if (n1) slabWeight[-slab] else slabWeight
  logDensity <- function(p) {
    (prior[1L] - 1 + n1) * log(p) + (prior[2L] - 1) * log1p(-p) +
      sum(log1p(-p * spike))
  }
  upper <- min(1, 1 / max(slabWeight))
  level <- logDensity(current) - stats::rexp(1L)
  lower <- 0
  repeat {
    p <- stats::runif(1L, lower, upper)
    if (p > 0 && p < upper && logDensity(p) > level) return(p)
    if (p < current) lower <- p else upper <- p
  }
}

# SigmaAlpha | the slab units' effects A (a row per slab unit):
# IW(df + n1, scale + crossprod(A)).
refDrawSigmaAlpha <- function(A, prior) {
  scale <- prior$scale + crossprod(A)
  scale <- (scale + t(scale)) / 2
  W <- stats::rWishart(1L, prior$df + nrow(A), chol2inv(chol(scale)))[, , 1L]
  out <- chol2inv(chol(W))
  (out + t(out)) / 2
}

# ---------------------------------------------------------------------------
# The jointly scored shift variant's steps (src/block_shift_slab.h,
# src/shift_slab_covariance.h), in the scalar
# loops of the rules at the top.

# The log of the integral over the shift a of N(rbar; a 1, M), and the
# shift's mean and sd given it.
refIntegratedShift <- function(rbar, M, P = refMatInv(M)) {
  K <- length(rbar)
  L <- refChol(M)
  logDet <- 0
  for (i in seq_len(K)) logDet <- logDet + log(L[i, i])
  logDet <- 2 * logDet
  cc <- 0
  for (i in seq_len(K)) {
    rowSum <- 0
    for (j in seq_len(K)) rowSum <- rowSum + P[i, j]
    cc <- cc + rowSum
  }
  Pr <- refMatVec(P, rbar)
  a <- 0
  quad <- 0
  for (i in seq_len(K)) {
    a <- a + Pr[i]
    quad <- quad + rbar[i] * Pr[i]
  }
  ac <- a / cc
  list(logIntegral = -0.5 * (logDet + log(cc) + (quad - a * ac)),
       mean = ac, sd = sqrt(1 / cc))
}

# alfa0 and alpha of every unit given beta and S: per unit one uniform for
# the slab, one normal for alfa0 given the choice, and in the slab K normals
# for alpha given alfa0.
refShiftSlab <- function(data, beta, S, SigmaAlpha, slabWeight, slabProb) {
  G <- data$G
  K <- data$K
  T <- data$T
  nT <- as.double(T)
  y1 <- matrix(data$Y1, G, K * T)
  stack <- matrix(S, G * K, K)
  beta <- matrix(beta, G, K)
  slabInv <- refMatInv(SigmaAlpha)
  alpha <- matrix(0, G, K)
  alfa0 <- double(G)
  for (g in seq_len(G)) {
    lg <- data$lambda[g]
    s <- numeric(K)
    for (t in seq_len(T)) s <- s + (y1[g, data$offsets + t] - beta[g, ])
    rbar <- s / nT
    Sg <- refUnitBlock(stack, g, K)
    spread <- lg * nT
    spike <- refIntegratedShift(rbar, Sg / spread)
    slab <- refIntegratedShift(rbar, Sg / spread + SigmaAlpha)
    q <- refSlabProbability(slab$logIntegral, spike$logIntegral, slabProb,
                            slabWeight[g])
    inSlab <- isTRUE(q > runif(1, 0, 1))
    m <- if (inSlab) slab else spike
    alfa0[g] <- rnorm(1, m$mean, m$sd)
    if (!inSlab) next
    z <- numeric(K)
    for (k in seq_len(K)) z[k] <- rnorm(1, 0, 1)
    Sinv <- refMatInv(Sg)
    cov <- refMatInv(slabInv + (nT * lg) * Sinv)
    mu <- lg * refMatVec(refMatMul(cov, Sinv), s - nT * alfa0[g])
    alpha[g, ] <- mu + refMatVec(refChol(cov), z)
  }
  list(alpha = alpha, alfa0 = alfa0)
}

# The Helmert basis of order K: row 1 is 1 / sqrt(K), row i + 1 has
# 1 / sqrt(i (i + 1)) in its first i entries and -i / sqrt(i (i + 1)) next.
refHelmert <- function(K) {
  H <- matrix(0, K, K)
  H[1L, ] <- 1 / sqrt(K)
  for (i in seq_len(K - 1L)) {
    h <- 1 / sqrt(i * (i + 1))
    H[i + 1L, seq_len(i)] <- h
    H[i + 1L, i + 1L] <- -i * h
  }
  H
}

# SigmaAlpha with the slab units' components of alpha and alfa0 along 1.
refShiftSlabCovariance <- function(alpha, alfa0, prior) {
  G <- length(alfa0)
  K <- nrow(prior$scale)
  m <- K - 1L
  alpha <- matrix(alpha, G, K)
  H <- refHelmert(K)
  psi <- refMatMul(refMatMul(H, prior$scale), t(H))
  rootK <- sqrt(K)
  units <- which(rowSums(alpha != 0) > 0)
  u <- lapply(units, function(g) refMatVec(H, alpha[g, ]))
  cs <- vapply(seq_along(units), function(v) rootK * alfa0[units[v]] + u[[v]][1L], 0)
  rest <- 1L + seq_len(m)
  A <- psi[rest, rest, drop = FALSE]
  for (v in seq_along(units)) A <- A + outer(u[[v]][rest], u[[v]][rest])
  L <- refChol(A)
  Z <- matrix(0, m, m)
  for (i in seq_len(m)) Z[i, i] <- sqrt(rchisq(1, prior$df - 1 + length(units) - (i - 1)))
  for (i in seq_len(m)) for (j in seq_len(i - 1L)) Z[i, j] <- rnorm(1, 0, 1)
  N <- matrix(0, m, m)
  for (j in seq_len(m)) {
    N[j, j] <- 1 / Z[j, j]
    for (i in j + seq_len(m - j)) {
      s <- 0
      for (k in j:(i - 1L)) s <- s + Z[i, k] * N[k, j]
      N[i, j] <- -s / Z[i, i]
    }
  }
  M <- refMatMul(L, t(N))
  S22 <- refMatMul(M, t(M))
  Pinv <- refMatInv(psi[rest, rest, drop = FALSE])
  r <- refMatVec(Pinv, psi[rest, 1L])
  conditional <- psi[1L, 1L]
  for (i in seq_len(m)) conditional <- conditional - psi[1L, i + 1L] * r[i]
  sigma <- conditional / rchisq(1, prior$df)
  sd <- sqrt(sigma)
  z <- numeric(m)
  for (i in seq_len(m)) z[i] <- rnorm(1, 0, 1)
  b <- r + sd * refMatVec(refChol(Pinv), z)
  tilde <- matrix(0, K, K)
  for (j in seq_len(m)) tilde[1L, j + 1L] <- tilde[j + 1L, 1L] <- refDot(b, S22[, j])
  tilde[1L, 1L] <- sigma + refDot(b, tilde[1L, rest])
  tilde[rest, rest] <- S22
  X <- refMatMul(refMatMul(t(H), tilde), H)
  for (v in seq_along(units)) {
    uv <- u[[v]]
    uv[1L] <- refDot(b, uv[rest]) + sd * rnorm(1, 0, 1)
    alpha[units[v], ] <- refMatVec(t(H), uv)
    alfa0[units[v]] <- (cs[v] - uv[1L]) / rootK
  }
  list(SigmaAlpha = (X + t(X)) / 2, alpha = alpha, alfa0 = alfa0)
}

# ---------------------------------------------------------------------------
# The integrated-slab step (src/block_integrated_slab.h): each unit's
# inclusion and alpha with beta integrated out, in the scalar loops of the
# rules at the top.

# dif = ybar1 - ybar0 of unit g, each group's sum from 0 in increasing t;
# V = S_g f / lambda_g and V^-1 = S_g^-1 lambda_g / f.
refGroupDifference <- function(data, g) {
  K <- data$K
  T <- data$T
  nT <- as.double(T)
  y0 <- matrix(data$Y0, data$G, K * T)
  y1 <- matrix(data$Y1, data$G, K * T)
  s0 <- s1 <- numeric(K)
  for (t in seq_len(T)) {
    s0 <- s0 + y0[g, data$offsets + t]
    s1 <- s1 + y1[g, data$offsets + t]
  }
  s1 / nT - s0 / nT
}

refDifferenceCovariance <- function(data, stack, g) {
  nT <- as.double(data$T)
  spread <- data$lambda[g] / (1 / nT + 1 / nT)
  Sg <- refUnitBlock(stack, g, data$K)
  list(V = Sg / spread, inverse = refMatInv(Sg) * spread)
}

# log N(x; 0, M) + K log(2 pi) / 2, from M and its inverse P.
refZeroMeanLogDensity <- function(x, M, P = refMatInv(M)) {
  K <- length(x)
  L <- refChol(M)
  logDet <- 0
  for (i in seq_len(K)) logDet <- logDet + log(L[i, i])
  logDet <- 2 * logDet
  Px <- refMatVec(P, x)
  quad <- 0
  for (i in seq_len(K)) quad <- quad + x[i] * Px[i]
  -0.5 * (logDet + quad)
}

# alpha of every unit given S: per unit one uniform for the slab and, in the
# slab, K normals, from R's generator or, given `variates(g)` (a list of
# uniform() and normal() functions), from unit g's own.
refIntegratedSlab <- function(data, S, SigmaAlpha, slabWeight, slabProb,
                              variates = NULL) {
  G <- data$G
  K <- data$K
  stack <- matrix(S, G * K, K)
  slabInv <- refMatInv(SigmaAlpha)
  alpha <- matrix(0, G, K)
  probability <- double(G)
  for (g in seq_len(G)) {
    v <- if (is.null(variates)) list(uniform = function() runif(1, 0, 1),
                                     normal = function() rnorm(1, 0, 1))
         else variates(g)
    dif <- numeric(K)
    Vinv <- matrix(0, K, K)
    L1 <- L0 <- 0
    if (data$T > 0) {
      dif <- refGroupDifference(data, g)
      cv <- refDifferenceCovariance(data, stack, g)
      Vinv <- cv$inverse
      L0 <- refZeroMeanLogDensity(dif, cv$V, Vinv)
      L1 <- refZeroMeanLogDensity(dif, cv$V + SigmaAlpha)
    }
    q <- refSlabProbability(L1, L0, slabProb, slabWeight[g])
    probability[g] <- q
    if (!isTRUE(q > v$uniform())) next
    z <- numeric(K)
    for (k in seq_len(K)) z[k] <- v$normal()
    cov <- refMatInv(slabInv + Vinv)
    mu <- refMatVec(refMatMul(cov, Vinv), dif)
    alpha[g, ] <- mu + refMatVec(refChol(cov), z)
  }
  list(alpha = alpha, probability = probability)
}

# The shift variant's alfa0 and alpha of every unit given S, with beta
# integrated out (src/block_integrated_shift_slab.h): per unit one uniform
# for the slab, one normal for alfa0 given the choice, and in the slab K
# normals for alpha given alfa0, from R's generator or from `variates(g)`
# (refIntegratedSlab()).
refIntegratedShiftSlab <- function(data, S, SigmaAlpha, slabWeight, slabProb,
                                   variates = NULL) {
  G <- data$G
  K <- data$K
  stack <- matrix(S, G * K, K)
  slabInv <- refMatInv(SigmaAlpha)
  alpha <- matrix(0, G, K)
  alfa0 <- double(G)
  probability <- double(G)
  for (g in seq_len(G)) {
    v <- if (is.null(variates)) list(uniform = function() runif(1, 0, 1),
                                     normal = function() rnorm(1, 0, 1))
         else variates(g)
    dif <- refGroupDifference(data, g)
    cv <- refDifferenceCovariance(data, stack, g)
    Vinv <- cv$inverse
    spike <- refIntegratedShift(dif, cv$V, Vinv)
    slab <- refIntegratedShift(dif, cv$V + SigmaAlpha)
    q <- refSlabProbability(slab$logIntegral, spike$logIntegral, slabProb,
                            slabWeight[g])
    probability[g] <- q
    inSlab <- isTRUE(q > v$uniform())
    m <- if (inSlab) slab else spike
    alfa0[g] <- if (is.null(variates)) rnorm(1, m$mean, m$sd)
                else m$mean + m$sd * v$normal()
    if (!inSlab) next
    z <- numeric(K)
    for (k in seq_len(K)) z[k] <- v$normal()
    cov <- refMatInv(slabInv + Vinv)
    mu <- refMatVec(refMatMul(cov, Vinv), dif - alfa0[g])
    alpha[g, ] <- mu + refMatVec(refChol(cov), z)
  }
  list(alpha = alpha, alfa0 = alfa0, probability = probability)
}
