# Sharded chains whose learned hyperparameters are drawn after every sweep.
#
# A sharded run with learned hyperparameters, the parallel generator and
# roundIter = 1 (cfg$sweepHyper) runs its shards on workers of its own that
# hold them: each worker is an R process started for the run, connected to
# this one by a socket, and keeps its shards' data and state from the first
# sweep to the last.  A sweep of a chain sends each of the chain's workers
# the hyperparameters (a few bytes) and gets back, for each of its shards,
# the slab units and their effects; this process then draws the
# hyperparameters from the chain's stream, as the unsharded chain's sweep
# does, and sends the next sweep.  The units' variates come from their own
# counter-based streams, which do not depend on the shard, and the
# hyperparameters from R's generator seeded with the chain's seed, given the
# slab units in unit order: the run is the unsharded run's, bit for bit.
#
# The shards' states come back to this process at synchronisation points
# (every syncIter sweeps, and at the last), where the run holds them and a
# checkpoint is written.  A worker that dies is started anew and the chains
# it held go back to their last synchronisation point, to the same bits.  A
# Ctrl-C (or a round's request to stop) lets the sweeps under way finish,
# brings every chain's state back as of its last completed sweep and stops
# the workers; only when that is cut short (a second Ctrl-C, or more than
# options(ostrabin.stopWait) seconds) does a chain go back to its last
# synchronisation point.  The workers are stopped whenever the run ends.
#
# On a sequential plan (or one of a single worker) the shards are run in
# this process, one after the other, by the same code.

# Whether a new run draws its hyperparameters after every sweep of its
# shards: a sharded run that learns them, with the parallel generator and
# one sweep per round.  Not the jointly scored shift variant, whose
# SigmaAlpha step also moves the slab units' alfa0 and alpha (drawn by the
# driver between rounds, drawChainHyper()).
sweepHyperRun <- function(cfg) {
  isTRUE(cfg$sharded) && any(cfg$learn) && !shiftSlab(cfg) &&
    identical(cfg$generator, "parallel") && identical(as.integer(cfg$roundIter), 1L)
}

# The chain's hyperparameter stream: R's generator of the fit's kinds seeded
# with the chain's seed, as the unsharded chain's.
sweepHyperStream <- function(seed, rngKind) {
  set.seed(seed, kind = rngKind[1L], normal.kind = rngKind[2L])
  get(".Random.seed", envir = globalenv())
}

# Sweeps between synchronisation points: about a tenth of the run.
syncIter <- function(cfg) max(1L, as.integer(ceiling(cfg$iter / 10)))

# ---- The worker's side -----------------------------------------------------

# One job in the store of the process that holds the shards: "setup" (the
# run's configuration), "load" (pieces and the data of their shards),
# "sweep" (one sweep of the chain's shards held here, with the
# hyperparameters given) and "fetch" (the chain's pieces as they stand).
residentJob <- function(job, store) {
  switch(job$type,
    setup = {
      rm(list = ls(store, all.names = TRUE), envir = store)
      store$cfg <- job$cfg
      list()
    },
    load = {
      for (s in names(job$data)) store[[paste0("data", s)]] <- job$data[[s]]
      for (p in job$pieces) store[[pieceKey(p$chain, p$shard)]] <- p
      list()
    },
    sweep = lapply(job$shards, function(s) residentSweep(job, s, store)),
    fetch = lapply(job$shards, function(s) {
      p <- store[[pieceKey(job$chain, s)]]
      if (!job$keepState) p["state"] <- list(NULL)
      p
    }))
}

pieceKey <- function(chain, shard) paste0("piece", chain, ".", shard)

# One sweep of shard s of chain job$chain, held in `store`: the round's
# status, kept draws and the shard's slab units (numbered among all units).
# The piece stays in the store as the sweep left it.
residentSweep <- function(job, s, store) {
  key <- pieceKey(job$chain, s)
  piece <- store[[key]]
  rm(list = key, envir = store)
  piece$hyper <- job$hyper
  piece$data <- store[[paste0("data", s)]]
  r <- runRound(piece, store$cfg, job$until, own = TRUE, collect = FALSE)
  rm(piece)
  p <- r$piece
  store[[key]] <- p
  slab <- slabEffects(p$state$alpha, store[[paste0("data", s)]]$G,
                      store$cfg$K)
  slab$units <- slab$units + p$offset
  out <- r[c("status", "failure", "message", "failedAt", "draws",
             "seconds", "stopRequested")]
  out$shard <- s
  out$done <- p$done
  out$slab <- slab
  out
}

