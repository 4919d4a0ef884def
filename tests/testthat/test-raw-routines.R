# The seven samplers called through .C with hand-built arguments: the
# calling contract, the random stream each one consumes, and the structure
# of their full conditionals.

test_that("exactly the seven samplers are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("Ostrabin")
  counts <- vapply(routines$.C, function(r) r$numParameters, 0L)
  expect_setequal(names(counts), samplerNames)
  expect_identical(counts[samplerNames],
                   c(conditionalNPAlfa0 = 10L, conditionalBeta = 10L,
                     conditionalSg = 12L, conditionalALLAlfa = 12L,
                     conditionalNPAlfa = 13L, conditionalALLAlfaJoint = 12L,
                     conditionalNPAlfaJoint = 13L))
  # Beside them only the chain engine's .Call entry points (three that run
  # a chain, its list of blocks, two that summarise its state and sums, the check that the
  # worker threads start and its test limit, and the switch of the wide
  # kernels), the checkpoint files' four (hashes, the writer and the
  # sparse layout) and the counter-based streams' variates for tests.
  calls <- vapply(routines$.Call, function(r) r$numParameters, 0L)
  expect_identical(calls[sort(names(calls))],
                   c(ostrabinBlock = 3L, ostrabinBlocks = 0L,
                     ostrabinCommit = 2L,
                     ostrabinCovarianceMeans = 4L,
                     ostrabinDrawSigmaAlpha = 3L, ostrabinDrawSlabProb = 4L,
                     ostrabinFileHash = 2L,
                     ostrabinHash = 1L, ostrabinLimitThreadStarts = 1L,
                     ostrabinSlabEffects = 3L, ostrabinSparse = 1L,
                     ostrabinStartThreads = 1L,
                     ostrabinStopThreadPool = 1L, ostrabinStreamVariates = 8L,
                     ostrabinSweeps = 4L,
                     ostrabinThreadPool = 0L,
                     ostrabinWideKernels = 1L, ostrabinWriteFile = 2L))
  for (kind in c(".Fortran", ".External"))
    expect_length(routines[[kind]], 0L)
})

test_that("R refuses arguments of the wrong storage mode", {
  fx <- makeUnits(2, 2, 2)
  for (routine in samplerNames) {
    args <- routineArgs(routine, fx)
    wrongCount <- args
    wrongCount$G <- as.double(args$G)
    expect_error(callRoutine(routine, wrongCount), "wrong type for argument 1",
                 label = routine)
    wrongScale <- args
    wrongScale$lambda <- c(1L, 2L)
    expect_error(callRoutine(routine, wrongScale), "wrong type for argument 5",
                 label = routine)
  }
})

test_that("G = 0 writes nothing and never touches the generator", {
  fx <- makeUnits(0, 2, 2)
  for (routine in samplerNames) {
    set.seed(3)
    before <- .Random.seed
    res <- callRoutine(routine, routineArgs(routine, fx, out = c(-1, -2, -3)))
    expect_identical(res$out, c(-1, -2, -3), label = routine)
    expect_identical(.Random.seed, before, label = routine)
  }
  # Without a stored state, opening a bracket would create one.
  saved <- .Random.seed
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  for (routine in samplerNames) {
    rm(".Random.seed", envir = globalenv())
    callRoutine(routine, routineArgs(routine, fx))
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                 label = routine)
    assign(".Random.seed", saved, envir = globalenv())
  }
})

