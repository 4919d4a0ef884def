# Mixing of the shift variant at the default run length (4 chains x 2000
# iterations, half burn-in): rank-normalised R-hat and bulk effective sample
# size (the package's convergence(), as the posterior package computes them)
# of slabProb, every SigmaAlpha entry, and alfa0 and alpha of the units
# clearly in the slab (posterior inclusion of at least 0.9 in that fit: n
# of them), on the vignette's shift example and on data simulated from the
# shift model (simulateOstrabin's defaults at G = 1000).  seconds: the
# fit's sampling time, one thread.
#
#   Rscript bench/shift-mixing.R [library before] [library after]
#
# Each library holds an installed Ostrabin; without arguments only the
# installed package is measured.  Both run in this one process, one after
# the other, on the same data and seeds.
args <- commandArgs(trailingOnly = TRUE)
libs <- if (length(args)) args else ""
settings <- list(
  vignette = function(sim) sim(G = 300, K = 3, T = 3, effectSd = 3,
                               variant = "shift", seed = 3),
  simulated = function(sim) sim(G = 1000, K = 4, T = 3, variant = "shift",
                                seed = 11))

measure <- function(lib, setting) {
  code <- sprintf('
    suppressMessages(library(Ostrabin%s))
    sim <- function(..., seed) { set.seed(seed); simulateOstrabin(...) }
    s <- (%s)(sim)
    fit <- suppressWarnings(ostrabin(s, variant = "shift", seed = 1,
      keep = c("slabProb", "SigmaAlpha", "alfa0", "alpha", "inclusion"),
      progress = FALSE))
    draws <- function(b) lapply(fit$chains, function(r) r$draws[[b]])
    conv <- function(b, cols = NULL) {
      d <- draws(b)
      if (!is.null(cols)) d <- lapply(d, function(x) x[, cols, drop = FALSE])
      Ostrabin:::convergence(d)
    }
    G <- s$data$G
    K <- s$data$K
    inSlab <- which(fit$posterior$inclusion >= 0.9)
    alphaCols <- as.vector(outer(inSlab, (seq_len(K) - 1L) * G, "+"))
    rows <- list(slabProb = conv("slabProb"), SigmaAlpha = conv("SigmaAlpha"),
                 alfa0 = conv("alfa0", inSlab), alpha = conv("alpha", alphaCols))
    out <- do.call(rbind, lapply(names(rows), function(b) data.frame(
      block = b, n = length(rows[[b]]$rhat),
      maxRhat = max(rows[[b]]$rhat, na.rm = TRUE),
      minEssBulk = min(rows[[b]]$essBulk, na.rm = TRUE))))
    out$seconds <- fit$seconds
    saveRDS(out, OUT)',
    if (nzchar(lib)) sprintf(', lib.loc = "%s"', lib) else "",
    paste(deparse(setting), collapse = "\n"))
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("OUT <- '%s'", out), code), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script)
  if (status != 0) stop("the fit failed")
  readRDS(out)
}

res <- NULL
for (name in names(settings)) for (i in seq_along(libs)) {
  r <- measure(libs[i], settings[[name]])
  r$setting <- name
  r$version <- if (length(libs) == 2) c("before", "after")[i] else "installed"
  res <- rbind(res, r)
}
res <- res[, c("setting", "block", "version", "n", "maxRhat", "minEssBulk",
               "seconds")]
wide <- reshape(res, idvar = c("setting", "block"), timevar = "version",
                direction = "wide")
for (v in grep("^maxRhat", names(wide), value = TRUE))
  wide[[v]] <- sprintf("%.4f", wide[[v]])
for (v in grep("^(minEssBulk|seconds)", names(wide), value = TRUE))
  wide[[v]] <- round(wide[[v]], 1)
print(wide, row.names = FALSE)