# The loop of a worker process: jobs from the socket, answers to it, until
# the socket closes or a "stop" comes.  An interrupt (a Ctrl-C to the whole
# terminal) that comes between jobs is dropped; one in a sweep ends that
# sweep's round as interrupted, and the driver decides.
residentServe <- function(port, token) {
  # A worker waits for its next job as long as the slowest shard's sweep.
  con <- socketConnection("localhost", port, blocking = TRUE, open = "a+b",
                          timeout = 30 * 24 * 3600)
  on.exit(close(con))
  sendMessage(list(token = token, pid = Sys.getpid()), con)
  store <- new.env(parent = emptyenv())
  repeat {
    job <- tryCatch(unserialize(con), interrupt = function(e) "again",
                    error = function(e) NULL)
    if (identical(job, "again")) next
    if (is.null(job) || identical(job$type, "stop")) break
    answer <- tryCatch(list(id = job$id, value = residentJob(job, store)),
                       interrupt = function(e) list(id = job$id, interrupted = TRUE),
                       error = function(e) list(id = job$id,
                                                error = conditionMessage(e)))
    suspendInterrupts(sendMessage(answer, con))
  }
  invisible()
}

# ---- Workers ---------------------------------------------------------------

# A message written to a socket in one piece: written as serialize() writes
# to a connection, in pieces, a small message waits for the other side's
# delayed acknowledgement of the piece before (about 40 ms a sweep).
sendMessage <- function(x, con) {
  writeBin(serialize(x, NULL, xdr = FALSE), con)
  invisible()
}

# n worker processes for the run, on this machine, each connected to this
# process by a socket: list of list(con, pid).  The processes load the
# package from this session's installation, and find its imports where this
# session does.  `serve` is the code that a process runs once the package
# is loaded, given the port and the run's token.
startResidentWorkers <- function(n, serve = residentServeCode) {
  server <- openServer()
  on.exit(close(server$socket))
  # Made without R's generator, which the chains' streams own.
  token <- paste(Sys.getpid(), server$port, format(Sys.time(), "%OS6"))
  libs <- unique(c(installedLibrary(), .libPaths()))
  code <- paste0(sprintf(".libPaths(%s); ", paste(deparse(libs), collapse = "")),
                 serve(server$port, token))
  launched <- launchWorkers(n, code)
  workers <- list()
  # On an error or an interrupt no process of the run stays behind.
  on.exit(if (length(workers) < n) abandonWorkers(workers, launched), add = TRUE)
  for (i in seq_len(n))
    workers[[i]] <- acceptWorker(server$socket, token, launched, connected = i - 1L)
  on.exit(unlink(unlist(launched[c("said", "exited", "pids")])), add = TRUE)
  workers
}

residentServeCode <- function(port, token)
  sprintf(paste0("ns <- loadNamespace('Ostrabin', lib.loc = .libPaths()); ",
                 "get('residentServe', envir = ns)(%dL, '%s')"), port, token)

# Starts n Rscript processes running `code`, each under a shell that
# records its process id at once and, while that record is there, its exit
# status when it ends; what a process writes to its stderr goes to a file.
# The names of the files: list(said, exited, pids).
launchWorkers <- function(n, code) {
  files <- function(what) tempfile(sprintf("ostrabin-worker-%d-%s-", seq_len(n), what))
  launched <- list(said = files("said"), exited = files("exited"), pids = files("pid"))
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  for (i in seq_len(n))
    system(sprintf(paste("(%1$s --vanilla -e %2$s >/dev/null 2>%3$s & echo $! >%4$s;",
                         "wait $!; s=$?; [ -e %4$s ] && echo $s >%5$s) 2>/dev/null"),
                   rscript, shQuote(code), shQuote(launched$said[i]),
                   shQuote(launched$pids[i]), shQuote(launched$exited[i])),
           wait = FALSE)
  launched
}

