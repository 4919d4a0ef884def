# Running the work as futures: the same fit on every plan, from shards of
# any size given the seed and the shard size, after a worker dies, from a
# checkpoint of a session that died, extended, and after a Ctrl-C.

set.seed(211)
rSim <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.25, effectSd = 3)
rData <- rSim$data

runArgs <- list(rData, iter = 24, burnin = 4, chains = 2,
                keep = c("alpha", "S", "inclusion"), units = c(3, 17, 38),
                roundIter = 8, progress = FALSE)

fitWith <- function(..., seed = 9) {
  set.seed(seed)
  do.call(ostrabin, utils::modifyList(runArgs, list(...)))
}

test_that("a fit depends on the seed and the shard size only, whatever the plan", {
  skip_on_cran()  # starts worker processes
  skipIfSanitized()  # the workers would load the instrumented library
  for (shardSize in list(NULL, 15)) {
    ref <- fitWith(shardSize = shardSize)
    # Unsharded, rounds are only where the run could stop.
    if (is.null(shardSize))
      expect_identical(fitDraws(fitWith(roundIter = 5)), fitDraws(ref))
    plans <- list(
      multisession = function() withPlan(future::multisession,
                                         fitWith(shardSize = shardSize),
                                         workers = 2),
      cluster = function() {
        # Socket workers on this machine, standing in for remote hosts.
        # A port no other process holds: parallel's own choice follows
        # the session's seed, the same in every session running this file.
        cl <- parallel::makePSOCKcluster(
          2L, port = parallelly::freePort(11000:11999))
        on.exit(parallel::stopCluster(cl))
        withPlan(future::cluster, fitWith(shardSize = shardSize),
                 workers = cl)
      },
      cores = function() fitWith(shardSize = shardSize, cores = 2))
    if (future::supportsMulticore())
      plans$multicore <- function()
        withPlan(future::multicore, fitWith(shardSize = shardSize),
                 workers = 2)
    for (p in names(plans))
      expect_identical(fitDraws(plans[[p]]()), fitDraws(ref),
                       info = paste(p, "shardSize", format(shardSize)))
  }
  # A batch scheduler (batchtools' local one): a job per round and shard,
  # a few seconds each, so one round of two shards.
  skip_if_not_installed("future.batchtools")
  old <- options(future.cache.path = tempfile("batchtools-"))
  on.exit(options(old), add = TRUE)
  oneRound <- function() fitWith(shardSize = 20, roundIter = 24)
  expect_identical(
    fitDraws(withPlan(future.batchtools::batchtools_local, oneRound())),
    fitDraws(oneRound()))
})

