# Orchestrator side of the measurements of Ostrabin versions ("now" and the
# baseline).  Each version runs in its own R process (a one-worker PSOCK
# cluster of the parallel package, started with the version's private
# library first on its library path); the two share the package name, so
# they never meet in one session.  For every cell both versions prepare the
# same call on the same data, and their timed calls alternate
# (A B B A A B ...), so that both see the same state of a shared machine and
# their ratio is not swayed by load that comes and goes; both processes are
# pinned to the same CPU (`cpu`, chosen by run.R).

startEngine <- function(label, lib, benchDir) {
  cl <- parallel::makePSOCKcluster(1L, rscript_args = "--vanilla")
  pinProcess(parallel::clusterCall(cl, Sys.getpid)[[1L]], cpu)
  info <- parallel::clusterCall(cl, function(lib, benchDir) {
    .libPaths(c(lib, .Library.site, .Library))
    assign("benchDir", benchDir, envir = globalenv())  # for simulate.R
    for (f in c("common.R", "simulate.R", "ostrabin.R", "cells.R"))
      sys.source(file.path(benchDir, "lib", f), envir = globalenv())
    engineInit()
  }, lib, benchDir)[[1L]]
  say("%s: Ostrabin %s from %s; routines: %s; driver: %s", label,
      info$version, info$path, paste(info$routines, collapse = ", "),
      if (info$driver) "yes" else "no")
  list(label = label, cl = cl, info = info)
}

stopEngine <- function(e) try(parallel::stopCluster(e$cl), silent = TRUE)

rpc <- function(e, fun, ...) parallel::clusterCall(e$cl, fun, ...)[[1L]]

# Times one cell on every engine in `engines`.  One warm-up call each
# (time and R heap peak), then the same number of timed repetitions on
# each, alternating, as many as fit into limits$cellSeconds for the slowest
# engine (3 to limits$maxReps; 2 when a repetition takes more than 0.3 s;
# `reps` fixes it).  A repetition is one call, or with limits$batch > 0
# seconds a run of m calls back to back lasting about that long, timed as a
# whole: a chain's sweeps leave their garbage to later sweeps, and a full
# collection can cost more than a sweep, so single sweeps would be timed
# with or without one by chance.  Returns, per engine, list(ok, seconds
# (median time per call), reps, m, peakBytes, digest, note).
measureCell <- function(engines, cell, limits, collect = TRUE, reps = NULL) {
  prep <- lapply(engines, function(e) rpc(e, "cellPrepare", cell))
  ok <- vapply(prep, function(p) isTRUE(p$ok), NA)
  out <- lapply(prep, function(p) list(ok = FALSE, note = p$note))
  run <- engines[ok]
  if (!length(run)) return(out)
  warm <- lapply(run, function(e) rpc(e, "cellWarm"))
  slow <- max(vapply(warm, `[[`, 0, "seconds"), 1e-6)
  batch <- if (is.null(limits$batch)) 0 else limits$batch
  m <- as.integer(max(1, ceiling(batch / slow)))
  if (is.null(reps)) {
    least <- if (m * slow > 0.3) 2L else 3L
    reps <- as.integer(max(least, min(limits$maxReps,
                                      floor(limits$cellSeconds / (m * slow)))))
  }
  times <- matrix(NA_real_, reps, length(run))
  for (i in seq_len(reps)) {
    order <- if (i %% 2L) seq_along(run) else rev(seq_along(run))
    for (j in order) times[i, j] <- rpc(run[[j]], "cellTime", collect, m)
  }
  for (j in seq_along(run)) {
    name <- names(run)[j]
    out[[name]] <- list(ok = TRUE, seconds = stats::median(times[, j]),
                        reps = reps, m = m, peakBytes = warm[[j]]$peakBytes,
                        digest = prep[[name]]$digest)
  }
  out
}

