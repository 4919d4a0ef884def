# The same Gibbs blocks written the way an R user would write them: a loop
# over units, base R's solve(), chol() and rWishart(), and a multivariate
# normal log density through chol() and backsolve().  It is the reference
# point "what does the compiled library buy over plain R", so it is written
# plainly, not tuned: per unit it pulls the replicates out of the data
# matrices, forms the full conditional and draws from it.
#
# State: beta, alpha (G x K matrices), alfa0 (G-vector), S (K x K x G array).

# K x T matrix of unit g's replicates (column t is replicate t).
unitReplicates <- function(Y, g, cols) matrix(Y[g, cols], nrow(cols))

# Log densities of the columns of X under N(0, V).
logDensityColumns <- function(X, V) {
  R <- chol(V)
  z <- backsolve(R, X, transpose = TRUE)
  -sum(log(diag(R))) - 0.5 * colSums(z^2) - 0.5 * nrow(X) * log(2 * pi)
}

# A draw from N(mu, V).
drawNormal <- function(mu, V) drop(mu + crossprod(chol(V), rnorm(length(mu))))

plainBeta <- function(d, effect, S, cols) {
  G <- d$G; T <- d$T
  beta <- matrix(0, G, d$K)
  for (g in seq_len(G)) {
    y0 <- unitReplicates(d$Y0, g, cols)
    y1 <- unitReplicates(d$Y1, g, cols)
    s <- rowSums(y0 + (y1 - effect[g, ]))
    beta[g, ] <- drawNormal(s / (2 * T), S[, , g] / (2 * T * d$lambda[g]))
  }
  beta
}

# S_g | rest is inverse-Wishart(priorDf + 2T, priorScale + lambda_g Q_g):
# S_g = W^-1 with W ~ Wishart(df, H^-1).
plainS <- function(d, beta, effect, cols) {
  G <- d$G; K <- d$K
  df <- d$priorDf + 2 * d$T
  S <- array(0, c(K, K, G))
  for (g in seq_len(G)) {
    r0 <- unitReplicates(d$Y0, g, cols) - beta[g, ]
    r1 <- unitReplicates(d$Y1, g, cols) - (beta[g, ] + effect[g, ])
    H <- d$lambda[g] * (tcrossprod(r0) + tcrossprod(r1)) + d$priorScale
    W <- rWishart(1L, df, solve(H))[, , 1L]
    S[, , g] <- solve(W)
  }
  S
}

plainAlfa0 <- function(d, beta, alpha, S, cols) {
  G <- d$G
  alfa0 <- numeric(G)
  for (g in seq_len(G)) {
    P <- solve(S[, , g]) * d$lambda[g]
    e <- unitReplicates(d$Y1, g, cols) - (beta[g, ] + alpha[g, ])
    prec <- d$T * sum(P)
    alfa0[g] <- rnorm(1L, sum(P %*% e) / prec, sqrt(1 / prec))
  }
  alfa0
}

# Spike and slab: the slab probability from the two marginal likelihoods of
# the residuals, then alpha_g from its normal full conditional or zero.
plainAlpha <- function(d, mean, S, cols) {
  G <- d$G; K <- d$K; T <- d$T
  SigmaAlphaInv <- solve(d$SigmaAlpha)
  alpha <- matrix(0, G, K)
  for (g in seq_len(G)) {
    r <- unitReplicates(d$Y1, g, cols) - mean[g, ]
    V0 <- S[, , g] / d$lambda[g]
    z <- sum(logDensityColumns(r, V0 + d$SigmaAlpha)) -
      sum(logDensityColumns(r, V0))
    p <- d$slabProb * d$slabWeight[g]
    q <- stats::plogis(z + log(p / (1 - p)))
    Sinv <- solve(S[, , g])
    C <- solve(SigmaAlphaInv + T * d$lambda[g] * Sinv)
    mu <- C %*% (d$lambda[g] * Sinv %*% rowSums(r))
    if (runif(1L) < q) alpha[g, ] <- drawNormal(mu, C)
  }
  alpha
}

plainSweeper <- function(d, variant) {
  cols <- outer(d$offsets, seq_len(d$T), "+")
  if (variant == "effect") {
    function(s) {
      s$beta <- plainBeta(d, s$alpha, s$S, cols)
      s$S <- plainS(d, s$beta, s$alpha, cols)
      s$alpha <- plainAlpha(d, s$beta, s$S, cols)
      s
    }
  } else {
    function(s) {
      effect <- s$alpha + s$alfa0
      s$beta <- plainBeta(d, effect, s$S, cols)
      s$S <- plainS(d, s$beta, effect, cols)
      s$alfa0 <- plainAlfa0(d, s$beta, s$alpha, s$S, cols)
      s$alpha <- plainAlpha(d, s$beta + s$alfa0, s$S, cols)
      s
    }
  }
}

plainStart <- function(d) {
  s <- startState(d)
  list(beta = s$beta, alpha = s$alpha, alfa0 = s$alfa0,
       S = array(diag(d$K), c(d$K, d$K, d$G)))
}

runPlainSweeps <- function(engine, grid, limits) {
  rows <- list()
  for (variant in grid$variants) for (K in grid$K) for (T in grid$T) {
    previous <- NULL
    for (G in sort(grid$G)) {
      p <- planCell(previous, G, limits)
      if (!p$run) {
        rows[[length(rows) + 1L]] <- benchRow(engine, "sweep", variant, G, K,
          T, previous$perUnitSeconds * 1e6, "estimated", note = p$note)
        next
      }
      rows[[length(rows) + 1L]] <- guarded({
        d <- benchData(G, K, T, variant)
        sweep <- plainSweeper(d, variant)
        state <- plainStart(d)
        set.seed(2)
        m <- measure(function() state <<- sweep(state), limits$cellSeconds,
                     minReps = 1L, maxReps = 5L)
        previous <- list(G = G, perUnitSeconds = m$seconds / G,
                         perUnitBytes = m$peakBytes / G)
        benchRow(engine, "sweep", variant, G, K, T, m$seconds / G * 1e6,
                 reps = m$reps, peakBytes = m$peakBytes, seconds = m$seconds,
                 note = sprintf("data %s", dataDigest(d)))
      }, function(msg) benchRow(engine, "sweep", variant, G, K, T, NA,
                                "failed", note = msg))
      say("%s sweep %s G=%d K=%d T=%d done", engine, variant, G, K, T)
    }
  }
  bindRows(rows)
}
