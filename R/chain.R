# One chain: the compiled engine's R face.  The engine (src/engine.cpp) runs
# whole sweeps of the blocks in the order below and keeps the
# chain's state, running sums and kept draws in the vectors of a chain list
# made here, changing them in place; this side seeds the chain, draws the
# learned hyperparameters between sweeps, shows progress, and returns to R
# often enough for Ctrl-C.  Everything a chain produces is committed once per
# iteration with interrupts held back, so that a Ctrl-C (or a failing draw)
# at any point leaves the state, the running sums and the kept draws of the
# last complete iteration, all consistent.

# Blocks, in the order they are drawn within one iteration:
#   effect: beta | alpha, S;  S | beta, alpha;  alpha | beta, S
#   shift:  beta | alpha + alfa0;  S | beta, alpha + alfa0;
#           alfa0 | beta, alpha, S;  alpha | beta, alfa0, S
# then, where they are learned, slabProb | the inclusion indicators and
# SigmaAlpha | the slab units' effects (hyperparameters.R).
# beta is drawn first, so a chain needs starting values only for alpha, S
# and (shift) alfa0.

drawBlocks <- function(variant) {
  if (variant == "shift") c("beta", "alpha", "alfa0", "S", "inclusion")
  else c("beta", "alpha", "S", "inclusion")
}

hyperBlocks <- c("slabProb", "SigmaAlpha")

# How often the engine comes back to R, in seconds of sampling.
engineSeconds <- 0.1

# A double vector that nothing else refers to: the engine writes into it.
freshDouble <- function(x) {
  x <- as.double(x)
  if (length(x)) x[1L] <- x[1L]
  x
}

# Running sums over the iterations after burn-in: enough for posterior
# means and standard deviations whatever draws are kept.
zeroSums <- function(G, K, shift) {
  s <- list(n = double(1L), inclusion = double(G), effectNorm = double(G),
            alpha = matrix(0, G, K), alpha2 = matrix(0, G, K),
            beta = matrix(0, G, K), beta2 = matrix(0, G, K),
            S = matrix(0, G * K, K), slabProb = 0, slabProb2 = 0,
            SigmaAlpha = matrix(0, K, K))
  if (shift) {
    s$alfa0 <- double(G)
    s$alfa02 <- double(G)
  }
  s
}

# The chain list the engine works on.  `state` is the last complete
# iteration, `next` the sweep under way.
newChain <- function(data, cfg, init) {
  G <- data$G
  K <- data$K
  shift <- cfg$variant == "shift"
  units <- cfg$kept[setdiff(names(cfg$kept), hyperBlocks)]
  state <- list(beta = double(G * K), alpha = freshDouble(init$alpha),
                S = freshDouble(init$stack))
  nextState <- list(beta = double(G * K), alpha = double(G * K),
                    S = double(G * K * K))
  if (shift) {
    state$alfa0 <- freshDouble(init$alfa0)
    nextState$alfa0 <- double(G)
  }
  list(data = data[c("G", "K", "T", "offsets", "lambda", "Y0", "Y1")],
       shift = shift, joint = cfg$score == "joint",
       df = as.integer(trunc(cfg$priorDf + 2 * data$T)),
       burnin = as.integer(cfg$burnin), thin = as.integer(cfg$thin),
       priorScale = freshDouble(cfg$priorScale),
       slabWeight = freshDouble(cfg$slabWeight),
       counters = integer(2L), nKept = as.integer(cfg$nKept),
       state = state, "next" = nextState,
       sums = zeroSums(G, K, shift),
       draws = lapply(units, function(k)
         matrix(NA_real_, cfg$nKept, length(k$index))),
       kept = lapply(units, function(k) as.integer(k$index)))
}

