# The main job: simulate a data set of 5000 units, fit it, and report what
# the fit found against the truth.
#
#   Rscript --vanilla inst/scripts/main.R [library] [output directory]
#
# The package is loaded from `library` (default .lib); the plot goes to
# `output directory` (default build/demo).

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1L] else ".lib"
out <- if (length(args) >= 2L) args[2L] else file.path("build", "demo")
started <- proc.time()[["elapsed"]]

library(Ostrabin, lib.loc = lib)

G <- 5000
K <- 4
T <- 3
set.seed(20240607)
sim <- simulateOstrabin(G = G, K = K, T = T, propEffect = 0.1,
                        effectSd = 3)
truth <- sim$truth$included
cat(sprintf(paste0("Simulated %d units, K = %d coordinates, T = %d ",
                   "replicates; %d units carry an effect (sd 3 per ",
                   "coordinate, replicate noise sd 1)\n\n"),
            G, K, T, sum(truth)))

# Two chains of 1000 iterations, one per core of a two-core machine, run on
# by 500 at a time until the learned hyperparameters converge: about ten
# seconds of sampling.
cores <- min(2L, parallel::detectCores(), na.rm = TRUE)
fit <- ostrabin(sim$data, iter = 1000, chains = 2, cores = cores,
                progress = TRUE)
cat("\n")
print(fit)

incl <- fit$posterior$inclusion
auc <- function(score, positive) {
  r <- rank(score)
  n1 <- sum(positive)
  n0 <- sum(!positive)
  (sum(r[positive]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
# Expected calibration error: over ten bins of the probability, the
# count-weighted mean gap between the mean probability and the fraction of
# true effects.
calibrationError <- function(p, positive) {
  bin <- cut(p, seq(0, 1, by = 0.1), include.lowest = TRUE)
  gaps <- tapply(seq_along(p), bin, function(i)
    length(i) * abs(mean(p[i]) - mean(positive[i])))
  sum(gaps, na.rm = TRUE) / length(p)
}
sel <- selectUnits(fit, fdr = 0.05)
found <- seq_len(G) %in% sel$index
cat("\nAgainst the truth:\n")
cat(sprintf("  AUC of the inclusion probabilities: %.3f\n", auc(incl, truth)))
cat(sprintf("  calibration error of the inclusion probabilities: %.3f\n",
            calibrationError(incl, truth)))
cat(sprintf("  slab proportion: learned %.3f, true %.3f\n",
            fit$posterior$slabProb, mean(truth)))
cat(sprintf("  selected at Bayesian FDR 0.05: %d true discoveries of %d effects, %d false discoveries\n",
            sum(found & truth), sum(truth), sum(found & !truth)))
cat(sprintf("  realised false discovery proportion %.3f, power %.3f\n",
            sum(found & !truth) / max(1, sum(found)),
            sum(found & truth) / sum(truth)))
cat(sprintf("  sampling took %.1f s; the job so far %.1f s\n", fit$seconds,
            proc.time()[["elapsed"]] - started))

dir.create(out, recursive = TRUE, showWarnings = FALSE)
png <- file.path(out, "ostrabin-demo.png")
grDevices::png(png, width = 1500, height = 1400, res = 120)
graphics::par(mfrow = c(2L, 2L))
plot(fit, truth = truth)
plot(fit, type = "inclusion", truth = truth)
plot(fit, type = "calibration", truth = truth)
plot(fit, type = "roc", truth = truth)
invisible(grDevices::dev.off())
cat(sprintf("Plot written to %s\n", png))
