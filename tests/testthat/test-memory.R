# Peak memory of one call of a sampler on a large problem.  A call holds the
# copies .C makes of its arguments, the output twice (the routine's result
# buffer and the vector .C returns) and a workspace of O(K^2) doubles that
# does not grow with G or T.  R_alloc memory is R heap, so gc()'s "max used"
# sees all of it.

peakMegabytes <- function(call) {
  gc(reset = TRUE)
  before <- gc()[2L, 1L]
  force(call)
  (gc()[2L, 5L] - before) * 8 / 2^20
}

megabytes <- function(...) sum(vapply(list(...), function(x) 8 * length(x), 0)) / 2^20

# What a session's first fit loads, so that a peak measured after it is the
# fit's own: the package's functions, which the session loads from the
# package's lazy-load database the first time each is called (those that
# only large data call, which keep the chains' states and sums in files
# and add the sums up from them, would otherwise load within the first fit
# measured), and what a small fit loads besides.
warmUp <- function(K) {
  ns <- asNamespace("Ostrabin")
  for (name in ls(ns, all.names = TRUE)) get(name, envir = ns)
  invisible(ostrabin(simulateOstrabin(G = 50L, K = K, T = 3L), iter = 4,
                     chains = 2, progress = FALSE))
}

test_that("one spike-and-slab call at G = 1e6 takes its copies plus a fixed workspace", {
  skip_on_cran()
  G <- 1000000L; K <- 4L; T <- 3L
  set.seed(5)
  Y1 <- rnorm(G * K * T)
  beta <- rnorm(G * K)
  S <- rep(as.double(diag(K)), each = G)  # every S_g the identity
  lambda <- rep(1, G)
  weight <- rep(1, G)
  out <- double(G * K)
  offsets <- as.integer((0:(K - 1L)) * T)
  peak <- peakMegabytes(.C("conditionalALLAlfa", G, K, T, offsets, lambda, Y1,
                           beta, S, as.double(diag(K)), weight, 0.1, out))
  allowed <- megabytes(Y1, beta, S, lambda, weight, out) + 2 * megabytes(out) + 4
  expect_lte(peak, allowed)
})

test_that("the covariance sampler allocates nothing per unit", {
  skip_on_cran()
  G <- 200000L; K <- 4L; T <- 3L
  set.seed(6)
  Y0 <- rnorm(G * K * T)
  Y1 <- rnorm(G * K * T)
  beta <- rnorm(G * K)
  alpha <- double(G * K)
  out <- double(G * K * K)
  offsets <- as.integer((0:(K - 1L)) * T)
  peak <- peakMegabytes(.C("conditionalSg", G, K, T, offsets, rep(1, G), Y0,
                           Y1, beta, alpha, as.double(diag(K)), 6, out))
  allowed <- megabytes(Y0, Y1, beta, alpha, out, rep(1, G)) + 2 * megabytes(out) + 4
  expect_lte(peak, allowed)
})

test_that("a fit keeping no draws peaks below four times a chain's state", {
  skip_on_cran()
  G <- 100000L
  K <- 4L
  set.seed(8)
  d <- simulateOstrabin(G = G, K = K, T = 3L)$data
  state <- 8 * G * (2 * K + K * K) / 2^20  # beta, alpha and S
  # Learned hyperparameters (a step in R after every sweep) and fixed ones
  # (whole sweeps in the engine); with and without the final state, which
  # the fit then holds, with the running sums, at about 3.9 states.
  cases <- list(list(keepState = FALSE), list(keepState = TRUE),
                list(keepState = FALSE, slabProb = 0.1, SigmaAlpha = diag(K)))
  warmUp(K)
  for (case in cases) {
    peak <- peakMegabytes(do.call(ostrabin, c(list(
      d, iter = 30, chains = 1, roundIter = 15, progress = FALSE), case)))
    expect_lte(peak, 4 * state, label = deparse(case))
  }
  two <- peakMegabytes(ostrabin(d, iter = 10, chains = 2, keepState = FALSE,
                                progress = FALSE))
  expect_lte(two, 8 * state)
})

