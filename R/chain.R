# One chain: the compiled engine's R face.  The engine (src/engine.cpp) runs
# whole sweeps of the blocks in the order below, with the learned
# hyperparameters, and keeps the chain's state, hyperparameters, running
# sums and kept draws in the vectors of a chain list made here (newChain();
# src/chain.cpp checks it against the elements the engine reads and
# writes), changing them in place; this side seeds the chain, shows
# progress, and has the engine return to R often enough for Ctrl-C.
# Everything a chain produces is committed once per iteration with
# interrupts held back, so that a Ctrl-C (or a failing draw)
# at any point leaves the state, the running sums and the kept draws of the
# last complete iteration, all consistent.

# Blocks, in the order they are drawn within one iteration:
#   effect: beta | alpha, S;  S | beta, alpha;  alpha | beta, S
#   shift:  beta | alpha + alfa0;  S | beta, alpha + alfa0;
#           alfa0 | beta, alpha, S;  alpha | beta, alfa0, S
#     (jointly scored: alfa0 and alpha together | beta, S; shiftSlab())
#   jointly scored, beta integrated out (integratedChain()):
#     effect: alpha | S;  beta | alpha, S;  S | beta, alpha
#     shift:  alfa0 and alpha together | S;  beta | alpha + alfa0, S;
#             S | beta, alpha + alfa0
# then, where they are learned, slabProb | the inclusion indicators and
# SigmaAlpha | the slab units' effects (hyperparameters.R, drawn in the
# engine's sweeps except by the driver of a sharded chain, between rounds;
# jointly scored shift, SigmaAlpha with the slab units' shares of alfa0 and
# alpha along 1, in the sweeps, and given the effects by the driver).
# beta is drawn first, so a chain needs starting values only for alpha, S
# and (shift) alfa0.

# The blocks of a sweep in drawing order, as the engine lists them
# (src/block_list.h): read from it once, as the package loads.
engineBlocks <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  engineBlocks$list <- .Call(C_ostrabinBlocks)
}

sweepBlocks <- function(shift, joint, integrated = FALSE) {
  b <- engineBlocks$list
  kind <- if (joint && integrated) {
    if (shift) "integratedShift" else "integratedEffect"
  } else if (shift && joint) "jointShift" else if (shift) "shift" else "effect"
  b$name[b$drawnIn[[kind]]]
}

# The layout of a block's state: "matrix" (G x K), "stack" ((G*K) x K) or
# "vector" (G).
blockShape <- function(block) {
  b <- engineBlocks$list
  b$shape[match(block, b$name)]
}

# The blocks a fit may keep, in the order of its kept draws.
drawBlocks <- function(variant) {
  if (variant == "shift") c("beta", "alpha", "alfa0", "S", "inclusion")
  else c("beta", "alpha", "S", "inclusion")
}

hyperBlocks <- c("slabProb", "SigmaAlpha")

# Whether a chain draws alfa0 and alpha together, and SigmaAlpha with them
# (src/block_shift_slab.h, src/shift_slab_covariance.h): the jointly scored
# shift variant.
shiftSlab <- function(cfg) cfg$variant == "shift" && cfg$score == "joint"

# Whether a chain draws each unit's inclusion and effects with beta
# integrated out, before beta (src/block_integrated_slab.h,
# src/block_integrated_shift_slab.h): a jointly scored chain, unless
# options(ostrabin.effectStep) asked for the step given beta.  A run made
# before there was a choice has no cfg$effectStep, and keeps the step given
# beta it was made with.
integratedChain <- function(cfg) {
  cfg$score == "joint" && identical(cfg$effectStep, "integrated")
}

# How often the engine comes back to R, in seconds of sampling.
engineSeconds <- 0.1

# A double vector that nothing else refers to: the engine writes into it.
freshDouble <- function(x) freshCopy(as.double(x))

