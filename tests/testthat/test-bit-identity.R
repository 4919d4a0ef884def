# Bit-for-bit agreement of the compiled samplers with the plain-R reference
# in helper-reference.R, and with stored results of larger cases.
#
# Every case runs the compiled routine and the reference from the same seed
# and requires the same doubles (signed zeros and NaNs included), the same
# generator state afterwards and untouched inputs.  The building blocks
# (LU inverse, Cholesky, QR, the log density, the normal and Wishart draws)
# are reached through the samplers; the reference's own versions are first
# held to known results on small matrices.

# identical() first: the detailed comparison is slow and only needed to
# describe a failure.
expectSame <- function(object, expected, info = NULL) {
  if (identical(object, expected)) {
    succeed()
  } else {
    expect_identical(object, expected, info = info)
  }
}

# ---------------------------------------------------------------------------
# The reference's building blocks on worked examples

test_that("reference LU inverse follows the pivot and tiny-pivot rules", {
  one <- refLUdecompose(matrix(0, 1, 1))
  expectSame(one$lu, matrix(1e-20, 1, 1))
  expectSame(one$pivots, 1L)
  expectSame(refMatInv(matrix(0, 1, 1)), matrix(1e20, 1, 1))

  I3 <- diag(3)
  expectSame(refLUdecompose(I3), list(lu = I3, pivots = 1:3))
  expectSame(refMatInv(I3), I3)

  swap <- matrix(c(0, 1, 1, 0), 2, 2)
  expectSame(refLUdecompose(swap), list(lu = diag(2), pivots = c(2L, 2L)))
  expectSame(refMatInv(swap), swap)

  # Equal scaled magnitudes: the later row wins; the exact zero pivot
  # becomes 1e-20.
  tie <- rbind(c(1, 1), c(2, 2))
  expectSame(refLUdecompose(tie),
                   list(lu = rbind(c(2, 2), c(0.5, 1e-20)), pivots = c(2L, 2L)))
  inv <- refMatInv(tie)
  expectSame(inv[, 1], c(-1e20, 1e20))
  expect_equal(inv[, 2], c(5e19, -5e19), tolerance = 1e-12)

  # A column of zeros exchanges row j with the last row.
  zeroCol <- rbind(c(0, 1), c(0, 2))
  expectSame(refLUdecompose(zeroCol),
                   list(lu = rbind(c(1e-20, 2), c(0, 1)), pivots = c(2L, 2L)))

  expectSame(refLUsolve(diag(3), 1:3, numeric(3)), numeric(3))
  A <- rbind(c(4, 1, 2), c(1, 5, 3), c(2, 3, 6))
  expect_equal(refMatInv(A), solve(A), tolerance = 1e-14)
})

test_that("reference Cholesky factor reads the upper triangle only", {
  expectSame(refChol(rbind(c(4, 2), c(2, 5))), rbind(c(2, 0), c(1, 2)))
  expectSame(refChol(rbind(c(4, 2), c(99, 5))), rbind(c(2, 0), c(1, 2)))
  expectSame(refChol(rbind(c(1, 2), c(2, 1))), rbind(c(1, 0), c(2, NaN)))
  expectSame(refChol(diag(3)), diag(3))
  expectSame(refChol(matrix(9, 1, 1)), matrix(3, 1, 1))
  A <- rbind(c(4, 1, 2), c(1, 5, 3), c(2, 3, 6))
  expect_equal(refChol(A), t(chol(A)), tolerance = 1e-14)
})

test_that("reference QR gives the expected diagonal and flags", {
  qr <- refQR(rbind(c(3, 1), c(4, 2)))
  expectSame(qr$c[1], 2.5)
  expectSame(qr$d[1], -5)
  expectSame(qr$qr[1, ], c(-5, -2.2))
  expectSame(qr$qr[2, 1], 1)
  expect_equal(qr$d[2], 0.4, tolerance = 1e-14)
  expectSame(qr$singular, 0L)
  expect_equal(abs(qr$d[1] * qr$d[2]), 2, tolerance = 1e-14)

  zero <- rbind(c(0, 1), c(0, 2))
  qr <- refQR(zero)
  expectSame(c(qr$c[1], qr$d), c(0, 0, 2))
  expectSame(qr$singular, 1L)
  expectSame(qr$qr, zero)

  expectSame(refQR(diag(3))$d, c(-1, -1, 1))
  expectSame(refQR(matrix(-2, 1, 1))$d, -2)
  expectSame(refQR(matrix(0, 1, 1))$singular, 1L)
})

