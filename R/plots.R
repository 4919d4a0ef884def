# Plots of a fit, base graphics only: which units have an effect, how the
# inclusion probabilities are spread, how they rank and calibrate against a
# known truth, and whether the kept draws have converged.

plotTypes <- c("volcano", "inclusion", "calibration", "roc", "trace", "rank",
               "diagnostics")

plot.ostrabin_fit <- function(x, type = "volcano", truth = NULL, fdr = 0.05,
                              variables = NULL, bins = NULL, ...) {
  if (!is.character(type) || length(type) != 1L || !(type %in% plotTypes))
    ostrabinError(sprintf("type must be one of %s, not %s",
                          paste(dQuote(plotTypes, FALSE), collapse = ", "),
                          paste(format(type), collapse = " ")))
  if (!is.null(fdr)) fdr <- checkFdr(fdr)
  if (!is.null(bins)) bins <- checkCount(bins, "bins", 2L)
  dots <- list(...)
  if (type %in% c("volcano", "inclusion", "calibration", "roc")) {
    if (x$posterior$n < 1)
      ostrabinError("the fit has no iterations after burn-in: there is nothing to plot")
    truth <- checkTruth(truth, x$G, needed = type %in% c("calibration", "roc"))
  }
  switch(type,
         volcano = volcanoPlot(x, truth, fdr, dots),
         inclusion = inclusionPlot(x, truth, fdr, bins, dots),
         calibration = calibrationPlot(x, truth, bins, dots),
         roc = rocPlot(x, truth, fdr, dots),
         trace = tracePlot(x, variables, dots),
         rank = rankPlot(x, variables, bins, dots),
         diagnostics = diagnosticsPlot(x, variables, dots))
  invisible(x)
}

checkTruth <- function(truth, G, needed) {
  if (is.null(truth)) {
    if (needed)
      ostrabinError(sprintf(paste0(
        "this plot needs truth: a logical vector of length G = %d, TRUE for ",
        "the units that have an effect"), G))
    return(NULL)
  }
  if (!is.logical(truth) || length(truth) != G || anyNA(truth))
    ostrabinError(sprintf(
      "truth must be a logical vector of length G = %d without NA, not %s of length %d",
      G, describeType(truth), length(truth)))
  unname(as.vector(truth))
}

# ---- Shared pieces -------------------------------------------------------------

colours <- list(none = "grey35", effect = "#1F6FB4", selected = "firebrick",
                line = "grey50")

# A plot frame with the package's labels, which the caller's ... override.
plotFrame <- function(defaults, dots) {
  do.call(graphics::plot, utils::modifyList(defaults, dots))
}

# Which units the Bayesian FDR selection takes (NULL for fdr = NULL), and
# the smallest inclusion probability among them.
selection <- function(x, fdr) {
  if (is.null(fdr)) return(NULL)
  sel <- selectUnits(x, fdr)
  list(taken = seq_len(x$G) %in% sel$index, fdr = fdr, n = nrow(sel),
       cut = if (nrow(sel)) min(sel$inclusion) else NA_real_)
}

selectionLabel <- function(s) {
  sprintf("selected at Bayesian FDR %s (%d)", format(s$fdr), s$n)
}

# Panels for several variables, one above the other, with one legend for
# them all in the bottom margin; `panel(v)` draws one.
stackedPanels <- function(variables, panel, legend, col, lty = 1, pch = NA) {
  old <- graphics::par(mfrow = c(length(variables), 1L),
                       mar = c(4, 4.5, 2, 1), oma = c(2, 0, 0, 0))
  on.exit(graphics::par(old))
  for (v in variables) panel(v)
  bottomLegend(legend, col = col, lty = lty, pch = pch)
}

# Room below the x axis label for a legend of `rows` rows; returns the old
# settings for par().
makeRoomBelow <- function(rows) {
  mar <- graphics::par("mar")
  graphics::par(mar = c(4.6 + 1.25 * rows, max(mar[2L], 4.1), max(mar[3L], 3.1),
                        max(mar[4L], 1.1)))
}

