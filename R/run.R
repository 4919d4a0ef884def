# Running the work.  A run proceeds in rounds: every round of a chain, or of
# one shard of a chain, is a future, and the user's future::plan() decides
# where it runs.  Each round starts from the state and generator state the
# previous one returned, so that a fit does not depend on where or in which
# order its rounds ran.  The driver keeps every completed round, saves the
# run after each one when asked to (checkpoint), reruns a round whose worker
# died, and on Ctrl-C stops submitting and returns what is complete.
#
# Unsharded, a chain is one piece over all units; its generator is R's own,
# seeded from the chain's seed, and the learned hyperparameters are drawn
# after every sweep inside the round, exactly as in one uninterrupted stream.
# Sharded, chain c's shard s is a sub-chain of its own units with its own
# L'Ecuyer-CMRG stream; the learned hyperparameters are drawn by the driver
# between rounds, from the chain's own stream, given the shards' states.

# The units 1..G in consecutive shards of at most shardSize units, as the
# first and last unit of each.
shardRanges <- function(G, shardSize) {
  if (is.null(shardSize) || shardSize >= G)
    return(list(first = 1L, last = as.integer(G)))
  first <- seq.int(1L, G, by = shardSize)
  list(first = as.integer(first),
       last = as.integer(pmin(G, first + shardSize - 1L)))
}

# The units of shard s, and how many.
shardUnits <- function(run, s) {
  seq.int(run$shards$first[s], length.out = shardLength(run, s))
}
shardLength <- function(run, s) run$shards$last[s] - run$shards$first[s] + 1L

# The rows of `units` of the data, in the layout the engine reads.
shardData <- function(data, units) {
  if (length(units) == data$G) return(data[engineDataFields])
  shard <- data[engineDataFields]
  shard$G <- length(units)
  shard$lambda <- data$lambda[units]
  shard$Y0 <- data$Y0[units, , drop = FALSE]
  shard$Y1 <- data$Y1[units, , drop = FALSE]
  shard
}

# The parts of the data an engine call reads.
engineDataFields <- c("G", "K", "T0", "T1", "offsets0", "offsets1", "lambda",
                      "Y0", "Y1")

# What every round needs of the run's configuration (the starting values,
# slab weights and kept positions travel with each piece instead).
roundConfig <- function(cfg) {
  cfg[setdiff(names(cfg), c("init", "slabWeight", "kept"))]
}

# Starting values of one shard of a chain.
shardInit <- function(init, units, K, G) {
  if (length(units) == G) return(init)
  list(alpha = init$alpha[units, , drop = FALSE],
       alfa0 = init$alfa0[units],
       stack = init$stack[rep((units - 1L) * K, each = K) + seq_len(K), ,
                          drop = FALSE])
}

# The key of chain `seed`'s counter-based streams (generator = "parallel",
# src/variates.h): two 32-bit words from four 16-bit pieces of the first
# uniforms of set.seed(seed) under the fit's kinds, so that the seed alone
# fixes it, sharded or not.  The caller's stream is left as it was.
streamKey <- function(seed, rngKind) {
  saved <- callerStream()
  on.exit(restoreStream(saved))
  set.seed(seed, kind = rngKind[1L], normal.kind = rngKind[2L])
  h <- floor(stats::runif(4L) * 65536)
  c(h[1L] * 65536 + h[2L], h[3L] * 65536 + h[4L])
}

# The key of every chain of `cfg`'s run, or NULL for R's generator.
chainKey <- function(cfg, seed) {
  if (identical(cfg$generator, "parallel")) streamKey(seed, cfg$rngKind)
}

# The generator states every chain and shard starts from: unsharded, R's
# generator of the caller's kind seeded with the chain's seed; sharded,
# successive L'Ecuyer-CMRG streams from the chain's seed, the first for the
# driver's hyperparameter draws and one for each shard.
startStreams <- function(seed, nShards, rngKind) {
  if (nShards == 1L) {
    set.seed(seed, kind = rngKind[1L], normal.kind = rngKind[2L])
    return(list(hyper = NULL, shards = list(.Random.seed)))
  }
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = rngKind[2L])
  streams <- vector("list", nShards + 1L)
  streams[[1L]] <- .Random.seed
  for (i in seq_len(nShards)) streams[[i + 1L]] <-
    parallel::nextRNGStream(streams[[i]])
  list(hyper = streams[[1L]], shards = streams[-1L])
}

