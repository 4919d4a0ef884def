# Data-driven defaults: the priors' scales and degrees of freedom and the
# chains' starting values, derived from the data when not given.
#
# The statistics behind them are computed on the data times 2^-e, e =
# dataExponent(data) (scale.R), and scaled back by 2^e or 2^2e, both exactly:
# data that differ by a power of two give the same statistics at unit scale,
# so the defaults scale with the data bit for bit, and squares and fourth
# powers of the data neither overflow nor underflow on the way.  The data are
# scaled a few columns at a time, never copied whole.

# The checks, the defaults, the rounds and the assembly leave temporaries
# as they go: a pass over a few of the data's columns, a hyperparameter
# step's copy of the slab units' effects, a summary of the running sums, a
# round's replaced state.  On data of 16 MB or more they are collected as
# they go, so that they do not pile up to several times the data before R
# collects.  collectTemporaries(data, bytes), after a pass that left
# `bytes` of temporaries, collects the youngest objects once the passes
# since the last collection left an eighth of the data's size.
# collectTemporaries(data), after a whole step, collects the youngest
# objects, and then all of them only if that leaves garbage worth it: the
# heap an eighth of the data or more above where the last full collection
# left it, counting what the run let go of since that may have outlived the
# young collections (releasedBytes()).  A full collection marks every
# object of the session, 0.3 to 0.7 s with Bioconductor's containers
# loaded: a step that leaves no such garbage (a round sent to a worker, a
# result whose state and sums wait in files) does not pay for it.
# collectTemporaries(data, full = TRUE), as a fit or its continuation
# begins, collects everything and so sets the floor anew: what earlier
# fits of the session held is no measure of this one.
collectTemporaries <- function(data, bytes = NULL, full = FALSE) {
  if (!worthCollecting(data)) return(invisible())
  dataBytes <- dataSize(data)
  if (!is.null(bytes)) {
    heapState$pending <- heapState$pending + bytes
    if (heapState$pending >= dataBytes / 8) {
      heapState$pending <- 0
      invisible(gc(verbose = FALSE, full = FALSE))
    }
    return(invisible())
  }
  heapState$pending <- 0
  if (!full) {
    heap <- heapBytes(gc(verbose = FALSE, full = FALSE))
    if (heap + heapState$released - heapState$floor < dataBytes / 8) {
      # The heap may stand below the floor: it was set with more alive.
      heapState$floor <- min(heapState$floor, heap)
      return(invisible())
    }
  }
  heapState$full <- heapState$full + 1
  heapState$released <- 0
  heapState$floor <- heapBytes(gc(verbose = FALSE))
  invisible()
}
heapState <- new.env(parent = emptyenv())
heapState$pending <- 0
heapState$released <- 0
heapState$floor <- 0
heapState$full <- 0

# Bytes of R's heap in use, from gc()'s table (cons cells and vector cells).
heapBytes <- function(table) sum(table[, 2L]) * 2^20

# Objects of `bytes` the run lets go of that may have outlived the young
# collections (a chain's state once it has ended): the next collection
# counts them as garbage that only a full collection frees.
releasedBytes <- function(bytes) {
  heapState$released <- heapState$released + bytes
  invisible()
}

# The bytes of Y0 and Y1 (of G of the data's units), and whether they are
# large enough (16 MB) for a collection to be worth its cost.
dataSize <- function(data, G = data$G) 16 * as.double(G) * data$K * meanReplicates(data)
worthCollecting <- function(data, G = data$G) dataSize(data, G) >= 2^24

# The bytes of `columns` of the data's columns.
columnBytes <- function(data, columns) 8 * as.double(data$G) * columns

# Columns `cols` of Y times 2^-e.
columnsAt <- function(Y, cols, e) {
  timesPowerOfTwo(Y[, cols, drop = FALSE], -e)
}

# G x K matrix of the unit means of the replicates of each coordinate in
# group i (0 for Y0, 1 for Y1), of its matrix times 2^-e.
groupMeans <- function(data, i, e = 0L) {
  g <- groupLayout(data, i)
  out <- matrix(0, data$G, data$K)
  for (k in seq_len(data$K)) {
    out[, k] <- rowMeans(columnsAt(g$Y, g$offsets[k] + seq_len(g$T), e))
    collectTemporaries(data, columnBytes(data, 2 * g$T + 1))
  }
  out
}

