# The jointly scored spike-and-slab samplers conditionalALLAlfaJoint and
# conditionalNPAlfaJoint: bit-for-bit agreement with the plain-R reference,
# their relations to each other and to the per-replicate samplers, the slab
# probability of the model in which the T replicates of a unit share one
# alpha_g (closed form for K = 1, numerical integration for K = 2), and the
# variates they take from the stream.

jointRoutines <- c("conditionalALLAlfaJoint", "conditionalNPAlfaJoint")

# The per-replicate sampler with the same arguments.
perReplicate <- function(routine) sub("Joint$", "", routine)

# The units of an output that took the slab (a spike row is exact zeros).
slabUnits <- function(output, G, K) rowSums(matrix(output, G, K) != 0) > 0

# ---------------------------------------------------------------------------
# Compiled against the reference

# Tweaks of generated inputs that reach the routines' non-finite paths.
jointTweaks <- list(
  `NaN in Y1` = function(inp) {
    inp$Y1[1, 2] <- NaN
    inp
  },
  `Inf and -Inf in Y1` = function(inp) {
    inp$Y1[2, 1] <- Inf
    inp$Y1[3, ncol(inp$Y1)] <- -Inf
    inp
  },
  `a zero S_g` = function(inp) bitSetBlock(inp, 2, matrix(0, inp$K, inp$K)),
  `a singular S_g` = function(inp) {
    v <- seq_len(inp$K)
    bitSetBlock(inp, 1, outer(v, v))
  },
  `lambda_g = 0` = function(inp) {
    inp$lambda[3] <- 0
    inp
  },
  `prior slab probability 0` = function(inp) {
    inp$slabProb <- 0
    inp
  },
  `prior slab probability 1` = function(inp) {
    inp$slabProb <- 1
    inp$slabWeight[] <- 1
    inp
  }
)

jointCases <- local({
  cases <- list()
  add <- function(G, K, T, name = sprintf("G = %d, K = %d, T = %d", G, K, T),
                  tweak = NULL) {
    cases[[length(cases) + 1L]] <<- list(name = name, G = G, K = K, T = T,
                                         seed = 500L + length(cases),
                                         tweak = tweak)
  }
  for (K in 1:8) for (T in c(0L, 1L, 2L, 3L, 6L, 12L)) add(3L, K, T)
  for (T in c(0L, 1L, 3L, 12L)) add(2L, 16L, T)
  for (K in c(2L, 5L, 16L)) add(1L, K, 3L)
  for (K in c(1L, 4L)) add(0L, K, 2L)
  for (name in names(jointTweaks)) add(4L, 3L, 3L, name, jointTweaks[[name]])
  cases
})

test_that("the joint samplers match the reference bit for bit", {
  for (case in jointCases) {
    inp <- bitInputs(case$G, case$K, case$T, case$seed)
    if (!is.null(case$tweak)) inp <- case$tweak(inp)
    for (routine in jointRoutines) {
      args <- bitArgs(routine, inp)
      nat <- bitRunNative(routine, args, case$seed)
      ref <- bitRunReference(routine, args, case$seed)
      expect_identical(list(output = bitHex(nat$output), seed = nat$seed,
                            inputsKept = nat$inputsKept),
                       list(output = bitHex(ref$output), seed = ref$seed,
                            inputsKept = TRUE),
                       info = paste(routine, "-", case$name))
    }
  }
})

test_that("the extreme prior slab probabilities decide every unit", {
  inp <- bitInputs(6, 3, 3, 77)
  for (routine in jointRoutines) {
    never <- bitRunNative(routine, bitArgs(routine, jointTweaks$`prior slab probability 0`(inp)), 78)
    expect_identical(bitHex(never$output), bitHex(double(18)), info = routine)
    always <- bitRunNative(routine, bitArgs(routine, jointTweaks$`prior slab probability 1`(inp)), 78)
    expect_true(all(always$output != 0), info = routine)
  }
})

