# Measurements of one installed version of Ostrabin: the seven routines
# alone, whole Gibbs sweeps made of raw .C calls, the same sweeps through
# the R driver ostrabin() when the version has one, and a chain for
# effective sample sizes.  The worker loads the version under test from its
# own library, so nothing here names a path.
#
# The routines are reached through their registered native symbols
# (getNativeSymbolInfo), not through the package's R callers, so that any
# version that registers the routines can be measured, whatever its R code.

sweepRoutines <- list(
  effect = c("conditionalBeta", "conditionalSg", "conditionalALLAlfa"),
  shift = c("conditionalBeta", "conditionalSg", "conditionalNPAlfa0",
            "conditionalNPAlfa"))

# The native symbols of the routines the loaded version registers for .C.
ostrabinSymbols <- function() {
  loadNamespace("Ostrabin")
  registered <- names(getDLLRegisteredRoutines("Ostrabin")$.C)
  have <- intersect(routineNames, registered)
  stats::setNames(lapply(have, getNativeSymbolInfo, PACKAGE = "Ostrabin"),
                  have)
}

# The inputs of every routine, with the storage modes .C hands on (the
# routines are registered without argument types, so R coerces nothing).
# Each routine sees the true state of the simulated data.
routineArgs <- function(d) {
  tr <- d$truth
  list(G = d$G, K = d$K, T = d$T, off = d$offsets,
       lam = as.double(d$lambda), Y0 = d$Y0, Y1 = d$Y1, beta = tr$beta,
       alpha = tr$alpha, S = tr$S, shift = matrix(tr$alfa0, d$G, d$K),
       SA = d$SigmaAlpha, sw = as.double(d$slabWeight),
       sp = as.double(d$slabProb), P = d$priorScale,
       df = as.double(d$priorDf))
}

# One closure per routine, each making exactly one raw .C call.
routineCalls <- function(a, sym) {
  G <- a$G; K <- a$K
  calls <- list(
    conditionalNPAlfa0 = function()
      .C(sym$conditionalNPAlfa0, G, K, a$T, a$off, a$lam, a$Y1, a$beta,
         a$alpha, a$S, double(G)),
    conditionalBeta = function()
      .C(sym$conditionalBeta, G, K, a$T, a$off, a$lam, a$Y0, a$Y1, a$alpha,
         a$S, double(G * K)),
    conditionalSg = function()
      .C(sym$conditionalSg, G, K, a$T, a$off, a$lam, a$Y0, a$Y1, a$beta,
         a$alpha, a$P, a$df, double(G * K * K)),
    conditionalALLAlfa = function()
      .C(sym$conditionalALLAlfa, G, K, a$T, a$off, a$lam, a$Y1, a$beta, a$S,
         a$SA, a$sw, a$sp, double(G * K)),
    conditionalNPAlfa = function()
      .C(sym$conditionalNPAlfa, G, K, a$T, a$off, a$lam, a$Y1, a$beta,
         a$shift, a$S, a$SA, a$sw, a$sp, double(G * K)),
    conditionalALLAlfaJoint = function()
      .C(sym$conditionalALLAlfaJoint, G, K, a$T, a$off, a$lam, a$Y1, a$beta,
         a$S, a$SA, a$sw, a$sp, double(G * K)),
    conditionalNPAlfaJoint = function()
      .C(sym$conditionalNPAlfaJoint, G, K, a$T, a$off, a$lam, a$Y1, a$beta,
         a$shift, a$S, a$SA, a$sw, a$sp, double(G * K)))
  checkCallArity(calls)
  calls[names(sym)]
}

# Where the version under test lists its routines' arguments, each call
# above must pass that many (the symbol aside).
checkCallArity <- function(calls) {
  ns <- asNamespace("Ostrabin")
  if (!exists("routineArguments", envir = ns, inherits = FALSE)) return()
  listed <- get("routineArguments", envir = ns)
  for (r in intersect(names(calls), names(listed))) {
    passed <- length(as.list(body(calls[[r]]))) - 2L
    if (passed != length(listed[[r]]))
      stop(sprintf("bench: %s takes %d arguments, the call passes %d", r,
                   length(listed[[r]]), passed))
  }
}