# The sum over both groups' replicates of f(columns of replicate t of the
# group, minus the group's unit means): replicate t of Y0, then of Y1, for
# t = 1, 2, ... as far as the larger group goes.
replicateSum <- function(data, e, f) {
  m <- list(groupMeans(data, 0L, e), groupMeans(data, 1L, e))
  total <- 0
  for (t in seq_len(max(data$T0, data$T1)))
    for (i in 0:1) {
      g <- groupLayout(data, i)
      if (t > g$T) next
      total <- total + f(columnsAt(g$Y, g$offsets + t, e) - m[[i + 1L]])
      collectTemporaries(data, columnBytes(data, 3 * data$K))
    }
  total
}

# Symmetric part of M with eigenvalues below `lowest` raised to it.
raiseEigenvalues <- function(M, lowest) {
  M <- (M + t(M)) / 2
  e <- eigen(M, symmetric = TRUE)
  values <- pmax(e$values, lowest)
  out <- e$vectors %*% (values * t(e$vectors))
  (out + t(out)) / 2
}

# The pooled within-unit covariance of one replicate, scaled by lambda so
# that it estimates a common S_g: residuals of every replicate from its
# unit's mean in Y0 and in Y1, G(T0 + T1 - 2) degrees of freedom.  With one
# replicate in each group there are no within-unit residuals; the
# differences Y1 - Y0 (covariance 2 S_g / lambda_g plus that of the
# effects) stand in for them.  Replicates without any spread give the zero
# matrix: nothing to scale by.
pooledCovariance <- function(data) {
  K <- data$K
  e <- dataExponent(data)
  root <- sqrt(data$lambda)
  n <- data$T0 + data$T1
  if (n > 2L) {
    Q <- replicateSum(data, e, function(r) crossprod(r * root))
    V <- Q / (as.double(data$G) * (n - 2L))
  } else {
    d <- (columnsAt(data$Y1, data$offsets1 + 1L, e) -
            columnsAt(data$Y0, data$offsets0 + 1L, e)) * root / sqrt(2)
    V <- if (data$G >= 2L) stats::cov(d) else diag(drop(d)^2, K)
  }
  if (!all(is.finite(V))) return(V)
  top <- max(diag(V), 0)
  if (top <= 0) return(V)
  timesPowerOfTwo(raiseEigenvalues(V, 1e-6 * top), 2L * e)
}

# The covariance that the defaults of SigmaAlpha and init$S are built on:
# the pooled covariance or, when the replicates show no spread at all, the
# prior mean of S_g, priorScale / (priorDf - K - 1) (the factor at least 1,
# as in defaultPriorScale()).
baseCovariance <- function(pooled, priorScale, priorDf, K) {
  if (any(pooled != 0)) pooled else priorScale / max(priorDf - K - 1, 1)
}

# A moment estimate of the covariance of the effects.  The unit mean
# differences d_g = mean(Y1_g) - mean(Y0_g) spread by their sampling noise
# N = mean(1/lambda) V (1/T0 + 1/T1) (V the pooled covariance) plus the
# effects;
# only a fraction slabProb of the units has one, so the covariance of the
# effects is estimated by E = N + max(0, cov(d) - N) / slabProb (the
# positive part in the sense of eigenvalues; adding N keeps it no narrower
# than one unit's noise).
effectCovariance <- function(data, pooled, slabProb) {
  e <- dataExponent(data)
  # 2 / (1/T0 + 1/T1) is T where both groups have T replicates.
  harmonic <- 2 * data$T0 * data$T1 / (data$T0 + data$T1)
  noise <- timesPowerOfTwo(pooled, -2L * e) * (2 * mean(1 / data$lambda) / harmonic)
  if (data$G < 2L) return(timesPowerOfTwo(noise, 2L * e))
  excess <- (stats::cov(meanDifferences(data, e)) - noise) / mean(slabProb)
  if (!all(is.finite(excess)))
    ostrabinError(sprintf(paste0(
      "the prior slab probability slabProb * slabWeight (mean %s) is too small ",
      "to derive SigmaAlpha from: the covariance of the effects, divided by ",
      "it, overflows double precision; give SigmaAlpha"),
      format(mean(slabProb))))
  M <- noise + raiseEigenvalues(excess, 0)
  timesPowerOfTwo((M + t(M)) / 2, 2L * e)
}

# The fixed slab covariance of the per-replicate score is E / T1: every one
# of the T1 replicates of Y1 is scored on its own against SigmaAlpha + S_g /
# lambda_g, so a slab as wide as the effects would be charged for its width
# T1 times over; dividing by T1 charges it about once, and separated units
# with and without an effect far better in simulations.  The joint score
# weighs the evidence as the model does and starts from E itself.
defaultSigmaAlpha <- function(data, pooled, slabProb, score) {
  E <- effectCovariance(data, pooled, slabProb)
  if (score == "joint") E else E / data$T1
}

