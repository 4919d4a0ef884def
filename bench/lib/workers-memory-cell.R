# One cell of bench/workers-memory.R, in a process of its own:
#   Rscript workers-memory-cell.R G chains shardSize lib
# shardSize 0: unsharded.  Fits simulated data (K = 4, T = 3, 20
# iterations, keeping no draws) on two multisession workers and prints one
# CSV row: the main process's peaks above it with its data made, R's heap
# ("max used") and the resident set (VmHWM), in MB.
args <- commandArgs(trailingOnly = TRUE)
G <- as.integer(args[1L])
chains <- as.integer(args[2L])
shardSize <- as.integer(args[3L])
.libPaths(c(args[4L], .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
suppressPackageStartupMessages(library(Ostrabin))
K <- 4L
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[1L])),
                 "process-memory.R"))
set.seed(1)
data <- simulateOstrabin(G = G, K = K, T = 3L, propEffect = 0.1)$data
# What any session's first fit loads, and workers with the package loaded.
invisible(ostrabin(simulateOstrabin(G = 50L, K = K, T = 3L), iter = 4,
                   chains = 1, progress = FALSE))
options(future.globals.maxSize = 8 * 1024^3)
future::plan(future::multisession, workers = 2L)
invisible(future::value(lapply(1:2, function(i) future::future({
  loadNamespace("Ostrabin")
  Sys.sleep(0.5)
}, seed = NULL))))
invisible(gc())
resetPeak()
rss0 <- status("VmRSS")
heap0 <- gc(reset = TRUE)[2L, 2L]
seconds <- system.time(
  fit <- ostrabin(data, iter = 20, chains = chains, keepState = FALSE,
                  progress = FALSE,
                  shardSize = if (shardSize > 0L) shardSize))[["elapsed"]]
heapMB <- gc()[2L, 6L] - heap0
rssMB <- status("VmHWM") - rss0
future::plan(future::sequential)
cat(sprintf("%d,%d,%d,%.1f,%.1f,%.1f,%.1f\n", G, chains, shardSize,
            8 * G * (2 * K + K * K) / 2^20, heapMB, rssMB, seconds))