test_that("reference log density matches the closed forms", {
  expectSame(refDmnorm(numeric(0), numeric(0), matrix(0, 0, 0)), 0)
  expectSame(refDmnorm(c(1, 2, 3), c(1, 2, 3), diag(3)),
                   -0.5 * (3 * refLog2Pi))
  expect_equal(refDmnorm(1, 0.2, matrix(2.5, 1, 1)),
               -0.5 * (log(2.5) + 0.8^2 / 2.5 + refLog2Pi), tolerance = 1e-15)
  V <- rbind(c(2, 0.3, 0.1), c(0.3, 1, 0.2), c(0.1, 0.2, 0.5))
  x <- c(0.4, -1, 0.7); m <- c(0.1, 0.2, -0.3)
  expectSame(refDmnorm(x, m, V), refDmnorm(m, x, V))
  expect_equal(refDmnorm(x, m, V),
               -0.5 * (log(det(V)) + drop(t(x - m) %*% solve(V, x - m)) +
                         3 * log(2 * pi)), tolerance = 1e-14)
})

test_that("reference normal and Wishart draws take their variates in order", {
  z <- bitWithSeed(3, rnorm(2))
  x <- bitWithSeed(3, refMvnDraw(c(1, -1), diag(c(4, 9))))
  expectSame(x, c(1, -1) + c(2, 3) * z)

  draws <- bitWithSeed(4, c(rchisq(1, 6), rchisq(1, 5), rnorm(1)))
  W <- bitWithSeed(4, refWishartDraw(6L, diag(2)))
  expect_equal(W, rbind(c(draws[1], sqrt(draws[1]) * draws[3]),
                        c(sqrt(draws[1]) * draws[3], draws[3]^2 + draws[2])),
               tolerance = 1e-14)
  expectSame(W, t(W))
})

# ---------------------------------------------------------------------------
# Compiled routines against the reference

# Runs one case through the compiled routine and the reference.  A case is
# generated inputs (bitInputs) adjusted by its `tweak`, run from the seed
# 1000 + seed unless it names its own runSeed; `check` makes sure that the
# case reaches what it is meant to reach.
expectSameAsReference <- function(routine, case) {
  inp <- bitInputs(case$G, case$K, case$T, case$seed)
  if (!is.null(case$tweak)) inp <- case$tweak(inp)
  args <- bitArgs(routine, inp)
  runSeed <- if (is.null(case$runSeed)) 1000L + case$seed else case$runSeed
  nat <- bitRunNative(routine, args, runSeed)
  ref <- bitRunReference(routine, args, runSeed)
  info <- paste(routine, "-", case$name)
  expectSame(list(output = bitHex(nat$output), seed = nat$seed,
                  inputsKept = nat$inputsKept),
             list(output = bitHex(ref$output), seed = ref$seed,
                  inputsKept = TRUE), info)
  if (!is.null(case$check)) case$check(nat, runSeed, args, info)
}

# The cases of one routine in one test, each failure naming its case.  A
# case known to disagree carries the reason in `skip` and is reported as a
# skipped test of its own.
runCases <- function(routine, cases) {
  known <- vapply(cases, function(case) !is.null(case$skip), logical(1))
  test_that(paste(routine, "matches the reference"), {
    for (case in cases[!known]) expectSameAsReference(routine, case)
  })
  for (case in cases[known]) {
    test_that(paste(routine, "matches the reference:", case$name), {
      skip(case$skip)
      expectSameAsReference(routine, case)
    })
  }
}

plainCase <- function(G, K, T, seed) {
  list(name = sprintf("G = %d, K = %d, T = %d", G, K, T),
       G = G, K = K, T = T, seed = seed)
}

# Checks on what a case reaches.

drawsNothing <- function(nat, runSeed, args, info) {
  expectSame(nat$seed, bitFreshSeed(runSeed), info)
}

leavesOutputAlone <- function(nat, runSeed, args, info) {
  expectSame(nat$output, args[[length(args)]], info)
  drawsNothing(nat, runSeed, args, info)
}

