#!/usr/bin/env Rscript
# Peak memory of fits that keep no draws, against the size of the data and
# of one chain's state (beta, alpha and S: 8 G (2K + K^2) bytes, as large
# as the data at K = 4, T = 3), and of summary() of a fit that keeps every
# unit's draws, against the size of the draws:
#   Rscript bench/memory.R [--G=200000,1000000] [--summary-G=8000]
#                          [--summary-iter=500] [--no-workers] [--out=DIR]
#                          [--libs=DIR,DIR]
#
# Every cell runs in a fresh R process (lib/memory-cell.R) that reads data
# simulated once per G (K = 4, T = 3) by another process, and reports R's
# heap at its highest above the heap with the data read (gc()'s "max
# used") and the resident peak (VmHWM) above the process before it read
# the data, less the data.  With a multisession plan the same for each
# worker, above the worker as it stood with the package loaded; a worker
# also receives its copy of the data.  The summary cells fit
# --summary-G units (two chains of --summary-iter iterations, every unit's
# alpha and beta kept), save it, and report summary()'s peak in a fresh
# process above the process with the fit read.  --libs names the
# installations measured side by side, each cell of one after the same
# cell of the one before (default: OSTRABIN_LIB, or .lib).  Writes
# DIR/memory.md and DIR/memory.csv (default bench/results).  Nothing here
# asserts a size.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/memory.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
Gs <- as.numeric(strsplit(scriptOption("G", "200000,1000000"), ",")[[1L]])
summaryG <- as.numeric(scriptOption("summary-G", "8000"))
summaryIter <- as.integer(scriptOption("summary-iter", "500"))
workers <- !"--no-workers" %in% commandArgs(TRUE)
out <- scriptOption("out", file.path(benchDir, "results"))
libs <- strsplit(scriptOption("libs", Sys.getenv(
  "OSTRABIN_LIB", file.path(dirname(benchDir), ".lib"))), ",")[[1L]]
lib <- libs[1L]
cellScript <- file.path(benchDir, "lib", "memory-cell.R")

cells <- list(
  list(name = "1 chain", chains = 1, keepState = FALSE, plan = "sequential"),
  list(name = "1 chain, keepState", chains = 1, keepState = TRUE,
       plan = "sequential"),
  list(name = "1 chain, fixed hyperparameters", chains = 1,
       keepState = FALSE, plan = "sequential", fixed = TRUE),
  list(name = "4 chains", chains = 4, keepState = FALSE, plan = "sequential"),
  list(name = "4 chains, keepState", chains = 4, keepState = TRUE,
       plan = "sequential"))
if (workers)
  cells[[length(cells) + 1L]] <- list(name = "4 chains, 2 workers",
                                      chains = 4, keepState = FALSE,
                                      plan = "multisession")

# The data of G units, simulated and saved by a process of their own.
dataFile <- function(G) {
  path <- tempfile(sprintf("memory-data-%.0f-", G), fileext = ".rds")
  code <- sprintf(paste0(
    ".libPaths(c('%s', .libPaths())); suppressPackageStartupMessages(",
    "library(Ostrabin)); set.seed(1); saveRDS(simulateOstrabin(G = %.0f, ",
    "K = 4L, T = 3L, propEffect = 0.1)$data, '%s', compress = FALSE)"),
    lib, G, path)
  status <- system2("Rscript", c("--vanilla", "-e", shQuote(code)))
  if (status != 0L) stop("simulating G = ", G, " failed")
  path
}

cell <- function(args, lib = libs[1L]) {
  res <- system2("Rscript", c("--vanilla", cellScript, args, lib),
                 stdout = TRUE)
  utils::read.csv(text = res[length(res) - 1:0], stringsAsFactors = FALSE)
}