test_that("the joint samplers relate to each other and to the per-replicate ones", {
  for (dims in list(c(5, 3, 2), c(4, 1, 6), c(3, 6, 12), c(6, 2, 0), c(6, 4, 1))) {
    inp <- bitInputs(dims[1], dims[2], dims[3], 600 + dims[3])
    info <- paste(dims, collapse = " x ")
    # A zero shift is the plain sampler.
    zero <- inp
    zero$shift[] <- 0
    np <- bitRunNative("conditionalNPAlfaJoint", bitArgs("conditionalNPAlfaJoint", zero), 9)
    plain <- bitRunNative("conditionalALLAlfaJoint", bitArgs("conditionalALLAlfaJoint", zero), 9)
    expect_identical(list(bitHex(np$output), np$seed),
                     list(bitHex(plain$output), plain$seed), info = info)
    # With one replicate the mean is that replicate, and without replicates
    # neither scoring has evidence: the same operations as per replicate.
    if (dims[3] <= 1) {
      for (routine in jointRoutines) {
        joint <- bitRunNative(routine, bitArgs(routine, inp), 10)
        single <- bitRunNative(perReplicate(routine),
                               bitArgs(perReplicate(routine), inp), 10)
        expect_identical(list(bitHex(joint$output), joint$seed),
                         list(bitHex(single$output), single$seed),
                         info = paste(routine, info))
      }
    }
  }
})

# ---------------------------------------------------------------------------
# The slab probability of one alpha_g shared by the T replicates

# A single unit's arguments, repeated over G units: residuals r (K x T) around
# the known mean beta (for the shifted sampler split into beta - 0.25 and a
# shift of 0.25), covariances S and SigmaAlpha, scale lambda and prior slab
# probability slabProb * weight.
unitInputs <- function(routine, u, G = 1L) {
  K <- nrow(u$SigmaAlpha)
  T <- ncol(u$r)
  offsets <- as.integer(rev(seq_len(K) - 1L) * T)
  y <- numeric(K * T)
  for (t in seq_len(T)) y[offsets + t] <- u$beta + u$r[, t]
  rows <- function(v) matrix(v, G, length(v), byrow = TRUE)
  split <- if (routine == "conditionalNPAlfaJoint") 0.25 else 0
  list(G = as.integer(G), K = K, T = T, offsets = offsets,
       lambda = rep(u$lambda, G), Y1 = rows(y),
       beta = rows(u$beta - split), shift = rows(rep(split, K)),
       S = bitStack(rep(list(u$S), G), K), SigmaAlpha = u$SigmaAlpha,
       slabWeight = rep(u$weight, G), slabProb = u$slabProb)
}

# G copies of the unit through one call: the slab indicators and the draws.
drawUnits <- function(routine, u, G, seed) {
  inp <- unitInputs(routine, u, G)
  out <- bitRunNative(routine, bitArgs(routine, inp), seed)$output
  list(slab = slabUnits(out, G, inp$K), draws = matrix(out, G, inp$K))
}

# |observed - expected| within 4.5 standard errors.
expectWithin <- function(observed, expected, se, label) {
  expect_lt(abs(observed - expected), 4.5 * se, label = label)
}

