#!/usr/bin/env Rscript
# Effective samples per second of the default fit against JAGS learning the
# same hyperparameters under the same priors:
#   Rscript bench/ess-jags.R [--G=2000] [--K=4] [--burnin=200] [--iter=1000]
#                            [--threads=1,8] [--machine=N] [--lib=DIR]
#                            [--out=DIR] [--quick]
#
# One data set of the benchmark (lib/simulate.R; T = 3, effect variant),
# one chain each: JAGS with lib/jags.R's learned model (the hyperprior that
# ostrabin() derives from the data), and ostrabin()'s default fit (joint
# score, slabProb and SigmaAlpha learned) on 1 and 8 threads, each after the
# same burn-in, keeping the same number of iterations.  Effective sample
# sizes (coda::effectiveSize) of slabProb, of the entries of SigmaAlpha
# (upper triangle; JAGS's is the inverse of its precision node) and of the
# inclusion indicators of every unit (those that never change left out),
# per second of sampling (JAGS: the update() of the burn-in apart, the
# jags.samples() call; the package: the chain's own seconds times the kept
# share of its iterations).  With --machine=N, the whole machine besides:
# N JAGS chains at once, one process each (seeds of their own), against one
# ostrabin() chain on N threads; the machine's rate adds the N chains'
# effective sizes and divides by the slowest chain's seconds.  Writes
# DIR/ess-jags.md (default bench/results).  Nothing here asserts a timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/ess-jags.R" else file))
})
repoDir <- dirname(benchDir)
source(file.path(benchDir, "lib", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
lib <- scriptOption("lib", file.path(repoDir, ".lib"))
out <- scriptOption("out", file.path(benchDir, "results"))
G <- as.integer(scriptOption("G", if (quick) "500" else "2000"))
K <- as.integer(scriptOption("K", "4"))
burnin <- as.integer(scriptOption("burnin", if (quick) "50" else "200"))
iter <- as.integer(scriptOption("iter", if (quick) "200" else "1000"))
threads <- as.integer(strsplit(scriptOption("threads", "1,8"), ",", fixed = TRUE)[[1L]])
machine <- as.integer(scriptOption("machine", "0"))
threads <- threads[threads <= parallel::detectCores()]
if (machine > 0L) threads <- union(threads, machine)
.libPaths(c(lib, .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
suppressPackageStartupMessages({
  library(Ostrabin)
  library(rjags, quietly = TRUE)
})
for (f in c("simulate.R", "jags.R")) source(file.path(benchDir, "lib", f))

d <- benchData(G, K, 3L, "effect")
data <- ostrabinData(d$Y0, d$Y1, K = K, offsets = d$offsets, lambda = d$lambda)
upper <- which(upper.tri(diag(K), diag = TRUE))

# ESS of each column of x (iterations in rows), the constant ones left out.
essOf <- function(x) {
  x <- as.matrix(x)
  moving <- apply(x, 2L, function(v) length(unique(v)) > 1L)
  if (!any(moving)) return(NA_real_)
  coda::effectiveSize(coda::mcmc(x[, moving, drop = FALSE]))
}

summaryRow <- function(method, seconds, slabProb, SigmaAlpha, inclusion) {
  essRow(method, seconds, essOf(slabProb), essOf(SigmaAlpha), essOf(inclusion),
         mean(slabProb))
}

# A row of the table from effective sizes: slabProb's, the SigmaAlpha
# entries' and the moving indicators', per second.
essRow <- function(method, seconds, eP, eS, eI, slabProbMean) {
  data.frame(method = method, seconds = seconds,
             slabProb = eP / seconds,
             SigmaAlpha = stats::median(eS) / seconds,
             SigmaAlphaMin = min(eS) / seconds,
             inclusion = stats::median(eI) / seconds,
             inclusionMin = min(eI) / seconds,
             slabProbMean = slabProbMean, stringsAsFactors = FALSE)
}

fitDefault <- function(th, keep = "inclusion") {
  set.seed(11)
  ostrabin(data, iter = burnin + iter, burnin = burnin, chains = 1L,
           threads = th, keep = keep, progress = FALSE,
           priorScale = d$priorScale, priorDf = d$priorDf)
}

rows <- list()
for (th in threads) {
  fit <- fitDefault(th)
  ch <- fit$chains[[1L]]
  seconds <- ch$seconds * iter / (burnin + iter)
  rows[[length(rows) + 1L]] <- summaryRow(
    sprintf("ostrabin, %d thread%s", th, if (th > 1L) "s" else ""), seconds,
    ch$draws$slabProb, ch$draws$SigmaAlpha, ch$draws$inclusion)
  say("ostrabin, %d threads: %.1f s", th, seconds)
}

hyper <- fitDefault(1L, character())$settings$hyperprior

# One JAGS chain: the seconds of its kept iterations and its draws.
jagsChain <- function(seed) {
  m <- jagsCompile(d, seed = seed, learned = hyper)$model
  update(m, burnin, progress.bar = "none")
  samples <- NULL
  seconds <- timeOnce(function() samples <<- rjags::jags.samples(
    m, c("slabProb", "alphaPrec", "delta"), n.iter = iter, progress.bar = "none"))
  list(seconds = seconds, slabProb = as.vector(samples$slabProb[1L, , 1L]),
       SigmaAlpha = t(vapply(seq_len(iter), function(i)
         solve(samples$alphaPrec[, , i, 1L])[upper], double(length(upper)))),
       inclusion = t(matrix(samples$delta[, , 1L], G)))
}

j <- jagsChain(4L)
rows[[length(rows) + 1L]] <- summaryRow("JAGS", j$seconds, j$slabProb,
                                        j$SigmaAlpha, j$inclusion)
say("JAGS: %.1f s", j$seconds)

# Effective sizes of every column of x, 0 for the constant ones.
essAll <- function(x) {
  x <- as.matrix(x)
  e <- double(ncol(x))
  moving <- apply(x, 2L, function(v) length(unique(v)) > 1L)
  if (any(moving)) e[moving] <- coda::effectiveSize(coda::mcmc(x[, moving, drop = FALSE]))
  e
}

if (machine > 0L) {
  chains <- parallel::mclapply(seq_len(machine), function(i) {
    r <- jagsChain(100L + i)
    list(seconds = r$seconds, slabProb = essAll(r$slabProb),
         SigmaAlpha = essAll(r$SigmaAlpha), inclusion = essAll(r$inclusion),
         slabProbMean = mean(r$slabProb))
  }, mc.cores = machine, mc.set.seed = FALSE)
  total <- function(k) Reduce(`+`, lapply(chains, `[[`, k))
  eI <- total("inclusion")
  rows[[length(rows) + 1L]] <- essRow(
    sprintf("JAGS, %d chains at once", machine),
    max(vapply(chains, `[[`, 0, "seconds")), total("slabProb"),
    total("SigmaAlpha"), eI[eI > 0],
    mean(vapply(chains, `[[`, 0, "slabProbMean")))
  say("JAGS, %d chains at once: %.1f s", machine, rows[[length(rows)]]$seconds)
}

tab <- do.call(rbind, rows)
jags <- tab[tab$method == "JAGS", ]
fmt <- function(x, d) formatC(x, format = "f", digits = d)
ratio <- function(col) fmt(tab[[col]] / jags[[col]], 0)
lines <- c(
  "# Effective samples per second: the default fit against JAGS",
  "",
  runLine("ess-jags.R", c(paste("Ostrabin", utils::packageVersion("Ostrabin")),
                          paste("JAGS", tryCatch(as.character(rjags::jags.version()),
                                                 error = function(e) "?")))),
  "",
  sprintf(paste0("G = %d, K = %d, T = 3, one chain each, %d iterations kept after %d of burn-in; ",
                 "effective samples per second of sampling: slabProb, the median (least) ",
                 "over the entries of SigmaAlpha and over the units' inclusion indicators; ",
                 "in brackets the ratio to JAGS's."), G, K, iter, burnin),
  "",
  "| method | seconds | slabProb | SigmaAlpha | inclusion | mean slabProb |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s (%s) | %s, %s (%s) | %s, %s (%s) | %s |", tab$method,
          fmt(tab$seconds, 1), fmt(tab$slabProb, 1), ratio("slabProb"),
          fmt(tab$SigmaAlpha, 1), fmt(tab$SigmaAlphaMin, 1), ratio("SigmaAlpha"),
          fmt(tab$inclusion, 1), fmt(tab$inclusionMin, 1), ratio("inclusion"),
          fmt(tab$slabProbMean, 3)))
if (machine > 0L) {
  one <- tab[tab$method == sprintf("ostrabin, %d threads", machine), ]
  many <- tab[tab$method == sprintf("JAGS, %d chains at once", machine), ]
  lines <- c(lines, "", sprintf(paste0(
    "The whole machine (brackets above: against one JAGS chain): one chain on %d ",
    "threads against %d JAGS chains at once gives %s times their effective samples ",
    "per second of slabProb, %s (median entry) of SigmaAlpha and %s (median unit) ",
    "of the inclusion indicators."), machine, machine,
    fmt(one$slabProb / many$slabProb, 1), fmt(one$SigmaAlpha / many$SigmaAlpha, 1),
    fmt(one$inclusion / many$inclusion, 1)))
}
dir.create(out, recursive = TRUE, showWarnings = FALSE)
writeLines(lines, file.path(out, "ess-jags.md"))
cat(lines, sep = "\n")
