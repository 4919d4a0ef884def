\name{selectUnits}
\alias{selectUnits}
\title{Discoveries at a Chosen Bayesian False Discovery Rate}
\description{
  Selects the units with an effect so that the expected proportion of
  false discoveries among them, given the data, is at most \code{fdr}.
}
\usage{
selectUnits(fit, fdr = 0.05)
}
\arguments{
  \item{fit}{a fit from \code{\link{ostrabin}}.}
  \item{fdr}{the Bayesian false discovery rate, in [0, 1).}
}
\details{
  The local false discovery rate of unit g is \eqn{1 - q_g}{1 - q_g}, one
  minus its posterior inclusion probability: the posterior probability
  that it has no effect.  The inclusion probability is
  \code{fit$posterior$inclusionProb}, the mean over the sweeps of the
  probability of inclusion that the inclusion step computes: on data
  simulated from the model it ranks and calibrates as the mean of the
  inclusion indicators does, with a smaller Monte Carlo error and no null
  units tied at 0 (see \code{\link{ostrabinResults}}, which gives the same
  selection in its column \code{selected}).  Among a set of units, the mean local fdr is the
  posterior expectation of the proportion of false discoveries.  The
  selection is the largest set, taken by decreasing inclusion probability,
  whose mean local fdr is at most \code{fdr} (Newton et al. 2004,
  Biostatistics 5, 155-176; Müller et al. 2006).  Units with equal
  probabilities are taken in their order.

  The rate is controlled as far as the inclusion probabilities are the
  model's posterior probabilities: with \code{score = "joint"} and the
  hyperparameters learned (the defaults of \code{\link{ostrabin}}).  The
  per-replicate score's probabilities are not calibrated, and a selection
  from them does not keep its rate.
}
\value{
  A data frame with one row per selected unit, most probable first:
  \code{unit} (name, or index when the data have no unit names),
  \code{index} (1-based), \code{inclusion}, \code{localFdr}
  (1 - \code{inclusion}), \code{estimatedFdr} (the mean local fdr of the
  units up to this one) and the posterior means \code{alpha1}, ...,
  \code{alphaK} of the effect.  The attribute \code{"fdr"} holds the rate.
}
\seealso{\code{\link{ostrabin}}, \code{\link{summary.ostrabin_fit}}.}
\examples{
set.seed(2)
sim <- simulateOstrabin(G = 200, K = 2, T = 3, propEffect = 0.2, effectSd = 3)
fit <- ostrabin(sim, iter = 300, chains = 2, progress = FALSE)
sel <- selectUnits(fit, fdr = 0.1)
nrow(sel)
# realised false discovery proportion against the truth
mean(!sim$truth$included[sel$index])
}
\keyword{models}
