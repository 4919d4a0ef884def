#!/usr/bin/env Rscript
# Groups of different sizes on real data: Rscript bench/group-sizes.R
# [--lib=DIR] [--seed=N] [--threads=N]   (from the repository root)
#
# Efron's prostate data (sda::singh2002, 6033 genes, K = 1): the 50 healthy
# samples as Y0 and the 52 cancer samples as Y1, fitted with every sample
# (T0 = 50, T1 = 52), against the same fit of the data made equal by leaving
# out the last two cancer samples (T0 = T1 = 50), as a fit had to be made
# before the groups could differ; ostrabin()'s defaults, the same seed, one
# after the other in this process.  Reports the fits' seconds and
# iterations, the learned slab proportion, the units selected at Bayesian
# FDR 0.05 and how many the two selections share, and limma's moderated t
# with Benjamini-Hochberg at 0.05 on the same two data sets; writes
# results/group-sizes.md.  sda comes from bench/realdata-setup.sh (or any
# library on R_LIBS).

benchDir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
  normalizePath(dirname(if (is.na(file)) "bench/group-sizes.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
lib <- scriptOption("lib", file.path(dirname(benchDir), ".lib"))
seed <- as.integer(scriptOption("seed", "1"))
threads <- as.integer(scriptOption("threads", "2"))
suppressPackageStartupMessages(library(Ostrabin, lib.loc = lib))
for (p in c("sda", "limma"))
  if (!requireNamespace(p, quietly = TRUE))
    stop("package ", p, " is missing: see bench/realdata-setup.sh", call. = FALSE)
options(ostrabin.threads = threads)

e <- new.env()
utils::data("singh2002", package = "sda", envir = e)
x <- t(e$singh2002$x)
healthy <- which(e$singh2002$y == "healthy")
cancer <- which(e$singh2002$y == "cancer")
rownames(x) <- sprintf("gene%04d", seq_len(nrow(x)))

fitOf <- function(Y1columns, label) {
  d <- ostrabinData(x[, healthy], x[, Y1columns], K = 1)
  say("%s: T0 = %d, T1 = %d", label, d$T0, d$T1)
  set.seed(seed)
  fit <- ostrabin(d, progress = FALSE)
  sel <- selectUnits(fit, 0.05)
  group <- factor(rep(0:1, c(d$T0, d$T1)))
  lim <- limma::eBayes(limma::lmFit(cbind(d$Y0, d$Y1), stats::model.matrix(~ group)))
  limmaHits <- which(stats::p.adjust(lim$p.value[, 2L], "BH") <= 0.05)
  list(label = label, T0 = d$T0, T1 = d$T1, seconds = fit$seconds,
       iter = fit$iter, chains = length(fit$chains),
       slabProb = fit$posterior$slabProb, selected = sel$index,
       inclusion = fit$posterior$inclusion, limma = limmaHits)
}

fits <- list(fitOf(cancer, "every sample"),
             fitOf(cancer[seq_len(length(healthy))], "two cancer samples left out"))

row <- function(f) sprintf("| %s | %d | %d | %.1f | %d x %d | %.4f | %d | %d |",
                           f$label, f$T0, f$T1, f$seconds, f$chains, f$iter,
                           f$slabProb, length(f$selected), length(f$limma))
shared <- length(intersect(fits[[1L]]$selected, fits[[2L]]$selected))
lines <- c(
  "# Groups of different sizes: the prostate data with every sample", "",
  runLine("group-sizes.R", c(sprintf("threads %d", threads), sprintf("seed %d", seed))), "",
  "| data | T0 | T1 | seconds | chains x iterations | slabProb | selected at BFDR 0.05 | limma BH 0.05 |",
  "|---|---|---|---|---|---|---|---|",
  vapply(fits, row, ""), "",
  sprintf(paste0("Selected by both fits: %d; the correlation of the units' inclusion ",
                 "probabilities: %.4f."), shared,
          stats::cor(fits[[1L]]$inclusion, fits[[2L]]$inclusion)))
out <- file.path(benchDir, "results", "group-sizes.md")
writeLines(lines, out)
cat(lines, sep = "\n")