# The values of x as a fresh n x m double matrix, in one allocation.
freshMatrix <- function(x, n, m) {
  x <- freshDouble(x)
  dim(x) <- c(n, m)
  x
}

# x with double storage, attributes kept.
doubleStorage <- function(x) {
  storage.mode(x) <- "double"
  x
}

# A copy of x (attributes kept) that nothing else refers to.
freshCopy <- function(x) {
  if (length(x)) x[1L] <- x[1L]
  x
}

# Running sums over the iterations after burn-in: enough for posterior
# means and standard deviations whatever draws are kept.  S: the upper
# triangles, G x K(K+1)/2, a column per entry r <= c in column order.
# inclusionProb: the sum of each unit's slab probability q_g, the
# probability of inclusion the alpha step computes before it draws;
# inclusionProbBatch: its sum over the batch of inclusionBatchLength sweeps
# under way, and inclusionProbBatch2 the squares of the sums of the batches
# completed before (for the Monte Carlo error, inclusionError()).
zeroSums <- function(G, K, shift) {
  s <- list(n = double(1L), inclusion = double(G), effectNorm = double(G),
            alpha = matrix(0, G, K), alpha2 = matrix(0, G, K),
            beta = matrix(0, G, K), beta2 = matrix(0, G, K),
            S = matrix(0, G, K * (K + 1) / 2))
  s <- c(s, zeroHyperSums(K))
  if (shift) {
    s$alfa0 <- double(G)
    s$alfa02 <- double(G)
  }
  s$inclusionProb <- double(G)
  s$inclusionProbBatch <- double(G)
  s$inclusionProbBatch2 <- double(G)
  s
}

# Sweeps after burn-in per batch of the sums of the slab probabilities: at
# the default length (1000 sweeps after burn-in) 20 batches per chain, each
# far longer than the few sweeps a unit's inclusion takes to forget.
inclusionBatchLength <- 50L

# The running sums of the learned hyperparameters, and one more iteration's
# values `hyper` added to them.
zeroHyperSums <- function(K) {
  list(slabProb = 0, slabProb2 = 0, SigmaAlpha = matrix(0, K, K))
}

addHyper <- function(sums, hyper) {
  sums$slabProb <- sums$slabProb + hyper$slabProb
  sums$slabProb2 <- sums$slabProb2 + hyper$slabProb^2
  sums$SigmaAlpha <- sums$SigmaAlpha + hyper$SigmaAlpha
  sums
}

# The units in the slab given the effects alpha (the G x K matrix of the
# units' effects, or its values in that order): list(units, effects), their
# numbers and their rows of alpha.  Only these are read out of alpha: the
# hyperparameter step of a sweep allocates nothing of the size of G.
slabEffects <- function(alpha, G, K) {
  .Call(C_ostrabinSlabEffects, alpha, as.integer(G), as.integer(K))
}

# The learned hyperparameters drawn given the slab units `slab`
# (slabEffects()), from R's generator; `check(block, value)` sees each draw
# and returns the value to use.  Given `shifted`, list(alpha, alfa0) of all
# units, SigmaAlpha is drawn with the slab units' alfa0 and alpha, whose new
# values come back as the attribute "shifted".
drawLearned <- function(hyper, slab, slabWeight, cfg,
                        check = function(block, value) value, shifted = NULL) {
  if (cfg$learn[["slabProb"]])
    hyper$slabProb <- check("slabProb", drawSlabProb(
      slab$units, slabWeight, cfg$hyperprior$slabProb, hyper$slabProb))
  if (!cfg$learn[["SigmaAlpha"]]) return(hyper)
  prior <- list(df = cfg$hyperprior$SigmaAlphaDf,
                scale = cfg$hyperprior$SigmaAlphaScale)
  if (is.null(shifted)) {
    hyper$SigmaAlpha <- check("SigmaAlpha", drawSigmaAlpha(slab$effects, prior))
    return(hyper)
  }
  drawn <- drawShiftSlabCovariance(shifted$alpha, shifted$alfa0, prior)
  hyper$SigmaAlpha <- check("SigmaAlpha", drawn$SigmaAlpha)
  attr(hyper, "shifted") <- drawn[c("alpha", "alfa0")]
  hyper
}

