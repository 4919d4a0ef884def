# The compiled chain engine against the same sweeps made by calling the .C
# routines in order (and the hyperparameter steps between them), and the
# same fit for any number of threads.

# A run configuration as ostrabin() makes it, for calling runChain directly:
# every block of every unit kept, no burn-in, no thinning.
engineConfig <- function(data, variant, score, iter, learn, seed = 1,
                         effectStep = "conditional") {
  G <- data$G
  K <- data$K
  shift <- variant == "shift"
  set.seed(seed)
  SA <- if (K) crossprod(matrix(rnorm(K * K), K)) / K + diag(K) else diag(0, 0)
  init <- list(alpha = matrix(rnorm(G * K), G, K),
               alfa0 = if (shift) rnorm(G),
               stack = Ostrabin:::covarianceStack(
                 array(diag(K) * 1.5 + 0.2, c(K, K, G))))
  learned <- c(slabProb = learn, SigmaAlpha = learn)
  blocks <- c(Ostrabin:::drawBlocks(variant), names(learned)[learned])
  list(variant = variant, score = score, learn = learned,
       hyperprior = list(slabProb = c(1, 1), SigmaAlphaDf = K + 2,
                         SigmaAlphaScale = SA),
       threads = 1L, iter = iter, burnin = 0L, thin = 1L, chains = 1L,
       nKept = iter, kept = Ostrabin:::keptValues(blocks, seq_len(G), G, K),
       SigmaAlpha = SA, slabProb = 0.3,
       slabWeight = if (learn) rep(1, G) else seq(0.5, 1.5, length.out = G),
       priorScale = diag(K) * 2, priorDf = K + 1, init = list(init),
       rngKind = RNGkind(), effectStep = effectStep,
       routines = c(beta = "conditionalBeta", S = "conditionalSg",
                    alfa0 = "conditionalNPAlfa0",
                    alpha = Ostrabin:::alphaRoutine(variant, score)))
}

# The same sweeps from the raw routines: one list of block values per
# iteration, until the first non-finite draw (whose iteration is left out).
# The jointly scored shift variant draws alfa0 and alpha together, and
# SigmaAlpha with the slab units' alfa0 and alpha, as the plain-R steps of
# helper-reference.R do; the integrated effect chain draws alpha first,
# with beta integrated out.
referenceSweeps <- function(data, cfg, seed) {
  set.seed(seed, kind = cfg$rngKind[1L], normal.kind = cfg$rngKind[2L])
  G <- data$G
  K <- data$K
  shift <- cfg$variant == "shift"
  init <- cfg$init[[1L]]
  alpha <- init$alpha
  alfa0 <- init$alfa0
  stack <- init$stack
  slabProb <- cfg$slabProb
  SigmaAlpha <- cfg$SigmaAlpha
  out <- list()
  integrated <- Ostrabin:::integratedChain(cfg)
  for (it in seq_len(cfg$iter)) {
    if (integrated && shift) {
      drawn <- refIntegratedShiftSlab(data, stack, SigmaAlpha, cfg$slabWeight,
                                      slabProb)
      alfa0 <- drawn$alfa0
      alpha <- drawn$alpha
      if (!all(is.finite(alfa0)) || !all(is.finite(alpha))) break
    } else if (integrated) {
      alpha <- refIntegratedSlab(data, stack, SigmaAlpha, cfg$slabWeight,
                                 slabProb)$alpha
      if (!all(is.finite(alpha))) break
    }
    effect <- if (shift) alpha + alfa0 else alpha
    beta <- Ostrabin:::rawBeta(data, effect, stack)
    if (!all(is.finite(beta))) break
    stack <- Ostrabin:::rawS(data, beta, effect, cfg$priorScale, cfg$priorDf)
    if (!all(is.finite(stack))) break
    together <- shift && cfg$score == "joint"
    if (together && !integrated) {
      drawn <- refShiftSlab(data, beta, stack, SigmaAlpha, cfg$slabWeight,
                            slabProb)
      alfa0 <- drawn$alfa0
      alpha <- drawn$alpha
      if (!all(is.finite(alfa0))) break
    } else if (!integrated) {
      if (shift) {
        alfa0 <- Ostrabin:::rawAlfa0(data, beta, alpha, stack)
        if (!all(is.finite(alfa0))) break
      }
      alpha <- Ostrabin:::rawAlpha(data, beta, stack, SigmaAlpha,
                                   cfg$slabWeight, slabProb,
                                   shift = if (shift) alfa0 %o% rep(1, K),
                                   joint = cfg$score == "joint")
    }
    if (!all(is.finite(alpha))) break
    included <- rowSums(alpha != 0) > 0
    if (cfg$learn[["slabProb"]])
      slabProb <- refDrawSlabProb(which(included), cfg$slabWeight,
                                  cfg$hyperprior$slabProb, slabProb)
    prior <- list(df = cfg$hyperprior$SigmaAlphaDf,
                  scale = cfg$hyperprior$SigmaAlphaScale)
    if (cfg$learn[["SigmaAlpha"]] && together) {
      drawn <- refShiftSlabCovariance(alpha, alfa0, prior)
      SigmaAlpha <- drawn$SigmaAlpha
      alpha <- drawn$alpha
      alfa0 <- drawn$alfa0
    } else if (cfg$learn[["SigmaAlpha"]]) {
      SigmaAlpha <- refDrawSigmaAlpha(alpha[included, , drop = FALSE], prior)
    }
    out[[it]] <- list(beta = beta, alpha = alpha, alfa0 = alfa0, S = stack,
                      inclusion = as.double(included), slabProb = slabProb,
                      SigmaAlpha = SigmaAlpha)
  }
  list(iterations = out, seed = .Random.seed)
}