test_that("K = 1: the slab frequency and the slab draws follow the closed forms", {
  skipIfSanitized()
  G <- 20000L
  units <- list(
    list(r = matrix(1.2, 1), lambda = 0.8, S = 1.5, SA = 2, weight = 0.8),
    list(r = matrix(c(0.9, 0.3, 1.2), 1), lambda = 0.8, S = 1.5, SA = 2,
         weight = 0.5),
    list(r = matrix(c(0.5, -0.2, 0.8, 0.1, 0.4, 0.6, -0.1, 0.3, 0.2, 0.5,
                      0.7, 0.0), 1), lambda = 2.5, S = 3, SA = 0.5,
         weight = 0.9),
    # No replicates: the prior slab probability and the slab prior.
    list(r = matrix(0, 1, 0), lambda = 1.1, S = 0.7, SA = 1.8, weight = 0.7)
  )
  for (i in seq_along(units)) {
    u <- units[[i]]
    T <- ncol(u$r)
    p <- 0.6 * u$weight
    z <- qlogis(p)
    if (T > 0) {
      rbar <- mean(u$r)
      v0 <- u$S / (u$lambda * T)
      z <- z + dnorm(rbar, 0, sqrt(u$SA + v0), log = TRUE) -
        dnorm(rbar, 0, sqrt(v0), log = TRUE)
    }
    q <- plogis(z)
    C <- 1 / (1 / u$SA + T * u$lambda / u$S)
    mu <- C * u$lambda * sum(u$r) / u$S
    unit <- list(r = u$r, beta = 0.3, lambda = u$lambda, S = matrix(u$S),
                 SigmaAlpha = matrix(u$SA), weight = u$weight, slabProb = 0.6)
    # Both outcomes are frequent, so the frequency says something.
    expect_true(q > 0.15 && q < 0.85, label = sprintf("unit %d", i))
    for (routine in jointRoutines) {
      label <- sprintf("%s, unit %d", routine, i)
      res <- drawUnits(routine, unit, G, 40 + i)
      expectWithin(mean(res$slab), q, sqrt(q * (1 - q) / G), label)
      x <- res$draws[res$slab, 1]
      n <- length(x)
      expectWithin(mean(x), mu, sqrt(C / n), paste(label, "mean"))
      expectWithin(var(x), C, C * sqrt(2 / (n - 1)), paste(label, "variance"))
    }
  }
})

# Two-coordinate units for the numerical integration.
k2Units <- list(
  list(r = cbind(c(1.4, -0.3), c(-0.4, -1.1), c(1.2, 0.1)),
       S = matrix(c(1, 0.4, 0.4, 0.8), 2), lambda = 1.3,
       SigmaAlpha = matrix(c(2, -0.5, -0.5, 1.5), 2), weight = 0.5),
  list(r = cbind(c(0.8, 0.9), c(0.1, 1.5)),
       S = matrix(c(0.6, -0.2, -0.2, 1.1), 2), lambda = 0.7,
       SigmaAlpha = matrix(c(1, 0.3, 0.3, 0.8), 2), weight = 0.8),
  list(r = rbind(c(0.2, -0.5, 0.6, 0.1, -0.2, 0.4),
                 c(0.5, 0.3, -0.1, 0.6, 0.2, 0.1)),
       S = matrix(c(2, 0.9, 0.9, 1.5), 2), lambda = 1.6,
       SigmaAlpha = matrix(c(0.3, 0.1, 0.1, 0.4), 2), weight = 0.9)
)
k2Units <- lapply(k2Units, function(u) c(u, list(beta = c(0.3, -0.7), slabProb = 0.6)))

# log N(x; m, V) at the rows of X.
logNormalRows <- function(X, m, V) {
  D <- sweep(X, 2, m)
  -0.5 * (log(det(2 * pi * V)) + rowSums((D %*% solve(V)) * D))
}

# The log of the ratio of the marginal likelihoods of the T residuals,
#   integral of prod_t N(r_t; a, V) N(a; 0, SigmaAlpha) da / prod_t N(r_t; 0, V),
# V = S / lambda, by the trapezoidal rule on a 601 x 601 grid covering 12
# standard deviations of the mean residual around 0 and around it.
logIntegralRatio <- function(u) {
  V <- u$S / u$lambda
  T <- ncol(u$r)
  rbar <- rowMeans(u$r)
  sd <- sqrt(diag(V) / T)
  axes <- lapply(1:2, function(k)
    seq(min(0, rbar[k]) - 12 * sd[k], max(0, rbar[k]) + 12 * sd[k], length.out = 601))
  A <- as.matrix(expand.grid(axes[[1]], axes[[2]]))
  logf <- logNormalRows(A, c(0, 0), u$SigmaAlpha)
  for (t in seq_len(T))
    logf <- logf + logNormalRows(A, u$r[, t], V) -
      logNormalRows(matrix(u$r[, t], 1), c(0, 0), V)
  w <- c(0.5, rep(1, 599), 0.5)
  log(sum(outer(w, w) * matrix(exp(logf), 601)) *
        diff(axes[[1]][1:2]) * diff(axes[[2]][1:2]))
}