# The next worker of the run to connect.  A connection without the run's
# token (a process of an earlier run on the same port) is closed and
# ignored; a process of the run that ends before connecting, or no
# connection in ten minutes, is an error that quotes what the processes
# wrote.
acceptWorker <- function(socket, token, launched, connected) {
  deadline <- Sys.time() + 600
  repeat {
    if (any(file.exists(launched$exited)))
      stop(workersSilent(connected, launched, "a worker process ended"), call. = FALSE)
    if (Sys.time() > deadline)
      stop(workersSilent(connected, launched, "none connected in 600 s"), call. = FALSE)
    con <- tryCatch(suppressWarnings(
      socketAccept(socket, blocking = TRUE, open = "a+b", timeout = 1)),
      error = function(e) NULL)
    if (is.null(con)) next
    hello <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.list(hello) && identical(hello$token, token)) {
      socketTimeout(con, 120)
      return(list(con = con, pid = hello$pid))
    }
    close(con)
  }
}

# The error of a run whose worker processes did not all connect: how many
# did, why the run stopped waiting, and what the processes wrote.
workersSilent <- function(connected, launched, why) {
  said <- launched$said[file.exists(launched$said)]
  output <- unlist(lapply(said, readLines, warn = FALSE))
  paste0("only ", connected, " of the run's ", length(launched$said),
         " worker processes connected (", why, ")",
         if (length(output)) paste0("; they wrote:\n",
                                    paste(utils::tail(output, 20L), collapse = "\n")))
}

# Ends the run's processes: the connected ones by their sockets and by
# signal, the others by the process ids their shells recorded.
abandonWorkers <- function(workers, launched) {
  for (w in workers) stopResidentWorker(w)
  pids <- unlist(lapply(launched$pids[file.exists(launched$pids)], function(f)
    suppressWarnings(as.integer(readLines(f, warn = FALSE)))))
  for (pid in pids[!is.na(pids)]) tools::pskill(pid, tools::SIGKILL)
  unlink(unlist(launched))
}

# A listening socket on a free port of this machine, below the range the
# system gives outgoing connections.  The candidates come from the process
# id and the clock, not from R's generator: runs with the same seed would
# otherwise try the same ports.
openServer <- function() {
  start <- (Sys.getpid() * 7919 + as.numeric(Sys.time()) * 1000) %% 12000
  for (attempt in 0:99) {
    port <- as.integer(20000 + (start + attempt * 3989) %% 12000)
    socket <- tryCatch(suppressWarnings(serverSocket(port)), error = function(e) NULL)
    if (!is.null(socket)) return(list(socket = socket, port = port))
  }
  stop("no free port for the run's workers")
}

# Stops a worker: asked to, then killed, so that nothing computes once the
# run has returned.
stopResidentWorker <- function(w) {
  if (is.null(w$con)) return(invisible())
  tryCatch(sendMessage(list(type = "stop"), w$con),
           error = function(e) NULL)
  tryCatch(close(w$con), error = function(e) NULL)
  tools::pskill(w$pid, tools::SIGKILL)
  invisible()
}

# How many worker processes a run's shards get on the plan in force: none
# (the shards run here) on a sequential plan, one of one worker, or a batch
# scheduler's (whose jobs cannot hold a shard from one sweep to the next).
residentWorkerCount <- function(nPieces) {
  if (inherits(future::plan(), "uniprocess") || batchPlan()) return(0L)
  n <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (!is.finite(n) || n <= 1L) return(0L)
  as.integer(min(n, nPieces))
}

# ---- The driver's side -----------------------------------------------------

# Runs every chain's remaining sweeps (runOn() calls this for a run with
# cfg$sweepHyper instead of runWork()).  Returns when every chain has ended
# or the run was stopped, with the workers stopped.
runSweeps <- function(box, data, step = NULL) {
  rs <- new.env(parent = emptyenv())
  on.exit(for (w in rs$workers) stopResidentWorker(w), add = TRUE)
  # A Ctrl-C waits until the workers started are on record.
  suspendInterrupts(startSweeps(rs, box, data))
  stopped <- tryCatch({
    sweepLoop(box, rs, data, step)
    FALSE
  }, interrupt = function(e) TRUE)
  if (stopped || rs$stopping) {
    suspendInterrupts(box$run$interrupted <- TRUE)
    stopSweeps(box, rs, data)
  }
  invisible(box$run)
}

