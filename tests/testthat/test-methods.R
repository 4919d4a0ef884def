# Results of a fit: the per-unit table, summaries and their convergence
# diagnostics, plots and the conversion to coda.

set.seed(202)
mSim <- simulateOstrabin(G = 25, K = 2, T = 2, effectSd = 3)
rownames(mSim$data$Y0) <- rownames(mSim$data$Y1) <- sprintf("u%02d", 1:25)
mData <- ostrabinData(mSim$data$Y0, mSim$data$Y1, 2)
set.seed(203)
mFit <- ostrabin(mData, iter = 40, burnin = 10, thin = 3, chains = 2,
                 keep = c("alpha", "S", "inclusion"), units = c("u03", "u07"),
                 progress = FALSE)

test_that("as.mcmc.list names the variables and numbers the kept iterations", {
  skip_if_not_installed("coda")
  m <- coda::as.mcmc.list(mFit)
  expect_s3_class(m, "mcmc.list")
  expect_identical(coda::nchain(m), 2L)
  expect_identical(coda::varnames(m),
                   c("alpha[3,1]", "alpha[7,1]", "alpha[3,2]", "alpha[7,2]",
                     "S[3,1,1]", "S[7,1,1]", "S[3,1,2]", "S[7,1,2]",
                     "S[3,2,2]", "S[7,2,2]", "inclusion[3]", "inclusion[7]",
                     "slabProb", "SigmaAlpha[1,1]", "SigmaAlpha[1,2]",
                     "SigmaAlpha[2,2]"))
  # Kept: iterations 13, 16, ..., 40 (burn-in 10, thin 3).
  expect_identical(coda::mcpar(m[[1L]]), c(13, 40, 3))
  expect_identical(as.vector(stats::time(m[[1L]])), seq(13, 40, by = 3))
  expect_identical(unclass(m[[2L]])[, "alpha[7,2]"],
                   mFit$chains[[2L]]$draws$alpha[, "alpha[7,2]"])

  one <- coda::as.mcmc.list(mFit, blocks = "inclusion")
  expect_identical(coda::varnames(one), c("inclusion[3]", "inclusion[7]"))
  expect_error(coda::as.mcmc.list(mFit, blocks = "beta"),
               "block \"beta\" has no kept draws \\(kept: alpha, S, inclusion, slabProb, SigmaAlpha\\)")
  bare <- ostrabin(mData, score = "replicate", iter = 4, chains = 1,
                   progress = FALSE)
  expect_error(coda::as.mcmc.list(bare), "no draws were kept")
})

test_that("the per-unit table and the summary have one row per unit", {
  df <- as.data.frame(mFit)
  expect_identical(dim(df), c(25L, 7L))
  expect_identical(names(df), c("unit", "inclusion", "effectNorm", "alpha1",
                                "alpha2", "alphaSd1", "alphaSd2"))
  expect_identical(df$unit, sprintf("u%02d", 1:25))
  expect_equal(df$inclusion, unname(mFit$posterior$inclusion))
  expect_true(all(df$inclusion >= 0 & df$inclusion <= 1))

  s <- suppressWarnings(summary(mFit, prob = 0.9))
  expect_s3_class(s, "summary.ostrabin_fit")
  expect_identical(nrow(s$table), 25L)
  expect_identical(names(s$table)[8:11], c("alphaLower1", "alphaUpper1",
                                           "alphaLower2", "alphaUpper2"))
  # Intervals exist exactly for the units whose draws were kept, and are
  # the quantiles of the pooled kept draws.
  expect_identical(which(!is.na(s$table$alphaLower1)), c(3L, 7L))
  pooled <- c(mFit$chains[[1L]]$draws$alpha[, "alpha[7,2]"],
              mFit$chains[[2L]]$draws$alpha[, "alpha[7,2]"])
  expect_equal(s$table$alphaUpper2[7], unname(quantile(pooled, 0.95)))
  expect_identical(s$diagnostics$variable,
                   colnames(do.call(cbind, mFit$chains[[1L]]$draws)))
  expect_identical(s$discoveries, sum(df$inclusion > 0.5))
  expect_output(print(s), "Units by inclusion probability \\(first 10 of 25\\)")

  shift <- ostrabin(mData, variant = "shift", iter = 6, chains = 1,
                    progress = FALSE)
  expect_identical(names(as.data.frame(shift))[8:9], c("alfa0", "alfa0Sd"))
  expect_error(summary(mFit, prob = 1), "prob must be a single number")
  # The Bayesian FDR selection it reports is selectUnits'.
  s2 <- suppressWarnings(summary(mFit, fdr = 0.2))
  expect_identical(s2$selected, selectUnits(mFit, 0.2))
  expect_output(print(s2), sprintf("selected at Bayesian FDR 0.2: %d",
                                   nrow(s2$selected)))
  expect_error(summary(mFit, fdr = "0.1"), "fdr must be a single number")
})

