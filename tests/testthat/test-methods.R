# Results of a fit: the per-unit table, summaries and their convergence
# diagnostics, plots and the conversion to coda.

set.seed(202)
mSim <- simulateOstrabin(G = 25, K = 2, T = 2, effectSd = 3)
rownames(mSim$data$Y0) <- rownames(mSim$data$Y1) <- sprintf("u%02d", 1:25)
mData <- ostrabinData(mSim$data$Y0, mSim$data$Y1, 2)
set.seed(203)
mFit <- unconverged(ostrabin(mData, iter = 40, burnin = 10, thin = 3,
                             chains = 2, keep = c("alpha", "S", "inclusion"),
                             units = c("u03", "u07"), progress = FALSE))

test_that("as.mcmc.list names the variables and numbers the kept iterations", {
  skip_if_not_installed("coda")
  m <- coda::as.mcmc.list(mFit)
  expect_s3_class(m, "mcmc.list")
  expect_identical(coda::nchain(m), 2L)
  expect_identical(coda::varnames(m),
                   c("alpha[u03,1]", "alpha[u07,1]", "alpha[u03,2]", "alpha[u07,2]",
                     "S[u03,1,1]", "S[u07,1,1]", "S[u03,1,2]", "S[u07,1,2]",
                     "S[u03,2,2]", "S[u07,2,2]", "inclusion[u03]", "inclusion[u07]",
                     "slabProb", "SigmaAlpha[1,1]", "SigmaAlpha[1,2]",
                     "SigmaAlpha[2,2]"))
  # Kept: iterations 13, 16, ..., 40 (burn-in 10, thin 3).
  expect_identical(coda::mcpar(m[[1L]]), c(13, 40, 3))
  expect_identical(as.vector(stats::time(m[[1L]])), seq(13, 40, by = 3))
  expect_identical(unclass(m[[2L]])[, "alpha[u07,2]"],
                   mFit$chains[[2L]]$draws$alpha[, "alpha[7,2]"])

  one <- coda::as.mcmc.list(mFit, blocks = "inclusion")
  expect_identical(coda::varnames(one), c("inclusion[u03]", "inclusion[u07]"))
  expect_error(coda::as.mcmc.list(mFit, blocks = "beta"),
               "block \"beta\" has no kept draws \\(kept: alpha, S, inclusion, slabProb, SigmaAlpha\\)")
  bare <- ostrabin(mData, score = "replicate", iter = 4, chains = 1,
                   progress = FALSE)
  expect_error(coda::as.mcmc.list(bare), "no draws were kept")
})

test_that("the per-unit table and the summary have one row per unit", {
  df <- as.data.frame(mFit)
  expect_identical(df, ostrabinResults(mFit, sort = FALSE))
  expect_identical(df$unit, sprintf("u%02d", 1:25))

  s <- suppressWarnings(summary(mFit, prob = 0.9))
  expect_s3_class(s, "summary.ostrabin_fit")
  expect_identical(nrow(s$table), 25L)
  expect_identical(names(s$table)[1:7], c("unit", "inclusion", "effectNorm",
                                          "alpha1", "alpha2", "alphaSd1",
                                          "alphaSd2"))
  expect_identical(s$table$inclusion, unname(mFit$posterior$inclusion))
  expect_identical(names(s$table)[8:11], c("alphaLower1", "alphaUpper1",
                                           "alphaLower2", "alphaUpper2"))
  # Intervals exist exactly for the units whose draws were kept, and are
  # the quantiles of the pooled kept draws.
  expect_identical(which(!is.na(s$table$alphaLower1)), c(3L, 7L))
  pooled <- c(mFit$chains[[1L]]$draws$alpha[, "alpha[7,2]"],
              mFit$chains[[2L]]$draws$alpha[, "alpha[7,2]"])
  expect_equal(s$table$alphaUpper2[7], unname(quantile(pooled, 0.95)))
  expect_identical(s$diagnostics$variable,
                   Ostrabin:::unitVariables(
                     colnames(do.call(cbind, mFit$chains[[1L]]$draws)),
                     mFit$unitNames))
  expect_identical(s$discoveries, sum(s$table$inclusion > 0.5))
  expect_output(print(s), "Units by inclusion probability \\(first 10 of 25\\)")

  shift <- ostrabin(mData, variant = "shift", iter = 6, chains = 1,
                    progress = FALSE)
  expect_identical(names(suppressWarnings(summary(shift))$table)[8:9],
                   c("alfa0", "alfa0Sd"))
  expect_error(summary(mFit, prob = 1), "prob must be a single number")
  # The Bayesian FDR selection it reports is selectUnits'.
  s2 <- suppressWarnings(summary(mFit, fdr = 0.2))
  expect_identical(s2$selected, selectUnits(mFit, 0.2))
  expect_output(print(s2), sprintf("selected at Bayesian FDR 0.2: %d",
                                   nrow(s2$selected)))
  expect_error(summary(mFit, fdr = "0.1"), "fdr must be a single number")
})

