#!/usr/bin/env Rscript
# The default fit (learned slabProb and SigmaAlpha) beside the fit with the
# same hyperparameters fixed, per sweep, at 1, 2, 4 and 8 threads:
#   Rscript bench/default-path.R [--rounds=N] [--threads=1,2,4,8] [--K=4]
#                                [--G=20000] [--lib=DIR] [--baseline=REF]
#                                [--out=DIR] [--quick]
#
# Every version runs in an R process of its own (lib/paired.R): the
# installed package of --lib (default .lib) and, with --baseline, a version
# built from git.  For every thread count each round times, one after the
# other, one ostrabin() fit per version and path: "default" learns the
# hyperparameters (score "joint", neither SigmaAlpha nor slabProb given),
# "fixed" is given their posterior means from a default fit of the same
# data (in today's version), so that both draw the same number of slab
# units' effects per sweep and differ only in the hyperparameters' steps.  A
# fit is one chain, one round of work, no kept draws but the learned
# hyperparameters, T = 3, the effect variant, the benchmark's data
# (lib/simulate.R); its time is the chain's own sampling seconds.  The
# ratios are taken round by round, so that both sides of a ratio see the
# same load.  Writes DIR/default-path.md and DIR/default-path.csv (default
# bench/results).  Nothing here asserts a timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/default-path.R" else file))
})
repoDir <- dirname(benchDir)
for (f in c("common.R", "paired.R")) source(file.path(benchDir, "lib", f))
cpu <- NA_integer_  # threads need more than one CPU

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
intList <- function(x) as.integer(strsplit(x, ",", fixed = TRUE)[[1L]])
rounds <- as.integer(scriptOption("rounds", if (quick) "2" else "5"))
cores <- parallel::detectCores()
threads <- intList(scriptOption("threads", "1,2,4,8"))
threads <- threads[threads <= cores]
Ks <- intList(scriptOption("K", "4"))
G <- as.integer(scriptOption("G", if (quick) "2000" else "20000"))
lib <- normalizePath(scriptOption("lib", file.path(repoDir, ".lib")))
baselineRef <- scriptOption("baseline", "")
out <- scriptOption("out", file.path(benchDir, "results"))
# Iterations per fit: one to three seconds on one thread.
fitIter <- function(K) if (quick) 10L else max(10L, as.integer(round(240 / K)))

installRef <- function(ref) {
  work <- tempfile("ostrabin-default-path-")
  src <- file.path(work, "src")
  dest <- file.path(work, "lib")
  dir.create(src, recursive = TRUE)
  dir.create(dest)
  system2("sh", c("-c", shQuote(sprintf("git -C %s archive %s | tar -x -C %s",
                                        shQuote(repoDir), ref, shQuote(src)))))
  log <- file.path(work, "install.log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(dest),
                      shQuote(src)), stdout = log, stderr = log)
  if (status != 0L) stop("installing ", ref, " failed; see ", log)
  dest
}

libs <- c(now = lib)
if (nzchar(baselineRef)) {
  say("building the baseline %s", baselineRef)
  libs <- c(before = installRef(baselineRef), libs)
}
engines <- lapply(names(libs), function(l) startEngine(l, libs[[l]], benchDir))
names(engines) <- names(libs)
on.exit(lapply(engines, stopEngine), add = TRUE)

# In a version's process: the data of (G, K), made once.
prepareData <- function(G, K) {
  # Fits of the length asked for: no extension until convergence.
  options(ostrabin.extend = FALSE)
  d <- benchData(G, K, 3L, "effect")
  data <- Ostrabin::ostrabinData(d$Y0, d$Y1, K = K, offsets = d$offsets,
                                 lambda = d$lambda)
  assign(".defaultPath", list(d = d, data = data), envir = globalenv())
  invisible(TRUE)
}

# In a version's process: the posterior means of the learned
# hyperparameters from a default fit of the data.
learnedMeans <- function(iter) {
  p <- get(".defaultPath", envir = globalenv())
  set.seed(4)
  fit <- Ostrabin::ostrabin(p$data, score = "joint", iter = 2L * iter,
                            chains = 1L, progress = FALSE,
                            priorScale = p$d$priorScale, priorDf = p$d$priorDf)
  fit$posterior[c("slabProb", "SigmaAlpha")]
}

setFixed <- function(values) {
  p <- get(".defaultPath", envir = globalenv())
  p$fixed <- values
  assign(".defaultPath", p, envir = globalenv())
  invisible(TRUE)
}