# A block hook that kills the process running chain `chain` at each
# iteration of `its`: once each (a marker file in `markers` remembers it),
# or every time.
killAt <- function(chain, its, markers = NULL) {
  force(markers)
  function(block, value, i, ch) {
    marker <- if (!is.null(markers)) file.path(markers, i)
    if (ch == chain && i %in% its && block == "S" &&
        (is.null(marker) || !file.exists(marker))) {
      if (!is.null(marker)) file.create(marker)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    value
  }
}
noHook <- function(block, value, i, ch) value

# The processes of a plan's workers, one per worker: each is asked while
# the others are kept busy.
workerPids <- function(n) {
  fs <- lapply(seq_len(n), function(i)
    future::future({Sys.sleep(1); Sys.getpid()}, seed = NULL))
  vapply(fs, future::value, 0L)
}

test_that("a worker that dies costs its round only, whenever it dies, and every round may fail as often", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  # The same hook that kills nobody gives the reference: the hook draws
  # block by block.
  old <- options(ostrabin.blockHook = noHook)
  on.exit(options(old), add = TRUE)
  ref <- list(sharded = fitWith(shardSize = 15), one = fitWith(chains = 1))
  # A worker's death is seen at once when waiting for it takes long.
  slowCheck <- list(future.cluster.resolved.timeout = 2)
  cases <- list(
    list(plan = future::multicore, kill = c(2, 10), ref = "sharded"),
    list(plan = future::multisession, kill = c(2, 10), ref = "sharded"),
    # the only round under way dies as it is first checked
    list(plan = future::multisession, kill = c(1, 1), ref = "one",
         options = slowCheck, chains = 1),
    # a death in each of three rounds, each retried once
    list(plan = future::multicore, kill = c(1, 2, 10, 18), ref = "one",
         options = c(slowCheck, list(ostrabin.retries = 1)), chains = 1),
    # an idle worker dies before the fit
    list(plan = future::multisession, idleDeath = TRUE, ref = "sharded"))
  for (case in cases) {
    info <- paste(class(case$plan)[1L], deparse(case$kill),
                  isTRUE(case$idleDeath))
    markers <- tempfile()
    dir.create(markers)
    opts <- options(case$options)
    fit <- withPlan(case$plan, {
      if (isTRUE(case$idleDeath)) {
        tools::pskill(workerPids(2L)[2L], tools::SIGKILL)
        Sys.sleep(0.2)
      }
      if (!is.null(case$kill))
        options(ostrabin.blockHook = killAt(case$kill[1L], case$kill[-1L],
                                            markers))
      f <- fitWith(shardSize = if (case$ref == "sharded") 15,
                   chains = if (is.null(case$chains)) 2 else case$chains)
      # A forked worker that died is not counted as busy afterwards.
      expect_equal(future::nbrOfFreeWorkers(), 2, info = info)
      f
    }, workers = 2)
    options(opts)
    options(ostrabin.blockHook = noHook)
    if (!is.null(case$kill))
      expect_setequal(as.integer(list.files(markers)), case$kill[-1L])
    expect_identical(fitDraws(fit), fitDraws(ref[[case$ref]]), info = info)
  }
  # A round whose worker always dies ends its chain with the fit, which
  # goes on once the work can run.
  options(ostrabin.blockHook = killAt(2L, 10L))
  err <- withPlan(future::multicore, tryCatch(fitWith(), error = identity),
                  workers = 2)
  expect_s3_class(err, "ostrabin_chain_error")
  expect_match(conditionMessage(err),
               "chain 2 failed at iteration 9: its round failed 3 times")
  expect_identical(vapply(err$fit$chains, `[[`, 0L, "iterations"), c(24L, 8L))
  options(ostrabin.blockHook = noHook)
  plain <- fitWith()
  expect_identical(err$fit$chains[[2L]]$draws$alpha,
                   plain$chains[[2L]]$draws$alpha[1:4, ])
  expect_identical(fitDraws(update(err$fit, iter = 8, data = rSim,
                                   progress = FALSE)),
                   fitDraws(fitWith(iter = 32)))
})

test_that("a job the scheduler refuses ends the fit with the scheduler's reason, and the fit goes on elsewhere", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  old <- options(future.cache.path = tempfile("batchtools-"))
  on.exit(options(old), add = TRUE)
  refusing <- batchtools::makeClusterFunctions(
    name = "Refusing", store.job.collection = TRUE,
    submitJob = function(reg, jc) batchtools::makeSubmitJobResult(
      status = 101L, batch.id = NA_character_,
      msg = paste("sbatch: error: Batch job submission failed:",
                  "Requested node configuration is not available")))
  err <- withPlan(future.batchtools::batchtools_custom,
                  tryCatch(fitWith(shardSize = 20), error = identity),
                  cluster.functions = refusing)
  expect_s3_class(err, "ostrabin_chain_error")
  expect_match(conditionMessage(err), paste0(
    "chain 1 failed at iteration 1: its round failed 3 times; .*",
    "Requested node configuration is not available"))
  expect_identical(vapply(err$fit$chains, `[[`, 0L, "iterations"), c(0L, 0L))
  expect_identical(fitDraws(update(err$fit, iter = 8, data = rSim,
                                   progress = FALSE)),
                   fitDraws(fitWith(shardSize = 20, iter = 32)))
})

test_that("a checkpoint of a session that died resumes to the fit of an uninterrupted run", {
  skip_on_cran()
  skipIfSanitized()
  for (shardSize in list(NULL, 15)) {
    path <- tempfile(fileext = ".rds")
    script <- tempfile(fileext = ".R")
    saveRDS(list(args = utils::modifyList(runArgs, list(
      shardSize = shardSize, checkpoint = path)), hook = killAt(1L, 20L)),
      sub("R$", "rds", script))
    writeLines(c(
      "library(Ostrabin)",
      sprintf("x <- readRDS('%s')", sub("R$", "rds", script)),
      "options(ostrabin.blockHook = x$hook, ostrabin.extend = FALSE)",
      "set.seed(9)",
      "do.call(ostrabin, x$args)"), script)
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c("--vanilla", script), stdout = FALSE, stderr = FALSE,
                      env = paste0("R_LIBS=", paste(c(
                        dirname(system.file(package = "Ostrabin")),
                        .libPaths()), collapse = ":")))
    expect_false(status == 0L)
    # The session died in the third round of chain 1: two rounds saved.
    saved <- Ostrabin:::readCheckpoint(path)
    expect_identical(saved$run$chains[[1L]]$done, 16L)
    resumed <- ostrabinResume(path, progress = FALSE)
    expect_identical(fitDraws(resumed), fitDraws(fitWith(shardSize = shardSize)),
                     info = format(shardSize))
  }
  expect_error(ostrabinResume(script), "not an Ostrabin checkpoint",
               class = "ostrabin_input_error")
  expect_error(ostrabinResume(path, data = rSim$data[c("G")]),
               class = "ostrabin_input_error")
})

