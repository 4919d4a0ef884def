#!/usr/bin/env Rscript
# Real data benchmark: Rscript bench/realdata.R [options]   (from the repository root)
#
#   --quick              2 seeds, 1500 units of each real data set, G = 1000
#                        simulated, chains of 300 iterations: a few minutes
#   --seeds=N            data sets per setting (default 3)
#   --cores=N            processes at a time (default: all cores but 3)
#   --fit-cores=N        cores of each model fit, its chains side by side
#                        (ostrabin()'s `cores`; default 1): for runs of few
#                        fits, e.g. --cores=1 --fit-cores=4
#   --lib=DIR            where the installed package is (default .lib)
#   --out=DIR            where realdata.{csv,md,rds} go (default bench/results;
#                        with --quick build/realdata/quick)
#   --methods=a,b        run only these of the methods (default: all)
#   --methods-file=FILE  an R file defining `extraMethods`, a named list of
#                        further methods (see bench/lib/realdata-methods.R),
#                        e.g. list(df5 = ostrabinMethod(priorDf = 5))
#   --settings=REGEX     run only the settings whose name matches
#   --data-dir=DIR       the pig data's .rda files (default
#                        build/realdata/rmRNAseq/data, see realdata-setup.sh)
#   --report-only        write realdata.md again from the realdata.rds in --out
#   --resume             take the runs already saved in <out>/realdata.d (one
#                        file per data set and method) instead of running them
#   --saved-only         with --resume: run nothing, report what is saved (runs
#                        not saved are listed as without a result)
#
# Spike-ins into real null data (two fake groups of one condition's
# subjects, 5% of the units given real discoveries' effect sizes, scaled to
# the unit's noise or in the data's units, and the bare null), and simulated
# data whose noise varies across units or has heavy tails.  On each data set
# every method ranks the units and selects them at a nominal FDR of 0.05;
# the report gives the realised FDP, power, AUC, power at the realised FDP
# of limma, and the model's learned slab proportion and convergence of its
# hyperparameters, as means over the seeds.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/realdata.R" else file))
})
repoDir <- dirname(benchDir)
for (f in c("common.R", "realdata-metrics.R", "realdata-methods.R",
            "realdata-data.R", "realdata-report.R"))
  source(file.path(benchDir, "lib", f))

parseArgs <- function(args) {
  opts <- list(quick = FALSE, seeds = NA_integer_,
               cores = max(1L, parallel::detectCores() - 3L),
               fitCores = 1L,
               lib = file.path(repoDir, ".lib"), out = NULL, methods = NULL,
               methodsFile = NULL, settings = NULL, reportOnly = FALSE,
               resume = FALSE, savedOnly = FALSE,
               dataDir = file.path(repoDir, "build", "realdata", "rmRNAseq", "data"))
  value <- function(a) sub("^--[^=]*=", "", a)
  for (a in args) {
    if (a == "--quick") opts$quick <- TRUE
    else if (startsWith(a, "--seeds=")) opts$seeds <- as.integer(value(a))
    else if (startsWith(a, "--cores=")) opts$cores <- as.integer(value(a))
    else if (startsWith(a, "--fit-cores=")) opts$fitCores <- as.integer(value(a))
    else if (startsWith(a, "--lib=")) opts$lib <- value(a)
    else if (startsWith(a, "--out=")) opts$out <- value(a)
    else if (startsWith(a, "--methods=")) opts$methods <- strsplit(value(a), ",")[[1L]]
    else if (startsWith(a, "--methods-file=")) opts$methodsFile <- value(a)
    else if (startsWith(a, "--settings=")) opts$settings <- value(a)
    else if (startsWith(a, "--data-dir=")) opts$dataDir <- value(a)
    else if (a == "--report-only") opts$reportOnly <- TRUE
    else if (a == "--resume") opts$resume <- TRUE
    else if (a == "--saved-only") opts$savedOnly <- TRUE
    else if (a %in% c("-h", "--help")) {
      cat(readLines(file.path(benchDir, "realdata.R"))[2:26], sep = "\n")
      quit(status = 0)
    } else stop("unknown option ", a, " (see --help)", call. = FALSE)
  }
  if (is.na(opts$seeds)) opts$seeds <- if (opts$quick) 2L else 3L
  if (is.na(opts$cores) || opts$cores < 1L) stop("--cores must be a positive number")
  if (is.na(opts$fitCores) || opts$fitCores < 1L) stop("--fit-cores must be a positive number")
  if (is.na(opts$seeds) || opts$seeds < 1L) stop("--seeds must be a positive number")
  if (opts$savedOnly && !opts$resume) stop("--saved-only needs --resume")
  if (is.null(opts$out))
    opts$out <- if (opts$quick) file.path(repoDir, "build", "realdata", "quick")
                else file.path(benchDir, "results")
  opts
}