# In a version's process: the sampling seconds of one fit of `iter` sweeps.
fitSeconds <- function(path, iter, threads) {
  p <- get(".defaultPath", envir = globalenv())
  fixed <- path == "fixed"
  set.seed(5)
  fit <- Ostrabin::ostrabin(
    p$data, variant = "effect", score = "joint", iter = iter, burnin = 0L,
    chains = 1L, cores = 1L, progress = FALSE,
    SigmaAlpha = if (fixed) p$fixed$SigmaAlpha, slabProb = if (fixed) p$fixed$slabProb,
    priorScale = p$d$priorScale, priorDf = p$d$priorDf, threads = threads,
    roundIter = iter)
  fit$chains[[1L]]$seconds
}

paths <- c("default", "fixed")
rows <- list()
for (K in Ks) {
  for (e in engines) rpc(e, prepareData, G, K)
  n <- fitIter(K)
  fixed <- rpc(engines[["now"]], learnedMeans, n)
  say("K = %d: the fixed path at slabProb = %.3f and the posterior mean of SigmaAlpha",
      K, fixed$slabProb)
  for (e in engines) rpc(e, setFixed, fixed)
  for (th in threads) {
    for (e in engines) for (p in paths) rpc(e, fitSeconds, p, 2L, th)  # warm-up
    times <- array(NA_real_, c(rounds, length(engines), length(paths)),
                   list(NULL, names(engines), paths))
    for (r in seq_len(rounds)) for (e in names(engines)) for (p in paths)
      times[r, e, p] <- rpc(engines[[e]], fitSeconds, p, n, th) / n / G * 1e6
    for (e in names(engines))
      rows[[length(rows) + 1L]] <- data.frame(
        version = e, K = K, threads = th, G = G, iter = n, rounds = rounds,
        fixedSlabProb = fixed$slabProb,
        default = stats::median(times[, e, "default"]),
        fixed = stats::median(times[, e, "fixed"]),
        ratio = stats::median(times[, e, "default"] / times[, e, "fixed"]),
        ratioMin = min(times[, e, "default"] / times[, e, "fixed"]),
        ratioMax = max(times[, e, "default"] / times[, e, "fixed"]),
        beforeOverNow = if ("before" %in% names(engines))
          stats::median(times[, "before", "default"] / times[, "now", "default"])
          else NA_real_)
    say("K = %d, threads = %d: %s", K, th, paste(vapply(names(engines), function(e)
      sprintf("%s default %.3f, fixed %.3f us per unit and sweep", e,
              stats::median(times[, e, "default"]),
              stats::median(times[, e, "fixed"])), ""), collapse = "; "))
  }
}
lapply(engines, stopEngine)
tab <- do.call(rbind, rows)
# Thread efficiency from the medians: t(1 thread) / (threads * t(threads)).
one <- tab[tab$threads == 1L, ]
key <- paste(tab$version, tab$K)
oneKey <- paste(one$version, one$K)
tab$defaultEfficiency <- one$default[match(key, oneKey)] / (tab$threads * tab$default)
tab$fixedEfficiency <- one$fixed[match(key, oneKey)] / (tab$threads * tab$fixed)

dir.create(out, recursive = TRUE, showWarnings = FALSE)
utils::write.csv(tab, file.path(out, "default-path.csv"), row.names = FALSE)
fmt <- function(x, d) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))
lines <- c(
  "# The default fit beside the fixed-hyperparameter fit",
  "",
  runLine("default-path.R", R.version.string),
  "",
  sprintf(paste0("Microseconds per unit and sweep, effect variant, joint score, T = 3, ",
                 "G = %d, fits of %s sweeps (the fixed ones at slabProb = %s and the ",
                 "SigmaAlpha of the default fit's posterior means); medians over %d rounds, each timing ",
                 "every version and path once; `default / fixed` is the median ",
                 "(least, largest) of the rounds' ratios; efficiency is the ",
                 "one-thread time over threads times the time."),
          G, paste(unique(tab$iter), collapse = ", "),
          paste(fmt(unique(tab$fixedSlabProb), 3), collapse = ", "), rounds),
  "",
  "| version | K | threads | default | fixed | default / fixed | range | efficiency, default | efficiency, fixed |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %s | %s | %s | %s to %s | %s | %s |", tab$version, tab$K,
          tab$threads, fmt(tab$default, 3), fmt(tab$fixed, 3), fmt(tab$ratio, 3),
          fmt(tab$ratioMin, 3), fmt(tab$ratioMax, 3),
          fmt(tab$defaultEfficiency, 2), fmt(tab$fixedEfficiency, 2)))
if (nzchar(baselineRef)) {
  now <- tab[tab$version == "now", ]
  lines <- c(lines, "",
    sprintf("The default fit of %s over today's, median of the rounds' ratios: %s at %s threads.",
            baselineRef, paste(fmt(now$beforeOverNow, 2), collapse = ", "),
            paste(now$threads, collapse = ", ")))
}
writeLines(lines, file.path(out, "default-path.md"))
cat(lines, sep = "\n")
