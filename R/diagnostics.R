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

# Whether variable j of an iterations x chains x variables array has
# values that the diagnostics leave undefined: missing, infinite, or one
# value throughout (posterior's should_return_NA()).
undefinedVariables <- function(a) {
  apply(a, 3L, function(x)
    anyNA(x) || any(is.infinite(x)) ||
      abs(max(x) - min(x)) < .Machine$double.eps)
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
  lapply(draws, function(d) abs(sweep(d, 2L, centre)))
}

# The R-hat of every variable of an iterations x chains x variables array,
# NA where undefined.
basicRhat <- function(a) {
  n <- dim(a)[1L]
  out <- apply(a, 3L, function(x) {
    B <- n * stats::var(colMeans(x))
    W <- mean(apply(x, 2L, stats::var))
    sqrt((B / W + n - 1) / n)
  })
  out[undefinedVariables(a)] <- NA
  out
}

# The autocovariances at lags 0 to n - 1 of every column of x (n x p), the
# biased estimate (divided by n), as posterior's autocovariance() forms
# them through the fast Fourier transform; zero for a constant column.
autocovariances <- function(x) {
  n <- nrow(x)
  centred <- sweep(x, 2L, colMeans(x))
  padded <- rbind(centred, matrix(0, 2L * stats::nextn(n) - n, ncol(x)))
  ac <- Re(stats::mvfft(Mod(stats::mvfft(padded))^2,
                        inverse = TRUE))[seq_len(n), , drop = FALSE]
  v <- apply(x, 2L, stats::var)
  scale <- ifelse(v == 0, 0, v * (n - 1) / n / ac[1L, ])
  sweep(ac, 2L, scale, `*`)
}

# The effective sample size of every variable of an iterations x chains x
# variables array: the chains' mean autocorrelations summed in pairs of
# lags while a pair's sum stays positive (Geyer's initial positive
# sequence, made monotone, with the last positive even lag added), capped
# at S log10(S); NA where undefined or with fewer than 3 draws per chain.
basicEss <- function(a) {
  n <- dim(a)[1L]
  m <- dim(a)[2L]
  p <- dim(a)[3L]
  out <- rep(NA_real_, p)
  if (n < 3L) return(out)
  undefined <- undefinedVariables(a)
  S <- n * m
  for (j in which(!undefined)) {
    x <- matrix(a[, , j], n, m)
    acov <- rowMeans(autocovariances(x))
    meanVar <- acov[1L] * n / (n - 1)
    varPlus <- meanVar * (n - 1) / n
    if (m > 1L) varPlus <- varPlus + stats::var(colMeans(x))
    rho <- numeric(n)
    rho[1L] <- 1
    even <- 1
    odd <- 1 - (meanVar - acov[2L]) / varPlus
    rho[2L] <- odd
    t <- 0L
    while (t < n - 5L && !is.nan(even + odd) && even + odd > 0) {
      t <- t + 2L
      even <- 1 - (meanVar - acov[t + 1L]) / varPlus
      odd <- 1 - (meanVar - acov[t + 2L]) / varPlus
      if (even + odd >= 0) rho[t + 1:2] <- c(even, odd)
    }
    last <- t
    if (even > 0) rho[last + 1L] <- even
    t <- 0L
    while (t <= last - 4L) {
      t <- t + 2L
      if (rho[t + 1L] + rho[t + 2L] > rho[t - 1L] + rho[t])
        rho[t + 1:2] <- (rho[t - 1L] + rho[t]) / 2
    }
    tau <- -1 + 2 * sum(rho[seq_len(last)]) + rho[last + 1L]
    out[j] <- S / max(tau, 1 / log10(S))
  }
  out
}

# The tail effective sample size: the smaller of those of the indicators
# of the draws at most the 5% and at most the 95% quantile of all draws.
# It is NA where either indicator never changes, as for draws of only two
# values (inclusion indicators), whose distribution has no tails: their
# bulk effective size is that of the indicator itself.
tailEss <- function(draws) {
  p <- ncol(draws[[1L]])
  pooled <- do.call(rbind, draws)
  undefined <- undefinedVariables(array(pooled, c(nrow(pooled), 1L, p)))
  out <- rep(NA_real_, p)
  for (prob in c(0.05, 0.95)) {
    below <- lapply(draws, function(d) d * 0)
    for (j in which(!undefined)) {
      q <- stats::quantile(pooled[, j], prob, names = FALSE)
      for (c in seq_along(draws)) below[[c]][, j] <- draws[[c]][, j] <= q
    }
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
  bulk <- basicRhat(rankNormalized(a))
  tail <- basicRhat(rankNormalized(splitChains(folded(draws))))
  undefined <- undefinedVariables(a)
  rhat <- pmax(bulk, tail, na.rm = TRUE)
  rhat[undefined] <- NA
  essBulk <- basicEss(rankNormalized(a))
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

# The diagnostics of the checked blocks' kept draws (convergence()), as a
# data frame with variable, rhat, essBulk and essTail, and the number of
# kept draws per chain; NULL when no checked block was kept.
fitConvergence <- function(fit) {
  blocks <- checkedBlocks(fit)
  draws <- keptDraws(fit, blocks)
  if (!length(draws)) return(NULL)
  conv <- convergence(draws)
  structure(data.frame(variable = colnames(draws[[1L]]), rhat = conv$rhat,
                       essBulk = conv$essBulk, essTail = conv$essTail,
                       row.names = NULL, stringsAsFactors = FALSE),
            draws = nrow(draws[[1L]]), chains = length(draws))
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
# warning.
warnConvergence <- function(fit) {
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
