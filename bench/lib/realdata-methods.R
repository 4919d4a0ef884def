# The fitting methods compared by bench/realdata.R.
#
# A method is a function(Y0, Y1, K) of the two groups' data in the layout
# of ostrabinData() (G rows; coordinate k's T replicates in columns
# (k - 1) * T + 1:T, T the group's own: the groups may differ in size)
# that returns a list with
#   score     numeric G-vector, higher meaning more evidence of an effect
#             (ranks the units for the AUC);
#   selected  logical G-vector, the units selected at a nominal FDR of 0.05;
#   info      a named list of single numbers reported beside the scores
#             (NA where they do not apply).
# realdataMethods() names the methods that are run; a variant of the model
# is one more entry, ostrabinMethod(<ostrabin() arguments>).

nominalFdr <- 0.05

# The package's model: ostrabin() with its defaults, but for the arguments
# given here; Bayesian FDR selection by selectUnits().  Reports the learned
# slab proportion (and, where learned, priorDf, slabScale, spikeScale and
# unitScaleVar), over every learned hyperparameter the fit keeps the largest
# rank-normalized R-hat and the smallest bulk ESS (posterior), and the
# iterations run (the noise slab extends its chains until they converge).
# Its chains run on getOption("realdata.fitCores", 1) cores (ostrabin()'s
# `cores`) unless the arguments say otherwise.
ostrabinMethod <- function(...) {
  args <- list(...)
  f <- function(Y0, Y1, K) {
    data <- ostrabinData(Y0, Y1, K)
    fit <- do.call(ostrabin, c(list(data), utils::modifyList(
      list(cores = getOption("realdata.fitCores", 1L), progress = FALSE), args)))
    sel <- selectUnits(fit, nominalFdr)
    perUnit <- c("alpha", "beta", "alfa0", "inclusion", "S")
    hyper <- setdiff(fit$keep, perUnit)
    diag <- hyperDiagnostics(fit, hyper)
    list(score = unname(fit$posterior$inclusion),
         selected = seq_len(data$G) %in% sel$index,
         info = list(slabProb = if (is.null(fit$posterior$slabProb)) NA_real_
                                else fit$posterior$slabProb,
                     priorDf = learnedOr(fit$posterior$priorDf, fit$settings$priorDf),
                     slabScale = learnedOr(fit$posterior$slabScale, NA_real_),
                     spikeScale = learnedOr(fit$posterior$spikeScale, NA_real_),
                     unitScaleVar = learnedOr(fit$posterior$unitScaleVar, NA_real_),
                     rhatMax = diag$rhat, essBulkMin = diag$ess,
                     rhatWorst = diag$worst, iterations = fit$iter,
                     seconds = fit$seconds))
  }
  # The arguments, for runs that shorten the chains (--quick).
  attr(f, "ostrabinArgs") <- args
  f
}

# The posterior mean of a learned hyperparameter, or `fixed` where the fit
# does not learn it.
learnedOr <- function(learned, fixed) if (is.null(learned)) fixed else learned

# Largest R-hat and smallest bulk ESS over the kept draws of `blocks`.
hyperDiagnostics <- function(fit, blocks) {
  none <- list(rhat = NA_real_, ess = NA_real_, worst = NA_character_)
  if (!length(blocks) || length(fit$chains) < 2L) return(none)
  draws <- posterior::as_draws_array(fit, blocks = blocks)
  vars <- posterior::variables(draws)
  rhat <- vapply(vars, function(v)
    posterior::rhat(posterior::extract_variable_matrix(draws, v)), 0)
  ess <- vapply(vars, function(v)
    posterior::ess_bulk(posterior::extract_variable_matrix(draws, v)), 0)
  if (all(is.na(rhat))) return(none)
  list(rhat = max(rhat, na.rm = TRUE), ess = min(ess, na.rm = TRUE),
       worst = vars[which.max(rhat)])
}

# Coordinate k's replicates as a G x T matrix.
coordinate <- function(Y, K, k) {
  T <- ncol(Y) / K
  Y[, (k - 1L) * T + seq_len(T), drop = FALSE]
}

