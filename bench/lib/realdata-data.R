# The data sets of bench/realdata.R: real null data with spiked-in effects,
# and simulated data whose noise departs from the model.
#
# A real source is a list with
#   name, K
#   null     G x K x N array: the unit's K coordinates in N subjects of one
#            condition, from which the two fake groups are drawn;
#   strata   length-N vector: the split puts half of each stratum in each
#            group (NULL: one stratum);
#   std, raw nD x K matrices: the real discoveries' group differences,
#            standardized by the unit's within-group sd (std) and in the
#            data's units (raw);
#   source   one line saying where the data come from.
# A data set is list(Y0, Y1, K, truth, note) in ostrabinData()'s layout.

discoveryFdr <- 0.1

# Log-scale differences and within-group sds of two groups, per unit and
# coordinate (arrays G x K x n0 and G x K x n1).
groupContrast <- function(x0, x1) {
  m0 <- apply(x0, c(1L, 2L), mean); m1 <- apply(x1, c(1L, 2L), mean)
  v0 <- apply(x0, c(1L, 2L), stats::var); v1 <- apply(x1, c(1L, 2L), stats::var)
  n0 <- dim(x0)[3L]; n1 <- dim(x1)[3L]
  sd <- sqrt(((n0 - 1) * v0 + (n1 - 1) * v1) / (n0 + n1 - 2))
  list(diff = m1 - m0, sd = sd)
}

# Rows of the real discoveries: limma (moderated t, or F for K > 1) on the
# real comparison of the two conditions at BH discoveryFdr; if that finds
# fewer than `fewest` units, the `fewest` with the smallest p-values.
realDiscoveries <- function(x0, x1, strataBlock = TRUE, fewest = 20L) {
  K <- dim(x0)[2L]
  toMatrix <- function(x) matrix(aperm(x, c(1L, 3L, 2L)), dim(x)[1L])
  Y0 <- toMatrix(x0); Y1 <- toMatrix(x1)
  # limmaMethod() needs equal group sizes; here they may differ.
  group <- factor(rep(c(0L, 1L), c(dim(x0)[3L], dim(x1)[3L])))
  if (K == 1L) {
    fit <- limma::eBayes(limma::lmFit(cbind(Y0, Y1), stats::model.matrix(~ group)))
    p <- fit$p.value[, 2L]
  } else {
    n <- c(dim(x0)[3L], dim(x1)[3L])
    coord <- factor(c(rep(seq_len(K), each = n[1L]), rep(seq_len(K), each = n[2L])))
    subj <- factor(c(paste0("a", rep(seq_len(n[1L]), K)),
                     paste0("b", rep(seq_len(n[2L]), K))))
    grp <- rep(c(0L, 1L), n * K)
    cell <- factor(paste0("g", grp, "k", coord))
    design <- stats::model.matrix(~ 0 + cell)
    colnames(design) <- levels(cell)
    Y <- cbind(Y0, Y1)
    corr <- limma::duplicateCorrelation(Y, design, block = subj)$consensus
    fit <- limma::lmFit(Y, design, block = subj, correlation = corr)
    contrasts <- sapply(seq_len(K), function(k)
      (colnames(design) == paste0("g1k", k)) - (colnames(design) == paste0("g0k", k)))
    p <- limma::eBayes(limma::contrasts.fit(fit, contrasts))$F.p.value
  }
  hits <- which(stats::p.adjust(p, "BH") <= discoveryFdr)
  atFdr <- length(hits)
  if (atFdr < fewest) hits <- order(p)[seq_len(fewest)]
  structure(hits, atFdr = atFdr)
}

# A real source from the two conditions' arrays; the null is condition 0.
realSource <- function(name, x0, x1, source, null = x0, strata = NULL) {
  hits <- realDiscoveries(x0, x1)
  con <- groupContrast(x0, x1)
  list(name = name, K = dim(x0)[2L], null = null, strata = strata,
       std = con$diff[hits, , drop = FALSE] / con$sd[hits, , drop = FALSE],
       raw = con$diff[hits, , drop = FALSE], nDiscoveries = length(hits),
       nAtFdr = attr(hits, "atFdr"),
       source = source)
}

# Efron's prostate data (sda::singh2002): 50 healthy and 52 cancer samples,
# 6033 genes.  The null: the healthy samples.
prostateSource <- function() {
  e <- new.env()
  utils::data("singh2002", package = "sda", envir = e)
  x <- t(e$singh2002$x)
  y <- e$singh2002$y
  arr <- function(cols) array(x[, cols], c(nrow(x), 1L, length(cols)))
  realSource("prostate", arr(which(y == "healthy")), arr(which(y == "cancer")),
             "sda::singh2002, healthy samples; discoveries cancer against healthy")
}

# The ALL data (Bioconductor's ALL): B-cell samples, the 42 without a known
# molecular abnormality (NEG) as the null; discoveries BCR/ABL (37) against
# NEG.  All 12625 probe sets, as shipped (RMA).
allSource <- function() {
  e <- new.env()
  utils::data("ALL", package = "ALL", envir = e)
  x <- Biobase::exprs(e$ALL)
  pd <- Biobase::pData(e$ALL)
  bcell <- startsWith(as.character(pd$BT), "B")
  arr <- function(cols) array(x[, cols], c(nrow(x), 1L, length(cols)))
  neg <- which(bcell & pd$mol.biol == "NEG")
  bcr <- which(bcell & pd$mol.biol == "BCR/ABL")
  realSource("ALL", arr(neg), arr(bcr),
             "ALL (Bioconductor), B-cell NEG samples; discoveries BCR/ABL against NEG")
}