engineData <- function(G, K, T, seed, scale = 1) {
  set.seed(seed)
  Y0 <- matrix(rnorm(G * K * T), G, K * T) * scale
  Y1 <- (matrix(rnorm(G * K * T), G, K * T) +
           rep(rbinom(G, 1, 0.4) * 3, K * T)) * scale
  ostrabinData(Y0, Y1, K, lambda = runif(G, 0.5, 2))
}

test_that("a chain run by the engine makes the raw routines' draws, and leaves the same generator state", {
  cases <- expand.grid(variant = c("effect", "shift"),
                       score = c("replicate", "joint"),
                       effectStep = "conditional", stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(variant = c("effect", "shift"),
                                   score = "joint", effectStep = "integrated"))
  sizes <- data.frame(G = c(1, 7, 12, 5, 3, 9), K = c(1, 2, 4, 8, 16, 3),
                      T = c(1, 3, 12, 2, 3, 6))
  seed <- 0
  for (i in seq_len(nrow(cases))) for (j in seq_len(nrow(sizes))) {
    seed <- seed + 1
    sz <- sizes[j, ]
    learn <- cases$score[i] == "joint" && j %% 2 == 0
    d <- engineData(sz$G, sz$K, sz$T, seed)
    cfg <- engineConfig(d, cases$variant[i], cases$score[i], 3L, learn, seed,
                        cases$effectStep[i])
    info <- sprintf("%s %s %s G=%d K=%d T=%d learn=%s", cases$variant[i],
                    cases$score[i], cases$effectStep[i], sz$G, sz$K, sz$T, learn)
    ref <- referenceSweeps(d, cfg, 100 + seed)
    res <- Ostrabin:::runChain(1L, 100 + seed, d, cfg)
    expect_identical(.Random.seed, ref$seed, info = info)
    expect_identical(res$iterations, length(ref$iterations), info = info)
    expect_setequal(names(res$draws), names(cfg$kept))
    for (it in seq_along(ref$iterations)) {
      r <- ref$iterations[[it]]
      for (b in names(res$draws))
        expect_identical(unname(res$draws[[b]][it, ]),
                         as.vector(r[[b]])[cfg$kept[[b]]$index],
                         info = paste(info, b, it))
    }
    last <- ref$iterations[[length(ref$iterations)]]
    expect_identical(res$state$stack, last$S, info = info)
    expect_identical(res$state$alpha, last$alpha, info = info)
    expect_identical(res$state$beta, last$beta, info = info)
  }
})

