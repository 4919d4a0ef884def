\name{draws}
\alias{draws}
\alias{drawAlfa0}
\alias{drawBeta}
\alias{drawS}
\alias{drawAlpha}
\alias{drawAlphaShift}
\title{One Draw of a Parameter Block for All Units}
\description{
  Each function draws one block of parameters for all G units at once, by
  one call of a compiled routine. \code{drawBeta}, \code{drawS} and
  \code{drawAlfa0} draw from the block's full conditional distribution.
  \code{drawAlpha} and \code{drawAlphaShift} draw the spike-and-slab
  effects with the per-replicate score (\code{ostrabin(score =
  "replicate")}): each replicate is scored separately and the evidence
  summed, which is not the model's full conditional of the inclusion
  indicator; given inclusion, the effect is drawn from its full conditional.
  The jointly scored draw, which is the model's full conditional, is the
  compiled routine \code{conditionalALLAlfaJoint}
  (\code{\link{Ostrabin-native}}). All inputs are checked first; a refused
  call raises an error and takes nothing from the random number stream.
  Inputs are never modified.
}
\usage{
drawAlfa0(data, beta, alpha, S)
drawBeta(data, alpha, S)
drawS(data, beta, alpha, priorScale, priorDf)
drawAlpha(data, beta, S, SigmaAlpha, slabWeight = rep(1, data$G), slabProb)
drawAlphaShift(data, beta, shift, S, SigmaAlpha, slabWeight = rep(1, data$G),
               slabProb)
}
\arguments{
  \item{data}{an \code{"ostrabin_data"} object from \code{\link{ostrabinData}}.
    \code{drawAlfa0}, \code{drawAlpha} and \code{drawAlphaShift} read
    \code{Y1} alone, with its own T1 replicates; \code{drawBeta} and
    \code{drawS} read both groups and take data whose groups have the same
    number T of replicates in the same columns.}
  \item{beta, alpha, shift}{numeric G x K matrices: row g holds the unit's
    mean vector \eqn{\beta_g}, effect vector \eqn{\alpha_g} or known shift.}
  \item{S}{a numeric K x K x G array; slice g is the unit's covariance
    \eqn{S_g}, symmetric and positive definite.}
  \item{priorScale}{K x K symmetric positive definite prior scale P of the
    inverse-Wishart prior of \eqn{S_g}.}
  \item{priorDf}{prior degrees of freedom \eqn{\nu_0}, a finite number with
    \code{trunc(priorDf + 2*T) >= K}.}
  \item{SigmaAlpha}{K x K symmetric positive definite slab covariance.}
  \item{slabWeight, slabProb}{the prior slab probability of unit g is
    \code{slabProb * slabWeight[g]}; it must lie strictly between 0 and 1.}
}
\details{
  The model: replicate t of unit g is \eqn{y0_{g,t} \sim N(\beta_g, S_g /
  \lambda_g)}{y0[g,t] ~ N(beta_g, S_g / lambda_g)} in \code{Y0} and
  \eqn{y1_{g,t} \sim N(\beta_g + \alpha_g, S_g/\lambda_g)}{y1[g,t] ~ N(beta_g
  + alpha_g, S_g / lambda_g)} in \code{Y1}.
  \describe{
    \item{\code{drawAlfa0}}{(routine \code{conditionalNPAlfa0}) the scalar
      shift \eqn{a_g} of the model in which \code{Y1} has mean \eqn{\beta_g +
      \alpha_g + a_g 1}, under a flat prior: normal with precision \eqn{T
      \lambda_g 1' S_g^{-1} 1}. Only the sum of \code{beta} and \code{alpha}
      enters.}
    \item{\code{drawBeta}}{(\code{conditionalBeta}; like \code{drawS} for
      data whose groups have the same replicates in the same columns, T
      each: \code{\link{ostrabin}} fits groups of different sizes)
      \eqn{\beta_g} under a
      flat prior: normal with mean the average of the 2T replicates (with
      \eqn{\alpha_g} taken off those of \code{Y1}) and covariance \eqn{S_g /
      (2 T \lambda_g)}.}
    \item{\code{drawS}}{(\code{conditionalSg}) \eqn{S_g} from the
      inverse-Wishart distribution with \code{trunc(priorDf + 2T)} degrees of
      freedom and scale \eqn{\lambda_g Q_g + P}, \eqn{Q_g} the sum of the
      outer products of the 2T residuals; the full conditional under an
      inverse-Wishart prior with \code{priorDf} degrees of freedom and scale
      \code{priorScale} (mean \eqn{P / (\nu_0 - K - 1)}).}
    \item{\code{drawAlpha}}{(\code{conditionalALLAlfa}) the spike-and-slab
      effect.  The slab \eqn{N(0, \Sigma_\alpha)} is chosen with
      probability \eqn{q_g}, the logistic function of \eqn{\sum_t [\log
      N(r_{g,t}; 0, \Sigma_\alpha + S_g/\lambda_g) - \log N(r_{g,t}; 0,
      S_g/\lambda_g)] + \log(p_g/(1 - p_g))}{sum_t [log N(r[g,t]; 0,
      SigmaAlpha + S_g / lambda_g) - log N(r[g,t]; 0, S_g / lambda_g)] +
      log(p_g / (1 - p_g))}, where \eqn{r_{g,t}}{r[g,t]} are the residuals
      of the replicates of \code{Y1} from \code{beta}: each replicate
      scored separately, so that the evidence of T replicates counts about
      T times (the model's full conditional scores their mean,
      \code{\link{ostrabin}}).  In the slab the effect is drawn from its
      normal full conditional given all T replicates; otherwise it is
      exactly zero.}
    \item{\code{drawAlphaShift}}{(\code{conditionalNPAlfa}) the same with
      the known mean \code{beta + shift}; it equals \code{drawAlpha(data,
      beta + shift, ...)} drawn from the same seed.}
  }
  Checks: shapes and lengths; numeric storage (lists, data frames, character,
  logical, complex and factors are refused; integer storage and dimnames are
  accepted and dropped); no \code{NA}, \code{NaN} or infinite value;
  symmetry of each covariance by \code{all.equal(M, t(M), tolerance =
  sqrt(.Machine$double.eps))}, as \code{isSymmetric} judges it; positive
  definiteness by the pivots of a Cholesky factorisation; prior slab
  probabilities in (0, 1); enough degrees of freedom, and not more than an
  integer holds. Input errors have class \code{"ostrabin_input_error"} and
  name the argument and the unit (1-based).

  Valid inputs at the edge of double precision (say \eqn{\lambda_g} near
  1e300) can still make a draw overflow; a draw that comes back with a
  non-finite value raises an error of class \code{"ostrabin_draw_error"}
  that names the routine and the units concerned. The random stream has then
  advanced.
}
\value{
  \code{drawAlfa0}: a numeric vector of length G. \code{drawBeta},
  \code{drawAlpha}, \code{drawAlphaShift}: a numeric G x K matrix (rows of
  spike units of the alpha draws are exactly zero). \code{drawS}: a numeric
  K x K x G array. No dimnames.
}
\seealso{\code{\link{ostrabinData}}, \code{\link{simulateOstrabin}}.}
\examples{
set.seed(1)
sim <- simulateOstrabin(G = 50, K = 3, T = 2)
d <- sim$data
tr <- sim$truth
beta <- drawBeta(d, tr$alpha, tr$S)
S <- drawS(d, beta, tr$alpha, priorScale = diag(3), priorDf = 5)
alpha <- drawAlpha(d, beta, S, tr$SigmaAlpha, slabProb = 0.1)
mean(rowSums(alpha != 0) > 0)        # share of units in the slab
a0 <- drawAlfa0(d, beta, alpha, S)
try(drawBeta(d, tr$alpha, S[, , 1:10]))
}