# A new run: every chain's pieces at iteration 0.
newRun <- function(data, cfg, seeds) {
  shards <- shardRanges(data$G, cfg$shardSize)
  nShards <- length(shards$first)
  cfg$sharded <- nShards > 1L
  cfg$learnInRound <- !cfg$sharded && any(cfg$learn)
  # Hyperparameters after every sweep of the shards (resident.R).
  cfg$sweepHyper <- sweepHyperRun(cfg)
  cfg$K <- data$K
  run <- list(cfg = cfg, seeds = seeds, shards = shards,
              dataCheck = dataFingerprint(data), chains = list())
  # Every chain's shard s holds the same slab weights, once.
  weights <- lapply(seq_len(nShards), function(s)
    if (cfg$sharded) cfg$slabWeight[shardUnits(run, s)] else cfg$slabWeight)
  for (c in seq_along(seeds)) {
    key <- chainKey(cfg, seeds[c])
    streams <- startStreams(seeds[c], nShards, cfg$rngKind)
    pieces <- lapply(seq_len(nShards), function(s) {
      units <- shardUnits(run, s)
      offset <- units[1L] - 1L
      local <- cfg$units[cfg$units %in% units] - offset
      kept <- keptValues(names(cfg$kept), local, length(units), data$K,
                         offset)
      if (cfg$sharded) kept <- kept[setdiff(names(kept), hyperBlocks)]
      p <- startPiece(c, s, length(units), data$K, weights[[s]],
                      shardInit(cfg$init[[c]], units, data$K, data$G), kept,
                      cfg, streams$shards[[s]], offset, key)
      # On large data a chain waits for its first round with its starting
      # state in files, a shard's as soon as it is made, so that the
      # shards and chains to come take no memory.
      if (!worthCollecting(data)) return(p)
      p <- writeSpill(p, tempdir())
      collectTemporaries(data)
      p
    })
    # Unsharded, the piece carries the hyperparameters' sums; sharded, the
    # chain does (the driver draws them).
    run$chains[[c]] <- list(
      pieces = pieces, status = "running", done = 0L,
      retries = rep(0L, nShards), draws = list(), hyperDraws = list(), failure = NULL, message = NULL,
      hyperRng = if (cfg$sweepHyper) sweepHyperStream(seeds[c], cfg$rngKind)
                 else streams$hyper,
      hyperSums = zeroHyperSums(data$K),
      seconds = 0)
  }
  # The pieces hold the starting values now.
  run$cfg$init <- NULL
  run
}

# What tells the data a run continues on from others: their dimensions,
# and a hash of their values in their order, their offsets and unit names
# (one pass over the data, src/checkpoint.cpp).
dataFingerprint <- function(data) {
  # Groups with the same replicates in the same columns are hashed as
  # before groups could differ, so that the fits and checkpoints made then
  # still know their data.
  layout <- if (balanced(data)) list(data$offsets) else list(data$offsets0, data$offsets1)
  list(G = data$G, K = data$K, T0 = data$T0, T1 = data$T1,
       hash = .Call(C_ostrabinHash, c(list(data$Y0, data$Y1, data$lambda),
                                      layout, list(data$unitNames))))
}

# A run's record of its data (dataFingerprint()), also as runs made before
# groups could differ kept it: one T for both.
dataRecord <- function(record) {
  if (!is.null(record$T0) || is.null(record$T)) return(record)
  list(G = record$G, K = record$K, T0 = record$T, T1 = record$T,
       hash = record$hash)
}

# The last iteration of the round under way after iteration `done`: rounds
# end at the multiples of roundIter (and at the last iteration), so that a
# run extended from a last iteration in mid-round goes on as one longer run.
roundEnd <- function(done, cfg) {
  as.integer(min(cfg$iter, (done %/% cfg$roundIter + 1L) * cfg$roundIter))
}

# A round run in this process; returns its result.  An unsharded chain's
# piece is handed over to the round, which changes its state and sums in
# place: box$run holds the piece without them meanwhile, and box$live the
# round, so that settleLive() can put back whatever the round completed if
# an interrupt cuts in.  A shard's round works on copies, since a round
# that does not finish in every shard is dropped.
runHere <- function(box, c, s, data, step) {
  # What the last round let go of (an ended chain's state and sums) goes
  # before this round's piece is read back.
  collectTemporaries(data)
  run <- box$run
  until <- roundEnd(run$chains[[c]]$pieces[[s]]$done, run$cfg)
  cfg <- roundConfig(run$cfg)
  piece <- loadPiece(run$chains[[c]]$pieces[[s]])
  handOver <- !run$cfg$sharded
  live <- new.env(parent = emptyenv())
  if (handOver) {
    live$c <- c
    live$s <- s
    live$piece <- piece
    spilled <- run$chains[[c]]$pieces[[s]]
    run$chains[[c]]$pieces[[s]][c("state", "sums")] <- list(NULL, NULL)
    run$chains[[c]]$pieces[[s]]$spilled <- NULL
    suspendInterrupts({
      box$run <- run
      box$live <- live
      # The round holds the piece from here on, wherever it ends.
      dropSpill(spilled)
    })
    rm(spilled)
  }
  rm(run)
  piece$data <- shardData(data, shardUnits(box$run, s))
  r <- tryCatch(runRound(piece, cfg, until, step, own = handOver, live = live),
                error = function(e) e)
  if (inherits(r, "error")) {
    settleLive(box)
    stop(r)
  }
  r
}