# Chains of n draws of a few kinds of variable, for the diagnostics.
diagnosticDraws <- function(n, chains, seed) {
  set.seed(seed)
  ar1 <- function(rho) {
    x <- numeric(n)
    x[1] <- rnorm(1)
    e <- rnorm(n, sd = sqrt(1 - rho^2))
    for (i in 2:n) x[i] <- rho * x[i - 1] + e[i]
    x
  }
  lapply(seq_len(chains), function(c)
    cbind(iid = rnorm(n), ar = ar1(0.8), const = 0,
          drift = rnorm(n) + if (c == 1) 1.5 else 0, heavy = rt(n, 2),
          indicator = rbinom(n, 1, 0.3),
          stickyIndicator = as.numeric(ar1(0.9) > 0.8),
          rounded = round(ar1(0.5))))
}

test_that("R-hat and the bulk and tail effective sizes are posterior's", {
  skip_if_not_installed("posterior")
  # Chains long and short, down to those too short for Geyer's sequence
  # (5 draws per half).
  for (case in list(c(n = 400, chains = 4), c(n = 101, chains = 2),
                    c(n = 60, chains = 1), c(n = 11, chains = 3),
                    c(n = 8, chains = 2))) {
    draws <- diagnosticDraws(case[["n"]], case[["chains"]], 204 + case[["n"]])
    conv <- Ostrabin:::convergence(draws)
    for (j in seq_len(ncol(draws[[1L]]))) {
      x <- vapply(draws, function(d) d[, j], numeric(case[["n"]]))
      label <- paste(colnames(draws[[1L]])[j], case[["n"]], case[["chains"]])
      reference <- suppressWarnings(c(posterior::rhat(x),
                                      posterior::ess_bulk(x),
                                      posterior::ess_tail(x)))
      expect_equal(c(conv$rhat[j], conv$essBulk[j], conv$essTail[j]),
                   reference, tolerance = 1e-12, info = label)
    }
  }
})

test_that("the diagnostics find what they should, constant draws left out", {
  n <- 2000
  draws <- diagnosticDraws(n, 4, 204)
  conv <- Ostrabin:::convergence(draws)
  conv <- lapply(conv, stats::setNames, colnames(draws[[1L]]))
  total <- 4 * n
  # Independent draws: R-hat 1 within sampling error, ESS the draw count.
  expect_lt(abs(conv$rhat[["iid"]] - 1), 0.01)
  expect_lt(abs(conv$essBulk[["iid"]] / total - 1), 0.15)
  expect_lt(abs(conv$essTail[["iid"]] / total - 1), 0.2)
  # AR(1) with rho 0.8: ESS = N (1 - rho) / (1 + rho).
  expect_lt(abs(conv$essBulk[["ar"]] / (total * 0.2 / 1.8) - 1), 0.2)
  expect_lt(conv$rhat[["ar"]], 1.02)
  # One chain apart from the others.
  expect_gt(conv$rhat[["drift"]], 1.2)
  # A variable that never changes has nothing to diagnose: NA, not NaN.
  expect_identical(c(conv$rhat[["const"]], conv$essBulk[["const"]],
                     conv$essTail[["const"]]), rep(NA_real_, 3))
  # Indicators: their bulk ESS is that of the 0/1 draws; at 1 in more than
  # 5% of the draws their tail ESS is undefined.
  expect_lt(abs(conv$essBulk[["indicator"]] / total - 1), 0.15)
  expect_true(is.na(conv$essTail[["indicator"]]))
  # Indicators stuck at 0 in two chains and at 1 in the other two: R-hat
  # Inf (posterior's rhat() gives NA there, its folded draws being constant).
  stuck <- lapply(1:4, function(c) cbind(g = rep(as.numeric(c > 2), 50)))
  expect_identical(Ostrabin:::convergence(stuck)$rhat, Inf)
})

