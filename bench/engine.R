#!/usr/bin/env Rscript
# The chain engine side by side with the driver before it, the raw .C sweep
# and JAGS:  Rscript bench/engine.R [--quick] [--baseline=REF] [--out=DIR]
#            [--K=4,8] [--threads=1,4] [--iter-scale=N]
#
# Two versions of the package are built from git: the baseline (default
# 2a0b464, the last driver that called one .C routine per block) and HEAD.
# Each runs in an R process of its own (lib/paired.R); for every cell both
# prepare the same fit of the benchmark's data (fixed hyperparameters, the
# per-replicate score, which both have) and their timed fits alternate, so
# that the ratio is taken under the same load.  The current version is
# timed with 1, 2, 4 and 8 threads (up to the cores there are), the
# baseline with its single thread every time.  The raw sweep is HEAD's
# routines called one .C call per block; JAGS runs the same model at
# G = 2000.  A driver fit has 60 N / K iterations (--iter-scale=N, default
# 1; at least 3); --K and --threads restrict the grid.  Writes DIR/engine.md
# and DIR/engine.csv (default bench/results).  Nothing here asserts a
# timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/engine.R" else file))
})
repoDir <- dirname(benchDir)
for (f in c("common.R", "paired.R", "simulate.R"))
  source(file.path(benchDir, "lib", f))
cpu <- NA_integer_  # threads need more than one CPU

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
baselineRef <- scriptOption("baseline", "2a0b464")
out <- scriptOption("out", file.path(benchDir, "results"))
cores <- parallel::detectCores()
intList <- function(x) as.integer(strsplit(x, ",", fixed = TRUE)[[1L]])
threads <- intList(scriptOption("threads", "1,2,4,8"))
threads <- threads[threads <= cores]
G <- if (quick) 2000L else 20000L
Ks <- if (quick) c(4L) else intList(scriptOption("K", "2,4,8,16"))
iterScale <- as.numeric(scriptOption("iter-scale", "1"))
iters <- function(K) if (quick) 5L else max(3L, as.integer(round(60 * iterScale / K)))

work <- tempfile("ostrabin-engine-bench-")
dir.create(work)
install <- function(label, ref) {
  src <- file.path(work, paste0("src-", label))
  lib <- file.path(work, paste0("lib-", label))
  dir.create(src)
  dir.create(lib)
  system2("sh", c("-c", shQuote(sprintf("git -C %s archive %s | tar -x -C %s",
                                        shQuote(repoDir), ref, shQuote(src)))))
  log <- file.path(work, paste0("install-", label, ".log"))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib),
                      shQuote(src)), stdout = log, stderr = log)
  if (status != 0L) stop("installing ", label, " failed; see ", log)
  lib
}
say("building the baseline (%s) and HEAD", baselineRef)
libs <- c(baseline = install("baseline", baselineRef), now = install("now", "HEAD"))
engines <- lapply(names(libs), function(l) startEngine(l, libs[[l]], benchDir))
names(engines) <- names(libs)
on.exit(lapply(engines, stopEngine), add = TRUE)
limits <- list(cellSeconds = if (quick) 1 else 4, maxReps = 7L, batch = 0)

rows <- list()
row <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
for (K in Ks) {
  n <- iters(K)
  for (th in threads) {
    cell <- list(kind = "driver", name = "effect", G = G, K = K, T = 3L, n = n,
                 threads = th)
    m <- measureCell(engines, cell, limits)
    perUnit <- function(r) r$seconds / n / G * 1e6
    row(K = K, T = 3L, G = G, what = "driver", threads = th,
        baseline = perUnit(m[[1L]]), now = perUnit(m[[2L]]),
        ratio = m[[1L]]$seconds / m[[2L]]$seconds)
    say("K = %d, threads = %d: driver before %.2f, engine %.2f us per unit and sweep",
        K, th, perUnit(m[[1L]]), perUnit(m[[2L]]))
  }
  sw <- measureCell(engines["now"], list(kind = "sweep", name = "effect", G = G,
                                         K = K, T = 3L),
                    modifyList(limits, list(batch = 0.2)))[[1L]]
  row(K = K, T = 3L, G = G, what = "raw .C sweep", threads = 1L,
      baseline = NA, now = sw$seconds / G * 1e6, ratio = NA)
}
lapply(engines, stopEngine)
engines <- list()

jags <- if (requireNamespace("rjags", quietly = TRUE)) {
  source(file.path(benchDir, "lib", "jags.R"))
  do.call(rbind, lapply(Ks, function(K) {
    d <- benchData(2000L, K, 3L, "effect")
    m <- jagsCompile(d)
    nIt <- if (quick) 3L else 20L
    update(m$model, 2L, progress.bar = "none")
    t <- timeOnce(function() update(m$model, nIt, progress.bar = "none"))
    data.frame(K = K, jags = t / nIt / 2000 * 1e6)
  }))
}
tab <- do.call(rbind, rows)
if (!is.null(jags)) tab$jagsOverNow <- jags$jags[match(tab$K, jags$K)] / tab$now

dir.create(out, recursive = TRUE, showWarnings = FALSE)
utils::write.csv(tab, file.path(out, "engine.csv"), row.names = FALSE)
fmt <- function(x, d = 2) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))
lines <- c(
  "# The chain engine side by side",
  "",
  sprintf("`Rscript bench/engine.R%s`, %s; baseline %s against HEAD; %d cores (%s).",
          if (length(args)) paste0(" ", paste(args, collapse = " ")) else "",
          format(Sys.time(), "%Y-%m-%d %H:%M"), baselineRef, cores, R.version.string),
  "",
  sprintf("Microseconds per unit and sweep, effect variant, T = 3, G = %d (JAGS at G = 2000), medians of alternated fits of %s iterations at K = %s; `before / now` is the ratio of the two versions' times in the same rounds.",
          G, paste(vapply(Ks, iters, 0L), collapse = ", "), paste(Ks, collapse = ", ")),
  "",
  "| K | what | threads | before (driver) | now | before / now | JAGS / now |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %d | %s | %d | %s | %s | %s | %s |", tab$K, tab$what, tab$threads,
          fmt(tab$baseline), fmt(tab$now), fmt(tab$ratio),
          if (is.null(tab$jagsOverNow)) "" else fmt(tab$jagsOverNow, 1)))
if (!is.null(jags))
  lines <- c(lines, "", sprintf("JAGS update(): %s microseconds per unit and sweep at K = %s.",
                                paste(fmt(jags$jags, 1), collapse = ", "),
                                paste(jags$K, collapse = ", ")))
writeLines(lines, file.path(out, "engine.md"))
cat(lines, sep = "\n")
