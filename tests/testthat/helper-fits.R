# Short fits made for what they test, not for their convergence: their
# convergence warning is muffled, every other warning still shows.
unconverged <- function(expr) {
  suppressWarnings(expr, classes = "ostrabin_convergence_warning")
}

# Everything a fit holds that must not depend on how it ran.
fitDraws <- function(fit) {
  list(posterior = fit$posterior,
       chains = lapply(fit$chains, function(r)
         r[c("status", "iterations", "kept", "draws", "state")]))
}

# The value of code under a future plan, the plan in force put back after.
withPlan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old))
  code
}

# Runs an R script in the background in a session of its own (its own
# process group, as a terminal's), with the libraries `libs` ("R_LIBS=...").
startChildSession <- function(script, libs) {
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), "--vanilla", script),
          stdout = FALSE, stderr = FALSE, env = libs, wait = FALSE)
}

# Whether a file at path appears within a minute.
waitForFile <- function(path) {
  for (i in seq_len(6000L)) if (file.exists(path)) return(TRUE) else
    Sys.sleep(0.01)
  FALSE
}
