# Results of ostrabin(): printing, the per-unit table, convergence
# diagnostics of kept draws and conversion to coda (plots in plots.R, the
# posterior package's formats in posterior.R).

# ---- Kept draws --------------------------------------------------------------

# The kept draws of the chosen blocks as one iterations x variables matrix
# per chain, every chain cut to the length of the shortest one that has
# any draws (chains of an interrupted run may differ in length).
keptDraws <- function(fit, blocks = fit$keep) {
  blocks <- intersect(fit$keep, blocks)
  if (!length(blocks)) return(list())
  chains <- Filter(function(r) !is.null(r$draws) && r$kept > 0L, fit$chains)
  if (!length(chains)) return(list())
  n <- min(vapply(chains, function(r) r$kept, 0L))
  out <- lapply(chains, function(r)
    do.call(cbind, lapply(r$draws[blocks], function(d)
      d[seq_len(n), , drop = FALSE])))
  variables <- unitVariables(colnames(out[[1L]]), drawLabels(fit))
  for (c in seq_along(out)) colnames(out[[c]]) <- variables
  names(out) <- vapply(chains, function(r) paste0("chain", r$chain), "")
  out
}

# The kept draws of `blocks` for conversion to coda or posterior: an error
# when there are none, a warning when chains were cut to the shortest or
# left out for keeping nothing.
requestedDraws <- function(x, blocks) {
  if (!length(x$keep))
    ostrabinError("no draws were kept: fit with keep = c(\"alpha\", ...)")
  blocks <- checkBlocks(blocks, x$keep)
  draws <- keptDraws(x, blocks)
  if (!length(draws))
    ostrabinError("no draws were kept: fit with keep = c(\"alpha\", ...)")
  lengths <- vapply(x$chains, function(r) if (is.null(r$kept)) 0L else r$kept,
                    0L)
  empty <- vapply(x$chains, function(r) r$chain, 0)[lengths == 0L]
  if (length(empty))
    warning(sprintf("%s kept no draws and %s left out",
                    paste(if (length(empty) == 1L) "chain" else "chains",
                          paste(empty, collapse = ", ")),
                    if (length(empty) == 1L) "is" else "are"),
            call. = FALSE)
  if (length(unique(lengths[lengths > 0L])) > 1L)
    warning(sprintf("chains cut to the %d draws that all of them reached",
                    nrow(draws[[1L]])), call. = FALSE)
  draws
}

keptIterations <- function(fit, n) fit$burnin + fit$thin * seq_len(n)

# ---- Bayesian false discovery rate ---------------------------------------------

# The largest set of units, taken by decreasing inclusion probability,
# whose mean local false discovery rate 1 - inclusion is at most fdr.
# Sorted by increasing local fdr, the running mean never decreases, so the
# set is the longest prefix whose running mean stays within fdr.  The
# inclusion probability is the mean slab probability (inclusionProb): on
# data simulated from the model it ranks and calibrates as the mean of the
# indicators does, with a smaller Monte Carlo error and no null units tied
# at 0 (bench/inclusion-estimates.R).
selectUnits <- function(fit, fdr = 0.05) {
  if (!inherits(fit, "ostrabin_fit"))
    ostrabinError("fit must be a fit returned by ostrabin()")
  fdr <- checkFdr(fdr)
  incl <- unname(fit$posterior$inclusionProb)
  if (fit$posterior$n < 1 || !length(incl))
    ostrabinError("the fit has no iterations after burn-in: there is nothing to select from")
  o <- order(-incl, seq_along(incl))
  local <- 1 - incl[o]
  running <- cumsum(local) / seq_along(local)
  n <- sum(running <= fdr + 1e-12)
  take <- o[seq_len(n)]
  out <- data.frame(unit = unitLabels(fit)[take], index = take,
                    inclusion = incl[take], localFdr = local[seq_len(n)],
                    estimatedFdr = running[seq_len(n)],
                    stringsAsFactors = FALSE)
  for (k in seq_len(fit$K))
    out[[paste0("alpha", k)]] <- unname(fit$posterior$alpha[take, k])
  attr(out, "fdr") <- fdr
  out
}

# ---- Per-variable statistics of the kept draws -------------------------------

# The bytes of kept draws (all chains together) that drawStatistics() takes
# out of the fit at a time: a block of columns of a 320th of the draws'
# size, between 32 kB and 1 MB, so that its working copies (some 120
# times the block, statisticsWorkingCopies) stay under two fifths of the
# draws however many there are, and a block has columns enough for the
# statistics' vector arithmetic to outweigh their calls (measured at 8011
# variables of 200 draws x 2 chains: 1.7 s and a peak of 0.48 times the
# draws in blocks of a 256th, 1.9 s and 0.27 in blocks of a 384th).
statisticsBlockBytes <- function(drawBytes) {
  min(2^20, max(2^15, drawBytes / 320))
}

