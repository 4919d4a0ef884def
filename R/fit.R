# The Gibbs sampler's driver.  ostrabin() checks everything once, derives
# the defaults from the data (defaults.R), runs the chains (run.R, chain.R)
# and assembles the fit (assemble.R).

ostrabin <- function(data, variant = c("effect", "shift"),
                     score = c("joint", "replicate"), iter = 2000,
                     burnin = floor(iter / 2), thin = 1, chains = 4,
                     cores = getOption("mc.cores", 1L), keep = character(),
                     units = NULL, init = NULL, SigmaAlpha = NULL,
                     slabProb = NULL, slabWeight = NULL, priorScale = NULL,
                     priorDf = NULL, hyperprior = list(),
                     threads = getOption("ostrabin.threads", 1L),
                     generator = getOption("ostrabin.generator", "parallel"),
                     shardSize = NULL, roundIter = NULL, checkpoint = NULL,
                     keepState = TRUE, progress = interactive(),
                     seed = NULL, slab = c("common", "noise"),
                     extend = getOption("ostrabin.extend", TRUE)) {
  call <- match.call()
  if (inherits(data, "ostrabin_sim")) data <- data$data
  checkData(data)
  seed <- checkSeed(seed)
  slab <- checkChoice(slab, "slab", c("common", "noise"))
  extend <- checkFlag(extend, if (missing(extend)) "options(ostrabin.extend)"
                      else "extend")
  if (slab == "noise") {
    if (!is.null(seed)) {
      before <- callerStream()
      on.exit(restoreStream(before))
      set.seed(seed)
    }
    return(noiseSlabFit(data, noiseSlabConfig(
      data, given = setdiff(names(call)[-1L], c("seed", "extend")), iter = iter,
      burnin = burnin, thin = thin, chains = chains, keep = keep,
      slabProb = slabProb, slabWeight = slabWeight, priorScale = priorScale,
      priorDf = priorDf, hyperprior = hyperprior, extend = extend), call))
  }
  # The fit refers to the caller's data, for update(): the same object, not
  # a copy, as long as neither is modified.
  given <- data
  # The fit works on the data times 2^-scaleExponent (scale.R).
  scaleExponent <- fitExponent(data)
  internal <- scaleInputs(scaleExponent, data, priorScale, SigmaAlpha, init,
                          hyperprior)
  data <- internal$data
  priorScale <- internal$priorScale
  SigmaAlpha <- internal$SigmaAlpha
  init <- internal$init
  hyperprior <- internal$hyperprior
  variant <- checkChoice(variant, "variant", c("effect", "shift"))
  score <- checkChoice(score, "score", c("joint", "replicate"))
  # The joint score learns what is not given; the per-replicate score keeps
  # its fixed defaults.
  learn <- c(slabProb = score == "joint" && is.null(slabProb),
             SigmaAlpha = score == "joint" && is.null(SigmaAlpha))
  if (is.null(slabProb)) slabProb <- 0.1
  span <- checkRunLength(iter, burnin, thin)
  iter <- span$iter
  burnin <- span$burnin
  thin <- span$thin
  chains <- checkCount(chains, "chains", 1L)
  cores <- checkCount(cores, if (missing(cores)) "options(mc.cores)"
                      else "cores", 1L)
  threadsName <- "threads"
  if (missing(threads)) {
    option <- threadsOption()
    threads <- option$value
    threadsName <- option$name
  }
  threads <- checkThreads(threads, threadsName)
  generator <- checkGenerator(generator, if (missing(generator))
    "options(ostrabin.generator)" else "generator")
  checkGeneratorKinds(RNGkind())
  checkThreadStart(threads, threadsName)
  checkBlockHook(getOption("ostrabin.blockHook"))
  effectStep <- checkEffectStep()
  checkRetries(getOption("ostrabin.retries", 2L))
  checkStopWait(getOption("ostrabin.stopWait", 5))
  optionFlag("ostrabin.convergenceWarning")
  progress <- checkFlag(progress, "progress")
  keep <- checkKeep(keep, variant, names(learn)[learn])
  units <- checkUnits(units, data)
  shardSize <- if (!is.null(shardSize)) checkCount(shardSize, "shardSize", 1L)
  coupled <- !is.null(shardSize) && shardSize < data$G && any(learn)
  roundIter <- if (is.null(roundIter)) defaultRoundIter(iter, coupled)
               else checkCount(roundIter, "roundIter", 1L)
  checkpoint <- checkCheckpoint(checkpoint)
  keepState <- checkFlag(keepState, "keepState")

  G <- data$G
  K <- data$K
  nKept <- keptUpTo(iter, burnin, thin)
  # Learned hyperparameters are always kept: a few values per iteration.
  keepBlocks <- union(keep, names(learn)[learn])
  values <- keptCount(keepBlocks, length(units), K)
  checkFitSize(chains, nKept, values,
               if (keepState) stateValues(G, K, variant) else 0)
  pieces <- shardRanges(G, shardSize)
  checkFitMemory(fitMemory(
    G, K, data$T, variant, chains, nKept, nKept, values, keepState,
    dataCopy = scaleExponent != 0, drawsCopy = scaleExponent != 0,
    workers = localWorkers(cores, chains * length(pieces$first)),
    pieceG = max(pieces$last - pieces$first + 1L)))
  if (is.null(slabWeight)) slabWeight <- rep(1, G)
  slab <- checkSlab(slabProb, slabWeight, data)
  collectTemporaries(data, full = TRUE)
  if (is.null(priorDf)) priorDf <- defaultPriorDf(data)
  collectTemporaries(data)
  priorDf <- checkPriorDf(priorDf, data)
  # The degrees of freedom the covariance step uses: trunc(priorDf + 2T).
  priorDf <- trunc(priorDf + 2 * data$T) - 2 * data$T
  # The pooled covariance feeds the defaults only; data too extreme for it
  # can still be fitted with priorScale, SigmaAlpha and init$S given.
  needPooled <- is.null(priorScale) || is.null(SigmaAlpha) ||
    !initSupplies(init, "S")
  pooled <- if (needPooled) pooledCovariance(data) else diag(K)
  collectTemporaries(data)
  if (!all(is.finite(pooled)))
    ostrabinError(paste0(
      "the within-unit covariance of the data overflows double precision; ",
      "rescale lambda, or give priorScale, SigmaAlpha and init$S"))
  priorScale <- if (is.null(priorScale)) defaultPriorScale(pooled, priorDf, K)
                else checkSpd(priorScale, "priorScale", K)
  pooled <- baseCovariance(pooled, priorScale, priorDf, K)
  SigmaAlpha <- if (is.null(SigmaAlpha))
    defaultSigmaAlpha(data, pooled, if (learn[["slabProb"]]) sparseSlabProb
                      else slab$slabProb * slab$slabWeight, score)
  else checkSpd(SigmaAlpha, "SigmaAlpha", K)
  hyperprior <- checkHyperprior(hyperprior, defaultHyperprior(SigmaAlpha, K),
                                learn, slab$slabWeight, K)
  collectTemporaries(data)
  defaults <- defaultInit(data, variant, pooled)
  collectTemporaries(data)
  init <- checkInit(init, chains, defaults, data, variant)

  kept <- keptValues(keepBlocks, units, G, K)

  cfg <- list(variant = variant, score = score, learn = learn,
              threads = threads, generator = generator,
              scaleExponent = scaleExponent,
              hyperprior = hyperprior, iter = iter, burnin = burnin, thin = thin,
              chains = chains, nKept = nKept, kept = kept,
              SigmaAlpha = SigmaAlpha, slabProb = slab$slabProb,
              slabWeight = slab$slabWeight, priorScale = priorScale,
              priorDf = priorDf, init = init, rngKind = RNGkind(),
              units = units, shardSize = shardSize, roundIter = roundIter,
              checkpoint = checkpoint, keepState = keepState,
              blockHook = getOption("ostrabin.blockHook"),
              effectStep = effectStep,
              routines = blockRoutines(variant, score))

  # One seed per chain from the caller's stream; the stream is then put
  # back where these draws left it, so that the caller's next random
  # numbers do not depend on how (or whether in parallel) the chains ran.
  # With `seed`, the seeds are those set.seed(seed) would give, and the
  # caller's stream is put back as it was before the call.
  before <- callerStream()
  if (!is.null(seed)) set.seed(seed)
  seeds <- sample.int(.Machine$integer.max, chains)
  saved <- if (is.null(seed)) callerStream() else before
  on.exit(restoreStream(saved))

  box <- boxed(newRun(data, cfg, seeds))
  box$run$call <- call
  # The run's pieces hold the starting values from here on.
  rm(cfg, init, defaults)
  extending <- extend && keepState && any(learn)
  fit <- quietConvergence(extending, runAndFinish(
    box, data, cores, progress, if (keepState) given))
  if (extending) extendRun(fit, iter, given, cores, progress) else fit
}

