# Assembling the fit from the chains' results, and reporting how they ended.

unassembledFit <- function(results, call, e) {
  warning(structure(
    class = c("ostrabin_unassembled_warning", "warning", "condition"),
    list(message = paste0(
      "the chains' draws could not be assembled into a fit (",
      conditionMessage(e), "); their results are returned as they are, ",
      "in $chains"), call = NULL)))
  results <- lapply(results, function(r) {
    r$sums <- readSums(r$sums)
    r
  })
  structure(list(call = call, chains = results,
                 assemblyError = conditionMessage(e)),
            class = "ostrabin_unassembled")
}

# ---- A run's chains as results -------------------------------------------

# Chain c of a run as one result: the shards' states, sums and kept draws
# side by side in unit order, the rounds' draws one after the other.
chainResult <- function(run, c) {
  ch <- run$chains[[c]]
  cfg <- run$cfg
  K <- cfg$K
  sizes <- run$shards$last - run$shards$first + 1L
  pieces <- ch$pieces
  # One shard's matrices are the chain's, without a copy.
  stacked <- function(field, unitRows) {
    parts <- lapply(seq_along(pieces), function(s) {
      x <- pieces[[s]]$state[[field]]
      if (is.matrix(x) && nrow(x) == sizes[s] * unitRows) x
      else matrix(x, sizes[s] * unitRows)
    })
    if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts)
  }
  state <- if (!is.null(pieces[[1L]]$state))
    list(beta = if (ch$done > 0L) stacked("beta", 1L),
         alpha = stacked("alpha", 1L),
         alfa0 = if (cfg$variant == "shift")
           unlist(lapply(pieces, function(p) p$state$alfa0)),
         stack = stacked("S", K),
         slabProb = pieces[[1L]]$hyper$slabProb,
         SigmaAlpha = pieces[[1L]]$hyper$SigmaAlpha)
  sums <- structure(list(
    pieces = lapply(pieces, `[`, c("sums", "spilled")), sizes = sizes, K = K,
    shift = cfg$variant == "shift",
    hyper = if (cfg$sharded) ch$hyperSums else pieces[[1L]]$hyperSums),
    class = "ostrabin_chain_sums")
  # Sums in memory are the chain's as they are; sums that wait in files
  # are read as the chains are added up.
  if (!any(vapply(pieces, function(p) !is.null(p$spilled$sums), NA)))
    sums <- readSums(sums)
  status <- if (ch$status == "running") "interrupted" else ch$status
  list(chain = c, seed = run$seeds[c], status = status,
       iterations = ch$done, kept = keptUpTo(ch$done, cfg$burnin, cfg$thin),
       failure = ch$failure, message = ch$message, failedAt = ch$failedAt,
       sums = sums, draws = chainDraws(ch, cfg), state = state,
       seconds = ch$seconds)
}

# A chain's running sums (chainResult()), its pieces' read from their files
# where they wait in them; a piece that never ran a round has no sums yet:
# all zero.
readSums <- function(x) {
  if (!inherits(x, "ostrabin_chain_sums")) return(x)
  shardSums(lapply(seq_along(x$pieces), function(s) {
    p <- x$pieces[[s]]
    if (!is.null(p$sums)) p$sums
    else if (!is.null(p$spilled$sums)) lapply(p$spilled$sums, readRDS)
    else zeroSums(x$sizes[s], x$K, x$shift)
  }), x$hyper)
}

# The shards' running sums as those of one chain over all units, with the
# chain's hyperparameter sums: one shard's are the chain's; several stay
# apart, and each sum over all units is made only as it is needed
# (sumOf()).
shardSums <- function(parts, hyperSums) {
  if (length(parts) == 1L) {
    out <- parts[[1L]]
    out[names(hyperSums)] <- hyperSums
    return(out)
  }
  structure(list(parts = parts, hyper = hyperSums), class = "ostrabin_shard_sums")
}

# Sum f of a chain's running sums over all its units.
sumOf <- function(sums, f) {
  if (!inherits(sums, "ostrabin_shard_sums")) return(sums[[f]])
  if (f %in% names(sums$hyper)) return(sums$hyper[[f]])
  joinedShards(lapply(sums$parts, `[[`, f), f)
}

