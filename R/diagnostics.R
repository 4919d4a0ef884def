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

# Every statistic is computed for all columns of a block at once, and each
# column's figures depend on that column alone (the same bits in any
# block).  The draws are sorted once per column: the sort gives the ranks
# of the bulk R-hat and effective size, the quantiles of the summary's
# interval and of the tail effective size, and the median that the folded
# draws are measured from.

# The row numbers, in the pooled draws of m chains of n draws each (the
# chains' matrices bound one under the other), of the 2m half chains of
# floor(n / 2) draws, chain by chain and first half first (an odd n drops
# every chain's middle draw).  For an even n they are all rows in order.
splitRows <- function(n, m) {
  half <- n %/% 2L
  within <- c(seq_len(half), n - half + seq_len(half))
  rep((seq_len(m) - 1L) * n, each = 2L * half) + within
}

# The columns of x sorted, each on its own (missing values last), and the
# order that sorts them: `values` (a matrix like x) and `order`, the
# positions in x of the sorted values.
sortedColumns <- function(x) {
  S <- nrow(x)
  o <- order(rep(seq_len(ncol(x)), each = S), x, method = "radix")
  values <- x[o]
  dim(values) <- dim(x)
  list(values = values, order = o)
}

# The normal scores of the ranks of every column's values among all its
# values (sortedColumns(); no missing values), ties given their average
# rank: qnorm((r - 3 / 8) / (S - 2 * 3 / 8 + 1)) of the rank r among S, as
# posterior's z_scale() with rank(ties.method = "average").  Untied values
# take the scores of their positions, the same for every column; only the
# runs of ties get scores of their own.
normalScores <- function(sorted) {
  v <- sorted$values
  S <- nrow(v)
  N <- length(v)
  score <- function(r) stats::qnorm((r - 3 / 8) / (S - 2 * 3 / 8 + 1))
  z <- rep.int(score(seq_len(S)), ncol(v))
  tie <- which(v[seq.int(2L, length.out = N - 1L)] == v[seq_len(N - 1L)])
  tie <- tie[tie %% S != 0L]          # within a column
  if (length(tie)) {
    linked <- logical(N)
    linked[tie] <- TRUE
    tied <- linked
    tied[tie + 1L] <- TRUE
    members <- which(tied)
    opens <- !c(FALSE, linked)[members]   # no tie with the value before
    closes <- !linked[members]            # no tie with the value after
    run <- cumsum(opens)
    position <- (members - 1L) %% S + 1L
    z[members] <- score((position[opens][run] + position[closes][run]) / 2)
  }
  out <- numeric(N)
  out[sorted$order] <- z
  dim(out) <- dim(v)
  out
}

# Whether each column of x, sorted (sortedColumns()), has values that the
# diagnostics leave undefined: missing, infinite, or one value throughout
# (posterior's should_return_NA()).
undefinedColumns <- function(x, sorted) {
  spread <- columnSpread(sorted)
  .colSums(!is.finite(x), nrow(x), ncol(x)) > 0 | is.na(spread) |
    spread < .Machine$double.eps
}

# The largest value of every column less its smallest, NA for a column
# with missing values (sortedColumns() puts them last).
columnSpread <- function(sorted) {
  v <- sorted$values
  v[nrow(v), ] - v[1L, ]
}

# The quantiles `probs` (in [0, 1]) of every column of a matrix whose
# columns are sorted, type 7, as stats::quantile(x[, j], probs, names =
# FALSE, type = 7) gives them, by the same interpolation: a length(probs) x
# ncol(v) matrix.
sortedQuantiles <- function(v, probs) {
  if (anyNA(v)) stop("missing values and NaN's not allowed if 'na.rm' is FALSE")
  n <- nrow(v)
  index <- 1 + max(n - 1, 0) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  qs <- v[lo, , drop = FALSE]
  above <- v[hi, , drop = FALSE]
  h <- matrix(index - lo, length(probs), ncol(v))
  i <- which(h > 0 & above != qs)
  qs[i] <- (1 - h[i]) * qs[i] + h[i] * above[i]
  qs
}

# The median of every column of a matrix whose columns are sorted, as
# stats::median() gives it.
sortedMedians <- function(v) {
  n <- nrow(v)
  half <- (n + 1L) %/% 2L
  if (n %% 2L == 1L) return(v[half, ])
  vapply(seq_len(ncol(v)), function(j) mean(v[half + 0:1, j]), 0)
}

# The chain means (chains x variables) and variances of an iterations x
# chains x variables array.
chainMoments <- function(a) {
  n <- dim(a)[1L]
  cols <- dim(a)[2L] * dim(a)[3L]
  means <- .colMeans(a, n, cols)
  vars <- .colSums((a - rep(means, each = n))^2, n, cols) / (n - 1)
  dim(means) <- dim(vars) <- dim(a)[2:3]
  list(means = means, vars = vars)
}

# The variance of each column of x (rows: chains), as var() gives it.
columnVars <- function(x) {
  n <- nrow(x)
  .colSums((x - rep(.colMeans(x, n, ncol(x)), each = n))^2, n, ncol(x)) / (n - 1)
}

