# Progress through progressr: the rounds signal how many sweeps they have
# done, wherever they run, and the handlers show it.  In an interactive
# session these are the user's progressr::handlers() (a text bar unless
# chosen otherwise); elsewhere, as in a log, one line for every tenth of
# the run.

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
  handlers <- if (interactive()) progressr::handlers() else list(logLines())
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
