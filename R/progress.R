# Progress through progressr: the rounds signal how many sweeps they have
# done and the phase of their chain, wherever they run, and the handlers
# show it.  In an interactive session: the handlers the user chose with
# progressr::handlers(), or else one bar, redrawn in place, with the chain
# last heard from, its phase (warm-up or sampling), the share done, the
# time taken and the time left; elsewhere, as in a log, one line for every
# tenth of the run.

formatDuration <- function(seconds) {
  if (!is.finite(seconds)) return("--:--")
  seconds <- round(seconds)
  h <- seconds %/% 3600
  m <- (seconds %% 3600) %/% 60
  s <- seconds %% 60
  if (h > 0) sprintf("%d:%02d:%02d", h, m, s) else sprintf("%d:%02d", m, s)
}

# The run's progress in steps: progressr's cost per update grows with the
# number of steps, so a run of any size has a thousand.
progressSteps <- 1000

# Calls run(step) with a progressor, step(amount = n) reporting n more of
# the progressSteps steps, or with step = NULL when no progress is wanted.
withProgress <- function(progress, run) {
  if (!progress) return(run(NULL))
  handlers <- if (!interactive()) list(logLines())
              else if (!is.null(getOption("progressr.handlers")))
                progressr::handlers()
              else list(progressBar())
  progressr::with_progress({
    p <- progressr::progressor(steps = progressSteps)
    run(p)
  }, handlers = handlers, enable = TRUE, cleanup = TRUE)
}

# A progressr handler writing "sampling: 30%, 0:12 elapsed, 0:28 left" on
# standard error each time another tenth of the run is done.
logLines <- function() {
  reporter <- local({
    start <- NULL
    shown <- 0L
    line <- function(config, state) {
      now <- proc.time()[["elapsed"]]
      if (is.null(start)) start <<- now
      tenth <- floor(10 * state$step / config$max_steps)
      if (tenth <= shown) return(invisible())
      shown <<- tenth
      elapsed <- now - start
      left <- elapsed * (config$max_steps - state$step) / state$step
      message(sprintf("sampling: %d%%, %s elapsed, %s left", 10L * tenth,
                      formatDuration(elapsed), formatDuration(left)))
    }
    list(initiate = function(config, state, ...) {
      start <<- proc.time()[["elapsed"]]
      shown <<- 0L
    },
    update = function(config, state, ...) line(config, state),
    finish = function(config, state, ...) line(config, state))
  })
  progressr::make_progression_handler("ostrabin_log", reporter, enable = TRUE,
                                      intrusiveness = 0, target = "terminal")
}

# "chain 2, warm-up" for a chain that has done `done` iterations.
progressPhase <- function(chain, done, burnin) {
  sprintf("chain %d, %s", chain, if (done <= burnin) "warm-up" else "sampling")
}

# The line of the bar: "chain 2, sampling  |=====     |  50% 0:12, ETA 0:12",
# `width` characters whatever the message (up to "chain 99, sampling"),
# so that each line covers the one before.
barLine <- function(message, done, elapsed, width) {
  left <- if (done > 0) elapsed * (1 - done) / done else NA_real_
  tail <- sprintf(" %3d%% %s, ETA %s", as.integer(floor(100 * done)),
                  formatDuration(elapsed), formatDuration(left))
  head <- formatC(if (length(message)) message else "", width = -19L)
  cells <- max(10L, width - nchar(head) - nchar(tail) - 2L)
  filled <- as.integer(round(cells * min(max(done, 0), 1)))
  paste0(head, "|", strrep("=", filled), strrep(" ", cells - filled), "|", tail)
}

# A progressr handler drawing barLine() on standard error, in place.
progressBar <- function() {
  reporter <- local({
    start <- NULL
    draw <- function(config, state, end = "") {
      now <- proc.time()[["elapsed"]]
      if (is.null(start)) start <<- now
      line <- barLine(state$message, state$step / config$max_steps,
                      now - start, getOption("width", 80L) - 1L)
      cat("\r", line, end, sep = "", file = stderr())
    }
    list(initiate = function(config, state, ...) {
      start <<- proc.time()[["elapsed"]]
      draw(config, state)
    },
    update = function(config, state, ...) draw(config, state),
    finish = function(config, state, ...) draw(config, state, "\n"))
  })
  progressr::make_progression_handler("ostrabin_bar", reporter, enable = TRUE,
                                      intrusiveness = 1, target = "terminal")
}