test_that("the engine draws the learned hyperparameters as the steps in plain R do", {
  # variant, K, slab weights, threads, which hyperparameters are learned
  cases <- data.frame(
    variant = c("effect", "effect", "shift", "effect", "shift", "effect", "shift"),
    K = c(1, 3, 1, 4, 3, 2, 4), weights = c("equal", "unequal", "unequal",
    "equal", "equal", "unequal", "unequal"), threads = c(1, 1, 3, 3, 1, 2, 4),
    learn = c("both", "both", "both", "both", "slabProb", "SigmaAlpha", "both"),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), cs, collapse = " ")
    G <- 40
    d <- engineData(G, cs$K, 3, 60 + i)
    cfg <- engineConfig(d, cs$variant, "joint", 6L, TRUE, 60 + i)
    cfg$learn <- c(slabProb = cs$learn != "SigmaAlpha",
                   SigmaAlpha = cs$learn != "slabProb")
    cfg$kept <- Ostrabin:::keptValues(
      c(Ostrabin:::drawBlocks(cs$variant), names(cfg$learn)[cfg$learn]),
      seq_len(G), G, cs$K)
    if (cs$weights == "unequal") cfg$slabWeight <- seq(0.3, 1.6, length.out = G)
    cfg$threads <- as.integer(cs$threads)
    # Sums after burn-in, a kept draw every other iteration.
    cfg$burnin <- 2L
    cfg$thin <- 2L
    ref <- referenceSweeps(d, cfg, 200 + i)
    res <- Ostrabin:::runChain(1L, 200 + i, d, cfg)
    expect_identical(.Random.seed, ref$seed, info = info)
    expect_identical(res$iterations, 6L, info = info)
    after <- ref$iterations[3:6]
    for (b in names(cfg$learn)[cfg$learn]) {
      expect_identical(unname(res$draws[[b]]), do.call(rbind, lapply(
        after[c(2, 4)], function(r) as.vector(r[[b]])[cfg$kept[[b]]$index])),
        info = paste(info, b))
    }
    last <- ref$iterations[[6L]]
    expect_identical(res$hyper$slabProb, last$slabProb, info = info)
    expect_identical(res$hyper$SigmaAlpha, last$SigmaAlpha, info = info)
    slabProbs <- vapply(after, `[[`, 0, "slabProb")
    sumOf <- function(x) Reduce(`+`, x)
    expect_identical(res$hyperSums, list(
      slabProb = sumOf(as.list(slabProbs)),
      slabProb2 = sumOf(as.list(slabProbs^2)),
      SigmaAlpha = sumOf(lapply(after, `[[`, "SigmaAlpha"))), info = info)
    expect_identical(res$state$alpha, last$alpha, info = info)
  }
})

test_that("the hyperparameters' R faces draw what the steps in plain R draw, errors alike", {
  set.seed(3)
  G <- 30
  weights <- list(equal = rep(1, G), unequal = runif(G, 0.2, 1.8))
  for (K in c(1L, 3L)) for (w in names(weights)) for (n1 in c(0L, 7L, G)) {
    info <- sprintf("K=%d %s n1=%d", K, w, n1)
    slab <- sort(sample.int(G, n1))
    A <- matrix(rnorm(n1 * K), n1, K)
    prior <- list(df = K + 2, scale = crossprod(matrix(rnorm(K * K), K)) + diag(K))
    seed <- sample.int(1e6, 1L)
    got <- bitWithSeed(seed, list(
      Ostrabin:::drawSlabProb(slab, weights[[w]], c(2, 3), 0.2),
      Ostrabin:::drawSigmaAlpha(A, prior), .Random.seed))
    want <- bitWithSeed(seed, list(
      refDrawSlabProb(slab, weights[[w]], c(2, 3), 0.2),
      refDrawSigmaAlpha(A, prior), .Random.seed))
    expect_identical(got, want, info = info)
  }
  # A scale that is not positive definite: R's message.
  bad <- list(df = 4, scale = diag(c(1, -5)))
  A <- matrix(0.1, 2, 2)
  expect_identical(
    tryCatch(Ostrabin:::drawSigmaAlpha(A, bad), error = conditionMessage),
    tryCatch(refDrawSigmaAlpha(A, bad), error = conditionMessage))
})

test_that("a chain whose hyperparameter step fails ends with R's error", {
  d <- engineData(20, 2, 3, 9)
  cfg <- engineConfig(d, "effect", "joint", 5L, TRUE, 9)
  # Psi + sum alpha_g alpha_g' is not positive definite.
  cfg$hyperprior$SigmaAlphaScale <- diag(c(1, -1e6))
  ref <- tryCatch(referenceSweeps(d, cfg, 4), error = conditionMessage)
  res <- Ostrabin:::runChain(1L, 4, d, cfg)
  expect_identical(res$status, "error")
  expect_identical(res$message, ref)
  expect_identical(res$iterations, 0L)
  # The failed sweep added nothing to the running sums.
  expect_true(all(unlist(res$sums) == 0))
})