# The driver's record: the workers, where each shard is held, the jobs
# waiting for each worker and the one it is answering, each chain's
# sweep under way, its last synchronisation point (`marks`) and an epoch
# that a chain going back to its mark moves on (answers of an earlier
# epoch are dropped).
startSweeps <- function(rs, box, data) {
  run <- box$run
  nShards <- length(run$shards$first)
  nChains <- length(run$chains)
  n <- residentWorkerCount(nShards)
  rs$local <- n == 0L
  rs$workers <- if (rs$local) list(list(store = new.env(parent = emptyenv())))
                else startResidentWorkers(n)
  rs$first <- run$shards$first
  rs$last <- run$shards$last
  rs$home <- (seq_len(nShards) - 1L) %% length(rs$workers) + 1L
  rs$queue <- replicate(length(rs$workers), list(), simplify = FALSE)
  rs$answering <- vector("list", length(rs$workers))
  rs$epoch <- rep(0L, nChains)
  rs$state <- rep("idle", nChains)
  rs$pending <- vector("list", nChains)
  rs$synced <- vapply(run$chains, `[[`, 0L, "done")
  rs$marks <- run$chains
  rs$failures <- rep(0L, nChains)
  rs$retries <- checkRetries(getOption("ostrabin.retries", 2L))
  rs$stopping <- FALSE
  rs$nextId <- 0L
  rs$cfg <- roundConfig(run$cfg)
  rs$sync <- syncIter(run$cfg)
  rs$hook <- getOption("ostrabin.residentHook")
  for (w in seq_along(rs$workers)) setUpWorker(rs, w, data)
  for (c in seq_len(nChains))
    if (run$chains[[c]]$status == "running") loadChain(rs, box$run, c)
  invisible(rs)
}

# The run's configuration and the data of the shards held by worker w.
setUpWorker <- function(rs, w, data) {
  shards <- which(rs$home == w)
  enqueue(rs, w, list(type = "setup", cfg = rs$cfg))
  enqueue(rs, w, list(type = "load", pieces = list(), dataShards = shards))
}

# The job as it goes to its worker: a load's shards of the data are made
# only as it is sent, one worker's at a time.
withShardData <- function(rs, job, data) {
  if (is.null(job$dataShards)) return(job)
  job$data <- stats::setNames(lapply(job$dataShards, function(s)
    shardData(data, seq.int(rs$first[s], rs$last[s]))), job$dataShards)
  job$dataShards <- NULL
  job
}

# Sends chain c's pieces as the run holds them to the workers of its shards
# (read from their files where they wait in them; the files stay until
# the chain's next synchronisation point).
loadChain <- function(rs, run, c) {
  pieces <- run$chains[[c]]$pieces
  for (w in unique(rs$home)) {
    held <- lapply(pieces[rs$home == w], loadPiece)
    if (rs$local) held <- lapply(held, ownPiece)
    enqueue(rs, w, list(type = "load", pieces = held, data = list()))
  }
}

# A job into worker w's queue; sent once the worker has answered the job
# before (one job out per worker, so that neither side writes while the
# other does).
enqueue <- function(rs, w, job, chain = NA_integer_) {
  rs$nextId <- rs$nextId + 1L
  job$id <- rs$nextId
  job$chain <- if (is.null(job$chain)) chain else job$chain
  job$epoch <- if (is.na(job$chain)) NA_integer_ else rs$epoch[job$chain]
  rs$queue[[w]] <- c(rs$queue[[w]], list(job))
  invisible()
}

# Sends each idle worker the next job of its queue.  In this process the
# job is run at once and its answer taken.
pump <- function(box, rs, data, step) {
  for (w in seq_along(rs$workers)) {
    if (!is.null(rs$answering[[w]]) || !length(rs$queue[[w]])) next
    # A job leaves its queue as it is recorded as being answered.
    job <- suspendInterrupts({
      job <- rs$queue[[w]][[1L]]
      rs$queue[[w]] <- rs$queue[[w]][-1L]
      rs$answering[[w]] <- job
    })
    if (rs$local) {
      answer <- list(id = job$id, value = residentJob(
        withShardData(rs, job, data), rs$workers[[w]]$store))
      takeAnswer(box, rs, data, w, answer, step)
      next
    }
    sent <- tryCatch(suspendInterrupts({
      sendMessage(withShardData(rs, job, data), rs$workers[[w]]$con)
      TRUE
    }), error = function(e) FALSE)
    if (!sent) lostWorker(box, rs, data, w)
  }
}