allNaN <- function(nat, runSeed, args, info) {
  expectSame(length(nat$output) > 0 && all(is.nan(nat$output)), TRUE, info)
  drawsNothing(nat, runSeed, args, info)
}

# The rows of an alpha draw that took the slab.
slabRows <- function(nat, args) {
  G <- args$G
  rows <- matrix(nat$output, G, args$K)
  vapply(seq_len(G), function(g) any(rows[g, ] != 0), logical(1))
}

spikeAndSlab <- function(nat, runSeed, args, info) {
  slab <- slabRows(nat, args)
  expectSame(any(slab) && !all(slab), TRUE, info)
}

allSlab <- function(nat, runSeed, args, info) {
  expectSame(all(slabRows(nat, args)), TRUE, info)
}

# Every unit took the spike: the output is exact zeros and the stream moved
# by one uniform per unit.
allSpike <- function(nat, runSeed, args, info) {
  expectSame(bitHex(nat$output), bitHex(numeric(args$G * args$K)), info)
  expectSame(nat$seed, bitWithSeed(runSeed, {
    runif(args$G)
    bitCurrentSeed()
  }), info)
}

# Tweaks of generated inputs.

withBlock <- function(g, M) function(inp) bitSetBlock(inp, g, M)

withLambda <- function(lambda) function(inp) {
  inp$lambda <- lambda
  inp
}

nearlySingular <- function(K) {
  v <- seq_len(K) / K
  outer(v, v) + diag(1e-13, K)
}

# Y1 set to the known mean plus `value` on every replicate (block offsets,
# so that no two coordinates share a column) and every S_g to `s` I.
withResiduals <- function(value, s, shifted = FALSE) function(inp) {
  K <- inp$K
  inp$offsets <- as.integer(rev(seq_len(K) - 1L) * inp$T)
  known <- inp$beta + if (shifted) inp$shift else 0
  for (g in seq_len(inp$G)) {
    for (t in seq_len(inp$T) - 1L)
      inp$Y1[g, inp$offsets + t + 1L] <- known[g, ] + value
    inp <- bitSetBlock(inp, g, diag(s, K))
  }
  inp
}

withSlabProb <- function(prob, weight = NULL) function(inp) {
  inp$slabProb <- prob
  if (!is.null(weight)) inp$slabWeight <- rep(weight, inp$G)
  inp
}

runCases("conditionalNPAlfa0", list(
  list(name = "one coordinate with posterior mean 1.5 and sd 2",
       G = 1, K = 1, T = 1, seed = 1,
       tweak = function(inp) {
         inp[c("offsets", "lambda", "Y1", "beta", "alpha", "S")] <-
           list(0L, 1, 3, 1, 0.5, 4)
         inp
       },
       check = function(nat, runSeed, args, info) {
         z <- bitWithSeed(runSeed, rnorm(1))
         expectSame(nat$output, 1.5 + 2 * z, info)
       }),
  list(name = "two coordinates with posterior mean 2 and sd sqrt(0.5)",
       G = 1, K = 2, T = 1, seed = 2,
       tweak = function(inp) {
         inp[c("offsets", "lambda", "Y1", "beta", "alpha", "S")] <-
           list(c(1L, 0L), 2, c(5, 3), c(1, 1), c(0, 2), diag(2, 2))
         inp
       },
       check = function(nat, runSeed, args, info) {
         z <- bitWithSeed(runSeed, rnorm(1))
         expectSame(nat$output, 2 + sqrt(0.5) * z, info)
       }),
  plainCase(4, 2, 2, 3),
  plainCase(3, 3, 3, 4),
  plainCase(2, 4, 1, 5),
  plainCase(3, 4, 3, 6),
  plainCase(3, 2, 5, 14),
  plainCase(8, 2, 7, 15),
  c(plainCase(3, 2, 0, 7), check = allNaN),
  c(plainCase(3, 0, 2, 8), check = allNaN),
  c(plainCase(0, 2, 2, 9), check = leavesOutputAlone),
  list(name = "singular covariance with tied pivot candidates",
       G = 2, K = 2, T = 2, seed = 10,
       tweak = function(inp) {
         inp$lambda[1] <- 1
         bitSetBlock(inp, 1, rbind(c(1, 1), c(2, 2)))
       }),
  list(name = "covariance with a zero first column",
       G = 2, K = 2, T = 2, seed = 11,
       tweak = withBlock(2, rbind(c(0, 1), c(0, 2)))),
  list(name = "zero covariance (no pivot candidate compares)",
       G = 2, K = 3, T = 1, seed = 12, tweak = withBlock(1, matrix(0, 3, 3))),
  list(name = "nearly singular covariance",
       G = 2, K = 3, T = 2, seed = 13, tweak = withBlock(1, nearlySingular(3)))
))

