\name{Ostrabin-package}
\alias{Ostrabin-package}
\alias{Ostrabin}
\docType{package}
\title{Gibbs Sampling for Replicated Multivariate Measurements with Spike-and-Slab Effects}
\description{
  A hierarchical Bayesian model of replicated multivariate measurements on
  many units, fitted by Gibbs sampling with compiled routines that draw one
  parameter block for all units per call.
}
\details{
  Each of G units has T replicate vectors of dimension K in each of two
  groups. Replicate vectors of unit g are normal with covariance \eqn{S_g /
  \lambda_g} (\eqn{\lambda_g} a known scale); those of the first group have
  mean \eqn{\beta_g}, those of the second \eqn{\beta_g + \alpha_g}, where the
  effect \eqn{\alpha_g} is exactly zero (spike) or drawn from \eqn{N(0,
  \Sigma_\alpha)} (slab). A variant adds a scalar shift to every coordinate
  of the second group.

  \itemize{
    \item \code{\link{ostrabinData}} checks and stores the data once;
      \code{\link{ostrabinDataLong}} and \code{\link{ostrabinDataMatrix}}
      build them from a long table, a matrix with a sample table, or a
      Bioconductor container.
    \item \code{\link{drawBeta}}, \code{\link{drawS}}, \code{\link{drawAlpha}},
      \code{\link{drawAlphaShift}} and \code{\link{drawAlfa0}} make one draw
      of a block for all units, after checking every input: \eqn{\beta},
      \eqn{S} and the shift from their full conditionals, the effects with
      each replicate scored separately (\code{\link{draws}}).
    \item \code{\link{simulateOstrabin}} simulates data and truth from the
      model.
  }
  The Gibbs driver \code{\link{ostrabin}} runs chains of these draws, by
  default with the effects' inclusion scored on the mean of a unit's
  replicates, as the model implies, so that every block is drawn from its
  full conditional; \code{\link{selectUnits}} turns the inclusion
  probabilities into discoveries at a Bayesian false discovery rate, and
  \code{\link{ostrabinResults}} gives every unit's results in one table.  The
  vignette, \code{vignette("ostrabin", package = "Ostrabin")}, walks
  through a complete analysis.

  All random numbers come from R's generator, so \code{set.seed} makes every
  draw reproducible; \code{\link{reproducibility}} says across what.
}
\examples{
set.seed(1)
sim <- simulateOstrabin(G = 100, K = 2, T = 3)
b <- drawBeta(sim$data, sim$truth$alpha, sim$truth$S)
dim(b)
}
\keyword{package}
