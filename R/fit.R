# The Gibbs sampler.  ostrabin() checks everything once, derives the
# defaults from the data, and runs the chains; each iteration of a chain
# calls the unchecked routine callers of routines.R once per block, so the
# per-iteration cost is that of the compiled draws.
#
# Blocks, in the order they are drawn within one iteration:
#   effect: beta | alpha, S;  S | beta, alpha;  alpha | beta, S
#   shift:  beta | alpha + alfa0;  S | beta, alpha + alfa0;
#           alfa0 | beta, alpha, S;  alpha | beta, alfa0, S
# then, where they are learned, slabProb | the inclusion indicators and
# SigmaAlpha | the slab units' effects (hyperparameters.R).
# beta is drawn first, so a chain needs starting values only for alpha, S
# and (shift) alfa0.

drawBlocks <- function(variant) {
  if (variant == "shift") c("beta", "alpha", "alfa0", "S", "inclusion")
  else c("beta", "alpha", "S", "inclusion")
}

hyperBlocks <- c("slabProb", "SigmaAlpha")

# ---- Data-driven defaults ----------------------------------------------

# G x K matrix of the unit means of the T replicates of each coordinate.
unitMeans <- function(Y, data) {
  T <- data$T
  out <- matrix(0, data$G, data$K)
  for (k in seq_len(data$K))
    out[, k] <- rowMeans(Y[, data$offsets[k] + seq_len(T), drop = FALSE])
  out
}

# Symmetric part of M with eigenvalues below `lowest` raised to it.
raiseEigenvalues <- function(M, lowest) {
  M <- (M + t(M)) / 2
  e <- eigen(M, symmetric = TRUE)
  values <- pmax(e$values, lowest)
  out <- e$vectors %*% (values * t(e$vectors))
  (out + t(out)) / 2
}

# The pooled within-unit covariance of one replicate, scaled by lambda so
# that it estimates a common S_g: residuals of every replicate from its
# unit's mean in Y0 and in Y1, 2G(T - 1) degrees of freedom.  With T = 1
# there are no within-unit residuals; the differences Y1 - Y0 (covariance
# 2 S_g / lambda_g plus that of the effects) stand in for them.
pooledCovariance <- function(data) {
  K <- data$K
  T <- data$T
  root <- sqrt(data$lambda)
  if (T >= 2L) {
    m0 <- unitMeans(data$Y0, data)
    m1 <- unitMeans(data$Y1, data)
    Q <- matrix(0, K, K)
    for (t in seq_len(T)) {
      cols <- data$offsets + t
      Q <- Q + crossprod((data$Y0[, cols, drop = FALSE] - m0) * root) +
        crossprod((data$Y1[, cols, drop = FALSE] - m1) * root)
    }
    V <- Q / (2 * data$G * (T - 1))
  } else {
    d <- (data$Y1[, data$offsets + 1L, drop = FALSE] -
            data$Y0[, data$offsets + 1L, drop = FALSE]) * root / sqrt(2)
    V <- if (data$G >= 2L) stats::cov(d) else diag(drop(d)^2, K)
  }
  if (!all(is.finite(V))) return(V)
  top <- max(diag(V), 0)
  # Replicates without any spread leave nothing to scale by.
  if (top <= 0) return(diag(K))
  raiseEigenvalues(V, 1e-6 * top)
}

# A moment estimate of the covariance of the effects.  The unit mean
# differences d_g = mean(Y1_g) - mean(Y0_g) spread by their sampling noise
# N = 2 mean(1/lambda) V / T (V the pooled covariance) plus the effects;
# only a fraction slabProb of the units has one, so the covariance of the
# effects is estimated by E = N + max(0, cov(d) - N) / slabProb (the
# positive part in the sense of eigenvalues; adding N keeps it no narrower
# than one unit's noise).
effectCovariance <- function(data, pooled, slabProb) {
  noise <- pooled * (2 * mean(1 / data$lambda) / data$T)
  if (data$G < 2L) return(noise)
  excess <- (stats::cov(meanDifferences(data)) - noise) / mean(slabProb)
  M <- noise + raiseEigenvalues(excess, 0)
  (M + t(M)) / 2
}