test_that("every fit is checked: one warning with the figures, or none", {
  withr::local_options(ostrabin.convergenceWarning = TRUE)
  set.seed(205)
  short <- NULL
  warnings <- list()
  # Unit 1's effect is so large that it never leaves the slab.
  sure <- mData
  sure$Y1[1L, ] <- sure$Y1[1L, ] + 50
  withCallingHandlers(
    short <- ostrabin(sure, iter = 60, chains = 2, keep = "inclusion",
                      units = 1:25, progress = FALSE),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1L]], "ostrabin_convergence_warning")
  d <- short$convergence
  expect_identical(d$variable, c(sprintf("inclusion[u%02d]", 1:25), "slabProb",
                                 "SigmaAlpha[1,1]", "SigmaAlpha[1,2]",
                                 "SigmaAlpha[2,2]"))
  worst <- d$variable[which.min(d$essBulk)]
  expect_match(conditionMessage(warnings[[1L]]), sprintf(
    "bulk effective sample size below 400 for %d of 29 checked variables \\(smallest %.0f, %s\\)",
    sum(d$essBulk < 400, na.rm = TRUE), min(d$essBulk, na.rm = TRUE),
    gsub("([][])", "\\\\\\1", worst)))
  expect_output(print(short), paste0(
    "Convergence: 29 kept variables, 30 draws x 2 chains\n",
    "  R-hat     largest ", sprintf("%.3f", max(d$rhat, na.rm = TRUE)), " \\(",
    gsub("([][])", "\\\\\\1", d$variable[which.max(d$rhat)]), "\\); ",
    sum(d$rhat > 1.01, na.rm = TRUE), " above 1.01\n",
    "  bulk ESS  smallest ", sprintf("%.0f", min(d$essBulk, na.rm = TRUE)),
    " \\(", gsub("([][])", "\\\\\\1", worst), "\\); ",
    sum(d$essBulk < 400, na.rm = TRUE), " below 400\n"))
  expect_output(print(short), "run longer: update\\(fit, iter = \\.\\.\\.\\)")
  # Units that never leave the spike or the slab are counted, not flagged.
  constant <- sum(is.na(d$rhat))
  expect_gt(constant, 0L)
  expect_output(print(short), sprintf(
    "%d kept one value throughout: not diagnosed", constant))

  # Long chains with fixed hyperparameters: every inclusion within the
  # thresholds, and no warning.
  set.seed(5)
  expect_no_warning(long <- ostrabin(
    mSim, iter = 4000, chains = 4, keep = "inclusion", units = 1:25,
    slabProb = 0.1, SigmaAlpha = diag(9, 2), progress = FALSE))
  expect_lt(max(long$convergence$rhat, na.rm = TRUE), 1.01)
  expect_gt(min(long$convergence$essBulk, na.rm = TRUE), 400)
  expect_output(print(long), "all within the thresholds")
  # Nothing checked: said so.
  expect_output(print(ostrabin(mData, score = "replicate", iter = 20,
                               chains = 1, progress = FALSE)),
                "Convergence: not checked; no hyperparameter or inclusion draws kept")
})