test_that("K = 0 draws nothing", {
  fx <- makeUnits(3, 0, 2)
  sentinel <- c(-1, -2, -3)
  cases <- list(
    # The alpha samplers return at once: even a too-long output stays as it is.
    list(routine = "conditionalALLAlfa", out = sentinel, expected = sentinel),
    list(routine = "conditionalNPAlfa", out = sentinel, expected = sentinel),
    list(routine = "conditionalALLAlfaJoint", out = sentinel, expected = sentinel),
    list(routine = "conditionalNPAlfaJoint", out = sentinel, expected = sentinel),
    list(routine = "conditionalBeta", out = double(0), expected = double(0)),
    list(routine = "conditionalSg", out = double(0), expected = double(0)),
    # An empty unit has zero precision: the mean is NaN, and rnorm gives NaN
    # without taking a variate.
    list(routine = "conditionalNPAlfa0", out = double(3), expected = rep(NaN, 3))
  )
  expect_setequal(vapply(cases, `[[`, "", "routine"), samplerNames)
  for (case in cases) {
    set.seed(5)
    before <- .Random.seed
    res <- callRoutine(case$routine, routineArgs(case$routine, fx, out = case$out))
    expect_identical(res$out, case$expected, label = case$routine)
    expect_identical(.Random.seed, before, label = case$routine)
  }
})

test_that("T = 0 leaves conditionalNPAlfa0 with a NaN per unit and no draw", {
  fx <- makeUnits(3, 2, 0)
  set.seed(5)
  before <- .Random.seed
  expect_identical(callRoutine("conditionalNPAlfa0",
                               routineArgs("conditionalNPAlfa0", fx))$out,
                   rep(NaN, 3))
  expect_identical(.Random.seed, before)
})

test_that("no sampler modifies its inputs, and every output entry is written", {
  fx <- makeUnits(4, 3, 2)
  for (routine in samplerNames) {
    args <- routineArgs(routine, fx)
    set.seed(8)
    res <- callRoutine(routine, args)
    n <- length(args)
    expect_identical(res[-n], args[-n], label = routine)
    expect_false(any(res$out == -999), label = routine)
  }
})

test_that("each sampler takes exactly its variates from the stream", {
  fx <- makeUnits(6, 3, 2)
  G <- fx$G; K <- fx$K
  seed <- 21
  replay <- list(
    conditionalNPAlfa0 = function(out) rnorm(G),
    conditionalBeta = function(out) rnorm(G * K),
    conditionalSg = function(out) {
      df <- floor(fx$priorDf + 2 * fx$T)
      for (g in seq_len(G)) {
        for (i in seq_len(K) - 1L) rchisq(1, df - i)
        rnorm(K * (K - 1) / 2)
      }
    },
    conditionalALLAlfa = function(out) {
      slab <- rowSums(matrix(out, G, K) != 0) > 0
      for (g in seq_len(G)) {
        runif(1)
        if (slab[g]) rnorm(K)
      }
      slab
    }
  )
  for (routine in c("conditionalNPAlfa", "conditionalALLAlfaJoint",
                    "conditionalNPAlfaJoint"))
    replay[[routine]] <- replay$conditionalALLAlfa
  expect_setequal(names(replay), samplerNames)
  for (routine in samplerNames) {
    out <- drawFrom(routine, fx, seed)
    after <- .Random.seed
    set.seed(seed)
    slab <- replay[[routine]](out)
    expect_identical(after, .Random.seed, label = routine)
    # Both branches of the spike-and-slab step are exercised.
    if (is.logical(slab)) expect_true(any(slab) && !all(slab), label = routine)
  }
})