# Waits up to `wait` seconds for answers and takes those that came.
receive <- function(box, rs, data, step, wait = 1) {
  out <- which(!vapply(rs$answering, is.null, NA))
  if (!length(out) || rs$local) return(invisible())
  ready <- socketSelect(lapply(rs$workers[out], `[[`, "con"), write = FALSE,
                        timeout = wait)
  for (w in out[ready]) {
    answer <- tryCatch(suspendInterrupts(unserialize(rs$workers[[w]]$con)),
                       error = function(e) NULL)
    if (is.null(answer)) lostWorker(box, rs, data, w)
    else takeAnswer(box, rs, data, w, answer, step)
  }
}

# Worker w's answer to the job it was sent.
takeAnswer <- function(box, rs, data, w, answer, step) {
  job <- rs$answering[[w]]
  rs$answering[w] <- list(NULL)
  c <- job$chain
  if (!is.null(answer$error)) {
    if (is.na(c))
      stop(sprintf("a worker of the run failed: %s", answer$error), call. = FALSE)
    if (job$epoch == rs$epoch[c]) chainError(box, rs, data, c, answer$error)
    return(invisible())
  }
  if (is.na(c) || job$epoch != rs$epoch[c]) return(invisible())
  if (isTRUE(answer$interrupted)) {
    # The worker was interrupted between sweeps: the job is sent again.
    rs$stopping <- TRUE
    rs$queue[[w]] <- c(list(job), rs$queue[[w]])
    return(invisible())
  }
  if (job$type == "sweep") tookSweep(box, rs, data, c, job, answer$value, step)
  else if (job$type == "fetch") tookFetch(box, rs, data, c, job, answer$value)
}

# Chain c ends with an error raised on a worker, at its last
# synchronisation point.
chainError <- function(box, rs, data, c, message) {
  suspendInterrupts({
    ch <- rs$marks[[c]]
    ch$status <- "error"
    ch$message <- message
    ch$failedAt <- ch$done + 1L
    settleEndedChain(box, rs, c, ch)
  })
  saveCheckpoint(box$run, data, c, box)
}

# Chain c ended as ch: the run and the chain's mark hold it, without a
# state the fit does not keep, and none of its sweeps is awaited.
settleEndedChain <- function(box, rs, c, ch) {
  box$run$chains[[c]] <- withoutEndedState(ch, box$run$cfg)
  rs$marks[[c]] <- box$run$chains[[c]]
  rs$epoch[c] <- rs$epoch[c] + 1L
  rs$state[c] <- "idle"
  rs$pending[c] <- list(NULL)
}

# A worker's shards' results of chain c's sweep.
tookSweep <- function(box, rs, data, c, job, results, step) {
  for (r in results) {
    if (isTRUE(r$stopRequested)) rs$stopping <- TRUE
    if (r$status != "complete" && r$done >= job$until) r$status <- "complete"
    if (r$status == "interrupted") {
      # Sent again: the sweep under way ends whole, or at the chain's mark.
      enqueue(rs, rs$home[r$shard], list(type = "sweep", chain = c,
              shards = r$shard, hyper = job$hyper, until = job$until))
      next
    }
    if (r$status != "complete") {
      suspendInterrupts(settleEndedChain(box, rs, c, endChain(rs$marks[[c]], r)))
      saveCheckpoint(box$run, data, c, box)
      return(invisible())
    }
    rs$pending[[c]][[r$shard]] <- r
  }
  nShards <- length(rs$home)
  if (length(rs$pending[[c]]) < nShards ||
      any(vapply(rs$pending[[c]], is.null, NA))) return(invisible())
  suspendInterrupts(completeSweep(box, rs, c))
  ch <- box$run$chains[[c]]
  if (!is.null(step))
    step(amount = box$run$dataCheck$G * box$run$cfg$progressScale,
         message = progressPhase(c, ch$done, box$run$cfg$burnin))
  if (!is.null(rs$hook)) rs$hook(c, ch$done, vapply(rs$workers, function(w)
    if (is.null(w$pid)) NA_integer_ else as.integer(w$pid), 0L))
  if (ch$status != "running" || ch$done >= box$run$cfg$iter ||
      ch$done %% rs$sync == 0L || rs$stopping)
    fetchChain(rs, box$run, c)
}

