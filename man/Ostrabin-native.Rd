\name{Ostrabin-native}
\alias{Ostrabin-native}
\alias{conditionalBeta}
\alias{conditionalSg}
\alias{conditionalALLAlfa}
\alias{conditionalNPAlfa}
\alias{conditionalNPAlfa0}
\alias{conditionalALLAlfaJoint}
\alias{conditionalNPAlfaJoint}
\title{The Compiled Routines of Ostrabin, Called Directly}
\description{
  The draw functions (\code{\link{drawBeta}} and the others) and
  \code{\link{ostrabin}} validate their input and then call compiled
  routines through \code{.C}.  Seven are registered: the draws of
  \eqn{\beta}, \eqn{S} and \eqn{\alpha^0}{alfa0} from their full
  conditionals; \code{conditionalALLAlfaJoint} and
  \code{conditionalNPAlfaJoint}, the spike-and-slab draws of the effects with
  the replicates of a unit scored jointly through their mean, which are the
  model's full conditionals; and \code{conditionalALLAlfa} and
  \code{conditionalNPAlfa}, the same draws with each replicate scored
  separately (\code{ostrabin(score = "replicate")}).  This page describes those
  routines for users who call them directly, and the C interface that other
  packages can link to.  Direct calls skip every check of the R functions: what R does not
  check for you stays your contract.
}
\section{Calls}{\preformatted{
.C("conditionalBeta", G, K, T, offsets, lambda, Y0, Y1, alpha, S, beta,
   PACKAGE = "Ostrabin")
.C("conditionalSg", G, K, T, offsets, lambda, Y0, Y1, beta, alpha,
   priorScale, priorDf, S, PACKAGE = "Ostrabin")
.C("conditionalALLAlfa", G, K, T, offsets, lambda, Y1, beta, S,
   SigmaAlpha, slabWeight, slabProb, alpha, PACKAGE = "Ostrabin")
.C("conditionalNPAlfa", G, K, T, offsets, lambda, Y1, beta, shift, S,
   SigmaAlpha, slabWeight, slabProb, alpha, PACKAGE = "Ostrabin")
.C("conditionalNPAlfa0", G, K, T, offsets, lambda, Y1, beta, alpha, S,
   alfa0, PACKAGE = "Ostrabin")
.C("conditionalALLAlfaJoint", G, K, T, offsets, lambda, Y1, beta, S,
   SigmaAlpha, slabWeight, slabProb, alpha, PACKAGE = "Ostrabin")
.C("conditionalNPAlfaJoint", G, K, T, offsets, lambda, Y1, beta, shift, S,
   SigmaAlpha, slabWeight, slabProb, alpha, PACKAGE = "Ostrabin")
}}
\section{Arguments}{\describe{
  \item{G, K, T}{integer scalars: units, dimension, replicates per group.
    Every count argument must have length 1 at least: the routines read its
    first element whatever its length, so a zero-length vector (say
    \code{integer(0)} for \code{G}) is read past its end and gives an
    arbitrary count; .C does not check lengths.}
  \item{offsets}{integer, K entries: the 0-based column of a data row that
    holds replicate 0 of coordinate k; replicate t of coordinate k is in
    column \code{offsets[k] + t}.}
  \item{lambda}{double, G entries: replicate vectors of unit g have
    covariance \eqn{S_g / \lambda_g}.}
  \item{Y0, Y1}{double G x (K*T) matrices (column-major, as R stores them).}
  \item{beta, alpha, shift}{double G x K matrices.}
  \item{alfa0}{double, G entries.}
  \item{S}{double (G*K) x K stack: rows g*K to g*K+K-1 hold \eqn{S_g}.}
  \item{SigmaAlpha, priorScale}{double K x K matrices.}
  \item{slabWeight}{double, G entries; \code{slabProb} a double scalar.}
  \item{priorDf}{double scalar; the Wishart degrees of freedom are the
    integer part of \code{priorDf + 2T}.  Beyond the range of an integer
    they saturate at \code{.Machine$integer.max}; below it, or for a
    \code{NaN} (with \code{NAOK = TRUE}), the draws are \code{NaN}.}
}}
\details{
  The last argument of each call is its output; the routine writes all of
  it and nothing else, and returns it in the list \code{.C} returns.  Units
  are drawn in order, each from R's random number generator, so
  \code{set.seed} reproduces every call; a call with \code{G = 0} touches
  neither its output nor the generator.

  \strong{What R checks.}  The routines are registered with their argument
  types, so R refuses an argument of the wrong storage mode (an integer
  where a double is expected, or the reverse) with \dQuote{wrong type for
  argument}; with \code{.C}'s default \code{NAOK = FALSE} it also refuses
  \code{NA}, \code{NaN} and infinite values.

  \strong{What stays the caller's.}  Nothing else is checked: counts
  \code{G}, \code{K} and \code{T} of length 1 at least; lengths that
  agree with \code{G}, \code{K} and \code{T} as above;
  \code{0 <= offsets[k]} and \code{offsets[k] + T - 1 < K*T};
  \code{T >= 1} and \code{lambda > 0} for the beta draw; symmetric positive
  definite \eqn{S_g}, \code{SigmaAlpha} and \code{priorScale};
  \code{priorDf + 2T >= K}; prior slab probabilities
  \code{slabProb * slabWeight} in (0, 1); \code{K >= 1} for the alpha draws.
  A violated contract gives wrong numbers or reads memory outside the
  arguments; numerical trouble (a singular matrix, say) comes back as very
  large or \code{NaN} values, without an error.  The R functions check all
  of this, which is why they are the recommended way in.

  \strong{The spike-and-slab draws.}  \code{conditionalALLAlfa},
  \code{conditionalNPAlfa} and their two jointly scored variants draw
  \eqn{\alpha_g}{alpha_g} for every unit in a model where the T replicate vectors of unit g in \code{Y1} are
  \eqn{N(m_g + \alpha_g, S_g / \lambda_g)}{N(m_g + alpha_g, S_g / lambda_g)}
  with the known mean \eqn{m_g} = \code{beta[g, ]} (plus \code{shift[g, ]}
  for the \code{NPAlfa} routines), and \eqn{\alpha_g = 0}{alpha_g = 0} with
  probability \eqn{1 - p_g}, \eqn{p_g} = \code{slabProb * slabWeight[g]},
  otherwise \eqn{\alpha_g \sim N(0, \Sigma_\alpha)}{alpha_g ~ N(0,
  SigmaAlpha)}.  With the residuals \eqn{r_t = y_t - m_g}{r_t = y_t - m_g},
  their sum \eqn{s_g} and \eqn{V_g = S_g / \lambda_g}{V_g = S_g / lambda_g},
  the per-replicate routines weigh the evidence for the slab as
  \deqn{E_g = \sum_t \log N(r_t; 0, \Sigma_\alpha + V_g) - \log N(r_t; 0, V_g),}{
    E_g = sum_t [log N(r_t; 0, SigmaAlpha + V_g) - log N(r_t; 0, V_g)],}
  and the jointly scored routines through the mean residual
  \eqn{\bar r = s_g / T}{rbar = s_g / T}, which is sufficient for one
  \eqn{\alpha_g}{alpha_g} shared by the T replicates:
  \deqn{E_g = \log N(\bar r; 0, \Sigma_\alpha + V_g / T) - \log N(\bar r; 0, V_g / T).}{
    E_g = log N(rbar; 0, SigmaAlpha + V_g / T) - log N(rbar; 0, V_g / T).}
  The joint score is the exact log ratio of the two marginal likelihoods of
  the replicates, so the slab probability below is the posterior one; the
  per-replicate score treats the replicates as T separate draws of the
  effect.  With \code{T = 0} there is no evidence, \eqn{E_g = 0}, under
  either score, and with \code{T = 1} the two scores coincide (the routines
  then give the same draws).  The log-odds \eqn{z_g = E_g + \log(p_g / (1 -
  p_g))}{z_g = E_g + log(p_g / (1 - p_g))} give the slab probability
  \eqn{q_g = e^{z_g} / (1 + e^{z_g})}{q_g = exp(z_g) / (1 + exp(z_g))},
  exactly 1 above \eqn{z_g = 500} and 0 below \eqn{-500}.  Each unit then
  takes one uniform \eqn{u} from R's generator; if \eqn{q_g > u} its
  \eqn{\alpha_g}{alpha_g} is drawn from the slab posterior
  \eqn{N(\mu_g, C_g)}{N(mu_g, C_g)}, \eqn{C_g = (\Sigma_\alpha^{-1} + T
  \lambda_g S_g^{-1})^{-1}}{C_g = (SigmaAlpha^-1 + T lambda_g S_g^-1)^-1},
  \eqn{\mu_g = \lambda_g C_g S_g^{-1} s_g}{mu_g = lambda_g C_g S_g^-1 s_g},
  with K standard normals, and otherwise set to exact zeros.  A call thus
  takes G uniforms plus K normals per unit in the slab, whichever score it
  uses; a \code{NaN} slab probability counts as the spike.

  \strong{Memory.}  One call holds the copies \code{.C} makes of its
  arguments, its output once more (the routine's result buffer, besides the
  vector \code{.C} returns) and a workspace of a few K x K matrices that
  does not grow with G or T.
}
\section{The C interface}{
  The numerical building blocks are exported for compiled code: storage
  helpers (\code{array1}, \code{array2}, \code{array2srce}, ...), linear
  algebra (\code{LUdcmp}, \code{LUbksb}, \code{MatInv}, \code{MatChol},
  \code{MatQRdcmp}, \code{MatMult}, ...), multivariate normal and Wishart
  draws (\code{Crmnorm}, \code{Crwish}, \code{Criwish}) and the normal log
  density \code{Cdmnorm}; and the jointly scored samplers
  \code{conditionalALLAlfaJoint} and \code{conditionalNPAlfaJoint}, with the
  argument lists of their \code{.C} calls as pointers (\code{int *} for the
  counts and offsets, \code{double *} for the rest) and the result written
  into \code{alpha}; they open and close their own bracket of R's
  generator.  A package that declares \code{LinkingTo: Ostrabin}
  and \code{Imports: Ostrabin} includes \file{Ostrabin.h}, which finds each
  function through \code{R_GetCCallable} and documents the row-pointer
  matrices they work on and which arguments they destroy.  All scratch
  memory comes from \code{R_alloc}, so the functions must be called from R's
  main thread during a \code{.C} or \code{.Call}.  Like \code{R_alloc},
  they report running out of memory with an R error; no C++ exception
  leaves them.
}
\seealso{\code{\link{draws}} for the validated versions.}
\examples{
set.seed(1)
sim <- simulateOstrabin(G = 10, K = 2, T = 3)
d <- sim$data
stack <- as.double(aperm(sim$truth$S, c(1, 3, 2)))
b <- .C("conditionalBeta", d$G, d$K, d$T, d$offsets, d$lambda, d$Y0, d$Y1,
        as.double(sim$truth$alpha), stack, double(d$G * d$K),
        PACKAGE = "Ostrabin")[[10]]
matrix(b, d$G, d$K)
}