test_that("split R-hat and effective sample size behave as they should", {
  set.seed(204)
  n <- 2000
  chains <- 4
  ar1 <- function(rho) {
    x <- numeric(n)
    x[1] <- rnorm(1)
    e <- rnorm(n, sd = sqrt(1 - rho^2))
    for (i in 2:n) x[i] <- rho * x[i - 1] + e[i]
    x
  }
  draws <- lapply(seq_len(chains), function(c)
    cbind(iid = rnorm(n), ar = ar1(0.8), const = 0,
          drift = rnorm(n) + if (c == 1) 1.5 else 0))
  conv <- Ostrabin:::convergence(draws, batch = 3L)
  names(conv$rhat) <- names(conv$ess) <- colnames(draws[[1L]])
  total <- n * chains
  # Independent draws: R-hat 1 within sampling error, ESS the draw count.
  expect_lt(abs(conv$rhat[["iid"]] - 1), 0.01)
  expect_lt(abs(conv$ess[["iid"]] / total - 1), 0.15)
  # AR(1) with rho 0.8: ESS = N (1 - rho) / (1 + rho).
  expect_lt(abs(conv$ess[["ar"]] / (total * 0.2 / 1.8) - 1), 0.2)
  expect_lt(conv$rhat[["ar"]], 1.02)
  # One chain apart from the others.
  expect_gt(conv$rhat[["drift"]], 1.2)
  expect_true(is.na(conv$rhat[["const"]]) && is.na(conv$ess[["const"]]))

  skip_if_not_installed("coda")
  m <- coda::mcmc.list(lapply(draws, function(d) coda::mcmc(d[, 1:2])))
  ref <- coda::effectiveSize(m)
  expect_lt(abs(conv$ess[["ar"]] / ref[["ar"]] - 1), 0.2)
})

test_that("summary warns when the kept draws have not converged", {
  set.seed(205)
  short <- ostrabin(mData, iter = 12, burnin = 2, chains = 2, keep = "beta",
                    progress = FALSE)
  seen <- character()
  s <- withCallingHandlers(summary(short), warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("^effective sample size below 100 for \\d+ of 54 kept variables", seen)))
  expect_identical(seen, s$problems)
  expect_output(print(s), "Warning: effective sample size below 100")
})

test_that("print gives the short account of a fit", {
  expect_output(print(mFit), paste0(
    "\"effect\" variant: G = 25 units, K = 2, T = 2\\n",
    "2 chains x 40 iterations \\(burn-in 10, thin 3\\); 60 iterations"))
  expect_output(print(mFit),
                "Kept draws: alpha, S, inclusion, slabProb, SigmaAlpha, for 2 units")
})