runCases("conditionalBeta", list(
  plainCase(1, 1, 1, 21),
  plainCase(4, 2, 2, 22),
  plainCase(3, 3, 3, 23),
  plainCase(2, 4, 1, 24),
  plainCase(3, 4, 3, 25),
  plainCase(2, 2, 5, 32),
  list(name = "coordinates sharing columns",
       G = 3, K = 3, T = 2, seed = 31,
       tweak = function(inp) {
         inp$offsets <- c(1L, 1L, 4L)
         inp
       }),
  list(name = "lambda spanning six orders of magnitude",
       G = 3, K = 2, T = 3, seed = 26, tweak = withLambda(c(1e-3, 1, 1e3))),
  list(name = "indefinite covariance (NaN draw, variates still taken)",
       G = 2, K = 2, T = 2, seed = 27,
       tweak = withBlock(1, rbind(c(1, 2), c(2, 1))),
       check = function(nat, runSeed, args, info) {
         expectSame(any(is.nan(nat$output)), TRUE, info)
         expectSame(nat$seed, bitWithSeed(runSeed, {
           rnorm(4)
           bitCurrentSeed()
         }), info)
       }),
  list(name = "nearly singular covariance",
       G = 2, K = 3, T = 2, seed = 28, tweak = withBlock(2, nearlySingular(3))),
  c(plainCase(3, 0, 2, 29), check = drawsNothing),
  c(plainCase(0, 2, 2, 30), check = leavesOutputAlone)
))

runCases("conditionalSg", list(
  plainCase(2, 1, 1, 41),
  plainCase(3, 2, 2, 42),
  plainCase(3, 3, 3, 43),
  plainCase(2, 4, 2, 44),
  list(name = "fractional prior df 3.9 + 2T truncated to 5",
       G = 2, K = 2, T = 1, seed = 45,
       tweak = function(inp) {
         inp$priorDf <- 3.9
         inp
       },
       check = function(nat, runSeed, args, info) {
         expectSame(nat$seed, bitWithSeed(runSeed, {
           for (g in 1:2) c(rchisq(1, 5), rchisq(1, 4), rnorm(1))
           bitCurrentSeed()
         }), info)
       }),
  plainCase(3, 3, 0, 46),
  list(name = "a unit with lambda = 0",
       G = 3, K = 2, T = 2, seed = 47, tweak = withLambda(c(1, 0, 0.5))),
  list(name = "nearly singular prior scale without replicates",
       G = 2, K = 3, T = 0, seed = 48,
       tweak = function(inp) {
         inp$priorScale <- nearlySingular(3)
         inp
       }),
  c(plainCase(3, 0, 2, 49), check = drawsNothing),
  c(plainCase(0, 2, 2, 50), check = leavesOutputAlone)
))

alphaCases <- function(seed0, shifted) list(
  plainCase(4, 1, 1, seed0 + 1),
  c(plainCase(6, 2, 2, seed0 + 2), check = spikeAndSlab),
  plainCase(3, 3, 3, seed0 + 3),
  plainCase(2, 4, 1, seed0 + 4),
  c(plainCase(6, 4, 3, seed0 + 5), check = spikeAndSlab),
  plainCase(4, 2, 0, seed0 + 6),
  plainCase(3, 2, 5, seed0 + 15),
  list(name = "log-odds above 500 (certain slab)",
       G = 3, K = 2, T = 3, seed = seed0 + 7,
       tweak = withResiduals(10, 1e-4, shifted), check = allSlab),
  list(name = "log-odds below -500 (certain spike)",
       G = 3, K = 2, T = 3, seed = seed0 + 8,
       tweak = withResiduals(0, 1e-200, shifted), check = allSpike),
  list(name = "prior slab probability 1",
       G = 3, K = 2, T = 2, seed = seed0 + 9,
       tweak = withSlabProb(1, 1), check = allSlab),
  list(name = "prior slab probability 0",
       G = 3, K = 2, T = 2, seed = seed0 + 10,
       tweak = withSlabProb(0), check = allSpike),
  list(name = "prior slab probability above 1 (NaN log-odds)",
       G = 3, K = 2, T = 2, seed = seed0 + 11,
       tweak = withSlabProb(2, 1), check = allSpike),
  list(name = "singular covariance with a zero column",
       G = 2, K = 2, T = 2, seed = seed0 + 12,
       tweak = withBlock(1, diag(c(1, 0)))),
  list(name = "nearly singular slab covariance",
       G = 3, K = 3, T = 2, seed = seed0 + 13,
       tweak = function(inp) {
         inp$SigmaAlpha <- nearlySingular(3)
         inp
       }),
  c(plainCase(0, 2, 2, seed0 + 14), check = leavesOutputAlone)
)