# The R-hat of every variable of an iterations x chains x variables array,
# NA where `undefined`.
basicRhat <- function(a, undefined) {
  n <- dim(a)[1L]
  m <- chainMoments(a)
  B <- n * columnVars(m$means)
  W <- .colMeans(m$vars, nrow(m$vars), ncol(m$vars))
  out <- sqrt((B / W + n - 1) / n)
  out[undefined] <- NA
  out
}

# The chains' mean autocovariances at lags 0 to n - 1 of every variable of
# an iterations x chains x variables array (n x m x q): a lags x variables
# matrix, each chain's the biased estimate (divided by n), formed through
# the fast Fourier transform as posterior's autocovariance() forms them,
# but with less arithmetic and the same figures to rounding: only their
# mean is needed, and the transform is linear.  Two chains of a variable,
# centred and padded with zeros, go through one complex transform Z as its
# real and imaginary parts x and y; the sum of their power spectra is
# |X_k|^2 + |Y_k|^2 = (|Z_k|^2 + |Z_-k|^2) / 2.  Each variable's spectra,
# summed over its chains, take one inverse transform, and its lag 0 is
# scaled to the chains' mean variance (posterior scales each chain's to
# its own).  An odd number of chains has a chain of zeros added.  With the
# chain means (chains x variables), as colMeans() gives them.
meanAutocovariances <- function(a) {
  n <- dim(a)[1L]
  m <- dim(a)[2L]
  q <- dim(a)[3L]
  x <- aperm(a, c(1L, 3L, 2L))
  dim(x) <- c(n * q, m)                            # a column per chain
  means <- .colMeans(x, n, q * m)
  centred <- x - rep(means, each = n)
  rm(x)
  lag0 <- .rowMeans(.colSums(centred^2, n, q * m), q, m) / n
  if (m %% 2L == 1L) centred <- cbind(centred, 0)
  pairs <- ncol(centred) %/% 2L
  L <- 2L * stats::nextn(n)
  odd <- 2L * seq_len(pairs) - 1L
  padded <- matrix(0i, L, q * pairs)
  padded[seq_len(n), ] <- complex(real = centred[, odd], imaginary = centred[, odd + 1L])
  rm(centred)
  spectrum <- stats::mvfft(padded)
  rm(padded)
  power <- .rowSums(Re(spectrum)^2 + Im(spectrum)^2, L * q, pairs)
  dim(power) <- c(L, q)
  rm(spectrum)
  power <- (power + power[c(1L, L:2L), , drop = FALSE]) / 2
  ac <- Re(stats::mvfft(power, inverse = TRUE))[seq_len(n), , drop = FALSE]
  scale <- lag0 / ac[1L, ]
  scale[lag0 == 0] <- 0
  dim(means) <- c(q, m)
  list(acov = ac * rep(scale, each = n), means = t(means))
}

# Geyer's initial positive sequence of every column of rho (lags 0 to
# n - 1 x variables, the chains' mean autocorrelations, n > 5): the sum
# -1 + 2 sum(P) + the even lag of the pair that ends it, where the P are
# the pair sums of lags 2k and 2k + 1 from k = 0 up to the first k >= 1
# whose sum is not positive, or to the last k that lag n - 5 allows, made
# monotone by their running minimum.  As posterior's .ess(), a pair at a
# time for all variables, until every variable's sequence has ended: the
# kept pairs, as rows with zeros beyond a variable's end, sum as sum()
# sums the kept pairs alone.
geyerSums <- function(rho) {
  n <- nrow(rho)
  q <- ncol(rho)
  last <- as.integer(ceiling((n - 5) / 2))
  k <- seq_len(last)
  pairs <- rho[2L * k + 1L, , drop = FALSE] + rho[2L * k + 2L, , drop = FALSE]
  running <- rho[1L, ] + rho[2L, ]
  kept <- list(running)
  alive <- rep(TRUE, q)
  count <- integer(q)   # pairs k >= 1 kept
  for (i in seq_len(last - 1L)) {
    alive <- alive & pairs[i, ] > 0 & !is.na(pairs[i, ])
    if (!any(alive)) break
    count <- count + alive
    running <- pmin(running, pairs[i, ])
    kept[[i + 1L]] <- replace(running, !alive, 0)
  }
  stop <- pmin(count + 1L, last)
  even <- rho[cbind(2L * stop + 1L, seq_len(q))]
  ending <- pairs[cbind(stop, seq_len(q))]
  extra <- pmax(even, 0)
  ends <- !is.na(ending) & ending >= 0
  extra[ends] <- even[ends]
  -1 + 2 * .colSums(do.call(rbind, kept), length(kept), q) + extra
}

