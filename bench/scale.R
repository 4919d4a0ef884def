#!/usr/bin/env Rscript
# Mixing per second of sharded fits against one process:
#   Rscript bench/scale.R [--G=1e6] [--iter=200] [--shards=8] [--workers=1,8]
#                         [--threads=1,8] [--out=DIR]
#
# One data set (K = 4, T = 3, one unit in ten with an effect), one chain with
# the learned hyperparameters drawn after every sweep, the same seed
# throughout.  Cells: one unsharded process with each number of `threads`;
# the fit in `shards` shards (roundIter = 1: the shards stay on worker
# processes of the fit's own) on plan(multisession) with each number of
# `workers`.  Every cell gives the same fit, bit for bit (checked against
# the first unsharded cell).  For
# each cell: the wall time of the fit, the ESS (posterior::ess_bulk) of
# slabProb, of the smallest SigmaAlpha diagonal entry and the median of the
# kept inclusion indicators (units 1..2000), per iteration and per second,
# the main process's peak resident memory above its level before the fit,
# and the machine's load average (uptime) as the cell starts.  Writes
# DIR/scale.md and DIR/scale.csv (default bench/results).  Nothing here
# asserts a timing.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  v <- sub(paste0("^--", name, "="), "",
           grep(paste0("^--", name, "="), args, value = TRUE))
  if (length(v)) v[1L] else default
}
G <- as.integer(as.numeric(opt("G", "1e6")))
iter <- as.integer(opt("iter", "200"))
nShards <- as.integer(opt("shards", "8"))
workers <- as.integer(strsplit(opt("workers", "1,8"), ",")[[1L]])
threads <- as.integer(strsplit(opt("threads", "1,8"), ",")[[1L]])
out <- opt("out", "bench/results")
lib <- Sys.getenv("OSTRABIN_LIB", file.path(getwd(), ".lib"))
.libPaths(c(lib, .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
library(Ostrabin)
library(future)

peakMB <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}
resetPeak <- function() {
  tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL)
  invisible(gc())
}
load1 <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])

cat(sprintf("simulating G = %d ...\n", G))
set.seed(1)
data <- simulateOstrabin(G = G, K = 4, T = 3, propEffect = 0.1)$data
dataMB <- as.numeric(object.size(data)) / 2^20
shardSize <- as.integer(ceiling(G / nShards))

fitOnce <- function(...) {
  set.seed(7)
  ostrabin(data, iter = iter, burnin = iter %/% 4, chains = 1,
           keep = "inclusion", units = seq_len(min(G, 2000L)),
           keepState = FALSE, progress = FALSE, ...)
}

mixing <- function(fit) {
  d <- fit$chains[[1L]]$draws
  ess <- function(x) posterior::ess_bulk(matrix(x, ncol = 1L))
  sigma <- d$SigmaAlpha[, paste0("SigmaAlpha[", 1:4, ",", 1:4, "]"), drop = FALSE]
  incl <- apply(d$inclusion, 2L, function(x)
    if (stats::var(x) > 0) ess(x) else NA_real_)
  c(slabProb = ess(d$slabProb[, 1L]), SigmaAlphaDiag = min(apply(sigma, 2L, ess)),
    inclusion = stats::median(incl, na.rm = TRUE))
}

cell <- function(label, setting, run) {
  l <- load1()
  resetPeak()
  base <- peakMB()
  t <- system.time(fit <- run())[["elapsed"]]
  m <- mixing(fit)
  kept <- nrow(fit$chains[[1L]]$draws$slabProb)
  cat(sprintf("%s %s: %.1f s, ESS/s slabProb %.2f SigmaAlpha %.2f (load %.1f)\n",
              label, setting, t, m[["slabProb"]] / t, m[["SigmaAlphaDiag"]] / t, l))
  list(row = data.frame(fit = label, setting = setting, seconds = t,
                        load = l, mainPeakMB = peakMB() - base,
                        essIterSlabProb = m[["slabProb"]] / kept,
                        essIterSigmaAlpha = m[["SigmaAlphaDiag"]] / kept,
                        essIterInclusion = m[["inclusion"]] / kept,
                        essSecSlabProb = m[["slabProb"]] / t,
                        essSecSigmaAlpha = m[["SigmaAlphaDiag"]] / t,
                        essSecInclusion = m[["inclusion"]] / t),
       posterior = fit$posterior)
}

rows <- list()
plan(sequential)
ref <- NULL
for (th in threads) {
  r <- cell("unsharded", sprintf("%d threads", th),
            function() fitOnce(threads = th))
  r$row$sameFit <- if (is.null(ref)) NA else identical(r$posterior, ref)
  if (is.null(ref)) ref <- r$posterior
  rows[[length(rows) + 1L]] <- r$row
}
for (w in workers) {
  plan(multisession, workers = w)
  r <- cell("sharded", sprintf("%d workers", w),
            function() fitOnce(shardSize = shardSize, roundIter = 1))
  r$row$sameFit <- identical(r$posterior, ref)
  rows[[length(rows) + 1L]] <- r$row
  plan(sequential)
}
res <- do.call(rbind, rows)

dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out, "scale.csv"), row.names = FALSE)
md <- c(
  sprintf("# Mixing per second, sharded and in one process (%s, %d cores)",
          format(Sys.time(), "%Y-%m-%d %H:%M"), parallel::detectCores()),
  "",
  sprintf(paste("G = %d, K = 4, T = 3 (data %.0f MB), 1 chain x %d iterations",
                "(burn-in %d), learned hyperparameters drawn after every sweep;",
                "sharded: %d shards of %d units, roundIter = 1, on",
                "plan(multisession) (the shards on as many processes of the",
                "fit's own, started within the time); same fit: the",
                "posterior identical to the first row's."),
          G, dataMB, iter, iter %/% 4, nShards, shardSize),
  "",
  "| fit | setting | seconds | load | main peak (MB) | ESS/iter slabProb | ESS/iter min SigmaAlpha diag | ESS/iter inclusion (median) | ESS/s slabProb | ESS/s SigmaAlpha | ESS/s inclusion | same fit |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %.1f | %.1f | %.0f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %s |",
          res$fit, res$setting, res$seconds, res$load, res$mainPeakMB,
          res$essIterSlabProb, res$essIterSigmaAlpha, res$essIterInclusion,
          res$essSecSlabProb, res$essSecSigmaAlpha, res$essSecInclusion,
          ifelse(is.na(res$sameFit), "", ifelse(res$sameFit, "yes", "NO"))))
writeLines(md, file.path(out, "scale.md"))
cat(md, sep = "\n")
