# Sharded fits whose hyperparameters are drawn after every sweep: the
# unsharded fit's bits on every plan, after workers die, a Ctrl-C, from a
# checkpoint and extended; their workers gone once the fit returns.

set.seed(311)
hSim <- simulateOstrabin(G = 60, K = 2, T = 3, propEffect = 0.25, effectSd = 3)

hArgs <- list(hSim$data, iter = 24, burnin = 4, chains = 2,
              keep = c("alpha", "S", "inclusion"), units = c(2, 16, 31, 59),
              progress = FALSE)

# Sharded (shards of 15 units) with one sweep per round unless told.
hFit <- function(..., seed = 5) {
  set.seed(seed)
  do.call(ostrabin, utils::modifyList(
    c(hArgs, list(shardSize = 15, roundIter = 1)), list(...)))
}
unsharded <- function(..., seed = 5) {
  set.seed(seed)
  do.call(ostrabin, utils::modifyList(hArgs, list(...)))
}

# Records the worker processes the run's hook sees, and runs `then`.
pidLog <- new.env()
watchWorkers <- function(then = function(chain, done) NULL) {
  pidLog$pids <- integer()
  function(chain, done, pids) {
    pidLog$pids <- union(pidLog$pids, pids[!is.na(pids)])
    then(chain, done)
  }
}

# Whether any of `pids` still runs, after giving them a few seconds to go.
anyAlive <- function(pids) {
  for (i in 1:50) {
    if (!any(vapply(pids, tools::pskill, NA, 0L))) return(FALSE)
    Sys.sleep(0.1)
  }
  TRUE
}

test_that("a sharded fit with hyperparameters after every sweep is the unsharded fit, on every plan", {
  skip_on_cran()  # starts worker processes
  skipIfSanitized()
  # The fit's settings, and the shards' size (the unsharded fit has none).
  cases <- list(
    list(args = list(), shardSize = 15),
    # (not the shift variant: jointly scored, its hyperparameters come
    # between rounds, since its SigmaAlpha step moves the slab units' alfa0
    # and alpha; scored per replicate, it learns none by default)
    list(args = list(keepState = FALSE), shardSize = 15),
    list(args = list(chains = 1), shardSize = 7),
    list(args = list(slabProb = 0.1), shardSize = 30))
  for (case in cases) {
    info <- deparse(case)
    ref <- fitDraws(do.call(unsharded, case$args))
    sharded <- function() do.call(hFit, c(case$args, list(shardSize = case$shardSize)))
    expect_identical(fitDraws(sharded()), ref, info = info)
    old <- options(ostrabin.residentHook = watchWorkers())
    expect_identical(fitDraws(withPlan(future::multisession, sharded(), workers = 3)),
                     ref, info = info)
    options(old)
    # The fit's own workers are gone once it returns.
    expect_length(pidLog$pids, min(3L, ceiling(60 / case$shardSize)))
    expect_false(anyAlive(pidLog$pids))
  }
  expect_identical(fitDraws(hFit(cores = 2)), fitDraws(unsharded()))
})

test_that("on large data, whose chains wait for their first sweep in files, the sharded fit is the unsharded fit and leaves no file", {
  skip_on_cran()  # starts worker processes, 17 MB of data
  skipIfSanitized()
  set.seed(17)
  # 90,000 units of 24 values: above the size from which chains wait in files.
  large <- simulateOstrabin(G = 90000, K = 2, T = 6, propEffect = 0.1)$data
  fit <- function(...) {
    set.seed(3)
    ostrabin(large, iter = 3, burnin = 1, chains = 2, progress = FALSE, ...)
  }
  ref <- fitDraws(fit())
  before <- list.files(tempdir(), "^ostrabin-")
  expect_identical(fitDraws(fit(shardSize = 30000, roundIter = 1)), ref)
  expect_identical(fitDraws(withPlan(future::multisession, workers = 2,
    fit(shardSize = 30000, roundIter = 1, keepState = FALSE))), fitDraws(fit(keepState = FALSE)))
  expect_identical(setdiff(list.files(tempdir(), "^ostrabin-"), before), character())
})

