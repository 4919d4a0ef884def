#!/usr/bin/env Rscript
# The cost of the jointly scored spike-and-slab step against the
# per-replicate one: Rscript bench/joint-step.R [--quick] [--out=DIR]
#
# Both routines run on the same data (the benchmark's data sets, truth as
# the state), in one process, alternated call by call; each round times a
# batch of calls of each, and the report gives the median time per unit
# and the median ratio over the rounds.  Writes DIR/joint-step.md
# (default bench/results).  Nothing here asserts a timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/joint-step.R" else file))
})
repoDir <- dirname(benchDir)
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
out <- sub("^--out=", "", grep("^--out=", args, value = TRUE))
out <- if (length(out)) out[1L] else file.path(benchDir, "results")
lib <- file.path(repoDir, ".lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Ostrabin))
source(file.path(benchDir, "lib", "simulate.R"))
source(file.path(benchDir, "lib", "common.R"))
source(file.path(benchDir, "lib", "ostrabin.R"))

grid <- if (quick) {
  expand.grid(K = c(2, 4), T = 3, G = 2000)
} else {
  expand.grid(K = c(1, 2, 4, 8, 16), T = c(1, 3, 6, 12), G = 20000)
}
rounds <- if (quick) 3L else 7L
sym <- ostrabinSymbols()

# Calls of f for about `seconds`, in a batch: the time per call.
perCall <- function(f, n) {
  t <- timeOnce(function() for (i in seq_len(n)) f())
  t / n
}

rows <- list()
for (i in seq_len(nrow(grid))) {
  cell <- grid[i, ]
  d <- benchData(cell$G, cell$K, cell$T, "effect")
  calls <- routineCalls(routineArgs(d), sym)
  replicate <- calls$conditionalALLAlfa
  joint <- calls$conditionalALLAlfaJoint
  one <- perCall(replicate, 1L)
  n <- max(1L, as.integer(0.2 / max(one, 1e-6)))
  r <- j <- numeric(rounds)
  for (k in seq_len(rounds)) {
    gc(FALSE)
    r[k] <- perCall(replicate, n)
    gc(FALSE)
    j[k] <- perCall(joint, n)
  }
  rows[[i]] <- data.frame(K = cell$K, T = cell$T, G = cell$G,
                          replicate = median(r) / cell$G * 1e6,
                          joint = median(j) / cell$G * 1e6,
                          ratio = median(j / r))
  say("K = %d, T = %d: joint / per-replicate %.2f", cell$K, cell$T,
      rows[[i]]$ratio)
}
tab <- do.call(rbind, rows)

dir.create(out, recursive = TRUE, showWarnings = FALSE)
lines <- c(
  "# The jointly scored spike-and-slab step against the per-replicate one",
  "",
  sprintf("`Rscript bench/joint-step.R%s`, %s, %s, %d cores; %d alternated rounds per cell.",
          if (quick) " --quick" else "", format(Sys.time(), "%Y-%m-%d"),
          R.version.string, parallel::detectCores(), rounds),
  "",
  "Microseconds per unit of one `.C` call (effect variant; the shift variant's routines differ by one addition per coordinate), median over the rounds; the ratio is the median of the rounds' ratios.",
  "",
  "| K | T | G | conditionalALLAlfa | conditionalALLAlfaJoint | joint / per-replicate |",
  "|---|---|---|---|---|---|",
  sprintf("| %d | %d | %d | %.2f | %.2f | %.2f |", tab$K, tab$T, tab$G,
          tab$replicate, tab$joint, tab$ratio))
writeLines(lines, file.path(out, "joint-step.md"))
cat(lines, sep = "\n")