# box$run with the round under way in this process (box$live), if any, put
# back: its result so far if it committed an iteration, else its piece as
# it was handed over.
settleLive <- function(box) {
  suspendInterrupts({
    live <- box$live
    if (!is.null(live)) {
      box$run <- if (is.null(live$result)) {
        run <- box$run
        run$chains[[live$c]]$pieces[[live$s]] <- live$piece
        run
      } else commitRound(box$run, live$c, live$s, live$result("interrupted"))
      box$live <- NULL
    }
  })
  box$run
}

# A round of piece s of chain c as a future.  The worker loads the package
# from this session's installation where it can see it (a local worker),
# from its own library otherwise; nothing in the future refers to the
# package's namespace before that.  A worker changes the piece it was sent
# in place; a future that runs in this process works on copies.  The
# future keeps this function's frame as its environment: the run and the
# piece leave it once the future has them.  A worker on this machine
# (multisession, multicore) reads a piece that waits in files itself, and
# on large data writes the state and running sums its round leaves to
# files of this session's (spillDir), so that they never pass through this
# process while the chain runs.
roundFuture <- function(run, c, s, data, step) {
  piece <- run$chains[[c]]$pieces[[s]]
  spillDir <- if (localPlan() && worthCollecting(data)) tempdir()
  if (is.null(spillDir)) piece <- loadPiece(piece)
  if (!is.null(spillDir) && run$cfg$sharded)
    piece$dataFile <- shardDataFile(data, run, s)
  else piece$data <- shardData(data, shardUnits(run, s))
  cfg <- roundConfig(run$cfg)
  until <- roundEnd(piece$done, run$cfg)
  lib <- installedLibrary()
  home <- Sys.getpid()
  rm(run, data)
  f <- future::future({
    ns <- loadNamespace("Ostrabin", lib.loc = c(lib, .libPaths()))
    get("workerRound", envir = ns)(piece, cfg, until, step,
                                   own = Sys.getpid() != home,
                                   spillDir = spillDir)
  }, globals = list(piece = piece, cfg = cfg, until = until, step = step,
                    lib = lib, home = home, spillDir = spillDir),
  packages = NULL, seed = NULL, lazy = FALSE)
  rm(piece, cfg)
  f
}

# A round as a worker runs it: the piece read from its files if it waits in
# them, and the state and sums it leaves written to files in `spillDir`
# (when given).  The files the piece was read from stay: the round may have
# to be run again from them.
workerRound <- function(piece, cfg, until, step, own, spillDir = NULL) {
  if (!is.null(piece$dataFile)) {
    piece$data <- readRDS(piece$dataFile)
    piece$dataFile <- NULL
  }
  r <- runRound(loadPiece(piece), cfg, until, step, own = own)
  if (is.null(spillDir)) return(r)
  # The driver of a sharded chain draws the learned hyperparameters from
  # every shard's alpha between rounds (drawChainHyper()).
  if (isTRUE(cfg$sharded) && any(cfg$learn)) r$piece$alpha <- r$piece$state$alpha
  r$piece <- writeSpill(r$piece, spillDir)
  r
}

# The file with the data of shard s that workers on this machine read,
# written the first time a round of the shard is sent: a copy of a shard's
# rows made for every round would be garbage that only a full collection
# frees.  dropShardFiles() removes them once the run is over.
shardDataFile <- function(data, run, s) {
  key <- paste(c(run$dataCheck$hash, run$shards$first[s], run$shards$last[s]),
               collapse = " ")
  path <- shardFiles$paths[[key]]
  if (is.null(path)) {
    path <- tempfile("ostrabin-shard-", fileext = ".rds")
    saveRDS(shardData(data, shardUnits(run, s)), path, compress = FALSE)
    shardFiles$paths[[key]] <- path
  }
  path
}
shardFiles <- new.env(parent = emptyenv())
shardFiles$paths <- list()

dropShardFiles <- function() {
  unlink(unlist(shardFiles$paths))
  shardFiles$paths <- list()
  invisible()
}

# Whether the plan's workers are processes of this machine, which can read
# and write this session's temporary files.
localPlan <- function() {
  inherits(future::plan(), c("multisession", "multicore"))
}

# While a worker in another process runs a round on large data, this
# process need not hold the piece it sent: its state and running sums wait
# in files, read back only if the round is run again, saved in a
# checkpoint or stopped, and dropped once its result is in.  The future lets go of what it was sent
# as soon as it has started (it would keep it only to report on a failure).
spillPiece <- function(run, c, s, f) {
  f$globals <- NULL
  run$chains[[c]]$pieces[[s]] <- writeSpill(run$chains[[c]]$pieces[[s]],
                                            tempdir())
  run
}

