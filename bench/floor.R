#!/usr/bin/env Rscript
# What an "effect" sweep costs beyond R's own share: Rscript bench/floor.R
#
#   --lib=DIR    load Ostrabin from the library DIR (default: the usual path)
#   --G=N        units per sweep (default 20000; K = 16 uses a tenth)
#   --rounds=N   alternating rounds per cell (default 7)
#   --out=FILE   write the table there as well (markdown)
#
# Three sweeps on the benchmark's data, alternated within each cell (A B C
# A B C ...) so that they see the same state of the machine:
#   - Ostrabin's raw .C sweep (beta, S, alpha);
#   - the same three .C calls, with the same arguments, to routines that
#     return at once (floor/floor.c): what R spends on the calls alone;
#   - those calls taking exactly the variates of the real routines from R's
#     generator: the cost that no implementation of these routines behind
#     .C and R's generator can avoid.
# The report gives each per unit and sweep, and the part of the real sweep
# left to the library's own arithmetic.  It reports; it asserts nothing.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/floor.R" else file))
})
source(file.path(benchDir, "lib", "common.R"))
source(file.path(benchDir, "lib", "simulate.R"))
source(file.path(benchDir, "lib", "ostrabin.R"))

lib <- scriptOption("lib", NULL)
G <- as.integer(scriptOption("G", "20000"))
rounds <- as.integer(scriptOption("rounds", "7"))
outFile <- scriptOption("out", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))

buildFloor <- function() {
  dir <- tempfile("floor")
  dir.create(dir)
  file.copy(file.path(benchDir, "floor", "floor.c"), dir)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", file.path(dir, "floor.so"),
                   file.path(dir, "floor.c")), stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, "floor.so")
  if (!file.exists(so)) stop("building floor.c failed:\n",
                             paste(out, collapse = "\n"))
  dll <- dyn.load(so)
  lapply(c(beta = "floorBeta", Sg = "floorSg", alpha = "floorAlpha"),
         getNativeSymbolInfo, PACKAGE = dll)
}

# The floor sweep: the same three calls as rawSweeper's effect sweep, with
# the same arguments and result sizes.
floorSweeper <- function(a, fsym, slab, draws) {
  G <- a$G; K <- a$K; T <- a$T
  draws <- as.integer(draws)
  function(s) {
    s$beta <- .C(fsym$beta, G, K, T, a$off, a$lam, a$Y0, a$Y1, s$alpha, s$S,
                 double(G * K), draws)[[10L]]
    s$S <- .C(fsym$Sg, G, K, T, a$off, a$lam, a$Y0, a$Y1, s$beta, s$alpha,
              a$P, a$df, double(G * K * K), draws)[[12L]]
    .C(fsym$alpha, G, K, T, a$off, a$lam, a$Y1, s$beta, s$S, a$SA, a$sw,
       a$sp, double(G * K), slab, draws)
    s
  }
}

# Seconds per sweep of each engine, from runs of about `seconds` each,
# the engines taking turns; the median over the rounds.
alternate <- function(sweeps, starts, rounds, seconds = 0.15) {
  n <- vapply(names(sweeps), function(e) {
    s <- starts[[e]]
    one <- timeOnce(function() s <<- sweeps[[e]](s))
    max(1L, as.integer(seconds / max(one, 1e-6)))
  }, 1L)
  times <- matrix(NA_real_, rounds, length(sweeps),
                  dimnames = list(NULL, names(sweeps)))
  states <- starts
  for (r in seq_len(rounds))
    for (e in names(sweeps)) {
      s <- states[[e]]
      times[r, e] <- timeOnce(function() {
        for (i in seq_len(n[[e]])) s <<- sweeps[[e]](s)
      }) / n[[e]]
      states[[e]] <- s
    }
  apply(times, 2L, stats::median)
}

main <- function() {
  loadNamespace("Ostrabin")
  sym <- ostrabinSymbols()
  fsym <- buildFloor()
  rows <- list()
  for (K in c(1L, 2L, 4L, 8L, 16L)) for (T in c(3L, 6L)) {
    g <- if (K >= 16L) max(200L, G %/% 10L) else G
    d <- benchData(g, K, T, "effect")
    a <- routineArgs(d)
    real <- rawSweeper(a, sym, "effect")
    set.seed(1)
    s <- rawStart(d)
    for (i in 1:3) s <- real(s)               # a state past the start
    slab <- as.integer(rowSums(matrix(s$alpha, g, K) != 0) > 0)
    sweeps <- list(ostrabin = real,
                   calls = floorSweeper(a, fsym, slab, FALSE),
                   variates = floorSweeper(a, fsym, slab, TRUE))
    starts <- list(ostrabin = s, calls = s, variates = s)
    t <- alternate(sweeps, starts, rounds) / g * 1e6
    rows[[length(rows) + 1L]] <- data.frame(
      G = g, K = K, T = T, ostrabin = t[["ostrabin"]], calls = t[["calls"]],
      variates = t[["variates"]], slab = mean(slab))
    say("K = %d, T = %d: %.2f us per unit and sweep, floor %.2f (calls %.2f)",
        K, T, t[["ostrabin"]], t[["variates"]], t[["calls"]])
  }
  r <- do.call(rbind, rows)
  f <- function(x) formatC(x, digits = 3, format = "fg")
  pct <- function(x) sprintf("%.0f%%", 100 * x)
  lines <- c(
    sprintf("Machine: %s; %s; %s UTC", machineInfo()$cpu, R.version.string,
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")),
    "",
    paste("| G | K | T | sweep | .C calls alone | calls + R's variates",
          "| library's own part | floor / sweep | slab units |"),
    "|---|---|---|---|---|---|---|---|---|",
    sprintf("| %d | %d | %d | %s | %s | %s | %s | %s | %s |", r$G, r$K, r$T,
            f(r$ostrabin), f(r$calls), f(r$variates),
            f(r$ostrabin - r$variates), pct(r$variates / r$ostrabin),
            pct(r$slab)))
  cat(lines, sep = "\n")
  if (!is.null(outFile)) writeLines(lines, outFile)
}

main()
