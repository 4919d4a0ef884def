# The kept draws in the formats of the posterior package (and through it
# bayesplot): one posterior chain per chain of the fit, one iteration per
# kept draw, the variables named as in the fit's kept draws.

as_draws_array.ostrabin_fit <- function(x, blocks = x$keep, ...) {
  if (!requireNamespace("posterior", quietly = TRUE))
    ostrabinError("as_draws_array() needs the posterior package")
  draws <- requestedDraws(x, blocks)
  variables <- colnames(draws[[1L]])
  values <- array(unlist(draws, use.names = FALSE),
                  c(nrow(draws[[1L]]), length(variables), length(draws)))
  values <- aperm(values, c(1L, 3L, 2L))
  dimnames(values) <- list(iteration = NULL, chain = NULL,
                           variable = variables)
  posterior::as_draws_array(values)
}

as_draws_df.ostrabin_fit <- function(x, blocks = x$keep, ...) {
  posterior::as_draws_df(as_draws_array.ostrabin_fit(x, blocks))
}