# The bytes drawStatistics() allocates per byte of a block's draws (the
# pooled, sorted, ranked and folded copies, the indicators of the tails,
# the Fourier transforms of the autocovariances), measured: about 117.
statisticsWorkingCopies <- 120

# The mean, sd, equal-tailed interval (the quantiles `tails`, type 7) of the
# pooled draws of all chains, rank-normalized split R-hat and bulk and tail
# effective sample sizes (convergence()) of every kept variable, in the order of the columns of
# keptDraws(): a data frame, or NULL when no draws were kept.  The chains
# are cut to the shortest, as in keptDraws().  The statistics are those of
# each column alone, so they are computed over blocks of columns of about
# `blockBytes` of draws each: only a block's columns are ever copied out of
# the fit, and the blocks' temporaries (statisticsWorkingCopies times a
# block) are collected whenever they reach a 16th of the draws' size, so
# that the working space stays a fraction of the draws.  They are the
# youngest objects, and a collection of those alone takes little time
# beside a full one.  Each block's draws are sorted once, column by column,
# for the interval and the diagnostics (convergence()).
drawStatistics <- function(fit, tails, blockBytes = NULL, blocks = fit$keep) {
  blocks <- intersect(fit$keep, blocks)
  chains <- Filter(function(r) !is.null(r$draws) && r$kept > 0L, fit$chains)
  if (!length(blocks) || !length(chains)) return(NULL)
  n <- min(vapply(chains, function(r) r$kept, 0L))
  m <- length(chains)
  widths <- vapply(blocks, function(b) ncol(chains[[1L]]$draws[[b]]), 0L)
  p <- sum(widths)
  drawBytes <- 8 * as.double(n) * m * p
  if (is.null(blockBytes)) blockBytes <- statisticsBlockBytes(drawBytes)
  step <- max(1L, as.integer(min(p, floor(blockBytes / (8 * n * m)))))
  variable <- character(p)
  mean <- sd <- lower <- upper <- rhat <- essBulk <- essTail <- rep(NA_real_, p)
  rows <- seq_len(n)
  pending <- 0
  at <- 0L
  labels <- drawLabels(fit)
  for (b in blocks) {
    names <- unitVariables(colnames(chains[[1L]]$draws[[b]]), labels)
    for (start in seq.int(1L, length.out = ceiling(widths[[b]] / step),
                          by = step)) {
      cols <- start:min(widths[[b]], start + step - 1L)
      parts <- lapply(chains, function(r) r$draws[[b]][rows, cols, drop = FALSE])
      pooled <- pooledDraws(parts)
      to <- at + seq_along(cols)
      variable[to] <- names[cols]
      mean[to] <- colMeans(pooled$draws)
      sd[to] <- apply(pooled$draws, 2L, stats::sd)
      q <- sortedQuantiles(pooled$sorted$values, tails)
      lower[to] <- q[1L, ]
      upper[to] <- q[2L, ]
      conv <- convergence(parts, pooled)
      rm(parts, pooled, q)
      rhat[to] <- conv$rhat
      essBulk[to] <- conv$essBulk
      essTail[to] <- conv$essTail
      at <- at + length(cols)
      pending <- pending + statisticsWorkingCopies * 8 * as.double(n) * m *
        length(cols)
      if (pending >= max(2^20, drawBytes / 16)) {
        pending <- 0
        invisible(gc(verbose = FALSE, full = FALSE))
      }
    }
  }
  data.frame(variable = variable, mean = mean, sd = sd, lower = lower,
             upper = upper, rhat = rhat, essBulk = essBulk,
             essTail = essTail, row.names = NULL,
             stringsAsFactors = FALSE)
}

# ---- Print, table, summary ---------------------------------------------------

# "T = 3", or "T0 = 3, T1 = 4" where the groups' replicate counts differ.
replicateCounts <- function(x) {
  T0 <- groupSize(x, 0L)
  T1 <- groupSize(x, 1L)
  if (T0 == T1) sprintf("T = %d", T0)
  else sprintf("T0 = %d, T1 = %d", T0, T1)
}

# Group i's replicates in a fit (one T for both in fits made before groups
# could differ).
groupSize <- function(x, i) {
  if (is.null(x$T0)) x$T else if (i == 0L) x$T0 else x$T1
}

