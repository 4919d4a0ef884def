#!/usr/bin/env Rscript
# The Ostrabin benchmark: Rscript bench/run.R [options]   (see bench/README.md)
#
#   --quick            a small grid (a few minutes) instead of the full one
#   --baseline=REF     also measure the library as it stood at git ref REF
#   --current=REF      measure REF as "now" instead of the working tree
#   --jags-large       JAGS also at G = 20000 (slow)
#   --no-jags, --no-plain, --no-memory   leave an engine or section out
#   --out=DIR          where latest.{md,png,csv} go (default bench/results)
#   --readme           paste the report into bench/README.md as well
#   --report-only      re-render the report from the last run's latest.rds
#
# Every engine runs in R processes of its own, and only one of them works at
# any time, so that the timings do not compete for cores.  The two versions
# of the package share a name and never meet in one R session: each has a
# process (lib/paired.R) that this one drives cell by cell, alternating
# their calls.  Plain R, JAGS and the memory runs are one-off Rscript
# processes (worker.R) whose results come back through files.  This process
# only builds, schedules and reports.
# Benchmarks report: nothing here asserts a timing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/run.R" else file))
})
repoDir <- dirname(benchDir)
for (f in c("common.R", "paired.R", "report.R"))
  source(file.path(benchDir, "lib", f))

# The CPU every measuring process is pinned to (NA: none); main() sets it.
cpu <- NA_integer_

# ---- Options -------------------------------------------------------------------

parseArgs <- function(args) {
  opts <- list(quick = FALSE, baseline = NULL, current = NULL,
               jagsLarge = FALSE, jags = TRUE, plain = TRUE, memory = TRUE,
               out = file.path(benchDir, "results"), readme = FALSE,
               reportOnly = FALSE)
  for (a in args) {
    if (a == "--quick") opts$quick <- TRUE
    else if (startsWith(a, "--baseline=")) opts$baseline <- sub("^--baseline=", "", a)
    else if (startsWith(a, "--current=")) opts$current <- sub("^--current=", "", a)
    else if (a == "--jags-large") opts$jagsLarge <- TRUE
    else if (a == "--no-jags") opts$jags <- FALSE
    else if (a == "--no-plain") opts$plain <- FALSE
    else if (a == "--no-memory") opts$memory <- FALSE
    else if (startsWith(a, "--out=")) opts$out <- sub("^--out=", "", a)
    else if (a == "--readme") opts$readme <- TRUE
    else if (a == "--report-only") opts$reportOnly <- TRUE
    else if (a %in% c("-h", "--help")) {
      cat(readLines(file.path(benchDir, "run.R"))[2:12], sep = "\n")
      quit(status = 0)
    } else stop("unknown option ", a, " (see --help)", call. = FALSE)
  }
  opts
}

# The memory cap of a cell: 4 GB or a third of the available memory.
memoryCap <- function() {
  info <- tryCatch(readLines("/proc/meminfo"), error = function(e) "")
  avail <- as.numeric(gsub("[^0-9]", "",
                           grep("^MemAvailable:", info, value = TRUE))) * 1024
  if (!length(avail) || is.na(avail)) avail <- 8 * 2^30
  min(4 * 2^30, avail / 3)
}

# The grids and their caps.  A cell is measured for about cellSeconds of
# timed repetitions (2 or 3 to maxReps; a sweep repetition is a run of
# sweeps lasting about `batch` seconds); a larger G is only run if the
# smaller G of the same cell predicts a call under callSeconds and an R
# heap under memBytes, otherwise its per-unit cost is reported from the
# smaller G and marked as estimated.
gridConfig <- function(opts) {
  mem <- memoryCap()
  lim <- function(cell, call, batch = 0) list(
    cellSeconds = cell, callSeconds = call, memBytes = mem, maxReps = 11L,
    batch = batch)
  both <- c("effect", "shift")
  if (opts$quick) {
    list(
      routines = list(G = c(2000, 20000), K = c(2, 4), T = 3,
                      limits = lim(0.5, 0.5)),
      baselineRoutines = list(G = 2000, K = c(2, 4), T = 3),
      sweeps = list(G = 2000, K = c(2, 4), T = 3, variants = both,
                    limits = lim(0.5, 1, batch = 0.1)),
      driver = list(G = 2000, K = c(2, 4), T = 3, variants = both,
                    limits = lim(0.3, Inf)),
      plain = list(G = 2000, K = c(2, 4), T = 3, variants = both,
                   limits = lim(1, Inf)),
      jags = list(G = 2000, K = c(2, 4), T = 3, limits = lim(2, Inf)),
      ess = list(G = 2000, K = 4, T = 3, n = 100, burnin = 20, units = 100),
      memory = list(G = 20000, K = 4, T = 3))
  } else {
    K <- c(1, 2, 4, 8, 16)
    list(
      routines = list(G = c(2000, 20000, 200000), K = K, T = c(1, 3, 6, 12),
                      limits = lim(0.75, 0.7)),
      baselineRoutines = list(G = 2000, K = K, T = c(1, 3, 6, 12)),
      sweeps = list(G = c(2000, 20000), K = K, T = c(3, 6), variants = both,
                    limits = lim(1.5, 1.5, batch = 0.1)),
      driver = list(G = 2000, K = K, T = c(3, 6), variants = both,
                    limits = lim(0.4, Inf)),
      plain = list(G = 2000, K = K, T = c(3, 6), variants = both,
                   limits = lim(3, Inf)),
      jags = list(G = if (opts$jagsLarge) c(2000, 20000) else 2000,
                  K = c(2, 4, 8, 16), T = c(3, 6), limits = lim(4, Inf)),
      ess = list(G = 2000, K = 4, T = 3, n = 300, burnin = 50, units = 250),
      memory = list(G = 200000, K = 4, T = 3))
  }
}