opts <- parseArgs(commandArgs(TRUE))
if (opts$reportOnly) {
  saved <- readRDS(file.path(opts$out, "realdata.rds"))
  writeLines(realdataReport(saved$tab, saved$info, saved$settings,
                            unique(saved$tab$method)),
             file.path(opts$out, "realdata.md"))
  quit(status = 0)
}
checkMetrics()
loadStart <- uptimeLine()

# The package is loaded from a copy of the installed one, so that a
# reinstall while the benchmark runs cannot reach its processes.
if (!file.exists(file.path(opts$lib, "Ostrabin")))
  stop("no installed Ostrabin in ", opts$lib, " (run make install)", call. = FALSE)
snapshot <- file.path(tempdir(), "lib")
dir.create(snapshot)
invisible(file.copy(file.path(opts$lib, "Ostrabin"), snapshot, recursive = TRUE))
.libPaths(c(snapshot, opts$lib, .libPaths()))
options(Ostrabin.threads = 1L, realdata.fitCores = opts$fitCores)
for (p in c("limma", "posterior", "sda", "ALL", "Biobase", "statmod"))
  if (!requireNamespace(p, quietly = TRUE))
    stop("package ", p, " is missing: see bench/README.md (bench/realdata-setup.sh)",
         call. = FALSE)
suppressPackageStartupMessages(library(Ostrabin, lib.loc = snapshot))

methods <- realdataMethods()
if (!is.null(opts$methodsFile)) {
  e <- new.env(parent = globalenv())
  sys.source(opts$methodsFile, envir = e)
  if (!is.list(e$extraMethods) || is.null(names(e$extraMethods)))
    stop(opts$methodsFile, " must define extraMethods, a named list", call. = FALSE)
  methods <- c(methods, e$extraMethods)
}
if (!is.null(opts$methods)) {
  unknown <- setdiff(opts$methods, names(methods))
  if (length(unknown)) stop("unknown methods: ", paste(unknown, collapse = ", "), call. = FALSE)
  methods <- methods[opts$methods]
}
# Each model fit runs its chains on --fit-cores cores (by default one after
# the other on one); the processes run side by side.
run <- if (opts$quick) {
  list(iter = 300L, chains = 2L, realG = 1500L, simG = 1000L)
} else {
  list(iter = NULL, chains = NULL, realG = Inf, simG = 8000L)
}
# Quick runs shorten the model's chains unless a method sets them itself.
if (opts$quick)
  methods <- lapply(methods, function(f) {
    a <- attr(f, "ostrabinArgs")
    if (is.null(a)) f
    else do.call(ostrabinMethod, utils::modifyList(
      list(iter = run$iter, chains = run$chains), a))
  })

# ---- Settings ------------------------------------------------------------------

settings <- realdataSettings()
settings$seedBase <- 20270100L + 100L * seq_len(nrow(settings))
if (!is.null(opts$settings))
  settings <- settings[grepl(opts$settings, settings$setting), , drop = FALSE]
if (!nrow(settings)) stop("no setting matches --settings", call. = FALSE)

say("loading the real data")
sources <- list()
need <- unique(settings$source[settings$family == "real"])
loaders <- list(prostate = prostateSource, ALL = allSource,
                pigs = function() {
                  if (!file.exists(file.path(opts$dataDir, "dat.rda")))
                    stop("no pig data in ", opts$dataDir,
                         " (run bench/realdata-setup.sh)", call. = FALSE)
                  pigSource(opts$dataDir)
                })
for (s in need) sources[[s]] <- subsetSource(loaders[[s]](), run$realG)

makeDataSet <- function(s, seed) {
  if (s$family == "real") spikeIn(sources[[s$source]], seed, s$prop, s$type)
  else simulated(seed, run$simG, s$prop, s$sdlog, s$tdf)
}

say("%d settings x %d seeds, methods %s, %d processes", nrow(settings), opts$seeds,
    paste(names(methods), collapse = ", "), opts$cores)
dataSets <- list()
for (i in seq_len(nrow(settings))) for (r in seq_len(opts$seeds)) {
  s <- settings[i, ]
  key <- sprintf("%s#%d", s$setting, r)
  dataSets[[key]] <- c(makeDataSet(s, s$seedBase + r),
                       list(setting = s$setting, seed = s$seedBase + r, rep = r))
}

