# Writes the stored results of the benchmark's cells,
# tests/testthat/fixtures/bit-bench-cases.dcf (the format and the platform
# record: helper-reference.R).
#
# Usage, from the package root, with the package installed in <lib>:
#   Rscript tools/make-bench-fixture.R <lib> [cores]
#
# The cases are the benchmark's own (tests/testthat/helper-bench-cases.R):
# every routine on the true state of benchData(2000, K, T, "effect") for K in
# {1, 2, 4, 8, 16} and T in {1, 3, 6, 12}, as in the benchmark's routine
# cells, and three Gibbs sweeps of each variant from startState() on
# benchData(2000, K, T, variant) for K in {2, 4, 8} and T in {3, 6}.  Each
# record holds the digests the test recomputes (helper-bench-cases.R says
# what they cover).
#
# Before anything is written, every routine call and the calls of the first
# sweep of every sweep case are run through the plain-R reference from the
# same generator state; if any output or generator state differs, or an
# output is not finite, nothing is written.  The reference takes about
# 1-50 ms per unit for K <= 8 and up to 0.2 s at K = 16, T = 12, so the whole
# calls are checked for K <= 4 only (output and generator state afterwards);
# for K = 8 the first 500 units and for K = 16 the first 100 are checked: the
# compiled routine and the reference run on those units alone (output and
# generator state), and the first units of the whole call's output must equal
# that output.  About 30 minutes of CPU time, spread over `cores` processes
# (all but one of the machine's cores by default): a little over 2 minutes
# with 14.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
cores <- if (length(args) >= 2L) as.integer(args[[2L]]) else
  max(1L, parallel::detectCores() - 1L)
library(Ostrabin, lib.loc = lib)
for (f in c("helper-reference.R", "helper-bench-data.R", "helper-bench-cases.R"))
  source(file.path("tests", "testthat", f))
fixtureDir <- file.path("tests", "testthat", "fixtures")

G <- 2000L
routineCases <- expand.grid(name = names(refSamplers), T = c(1L, 3L, 6L, 12L),
                            K = c(1L, 2L, 4L, 8L, 16L),
                            stringsAsFactors = FALSE)
routineCases <- data.frame(kind = "routine", name = routineCases$name, G = G,
                           K = routineCases$K, T = routineCases$T,
                           variant = "effect", sweeps = NA_integer_,
                           runSeed = 4000L + seq_len(nrow(routineCases)),
                           stringsAsFactors = FALSE)
sweepCases <- expand.grid(T = c(3L, 6L), K = c(2L, 4L, 8L),
                          variant = c("effect", "shift"),
                          stringsAsFactors = FALSE)
sweepCases <- data.frame(kind = "sweep", name = sweepCases$variant, G = G,
                         K = sweepCases$K, T = sweepCases$T,
                         variant = sweepCases$variant, sweeps = 3L,
                         runSeed = 6000L + seq_len(nrow(sweepCases)),
                         stringsAsFactors = FALSE)
cases <- rbind(routineCases, sweepCases)
cases$case <- ifelse(
  cases$kind == "routine",
  sprintf("%s, G = %d, K = %d, T = %d", cases$name, cases$G, cases$K, cases$T),
  sprintf("%d %s sweeps, G = %d, K = %d, T = %d", cases$sweeps, cases$name,
          cases$G, cases$K, cases$T))

# Units of each call checked against the reference.
checkedUnits <- function(K, G) {
  if (K <= 4L) G else if (K <= 8L) min(G, 500L) else min(G, 100L)
}

# f() evaluated from the generator state `state`; the caller's state is put
# back afterwards.
fromState <- function(state, f) {
  bitKeepingSeed({
    assign(".Random.seed", state, envir = globalenv())
    output <- f()
    list(output = output, seed = bitCurrentSeed())
  })
}

# The part of argument `name` that belongs to the first n units.
firstUnits <- function(name, v, G, K, n) {
  if (name == "G") {
    as.integer(n)
  } else if (name %in% c("lambda", "slabWeight", "alfa0")) {
    v[seq_len(n)]
  } else if (name %in% c("Y0", "Y1", "beta", "alpha", "shift")) {
    as.vector(matrix(v, G)[seq_len(n), , drop = FALSE])
  } else if (name == "S") {
    as.vector(matrix(v, G * K)[seq_len(n * K), , drop = FALSE])
  } else {
    v
  }
}

