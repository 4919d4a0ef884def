# The results of a fit that need no kept draws: the mean slab probability of
# each unit with its Monte Carlo error, the results table, and the names of
# kept draws by unit name.

set.seed(301)
rSim <- simulateOstrabin(G = 8, K = 2, T = 3, propEffect = 0.4, effectSd = 2)
rNames <- sprintf("gene-%d.x", 1:8)
rownames(rSim$data$Y0) <- rownames(rSim$data$Y1) <- rNames
rData <- ostrabinData(rSim$data$Y0, rSim$data$Y1, 2)

# Unit g's slab probability given beta_g and S_g in plain R, as the alpha
# step forms it before its draw; below the clamp of the draw's log-odds, the
# logistic of the log-odds itself.
refConditionalInclusion <- function(data, beta, S, SigmaAlpha, slabProb,
                                    slabWeight, joint) {
  y1 <- data$Y1
  T <- data$T
  vapply(seq_len(data$G), function(g) {
    resid <- matrix(0, data$K, T)
    for (t in seq_len(T)) resid[, t] <- y1[g, data$offsets + t] - beta[g, ]
    evidence <- if (joint) refJointEvidence else refSlabEvidence
    ev <- evidence(resid, S[, , g], data$lambda[g], SigmaAlpha)
    p <- slabProb * slabWeight[g]
    z <- (ev[["L1"]] - ev[["L0"]]) + log(p / (1 - p))
    if (z < -refLogOddsLimit) exp(z) / (1 + exp(z))
    else refSlabProbability(ev[["L1"]], ev[["L0"]], slabProb, slabWeight[g])
  }, 0)
}

# The same with beta integrated out, given S alone, as the jointly scored
# chain's integrated step forms it.
refIntegratedInclusion <- function(data, S, SigmaAlpha, slabProb, slabWeight) {
  stack <- Ostrabin:::covarianceStack(S)
  vapply(seq_len(data$G), function(g) {
    dif <- refGroupDifference(data, g)
    cv <- refDifferenceCovariance(data, stack, g)
    L0 <- refZeroMeanLogDensity(dif, cv$V, cv$inverse)
    L1 <- refZeroMeanLogDensity(dif, cv$V + SigmaAlpha)
    p <- slabProb * slabWeight[g]
    z <- (L1 - L0) + log(p / (1 - p))
    if (z < -refLogOddsLimit) exp(z) / (1 + exp(z))
    else refSlabProbability(L1, L0, slabProb, slabWeight[g])
  }, 0)
}

# Every kept sweep's slab probabilities, sweeps x units, of chain r: from
# its kept beta and S (thin 1, no burn-in, so every sweep), or, integrated,
# from the S of the sweep before (S0 before the first).
keptProbabilities <- function(fit, r, data, integrated, S0) {
  d <- fit$chains[[r]]$draws
  G <- data$G
  K <- data$K
  keptS <- function(i) {
    if (i == 0L) return(S0)
    S <- array(0, c(K, K, G))
    for (g in 1:G) for (c in 1:K) for (rr in 1:c)
      S[rr, c, g] <- S[c, rr, g] <- d$S[i, sprintf("S[%d,%d,%d]", g, rr, c)]
    S
  }
  t(vapply(seq_len(nrow(d$beta)), function(i) {
    if (integrated)
      return(refIntegratedInclusion(data, keptS(i - 1L), fit$settings$SigmaAlpha,
                                    fit$settings$slabProb, fit$settings$slabWeight))
    beta <- matrix(d$beta[i, sprintf("beta[%d,%d]", rep(1:G, K),
                                     rep(1:K, each = G))], G, K)
    refConditionalInclusion(data, beta, keptS(i), fit$settings$SigmaAlpha,
                            fit$settings$slabProb, fit$settings$slabWeight,
                            fit$score == "joint")
  }, double(G)))
}