test_that("a non-finite draw stops the engine where the raw routines fail", {
  # Values so large that the residual sums of squares overflow: the first S
  # draw of the units that carry them is not finite.  With worker threads
  # the next block's arithmetic may have begun, but none of its variates.
  cases <- data.frame(G = c(6, 6, 200, 200), K = c(2, 2, 8, 8),
                      threads = c(1, 3, 1, 3), bad1 = c(2, 2, 2, 70),
                      bad2 = c(5, 5, 150, 190))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    bad <- c(cs$bad1, cs$bad2)
    info <- sprintf("G=%d K=%d threads=%d", cs$G, cs$K, cs$threads)
    d <- engineData(cs$G, cs$K, 3, 41)
    d$Y0[bad, ] <- d$Y0[bad, ] * 1e160
    d$Y1[bad, ] <- d$Y1[bad, ] * 1e160
    cfg <- engineConfig(d, "effect", "joint", 4L, FALSE)
    cfg$threads <- as.integer(cs$threads)
    ref <- referenceSweeps(d, cfg, 7)
    res <- Ostrabin:::runChain(1L, 7, d, cfg)
    expect_identical(.Random.seed, ref$seed, info = info)
    expect_identical(res$status, "failed", info = info)
    expect_identical(res$failure[c("iteration", "block", "units")],
                     list(iteration = 1L, block = "S", units = as.integer(bad)),
                     info = info)
    expect_match(res$failure$message, sprintf(
      "conditionalSg returned non-finite draws \\(units %d, %d\\)", bad[1], bad[2]),
      info = info)
    expect_identical(res$iterations, 0L, info = info)
    expect_identical(res$state$stack, cfg$init[[1L]]$stack, info = info)
  }
})

test_that("G = 0 draws nothing and leaves the generator alone", {
  d <- engineData(1, 2, 2, 5)
  d$Y0 <- d$Y0[0, , drop = FALSE]
  d$Y1 <- d$Y1[0, , drop = FALSE]
  d$lambda <- double()
  d$G <- 0L
  cfg <- engineConfig(d, "shift", "joint", 2L, FALSE)
  set.seed(3)
  res <- Ostrabin:::runChain(1L, 3, d, cfg)
  set.seed(3)
  expect_identical(res$iterations, 2L)
  expect_identical(.Random.seed, {set.seed(3); .Random.seed})
})

test_that("each kind of chain draws its blocks of the engine's list, in its order", {
  cases <- list(list(FALSE, FALSE, c("beta", "S", "alpha")),
                list(FALSE, TRUE, c("beta", "S", "alpha")),
                list(TRUE, FALSE, c("beta", "S", "alfa0", "alpha")),
                # alfa0 and alpha together, in the block named for alpha
                list(TRUE, TRUE, c("beta", "S", "alpha")),
                # beta integrated out of the effects' step, drawn before beta
                list(FALSE, TRUE, c("alpha", "beta", "S"), TRUE),
                list(TRUE, TRUE, c("alpha", "beta", "S"), TRUE),
                list(FALSE, FALSE, c("beta", "S", "alpha"), TRUE),
                list(TRUE, FALSE, c("beta", "S", "alfa0", "alpha"), TRUE))
  for (case in cases)
    expect_identical(Ostrabin:::sweepBlocks(case[[1]], case[[2]],
                                            isTRUE(case[4][[1]])), case[[3]],
                     info = paste(case[-3], collapse = ", "))
  expect_identical(vapply(c("beta", "S", "alfa0", "alpha"), Ostrabin:::blockShape, ""),
                   c(beta = "matrix", S = "stack", alfa0 = "vector", alpha = "matrix"))
})

