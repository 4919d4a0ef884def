#!/usr/bin/env Rscript
# A fit of many units in shards over 1, 2, 4 and 8 local worker processes:
#   Rscript bench/scale.R [--G=1e6] [--iter=40] [--shard=62500]
#                         [--workers=1,2,4,8] [--out=DIR]
#
# One data set (K = 4, T = 3, one unit in ten with an effect), two chains
# with the learned hyperparameters (drawn between rounds of 10 sweeps), the
# same seed and shard size for every number of workers, so every run gives
# the same fit (checked).  For each number of workers (plan(multisession)):
# the wall time of the fit, the peak resident memory of the main process
# during it, and of each worker.  Also one unsharded chain in the main
# process for the ESS per second of the hyperparameters and the inclusion
# indicators against the sharded fit.  Writes DIR/scale.md and
# DIR/scale.csv (default bench/results).  Nothing here asserts a timing.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  v <- sub(paste0("^--", name, "="), "",
           grep(paste0("^--", name, "="), args, value = TRUE))
  if (length(v)) v[1L] else default
}
G <- as.integer(as.numeric(opt("G", "1e6")))
iter <- as.integer(opt("iter", "40"))
shard <- as.integer(as.numeric(opt("shard", "62500")))
workers <- as.integer(strsplit(opt("workers", "1,2,4,8"), ",")[[1L]])
out <- opt("out", "bench/results")
lib <- Sys.getenv("OSTRABIN_LIB", file.path(getwd(), ".lib"))
.libPaths(c(lib, .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
library(Ostrabin)
library(future)

# Peak resident memory of this process in MB since the last reset.
peakMB <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}
resetPeak <- function() {
  tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL)
  invisible(gc())
}

# Each worker's peak memory: as many futures as workers, each holding its
# worker for a moment so that every worker takes one.
workerPeaks <- function(n) {
  fs <- lapply(seq_len(n), function(i) future({
    Sys.sleep(1)
    s <- readLines("/proc/self/status")
    c(pid = Sys.getpid(), peak = as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
      grep("^VmHWM", s, value = TRUE))) / 1024)
  }, seed = NULL))
  t(vapply(fs, value, c(pid = 0, peak = 0)))
}

cat(sprintf("simulating G = %d ...\n", G))
set.seed(1)
sim <- simulateOstrabin(G = G, K = 4, T = 3, propEffect = 0.1)
data <- sim$data
dataMB <- as.numeric(object.size(data)) / 2^20
cat(sprintf("data: %.0f MB\n", dataMB))

fitOnce <- function(...) {
  set.seed(7)
  ostrabin(data, iter = iter, burnin = iter %/% 2, chains = 2,
           keep = "inclusion", units = 1:2000, keepState = FALSE,
           progress = FALSE, ...)
}

rows <- list()
ref <- NULL
for (w in workers) {
  plan(multisession, workers = w)
  invisible(workerPeaks(w))  # start the workers before the clock
  resetPeak()
  base <- peakMB()
  t <- system.time(fit <- fitOnce(shardSize = shard))[["elapsed"]]
  main <- peakMB()
  wp <- workerPeaks(w)
  same <- if (is.null(ref)) NA else identical(fit$posterior, ref$posterior)
  if (is.null(ref)) ref <- fit
  rows[[length(rows) + 1L]] <- data.frame(
    workers = w, seconds = t, mainPeakMB = main, mainBeforeMB = base,
    workerPeakMB = max(wp[, "peak"]), sameFit = same)
  cat(sprintf("%d workers: %.1f s, main peak %.0f MB, worker peak %.0f MB%s\n",
              w, t, main, max(wp[, "peak"]),
              if (isTRUE(same)) ", same fit" else ""))
  plan(sequential)
}
res <- do.call(rbind, rows)
res$speedup <- res$seconds[1L] / res$seconds

# Mixing: ESS per second of the hyperparameters and of the inclusion
# indicators, sharded (hyperparameters between rounds) against unsharded
# (after every sweep), both in this process.
essPerSecond <- function(fit) {
  m <- coda::as.mcmc.list(fit, blocks = c("slabProb", "inclusion"))
  ess <- coda::effectiveSize(m)
  incl <- ess[grepl("^inclusion", names(ess))]
  c(slabProb = ess[["slabProb"]] / fit$seconds,
    inclusionMedian = stats::median(incl[is.finite(incl) & incl > 0]) /
      fit$seconds)
}
mixG <- min(G, 50000L)
mixData <- ostrabinData(data$Y0[seq_len(mixG), ], data$Y1[seq_len(mixG), ], 4L)
mix <- lapply(list(unsharded = NULL, sharded = min(shard, mixG %/% 4L)),
              function(s) {
  set.seed(3)
  f <- ostrabin(mixData, iter = 300, burnin = 50, chains = 2,
                keep = "inclusion", units = 1:2000, shardSize = s,
                progress = FALSE)
  c(seconds = f$seconds, essPerSecond(f))
})
mix <- do.call(rbind, mix)

dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out, "scale.csv"), row.names = FALSE)
md <- c(
  sprintf("# Sharded fits over local workers (%s, %d cores)", format(Sys.time(), "%Y-%m-%d %H:%M"),
          parallel::detectCores()),
  "",
  sprintf("G = %d, K = 4, T = 3 (data %.0f MB), 2 chains x %d iterations, shards of %d units, learned hyperparameters (rounds of 10 sweeps), plan(multisession).",
          G, dataMB, iter, shard),
  "",
  "| workers | seconds | speed-up | main process peak (MB) | largest worker peak (MB) | same fit as 1 worker |",
  "|---|---|---|---|---|---|",
  sprintf("| %d | %.1f | %.2f | %.0f | %.0f | %s |", res$workers, res$seconds,
          res$speedup, res$mainPeakMB, res$workerPeakMB,
          ifelse(is.na(res$sameFit), "", ifelse(res$sameFit, "yes", "NO"))),
  "",
  sprintf("Mixing at G = %d (300 iterations, 2 chains, in one process; shards of %d units):", mixG,
          min(shard, mixG %/% 4L)),
  "",
  "| fit | seconds | ESS/s slabProb | median ESS/s inclusion |",
  "|---|---|---|---|",
  sprintf("| %s | %.1f | %.1f | %.1f |", rownames(mix), mix[, "seconds"],
          mix[, "slabProb"], mix[, "inclusionMedian"]))
writeLines(md, file.path(out, "scale.md"))
cat(md, sep = "\n")