test_that("the mean slab probability and its batch-means error are those of the kept sweeps, over shards and chains", {
  cases <- list(list(score = "joint", chains = 2L),
                list(score = "replicate", chains = 1L),
                list(score = "joint", chains = 2L, shardSize = 3L),
                list(score = "joint", chains = 1L, threads = 2L),
                list(score = "joint", chains = 2L, step = "conditional"))
  L <- Ostrabin:::inclusionBatchLength
  S0 <- array(diag(2) * 1.5, c(2, 2, rData$G))
  for (case in cases) {
    step <- if (is.null(case$step)) "integrated" else case$step
    withr::local_options(ostrabin.effectStep = step)
    integrated <- case$score == "joint" && step == "integrated"
    set.seed(302)
    fit <- do.call(ostrabin, c(list(
      rData, iter = 2L * L + 17L, burnin = 0L, keep = c("beta", "S"),
      init = list(alpha = matrix(0, rData$G, 2), S = S0),
      SigmaAlpha = diag(2) * 3, slabProb = 0.3, progress = FALSE),
      case[setdiff(names(case), "step")]))
    q <- lapply(seq_len(case$chains), function(r)
      keptProbabilities(fit, r, rData, integrated, S0))
    all <- do.call(rbind, q)
    info <- deparse(case)
    expect_equal(unname(fit$posterior$inclusionProb), colMeans(all),
                 tolerance = 1e-12, info = info)
    # Batches of L sweeps: two complete in each chain, the rest left out.
    batchMeans <- do.call(rbind, lapply(q, function(x)
      rbind(colMeans(x[1:L, ]), colMeans(x[L + 1:L, ]))))
    expect_equal(unname(fit$posterior$inclusionProbSe),
                 apply(batchMeans, 2L, sd) / sqrt(nrow(batchMeans)),
                 tolerance = 1e-9, info = info)
  }
})

test_that("the mean slab probabilities break the null units' ties at 0", {
  set.seed(303)
  sim <- simulateOstrabin(G = 300, K = 2, T = 3, propEffect = 0.05)
  fit <- ostrabin(sim, iter = 40, chains = 1, progress = FALSE)
  zeros <- fit$posterior$inclusion == 0
  expect_gt(sum(zeros), 10)
  expect_true(all(fit$posterior$inclusionProb[zeros] > 0))
  expect_identical(length(unique(fit$posterior$inclusionProb[zeros])),
                   sum(zeros))
  # With fewer than two complete batches there is no error estimate.
  expect_true(all(is.na(fit$posterior$inclusionProbSe)))
})

# A fit of the small data set keeping every unit's alpha at thin 1.
set.seed(304)
rFit <- ostrabin(rData, iter = 130, burnin = 20, chains = 2, keep = "alpha",
                 progress = FALSE)

test_that("the results table is computed from the running sums as from the kept draws", {
  table <- ostrabinResults(rFit, sort = FALSE, prob = 0.9)
  draws <- do.call(rbind, lapply(rFit$chains, function(r) r$draws$alpha))
  p <- unname(rFit$posterior$inclusionProb)
  expect_identical(table$unit, rNames)
  expect_identical(table$index, 1:8)
  expect_identical(table$inclusion, p)
  expect_identical(table$inclusionSe, unname(rFit$posterior$inclusionProbSe))
  expect_identical(table$localFdr, 1 - p)
  o <- order(-p)
  expect_equal(table$fdr[o], cumsum(1 - p[o]) / 1:8)
  expect_identical(table$selected, 1:8 %in% selectUnits(rFit, 0.05)$index)
  z <- qnorm(0.95)
  for (g in 1:8) for (k in 1:2) {
    a <- draws[, sprintf("alpha[%d,1]", g)]
    b <- draws[, sprintf("alpha[%d,2]", g)]
    x <- draws[a != 0 | b != 0, sprintf("alpha[%d,%d]", g, k)]
    info <- sprintf("unit %d, coordinate %d", g, k)
    if (length(x) == 0L) {
      expect_true(is.na(table[[paste0("effect", k)]][g]), info = info)
      next
    }
    expect_equal(table[[paste0("effect", k)]][g], mean(x), tolerance = 1e-10,
                 info = info)
    if (length(x) < 2L) next
    expect_equal(table[[paste0("effectLower", k)]][g], mean(x) - z * sd(x),
                 tolerance = 1e-8, info = info)
    expect_equal(table[[paste0("effectUpper", k)]][g], mean(x) + z * sd(x),
                 tolerance = 1e-8, info = info)
  }
  expect_identical(as.data.frame(rFit, prob = 0.9), table)
})

