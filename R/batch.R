# Rounds through a batch scheduler (a future.batchtools plan other than
# the local ones).  A future of such a plan is a job of its own registry,
# submitted on its own: about 1.6 s of the main process per job on Slurm
# (a registry written, the job's files, sbatch, and batchtools' wait of a
# second after every submission), so that rounds of a few seconds never
# ran more than two at once.  Here every round ready to start goes into one
# registry and one submission: a single array job where the cluster
# functions and the template support arrays, otherwise one job per round
# but one wait for them all.  Each round is read from a file of its own by
# the job that runs it; its result comes back through batchtools.
#
# A round under way is a handle (class "ostrabin_batch_job") in place of a
# future: isResolved(), resultOf() and stopWorker() in run.R take either.

# Whether the plan in force sends futures to a batch scheduler.
batchPlan <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "batchtools") && !inherits(strategy, "uniprocess")
}

# The plan's cluster functions, resources and template, as a future of the
# plan would have them (a lazy future of it, never run).
batchSettings <- function() {
  strategy <- future::plan("next")
  f <- strategy(NULL, lazy = TRUE, globals = FALSE)
  cf <- f$config$cluster.functions
  template <- attr(cf, "template")
  # A template that does not write the array's lines would run a whole
  # array as one job.
  arrays <- !is.na(cf$array.var) &&
    (is.null(template) || any(grepl("array.jobs", readLines(template),
                                    fixed = TRUE)))
  list(cf = cf, resources = as.list(f$config$resources), arrays = arrays,
       workers = future::nbrOfWorkers(strategy))
}

# batchtools finds jobs by the user's name, $USER in the scheduler's
# commands (squeue --user=$USER): where it is not set (cron, CI, a
# container), every job would look gone.  `code` runs with it set.
withUser <- function(code) {
  if (nzchar(Sys.getenv("USER"))) return(code)
  Sys.setenv(USER = Sys.info()[["user"]])
  on.exit(Sys.unsetenv("USER"))
  code
}

# Quietly: batchtools reports every step on the console.
quietly <- function(code) {
  old <- options(batchtools.verbose = FALSE, batchtools.progress = FALSE)
  on.exit(options(old))
  withUser(suppressMessages(code))
}

# The function a job runs: the round in file `input`.  It loads the
# package on the worker (from the main session's library where it can see
# it), so it refers to nothing of the package's namespace itself.
batchRoundFunction <- function() {
  f <- function(input) {
    x <- readRDS(input)
    ns <- loadNamespace("Ostrabin", lib.loc = c(x$lib, .libPaths()))
    get("runRound", envir = ns)(x$piece, x$cfg, x$until, NULL, own = TRUE)
  }
  environment(f) <- globalenv()
  f
}

# Where the registries go: future's cache directory (which the jobs must
# see, on a cluster a shared file system), as future.batchtools has it.
batchDirectory <- function() {
  root <- getOption("future.cache.path", ".future")
  dir.create(root, recursive = TRUE, showWarnings = FALSE)
  tempfile("ostrabin-", tmpdir = root)
}

# Submits the rounds of the pieces `ready` (pairs chain, shard), as many as
# the plan's workers allow, in one submission; their handles go into
# box$running.  A submission the scheduler refuses counts for the retry of
# each of its rounds, with the scheduler's message.  FALSE when no round
# could be sent (every worker busy).
submitBatch <- function(box, data, ready, step) {
  settings <- batchSettings()
  n <- min(length(ready), settings$workers - length(box$running))
  if (n < 1L) return(FALSE)
  ready <- ready[seq_len(n)]
  wave <- new.env(parent = emptyenv())
  wave$dir <- batchDirectory()
  wave$left <- n
  wave$checked <- -Inf
  wave$asked <- proc.time()[["elapsed"]]
  wave$gone <- integer()
  sent <- tryCatch(suspendInterrupts(quietly({
    wave$reg <- batchtools::makeRegistry(file.dir = wave$dir, conf.file = NA,
                                         make.default = FALSE, seed = 1L)
    wave$reg$cluster.functions <- settings$cf
    rounds <- writeRounds(box$run, data, ready, file.path(wave$dir, "rounds"))
    ids <- batchtools::batchMap(batchRoundFunction(), input = rounds$paths,
                                reg = wave$reg)
    ids <- data.frame(job.id = ids$job.id,
                      chunk = if (settings$arrays) 1L else seq_len(n))
    batchtools::submitJobs(ids, reg = wave$reg, resources = c(
      settings$resources, list(chunks.as.arrayjobs = settings$arrays)))
    for (i in seq_len(n)) {
      handle <- structure(new.env(parent = emptyenv()),
                          class = "ostrabin_batch_job")
      handle$wave <- wave
      handle$id <- ids$job.id[i]
      handle$start <- rounds$starts[i]
      handle$units <- shardLength(box$run, ready[[i]][2L])
      handle$step <- step
      handle$scale <- box$run$cfg$progressScale
      box$running[[paste(ready[[i]], collapse = " ")]] <-
        list(future = handle, c = ready[[i]][1L], s = ready[[i]][2L])
    }
    TRUE
  })), error = function(e) e)
  if (inherits(sent, "error")) {
    # Jobs submitted before the scheduler refused one do not run.
    if (!is.null(wave$reg))
      tryCatch(quietly(batchtools::killJobs(reg = wave$reg)),
               error = function(e) NULL)
    unlink(wave$dir, recursive = TRUE)
    suspendInterrupts(for (p in ready)
      box$run <- retryRound(box$run, p[1L], p[2L], sent, box$retries))
  }
  TRUE
}

