#!/usr/bin/env Rscript
# Simulation study: Rscript bench/simstudy.R [options]   (from the repository root)
#
#   --quick        one small setting (G = 200), short chains, one data set:
#                  checks in well under a minute that everything runs
#   --cores=N      processes at a time (default: all cores but 3)
#   --lib=DIR      where the installed package is (default .lib)
#   --out=DIR      where simstudy.csv and simstudy.md go (default
#                  bench/results; with --quick build/simstudy/quick)
#   --resume       reuse the finished runs of an interrupted study
#   --grid=NAME    "full" (the default: ten settings) or "headline" (K = 4,
#                  T = 3 at 10% of units with effect sd 1.5, 2% and 30% with
#                  sd 2, 2% with sd 1.5), with --reps data sets per setting
#   --reps=N       data sets per setting (default 2)
#
# On the same simulated data sets it compares
#   joint      ostrabin() with its defaults (score = "joint": slab proportion
#              and slab covariance learned),
#   replicate  ostrabin(score = "replicate") with its defaults,
#   JAGS       the effect variant in JAGS (bench/lib/jags.R) with the true
#              hyperparameters (SigmaAlpha, slabProb, priorScale, priorDf),
# each scored on its inclusion probabilities against the simulated truth:
# AUC, expected calibration error (10 equal-width bins), and Bayesian FDR
# selection at 0.05 and 0.1 (selected, false discovery proportion, power),
# with its sampling time.  Every run (a method on a data set; one JAGS chain)
# is a forked process of its own, at most --cores at a time, the longest
# first; each run regenerates its data set from a fixed seed.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/simstudy.R" else file))
})
repoDir <- dirname(benchDir)
for (f in c("common.R", "jags.R", "simstudy.R"))
  source(file.path(benchDir, "lib", f))

parseArgs <- function(args) {
  opts <- list(quick = FALSE, cores = max(1L, parallel::detectCores() - 3L),
               lib = file.path(repoDir, ".lib"), out = NULL, resume = FALSE,
               grid = "full", reps = 2L)
  for (a in args) {
    if (a == "--quick") opts$quick <- TRUE
    else if (startsWith(a, "--cores=")) opts$cores <- as.integer(sub("^--cores=", "", a))
    else if (startsWith(a, "--lib=")) opts$lib <- sub("^--lib=", "", a)
    else if (startsWith(a, "--out=")) opts$out <- sub("^--out=", "", a)
    else if (a == "--resume") opts$resume <- TRUE
    else if (startsWith(a, "--grid=")) opts$grid <- sub("^--grid=", "", a)
    else if (startsWith(a, "--reps=")) opts$reps <- as.integer(sub("^--reps=", "", a))
    else if (a %in% c("-h", "--help")) {
      cat(readLines(file.path(benchDir, "simstudy.R"))[2:14], sep = "\n")
      quit(status = 0)
    } else stop("unknown option ", a, " (see --help)", call. = FALSE)
  }
  if (is.na(opts$cores) || opts$cores < 1L) stop("--cores must be a positive number")
  if (is.na(opts$reps) || opts$reps < 1L) stop("--reps must be a positive number")
  if (!opts$grid %in% c("full", "headline")) stop("--grid must be full or headline")
  if (is.null(opts$out))
    opts$out <- if (opts$quick) file.path(repoDir, "build", "simstudy", "quick")
                else if (opts$grid == "headline") file.path(benchDir, "results", "headline")
                else file.path(benchDir, "results")
  opts
}

opts <- parseArgs(commandArgs(TRUE))
run <- if (opts$quick) {
  list(reps = 1L, iter = 200L, burnin = 100L, chains = 2L,
       jagsBurnin = 100L, jagsIter = 100L, jagsChains = 2L)
} else {
  list(reps = opts$reps, iter = 2000L, burnin = 1000L, chains = 2L,
       jagsBurnin = 1000L, jagsIter = 1000L, jagsChains = 2L)
}
settings <- studySettings(opts$quick, opts$grid)
work <- file.path(repoDir, "build", "simstudy", if (opts$quick) "quick" else opts$grid)
jobDir <- file.path(work, "runs")
if (!opts$resume) unlink(jobDir, recursive = TRUE)
dir.create(jobDir, recursive = TRUE, showWarnings = FALSE)
dir.create(opts$out, recursive = TRUE, showWarnings = FALSE)

