#!/usr/bin/env Rscript
# Calibration when the noise does not follow the model:
#   Rscript bench/noise-calibration.R [--lib=DIR] [--iter=N] [--chains=N]
#       [--seeds=N] [--cores=N] [--G=N] [--setting=a,b] [--args=R-list]
#       [--out=FILE]
# G = 8000 units, K = 3, T = 4, 5% of units with effects N(0, 1.5^2 I);
# replicates N(mean, s_g^2 Sigma0), Sigma0 = 0.7 I + 0.3 (unit variances,
# correlation 0.3), with
#   sdlog03  s_g = exp(N(0, 0.3^2)), every coordinate of the unit alike
#   sdlog05  s_g = exp(N(0, 0.5^2))
#   t4       s_g = 1, replicates multivariate t with 4 degrees of freedom
#            scaled to covariance Sigma0
#   model    simulateOstrabin(G, K = 3, T = 4, propEffect = 0.05) (the model)
# For each data set (seeds 1..N): ostrabin() (its defaults unless --args
# gives other arguments, e.g. --args='list(covariancePrior="learned")')
# and limma's moderated F (K coordinates x 2 groups as the design's
# columns, one residual variance per unit), BH.  Reports realised FDP and
# power at Bayesian FDR (ostrabin) / BH (limma) 0.05, AUC, the learned slab
# proportion, and ostrabin's power at limma's realised FDP.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
lib <- opt("lib", ".lib")
iter <- as.integer(opt("iter", "2000"))
chains <- as.integer(opt("chains", "4"))
seeds <- seq_len(as.integer(opt("seeds", "3")))
cores <- as.integer(opt("cores", "3"))
G <- as.integer(opt("G", "8000"))
settings <- strsplit(opt("setting", "sdlog03,sdlog05,t4"), ",")[[1L]]
extra <- eval(parse(text = opt("args", "list()")))
out <- opt("out", "")
library(Ostrabin, lib.loc = lib)
suppressPackageStartupMessages(library(limma))

K <- 3L; T <- 4L; prop <- 0.05; effectSd <- 1.5
Sigma0 <- 0.7 * diag(K) + 0.3

simulateSetting <- function(setting, seed) {
  set.seed(seed)
  if (setting == "model") {
    sim <- simulateOstrabin(G, K, T, propEffect = prop)
    return(list(data = sim$data, truth = sim$truth$included))
  }
  included <- stats::runif(G) < prop
  beta <- matrix(stats::rnorm(G * K, 0, 2), G, K)
  alpha <- matrix(stats::rnorm(G * K, 0, effectSd), G, K) * included
  s <- switch(setting, sdlog03 = exp(stats::rnorm(G, 0, 0.3)),
              sdlog05 = exp(stats::rnorm(G, 0, 0.5)), t4 = rep(1, G))
  R <- chol(Sigma0)
  replicates <- function(mean) {
    Y <- matrix(0, G, K * T)
    for (t in seq_len(T)) {
      Z <- matrix(stats::rnorm(G * K), G, K) %*% R
      if (setting == "t4") Z <- Z / sqrt(stats::rchisq(G, 4) / 2)  # var 1
      Y[, (seq_len(K) - 1L) * T + t] <- mean + Z * s
    }
    Y
  }
  Y0 <- replicates(beta)
  Y1 <- replicates(beta + alpha)
  list(data = ostrabinData(Y0, Y1, K), truth = included)
}

auc <- function(score, truth) {
  r <- rank(score)
  n1 <- sum(truth); n0 <- sum(!truth)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
selection <- function(selected, truth) {
  c(fdp = if (any(selected)) sum(selected & !truth) / sum(selected) else 0,
    power = sum(selected & truth) / sum(truth))
}
# Power of the longest prefix of the ranking (decreasing score) whose
# realised FDP is at most `fdp`.
powerAtFdp <- function(score, truth, fdp) {
  o <- order(-score)
  tp <- cumsum(truth[o]); n <- seq_along(o)
  ok <- which((n - tp) / n <= fdp + 1e-12)
  if (!length(ok)) 0 else tp[max(ok)] / sum(truth)
}

limmaF <- function(data) {
  # Columns: coordinate k, group j, replicate t.
  E <- cbind(data$Y0, data$Y1)
  cell <- factor(paste0("k", rep(rep(seq_len(K), each = T), 2),
                        "g", rep(0:1, each = K * T)))
  design <- model.matrix(~ 0 + cell)
  colnames(design) <- levels(cell)
  contr <- makeContrasts(contrasts = sprintf("k%dg1 - k%dg0", seq_len(K),
                                             seq_len(K)), levels = design)
  fit <- eBayes(contrasts.fit(lmFit(E, design), contr))
  fit$F.p.value
}

runOne <- function(setting, seed) {
  d <- simulateSetting(setting, seed)
  set.seed(100 + seed)
  started <- proc.time()[["elapsed"]]
  fit <- do.call(ostrabin, c(list(d$data, iter = iter, chains = chains,
                                  keep = "slabProb"), extra))
  seconds <- proc.time()[["elapsed"]] - started
  incl <- fit$posterior$inclusion
  sel <- seq_len(G) %in% selectUnits(fit, 0.05)$index
  p <- limmaF(d$data)
  lsel <- p.adjust(p, "BH") <= 0.05
  ls <- selection(lsel, d$truth)
  os <- selection(sel, d$truth)
  rh <- NA_real_; ess <- NA_real_
  dr <- tryCatch(posterior::as_draws_array(fit, blocks = fit$settings$learned),
                 error = function(e) NULL)
  if (!is.null(dr)) {
    sm <- posterior::summarise_draws(dr, rhat = posterior::rhat, ess_bulk = posterior::ess_bulk)
    rh <- max(as.numeric(sm$rhat)); ess <- min(as.numeric(sm$ess_bulk))
  }
  data.frame(setting = setting, seed = seed, fdp = os[["fdp"]],
             power = os[["power"]], auc = auc(incl, d$truth),
             slabProb = if (is.null(fit$posterior$slabProb)) NA
                        else fit$posterior$slabProb,
             truthProp = mean(d$truth),
             limmaFdp = ls[["fdp"]], limmaPower = ls[["power"]],
             limmaAuc = auc(-p, d$truth),
             powerAtLimmaFdp = powerAtFdp(incl, d$truth, ls[["fdp"]]),
             maxRhat = rh, minEss = ess, iterations = fit$iter,
             seconds = seconds)
}

grid <- expand.grid(seed = seeds, setting = settings, stringsAsFactors = FALSE)
# Each finished run is also written at once to <out>.d/<setting>-<seed>.csv.
rows <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
  row <- tryCatch(runOne(grid$setting[i], grid$seed[i]),
                  error = function(e) { message(conditionMessage(e)); NULL })
  if (!is.null(row) && nzchar(out)) {
    dir.create(paste0(out, ".d"), showWarnings = FALSE)
    utils::write.csv(row, file.path(paste0(out, ".d"), sprintf(
      "%s-%d.csv", grid$setting[i], grid$seed[i])), row.names = FALSE)
  }
  row
}, mc.cores = cores)
res <- do.call(rbind, rows)
print(res, digits = 3)
cat("\nMeans over seeds:\n")
print(aggregate(. ~ setting, res[, setdiff(names(res), "seed")], mean), digits = 3)
if (nzchar(out)) utils::write.csv(res, out, row.names = FALSE)