# The shards' values of sum f side by side, in unit order.
joinedShards <- function(x, f) {
  if (length(x) == 1L || f == "n") x[[1L]]
  else if (is.matrix(x[[1L]])) do.call(rbind, x)
  else unlist(x)
}

# Sum f of a chain's running sums (chainResult()) over all its units, each
# piece's read from its file where it waits in one: only this sum of the
# chain is read.  One piece's value comes back as it was read, so that the
# caller can add into it in place.
chainSum <- function(x, f) {
  if (!inherits(x, "ostrabin_chain_sums")) return(sumOf(x, f))
  if (f %in% names(x$hyper)) return(x$hyper[[f]])
  if (length(x$pieces) == 1L) return(pieceSum(x, 1L, f))
  joinedShards(lapply(seq_along(x$pieces), function(s) pieceSum(x, s, f)), f)
}

pieceSum <- function(x, s, f) {
  p <- x$pieces[[s]]
  if (!is.null(p$sums)) p$sums[[f]]
  else if (!is.null(p$spilled$sums)) readRDS(p$spilled$sums[[f]])
  else zeroSums(x$sizes[s], x$K, x$shift)[[f]]
}

# A chain's kept draws, block by block: each round's shards side by side,
# their columns in the order of the names of all kept values, then the
# rounds one below the other.
chainDraws <- function(ch, cfg) {
  out <- list()
  for (b in names(cfg$kept)) {
    rounds <- if (cfg$sharded && b %in% hyperBlocks)
      lapply(ch$hyperDraws, `[[`, b)
    else lapply(ch$draws, function(shards) {
      d <- do.call(cbind, lapply(shards, `[[`, b))
      if (length(shards) > 1L)
        d <- d[, match(cfg$kept[[b]]$names, colnames(d)), drop = FALSE]
      d
    })
    out[[b]] <- if (length(rounds)) do.call(rbind, rounds)
                else matrix(NA_real_, 0L, length(cfg$kept[[b]]$names),
                            dimnames = list(NULL, cfg$kept[[b]]$names))
  }
  out
}

# The chains that ran at all, as results.
runResults <- function(run) {
  started <- Filter(function(c) {
    ch <- run$chains[[c]]
    ch$done > 0L || !ch$status %in% c("running", "interrupted")
  }, seq_along(run$chains))
  lapply(started, function(c) chainResult(run, c))
}

# ---- The fit ---------------------------------------------------------------