# The piece with its state and running sums (those it holds) in files of
# their own in `dir`: $spilled names them.  The state is one file; the
# sums are a file per sum, named by it, so that the chains' sums can be
# added up a sum at a time (assemble.R).
writeSpill <- function(piece, dir) {
  paths <- if (is.null(piece$spilled)) list() else piece$spilled
  if (!is.null(piece$state))
    paths$state <- spillFile(piece$state, "state", dir)
  if (!is.null(piece$sums))
    paths$sums <- vapply(names(piece$sums), function(f)
      spillFile(piece$sums[[f]], "sums", dir), "")
  piece[c("state", "sums")] <- list(NULL, NULL)
  piece$spilled <- paths
  piece
}

spillFile <- function(x, part, dir) {
  path <- tempfile(paste0("ostrabin-", part, "-"), tmpdir = dir,
                   fileext = ".rds")
  saveRDS(x, path, compress = FALSE)
  path
}

# A piece with its state and running sums, read back if they wait in
# files (which stay).
loadPiece <- function(piece) {
  if (is.null(piece$spilled)) return(piece)
  if (!is.null(piece$spilled$state))
    piece$state <- readRDS(piece$spilled$state)
  if (!is.null(piece$spilled$sums))
    piece$sums <- lapply(piece$spilled$sums, readRDS)
  piece$spilled <- NULL
  piece$alpha <- NULL
  piece
}

# The pieces of chain c back in memory, their files removed.
restorePieces <- function(run, c) {
  run$chains[[c]]$pieces <- lapply(run$chains[[c]]$pieces, function(p) {
    back <- loadPiece(p)
    dropSpill(p)
    back
  })
  run
}

dropSpill <- function(piece) {
  if (!is.null(piece$spilled)) unlink(unlist(piece$spilled))
  invisible()
}

installedLibrary <- function() {
  dirname(getNamespaceInfo("Ostrabin", "path"))
}

# The pieces that can start a round now: unsharded chains one round at a
# time; a sharded chain's shards once every shard has finished the
# previous round (and the driver has drawn the hyperparameters).
readyPieces <- function(run, running) {
  out <- list()
  for (c in seq_along(run$chains)) {
    ch <- run$chains[[c]]
    if (ch$status != "running") next
    for (s in seq_along(ch$pieces)) {
      key <- paste(c, s)
      p <- ch$pieces[[s]]
      if (key %in% running || !is.null(ch$pending[[s]]) ||
          p$done >= run$cfg$iter) next
      out[[length(out) + 1L]] <- c(c, s)
    }
  }
  out
}

freeWorkers <- function() {
  tryCatch(future::nbrOfFreeWorkers(), error = function(e) 1L)
}

# A cluster worker (multisession, or a cluster of machines) still holds the
# round it was sent, its data and piece, as garbage when it has sent the
# result back, and nothing runs there before the next round's message
# arrives on top of it: R would collect only then, at twice the round's
# size.  So once large rounds have come back, before the next are sent, a
# future that only collects goes to every free worker (one each, since each
# takes a free worker).  A worker that fails here is left to the next round
# to meet.
collectOnFreeWorkers <- function() {
  n <- freeWorkers()
  fs <- lapply(seq_len(n), function(i)
    tryCatch(future::future(invisible(gc(verbose = FALSE)), globals = FALSE,
                            packages = NULL, seed = NULL, lazy = FALSE),
             error = function(e) NULL))
  for (f in fs) if (!is.null(f)) tryCatch(future::value(f), error = function(e) NULL)
  invisible()
}

