# Helpers of the simulation study (bench/simstudy.R): the settings, the
# data sets, one run of each method, and the scores of a vector of
# inclusion probabilities against the simulated truth.
#
# Scripts that source this file source common.R (say, timeOnce) and jags.R
# (jagsModelText, jagsData) first and have the package loaded.

# ---- Settings and data sets -------------------------------------------------

# One row per setting.  The full study: the base setting K = 4, T = 3
# crossed with three proportions of effects and two effect sizes, and from
# the base setting at 10% and effectSd 1.5 one coordinate at a time, K = 2
# and 8, T = 2 and 6.  The headline grid: K = 4, T = 3 at 10% of units with
# effect sd 1.5, 2% and 30% with effect sd 2, and the hardest of the full
# grid, 2% with effect sd 1.5.
studySettings <- function(quick = FALSE, grid = "full") {
  if (quick)
    return(data.frame(setting = "quick", G = 200L, K = 2L, T = 3L,
                      propEffect = 0.1, effectSd = 3, noiseSd = 1,
                      stringsAsFactors = FALSE))
  s <- if (grid == "headline") {
    data.frame(propEffect = c(0.1, 0.02, 0.3, 0.02),
               effectSd = c(1.5, 2, 2, 1.5), K = 4L, T = 3L)
  } else {
    base <- expand.grid(propEffect = c(0.02, 0.1, 0.3), effectSd = c(1.5, 3),
                        KEEP.OUT.ATTRS = FALSE)
    base$K <- 4L
    base$T <- 3L
    vary <- data.frame(propEffect = 0.1, effectSd = 1.5,
                       K = c(2L, 8L, 4L, 4L), T = c(3L, 3L, 2L, 6L))
    rbind(base[order(base$effectSd, base$propEffect), ], vary)
  }
  s$G <- 2000L
  s$noiseSd <- 1
  s$setting <- sprintf("K%d T%d p%g sd%g", s$K, s$T, s$propEffect,
                       s$effectSd)
  rownames(s) <- NULL
  s[, c("setting", "G", "K", "T", "propEffect", "effectSd", "noiseSd")]
}

# The seed of data set `rep` of setting number `i`: fixed, so that every
# method (each in a process of its own) regenerates the same data.
dataSeed <- function(i, rep) as.integer(20260400L + 100L * i + rep)

makeData <- function(s, seed) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  simulateOstrabin(G = s$G, K = s$K, T = s$T, variant = "effect",
                   propEffect = s$propEffect, effectSd = s$effectSd,
                   noiseSd = s$noiseSd)
}

# A cheap fingerprint of a data set, reported by every run on it.
simDigest <- function(sim) {
  d <- sim$data
  sprintf("%.12g", sum(d$Y0[, 1L]) + sum(d$Y1[d$G, ]) + sum(sim$truth$included))
}

# The true hyperparameters of a simulated data set in the model's terms:
# S_g ~ IW(sDf, (sDf - K - 1) Sigma0), the slab N(0, effectSd^2 I) and the
# slab proportion the data were drawn with.
trueHyper <- function(sim, propEffect) {
  tr <- sim$truth
  K <- nrow(tr$Sigma0)
  list(SigmaAlpha = tr$SigmaAlpha, slabProb = propEffect,
       priorScale = (tr$sDf - K - 1) * tr$Sigma0, priorDf = tr$sDf)
}

# ---- Diagnostics of two or more chains --------------------------------------

# Potential scale reduction (coda::gelman.diag, point estimate) of one
# scalar traced in every chain; NA when it is not defined (a constant trace).
psrf <- function(traces) {
  traces <- Filter(function(x) length(x) > 3L, traces)
  if (length(traces) < 2L) return(NA_real_)
  n <- min(lengths(traces))
  if (all(vapply(traces, function(x) stats::var(x[seq_len(n)]) == 0, NA)))
    return(NA_real_)
  out <- tryCatch(coda::gelman.diag(coda::mcmc.list(lapply(traces, function(x)
    coda::mcmc(x[seq_len(n)]))), autoburnin = FALSE)$psrf[1L, 1L],
    error = function(e) NA_real_)
  unname(out)
}

# Summaries of per-chain inclusion probabilities (a list of G-vectors) and
# of the per-iteration number of included units (a list of traces).
chainDiagnostics <- function(probs, counts) {
  if (length(probs) < 2L)
    return(list(chainDiffMean = NA_real_, chainDiffMax = NA_real_,
                rhatIncluded = NA_real_, includedFirst = NA_real_,
                includedLast = NA_real_))
  d <- abs(probs[[1L]] - probs[[2L]])
  half <- function(x, which) {
    n <- length(x)
    h <- n %/% 2L
    mean(if (which == 1L) x[seq_len(h)] else x[(h + 1L):n])
  }
  list(chainDiffMean = mean(d), chainDiffMax = max(d),
       rhatIncluded = psrf(counts),
       includedFirst = mean(vapply(counts, half, 0, 1L)),
       includedLast = mean(vapply(counts, half, 0, 2L)))
}

# ---- The methods -------------------------------------------------------------