test_that("K = 2: the slab probability is the posterior of one alpha shared by the replicates", {
  zInts <- numeric(length(k2Units))
  for (i in seq_along(k2Units)) {
    u <- k2Units[[i]]
    label <- sprintf("unit %d (T = %d)", i, ncol(u$r))
    prior <- qlogis(u$slabProb * u$weight)
    logRatio <- logIntegralRatio(u)
    zInts[i] <- logRatio + prior
    joint <- refJointEvidence(u$r, u$S, u$lambda, u$SigmaAlpha)
    expect_equal(joint[["L1"]] - joint[["L0"]], logRatio, tolerance = 1e-9,
                 label = label)
    # Scoring each replicate on its own gives another probability.
    single <- refSlabEvidence(u$r, u$S, u$lambda, u$SigmaAlpha)
    singleAbove <- single[["L1"]] - single[["L0"]] > logRatio
    expect_gt(abs(plogis(single[["L1"]] - single[["L0"]] + prior) - plogis(zInts[i])),
              0.05, label = label)

    # The compiled decision turns where the integral puts it: against the
    # run seed's uniform, prior weights that move the log-odds 1e-6 below
    # and above the turning point give the spike and the slab.  The
    # per-replicate sampler decides on both sides as its own evidence says.
    seed <- 70 + i
    edge <- qlogis(bitWithSeed(seed, runif(1))) - logRatio
    for (side in c(-1, 1)) {
      at <- modifyList(u, list(
        weight = plogis(edge + side * 1e-6 * max(1, abs(edge))) / u$slabProb))
      for (routine in jointRoutines) {
        info <- paste(routine, label, side)
        expect_identical(drawUnits(routine, at, 1L, seed)$slab, side > 0, info = info)
        expect_identical(drawUnits(perReplicate(routine), at, 1L, seed)$slab,
                         singleAbove, info = info)
      }
    }
  }

  # The frequency of the slab over many copies of each unit.
  skipIfSanitized()
  G <- 20000L
  for (i in seq_along(k2Units)) {
    q <- plogis(zInts[i])
    label <- sprintf("unit %d", i)
    expect_true(q > 0.15 && q < 0.85, label = label)
    for (routine in jointRoutines) {
      res <- drawUnits(routine, k2Units[[i]], G, 80 + i)
      expectWithin(mean(res$slab), q, sqrt(q * (1 - q) / G),
                   paste(routine, label))
    }
  }
})

# ---------------------------------------------------------------------------
# The stream

test_that("each unit takes one uniform, and K normals when it is in the slab", {
  for (K in c(1L, 2L, 5L, 16L)) for (T in c(0L, 3L)) {
    G <- 10L
    inp <- bitInputs(G, K, T, 900L + K + T)
    # Units 2 and 4 are certain spikes (log-odds below -500); the others
    # decide as their data say.
    inp$slabWeight[c(2, 4)] <- 1e-250
    for (routine in jointRoutines) {
      info <- sprintf("%s, K = %d, T = %d", routine, K, T)
      nat <- bitRunNative(routine, bitArgs(routine, inp), 31)
      slab <- slabUnits(nat$output, G, K)
      expect_true(any(slab) && !all(slab), info = info)
      rows <- matrix(nat$output, G, K)
      expect_identical(bitHex(as.vector(rows[!slab, ])), rep("0x0p+0", sum(!slab) * K),
                       info = info)
      expect_true(all(rows[slab, ] != 0), info = info)
      replayed <- bitWithSeed(31, {
        for (g in seq_len(G)) {
          runif(1)
          if (slab[g]) rnorm(K)
        }
        bitCurrentSeed()
      })
      expect_identical(nat$seed, replayed, info = info)
    }
  }
})