# A round's result into the run.  Unsharded, the piece is the chain, and
# every whole iteration a round completed is kept, however it ended.
# Sharded, the shards' results wait until every shard of the chain has
# finished the round; the chain then moves on as one, and a round that
# did not finish in every shard is dropped.
commitRound <- function(run, c, s, r) {
  ch <- run$chains[[c]]
  ch$seconds <- ch$seconds + r$seconds
  ch$retries <- roundRetries(ch)
  ch$retries[s] <- 0L
  r$piece <- withSentWeights(r$piece, ch$pieces[[s]])
  if (!run$cfg$sharded) {
    dropSpill(ch$pieces[[1L]])
    ch$pieces[[1L]] <- r$piece
    ch$draws[[length(ch$draws) + 1L]] <- list(r$draws)
    ch$done <- r$piece$done
    if (r$status != "complete") ch <- endChain(ch, r)
    else if (ch$done >= run$cfg$iter) ch$status <- "complete"
    run$chains[[c]] <- endedChain(ch, run)
    return(run)
  }
  if (r$status != "complete") {
    # The shards' results of the round are dropped, with their files.
    for (p in c(list(r$piece), lapply(Filter(Negate(is.null), ch$pending),
                                      `[[`, "piece")))
      dropSpill(p)
    ch$pending <- NULL
    run$chains[[c]] <- endedChain(endChain(ch, r), run)
    return(run)
  }
  if (is.null(ch$pending)) ch$pending <- vector("list", length(ch$pieces))
  ch$pending[[s]] <- r
  if (any(vapply(ch$pending, is.null, NA))) {
    run$chains[[c]] <- ch
    return(run)
  }
  until <- r$piece$done
  ch$draws[[length(ch$draws) + 1L]] <- lapply(ch$pending, `[[`, "draws")
  for (p in ch$pieces) dropSpill(p)
  ch$pieces <- lapply(ch$pending, `[[`, "piece")
  ch$pending <- NULL
  ch <- recordHyper(ch, run$cfg, ch$done, until)
  ch$done <- until
  if (ch$done >= run$cfg$iter) ch$status <- "complete"
  else if (any(run$cfg$learn)) ch <- drawChainHyper(ch, run$cfg)
  run$chains[[c]] <- endedChain(ch, run)
  run
}

# A piece come back from a round, holding the slab weights of the piece it
# was sent from: the same values (a round never changes them), held once in
# this process rather than once more for every chain that came back from a
# worker.
withSentWeights <- function(piece, sent) {
  piece$slabWeight <- sent$slabWeight
  piece
}

# A chain that has ended, of a fit that keeps no final state, without its
# state: only an interrupted chain goes on, and the chains still to run
# need the memory.
withoutEndedState <- function(ch, cfg) {
  if (!identical(cfg$keepState, FALSE) ||
      ch$status %in% c("running", "interrupted"))
    return(ch)
  for (s in seq_along(ch$pieces)) {
    releasedBytes(vectorBytes(ch$pieces[[s]]$state))
    ch$pieces[[s]] <- withoutState(ch$pieces[[s]])
  }
  ch
}

# A piece without its state, in memory or in a file.
withoutState <- function(piece) {
  piece["state"] <- list(NULL)
  piece$alpha <- NULL
  if (!is.null(piece$spilled$state)) {
    unlink(piece$spilled$state)
    piece$spilled$state <- NULL
  }
  piece
}

# A chain that has ended, of a fit that keeps no final state, on large
# data: its running sums wait in files until the chains are added up, one
# chain at a time (assemble.R), so that the chains' sums are never all
# held at once.
endedChain <- function(ch, run) {
  ch <- withoutEndedState(ch, run$cfg)
  if (!identical(run$cfg$keepState, FALSE) ||
      ch$status %in% c("running", "interrupted") ||
      !worthCollecting(run$dataCheck))
    return(ch)
  for (s in seq_along(ch$pieces)) if (!is.null(ch$pieces[[s]]$sums)) {
    releasedBytes(vectorBytes(ch$pieces[[s]]$sums))
    ch$pieces[[s]] <- writeSpill(ch$pieces[[s]], tempdir())
  }
  ch
}

# The bytes of a list of vectors (a state, running sums).
vectorBytes <- function(values) {
  sum(vapply(values, function(x) 8 * as.double(length(x)), 0))
}

endChain <- function(ch, r) {
  ch$status <- r$status
  ch$failure <- r$failure
  ch$message <- r$message
  ch$failedAt <- r$failedAt
  ch
}

# Sharded: the hyperparameters in force during iterations from + 1 .. to
# into the chain's sums and kept draws.
recordHyper <- function(ch, cfg, from, to) {
  learned <- names(cfg$learn)[cfg$learn]
  if (!length(learned)) return(ch)
  its <- seq.int(from + 1L, length.out = to - from)
  after <- its[its > cfg$burnin]
  h <- ch$pieces[[1L]]$hyper
  for (it in after) ch$hyperSums <- addHyper(ch$hyperSums, h)
  rows <- sum((after - cfg$burnin) %% cfg$thin == 0L)
  kept <- cfg$kept[learned]
  ch$hyperDraws[[length(ch$hyperDraws) + 1L]] <- lapply(
    stats::setNames(learned, learned), function(b)
      matrix(rep(h[[b]][kept[[b]]$index], each = rows), rows,
             length(kept[[b]]$index),
             dimnames = list(NULL, kept[[b]]$names)))
  ch
}