# The fixed slab covariance of the per-replicate score is E / T: every one
# of the T replicates is scored on its own against SigmaAlpha + S_g /
# lambda_g, so a slab as wide as the effects would be charged for its width
# T times over; dividing by T charges it about once, and separated units
# with and without an effect far better in simulations.  The joint score
# weighs the evidence as the model does and starts from E itself.
defaultSigmaAlpha <- function(data, pooled, slabProb, score) {
  E <- effectCovariance(data, pooled, slabProb)
  if (score == "joint") E else E / data$T
}

# When the slab proportion is learned, the slab covariance starts from, and
# its prior is centred on, the moment estimate computed as if only one unit
# in a hundred carried the effects: a slab wider than the effects rather than
# narrower.  With few units in the slab the data pin its covariance down
# poorly, and a prior centred near the noise of a unit's mean difference let
# chains settle on a narrow slab of many null units, which hid the real
# effects (simulations with 2% of units carrying small effects); with many
# units in the slab the data outweigh the wider prior.
sparseSlabProb <- 0.01

# Weakly informative hyperpriors of the learned hyperparameters: a uniform
# Beta(1, 1) for slabProb, and for SigmaAlpha an inverse-Wishart with the
# fewest degrees of freedom that give it a mean, K + 2, and that mean E:
# worth K + 2 units against the hundreds or thousands of units in the slab.
defaultHyperprior <- function(E, K) {
  list(slabProb = c(1, 1), SigmaAlphaDf = K + 2, SigmaAlphaScale = E)
}

meanDifferences <- function(data) {
  unitMeans(data$Y1, data) - unitMeans(data$Y0, data)
}

# Starting values: each unit's mean difference as its effect (in the shift
# variant split into its average over coordinates, alfa0, and the rest), so
# that a chain starts with every unit in the slab.  Units without an effect
# leave it within a few iterations; a chain started at alpha = 0 instead
# has to find every effect from the spike, where beta and S_g absorb part
# of it, and keeps many clear effects there for a long time.
defaultInit <- function(data, variant, pooled) {
  D <- meanDifferences(data)
  alfa0 <- if (variant == "shift") rowMeans(D)
  list(alpha = if (variant == "shift") D - alfa0 else D, alfa0 = alfa0,
       stack = covarianceStack(array(pooled, c(data$K, data$K, data$G))))
}

# Degrees of freedom from how much the units' covariances differ.  The
# within-unit sample variances s2_gk (2(T - 1) degrees of freedom, effects
# excluded since each group is centred on its own mean) vary across units
# by sampling, 2 E[sigma_gk^4] / df, plus the spread of the true variances.
# Under S_g ~ IW(nu, (nu - K - 1) V) a diagonal entry has squared
# coefficient of variation 2 / (nu - K - 3); solving for nu gives the
# estimate, kept within [K + 2, 1000].  With T = 1 there is nothing to go on
# and the weakest proper choice, K + 2, is used.
defaultPriorDf <- function(data) {
  K <- data$K
  T <- data$T
  if (T < 2L || data$G < 2L) return(K + 2)
  root <- sqrt(data$lambda)
  m0 <- unitMeans(data$Y0, data)
  m1 <- unitMeans(data$Y1, data)
  ss <- matrix(0, data$G, K)
  for (t in seq_len(T)) {
    cols <- data$offsets + t
    ss <- ss + ((data$Y0[, cols, drop = FALSE] - m0) * root)^2 +
      ((data$Y1[, cols, drop = FALSE] - m1) * root)^2
  }
  df <- 2 * (T - 1)
  s2 <- ss / df
  m <- colMeans(s2)
  spread <- (apply(s2, 2L, stats::var) - 2 * m^2 / df) / (1 + 2 / df)
  if (!all(is.finite(c(m, spread)))) return(K + 2)
  cv2 <- sum(spread) / sum(m^2)
  nu <- if (is.finite(cv2) && cv2 > 0) K + 3 + 2 / cv2 else Inf
  # A whole number: the covariance step uses the integer part of
  # priorDf + 2T degrees of freedom.
  floor(min(max(nu, K + 2), 1000))
}

# Prior scale whose inverse-Wishart prior mean P / (priorDf - K - 1) is the
# pooled covariance (for priorDf > K + 1).
defaultPriorScale <- function(pooled, priorDf, K) {
  pooled * max(priorDf - K - 1, 1)
}

# ---- Argument checks of the driver ---------------------------------------

checkFlag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    ostrabinError(sprintf("%s must be TRUE or FALSE", name))
  x
}