assembleFit <- function(results, call, data, cfg, units, seeds, seconds) {
  G <- data$G
  K <- data$K
  shift <- cfg$variant == "shift"
  # A chain whose process died returned no running sums.
  sums <- lapply(Filter(function(r) !is.null(r$sums), results), `[[`, "sums")
  # Sum f over all units, added up over the chains as it is needed.
  total <- function(f) {
    if (!length(sums)) return(zeroSums(G, K, shift)[[f]])
    addedSum(sums, f, data)
  }
  fromFiles <- any(vapply(sums, inherits, NA, "ostrabin_chain_sums"))
  # Each chain's iterations after burn-in.
  counts <- vapply(sums, function(x) as.double(chainSum(x, "n")), 0)
  n <- total("n")
  unitNames <- data$unitNames
  dn <- list(unitNames, paste0("k", seq_len(K)))
  meanOf <- function(x) if (n > 0) x / n else x * NA
  # The sums can be as large as the state: a standard deviation of a
  # matrix is formed a column at a time, in its own copy of the sums of
  # squares, and the temporaries are collected as they mount up.
  sdColumn <- function(s, s2) {
    v <- s2 - s^2 / n
    v[v < 0] <- 0
    sqrt(v / (n - 1))
  }
  sdOf <- function(s, s2) {
    if (n < 2) return(s * NA)
    if (!is.matrix(s)) {
      v <- sdColumn(s, s2)
      collectTemporaries(data, 24 * length(s))
      return(v)
    }
    v <- freshCopy(s2)
    for (j in seq_len(ncol(s))) {
      v[, j] <- sdColumn(s[, j], s2[, j])
      collectTemporaries(data, 48 * as.double(nrow(s)))
    }
    v
  }
  # The summaries `make` forms from the sums `fields`, which are let go of
  # once they are made: the chains' total of every sum is never held at
  # once.
  summarised <- function(fields, make) {
    x <- lapply(stats::setNames(fields, fields), total)
    out <- make(x)
    # What was read from a file may have outlived the young collections.
    if (fromFiles) releasedBytes(vectorBytes(x))
    rm(x)
    collectTemporaries(data)
    out
  }
  # The largest summary, of S: made first where the sums are let go of as
  # the summaries are made, while the fewest summaries are held; last where
  # the run holds the sums, so that no temporaries come after it.
  covariances <- function() summarised("S", function(x) covarianceMeans(
    x$S, n, G, K, list(dn[[2L]], dn[[2L]], unitNames)))
  S <- if (fromFiles) covariances()
  posterior <- c(
    list(n = n),
    summarised(c("inclusion", "inclusionProb", "inclusionProbBatch",
                 "inclusionProbBatch2", "effectNorm"), function(x) list(
      inclusion = stats::setNames(meanOf(x$inclusion), unitNames),
      inclusionProb = stats::setNames(meanOf(x$inclusionProb), unitNames),
      inclusionProbSe = stats::setNames(inclusionError(x, counts), unitNames),
      effectNorm = stats::setNames(meanOf(x$effectNorm), unitNames))),
    summarised(c("alpha", "alpha2"), function(x) list(
      alpha = structure(meanOf(x$alpha), dimnames = dn),
      alphaSd = structure(sdOf(x$alpha, x$alpha2), dimnames = dn))),
    summarised(c("beta", "beta2"), function(x) list(
      beta = structure(meanOf(x$beta), dimnames = dn),
      betaSd = structure(sdOf(x$beta, x$beta2), dimnames = dn))),
    list(S = if (is.null(S)) covariances() else S))
  rm(S)
  if (cfg$learn[["slabProb"]]) {
    posterior$slabProb <- meanOf(total("slabProb"))
    posterior$slabProbSd <- sdOf(total("slabProb"), total("slabProb2"))
  }
  if (cfg$learn[["SigmaAlpha"]])
    posterior$SigmaAlpha <- structure(meanOf(total("SigmaAlpha")),
                                      dimnames = dn[c(2L, 2L)])
  if (shift)
    posterior[c("alfa0", "alfa0Sd")] <- summarised(c("alfa0", "alfa02"),
      function(x) list(stats::setNames(meanOf(x$alfa0), unitNames),
                       stats::setNames(sdOf(x$alfa0, x$alfa02), unitNames)))
  posterior <- scaleSummaries(posterior, cfg$scaleExponent)
  chainInfo <- lapply(results, function(r) {
    r$sums <- NULL
    r$draws <- scaleDraws(r$draws, cfg$scaleExponent)
    r
  })
  fit <- structure(list(
    call = call, variant = cfg$variant, score = cfg$score, G = G, K = K,
    T0 = data$T0, T1 = data$T1,
    unitNames = unitNames, iter = cfg$iter, burnin = cfg$burnin,
    thin = cfg$thin, chains = chainInfo, chainsRequested = cfg$chains,
    keep = names(cfg$kept),
    units = if (length(setdiff(names(cfg$kept), hyperBlocks))) units,
    seeds = seeds, seconds = seconds, posterior = posterior,
    settings = list(score = cfg$score, learned = names(cfg$learn)[cfg$learn],
                    threads = cfg$threads,
                    SigmaAlpha = cfg$SigmaAlpha, slabProb = cfg$slabProb,
                    slabWeight = cfg$slabWeight, priorScale = cfg$priorScale,
                    priorDf = cfg$priorDf,
                    hyperprior = cfg$hyperprior[c(
                      if (cfg$learn[["slabProb"]]) "slabProb",
                      if (cfg$learn[["SigmaAlpha"]])
                        c("SigmaAlphaDf", "SigmaAlphaScale"))])),
    class = "ostrabin_fit")
  fit$settings <- scaleSettings(fit$settings, cfg$scaleExponent)
  fit$scaleExponent <- cfg$scaleExponent
  fit
}