print.ostrabin_fit <- function(x, threshold = 0.5, ...) {
  threshold <- checkThreshold(threshold)
  cat(sprintf("Ostrabin fit, \"%s\" variant: G = %d units, K = %d, %s\n",
              x$variant, x$G, x$K, replicateCounts(x)))
  iters <- vapply(x$chains, function(r) r$iterations, 0L)
  cat(sprintf(paste0("%d chain%s x %d iterations (burn-in %d, thin %d), ",
                     "%s elapsed;\n%s in the summaries\n"),
              x$chainsRequested, if (x$chainsRequested == 1L) "" else "s",
              x$iter, x$burnin, x$thin, formatDuration(x$seconds),
              summarisedIterations(x)))
  if (!is.null(x$extendedFrom))
    cat(sprintf("Extended from %d iterations: the learned hyperparameters %s\n",
                x$extendedFrom, if (hyperparametersMiss(x))
                  "still miss the convergence thresholds at 4 x iter"
                else "now meet the convergence thresholds"))
  status <- chainStatus(x)
  if (any(status != "complete") || length(status) < x$chainsRequested)
    cat(sprintf("Incomplete: chains ran %s of %d iterations (%s)\n",
                paste(iters, collapse = "/"), x$iter,
                paste(status, collapse = "/")))
  incl <- x$posterior$inclusion
  if (x$posterior$n > 0) {
    cat(sprintf("Units with inclusion probability above %s: %d of %d\n",
                format(threshold), sum(incl > threshold), x$G))
    cat(sprintf("Units selected at Bayesian FDR 0.05: %d\n",
                nrow(selectUnits(x, 0.05))))
  }
  if (!is.null(x$posterior$slabProb) && x$posterior$n > 0)
    cat(sprintf("Slab proportion (learned): %.4g (sd %.2g)\n",
                x$posterior$slabProb, x$posterior$slabProbSd))
  if (length(x$keep))
    cat(sprintf("Kept draws: %s%s\n", paste(x$keep, collapse = ", "),
                if (is.null(x$units)) ""
                else sprintf(", for %d unit%s", length(x$units),
                             if (length(x$units) == 1L) "" else "s")))
  if (x$posterior$n > 0)
    cat(convergenceLines(x$convergence), sep = "\n")
  invisible(x)
}

# The iterations after burn-in that the running summaries cover, per chain
# ("500 iterations after burn-in per chain"; "500/320 ..." when the chains
# stopped at different points).  A chain whose process died ran none.
summarisedIterations <- function(x) {
  ran <- Filter(function(r) r$iterations > 0L, x$chains)
  after <- vapply(ran, function(r) max(r$iterations - x$burnin, 0L), 0L)
  if (!length(after)) after <- 0L
  if (length(unique(after)) == 1L) after <- after[1L]
  sprintf("%s iteration%s after burn-in%s", paste(after, collapse = "/"),
          if (identical(after, 1L)) "" else "s",
          if (length(ran) > 1L) " per chain" else "")
}

unitLabels <- function(x) {
  if (is.null(x$unitNames)) seq_len(x$G) else x$unitNames
}

# The labels of the units in the names of kept draws: the unit names where
# every one of them can stand as an index in posterior's variable syntax
# (usableVariableNames()), otherwise the units' numbers.
drawLabels <- function(x) {
  if (usableVariableNames(x$unitNames)) x$unitNames else seq_len(x$G)
}

# Variable names of unit blocks, "alpha[12,1]", "inclusion[12]",
# "S[12,1,2]", with the unit's number replaced by its label: "alpha[geneA,1]".
unitVariables <- function(variables, labels) {
  unit <- grepl("^(alpha|beta|alfa0|inclusion|S)\\[[0-9]+[],]", variables)
  if (!any(unit) || is.numeric(labels)) return(variables)
  v <- variables[unit]
  index <- as.integer(sub("^[^[]+\\[([0-9]+).*$", "\\1", v))
  variables[unit] <- paste0(sub("\\[.*$", "[", v), labels[index],
                            sub("^[^[]+\\[[0-9]+", "", v))
  variables
}

# The name of the kept variable of `block` for units `units` (numbers) and,
# for alpha and beta, coordinate `k`.
unitVariable <- function(x, block, units, k = NULL) {
  labels <- drawLabels(x)[units]
  if (is.null(k)) sprintf("%s[%s]", block, labels)
  else sprintf("%s[%s,%d]", block, labels, k)
}

# ---- The results table --------------------------------------------------------