# When the slab proportion is learned, the slab covariance starts from, and
# its prior is centred on, the moment estimate computed as if only one unit
# in a hundred carried the effects: a slab wider than the effects rather than
# narrower.  With few units in the slab the data pin its covariance down
# poorly, and a prior centred near the noise of a unit's mean difference let
# chains settle on a narrow slab of many null units, which hid the real
# effects (simulations with 2% of units carrying small effects); with many
# units in the slab the data outweigh the wider prior.
sparseSlabProb <- 0.01

# Weakly informative hyperpriors of the learned hyperparameters: a uniform
# Beta(1, 1) for slabProb, and for SigmaAlpha an inverse-Wishart with the
# fewest degrees of freedom that give it a mean, K + 2, and that mean E:
# worth K + 2 units against the hundreds or thousands of units in the slab.
defaultHyperprior <- function(E, K) {
  list(slabProb = c(1, 1), SigmaAlphaDf = K + 2, SigmaAlphaScale = E)
}

meanDifferences <- function(data, e = 0L) {
  groupMeans(data, 1L, e) - groupMeans(data, 0L, e)
}

# Starting values: each unit's mean difference as its effect (in the shift
# variant split into its average over coordinates, alfa0, and the rest), so
# that a chain starts with every unit in the slab.  Units without an effect
# leave it within a few iterations; a chain started at alpha = 0 instead
# has to find every effect from the spike, where beta and S_g absorb part
# of it, and keeps many clear effects there for a long time.
defaultInit <- function(data, variant, pooled) {
  D <- meanDifferences(data)
  alfa0 <- if (variant == "shift") rowMeans(D)
  list(alpha = if (variant == "shift") D - alfa0 else D, alfa0 = alfa0,
       stack = repeatedStack(pooled, data$G))
}

# The (G*K) x K covariance stack of G copies of the K x K matrix M, as
# covarianceStack(array(M, c(K, K, G))) makes it, in one allocation: column
# c of the stack is column c of M once for every unit.
repeatedStack <- function(M, G) {
  K <- nrow(M)
  stack <- matrix(0, G * K, K)
  for (c in seq_len(K)) stack[, c] <- rep(as.double(M[, c]), G)
  stack
}

# Degrees of freedom from how much the units' covariances differ.  The
# within-unit sample variances s2_gk (T0 + T1 - 2 degrees of freedom, effects
# excluded since each group is centred on its own mean) vary across units
# by sampling, 2 E[sigma_gk^4] / df, plus the spread of the true variances.
# Under S_g ~ IW(nu, (nu - K - 1) V) a diagonal entry has squared
# coefficient of variation 2 / (nu - K - 3); solving for nu gives the
# estimate, kept within [K + 2, 1000].  With one replicate in each group
# there is nothing to go on and the weakest proper choice, K + 2, is used.
defaultPriorDf <- function(data) {
  K <- data$K
  n <- data$T0 + data$T1
  if (n <= 2L || data$G < 2L) return(K + 2)
  e <- dataExponent(data)
  root <- sqrt(data$lambda)
  ss <- replicateSum(data, e, function(r) (r * root)^2)
  df <- n - 2
  s2 <- ss / df
  m <- colMeans(s2)
  spread <- (apply(s2, 2L, stats::var) - 2 * m^2 / df) / (1 + 2 / df)
  if (!all(is.finite(c(m, spread)))) return(K + 2)
  cv2 <- sum(spread) / sum(m^2)
  nu <- if (is.finite(cv2) && cv2 > 0) K + 3 + 2 / cv2 else Inf
  # A whole number: the covariance step uses the integer part of
  # priorDf + T0 + T1 degrees of freedom.
  floor(min(max(nu, K + 2), 1000))
}

# Prior scale whose inverse-Wishart prior mean P / (priorDf - K - 1) is the
# pooled covariance (for priorDf > K + 1).
defaultPriorScale <- function(pooled, priorDf, K) {
  if (all(pooled == 0))
    ostrabinError(paste0(
      "the replicates of every unit are identical: without any within-unit ",
      "spread there is nothing to scale the prior of S_g by; give priorScale, ",
      "its K x K scale in the data's units"))
  pooled * max(priorDf - K - 1, 1)
}