# The Monte Carlo standard error of each unit's mean slab probability
# (inclusionProb / n) by batch means: the batches of inclusionBatchLength
# sweeps that the chains completed, pooled, their means' spread over the
# square root of their number.  `counts`: each chain's sweeps after burn-in.
# NA with fewer than two completed batches.
inclusionError <- function(total, counts) {
  L <- inclusionBatchLength
  batches <- sum(counts %/% L)
  if (batches < 2) return(total$inclusionProb * NA)
  means <- (total$inclusionProb - total$inclusionProbBatch) / L
  squares <- total$inclusionProbBatch2 / L^2
  v <- (squares - means^2 / batches) / (batches - 1)
  v[v < 0] <- 0
  sqrt(v / batches)
}

# Sum f over all units of the chains' running sums (chainResult()), added
# up in chain order: each chain's sum is read (from its files, where it
# waits in them), added into the total's own vector (a matrix a column at a
# time) and let go of before the next chain's is read.  The same bits as
# adding each sum over the chains in turn.
addedSum <- function(parts, f, data) {
  total <- NULL
  for (c in seq_along(parts)) {
    x <- chainSum(parts[[c]], f)
    if (is.null(total)) {
      total <- x
      rm(x)
      next
    }
    if (is.matrix(total)) {
      for (j in seq_len(ncol(total))) {
        total[, j] <- total[, j] + x[, j]
        collectTemporaries(data, 24 * as.double(nrow(total)))
      }
    } else total <- total + x
    # What was read from a file may have outlived the young collections.
    releasedBytes(8 * as.double(length(x)))
    rm(x)
    collectTemporaries(data)
  }
  total
}

# The K x K x G array of the posterior means of the S_g from the running sums
# of their upper triangles (zeroSums()), in one allocation.
covarianceMeans <- function(triangleSum, n, G, K, names) {
  S <- .Call(C_ostrabinCovarianceMeans, triangleSum, if (n > 0) n else NA_real_,
             as.integer(G), as.integer(K))
  dimnames(S) <- names
  S
}

chainStatus <- function(fit) {
  vapply(fit$chains, function(r) r$status, "")
}

# Errors for chains that failed, a warning for an interrupted run; the fit
# itself otherwise.  A failing chain's error carries the whole fit (every
# chain's draws up to where it stopped) in its element `fit`.
reportOutcome <- function(fit) {
  status <- chainStatus(fit)
  broken <- which(status %in% c("failed", "error"))
  if (length(broken)) {
    lines <- vapply(fit$chains[broken], function(r) {
      if (r$status == "error" && !is.null(r$failedAt))
        sprintf("chain %d failed at iteration %d: %s", r$chain, r$failedAt,
                r$message)
      else if (r$status == "error")
        sprintf("chain %d failed: %s", r$chain, r$message)
      else
        sprintf("chain %d stopped at iteration %d, block %s: %s", r$chain,
                r$failure$iteration, r$failure$block, r$failure$message)
    }, "")
    msg <- paste0(paste(lines, collapse = "\n"),
                  "\nThe draws made before the failure are in the error's $fit.")
    stop(structure(
      class = c(if (any(status == "failed")) "ostrabin_draw_error"
                else "ostrabin_chain_error", "ostrabin_error", "error",
                "condition"),
      list(message = msg, call = NULL, fit = fit,
           failures = lapply(fit$chains[broken], function(r)
             if (r$status == "failed") r$failure
             else list(chain = r$chain, iteration = r$failedAt,
                       message = r$message)))))
  }
  if (any(status == "interrupted") ||
      length(status) < fit$chainsRequested) {
    done <- vapply(fit$chains, function(r) r$iterations, 0L)
    warning(structure(
      class = c("ostrabin_interrupted", "warning", "condition"),
      list(message = sprintf(paste0(
        "sampling interrupted: %d of %d chains started, %s iterations ",
        "completed of %d each; the fit holds what was drawn"),
        length(status), fit$chainsRequested,
        paste(done, collapse = "/"), fit$iter), call = NULL)))
  }
  fit
}