# The fit run on, iter / 2 iterations at a time, while any of its learned
# hyperparameters misses the convergence thresholds, to at most 4 x iter
# iterations in all; then the fit's one convergence warning.  Each step is
# update(), so the fit is the one a single run of its final length gives.
# A Ctrl-C ends the extension with the last complete fit.
extendRun <- function(fit, iter, data, cores, progress) {
  maxIter <- 4L * iter
  tryCatch(
    while (fit$iter < maxIter && extensible(fit) && hyperparametersMiss(fit)) {
      more <- min(maxIter - fit$iter, max(1L, iter %/% 2L))
      fit <- quietConvergence(TRUE, update(fit, iter = more, data = data,
                                           cores = cores, progress = progress))
    }, interrupt = function(e) NULL)
  if (fit$iter > iter) fit$extendedFrom <- iter
  warnConvergence(fit)
}

# Whether a fit can be run on by extendRun(): every chain complete.
extensible <- function(fit) {
  !inherits(fit, "ostrabin_unassembled") && !is.null(fit$run) &&
    length(fit$chains) == fit$chainsRequested &&
    all(chainStatus(fit) == "complete")
}

# Whether a learned hyperparameter of the fit misses a convergence threshold.
hyperparametersMiss <- function(fit) {
  d <- fit$convergence
  if (is.null(d)) return(FALSE)
  hyper <- sub("\\[.*", "", d$variable) %in% hyperBlocks
  length(missSentences(d[hyper, , drop = FALSE])) > 0L
}