# ---- Building the versions under test ----------------------------------------------

git <- function(...) {
  out <- suppressWarnings(system2("git", c("-C", shQuote(repoDir), ...),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L)
    stop("git ", paste(c(...), collapse = " "), " failed: ",
         paste(out, collapse = " "), call. = FALSE)
  out
}

# A source tree of the package: the files of the working tree that git
# tracks or would track (bench/ left out), or `git archive` of a ref.
exportSource <- function(ref, dir) {
  dir.create(dir, recursive = TRUE)
  if (is.null(ref)) {
    files <- git("ls-files", "--cached", "--others", "--exclude-standard")
    files <- files[!startsWith(files, "bench/") &
                     file.exists(file.path(repoDir, files))]
    for (f in files) {
      dir.create(file.path(dir, dirname(f)), recursive = TRUE,
                 showWarnings = FALSE)
      file.copy(file.path(repoDir, f), file.path(dir, f))
    }
    dirty <- length(git("status", "--porcelain", "--untracked-files=no",
                        "--", ".", ":!bench")) > 0L
    sprintf("working tree at %s%s", git("rev-parse", "--short", "HEAD"),
            if (dirty) " with uncommitted changes" else "")
  } else {
    commit <- git("rev-parse", "--verify", "--short",
                  paste0(ref, "^{commit}"))
    status <- system(sprintf("git -C %s archive %s | tar -x -C %s",
                             shQuote(repoDir), shQuote(commit), shQuote(dir)))
    if (status != 0L) stop("git archive of ", ref, " failed", call. = FALSE)
    sprintf("%s = %s", ref, commit)
  }
}

installVersion <- function(label, ref, work) {
  src <- file.path(work, paste0("src-", label))
  lib <- file.path(work, paste0("lib-", label))
  dir.create(lib)
  say("building %s from %s", label, if (is.null(ref)) "the working tree" else ref)
  what <- exportSource(ref, src)
  log <- file.path(work, paste0("install-", label, ".log"))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-multiarch", "-l",
                      shQuote(lib), shQuote(src)), stdout = log, stderr = log)
  if (status != 0L)
    stop("R CMD INSTALL of ", label, " failed; see ", log, ":\n",
         paste(utils::tail(readLines(log), 15L), collapse = "\n"),
         call. = FALSE)
  list(lib = lib, what = what, code = codeDigest(src))
}

# A fingerprint of the compiled code of a source tree (src/ sources and
# Makevars), to tell when two versions run the same native code.
codeDigest <- function(src) {
  files <- sort(list.files(file.path(src, "src"), recursive = TRUE,
                           pattern = "\\.(c|cc|cpp|h|hpp)$|^Makevars"))
  paste(files, tools::md5sum(file.path(src, "src", files)), collapse = ";")
}

# ---- Workers -------------------------------------------------------------------------

runWorker <- function(job, work, env = character()) {
  job$benchDir <- benchDir
  job$cpu <- cpu
  name <- paste(job$task, job$engine, job$memory$routine, sep = "-")
  jobFile <- file.path(work, paste0("job-", name, ".rds"))
  job$out <- file.path(work, paste0("result-", name, ".rds"))
  saveRDS(job, jobFile)
  rscript <- c(file.path(R.home("bin"), "Rscript"), "--vanilla",
               shQuote(file.path(benchDir, "worker.R")), shQuote(jobFile))
  if (!is.na(job$cpu)) rscript <- c("taskset", "-c", job$cpu, rscript)
  status <- system2(rscript[1L], rscript[-1L], env = env)
  if (status != 0L || !file.exists(job$out)) {
    say("worker %s failed (exit status %s)", name, status)
    return(NULL)
  }
  readRDS(job$out)
}

