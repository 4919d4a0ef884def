# One cell of bench/collections.R, in a process of its own:
#   Rscript collections-cell.R G heavy lib
# heavy 1: SummarizedExperiment is loaded first.  Fits simulated data
# (K = 4, T = 3, 20 iterations in rounds of 2, two chains, keeping no
# draws) on two multisession workers and prints one CSV row: the seconds,
# the rounds each worker ran, the main process's heap peak above it with
# its data made, each worker's heap peak above it with the package loaded
# (MB), and the full collections the package ran in the main process.
args <- commandArgs(trailingOnly = TRUE)
G <- as.integer(args[1L])
heavy <- args[2L] == "1"
lib <- args[3L]
.libPaths(c(lib, .libPaths()))
if (heavy) suppressPackageStartupMessages(library(SummarizedExperiment))
suppressPackageStartupMessages(library(Ostrabin))
K <- 4L
set.seed(9)
data <- simulateOstrabin(G = G, K = K, T = 3L)$data
invisible(ostrabin(simulateOstrabin(G = 50L, K = K, T = 3L), iter = 4,
                   chains = 1, progress = FALSE))
future::plan(future::multisession, workers = 2L)
onEachWorker <- function(expr) {
  fs <- lapply(1:2, function(i) future::future(expr, substitute = FALSE,
                                               globals = FALSE, seed = NULL))
  t(vapply(fs, future::value, c(pid = 0, mb = 0)))
}
base <- onEachWorker(bquote({
  loadNamespace("Ostrabin", lib.loc = c(.(lib), .libPaths()))
  c(pid = Sys.getpid(), mb = gc(reset = TRUE)[2L, 2L])
}))
pids <- numeric()
ns <- asNamespace("Ostrabin")
invisible(trace("commitRound", quote(assign("pids", c(get("pids", globalenv()), r$pid),
                                  globalenv())),
      where = ns, print = FALSE))
counter <- get0("heapState", envir = ns)
full0 <- if (is.null(counter)) NA else counter$full
invisible(gc())
heap0 <- gc(reset = TRUE)[2L, 2L]
seconds <- system.time(
  fit <- ostrabin(data, iter = 20, roundIter = 2, chains = 2,
                  keepState = FALSE, progress = FALSE, slabProb = 0.1,
                  SigmaAlpha = diag(K)))[["elapsed"]]
heapMB <- gc()[2L, 6L] - heap0
full <- if (is.null(counter)) NA else counter$full - full0
peak <- onEachWorker(quote(c(pid = Sys.getpid(), mb = gc()[2L, 6L])))
above <- peak[, "mb"] - base[match(peak[, "pid"], base[, "pid"]), "mb"]
rounds <- vapply(base[, "pid"], function(p) sum(pids == p), 0)
future::plan(future::sequential)
cat(sprintf("%d,%d,%.1f,%d,%d,%.1f,%.1f,%.1f,%s\n", G, heavy, seconds,
            rounds[1L], rounds[2L], heapMB, max(above),
            8 * G * (2 * K + K * K) / 2^20, format(full)))