# The chain list the engine works on, for one round of a piece (a chain,
# or one shard of a chain): `state` is the last complete iteration, `next`
# the sweep under way; the counters start at the iterations done before the
# round, and the kept draws of the round go into matrices of `rows` rows.
# The engine changes the piece's own state and sums in place: the round
# owns them (see runRound()).
#
# A fit that keeps no final state (keepState = FALSE) and runs without the
# test hook draws each sweep into the state itself (`next` is `state`):
# every block reads a unit's values of the blocks before it, and a unit's
# value of the last iteration only before that unit's new value is
# written (the runner finishes a block's units before the next block draws
# them), so the draws are the same, in one state's memory less.  Only a
# chain whose draw fails is left with a partly drawn sweep, which such a
# fit never shows; and every iteration is committed before an interrupt can
# take effect (runRound()).
newChain <- function(piece, cfg, rows) {
  data <- piece$data
  G <- data$G
  K <- data$K
  shift <- cfg$variant == "shift"
  # Hyperparameters drawn in the round's sweeps: only an unsharded chain's.
  learn <- cfg$learn & isTRUE(cfg$learnInRound)
  units <- piece$kept[setdiff(names(piece$kept),
                              hyperBlocks[!learn[hyperBlocks]])]
  s <- piece$state
  state <- list(beta = s$beta, alpha = s$alpha, S = s$S)
  if (shift) state$alfa0 <- s$alfa0
  inPlace <- drawsInPlace(cfg)
  nextState <- state
  if (!inPlace) {
    nextState <- list(beta = matrix(0, G, K), alpha = matrix(0, G, K),
                      S = matrix(0, G * K, K))
    if (shift) nextState$alfa0 <- double(G)
  }
  list(data = data[c("G", "K", "T", "offsets", "lambda", "Y0", "Y1")],
       shift = shift, joint = cfg$score == "joint",
       integrated = integratedChain(cfg),
       df = as.integer(trunc(cfg$priorDf + 2 * data$T)),
       burnin = as.integer(cfg$burnin), thin = as.integer(cfg$thin),
       priorScale = as.double(cfg$priorScale),
       slabWeight = as.double(piece$slabWeight),
       counters = c(as.integer(piece$done), 0L), nKept = as.integer(rows),
       state = state, "next" = nextState, inPlace = inPlace,
       sums = piece$sums,
       learn = unname(learn[hyperBlocks]),
       hyperprior = if (any(learn)) engineHyperprior(cfg$hyperprior),
       hyper = lapply(piece$hyper[hyperBlocks],
                      function(x) freshCopy(doubleStorage(x))),
       hyperSums = lapply(piece$hyperSums, freshCopy),
       included = double(G), probability = double(G),
       streams = pieceStreams(piece),
       batchLength = inclusionBatchLength,
       # The worker threads of the round's engine calls (runRound() stops
       # them as it ends).
       pool = .Call(C_ostrabinThreadPool),
       draws = lapply(units, function(k)
         matrix(NA_real_, rows, length(k$index),
                dimnames = list(NULL, k$names))),
       kept = lapply(units, function(k) as.integer(k$index)))
}

# The prior of the learned hyperparameters in the engine's storage modes.
engineHyperprior <- function(h) {
  list(slabProb = as.double(h$slabProb), SigmaAlphaDf = as.double(h$SigmaAlphaDf),
       SigmaAlphaScale = as.double(h$SigmaAlphaScale))
}

# Whether a round of the run `cfg` draws its sweeps into the state itself
# (newChain()): a fit that keeps no final state, without the test hook.
drawsInPlace <- function(cfg) {
  identical(cfg$keepState, FALSE) && is.null(cfg$blockHook)
}