# Every unit's inclusion probability (the mean over the sweeps after burn-in
# of the slab probability the alpha step computes, with its Monte Carlo
# error), local and Bayesian false discovery rates, whether it is selected at
# `fdr`, and its effect given inclusion with a normal interval of level
# `prob` from the running moments of the sweeps that included it; sorted by
# inclusion, first `n` rows (only the selected with selectedOnly = TRUE).
ostrabinResults <- function(fit, n = Inf, fdr = 0.05, prob = 0.95,
                            sort = TRUE, selectedOnly = FALSE) {
  if (!inherits(fit, "ostrabin_fit"))
    ostrabinError("fit must be a fit returned by ostrabin()")
  n <- checkRowCount(n, "n")
  fdr <- checkFdr(fdr)
  prob <- checkInterval(prob, "prob", "(0, 1)", function(x) x > 0 && x < 1)
  checkFlag(sort, "sort")
  checkFlag(selectedOnly, "selectedOnly")
  table <- resultsTable(fit, fdr, prob)
  if (sort) table <- table[order(-table$inclusion, table$index), ,
                           drop = FALSE]
  if (selectedOnly) table <- table[table$selected, , drop = FALSE]
  table <- utils::head(table, n)
  rownames(table) <- NULL
  table
}

resultsTable <- function(fit, fdr, prob) {
  post <- fit$posterior
  if (post$n < 1)
    ostrabinError("the fit has no iterations after burn-in: there are no results")
  p <- unname(post$inclusionProb)
  o <- order(-p, seq_along(p))
  entering <- numeric(length(p))
  entering[o] <- cumsum(1 - p[o]) / seq_along(p)
  out <- data.frame(unit = unitLabels(fit), index = seq_len(fit$G),
                    inclusion = p, inclusionSe = unname(post$inclusionProbSe),
                    localFdr = 1 - p, fdr = entering,
                    selected = entering <= fdr + 1e-12,
                    stringsAsFactors = FALSE)
  given <- includedMoments(post)
  z <- stats::qnorm((1 + prob) / 2)
  for (k in seq_len(fit$K)) {
    out[[paste0("effect", k)]] <- given$mean[, k]
    out[[paste0("effectLower", k)]] <- given$mean[, k] - z * given$sd[, k]
    out[[paste0("effectUpper", k)]] <- given$mean[, k] + z * given$sd[, k]
  }
  out
}

# Each unit's effect among the sweeps that included it (alpha is 0 in the
# others): mean and standard deviation, G x K, recovered from the running
# means and standard deviations of alpha and of the inclusion indicator.  NA
# where a unit was included in no sweep (mean) or in fewer than two (sd).
includedMoments <- function(post) {
  n <- post$n
  included <- round(unname(post$inclusion) * n)
  sums <- unname(post$alpha) * n
  squares <- if (n > 1) unname(post$alphaSd)^2 * (n - 1) + sums^2 / n
             else sums^2
  mean <- sums / included
  v <- (squares - sums^2 / included) / (included - 1)
  mean[included < 1, ] <- NA
  v[included < 2, ] <- NA
  v[!is.na(v) & v < 0] <- 0
  list(mean = mean, sd = sqrt(v))
}

