# Worker threads the system will not start: an input error before anything
# is drawn, or, when they are refused in mid-run, an error that ends the
# chain with its completed iterations; never a crash, and never a thread
# left running.  limitThreadStarts() stands in for the system's refusal;
# the last test meets the real limit on processes in a child R.

set.seed(307)
tData <- simulateOstrabin(G = 30, K = 2, T = 3, effectSd = 3)$data

# The threads of this process (Linux), NA where that is not known.  A
# joined thread may take a moment to leave the process's list.
processThreads <- function(expected = NA) {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_integer_)
  count <- function() as.integer(sub("^Threads:\\s*", "",
                                     grep("^Threads:", readLines(status),
                                          value = TRUE)))
  n <- count()
  for (i in seq_len(100)) {
    if (is.na(expected) || n == expected) break
    Sys.sleep(0.01)
    n <- count()
  }
  n
}

expectNoThreadLeft <- function(before, info) {
  if (!is.na(before)) expect_identical(processThreads(before), before,
                                       info = info)
}

withStartLimit <- function(n, code) {
  Ostrabin:::limitThreadStarts(n)
  on.exit(Ostrabin:::limitThreadStarts(NA))
  code
}

# A fit from the seed `seed`, or from the caller's stream (seed = NULL).
tFit <- function(..., burnin = 2, seed = 5) {
  if (!is.null(seed)) set.seed(seed)
  ostrabin(tData, iter = 12, burnin = burnin, chains = 1, keep = "alpha",
           progress = FALSE, ...)
}

test_that("threads the system refuses are an input error before anything is drawn", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  done <- tFit(threads = 4, checkpoint = path)
  cases <- list(
    list(name = "ostrabin", limit = 0L,
         run = function() tFit(threads = 4, seed = NULL)),
    list(name = "ostrabin, some started", limit = 2L,
         run = function() tFit(threads = 4, seed = NULL)),
    list(name = "options(ostrabin.threads)", limit = 1L, what = "options\\(ostrabin.threads\\)",
         run = function() {
           old <- options(ostrabin.threads = 4L)
           on.exit(options(old))
           tFit(seed = NULL)
         }),
    list(name = "update", limit = 2L,
         run = function() update(done, iter = 4, data = tData,
                                 progress = FALSE)),
    list(name = "ostrabinResume", limit = 1L,
         run = function() ostrabinResume(path, progress = FALSE)))
  for (case in cases) {
    what <- if (is.null(case$what)) "threads" else case$what
    set.seed(1)
    seed <- .Random.seed
    before <- processThreads()
    expect_error(withStartLimit(case$limit, case$run()), sprintf(paste0(
      "^%s = 4: only %d of the 3 worker threads it needs beside R's own ",
      "could be started \\(.+\\); threads = %d or fewer can run here$"),
      what, case$limit, case$limit + 1L),
      class = "ostrabin_input_error", info = case$name)
    # Refused before the seeds were drawn: the caller's stream is untouched.
    expect_identical(.Random.seed, seed, info = case$name)
    expectNoThreadLeft(before, case$name)
  }
  # One thread needs no worker, whatever the limit.
  expect_identical(withStartLimit(0L, tFit(threads = 1))$posterior,
                   tFit(threads = 4)$posterior)
})

test_that("threads refused in mid-run end the chain with its completed iterations", {
  ref <- tFit(threads = 4, burnin = 0)
  # The engine starts its workers once per call: a call runs a round's
  # sweeps (returning to R every tenth of a second), or one block under a
  # block hook.  Rounds of 3 iterations make a call every 3 sweeps.
  paths <- list(
    sweeps = list(options = list(), limit = 2L * 3L),
    blocks = list(options = list(ostrabin.blockHook = function(block, value, i, ch) value),
                  limit = 30L))
  for (p in names(paths)) {
    old <- options(paths[[p]]$options)
    before <- processThreads()
    # The check before the fit starts 3 workers; the limit beyond them lets
    # a few calls start theirs.
    err <- tryCatch(withStartLimit(3L + paths[[p]]$limit,
                                   tFit(threads = 4, burnin = 0, roundIter = 3)),
                    error = identity)
    options(old)
    expect_s3_class(err, "ostrabin_chain_error")
    got <- err$fit$chains[[1L]]
    done <- got$iterations
    expect_true(done >= 1L && done < 12L, info = p)
    expect_match(conditionMessage(err), sprintf(paste0(
      "chain 1 failed at iteration %d: threads = 4: only 0 of the 3 worker ",
      "threads it needs beside R's own could be started"), done + 1L),
      info = p)
    expect_identical(got$draws$alpha,
                     ref$chains[[1L]]$draws$alpha[seq_len(done), , drop = FALSE],
                     info = p)
    expectNoThreadLeft(before, p)
    # The process goes on: the next fit runs all its threads.
    expect_identical(tFit(threads = 4, burnin = 0)$posterior, ref$posterior,
                     info = p)
  }
})

test_that("a child R at its limit of processes gets the input error, not a crash", {
  skip_on_cran()  # starts R processes
  skip_on_os(c("windows", "mac"))
  skipIfSanitized()  # the child would load the instrumented library
  prlimit <- Sys.which("prlimit")
  skip_if(!nzchar(prlimit), "prlimit is not installed")
  # The kernel does not hold root to RLIMIT_NPROC: as root the child runs
  # as nobody.
  asUser <- character()
  if (identical(unname(Sys.info()[["effective_user"]]), "root")) {
    setpriv <- Sys.which("setpriv")
    skip_if(!nzchar(setpriv), "running as root without setpriv")
    asUser <- c(setpriv, "--reuid=65534", "--regid=65534", "--clear-groups")
  }
  libs <- paste(c(dirname(system.file(package = "Ostrabin")), .libPaths()),
                collapse = ":")
  child <- function(code, limit = NULL) {
    command <- c(asUser, if (!is.null(limit)) c(prlimit,
                 sprintf("--nproc=%d", limit)),
                 file.path(R.home("bin"), "Rscript"), "--vanilla", "-e",
                 shQuote(code))
    out <- suppressWarnings(system2(command[1L], command[-1L], stdout = TRUE,
                                    stderr = TRUE,
                                    env = c(paste0("R_LIBS=", libs),
                                            "HOME=/tmp")))
    list(out = out, status = if (is.null(attr(out, "status"))) 0L
                             else attr(out, "status"))
  }
  loads <- child("library(Ostrabin); cat('loaded')")
  skip_if(!any(grepl("loaded", loads$out)),
          "the child cannot load the package as this user")
  code <- paste(
    "library(Ostrabin)",
    "set.seed(1)",
    "d <- simulateOstrabin(G = 20, K = 2, T = 2)",
    "r <- tryCatch(ostrabin(d, iter = 4, chains = 1, threads = 200,",
    "                       progress = FALSE),",
    "              ostrabin_input_error = function(e) conditionMessage(e))",
    "cat('REFUSED:', r, '\\n')",
    "f <- ostrabin(d, iter = 4, chains = 1, threads = 2, progress = FALSE)",
    "cat('FITTED:', class(f)[1L], '\\n')",
    sep = "\n")
  got <- child(code, limit = 64L)
  expect_identical(got$status, 0L, info = paste(got$out, collapse = "\n"))
  expect_true(any(grepl(paste0(
    "^REFUSED: threads = 200: only [0-9]+ of the 199 worker threads it ",
    "needs beside R's own could be started"), got$out)),
    info = paste(got$out, collapse = "\n"))
  expect_true(any(grepl("^FITTED: ostrabin_fit", got$out)),
              info = paste(got$out, collapse = "\n"))
})
