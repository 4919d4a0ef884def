# A one-line progress bar with elapsed and remaining time, redrawn in place
# on standard error at most five times a second (redrawing on every
# iteration of a fast chain would cost more than the iteration).

formatDuration <- function(seconds) {
  if (!is.finite(seconds)) return("--:--")
  seconds <- round(seconds)
  h <- seconds %/% 3600
  m <- (seconds %% 3600) %/% 60
  s <- seconds %% 60
  if (h > 0) sprintf("%d:%02d:%02d", h, m, s) else sprintf("%d:%02d", m, s)
}

progressBar <- function(total, label, width = getOption("width", 80L)) {
  start <- proc.time()[["elapsed"]]
  lastDrawn <- -Inf
  lastShown <- -1
  lastLength <- 0L
  barWidth <- max(10L, min(40L, width - nchar(label) - 36L))

  draw <- function(i, force = FALSE) {
    now <- proc.time()[["elapsed"]]
    if (!force && now - lastDrawn < 0.2) return(invisible(NULL))
    lastDrawn <<- now
    lastShown <<- i
    elapsed <- now - start
    fraction <- if (total > 0) i / total else 1
    remaining <- if (i > 0) elapsed * (total - i) / i else NA_real_
    filled <- round(fraction * barWidth)
    line <- sprintf("%s [%s%s] %3d%% %s elapsed, %s left", label,
                    strrep("=", filled), strrep(" ", barWidth - filled),
                    as.integer(floor(100 * fraction)),
                    formatDuration(elapsed), formatDuration(remaining))
    # Pad with blanks so that a shorter line wipes out a longer one.
    pad <- max(0L, lastLength - nchar(line))
    lastLength <<- nchar(line)
    cat("\r", line, strrep(" ", pad), sep = "", file = stderr())
    invisible(NULL)
  }

  list(update = function(i) draw(i, force = i >= total),
       close = function(i) {
         if (i != lastShown) draw(i, force = TRUE)
         cat("\n", file = stderr())
       })
}