legendBelow <- function(legend, ncol = legendColumns(legend), ...) {
  graphics::legend(x = mean(graphics::par("usr")[1:2]),
                   y = graphics::grconvertY(0.005, "nfc", "user"), legend,
                   xjust = 0.5, yjust = 0, xpd = NA, bty = "n", cex = 0.8,
                   ncol = ncol, ...)
}

legendColumns <- function(legend) if (length(legend) > 2L) 2L else 1L

legendRows <- function(legend) ceiling(length(legend) / legendColumns(legend))

bottomLegend <- function(legend, ...) {
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  draw <- function(cex, ...) graphics::legend("bottom", legend, bty = "n",
                                              lwd = 2, cex = cex, ...)
  # One row when it fits the device's width, else two, in smaller type if
  # even two rows would not fit.
  room <- diff(graphics::par("usr")[1:2])
  if (draw(0.9, horiz = TRUE, plot = FALSE, ...)$rect$w <= room)
    return(invisible(draw(0.9, horiz = TRUE, ...)))
  columns <- ceiling(length(legend) / 2)
  width <- draw(0.9, ncol = columns, plot = FALSE, ...)$rect$w
  draw(max(0.6, min(0.9, 0.9 * room / width)), ncol = columns, ...)
}

# The character expansion, at most `cex` and at least 0.6, at which `text`
# fits the width of the device.
fittedCex <- function(text, cex) {
  width <- graphics::strwidth(text, units = "inches", cex = cex)
  max(0.6, min(cex, cex * 0.95 * graphics::par("din")[1L] / width))
}

chainColours <- function(n) grDevices::hcl.colors(max(n, 2L), "Dark 3")[seq_len(n)]

# The kept draws of `variables` (default: `default` informative ones,
# informativeVariables(), or all with default = Inf), each chain an
# iterations x variables matrix.
chosenDraws <- function(x, variables, default, indicators = TRUE) {
  draws <- keptDraws(x)
  if (!length(draws))
    ostrabinError("no draws were kept: fit with keep = c(\"alpha\", ...) to plot them")
  available <- colnames(draws[[1L]])
  if (is.null(variables))
    variables <- if (is.finite(default))
      informativeVariables(x, draws, default, indicators)
                 else available
  if (!is.character(variables) || !length(variables))
    ostrabinError("variables must be names of kept variables, like \"alpha[1,1]\"")
  bad <- setdiff(variables, available)
  if (length(bad))
    ostrabinError(sprintf("variable %s was not kept", dQuote(bad[1L], FALSE)))
  lapply(draws, function(d) d[, variables, drop = FALSE])
}

# The block and the unit (NA for the hyperparameters) of every column of
# keptDraws(x): within a block the kept units vary fastest.
columnUnits <- function(x) {
  first <- Filter(function(r) !is.null(r$draws) && r$kept > 0L, x$chains)[[1L]]
  widths <- vapply(x$keep, function(b) ncol(first$draws[[b]]), 0L)
  list(block = rep(x$keep, widths),
       unit = unlist(lapply(x$keep, function(b) {
         if (b %in% hyperBlocks) rep(NA_integer_, widths[[b]])
         else x$units[(seq_len(widths[[b]]) - 1L) %% length(x$units) + 1L]
       })))
}