# The value of expr, with the convergence warning held back when `quiet`.
quietConvergence <- function(quiet, expr) {
  if (quiet) {
    old <- options(ostrabin.convergenceWarning = FALSE)
    on.exit(options(old))
  }
  expr
}

# Runs what is left of the run in box$run and returns the fit.  Once
# anything is drawn, nothing may lose it: a Ctrl-C that comes outside the
# rounds keeps the run as it stood after its last completed round, and one
# that comes while the fit is assembled takes effect only when the fit is
# complete.  The box is the only reference to the run: the rounds change
# its state in place.
runAndFinish <- function(box, data, cores, progress, given = NULL) {
  collectTemporaries(data, full = TRUE)
  on.exit(dropShardFiles())
  started <- proc.time()[["elapsed"]]
  box$started <- started
  stopped <- tryCatch({
    runOn(box, data, cores, progress)
    FALSE
  }, interrupt = function(e) TRUE)
  if (stopped) box$run$interrupted <- TRUE
  # Wall time of the sampling, over every call that ran this run.
  box$run$seconds <- sum(box$run$seconds, proc.time()[["elapsed"]] - started)
  finishRun(box, data, given)
}

# A box holding the run, for runAndFinish().
boxed <- function(run) {
  box <- new.env(parent = emptyenv())
  box$run <- run
  box
}