test_that("an extended fit is the longer run, and the caller's stream moves on as for one", {
  for (shardSize in list(NULL, 15)) {
    long <- fitWith(shardSize = shardSize, iter = 40)
    after <- runif(1)
    # 20 iterations end in mid-round (rounds of 8).
    short <- fitWith(shardSize = shardSize, iter = 20)
    # A deep copy: the run goes on from the fit's state without changing it.
    before <- unserialize(serialize(short, NULL))
    longer <- update(short, iter = 20, data = rSim, progress = FALSE)
    expect_identical(fitDraws(longer), fitDraws(long), info = format(shardSize))
    expect_identical(short[c("chains", "run", "posterior")],
                     before[c("chains", "run", "posterior")])
    expect_identical(longer$iter, 40L)
    expect_identical(runif(1), after)
  }
  # Data so large that the fit runs at another scale extend the same way.
  huge <- ostrabinData(rData$Y0 * 2^400, rData$Y1 * 2^400, 2L)
  set.seed(9)
  a <- ostrabin(huge, iter = 40, burnin = 4, chains = 1, progress = FALSE,
                keep = "alpha")
  set.seed(9)
  b <- update(ostrabin(huge, iter = 20, burnin = 4, chains = 1,
                       progress = FALSE, keep = "alpha"),
              iter = 20, data = huge, progress = FALSE)
  expect_false(a$scaleExponent == 0)
  expect_identical(fitDraws(b), fitDraws(a))
  expect_error(update(short, iter = 5, data = ostrabinData(
    rSim$data$Y0 * 2, rSim$data$Y1, 2L)), "not the data the fit was made from",
    class = "ostrabin_input_error")
  # The fit refers to its data: update() needs them only when that
  # reference is gone.
  expect_identical(fitDraws(update(short, iter = 20, progress = FALSE)),
                   fitDraws(longer))
  expect_error(update(replace(short, "data", list(NULL)), iter = 5),
               "give the data", class = "ostrabin_input_error")
  lean <- fitWith(keepState = FALSE)
  expect_null(lean$chains[[1L]]$state)
  expect_lt(object.size(lean), object.size(short))
  expect_error(update(lean, iter = 5, data = rSim), "keepState = FALSE",
               class = "ostrabin_input_error")
})

test_that("a Ctrl-C keeps every completed round, with a warning", {
  interruptAt <- function(chain, it) function(block, value, i, ch) {
    if (block == "alpha" && ch == chain && i == it)
      signalCondition(structure(class = c("interrupt", "condition"), list()))
    value
  }
  old <- options(ostrabin.blockHook = interruptAt(1L, 19L))
  on.exit(options(old), add = TRUE)
  for (shardSize in list(NULL, 15)) {
    expect_warning(part <- fitWith(shardSize = shardSize),
                   class = "ostrabin_interrupted")
    r <- part$chains[[1L]]
    # Unsharded, every whole iteration is kept; sharded, the chain moves
    # as one, and the round under way in other shards is dropped.
    done <- if (is.null(shardSize)) 18L else 16L
    expect_identical(c(r$status, r$iterations), c("interrupted", done))
    expect_length(part$chains, 1L)
    options(ostrabin.blockHook = function(block, value, i, ch) value)
    full <- fitWith(shardSize = shardSize)
    options(ostrabin.blockHook = interruptAt(1L, 19L))
    expect_identical(r$draws$alpha,
                     full$chains[[1L]]$draws$alpha[seq_len(done - 4L), ])
  }
})

# A block hook that writes a line to `log` for every draw and takes
# `seconds` over it, so that rounds are under way long enough to be
# interrupted.
slowHook <- function(log, seconds = 0.05) {
  force(log)
  function(block, value, i, ch) {
    cat(ch, i, block, "\n", file = log, append = TRUE)
    Sys.sleep(seconds)
    value
  }
}