test_that("plots draw on any device", {
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(mFit))
  expect_silent(plot(mFit, highlight = mSim$truth$included))
  expect_silent(plot(mFit, fdr = NULL))
  expect_error(plot(mFit, fdr = 2), "fdr must be a single number")
  expect_silent(plot(mFit, type = "trace"))
  expect_silent(plot(mFit, type = "trace", variables = "S[7,1,2]"))
  expect_error(plot(mFit, type = "trace", variables = "beta[1,1]"),
               "variable \"beta\\[1,1\\]\" was not kept")
  expect_error(plot(mFit, highlight = TRUE), "logical vector of length G = 25")
  bare <- ostrabin(mData, score = "replicate", iter = 4, chains = 1,
                   progress = FALSE)
  expect_error(plot(bare, type = "trace"), "no draws were kept")
})

test_that("the methods' and the driver's arguments and options are checked", {
  for (bad in list("0.5", NA, -0.1, 2, c(0.2, 0.5))) {
    expect_error(print(mFit, threshold = bad), "threshold must be a single number in \\[0, 1\\]")
    expect_error(summary(mFit, threshold = bad), "threshold must be a single number in \\[0, 1\\]")
  }
  empty <- ostrabin(mData, iter = 2, burnin = 1, chains = 1, progress = FALSE)
  empty$posterior$n <- 0
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(empty), "no iterations after burn-in")
  old <- options(ostrabin.maxDrawBytes = "1e9")
  on.exit(options(old), add = TRUE)
  expect_error(ostrabin(mData, iter = 2, chains = 1, progress = FALSE),
               "options\\(ostrabin.maxDrawBytes\\) must be a single non-negative number")
  options(old)
  # An empty init is no starting value at all; a near-whole unit index is
  # reported as it is.
  set.seed(1)
  a <- ostrabin(mData, iter = 3, chains = 1, init = list(), progress = FALSE)
  set.seed(1)
  b <- ostrabin(mData, iter = 3, chains = 1, progress = FALSE)
  expect_identical(a$posterior, b$posterior)
  expect_error(ostrabin(mData, iter = 3, chains = 1, keep = "alpha",
                        units = 5.0000000001, progress = FALSE),
               "not 5.0000000001")
})

test_that("the methods refuse bad arguments by name", {
  skip_if_not_installed("coda")
  s <- suppressWarnings(summary(mFit))
  cases <- list(
    list(function() print(s, n = NA), "n must be a single whole number, not logical"),
    list(function() print(s, n = -1), "n must be at least 0, not -1"),
    list(function() print(s, n = c(2, 3)), "n must be a single whole number, not an object of length 2"),
    list(function() print(s, digits = 0), "digits must be at least 1, not 0"),
    list(function() print(s, digits = 30), "digits must be at most 22, not 30"),
    list(function() print(s, digits = "3"), "digits must be a single whole number, not character"),
    list(function() as.data.frame(mFit, row.names = rep("a", 25)),
         "row.names must be NULL or G = 25 distinct names"),
    list(function() as.data.frame(mFit, row.names = 1:3), "row.names must be NULL or G = 25"),
    list(function() as.data.frame(mFit, optional = NA), "optional must be TRUE or FALSE"),
    list(function() coda::as.mcmc.list(mFit, blocks = NA),
         "blocks must name one or more kept blocks \\(kept: alpha, S, inclusion, slabProb, SigmaAlpha\\), not logical"),
    list(function() coda::as.mcmc.list(mFit, blocks = character()),
         "blocks must name .*, not an empty vector"),
    list(function() selectUnits(mFit, fdr = 1), "fdr must be a single number in \\[0, 1\\)"),
    list(function() selectUnits(unclass(mFit)), "fit must be a fit returned by ostrabin"))
  for (case in cases)
    expect_error(capture.output(case[[1L]]()), case[[2L]],
                 class = "ostrabin_input_error", info = case[[2L]])
  # What they accept: every row, and row names of the table.
  expect_output(print(s, n = Inf), "first 25 of 25")
  expect_identical(rownames(as.data.frame(mFit, row.names = 101:125))[1:2],
                   c("101", "102"))
})