# The fit assembled from box$run, and how it ended.  A failure to assemble
# returns the chains' own results with a warning.  `given`, the data in the
# caller's units, is kept in the fit for update().
finishRun <- function(box, data, given = NULL) {
  run <- settleLive(box)
  # A fit without final states frees them before it is assembled, and
  # reads the chains' running sums from their files as it adds them up; a
  # fit with them holds everything.
  if (!run$cfg$keepState) {
    for (ch in run$chains)
      for (p in ch$pieces) releasedBytes(vectorBytes(p$state))
    run <- withoutStates(run)
  } else {
    for (c in seq_along(run$chains)) run <- restorePieces(run, c)
  }
  box$run <- run
  on.exit(for (ch in run$chains) for (p in ch$pieces) dropSpill(p))
  collectTemporaries(data)
  assemble <- function() {
    results <- tryCatch(runResults(run), error = function(e) NULL)
    tryCatch({
      f <- assembleFit(results, run$call, data, run$cfg, run$cfg$units,
                       run$seeds, run$seconds)
      if (run$cfg$keepState) {
        f$run <- stateless(run)
        f$data <- given
      }
      f
    }, error = function(e) unassembledFit(results, run$call, e))
  }
  # A Ctrl-C while assembling is held back until the fit is stored, then
  # dropped; an interrupt that cuts the assembly short has it done again.
  fit <- NULL
  tryCatch(suspendInterrupts({
    fit <- assemble()
    NULL
  }), interrupt = function(e) NULL)
  if (is.null(fit)) fit <- suspendInterrupts(assemble())
  if (inherits(fit, "ostrabin_unassembled")) return(fit)
  # The convergence check of the kept hyperparameter and inclusion draws;
  # a Ctrl-C during it leaves the fit without one.
  fit$convergence <- tryCatch(fitConvergence(fit), interrupt = function(e) NULL)
  tryCatch(warnConvergence(reportOutcome(fit)), interrupt = function(e) fit)
}

# Iterations per round: a tenth of the run, so that a checkpoint is at most
# a tenth behind; with shards and learned hyperparameters, which are drawn
# between rounds, 10.
defaultRoundIter <- function(iter, coupled) {
  if (coupled) min(10L, iter) else max(1L, as.integer(ceiling(iter / 10)))
}

# The run of a fit without the chains' final states, which the fit holds
# once, in $chains[[c]]$state.
stateless <- function(run) {
  run <- withoutStates(run)
  run$chains <- lapply(run$chains, function(ch) {
    ch$draws <- NULL
    ch$hyperDraws <- NULL
    ch$pending <- NULL
    ch
  })
  run$interrupted <- NULL
  run
}

# The run of a fit, ready to go on: the final states split back into the
# chains' shards, and the kept draws as rounds already done.
resumableRun <- function(fit) {
  run <- withTriangleSums(fit$run)
  K <- run$cfg$K
  for (c in seq_along(run$chains)) {
    r <- fit$chains[[which(vapply(fit$chains, `[[`, 0L, "chain") == c)]]
    ch <- run$chains[[c]]
    for (s in seq_along(ch$pieces)) {
      units <- shardUnits(run, s)
      rows <- rep((units - 1L) * K, each = K) + seq_len(K)
      # Subsets: the run changes its state in place, never the fit's.
      ch$pieces[[s]]$state <- list(
        beta = if (is.null(r$state$beta)) matrix(0, length(units), K)
               else r$state$beta[units, , drop = FALSE],
        alpha = r$state$alpha[units, , drop = FALSE],
        alfa0 = if (!is.null(r$state$alfa0)) r$state$alfa0[units],
        S = r$state$stack[rows, , drop = FALSE])
      # A chain that has not started has no running sums yet.
      if (!is.null(ch$pieces[[s]]$sums))
        ch$pieces[[s]]$sums <- lapply(ch$pieces[[s]]$sums, freshCopy)
    }
    # The fit's draws are in the data's units, the run's at its scale.
    draws <- scaleDraws(r$draws, -run$cfg$scaleExponent)
    ch$draws <- list(lapply(seq_along(ch$pieces), function(s)
      if (s == 1L) draws[intersect(names(draws), names(ch$pieces[[1L]]$kept))]
      else list()))
    ch$hyperDraws <- if (run$cfg$sharded)
      list(draws[intersect(names(draws), hyperBlocks)])
    run$chains[[c]] <- ch
  }
  run
}