# What a fit interrupted while its rounds ran on workers must hold: every
# chain's draws the start of the uninterrupted run's, nothing computing
# once it returned (its log stays as it was), and a run that goes on as
# the longer one: resumed from its checkpoint (none if no round was
# complete), and, when every chain has started, extended.
expectKeptAndStopped <- function(part, log, checkpoint, full, longer, info) {
  expect_s3_class(part, "ostrabin_fit")
  before <- file.size(log)
  Sys.sleep(0.5)
  expect_identical(file.size(log), before, info = info)
  for (r in part$chains) {
    n <- nrow(r$draws$alpha)
    expect_identical(r$draws$alpha, full$chains[[r$chain]]$draws$alpha[
      seq_len(n), , drop = FALSE], info = info)
  }
  if (!file.exists(checkpoint)) {
    expect_length(part$chains, 0L)
    return(invisible())
  }
  expect_identical(fitDraws(ostrabinResume(checkpoint, progress = FALSE)),
                   fitDraws(full), info = info)
  if (length(part$chains) == part$chainsRequested)
    expect_identical(fitDraws(update(part, iter = 8, data = rSim,
                                     progress = FALSE)),
                     fitDraws(longer), info = info)
}

# A batch scheduler whose jobs are Rscript processes in the background,
# one per job, that it can cancel.
backgroundScheduler <- function() {
  libs <- paste(c(dirname(system.file(package = "Ostrabin")), .libPaths()),
                collapse = ":")
  batchtools::makeClusterFunctions(
    name = "Background", store.job.collection = TRUE,
    submitJob = function(reg, jc) {
      cmd <- sprintf(
        "R_LIBS=%s %s -e \"batchtools::doJobCollection('%s')\" >/dev/null 2>&1 & echo $!",
        libs, file.path(R.home("bin"), "Rscript"), jc$uri)
      pid <- system2("sh", c("-c", shQuote(cmd)), stdout = TRUE)
      batchtools::makeSubmitJobResult(status = 0L, batch.id = pid)
    },
    killJob = function(reg, batch.id)
      tools::pskill(as.integer(batch.id), tools::SIGKILL),
    listJobsRunning = function(reg) {
      ids <- stats::na.omit(reg$status$batch.id)
      ids[vapply(as.integer(ids), tools::pskill, NA, 0L)]
    })
}

test_that("a Ctrl-C while rounds run on workers, at any moment and with progress on, keeps every completed round and leaves no worker computing", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  old <- options(ostrabin.blockHook = noHook)
  on.exit(options(old), add = TRUE)
  full <- fitWith()
  longer <- fitWith(iter = 32)
  # The interrupt comes where R would see a Ctrl-C: while the progress of
  # a round is drawn, or while the driver waits for the rounds; workers
  # that did not get it are sent one, or, with no time to wait, stopped.
  cases <- list(
    list(plan = future::multicore, at = "formatDuration", n = 1L),
    list(plan = future::multisession, at = "formatDuration", n = 3L),
    list(plan = future::multisession, at = "isResolved", n = 30L),
    list(plan = future::multisession, at = "isResolved", n = 30L, wait = 0),
    list(plan = future::multicore, at = "isResolved", n = 30L, wait = 0))
  # A scheduler's jobs are cancelled.
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    cases <- c(cases, list(list(plan = future.batchtools::batchtools_custom,
                                at = "isResolved", n = 30L, wait = 0,
                                args = list(cluster.functions =
                                              backgroundScheduler()))))
    cache <- options(future.cache.path = tempfile("batchtools-"))
    on.exit(options(cache), add = TRUE)
  }
  for (case in cases) {
    info <- paste(class(case$plan)[1L], case$at, case$n, format(case$wait))
    log <- tempfile()
    file.create(log)
    calls <- new.env()
    calls$n <- 0L
    trace(case$at, bquote({
      assign("n", get("n", envir = .(calls)) + 1L, envir = .(calls))
      if (get("n", envir = .(calls)) == .(case$n))
        signalCondition(structure(class = c("interrupt", "condition"), list()))
    }), where = asNamespace("Ostrabin"), print = FALSE)
    opts <- options(ostrabin.blockHook = slowHook(log),
                    ostrabin.stopWait = if (is.null(case$wait)) 5 else 0)
    warned <- FALSE
    checkpoint <- tempfile(fileext = ".rds")
    oldPlan <- do.call(future::plan, c(list(case$plan), if (is.null(case$args))
      list(workers = 2) else case$args))
    part <- suppressMessages(withCallingHandlers(
      fitWith(progress = TRUE, checkpoint = checkpoint),
      ostrabin_interrupted = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }))
    future::plan(oldPlan)
    expect_true(warned, info = info)
    untrace(case$at, where = asNamespace("Ostrabin"))
    options(opts)
    expect_gte(calls$n, case$n)
    expectKeptAndStopped(part, log, checkpoint, full, longer, info)
  }
})