# The effective sample size of every variable of an iterations x chains x
# variables array: S / tau, tau Geyer's sum of the autocorrelations
# (geyerSums(); 1 + 2 rho_1 ... ends at lag 1 when the first pair is not
# positive or the chains are too short for a pair), capped at S log10(S);
# NA where `undefined` or with fewer than 3 draws per chain.  As
# posterior's .ess().
basicEss <- function(a, undefined) {
  n <- dim(a)[1L]
  m <- dim(a)[2L]
  p <- dim(a)[3L]
  out <- rep(NA_real_, p)
  if (n < 3L) return(out)
  live <- which(!undefined)
  if (!length(live)) return(out)
  if (length(live) < p) a <- a[, , live, drop = FALSE]
  q <- length(live)
  chains <- meanAutocovariances(a)
  acov <- chains$acov  # lags x variables
  meanVar <- acov[1L, ] * n / (n - 1)
  varPlus <- meanVar * (n - 1) / n
  if (m > 1L) varPlus <- varPlus + columnVars(chains$means)
  rho <- 1 - (rep(meanVar, each = n) - acov) / rep(varPlus, each = n)
  rho[1L, ] <- 1
  S <- n * m
  tau <- -1 + 3 * rho[1L, ]
  if (n > 5L) {
    long <- which(rho[1L, ] + rho[2L, ] > 0)
    if (length(long))
      tau[long] <- geyerSums(rho[, long, drop = FALSE])
  }
  out[live] <- S / pmax(tau, 1 / log10(S))
  out
}

# Whether each of the draws x (N x p) is at most q (a value per column).
indicators <- function(x, q) x <= rep(q, each = nrow(x))

# The pooled draws of every chain in `draws` (a list of equally long
# iterations x variables matrices), the chains one under the other, and
# their columns sorted (sortedColumns()).
pooledDraws <- function(draws) {
  pooled <- if (length(draws) == 1L) draws[[1L]] else do.call(rbind, draws)
  list(draws = pooled, sorted = sortedColumns(pooled))
}

# The rank-normalized split R-hat (the larger of the bulk and the folded
# draws' R-hat) and the bulk and tail effective sample sizes of every
# column of the chains in `draws` (a list of equally long iterations x
# variables matrices), or of the same draws pooled (pooledDraws()).
# Variables that keep one value in every draw of every chain get NA:
# there is nothing to diagnose.  Where only the folded draws keep one value
# (two values, each taken by half the draws), the R-hat is the bulk's,
# where posterior's rhat() gives NA: an indicator that stays 0 in two
# chains and 1 in the other two has R-hat Inf, not NA.  The tail effective
# size is the smaller of those of the indicators of the draws at most the
# 5% and at most the 95% quantile of all draws; it is NA where either
# indicator never changes: for draws of two values (inclusion indicators),
# whenever the larger value is taken in more than 5% of the draws;
# otherwise it is the effective size of the indicator itself, as is the
# bulk effective size.
convergence <- function(draws, pooled = pooledDraws(draws)) {
  n <- nrow(draws[[1L]])
  m <- length(draws)
  p <- ncol(draws[[1L]])
  none <- rep(NA_real_, p)
  if (n < 4L || p == 0L)
    return(list(rhat = none, essBulk = none, essTail = none))
  half <- n %/% 2L
  rows <- splitRows(n, m)
  dims <- c(half, 2L * m, p)
  whole <- rows[length(rows)] == length(rows)   # no middle draw dropped
  split <- if (whole) pooled$draws else pooled$draws[rows, , drop = FALSE]
  sorted <- if (whole) pooled$sorted else sortedColumns(split)
  undefined <- undefinedColumns(split, sorted)
  z <- normalScores(sorted)
  dim(z) <- dims
  bulk <- basicRhat(z, undefined)
  centre <- sortedMedians(pooled$sorted$values)
  far <- abs(split - rep(centre, each = length(rows)))
  farSorted <- sortedColumns(far)
  # Undefined where the normal scores of the folded draws are constant:
  # where every folded draw is the same.
  spread <- columnSpread(farSorted)
  tail <- basicRhat(array(normalScores(farSorted), dims),
                    is.na(spread) | spread == 0)
  rm(far, farSorted)
  rhat <- pmax(bulk, tail, na.rm = TRUE)
  rhat[undefined] <- NA
  # The effective sizes of the bulk and of the two tails' indicators in
  # one pass.
  q <- sortedQuantiles(pooled$sorted$values, c(0.05, 0.95))
  low <- indicators(split, q[1L, ])
  high <- indicators(split, q[2L, ])
  constant <- function(b) .colSums(b, length(rows), p) %in% c(0, length(rows))
  series <- c(z, low, high)   # the indicators as numbers 0 and 1
  rm(z)
  dim(series) <- c(half, 2L * m, 3L * p)
  ess <- basicEss(series, c(undefined, constant(low), constant(high)))
  rm(series, low, high)
  essBulk <- ess[seq_len(p)]
  essBulk[undefined] <- NA
  essTail <- pmin(ess[p + seq_len(p)], ess[2L * p + seq_len(p)])
  essTail[undefinedColumns(pooled$draws, pooled$sorted)] <- NA
  list(rhat = rhat, essBulk = essBulk, essTail = essTail)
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
