#!/usr/bin/env Rscript
# What checkpoints cost: the same fit with and without checkpoint = , side
# by side in one process, alternated pair by pair so that both see the same
# load:
#   Rscript bench/checkpoint.R [--G=200000] [--iter=10] [--pairs=3]
#                              [--chains=4] [--out=DIR]
#
# The data: simulateOstrabin(G) at its defaults (K = 4, T = 3).  The fit:
# ostrabin()'s defaults (4 chains, rounds of a tenth of iter, so that every
# chain saves ten times whatever iter is) but for iter, which sets how long
# each round is: the default iter = 10 makes every round one sweep, where a
# checkpoint weighs most; at iter = 2000 the same ten saves per chain come
# two hundred times further apart.  Each pair runs the fit once without and
# once with a checkpoint in a fresh directory (in alternating order), from
# the same seed; the two fits are checked to be identical.  Reports the
# medians, their difference as a share of the fit without, and what was
# written.  Writes DIR/checkpoint.md (default bench/results).  Nothing here
# asserts a time.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/checkpoint.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
G <- as.numeric(scriptOption("G", "200000"))
iter <- as.integer(scriptOption("iter", "10"))
pairs <- as.integer(scriptOption("pairs", "3"))
chains <- as.integer(scriptOption("chains", "4"))
out <- scriptOption("out", file.path(benchDir, "results"))
lib <- Sys.getenv("OSTRABIN_LIB", file.path(dirname(benchDir), ".lib"))
.libPaths(c(lib, .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
library(Ostrabin)

set.seed(1)
sim <- simulateOstrabin(G = G)
say("data: G = %.0f, K = %d, T = %d (%.1f MB)", G, sim$data$K, sim$data$T,
    as.double(utils::object.size(sim$data)) / 2^20)

# Every write of a checkpoint file, timed: the package's writer, wrapped.
ns <- asNamespace("Ostrabin")
writer <- get("writeCheckpointFile", envir = ns)
writes <- new.env()
writes$rows <- list()
counted <- function(file, kind, value, ...) {
  t0 <- Sys.time()
  w <- writer(file, kind, value, ...)
  writes$rows[[length(writes$rows) + 1L]] <- data.frame(
    kind = kind, bytes = w$bytes,
    seconds = as.double(Sys.time()) - as.double(t0))
  w
}
utils::assignInNamespace("writeCheckpointFile", counted, "Ostrabin")

fit <- function(checkpoint) {
  set.seed(2)
  ostrabin(sim, iter = iter, chains = chains, progress = FALSE,
           checkpoint = checkpoint)
}

rows <- list()
for (i in seq_len(pairs)) {
  order <- if (i %% 2L) c("without", "with") else c("with", "without")
  fits <- list()
  for (what in order) {
    dir <- tempfile("checkpoint-")
    dir.create(dir)
    path <- if (what == "with") file.path(dir, "fit.ckpt")
    writes$rows <- list()
    gc(verbose = FALSE)
    seconds <- timeOnce(function() fits[[what]] <<- fit(path))
    w <- do.call(rbind, writes$rows)
    rows[[length(rows) + 1L]] <- data.frame(
      pair = i, checkpoint = what, seconds = seconds,
      files = if (is.null(w)) 0L else nrow(w),
      writtenMB = if (is.null(w)) 0 else sum(w$bytes) / 2^20,
      writeSeconds = if (is.null(w)) 0 else sum(w$seconds),
      leftMB = sum(file.size(list.files(dir, full.names = TRUE))) / 2^20)
    unlink(dir, recursive = TRUE)
    say("pair %d, %s checkpoint: %.2f s", i, what, seconds)
  }
  if (!identical(fits$with$posterior, fits$without$posterior))
    stop("the fits with and without checkpoint differ")
}
tab <- do.call(rbind, rows)
med <- function(what, col) stats::median(tab[tab$checkpoint == what, col])
without <- med("without", "seconds")
with <- med("with", "seconds")

dir.create(out, showWarnings = FALSE, recursive = TRUE)
md <- c(sprintf("# The cost of checkpoints (%s)", format(Sys.time(), "%Y-%m-%d %H:%M")),
        "",
        sprintf(paste0("`Rscript bench/checkpoint.R --G=%.0f --iter=%d --pairs=%d ",
                       "--chains=%d`: simulateOstrabin(G = %.0f) (K = 4, T = 3), ",
                       "ostrabin() at its defaults but iter = %d (rounds of %d ",
                       "iterations, %d saves per chain), one thread, sequential ",
                       "plan; %d pairs of fits alternated."),
                G, iter, pairs, chains, G, iter, max(1L, ceiling(iter / 10)),
                ceiling(iter / max(1L, ceiling(iter / 10))), pairs),
        "",
        "| pair | checkpoint | fit (s) | files written | MB written | writing (s) | MB on disk after |",
        "|---|---|---|---|---|---|---|",
        sprintf("| %d | %s | %.2f | %d | %.0f | %.2f | %.0f |", tab$pair,
                tab$checkpoint, tab$seconds, tab$files, tab$writtenMB,
                tab$writeSeconds, tab$leftMB),
        "",
        sprintf(paste0("Median fit: %.2f s without, %.2f s with a checkpoint: ",
                       "%+.2f s, %+.1f%% of the fit without (writing the files ",
                       "alone: %.2f s, %.1f%%)."),
                without, with, with - without, 100 * (with - without) / without,
                med("with", "writeSeconds"),
                100 * med("with", "writeSeconds") / without))
writeLines(md, file.path(out, "checkpoint.md"))
cat(md, sep = "\n")