# A block hook that logs every shard's sweeps ("chain iteration units" to
# a file of the process's own in the folder `log`) and kills the process drawing the shard of `units` units of chain
# `chain` at each iteration of `its`: once each (a marker file in
# `markers` remembers it), or every time.
killShardAt <- function(chain, its, units, log = tempdir(), markers = NULL) {
  force(log)
  force(markers)
  function(block, value, i, ch) {
    if (block != "alpha") return(value)
    cat(ch, i, nrow(value), "\n", file = file.path(log, Sys.getpid()),
        append = TRUE)
    marker <- if (!is.null(markers)) file.path(markers, paste(ch, i))
    if (ch == chain && i %in% its && nrow(value) == units &&
        (is.null(marker) || !file.exists(marker))) {
      if (!is.null(marker)) file.create(marker)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    value
  }
}

test_that("a worker that dies costs only the sweeps since the last synchronisation, and the fit is the undisturbed one", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  # Shards of 16, 16, 16 and 12 units on 3 workers (the first holds shards 1
  # and 4); a synchronisation every 3 sweeps (a tenth of 24, rounded up).
  # One chain: every shard's sweep is sent at once, so each is drawn once
  # before the worker dies, and again from the synchronisation point on.
  cases <- list(
    list(chains = 1L, kill = 5L, redone = 4:5),
    list(chains = 1L, kill = 1L, redone = 1L),
    list(chains = 1L, kill = 24L, redone = 22:24),
    list(chains = 1L, kill = c(7L, 12L), redone = c(7L, 10:12)),
    # Two chains: the other chain's sweeps under way go back too.
    list(chains = 2L, kill = c(3L, 17L)))
  refs <- lapply(1:2, function(n) fitDraws(unsharded(chains = n)))
  for (case in cases) {
    info <- deparse(case)
    log <- tempfile()
    markers <- tempfile()
    dir.create(log)
    dir.create(markers)
    old <- options(ostrabin.blockHook = killShardAt(
      case$chains, case$kill, 12L, log, markers))
    fit <- withPlan(future::multisession,
                  hFit(shardSize = 16, chains = case$chains), workers = 3)
    options(old)
    expect_identical(fitDraws(fit), refs[[case$chains]], info = info)
    expect_setequal(list.files(markers), paste(case$chains, case$kill))
    if (is.null(case$redone)) next
    drawn <- do.call(rbind, lapply(list.files(log, full.names = TRUE),
                                   read.table, col.names = c("chain", "it", "units")))
    times <- as.integer(table(factor(drawn$it, 1:24)))
    expect_identical(times - 4L, 4L * (1:24 %in% case$redone), info = info)
  }
  # A chain whose worker dies every time ends with an error once the
  # retries are spent; the other chain is the undisturbed one.
  log <- tempfile()
  dir.create(log)
  old <- options(ostrabin.blockHook = killShardAt(2L, 8L, 12L, log),
                 ostrabin.retries = 1L)
  on.exit(options(old), add = TRUE)
  err <- tryCatch(withPlan(future::multisession, hFit(shardSize = 16), workers = 3),
                  ostrabin_chain_error = function(e) e)
  options(old)
  expect_s3_class(err, "ostrabin_chain_error")
  fit <- err$fit
  statuses <- vapply(fit$chains, `[[`, "", "status")
  expect_identical(statuses, c("complete", "error"))
  expect_identical(fit$chains[[1L]]$draws, refs[[2L]]$chains[[1L]]$draws)
  expect_identical(fit$chains[[2L]]$iterations, 6L)
  # A draw that fails on a worker ends its chain at its synchronisation
  # point alike.
  options(ostrabin.blockHook = function(block, value, i, ch)
    if (ch == 2L && i == 8L) value * NaN else value)
  err <- tryCatch(withPlan(future::multisession, hFit(shardSize = 16), workers = 3),
                  ostrabin_draw_error = function(e) e)
  options(old)
  expect_s3_class(err, "ostrabin_draw_error")
  expect_identical(vapply(err$fit$chains, `[[`, "", "status"),
                   c("complete", "failed"))
  expect_identical(err$fit$chains[[1L]]$draws, refs[[2L]]$chains[[1L]]$draws)
  expect_identical(err$fit$chains[[2L]]$iterations, 6L)
})