test_that("one set of thresholds serves the warning, print and summary", {
  set.seed(206)
  fit <- suppressWarnings(ostrabin(mData, iter = 100, chains = 2,
                                   keep = "alpha", progress = FALSE))
  ns <- asNamespace("Ostrabin")
  saved <- ns$convergenceThresholds
  on.exit({
    unlockBinding("convergenceThresholds", ns)
    assign("convergenceThresholds", saved, envir = ns)
    lockBinding("convergenceThresholds", ns)
  })
  set <- function(rhat, ess) {
    unlockBinding("convergenceThresholds", ns)
    assign("convergenceThresholds", list(rhat = rhat, ess = ess), envir = ns)
    lockBinding("convergenceThresholds", ns)
  }
  set(1e6, 0)
  expect_silent(Ostrabin:::warnConvergence(fit))
  expect_no_warning(s <- summary(fit))
  expect_identical(s$problems, character())
  expect_output(print(fit), "0 above 1e\\+06\n.*0 below 0\n.*all within the thresholds")
  set(1, 1e6)
  withr::local_options(ostrabin.convergenceWarning = FALSE)
  expect_silent(Ostrabin:::warnConvergence(fit))
  withr::local_options(ostrabin.convergenceWarning = TRUE)
  expect_warning(Ostrabin:::warnConvergence(fit),
                 "R-hat above 1 for .*bulk effective sample size below 1e\\+06 for 4 of 4 checked")
  expect_warning(s <- summary(fit), "below 1e\\+06 for \\d+ of 54 kept variables")
  expect_length(s$problems, 3L)
})