# A grid over (K, T) and increasing G, with per-engine G sets.  For each
# engine and cell, planCell() decides from the engine's own per-unit figures
# at the previous G whether the cell runs; the engines that run it are
# measured together.  `cellOf(name, G, K, T)` builds the cell; names are
# routines or variants.
runPairedGrid <- function(engines, kind, names, grids, limits, collect,
                          reps = NULL, cellOf = function(name, G, K, T)
                            list(kind = kind, name = name, G = G, K = K,
                                 T = T)) {
  rows <- list()
  add <- function(r) rows[[length(rows) + 1L]] <<- r
  allK <- sort(unique(unlist(lapply(grids, `[[`, "K"))))
  allT <- sort(unique(unlist(lapply(grids, `[[`, "T"))))
  allG <- sort(unique(unlist(lapply(grids, `[[`, "G"))))
  for (K in allK) for (T in allT) {
    previous <- list()                  # by engine and name
    for (G in allG) for (name in names) {
      who <- names(engines)[vapply(names(engines), function(e)
        G %in% grids[[e]]$G && K %in% grids[[e]]$K && T %in% grids[[e]]$T, NA)]
      runners <- character()
      for (e in who) {
        prev <- previous[[paste(e, name)]]
        p <- planCell(prev, G, limits)
        if (p$run && dataBytes(G, K, T) > limits$memBytes)
          p <- list(run = FALSE, note = "inputs exceed the memory cap")
        if (p$run) runners <- c(runners, e)
        else add(benchRow(e, kind, name, G, K, T, prev$perUnitSeconds * 1e6,
                          "estimated", note = p$note))
      }
      if (!length(runners)) next
      res <- guarded(measureCell(engines[runners], cellOf(name, G, K, T),
                                 limits, collect, reps),
                     function(msg) lapply(stats::setNames(runners, runners),
                                          function(e) list(ok = FALSE,
                                                           note = msg)))
      for (e in runners) {
        r <- res[[e]]
        if (!isTRUE(r$ok)) {
          add(benchRow(e, kind, name, G, K, T, NA,
                       if (grepl("^not registered|no ostrabin", r$note))
                         "missing" else "failed", note = r$note))
          next
        }
        previous[[paste(e, name)]] <- list(G = G,
                                           perUnitSeconds = r$seconds / G,
                                           perUnitBytes = r$peakBytes / G)
        add(benchRow(e, kind, name, G, K, T, r$seconds / G * 1e6,
                     reps = r$reps, peakBytes = r$peakBytes,
                     seconds = r$seconds, note = paste0(
                       "data ", r$digest, if (r$m > 1L)
                         sprintf("; %d runs of %d calls", r$reps, r$m))))
      }
    }
    say("%ss K=%d T=%d done", kind, K, T)
  }
  for (e in engines) rpc(e, "cellDrop")
  bindRows(rows)
}

# Every Ostrabin measurement of a run.  `engines` is a named list of started
# engines ("now" first); cfg the grid configuration of run.R.
runOstrabinEngines <- function(engines, cfg) {
  grids <- function(now, baseline = now) {
    g <- list(now = now, baseline = baseline)
    g[names(engines)]
  }
  rows <- list()
  rows$routines <- runPairedGrid(
    engines, "routine", routineNames,
    grids(cfg$routines, cfg$baselineRoutines), cfg$routines$limits,
    collect = TRUE)

  # Raw sweeps, and right after those of each (K, T) the same sweeps
  # through the driver, so that the two are measured seconds apart.  A
  # driver run has n iterations, n set from now's raw sweep cost so that a
  # run lasts about driver$limits$cellSeconds; the per-sweep figure is the
  # chain's own time (set-up excluded) over n, median of 3 runs.  The
  # driver's grid has one G: its cells are not scaled from a smaller G.
  withDriver <- engines[vapply(engines, function(e) isTRUE(e$info$driver), NA)]
  sweeps <- NULL
  iterations <- function(name, G, K, T) {
    raw <- sweeps[sweeps$engine == "now" & sweeps$name == name &
                    sweeps$G == G & sweeps$K == K & sweeps$T == T &
                    sweeps$status == "measured", , drop = FALSE]
    perSweep <- if (nrow(raw)) raw$seconds[1L] else 0.05
    as.integer(max(5, min(100, round(cfg$driver$limits$cellSeconds /
                                       perSweep))))
  }
  only <- function(g, K, T) utils::modifyList(g, list(K = K, T = T))
  drivers <- list()
  for (K in sort(union(cfg$sweeps$K, cfg$driver$K)))
    for (T in sort(union(cfg$sweeps$T, cfg$driver$T))) {
      if (K %in% cfg$sweeps$K && T %in% cfg$sweeps$T)
        sweeps <- rbind(sweeps, runPairedGrid(
          engines, "sweep", cfg$sweeps$variants,
          grids(only(cfg$sweeps, K, T)), cfg$sweeps$limits, collect = FALSE))
      if (length(withDriver) && K %in% cfg$driver$K && T %in% cfg$driver$T)
        drivers[[length(drivers) + 1L]] <- runPairedGrid(
          withDriver, "driver", cfg$driver$variants,
          grids(only(cfg$driver, K, T))[names(withDriver)],
          cfg$driver$limits, collect = FALSE, reps = 3L,
          cellOf = function(name, G, K, T)
            list(kind = "driver", name = name, G = G, K = K, T = T,
                 n = iterations(name, G, K, T)))
    }
  rows$sweeps <- sweeps
  d <- bindRows(drivers)
  if (nrow(d)) {
    n <- mapply(iterations, d$name, d$G, d$K, d$T)
    d$perUnitUs <- d$perUnitUs / n
    d$seconds <- d$seconds / n
    d$note <- ifelse(d$status == "measured", sprintf(
      "%s; runs of %d iterations, chain time", d$note, n), d$note)
  }
  rows$driver <- d
  for (e in setdiff(names(engines), names(withDriver)))
    rows[[paste0("driver-", e)]] <- benchRow(
      e, "driver", cfg$driver$variants, NA, NA, NA, NA, "missing",
      note = "this version has no ostrabin() driver")
  ess <- guarded(rpc(engines$now, "essAll", "now", cfg$ess),
                 function(msg) essFailed("now", "raw .C sweeps", cfg$ess, msg))
  list(rows = bindRows(rows), ess = ess)
}
