# Convergence diagnostics of kept draws: the rank-normalized split R-hat
# and the bulk and tail effective sample sizes of Vehtari, Gelman, Simpson,
# Carpenter and Buerkner (2021), "Rank-normalization, folding, and
# localization: an improved R-hat for assessing convergence of MCMC",
# Bayesian Analysis 16(2), computed as the posterior package computes them
# (its rhat(), ess_bulk() and ess_tail()), so that the package needs
# nothing beyond R; and the check every fit gets when its run ends.

# The one set of thresholds of every diagnostic of the package (print(),
# summary(), the warning after a fit, the diagnostics plot): the posterior
# package's and Stan's convention.
convergenceThresholds <- list(rhat = 1.01, ess = 400)

# ---- The statistics ------------------------------------------------------------

# The chains of `draws` (a list of equally long iterations x variables
# matrices) split into halves: an iterations x chains x variables array of
# 2m chains of floor(n / 2) draws each (an odd n drops its middle draw).
splitChains <- function(draws) {
  n <- nrow(draws[[1L]])
  half <- n %/% 2L
  p <- ncol(draws[[1L]])
  first <- seq_len(half)
  second <- n - half + seq_len(half)
  out <- array(0, c(half, 2L * length(draws), p))
  for (c in seq_along(draws)) {
    out[, 2L * c - 1L, ] <- draws[[c]][first, , drop = FALSE]
    out[, 2L * c, ] <- draws[[c]][second, , drop = FALSE]
  }
  out
}

# Whether each variable of an iterations x chains x variables array has
# values that the diagnostics leave undefined: missing, infinite, or one
# value throughout (posterior's should_return_NA()).
undefinedVariables <- function(a) {
  x <- matrix(a, ncol = dim(a)[3L])
  bad <- colSums(!is.finite(x)) > 0
  spread <- apply(x, 2L, function(v) if (anyNA(v)) NA else max(v) - min(v))
  bad | is.na(spread) | spread < .Machine$double.eps
}

# Every variable's draws replaced by the normal scores of their ranks
# among all draws of all chains, ties given their average rank.
rankNormalized <- function(a) {
  S <- prod(dim(a)[1:2])
  for (j in seq_len(dim(a)[3L]))
    a[, , j] <- stats::qnorm((rank(a[, , j], ties.method = "average") - 3 / 8) /
                               (S - 2 * 3 / 8 + 1))
  a
}

# The chains' draws as their distances from the median of all draws of
# their variable.
folded <- function(draws) {
  centre <- apply(do.call(rbind, draws), 2L, stats::median)
  lapply(draws, function(d) abs(d - rep(centre, each = nrow(d))))
}

# The chain means (chains x variables) and variances of an iterations x
# chains x variables array.
chainMoments <- function(a) {
  n <- dim(a)[1L]
  means <- matrix(colMeans(a), dim(a)[2L], dim(a)[3L])
  centred <- a - rep(means, each = n)
  list(means = means,
       vars = matrix(colSums(centred^2), dim(a)[2L], dim(a)[3L]) / (n - 1))
}

# The variance of each column of x (rows: chains), as var() gives it.
columnVars <- function(x) {
  colSums((x - rep(colMeans(x), each = nrow(x)))^2) / (nrow(x) - 1)
}

# The R-hat of every variable of an iterations x chains x variables array,
# NA where undefined.
basicRhat <- function(a) {
  n <- dim(a)[1L]
  m <- chainMoments(a)
  B <- n * columnVars(m$means)
  W <- colMeans(m$vars)
  out <- sqrt((B / W + n - 1) / n)
  out[undefinedVariables(a)] <- NA
  out
}

# The autocovariances at lags 0 to n - 1 of every column of x (n x p), the
# biased estimate (divided by n), as posterior's autocovariance() forms
# them through the fast Fourier transform; zero for a constant column.
autocovariances <- function(x) {
  n <- nrow(x)
  centred <- x - rep(colMeans(x), each = n)
  padded <- rbind(centred, matrix(0, 2L * stats::nextn(n) - n, ncol(x)))
  ac <- Re(stats::mvfft(Mod(stats::mvfft(padded))^2,
                        inverse = TRUE))[seq_len(n), , drop = FALSE]
  v <- colSums(centred^2) / (n - 1)
  scale <- ifelse(v == 0, 0, v * (n - 1) / n / ac[1L, ])
  ac * rep(scale, each = n)
}