# The piece with state and running sums of its own, for a round that may not
# change the vectors it was given.
ownPiece <- function(piece) {
  piece$state <- lapply(piece$state, freshCopy)
  if (!is.null(piece$sums)) piece$sums <- lapply(piece$sums, freshCopy)
  piece
}

# Running sums of S kept by earlier versions as the (G*K) x K stack, as
# the upper triangles (zeroSums()): the same sums, their entries r <= c.
triangleSums <- function(S, G, K) {
  if (ncol(S) == K * (K + 1) / 2) return(S)  # already (and at K = 1 alike)
  rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
  units <- (seq_len(G) - 1L) * K
  matrix(vapply(seq_len(nrow(rc)), function(j)
    S[units + rc[j, "row"], rc[j, "col"]], double(G)), G, nrow(rc))
}

# The number of kept draws among iterations 1..it.
keptUpTo <- function(it, burnin, thin) {
  max(0L, (as.integer(it) - as.integer(burnin)) %/% as.integer(thin))
}

# The first piece of a chain or shard: its starting values in the engine's
# layout and the generator state `rng` it starts from.  Its running sums
# are made, all zero, as its first round begins (runRound()): a chain that
# has not started holds none, and the first chain's are made once the
# starting values it was made from are gone.
startPiece <- function(chain, shard, G, K, slabWeight, init, kept, cfg,
                       rng, offset = 0L, key = NULL) {
  list(chain = chain, shard = shard, offset = as.integer(offset),
       streamKey = key,
       slabWeight = slabWeight, kept = kept,
       state = list(beta = matrix(0, G, K),
                    alpha = freshMatrix(init$alpha, G, K),
                    alfa0 = if (cfg$variant == "shift") freshDouble(init$alfa0),
                    S = freshMatrix(init$stack, G * K, K)),
       sums = NULL,
       hyper = list(slabProb = cfg$slabProb, SigmaAlpha = cfg$SigmaAlpha),
       hyperSums = zeroHyperSums(K),
       rng = rng, done = 0L, status = "running")
}

# The counter-based streams of a piece's units (src/chain.cpp), or NULL
# where they draw from R's generator.
pieceStreams <- function(piece) {
  if (!is.null(piece$streamKey))
    list(key = as.double(piece$streamKey), chain = as.integer(piece$chain),
         offset = as.integer(piece$offset))
}

# A block's values in the shape users and the block hook see: G x K
# matrices, the G-vector alfa0, the (G*K) x K stack of S.
blockValue <- function(x, block, G, K) {
  switch(blockShape(block), vector = x, stack = matrix(x, G * K, K),
         matrix(x, G, K))
}

# The units whose entries of a draw are not finite; NULL when all are.
# x is a G-vector, a G x K matrix or the (G*K) x K stack (rows of unit g:
# (g-1)K + 1 .. gK).
nonFiniteUnits <- function(x, G, K, stack = FALSE) {
  if (all(is.finite(x))) return(NULL)
  bad <- which(!is.finite(x))
  sort(unique(if (stack) ((bad - 1L) %% (G * K)) %/% K + 1L
              else (bad - 1L) %% G + 1L))
}

