# Worker side of the paired measurements of Ostrabin versions.
#
# Each version lives in an R process of its own (started by paired.R with
# the version's library first on the library path); the orchestrator drives
# it through these functions, one remote call at a time:
#
#   engineInit()        load the package, report what the version has
#   cellPrepare(cell)   build the call to be timed (routine, sweep or driver
#                       run) on the cell's data; the data are kept while
#                       consecutive cells use the same (G, K, T, variant)
#   cellWarm()          one untimed-for-the-median call: its time and the R
#                       heap peak above what was in use before it
#   cellTime(collect, m) m calls back to back, after a collection of the
#                       young generation (where the previous calls' garbage
#                       is) if `collect`: the time per call; a driver run
#                       returns its chain's own time
#   cellDrop()          forget the cell and its data
#
# so that the orchestrator can alternate the calls of two versions and both
# see the same state of the machine.

.bench <- new.env()

engineInit <- function() {
  .bench$sym <- ostrabinSymbols()
  list(path = find.package("Ostrabin"),
       version = as.character(utils::packageVersion("Ostrabin")),
       routines = names(.bench$sym), driver = driverAvailable())
}

cellData <- function(G, K, T, variant) {
  key <- paste(G, K, T, variant)
  if (!identical(.bench$key, key)) {
    .bench$f <- NULL
    .bench$data <- NULL
    gc()
    .bench$data <- benchData(G, K, T, variant)
    .bench$key <- key
  }
  .bench$data
}

# cell: kind ("routine", "sweep" or "driver"), name (routine or variant),
# G, K, T, and for a driver run the number of iterations n.
cellPrepare <- function(cell) {
  .bench$f <- NULL
  .bench$inner <- NULL
  sym <- .bench$sym
  need <- if (cell$kind == "routine") cell$name else sweepRoutines[[cell$name]]
  missing <- setdiff(need, names(sym))
  if (length(missing))
    return(list(ok = FALSE, note = paste("not registered:",
                                         paste(missing, collapse = ", "))))
  if (cell$kind == "driver" && !driverAvailable())
    return(list(ok = FALSE, note = "this version has no ostrabin() driver"))
  variant <- if (cell$kind == "routine") "effect" else cell$name
  d <- cellData(cell$G, cell$K, cell$T, variant)
  if (cell$kind == "routine") {
    .bench$f <- routineCalls(routineArgs(d), sym)[[cell$name]]
    set.seed(1)
  } else if (cell$kind == "sweep") {
    sweep <- rawSweeper(routineArgs(d), sym, cell$name)
    state <- rawStart(d)
    set.seed(2)
    state <- sweep(state)                 # leave the arbitrary start
    .bench$f <- function() state <<- sweep(state)
  } else {
    data <- asNamespace("Ostrabin")$ostrabinData(
      d$Y0, d$Y1, K = d$K, offsets = d$offsets, lambda = d$lambda)
    set.seed(3)
    .bench$f <- function() {
      fit <- driverFit(d, cell$name, cell$n, data = data,
                       threads = if (is.null(cell$threads)) 1L else cell$threads)
      s <- fit$chains[[1L]]$seconds
      .bench$inner <- if (is.numeric(s) && length(s) == 1L) s else NULL
    }
  }
  list(ok = TRUE, digest = dataDigest(d))
}

cellWarm <- function() {
  w <- NA_real_
  peak <- heapPeak(function() w <<- timeOnce(.bench$f))
  list(seconds = w, peakBytes = peak)
}

cellTime <- function(collect = TRUE, m = 1L) {
  if (collect) gc(verbose = FALSE, full = FALSE)
  .bench$inner <- NULL
  f <- .bench$f
  started <- Sys.time()
  for (i in seq_len(m)) f()
  wall <- (as.double(Sys.time()) - as.double(started)) / m
  if (is.null(.bench$inner)) wall else .bench$inner
}

cellDrop <- function() {
  .bench$f <- NULL
  .bench$data <- NULL
  .bench$key <- NULL
  invisible(gc())
}

essAll <- function(engine, cfg) runEss(engine, cfg, .bench$sym)
