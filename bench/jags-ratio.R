#!/usr/bin/env Rscript
# The engine against JAGS, alternated:
#   Rscript bench/jags-ratio.R [--rounds=N] [--K=4,8,16] [--threads=1,4]
#                              [--lib=DIR] [--out=DIR] [--quick]
#
# In one R process, for every cell (K, threads, score, hyperparameters),
# each round times one JAGS update() of the exact model at G = 2000 and then
# one ostrabin() fit at G = 20000 (one chain, no kept draws, one round of
# work as in lib/ostrabin.R's driverFit(): the chain's own sampling
# seconds), so that the two are measured seconds apart under the same load;
# the rounds of a cell follow each other.  "fixed" gives both the
# hyperparameters the data were simulated with; "learned" is the default
# fit (slabProb and SigmaAlpha learned, joint score) against JAGS learning
# them under the same priors (lib/jags.R's learned model, with the
# hyperprior ostrabin() derives from JAGS's data).  Reported: the
# median time per unit and sweep of each, and the median over rounds of the
# ratio JAGS / engine; then, with 4 cores or more, the thread scaling of
# each K, one-thread and four-thread fits alternated round by round.  T = 3,
# effect variant, the benchmark's data
# (lib/simulate.R).  Writes DIR/jags-ratio.md and DIR/jags-ratio.csv
# (default bench/results).  Nothing here asserts a timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/jags-ratio.R" else file))
})
repoDir <- dirname(benchDir)
source(file.path(benchDir, "lib", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
rounds <- as.integer(scriptOption("rounds", if (quick) "2" else "5"))
lib <- scriptOption("lib", file.path(repoDir, ".lib"))
out <- scriptOption("out", file.path(benchDir, "results"))
.libPaths(c(lib, .libPaths()))
# Runs of the length asked for: no extension until convergence.
options(ostrabin.extend = FALSE)
suppressPackageStartupMessages({
  library(Ostrabin)
  library(rjags, quietly = TRUE)
})
for (f in c("simulate.R", "ostrabin.R", "jags.R"))
  source(file.path(benchDir, "lib", f))

cores <- parallel::detectCores()
threadsOpt <- as.integer(strsplit(scriptOption("threads", "1,4"), ",", fixed = TRUE)[[1L]])
cells <- expand.grid(threads = threadsOpt, K = c(4L, 8L, 16L),
                     score = c("joint", "replicate"),
                     hyper = c("learned", "fixed"), stringsAsFactors = FALSE)
cells <- cells[cells$threads <= cores & (cells$score == "joint" | cells$K == 4L) &
               (cells$hyper == "fixed" | cells$score == "joint"), ]
onlyK <- as.integer(strsplit(scriptOption("K", "4,8,16"), ",", fixed = TRUE)[[1L]])
cells <- cells[cells$K %in% onlyK, ]
if (quick) cells <- cells[cells$K == 4L & cells$score == "joint", ]
# Iterations per timed call: a JAGS update of about a second, a fit of one
# to three seconds.
jagsIter <- function(K) c(`4` = 20L, `8` = 10L, `16` = 4L)[[as.character(K)]]
fitIter <- function(K) c(`4` = 60L, `8` = 30L, `16` = 10L)[[as.character(K)]]
G <- 20000L
jagsG <- 2000L

fitSeconds <- function(d, data, K, threads, score, hyper = "fixed") {
  init <- list(alpha = matrix(0, d$G, K), S = array(diag(K), c(K, K, d$G)))
  fixed <- hyper == "fixed"
  fit <- ostrabin(data, variant = "effect", score = score, iter = fitIter(K),
                  burnin = 0L, chains = 1L, cores = 1L, progress = FALSE,
                  SigmaAlpha = if (fixed) d$SigmaAlpha,
                  slabProb = if (fixed) d$slabProb,
                  slabWeight = d$slabWeight, priorScale = d$priorScale,
                  priorDf = d$priorDf, init = init, threads = threads,
                  keep = character(), roundIter = fitIter(K))
  fit$chains[[1L]]$seconds
}

# The priors of the learned hyperparameters that ostrabin() derives from d.
defaultHyperprior <- function(d) {
  data <- ostrabinData(d$Y0, d$Y1, K = d$K, offsets = d$offsets, lambda = d$lambda)
  ostrabin(data, iter = 2L, chains = 1L, progress = FALSE,
           priorScale = d$priorScale, priorDf = d$priorDf)$settings$hyperprior
}

rows <- list()
for (K in unique(cells$K)) {
  dj <- benchData(jagsG, K, 3L, "effect")
  models <- list(fixed = jagsCompile(dj)$model,
                 learned = jagsCompile(dj, learned = defaultHyperprior(dj))$model)
  for (m in models) update(m, 2L, progress.bar = "none")
  d <- benchData(G, K, 3L, "effect")
  data <- ostrabinData(d$Y0, d$Y1, K = K, offsets = d$offsets, lambda = d$lambda)
  for (i in which(cells$K == K)) {
    cell <- cells[i, ]
    m <- models[[cell$hyper]]
    set.seed(5)
    invisible(fitSeconds(d, data, K, cell$threads, cell$score, cell$hyper))  # warm-up
    jags <- engine <- numeric(rounds)
    for (r in seq_len(rounds)) {
      jags[r] <- timeOnce(function() update(m, jagsIter(K), progress.bar = "none")) /
        jagsIter(K) / jagsG * 1e6
      engine[r] <- fitSeconds(d, data, K, cell$threads, cell$score, cell$hyper) /
        fitIter(K) / G * 1e6
    }
    rows[[length(rows) + 1L]] <- data.frame(
      K = K, T = 3L, threads = cell$threads, score = cell$score,
      hyper = cell$hyper,
      jags = stats::median(jags), engine = stats::median(engine),
      ratio = stats::median(jags / engine), ratioMin = min(jags / engine),
      ratioMax = max(jags / engine), rounds = rounds)
    say("K = %d, threads = %d, %s, %s: JAGS %.1f, engine %.2f us per unit and sweep, ratio %.1f",
        K, cell$threads, cell$score, cell$hyper, stats::median(jags), stats::median(engine),
        stats::median(jags / engine))
  }
}
tab <- do.call(rbind, rows)

# Thread scaling, alternated: each round times a one-thread fit and then a
# four-thread fit of the same data, and the ratio is taken per round.
scalingRows <- list()
if (cores >= 4L) for (K in unique(cells$K)) {
  d <- benchData(G, K, 3L, "effect")
  data <- ostrabinData(d$Y0, d$Y1, K = K, offsets = d$offsets, lambda = d$lambda)
  set.seed(5)
  invisible(fitSeconds(d, data, K, 4L, "joint", "learned"))  # warm-up
  one <- four <- numeric(rounds)
  for (r in seq_len(rounds)) {
    one[r] <- fitSeconds(d, data, K, 1L, "joint", "learned") / fitIter(K) / G * 1e6
    four[r] <- fitSeconds(d, data, K, 4L, "joint", "learned") / fitIter(K) / G * 1e6
  }
  scalingRows[[length(scalingRows) + 1L]] <- data.frame(
    K = K, one = stats::median(one), four = stats::median(four),
    ratio = stats::median(one / four), ratioMin = min(one / four),
    ratioMax = max(one / four))
  say("K = %d: 1 thread %.2f, 4 threads %.2f us per unit and sweep, scaling %.2f",
      K, stats::median(one), stats::median(four), stats::median(one / four))
}
scaling <- do.call(rbind, scalingRows)

dir.create(out, recursive = TRUE, showWarnings = FALSE)
utils::write.csv(tab, file.path(out, "jags-ratio.csv"), row.names = FALSE)
fmt <- function(x, d) formatC(x, format = "f", digits = d)
lines <- c(
  "# The engine against JAGS, alternated",
  "",
  sprintf("`Rscript bench/jags-ratio.R%s`, %s; %d cores (%s); Ostrabin %s.",
          if (length(args)) paste0(" ", paste(args, collapse = " ")) else "", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cores, R.version.string, as.character(utils::packageVersion("Ostrabin"))),
  "",
  sprintf(paste0("Microseconds per unit and sweep, effect variant, T = 3; each of %d rounds ",
                 "times a JAGS update() at G = %d and then an ostrabin() fit at G = %d ",
                 "(no kept draws, one round of work, the chain's sampling seconds; hyperparameters fixed at ",
                 "the simulated values, or learned by both, the package's default fit); ",
                 "medians over the rounds, and the median, least and largest of the rounds' ratios."),
          rounds, jagsG, G),
  "",
  "| K | threads | score | hyperparameters | JAGS | engine | JAGS / engine | range |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %d | %s | %s | %s | %s | %s | %s to %s |", tab$K, tab$threads,
          tab$score, tab$hyper,
          fmt(tab$jags, 1), fmt(tab$engine, 2), fmt(tab$ratio, 1),
          fmt(tab$ratioMin, 1), fmt(tab$ratioMax, 1)))
if (!is.null(scaling))
  lines <- c(lines, "",
    "Thread scaling of the default fit (joint score, learned hyperparameters): each round times a fit on one thread and then on four.",
    "",
    "| K | 1 thread | 4 threads | 1 / 4 threads | range |",
    "|---|---|---|---|---|",
    sprintf("| %d | %s | %s | %s | %s to %s |", scaling$K, fmt(scaling$one, 2),
            fmt(scaling$four, 2), fmt(scaling$ratio, 2), fmt(scaling$ratioMin, 2),
            fmt(scaling$ratioMax, 2)))
writeLines(lines, file.path(out, "jags-ratio.md"))
say("wrote %s", file.path(out, "jags-ratio.md"))