# The package is loaded from a copy of the installed one, so that a
# reinstall of the library while the study runs cannot reach its processes.
snapshot <- file.path(tempdir(), "lib")
dir.create(snapshot)
if (!file.exists(file.path(opts$lib, "Ostrabin")))
  stop("no installed Ostrabin in ", opts$lib, " (run make install)", call. = FALSE)
invisible(file.copy(file.path(opts$lib, "Ostrabin"), snapshot, recursive = TRUE))
# One core per run: the chains one after the other, one thread each.
options(ostrabin.threads = 1L)
suppressPackageStartupMessages({
  library(Ostrabin, lib.loc = snapshot)
  library(rjags, quietly = TRUE)
})

# ---- The runs ------------------------------------------------------------------

# Rough cost of a run, for starting the longest first (JAGS per iteration
# grows about as K^1.25 (T + 2); Ostrabin costs a tenth of it or less).
runCost <- function(s, method) {
  base <- s$K^1.25 * (s$T + 2)
  if (method == "jags") base else base / 10
}

jobs <- list()
for (i in seq_len(nrow(settings))) for (r in seq_len(run$reps)) {
  s <- settings[i, ]
  add <- function(method, chain = 0L)
    jobs[[length(jobs) + 1L]] <<- list(
      i = i, rep = r, seed = dataSeed(i, r), method = method, chain = chain,
      key = sprintf("s%02d-r%d-%s%s", i, r, method,
                    if (chain) paste0("-c", chain) else ""),
      cost = runCost(s, method))
  add("joint")
  add("replicate")
  for (c in seq_len(run$jagsChains)) add("jags", c)
}
jobs <- jobs[order(-vapply(jobs, `[[`, 0, "cost"))]