# Runs one round of a piece: iterations piece$done + 1 .. until, from the
# generator state piece$rng.  Returns the piece as it stands after its last
# complete iteration (state, running sums, hyperparameters, generator
# state), the round's kept draws, and how the round ended: "complete",
# "interrupted", "failed" (a non-finite draw) or "error".  `step`, a
# progressr progressor or NULL, is told the unit sweeps just completed
# (iterations x units), times cfg$progressScale, and the chain's phase.
#
# The round changes the piece's state and running sums in place unless
# `own` is FALSE (then it works on copies): the caller hands them over.
# Every commit of an iteration also leaves in `live$result` a function
# giving the round's result as it stands, so that a caller the round was
# handed over by can take it up whatever interrupts it.
runRound <- function(piece, cfg, until, step = NULL, own = TRUE,
                     live = new.env(parent = emptyenv()), collect = TRUE) {
  started <- proc.time()[["elapsed"]]
  if (!own) piece <- ownPiece(piece)
  # The last round's garbage goes before this one allocates its own (a
  # round of one sweep of a resident shard leaves it to R).
  if (collect) collectTemporaries(piece$data)
  assign(".Random.seed", piece$rng, envir = globalenv())
  G <- piece$data$G
  K <- piece$data$K
  if (is.null(piece$sums)) piece$sums <- zeroSums(G, K, cfg$variant == "shift")
  rows <- keptUpTo(until, cfg$burnin, cfg$thin) -
    keptUpTo(piece$done, cfg$burnin, cfg$thin)
  ch <- newChain(piece, cfg, rows)
  on.exit(.Call(C_ostrabinStopThreadPool, ch$pool), add = TRUE)
  # Jointly scored shift: the block named alpha draws alfa0 too.
  blocks <- sweepBlocks(ch$shift, ch$joint, ch$integrated)
  # Hyperparameters drawn in this round's sweeps, only in an unsharded
  # chain; a sharded chain's are drawn by the driver between rounds.
  learning <- any(ch$learn)
  rng <- piece$rng
  done <- piece$done
  failure <- NULL
  crash <- NULL
  hook <- cfg$blockHook

  # The round's result as it stands: the piece after its last committed
  # iteration and the kept draws up to it.
  resultNow <- function(status) {
    if (!is.null(failure)) status <- "failed"
    if (!is.null(crash)) status <- "error"
    nKept <- ch$counters[2L]
    draws <- ch$draws[intersect(names(piece$kept), names(ch$draws))]
    for (b in names(draws))
      if (nKept < nrow(draws[[b]]))
        draws[[b]] <- draws[[b]][seq_len(nKept), , drop = FALSE]
    piece$state <- ch$state
    piece$sums <- ch$sums
    piece$hyper <- ch$hyper
    piece$hyperSums <- ch$hyperSums
    piece$rng <- rng
    piece$done <- done
    piece$data <- NULL
    list(piece = piece, status = status, failure = failure,
         message = crash, failedAt = if (status == "error") done + 1L,
         draws = draws, kept = nKept, pid = Sys.getpid(),
         seconds = proc.time()[["elapsed"]] - started)
  }

  fail <- function(block, it, units) {
    units <- units + piece$offset
    list(chain = piece$chain, iteration = it, block = block, units = units,
         message = if (block %in% hyperBlocks)
           sprintf("the %s draw is not finite", block)
         else drawFailureMessage(cfg$routines[[block]], units))
  }

  # A block's draw through the test hook; a draw with non-finite entries
  # records the failure that ends the chain.
  checked <- function(block, value, it) {
    value <- hook(block, value, it, piece$chain)
    bad <- if (block %in% hyperBlocks) {
      if (!all(is.finite(value))) integer()
    } else nonFiniteUnits(value, G, K, stack = blockShape(block) == "stack")
    # The first failure ends the chain.
    if (!is.null(bad) && is.null(failure)) failure <<- fail(block, it, bad)
    value
  }

  # Through the test hook: one sweep drawn block by block from R, not yet
  # committed.
  pendingSweep <- function(it) {
    for (b in blocks) {
      .Call(C_ostrabinBlock, ch, b, cfg$threads)
      value <- checked(b, blockValue(ch[["next"]][[b]], b, G, K), it)
      ch[["next"]][[b]] <<- freshDouble(value)
      if (!is.null(failure)) return(invisible())
    }
  }

  # Through the test hook: the learned hyperparameters given the sweep
  # under way, then the commit, with the generator state it leaves.
  commitSweep <- function(it) {
    drawn <- NULL
    if (learning) {
      slab <- slabEffects(ch[["next"]]$alpha, G, K)
      shifted <- if (shiftSlab(cfg)) ch[["next"]][c("alpha", "alfa0")]
      drawn <- drawLearned(ch$hyper, slab, piece$slabWeight, cfg,
                           function(block, value) checked(block, value, it),
                           shifted)
      moved <- attr(drawn, "shifted")
      for (b in names(moved)) ch[["next"]][[b]] <<- freshDouble(moved[[b]])
      drawn <- lapply(drawn[hyperBlocks], doubleStorage)
      collectTemporaries(piece$data, 2 * utils::object.size(slab))
      if (!is.null(failure)) return(FALSE)
    }
    suspendInterrupts({
      .Call(C_ostrabinCommit, ch, drawn)
      rng <<- get(".Random.seed", envir = globalenv())
      done <<- it
      live$result <- resultNow
    })
    TRUE
  }

  outcome <- tryCatch({
    while (done < until) {
      before <- done
      if (is.null(hook)) {
        # Whole sweeps, committed by the engine; the generator state is
        # taken with them, before a Ctrl-C can come in between.
        res <- suspendInterrupts({
          r <- .Call(C_ostrabinSweeps, ch, until - done, engineSeconds,
                     cfg$threads)
          rng <- get(".Random.seed", envir = globalenv())
          done <- ch$counters[1L]
          live$result <- resultNow
          r
        })
        if (!is.null(res$failure)) {
          failure <- fail(attr(res$failure, "block"), done + 1L,
                          as.integer(res$failure))
          break
        }
        # Where the hyperparameters' steps in R raise an error.
        if (!is.null(res$error)) stop(res$error, call. = FALSE)
      } else if (ch$inPlace) {
        # The sweep under way is the state: it is committed (or the chain
        # ends) before an interrupt takes effect.
        ended <- suspendInterrupts({
          pendingSweep(done + 1L)
          !is.null(failure) || !commitSweep(done + 1L)
        })
        if (ended) break
      } else {
        pendingSweep(done + 1L)
        if (!is.null(failure) || !commitSweep(done + 1L)) break
      }
      if (!is.null(step) && done > before)
        step(amount = (done - before) * G * cfg$progressScale,
             message = progressPhase(piece$chain, done, cfg$burnin))
    }
    "complete"
  }, interrupt = function(e) "interrupted",
  error = function(e) {
    # Anything else that goes wrong ends the chain but keeps its draws.
    crash <<- conditionMessage(e)
    "error"
  })

  result <- suspendInterrupts(resultNow(outcome))
  # R raises a pending interrupt only where it next checks for one: a
  # Ctrl-C that came in during the last engine call or the bookkeeping
  # above would otherwise surface in the caller and take the result with it.
  if (drainInterrupts()) {
    result$stopRequested <- TRUE
    if (result$status == "complete" && done < until)
      result$status <- "interrupted"
  }
  result
}