# Ostrabin with its own defaults for the given score; the inclusion draws
# are kept for the diagnostics of the two chains.
runOstrabin <- function(sim, score, iter, burnin, chains, seed) {
  set.seed(seed)
  fit <- ostrabin(sim$data, variant = "effect", score = score, iter = iter,
                  burnin = burnin, chains = chains, cores = 1L,
                  keep = "inclusion", progress = FALSE)
  probs <- lapply(fit$chains, function(r) colMeans(r$draws$inclusion))
  counts <- lapply(fit$chains, function(r) rowSums(r$draws$inclusion))
  diag <- chainDiagnostics(probs, counts)
  slab <- fit$posterior$slabProb
  if (!is.null(slab)) {
    diag$rhatSlabProb <- psrf(lapply(fit$chains, function(r)
      as.vector(r$draws$slabProb)))
  }
  incl <- unname(fit$posterior$inclusion)
  list(prob = incl, seconds = fit$seconds, compileSeconds = NA_real_,
       slabProb = if (is.null(slab)) fit$settings$slabProb else slab,
       priorDf = fit$settings$priorDf,
       selected05 = nrow(selectUnits(fit, 0.05)),
       selected10 = nrow(selectUnits(fit, 0.10)),
       diag = diag, status = paste(vapply(fit$chains, `[[`, "", "status"),
                                   collapse = "/"))
}

# The starting values of JAGS chain `chain`: beta the unit's Y0 mean,
# Omega_g the inverse of the prior mean of S_g, and for the effects
#   chain 1: every unit in the slab, a_g its mean difference (the start
#            ostrabin() uses);
#   chain 2: in the slab only the units whose mean difference is beyond the
#            90% point of its chi-square(K) null distribution (mean
#            difference as a_g), the others out of it with a_g = 0.
# Starting the two chains from different sets of included units makes
# their disagreement a check of how well the indicators mix.
jagsStart <- function(sim, hyper, chain, seed) {
  d <- sim$data
  G <- d$G; K <- d$K; T <- d$T
  m0 <- m1 <- matrix(0, G, K)
  for (t in seq_len(T)) {
    m0 <- m0 + d$Y0[, d$offsets + t, drop = FALSE]
    m1 <- m1 + d$Y1[, d$offsets + t, drop = FALSE]
  }
  m0 <- m0 / T
  diff <- m1 / T - m0
  S <- hyper$priorScale / (hyper$priorDf - K - 1)
  if (chain == 1L) {
    delta <- rep(1, G)
  } else {
    # Var(mean difference) = 2 S_g / (T lambda_g) under no effect.
    Si <- solve(S)
    q <- rowSums((diff %*% Si) * diff) * d$lambda * T / 2
    delta <- as.numeric(q > stats::qchisq(0.9, K))
  }
  list(beta = m0, Omega = array(rep(solve(S), each = G), c(G, K, K)),
       delta = delta, a = diff * delta,
       .RNG.name = "base::Mersenne-Twister", .RNG.seed = seed)
}

# One JAGS chain of the effect variant with the true hyperparameters:
# compile, `burnin` updates, then `n` monitored iterations of delta.
runJagsChain <- function(sim, hyper, chain, burnin, n, seed) {
  d <- c(unclass(sim$data), hyper)
  model <- NULL
  compile <- timeOnce(function() model <<- rjags::jags.model(
    textConnection(jagsModelText), jagsData(d),
    jagsStart(sim, hyper, chain, seed), n.chains = 1L, n.adapt = 0L,
    quiet = TRUE))
  samples <- NULL
  burn <- timeOnce(function() update(model, burnin, progress.bar = "none"))
  draw <- timeOnce(function() samples <<- rjags::jags.samples(
    model, "delta", n.iter = n, progress.bar = "none"))
  delta <- matrix(samples$delta[, , 1L], d$G)          # G x n
  list(prob = rowMeans(delta), count = colSums(delta), compile = compile,
       seconds = burn + draw)
}

# ---- Scores ------------------------------------------------------------------

# Area under the ROC curve of p against the logical truth y (Mann-Whitney,
# ties counted one half).
auc <- function(p, y) {
  n1 <- sum(y); n0 <- sum(!y)
  if (!n1 || !n0) return(NA_real_)
  r <- rank(p)
  (sum(r[y]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# Expected calibration error over `bins` equal-width bins of p: the
# count-weighted mean over non-empty bins of |mean p - fraction of y|.
ece <- function(p, y, bins = 10L) {
  b <- pmin(floor(p * bins), bins - 1L) + 1L
  n <- tabulate(b, bins)
  mp <- tapply(p, factor(b, seq_len(bins)), mean)
  my <- tapply(as.numeric(y), factor(b, seq_len(bins)), mean)
  keep <- n > 0L
  sum(n[keep] * abs(mp[keep] - my[keep])) / length(p)
}

# Bayesian FDR selection: the largest set of units taken by decreasing p
# whose mean (1 - p) is at most fdr (the rule of selectUnits()).
fdrSelect <- function(p, fdr) {
  o <- order(-p, seq_along(p))
  running <- cumsum(1 - p[o]) / seq_along(p)
  o[seq_len(sum(running <= fdr + 1e-12))]
}

selectionScores <- function(p, y, fdr) {
  s <- fdrSelect(p, fdr)
  tp <- sum(y[s])
  c(selected = length(s),
    fdp = if (length(s)) (length(s) - tp) / length(s) else 0,
    power = if (sum(y)) tp / sum(y) else NA_real_)
}

scoreRow <- function(p, y) {
  a <- selectionScores(p, y, 0.05)
  b <- selectionScores(p, y, 0.10)
  data.frame(auc = auc(p, y), ece = ece(p, y),
             selected05 = a[["selected"]], fdp05 = a[["fdp"]],
             power05 = a[["power"]], selected10 = b[["selected"]],
             fdp10 = b[["fdp"]], power10 = b[["power"]])
}