# Chain c's sweep is in from every shard: the hyperparameters given all
# slab units, in unit order, from the chain's stream; they are the values
# of this iteration.
completeSweep <- function(box, rs, c) {
  cfg <- box$run$cfg
  ch <- box$run$chains[[c]]
  results <- rs$pending[[c]]
  rs$pending[c] <- list(NULL)
  rs$state[c] <- "idle"
  until <- results[[1L]]$done
  slab <- list(units = unlist(lapply(results, function(r) r$slab$units)),
               effects = do.call(rbind, lapply(results, function(r) r$slab$effects)))
  if (is.null(slab$units)) slab$units <- integer()
  if (is.null(slab$effects)) slab$effects <- matrix(0, 0L, cfg$K)
  ch$seconds <- ch$seconds + sum(vapply(results, `[[`, 0, "seconds"))
  ch$draws[[length(ch$draws) + 1L]] <- lapply(results, `[[`, "draws")
  ch <- drawSweepHyper(ch, cfg, slab, until)
  if (ch$status == "running") ch <- recordHyper(ch, cfg, ch$done, until)
  ch$done <- until
  box$run$chains[[c]] <- ch
}

# The learned hyperparameters given the slab units, from the chain's
# stream, into every piece of chain `ch`; a draw that is not finite ends
# the chain.
drawSweepHyper <- function(ch, cfg, slab, it) {
  assign(".Random.seed", ch$hyperRng, envir = globalenv())
  drawn <- drawLearned(ch$pieces[[1L]]$hyper, slab, cfg$slabWeight, cfg)
  ch$hyperRng <- get(".Random.seed", envir = globalenv())
  bad <- names(Filter(function(x) !all(is.finite(x)), drawn))
  if (length(bad)) {
    ch$status <- "failed"
    ch$failure <- list(chain = ch$pieces[[1L]]$chain, iteration = it,
                       block = bad[1L], units = integer(),
                       message = sprintf("the %s draw is not finite", bad[1L]))
    return(ch)
  }
  drawn <- lapply(drawn[hyperBlocks], doubleStorage)
  for (s in seq_along(ch$pieces)) ch$pieces[[s]]$hyper <- drawn
  ch
}

# Asks the workers of chain c for its pieces as they stand.
fetchChain <- function(rs, run, c) {
  ch <- run$chains[[c]]
  final <- ch$status != "running" || ch$done >= run$cfg$iter
  rs$state[c] <- "fetching"
  rs$pending[c] <- list(NULL)
  for (w in unique(rs$home))
    enqueue(rs, w, list(type = "fetch", chain = c, shards = which(rs$home == w),
                        final = final,
                        keepState = !(final && identical(run$cfg$keepState, FALSE))))
}

# Chain c's pieces from a worker; once all are in, the chain's
# synchronisation point (and its checkpoint).
tookFetch <- function(box, rs, data, c, job, pieces) {
  # On large data the pieces wait in files, as the chain's first ones did:
  # the workers hold them, and the files serve a restart or the end.
  spill <- worthCollecting(data)
  for (i in seq_along(job$shards)) {
    p <- pieces[[i]]
    if (spill) p <- writeSpill(p, tempdir())
    else if (rs$local) p <- ownPiece(p)
    rs$pending[[c]][[job$shards[i]]] <- p
  }
  pieces <- p <- NULL
  if (spill) collectTemporaries(data)
  got <- rs$pending[[c]]
  if (length(got) < length(rs$home) || any(vapply(got, is.null, NA)))
    return(invisible())
  suspendInterrupts({
    ch <- box$run$chains[[c]]
    hyper <- ch$pieces[[1L]]$hyper
    for (p in ch$pieces) dropSpill(p)
    ch$pieces <- lapply(seq_along(got), function(s) {
      p <- withSentWeights(got[[s]], ch$pieces[[s]])
      p$hyper <- hyper
      p
    })
    if (ch$status == "running" && ch$done >= box$run$cfg$iter)
      ch$status <- "complete"
    box$run$chains[[c]] <- withoutEndedState(ch, box$run$cfg)
    rs$marks[[c]] <- box$run$chains[[c]]
    rs$synced[c] <- ch$done
    rs$failures[c] <- 0L
    rs$pending[c] <- list(NULL)
    rs$state[c] <- "idle"
  })
  saveCheckpoint(box$run, data, c, box)
}