# ---- The runs ------------------------------------------------------------------

# The cost of a job for the order of the runs: the noise slab's sweeps run
# in R, several times slower than the engine's.
jobCost <- function(d, method) {
  weight <- if (method %in% c("limma", "hotelling")) 0.01
            else if (identical(attr(methods[[method]], "ostrabinArgs")$slab, "noise")) 6
            else 1
  length(d$truth) * d$K * d$T * weight
}
jobs <- list()
for (key in names(dataSets)) for (m in names(methods)) {
  jobs[[length(jobs) + 1L]] <- list(key = key, method = m,
                                    cost = jobCost(dataSets[[key]], m))
}
jobs <- jobs[order(-vapply(jobs, `[[`, 0, "cost"))]

# Every finished run is saved at once, so that a run cut short keeps what
# it did (--resume takes it up).
jobDir <- file.path(opts$out, "realdata.d")
dir.create(jobDir, recursive = TRUE, showWarnings = FALSE)
jobFile <- function(job)
  file.path(jobDir, paste0(gsub("[^A-Za-z0-9.]+", "_",
                                paste(job$key, job$method)), ".rds"))
saved <- if (opts$resume) Filter(function(j) file.exists(jobFile(j)), jobs) else list()
if (length(saved)) say("%d runs taken from %s", length(saved), jobDir)
jobs <- Filter(function(j) !opts$savedOnly &&
                 (!opts$resume || !file.exists(jobFile(j))), jobs)

runJob <- function(job) {
  d <- dataSets[[job$key]]
  set.seed(d$seed + 7L)
  started <- proc.time()[["elapsed"]]
  out <- tryCatch(c(methods[[job$method]](d$Y0, d$Y1, d$K), list(ok = TRUE)),
                  error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  out$wall <- proc.time()[["elapsed"]] - started
  say("%-34s %-10s %s in %.0f s%s", job$key, job$method,
      if (out$ok) "done" else "FAILED", out$wall,
      if (out$ok) "" else paste(":", out$message))
  out <- c(job, out)
  saveRDS(out, jobFile(job))
  out
}

started <- Sys.time()
results <- c(lapply(saved, function(j) readRDS(jobFile(j))),
             parallel::mclapply(jobs, runJob, mc.cores = opts$cores,
                                mc.preschedule = FALSE))
wallMinutes <- (as.double(Sys.time()) - as.double(started)) / 60
loadEnd <- uptimeLine()
say("all runs finished in %.1f min", wallMinutes)

# ---- Scores and the report ---------------------------------------------------

tab <- scoreResults(results, dataSets, names(methods))
dir.create(opts$out, recursive = TRUE, showWarnings = FALSE)
utils::write.csv(tab, file.path(opts$out, "realdata.csv"), row.names = FALSE)
git <- function(...) tryCatch(suppressWarnings(system2(
  "git", c("-C", shQuote(repoDir), ...), stdout = TRUE, stderr = FALSE)),
  error = function(e) character())
info <- list(
  command = paste(c("Rscript bench/realdata.R", commandArgs(TRUE)), collapse = " "),
  date = format(started, "%Y-%m-%d %H:%M %Z"), wallMinutes = wallMinutes,
  cores = opts$cores, fitCores = opts$fitCores, loadStart = loadStart, loadEnd = loadEnd,
  commit = paste(git("rev-parse", "--short", "HEAD"), collapse = ""),
  dirty = length(git("status", "--porcelain", "--untracked-files=no", "--", "R", "src")) > 0L,
  version = as.character(utils::packageVersion("Ostrabin", lib.loc = snapshot)),
  iter = if (is.null(run$iter)) "defaults (2000 iterations, 4 chains)"
         else sprintf("%d iterations, %d chains", run$iter, run$chains),
  seeds = opts$seeds, machine = machineInfo(),
  sources = lapply(sources, function(s) list(
    G = dim(s$null)[1L], N = dim(s$null)[3L], K = s$K,
    nDiscoveries = s$nDiscoveries, nAtFdr = s$nAtFdr, source = s$source)))
saveRDS(list(tab = tab, info = info, settings = settings), file.path(opts$out, "realdata.rds"))
writeLines(realdataReport(tab, info, settings, names(methods)),
           file.path(opts$out, "realdata.md"))
say("wrote %s", file.path(opts$out, "realdata.md"))
