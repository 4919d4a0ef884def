# The two estimates of each unit's inclusion probability side by side: the
# mean of the inclusion indicators and the mean of the slab probabilities
# the alpha step computes (its conditional probability of inclusion), on
# data simulated from the model.  Per data set: AUC against the true
# inclusion, expected calibration error (10 equal-width bins), the Brier
# score, the realised false discovery proportion and the number selected at
# Bayesian FDR 0.05, and how many null units are tied at exactly 0.
#   R_LIBS=.lib Rscript bench/inclusion-estimates.R [seeds] [G]
args <- commandArgs(TRUE)
seeds <- if (length(args) >= 1) seq_len(as.integer(args[1])) else 1:4
G <- if (length(args) >= 2) as.integer(args[2]) else 2000L
suppressPackageStartupMessages(library(Ostrabin))

auc <- function(score, truth) {
  r <- rank(score)
  n1 <- sum(truth)
  n0 <- sum(!truth)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
ece <- function(p, truth, bins = 10) {
  b <- cut(p, seq(0, 1, length.out = bins + 1), include.lowest = TRUE)
  sum(tapply(seq_along(p), b, function(i)
    if (length(i)) length(i) * abs(mean(p[i]) - mean(truth[i])) else 0),
    na.rm = TRUE) / length(p)
}
selected <- function(p, fdr = 0.05) {
  o <- order(-p)
  n <- sum(cumsum(1 - p[o]) / seq_along(p) <= fdr + 1e-12)
  o[seq_len(n)]
}

rows <- list()
for (seed in seeds) for (K in c(1L, 3L)) {
  set.seed(seed)
  sim <- simulateOstrabin(G = G, K = K, T = 4, propEffect = 0.1)
  truth <- as.logical(sim$truth$included)
  fit <- ostrabin(sim, iter = 2000, chains = 4, progress = FALSE)
  for (estimate in c("indicators", "slab probabilities")) {
    p <- if (estimate == "indicators") unname(fit$posterior$inclusion)
         else unname(fit$posterior$inclusionProb)
    s <- selected(p)
    rows[[length(rows) + 1L]] <- data.frame(
      seed = seed, K = K, estimate = estimate, auc = auc(p, truth),
      ece = ece(p, truth), brier = mean((p - truth)^2),
      selected = length(s), fdp = if (length(s)) mean(!truth[s]) else 0,
      nullZeros = sum(p[!truth] == 0))
  }
}
res <- do.call(rbind, rows)
print(res, digits = 4, row.names = FALSE)
cat("\nMeans over seeds:\n")
print(aggregate(cbind(auc, ece, brier, selected, fdp, nullZeros) ~ K + estimate,
                res, mean), digits = 4, row.names = FALSE)

# Monte Carlo error of the two estimates: two fits of the same data from
# other seeds differ by twice the Monte Carlo variance; the root mean square
# of half their difference, over all units and over the nulls, at the default
# length and at a short one; and the null units tied at exactly 0.
cat("\nMonte Carlo error (two fits of each data set):\n")
rows <- list()
for (seed in seeds) for (K in c(1L, 3L)) for (iter in c(200L, 2000L)) {
  set.seed(seed)
  sim <- simulateOstrabin(G = G, K = K, T = 4, propEffect = 0.1)
  truth <- as.logical(sim$truth$included)
  fits <- lapply(1:2, function(i) {
    set.seed(1000 * seed + i)
    ostrabin(sim, iter = iter, chains = 4, progress = FALSE)$posterior
  })
  for (estimate in c("inclusion", "inclusionProb")) {
    a <- unname(fits[[1L]][[estimate]])
    b <- unname(fits[[2L]][[estimate]])
    rows[[length(rows) + 1L]] <- data.frame(
      seed = seed, K = K, iter = iter, estimate = estimate,
      rmsAll = sqrt(mean(((a - b) / 2)^2 * 2)),
      rmsNull = sqrt(mean(((a - b)[!truth] / 2)^2 * 2)),
      nullZeros = sum(a[!truth] == 0))
  }
}
err <- do.call(rbind, rows)
print(aggregate(cbind(rmsAll, rmsNull, nullZeros) ~ K + iter + estimate, err,
                mean), digits = 3, row.names = FALSE)
