# The benchmark's cells as bit-identity cases: each routine on the true state
# of a benchmark data set (helper-bench-data.R), and whole Gibbs sweeps of
# both variants from the benchmark's starting state, made of the same .C
# calls with the same arguments as bench/lib/ostrabin.R (the output vectors
# are filled with 7, as in bitArgs, so that an unwritten entry shows).  The
# outputs are too large to store as text, so the stored results
# (fixtures/bit-bench-cases.dcf, written by tools/make-bench-fixture.R, in
# the format of helper-reference.R) hold an MD5 digest of their exact bits
# and their first values in hex.

# The benchmark's data set (benchData seeds itself), made without moving the
# caller's generator.
benchCaseData <- function(G, K, T, variant) {
  bitWithSeed(1L, benchData(G, K, T, variant))
}

# What a routine takes, from a data set and a state of the chain (beta,
# alpha, alfa0, S); the shift argument is alfa0 in every coordinate.
benchInputs <- function(d, state) {
  list(G = d$G, K = d$K, T = d$T, offsets = d$offsets, lambda = d$lambda,
       Y0 = d$Y0, Y1 = d$Y1, beta = state$beta, alpha = state$alpha,
       shift = matrix(state$alfa0, d$G, d$K), S = state$S,
       SigmaAlpha = d$SigmaAlpha, slabWeight = d$slabWeight,
       slabProb = d$slabProb, priorScale = d$priorScale,
       priorDf = d$priorDf)
}

# The .C arguments of a routine cell: the routine on the true state.
benchRoutineArgs <- function(routine, d) {
  bitArgs(routine, benchInputs(d, d$truth))
}

# One .C call on the current generator stream; returns the output.
benchNativeCall <- function(routine, args) {
  do.call(.C, c(list(routine), args,
                list(NAOK = TRUE, PACKAGE = "Ostrabin")))[[length(args)]]
}

# One Gibbs sweep of a variant: state -> state, each block through
# call(routine, args).  In the shift variant beta and S see alpha + alfa0 * 1
# as the effect, alfa0 is drawn given alpha, and alpha given the new alfa0.
benchSweep <- function(d, variant, state, call = benchNativeCall) {
  block <- function(routine, ...) {
    call(routine, bitArgs(routine, benchInputs(d, modifyList(state, list(...)))))
  }
  if (variant == "effect") {
    state$beta <- block("conditionalBeta")
    state$S <- block("conditionalSg")
    state$alpha <- block("conditionalALLAlfa")
  } else {
    effect <- state$alpha + state$alfa0          # alfa0[g] added to row g
    state$beta <- block("conditionalBeta", alpha = effect)
    state$S <- block("conditionalSg", alpha = effect)
    state$alfa0 <- block("conditionalNPAlfa0")
    state$alpha <- block("conditionalNPAlfa")
  }
  state
}

# The blocks a sweep of the variant draws, from its state.
benchStateBlocks <- function(state, variant) {
  blocks <- list(beta = state$beta, S = state$S, alpha = state$alpha)
  if (variant == "shift") blocks$alfa0 <- state$alfa0
  lapply(blocks, as.double)
}

# How many first values of each block the stored results show.
benchHeadLength <- 4L

# The digest of everything the cases of a kind ("routine" or "sweep") on
# data set `d` start from: the data and the true state or the starting state.
benchInputsDigest <- function(kind, d) {
  bitDigest(benchInputs(d, if (kind == "routine") d$truth else startState(d)))
}

# Runs a case (a record of the stored results) natively on its data set
# `d`.  Returns the output blocks, the generator state afterwards and, for a
# routine, whether its inputs were left alone.
benchRunCase <- function(rec, d) {
  if (rec$kind == "routine") {
    nat <- bitRunNative(rec$name, benchRoutineArgs(rec$name, d), rec$runSeed)
    list(blocks = list(output = nat$output), seed = nat$seed,
         inputsKept = nat$inputsKept)
  } else {
    run <- bitWithSeed(rec$runSeed, {
      state <- startState(d)
      for (i in seq_len(rec$sweeps)) state <- benchSweep(d, rec$name, state)
      list(state = state, seed = bitCurrentSeed())
    })
    list(blocks = benchStateBlocks(run$state, rec$name), seed = run$seed,
         inputsKept = TRUE)
  }
}