test_that("a Ctrl-C keeps every completed sweep and leaves no worker computing; the checkpoint resumes to the whole fit", {
  skip_on_cran()
  skipIfSanitized()
  full <- fitDraws(unsharded())
  # The interrupt comes in this process as chain 1 has completed sweep 10
  # (between synchronisation points, at 9 and 12).
  interruptAt <- function(chain, it) watchWorkers(function(ch, done) {
    if (ch == chain && done == it)
      signalCondition(structure(class = c("interrupt", "condition"), list()))
  })
  runs <- list(
    sequential = function(...) hFit(...),
    multisession = function(...) withPlan(future::multisession, hFit(...),
                                        workers = 3))
  for (p in names(runs)) {
    path <- tempfile(fileext = ".rds")
    old <- options(ostrabin.residentHook = interruptAt(1L, 10L))
    expect_warning(part <- runs[[p]](checkpoint = path),
                   class = "ostrabin_interrupted")
    options(old)
    if (p != "sequential") expect_false(anyAlive(pidLog$pids))
    r <- part$chains[[1L]]
    expect_identical(c(r$status, r$iterations), c("interrupted", "10"), info = p)
    for (c in seq_along(part$chains)) {
      n <- part$chains[[c]]$kept
      expect_identical(part$chains[[c]]$draws$alpha,
                       full$chains[[c]]$draws$alpha[seq_len(n), , drop = FALSE],
                       info = p)
    }
    saved <- Ostrabin:::readCheckpoint(path)
    expect_identical(saved$run$chains[[1L]]$done, 10L, info = p)
    expect_identical(fitDraws(ostrabinResume(path, progress = FALSE)), full,
                     info = p)
  }
})

test_that("a second Ctrl-C while the sweeps under way finish keeps each chain's last synchronisation point", {
  full <- fitDraws(unsharded())
  # In this process the shards of both chains are swept job by job: chain
  # 1's sweep 10 completes first and the first interrupt comes; chain 2's
  # sweep 10, still to run, completes while the run stops, and the second
  # comes before either chain is brought back.
  seen <- 0L
  old <- options(ostrabin.residentHook = function(chain, done, pids) {
    if ((chain == 1L && done == 10L) || (seen == 1L && chain == 2L)) {
      seen <<- seen + 1L
      signalCondition(structure(class = c("interrupt", "condition"), list()))
    }
  })
  on.exit(options(old), add = TRUE)
  expect_warning(part <- hFit(), class = "ostrabin_interrupted")
  expect_identical(seen, 2L)
  for (c in 1:2) {
    r <- part$chains[[c]]
    expect_identical(c(r$status, r$iterations), c("interrupted", "9"))
    expect_identical(r$draws$S, full$chains[[c]]$draws$S[seq_len(r$kept), ])
  }
})

test_that("an extended sharded fit is the longer unsharded fit", {
  skip_on_cran()
  skipIfSanitized()
  short <- hFit(iter = 14)
  longer <- withPlan(future::multisession,
                   update(short, iter = 10, data = hSim, progress = FALSE),
                   workers = 2)
  expect_identical(fitDraws(longer), fitDraws(unsharded()))
})

