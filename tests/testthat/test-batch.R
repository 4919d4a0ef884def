# Rounds through a batch scheduler (batch.R), on a scheduler whose jobs are
# Rscript processes in the background: the rounds ready to start go in one
# submission (one array job where the scheduler takes arrays), the fit is
# the sequential plan's, a job that dies is run again, and one that keeps
# dying ends its chain with the reason.

set.seed(311)
bData <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.25,
                          effectSd = 3)$data
bArgs <- list(bData, iter = 24, burnin = 4, chains = 2, shardSize = 10,
              keep = c("alpha", "inclusion"), units = c(3, 38),
              roundIter = 8, progress = FALSE)
batchFit <- function(...) {
  set.seed(5)
  do.call(ostrabin, utils::modifyList(bArgs, list(...)))
}

# Records in `log` what each submission carried (its jobs, whether as an
# array) and the USER the scheduler's commands saw.  An array's tasks are
# told their index as Slurm does, through an environment variable.
fakeScheduler <- function(arrays, log) {
  libs <- paste(c(dirname(system.file(package = "Ostrabin")), .libPaths()),
                collapse = ":")
  start <- function(jc, task) {
    cmd <- sprintf(
      "%sR_LIBS=%s %s -e \"batchtools::doJobCollection('%s')\" >/dev/null 2>&1 & echo $!",
      if (is.na(task)) "" else sprintf("OSTRABIN_TEST_TASK=%d ", task),
      libs, file.path(R.home("bin"), "Rscript"), jc$uri)
    system2("sh", c("-c", shQuote(cmd)), stdout = TRUE)
  }
  batchtools::makeClusterFunctions(
    name = "Fake", store.job.collection = TRUE, scheduler.latency = 0,
    array.var = if (arrays) "OSTRABIN_TEST_TASK" else NA_character_,
    submitJob = function(reg, jc) {
      log$jobs <- c(log$jobs, nrow(jc$jobs))
      log$arrays <- c(log$arrays, jc$array.jobs)
      tasks <- if (jc$array.jobs) seq_len(nrow(jc$jobs)) else NA
      batchtools::makeSubmitJobResult(
        status = 0L, batch.id = vapply(tasks, function(t) start(jc, t), ""))
    },
    killJob = function(reg, batch.id)
      tools::pskill(as.integer(batch.id), tools::SIGKILL),
    listJobsRunning = function(reg) {
      log$user <- c(log$user, Sys.getenv("USER"))
      ids <- stats::na.omit(reg$status$batch.id)
      ids[vapply(as.integer(ids), tools::pskill, NA, 0L)]
    })
}

withScheduler <- function(cf, code) {
  old <- future::plan(future.batchtools::batchtools_custom,
                      cluster.functions = cf)
  on.exit(future::plan(old))
  code
}

test_that("a scheduler's rounds go in one submission, as an array where it takes arrays, and the fit is the sequential plan's", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  skip_if_not_installed("future.batchtools")
  cache <- options(future.cache.path = tempfile("batchtools-"))
  on.exit(options(cache), add = TRUE)
  ref <- fitDraws(batchFit())
  # batchtools names the user in the scheduler's commands: without USER
  # (cron, a container) it would find no job.
  user <- Sys.getenv("USER", NA)
  Sys.unsetenv("USER")
  on.exit(if (!is.na(user)) Sys.setenv(USER = user), add = TRUE)
  for (arrays in c(FALSE, TRUE)) {
    log <- new.env()
    fit <- withScheduler(fakeScheduler(arrays, log), batchFit())
    expect_identical(fitDraws(fit), ref, info = paste("arrays", arrays))
    # 3 rounds of 2 chains of 4 shards; a chain's shards start a round
    # together, so every submission holds whole rounds of chains.
    if (arrays) {
      expect_true(all(log$arrays))
      expect_true(all(log$jobs %% 4L == 0L))
    } else expect_true(all(log$jobs == 1L))
    expect_equal(sum(log$jobs), 24L)
    expect_true(length(log$user) > 0L && all(nzchar(log$user)))
    expect_identical(Sys.getenv("USER", NA), NA_character_)
    expect_length(list.files(getOption("future.cache.path"),
                             pattern = "^ostrabin-"), 0L)
  }
})

test_that("a scheduler's job that dies is run again, and one that keeps dying ends its chain with the reason", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  skip_if_not_installed("future.batchtools")
  cache <- options(future.cache.path = tempfile("batchtools-"))
  on.exit(options(cache), add = TRUE)
  # The process running chain `chain` kills itself at iteration `it`: once
  # (a marker file remembers it) or every time.
  dieAt <- function(chain, it, marker = NULL) {
    force(marker)
    function(block, value, i, ch) {
      if (ch == chain && i == it && block == "S" &&
          (is.null(marker) || !file.exists(marker))) {
        if (!is.null(marker)) file.create(marker)
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
      value
    }
  }
  old <- options(ostrabin.blockHook = function(block, value, i, ch) value,
                 ostrabin.retries = getOption("ostrabin.retries"))
  on.exit(options(old), add = TRUE)
  ref <- fitDraws(batchFit())
  marker <- tempfile()
  options(ostrabin.blockHook = dieAt(2L, 10L, marker))
  fit <- withScheduler(fakeScheduler(TRUE, new.env()), batchFit())
  expect_true(file.exists(marker))
  expect_identical(fitDraws(fit), ref)
  options(ostrabin.blockHook = dieAt(2L, 10L), ostrabin.retries = 1L)
  err <- withScheduler(fakeScheduler(TRUE, new.env()),
                       tryCatch(batchFit(), error = identity))
  expect_s3_class(err, "ostrabin_chain_error")
  expect_match(conditionMessage(err), paste(
    "chain 2 failed at iteration 9: its round failed 2 times; last: batch",
    "job [0-9]+ failed: the job ended without a result"))
  expect_identical(vapply(err$fit$chains, `[[`, 0L, "iterations"), c(24L, 8L))
})