runCases("conditionalALLAlfa", alphaCases(60, shifted = FALSE))
runCases("conditionalNPAlfa", alphaCases(80, shifted = TRUE))

# The two adjacent doubles lo < hi between which f turns from FALSE to TRUE,
# found by bisection from a bracket around `start` (f increasing).
knifeEdge <- function(f, start) {
  width <- 1e-9
  repeat {
    lo <- start * (1 - width)
    hi <- start * (1 + width)
    if (!f(lo) && f(hi)) break
    width <- width * 10
  }
  repeat {
    mid <- lo + (hi - lo) / 2
    if (mid == lo || mid == hi) return(c(lo, hi))
    if (f(mid)) hi <- mid else lo <- mid
  }
}

# A unit's densities reach its output only through the comparison of its
# slab probability with its uniform.  Placing the prior weight on the two
# adjacent doubles where the reference's decision turns makes the decision
# hang on the last bits of the computation, which the two tables of units
# below expose in two ways.  With a log-density difference L1 - L0 well
# above the log-odds (and a uniform below 1/4, so that the slab probability
# is steep in the log-odds), the log-odds move in steps of one unit in the
# last place of L1 - L0, and a difference of one such unit in either density
# sum moves the turning point.  Without replicates (T = 0) the densities are
# absent and the log-odds move by about one unit in their last place per
# weight step, which exposes the rounding of the log-odds and logistic step.

# The known mean of the single unit of `inp`.
knownMean <- function(routine, inp) {
  inp$beta[1, ] + if (routine == "conditionalNPAlfa") inp$shift[1, ] else 0
}

unitEvidence <- function(routine, inp) {
  K <- inp$K
  resid <- matrix(0, K, inp$T)
  for (t in seq_len(inp$T))
    resid[, t] <- inp$Y1[1, inp$offsets + t] - knownMean(routine, inp)
  refSlabEvidence(resid, inp$S, inp$lambda, inp$SigmaAlpha)
}

# The same unit with every covariance multiplied by `scale` and the
# residuals by its square root: the same evidence in exact arithmetic, but
# with log-determinants that dominate the densities when `scale` is far from
# 1, so that their last bits reach the decision.
rescaleUnit <- function(routine, inp, scale) {
  known <- knownMean(routine, inp)
  for (t in seq_len(inp$T)) {
    cols <- inp$offsets + t
    inp$Y1[1, cols] <- known + (inp$Y1[1, cols] - known) * sqrt(scale)
  }
  inp$S <- inp$S * scale
  inp$SigmaAlpha <- inp$SigmaAlpha * scale
  inp
}

# Units (G = 1, T = 3) whose evidence for the slab is clear but not
# overwhelming, two for each K, each at three scales; then two units without
# replicates.
knifeUnits <- function(routine) {
  units <- list()
  for (K in 1:4) {
    found <- 0L
    for (seed in 100L * K + 0:60) {
      inp <- bitInputs(1, K, 3, seed)
      ev <- unitEvidence(routine, inp)
      D <- ev[["L1"]] - ev[["L0"]]
      if (D < 10 || D > 200) next
      units[[length(units) + 1L]] <- list(K = K, seed = seed, scale = 1,
                                          inp = inp, ev = ev)
      for (scale in c(1e-20, 3e15)) {
        scaled <- rescaleUnit(routine, inp, scale)
        units[[length(units) + 1L]] <- list(
          K = K, seed = seed, scale = scale, inp = scaled,
          ev = unitEvidence(routine, scaled))
      }
      found <- found + 1L
      if (found == 2L) break
    }
  }
  for (K in 1:2) {
    units[[length(units) + 1L]] <- list(
      K = K, seed = 140L + K, scale = 1, inp = bitInputs(1, K, 0, 140L + K),
      ev = c(L1 = 0, L0 = 0))
  }
  units
}