# Each round of the pieces `ready` into a file of its own in `dir`: the
# piece with its shard's data, what the round needs of the configuration,
# its last iteration and this session's library.  Returns the files and
# the iteration each round starts after.
writeRounds <- function(run, data, ready, dir) {
  dir.create(dir)
  paths <- file.path(dir, paste0(seq_along(ready), ".rds"))
  starts <- integer(length(ready))
  for (i in seq_along(ready)) {
    s <- ready[[i]][2L]
    piece <- loadPiece(run$chains[[ready[[i]][1L]]]$pieces[[s]])
    starts[i] <- piece$done
    piece$data <- shardData(data, shardUnits(run, s))
    saveRDS(list(piece = piece, cfg = roundConfig(run$cfg),
                 until = roundEnd(piece$done, run$cfg),
                 lib = installedLibrary()), paths[i], compress = FALSE)
  }
  list(paths = paths, starts = starts)
}

# What the registry and the scheduler say of a wave's jobs: the jobs done
# and failed, from the registry's files, looked up at most every 0.2 s for
# all of them; and the jobs gone from the scheduler without a result
# (cancelled, out of time or memory), asked of the scheduler at most every
# 2 s, which a cluster's controller can bear.  A job counts as gone once
# it has been missing from the scheduler at two lookups in a row: one that
# just ended may not have written its result yet.  A lookup that fails
# (the scheduler busy) tells nothing new.
refreshWave <- function(wave) {
  now <- proc.time()[["elapsed"]]
  if (now - wave$checked < 0.2) return(invisible())
  wave$checked <- now
  ask <- now - wave$asked >= 2
  if (ask) wave$asked <- now
  tryCatch(quietly({
    missing <- if (ask) batchtools::findExpired(reg = wave$reg)$job.id
    batchtools::syncRegistry(reg = wave$reg)
    wave$done <- batchtools::findDone(reg = wave$reg)$job.id
    wave$failed <- batchtools::findErrors(reg = wave$reg)$job.id
    if (ask) {
      missing <- setdiff(missing, c(wave$done, wave$failed))
      wave$lost <- intersect(missing, wave$gone)
      wave$gone <- missing
    }
  }), error = function(e) NULL)
  invisible()
}

batchResolved <- function(handle) {
  wave <- handle$wave
  refreshWave(wave)
  handle$id %in% c(wave$done, wave$failed, wave$lost)
}

# The round's result, or an error that carries the reason the job gave
# (its R error, or the last lines of its log).  The wave's files go once
# its last round is in.
batchResult <- function(handle) {
  wave <- handle$wave
  reg <- wave$reg
  on.exit(releaseBatchJob(handle))
  if (handle$id %in% wave$done) {
    r <- tryCatch(quietly(batchtools::loadResult(handle$id, reg = reg)),
                  error = function(e) e)
    if (inherits(r, "error")) return(r)
    if (!is.null(handle$step) && !is.null(handle$scale))
      handle$step(amount = (r$piece$done - handle$start) * handle$units *
                    handle$scale)
    return(r)
  }
  why <- if (handle$id %in% wave$failed)
    quietly(batchtools::getErrorMessages(handle$id, reg = reg))$message
  else paste0("the job ended without a result; its log ends: ",
              paste(tryCatch(utils::tail(quietly(suppressWarnings(batchtools::getLog(
                handle$id, reg = reg))), 3L), error = function(e) ""),
                collapse = " | "))
  simpleError(paste("batch job", handle$id, "failed:", why))
}

# A job still out is cancelled.
stopBatchJob <- function(handle) {
  tryCatch(quietly(batchtools::killJobs(handle$id, reg = handle$wave$reg)),
           error = function(e) NULL)
  releaseBatchJob(handle)
}

releaseBatchJob <- function(handle) {
  if (isTRUE(handle$released)) return(invisible())
  handle$released <- TRUE
  wave <- handle$wave
  wave$left <- wave$left - 1L
  if (wave$left == 0L) unlink(wave$dir, recursive = TRUE)
  invisible()
}
