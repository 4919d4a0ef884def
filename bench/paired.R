# Paired designs: the same T subjects measured in both conditions, with a
# subject effect shared by a subject's two measurements.  Fits the two
# groups as if independent, and the within-subject differences split into
# two groups of sign-flipped halves (Y0 = -d of subjects 1..T/2, Y1 = d of
# subjects T/2+1..T), which the model fits exactly with effect 2 alpha.
# Prints AUC, calibration error, and the false discovery proportion and
# power of the selection at Bayesian FDR 0.05, per subject-effect sd.
#   Rscript bench/paired.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(Ostrabin)

G <- 2000; K <- 2; T <- 6; prop <- 0.1; effectSd <- 1.5
auc <- function(p, truth) {
  r <- rank(p)
  (sum(r[truth]) - sum(truth) * (sum(truth) + 1) / 2) / (sum(truth) * sum(!truth))
}
calibration <- function(p, truth) {
  bin <- findInterval(p, seq(0, 1, 0.1), rightmost.closed = TRUE)
  sum(tapply(seq_along(p), bin, function(i) length(i) * abs(mean(p[i]) - mean(truth[i])))) / length(p)
}
report <- function(fit, truth) {
  p <- fit$posterior$inclusion
  sel <- selectUnits(fit, 0.05)$index
  c(auc = auc(p, truth), calibration = calibration(p, truth),
    fdp = if (length(sel)) mean(!truth[sel]) else 0,
    power = sum(truth[sel]) / sum(truth), selected = length(sel))
}
# Column (k - 1) * T + t holds coordinate k of replicate t.
columns <- function(subjects) as.vector(outer(subjects, (seq_len(K) - 1L) * T, `+`))

rows <- list()
for (subjectSd in c(0, 1, 2)) {
  set.seed(40 + subjectSd)
  truth <- runif(G) < prop
  alpha <- matrix(rnorm(G * K, sd = effectSd), G, K) * truth
  beta <- matrix(rnorm(G * K, sd = 2), G, K)
  subject <- matrix(rnorm(G * K * T, sd = subjectSd), G, K * T)
  mean0 <- beta[, rep(seq_len(K), each = T)]
  Y0 <- mean0 + subject + matrix(rnorm(G * K * T), G, K * T)
  Y1 <- mean0 + alpha[, rep(seq_len(K), each = T)] + subject +
    matrix(rnorm(G * K * T), G, K * T)
  independent <- suppressWarnings(ostrabin(ostrabinData(Y0, Y1, K), iter = 2000,
                                           chains = 2, progress = FALSE, seed = 1))
  d <- Y1 - Y0
  half <- T / 2
  flipped <- ostrabinData(-d[, columns(seq_len(half))],
                          d[, columns(half + seq_len(half))], K)
  differences <- suppressWarnings(ostrabin(flipped, iter = 2000, chains = 2,
                                           progress = FALSE, seed = 1))
  rows[[length(rows) + 1L]] <- rbind(
    cbind(subjectSd = subjectSd, fit = 1, t(report(independent, truth))),
    cbind(subjectSd = subjectSd, fit = 2, t(report(differences, truth))))
}
out <- as.data.frame(do.call(rbind, rows))
out$fit <- c("independent groups", "sign-flipped differences")[out$fit]
print(out, digits = 3, row.names = FALSE)