# Run seeds whose first uniform is small: three for the units with
# replicates, ten for those without.
knifeRunSeeds <- Filter(function(s) bitWithSeed(s, runif(1)) < 0.25, 1:100)[1:10]

unitRunSeeds <- function(unit) {
  if (unit$inp$T > 0L) knifeRunSeeds[1:3] else knifeRunSeeds
}

# The two weights around the unit's turning point for the uniform of runSeed.
knifeWeights <- function(unit, runSeed) {
  u <- bitWithSeed(runSeed, runif(1))
  L1 <- unit$ev[["L1"]]
  L0 <- unit$ev[["L0"]]
  prob <- unit$inp$slabProb
  slab <- function(w) refSlabProbability(L1, L0, prob, w) > u
  start <- 1 / (1 + exp((L1 - L0) - log(u / (1 - u)))) / prob
  knifeEdge(slab, start)
}

for (routine in c("conditionalALLAlfa", "conditionalNPAlfa")) {
  test_that(paste(routine, "turns from spike to slab where the reference does"), {
    for (unit in knifeUnits(routine)) {
      info <- sprintf("%s - K = %d, T = %d, seed %d, scale %g", routine,
                      unit$K, unit$inp$T, unit$seed, unit$scale)
      runSeeds <- unitRunSeeds(unit)
      # Slab or spike for each run seed, weight below and at the turning point.
      decisions <- matrix(NA, length(runSeeds), 2L,
                          dimnames = list(runSeeds, c("below", "at")))
      for (i in seq_along(runSeeds)) {
        edge <- knifeWeights(unit, runSeeds[i])
        for (side in 1:2) {
          inp <- unit$inp
          inp$slabWeight <- edge[side]
          args <- bitArgs(routine, inp)
          nat <- bitRunNative(routine, args, runSeeds[i])
          decisions[i, side] <- slabRows(nat, args)
          # The whole output, drawn vector included, once per unit.
          if (i == 1L && unit$scale == 1) {
            ref <- bitRunReference(routine, args, runSeeds[i])
            expectSame(list(bitHex(nat$output), nat$seed),
                       list(bitHex(ref$output), ref$seed), info)
          }
        }
      }
      expected <- decisions
      expected[, "below"] <- FALSE
      expected[, "at"] <- TRUE
      expectSame(decisions, expected, info)
    }
  })
}

test_that("conditionalNPAlfa with a zero shift is conditionalALLAlfa", {
  inp <- bitInputs(5, 3, 2, 99)
  inp$shift[] <- 0
  all <- bitRunNative("conditionalALLAlfa", bitArgs("conditionalALLAlfa", inp), 7)
  np <- bitRunNative("conditionalNPAlfa", bitArgs("conditionalNPAlfa", inp), 7)
  expectSame(bitHex(np$output), bitHex(all$output))
  expectSame(np$seed, all$seed)
})

# ---------------------------------------------------------------------------
# Stored results (fixtures/bit-cases.dcf: larger cases of every routine,
# written by tools/make-bit-fixture.R; fixtures/bit-bench-cases.dcf: the
# benchmark's cells, helper-bench-cases.R, written by
# tools/make-bench-fixture.R; both after checking them against the
# reference).  They hold the compiled draws to results made on one platform
# and are skipped on any other: R's variates and the C library's exp and log
# decide the last bits, and the comparisons with the reference above hold the
# routines everywhere.

test_that("hex text keeps every double, signed zeros and non-finite values", {
  x <- c(1.5, -0, 0, NaN, Inf, -Inf, NA, 5e-324, .Machine$double.xmax, 0.1)
  back <- bitParseHex(bitHex(x))
  expect_true(identical(back, x))
  expectSame(bitHex(back), bitHex(x))
  expectSame(1 / back[2:3], c(-Inf, Inf))
  expect_false(bitSame(0, -0))
})