test_that("draws equal their closed-form full conditionals on the replayed variates", {
  sparse <- makeUnits(8, 2, 3, seed = 4)
  noData <- makeUnits(4, 2, 0, seed = 5)
  zeroScale <- makeUnits(3, 2, 2, seed = 6)
  zeroScale$lambda[2] <- 0
  truncated <- makeUnits(3, 2, 1, seed = 7)
  truncated$priorDf <- 3.9
  cases <- list(
    list(routine = "conditionalNPAlfa0", fx = makeUnits(5, 3, 2)),
    list(routine = "conditionalNPAlfa0", fx = makeUnits(4, 1, 1)),
    list(routine = "conditionalBeta", fx = makeUnits(5, 3, 2)),
    list(routine = "conditionalBeta", fx = makeUnits(4, 1, 3)),
    list(routine = "conditionalSg", fx = makeUnits(5, 3, 2)),
    list(routine = "conditionalSg", fx = makeUnits(4, 1, 2)),
    # No replicates: S_g comes from the prior alone, df = floor(priorDf).
    list(routine = "conditionalSg", fx = noData),
    # lambda_g = 0 drops unit 2's data from the scale, not from df.
    list(routine = "conditionalSg", fx = zeroScale),
    # priorDf + 2T = 5.9 is truncated to 5 degrees of freedom.
    list(routine = "conditionalSg", fx = truncated),
    list(routine = "conditionalALLAlfa", fx = makeUnits(6, 3, 2)),
    list(routine = "conditionalALLAlfa", fx = sparse),
    list(routine = "conditionalNPAlfa", fx = makeUnits(6, 3, 2)),
    list(routine = "conditionalNPAlfa", fx = sparse),
    # No replicates: q equals the prior slab probability, the slab is the prior.
    list(routine = "conditionalALLAlfa", fx = noData),
    list(routine = "conditionalNPAlfa", fx = noData),
    # Scored through the replicates' mean; without replicates as above.
    list(routine = "conditionalALLAlfaJoint", fx = makeUnits(6, 3, 2)),
    list(routine = "conditionalALLAlfaJoint", fx = sparse),
    list(routine = "conditionalNPAlfaJoint", fx = makeUnits(6, 3, 2)),
    list(routine = "conditionalNPAlfaJoint", fx = sparse),
    list(routine = "conditionalALLAlfaJoint", fx = noData),
    list(routine = "conditionalNPAlfaJoint", fx = noData)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    label <- sprintf("case %d (%s)", i, case$routine)
    out <- drawFrom(case$routine, case$fx, 30 + i)
    after <- .Random.seed
    expected <- replayDraws(case$routine, case$fx, 30 + i)
    expect_equal(out, expected$out, tolerance = 1e-9, label = label)
    expect_identical(after, expected$seed, label = label)
  }
  # The truncation is visible: 6 degrees of freedom give other draws.
  out <- drawFrom("conditionalSg", truncated, 1)
  expect_false(isTRUE(all.equal(out, replayDraws("conditionalSg", truncated, 1,
                                                 df = 6)$out)))
})

test_that("small conditionalNPAlfa0 cases have exact moments", {
  cases <- list(
    # S = 4, lambda = 1, y = 3, beta + alpha = 1.5: mean 1.5, sd 2.
    list(S = 4, lambda = 1, Y1 = 3, beta = 1, alpha = 0.5, mean = 1.5, sd = 2),
    # S = 2I, lambda = 2: P = I; residual (2, 2), mean 2, sd sqrt(0.5).
    list(S = 2 * diag(2), lambda = 2, Y1 = matrix(c(3, 5), 1),
         beta = matrix(c(1, 1), 1), alpha = matrix(c(0, 2), 1),
         mean = 2, sd = sqrt(0.5))
  )
  for (case in cases) {
    K <- length(case$beta)
    args <- list(G = 1L, K = K, T = 1L, offsets = seq_len(K) - 1L,
                 lambda = case$lambda, Y1 = case$Y1, beta = case$beta,
                 alpha = case$alpha, S = case$S, out = 0)
    set.seed(2)
    z <- rnorm(1)
    set.seed(2)
    expect_identical(callRoutine("conditionalNPAlfa0", args)$out,
                     case$mean + case$sd * z)
  }

  # S_g = sigma^2 I: the mean of all K*T residuals, sd sigma / sqrt(lambda T K).
  fx <- makeUnits(1, 3, 4)
  fx$S <- 2.5 * diag(3)
  set.seed(9)
  z <- rnorm(1)
  residuals <- replicateMatrix(fx$Y1, 1, fx$offsets, fx$T) - (fx$beta[1, ] + fx$alpha[1, ])
  expect_equal(drawFrom("conditionalNPAlfa0", fx, 9),
               mean(residuals) + sqrt(2.5 / (fx$lambda * 4 * 3)) * z,
               tolerance = 1e-12)
})