# More iterations of a finished fit: the same as one run of
# object$iter + iter iterations with the same burn-in and thinning.  The
# data are those the fit refers to unless given.
update.ostrabin_fit <- function(object, iter, data = object$data, cores = 1L,
                                progress = interactive(), newData = FALSE,
                                ...) {
  if (identical(object$slab, "noise"))
    ostrabinError(paste0(
      "a fit with slab = \"noise\" cannot be extended: it extends itself ",
      "until its diagnostics pass; fit again with a larger iter"))
  checkUpdateArguments(list(...))
  if (is.null(object$run))
    ostrabinError(paste0(
      "this fit holds no final states to go on from (it was made with ",
      "keepState = FALSE)"))
  if (missing(iter))
    ostrabinError("iter: give the number of iterations to add")
  if (is.null(data))
    ostrabinError(paste0(
      "data: this fit holds no reference to its data (it was resumed from a ",
      "checkpoint of rescaled data, or $data was removed); give the data ",
      "the fit was made from"))
  newData <- checkFlag(newData, "newData")
  given <- if (inherits(data, "ostrabin_sim")) data$data else data
  data <- runData(data, object$run, newData)
  iter <- checkCount(iter, "iter", 1L)
  saved <- callerStream()
  on.exit(restoreStream(saved))
  cores <- checkCount(cores, "cores", 1L)
  progress <- checkFlag(progress, "progress")
  if (length(object$chains) != object$chainsRequested ||
      any(!chainStatus(object) %in% c("complete", "interrupted") &
          !backendFailed(object)))
    ostrabinError(paste0(
      "only a fit whose chains all started and none failed can be ",
      "extended; chain status: ", paste(chainStatus(object), collapse = "/")))
  checkGeneratorKinds(object$run$cfg$rngKind, fitGenerator)
  checkThreadStart(object$run$cfg$threads)
  cfg <- object$run$cfg
  total <- cfg$iter + iter
  nKept <- keptUpTo(total, cfg$burnin, cfg$thin)
  values <- keptCount(names(cfg$kept), length(cfg$units), cfg$K)
  checkFitSize(cfg$chains, nKept, values,
               stateValues(object$G, cfg$K, cfg$variant))
  # The run's own copies of the states and sums, before they are made; the
  # data at the run's scale are made by now, and the fit's draws are
  # scaled to the run's and back.
  pieces <- object$run$shards
  checkFitMemory(fitMemory(
    object$G, cfg$K, object$T, cfg$variant, cfg$chains, nKept,
    nKept - keptUpTo(cfg$iter, cfg$burnin, cfg$thin), values, TRUE,
    drawsCopy = cfg$scaleExponent != 0,
    workers = localWorkers(cores, cfg$chains * length(pieces$first)),
    pieceG = max(pieces$last - pieces$first + 1L)))
  run <- resumableRun(object)
  run$dataCheck <- dataFingerprint(data)
  cfg <- run$cfg
  run$cfg$iter <- total
  run$cfg$nKept <- nKept
  run$cfg$blockHook <- getOption("ostrabin.blockHook")
  run$call$iter <- total
  for (c in seq_along(run$chains)) {
    ch <- run$chains[[c]]
    # A sharded chain's hyperparameters are drawn where a round ends.
    if (ch$status == "complete" && cfg$sharded && any(cfg$learn) &&
        !isTRUE(cfg$sweepHyper) && ch$done %% cfg$roundIter == 0L)
      ch <- drawChainHyper(ch, cfg)
    if (ch$status %in% c("complete", "interrupted") ||
        isTRUE(ch$backendFailure))
      ch <- goOn(ch)
    run$chains[[c]] <- ch
  }
  box <- boxed(run)
  rm(run)
  runAndFinish(box, data, cores, progress, given)
}

# Whether each chain of a fit ended because its rounds could not be run
# (their workers kept dying, or a scheduler refused them): such a chain
# holds every completed round and can go on.
backendFailed <- function(fit) {
  vapply(fit$chains, function(r)
    isTRUE(fit$run$chains[[r$chain]]$backendFailure), NA)
}

# A chain that stopped, set to run on.
goOn <- function(ch) {
  ch$status <- "running"
  ch[c("backendFailure", "message", "failedAt")] <- list(NULL)
  ch$retries <- roundRetries(ch)
  ch$retries[] <- 0L
  ch
}

# Where a run's generator kinds come from, for checkGeneratorKinds().
fitGenerator <- "the fit's generator (RNGkind() when it was made)"

# A run of an earlier version, whose running sums of S were whole stacks.
withTriangleSums <- function(run) {
  for (c in seq_along(run$chains))
    for (s in seq_along(run$chains[[c]]$pieces))
      if (!is.null(run$chains[[c]]$pieces[[s]]$sums))
        run$chains[[c]]$pieces[[s]]$sums$S <- triangleSums(
          run$chains[[c]]$pieces[[s]]$sums$S, shardLength(run, s),
          run$cfg$K)
  run
}

