\name{as_draws_array.ostrabin_fit}
\alias{as_draws_array.ostrabin_fit}
\alias{as_draws_df.ostrabin_fit}
\title{Kept Draws for the posterior and bayesplot Packages}
\description{
  The kept draws of a fit as a \pkg{posterior} \code{draws_array} or
  \code{draws_df}, for \code{posterior::summarise_draws()} and the
  \pkg{bayesplot} plots (\code{mcmc_trace}, \code{mcmc_rank_overlay},
  \code{mcmc_intervals}, ...). Methods for \pkg{posterior}'s generics,
  available when \pkg{posterior} is installed.
}
\usage{
\method{as_draws_array}{ostrabin_fit}(x, blocks = x$keep, ...)
\method{as_draws_df}{ostrabin_fit}(x, blocks = x$keep, ...)
}
\arguments{
  \item{x}{an \code{"ostrabin_fit"} object from \code{\link{ostrabin}}.}
  \item{blocks}{kept blocks to convert, some of \code{x$keep}.}
  \item{\dots}{ignored.}
}
\details{
  Each chain of the fit is one chain, each kept draw one iteration
  (posterior numbers them 1, 2, ...; the sampler's iteration of draw i is
  \code{burnin + i * thin}). The variables are \code{alpha[g,k]},
  \code{beta[g,k]}, \code{alfa0[g]}, \code{inclusion[g]} and
  \code{S[g,r,c]} (r <= c) for unit g, and \code{slabProb} and
  \code{SigmaAlpha[r,c]} (r <= c) where they were learned, in that order
  within each block.  Unit g is its name where the data have unit names
  (\code{alpha[geneA,1]}) and every name can stand as an index in
  \pkg{posterior}'s variable syntax: none holds a bracket, a comma or white
  space, and none is a whole number (which \pkg{posterior} would read as a
  position). Otherwise g is the unit's number.  The same names are those of
  \code{as.mcmc.list()}, \code{summary()} and the package's plots; the
  fit's own \code{fit$chains[[c]]$draws} keep the numbers.

  Chains of an interrupted run can differ in length: they are cut to the
  shortest, with a warning, so that every chain has the same iterations
  (as posterior and R-hat require); chains that kept no draws are left
  out, with a warning. A fit that kept no draws, or a block that was not
  kept, gives an error of class \code{"ostrabin_input_error"}.
}
\value{
  A \code{draws_array} (iterations x chains x variables) or a
  \code{draws_df}.
}
\seealso{\code{\link{ostrabin-methods}} for the package's own plots and
  summaries, and \code{as.mcmc.list} for \pkg{coda}.}
\examples{
set.seed(3)
sim <- simulateOstrabin(G = 40, K = 2, T = 3, effectSd = 4)
fit <- ostrabin(sim, iter = 100, chains = 2, keep = "alpha", units = 1:2,
                progress = FALSE)
if (requireNamespace("posterior", quietly = TRUE)) {
  draws <- posterior::as_draws_array(fit)
  posterior::summarise_draws(draws)
  if (requireNamespace("bayesplot", quietly = TRUE))
    bayesplot::mcmc_trace(draws, pars = c("alpha[1,1]", "slabProb"))
}
}
\keyword{methods}
