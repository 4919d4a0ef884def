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
