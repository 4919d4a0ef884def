#!/usr/bin/env Rscript
# What summary() of a fit with many kept draws costs, now and in earlier
# versions of its statistics, side by side in one process:
#   Rscript bench/summary.R [--G=1000] [--iter=400] [--rounds=3]
#                           [--refs=f69439c,e0fa169] [--out=DIR]
#
# The fit: simulateOstrabin(G) (K = 4, T = 3), two chains of `iter`
# iterations, half of them kept, every unit's alpha and beta kept: 8 G
# variables and the hyperparameters (8011 variables of 200 draws x 2
# chains at the defaults).  The earlier versions are R/diagnostics.R and
# R/methods.R as git holds them at each ref, sourced into an environment
# over the installed package's namespace, so that their summary() runs
# with its own statistics on the same fit; f69439c is the last version
# before the statistics were sorted once per column and vectorised over
# the columns, e0fa169 the last before the rank-normalized R-hat and the
# bulk and tail effective sizes (its R-hat and effective size are the
# plain split ones: other figures).  Each round times every version once,
# in turn, after a collection; the medians, their range, each version's
# peak heap above the fit, and how far the versions with the same
# statistics are apart are written to DIR/summary.md (default
# bench/results).  Nothing here asserts a time.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/summary.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
G <- as.integer(scriptOption("G", "1000"))
iter <- as.integer(scriptOption("iter", "400"))
rounds <- as.integer(scriptOption("rounds", "3"))
refs <- strsplit(scriptOption("refs", "f69439c,e0fa169"), ",")[[1L]]
out <- scriptOption("out", file.path(benchDir, "results"))
lib <- Sys.getenv("OSTRABIN_LIB", file.path(dirname(benchDir), ".lib"))
.libPaths(c(lib, .libPaths()))
library(Ostrabin)
root <- dirname(benchDir)

# The summary() of the version at `ref`: its R files of the statistics
# sourced over the installed namespace.
versionAt <- function(ref) {
  env <- new.env(parent = asNamespace("Ostrabin"))
  for (path in c("R/diagnostics.R", "R/methods.R")) {
    text <- suppressWarnings(system2("git", c("-C", shQuote(root), "show",
                                              shQuote(paste0(ref, ":", path))),
                                     stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(text, "status"))) next
    eval(parse(text = text, keep.source = FALSE), envir = env)
  }
  env$summary.ostrabin_fit
}
versions <- c(list(now = summary), stats::setNames(lapply(refs, versionAt), refs))

set.seed(1)
sim <- simulateOstrabin(G = G, K = 4, T = 3, effectSd = 3)
fit <- suppressWarnings(ostrabin(sim, iter = iter, chains = 2,
                                 keep = c("alpha", "beta"), units = seq_len(G),
                                 progress = FALSE, seed = 2))
kept <- fit$chains[[1L]]$kept
variables <- sum(vapply(fit$chains[[1L]]$draws, ncol, 0L))
drawMB <- sum(vapply(fit$chains, function(r)
  sum(vapply(r$draws, function(d) 8 * length(d), 0)), 0)) / 2^20
say("fit: %d variables x %d draws x 2 chains, %.1f MB of draws", variables,
    kept, drawMB)

results <- list()
peaks <- numeric()
for (v in names(versions)) {
  f <- versions[[v]]
  peaks[[v]] <- heapPeak(function() results[[v]] <<- suppressWarnings(f(fit)))
}
seconds <- matrix(NA_real_, rounds, length(versions),
                  dimnames = list(NULL, names(versions)))
for (r in seq_len(rounds)) {
  for (v in names(versions)) {
    gc(verbose = FALSE, full = FALSE)
    seconds[r, v] <- timeOnce(function() suppressWarnings(versions[[v]](fit)))
  }
  say("round %d: %s", r, paste(sprintf("%s %.2f s", names(versions),
                                       seconds[r, ]), collapse = ", "))
}

# The largest relative difference of each statistic from the version now.
apart <- function(v) {
  a <- results$now$diagnostics
  b <- results[[v]]$diagnostics
  cols <- intersect(c("mean", "sd", "lower", "upper", "rhat", "essBulk",
                      "essTail"), names(b))
  if (!identical(a$variable, b$variable) || length(cols) < 7L)
    return("other statistics")
  d <- vapply(cols, function(k) {
    x <- a[[k]]
    y <- b[[k]]
    if (!identical(is.na(x), is.na(y))) return(Inf)
    live <- !is.na(x)
    max(0, abs(x[live] - y[live]) / pmax(abs(y[live]), .Machine$double.xmin))
  }, 0)
  if (all(d == 0)) "identical"
  else paste(sprintf("%s %.1e", cols[d > 0], d[d > 0]), collapse = ", ")
}

med <- apply(seconds, 2L, stats::median)
lines <- c(
  "# summary() of a fit with many kept draws",
  "",
  runLine("summary.R", c(sprintf("%d variables x %d draws x 2 chains (%.1f MB of draws)",
                                 variables, kept, drawMB), R.version.string)),
  "",
  "| version | seconds (median) | range | / now | heap peak above the fit | in draws | figures against now |",
  "|---|---|---|---|---|---|---|",
  vapply(names(versions), function(v) sprintf(
    "| %s | %.2f | %.2f to %.2f | %.2f | %.1f MB | %.2f | %s |", v, med[[v]],
    min(seconds[, v]), max(seconds[, v]), med[[v]] / med[["now"]],
    peaks[[v]] / 2^20, peaks[[v]] / 2^20 / drawMB,
    if (v == "now") "" else apart(v)), ""))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path(out, "summary.md"))
cat(lines, sep = "\n")