test_that("a SIGINT to R's process alone or to its whole terminal, once or twice, keeps every completed round", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  skip_if(!nzchar(Sys.which("setsid")) || !nzchar(Sys.which("kill")),
          "no setsid or kill")
  old <- options(ostrabin.blockHook = noHook)
  on.exit(options(old), add = TRUE)
  full <- fitWith()
  longer <- fitWith(iter = 32)
  libs <- paste0("R_LIBS=", paste(c(dirname(system.file(package = "Ostrabin")),
                                    .libPaths()), collapse = ":"))
  # to: the process alone, or its process group as a terminal's Ctrl-C.
  cases <- list(list(to = "process", times = 1L, delay = 0.3),
                list(to = "process", times = 2L, delay = 0),
                list(to = "group", times = 1L, delay = 0.6))
  for (case in cases) {
    info <- paste(case$to, case$times)
    dir <- tempfile()
    dir.create(dir)
    files <- file.path(dir, c("args.rds", "pid", "checkpoint.rds", "fit.rds",
                              "log", "child.R"))
    names(files) <- c("args", "pid", "checkpoint", "fit", "log", "script")
    file.create(files[["log"]])
    saveRDS(list(args = utils::modifyList(runArgs, list(
      checkpoint = files[["checkpoint"]], progress = TRUE)),
      hook = slowHook(files[["log"]])), files[["args"]])
    writeLines(c(
      "library(Ostrabin)",
      sprintf("writeLines(format(Sys.getpid()), '%s')", files[["pid"]]),
      sprintf("x <- readRDS('%s')", files[["args"]]),
      "options(ostrabin.blockHook = x$hook, ostrabin.extend = FALSE)",
      "future::plan(future::multisession, workers = 2)",
      "set.seed(9)",
      "fit <- suppressWarnings(do.call(Ostrabin::ostrabin, x$args))",
      sprintf("saveRDS(fit, '%s')", files[["fit"]])), files[["script"]])
    startChildSession(files[["script"]], libs)
    # Once the first round is saved, the signal comes while later rounds
    # run on the workers.
    expect_true(waitForFile(files[["checkpoint"]]), info = info)
    Sys.sleep(case$delay)
    pid <- as.integer(readLines(files[["pid"]]))
    for (i in seq_len(case$times)) {
      # tools::pskill() signals single processes only.
      if (case$to == "group")
        system2(Sys.which("kill"), c("-s", "INT", "--", -pid))
      else tools::pskill(pid, tools::SIGINT)
      Sys.sleep(0.05)
    }
    expect_true(waitForFile(files[["fit"]]), info = info)
    Sys.sleep(0.2)
    part <- readRDS(files[["fit"]])
    expect_true(any(vapply(part$chains, `[[`, "", "status") == "interrupted"),
                info = info)
    expectKeptAndStopped(part, files[["log"]], files[["checkpoint"]], full,
                         longer, info)
  }
})