# One Gibbs sweep of a variant as a function state -> state.  The state
# holds beta and alpha (G x K, column-major vectors), alfa0 (G) and the
# covariance stack S ((G*K) x K).  In the shift variant beta and S see
# alpha + alfa0 * 1 as the effect and alpha is drawn around beta + alfa0 * 1.
rawSweeper <- function(a, sym, variant) {
  G <- a$G; K <- a$K; T <- a$T
  if (variant == "effect") {
    function(s) {
      s$beta <- .C(sym$conditionalBeta, G, K, T, a$off, a$lam, a$Y0, a$Y1,
                   s$alpha, s$S, double(G * K))[[10L]]
      s$S <- .C(sym$conditionalSg, G, K, T, a$off, a$lam, a$Y0, a$Y1, s$beta,
                s$alpha, a$P, a$df, double(G * K * K))[[12L]]
      s$alpha <- .C(sym$conditionalALLAlfa, G, K, T, a$off, a$lam, a$Y1,
                    s$beta, s$S, a$SA, a$sw, a$sp, double(G * K))[[12L]]
      s
    }
  } else {
    function(s) {
      effect <- s$alpha + s$alfa0          # alfa0[g] added to row g
      s$beta <- .C(sym$conditionalBeta, G, K, T, a$off, a$lam, a$Y0, a$Y1,
                   effect, s$S, double(G * K))[[10L]]
      s$S <- .C(sym$conditionalSg, G, K, T, a$off, a$lam, a$Y0, a$Y1, s$beta,
                effect, a$P, a$df, double(G * K * K))[[12L]]
      s$alfa0 <- .C(sym$conditionalNPAlfa0, G, K, T, a$off, a$lam, a$Y1,
                    s$beta, s$alpha, s$S, double(G))[[10L]]
      s$alpha <- .C(sym$conditionalNPAlfa, G, K, T, a$off, a$lam, a$Y1,
                    s$beta, rep(s$alfa0, K), s$S, a$SA, a$sw, a$sp,
                    double(G * K))[[13L]]
      s
    }
  }
}

rawStart <- function(d) {
  s <- startState(d)
  list(beta = as.double(s$beta), alpha = as.double(s$alpha),
       alfa0 = s$alfa0, S = s$S)
}

# ---- The R driver --------------------------------------------------------------

driverAvailable <- function() {
  ns <- asNamespace("Ostrabin")
  all(c("ostrabin", "ostrabinData") %in% ls(ns, all.names = TRUE))
}

# ostrabin() on the benchmark's data with the benchmark's priors and start
# (alpha = 0, S_g = I), one chain, no progress bar.  Arguments the version's
# driver does not know are dropped, so that earlier drivers still run.
# Versions with the jointly scored step run the per-replicate one, which
# older versions have; `threads` reaches versions with the compiled engine.
# A fit is one round of work: a fit of the usual length splits into ten
# rounds of hundreds of sweeps each, whose set-up (the chain's second set of
# state, its workspace) these short fits would otherwise pay ten times.
driverFit <- function(d, variant, iter, burnin = 0L, keep = character(),
                      units = NULL, data = NULL, threads = 1L) {
  ns <- asNamespace("Ostrabin")
  G <- d$G; K <- d$K
  if (is.null(data))
    data <- ns$ostrabinData(d$Y0, d$Y1, K = K, offsets = d$offsets,
                            lambda = d$lambda)
  init <- list(alpha = matrix(0, G, K), S = array(diag(K), c(K, K, G)))
  if (variant == "shift") init$alfa0 <- double(G)
  args <- list(data, variant = variant, iter = iter, burnin = burnin,
               thin = 1L, chains = 1L, cores = 1L, progress = FALSE,
               SigmaAlpha = d$SigmaAlpha, slabProb = d$slabProb,
               slabWeight = d$slabWeight, priorScale = d$priorScale,
               priorDf = d$priorDf, init = init, score = "replicate",
               threads = threads, roundIter = iter + burnin)
  if (length(keep)) {
    args$keep <- keep
    args$units <- units
  }
  known <- names(formals(ns$ostrabin))
  args <- args[names(args) == "" | names(args) %in% known]
  do.call(ns$ostrabin, args)
}

