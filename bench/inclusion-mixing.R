# The jointly scored effect chain's two effect steps side by side:
# "integrated" (each unit's inclusion and alpha drawn with beta integrated
# out, then beta given them; src/block_integrated_slab.h) and "conditional"
# (alpha given beta), options(ostrabin.effectStep).
#
# Part 1, per setting (simulateOstrabin's defaults at T = 4: 10% effects of
# sd 1.5), one chain of each step in turns on the same data and seed,
# iter sweeps with a quarter burn-in: effective draws per sweep and per
# second of slabProb, of the smallest diagonal entry of SigmaAlpha, and of
# the inclusion indicators of the kept units (a sample of 400) whose
# posterior inclusion lies in [0.1, 0.9] in that chain (their median).
# Part 2: the default fit (4 chains x 2000, half burn-in, no extension) on
# the simulated data at G = 5000, K = 3: slabProb's bulk effective size and
# R-hat (the package's convergence()) with each step.  With --variant=shift,
# the shift variant throughout (simulateOstrabin(variant = "shift")), and
# part 2 on bench/shift-mixing.R's simulated data (G = 1000, K = 4, T = 3).
# With --prostate, part 2 also on Efron's prostate data (sda::singh2002,
# 6033 genes, K = 1: the first 50 of the 52 cancer samples against the 50
# healthy ones, T = 50).
# With --hold=beta, S or both, part 1 holds those blocks at the simulated
# truth through the test hook (block by block from R, so slower), with the
# conditional step only (the integrated step does not read beta): which of
# the units' blocks hold slabProb back.
#
#   Rscript bench/inclusion-mixing.R [--G=5000,50000] [--K=3,4] [--iter=2000]
#                                    [--threads=1] [--hold=beta|S|both]
#                                    [--variant=effect|shift]
#                                    [--no-default-fit] [--only-default-fit]
#                                    [--prostate]
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1L]) else default
}
Gs <- as.numeric(strsplit(opt("G", "5000,50000"), ",")[[1L]])
Ks <- as.integer(strsplit(opt("K", "3,4"), ",")[[1L]])
iter <- as.integer(opt("iter", "2000"))
threads <- as.integer(opt("threads", "1"))
hold <- opt("hold", "none")
variant <- opt("variant", "effect")
suppressPackageStartupMessages(library(Ostrabin))
options(ostrabin.extend = FALSE, ostrabin.convergenceWarning = FALSE)
steps <- c("conditional", "integrated")

essOf <- function(x) posterior::ess_basic(x)
unitEss <- function(inc) {
  rate <- colMeans(inc)
  mixed <- inc[, rate >= 0.1 & rate <= 0.9, drop = FALSE]
  if (!ncol(mixed)) return(NA)
  stats::median(apply(mixed, 2L, essOf))
}

rows <- list()
if (!"--only-default-fit" %in% args) for (G in Gs) for (K in Ks) {
  set.seed(G + K)
  sim <- simulateOstrabin(G = G, K = K, T = 4, variant = variant)
  units <- sort(sample.int(G, min(G, 400L)))
  stack <- Ostrabin:::covarianceStack(sim$truth$S)
  options(ostrabin.blockHook = if (hold != "none") function(block, value, it, chain)
    if (block == "beta" && hold %in% c("beta", "both")) sim$truth$beta
    else if (block == "S" && hold %in% c("S", "both")) stack else value)
  for (step in if (hold == "none") steps else "conditional") {
    options(ostrabin.effectStep = step)
    t0 <- proc.time()[["elapsed"]]
    fit <- ostrabin(sim, variant = variant, iter = iter, burnin = iter %/% 4,
                    chains = 1, threads = threads, units = units,
                    keep = c("slabProb", "SigmaAlpha", "inclusion"),
                    progress = FALSE, seed = 1)
    seconds <- proc.time()[["elapsed"]] - t0
    d <- fit$chains[[1L]]$draws
    n <- nrow(d$slabProb)
    diagonal <- sprintf("SigmaAlpha[%d,%d]", seq_len(K), seq_len(K))
    essP <- essOf(d$slabProb[, 1L])
    essS <- min(apply(d$SigmaAlpha[, diagonal, drop = FALSE], 2L, essOf))
    essI <- unitEss(d$inclusion)
    rows[[length(rows) + 1L]] <- data.frame(
      variant = variant, G = G, K = K, hold = hold, step = step, seconds = seconds,
      slabProb = mean(d$slabProb),
      slabProbPerIter = essP / n, slabProbPerSec = essP / seconds,
      SigmaAlphaPerIter = essS / n, SigmaAlphaPerSec = essS / seconds,
      inclusionPerIter = essI / n, inclusionPerSec = essI / seconds)
    print(rows[[length(rows)]], digits = 3, row.names = FALSE)
  }
}
options(ostrabin.blockHook = NULL)
if (length(rows) && hold == "none") {
  out <- do.call(rbind, rows)
  cat("\nPer setting:\n")
  print(out, digits = 3, row.names = FALSE)
  ratio <- do.call(rbind, lapply(split(out, list(out$G, out$K), drop = TRUE), function(x) {
    a <- x[x$step == "conditional", ]
    b <- x[x$step == "integrated", ]
    data.frame(G = a$G, K = a$K, sweepCost = b$seconds / a$seconds,
               slabProbPerIter = b$slabProbPerIter / a$slabProbPerIter,
               slabProbPerSec = b$slabProbPerSec / a$slabProbPerSec,
               SigmaAlphaPerSec = b$SigmaAlphaPerSec / a$SigmaAlphaPerSec,
               inclusionPerSec = b$inclusionPerSec / a$inclusionPerSec)
  }))
  cat("\nIntegrated / conditional:\n")
  print(ratio, digits = 3, row.names = FALSE)
}

defaultFits <- function(data, label) {
  cat(sprintf("\nDefault fit (4 x 2000), %s variant, %s:\n", variant, label))
  for (step in steps) {
    options(ostrabin.effectStep = step)
    t0 <- proc.time()[["elapsed"]]
    fit <- ostrabin(data, variant = variant, threads = threads,
                    progress = FALSE, seed = 1)
    seconds <- proc.time()[["elapsed"]] - t0
    draws <- lapply(fit$chains, function(ch) ch$draws$slabProb)
    conv <- Ostrabin:::convergence(draws)
    cat(sprintf("%-11s slabProb bulk ESS %6.0f  tail ESS %6.0f  R-hat %.4f  (%.0f s)\n",
                step, conv$essBulk, conv$essTail, conv$rhat, seconds))
  }
}
if (!"--no-default-fit" %in% args) {
  if (variant == "shift") {
    set.seed(11)
    sim <- simulateOstrabin(G = 1000, K = 4, T = 3, variant = "shift")
  } else {
    set.seed(1)
    sim <- simulateOstrabin(G = 5000, K = 3, T = 4)
  }
  defaultFits(sim, sprintf("simulated, G = %d, K = %d", sim$data$G, sim$data$K))
}
if ("--prostate" %in% args) {
  e <- new.env()
  utils::data("singh2002", package = "sda", envir = e)
  x <- t(e$singh2002$x)
  y <- e$singh2002$y
  prostate <- ostrabinData(x[, which(y == "healthy")[1:50]],
                           x[, which(y == "cancer")[1:50]], 1L)
  defaultFits(prostate, "prostate, G = 6033, K = 1, T = 50")
}