# Sharded: the learned hyperparameters given every shard's units, from the
# chain's own stream; every shard's next round uses them.
drawChainHyper <- function(ch, cfg) {
  K <- cfg$K
  alpha <- do.call(rbind, lapply(ch$pieces, function(p)
    matrix(if (is.null(p$state)) p$alpha else p$state$alpha, ncol = K)))
  shifted <- if (shiftSlab(cfg))
    list(alpha = alpha, alfa0 = unlist(lapply(ch$pieces, function(p)
      as.double(pieceState(p)$alfa0))))
  assign(".Random.seed", ch$hyperRng, envir = globalenv())
  drawn <- drawLearned(ch$pieces[[1L]]$hyper, slabEffects(alpha, nrow(alpha), K),
                       cfg$slabWeight, cfg, shifted = shifted)
  ch$hyperRng <- get(".Random.seed", envir = globalenv())
  moved <- attr(drawn, "shifted")
  attr(drawn, "shifted") <- NULL
  bad <- names(Filter(function(x) !all(is.finite(x)), drawn))
  if (length(bad)) {
    ch$status <- "failed"
    ch$failure <- list(chain = ch$pieces[[1L]]$chain,
                       iteration = ch$done + 1L, block = bad[1L],
                       units = integer(),
                       message = sprintf("the %s draw is not finite", bad[1L]))
    return(ch)
  }
  for (s in seq_along(ch$pieces)) {
    ch$pieces[[s]]$hyper <- drawn
    # A shard's alpha came back from its round for this draw only.
    ch$pieces[[s]]$alpha <- NULL
  }
  if (!is.null(moved)) ch <- movePieces(ch, moved, K)
  ch
}

# Sharded, jointly scored shift: the slab units' alfa0 and alpha as the
# covariance step left them (`moved`, all units in order), back into the
# shards' states, in memory or in the file a piece's state waits in.
movePieces <- function(ch, moved, K) {
  last <- 0L
  for (s in seq_along(ch$pieces)) {
    p <- ch$pieces[[s]]
    state <- pieceState(p)
    n <- length(state$alfa0)
    rows <- last + seq_len(n)
    state$alpha <- freshMatrix(moved$alpha[rows, , drop = FALSE], n, K)
    state$alfa0 <- freshDouble(moved$alfa0[rows])
    if (is.null(p$state)) saveRDS(state, p$spilled$state, compress = FALSE)
    else p$state <- state
    ch$pieces[[s]] <- p
    last <- last + n
  }
  ch
}

# A piece's state, read from its file if it waits in one.
pieceState <- function(p) if (is.null(p$state)) readRDS(p$spilled$state) else p$state

# A round whose future failed (its worker died, a scheduler refused it, or
# it could not run there) is run again from the same piece; a round that
# fails `retries` times more ends its chain with an error that carries the
# backend's message.  Each shard's round has its own count, started anew
# by every round it completes.
retryRound <- function(run, c, s, e, retries) {
  ch <- run$chains[[c]]
  ch$retries <- roundRetries(ch)
  ch$retries[s] <- ch$retries[s] + 1L
  if (ch$retries[s] > retries) {
    run$chains[[c]] <- ch
    ch <- restorePieces(run, c)$chains[[c]]
    ch$status <- "error"
    ch$pending <- NULL
    ch$backendFailure <- TRUE
    ch$message <- sprintf("its round failed %d times; last: %s",
                          ch$retries[s], conditionMessage(e))
    ch$failedAt <- ch$done + 1L
  }
  run$chains[[c]] <- ch
  run
}

# The failures of each shard's round under way (a run saved before rounds
# were counted per shard holds one count).
roundRetries <- function(ch) {
  n <- length(ch$pieces)
  if (length(ch$retries) == n) as.integer(ch$retries)
  else rep(0L, n)
}

# The run into its checkpoint (checkpoint.R) once chain c has finished a
# round -- every shard of it -- or ended: chain c's file, any chain this
# session has not saved yet, the data the first time, and the manifest.
# box$checkpointLog remembers what this session wrote.
saveCheckpoint <- function(run, data, c, box) {
  path <- run$cfg$checkpoint
  if (is.null(path) || !is.null(run$chains[[c]]$pending)) return(invisible())
  box$checkpointLog <- writeCheckpoint(
    run, data, path, c, box$checkpointLog,
    seconds = sum(run$seconds, proc.time()[["elapsed"]] - box$started))
  invisible()
}

# Whether a future is done; one whose worker died is done (and failed).
isResolved <- function(f) {
  if (inherits(f, "ostrabin_batch_job")) return(batchResolved(f))
  tryCatch(future::resolved(f), error = function(e) TRUE)
}