# A whole chain as one round from the seed `seed`, on all units: what the
# engine's tests compare with the compiled routines called in order.
runChain <- function(chain, seed, data, cfg) {
  set.seed(seed, kind = cfg$rngKind[1L], normal.kind = cfg$rngKind[2L])
  cfg$learnInRound <- any(cfg$learn)
  piece <- startPiece(chain, 1L, data$G, data$K, cfg$slabWeight,
                      cfg$init[[chain]], cfg$kept, cfg,
                      get(".Random.seed", envir = globalenv()),
                      key = chainKey(cfg, seed))
  piece$data <- data
  r <- runRound(piece, cfg, cfg$iter)
  p <- r$piece
  s <- p$state
  G <- data$G
  K <- data$K
  list(status = r$status, failure = r$failure, message = r$message,
       iterations = p$done, draws = r$draws, sums = p$sums,
       hyper = p$hyper, hyperSums = p$hyperSums,
       state = list(beta = matrix(s$beta, G, K), alpha = matrix(s$alpha, G, K),
                    stack = matrix(s$S, G * K, K)))
}

# TRUE when an interrupt was pending.  A byte-compiled loop checks for
# interrupts every thousand or so iterations.
drainInterrupts <- function() {
  tryCatch({
    for (i in seq_len(5000L)) NULL
    FALSE
  }, interrupt = function(e) TRUE)
}