# A block's values in the shape users and the block hook see: G x K
# matrices, the G-vector alfa0, the (G*K) x K stack of S.
blockValue <- function(x, block, G, K) {
  switch(block, alfa0 = x, S = matrix(x, G * K, K), matrix(x, G, K))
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

# Runs chain `chain` from the seed `seed`.
runChain <- function(chain, seed, data, cfg, showProgress = FALSE,
                     stopFile = NULL) {
  started <- proc.time()[["elapsed"]]
  set.seed(seed, kind = cfg$rngKind[1L], normal.kind = cfg$rngKind[2L])
  G <- data$G
  K <- data$K
  ch <- newChain(data, cfg, cfg$init[[chain]])
  blocks <- c("beta", "S", if (ch$shift) "alfa0", "alpha")
  hyper <- list(slabProb = cfg$slabProb, SigmaAlpha = cfg$SigmaAlpha)
  hyperSums <- list(slabProb = 0, slabProb2 = 0, SigmaAlpha = matrix(0, K, K))
  hyperKept <- cfg$kept[intersect(names(cfg$kept), hyperBlocks)]
  hyperDraws <- lapply(hyperKept, function(k)
    matrix(NA_real_, cfg$nKept, length(k$index)))
  learning <- any(cfg$learn)
  done <- 0L
  status <- "complete"
  failure <- NULL
  crash <- NULL
  hook <- getOption("ostrabin.blockHook")
  bar <- if (showProgress) progressBar(cfg$iter, if (cfg$chains > 1L)
    sprintf("chain %d/%d", chain, cfg$chains) else "sampling")

  fail <- function(block, it, units) {
    list(chain = chain, iteration = it, block = block, units = units,
         message = if (block %in% hyperBlocks)
           sprintf("the %s draw is not finite", block)
         else drawFailureMessage(cfg$routines[[block]], units))
  }

  # A block's draw through the test hook, if one is set; a draw with
  # non-finite entries records the failure that ends the chain.
  checked <- function(block, value, it) {
    if (!is.null(hook)) value <- hook(block, value, it, chain)
    bad <- if (block %in% hyperBlocks) {
      if (!all(is.finite(value))) integer()
    } else nonFiniteUnits(value, G, K, stack = block == "S")
    if (!is.null(bad)) failure <<- fail(block, it, bad)
    value
  }

  # One sweep drawn but not committed: block by block through the hook, or
  # in one engine call.
  pendingSweep <- function(it) {
    if (is.null(hook)) {
      res <- .Call(C_ostrabinSweeps, ch, 1L, Inf, cfg$threads,
                   hyper$SigmaAlpha, hyper$slabProb, FALSE)
      if (!is.null(res$failure))
        failure <<- fail(attr(res$failure, "block"), it, as.integer(res$failure))
      return(invisible())
    }
    for (b in blocks) {
      .Call(C_ostrabinBlock, ch, b, cfg$threads, hyper$SigmaAlpha,
            hyper$slabProb)
      value <- checked(b, blockValue(ch[["next"]][[b]], b, G, K), it)
      ch[["next"]][[b]] <<- freshDouble(value)
      if (!is.null(failure)) return(invisible())
    }
  }

  # The learned hyperparameters given the sweep under way, then the commit.
  commitSweep <- function(it) {
    alpha <- matrix(ch[["next"]]$alpha, G, K)
    included <- rowSums(alpha != 0) > 0
    drawn <- hyper
    if (cfg$learn[["slabProb"]]) {
      drawn$slabProb <- checked("slabProb", drawSlabProb(
        included, cfg$slabWeight, cfg$hyperprior$slabProb, hyper$slabProb), it)
      if (!is.null(failure)) return(FALSE)
    }
    if (cfg$learn[["SigmaAlpha"]]) {
      drawn$SigmaAlpha <- checked("SigmaAlpha", drawSigmaAlpha(
        alpha, included, list(df = cfg$hyperprior$SigmaAlphaDf,
                              scale = cfg$hyperprior$SigmaAlphaScale)), it)
      if (!is.null(failure)) return(FALSE)
    }
    suspendInterrupts({
      .Call(C_ostrabinCommit, ch)
      hyper <<- drawn
      if (it > cfg$burnin) {
        hyperSums$slabProb <<- hyperSums$slabProb + hyper$slabProb
        hyperSums$slabProb2 <<- hyperSums$slabProb2 + hyper$slabProb^2
        hyperSums$SigmaAlpha <<- hyperSums$SigmaAlpha + hyper$SigmaAlpha
        if ((it - cfg$burnin) %% cfg$thin == 0L)
          for (b in names(hyperDraws))
            hyperDraws[[b]][ch$counters[2L], ] <<-
              hyper[[b]][hyperKept[[b]]$index]
      }
      done <<- it
    })
    TRUE
  }

  outcome <- tryCatch({
    while (done < cfg$iter) {
      if (is.null(hook) && !learning) {
        res <- .Call(C_ostrabinSweeps, ch, cfg$iter - done, engineSeconds,
                     cfg$threads, hyper$SigmaAlpha, hyper$slabProb, TRUE)
        done <- ch$counters[1L]
        if (!is.null(res$failure)) {
          failure <- fail(attr(res$failure, "block"), done + 1L,
                          as.integer(res$failure))
          break
        }
      } else {
        pendingSweep(done + 1L)
        if (!is.null(failure) || !commitSweep(done + 1L)) break
      }
      if (!is.null(bar)) bar$update(done)
      if (!is.null(stopFile) && file.exists(stopFile)) {
        status <- "interrupted"
        break
      }
    }
    "finished"
  }, interrupt = function(e) "interrupted",
  error = function(e) {
    # Anything else that goes wrong ends the chain but keeps its draws.
    crash <<- conditionMessage(e)
    "error"
  })

  if (identical(outcome, "interrupted")) status <- "interrupted"
  if (!is.null(failure)) status <- "failed"
  message <- NULL
  failedAt <- NULL
  if (identical(outcome, "error")) {
    status <- "error"
    message <- crash
    failedAt <- done + 1L
  }
  result <- suspendInterrupts({
    if (!is.null(bar)) bar$close(done)
    nKept <- ch$counters[2L]
    draws <- c(ch$draws, hyperDraws)[names(cfg$kept)]
    for (b in names(draws)) {
      d <- draws[[b]]
      if (nKept < nrow(d)) d <- d[seq_len(nKept), , drop = FALSE]
      colnames(d) <- cfg$kept[[b]]$names
      draws[[b]] <- d
    }
    sums <- ch$sums
    sums[names(hyperSums)] <- hyperSums
    s <- ch$state
    state <- list(beta = if (done > 0L) matrix(s$beta, G, K),
                  alpha = matrix(s$alpha, G, K),
                  alfa0 = if (ch$shift) s$alfa0 + 0,
                  stack = matrix(s$S, G * K, K),
                  slabProb = hyper$slabProb, SigmaAlpha = hyper$SigmaAlpha)
    list(chain = chain, seed = seed, status = status, iterations = done,
         kept = nKept, failure = failure, message = message,
         failedAt = failedAt, sums = sums,
         draws = draws, state = state,
         seconds = proc.time()[["elapsed"]] - started)
  })
  # R raises a pending interrupt only where it next checks for one: a
  # Ctrl-C that came in during the last engine call or the bookkeeping
  # above (or after the stop file ended the loop) would otherwise surface in
  # the caller and take the finished result with it.
  if (drainInterrupts()) {
    result$stopRequested <- TRUE
    if (result$status == "complete" && done < cfg$iter)
      result$status <- "interrupted"
  }
  result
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
# SigmaAlpha: K x K, upper triangle) and their names, coda style.
keptValues <- function(keep, units, G, K) {
  n <- length(units)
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
        names = sprintf("%s[%d,%d]", b, rep(units, K), rep(seq_len(K), each = n))),
      alfa0 = , inclusion = list(index = units,
                                 names = sprintf("%s[%d]", b, units)),
      S = {
        rc <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
        rc <- rc[order(rc[, "col"], rc[, "row"]), , drop = FALSE]
        r <- rep(rc[, "row"], each = n)
        cc <- rep(rc[, "col"], each = n)
        g <- rep(units, nrow(rc))
        list(index = (cc - 1L) * G * K + (g - 1L) * K + r,
             names = sprintf("S[%d,%d,%d]", g, r, cc))
      })
  }
  out
}

drawBytes <- function(chains, nKept, kept) {
  as.double(chains) * nKept * sum(vapply(kept, function(k)
    as.double(length(k$index)), 0)) * 8
}

formatBytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  i <- if (bytes < 1) 1L else min(length(units), floor(log(bytes, 1024)) + 1L)
  if (i == 1L) sprintf("%.0f bytes", bytes)
  else sprintf("%.1f %s", bytes / 1024^(i - 1L), units[i])
}