# The results table of every unit, in unit order.
as.data.frame.ostrabin_fit <- function(x, row.names = NULL, optional = FALSE,
                                       fdr = 0.05, prob = 0.95, ...) {
  row.names <- checkRowNames(row.names, x$G)
  checkFlag(optional, "optional")
  out <- ostrabinResults(x, fdr = fdr, prob = prob, sort = FALSE)
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

# The per-unit table of summary(): the running means and standard
# deviations of the indicators and effects.
unitTable <- function(x) {
  post <- x$posterior
  K <- x$K
  out <- data.frame(unit = unitLabels(x), inclusion = unname(post$inclusion),
                    effectNorm = unname(post$effectNorm),
                    stringsAsFactors = FALSE)
  for (k in seq_len(K)) out[[paste0("alpha", k)]] <- unname(post$alpha[, k])
  for (k in seq_len(K)) out[[paste0("alphaSd", k)]] <- unname(post$alphaSd[, k])
  if (x$variant == "shift") {
    out$alfa0 <- unname(post$alfa0)
    out$alfa0Sd <- unname(post$alfa0Sd)
  }
  out
}

summary.ostrabin_fit <- function(object, prob = 0.95, threshold = 0.5,
                                 fdr = 0.05, ...) {
  fdr <- checkFdr(fdr)
  threshold <- checkThreshold(threshold)
  prob <- checkInterval(prob, "prob", "(0, 1)", function(x) x > 0 && x < 1)
  table <- unitTable(object)
  problems <- character()
  diagnostics <- drawStatistics(object, c((1 - prob) / 2, 1 - (1 - prob) / 2))
  if (!is.null(diagnostics)) {
    if ("alpha" %in% object$keep) {
      for (k in seq_len(object$K)) {
        lo <- hi <- rep(NA_real_, object$G)
        v <- unitVariable(object, "alpha", object$units, k)
        at <- match(v, diagnostics$variable)
        lo[object$units] <- diagnostics$lower[at]
        hi[object$units] <- diagnostics$upper[at]
        table[[paste0("alphaLower", k)]] <- lo
        table[[paste0("alphaUpper", k)]] <- hi
      }
    }
    misses <- missSentences(diagnostics, "kept variables")
    if (length(misses)) problems <- c(problems, paste0(misses, ": run longer"))
  }
  status <- chainStatus(object)
  if (any(status != "complete") || length(status) < object$chainsRequested)
    problems <- c(problems, "the run is incomplete: summaries use the iterations that were completed")
  if (length(problems)) warning(paste(problems, collapse = "; "), call. = FALSE)
  structure(list(variant = object$variant, G = object$G, K = object$K,
                 T0 = groupSize(object, 0L), T1 = groupSize(object, 1L),
                 chains = length(object$chains),
                 iter = object$iter, burnin = object$burnin,
                 thin = object$thin, n = object$posterior$n,
                 summarised = summarisedIterations(object), prob = prob,
                 threshold = threshold,
                 discoveries = sum(table$inclusion > threshold),
                 fdr = fdr,
                 selected = if (object$posterior$n > 0) selectUnits(object, fdr),
                 slabProb = object$posterior$slabProb,
                 table = table, diagnostics = diagnostics,
                 problems = problems),
            class = "summary.ostrabin_fit")
}

print.summary.ostrabin_fit <- function(x, n = 10L, digits = 3L, ...) {
  n <- checkRowCount(n, "n")
  digits <- checkDigits(digits)
  cat(sprintf("Ostrabin fit, \"%s\" variant: G = %d units, K = %d, %s\n",
              x$variant, x$G, x$K, replicateCounts(x)))
  cat(sprintf("%d chain%s, %s in the summaries\n",
              x$chains, if (x$chains == 1L) "" else "s", x$summarised))
  cat(sprintf("Units with inclusion probability above %s: %d of %d\n",
              format(x$threshold), x$discoveries, x$G))
  if (!is.null(x$selected))
    cat(sprintf("Units selected at Bayesian FDR %s: %d (estimated FDR %.3g)\n",
                format(x$fdr), nrow(x$selected),
                if (nrow(x$selected)) x$selected$estimatedFdr[nrow(x$selected)]
                else 0))
  if (!is.null(x$slabProb))
    cat(sprintf("Slab proportion (learned): %.4g\n", x$slabProb))
  cat("\n")
  top <- x$table[order(-x$table$inclusion, -x$table$effectNorm), , drop = FALSE]
  shown <- utils::head(top, n)
  cat(sprintf("Units by inclusion probability (first %d of %d):\n",
              nrow(shown), nrow(top)))
  print(shown, digits = digits, row.names = FALSE)
  if (!is.null(x$diagnostics)) {
    d <- x$diagnostics
    figure <- function(v, f, what) {
      v <- v[!is.na(v)]
      if (length(v)) sprintf(f, what(v)) else "n/a"
    }
    cat(sprintf(paste0("\nKept draws: %d variables; R-hat up to %s, ",
                       "bulk ESS from %s, tail ESS from %s\n"),
                nrow(d), figure(d$rhat, "%.3f", max),
                figure(d$essBulk, "%.0f", min), figure(d$essTail, "%.0f", min)))
  }
  for (p in x$problems) cat("Warning:", p, "\n")
  invisible(x)
}

# ---- coda --------------------------------------------------------------------

as.mcmc.list.ostrabin_fit <- function(x, blocks = x$keep, ...) {
  if (!requireNamespace("coda", quietly = TRUE))
    ostrabinError("as.mcmc.list() needs the coda package")
  draws <- requestedDraws(x, blocks)
  coda::mcmc.list(lapply(draws, coda::mcmc, start = x$burnin + x$thin,
                         thin = x$thin))
}

print.ostrabin_unassembled <- function(x, ...) {
  cat(sprintf(paste0(
    "Ostrabin chains whose draws could not be assembled into a fit (%s):\n",
    "%d chain%s, %s iterations; the draws are in $chains[[c]]$draws\n"),
    x$assemblyError, length(x$chains), if (length(x$chains) == 1L) "" else "s",
    paste(vapply(x$chains, function(r) format(r$iterations), ""),
          collapse = "/")))
  invisible(x)
}