rows <- list()
for (G in Gs) {
  path <- dataFile(G)
  for (setting in cells) for (l in libs) {
    cat(sprintf("G = %.0f, %s, %s ... ", G, setting$name, l))
    r <- cell(c("fit", path, setting$chains, setting$keepState, setting$plan,
                isTRUE(setting$fixed)), l)
    r$cell <- setting$name
    r$installation <- l
    rows[[length(rows) + 1L]] <- r
    cat(sprintf("data %.0f MB; heap %.0f MB = %.2f states, resident %.0f MB above the data\n",
                r$dataMB, r$heapMB, r$heapMB / r$stateMB, r$rssMB))
  }
  unlink(path)
}
tab <- do.call(rbind, rows)

cat(sprintf("summary, G = %.0f ... ", summaryG))
path <- dataFile(summaryG)
fitFile <- tempfile("memory-fit-", fileext = ".rds")
sumTab <- do.call(rbind, lapply(libs, function(l) {
  r <- cbind(cell(c("draws", path, 2L, summaryIter, fitFile), l),
             cell(c("summary", path, fitFile), l))
  r$installation <- l
  r
}))
unlink(c(path, fitFile))
cat(sprintf("%s: draws %.0f MB; summary heap %.0f MB, resident %.0f MB above the fit\n",
            sumTab$installation, sumTab$drawsMB, sumTab$heapMB, sumTab$rssMB))

dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out, "memory.csv"), row.names = FALSE)
utils::write.csv(sumTab, file.path(out, "memory-summary.csv"),
                 row.names = FALSE)

fmt <- function(x) ifelse(is.na(x), "", sprintf("%.0f", x))
ratio <- function(x, y) ifelse(is.na(x), "", sprintf("%.2f", x / y))
md <- c(sprintf("# Peak memory of fits and summaries (%s)",
                format(Sys.time(), "%Y-%m-%d %H:%M")), "",
        paste("Command: `Rscript bench/memory.R",
              paste(commandArgs(TRUE), collapse = " "), "`"), "",
        "## Fits that keep no draws", "",
        "K = 4, T = 3, 20 iterations, learned hyperparameters unless said.",
        paste("The heap peak is above the session with its data; the",
              "resident peak above the process before it read the data,",
              "less the data. One chain's state is 8 G (2K + K^2) bytes."),
        "",
        paste("| G | fit | installation | data (MB) | state (MB) |",
              "R heap peak (MB) | in states | resident peak (MB) |",
              "in states | fit (MB) | largest worker (MB) |",
              "worker in data + states |"),
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %.0f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
                tab$G, tab$cell, tab$installation, fmt(tab$dataMB),
                fmt(tab$stateMB),
                fmt(tab$heapMB), ratio(tab$heapMB, tab$stateMB),
                fmt(tab$rssMB), ratio(tab$rssMB, tab$stateMB),
                fmt(tab$fitMB), fmt(tab$workerMB),
                ifelse(is.na(tab$workerMB), "",
                       sprintf("%.2f", (tab$workerMB - tab$dataMB) /
                                 tab$stateMB))),
        "", "## summary() of a fit that keeps every unit's alpha and beta", "",
        sprintf(paste("K = 4, T = 3, %d chains x %d iterations (half burn-in),",
                      "%d variables. summary()'s peaks above a fresh",
                      "process with the fit read."), sumTab$chains[1L],
                sumTab$iter[1L], sumTab$variables[1L]), "",
        paste("| G | installation | data (MB) | kept draws (MB) |",
              "fit: heap peak (MB) | fit (s) | summary: heap peak (MB) |",
              "in draws | summary: resident peak (MB) | in draws |",
              "summary (s) |"),
        "|---|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %.0f | %s | %s | %s | %s | %.1f | %s | %s | %s | %s | %.1f |",
                sumTab$G, sumTab$installation, fmt(sumTab$dataMB),
                fmt(sumTab$drawsMB),
                fmt(sumTab$fitHeapMB), sumTab$fitSeconds,
                fmt(sumTab$heapMB), ratio(sumTab$heapMB, sumTab$drawsMB),
                fmt(sumTab$rssMB), ratio(sumTab$rssMB, sumTab$drawsMB),
                sumTab$summarySeconds))
writeLines(md, file.path(out, "memory.md"))
cat(md, sep = "\n")