# The effective sample size of every variable of an iterations x chains x
# variables array: the chains' mean autocorrelations summed in pairs of
# lags while a pair's sum stays positive (Geyer's initial positive
# sequence, made monotone, with the even lag of the pair that ends it
# added), capped at S log10(S); NA where undefined or with fewer than 3
# draws per chain.  As posterior's .ess(), for all variables at once: the
# pair sums P_k of lags 2k and 2k + 1 are taken up to the first k >= 1
# whose sum is not positive, or the last k that lag n - 5 allows; their
# running minimum makes them monotone.
basicEss <- function(a) {
  n <- dim(a)[1L]
  m <- dim(a)[2L]
  p <- dim(a)[3L]
  out <- rep(NA_real_, p)
  if (n < 3L) return(out)
  live <- which(!undefinedVariables(a))
  if (!length(live)) return(out)
  a <- a[, , live, drop = FALSE]
  q <- length(live)
  acov <- colMeans(aperm(array(autocovariances(matrix(a, n, m * q)),
                               c(n, m, q)), c(2L, 1L, 3L)))  # lags x variables
  meanVar <- acov[1L, ] * n / (n - 1)
  varPlus <- meanVar * (n - 1) / n
  if (m > 1L) varPlus <- varPlus + columnVars(chainMoments(a)$means)
  rho <- 1 - (rep(meanVar, each = n) - acov) / rep(varPlus, each = n)
  rho[1L, ] <- 1
  S <- n * m
  last <- if (n > 5L) as.integer(ceiling((n - 5) / 2)) else 0L
  tau <- vapply(seq_len(q), function(j) {
    r <- rho[, j]
    if (r[1L] + r[2L] <= 0 || last == 0L) return(-1 + 3 * r[1L])
    k <- seq_len(last)
    pairs <- r[2L * k + 1L] + r[2L * k + 2L]
    stop <- match(TRUE, !(pairs > 0) | is.na(pairs))
    if (is.na(stop)) stop <- last
    kept <- cummin(c(r[1L] + r[2L], pairs[seq_len(stop - 1L)]))
    even <- r[2L * stop + 1L]
    extra <- if (!is.na(pairs[stop]) && pairs[stop] >= 0) even else max(even, 0)
    -1 + 2 * sum(kept) + extra
  }, 0)
  out[live] <- S / pmax(tau, 1 / log10(S))
  out
}

# The tail effective sample size: the smaller of those of the indicators
# of the draws at most the 5% and at most the 95% quantile of all draws.
# It is NA where either indicator never changes: for draws of two values
# (inclusion indicators), whenever the larger value is taken in more than
# 5% of the draws; otherwise it is the effective size of the indicator
# itself, as is the bulk effective size.
tailEss <- function(draws) {
  p <- ncol(draws[[1L]])
  pooled <- do.call(rbind, draws)
  undefined <- undefinedVariables(array(pooled, c(nrow(pooled), 1L, p)))
  out <- rep(NA_real_, p)
  for (prob in c(0.05, 0.95)) {
    q <- rep(columnQuantiles(pooled, prob)[1L, ], each = nrow(draws[[1L]]))
    below <- lapply(draws, function(d) (d <= q) + 0)
    e <- basicEss(splitChains(below))
    e[undefined] <- NA
    out <- if (prob == 0.05) e else pmin(out, e)
  }
  out
}

# The rank-normalized split R-hat (the larger of the bulk and the folded
# draws' R-hat) and the bulk and tail effective sample sizes of every
# column of the chains in `draws` (a list of equally long iterations x
# variables matrices).  Variables that keep one value in every draw of
# every chain get NA: there is nothing to diagnose.  Where only the folded
# draws keep one value (two values, each taken by half the draws), the
# R-hat is the bulk's, where posterior's rhat() gives NA: an indicator
# that stays 0 in two chains and 1 in the other two has R-hat Inf, not NA.
convergence <- function(draws) {
  p <- ncol(draws[[1L]])
  none <- rep(NA_real_, p)
  if (nrow(draws[[1L]]) < 4L || p == 0L)
    return(list(rhat = none, essBulk = none, essTail = none))
  a <- splitChains(draws)
  z <- rankNormalized(a)
  bulk <- basicRhat(z)
  tail <- basicRhat(rankNormalized(splitChains(folded(draws))))
  undefined <- undefinedVariables(a)
  rhat <- pmax(bulk, tail, na.rm = TRUE)
  rhat[undefined] <- NA
  essBulk <- basicEss(z)
  essBulk[undefined] <- NA
  list(rhat = rhat, essBulk = essBulk, essTail = tailEss(draws))
}

# ---- Which variables miss the thresholds ------------------------------------------

# Per diagnostic (R-hat, bulk and tail effective size), how many of the
# variables in d (a data frame with variable, rhat, essBulk, essTail) miss
# its threshold and the worst of them: a list of problems, each with the
# count, the worst value and its variable; NULL entries for none.
thresholdMisses <- function(d) {
  miss <- function(values, beyond, worst) {
    bad <- which(beyond(values))
    if (!length(bad)) return(NULL)
    at <- bad[worst(values[bad])]
    list(count = length(bad), value = values[at], variable = d$variable[at])
  }
  t <- convergenceThresholds
  list(rhat = miss(d$rhat, function(v) !is.na(v) & v > t$rhat, which.max),
       essBulk = miss(d$essBulk, function(v) !is.na(v) & v < t$ess, which.min),
       essTail = miss(d$essTail, function(v) !is.na(v) & v < t$ess, which.min))
}