# limma: for K = 1 the moderated t of the group difference; for K > 1 the
# moderated F of the K coordinates' group differences, in a model of the
# 2 K cells (group x coordinate) with the replicate vectors (subjects) as
# blocks of one consensus within-subject correlation
# (duplicateCorrelation).  Benjamini-Hochberg at 0.05 on its p-values.
limmaMethod <- function(Y0, Y1, K) {
  T <- c(ncol(Y0), ncol(Y1)) / K
  started <- proc.time()[["elapsed"]]
  group <- factor(rep(c(0L, 1L), K * T))
  if (K == 1L) {
    design <- stats::model.matrix(~ group)
    fit <- limma::eBayes(limma::lmFit(cbind(Y0, Y1), design))
    p <- fit$p.value[, 2L]
  } else {
    coord <- factor(c(rep(seq_len(K), each = T[1L]), rep(seq_len(K), each = T[2L])))
    subject <- factor(paste(group, c(rep(seq_len(T[1L]), K), rep(seq_len(T[2L]), K))))
    cell <- factor(paste0("g", group, "k", coord))
    design <- stats::model.matrix(~ 0 + cell)
    colnames(design) <- levels(cell)
    Y <- cbind(Y0, Y1)
    corr <- limma::duplicateCorrelation(Y, design, block = subject)$consensus
    fit <- limma::lmFit(Y, design, block = subject, correlation = corr)
    contrasts <- sapply(seq_len(K), function(k)
      (colnames(design) == paste0("g1k", k)) - (colnames(design) == paste0("g0k", k)))
    fit <- limma::eBayes(limma::contrasts.fit(fit, contrasts))
    p <- fit$F.p.value
  }
  list(score = -p, selected = bhSelect(p, nominalFdr),
       info = list(seconds = proc.time()[["elapsed"]] - started))
}

# Hotelling's two-sample T^2 with the pooled covariance of the unit's own
# replicates (Welch's t for K = 1), Benjamini-Hochberg at 0.05.
hotellingMethod <- function(Y0, Y1, K) {
  T0 <- ncol(Y0) / K
  T1 <- ncol(Y1) / K
  n <- T0 + T1
  started <- proc.time()[["elapsed"]]
  if (K == 1L) {
    m0 <- rowMeans(Y0); m1 <- rowMeans(Y1)
    v0 <- apply(Y0, 1L, stats::var) / T0
    v1 <- apply(Y1, 1L, stats::var) / T1
    t <- (m1 - m0) / sqrt(v0 + v1)
    df <- (v0 + v1)^2 / (v0^2 / (T0 - 1) + v1^2 / (T1 - 1))
    p <- 2 * stats::pt(-abs(t), df)
  } else {
    if (n - 2 < K)
      stop(sprintf("Hotelling's T^2 needs T0 + T1 - 2 >= K (T0 = %d, T1 = %d, K = %d)",
                   T0, T1, K))
    G <- nrow(Y0)
    diff <- sapply(seq_len(K), function(k)
      rowMeans(coordinate(Y1, K, k)) - rowMeans(coordinate(Y0, K, k)))
    centred <- function(Y) lapply(seq_len(K), function(k) {
      x <- coordinate(Y, K, k)
      x - rowMeans(x)
    })
    r0 <- centred(Y0); r1 <- centred(Y1)
    p <- vapply(seq_len(G), function(g) {
      R <- rbind(sapply(r0, function(x) x[g, ]), sapply(r1, function(x) x[g, ]))
      S <- crossprod(R) / (n - 2)
      t2 <- (T0 * T1 / n) * sum(diff[g, ] * solve(S, diff[g, ]))
      f <- (n - K - 1) / (K * (n - 2)) * t2
      stats::pf(f, K, n - K - 1, lower.tail = FALSE)
    }, 0)
  }
  list(score = -p, selected = bhSelect(p, nominalFdr),
       info = list(seconds = proc.time()[["elapsed"]] - started))
}

# The methods run by default, by name: the model with its common slab (the
# default) and with the noise-scaled slab, limma and Hotelling.  Further methods (a variant of the
# model: one line, ostrabinMethod(<arguments>)) are added here or in a file
# given with --methods-file=.
realdataMethods <- function() {
  list(ostrabin = ostrabinMethod(),
       noise = ostrabinMethod(slab = "noise"),
       limma = limmaMethod,
       hotelling = hotellingMethod)
}
