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
                     threads = getOption("Ostrabin.threads", 1L),
                     progress = interactive()) {
  call <- match.call()
  if (inherits(data, "ostrabin_sim")) data <- data$data
  checkData(data)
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
  iter <- checkCount(iter, "iter", 1L)
  burnin <- checkCount(burnin, "burnin", 0L)
  if (burnin >= iter)
    ostrabinError(sprintf(
      "burnin = %d must be smaller than iter = %d (iter counts all iterations, burn-in included)",
      burnin, iter))
  thin <- checkCount(thin, "thin", 1L)
  if (thin > iter - burnin)
    ostrabinError(sprintf(
      "thin = %d exceeds the %d iterations after burn-in: no draw would be kept",
      thin, iter - burnin))
  chains <- checkCount(chains, "chains", 1L)
  cores <- checkCount(cores, if (missing(cores)) "options(mc.cores)"
                      else "cores", 1L)
  threads <- checkThreads(threads, if (missing(threads))
                            "options(Ostrabin.threads)" else "threads")
  checkBlockHook(getOption("ostrabin.blockHook"))
  progress <- checkFlag(progress, "progress")
  keep <- checkKeep(keep, variant, names(learn)[learn])
  units <- checkUnits(units, data)

  G <- data$G
  K <- data$K
  if (is.null(slabWeight)) slabWeight <- rep(1, G)
  slab <- checkSlab(slabProb, slabWeight, data)
  if (is.null(priorDf)) priorDf <- defaultPriorDf(data)
  priorDf <- checkPriorDf(priorDf, data)
  # The degrees of freedom the covariance step uses: trunc(priorDf + 2T).
  priorDf <- trunc(priorDf + 2 * data$T) - 2 * data$T
  # The pooled covariance feeds the defaults only; data too extreme for it
  # can still be fitted with priorScale, SigmaAlpha and init$S given.
  needPooled <- is.null(priorScale) || is.null(SigmaAlpha) ||
    !initSupplies(init, "S")
  pooled <- if (needPooled) pooledCovariance(data) else diag(K)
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
  defaults <- defaultInit(data, variant, pooled)
  init <- checkInit(init, chains, defaults, data, variant)

  nKept <- (iter - burnin) %/% thin
  # Learned hyperparameters are always kept: a few values per iteration.
  kept <- keptValues(union(keep, names(learn)[learn]), units, G, K)
  bytes <- drawBytes(chains, nKept, kept)
  limit <- checkDrawLimit(getOption("ostrabin.maxDrawBytes", 2 * 1024^3))
  if (bytes > limit)
    ostrabinError(sprintf(paste0(
      "the kept draws would need %s (%d chains x %d kept iterations x %.0f ",
      "values x 8 bytes), more than the limit of %s ",
      "(options(ostrabin.maxDrawBytes)); keep fewer blocks or units, or ",
      "thin more"), formatBytes(bytes), chains, nKept,
      bytes / 8 / chains / nKept, formatBytes(limit)),
      "ostrabin_memory_error")

  cfg <- list(variant = variant, score = score, learn = learn,
              threads = threads, scaleExponent = scaleExponent,
              hyperprior = hyperprior, iter = iter, burnin = burnin, thin = thin,
              chains = chains, nKept = nKept, kept = kept,
              SigmaAlpha = SigmaAlpha, slabProb = slab$slabProb,
              slabWeight = slab$slabWeight, priorScale = priorScale,
              priorDf = priorDf, init = init, rngKind = RNGkind(),
              routines = c(beta = "conditionalBeta", S = "conditionalSg",
                           alfa0 = "conditionalNPAlfa0",
                           alpha = alphaRoutine(variant, score)))

  # One seed per chain from the caller's stream; the stream is then put
  # back where these draws left it, so that the caller's next random
  # numbers do not depend on how (or whether in parallel) the chains ran.
  seeds <- sample.int(.Machine$integer.max, chains)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))

  started <- proc.time()[["elapsed"]]
  workers <- min(cores, chains)
  mode <- checkParallelMode(getOption(
    "ostrabin.parallel", if (.Platform$OS.type == "windows") "cluster" else "fork"))
  results <- if (workers <= 1L) runSequential(seeds, data, cfg, progress)
             else if (mode == "cluster")
               runCluster(seeds, data, cfg, workers, progress)
             else runForked(seeds, data, cfg, workers, progress)
  seconds <- proc.time()[["elapsed"]] - started

  # Once anything is drawn, nothing may lose it: a Ctrl-C while the fit is
  # assembled waits until it is, and a failure to assemble returns the
  # chains' own results with a warning.
  fit <- suspendInterrupts(tryCatch(
    assembleFit(results, call, data, cfg, units, seeds, seconds),
    error = function(e) unassembledFit(results, call, e)))
  if (inherits(fit, "ostrabin_unassembled")) return(fit)
  reportOutcome(fit)
}