test_that("on large data the piece a worker runs waits in a file: read back for a rerun, a checkpoint or a stop, and gone afterwards", {
  skip_on_cran()  # about 20 s
  skip_on_os("windows")
  skipIfSanitized()
  # 19 MB of data: large enough that the pieces sent wait on disk.
  set.seed(4)
  big <- simulateOstrabin(G = 2e5, K = 2, T = 3, propEffect = 0.1)$data
  spilled <- function() list.files(tempdir(), "^ostrabin-piece-")
  bigFit <- function(..., iter = 6) {
    set.seed(9)
    ostrabin(big, iter = iter, burnin = 1, chains = 1, roundIter = 2,
             progress = FALSE, ...)
  }
  old <- options(ostrabin.blockHook = noHook)
  on.exit(options(old), add = TRUE)
  ref <- bigFit()
  markers <- tempfile()
  dir.create(markers)
  checkpoint <- tempfile(fileext = ".rds")
  options(ostrabin.blockHook = killAt(1L, 3L, markers))
  fit <- withPlan(future::multisession, bigFit(checkpoint = checkpoint),
                  workers = 2)
  expect_true(file.exists(file.path(markers, 3)))
  expect_identical(fitDraws(fit), fitDraws(ref))
  expect_length(spilled(), 0L)
  options(ostrabin.blockHook = noHook)
  expect_identical(fitDraws(ostrabinResume(checkpoint, progress = FALSE)),
                   fitDraws(ref))
  # A round that always dies ends the chain with its last completed round's
  # state.
  options(ostrabin.blockHook = killAt(1L, 3L), ostrabin.retries = 0)
  err <- withPlan(future::multisession, tryCatch(bigFit(), error = identity),
                  workers = 2)
  options(ostrabin.blockHook = noHook, ostrabin.retries = 2)
  expect_s3_class(err, "ostrabin_chain_error")
  expect_identical(err$fit$chains[[1L]]$state,
                   bigFit(iter = 2)$chains[[1L]]$state)
  expect_length(spilled(), 0L)
  # Stopped with no time to wait once the first round is saved: the chain
  # keeps that round's state.
  saved <- tempfile(fileext = ".rds")
  trace("isResolved", bquote(
    if (file.exists(.(saved)))
      signalCondition(structure(class = c("interrupt", "condition"), list()))
  ), where = asNamespace("Ostrabin"), print = FALSE)
  options(ostrabin.stopWait = 0)
  part <- withPlan(future::multisession, suppressWarnings(
    bigFit(checkpoint = saved), classes = "ostrabin_interrupted"),
    workers = 2)
  untrace("isResolved", where = asNamespace("Ostrabin"))
  options(ostrabin.stopWait = 5)
  expect_length(spilled(), 0L)
  r <- part$chains[[1L]]
  expect_identical(c(r$status, r$iterations), c("interrupted", "2"))
  expect_identical(r$state, bigFit(iter = 2)$chains[[1L]]$state)
})

test_that("a sharded fit's summaries are its shards' running sums, added up chain by chain", {
  fit <- fitWith(shardSize = 15, chains = 3)
  run <- fit$run
  # Each chain's sums over all units, its shards' rows one below the other.
  chainSum <- function(ch, f) {
    x <- lapply(ch$pieces, function(p) p$sums[[f]])
    if (is.matrix(x[[1L]])) do.call(rbind, x) else unlist(x)
  }
  total <- function(f) Reduce(`+`, lapply(run$chains, chainSum, f))
  n <- Reduce(`+`, lapply(run$chains, function(ch) ch$pieces[[1L]]$sums$n))
  expect_identical(unname(fit$posterior$alpha), total("alpha") / n)
  expect_identical(unname(fit$posterior$inclusion), total("inclusion") / n)
  v <- total("beta2") - total("beta")^2 / n
  v[v < 0] <- 0
  expect_identical(unname(fit$posterior$betaSd), sqrt(v / (n - 1)))
  hyper <- Reduce(`+`, lapply(run$chains, function(ch) ch$hyperSums$slabProb))
  expect_identical(fit$posterior$slabProb, hyper / n)
})

# Monte Carlo standard errors of the posterior means of the kept values of
# a block, by batch means: 10 batches in each chain.
batchSe <- function(fit, block) {
  means <- do.call(rbind, lapply(fit$chains, function(r) {
    d <- r$draws[[block]]
    batch <- cut(seq_len(nrow(d)), 10L, labels = FALSE)
    rowsum(d, batch) / tabulate(batch)
  }))
  apply(means, 2L, stats::sd) / sqrt(nrow(means))
}