test_that("a chain list that breaks the engine's contract is refused before anything is drawn", {
  fx <- makeUnits(5, 2, 3)
  G <- fx$G
  K <- fx$K
  # Each case: the change to a valid chain, and the error it must raise.
  cases <- list(
    list(function(ch) { ch$state$beta <- ch$state$beta[-1]; ch },
         "chain element 'beta' must have length 10"),
    list(function(ch) { ch[["next"]]$S <- matrix(0, G, K); ch },
         "chain element 'S' must have length 20"),
    list(function(ch) { ch$sums$S <- matrix(0, G * K, K); ch },
         "chain element 'S' must have length 15"),
    list(function(ch) { ch$data$lambda <- rep(1L, G); ch },
         "chain element 'lambda' must be of type double"),
    list(function(ch) { ch$df <- as.double(ch$df); ch },
         "chain element 'df' must be of type integer"),
    list(function(ch) { ch$hyper$SigmaAlpha <- double(K); ch },
         "chain element 'SigmaAlpha' must have length 4"),
    list(function(ch) { ch$slabWeight <- ch$slabWeight[-1]; ch },
         "chain element 'slabWeight' must have length 5"),
    list(function(ch) { ch$streams$key <- c(1, 2, 3); ch },
         "chain element 'key' must have length 2"),
    list(function(ch) { ch$learn <- TRUE; ch },
         "chain element 'learn' must be a logical pair"),
    list(function(ch) { ch$learn <- c(TRUE, FALSE); ch },
         "chain has no element 'hyperprior'"),
    list(function(ch) { ch$shift <- TRUE; ch },
         "chain has no element 'alfa0'"),
    list(function(ch) { ch$integrated <- 1; ch },
         "chain element 'integrated' must be TRUE or FALSE"))
  set.seed(7)
  seed <- .Random.seed
  for (case in cases) {
    ch <- case[[1]](streamChain(fx))
    before <- lapply(ch[c("state", "next", "sums")], function(x) lapply(x, `+`, 0))
    expect_error(.Call(Ostrabin:::C_ostrabinSweeps, ch, 1L, 1, 2L), case[[2]],
                 fixed = TRUE)
    expect_error(.Call(Ostrabin:::C_ostrabinBlock, ch, "beta", 1L), case[[2]],
                 fixed = TRUE)
    expect_identical(lapply(ch[c("state", "next", "sums")],
                            function(x) lapply(x, `+`, 0)), before)
    expect_identical(ch$counters, c(4L, 0L))
  }
  expect_identical(.Random.seed, seed)
  # The valid chain itself passes, and its sweep is committed.
  ch <- streamChain(fx)
  expect_null(.Call(Ostrabin:::C_ostrabinSweeps, ch, 1L, 1, 2L)$failure)
  expect_identical(ch$counters, c(5L, 1L))
})

test_that("any number of threads gives the same fit, with the wide kernels or without", {
  set.seed(42)
  # At K = 9 the workers' slots hold fewer batches than 1800 units make, so
  # batches reuse the slots of earlier ones.
  sims <- list(simulateOstrabin(G = 700, K = 3, T = 2, propEffect = 0.3),
               simulateOstrabin(G = 1800, K = 9, T = 3, propEffect = 0.3,
                                variant = "shift"))
  for (sim in sims) for (score in c("joint", "replicate")) {
    variant <- sim$truth$variant
    runs <- data.frame(threads = c(1L, 2L, 3L, 8L, 1L, 3L),
                       wide = c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE))
    fits <- lapply(seq_len(nrow(runs)), function(r) {
      was <- Ostrabin:::wideKernels(runs$wide[r])
      on.exit(Ostrabin:::wideKernels(was))
      set.seed(6)
      ostrabin(sim, variant = variant, score = score, iter = 12, burnin = 4,
               chains = 1, threads = runs$threads[r],
               keep = Ostrabin:::drawBlocks(variant), units = 1:20,
               progress = FALSE)
    })
    for (f in fits[-1]) {
      expect_identical(f$chains[[1L]]$draws, fits[[1L]]$chains[[1L]]$draws)
      expect_identical(f$chains[[1L]]$state, fits[[1L]]$chains[[1L]]$state)
      expect_identical(f$posterior, fits[[1L]]$posterior)
    }
  }
  expect_error(ostrabin(sims[[1L]], threads = 0, progress = FALSE),
               "threads must be at least 1")
})

