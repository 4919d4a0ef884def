# The Gibbs sampler driver: what it recovers, that a seed reproduces it
# however the chains run, that its iterations are the raw block draws in
# the documented order, and how it stops (interrupt, failing draw, refused
# request).

auc <- function(score, truth) {
  r <- rank(score)
  n1 <- sum(truth)
  n0 <- sum(!truth)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# A small data set shared by the tests that look at mechanics, not at
# statistical quality.
set.seed(101)
fSim <- simulateOstrabin(G = 30, K = 3, T = 2, effectSd = 3)
fData <- fSim$data

sameDraws <- function(a, b) {
  expect_identical(length(a$chains), length(b$chains))
  for (c in seq_along(a$chains)) {
    expect_identical(a$chains[[c]]$draws, b$chains[[c]]$draws)
    expect_identical(a$chains[[c]]$state, b$chains[[c]]$state)
  }
  expect_identical(a$posterior, b$posterior)
}

test_that("inclusion separates units with and without an effect, and means recover the truth", {
  skip_on_cran()  # about 6 s
  # Signal-to-noise ratio 5: effect sd 5 per coordinate against replicate
  # noise sd 1, one unit in ten with an effect.
  for (variant in c("effect", "shift")) {
    set.seed(7)
    sim <- simulateOstrabin(G = 400, K = 3, T = 3, effectSd = 5,
                            variant = variant)
    fit <- ostrabin(sim, variant = variant, iter = 600, chains = 2,
                    progress = FALSE)
    tr <- sim$truth
    post <- fit$posterior
    expect_gte(auc(post$inclusion, tr$included), 0.95)

    # beta: standardised by the posterior sd, mean 0 and mean square 1 up
    # to five standard errors.
    z <- c((post$beta - tr$beta) / post$betaSd)
    n <- length(z)
    expect_lt(abs(mean(z)), 5 / sqrt(n))
    expect_lt(abs(mean(z^2) - 1), 5 * sqrt(2 / n))

    # The effect on the mean of Y1 (alpha, plus alfa0 on every coordinate
    # in the shift variant) of the units found with confidence.  The slab
    # shrinks a little towards 0, so the mean square is allowed a little
    # more than the sampling error.
    found <- tr$included & post$inclusion > 0.9
    expect_gt(sum(found), 0.5 * sum(tr$included))
    effect <- tr$alpha + tr$alfa0
    estimate <- post$alpha + if (variant == "shift") post$alfa0 else 0
    scale <- sqrt(post$alphaSd^2 + if (variant == "shift") post$alfa0Sd^2 else 0)
    z <- c(((estimate - effect) / scale)[found, ])
    n <- length(z)
    expect_lt(abs(mean(z)), 5 / sqrt(n))
    expect_lt(mean(z^2), 1 + 5 * sqrt(2 / n))
    # Units without an effect get none.
    expect_lt(mean(post$inclusion[!tr$included]), 0.1)
  }
})

test_that("the defaults derived from the data estimate what they stand for", {
  set.seed(11)
  sim <- simulateOstrabin(G = 2000, K = 3, T = 3, sDf = 12, effectSd = 3)
  d <- sim$data
  pooled <- Ostrabin:::pooledCovariance(d)
  # The pooled within-unit covariance estimates the mean of the S_g,
  # Sigma0 = 0.7 I + 0.3 (sd of its entries about 0.02 here).
  expect_lt(max(abs(pooled - sim$truth$Sigma0)), 0.1)
  # The degrees of freedom of the covariance prior come out near the
  # simulated ones (sd about 0.75 at this size).
  expect_lt(abs(Ostrabin:::defaultPriorDf(d) - 12), 3)
  # T * SigmaAlpha, less the noise of one unit's mean difference, is the
  # covariance of the effects: effectSd^2 I (sd about 1 on the diagonal).
  SA <- Ostrabin:::defaultSigmaAlpha(d, pooled, 0.1, "replicate")
  expect_identical(Ostrabin:::defaultSigmaAlpha(d, pooled, 0.1, "joint"),
                   SA * d$T)
  E <- SA * d$T - pooled * 2 / d$T
  expect_lt(max(abs(diag(E) - 9)), 4)
  expect_true(all(abs(E[upper.tri(E)]) < 4))
  expect_true(isSymmetric(SA))
  expect_true(all(eigen(SA)$values > 0))

  # The prior scale makes the prior mean of S_g the pooled covariance.
  # The degrees of freedom are a whole number, the one the covariance step
  # uses.
  fit <- ostrabin(d, score = "replicate", iter = 2, chains = 1,
                  progress = FALSE)
  nu <- fit$settings$priorDf
  expect_identical(nu, floor(nu))
  expect_equal(fit$settings$priorScale / (nu - d$K - 1), pooled)
  expect_equal(fit$settings$SigmaAlpha, SA)
  given <- ostrabin(d, iter = 2, chains = 1, priorDf = 18.6, progress = FALSE)
  expect_identical(given$settings$priorDf, 18)

  # Identical S_g leave nothing for the prior to learn but the cap; with
  # one replicate there is nothing to go on at all.
  set.seed(12)
  flat <- simulateOstrabin(G = 2000, K = 2, T = 3, sDf = Inf)$data
  expect_gte(Ostrabin:::defaultPriorDf(flat), 200)
  one <- simulateOstrabin(G = 50, K = 2, T = 1)$data
  expect_identical(Ostrabin:::defaultPriorDf(one), 4)
})

test_that("one iteration of the driver is the raw block draws in order", {
  G <- fData$G
  K <- fData$K
  A0 <- matrix(seq(-1, 1, length.out = G * K), G, K)
  S0 <- array(diag(K) * 1.5 + 0.2, c(K, K, G))
  P <- diag(K) * 2
  SA <- diag(K) * 4
  w <- seq(0.5, 1.5, length.out = G)
  a00 <- seq(-0.5, 0.5, length.out = G)
  stack0 <- Ostrabin:::covarianceStack(S0)
  upper <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  Supper <- function(stack) {
    S <- Ostrabin:::covarianceArray(stack, G, K)
    unlist(lapply(seq_len(nrow(upper)), function(i)
      S[upper[i, 1L], upper[i, 2L], ]))
  }
  ones <- rep(1, K)

  # Both scores with fixed hyperparameters; the joint score also learning
  # them, with unequal weights (slice step) and equal ones (Beta step).
  cases <- expand.grid(variant = c("effect", "shift"),
                       score = c("replicate", "joint"), learn = FALSE,
                       weights = "unequal", stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(variant = c("effect", "shift"),
                                   score = "joint", learn = TRUE,
                                   weights = c("unequal", "equal")))
  # Jointly scored, a fit draws its effects with beta integrated out,
  # before beta; options(ostrabin.effectStep) keeps the step given beta.
  cases$effectStep <- "integrated"
  cases <- rbind(cases, data.frame(variant = rep(c("effect", "shift"), each = 2),
                                   score = "joint", learn = c(FALSE, TRUE),
                                   weights = "unequal",
                                   effectStep = "conditional"))
  for (i in seq_len(nrow(cases))) {
    variant <- cases$variant[i]
    joint <- cases$score[i] == "joint"
    integrated <- joint && cases$effectStep[i] == "integrated"
    withr::local_options(ostrabin.effectStep = cases$effectStep[i])
    learn <- cases$learn[i]
    wi <- if (cases$weights[i] == "equal") rep(1, G) else w
    info <- paste(cases[i, ], collapse = " ")
    shift <- variant == "shift"
    init <- list(alpha = A0, S = S0)
    if (shift) init$alfa0 <- a00
    blocks <- c("beta", "alpha", if (shift) "alfa0", "S", "inclusion")
    set.seed(21)
    fit <- ostrabin(fData, variant = variant, score = cases$score[i],
                    iter = 2, burnin = 0, chains = 1, keep = blocks,
                    init = init, SigmaAlpha = if (!learn) SA,
                    slabProb = if (!learn) 0.3, slabWeight = wi,
                    priorScale = P, priorDf = 7, generator = "R",
                    progress = FALSE)
    expect_identical(fit$settings$learned,
                     if (learn) c("slabProb", "SigmaAlpha") else character(),
                     info = info)
    hyper <- fit$settings$hyperprior
    slabProb <- fit$settings$slabProb
    SigmaAlpha <- fit$settings$SigmaAlpha

    set.seed(21)
    set.seed(sample.int(.Machine$integer.max, 1L))
    alpha <- A0
    alfa0 <- if (shift) a00
    stack <- stack0
    draws <- fit$chains[[1L]]$draws
    for (it in 1:2) {
      if (integrated && shift) {
        drawn <- refIntegratedShiftSlab(fData, stack, SigmaAlpha, wi, slabProb)
        alfa0 <- drawn$alfa0
        alpha <- drawn$alpha
      } else if (integrated) {
        alpha <- refIntegratedSlab(fData, stack, SigmaAlpha, wi, slabProb)$alpha
      }
      effect <- if (shift) alpha + alfa0 else alpha
      beta <- Ostrabin:::rawBeta(fData, effect, stack)
      stack <- Ostrabin:::rawS(fData, beta, effect, P, 7)
      # Jointly scored, the shift variant draws alfa0 and alpha together,
      # and SigmaAlpha with them.
      together <- shift && joint
      if (together && !integrated) {
        drawn <- refShiftSlab(fData, beta, stack, SigmaAlpha, wi, slabProb)
        alfa0 <- drawn$alfa0
        alpha <- drawn$alpha
      } else if (!integrated) {
        if (shift) alfa0 <- Ostrabin:::rawAlfa0(fData, beta, alpha, stack)
        alpha <- Ostrabin:::rawAlpha(fData, beta, stack, SigmaAlpha, wi,
                                     slabProb, shift = if (shift) alfa0 %o% ones,
                                     joint = joint)
      }
      included <- rowSums(alpha != 0) > 0
      if (learn) {
        slabProb <- refDrawSlabProb(which(included), wi, hyper$slabProb,
                                    slabProb)
        prior <- list(df = hyper$SigmaAlphaDf, scale = hyper$SigmaAlphaScale)
        if (together) {
          drawn <- refShiftSlabCovariance(alpha, alfa0, prior)
          SigmaAlpha <- drawn$SigmaAlpha
          alpha <- drawn$alpha
          alfa0 <- drawn$alfa0
        } else {
          SigmaAlpha <- refDrawSigmaAlpha(alpha[included, , drop = FALSE], prior)
        }
        expect_identical(unname(draws$slabProb[it, ]), slabProb, info = info)
        expect_identical(unname(draws$SigmaAlpha[it, ]),
                         SigmaAlpha[upper.tri(SigmaAlpha, diag = TRUE)],
                         info = info)
      }
      expect_identical(unname(draws$beta[it, ]), as.vector(beta), info = info)
      expect_identical(unname(draws$alpha[it, ]), as.vector(alpha), info = info)
      expect_identical(unname(draws$S[it, ]), Supper(stack), info = info)
      expect_identical(unname(draws$inclusion[it, ]), as.double(included),
                       info = info)
      if (shift) expect_identical(unname(draws$alfa0[it, ]), alfa0, info = info)
    }
    expect_identical(fit$chains[[1L]]$state$stack, stack, info = info)
  }
})

test_that("a seed reproduces the fit, however the chains are run", {
  args <- list(fData, iter = 30, burnin = 10, thin = 2, chains = 3,
               keep = c("alpha", "S"), units = c(2, 5), progress = FALSE)
  set.seed(5)
  a <- do.call(ostrabin, args)
  after <- runif(1)
  set.seed(5)
  b <- do.call(ostrabin, args)
  sameDraws(a, b)
  # The caller's stream moves on by the chain seeds only.
  set.seed(5)
  invisible(sample.int(.Machine$integer.max, 3L))
  expect_identical(runif(1), after)
  # Chains are different from each other.
  expect_false(identical(a$chains[[1L]]$draws, a$chains[[2L]]$draws))

  skip_on_os("windows")
  set.seed(5)
  forked <- do.call(ostrabin, c(args, cores = 2))
  sameDraws(a, forked)
  expect_identical(runif(1), after)

})

test_that("seed = is set.seed() first, and leaves the caller's stream alone", {
  args <- list(fData, iter = 20, burnin = 4, chains = 2, keep = "alpha",
               units = 2, progress = FALSE)
  set.seed(5)
  direct <- unconverged(do.call(ostrabin, args))
  set.seed(77)
  before <- .Random.seed
  seeded <- unconverged(do.call(ostrabin, c(args, seed = 5)))
  sameDraws(seeded, direct)
  expect_identical(.Random.seed, before)
  # A session not seeded yet stays so.
  rm(".Random.seed", envir = globalenv())
  unconverged(do.call(ostrabin, c(args, seed = 5L)))
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  set.seed(1)
  for (bad in list(1.5, NA, "5", c(1, 2), 2^31))
    expect_error(do.call(ostrabin, c(args, list(seed = bad))),
                 "seed must be NULL or a single whole number",
                 class = "ostrabin_input_error", info = format(bad))
})

test_that("update() goes on with the data the fit refers to, and refuses what it cannot change", {
  set.seed(6)
  fit <- unconverged(ostrabin(fSim, iter = 20, burnin = 4, chains = 2,
                              progress = FALSE))
  # The fit holds the caller's data object itself, not a copy.
  expect_identical(fit$data, fData)
  if (capabilities("profmem"))
    expect_identical(tracemem(fit$data), tracemem(fSim$data))
  untracemem(fSim$data)
  longer <- unconverged(update(fit, iter = 10, progress = FALSE))
  expect_identical(longer$iter, 30L)
  sameDraws(longer, unconverged(update(fit, iter = 10, data = fSim,
                                       progress = FALSE)))
  expect_identical(longer$data, fData)
  refused <- list(
    list(list(chains = 4), "chains cannot change"),
    list(list(thin = 2, burnin = 1), "thin, burnin cannot change"),
    list(list(seed = 1), "continues each chain from its own generator state"),
    list(list(keep = "alpha"), "it cannot honour keep"))
  for (r in refused)
    expect_error(do.call(update, c(list(fit, iter = 5), r[[1L]])), r[[2L]],
                 class = "ostrabin_input_error", info = r[[2L]])
  expect_error(update(fit), "give the number of iterations to add",
               class = "ostrabin_input_error")
})

test_that("a fit whose learned hyperparameters have not converged runs on, iter / 2 at a time, to at most 4 x iter", {
  withr::local_options(ostrabin.extend = TRUE, ostrabin.convergenceWarning = TRUE)
  warnings <- 0L
  fitCounting <- function(data, ...) withCallingHandlers(
    ostrabin(data, chains = 2, progress = FALSE, ...),
    ostrabin_convergence_warning = function(w) {
      warnings <<- warnings + 1L
      invokeRestart("muffleWarning")
    })
  set.seed(6)
  fit <- fitCounting(fSim, iter = 20)
  # 30 units cannot give 400 effective draws of slabProb in 80 iterations.
  expect_identical(fit$iter, 80L)
  expect_identical(fit$extendedFrom, 20L)
  expect_identical(warnings, 1L)
  expect_output(print(fit), "Extended from 20 iterations: the learned hyperparameters still miss")
  # The same fit as one run of the final length.
  set.seed(6)
  sameDraws(fit, unconverged(ostrabin(fSim, iter = 80, burnin = 10, chains = 2,
                                      progress = FALSE, extend = FALSE)))
  # A run that meets the thresholds on the way stops there, with no warning:
  # clear effects in half the units, whose indicators hardly move.
  clear <- withr::with_seed(1, simulateOstrabin(G = 40, K = 2, T = 3,
                                                propEffect = 0.5, effectSd = 6))
  warnings <- 0L
  long <- withr::with_seed(1, fitCounting(clear, iter = 300))
  expect_gt(long$iter, 300L)
  expect_lt(long$iter, 1200L)
  expect_false(Ostrabin:::hyperparametersMiss(long))
  expect_identical(warnings, 0L)
  expect_output(print(long), "Extended from 300 iterations: the learned hyperparameters now meet")
  # A Ctrl-C in the extension keeps what ran, and the run stops there.
  withr::local_options(ostrabin.blockHook = function(block, value, it, ch) {
    if (block == "alpha" && ch == 1L && it == 25L)
      signalCondition(structure(class = c("interrupt", "condition"), list()))
    value
  })
  set.seed(6)
  expect_warning(cut <- fitCounting(fSim, iter = 20), class = "ostrabin_interrupted")
  expect_identical(cut$iter, 30L)
  # Chain 1 stopped in its 25th iteration; chain 2 did not start its part.
  expect_identical(vapply(cut$chains, `[[`, 0L, "iterations"), c(24L, 20L))
  withr::local_options(ostrabin.blockHook = NULL)
  # No extension when it is turned off, without learned hyperparameters, or
  # without final states to go on from.
  for (args in list(list(extend = FALSE), list(score = "replicate"),
                    list(keepState = FALSE))) {
    set.seed(6)
    short <- unconverged(do.call(ostrabin, c(list(fSim, iter = 20, chains = 2,
                                                  progress = FALSE), args)))
    expect_identical(short$iter, 20L, info = names(args))
    expect_null(short$extendedFrom)
  }
  expect_error(ostrabin(fSim, extend = NA), "extend must be TRUE or FALSE",
               class = "ostrabin_input_error")
})

test_that("kept draws are the thinned iterations after burn-in; summaries use every one", {
  set.seed(8)
  full <- ostrabin(fData, iter = 20, burnin = 5, thin = 1, chains = 2,
                   keep = c("beta", "alpha", "S", "inclusion"),
                   progress = FALSE)
  set.seed(8)
  thinned <- ostrabin(fData, iter = 20, burnin = 5, thin = 3, chains = 2,
                      keep = c("alpha", "inclusion"), units = c(1, 4, 9),
                      progress = FALSE)
  picked <- c(8, 11, 14, 17, 20) - 5
  for (c in 1:2) {
    th <- thinned$chains[[c]]$draws
    fu <- full$chains[[c]]$draws
    expect_identical(dim(th$alpha), c(5L, 3L * fData$K))
    expect_identical(colnames(th$alpha)[1:4],
                     c("alpha[1,1]", "alpha[4,1]", "alpha[9,1]", "alpha[1,2]"))
    expect_identical(th$alpha, fu$alpha[picked, colnames(th$alpha)])
    expect_identical(th$inclusion, fu$inclusion[picked, c(1, 4, 9)])
    expect_identical(thinned$chains[[c]]$kept, 5L)
  }
  expect_identical(full$posterior, thinned$posterior)

  # The running summaries equal the same quantities from all the draws.
  all <- do.call(rbind, lapply(full$chains, function(r) r$draws$alpha))
  expect_equal(as.vector(full$posterior$alpha), unname(colMeans(all)))
  expect_equal(as.vector(full$posterior$alphaSd),
               unname(apply(all, 2, sd)))
  incl <- do.call(rbind, lapply(full$chains, function(r) r$draws$inclusion))
  expect_equal(unname(full$posterior$inclusion), unname(colMeans(incl)))
  b <- do.call(rbind, lapply(full$chains, function(r) r$draws$beta))
  expect_equal(as.vector(full$posterior$beta), unname(colMeans(b)))
  S <- do.call(rbind, lapply(full$chains, function(r) r$draws$S))
  expect_equal(unname(full$posterior$S[1, 2, 7]),
               unname(mean(S[, "S[7,1,2]"])))
  expect_equal(unname(full$posterior$S[2, 1, 7]),
               unname(full$posterior$S[1, 2, 7]))
  expect_identical(full$posterior$n, 30)
})

test_that("an interrupt returns the iterations completed so far, with a warning", {
  interruptAt <- function(chain, iteration) {
    function(block, value, it, ch) {
      if (block == "alpha" && ch == chain && it == iteration)
        signalCondition(structure(class = c("interrupt", "condition"),
                                  list()))
      value
    }
  }
  args <- list(fData, iter = 20, burnin = 3, chains = 2,
               keep = c("alpha", "beta"), progress = FALSE)
  set.seed(9)
  full <- do.call(ostrabin, args)

  old <- options(ostrabin.blockHook = interruptAt(1L, 9L))
  on.exit(options(old), add = TRUE)
  set.seed(9)
  expect_warning(part <- do.call(ostrabin, args),
                 class = "ostrabin_interrupted")
  # Iteration 9 was under way: 8 complete, 5 of them after burn-in; the
  # second chain never started.
  expect_length(part$chains, 1L)
  r <- part$chains[[1L]]
  expect_identical(c(r$status, r$iterations, r$kept),
                   c("interrupted", "8", "5"))
  expect_identical(r$draws$alpha, full$chains[[1L]]$draws$alpha[1:5, ])
  expect_identical(r$draws$beta, full$chains[[1L]]$draws$beta[1:5, ])
  expect_identical(part$posterior$n, 5)
  expect_equal(unname(part$posterior$alpha[3, 2]),
               unname(mean(r$draws$alpha[, "alpha[3,2]"])))
  expect_output(print(part), "Incomplete")

  skip_on_os("windows")
  # In parallel, the interrupted chain stops and the other runs on.
  options(ostrabin.blockHook = interruptAt(2L, 4L))
  set.seed(9)
  expect_warning(par <- do.call(ostrabin, c(args, cores = 2)),
                 class = "ostrabin_interrupted")
  expect_identical(vapply(par$chains, `[[`, "", "status"),
                   c("complete", "interrupted"))
  expect_identical(par$chains[[2L]]$iterations, 3L)
  expect_identical(par$chains[[1L]]$draws, full$chains[[1L]]$draws)
  expect_identical(nrow(par$chains[[2L]]$draws$alpha), 0L)
})

test_that("a non-finite draw stops the chain with an error that keeps the draws", {
  old <- options(ostrabin.blockHook = function(block, value, it, ch) {
    if (block == "S" && ch == 2L && it == 6L) value[3 * 3 + 2, 1] <- NaN
    value
  })
  on.exit(options(old), add = TRUE)
  set.seed(10)
  err <- tryCatch(ostrabin(fData, iter = 12, burnin = 2, chains = 2,
                           keep = "beta", progress = FALSE),
                  error = identity)
  expect_s3_class(err, "ostrabin_draw_error")
  expect_match(conditionMessage(err),
               "chain 2 stopped at iteration 6, block S: conditionalSg returned non-finite draws \\(unit 4\\)")
  expect_identical(err$failures[[1L]][c("chain", "iteration", "block", "units")],
                   list(chain = 2L, iteration = 6L, block = "S", units = 4L))
  fit <- err$fit
  expect_s3_class(fit, "ostrabin_fit")
  expect_identical(vapply(fit$chains, `[[`, 0L, "iterations"), c(12L, 5L))
  expect_identical(nrow(fit$chains[[2L]]$draws$beta), 3L)
  expect_identical(fit$posterior$n, 13)

  # The same from parallel chains: the report names the chain.
  if (.Platform$OS.type != "windows") {
    set.seed(10)
    par <- tryCatch(ostrabin(fData, iter = 12, burnin = 2, chains = 2,
                             cores = 2, keep = "beta", progress = FALSE),
                    error = identity)
    expect_s3_class(par, "ostrabin_draw_error")
    expect_identical(conditionMessage(par), conditionMessage(err))
    expect_identical(lapply(par$fit$chains, `[[`, "draws"),
                     lapply(fit$chains, `[[`, "draws"))
  }

  # Any other error inside a chain ends that chain only, and its draws are
  # kept too.
  options(ostrabin.blockHook = function(block, value, it, ch) {
    if (block == "alpha" && ch == 1L && it == 4L) stop("out of cheese")
    value
  })
  for (cores in if (.Platform$OS.type == "windows") 1 else 1:2) {
    set.seed(10)
    crash <- tryCatch(ostrabin(fData, iter = 12, burnin = 2, chains = 2,
                               cores = cores, keep = "beta",
                               progress = FALSE),
                      error = identity)
    expect_s3_class(crash, "ostrabin_chain_error")
    expect_match(conditionMessage(crash),
                 "^chain 1 failed at iteration 4: out of cheese")
    expect_identical(vapply(crash$fit$chains, `[[`, 0L, "iterations"),
                     c(3L, 12L))
    expect_identical(nrow(crash$fit$chains[[1L]]$draws$beta), 1L)
    expect_identical(crash$fit$posterior$n, 11)
  }

  # A real overflow: whatever the scale of the data, one unit's precision
  # weight lambda_g so large that its weighted residuals exceed double
  # precision, and so does 2T lambda_g in the very first beta draw.
  options(ostrabin.blockHook = NULL)
  Y0 <- fData$Y0
  Y1 <- fData$Y1
  Y0[3, ] <- Y0[3, ] * 1e3
  Y1[3, ] <- Y1[3, ] * 1e3
  huge <- ostrabinData(Y0, Y1, fData$K,
                       lambda = replace(rep(1, fData$G), 3, 1e308))
  K <- fData$K
  expect_error(ostrabin(huge, iter = 4, chains = 1, progress = FALSE),
               "overflows double precision", class = "ostrabin_input_error")
  err <- tryCatch(ostrabin(huge, iter = 4, chains = 1, progress = FALSE,
                           SigmaAlpha = diag(K), priorScale = diag(K),
                           priorDf = 5,
                           init = list(S = array(diag(K), c(K, K, fData$G)))),
                  error = identity)
  expect_s3_class(err, "ostrabin_draw_error")
  expect_identical(err$failures[[1L]][c("iteration", "block", "units")],
                   list(iteration = 1L, block = "beta", units = 3L))
  expect_identical(err$fit$chains[[1L]]$iterations, 0L)
})

test_that("a request for more stored draws than the limit is refused before anything is drawn", {
  old <- options(ostrabin.maxDrawBytes = 1e5)
  on.exit(options(old), add = TRUE)
  set.seed(3)
  before <- .Random.seed
  # 4 chains x 500 kept x (30 units x 3) values x 8 bytes = 1.44 MB.
  expect_error(ostrabin(fData, score = "replicate", iter = 1000,
                        keep = "alpha", progress = FALSE),
               "1\\.4 MB \\(4 chains x 500 kept iterations x 90 values x 8 bytes\\)",
               class = "ostrabin_memory_error")
  expect_identical(.Random.seed, before)
  # Thinning or fewer units bring it within the limit.
  fit <- ostrabin(fData, iter = 20, keep = "alpha", units = 1:2, chains = 1,
                  progress = FALSE)
  expect_identical(dim(fit$chains[[1L]]$draws$alpha), c(10L, 6L))
})

test_that("a fit or update that would not fit in the memory available is refused up front, with both figures", {
  old <- options(ostrabin.memoryAvailable = 2e5)
  on.exit(options(old), add = TRUE)
  K <- fData$K
  # 2 chains x 100 kept x 97 values (alpha of 30 units, the learned
  # hyperparameters): 152 kB of draws, twice that as the fit is assembled,
  # beside the chains' states and the summaries.
  need <- Ostrabin:::fitMemory(fData$G, K, fData$T, "effect", 2, 100, 100,
                               90 + 1 + 6, TRUE)
  expect_gt(need$peak, 2e5)
  expect_lt(need$peak, 2e6)
  set.seed(3)
  before <- .Random.seed
  err <- tryCatch(ostrabin(fData, iter = 200, chains = 2, keep = "alpha",
                           progress = FALSE), error = identity)
  expect_s3_class(err, "ostrabin_input_error")
  expect_s3_class(err, "ostrabin_memory_error")
  msg <- conditionMessage(err)
  expect_match(msg, sprintf("would need about %s of memory at its peak",
                            Ostrabin:::formatBytes(need$peak)), fixed = TRUE)
  expect_match(msg, "kept draws 151.6 kB", fixed = TRUE)
  expect_match(msg, "only 195.3 kB is available", fixed = TRUE)
  expect_match(msg, "options(ostrabin.memoryCheck = FALSE)", fixed = TRUE)
  expect_identical(.Random.seed, before)
  # The same fit where the memory is there, or with the check turned off.
  options(ostrabin.memoryAvailable = 1.1 * need$peak)
  set.seed(3)
  fit <- ostrabin(fData, iter = 200, chains = 2, keep = "alpha",
                  progress = FALSE)
  options(ostrabin.memoryAvailable = 2e5, ostrabin.memoryCheck = FALSE)
  set.seed(3)
  expect_identical(ostrabin(fData, iter = 200, chains = 2, keep = "alpha",
                            progress = FALSE)$posterior, fit$posterior)
  options(ostrabin.memoryCheck = "no")
  expect_error(ostrabin(fData, iter = 4, progress = FALSE),
               "options\\(ostrabin.memoryCheck\\) must be TRUE or FALSE, not no",
               class = "ostrabin_input_error")

  # update() by 2,000 iterations: 2,100 kept per chain in all.
  options(ostrabin.memoryCheck = TRUE,
          ostrabin.memoryAvailable = 1.1 * need$peak)
  more <- Ostrabin:::fitMemory(fData$G, K, fData$T, "effect", 2, 2100, 2000,
                               90 + 1 + 6, TRUE)
  before <- unserialize(serialize(fit, NULL))
  err <- tryCatch(update(fit, iter = 2000, data = fData, progress = FALSE),
                  error = identity)
  expect_s3_class(err, "ostrabin_input_error")
  expect_match(conditionMessage(err), sprintf(
    "would need about %s of memory", Ostrabin:::formatBytes(more$peak)),
    fixed = TRUE)
  expect_identical(fit, before)
  options(ostrabin.memoryAvailable = 1.1 * more$peak)
  longer <- update(fit, iter = 2000, data = fData, progress = FALSE)
  expect_identical(longer$chains[[1L]]$kept, 2100L)

  # A resume from a checkpoint written after the first of 20 rounds.
  path <- tempfile(fileext = ".ckpt")
  options(ostrabin.memoryAvailable = NULL, ostrabin.blockHook =
            function(block, value, i, ch) {
              if (i == 201L) signalCondition(structure(
                class = c("interrupt", "condition"), list()))
              value
            })
  set.seed(3)
  suppressWarnings(ostrabin(fData, iter = 4000, chains = 1, keep = "alpha",
                            roundIter = 200, checkpoint = path,
                            progress = FALSE),
                   classes = "ostrabin_interrupted")
  options(ostrabin.blockHook = NULL)
  # 2,000 kept iterations after the burn-in, all still to be drawn.
  rest <- Ostrabin:::fitMemory(fData$G, K, fData$T, "effect", 1, 2000, 2000,
                               90 + 1 + 6, TRUE)
  options(ostrabin.memoryAvailable = 0.9 * rest$peak)
  err <- tryCatch(ostrabinResume(path, progress = FALSE), error = identity)
  expect_s3_class(err, "ostrabin_memory_error")
  expect_match(conditionMessage(err), sprintf(
    "would need about %s of memory", Ostrabin:::formatBytes(rest$peak)),
    fixed = TRUE)
  options(ostrabin.memoryAvailable = 1.1 * rest$peak)
  expect_identical(ostrabinResume(path, progress = FALSE)$chains[[1L]]$kept,
                   2000L)
})

test_that("the memory available is the least of the kernel's estimate and the control groups' room", {
  root <- tempfile("cgroup")
  dir.create(root)
  meminfo <- file.path(root, "meminfo")
  self <- file.path(root, "self")
  writeLines(c("MemTotal:       24000000 kB", "MemFree:  100 kB",
               "MemAvailable:    1000 kB"), meminfo)
  writeLines("0::/", self)
  avail <- function() Ostrabin:::availableMemory(meminfo, self, root)
  # No limit set: the kernel's figure.
  expect_identical(avail(), 1000 * 1024)
  writeLines("max", file.path(root, "memory.max"))
  expect_identical(avail(), 1000 * 1024)
  # cgroup v2: the limit less the usage that is not inactive file cache.
  writeLines("500000", file.path(root, "memory.max"))
  writeLines("200000", file.path(root, "memory.current"))
  writeLines(c("anon 150000", "inactive_file 50000"), file.path(root, "memory.stat"))
  expect_identical(avail(), 350000)
  # cgroup v1, the process's group and the tighter one above it.
  unlink(file.path(root, c("memory.max", "memory.current", "memory.stat")))
  writeLines(c("4:memory:/a/b", "1:cpu:/"), self)
  dir.create(file.path(root, "memory", "a", "b"), recursive = TRUE)
  writeLines("400000", file.path(root, "memory", "a", "b", "memory.limit_in_bytes"))
  writeLines("100000", file.path(root, "memory", "a", "b", "memory.usage_in_bytes"))
  writeLines("300000", file.path(root, "memory", "a", "memory.limit_in_bytes"))
  writeLines("260000", file.path(root, "memory", "a", "memory.usage_in_bytes"))
  writeLines("total_inactive_file 10000", file.path(root, "memory", "a", "memory.stat"))
  writeLines("9223372036854771712", file.path(root, "memory", "memory.limit_in_bytes"))
  expect_identical(avail(), 50000)
  # Nothing readable: no figure, and no check.
  expect_identical(Ostrabin:::availableMemory(file.path(root, "none"),
                                              file.path(root, "none"),
                                              file.path(root, "none")),
                   NA_real_)
  expect_null(Ostrabin:::checkFitMemory(list(peak = 1e30), NA_real_))
  # The figure an option gives stands for the machine's.
  old <- options(ostrabin.memoryAvailable = 12345)
  on.exit(options(old), add = TRUE)
  expect_identical(avail(), 12345)
})

test_that("bad driver arguments are refused with messages that name them", {
  K <- fData$K
  G <- fData$G
  cases <- list(
    list(list(data = fData$Y0), "ostrabin_data"),
    list(list(iter = 0), "iter must be at least 1"),
    list(list(iter = 2.5), "iter must be a whole number"),
    list(list(iter = 10, burnin = 10), "burnin = 10 must be smaller than iter = 10"),
    list(list(burnin = -1), "burnin must be at least 0"),
    list(list(iter = 10, burnin = 5, thin = 6), "thin = 6 exceeds the 5 iterations"),
    list(list(chains = 0), "chains must be at least 1"),
    list(list(cores = "2"), "cores must be a single whole number"),
    list(list(progress = NA), "progress must be TRUE or FALSE"),
    list(list(keep = "gamma"), "unknown block \"gamma\""),
    list(list(keep = "alfa0"), "unknown block \"alfa0\" for the \"effect\" variant"),
    list(list(variant = "both"), "variant must be one of \"effect\", \"shift\", not \"both\""),
    list(list(units = 0), "units must be whole numbers in 1..G = 30"),
    list(list(units = "u1"), "data have no unit names"),
    list(list(units = rep(TRUE, 3)), "logical vector must have length G = 30"),
    list(list(init = list(beta = matrix(0, G, K))), "unknown element \"beta\""),
    list(list(init = list(alpha = matrix(0, 2, K))), "init\\$alpha must be a G x K = 30 x 3 matrix"),
    list(list(init = list(S = array(-diag(K), c(K, K, G)))), "init\\$S is not positive definite"),
    list(list(init = list(list(), list())), "2 per-chain lists, but chains = 4"),
    list(list(SigmaAlpha = diag(2)), "SigmaAlpha must be a K x K"),
    list(list(priorScale = -diag(K)), "priorScale is not positive definite"),
    list(list(slabProb = 1.5), "slabProb \\* slabWeight must lie in \\(0, 1\\)"),
    list(list(slabWeight = rep(1, 3)), "slabWeight must have length G = 30"),
    list(list(priorDf = -5), "priorDf = -5 is too small"),
    list(list(variant = 1), "variant must be one of \"effect\", \"shift\", not double"),
    list(list(score = NA_character_), "score must be one of \"joint\", \"replicate\", not NA"),
    list(list(threads = 5000), "threads = 5000 exceeds the limit of 1024 threads"),
    list(list(init = list(list(alpha = matrix(0, G, K)), 3)),
         "init must be a list of elements named once each among alpha, S, or an unnamed list"),
    list(list(init = list(alpha = matrix(0, G, K), alpha = matrix(1, G, K))),
         "named once each"),
    # the moment estimate of SigmaAlpha divides by the prior slab probability
    list(list(slabProb = 1e-320), "too small to derive SigmaAlpha from"),
    # options the driver reads, named in the message
    list(list(), "options\\(ostrabin.retries\\) must be a single whole number from 0 to 2147483646, not -1",
         list(ostrabin.retries = -1)),
    list(list(), "options\\(ostrabin.retries\\) must be .*, not Inf",
         list(ostrabin.retries = Inf)),
    list(list(), "options\\(ostrabin.retries\\) must be .*, not 3e\\+09",
         list(ostrabin.retries = 3e9)),
    list(list(), "options\\(ostrabin.stopWait\\) must be a single number of seconds >= 0, not NA",
         list(ostrabin.stopWait = NA)),
    list(list(), "options\\(ostrabin.blockHook\\) must be NULL or a function, not character",
         list(ostrabin.blockHook = "hook")),
    list(list(), "options\\(ostrabin.blockHook\\) must take four arguments .*, not 1",
         list(ostrabin.blockHook = function(value) value)),
    list(list(), "options\\(ostrabin.threads\\) must be at least 1, not 0",
         list(ostrabin.threads = 0)),
    list(list(), "options\\(mc.cores\\) must be a single whole number, not character",
         list(mc.cores = "2")),
    list(list(), "options\\(ostrabin.maxDrawBytes\\) must be a single non-negative number",
         list(ostrabin.maxDrawBytes = NA)),
    list(list(), "options\\(ostrabin.convergenceWarning\\) must be TRUE or FALSE, not yes",
         list(ostrabin.convergenceWarning = "yes"))
  )
  for (case in cases) {
    args <- modifyList(list(data = fData, iter = 4, progress = FALSE), case[[1L]])
    opts <- if (length(case) > 2L) case[[3L]] else list()
    old <- options(opts)
    expect_error(do.call(ostrabin, args), case[[2L]],
                 class = "ostrabin_input_error",
                 info = paste(c(names(case[[1L]]), names(opts)), collapse = ", "))
    options(old)
  }
  # A simulation can be given as it is; the shift variant keeps alfa0.
  fit <- ostrabin(fSim, variant = "shift", iter = 4, chains = 1,
                  keep = "alfa0", progress = FALSE)
  expect_identical(colnames(fit$chains[[1L]]$draws$alfa0)[1:2],
                   c("alfa0[1]", "alfa0[2]"))
})

test_that("progress outside an interactive session is one line per tenth of the run", {
  for (shardSize in list(NULL, 7)) {
    out <- capture.output(
      fit <- ostrabin(fData, iter = 20, chains = 2, progress = TRUE,
                      shardSize = shardSize),
      type = "message")
    expect_identical(sub(",.*", "", out), sprintf("sampling: %d%%", 1:10 * 10))
    expect_match(out[10L], "0:0\\d elapsed, 0:00 left$")
  }
  expect_identical(Ostrabin:::formatDuration(3725), "1:02:05")
  # The interactive bar: the chain and its phase, the share done, the
  # time taken and left, on one line redrawn in place.
  expect_identical(Ostrabin:::progressPhase(2L, 10L, 10L), "chain 2, warm-up")
  expect_identical(Ostrabin:::progressPhase(2L, 11L, 10L), "chain 2, sampling")
  expect_identical(Ostrabin:::barLine("chain 3, sampling", 0.25, 30, 60),
                   paste0("chain 3, sampling  |", strrep("=", 5), strrep(" ", 14),
                          "|  25% 0:30, ETA 1:30"))
  lines <- capture.output(progressr::with_progress({
    p <- progressr::progressor(steps = 4)
    for (i in 1:4) p(message = Ostrabin:::progressPhase(1L, 5L * i, 10L))
  }, handlers = list(Ostrabin:::progressBar()), enable = TRUE), type = "message")
  drawn <- strsplit(paste(lines, collapse = "\n"), "\r")[[1L]][-1L]
  expect_match(drawn[2:5], "^chain 1, (warm-up|sampling) +\\|=*[ ]*\\| +\\d+% ")
  expect_match(drawn[3], "warm-up.*  50% ")
  expect_match(drawn[5], "sampling.* 100% .*ETA 0:00")
  expect_identical(length(unique(nchar(drawn[1:5]))), 1L)
  expect_identical(Ostrabin:::formatDuration(NA), "--:--")
  quiet <- capture.output(fit <- ostrabin(fData, iter = 5, chains = 1,
                                          progress = FALSE), type = "message")
  expect_length(quiet, 0L)
})

test_that("a failure while the fit is assembled still returns every chain's draws", {
  trace("assembleFit", quote(stop("injected")), where = asNamespace("Ostrabin"),
        print = FALSE)
  on.exit(untrace("assembleFit", where = asNamespace("Ostrabin")))
  set.seed(12)
  expect_warning(out <- ostrabin(fData, iter = 6, chains = 2, keep = "alpha",
                                 progress = FALSE),
                 "could not be assembled into a fit \\(injected\\)",
                 class = "ostrabin_unassembled_warning")
  expect_s3_class(out, "ostrabin_unassembled")
  expect_output(print(out), "could not be assembled into a fit \\(injected\\)")
  expect_identical(vapply(out$chains, `[[`, 0L, "iterations"), c(6L, 6L))
  expect_identical(nrow(out$chains[[2L]]$draws$alpha), 3L)
})
