\name{ostrabin-methods}
\alias{ostrabin-methods}
\alias{print.ostrabin_fit}
\alias{print.ostrabin_unassembled}
\alias{summary.ostrabin_fit}
\alias{print.summary.ostrabin_fit}
\alias{plot.ostrabin_fit}
\alias{as.data.frame.ostrabin_fit}
\alias{as.mcmc.list.ostrabin_fit}
\title{Results of a Fit}
\description{
  Printing, per-unit tables, convergence diagnostics, plots and conversion
  to \pkg{coda} for the result of \code{\link{ostrabin}}.
}
\usage{
\method{print}{ostrabin_fit}(x, threshold = 0.5, ...)
\method{print}{ostrabin_unassembled}(x, ...)
\method{summary}{ostrabin_fit}(object, prob = 0.95, threshold = 0.5, fdr = 0.05, ...)
\method{print}{summary.ostrabin_fit}(x, n = 10L, digits = 3L, ...)
\method{plot}{ostrabin_fit}(x, type = c("inclusion", "trace"),
     highlight = NULL, variables = NULL, threshold = 0.5, fdr = 0.05,
     labels = c("highlighted", "other"), ...)
\method{as.data.frame}{ostrabin_fit}(x, row.names = NULL, optional = FALSE, ...)
\method{as.mcmc.list}{ostrabin_fit}(x, blocks = x$keep, ...)
}
\arguments{
  \item{x, object}{an \code{"ostrabin_fit"} object (or its summary).}
  \item{threshold}{inclusion probability above which a unit counts as a
    discovery.}
  \item{prob}{coverage of the credible intervals.}
  \item{fdr}{Bayesian false discovery rate of the selection that
    \code{summary} reports and \code{plot} marks (filled triangles); see
    \code{\link{selectUnits}}. \code{NULL} marks nothing in the plot.}
  \item{n}{number of units printed, those with the highest inclusion
    probability first: a whole number of at least 0, or \code{Inf} for
    all.}
  \item{digits}{significant digits printed, 1 to 22.}
  \item{type}{\code{"inclusion"}: inclusion probability against the
    posterior mean of \eqn{|\alpha_g|}, one point per unit.
    \code{"trace"}: trace plots of kept draws, one line per chain.}
  \item{highlight}{a logical vector of length G; those units are drawn in
    red (for example the true effects of a simulation).}
  \item{labels}{legend of highlighted and other units.}
  \item{variables}{names of kept variables to trace, like
    \code{"alpha[3,1]"}; default the first four.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}:
    \code{row.names} \code{NULL} or G distinct names or numbers;
    \code{optional}, \code{TRUE} or \code{FALSE}, is ignored.}
  \item{blocks}{kept blocks to convert, by name.}
  \item{\dots}{passed to the plotting functions; ignored elsewhere.}
}
\details{
  \code{as.data.frame} gives one row per unit: \code{unit} (name or
  index), \code{inclusion}, \code{effectNorm} (posterior mean of
  \eqn{|\alpha_g|}), the posterior means \code{alpha1}, ...,
  \code{alphaK} and standard deviations \code{alphaSd1}, ..., and for the
  shift variant \code{alfa0}, \code{alfa0Sd}. These come from the running
  summaries and cover every iteration after burn-in of every chain. The
  posterior mean of \eqn{\alpha_g} averages over the spike (zero) and the
  slab. Inclusion probabilities are sharper than a joint-observation model
  would give, because the inclusion step scores each replicate on its own
  (see \code{\link{ostrabin}}).

  \code{summary} adds, when \code{"alpha"} draws were kept, the credible
  interval of each coordinate (\code{alphaLower1}, \code{alphaUpper1},
  ...; \code{NA} for units whose draws were not kept), and a table
  \code{diagnostics} with the mean, sd, interval, split R-hat and
  effective sample size of every kept variable. R-hat and effective
  sample size follow Gelman et al., Bayesian Data Analysis (3rd ed.):
  every chain is cut into halves; the effective size sums autocorrelations
  in pairs of lags until a pair sum turns negative. Variables that never
  change (the \eqn{\alpha} of a unit always in the spike) get \code{NA}.
  \code{summary} warns when some R-hat exceeds 1.1 or some effective
  sample size is below 100, and when the run was incomplete; the warnings
  are kept in its element \code{problems}.

  \code{as.mcmc.list} (a method for the \pkg{coda} generic, available when
  \pkg{coda} is installed) returns one \code{mcmc} object per chain with
  variables \code{beta[g,k]}, \code{alpha[g,k]}, \code{alfa0[g]},
  \code{S[g,r,c]} (r <= c) and \code{inclusion[g]}, g the unit's index,
  starting at iteration \code{burnin + thin} with thinning interval
  \code{thin}. Chains of an interrupted run are cut to the shortest, with
  a warning.
}
\value{
  \code{summary} returns an object of class \code{"summary.ostrabin_fit"}
  with elements \code{table}, \code{diagnostics}, \code{discoveries},
  \code{selected} (the \code{\link{selectUnits}} data frame at \code{fdr}),
  \code{slabProb} (the learned slab proportion's posterior mean, if
  learned), \code{problems} and the run's dimensions. \code{as.data.frame} returns a
  data frame, \code{as.mcmc.list} an \code{mcmc.list}; \code{print} and
  \code{plot} return their argument invisibly.
}
\seealso{\code{\link{ostrabin}}, \code{\link{selectUnits}}}
\examples{
set.seed(2)
sim <- simulateOstrabin(G = 60, K = 2, T = 3, effectSd = 4)
fit <- ostrabin(sim, iter = 200, chains = 2, keep = "alpha", units = 1:3,
                progress = FALSE)
s <- summary(fit)
s
head(s$diagnostics)
plot(fit, highlight = sim$truth$included,
     labels = c("true effect", "no effect"))
plot(fit, type = "trace", variables = c("alpha[1,1]", "alpha[2,1]"))
if (requireNamespace("coda", quietly = TRUE)) {
  m <- coda::as.mcmc.list(fit)
  coda::varnames(m)
}
}
\keyword{methods}