test_that("options(ostrabin.threads) sets the default threads; the old spelling is deprecated", {
  set.seed(42)
  sim <- simulateOstrabin(G = 40, K = 2, T = 2, propEffect = 0.3)
  # options set, threads the fit runs on (or the error), the warning
  cases <- list(
    list(list(), 1L, NA),
    list(list(ostrabin.threads = 2L), 2L, NA),
    list(list(Ostrabin.threads = 3L), 3L, "Ostrabin.threads\\) is deprecated"),
    list(list(ostrabin.threads = 2L, Ostrabin.threads = 3L), 2L,
         "Ostrabin.threads\\) is ignored"),
    list(list(ostrabin.threads = 0), "options\\(ostrabin.threads\\) must be at least 1",
         NA),
    list(list(Ostrabin.threads = 0), "options\\(Ostrabin.threads\\) must be at least 1",
         "is deprecated"))
  for (case in cases) {
    old <- options(ostrabin.threads = NULL, Ostrabin.threads = NULL)
    options(case[[1L]])
    info <- paste(names(case[[1L]]), case[[1L]], collapse = ", ")
    warned <- character()
    got <- tryCatch(withCallingHandlers(
      ostrabin(sim, iter = 3, burnin = 1, chains = 1, progress = FALSE),
      warning = function(w) {
        warned <<- c(warned, if (inherits(w, "deprecatedWarning"))
          conditionMessage(w) else "another warning")
        invokeRestart("muffleWarning")
      }), ostrabin_input_error = conditionMessage)
    options(old)
    if (is.character(case[[2L]])) expect_match(got, case[[2L]], info = info)
    else expect_identical(got$settings$threads, case[[2L]], info = info)
    if (is.na(case[[3L]])) {
      expect_identical(warned, character(), info = info)
    } else {
      expect_length(warned, 1L)
      expect_match(warned, case[[3L]], info = info)
    }
  }
})