# ---- What a chain keeps --------------------------------------------------

# For each kept block: the positions of its kept values in the block's
# state vector (alpha, beta: G x K matrices; alfa0 and inclusion:
# G-vectors; S: the (G*K) x K stack, upper triangle r <= c only;
# SigmaAlpha: K x K, upper triangle) and their names, coda style.  In a
# shard, `units` are positions within it and the names count from `offset`.
keptValues <- function(keep, units, G, K, offset = 0L) {
  n <- length(units)
  label <- units + offset
  out <- list()
  for (b in keep) {
    out[[b]] <- switch(b,
      slabProb = list(index = 1L, names = "slabProb"),
      SigmaAlpha = {
        rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
        rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
        list(index = (rc[, "col"] - 1L) * K + rc[, "row"],
             names = sprintf("SigmaAlpha[%d,%d]", rc[, "row"], rc[, "col"]))
      },
      alpha = , beta = list(
        index = rep(units, K) + rep((seq_len(K) - 1L) * G, each = n),
        names = sprintf("%s[%d,%d]", b, rep(label, K), rep(seq_len(K), each = n))),
      alfa0 = , inclusion = list(index = units,
                                 names = sprintf("%s[%d]", b, label)),
      S = {
        rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
        rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
        r <- rep(rc[, "row"], each = n)
        cc <- rep(rc[, "col"], each = n)
        g <- rep(units, nrow(rc))
        list(index = (cc - 1L) * G * K + (g - 1L) * K + r,
             names = sprintf("S[%d,%d,%d]", g + offset, r, cc))
      })
  }
  out
}

# The number of values kept per iteration, counted without building names.
keptCount <- function(keep, nUnits, K) {
  triangle <- K * (K + 1) / 2
  perBlock <- c(slabProb = 1, SigmaAlpha = triangle, S = triangle * nUnits,
                alpha = K * nUnits, beta = K * nUnits, alfa0 = nUnits,
                inclusion = nUnits)
  sum(perBlock[keep])
}

# The values a fit holds per chain to be extended: the final state (beta,
# alpha, alfa0, S) and the running sums behind the summaries.
stateValues <- function(G, K, variant) {
  shift <- variant == "shift"
  as.double(G) * (K * (2 + K) + shift) +           # the state
    as.double(G) * (5 + 4 * K + K * (K + 1) / 2 + 2 * shift)  # running sums
}

# Refuses, before anything is built or drawn, a fit larger than
# options(ostrabin.maxDrawBytes): its kept draws and, kept for extending
# it, its chains' final states and running sums.
checkFitSize <- function(chains, nKept, values, state) {
  limit <- checkDrawLimit(getOption("ostrabin.maxDrawBytes", 2 * 1024^3))
  draws <- 8 * as.double(chains) * nKept * values
  states <- 8 * as.double(chains) * state
  if (draws + states <= limit) return(invisible())
  ostrabinError(sprintf(paste0(
    "the fit would hold %s: kept draws of %s (%d chains x %d kept ",
    "iterations x %.0f values x 8 bytes) and final states of %s (%d chains x ",
    "%.0f values x 8 bytes), more than the limit of %s ",
    "(options(ostrabin.maxDrawBytes)); keep fewer blocks or units, thin ",
    "more, or drop the final states with keepState = FALSE"),
    formatBytes(draws + states), formatBytes(draws), chains, nKept, values,
    formatBytes(states), chains, state, formatBytes(limit)),
    "ostrabin_memory_error")
}

formatBytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  i <- if (bytes < 1) 1L else min(length(units), floor(log(bytes, 1024)) + 1L)
  if (i == 1L) sprintf("%.0f bytes", bytes)
  else sprintf("%.1f %s", bytes / 1024^(i - 1L), units[i])
}