test_that("a fit keeping neither draws nor its final state peaks below three states", {
  skip_on_cran()
  G <- 100000L
  K <- 4L
  set.seed(8)
  d <- simulateOstrabin(G = G, K = K, T = 3L)$data
  warmUp(K)
  state <- function(variant) 8 * G * (2 * K + K * K + (variant == "shift")) / 2^20
  # One chain draws in place: its state and running sums (2.3 states)
  # while it runs; as the fit is assembled, the summaries made so far and
  # the chains' total of the sums they are made from, a few sums at a
  # time (at most 1.9 states).  Learned and fixed hyperparameters, either
  # variant.
  cases <- list(list(), list(slabProb = 0.1, SigmaAlpha = diag(K)),
                list(variant = "shift"))
  for (case in cases) {
    variant <- if (is.null(case$variant)) "effect" else case$variant
    peak <- peakMegabytes(do.call(ostrabin, c(list(
      d, iter = 30, chains = 1, roundIter = 15, keepState = FALSE,
      progress = FALSE), case)))
    expect_lte(peak, 3 * state(variant), label = deparse(case))
  }
  # Four chains, one after the other: each one's state goes once it has
  # ended, and its running sums wait in files until the chains are added
  # up, a sum at a time, each chain's read and added in turn (the whole
  # sums of two chains at once, and copies of the first, took 3.7 states).
  four <- peakMegabytes(ostrabin(d, iter = 10, chains = 4, keepState = FALSE,
                                 progress = FALSE))
  expect_lte(four, 3 * state("effect"), label = sprintf(
    "four chains: peak %.1f MB (state %.1f MB)", four, state("effect")))
})

test_that("the session that sends the rounds to multisession workers peaks below three states, sharded or not", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  G <- 100000L
  K <- 4L
  state <- 8 * G * (2 * K + K * K) / 2^20
  # Four chains on two workers, their rounds' states and sums in files:
  # the session holds a shard's alpha of each chain between its rounds
  # (sharded, for the hyperparameters it draws) and, as the fit is
  # assembled, the summaries and the sums they are made from (some 2.3
  # states; the chains' slab weights that came back with every round, the
  # shards' alpha kept for every chain and whole sums added up at once
  # took 3.6 states, 4.4 sharded).
  cases <- list(unsharded = list(), sharded = list(shardSize = 25000L))
  peaks <- callr::r(function(cases, G, K, lib, warmUp) {
    library(Ostrabin, lib.loc = lib)
    options(ostrabin.extend = FALSE, ostrabin.convergenceWarning = FALSE)
    set.seed(9)
    d <- simulateOstrabin(G = G, K = K, T = 3L)$data
    warmUp(K)
    future::plan(future::multisession, workers = 2L)
    on.exit(future::plan(future::sequential))
    invisible(future::value(lapply(1:2, function(i) future::future(
      loadNamespace("Ostrabin", lib.loc = c(lib, .libPaths())), seed = NULL))))
    vapply(cases, function(case) {
      gc(reset = TRUE)
      before <- gc()[2L, 1L]
      fit <- do.call(ostrabin, c(list(d, iter = 20, chains = 4,
                                      keepState = FALSE, progress = FALSE),
                                 case))
      (gc()[2L, 5L] - before) * 8 / 2^20
    }, 0)
  }, list(cases, G, K, dirname(getNamespaceInfo("Ostrabin", "path")),
          `environment<-`(warmUp, globalenv())), libpath = .libPaths())
  for (name in names(cases))
    expect_lte(peaks[[name]], 3 * state, label = sprintf(
      "%s: session peak %.1f MB (state %.1f MB)", name, peaks[[name]], state))
})