test_that("conditionalBeta with one replicate pair y0 = y1 = y is N(y, S/(2 lambda))", {
  fx <- makeUnits(3, 3, 1)
  fx$alpha[] <- 0
  fx$Y1 <- fx$Y0
  draws <- matrix(drawFrom("conditionalBeta", fx, 12), 3)
  set.seed(12)
  for (g in 1:3) {
    U <- chol(unitBlock(fx$S, g, 3) / (2 * fx$lambda[g]))
    expect_equal(draws[g, ], fx$Y0[g, fx$offsets + 1] + drop(crossprod(U, rnorm(3))),
                 tolerance = 1e-12)
  }
})

test_that("doubling lambda halves the beta covariance and keeps the mean", {
  fx <- makeUnits(5, 3, 2)
  twice <- fx
  twice$lambda <- 2 * fx$lambda
  mu <- t(vapply(1:5, function(g) betaPosterior(fx, g)$mean, double(3)))
  once <- matrix(drawFrom("conditionalBeta", fx, 13), 5)
  doubled <- matrix(drawFrom("conditionalBeta", twice, 13), 5)
  expect_equal(doubled - mu, (once - mu) / sqrt(2), tolerance = 1e-10)
})

test_that("the full conditionals depend on the inputs only as the model says", {
  fx <- makeUnits(5, 3, 2)
  d <- c(0.7, -1.1, 2.3)
  onAll <- function(Y) {
    for (g in seq_len(fx$G)) Y <- shiftReplicates(Y, g, fx$offsets, fx$T, d)
    Y
  }
  addRows <- function(M) sweep(M, 2, d, "+")
  cases <- list(
    list(routine = "conditionalNPAlfa0", exact = TRUE,
         change = function(f) within(f, { beta <- fx$alpha; alpha <- fx$beta })),
    list(routine = "conditionalNPAlfa0", exact = FALSE,
         change = function(f) within(f, { Y1 <- onAll(Y1); beta <- addRows(beta) })),
    list(routine = "conditionalBeta", exact = FALSE,
         change = function(f) within(f, { Y1 <- onAll(Y1); alpha <- addRows(alpha) })),
    list(routine = "conditionalSg", exact = FALSE,
         change = function(f) within(f, {
           Y0 <- onAll(Y0); Y1 <- onAll(Y1); beta <- addRows(beta) })),
    list(routine = "conditionalALLAlfa", exact = FALSE,
         change = function(f) within(f, { Y1 <- onAll(Y1); beta <- addRows(beta) })),
    list(routine = "conditionalNPAlfa", exact = FALSE,
         change = function(f) within(f, { Y1 <- onAll(Y1); shift <- addRows(shift) })),
    # Only beta + shift matters, and a zero shift is conditionalALLAlfa.
    list(routine = "conditionalNPAlfa", exact = TRUE,
         change = function(f) within(f, { beta <- fx$shift; shift <- fx$beta }))
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    label <- sprintf("case %d (%s)", i, case$routine)
    base <- drawFrom(case$routine, fx, 40 + i)
    changed <- drawFrom(case$routine, case$change(fx), 40 + i)
    if (case$exact) expect_identical(changed, base, label = label)
    else expect_equal(changed, base, tolerance = 1e-10, label = label)
  }

  noShift <- within(fx, shift[] <- 0)
  expect_identical(drawFrom("conditionalNPAlfa", noShift, 50),
                   drawFrom("conditionalALLAlfa", fx, 50))
  summed <- within(fx, beta <- beta + shift)
  expect_identical(drawFrom("conditionalNPAlfa", fx, 51),
                   drawFrom("conditionalALLAlfa", summed, 51))
})

