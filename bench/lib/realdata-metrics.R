# Scores of a ranking and of a selection against the known truth, for
# bench/realdata.R.  A ranking is a numeric vector, higher meaning more
# evidence of an effect; the truth is a logical vector of the same length.

# Area under the ROC curve (Mann-Whitney; a tie between an affected and an
# unaffected unit counts one half).
rankAuc <- function(score, truth) {
  n1 <- sum(truth)
  n0 <- sum(!truth)
  if (!n1 || !n0) return(NA_real_)
  r <- rank(score)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# Realised false discovery proportion of a selection (0 when nothing is
# selected, as in the definition of the FDR).
selectionFdp <- function(selected, truth) {
  n <- sum(selected)
  if (!n) 0 else sum(selected & !truth) / n
}

# Proportion of the affected units that the selection finds.
selectionPower <- function(selected, truth) {
  if (!any(truth)) NA_real_ else sum(selected & truth) / sum(truth)
}

# Power of the largest set of top-ranked units whose realised false
# discovery proportion is at most `fdp`.  The sets are cut between distinct
# scores only: units with equal scores are taken all or none, since the
# ranking cannot tell them apart.
powerAtFdp <- function(score, truth, fdp) {
  if (!any(truth)) return(NA_real_)
  o <- order(score, decreasing = TRUE)
  s <- score[o]
  tp <- cumsum(truth[o])
  n <- seq_along(o)
  # Last position of each run of equal scores.
  cut <- c(s[-1L] != s[-length(s)], TRUE)
  ok <- cut & (n - tp) / n <= fdp + 1e-12
  if (!any(ok)) 0 else max(tp[ok]) / sum(truth)
}

# Benjamini-Hochberg selection at level q from p-values.
bhSelect <- function(p, q = 0.05) stats::p.adjust(p, "BH") <= q

# The functions above on cases small enough to work out by hand; stops on
# any disagreement, so that no figure is reported from a broken metric.
checkMetrics <- function() {
  score <- c(0.9, 0.8, 0.7, 0.6, 0.6)
  truth <- c(TRUE, FALSE, TRUE, FALSE, TRUE)
  # Pairs (affected, unaffected): 0.9 beats both, 0.7 beats 0.6 only, the
  # affected 0.6 loses to 0.8 and ties the other 0.6: 3.5 of 6.
  expected <- list(
    auc = c(rankAuc(score, truth), 3.5 / 6),
    aucPerfect = c(rankAuc(c(3, 2, 1), c(TRUE, TRUE, FALSE)), 1),
    aucReversed = c(rankAuc(c(1, 2, 3), c(TRUE, TRUE, FALSE)), 0),
    fdp = c(selectionFdp(c(TRUE, TRUE, FALSE, FALSE, FALSE), truth), 0.5),
    fdpEmpty = c(selectionFdp(rep(FALSE, 5), truth), 0),
    power = c(selectionPower(c(TRUE, TRUE, FALSE, FALSE, FALSE), truth), 1 / 3),
    # Top 1: FDP 0; top 2: 1/2; top 3: 1/3; top 5 (the tied pair both in):
    # 2/5.  Top 4 splits the tie and is not a cut.
    powerAt034 = c(powerAtFdp(score, truth, 0.34), 2 / 3),
    powerAt030 = c(powerAtFdp(score, truth, 0.30), 1 / 3),
    powerAt040 = c(powerAtFdp(score, truth, 0.40), 1),
    powerAtNone = c(powerAtFdp(c(2, 1), c(FALSE, TRUE), 0), 0),
    bh = c(sum(bhSelect(c(0.01, 0.02, 0.03, 0.5), 0.05)), 3))
  bad <- names(expected)[vapply(expected, function(v)
    !isTRUE(all.equal(v[1L], v[2L])), NA)]
  if (length(bad))
    stop("metric self-check failed: ", paste(bad, collapse = ", "), call. = FALSE)
  invisible(TRUE)
}