test_that("multisession workers peak below their data and three states, with and without a heavy namespace in the session", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  # 18 MB of data: large enough for the workers to collect between rounds.
  G <- 100000L
  K <- 4L
  state <- 8 * G * (2 * K + K * K) / 2^20
  dataMB <- 16 * G * K * 3 / 2^20
  # Each in a fresh session, one of them with Bioconductor's containers
  # loaded, whose full collections take some 0.5 s each: were the session
  # to collect fully as rounds come in, it would send the rounds so slowly
  # that both chains' rounds landed on the same worker.
  sessions <- list(fresh = character(),
                   heavy = if (requireNamespace("SummarizedExperiment",
                                                quietly = TRUE))
                     "SummarizedExperiment")
  for (name in names(sessions)) {
    measured <- callr::r(function(G, K, lib, heavy) {
      for (p in heavy) loadNamespace(p)
      library(Ostrabin, lib.loc = lib)
      set.seed(9)
      d <- simulateOstrabin(G = G, K = K, T = 3L)$data
      args <- list(d, iter = 6, chains = 2, roundIter = 2, keepState = FALSE,
                   progress = FALSE, slabProb = 0.1, SigmaAlpha = diag(K))
      set.seed(3)
      ref <- do.call(ostrabin, args)
      future::plan(future::multisession, workers = 2L)
      # Each of two futures sent at once goes to a worker of its own.
      onEachWorker <- function(expr) {
        fs <- lapply(1:2, function(i) future::future(expr, substitute = FALSE,
                                                     globals = FALSE, seed = NULL))
        t(vapply(fs, future::value, c(pid = 0, mb = 0)))
      }
      base <- onEachWorker(bquote({
        loadNamespace("Ostrabin", lib.loc = c(.(lib), .libPaths()))
        c(pid = Sys.getpid(), mb = gc(reset = TRUE)[2L, 2L])
      }))
      # The full collections this session makes while the rounds run.
      ns <- asNamespace("Ostrabin")
      counts <- new.env()
      trace("runWork", bquote(assign("before", heapState$full, .(counts))),
            exit = bquote(assign("after", heapState$full, .(counts))),
            where = ns, print = FALSE)
      set.seed(3)
      fit <- do.call(ostrabin, args)
      untrace("runWork", where = ns)
      peak <- onEachWorker(quote(c(pid = Sys.getpid(), mb = gc()[2L, 6L])))
      future::plan(future::sequential)
      list(base = base, peak = peak, full = counts$after - counts$before,
           fit = fit[c("posterior", "chains")],
           ref = ref[c("posterior", "chains")])
    }, list(G, K, dirname(getNamespaceInfo("Ostrabin", "path")),
            sessions[[name]]), libpath = .libPaths())
    base <- measured$base
    peak <- measured$peak
    expect_setequal(peak[, "pid"], base[, "pid"])
    above <- peak[, "mb"] - base[match(peak[, "pid"], base[, "pid"]), "mb"]
    # The round it was sent (its piece and data), drawn in place, and the
    # running sums: some 2.3 states above the data.
    expect_true(all(above <= dataMB + 3 * state), label = sprintf(
      "%s session: worker peaks %s MB (data %.0f MB, state %.0f MB)", name,
      paste(round(above), collapse = ", "), dataMB, state))
    # The rounds' states and sums wait in files the workers read and
    # write: this session never holds them, and has nothing to collect
    # fully while the rounds run.
    expect_identical(measured$full, 0, label = paste(name, "session's full collections"))
    expect_identical(measured$fit$posterior, measured$ref$posterior)
    expect_identical(lapply(measured$fit$chains, `[[`, "iterations"),
                     lapply(measured$ref$chains, `[[`, "iterations"))
  }
})

