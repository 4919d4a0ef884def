\name{Ostrabin-native}
\alias{Ostrabin-native}
\alias{conditionalBeta}
\alias{conditionalSg}
\alias{conditionalALLAlfa}
\alias{conditionalNPAlfa}
\alias{conditionalNPAlfa0}
\title{The Compiled Routines of Ostrabin, Called Directly}
\description{
  The draw functions (\code{\link{drawBeta}} and the others) and
  \code{\link{ostrabin}} validate their input and then call five compiled
  routines through \code{.C}.  This page describes those routines for users
  who call them directly, and the C interface that other packages can link
  to.  Direct calls skip every check of the R functions: what R does not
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
}}
\section{Arguments}{\describe{
  \item{G, K, T}{integer scalars: units, dimension, replicates per group.}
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
    integer part of \code{priorDf + 2T}.}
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

  \strong{What stays the caller's.}  Nothing else is checked: lengths that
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
  density \code{Cdmnorm}.  A package that declares \code{LinkingTo: Ostrabin}
  and \code{Imports: Ostrabin} includes \file{Ostrabin.h}, which finds each
  function through \code{R_GetCCallable} and documents the row-pointer
  matrices they work on and which arguments they destroy.  All scratch
  memory comes from \code{R_alloc}, so the functions must be called from R's
  main thread during a \code{.C} or \code{.Call}.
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