test_that("a sharded fit agrees with an unsharded one within Monte Carlo error", {
  skip_on_cran()  # about 15 s
  skipIfSanitized()
  set.seed(5)
  sim <- simulateOstrabin(G = 240, K = 2, T = 3, propEffect = 0.2,
                          effectSd = 2)
  for (learn in c(FALSE, TRUE)) {
    fixed <- if (!learn) list(slabProb = 0.2, SigmaAlpha = diag(4, 2))
    fits <- lapply(list(NULL, 80), function(shardSize) {
      set.seed(3)
      do.call(ostrabin, c(list(sim, iter = 1200, burnin = 200, chains = 2,
                               keep = c("inclusion", "alpha"),
                               shardSize = shardSize, progress = FALSE),
                          fixed))
    })
    for (b in c("inclusion", "alpha")) {
      est <- lapply(fits, function(f) colMeans(do.call(rbind, lapply(
        f$chains, function(r) r$draws[[b]]))))
      se <- lapply(fits, batchSe, b)
      z <- (est[[1L]] - est[[2L]]) / sqrt(se[[1L]]^2 + se[[2L]]^2)
      z[est[[1L]] == est[[2L]]] <- 0
      # Under agreement about 0.3% of |z| exceed 3; batch means with 20
      # batches make the tails somewhat heavier.
      expect_lt(mean(abs(z) > 3), 0.03, label = paste(b, "learn", learn))
    }
    if (learn) {
      p <- vapply(fits, function(f) f$posterior$slabProb, 0)
      se <- vapply(fits, batchSe, 0, "slabProb")
      expect_lt(abs(diff(p)) / sqrt(sum(se^2)), 4)
    }
  }
})

test_that("a Ctrl-C at any stage between the first draw and the return keeps the fit", {
  # The interrupt comes where R would see a Ctrl-C: as a stage begins, at
  # its second call where it has more than one.
  # newChain and drainInterrupts: as a round in this process begins, before
  # its first commit, and as it ends, after its last; the round changes the
  # chain's state in place.
  stages <- c("runHere", "newChain", "drainInterrupts", "commitRound",
              "saveCheckpoint", "drawChainHyper", "withProgress",
              "chainResult", "assembleFit", "reportOutcome")
  for (stage in stages) {
    shardSize <- if (stage == "drawChainHyper") 15
    full <- fitWith(shardSize = shardSize)
    calls <- new.env()
    calls$n <- 0L
    at <- if (stage %in% c("withProgress", "assembleFit", "reportOutcome")) 1L
          else 2L
    trace(stage, bquote({
      assign("n", get("n", envir = .(calls)) + 1L, envir = .(calls))
      if (get("n", envir = .(calls)) == .(at))
        signalCondition(structure(class = c("interrupt", "condition"), list()))
    }), where = asNamespace("Ostrabin"), print = FALSE)
    part <- tryCatch(
      suppressWarnings(fitWith(checkpoint = tempfile(fileext = ".rds"),
                               shardSize = shardSize),
                       classes = "ostrabin_interrupted"),
      error = identity)
    untrace(stage, where = asNamespace("Ostrabin"))
    expect_s3_class(part, "ostrabin_fit")
    expect_true(calls$n >= 1L, info = stage)
    if (!inherits(part, "ostrabin_fit")) next
    # Whatever was completed is there, and is the start of the full run;
    # unsharded, with the state of its last iteration (a sharded chain
    # stopped between rounds may hold the next round's hyperparameters).
    for (r in part$chains) {
      n <- nrow(r$draws$alpha)
      expect_identical(r$draws$alpha, full$chains[[r$chain]]$draws$alpha[
        seq_len(n), , drop = FALSE], info = stage)
      if (is.null(shardSize) && r$iterations > runArgs$burnin)
        expect_identical(r$state, fitWith(iter = r$iterations)$chains[[
          r$chain]]$state, info = stage)
    }
  }
})