test_that("rounds on multisession workers on large data give the session's fits, sharded or kept and extended", {
  skip_on_cran()
  skip_on_os("windows")
  skipIfSanitized()
  # 18 MB of data: the workers keep the rounds' states and sums in files,
  # read the shards' data from files, and return each shard's alpha for
  # the hyperparameters the session draws between rounds.
  cases <- list(
    sharded = list(shardSize = 40000L, keepState = FALSE),
    extended = list(keepState = TRUE, slabProb = 0.1))
  measured <- callr::r(function(cases, lib) {
    library(Ostrabin, lib.loc = lib)
    set.seed(9)
    d <- simulateOstrabin(G = 100000L, K = 4L, T = 3L)$data
    fits <- function() lapply(cases, function(case) {
      set.seed(3)
      fit <- do.call(ostrabin, c(list(d, iter = 4, chains = 2, roundIter = 2,
                                      progress = FALSE), case))
      if (case$keepState) fit <- update(fit, iter = 2, progress = FALSE)
      # Everything of each chain but its time.
      list(posterior = fit$posterior, chains = lapply(fit$chains, function(r)
        r[setdiff(names(r), "seconds")]))
    })
    ref <- fits()
    future::plan(future::multisession, workers = 2L)
    on.exit(future::plan(future::sequential))
    list(ref = ref, workers = fits(),
         left = list.files(tempdir(), "^ostrabin-"))
  }, list(cases, dirname(getNamespaceInfo("Ostrabin", "path"))),
  libpath = .libPaths())
  for (name in names(cases)) {
    expect_identical(measured$workers[[name]]$posterior,
                     measured$ref[[name]]$posterior, label = name)
    expect_identical(measured$workers[[name]]$chains,
                     measured$ref[[name]]$chains, label = name)
  }
  # Every file a run wrote is gone once its fit is made.
  expect_identical(measured$left, character())
})

test_that("a summary of kept draws takes less than half their size again", {
  skip_on_cran()
  set.seed(10)
  sim <- simulateOstrabin(G = 2000L, K = 2L, T = 3L)
  fit <- ostrabin(sim, iter = 200, burnin = 100, chains = 2,
                  keep = c("alpha", "beta"), progress = FALSE)
  draws <- sum(vapply(fit$chains, function(r)
    sum(vapply(r$draws, function(d) 8 * length(d), 0)), 0)) / 2^20
  expect_gt(draws, 12)
  # The whole summary (the per-unit table, the statistics of 8,000
  # variables) in working space and result: its peak above the fit, which
  # pooling all chains' draws in one matrix would take to several times
  # the draws.
  peak <- peakMegabytes(suppressWarnings(summary(fit)))
  expect_lte(peak, 0.5 * draws, label = sprintf(
    "summary peak %.1f MB over %.1f MB of draws", peak, draws))
})

test_that("the memory a fit is estimated to need before it starts is what it and its summary take", {
  skip_on_cran()
  G <- 100000L
  K <- 4L
  set.seed(11)
  d <- simulateOstrabin(G = G, K = K, T = 3L)$data
  warmUp(K)
  cases <- list(list(keepState = FALSE, chains = 1),
                list(keepState = TRUE, chains = 1, variant = "shift"),
                list(keepState = FALSE, chains = 2),
                list(keepState = TRUE, chains = 2, keep = "alpha",
                     units = 1:5000))
  for (case in cases) {
    args <- utils::modifyList(list(d, iter = 30, progress = FALSE), case)
    fit <- NULL
    # The fit and, once it is made, its summary.
    peak <- peakMegabytes({
      fit <- do.call(ostrabin, args)
      s <- suppressWarnings(summary(fit))
    })
    variant <- if (is.null(case$variant)) "effect" else case$variant
    need <- Ostrabin:::fitMemory(
      G, K, 3L, variant, case$chains, 15, 15,
      Ostrabin:::keptCount(fit$keep, length(fit$units), K), case$keepState)
    est <- need$peak / 2^20
    expect_lte(peak, 1.1 * est, label = deparse(case))
    expect_lte(est, 1.6 * peak, label = deparse(case))
  }
})