# Worker w is gone: started anew, and every chain it held goes back to its
# synchronisation point (a chain whose sweep lost the worker more than
# options(ostrabin.retries) times since it last got there ends with an
# error).
lostWorker <- function(box, rs, data, w) {
  # The chain whose sweep the worker was drawing is charged with the loss.
  culprit <- rs$answering[[w]]$chain
  if (is.null(culprit)) culprit <- NA_integer_
  tryCatch(close(rs$workers[[w]]$con), error = function(e) NULL)
  tools::pskill(rs$workers[[w]]$pid, tools::SIGKILL)
  rs$answering[w] <- list(NULL)
  rs$queue[[w]] <- list()
  suspendInterrupts(rs$workers[[w]] <- startResidentWorkers(1L)[[1L]])
  setUpWorker(rs, w, data)
  for (c in seq_along(box$run$chains)) {
    if (box$run$chains[[c]]$status != "running" &&
        rs$marks[[c]]$status != "running") next
    suspendInterrupts({
      rs$epoch[c] <- rs$epoch[c] + 1L
      rs$pending[c] <- list(NULL)
      rs$state[c] <- "idle"
      if (identical(culprit, c)) rs$failures[c] <- rs$failures[c] + 1L
      ch <- rs$marks[[c]]
      if (rs$failures[c] > rs$retries) {
        ch$status <- "error"
        ch$backendFailure <- TRUE
        ch$message <- sprintf("its sweeps lost their worker %d times", rs$failures[c])
        ch$failedAt <- ch$done + 1L
        rs$marks[[c]] <- ch
      }
      box$run$chains[[c]] <- ch
    })
    if (ch$status == "running") {
      # The other workers' jobs of the chain were of the epoch before.
      for (v in seq_along(rs$queue))
        rs$queue[[v]] <- Filter(function(j) !identical(j$chain, c), rs$queue[[v]])
      loadChain(rs, box$run, c)
    }
  }
}

# Starts the next sweep of every chain that is ready for it.
startSweepsDue <- function(box, rs) {
  if (rs$stopping) return(invisible())
  for (c in seq_along(box$run$chains)) {
    ch <- box$run$chains[[c]]
    if (ch$status != "running" || rs$state[c] != "idle" ||
        ch$done >= box$run$cfg$iter) next
    rs$state[c] <- "sweeping"
    for (w in unique(rs$home))
      enqueue(rs, w, list(type = "sweep", chain = c, shards = which(rs$home == w),
                          hyper = ch$pieces[[1L]]$hyper, until = ch$done + 1L))
  }
}

# Whether jobs are out or waiting.
busy <- function(rs) {
  any(!vapply(rs$answering, is.null, NA)) || any(lengths(rs$queue) > 0L)
}

sweepLoop <- function(box, rs, data, step) {
  repeat {
    startSweepsDue(box, rs)
    if (!busy(rs)) break
    pump(box, rs, data, step)
    receive(box, rs, data, step)
  }
}

# After a Ctrl-C or a request to stop: the sweeps under way finish and
# every chain's pieces come back as of its last completed sweep, within
# options(ostrabin.stopWait) seconds; a chain that does not make it (or
# every chain, at a second Ctrl-C) goes back to its synchronisation point.
stopSweeps <- function(box, rs, data) {
  rs$stopping <- TRUE
  stopWait <- checkStopWait(getOption("ostrabin.stopWait", 5))
  started <- proc.time()[["elapsed"]]
  tryCatch(repeat {
    for (c in seq_along(box$run$chains))
      if (rs$state[c] == "idle" && box$run$chains[[c]]$status == "running" &&
          rs$synced[c] < box$run$chains[[c]]$done)
        fetchChain(rs, box$run, c)
    if (!busy(rs) || proc.time()[["elapsed"]] - started >= stopWait) break
    pump(box, rs, data, NULL)
    receive(box, rs, data, NULL, wait = 0.1)
  }, interrupt = function(e) NULL)
  suspendInterrupts(
    for (c in seq_along(box$run$chains))
      if (rs$synced[c] < box$run$chains[[c]]$done ||
          rs$state[c] != "idle")
        box$run$chains[[c]] <- rs$marks[[c]])
  invisible(box$run)
}