checkKeep <- function(keep, variant, learned) {
  if (is.null(keep) || length(keep) == 0L) return(character())
  if (!is.character(keep) || anyNA(keep))
    ostrabinError("keep must be a character vector of block names")
  allowed <- c(drawBlocks(variant), learned)
  bad <- setdiff(keep, allowed)
  if (length(bad))
    ostrabinError(sprintf(
      "keep: unknown block %s for the \"%s\" variant; choose among %s",
      dQuote(bad[1L], FALSE), variant,
      paste(dQuote(allowed, FALSE), collapse = ", ")))
  allowed[allowed %in% keep]
}

# Units as sorted, distinct 1-based indices, from indices, a logical vector
# of length G or unit names.
checkUnits <- function(units, data) {
  G <- data$G
  if (is.null(units)) return(seq_len(G))
  if (is.logical(units)) {
    if (length(units) != G || anyNA(units))
      ostrabinError(sprintf(
        "units given as a logical vector must have length G = %d without NA",
        G))
    units <- which(units)
  } else if (is.character(units)) {
    if (is.null(data$unitNames))
      ostrabinError("units are given by name, but the data have no unit names")
    idx <- match(units, data$unitNames)
    if (anyNA(idx))
      ostrabinError(sprintf("units: no unit named %s",
                            dQuote(units[is.na(idx)][1L], FALSE)))
    units <- idx
  } else {
    checkNumericType(units, "units")
    checkValues(units, "units")
    bad <- units[units != round(units) | units < 1 | units > G]
    if (length(bad))
      ostrabinError(sprintf("units must be whole numbers in 1..G = %d, not %s",
                            G, format(bad[1L], digits = 15)))
  }
  units <- sort(unique(as.integer(units)))
  if (!length(units)) ostrabinError("units selects no unit")
  units
}

# Starting values of one chain: a list with any of alpha (G x K), alfa0
# (G-vector) and S (K x K x G); what is missing takes its default.
checkChainInit <- function(init, defaults, data, variant, name) {
  if (is.null(init) || (is.list(init) && !is.data.frame(init) &&
                        length(init) == 0L)) return(defaults)
  if (!is.list(init) || is.data.frame(init))
    ostrabinError(sprintf("%s must be a list with elements alpha, S%s", name,
                          if (variant == "shift") ", alfa0" else ""))
  allowed <- c("alpha", "S", if (variant == "shift") "alfa0")
  bad <- setdiff(names(init), allowed)
  if (is.null(names(init)) || length(bad) || any(names(init) == ""))
    ostrabinError(sprintf(paste0(
      "%s has unknown element %s; allowed: %s (beta is drawn first in ",
      "every iteration and needs no starting value)"), name,
      dQuote(if (length(bad)) bad[1L] else "", FALSE),
      paste(allowed, collapse = ", ")))
  out <- defaults
  if (!is.null(init$alpha))
    out$alpha <- checkUnitMatrix(init$alpha, paste0(name, "$alpha"), data)
  if (!is.null(init$alfa0)) {
    a0 <- init$alfa0
    checkNumericType(a0, paste0(name, "$alfa0"))
    if (length(a0) != data$G)
      ostrabinError(sprintf("%s$alfa0 must have length G = %d, not %d", name,
                            data$G, length(a0)))
    checkValues(a0, paste0(name, "$alfa0"), identity)
    out$alfa0 <- as.double(a0)
  }
  if (!is.null(init$S))
    out$stack <- covarianceStack(
      checkCovarianceArray(init$S, data, paste0(name, "$S")))
  out
}

# One list for every chain, or a list of one such list per chain.
isPerChain <- function(init) {
  is.list(init) && length(init) > 0L && is.null(names(init)) &&
    all(vapply(init, function(x) is.list(x) || is.null(x), NA))
}

# Whether every chain's starting values include `what`.
initSupplies <- function(init, what) {
  if (isPerChain(init))
    all(vapply(init, function(x) is.list(x) && !is.null(x[[what]]), NA))
  else is.list(init) && !is.null(init[[what]])
}

checkInit <- function(init, chains, defaults, data, variant) {
  if (isPerChain(init)) {
    if (length(init) != chains)
      ostrabinError(sprintf(
        "init is a list of %d per-chain lists, but chains = %d",
        length(init), chains))
    lapply(seq_len(chains), function(c)
      checkChainInit(init[[c]], defaults, data, variant,
                     sprintf("init[[%d]]", c)))
  } else {
    one <- checkChainInit(init, defaults, data, variant, "init")
    rep(list(one), chains)
  }
}

