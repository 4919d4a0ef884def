# Running the chains.

runSequential <- function(seeds, data, cfg, progress) {
  results <- list()
  for (c in seq_along(seeds)) {
    r <- tryCatch(runChain(c, seeds[c], data, cfg, showProgress = progress),
                  interrupt = function(e) NULL)
    if (is.null(r)) break
    results[[c]] <- r
    if (r$status == "interrupted" || isTRUE(r$stopRequested)) break
  }
  results
}

# Forked chains, at most `cores` at a time.  A Ctrl-C reaches the master
# (and, from a terminal, the children too); the master then asks every
# running chain to stop after its current iteration through a stop file,
# and collects what they drew.  A second Ctrl-C ends the children and
# returns without them.
runForked <- function(seeds, data, cfg, cores, progress) {
  n <- length(seeds)
  stopFile <- tempfile("ostrabin-stop-")
  on.exit(unlink(stopFile), add = TRUE)
  results <- vector("list", n)
  jobs <- list()
  nextChain <- 1L
  stopping <- FALSE
  abandoned <- FALSE
  on.exit(for (j in jobs) tools::pskill(j$pid, tools::SIGTERM), add = TRUE,
          after = FALSE)
  launch <- function(c) {
    job <- parallel::mcparallel(
      runChain(c, seeds[c], data, cfg, showProgress = progress && c == 1L,
               stopFile = stopFile),
      name = as.character(c), silent = FALSE)
    job$chain <- c
    job
  }
  while (nextChain <= n || length(jobs)) {
    while (!stopping && nextChain <= n && length(jobs) < cores) {
      jobs[[as.character(nextChain)]] <- launch(nextChain)
      nextChain <- nextChain + 1L
    }
    if (stopping) nextChain <- n + 1L
    if (!length(jobs)) break
    got <- tryCatch(
      parallel::mccollect(unname(jobs), wait = FALSE, timeout = 0.1),
      interrupt = function(e) {
        if (stopping) abandoned <<- TRUE
        stopping <<- TRUE
        file.create(stopFile)
        NULL
      })
    if (abandoned) break
    # mccollect names the results by job name: the chain number.
    for (name in names(got)) {
      if (is.null(jobs[[name]])) next
      c <- jobs[[name]]$chain
      r <- got[[name]]
      # A chain stopped by Ctrl-C before its loop began has nothing to give.
      if (stopping && (inherits(r, "try-error") || !is.list(r))) {
        jobs[[name]] <- NULL
        next
      }
      if (inherits(r, "try-error") || !is.list(r))
        r <- list(chain = c, seed = seeds[c], status = "error",
                  iterations = 0L, kept = 0L,
                  message = if (inherits(r, "try-error"))
                    sub("\n$", "", as.character(r))
                  else "the chain's process ended without a result")
      results[[c]] <- r
      jobs[[name]] <- NULL
    }
  }
  if (abandoned)
    for (j in jobs) tools::pskill(j$pid, tools::SIGTERM)
  jobs <- list()
  results[!vapply(results, is.null, NA)]
}

# Socket workers, where forking is not available (Windows).
runCluster <- function(seeds, data, cfg, cores, progress) {
  cl <- parallel::makePSOCKcluster(min(cores, length(seeds)))
  on.exit(parallel::stopCluster(cl))
  # The workers load this very installation of the package.
  here <- dirname(getNamespaceInfo("Ostrabin", "path"))
  parallel::clusterCall(cl, function(paths) {
    .libPaths(paths)
    loadNamespace("Ostrabin")
    NULL
  }, unique(c(here, .libPaths())))
  out <- parallel::clusterApplyLB(cl, seq_along(seeds), function(c, seeds,
                                                                 data, cfg) {
    tryCatch(utils::getFromNamespace("runChain", "Ostrabin")(c, seeds[c], data,
                                                             cfg),
             error = function(e) list(chain = c, seed = seeds[c],
                                      status = "error", iterations = 0L,
                                      kept = 0L,
                                      message = conditionMessage(e)))
  }, seeds, data, cfg)
  out
}
