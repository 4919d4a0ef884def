# Running the work as futures: the same fit on every plan, from shards of
# any size given the seed and the shard size, after a worker dies, from a
# checkpoint of a session that died, extended, and after a Ctrl-C.

set.seed(211)
rSim <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.25, effectSd = 3)
rData <- rSim$data

# Everything a fit holds that must not depend on how it ran.
fitDraws <- function(fit) {
  list(posterior = fit$posterior,
       chains = lapply(fit$chains, function(r)
         r[c("status", "iterations", "kept", "draws", "state")]))
}

withPlan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old))
  code
}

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
        cl <- parallel::makePSOCKcluster(2L)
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

# A block hook that kills the process running chain `chain` at iteration
# `it`: once (a marker file remembers it), or every time.
killAt <- function(chain, it, marker = NULL) {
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

test_that("a worker killed in a round costs that round only; one that always dies ends its chain with the fit", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  # The same hook that kills nobody gives the reference: the hook draws
  # block by block.
  old <- options(ostrabin.blockHook = function(block, value, i, ch) value)
  on.exit(options(old), add = TRUE)
  ref <- fitWith(shardSize = 15)
  plans <- list(multicore = future::multicore,
                multisession = future::multisession)
  for (p in names(plans)) {
    marker <- tempfile()
    options(ostrabin.blockHook = killAt(2L, 10L, marker))
    fit <- withPlan(plans[[p]], fitWith(shardSize = 15), workers = 2)
    expect_true(file.exists(marker), info = p)
    expect_identical(fitDraws(fit), fitDraws(ref), info = p)
  }
  options(ostrabin.blockHook = function(block, value, i, ch) value)
  plain <- fitWith()
  options(ostrabin.blockHook = killAt(2L, 10L))
  err <- withPlan(future::multicore, tryCatch(fitWith(), error = identity),
                  workers = 2)
  expect_s3_class(err, "ostrabin_chain_error")
  expect_match(conditionMessage(err),
               "chain 2 failed at iteration 9: its round failed 3 times")
  expect_identical(vapply(err$fit$chains, `[[`, 0L, "iterations"), c(24L, 8L))
  expect_identical(err$fit$chains[[2L]]$draws$alpha,
                   plain$chains[[2L]]$draws$alpha[1:4, ])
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
      "options(ostrabin.blockHook = x$hook)",
      "set.seed(9)",
      "do.call(ostrabin, x$args)"), script)
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c("--vanilla", script), stdout = FALSE, stderr = FALSE,
                      env = paste0("R_LIBS=", paste(c(
                        dirname(system.file(package = "Ostrabin")),
                        .libPaths()), collapse = ":")))
    expect_false(status == 0L)
    # The session died in the third round of chain 1: two rounds saved.
    saved <- readRDS(path)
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
  expect_error(update(short, iter = 5), "give the data",
               class = "ostrabin_input_error")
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
  stages <- c("submitRound", "newChain", "drainInterrupts", "commitRound",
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
  saved <- readRDS(path)$run
  # The chain that has not started holds no running sums yet.
  expect_null(saved$chains[[2L]]$pieces[[1L]]$sums)
  resumed <- ostrabinResume(path, rData, progress = FALSE)
  expect_identical(resumed$posterior, full$posterior)
  expect_identical(lapply(resumed$chains, `[[`, "draws"),
                   lapply(full$chains, `[[`, "draws"))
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