# One routine's memory at the largest G, in a process of its own, unless
# the per-unit heap measured in the timing runs predicts more than the
# memory cap.  glibc's malloc is told to hand large blocks back to the
# system at once (fixed mmap threshold, no retained heap top), so that the
# peak resident set of the call is not hidden in memory freed before it.
memoryWorker <- function(routine, cfg, rows, lib, work) {
  m <- c(cfg$memory, list(routine = routine))
  known <- rows[!is.na(rows$peakBytes) & rows$kind == "routine" &
                  rows$name == routine & rows$K == m$K & rows$T == m$T &
                  rows$status == "measured", , drop = FALSE]
  if (nrow(known)) {
    est <- max(known$peakBytes / known$G) * m$G
    if (est > cfg$routines$limits$memBytes) {
      say("memory of %s skipped: est. %.0f MB", routine, est / 2^20)
      return(list(memory = data.frame(
        engine = "now", routine = routine, G = m$G, K = m$K, T = m$T,
        heapBytes = NA_real_, rssBytes = NA_real_, seconds = NA_real_,
        note = sprintf("skipped: est. %.0f MB over the memory cap", est / 2^20),
        stringsAsFactors = FALSE)))
    }
  }
  runWorker(list(task = "memory", engine = "now", lib = lib, memory = m),
            work, env = c("MALLOC_MMAP_THRESHOLD_=65536",
                          "MALLOC_TRIM_THRESHOLD_=0"))
}

# ---- Main ------------------------------------------------------------------------------

main <- function(args) {
  opts <- parseArgs(args)
  if (opts$reportOnly) {
    saved <- readRDS(file.path(opts$out, "latest.rds"))
    writeReport(saved$results, saved$run, opts$out, benchDir, opts$readme)
    say("report re-rendered in %s", file.path(opts$out, "latest.md"))
    return(invisible())
  }
  cfg <- gridConfig(opts)
  started <- Sys.time()
  work <- tempfile("ostrabin-bench-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  phases <- list()
  phase <- function(name, expr) {
    t0 <- Sys.time()
    value <- expr
    phases[[name]] <<- as.double(Sys.time()) - as.double(t0)
    value
  }

  versions <- phase("build", {
    v <- list(now = installVersion("now", opts$current, work))
    if (!is.null(opts$baseline))
      v$baseline <- installVersion("baseline", opts$baseline, work)
    v
  })

  cpu <<- pickCpu()
  say(if (is.na(cpu)) "measuring processes not pinned (no taskset)"
      else sprintf("measuring processes pinned to CPU %d", cpu))
  results <- list()
  results$ostrabin <- phase("Ostrabin", {
    engines <- list(now = startEngine("now", versions$now$lib, benchDir))
    on.exit(stopEngine(engines$now), add = TRUE)
    if (!is.null(versions$baseline)) {
      engines$baseline <- startEngine("baseline", versions$baseline$lib,
                                      benchDir)
      on.exit(stopEngine(engines$baseline), add = TRUE)
    }
    out <- runOstrabinEngines(engines, cfg)
    for (e in engines) stopEngine(e)
    out
  })
  if (opts$plain)
    results$plain <- phase("plain R", runWorker(list(
      task = "plainr", engine = "plain R", lib = character(),
      sweeps = cfg$plain), work))
  if (opts$jags)
    results$jags <- phase("JAGS", runWorker(list(
      task = "jags", engine = "JAGS", lib = character(), sweeps = cfg$jags,
      ess = cfg$ess), work))
  if (opts$memory)
    results$memory <- phase("memory", lapply(routineNames, function(r)
      memoryWorker(r, cfg, results$ostrabin$rows, versions$now$lib, work)))

  total <- as.double(Sys.time()) - as.double(started)
  run <- list(
    command = paste(c("Rscript bench/run.R", args), collapse = " "),
    date = format(started, "%Y-%m-%d %H:%M %Z"),
    machine = machineInfo(), opts = opts, cfg = cfg,
    versions = lapply(versions, `[[`, "what"), phases = phases,
    total = total, cpu = cpu,
    sameCode = !is.null(versions$baseline) &&
      identical(versions$now$code, versions$baseline$code))
  dir.create(opts$out, recursive = TRUE, showWarnings = FALSE)
  saveRDS(list(results = results, run = run), file.path(opts$out, "latest.rds"))
  writeReport(results, run, opts$out, benchDir, opts$readme)
  say("done in %.1f min; report in %s", total / 60,
      file.path(opts$out, "latest.md"))
}

main(commandArgs(trailingOnly = TRUE))
