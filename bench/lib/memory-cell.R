# One cell of bench/memory.R, in a process of its own:
#   Rscript memory-cell.R G chains keepState plan fixed lib
# prints a CSV header and one row.
args <- commandArgs(trailingOnly = TRUE)
G <- as.integer(args[1L])
chains <- as.integer(args[2L])
keepState <- as.logical(args[3L])
plan <- args[4L]
fixed <- as.logical(args[5L])
.libPaths(c(args[6L], .libPaths()))
suppressPackageStartupMessages(library(Ostrabin))
K <- 4L

status <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                 grep(paste0("^", field), s, value = TRUE))) / 1024
}
resetPeak <- function() {
  tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL)
}

set.seed(1)
data <- simulateOstrabin(G = G, K = K, T = 3L, propEffect = 0.1)$data
dataMB <- 8 * length(data$Y0) * 2 / 2^20
stateMB <- 8 * G * (2 * K + K * K) / 2^20
# A first small fit loads what any session's first fit loads.
invisible(ostrabin(simulateOstrabin(G = 50L, K = K, T = 3L), iter = 4,
                   chains = 1, progress = FALSE))

workers <- NULL
if (plan == "multisession") {
  # An unsharded chain's piece at G = 10^6 is beyond future's default limit
  # on what a future may carry (500 MB).
  options(future.globals.maxSize = 8 * 1024^3)
  future::plan(future::multisession, workers = 2L)
  # Each worker as it stands with the package loaded, its peak reset.
  base <- lapply(1:2, function(i) future::future({
    loadNamespace("Ostrabin")
    Sys.sleep(1)
    tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL)
    s <- readLines("/proc/self/status")
    c(pid = Sys.getpid(), rss = as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
      grep("^VmRSS", s, value = TRUE))) / 1024)
  }, seed = NULL))
  workers <- t(vapply(base, future::value, c(pid = 0, rss = 0)))
}

invisible(gc())
resetPeak()
rss0 <- status("VmRSS")
heap0 <- gc(reset = TRUE)[2L, 2L]
fit <- ostrabin(data, iter = 20, chains = chains, keepState = keepState,
                progress = FALSE,
                slabProb = if (fixed) 0.1, SigmaAlpha = if (fixed) diag(K))
heapMB <- gc()[2L, 6L] - heap0
rssMB <- status("VmHWM") - rss0

workerMB <- NA_real_
if (!is.null(workers)) {
  peaks <- lapply(1:2, function(i) future::future({
    Sys.sleep(1)
    s <- readLines("/proc/self/status")
    c(pid = Sys.getpid(), peak = as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
      grep("^VmHWM", s, value = TRUE))) / 1024)
  }, seed = NULL))
  peaks <- t(vapply(peaks, future::value, c(pid = 0, peak = 0)))
  above <- peaks[, "peak"] - workers[match(peaks[, "pid"], workers[, "pid"]), "rss"]
  workerMB <- max(above)
  future::plan(future::sequential)
}
cat("G,chains,keepState,plan,dataMB,stateMB,heapMB,rssMB,workerMB\n")
cat(sprintf("%d,%d,%s,%s,%.1f,%.1f,%.1f,%.1f,%.1f\n", G, chains, keepState,
            plan, dataMB, stateMB, heapMB, rssMB, workerMB))