test_that("stored results name their platform and round-trip through the format", {
  rec <- list(case = "a case", kind = "routine", name = "conditionalBeta",
              data = "reference", G = 2L, K = 1L, T = 1L, variant = NA_character_,
              inputSeed = 3L, sweeps = NA_integer_, runSeed = 4L, checkedUnits = 2L,
              inputs = bitDigest(list(1:3)), inputCheck = bitHex(0.5),
              blocks = list(output = bitSummary(c(-0, 1.5, NaN, 2, 3))),
              seed = bitSummary(c(1L, -2L, 3L), 0L))
  path <- tempfile(fileext = ".dcf")
  on.exit(unlink(path))
  bitWriteFixture(list(rec, rec), path)
  back <- bitReadFixture(path)
  expectSame(back$platform, bitPlatform())
  expectSame(back$records, list(rec, rec))
  expectSame(bitMatchesSummary(c(-0, 1.5, NaN, 2, 3), rec$blocks$output), TRUE)
  expectSame(bitMatchesSummary(c(0, 1.5, NaN, 2, 3), rec$blocks$output), FALSE)
})

# A record run again: what its case starts from, the blocks it draws and the
# generator state afterwards, against what was stored.  `d` is the data set
# of a record on the benchmark's data.
expectStoredRecord <- function(rec, d = NULL) {
  info <- rec$case
  if (rec$data == "reference") {
    args <- bitArgs(rec$name, bitInputs(rec$G, rec$K, rec$T, rec$inputSeed))
    expectSame(bitInputCheck(args), rec$inputCheck, info)
    inputs <- bitDigest(args[-length(args)])
    nat <- bitRunNative(rec$name, args, rec$runSeed)
    res <- list(blocks = list(output = nat$output), seed = nat$seed,
                inputsKept = nat$inputsKept)
  } else {
    inputs <- benchInputsDigest(rec$kind, d)
    res <- benchRunCase(rec, d)
  }
  expectSame(inputs, rec$inputs,
             paste(info, "- not the data or start the results were made from"))
  expectSame(names(res$blocks), names(rec$blocks), info)
  for (b in names(rec$blocks)) {
    stored <- rec$blocks[[b]]
    expectSame(bitSummary(res$blocks[[b]], length(stored) - 1L), stored,
               paste(info, "-", b))
  }
  expectSame(bitSummary(res$seed, length(rec$seed) - 1L), rec$seed,
             paste(info, "- generator state"))
  expectSame(res$inputsKept, TRUE, info)
}

benchDataKey <- function(rec) paste(rec$G, rec$K, rec$T, rec$variant)

# Records on the benchmark's data, each data set generated once.
expectStoredBenchRecords <- function(records) {
  keys <- vapply(records, benchDataKey, "")
  for (key in unique(keys)) {
    group <- records[keys == key]
    first <- group[[1L]]
    d <- benchCaseData(first$G, first$K, first$T, first$variant)
    for (rec in group) expectStoredRecord(rec, d)
  }
}

stored <- bitReadFixture(bitFixturePath("bit-cases"))
for (routine in names(refSamplers)) {
  test_that(paste(routine, "reproduces its stored results"), {
    bitSkipOnOtherPlatform(stored$platform)
    records <- Filter(function(r) r$name == routine, stored$records)
    expect_true(length(records) > 0)
    for (rec in records) expectStoredRecord(rec)
  })
}

# The benchmark's cells: every case runs at the benchmark's G = 2000, so
# that work on the compiled code for speed is held to exactly the data the
# benchmark times; the whole table takes a few seconds, most of it at K = 16.
storedBench <- bitReadFixture(bitFixturePath("bit-bench-cases"))

test_that("the routines reproduce their stored results on the benchmark's data", {
  bitSkipOnOtherPlatform(storedBench$platform)
  records <- Filter(function(r) r$kind == "routine", storedBench$records)
  expectSame(sort(unique(vapply(records, `[[`, "", "name"))),
             sort(names(refSamplers)))
  expectStoredBenchRecords(records)
})

for (variant in c("effect", "shift")) {
  test_that(paste(variant, "sweeps reproduce their stored results on the benchmark's data"), {
    bitSkipOnOtherPlatform(storedBench$platform)
    records <- Filter(function(r) r$kind == "sweep" && r$name == variant,
                      storedBench$records)
    expect_true(length(records) > 0)
    expectStoredBenchRecords(records)
  })
}