# Whether the compiled call that went from generator state `before` to
# nat$seed with output nat$output agrees with the reference on its first n
# units (the whole call when n >= G).
agreesWithReference <- function(routine, args, before, nat, n) {
  reference <- function(a) function() do.call(refSamplers[[routine]], a)
  if (n >= args$G) {
    ref <- fromState(before, reference(args))
    return(bitSame(nat$output, ref$output) && identical(nat$seed, ref$seed))
  }
  sub <- Map(firstUnits, names(args), args,
             MoreArgs = list(G = args$G, K = args$K, n = n))
  ref <- fromState(before, reference(sub))
  natSub <- fromState(before, function() benchNativeCall(routine, sub))
  first <- firstUnits(names(args)[length(args)], nat$output, args$G, args$K, n)
  bitSame(natSub$output, ref$output) && identical(natSub$seed, ref$seed) &&
    bitSame(first, ref$output)
}

# Fails unless the case's compiled calls agree with the reference (the first
# sweep's calls for a sweep case).
checkCase <- function(row, d, n) {
  if (row$kind == "routine") {
    args <- benchRoutineArgs(row$name, d)
    nat <- bitRunNative(row$name, args, row$runSeed)
    if (!agreesWithReference(row$name, args, bitFreshSeed(row$runSeed), nat, n))
      stop("compiled routine and reference disagree", call. = FALSE)
    return(invisible())
  }
  checkedCall <- function(routine, args) {
    before <- bitCurrentSeed()
    output <- benchNativeCall(routine, args)
    nat <- list(output = output, seed = bitCurrentSeed())
    if (!agreesWithReference(routine, args, before, nat, n))
      stop(routine, " in the first sweep: compiled routine and reference ",
           "disagree", call. = FALSE)
    output
  }
  bitWithSeed(row$runSeed, benchSweep(d, row$name, startState(d), checkedCall))
  invisible()
}

runCase <- function(row) {
  started <- proc.time()[["elapsed"]]
  d <- benchCaseData(row$G, row$K, row$T, row$variant)
  rec <- list(kind = row$kind, name = row$name, runSeed = row$runSeed,
              sweeps = row$sweeps)
  res <- benchRunCase(rec, d)
  n <- checkedUnits(row$K, row$G)
  checkCase(row, d, n)
  if (!res$inputsKept) stop("inputs changed", call. = FALSE)
  if (!all(vapply(res$blocks, function(v) all(is.finite(v)), NA)))
    stop("an output is not finite", call. = FALSE)
  record <- list(case = row$case, kind = row$kind, name = row$name,
                 data = "benchmark", G = row$G, K = row$K, T = row$T,
                 variant = row$variant, inputSeed = NA_integer_,
                 sweeps = row$sweeps, runSeed = row$runSeed,
                 checkedUnits = n, inputs = benchInputsDigest(row$kind, d),
                 inputCheck = NA_character_,
                 blocks = lapply(res$blocks, bitSummary, benchHeadLength),
                 seed = bitSummary(res$seed, 0L))
  list(record = record, seconds = proc.time()[["elapsed"]] - started,
       units = n)
}

# The slowest cases first, so that the processes finish together.
units <- vapply(seq_len(nrow(cases)),
                function(i) checkedUnits(cases$K[i], cases$G[i]), 0L)
schedule <- order(-(cases$K^3 * cases$T * units))
started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(schedule, function(i) {
  tryCatch(runCase(cases[i, ]),
           error = function(e) list(error = conditionMessage(e)))
}, mc.cores = cores, mc.preschedule = FALSE)
results[schedule] <- results

failed <- FALSE
for (i in seq_len(nrow(cases))) {
  r <- results[[i]]
  if (is.null(r) || !is.null(r$error)) {
    failed <- TRUE
    message(sprintf("FAILED %-48s %s", cases$case[i],
                    if (is.null(r)) "(no result)" else r$error))
  } else {
    message(sprintf("%-48s %4d units checked in %6.1f s", cases$case[i],
                    r$units, r$seconds))
  }
}
if (failed) stop("nothing written", call. = FALSE)
message(sprintf("all %d cases agree (%.0f s)", nrow(cases),
                proc.time()[["elapsed"]] - started))

dir.create(fixtureDir, showWarnings = FALSE, recursive = TRUE)
path <- bitFixturePath("bit-bench-cases", fixtureDir)
bitWriteFixture(lapply(results, `[[`, "record"), path)
message("wrote ", path)