# ---- What a chain keeps --------------------------------------------------

# For each kept block: the positions of its kept values in the block's
# state vector (alpha, beta: G x K matrices; alfa0 and inclusion:
# G-vectors; S: the (G*K) x K stack, upper triangle r <= c only;
# SigmaAlpha: K x K, upper triangle) and their names, coda style.
keptValues <- function(keep, units, G, K) {
  n <- length(units)
  out <- list()
  for (b in keep) {
    out[[b]] <- switch(b,
      slabProb = list(index = 1L, names = "slabProb"),
      SigmaAlpha = {
        rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
        rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
        list(index = (rc[, "col"] - 1L) * K + rc[, "row"],
             names = sprintf("SigmaAlpha[%d,%d]", rc[, "row"], rc[, "col"]))
      },
      alpha = , beta = list(
        index = rep(units, K) + rep((seq_len(K) - 1L) * G, each = n),
        names = sprintf("%s[%d,%d]", b, rep(units, K), rep(seq_len(K), each = n))),
      alfa0 = , inclusion = list(index = units,
                                 names = sprintf("%s[%d]", b, units)),
      S = {
        rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
        rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
        r <- rep(rc[, "row"], each = n)
        cc <- rep(rc[, "col"], each = n)
        g <- rep(units, nrow(rc))
        list(index = (cc - 1L) * G * K + (g - 1L) * K + r,
             names = sprintf("S[%d,%d,%d]", g, r, cc))
      })
  }
  out
}

drawBytes <- function(chains, nKept, kept) {
  as.double(chains) * nKept * sum(vapply(kept, function(k)
    as.double(length(k$index)), 0)) * 8
}

formatBytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  i <- if (bytes < 1) 1L else min(length(units), floor(log(bytes, 1024)) + 1L)
  if (i == 1L) sprintf("%.0f bytes", bytes)
  else sprintf("%.1f %s", bytes / 1024^(i - 1L), units[i])
}

# ---- Running the chains --------------------------------------------------

runSequential <- function(seeds, data, cfg, progress) {
  results <- list()
  for (c in seq_along(seeds)) {
    r <- tryCatch(runChain(c, seeds[c], data, cfg, showProgress = progress),
                  interrupt = function(e) NULL)
    if (is.null(r)) break
    results[[c]] <- r
    if (r$status == "interrupted" || isTRUE(r$stopRequested)) break
  }
  results
}

# Forked chains, at most `cores` at a time.  A Ctrl-C reaches the master
# (and, from a terminal, the children too); the master then asks every
# running chain to stop after its current iteration through a stop file,
# and collects what they drew.  A second Ctrl-C ends the children and
# returns without them.
runForked <- function(seeds, data, cfg, cores, progress) {
  n <- length(seeds)
  stopFile <- tempfile("ostrabin-stop-")
  on.exit(unlink(stopFile), add = TRUE)
  results <- vector("list", n)
  jobs <- list()
  nextChain <- 1L
  stopping <- FALSE
  abandoned <- FALSE
  on.exit(for (j in jobs) tools::pskill(j$pid, tools::SIGTERM), add = TRUE,
          after = FALSE)
  launch <- function(c) {
    job <- parallel::mcparallel(
      runChain(c, seeds[c], data, cfg, showProgress = progress && c == 1L,
               stopFile = stopFile),
      name = as.character(c), silent = FALSE)
    job$chain <- c
    job
  }
  while (nextChain <= n || length(jobs)) {
    while (!stopping && nextChain <= n && length(jobs) < cores) {
      jobs[[as.character(nextChain)]] <- launch(nextChain)
      nextChain <- nextChain + 1L
    }
    if (stopping) nextChain <- n + 1L
    if (!length(jobs)) break
    got <- tryCatch(
      parallel::mccollect(unname(jobs), wait = FALSE, timeout = 0.1),
      interrupt = function(e) {
        if (stopping) abandoned <<- TRUE
        stopping <<- TRUE
        file.create(stopFile)
        NULL
      })
    if (abandoned) break
    # mccollect names the results by job name: the chain number.
    for (name in names(got)) {
      if (is.null(jobs[[name]])) next
      c <- jobs[[name]]$chain
      r <- got[[name]]
      # A chain stopped by Ctrl-C before its loop began has nothing to give.
      if (stopping && (inherits(r, "try-error") || !is.list(r))) {
        jobs[[name]] <- NULL
        next
      }
      if (inherits(r, "try-error") || !is.list(r))
        r <- list(chain = c, seed = seeds[c], status = "error",
                  iterations = 0L, kept = 0L,
                  message = if (inherits(r, "try-error"))
                    sub("\n$", "", as.character(r))
                  else "the chain's process ended without a result")
      results[[c]] <- r
      jobs[[name]] <- NULL
    }
  }
  if (abandoned)
    for (j in jobs) tools::pskill(j$pid, tools::SIGTERM)
  jobs <- list()
  results[!vapply(results, is.null, NA)]
}