withoutStates <- function(run) {
  for (c in seq_along(run$chains))
    for (s in seq_along(run$chains[[c]]$pieces))
      run$chains[[c]]$pieces[[s]] <- withoutState(run$chains[[c]]$pieces[[s]])
  run
}

# Continues the run saved in a checkpoint, from its last completed round:
# the fit is the one the run would have given uninterrupted.  The
# checkpoint is read in the package's own format (checkpoint.R) and checked
# throughout before anything runs; data given must be those it was made
# from, or newData = TRUE.
ostrabinResume <- function(checkpoint, data = NULL, cores = 1L,
                           progress = interactive(), newData = FALSE) {
  if (!is.character(checkpoint) || length(checkpoint) != 1L ||
      is.na(checkpoint) || !file.exists(checkpoint) || dir.exists(checkpoint))
    ostrabinError("checkpoint must be the path of an existing checkpoint file")
  cores <- checkCount(cores, "cores", 1L)
  progress <- checkFlag(progress, "progress")
  newData <- checkFlag(newData, "newData")
  saved <- readCheckpoint(checkpoint, readData = is.null(data))
  run <- saved$run
  checkGeneratorKinds(run$cfg$rngKind, fitGenerator)
  checkThreadStart(run$cfg$threads)
  checkFitMemory(resumeMemory(run, cores))
  # The fit refers to the data in the caller's units: those given, or the
  # checkpoint's when the run works on them unscaled.
  given <- data
  if (is.null(data)) {
    data <- saved$data
    if (run$cfg$scaleExponent == 0) given <- data
  } else {
    if (inherits(given, "ostrabin_sim")) given <- given$data
    data <- runData(data, run, newData)
    run$dataCheck <- dataFingerprint(data)
  }
  rm(saved)
  run$cfg$checkpoint <- checkpoint
  run$cfg$blockHook <- getOption("ostrabin.blockHook")
  for (c in seq_along(run$chains))
    if (run$chains[[c]]$status == "interrupted" ||
        isTRUE(run$chains[[c]]$backendFailure))
      run$chains[[c]] <- goOn(run$chains[[c]])
  saved <- callerStream()
  on.exit(restoreStream(saved))
  box <- boxed(run)
  keepState <- run$cfg$keepState
  rm(run)
  runAndFinish(box, data, cores, progress, if (keepState) given)
}

# The memory the rest of a run read from its checkpoint takes at its peak
# (fitMemory()), beside its states and draws so far, which are read.
resumeMemory <- function(run, cores) {
  cfg <- run$cfg
  nKept <- keptUpTo(cfg$iter, cfg$burnin, cfg$thin)
  done <- min(vapply(run$chains, `[[`, 0L, "done"))
  pieces <- run$shards
  fitMemory(run$dataCheck$G, cfg$K, run$dataCheck$T, cfg$variant,
            cfg$chains, nKept, nKept - keptUpTo(done, cfg$burnin, cfg$thin),
            keptCount(names(cfg$kept), length(cfg$units), cfg$K),
            cfg$keepState, drawsCopy = cfg$scaleExponent != 0,
            workers = localWorkers(cores, cfg$chains * length(pieces$first)),
            pieceG = max(pieces$last - pieces$first + 1L))
}

# The caller's generator: its kind and its state (NULL when not seeded yet).
callerStream <- function() {
  list(kind = RNGkind(),
       seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

# Puts the caller's generator back as it was.  The chains may have left R's
# generator of another kind (sharded chains use L'Ecuyer-CMRG), and
# set.seed() uses the kind in force, so the kind is put back first.
restoreStream <- function(saved) {
  RNGkind(saved$kind[1L], saved$kind[2L], saved$kind[3L])
  if (is.null(saved$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", saved$seed, envir = globalenv())
}

# The data a run goes on with, checked against those it began on (or, with
# newData = TRUE, only against their dimensions), at the run's scale.
runData <- function(data, run, newData = FALSE) {
  if (inherits(data, "ostrabin_sim")) data <- data$data
  checkData(data)
  data <- scaleInputs(run$cfg$scaleExponent, data, NULL, NULL, NULL,
                      list())$data
  checkSameData(data, run, newData)
}
