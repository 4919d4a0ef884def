#!/usr/bin/env Rscript
# The two generators side by side: seconds per sweep of one chain with R's
# generator and with the counter-based streams (generator = "parallel"), at
# 1, 2, 4 and 8 threads, for the default fit (slabProb and SigmaAlpha
# learned) and with the hyperparameters fixed, with the CPU time of all
# threads beside it.
#   Rscript bench/generator.R [--G=20000] [--K=4] [--T=3] [--iter=20]
#                             [--rounds=3] [--threads=1,2,4,8] [--out=DIR]
# Uses the Ostrabin on the library path.  Every round times each cell once,
# the cells in a new random order each round, so that all of them see the
# same load.  A cell's time per sweep is its fastest fit of 2 * iter sweeps
# less its fastest of iter, over iter (the fits least slowed by whatever
# else the machine runs; the medians are in the CSV).  Writes
# DIR/generator.md and DIR/generator.csv (default bench/results).  Nothing
# here asserts a timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/generator.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
suppressPackageStartupMessages(library(Ostrabin))

intList <- function(x) as.integer(strsplit(x, ",", fixed = TRUE)[[1L]])
G <- as.integer(scriptOption("G", "20000"))
K <- as.integer(scriptOption("K", "4"))
T <- as.integer(scriptOption("T", "3"))
iter <- as.integer(scriptOption("iter", "20"))
rounds <- as.integer(scriptOption("rounds", "3"))
threads <- intList(scriptOption("threads", "1,2,4,8"))
threads <- threads[threads <= parallel::detectCores()]
out <- scriptOption("out", file.path(benchDir, "results"))

set.seed(20)
data <- simulateOstrabin(G = G, K = K, T = T, propEffect = 0.1,
                         effectSd = 3)$data
cells <- expand.grid(generator = c("R", "parallel"), threads = threads,
                     hyper = c("learned", "fixed"), stringsAsFactors = FALSE)
fitCell <- function(cell) {
  fixed <- if (cell$hyper == "fixed") list(SigmaAlpha = diag(K), slabProb = 0.1)
  args <- c(list(data, iter = iter, burnin = 0L, chains = 1L,
                 threads = cell$threads, generator = cell$generator,
                 progress = FALSE), fixed)
  # Wall-clock and CPU seconds (all threads) of a fit of n sweeps.
  timed <- function(n) {
    args$iter <- n
    set.seed(1)
    before <- proc.time()
    do.call(ostrabin, args)
    used <- proc.time() - before
    c(wall = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
  }
  rbind(short = timed(iter), long = timed(2L * iter))
}
say("G = %d, K = %d, T = %d: %d cells, %d rounds of %d sweeps", G, K, T,
    nrow(cells), rounds, iter)
# Seconds of every cell's short and long fits in every round.
times <- array(NA_real_, c(nrow(cells), 2L, 2L, rounds),
               list(NULL, c("short", "long"), c("wall", "cpu"), NULL))
# The two generators of a setting run back to back, in either order.
settings <- split(seq_len(nrow(cells)), paste(cells$threads, cells$hyper))
for (r in seq_len(rounds)) {
  for (pair in sample(settings))
    for (i in sample(pair)) times[i, , , r] <- fitCell(cells[i, ])
  say("round %d done", r)
}
# The fit's set-up, the same for both lengths, drops out of the difference
# of the fastest long and the fastest short fit (CPU: of the medians).
perSweep <- function(what, f)
  (apply(times[, "long", what, , drop = FALSE], 1L, f) -
     apply(times[, "short", what, , drop = FALSE], 1L, f)) / iter
cells$seconds <- perSweep("wall", min)
cells$median <- perSweep("wall", stats::median)
cells$cpu <- perSweep("cpu", stats::median)
one <- function(gen, hyper) cells$seconds[cells$generator == gen &
                                          cells$hyper == hyper & cells$threads == 1L]
cells$speedup <- mapply(function(s, gen, hyper) one(gen, hyper) / s,
                        cells$seconds, cells$generator, cells$hyper)
rOf <- function(th, hyper) cells$seconds[cells$generator == "R" &
                                         cells$threads == th & cells$hyper == hyper]
cells$vsR <- mapply(function(s, th, hyper) rOf(th, hyper) / s,
                    cells$seconds, cells$threads, cells$hyper)
# The median over the rounds of R's time per sweep over the parallel one's,
# each round's two fits back to back.
roundSweep <- (times[, "long", "wall", ] - times[, "short", "wall", ]) / iter
cells$pairedVsR <- unsplit(lapply(split(seq_len(nrow(cells)),
                                        paste(cells$threads, cells$hyper)),
  function(i) {
    ratio <- stats::median(roundSweep[i[cells$generator[i] == "R"], ] /
                             roundSweep[i[cells$generator[i] == "parallel"], ])
    ifelse(cells$generator[i] == "R", 1, ratio)
  }), paste(cells$threads, cells$hyper))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(cells, file.path(out, "generator.csv"), row.names = FALSE)
lines <- c(sprintf("G = %d, K = %d, T = %d, %d sweeps (a fit of 2 x %d less one of %d), fastest of %d rounds; %d cores, load %s at the end.",
                   G, K, T, iter, iter, iter, rounds, parallel::detectCores(),
                   paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")),
           "",
           "| hyperparameters | threads | R: ms / sweep | parallel: ms / sweep | R: x 1 thread | parallel: x 1 thread | parallel / R speed | the same, paired | CPU ms / sweep, R | CPU ms / sweep, parallel |",
           "|---|---|---|---|---|---|---|---|---|---|")
for (h in c("learned", "fixed")) for (th in threads) {
  a <- cells[cells$hyper == h & cells$threads == th & cells$generator == "R", ]
  b <- cells[cells$hyper == h & cells$threads == th & cells$generator == "parallel", ]
  lines <- c(lines, sprintf("| %s | %d | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f |",
                            h, th, 1000 * a$seconds, 1000 * b$seconds,
                            a$speedup, b$speedup, b$vsR, b$pairedVsR,
                            1000 * a$cpu, 1000 * b$cpu))
}
writeLines(lines, file.path(out, "generator.md"))
writeLines(lines)