test_that("each unit reads only its own rows and its own block of S", {
  # Large residuals put every unit in the slab, so a change to one unit
  # cannot move the stream position of the others.
  fx <- makeUnits(4, 3, 2, seed = 2)
  fx$Y1 <- fx$Y1 + 40
  j <- 2L
  rowsOf <- function(routine, out) {
    if (routine == "conditionalSg") {
      keep <- setdiff(seq_len(fx$G * fx$K), (j - 1L) * fx$K + seq_len(fx$K))
      return(matrix(out, ncol = fx$K)[keep, ])
    }
    matrix(out, fx$G)[-j, ]
  }
  other <- within(fx, {
    lambda[j] <- 1.3 * lambda[j]
    Y0[j, ] <- Y0[j, ] + 0.5
    Y1[j, ] <- Y1[j, ] - 0.5
    beta[j, ] <- beta[j, ] + 0.2
    alpha[j, ] <- alpha[j, ] - 0.2
    shift[j, ] <- shift[j, ] + 0.1
    S[(j - 1L) * K + seq_len(K), ] <- 1.7 * S[(j - 1L) * K + seq_len(K), ]
    slabWeight[j] <- 0.5 * slabWeight[j]
  })
  for (routine in samplerNames) {
    base <- drawFrom(routine, fx, 60)
    changed <- drawFrom(routine, other, 60)
    expect_identical(rowsOf(routine, changed), rowsOf(routine, base), label = routine)
    expect_false(identical(changed, base), label = routine)
  }
})

test_that("the clamped log-odds and the prior probability decide the alpha step", {
  G <- 40L
  strong <- makeUnits(G, 3, 2, seed = 3)
  strong$Y1 <- strong$Y1 + 100   # z in the thousands: exp(z) alone overflows
  strong$slabProb <- 1e-3
  null <- makeUnits(G, 3, 2, seed = 3)
  null$Y1[] <- 0; null$beta[] <- 0; null$shift[] <- 0
  null$slabWeight[] <- 1
  null$slabProb <- 1e-250       # z below -500
  certain <- makeUnits(G, 3, 2, seed = 3)
  certain$slabWeight[] <- 1
  certain$slabProb <- 1
  never <- within(certain, slabProb <- 0)
  cases <- list(
    list(fx = strong, slab = TRUE),
    list(fx = null, slab = FALSE),
    list(fx = certain, slab = TRUE),
    list(fx = never, slab = FALSE)
  )
  for (routine in c("conditionalALLAlfa", "conditionalNPAlfa",
                    "conditionalALLAlfaJoint", "conditionalNPAlfaJoint")) {
    shifted <- grepl("NPAlfa", routine)
    joint <- grepl("Joint$", routine)
    expect_gt(slabPosterior(strong, 1, shifted, joint)$z, 1000)
    expect_lt(slabPosterior(null, 1, shifted, joint)$z, -500)
    for (i in seq_along(cases)) {
      case <- cases[[i]]
      label <- sprintf("case %d (%s)", i, routine)
      out <- drawFrom(routine, case$fx, 70 + i)
      after <- .Random.seed
      if (case$slab) {
        expect_true(all(out != 0), label = label)
        expected <- replayDraws(routine, case$fx, 70 + i, slab = rep(TRUE, G))
        expect_equal(out, expected$out, tolerance = 1e-9, label = label)
        expect_identical(after, expected$seed, label = label)
      } else {
        expect_identical(out, double(G * 3), label = label)
        set.seed(70 + i)
        runif(G)
        expect_identical(after, .Random.seed, label = label)
      }
    }
  }
})

test_that("conditionalSg's degrees of freedom saturate beyond an int", {
  fx <- makeUnits(2, 2, 2)
  run <- function(df, seed = 4) {
    fx$priorDf <- df
    set.seed(seed)
    callRoutine("conditionalSg", routineArgs("conditionalSg", fx), NAOK = TRUE)$out
  }
  # Above the range of an int: the draws of INT_MAX degrees of freedom, S_g
  # of order 1 / df.
  huge <- run(1e300)
  expect_identical(huge, run(.Machine$integer.max - 2 * fx$T))
  expect_true(all(is.finite(huge)) && max(abs(huge)) < 1e-6)
  # Below it, and NaN: NaN draws, as for any degrees of freedom below K.
  for (df in c(-1e300, NaN)) expect_true(all(is.nan(run(df))), label = format(df))
})
