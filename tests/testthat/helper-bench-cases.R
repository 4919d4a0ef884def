# The benchmark's cells as bit-identity cases: each routine on the true state
# of a benchmark data set (helper-bench-data.R), and whole Gibbs sweeps of
# both variants from the benchmark's starting state, made of the same .C
# calls with the same arguments as bench/lib/ostrabin.R (the output vectors
# are filled with 7, as in bitArgs, so that an unwritten entry shows).  The
# outputs are too large to store as text, so the stored results
# (fixtures/bench-cases.dcf, written by tools/make-bench-fixture.R) hold an
# MD5 digest of their exact bits and their first values in hex.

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

# MD5 of the exact bits of the vectors in `values`, one after the other
# (doubles as their 8 bytes, so that -0 and NaN payloads count; integers as
# their 4), little-endian on every machine.
benchDigest <- function(values) {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, "wb")
  for (v in values) {
    if (!is.integer(v)) v <- as.double(v)
    writeBin(v, con, endian = "little")
  }
  close(con)
  unname(tools::md5sum(path))
}

benchHeadLength <- 4L

# A stored block: its digest, then its first values in hex.
benchSummary <- function(x) {
  c(benchDigest(list(x)), bitHex(x[seq_len(min(benchHeadLength, length(x)))]))
}

# The digest of everything the cases of a kind ("routine" or "sweep") on
# data set `d` start from: the data and the true state or the starting state.
benchInputsDigest <- function(kind, d) {
  benchDigest(benchInputs(d, if (kind == "routine") d$truth else startState(d)))
}

# Runs a stored case (a record of bench-cases.dcf) natively on its data set
# `d`.  Returns the summaries of the output blocks, the digest of the
# generator state afterwards and, for a routine, whether its inputs were
# left alone.
benchRunCase <- function(rec, d) {
  if (rec$kind == "routine") {
    nat <- bitRunNative(rec$name, benchRoutineArgs(rec$name, d), rec$runSeed)
    list(blocks = list(output = benchSummary(nat$output)),
         seed = benchDigest(list(nat$seed)), inputsKept = nat$inputsKept)
  } else {
    run <- bitWithSeed(rec$runSeed, {
      state <- startState(d)
      for (i in seq_len(rec$sweeps)) state <- benchSweep(d, rec$name, state)
      list(state = state, seed = bitCurrentSeed())
    })
    list(blocks = lapply(benchStateBlocks(run$state, rec$name), benchSummary),
         seed = benchDigest(list(run$seed)), inputsKept = TRUE)
  }
}

benchFixturePath <- function(dir = test_path("fixtures")) {
  file.path(dir, "bench-cases.dcf")
}

benchBlockFields <- c(output = "Output", beta = "Beta", S = "S",
                      alpha = "Alpha", alfa0 = "Alfa0")

benchReadFixture <- function(path = benchFixturePath()) {
  records <- read.dcf(path)
  lapply(seq_len(nrow(records)), function(i) {
    r <- records[i, ]
    have <- benchBlockFields[benchBlockFields %in% names(r) &
                               !is.na(r[benchBlockFields])]
    list(case = r[["Case"]], kind = r[["Kind"]], name = r[["Name"]],
         G = as.integer(r[["G"]]), K = as.integer(r[["K"]]),
         T = as.integer(r[["T"]]), variant = r[["Variant"]],
         sweeps = as.integer(r[["Sweeps"]]),
         runSeed = as.integer(r[["RunSeed"]]), inputs = r[["Inputs"]],
         blocks = lapply(stats::setNames(have, names(have)),
                         function(f) bitSplit(r[[f]])),
         seed = r[["RandomSeed"]])
  })
}