test_that("under another normal kind the workers leave every normal to R, and the fit stays the same", {
  kinds <- RNGkind()
  on.exit(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
  set.seed(8)
  sim <- simulateOstrabin(G = 300, K = 4, T = 2, propEffect = 0.3)
  draws <- list()
  others <- c("Kinderman-Ramage", "Ahrens-Dieter")
  for (kind in c(others, "Inversion")) {
    fits <- lapply(c(1L, 3L), function(th) {
      set.seed(6, normal.kind = kind)
      ostrabin(sim, iter = 6, burnin = 2, chains = 1, threads = th,
               keep = c("beta", "alpha", "S"), units = 1:20, progress = FALSE)
    })
    expect_identical(fits[[2L]]$chains[[1L]]$draws, fits[[1L]]$chains[[1L]]$draws,
                     info = kind)
    expect_identical(fits[[2L]]$chains[[1L]]$state, fits[[1L]]$chains[[1L]]$state,
                     info = kind)
    draws[[kind]] <- fits[[1L]]$chains[[1L]]$draws
  }
  # The kind took effect: its normals are other numbers.
  for (kind in others)
    expect_false(identical(draws[[kind]], draws[["Inversion"]]), info = kind)
})

test_that("the slab units and the covariance means are read out of a chain as in plain R", {
  set.seed(12)
  for (G in c(0L, 1L, 7L)) for (K in c(1L, 3L)) {
    alpha <- matrix(rnorm(G * K), G, K)
    alpha[seq_len(G) %% 3L == 0L, ] <- 0
    if (G) alpha[1L, 1L] <- -0  # a signed zero is out of the slab
    if (K > 1L && G > 1L) alpha[2L, -1L] <- 0  # one nonzero entry keeps a unit in
    slab <- rowSums(alpha != 0) > 0
    got <- Ostrabin:::slabEffects(alpha, G, K)
    expect_identical(got$units, which(slab))
    expect_identical(got$effects, alpha[slab, , drop = FALSE])
    # The sums of the upper triangles, a column per entry r <= c, from the
    # sums of whole stacks as earlier versions kept them.
    stack <- matrix(rnorm(G * K * K), G * K, K)
    upper <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
    upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
    full <- Ostrabin:::covarianceArray(stack, G, K)
    tri <- matrix(vapply(seq_len(nrow(upper)), function(j)
      full[upper[j, "row"], upper[j, "col"], ], double(G)), G, nrow(upper))
    expect_identical(Ostrabin:::triangleSums(stack, G, K), tri)
    expect_identical(Ostrabin:::triangleSums(tri, G, K), tri)
    means <- full / 7
    for (j in seq_len(nrow(upper)))
      means[upper[j, "col"], upper[j, "row"], ] <-
        means[upper[j, "row"], upper[j, "col"], ]
    expect_identical(Ostrabin:::covarianceMeans(tri, 7, G, K, NULL), means)
    expect_true(all(is.na(Ostrabin:::covarianceMeans(tri, 0, G, K, NULL))))
  }
})

# ---- The jointly scored shift variant --------------------------------------

test_that("jointly scored, the shift variant's unit step draws slab, alfa0 and alpha from their conditional", {
  # Many copies of one unit, with beta and S held fixed through the hook:
  # one draw of the step per copy.
  G <- 8000L
  K <- 2L
  T <- 3L
  set.seed(31)
  row0 <- rnorm(K * T)
  row1 <- rnorm(K * T) + c(1.2, -1.2)
  d <- ostrabinData(matrix(row0, G, K * T, byrow = TRUE),
                    matrix(row1, G, K * T, byrow = TRUE), K,
                    lambda = rep(1.3, G))
  cfg <- engineConfig(d, "shift", "joint", 1L, FALSE, 31)
  cfg$slabWeight <- rep(1, G)
  beta <- c(0.2, -0.1)
  Sg <- matrix(c(1.5, 0.4, 0.4, 0.8), K)
  SA <- cfg$SigmaAlpha
  cfg$blockHook <- function(block, value, it, chain) {
    switch(block, beta = matrix(beta, G, K, byrow = TRUE),
           S = Ostrabin:::covarianceStack(array(Sg, c(K, K, G))), value)
  }
  res <- Ostrabin:::runChain(1L, 5, d, cfg)
  alfa0 <- res$draws$alfa0[1L, ]
  alpha <- matrix(res$draws$alpha[1L, ], G, K)
  inSlab <- res$draws$inclusion[1L, ] == 1
  # The conditional, from a N(0, tau2) prior of alfa0 with tau2 large: the
  # mean residual rbar is N(0, V + tau2 11' (+ SigmaAlpha in the slab)).
  rbar <- colMeans(sweep(matrix(row1, T), 2, beta))
  tau2 <- 1e8
  one <- rep(1, K)
  logDensity <- function(x, S)
    -0.5 * (as.double(determinant(S)$modulus) + sum(x * solve(S, x)))
  V <- Sg / (1.3 * T)
  cov1 <- V + SA + tau2 * tcrossprod(one)
  cov0 <- V + tau2 * tcrossprod(one)
  q <- stats::plogis(logDensity(rbar, cov1) - logDensity(rbar, cov0) +
                       stats::qlogis(cfg$slabProb))
  expect_true(q > 0.1 && q < 0.9)  # both choices are tested
  expect_lt(abs(mean(inSlab) - q) / sqrt(q * (1 - q) / G), 4.5)
  zMean <- function(x, mean) abs(mean(x) - mean) / (stats::sd(x) / sqrt(length(x)))
  zVar <- function(x, v) abs(stats::var(x) / v - 1) / sqrt(2 / (length(x) - 1))
  for (slab in c(TRUE, FALSE)) {
    cv <- if (slab) cov1 else cov0
    x <- alfa0[inSlab == slab]
    expect_lt(zMean(x, tau2 * sum(solve(cv, rbar))), 4.5, label = paste("alfa0 mean", slab))
    expect_lt(zVar(x, tau2 - tau2^2 * sum(solve(cv, one))), 4.5,
              label = paste("alfa0 variance", slab))
  }
  expect_true(all(alpha[!inSlab, ] == 0))
  slabAlpha <- alpha[inSlab, , drop = FALSE]
  meanAlpha <- drop(SA %*% solve(cov1, rbar))
  varAlpha <- diag(SA - SA %*% solve(cov1, SA))
  for (k in seq_len(K)) {
    expect_lt(zMean(slabAlpha[, k], meanAlpha[k]), 4.5, label = paste("alpha mean", k))
    expect_lt(zVar(slabAlpha[, k], varAlpha[k]), 4.5, label = paste("alpha variance", k))
  }
})

# Alternating the engine's sweep with new data given the parameters it drew
# leaves the joint distribution of parameters and data invariant.  beta and
# alfa0 have flat priors, but nothing else depends on where they are, so
# the other parameters' draws must follow their prior: slabProb ~ Beta(1,
# 1), SigmaAlpha ~ IW(K + 2, I) (for a unit vector v, v' SigmaAlpha v ~ 1 /
# chi-square(3) at K = 2), S_g ~ IW(K + 1, I) (an entry of the diagonal ~ 1
# / chi-square(2)).
jointEngineChain <- function(variant, G, K, T, n, seed, effectStep = "conditional") {
  set.seed(seed)
  lambda <- rep(1.2, G)
  d <- ostrabinData(matrix(0, G, K * T), matrix(0, G, K * T), K, lambda = lambda)
  slabProb <- stats::runif(1)
  SA <- solve(stats::rWishart(1, K + 2, diag(K))[, , 1L])
  S <- lapply(seq_len(G), function(g) solve(stats::rWishart(1, K + 1, diag(K))[, , 1L]))
  gamma <- stats::runif(G) < slabProb
  alpha <- t(vapply(seq_len(G), function(g)
    gamma[g] * drop(stats::rnorm(K) %*% chol(SA)), double(K)))
  beta <- matrix(0, G, K)
  alfa0 <- double(G)
  cfg <- engineConfig(d, variant, "joint", 1L, TRUE, seed, effectStep)
  cfg$hyperprior <- list(slabProb = c(1, 1), SigmaAlphaDf = K + 2,
                         SigmaAlphaScale = diag(K))
  cfg$priorScale <- diag(K)
  cfg$priorDf <- K + 1
  cfg$slabWeight <- rep(1, G)
  shift <- variant == "shift"
  unit <- function(v) v / sqrt(sum(v^2))
  along <- unit(rep(1, K))
  across <- unit(c(1, -1, rep(0, K - 2)))
  out <- matrix(NA_real_, n, 5L, dimnames = list(NULL, c(
    "slabProb", "SigmaAlpha11", "SigmaAlphaAlong", "SigmaAlphaAcross", "S11")))
  for (i in seq_len(n)) {
    for (g in seq_len(G)) {
      R <- chol(S[[g]] / lambda[g])
      mean1 <- beta[g, ] + alpha[g, ] + (if (shift) alfa0[g] else 0)
      for (t in seq_len(T)) {
        d$Y0[g, d$offsets + t] <- beta[g, ] + drop(stats::rnorm(K) %*% R)
        d$Y1[g, d$offsets + t] <- mean1 + drop(stats::rnorm(K) %*% R)
      }
    }
    cfg$init <- list(list(alpha = alpha, alfa0 = if (shift) alfa0,
                          stack = Ostrabin:::covarianceStack(
                            array(unlist(S), c(K, K, G)))))
    cfg$slabProb <- slabProb
    cfg$SigmaAlpha <- SA
    res <- Ostrabin:::runChain(1L, seed + i, d, cfg)
    beta <- res$state$beta
    alpha <- res$state$alpha
    if (shift) alfa0 <- res$draws$alfa0[1L, ]
    S <- lapply(seq_len(G), function(g) refUnitBlock(res$state$stack, g, K))
    slabProb <- res$hyper$slabProb
    SA <- matrix(res$hyper$SigmaAlpha, K, K)
    out[i, ] <- c(slabProb, SA[1L, 1L], sum(along * (SA %*% along)),
                  sum(across * (SA %*% across)), S[[1L]][1L, 1L])
  }
  out
}

test_that("the engine's sweep leaves the joint distribution of parameters and data invariant", {
  skip_on_cran()
  skip_if_not_installed("posterior")
  # |mean(x <= q) - p| in standard errors, from the effective size of the
  # indicators' chain.
  indicatorZ <- function(x, q, p) {
    ind <- as.double(x <= q)
    abs(mean(ind) - p) / sqrt(p * (1 - p) / posterior::ess_basic(ind))
  }
  K <- 2L
  prior <- list(slabProb = stats::punif,
                SigmaAlpha11 = function(q) 1 - stats::pchisq(1 / q, 3),
                SigmaAlphaAlong = function(q) 1 - stats::pchisq(1 / q, 3),
                SigmaAlphaAcross = function(q) 1 - stats::pchisq(1 / q, 3),
                S11 = function(q) 1 - stats::pchisq(1 / q, 2))
  chains <- list(list("effect", "conditional", 72), list("shift", "conditional", 71),
                 list("effect", "integrated", 73), list("shift", "integrated", 74))
  for (ch in chains) {
    variant <- ch[[1L]]
    draws <- jointEngineChain(variant, G = 6L, K = K, T = 2L, n = 5000L,
                              seed = ch[[3L]], effectStep = ch[[2L]])
    for (b in names(prior)) {
      qs <- stats::quantile(draws[, b], c(0.25, 0.5, 0.75), names = FALSE)
      for (q in qs)
        expect_lt(indicatorZ(draws[, b], q, prior[[b]](q)), 4,
                  label = sprintf("%s %s: %s below %.3g", variant, ch[[2L]], b, q))
    }
  }
})
