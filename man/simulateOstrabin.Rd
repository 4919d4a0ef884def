\name{simulateOstrabin}
\alias{simulateOstrabin}
\alias{print.ostrabin_sim}
\title{Simulate Replicated Two-Group Data from the Ostrabin Model}
\description{
  Draws per-unit parameters and data from the model the samplers assume,
  reproducibly under \code{set.seed}, and returns the data together with the
  truth.
}
\usage{
simulateOstrabin(G = 1000, K = 4, T = 3, variant = c("effect", "shift"),
                 propEffect = 0.1, effectSd = 1.5, noiseSd = 1, rho = 0.3,
                 sDf = K + 16, betaSd = 2, propShift = 0.5, shiftSd = 1,
                 lambda = 1)

\method{print}{ostrabin_sim}(x, \dots)
}
\arguments{
  \item{G, K, T}{units, dimension of a replicate vector, replicates per unit
    in each group (whole numbers of at least 1); \code{T = c(T0, T1)} gives
    the groups different numbers of replicates, \code{T0} in \code{Y0} and
    \code{T1} in \code{Y1}.}
  \item{variant}{\code{"effect"}: \code{Y1} has mean \eqn{\beta_g +
    \alpha_g}; \code{"shift"}: \code{Y1} has mean \eqn{\beta_g + \alpha_g +
    a_g 1} with a scalar shift \eqn{a_g} (\code{truth$alfa0}).}
  \item{propEffect}{probability that a unit has an effect (\code{truth$included}).}
  \item{effectSd}{effects are \eqn{N(0, \Sigma_\alpha)} with
    \eqn{\Sigma_\alpha = } \code{effectSd^2 * diag(K)}.}
  \item{noiseSd, rho}{the base covariance \eqn{\Sigma_0 = }
    \code{noiseSd^2 * ((1 - rho) * diag(K) + rho)}: variance
    \code{noiseSd^2} and correlation \code{rho} between every pair of
    coordinates; \code{rho} must lie in \eqn{(-1/(K-1), 1)}.}
  \item{sDf}{the unit covariances are inverse-Wishart, \eqn{S_g \sim
    IW(sDf, (sDf - K - 1) \Sigma_0)}, so that \eqn{E S_g = \Sigma_0}; this is
    the prior of \code{\link{drawS}} with \code{priorDf = sDf} and
    \code{priorScale = (sDf - K - 1) * Sigma0}. Must exceed K + 1;
    \code{Inf} gives every unit \eqn{S_g = \Sigma_0} exactly.}
  \item{betaSd}{the coordinates of the unit means \eqn{\beta_g} are
    independent normal with mean 0 and sd \code{betaSd}.}
  \item{propShift, shiftSd}{for \code{variant = "shift"}: the probability
    that a unit is shifted, and the sd of its normal, mean 0 shift; other
    units have \eqn{a_g = 0}.}
  \item{lambda}{the per-unit scales, one positive number for all units or G
    of them; replicates of unit g have covariance \eqn{S_g / \lambda_g}.}
  \item{x}{an \code{"ostrabin_sim"} object.}
  \item{\dots}{ignored.}
}
\details{
  Replicates: \eqn{y0_{g,t} \sim N(\beta_g, S_g/\lambda_g)}{y0[g,t] ~
  N(beta_g, S_g / lambda_g)} and \eqn{y1_{g,t} \sim N(\beta_g + \alpha_g
  (+ a_g 1), S_g/\lambda_g)}{y1[g,t] ~ N(beta_g + alpha_g (+ a_g 1), S_g /
  lambda_g)}, independently, stored with the default layout of
  \code{\link{ostrabinData}} (coordinate k's replicates in adjacent
  columns).

  Signal to noise: \code{effectSd / noiseSd} (\code{truth$snr}) compares one
  effect coordinate with the noise of one replicate coordinate (for
  \eqn{\lambda_g = 1}, on average over the units). The mean of a unit's T
  replicates has noise sd \code{noiseSd / sqrt(T * lambda)}, so given
  \eqn{\beta_g} an effect coordinate is seen with signal to noise
  \code{snr * sqrt(T * lambda)}, and the difference of the two group means
  with \code{snr * sqrt(T * lambda / 2)}. The defaults give \code{snr =
  1.5}.

  Everything is drawn in vectorised form over the units (inverse-Wishart
  draws by the Bartlett construction); G = 5000, K = 4, T = 3 takes well
  under a second. Arguments are checked, and the sizes checked against the
  limits of \code{\link{ostrabinData}}, before anything is drawn.
}
\value{
  A list of class \code{"ostrabin_sim"}:
  \item{data}{an \code{"ostrabin_data"} object;}
  \item{truth}{a list with \code{beta}, \code{alpha} (G x K matrices,
    \code{alpha} zero for units without effect), \code{alfa0} (G-vector, all
    zero for \code{"effect"}), \code{S} (K x K x G array, exactly symmetric),
    \code{included} (logical G), \code{SigmaAlpha}, \code{variant},
    \code{Sigma0}, \code{sDf}, \code{lambda} (G-vector) and \code{snr}.}
}
\seealso{\code{\link{ostrabinData}}, \code{\link{drawAlpha}}.}
\examples{
set.seed(42)
sim <- simulateOstrabin(G = 200, K = 3, T = 2, variant = "shift")
sim
str(sim$truth, max.level = 1)
# the noise of replicates around their true means
res <- sim$data$Y0 - sim$truth$beta[, rep(1:3, each = 2)]
sd(res)
}