# The misses as sentences, "R-hat above 1.01 for 3 of 52 variables
# (largest 1.06, inclusion[7])"; none when all are within the thresholds.
missSentences <- function(d, what = "variables") {
  m <- thresholdMisses(d)
  t <- convergenceThresholds
  label <- c(rhat = sprintf("R-hat above %s", format(t$rhat)),
             essBulk = sprintf("bulk effective sample size below %s", format(t$ess)),
             essTail = sprintf("tail effective sample size below %s", format(t$ess)))
  worst <- c(rhat = "largest %.3f", essBulk = "smallest %.0f",
             essTail = "smallest %.0f")
  out <- character()
  for (k in names(label))
    if (!is.null(m[[k]]))
      out <- c(out, sprintf("%s for %d of %d %s (%s, %s)", label[[k]],
                            m[[k]]$count, nrow(d), what,
                            sprintf(worst[[k]], m[[k]]$value),
                            m[[k]]$variable))
  out
}

# ---- The check of every fit ---------------------------------------------------------

# The blocks a fit's convergence is checked on: the learned
# hyperparameters and, when kept, the inclusion indicators.
checkedBlocks <- function(fit) intersect(fit$keep, c(hyperBlocks, "inclusion"))

# The diagnostics of the checked blocks' kept draws (convergence(), a block
# of columns at a time as summary() computes them), as a data frame with
# variable, rhat, essBulk and essTail, and the number of kept draws and
# chains; NULL when no checked block was kept.
fitConvergence <- function(fit) {
  blocks <- checkedBlocks(fit)
  stats <- drawStatistics(fit, c(0.025, 0.975), blocks = blocks)
  if (is.null(stats)) return(NULL)
  kept <- vapply(Filter(function(r) !is.null(r$draws) && r$kept > 0L,
                        fit$chains), function(r) r$kept, 0L)
  structure(stats[c("variable", "rhat", "essBulk", "essTail")],
            draws = min(kept), chains = length(kept))
}

# Lines describing a fit's convergence (fitConvergence()) for print(), each
# within 72 characters but for long variable names.
convergenceLines <- function(d) {
  t <- convergenceThresholds
  if (is.null(d))
    return(c("Convergence: not checked; no hyperparameter or inclusion draws kept",
             "  (keep = \"inclusion\", units = ... keeps the units' indicators)"))
  out <- sprintf("Convergence: %d kept variable%s, %d draws x %d chain%s",
                 nrow(d), if (nrow(d) == 1L) "" else "s", attr(d, "draws"),
                 attr(d, "chains"), if (attr(d, "chains") == 1L) "" else "s")
  if (attr(d, "draws") < 4L)
    return(c(out, "  too few kept draws per chain to diagnose (at least 4)"))
  row <- function(label, values, worst, f, beyond, threshold) {
    live <- which(!is.na(values))
    if (!length(live)) return(sprintf("  %-9s n/a", label))
    at <- live[worst(values[live])]
    sprintf("  %-9s %s %s (%s); %d %s %s", label,
            if (identical(worst, which.max)) "largest" else "smallest",
            sprintf(f, values[at]), d$variable[at],
            sum(beyond(values[live])), if (identical(worst, which.max)) "above"
            else "below", format(threshold))
  }
  out <- c(out,
    row("R-hat", d$rhat, which.max, "%.3f", function(v) v > t$rhat, t$rhat),
    row("bulk ESS", d$essBulk, which.min, "%.0f", function(v) v < t$ess, t$ess),
    row("tail ESS", d$essTail, which.min, "%.0f", function(v) v < t$ess, t$ess))
  constant <- sum(is.na(d$rhat))
  if (constant)
    out <- c(out, sprintf("  %d kept one value throughout: not diagnosed",
                          constant))
  c(out, if (length(missSentences(d))) "  run longer: update(fit, iter = ...)"
         else "  all within the thresholds")
}

# Warns, once, when the checked blocks of a complete fit miss a threshold,
# with the figures; returns the fit.  An incomplete fit has had its own
# warning; options(ostrabin.convergenceWarning = FALSE) keeps it quiet.
warnConvergence <- function(fit) {
  if (!optionFlag("ostrabin.convergenceWarning")) return(fit)
  d <- fit$convergence
  complete <- all(chainStatus(fit) == "complete") &&
    length(fit$chains) == fit$chainsRequested
  if (is.null(d) || attr(d, "draws") < 4L || !complete) return(fit)
  misses <- missSentences(d, "checked variables")
  if (length(misses))
    warning(structure(
      class = c("ostrabin_convergence_warning", "warning", "condition"),
      list(message = paste0(
        "the chains may not have converged: ", paste(misses, collapse = "; "),
        ". Run longer (update(fit, iter = ...)) before relying on the results"),
        call = NULL)))
  fit
}