test_that("the results table sorts, cuts and selects as asked, and refuses bad arguments", {
  all <- ostrabinResults(rFit)
  expect_identical(all$index, order(-rFit$posterior$inclusionProb, 1:8))
  expect_true(!is.unsorted(all$fdr))
  expect_identical(ostrabinResults(rFit, n = 3), all[1:3, ], ignore_attr = TRUE)
  expect_identical(nrow(ostrabinResults(rFit, n = 0)), 0L)
  for (fdr in c(0, 0.05, 0.3, 0.9)) {
    only <- ostrabinResults(rFit, fdr = fdr, selectedOnly = TRUE)
    expect_identical(only$index, selectUnits(rFit, fdr)$index, info = fdr)
  }
  bad <- list(
    list(quote(ostrabinResults(rFit, n = -1)), "n must be at least 0"),
    list(quote(ostrabinResults(rFit, n = "3")), "n must be a single whole number"),
    list(quote(ostrabinResults(rFit, fdr = 1)), "fdr must be a single number in \\[0, 1\\)"),
    list(quote(ostrabinResults(rFit, prob = 0)), "prob must be a single number in \\(0, 1\\)"),
    list(quote(ostrabinResults(rFit, sort = NA)), "sort must be TRUE or FALSE"),
    list(quote(ostrabinResults(rFit, selectedOnly = 1)), "selectedOnly must be TRUE or FALSE"),
    list(quote(ostrabinResults(unclass(rFit))), "fit must be a fit returned by ostrabin"))
  for (case in bad)
    expect_error(eval(case[[1L]]), case[[2L]], class = "ostrabin_input_error")
  empty <- rFit
  empty$posterior$n <- 0
  expect_error(ostrabinResults(empty), "no iterations after burn-in",
               class = "ostrabin_input_error")
})

test_that("kept draws are named by unit name in posterior, coda and bayesplot alike", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("coda")
  set.seed(305)
  fit <- ostrabin(rData, iter = 20, chains = 2, keep = c("alpha", "inclusion", "S"),
                  units = c(2, 5), progress = FALSE)
  expected <- c("alpha[gene-2.x,1]", "alpha[gene-5.x,1]", "alpha[gene-2.x,2]",
                "alpha[gene-5.x,2]", "S[gene-2.x,1,1]", "S[gene-5.x,1,1]",
                "S[gene-2.x,1,2]", "S[gene-5.x,1,2]", "S[gene-2.x,2,2]",
                "S[gene-5.x,2,2]", "inclusion[gene-2.x]", "inclusion[gene-5.x]",
                "slabProb", "SigmaAlpha[1,1]", "SigmaAlpha[1,2]", "SigmaAlpha[2,2]")
  df <- posterior::as_draws_df(fit)
  expect_identical(posterior::variables(df), expected)
  expect_identical(df[["alpha[gene-5.x,2]"]],
                   c(fit$chains[[1L]]$draws$alpha[, "alpha[5,2]"],
                     fit$chains[[2L]]$draws$alpha[, "alpha[5,2]"]))
  # posterior reads the names as indices: alpha is a 2 x 2 array of the
  # units' names and the coordinates.
  rv <- posterior::as_draws_rvars(df)
  expect_identical(dimnames(rv$alpha)[[1L]], c("gene-2.x", "gene-5.x"))
  expect_identical(posterior::variables(posterior::as_draws_df(rv))[1:4],
                   expected[1:4])
  m <- coda::as.mcmc.list(fit)
  expect_identical(coda::varnames(m), expected)
  skip_if_not_installed("bayesplot")
  p <- bayesplot::mcmc_trace(posterior::as_draws_array(fit),
                             pars = "alpha[gene-5.x,2]")
  expect_identical(levels(p$data$parameter), "alpha[gene-5.x,2]")

  # Names that posterior would misread keep the units' numbers.
  for (names in list(sprintf("g,%d", 1:8), sprintf("g[%d]", 1:8),
                     sprintf("g %d", 1:8), as.character(101:108))) {
    refit <- fit
    refit$unitNames <- names
    expect_identical(posterior::variables(posterior::as_draws_df(
      refit, blocks = "inclusion")), c("inclusion[2]", "inclusion[5]"),
      info = names[1L])
  }
})