runJob <- function(job) {
  file <- file.path(jobDir, paste0(job$key, ".rds"))
  if (file.exists(file)) return(readRDS(file))
  s <- settings[job$i, ]
  started <- Sys.time()
  out <- tryCatch({
    sim <- makeData(s, job$seed)
    res <- switch(job$method,
      joint = runOstrabin(sim, "joint", run$iter, run$burnin, run$chains,
                          job$seed + 1L),
      replicate = runOstrabin(sim, "replicate", run$iter, run$burnin,
                              run$chains, job$seed + 2L),
      jags = runJagsChain(sim, trueHyper(sim, s$propEffect), job$chain,
                          run$jagsBurnin, run$jagsIter,
                          job$seed + 10L * job$chain))
    res$digest <- simDigest(sim)
    res$ok <- TRUE
    res
  }, error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  out$job <- job
  out$wall <- as.double(Sys.time()) - as.double(started)
  saveRDS(out, file)
  say("%-24s %s in %.0f s%s", job$key, if (out$ok) "done" else "FAILED",
      out$wall, if (out$ok) "" else paste(":", out$message))
  out
}

# When the study started, on which commit, and the wall time of every
# invocation that ran part of it (a resumed study adds to it).
git <- function(...) tryCatch(suppressWarnings(system2("git", c("-C", shQuote(repoDir), ...),
                                                       stdout = TRUE, stderr = FALSE)),
                              error = function(e) character())
infoFile <- file.path(work, "run-info.rds")
info <- if (opts$resume && file.exists(infoFile)) readRDS(infoFile) else list(
  started = Sys.time(), commit = paste(git("rev-parse", "--short", "HEAD"), collapse = ""),
  dirty = length(git("status", "--porcelain", "--untracked-files=no", "--", "R", "src")) > 0L,
  wallMinutes = 0, cores = opts$cores,
  command = paste(c("Rscript bench/simstudy.R", commandArgs(TRUE)), collapse = " "))
saveRDS(info, infoFile)

say("simulation study: %d settings x %d data sets, %d runs on %d cores%s",
    nrow(settings), run$reps, length(jobs), opts$cores,
    if (opts$resume) " (resuming)" else "")
started <- Sys.time()
results <- parallel::mclapply(jobs, runJob, mc.cores = opts$cores,
                              mc.preschedule = FALSE)
elapsed <- (as.double(Sys.time()) - as.double(started)) / 60
info$wallMinutes <- info$wallMinutes + elapsed
info$cores <- max(info$cores, opts$cores)
saveRDS(info, infoFile)
wallMinutes <- info$wallMinutes
say("all runs finished in %.1f min", elapsed)

# ---- Scores per data set and method ------------------------------------------

byKey <- list()
for (k in seq_along(results)) {
  r <- results[[k]]
  if (inherits(r, "try-error") || !is.list(r) || is.null(r$job))
    r <- list(ok = FALSE, message = as.character(r), job = jobs[[k]])
  byKey[[r$job$key]] <- r
}

methods <- c(joint = "Ostrabin joint", replicate = "Ostrabin replicate",
             jags = "JAGS (true hyperparameters)")
rows <- list()
for (i in seq_len(nrow(settings))) for (rp in seq_len(run$reps)) {
  s <- settings[i, ]
  seed <- dataSeed(i, rp)
  sim <- makeData(s, seed)
  y <- sim$truth$included
  digest <- simDigest(sim)
  key <- function(m, c = 0L) sprintf("s%02d-r%d-%s%s", i, rp, m,
                                     if (c) paste0("-c", c) else "")
  for (m in names(methods)) {
    note <- character()
    if (m == "jags") {
      parts <- lapply(seq_len(run$jagsChains), function(c) byKey[[key(m, c)]])
      good <- Filter(function(p) isTRUE(p$ok), parts)
      for (p in parts) if (!isTRUE(p$ok))
        note <- c(note, sprintf("chain %d failed: %s", p$job$chain, p$message))
      res <- if (length(good)) {
        diag <- chainDiagnostics(lapply(good, `[[`, "prob"),
                                 lapply(good, `[[`, "count"))
        diag$rhatSlabProb <- NA_real_
        list(ok = TRUE, prob = Reduce(`+`, lapply(good, `[[`, "prob")) / length(good),
             seconds = sum(vapply(good, `[[`, 0, "seconds")),
             compileSeconds = sum(vapply(good, `[[`, 0, "compile")),
             slabProb = s$propEffect, priorDf = sim$truth$sDf, diag = diag,
             status = sprintf("%d of %d chains", length(good), length(parts)),
             digest = unique(vapply(good, `[[`, "", "digest")))
      } else list(ok = FALSE)
    } else {
      res <- byKey[[key(m)]]
      if (!isTRUE(res$ok)) note <- c(note, paste("failed:", res$message))
    }
    base <- data.frame(setting = s$setting, G = s$G, K = s$K, T = s$T,
                       propEffect = s$propEffect, effectSd = s$effectSd,
                       noiseSd = s$noiseSd, dataSet = rp, seed = seed,
                       nTrue = sum(y), method = m, stringsAsFactors = FALSE)
    if (isTRUE(res$ok)) {
      if (!identical(res$digest, digest))
        note <- c(note, "data digest differs from the regenerated data set")
      sc <- scoreRow(res$prob, y)
      if (!is.null(res$selected05) &&
          (res$selected05 != sc$selected05 || res$selected10 != sc$selected10))
        note <- c(note, "selectUnits() selects a different number")
      d <- res$diag
      extra <- data.frame(seconds = res$seconds,
                          compileSeconds = res$compileSeconds,
                          slabProb = res$slabProb, priorDf = res$priorDf,
                          chainDiffMean = d$chainDiffMean,
                          chainDiffMax = d$chainDiffMax,
                          rhatIncluded = d$rhatIncluded,
                          rhatSlabProb = if (is.null(d$rhatSlabProb)) NA_real_
                                         else d$rhatSlabProb,
                          includedFirstHalf = d$includedFirst,
                          includedSecondHalf = d$includedLast,
                          status = res$status)
    } else {
      sc <- as.data.frame(lapply(scoreRow(c(0.5, 0.5), c(TRUE, FALSE)),
                                 function(x) NA_real_))
      extra <- data.frame(seconds = NA_real_, compileSeconds = NA_real_,
                          slabProb = NA_real_, priorDf = NA_real_,
                          chainDiffMean = NA_real_, chainDiffMax = NA_real_,
                          rhatIncluded = NA_real_, rhatSlabProb = NA_real_,
                          includedFirstHalf = NA_real_,
                          includedSecondHalf = NA_real_, status = "failed")
    }
    rows[[length(rows) + 1L]] <- cbind(base, sc, extra,
                                       note = paste(note, collapse = "; "),
                                       stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
csv <- file.path(opts$out, "simstudy.csv")
utils::write.csv(tab, csv, row.names = FALSE)
say("wrote %s", csv)

# ---- The report ------------------------------------------------------------------

avg <- function(col, m, setting) {
  x <- tab[[col]][tab$method == m & tab$setting == setting]
  if (!length(x) || all(is.na(x))) NA_real_ else mean(x, na.rm = TRUE)
}
fmt <- function(x, digits = 3) ifelse(is.na(x), "n/a", formatC(x, digits = digits, format = "f"))
trio <- function(col, setting, digits = 3, f = fmt)
  paste(vapply(names(methods), function(m) f(avg(col, m, setting), digits), ""),
        collapse = " / ")
mdRow <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")
mdHead <- function(cells) c(mdRow(cells), mdRow(rep("---", length(cells))))
settingCells <- function(s) c(s$setting, s$K, s$T, paste0(100 * s$propEffect, "%"),
                              s$effectSd)

machine <- machineInfo()
command <- paste(c("Rscript bench/simstudy.R", commandArgs(TRUE)), collapse = " ")
if (!is.null(info$command) && info$command != command)
  command <- sprintf("%s`, this report written by `%s", info$command, command)
reps <- run$reps

lines <- c(
  "# Simulation study: Ostrabin against JAGS with the true hyperparameters",
  "",
  sprintf("- Command: `%s` (from the repository root)", command),
  sprintf("- Date: %s; wall time %s with %d processes at a time",
          format(info$started, "%Y-%m-%d %H:%M %Z"),
          if (wallMinutes < 1) sprintf("%.0f s", 60 * wallMinutes)
          else sprintf("%.1f min", wallMinutes), info$cores),
  sprintf("- Machine: nproc %d, %s; %s; %s; JAGS %s",
          machine$cores, if (is.na(machine$cpu)) "unknown CPU" else machine$cpu,
          machine$os, machine$r,
          tryCatch(as.character(rjags::jags.version()), error = function(e) "?")),
  sprintf("- Ostrabin %s, installed in %s; the repository was at commit %s when the study started%s",
          as.character(utils::packageVersion("Ostrabin", lib.loc = snapshot)),
          sub(paste0("^", repoDir, "/"), "", normalizePath(opts$lib)), info$commit,
          if (info$dirty) " (R/ or src/ with uncommitted changes)" else ""),
  sprintf(paste0("- Data: `simulateOstrabin(G, K, T, propEffect, effectSd, noiseSd = 1)`",
                 " (rho = 0.3, S_g ~ IW(K + 16, 15 Sigma0)), %d data set%s per setting",
                 " (seeds in the CSV); G = %s"), reps, if (reps == 1L) "" else "s",
          paste(unique(settings$G), collapse = ", ")),
  sprintf(paste0("- Settings: %s"), paste(settings$setting, collapse = "; ")),
  sprintf(paste0("- Ostrabin: `ostrabin(data, score = \"joint\")` and `score = \"replicate\"`,",
                 " otherwise defaults; %d chains x %d iterations (burn-in %d), cores = 1, threads = 1",
                 " (chains one after the other)"), run$chains, run$iter, run$burnin),
  sprintf(paste0("- JAGS: bench/lib/jags.R's model with SigmaAlpha = effectSd^2 I,",
                 " slabProb = propEffect, priorScale = (sDf - K - 1) Sigma0, priorDf = sDf;",
                 " %d chains, each in a process of its own, %d burn-in + %d monitored",
                 " iterations of delta. Starts: beta the Y0 means, Omega_g = Sigma0^-1;",
                 " chain 1 with every unit in the slab (a_g its mean difference),",
                 " chain 2 with only the units whose mean difference passes the 90%%",
                 " point of its chi-square(K) null distribution"),
          run$jagsChains, run$jagsBurnin, run$jagsIter),
  paste0("- Scores of the inclusion probabilities against the truth: AUC; ECE, the",
         " expected calibration error over 10 equal-width bins; Bayesian FDR",
         " selection at 0.05 and 0.1 (the largest set by decreasing probability whose",
         " mean 1 - probability is at most the level): number selected, false",
         " discovery proportion (FDP), power. Seconds: sampling, burn-in included,",
         " both chains (JAGS: update() and jags.samples(), compilation apart).",
         " All runs shared the machine, so times are under the same load, not alone."),
  "",
  sprintf("Each cell: joint / replicate / JAGS, the mean over the %d data set%s.",
          reps, if (reps == 1L) "" else "s"),
  "",
  mdHead(c("setting", "K", "T", "effects", "effectSd", "true n", "AUC", "ECE",
           "selected @0.05", "FDP @0.05", "power @0.05", "selected @0.1",
           "FDP @0.1", "power @0.1", "seconds")))
for (i in seq_len(nrow(settings))) {
  s <- settings[i, ]
  nTrue <- mean(tab$nTrue[tab$setting == s$setting & tab$method == "joint"])
  lines <- c(lines, mdRow(c(settingCells(s), formatC(nTrue, format = "f", digits = 1),
    trio("auc", s$setting), trio("ece", s$setting),
    trio("selected05", s$setting, 1), trio("fdp05", s$setting),
    trio("power05", s$setting), trio("selected10", s$setting, 1),
    trio("fdp10", s$setting), trio("power10", s$setting),
    trio("seconds", s$setting, 0))))
}

lines <- c(lines, "",
  "## Ostrabin joint against JAGS",
  "",
  paste0("AUC difference joint - JAGS; ECE joint vs JAGS; FDP at 0.05 joint vs JAGS;",
         " power at 0.05 of joint divided by that of JAGS; the slab proportion joint",
         " learned (posterior mean) against the true one; JAGS seconds over joint seconds."),
  "",
  mdHead(c("setting", "AUC joint - JAGS", "ECE joint / JAGS", "FDP@0.05 joint / JAGS",
           "power@0.05 joint / JAGS", "learned slabProb (true)", "time JAGS / joint")))
for (i in seq_len(nrow(settings))) {
  s <- settings[i, ]
  a <- function(col, m) avg(col, m, s$setting)
  pj <- a("power05", "joint"); pJ <- a("power05", "jags")
  lines <- c(lines, mdRow(c(s$setting,
    sprintf("%+.4f", a("auc", "joint") - a("auc", "jags")),
    paste(fmt(a("ece", "joint")), "/", fmt(a("ece", "jags"))),
    paste(fmt(a("fdp05", "joint")), "/", fmt(a("fdp05", "jags"))),
    if (is.na(pJ) || pJ == 0) "n/a" else sprintf("%.3f", pj / pJ),
    sprintf("%s (%g)", fmt(a("slabProb", "joint"), 4), s$propEffect),
    sprintf("%.1fx", a("seconds", "jags") / a("seconds", "joint")))))
}

lines <- c(lines, "",
  "## Agreement of the two chains",
  "",
  paste0("Mean and largest |difference| between the two chains' inclusion probabilities",
         " (means over data sets; largest: the largest over data sets), and the potential",
         " scale reduction of the number of included units per iteration",
         " (coda::gelman.diag, point estimate; the largest over data sets). Each cell:",
         " joint / replicate / JAGS."),
  "",
  mdHead(c("setting", "mean abs(p1 - p2)", "max abs(p1 - p2)", "PSRF of included count",
           "included count, 1st / 2nd half of kept (JAGS)")))
mx <- function(col, m, setting) {
  x <- tab[[col]][tab$method == m & tab$setting == setting]
  if (!length(x) || all(is.na(x))) NA_real_ else max(x, na.rm = TRUE)
}
for (i in seq_len(nrow(settings))) {
  s <- settings[i, ]
  maxTrio <- function(col, digits = 3)
    paste(vapply(names(methods), function(m) fmt(mx(col, m, s$setting), digits), ""),
          collapse = " / ")
  lines <- c(lines, mdRow(c(s$setting, trio("chainDiffMean", s$setting),
    maxTrio("chainDiffMax"), maxTrio("rhatIncluded"),
    paste(fmt(avg("includedFirstHalf", "jags", s$setting), 1), "/",
          fmt(avg("includedSecondHalf", "jags", s$setting), 1)))))
}
notes <- tab[nzchar(tab$note), c("setting", "dataSet", "method", "note")]
if (nrow(notes)) {
  lines <- c(lines, "", "## Notes", "")
  for (k in seq_len(nrow(notes)))
    lines <- c(lines, sprintf("- %s, data set %d, %s: %s", notes$setting[k],
                              notes$dataSet[k], notes$method[k], notes$note[k]))
}
md <- file.path(opts$out, "simstudy.md")
writeLines(lines, md)
say("wrote %s", md)