# ---- Effective sample size -------------------------------------------------------

# The effect variant from the common start, `burnin` sweeps, then `n`
# recorded sweeps; beta of the first units and their inclusion indicators
# (alpha_g != 0) are kept.  Sampling time is that of the recorded sweeps.
essRawChain <- function(cfg, sym) {
  d <- benchData(cfg$G, cfg$K, cfg$T, "effect")
  G <- d$G; K <- d$K
  units <- seq_len(min(G, cfg$units))
  sweep <- rawSweeper(routineArgs(d), sym, "effect")
  state <- rawStart(d)
  set.seed(4)
  for (i in seq_len(cfg$burnin)) state <- sweep(state)
  idx <- rep(units, K) + rep((seq_len(K) - 1L) * G, each = length(units))
  betaDraws <- matrix(NA_real_, cfg$n, length(idx))
  inclDraws <- matrix(NA_real_, cfg$n, length(units))
  started <- Sys.time()
  for (i in seq_len(cfg$n)) {
    state <- sweep(state)
    betaDraws[i, ] <- state$beta[idx]
    inclDraws[i, ] <- state$alpha[units] != 0
  }
  seconds <- as.double(Sys.time()) - as.double(started)
  list(beta = betaDraws, inclusion = inclDraws, seconds = seconds)
}

# The same chain through ostrabin(): burn-in inside the driver, draws kept
# for the same units; the time is the chain's own (set-up excluded) when the
# fit reports it.
essDriverChain <- function(cfg) {
  d <- benchData(cfg$G, cfg$K, cfg$T, "effect")
  units <- seq_len(min(d$G, cfg$units))
  set.seed(4)
  fit <- NULL
  wall <- timeOnce(function() fit <<- driverFit(
    d, "effect", cfg$burnin + cfg$n, burnin = cfg$burnin,
    keep = c("beta", "inclusion"), units = units))
  chain <- fit$chains[[1L]]
  seconds <- if (is.numeric(chain$seconds))
    chain$seconds * cfg$n / (cfg$n + cfg$burnin) else wall
  list(beta = chain$draws$beta, inclusion = chain$draws$inclusion,
       seconds = seconds)
}

runEss <- function(engine, cfg, sym) {
  out <- list(guarded(essSummary(engine, "raw .C sweeps", cfg,
                                 essRawChain(cfg, sym)),
                      function(msg) essFailed(engine, "raw .C sweeps", cfg, msg)))
  if (driverAvailable())
    out[[2L]] <- guarded(essSummary(engine, "ostrabin() driver", cfg,
                                    essDriverChain(cfg)),
                         function(msg) essFailed(engine, "ostrabin() driver",
                                                 cfg, msg))
  say("%s effective sample sizes done", engine)
  do.call(rbind, out)
}

# ---- Memory of one call ------------------------------------------------------------

# Run in a process of its own for each routine, so that neither earlier
# calls nor the data generation blur the peak: R's heap peak above what was
# in use before the call (gc "max used"), and the growth of the resident
# set's high-water mark (VmHWM, reset just before the call).
runMemory <- function(engine, cfg, sym) {
  r <- cfg$routine
  G <- cfg$G; K <- cfg$K; T <- cfg$T
  row <- function(heap, rss, seconds, note = "")
    data.frame(engine = engine, routine = r, G = G, K = K, T = T,
               heapBytes = heap, rssBytes = rss, seconds = seconds,
               note = note, stringsAsFactors = FALSE)
  if (is.null(sym[[r]])) return(row(NA, NA, NA, "routine not registered"))
  d <- benchData(G, K, T)
  call <- routineCalls(routineArgs(d), sym)[[r]]
  rm(d)
  gc()
  set.seed(1)
  reset <- resetPeakRss()
  before <- peakRss()
  seconds <- NA_real_
  heap <- heapPeak(function() seconds <<- timeOnce(call))
  rss <- if (reset) peakRss() - before else NA_real_
  row(heap, rss, seconds, if (reset) "" else "VmHWM could not be reset")
}