test_that("a fit that keeps no final state has the bits of one that does", {
  # Drawn into the state itself: the same draws, sums and summaries, for
  # either variant and score, learned or fixed hyperparameters, K with and
  # without the kept inverses of S_g (K >= 6), one thread or several,
  # unsharded or in shards, in rounds or one.
  set.seed(212)
  wide <- simulateOstrabin(G = 30, K = 6, T = 2, propEffect = 0.3,
                           effectSd = 3)
  cases <- list(
    list(data = rData),
    list(data = rData, variant = "shift", keep = c("alpha", "alfa0", "S")),
    list(data = rData, score = "replicate", slabProb = 0.3,
         SigmaAlpha = diag(2), threads = 3L),
    list(data = rData, shardSize = 15, keep = c("beta", "inclusion")),
    list(data = rData, variant = "shift", shardSize = 15, threads = 2L),
    list(data = wide$data, keep = c("alpha", "S"), units = 1:5),
    list(data = wide$data, keep = "beta", units = 1:5, slabProb = 0.3,
         SigmaAlpha = diag(6), threads = 2L, roundIter = 30))
  # Whether each round's sweep under way is the state itself.
  inPlace <- new.env()
  trace("newChain", exit = bquote({
    ch <- returnValue()
    assign("rounds", c(get0("rounds", .(inPlace)),
                       identical(ch$state, ch[["next"]])), envir = .(inPlace))
  }), where = asNamespace("Ostrabin"), print = FALSE)
  on.exit(untrace("newChain", where = asNamespace("Ostrabin")), add = TRUE)
  run <- function(case, keepState) {
    inPlace$rounds <- NULL
    set.seed(31)
    fit <- do.call(ostrabin, c(list(case$data),
                               utils::modifyList(runArgs[-1L], case[-1L]),
                               list(keepState = keepState)))
    expect_true(all(inPlace$rounds == !keepState))
    fit
  }
  for (case in cases) {
    kept <- run(case, TRUE)
    lean <- run(case, FALSE)
    info <- paste(names(case)[-1L], vapply(case[-1L], function(x)
      paste(format(x), collapse = ","), ""), collapse = "; ")
    expect_identical(lean$posterior, kept$posterior, info = info)
    expect_identical(lapply(lean$chains, `[[`, "draws"),
                     lapply(kept$chains, `[[`, "draws"), info = info)
    expect_null(lean$chains[[1L]]$state)
    expect_null(lean$run)
  }
})

test_that("a fit that keeps no final state, interrupted and resumed from its checkpoint, is the whole run", {
  full <- fitWith(keepState = FALSE)
  path <- tempfile(fileext = ".rds")
  # An interrupt as the second round of the first chain begins: the
  # checkpoint holds the first round of chain 1 and nothing of chain 2.
  calls <- new.env()
  calls$n <- 0L
  trace("newChain", bquote({
    assign("n", get("n", envir = .(calls)) + 1L, envir = .(calls))
    if (get("n", envir = .(calls)) == 2L)
      signalCondition(structure(class = c("interrupt", "condition"), list()))
  }), where = asNamespace("Ostrabin"), print = FALSE)
  part <- suppressWarnings(fitWith(keepState = FALSE, checkpoint = path),
                           classes = "ostrabin_interrupted")
  untrace("newChain", where = asNamespace("Ostrabin"))
  expect_identical(vapply(part$chains, `[[`, 0L, "iterations"), 8L)
  saved <- Ostrabin:::readCheckpoint(path)$run
  # The chain that has not started holds no running sums yet.
  expect_null(saved$chains[[2L]]$pieces[[1L]]$sums)
  resumed <- ostrabinResume(path, rData, progress = FALSE)
  expect_identical(resumed$posterior, full$posterior)
  expect_identical(lapply(resumed$chains, `[[`, "draws"),
                   lapply(full$chains, `[[`, "draws"))
  # The checkpoint of the finished run holds its ended chains without
  # states, and gives the fit back.
  done <- tempfile(fileext = ".rds")
  fitWith(keepState = FALSE, checkpoint = done)
  expect_null(Ostrabin:::readCheckpoint(done)$run$chains[[1L]]$pieces[[1L]]$state)
  expect_identical(ostrabinResume(done, progress = FALSE)$posterior,
                   full$posterior)
})

test_that("a draw that fails in a fit keeping no final state fails as in one that does", {
  # One unit's precision weight so large that its first beta draw
  # overflows.
  K <- rData$K
  huge <- ostrabinData(rData$Y0 * c(1, 1, 1e3, rep(1, rData$G - 3)),
                       rData$Y1 * c(1, 1, 1e3, rep(1, rData$G - 3)), K,
                       lambda = replace(rep(1, rData$G), 3, 1e308))
  ok <- list(S = array(diag(K), c(K, K, rData$G)))
  failing <- function(keepState) {
    set.seed(4)
    tryCatch(ostrabin(huge, iter = 6, chains = 1, keep = "alpha",
                      units = 1:4, SigmaAlpha = diag(K), priorScale = diag(K),
                      priorDf = 5, init = ok, keepState = keepState,
                      progress = FALSE),
             error = identity)
  }
  kept <- failing(TRUE)
  lean <- failing(FALSE)
  expect_s3_class(lean, "ostrabin_draw_error")
  expect_identical(lean$failures, kept$failures)
  expect_identical(lean$fit$posterior, kept$fit$posterior)
  expect_identical(lapply(lean$fit$chains, `[[`, "draws"),
                   lapply(kept$fit$chains, `[[`, "draws"))
  expect_null(lean$fit$chains[[1L]]$state)
})