# `n` kept variables that show how the chains mix, rather than the first
# ones, which are mostly units that never leave the spike: one variable
# for each of the units whose inclusion probability is nearest 1/2 (their
# inclusion moves most), alternating with the units selected at Bayesian
# FDR 0.05 of highest inclusion probability; a unit's inclusion indicator
# when kept and `indicators` (its 0/1 draws trace well but tie in ranks),
# else its variable of largest variance.  Only variables that change are
# taken; the learned hyperparameters fill what is left.
informativeVariables <- function(x, draws, n, indicators = TRUE) {
  names <- colnames(draws[[1L]])
  moving <- vapply(seq_along(names), function(j) {
    v <- unlist(lapply(draws, function(d) d[, j]))
    length(v) > 0L && max(v) > min(v)
  }, NA)
  columns <- columnUnits(x)
  unitOf <- columns$unit
  candidates <- unique(unitOf[moving & !is.na(unitOf)])
  q <- if (x$posterior$n > 0) unname(x$posterior$inclusion)[candidates]
       else rep(0.5, length(candidates))
  uncertain <- candidates[order(abs(q - 0.5), candidates)]
  selected <- if (x$posterior$n > 0)
    intersect(selectUnits(x, 0.05)$index, candidates) else integer()
  chosen <- integer()
  for (i in seq_along(candidates)) {
    chosen <- union(chosen, uncertain[i])
    if (i <= length(selected)) chosen <- union(chosen, selected[i])
    if (length(chosen) >= n) break
  }
  chosen <- utils::head(chosen, n)
  byUnit <- vapply(chosen, function(g) {
    cols <- which(unitOf == g & !is.na(unitOf) & moving)
    inclusion <- columns$block[cols] == "inclusion"
    if (indicators && any(inclusion)) return(cols[inclusion][1L])
    if (!all(inclusion)) cols <- cols[!inclusion]
    spread <- vapply(cols, function(j)
      stats::var(unlist(lapply(draws, function(d) d[, j]))), 0)
    cols[which.max(spread)]
  }, 0L)
  hyper <- which(is.na(unitOf) & moving)
  picked <- utils::head(c(byUnit, hyper), n)
  if (!length(picked)) picked <- seq_len(min(n, length(names)))
  names[picked]
}

# ---- Which units have an effect ----------------------------------------------

# Per unit, the posterior mean of alpha_gk given inclusion for the
# coordinate k with the largest absolute value, signed; 0 for units never
# in the slab, whose conditional mean the draws do not estimate.
conditionalEffect <- function(x) {
  q <- unname(x$posterior$inclusion)
  a <- unname(x$posterior$alpha) / q
  a[q == 0, ] <- 0
  a[cbind(seq_along(q), max.col(abs(a), ties.method = "first"))]
}

volcanoPlot <- function(x, truth, fdr, dots) {
  q <- unname(x$posterior$inclusion)
  effect <- conditionalEffect(x)
  s <- selection(x, fdr)
  taken <- if (is.null(s)) rep(FALSE, x$G) else s$taken
  never <- q == 0
  if (is.null(truth)) {
    col <- ifelse(taken, colours$selected, colours$none)
    pch <- rep(16, x$G)
  } else {
    col <- ifelse(truth, colours$effect, colours$none)
    pch <- ifelse(taken, 17, 16)
  }
  pch[never] <- 4
  key <- data.frame(legend = character(), col = character(), pch = numeric(),
                    lty = numeric(), stringsAsFactors = FALSE)
  if (!is.null(truth))
    key <- rbind(key, data.frame(
      legend = c(sprintf("no effect (%d)", sum(!truth)),
                 sprintf("true effect (%d)", sum(truth))),
      col = c(colours$none, colours$effect), pch = 16, lty = 0))
  if (!is.null(s))
    key <- rbind(key, data.frame(
      legend = selectionLabel(s),
      col = if (is.null(truth)) colours$selected else "black",
      pch = if (is.null(truth)) 16 else 17, lty = if (s$n > 0L) 2 else 0))
  if (any(never))
    key <- rbind(key, data.frame(
      legend = sprintf("never in the slab, at 0 (%d)", sum(never)),
      col = colours$none, pch = 4, lty = 0))
  old <- makeRoomBelow(legendRows(key$legend))
  on.exit(graphics::par(old))
  # Units without an effect first, selected units last, on top.
  o <- order(taken, if (is.null(truth)) taken else truth, q)
  plotFrame(list(x = effect[o], y = q[o],
                 col = grDevices::adjustcolor(col[o], 0.35), pch = pch[o],
                 cex = 0.7, ylim = c(0, 1),
                 xlab = expression(paste("posterior mean of ", alpha[gk],
                                         " given inclusion, for the k of largest |mean|")),
                 ylab = "inclusion probability",
                 main = "Which units have an effect"), dots)
  if (!is.null(s) && s$n > 0L)
    graphics::abline(h = s$cut, lty = 2, col = colours$line)
  if (nrow(key))
    legendBelow(key$legend, col = key$col, pch = key$pch, lty = key$lty)
}