# Socket workers, where forking is not available (Windows).
runCluster <- function(seeds, data, cfg, cores, progress) {
  cl <- parallel::makePSOCKcluster(min(cores, length(seeds)))
  on.exit(parallel::stopCluster(cl))
  # The workers load this very installation of the package.
  here <- dirname(getNamespaceInfo("Ostrabin", "path"))
  parallel::clusterCall(cl, function(paths) {
    .libPaths(paths)
    loadNamespace("Ostrabin")
    NULL
  }, unique(c(here, .libPaths())))
  out <- parallel::clusterApplyLB(cl, seq_along(seeds), function(c, seeds,
                                                                 data, cfg) {
    tryCatch(utils::getFromNamespace("runChain", "Ostrabin")(c, seeds[c], data,
                                                             cfg),
             error = function(e) list(chain = c, seed = seeds[c],
                                      status = "error", iterations = 0L,
                                      kept = 0L,
                                      message = conditionMessage(e)))
  }, seeds, data, cfg)
  out
}

# ---- The driver ------------------------------------------------------------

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
  variant <- match.arg(variant)
  score <- match.arg(score)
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
  cores <- checkCount(cores, "cores", 1L)
  threads <- checkCount(threads, "threads", 1L)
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
      "rescale Y0 and Y1, or give priorScale, SigmaAlpha and init$S"))
  priorScale <- if (is.null(priorScale)) defaultPriorScale(pooled, priorDf, K)
                else checkSpd(priorScale, "priorScale", K)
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
  limit <- getOption("ostrabin.maxDrawBytes", 2 * 1024^3)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0)
    ostrabinError(sprintf(
      "options(ostrabin.maxDrawBytes) must be a single non-negative number of bytes, not %s",
      paste(format(limit), collapse = " ")))
  if (bytes > limit)
    ostrabinError(sprintf(paste0(
      "the kept draws would need %s (%d chains x %d kept iterations x %.0f ",
      "values x 8 bytes), more than the limit of %s ",
      "(options(ostrabin.maxDrawBytes)); keep fewer blocks or units, or ",
      "thin more"), formatBytes(bytes), chains, nKept,
      bytes / 8 / chains / nKept, formatBytes(limit)),
      "ostrabin_memory_error")

  cfg <- list(variant = variant, score = score, learn = learn,
              threads = threads,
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
  mode <- getOption("ostrabin.parallel",
                    if (.Platform$OS.type == "windows") "cluster" else "fork")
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

unassembledFit <- function(results, call, e) {
  warning(structure(
    class = c("ostrabin_unassembled_warning", "warning", "condition"),
    list(message = paste0(
      "the chains' draws could not be assembled into a fit (",
      conditionMessage(e), "); their results are returned as they are, ",
      "in $chains"), call = NULL)))
  structure(list(call = call, chains = results,
                 assemblyError = conditionMessage(e)),
            class = "ostrabin_unassembled")
}

# ---- The fit ---------------------------------------------------------------

assembleFit <- function(results, call, data, cfg, units, seeds, seconds) {
  G <- data$G
  K <- data$K
  # A chain whose process died returned no running sums.
  good <- Filter(function(r) !is.null(r$sums), results)
  total <- Reduce(function(a, b) Map(`+`, a, b), lapply(good, `[[`, "sums"),
                  zeroSums(G, K, cfg$variant == "shift"))
  n <- total$n
  unitNames <- data$unitNames
  dn <- list(unitNames, paste0("k", seq_len(K)))
  meanOf <- function(x) if (n > 0) x / n else x * NA
  sdOf <- function(s, s2) {
    if (n < 2) return(s * NA)
    sqrt(pmax(s2 - s^2 / n, 0) / (n - 1))
  }
  posterior <- list(
    n = n,
    inclusion = stats::setNames(meanOf(total$inclusion), unitNames),
    effectNorm = stats::setNames(meanOf(total$effectNorm), unitNames),
    alpha = structure(meanOf(total$alpha), dimnames = dn),
    alphaSd = structure(sdOf(total$alpha, total$alpha2), dimnames = dn),
    beta = structure(meanOf(total$beta), dimnames = dn),
    betaSd = structure(sdOf(total$beta, total$beta2), dimnames = dn),
    S = covarianceArray(meanOf(total$S), G, K))
  dimnames(posterior$S) <- list(dn[[2L]], dn[[2L]], unitNames)
  if (cfg$learn[["slabProb"]]) {
    posterior$slabProb <- meanOf(total$slabProb)
    posterior$slabProbSd <- sdOf(total$slabProb, total$slabProb2)
  }
  if (cfg$learn[["SigmaAlpha"]])
    posterior$SigmaAlpha <- structure(meanOf(total$SigmaAlpha),
                                      dimnames = dn[c(2L, 2L)])
  if (cfg$variant == "shift") {
    posterior$alfa0 <- stats::setNames(meanOf(total$alfa0), unitNames)
    posterior$alfa0Sd <- stats::setNames(sdOf(total$alfa0, total$alfa02),
                                         unitNames)
  }
  chainInfo <- lapply(results, function(r) {
    r$sums <- NULL
    r
  })
  structure(list(
    call = call, variant = cfg$variant, score = cfg$score, G = G, K = K,
    T = data$T,
    unitNames = unitNames, iter = cfg$iter, burnin = cfg$burnin,
    thin = cfg$thin, chains = chainInfo, chainsRequested = cfg$chains,
    keep = names(cfg$kept),
    units = if (length(setdiff(names(cfg$kept), hyperBlocks))) units,
    seeds = seeds, seconds = seconds, posterior = posterior,
    settings = list(score = cfg$score, learned = names(cfg$learn)[cfg$learn],
                    threads = cfg$threads,
                    SigmaAlpha = cfg$SigmaAlpha, slabProb = cfg$slabProb,
                    slabWeight = cfg$slabWeight, priorScale = cfg$priorScale,
                    priorDf = cfg$priorDf,
                    hyperprior = cfg$hyperprior[c(
                      if (cfg$learn[["slabProb"]]) "slabProb",
                      if (cfg$learn[["SigmaAlpha"]])
                        c("SigmaAlphaDf", "SigmaAlphaScale"))])),
    class = "ostrabin_fit")
}

chainStatus <- function(fit) {
  vapply(fit$chains, function(r) r$status, "")
}

# Errors for chains that failed, a warning for an interrupted run; the fit
# itself otherwise.  A failing chain's error carries the whole fit (every
# chain's draws up to where it stopped) in its element `fit`.
reportOutcome <- function(fit) {
  status <- chainStatus(fit)
  broken <- which(status %in% c("failed", "error"))
  if (length(broken)) {
    lines <- vapply(fit$chains[broken], function(r) {
      if (r$status == "error" && !is.null(r$failedAt))
        sprintf("chain %d failed at iteration %d: %s", r$chain, r$failedAt,
                r$message)
      else if (r$status == "error")
        sprintf("chain %d failed: %s", r$chain, r$message)
      else
        sprintf("chain %d stopped at iteration %d, block %s: %s", r$chain,
                r$failure$iteration, r$failure$block, r$failure$message)
    }, "")
    msg <- paste0(paste(lines, collapse = "\n"),
                  "\nThe draws made before the failure are in the error's $fit.")
    stop(structure(
      class = c(if (any(status == "failed")) "ostrabin_draw_error"
                else "ostrabin_chain_error", "ostrabin_error", "error",
                "condition"),
      list(message = msg, call = NULL, fit = fit,
           failures = lapply(fit$chains[broken], function(r)
             if (r$status == "failed") r$failure
             else list(chain = r$chain, iteration = r$failedAt,
                       message = r$message)))))
  }
  if (any(status == "interrupted") ||
      length(status) < fit$chainsRequested) {
    done <- vapply(fit$chains, function(r) r$iterations, 0L)
    warning(structure(
      class = c("ostrabin_interrupted", "warning", "condition"),
      list(message = sprintf(paste0(
        "sampling interrupted: %d of %d chains started, %s iterations ",
        "completed of %d each; the fit holds what was drawn"),
        length(status), fit$chainsRequested,
        paste(done, collapse = "/"), fit$iter), call = NULL)))
  }
  fit
}