# The value of a round's future, or the error that stands for it.  The
# warnings of a future that failed (its backend's notes on a worker that
# died) are dropped with it; a round's own warnings are passed on.
resultOf <- function(f) {
  if (inherits(f, "ostrabin_batch_job")) return(batchResult(f))
  warnings <- list()
  r <- withCallingHandlers(
    tryCatch(future::value(f), error = function(e) e),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  if (!inherits(r, "error")) for (w in warnings) warning(w)
  r
}

# Starts the workers of the plan in force anew (through a sequential plan,
# which shuts the old ones down).  future counts a forked worker that died
# as busy until its futures are collected again, which resetWorkers() does.
restartWorkers <- function() {
  strategy <- future::plan("list")
  future::plan(future::sequential)
  future::plan(strategy)
  tryCatch(future::resetWorkers(future::plan("next")),
           error = function(e) NULL)
  invisible()
}

# Runs every chain's remaining rounds, until the last round is in or a
# round run here met a Ctrl-C.  What the driver knows lives in the box: the
# run, the rounds under way (box$running) and whether the plan's workers
# are to be started anew (box$restart), so that stopRounds() finds every
# round under way whatever interrupts the work, even while progress is
# being drawn.
runWork <- function(box, data, step = NULL) {
  box$retries <- checkRetries(getOption("ostrabin.retries", 2L))
  box$running <- list()
  box$stopping <- FALSE
  box$restart <- FALSE
  box$freed <- FALSE
  repeat {
    schedule(box, data, step)
    # A restart still to come has rounds to rerun.
    if (box$stopping || (!length(box$running) && !box$restart)) break
    poll(box, data)
  }
  invisible(box$run)
}

# A round's result into the run: committed (and the run saved), or, for a
# round that failed to run, counted for its retry.
take <- function(box, data, c, s, r) {
  suspendInterrupts({
    run <- box$run
    if (inherits(r, "error")) {
      run <- retryRound(run, c, s, r, box$retries)
    } else {
      run <- commitRound(run, c, s, r)
      if (isTRUE(r$stopRequested) ||
          (r$status == "interrupted" && identical(r$pid, Sys.getpid())))
        box$stopping <- TRUE
      saveCheckpoint(run, data, c, box)
    }
    box$run <- run
    box$live <- NULL
  })
}

# The result of the round under `key` into the run.
collect <- function(box, data, key) {
  job <- box$running[[key]]
  r <- resultOf(job$future)
  cluster <- inherits(job$future, "ClusterFuture")
  replaced <- pieceBytes(box$run$chains[[job$c]]$pieces[[job$s]])
  suspendInterrupts({
    # The future holds the piece it was sent, which the result replaces.
    box$running[[key]] <- NULL
    job$future <- NULL
    # A worker process that died leaves its plan a worker short: once the
    # other rounds are in, the plan's workers start anew.
    if (inherits(r, "FutureError")) box$restart <- TRUE
    take(box, data, job$c, job$s, r)
  })
  if (!inherits(r, "error") && cluster &&
      worthCollecting(data, shardLength(box$run, job$s)))
    box$freed <- TRUE
  # The piece the result replaced (a round run in this process collects as
  # it starts).  A piece that waits in a file left nothing here: the one
  # that came in stays young, for the young collection after it is sent
  # again (spillPiece()) to free.
  collectTemporaries(data, replaced)
}

# The bytes of a piece's state and running sums held in this process.
pieceBytes <- function(piece) {
  vectorBytes(piece$state) + vectorBytes(piece$sums)
}

# Starts rounds while there are pieces ready and workers free: in this
# process when the plan is sequential, otherwise as futures.
schedule <- function(box, data, step) {
  if (box$freed) {
    collectOnFreeWorkers()
    box$freed <- FALSE
  }
  if (box$restart && !length(box$running)) {
    tryCatch(restartWorkers(), error = function(e) NULL)
    box$restart <- FALSE
  }
  while (!box$stopping && !box$restart) {
    ready <- readyPieces(box$run, names(box$running))
    if (!length(ready) || (length(box$running) && freeWorkers() < 1L)) break
    c <- ready[[1L]][1L]
    s <- ready[[1L]][2L]
    if (inherits(future::plan(), "uniprocess")) {
      take(box, data, c, s, tryCatch(runHere(box, c, s, data, step),
                                     error = function(e) e))
      next
    }
    # A batch scheduler takes the rounds ready together (batch.R).
    if (batchPlan()) {
      if (!submitBatch(box, data, ready, step)) break
      next
    }
    key <- paste(c, s)
    spill <- FALSE
    # A Ctrl-C waits until the round's future is recorded: one started and
    # not recorded would go on computing out of reach.
    sent <- tryCatch(suspendInterrupts({
      f <- roundFuture(box$run, c, s, data, step)
      box$running[[key]] <- list(future = f, c = c, s = s)
      spill <- is.null(box$run$chains[[c]]$pieces[[s]]$spilled) &&
        worthCollecting(data)
      if (spill) box$run <- spillPiece(box$run, c, s, f)
      rm(f)
      TRUE
    }), error = function(e) e)
    # The piece sent goes before the round's result comes in.
    if (spill) collectTemporaries(data)
    if (inherits(sent, "error")) {
      # The plan could not take the round: a worker it would have gone to
      # has died, or a scheduler refused the job.
      suspendInterrupts({
        box$run <- retryRound(box$run, c, s, sent, box$retries)
        if (inherits(sent, "FutureError")) box$restart <- TRUE
      })
      next
    }
    if (isResolved(box$running[[key]]$future)) collect(box, data, key)
  }
}

# Collects every round that is done, or waits a moment.
poll <- function(box, data) {
  done <- FALSE
  for (key in names(box$running))
    if (isResolved(box$running[[key]]$future)) {
      collect(box, data, key)
      done <- TRUE
    }
  if (!done) Sys.sleep(0.01)
}

# Ends the work after a Ctrl-C, wherever it came, or a round's request to
# stop: a round under way in this process is put back as it stands; rounds
# under way on workers are collected if they end within stopWait seconds
# (workers started from the same terminal got the Ctrl-C too; those on
# this machine that did not are sent one after a second); a second Ctrl-C
# stops waiting; and the workers of rounds still out are then stopped, so
# that nothing goes on computing once the call returns.
stopRounds <- function(box, data, interrupted = FALSE) {
  settleLive(box)
  running <- box$running
  if (!interrupted && !isTRUE(box$stopping) && !length(running))
    return(invisible(box$run))
  box$stopping <- TRUE
  stopWait <- checkStopWait(getOption("ostrabin.stopWait", 5))
  started <- proc.time()[["elapsed"]]
  asked <- FALSE
  tryCatch(
    while (length(box$running) &&
           (waited <- proc.time()[["elapsed"]] - started) < stopWait) {
      if (!asked && waited >= min(1, stopWait / 2)) {
        for (job in box$running) signalWorker(job$future, tools::SIGINT)
        asked <- TRUE
      }
      poll(box, data)
    }, interrupt = function(e) NULL)
  suspendInterrupts({
    if (length(box$running)) {
      for (job in box$running) stopWorker(job$future)
      box$running <- list()
      tryCatch(restartWorkers(), error = function(e) NULL)
    }
    for (c in seq_along(box$run$chains)) box$run <- restorePieces(box$run, c)
    box$run$interrupted <- TRUE
  })
  invisible(box$run)
}

# Sends a signal to the process running a future, where it is a forked
# worker or a cluster node on this machine.  Nodes on other machines are
# out of reach: they finish their round, which is dropped.
signalWorker <- function(f, signal) {
  tryCatch({
    if (inherits(f, "MulticoreFuture") && is.numeric(f$job$pid))
      tools::pskill(f$job$pid, signal)
    else if (inherits(f, "ClusterFuture"))
      parallelly::killNode(f$workers[[f$node]], signal = signal)
  }, error = function(e) NULL)
  invisible()
}

# Stops the worker of a round that is still out: a process on this
# machine is killed (and a forked one reaped), a scheduler's job cancelled.
stopWorker <- function(f) {
  if (inherits(f, "ostrabin_batch_job")) return(stopBatchJob(f))
  signalWorker(f, tools::SIGKILL)
  if (inherits(f, "BatchtoolsFuture"))
    tryCatch(suppressMessages(batchtools::killJobs(reg = f$config$reg)),
             error = function(e) NULL)
  if (inherits(f, "MulticoreFuture"))
    tryCatch(suppressWarnings(future::value(f)), error = function(e) NULL)
  invisible()
}

# Runs the rest of a run with progress, on a local plan of `cores` workers
# if cores > 1 (otherwise on the plan the user set).  The run as it stands
# after its last completed round is always in box$run, whatever interrupts
# the work; rounds still under way are settled before the plan goes back.
runOn <- function(box, data, cores, progress) {
  if (cores > 1L) {
    local <- if (future::supportsMulticore()) future::multicore
             else future::multisession
    old <- future::plan(local, workers = cores)
    on.exit(future::plan(old), add = TRUE)
  }
  box$running <- list()
  on.exit(stopRounds(box, data), add = TRUE, after = FALSE)
  # Nothing here holds on to the run: its rounds change it in place.
  left <- sum(vapply(box$run$chains, function(ch)
    if (ch$status == "running") box$run$cfg$iter - ch$done else 0, 0)) *
    box$run$dataCheck$G
  # Rounds report unit sweeps in thousandths of what is left to do.
  box$run$cfg$progressScale <- if (left > 0) progressSteps / left else 0
  tryCatch(withProgress(progress && left > 0,
                        function(step) if (isTRUE(box$run$cfg$sweepHyper))
                          runSweeps(box, data, step)
                        else runWork(box, data, step)),
           interrupt = function(e) stopRounds(box, data, interrupted = TRUE))
  invisible(box$run)
}