# Histogram of the inclusion probabilities, counts on a log scale so that
# the piles at 0 and 1 leave the units in between visible.
inclusionPlot <- function(x, truth, fdr, bins, dots) {
  q <- unname(x$posterior$inclusion)
  if (is.null(bins)) bins <- 20L
  breaks <- seq(0, 1, length.out = bins + 1L)
  countsOf <- function(p) tabulate(findInterval(p, breaks, rightmost.closed = TRUE),
                                   bins)
  all <- countsOf(q)
  s <- selection(x, fdr)
  effectFill <- grDevices::adjustcolor(colours$effect, 0.6)
  legend <- c(sprintf("all units (%d)", x$G),
              if (!is.null(truth)) sprintf("true effects (%d)", sum(truth)),
              if (!is.null(s)) selectionLabel(s))
  old <- makeRoomBelow(legendRows(legend))
  on.exit(graphics::par(old))
  floor <- 0.7
  plotFrame(list(x = NA, xlim = c(0, 1), ylim = c(floor, max(all) * 1.5),
                 log = "y", xaxs = "i", yaxs = "i",
                 xlab = "inclusion probability",
                 ylab = "units (log scale)",
                 main = "Inclusion probabilities"), dots)
  bar <- function(counts, col, border) {
    shown <- counts > 0
    graphics::rect(breaks[-length(breaks)][shown], floor, breaks[-1L][shown],
                   counts[shown], col = col, border = border)
  }
  bar(all, "grey80", "grey40")
  if (!is.null(truth)) bar(countsOf(q[truth]), effectFill, NA)
  if (!is.null(s) && s$n > 0L)
    graphics::abline(v = s$cut, lty = 2, col = colours$selected, lwd = 2)
  legendBelow(legend,
              fill = c("grey80", if (!is.null(truth)) effectFill,
                       if (!is.null(s)) NA),
              border = c("grey40", if (!is.null(truth)) NA,
                         if (!is.null(s)) NA),
              lty = c(0, if (!is.null(truth)) 0, if (!is.null(s)) 2),
              col = c(NA, if (!is.null(truth)) NA,
                      if (!is.null(s)) colours$selected),
              lwd = 2, merge = !is.null(s))
}

# ---- Against a known truth -----------------------------------------------------