test_that("a SIGINT to R's process alone or to its whole terminal keeps every completed sweep and stops the workers", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  skip_if(!nzchar(Sys.which("setsid")) || !nzchar(Sys.which("kill")),
          "no setsid or kill")
  full <- fitDraws(unsharded())
  libs <- paste0("R_LIBS=", paste(c(dirname(system.file(package = "Ostrabin")),
                                    .libPaths()), collapse = ":"))
  for (to in c("process", "group")) {
    dir <- tempfile()
    dir.create(dir)
    files <- stats::setNames(file.path(dir, c("pid", "workers", "fit.rds", "child.R")),
                             c("pid", "workers", "fit", "script"))
    # The workers' sweeps take a while (a block hook that waits), and the
    # driver's hook writes the workers' processes down after sweep 6.
    writeLines(c(
      "library(Ostrabin)",
      sprintf("writeLines(format(Sys.getpid()), '%s')", files[["pid"]]),
      "options(ostrabin.extend = FALSE, ostrabin.blockHook = function(block, value, i, ch) {",
      "  Sys.sleep(0.02); value })",
      "options(ostrabin.residentHook = function(chain, done, pids)",
      sprintf("  if (done == 6L) writeLines(format(pids), '%s'))", files[["workers"]]),
      "future::plan(future::multisession, workers = 3)",
      sprintf("set.seed(311); sim <- simulateOstrabin(G = 60, K = 2, T = 3, propEffect = 0.25, effectSd = 3)"),
      "set.seed(5)",
      paste0("fit <- suppressWarnings(ostrabin(sim$data, iter = 24, burnin = 4, ",
             "chains = 2, keep = c('alpha', 'S', 'inclusion'), ",
             "units = c(2, 16, 31, 59), progress = FALSE, shardSize = 15, ",
             "roundIter = 1))"),
      sprintf("saveRDS(fit, '%s')", files[["fit"]])), files[["script"]])
    startChildSession(files[["script"]], libs)
    expect_true(waitForFile(files[["workers"]]), info = to)
    pid <- as.integer(readLines(files[["pid"]]))
    if (to == "group") system2(Sys.which("kill"), c("-s", "INT", "--", -pid))
    else tools::pskill(pid, tools::SIGINT)
    expect_true(waitForFile(files[["fit"]]), info = to)
    Sys.sleep(0.2)
    part <- readRDS(files[["fit"]])
    expect_true(all(vapply(part$chains, `[[`, "", "status") == "interrupted"),
                info = to)
    for (c in seq_along(part$chains)) {
      n <- part$chains[[c]]$kept
      expect_gte(part$chains[[c]]$iterations, 6L)
      expect_identical(part$chains[[c]]$draws,
                       lapply(full$chains[[c]]$draws, function(d)
                         d[seq_len(n), , drop = FALSE]), info = to)
    }
    expect_false(anyAlive(as.integer(readLines(files[["workers"]]))), info = to)
  }
})

test_that("workers that end before they connect are an error at once, with what they wrote, and none stays behind", {
  fails <- function(port, token)
    "cat('no store for this run\\n', file = stderr()); quit(status = 3)"
  started <- Sys.time()
  expect_error(Ostrabin:::startResidentWorkers(2L, serve = fails),
               "only 0 of the run's 2 worker processes connected \\(a worker process ended\\).*no store for this run")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 60)

  # One process connects, the other never does and is killed with it.  The
  # first to make the lock directory (an atomic step, where two processes
  # started together could both miss a file) is the one that connects.
  pidFile <- tempfile()
  oneOfTwo <- function(port, token) sprintf(paste0(
    "if (!dir.create('%1$s.lock', showWarnings = FALSE)) { cat('second\\n', file = stderr()); quit(status = 4) }; ",
    "writeLines(as.character(Sys.getpid()), '%1$s'); ",
    "ns <- loadNamespace('Ostrabin', lib.loc = .libPaths()); ",
    "get('residentServe', envir = ns)(%2$dL, '%3$s')"), pidFile, port, token)
  expect_error(Ostrabin:::startResidentWorkers(2L, serve = oneOfTwo), "only 1 of the run's 2")
  expect_false(anyAlive(as.integer(readLines(pidFile))))
})

test_that("a connection without the run's token is closed and the run's workers still connect", {
  strayFirst <- function(port, token) sprintf(paste0(
    "con <- socketConnection('localhost', %1$dL, blocking = TRUE, open = 'a+b'); ",
    "writeBin(serialize(list(token = 'an earlier run', pid = 1L), NULL), con); ",
    "Sys.sleep(1); close(con); ",
    "ns <- loadNamespace('Ostrabin', lib.loc = .libPaths()); ",
    "get('residentServe', envir = ns)(%1$dL, '%2$s')"), port, token)
  workers <- Ostrabin:::startResidentWorkers(2L, serve = strayFirst)
  pids <- vapply(workers, `[[`, 0L, "pid")
  expect_true(all(pids > 1L))
  for (w in workers) Ostrabin:::stopResidentWorker(w)
  expect_false(anyAlive(pids))
})
