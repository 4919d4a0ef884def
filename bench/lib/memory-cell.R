# One cell of bench/memory.R, in a process of its own:
#   Rscript memory-cell.R fit DATA chains keepState plan fixed lib
#   Rscript memory-cell.R draws DATA chains iter OUT lib
#   Rscript memory-cell.R summary DATA FIT lib
# DATA is an .rds file of an ostrabin_data object (uncompressed, so that
# reading it makes nothing but the data).  Prints a CSV header and one row.
#
# "fit": the peak of a fit keeping no draws.  The process loads the
# package, makes a first small fit (what any session's first fit loads),
# notes its resident set, reads the data, and fits: R's heap at its highest
# above the heap with the data read (gc()'s "max used"), and the resident
# peak (VmHWM, reset as the fit starts) above the resident set before the
# data were read, so that it counts the data once, as a session that has
# just read them holds them.  With a multisession plan the same for each
# worker, above the worker as it stood with the package loaded; a worker
# also receives its copy of the data.
#
# "draws": a fit keeping every unit's alpha and beta, saved to OUT, and its
# heap peak.  "summary": summary() of that fit, read into a process of its
# own: its peaks (heap and resident set) above the process with the fit
# read, against the size of the kept draws.
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1L]
dataFile <- args[2L]
lib <- args[length(args)]
.libPaths(c(lib, .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
suppressPackageStartupMessages(library(Ostrabin))
K <- 4L

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[1L])),
                 "process-memory.R"))
heapNow <- function() gc(reset = TRUE)[2L, 2L]
heapPeak <- function() gc()[2L, 6L]

# A first small fit loads what any session's first fit loads.
invisible(ostrabin(simulateOstrabin(G = 50L, K = K, T = 3L), iter = 4,
                   chains = 1, progress = FALSE))
invisible(gc())
base <- status("VmRSS")
data <- readRDS(dataFile)
G <- data$G
dataMB <- 8 * (length(data$Y0) + length(data$Y1) + length(data$lambda)) / 2^20
stateMB <- 8 * G * (2 * K + K * K) / 2^20

if (mode == "fit") {
  chains <- as.integer(args[3L])
  keepState <- as.logical(args[4L])
  plan <- args[5L]
  fixed <- as.logical(args[6L])
  workers <- NULL
  if (plan == "multisession") {
    # An unsharded chain's piece at G = 10^6 is beyond future's default
    # limit on what a future may carry (500 MB).
    options(future.globals.maxSize = 8 * 1024^3)
    future::plan(future::multisession, workers = 2L)
    # Each worker as it stands with the package loaded, its peak reset.
    first <- lapply(1:2, function(i) future::future({
      loadNamespace("Ostrabin")
      Sys.sleep(1)
      tryCatch(writeLines("5", "/proc/self/clear_refs"),
               error = function(e) NULL)
      s <- readLines("/proc/self/status")
      c(pid = Sys.getpid(), rss = as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
        grep("^VmRSS", s, value = TRUE))) / 1024)
    }, seed = NULL))
    workers <- t(vapply(first, future::value, c(pid = 0, rss = 0)))
  }
  invisible(gc())
  resetPeak()
  heap0 <- heapNow()
  fit <- ostrabin(data, iter = 20, chains = chains, keepState = keepState,
                  progress = FALSE,
                  slabProb = if (fixed) 0.1, SigmaAlpha = if (fixed) diag(K))
  heapMB <- heapPeak() - heap0
  rssMB <- status("VmHWM") - base - dataMB
  workerMB <- NA_real_
  if (!is.null(workers)) {
    peaks <- lapply(1:2, function(i) future::future({
      Sys.sleep(1)
      s <- readLines("/proc/self/status")
      c(pid = Sys.getpid(), peak = as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
        grep("^VmHWM", s, value = TRUE))) / 1024)
    }, seed = NULL))
    peaks <- t(vapply(peaks, future::value, c(pid = 0, peak = 0)))
    above <- peaks[, "peak"] -
      workers[match(peaks[, "pid"], workers[, "pid"]), "rss"]
    workerMB <- max(above)
    future::plan(future::sequential)
  }
  fitMB <- as.numeric(object.size(fit)) / 2^20
  cat("G,chains,keepState,plan,dataMB,stateMB,heapMB,rssMB,fitMB,workerMB\n")
  cat(sprintf("%d,%d,%s,%s,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f\n", G, chains,
              keepState, plan, dataMB, stateMB, heapMB, rssMB, fitMB,
              workerMB))
} else if (mode == "draws") {
  # The fit that keeps draws, saved to OUT for the "summary" cell.
  chains <- as.integer(args[3L])
  iter <- as.integer(args[4L])
  outFile <- args[5L]
  invisible(gc())
  heap0 <- heapNow()
  fitSeconds <- system.time(
    fit <- ostrabin(data, iter = iter, chains = chains,
                    keep = c("alpha", "beta"), progress = FALSE)
  )[["elapsed"]]
  fitHeapMB <- heapPeak() - heap0
  saveRDS(fit, outFile, compress = FALSE)
  cat("G,chains,iter,dataMB,fitHeapMB,fitSeconds\n")
  cat(sprintf("%d,%d,%d,%.1f,%.1f,%.1f\n", G, chains, iter, dataMB,
              fitHeapMB, fitSeconds))
} else if (mode == "summary") {
  # summary() of the fit saved by the "draws" cell (args[3]), read into a
  # process of its own: its peaks above the process with the fit read.
  fit <- readRDS(args[3L])
  drawsMB <- sum(vapply(fit$chains, function(r)
    sum(vapply(r$draws, function(d) 8 * length(d), 0)), 0)) / 2^20
  invisible(gc())
  resetPeak()
  rss0 <- status("VmRSS")
  heap0 <- heapNow()
  summarySeconds <- system.time(s <- suppressWarnings(summary(fit)))[["elapsed"]]
  heapMB <- heapPeak() - heap0
  rssMB <- status("VmHWM") - rss0
  cat("variables,drawsMB,heapMB,rssMB,summarySeconds\n")
  cat(sprintf("%d,%.1f,%.1f,%.1f,%.1f\n", nrow(s$diagnostics), drawsMB,
              heapMB, rssMB, summarySeconds))
} else stop("unknown mode ", mode)