calibrationPlot <- function(x, truth, bins, dots) {
  q <- unname(x$posterior$inclusion)
  if (is.null(bins)) bins <- 10L
  breaks <- seq(0, 1, length.out = bins + 1L)
  bin <- findInterval(q, breaks, rightmost.closed = TRUE)
  n <- tabulate(bin, bins)
  hits <- tabulate(bin[truth], bins)
  used <- n > 0
  predicted <- vapply(split(q, factor(bin, seq_len(bins))), mean, 0)[used]
  observed <- hits[used] / n[used]
  # Clopper-Pearson 95% intervals.
  lower <- ifelse(hits == 0, 0, stats::qbeta(0.025, hits, n - hits + 1))[used]
  upper <- ifelse(hits == n, 1, stats::qbeta(0.975, hits + 1, n - hits))[used]
  error <- sum(n[used] * abs(predicted - observed)) / length(q)
  legend <- c(sprintf("observed, 95%% interval (calibration error %.3f)", error), "perfect calibration")
  old <- makeRoomBelow(legendRows(legend))
  graphics::par(mar = graphics::par("mar") + c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  plotFrame(list(x = NA, xlim = c(0, 1), ylim = c(0, 1),
                 xlab = "inclusion probability (mean in the bin)",
                 ylab = "fraction of units with a true effect",
                 main = "Calibration against the truth"), dots)
  graphics::abline(0, 1, lty = 2, col = colours$line)
  graphics::segments(predicted, lower, predicted, upper, col = colours$effect,
                     lwd = 2)
  graphics::points(predicted, observed, pch = 16, col = colours$effect)
  mids <- (breaks[-1L] + breaks[-length(breaks)]) / 2
  graphics::axis(3, at = mids, labels = n, tick = FALSE, line = -1,
                 cex.axis = 0.7, gap.axis = 0)
  graphics::mtext(sprintf("units per bin of width %.2g", 1 / bins), side = 3,
                  line = 1.2, cex = 0.75)
  legendBelow(legend, col = c(colours$effect, colours$line), pch = c(16, NA),
              lty = c(1, 2), lwd = c(2, 1))
}

# Mann-Whitney AUC: the probability that a unit with an effect has the
# higher inclusion probability than one without, ties counting half.
aucOf <- function(score, positive) {
  r <- rank(score)
  n1 <- sum(positive)
  n0 <- sum(!positive)
  (sum(r[positive]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

rocPlot <- function(x, truth, fdr, dots) {
  if (all(truth) || !any(truth))
    ostrabinError("truth must mark some units with and some without an effect for a ROC curve")
  q <- unname(x$posterior$inclusion)
  o <- order(-q)
  # One point per distinct probability: tied units enter together.
  last <- c(diff(q[o]) != 0, TRUE)
  tpr <- c(0, cumsum(truth[o])[last] / sum(truth))
  fpr <- c(0, cumsum(!truth[o])[last] / sum(!truth))
  s <- selection(x, fdr)
  legend <- c(sprintf("inclusion probability (AUC %.3f)", aucOf(q, truth)),
              "chance")
  if (!is.null(s)) {
    tp <- sum(s$taken & truth)
    fp <- sum(s$taken & !truth)
    legend <- c(legend, sprintf("Bayesian FDR %s: %d true, %d false discoveries",
                                format(s$fdr), tp, fp))
  }
  old <- makeRoomBelow(length(legend))
  on.exit(graphics::par(old))
  plotFrame(list(x = NA, xlim = c(0, 1), ylim = c(0, 1), xaxs = "i", yaxs = "i",
                 xlab = "false positive rate (1 - specificity)",
                 ylab = "true positive rate (power)",
                 main = "ROC curve against the truth"), dots)
  graphics::abline(0, 1, lty = 2, col = colours$line)
  graphics::lines(fpr, tpr, col = colours$effect, lwd = 2)
  if (!is.null(s))
    graphics::points(fp / sum(!truth), tp / sum(truth), pch = 17, cex = 1.4,
                     col = colours$selected, xpd = NA)
  legendBelow(legend, ncol = 1L,
              col = c(colours$effect, colours$line, colours$selected)[seq_along(legend)],
              lty = c(1, 2, 0)[seq_along(legend)],
              pch = c(NA, NA, 17)[seq_along(legend)], lwd = 2)
}

# ---- Convergence of the kept draws -----------------------------------------------

tracePlot <- function(x, variables, dots) {
  draws <- chosenDraws(x, variables, 4L)
  its <- keptIterations(x, nrow(draws[[1L]]))
  col <- chainColours(length(draws))
  stackedPanels(colnames(draws[[1L]]), function(v) {
    values <- vapply(draws, function(d) d[, v], numeric(length(its)))
    plotFrame(list(x = range(its), y = range(values), type = "n",
                   xlab = sprintf("iteration (burn-in %d, thin %d)",
                                  x$burnin, x$thin),
                   ylab = "draw", main = sprintf("Trace of %s", v)), dots)
    graphics::matlines(its, values, lty = 1, col = col)
  }, legend = chainLabels(draws), col = col)
}

chainLabels <- function(draws) sub("^chain", "chain ", names(draws))

# Rank histograms: the draws of all chains ranked together; chains that
# sample the same distribution each spread evenly over the ranks.
rankPlot <- function(x, variables, bins, dots) {
  draws <- chosenDraws(x, variables, 4L, indicators = FALSE)
  n <- nrow(draws[[1L]])
  m <- length(draws)
  if (is.null(bins)) bins <- min(20L, n)
  breaks <- seq(0.5, n * m + 0.5, length.out = bins + 1L)
  col <- chainColours(m)
  stackedPanels(colnames(draws[[1L]]), function(v) {
    ranks <- matrix(rank(vapply(draws, function(d) d[, v], numeric(n))), n, m)
    counts <- apply(ranks, 2L, function(r)
      tabulate(findInterval(r, breaks, rightmost.closed = TRUE), bins))
    counts <- matrix(counts, bins, m)
    plotFrame(list(x = range(breaks), y = c(0, max(counts, n / bins) * 1.15),
                   type = "n", xaxs = "i", yaxs = "i",
                   xlab = sprintf("rank among the %d draws of all chains", n * m),
                   ylab = "draws per bin",
                   main = sprintf("Rank histogram of %s", v)), dots)
    graphics::abline(h = n / bins, lty = 2, col = colours$line)
    for (c in seq_len(m))
      graphics::lines(breaks, c(counts[, c], counts[bins, c]), type = "s",
                      col = col[c], lwd = 2)
  }, legend = c(chainLabels(draws), "uniform"),
  col = c(col, colours$line), lty = c(rep(1, m), 2))
}

# Rank-normalized R-hat and bulk and tail effective sample sizes of the
# kept variables against the package's thresholds (convergenceThresholds),
# the `most` furthest from them when there are more.
diagnosticsPlot <- function(x, variables, dots, most = 40L) {
  draws <- chosenDraws(x, variables, Inf)
  if (nrow(draws[[1L]]) < 4L)
    ostrabinError("R-hat and effective sample size need at least 4 kept draws per chain")
  conv <- convergence(draws)
  live <- !is.na(conv$rhat)
  if (!any(live))
    ostrabinError("every chosen variable kept one value throughout: there is nothing to diagnose")
  t <- convergenceThresholds
  ess <- pmin(conv$essBulk, conv$essTail, na.rm = TRUE)
  # The most doubtful first: the larger of R-hat's and the effective size's
  # distance from its threshold, each in units of the threshold.
  doubt <- pmax((conv$rhat - 1) / (t$rhat - 1), t$ess / ess, na.rm = TRUE)
  o <- order(doubt, decreasing = TRUE)
  o <- rev(utils::head(o[live[o]], most))  # the worst at the top
  labels <- colnames(draws[[1L]])[o]
  y <- seq_along(o)
  old <- graphics::par(mfrow = c(1L, 2L), oma = c(2.5, 0, 2, 0),
                       mar = graphics::par("mar"))
  on.exit(graphics::par(old))
  frame <- function(values, threshold, xlab, main, log, left) {
    graphics::par(mar = c(4.5, left, 2.5, 1))
    values <- values[is.finite(values)]
    plotFrame(list(x = NA, type = "n", yaxt = "n",
                   ylim = c(0.5, length(y) + 0.5), yaxs = "i", log = log,
                   xlim = range(values, threshold),
                   xlab = xlab, ylab = "", main = main), dots)
    graphics::abline(h = y, col = "grey92")
    graphics::abline(v = threshold, lty = 2, col = colours$line)
  }
  marks <- function(values, beyond, pch)
    graphics::points(values, y, pch = pch,
                     col = ifelse(beyond & !is.na(beyond), colours$selected, "grey20"))
  rhat <- conv$rhat[o]
  bulk <- conv$essBulk[o]
  tail <- conv$essTail[o]
  # An infinite R-hat (chains stuck at different values) is drawn at the
  # right edge.
  shown <- pmin(rhat, max(rhat[is.finite(rhat)], t$rhat) * 1.02)
  frame(shown, t$rhat, "rank-normalized split", "R-hat", "",
        0.42 * max(nchar(labels)) + 1.5)
  marks(shown, rhat > t$rhat, 16)
  graphics::axis(2, at = y, labels = labels, las = 1, cex.axis = 0.75,
                 tick = FALSE, line = -0.5)
  frame(c(bulk, tail), t$ess, "all chains, log scale",
        "Effective sample size", "x", 1)
  marks(bulk, bulk < t$ess, 16)
  marks(tail, tail < t$ess, 1)
  title <- paste0(
    if (length(o) < sum(live))
      sprintf("The %d of %d kept variables furthest from the thresholds",
              length(o), sum(live))
    else sprintf("%d kept variable%s", length(o), if (length(o) == 1L) "" else "s"),
    if (any(!live)) sprintf(" (%d that kept one value throughout left out)",
                            sum(!live)))
  graphics::mtext(title, side = 3, outer = TRUE, line = 0.5,
                  cex = fittedCex(title, 1))
  bottomLegend(c("R-hat, bulk ESS", "tail ESS",
                 sprintf("beyond: R-hat %d, bulk %d, tail %d",
                         sum(rhat > t$rhat, na.rm = TRUE),
                         sum(bulk < t$ess, na.rm = TRUE),
                         sum(tail < t$ess, na.rm = TRUE))),
               col = c("grey20", "grey20", colours$selected), pch = c(16, 1, 16),
               lty = 0)
}