test_that("summary warns once when the kept draws have not converged", {
  set.seed(205)
  short <- suppressWarnings(ostrabin(mData, iter = 12, burnin = 2, chains = 2,
                                     keep = "beta", progress = FALSE))
  seen <- character()
  s <- withCallingHandlers(summary(short), warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(seen, 1L)
  expect_match(seen, "^R-hat above 1.01 for \\d+ of 54 kept variables")
  expect_match(seen, "bulk effective sample size below 400 for \\d+ of 54 kept variables")
  expect_identical(seen, paste(s$problems, collapse = "; "))
  expect_output(print(s), "Warning: bulk effective sample size below 400")
})

test_that("print gives the short account of a fit, iterations counted per chain", {
  expect_output(print(mFit), paste0(
    "\"effect\" variant: G = 25 units, K = 2, T = 2\\n",
    "2 chains x 40 iterations \\(burn-in 10, thin 3\\), 0:\\d\\d elapsed;\\n",
    "30 iterations after burn-in per chain in the summaries"))
  expect_output(print(mFit),
                "Kept draws: alpha, S, inclusion, slabProb, SigmaAlpha, for 2 units")
  cut <- mFit
  cut$chains[[2L]]$iterations <- 25L
  expect_output(print(cut), "30/15 iterations after burn-in per chain")
  expect_output(print(suppressWarnings(summary(cut))),
                "2 chains, 30/15 iterations after burn-in per chain")
  one <- ostrabin(mData, iter = 3, burnin = 1, chains = 1, progress = FALSE)
  expect_output(print(one), "2 iterations after burn-in in the summaries")
})

test_that("the kept draws convert to posterior's formats, chain by chain", {
  skip_if_not_installed("posterior")
  set.seed(206)
  shift <- unconverged(ostrabin(mData, variant = "shift", iter = 20,
                                burnin = 4, thin = 2, chains = 3,
                                keep = c("beta", "alfa0", "inclusion"),
                                units = c(2, 9), progress = FALSE))
  for (fit in list(mFit, shift)) {
    a <- posterior::as_draws_array(fit)
    kept <- lapply(fit$chains, function(r) do.call(cbind, unname(r$draws)))
    expect_s3_class(a, "draws_array")
    expect_identical(dim(a), c(nrow(kept[[1L]]), length(kept),
                               ncol(kept[[1L]])))
    expect_identical(posterior::variables(a),
                     Ostrabin:::unitVariables(colnames(kept[[1L]]),
                                              Ostrabin:::drawLabels(fit)))
    for (c in seq_along(kept))
      expect_identical(unclass(a)[, c, ], kept[[c]], ignore_attr = TRUE)
    d <- posterior::as_draws_df(fit)
    expect_identical(as.matrix(as.data.frame(d)[posterior::variables(a)]),
                     do.call(rbind, kept), ignore_attr = TRUE)
    expect_identical(d$.chain, rep(seq_along(kept), each = nrow(kept[[1L]])))
  }
  expect_identical(posterior::variables(posterior::as_draws_array(shift)),
                   c(sprintf("beta[u%02d,%d]", c(2, 9, 2, 9), c(1, 1, 2, 2)),
                     "alfa0[u02]", "alfa0[u09]", "inclusion[u02]", "inclusion[u09]",
                     "slabProb", "SigmaAlpha[1,1]", "SigmaAlpha[1,2]",
                     "SigmaAlpha[2,2]"))
  one <- posterior::as_draws_df(mFit, blocks = "SigmaAlpha")
  expect_identical(posterior::variables(one),
                   c("SigmaAlpha[1,1]", "SigmaAlpha[1,2]", "SigmaAlpha[2,2]"))
  s <- posterior::summarise_draws(posterior::as_draws_array(mFit))
  expect_equal(as.numeric(s$mean), unname(colMeans(do.call(rbind, Ostrabin:::keptDraws(mFit)))))

  # An interrupted run: chains cut to the shortest, a chain with nothing
  # kept left out, each with a warning.
  short <- mFit
  short$chains[[2L]]$kept <- 6L
  short$chains[[2L]]$draws <- lapply(short$chains[[2L]]$draws, function(d)
    d[1:6, , drop = FALSE])
  expect_warning(a <- posterior::as_draws_array(short),
                 "chains cut to the 6 draws that all of them reached")
  expect_identical(dim(a)[1:2], c(6L, 2L))
  expect_identical(unclass(a)[, 1L, "alpha[u03,2]"],
                   mFit$chains[[1L]]$draws$alpha[1:6, "alpha[3,2]"],
                   ignore_attr = TRUE)
  short$chains[[2L]]$kept <- 0L
  expect_warning(a <- posterior::as_draws_array(short),
                 "chain 2 kept no draws and is left out")
  expect_identical(dim(a)[2L], 1L)

  expect_error(posterior::as_draws_array(mFit, blocks = "beta"),
               "block \"beta\" has no kept draws", class = "ostrabin_input_error")
  bare <- ostrabin(mData, score = "replicate", iter = 4, chains = 1,
                   progress = FALSE)
  expect_error(posterior::as_draws_df(bare), "no draws were kept",
               class = "ostrabin_input_error")
})

test_that("bayesplot draws the converted draws", {
  skip_if_not_installed("bayesplot")
  a <- posterior::as_draws_array(mFit)
  for (f in list(bayesplot::mcmc_trace, bayesplot::mcmc_rank_overlay,
                 bayesplot::mcmc_intervals))
    expect_s3_class(f(a, pars = c("alpha[u03,1]", "SigmaAlpha[1,2]")), "ggplot")
})

test_that("every plot type draws, and bad requests are refused", {
  pdf(NULL)
  on.exit(dev.off())
  truth <- mSim$truth$included
  for (args in list(list(), list(truth = truth), list(fdr = NULL),
                    list(type = "inclusion"),
                    list(type = "inclusion", truth = truth, bins = 5),
                    list(type = "calibration", truth = truth),
                    list(type = "roc", truth = truth, fdr = 0.2),
                    list(type = "trace"),
                    list(type = "trace", variables = c("S[u07,1,2]", "slabProb")),
                    list(type = "rank", bins = 4),
                    list(type = "diagnostics"),
                    list(type = "diagnostics", variables = "SigmaAlpha[1,1]")))
    expect_silent(do.call(plot, c(list(mFit), args)))

  bare <- ostrabin(mData, score = "replicate", iter = 4, chains = 1,
                   progress = FALSE)
  empty <- mFit
  empty$posterior$n <- 0
  refused <- list(
    list(list(type = "hist"), "type must be one of \"volcano\", \"inclusion\""),
    list(list(type = c("roc", "trace")), "type must be one of"),
    list(list(truth = TRUE), "truth must be a logical vector of length G = 25"),
    list(list(truth = replace(truth, 3, NA)), "without NA"),
    list(list(truth = as.numeric(truth)), "not double of length 25"),
    list(list(type = "calibration"), "this plot needs truth"),
    list(list(type = "roc", truth = rep(TRUE, 25)), "some units with and some without"),
    list(list(fdr = 2), "fdr must be a single number"),
    list(list(type = "rank", bins = 1), "bins must be at least 2"),
    list(list(type = "trace", variables = "beta[1,1]"),
         "variable \"beta\\[1,1\\]\" was not kept"),
    list(list(type = "diagnostics", variables = "alpha[3,1]", fit = bare),
         "no draws were kept"),
    list(list(type = "rank", fit = bare), "no draws were kept"),
    list(list(fit = empty), "no iterations after burn-in"),
    list(list(type = "roc", truth = truth, fit = empty), "no iterations after burn-in"))
  for (r in refused) {
    args <- r[[1L]]
    fit <- if (is.null(args$fit)) mFit else args$fit
    args$fit <- NULL
    expect_error(do.call(plot, c(list(fit), args)), r[[2L]],
                 class = "ostrabin_input_error")
  }
  few <- ostrabin(mData, iter = 3, chains = 2, keep = "beta", units = 1,
                  progress = FALSE)
  expect_error(plot(few, type = "diagnostics"), "at least 4 kept draws per chain",
               class = "ostrabin_input_error")
})

test_that("trace and rank plots default to units whose inclusion moves and to selected ones", {
  set.seed(209)
  sim <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.3, effectSd = 3)
  fit <- unconverged(ostrabin(sim, iter = 200, chains = 2,
                              keep = c("alpha", "inclusion"), units = 1:40,
                              progress = FALSE))
  draws <- Ostrabin:::keptDraws(fit)
  columns <- Ostrabin:::columnUnits(fit)
  changes <- function(v) {
    x <- unlist(lapply(draws, function(d) d[, v]))
    max(x) > min(x)
  }
  q <- unname(fit$posterior$inclusion)
  moving <- unique(columns$unit[vapply(colnames(draws[[1L]]), changes, NA) &
                                  !is.na(columns$unit)])
  selected <- intersect(selectUnits(fit)$index, moving)
  expect_gt(length(selected), 0L)
  for (indicators in c(TRUE, FALSE)) {
    chosen <- Ostrabin:::informativeVariables(fit, draws, 4L, indicators)
    at <- match(chosen, colnames(draws[[1L]]))
    expect_length(chosen, 4L)
    expect_true(all(vapply(chosen, changes, NA)))
    units <- columns$unit[at]
    # The unit whose inclusion is nearest 1/2, then the selected unit of
    # highest inclusion probability (ties by index), each once.
    expect_identical(units[1L], moving[order(abs(q[moving] - 0.5), moving)][1L])
    expect_true(selected[1L] %in% units)
    expect_identical(anyDuplicated(units), 0L)
    # Indicators trace well (a selected unit always in the slab has none
    # that changes); in ranks they tie, so the rank plot takes effects.
    expect_identical(any(columns$block[at] == "inclusion"), indicators)
  }
  # Not the first four kept variables, most of them exact zeros.
  expect_false(identical(Ostrabin:::informativeVariables(fit, draws, 4L),
                         colnames(draws[[1L]])[1:4]))
})