# The pig time course of the archived CRAN package rmRNAseq (its data/dat.rda
# and covset.rda, extracted by bench/realdata-setup.sh): RNA-seq counts of
# 1000 genes in blood of 8 pigs of two lines (4 each) at 0, 2, 6 and 24 hours
# after an LPS injection.  Genes with a mean count of at least 10, as log2
# counts per million (0.5 added); coordinates: the K = 4 times; subjects:
# the pigs.  The null: all 8 pigs, each fake group two pigs of each line
# (the line is balanced, so that the groups' means agree); discoveries:
# line against line.
pigSource <- function(dataDir) {
  e <- new.env()
  load(file.path(dataDir, "dat.rda"), envir = e)
  load(file.path(dataDir, "covset.rda"), envir = e)
  counts <- as.matrix(e$dat)
  cov <- e$covset
  keep <- rowMeans(counts) >= 10
  lib <- colSums(counts)
  logcpm <- log2(t((t(counts[keep, ]) + 0.5) / (lib + 1) * 1e6))
  times <- sort(unique(as.numeric(as.character(cov$timef))))
  pigs <- unique(cov$ear)
  line <- vapply(pigs, function(p) as.character(cov$line[cov$ear == p][1L]), "")
  x <- array(NA_real_, c(nrow(logcpm), length(times), length(pigs)))
  for (j in seq_along(pigs)) for (k in seq_along(times))
    x[, k, j] <- logcpm[, which(cov$ear == pigs[j] &
                                as.numeric(as.character(cov$timef)) == times[k])]
  realSource("pigs", x[, , line == "H", drop = FALSE], x[, , line == "L", drop = FALSE],
             "rmRNAseq (CRAN archive) pig LPS time course, 8 pigs x 4 times",
             null = x, strata = line)
}

# Keeps `n` units of a source (a fixed random subset) for quick runs.
subsetSource <- function(src, n, seed = 1L) {
  if (n >= dim(src$null)[1L]) return(src)
  set.seed(seed)
  rows <- sort(sample.int(dim(src$null)[1L], n))
  src$null <- src$null[rows, , , drop = FALSE]
  src
}

# A G x K x n array as ostrabinData()'s G x (K n) layout.
asLayout <- function(x) matrix(aperm(x, c(1L, 3L, 2L)), dim(x)[1L])

# Spike-in data set from a real source: the null subjects split at random
# into two groups, every subject used (half of each stratum in each, the
# odd one of a stratum in group 1), and effects added to group 1 in a share
# `prop` of the units.  Each affected
# unit gets the difference of a random real discovery: `type = "std"`
# standardized and multiplied by the unit's own sd (over the null subjects,
# per coordinate), `type = "raw"` as it is.
spikeIn <- function(src, seed, prop, type = c("std", "raw")) {
  type <- match.arg(type)
  set.seed(seed)
  x <- src$null
  G <- dim(x)[1L]; K <- dim(x)[2L]; N <- dim(x)[3L]
  strata <- if (is.null(src$strata)) rep("all", N) else src$strata
  g0 <- g1 <- integer()
  for (s in unique(strata)) {
    idx <- which(strata == s)
    idx <- idx[sample.int(length(idx))]
    h <- length(idx) %/% 2L
    g0 <- c(g0, idx[seq_len(h)])
    g1 <- c(g1, idx[-seq_len(h)])
  }
  sdUnit <- apply(x, c(1L, 2L), stats::sd)
  truth <- rep(FALSE, G)
  truth[sample.int(G, round(prop * G))] <- TRUE
  pick <- sample.int(nrow(src$std), sum(truth), replace = TRUE)
  effect <- if (type == "std") src$std[pick, , drop = FALSE] * sdUnit[truth, , drop = FALSE]
            else src$raw[pick, , drop = FALSE]
  x1 <- x[, , g1, drop = FALSE]
  x1[truth, , ] <- x1[truth, , , drop = FALSE] + as.vector(effect)
  list(Y0 = asLayout(x[, , g0, drop = FALSE]), Y1 = asLayout(x1), K = K,
       truth = truth, T = (length(g0) + length(g1)) / 2,
       note = sprintf("%d subjects, %d and %d in the groups", N, length(g0),
                      length(g1)))
}

# Simulated data, G units, K = 3, T = 4, effects N(0, 1.5^2 I) in a share
# `prop` of the units, from simulateOstrabin(); `sdlog > 0`: each unit's
# noise sd multiplied by exp(N(0, sdlog^2)) on all coordinates (the model is
# not told: lambda = 1 in the fit); `tdf` finite: each replicate vector's
# noise multivariate t with `tdf` degrees of freedom, scaled to the same
# covariance.
simulated <- function(seed, G, prop, sdlog = 0, tdf = Inf, K = 3L, T = 4L) {
  set.seed(seed)
  scale <- exp(stats::rnorm(G, 0, sdlog))
  sim <- simulateOstrabin(G = G, K = K, T = T, propEffect = prop, effectSd = 1.5,
                          lambda = 1 / scale^2)
  Y0 <- sim$data$Y0; Y1 <- sim$data$Y1
  if (is.finite(tdf)) {
    mean0 <- sim$truth$beta
    mean1 <- sim$truth$beta + sim$truth$alpha
    for (t in seq_len(T)) {
      cols <- (seq_len(K) - 1L) * T + t
      w0 <- sqrt((tdf - 2) / stats::rchisq(G, tdf))
      w1 <- sqrt((tdf - 2) / stats::rchisq(G, tdf))
      Y0[, cols] <- mean0 + (Y0[, cols] - mean0) * w0
      Y1[, cols] <- mean1 + (Y1[, cols] - mean1) * w1
    }
  }
  list(Y0 = Y0, Y1 = Y1, K = K, truth = sim$truth$included, T = T,
       note = sprintf("G = %d, K = %d, T = %d", G, K, T))
}
