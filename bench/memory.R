#!/usr/bin/env Rscript
# Peak memory of fits that keep no draws, against the size of one chain's
# state (beta, alpha and S: 8 G (2K + K^2) bytes):
#   Rscript bench/memory.R [--G=200000,1000000] [--out=DIR]
#
# Every cell runs in a fresh R process (lib/memory-cell.R), which simulates
# the data (K = 4, T = 3), collects, and then fits: R's heap at its highest
# during the fit above the heap before it (gc()'s "max used"; the data are
# already in memory), and the resident set (VmHWM above VmRSS before the
# fit).  With a multisession plan the same for each worker, above the worker
# as it stood with the package loaded; a worker also receives its copy of
# the data.  Writes DIR/memory.md and DIR/memory.csv (default
# bench/results).  Nothing here asserts a size.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/memory.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
Gs <- as.numeric(strsplit(scriptOption("G", "200000,1000000"), ",")[[1L]])
out <- scriptOption("out", file.path(benchDir, "results"))
lib <- Sys.getenv("OSTRABIN_LIB", file.path(dirname(benchDir), ".lib"))

cells <- list(
  list(name = "1 chain", chains = 1, keepState = FALSE, plan = "sequential"),
  list(name = "1 chain, keepState", chains = 1, keepState = TRUE,
       plan = "sequential"),
  list(name = "1 chain, fixed hyperparameters", chains = 1,
       keepState = FALSE, plan = "sequential", fixed = TRUE),
  list(name = "4 chains", chains = 4, keepState = FALSE, plan = "sequential"),
  list(name = "4 chains, 2 workers", chains = 4, keepState = FALSE,
       plan = "multisession"))

rows <- list()
for (G in Gs) for (cell in cells) {
  cat(sprintf("G = %.0f, %s ... ", G, cell$name))
  res <- system2("Rscript", c("--vanilla", file.path(benchDir, "lib",
                                                     "memory-cell.R"),
                              format(G, scientific = FALSE), cell$chains,
                              cell$keepState, cell$plan,
                              isTRUE(cell$fixed), lib),
                 stdout = TRUE)
  r <- utils::read.csv(text = res[length(res) - 1:0], stringsAsFactors = FALSE)
  r$cell <- cell$name
  rows[[length(rows) + 1L]] <- r
  cat(sprintf("heap %.0f MB = %.2f states, workers %.0f MB\n", r$heapMB,
              r$heapMB / r$stateMB, r$workerMB))
}
tab <- do.call(rbind, rows)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out, "memory.csv"), row.names = FALSE)

fmt <- function(x) ifelse(is.na(x), "", sprintf("%.0f", x))
md <- c(sprintf("# Peak memory of fits that keep no draws (%s)",
                format(Sys.time(), "%Y-%m-%d %H:%M")), "",
        "K = 4, T = 3, 20 iterations; MB above the process before the fit.",
        "One chain's state is 8 G (2K + K^2) bytes.", "",
        paste("| G | fit | data (MB) | state (MB) | R heap peak (MB) |",
              "in states | resident peak (MB) | largest worker (MB) |",
              "worker in data + states |"),
        "|---|---|---|---|---|---|---|---|---|",
        sprintf("| %.0f | %s | %s | %s | %s | %.2f | %s | %s | %s |", tab$G,
                tab$cell, fmt(tab$dataMB), fmt(tab$stateMB), fmt(tab$heapMB),
                tab$heapMB / tab$stateMB, fmt(tab$rssMB), fmt(tab$workerMB),
                ifelse(is.na(tab$workerMB), "",
                       sprintf("%.2f", (tab$workerMB - tab$dataMB) /
                                 tab$stateMB))))
writeLines(md, file.path(out, "memory.md"))
cat(md, sep = "\n")