test_that("the volcano's effect is the posterior mean given inclusion", {
  fit <- list(posterior = list(
    inclusion = c(0.5, 0, 0.25),
    alpha = rbind(c(1, -2), c(0, 0), c(-0.5, 0.25))))
  # Unit 1: (2, -4) given inclusion, largest |.| -4; unit 2 never in the
  # slab; unit 3: (-2, 1).
  expect_identical(Ostrabin:::conditionalEffect(fit), c(-4, 0, -2))
})

test_that("the methods' and the driver's arguments and options are checked", {
  for (bad in list("0.5", NA, -0.1, 2, c(0.2, 0.5))) {
    expect_error(print(mFit, threshold = bad), "threshold must be a single number in \\[0, 1\\]")
    expect_error(summary(mFit, threshold = bad), "threshold must be a single number in \\[0, 1\\]")
  }
  old <- options(ostrabin.maxDrawBytes = "1e9")
  on.exit(options(old))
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

test_that("the summary's statistics, block of columns by block, are those of all the draws at once", {
  set.seed(207)
  fit <- unconverged(ostrabin(mData, iter = 30, burnin = 6, chains = 3,
                              keep = c("alpha", "beta", "S", "inclusion"),
                              progress = FALSE))
  # One chain cut short: every chain is cut to the shortest.
  fit$chains[[3L]]$kept <- 17L
  fit$chains[[3L]]$draws <- lapply(fit$chains[[3L]]$draws, function(d)
    d[1:17, , drop = FALSE])
  tails <- c((1 - 0.9) / 2, 1 - (1 - 0.9) / 2)  # summary's, at prob = 0.9
  draws <- Ostrabin:::keptDraws(fit)
  all <- do.call(rbind, draws)
  q <- apply(all, 2L, stats::quantile, probs = tails, names = FALSE, type = 7)
  conv <- Ostrabin:::convergence(draws)
  whole <- data.frame(variable = colnames(all), mean = colMeans(all),
                      sd = apply(all, 2L, stats::sd), lower = q[1L, ],
                      upper = q[2L, ], rhat = conv$rhat,
                      essBulk = conv$essBulk, essTail = conv$essTail,
                      row.names = NULL, stringsAsFactors = FALSE)
  expect_gt(nrow(whole), 200L)
  # Blocks of one column, of a few columns across the blocks' ends, and one
  # block of everything.
  for (bytes in c(1, 8 * 3 * 17 * 7, Inf))
    expect_identical(Ostrabin:::drawStatistics(fit, tails, bytes), whole,
                     info = format(bytes))
  s <- suppressWarnings(summary(fit, prob = 0.9))
  expect_identical(s$diagnostics, whole)
  expect_null(Ostrabin:::drawStatistics(
    ostrabin(mData, iter = 4, chains = 1, score = "replicate",
             progress = FALSE), tails))
})

test_that("the type-7 quantiles and medians of sorted columns are quantile()'s and median()'s, ties and all", {
  set.seed(208)
  x <- cbind(rnorm(41), round(rnorm(41)), 0, c(rep(0, 30), rnorm(11)),
             c(-Inf, rnorm(39), Inf), -0.5 * (1:41 %% 2))
  for (rows in list(1:41, 1:40)) {
    sorted <- Ostrabin:::sortedColumns(x[rows, ])$values
    expect_identical(sorted, apply(x[rows, ], 2L, sort))
    for (probs in list(c(0.025, 0.975), c(0.5, 0.5), c(0.1, 0.9)))
      expect_identical(Ostrabin:::sortedQuantiles(sorted, probs),
                       unname(apply(x[rows, ], 2L, stats::quantile,
                                    probs = probs, names = FALSE, type = 7)))
    expect_identical(Ostrabin:::sortedMedians(sorted),
                     unname(apply(x[rows, ], 2L, stats::median)))
  }
  one <- matrix(3.5, 1L, 2L)
  expect_identical(Ostrabin:::sortedQuantiles(one, c(0.05, 0.95)),
                   matrix(3.5, 2L, 2L))
  expect_error(Ostrabin:::sortedQuantiles(cbind(c(1, NA)), 0.5),
               "missing values")
})

test_that("the normal scores of ranks are those of rank()'s average ranks", {
  set.seed(209)
  # Untied, a few ties, mostly one value (a spike's zeros), two values, one
  # value, ties at a column's ends.
  x <- cbind(rnorm(30), round(rnorm(30)), c(rep(0, 25), rnorm(5)),
             rbinom(30, 1, 0.5), 2, c(1, 1, rnorm(26), 5, 5))
  scores <- Ostrabin:::normalScores(Ostrabin:::sortedColumns(x))
  expect_identical(scores, apply(x, 2L, function(v)
    stats::qnorm((rank(v, ties.method = "average") - 3 / 8) / (30 - 2 * 3 / 8 + 1))))
})
