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
  to \pkg{coda} for the result of \code{\link{ostrabin}}; see
  \code{\link{as_draws_array.ostrabin_fit}} for \pkg{posterior} and
  \pkg{bayesplot}.
}
\usage{
\method{print}{ostrabin_fit}(x, threshold = 0.5, ...)
\method{print}{ostrabin_unassembled}(x, ...)
\method{summary}{ostrabin_fit}(object, prob = 0.95, threshold = 0.5, fdr = 0.05, ...)
\method{print}{summary.ostrabin_fit}(x, n = 10L, digits = 3L, ...)
\method{plot}{ostrabin_fit}(x, type = "volcano", truth = NULL, fdr = 0.05,
     variables = NULL, bins = NULL, ...)
\method{as.data.frame}{ostrabin_fit}(x, row.names = NULL, optional = FALSE,
     fdr = 0.05, prob = 0.95, ...)
\method{as.mcmc.list}{ostrabin_fit}(x, blocks = x$keep, ...)
}
\arguments{
  \item{x, object}{an \code{"ostrabin_fit"} object (or its summary).}
  \item{threshold}{inclusion probability above which a unit counts as a
    discovery.}
  \item{prob}{coverage of the credible intervals, which are equal-tailed:
    from the \code{(1 - prob) / 2} to the \code{1 - (1 - prob) / 2}
    quantile of the kept draws.}
  \item{fdr}{Bayesian false discovery rate of the selection that
    \code{summary} reports and \code{plot} marks; see
    \code{\link{selectUnits}}. \code{NULL} marks nothing in the plot.}
  \item{n}{number of units printed, those with the highest inclusion
    probability first: a whole number of at least 0, or \code{Inf} for
    all.}
  \item{digits}{significant digits printed, 1 to 22.}
  \item{type}{the plot, one of \code{"volcano"}, \code{"inclusion"},
    \code{"calibration"}, \code{"roc"}, \code{"trace"}, \code{"rank"},
    \code{"diagnostics"}; see Plots.}
  \item{truth}{\code{NULL} or a logical vector of length G, \code{TRUE}
    for the units known to have an effect (for a simulation,
    \code{sim$truth$included} of \code{\link{simulateOstrabin}}).
    Needed by \code{"calibration"} and \code{"roc"}; shown by
    \code{"volcano"} and \code{"inclusion"} when given.}
  \item{variables}{names of kept variables, like \code{"alpha[3,1]"} (or
    \code{"alpha[geneA,1]"} for data with unit names; see
    \code{\link{as_draws_array.ostrabin_fit}}), for
    \code{"trace"} and \code{"rank"} and
    \code{"diagnostics"} (default all). The default of \code{"trace"} and
    \code{"rank"} is four kept variables that show how the chains mix:
    one for each of the kept units whose inclusion probability is nearest
    1/2, alternating with the units selected at Bayesian FDR 0.05 of highest
    inclusion probability, only variables that change (the unit's
    inclusion indicator when kept, for \code{"trace"}, else its variable
    of largest variance), the learned hyperparameters filling what is
    left.}
  \item{bins}{number of bins: of the inclusion probabilities for
    \code{"inclusion"} (default 20) and \code{"calibration"} (default
    10), of the ranks for \code{"rank"} (default 20, or the number of
    kept draws per chain if smaller).}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}:
    \code{row.names} \code{NULL} or G distinct names or numbers;
    \code{optional}, \code{TRUE} or \code{FALSE}, is ignored.}
  \item{blocks}{kept blocks to convert.}
  \item{\dots}{graphical parameters for the plot frame (\code{main},
    \code{xlab}, \code{xlim}, ...), which replace the plot's own;
    ignored elsewhere.}
}
\details{
  \code{as.data.frame} is the results table of \code{\link{ostrabinResults}}
  for every unit, in the units' order (with its \code{fdr} and \code{prob}).

  The table of \code{summary} gives one row per unit: \code{unit} (name or
  index), \code{inclusion} (the mean of the inclusion indicators),
  \code{effectNorm} (posterior mean of
  \eqn{|\alpha_g|}), the posterior means \code{alpha1}, ...,
  \code{alphaK} and standard deviations \code{alphaSd1}, ..., and for the
  shift variant \code{alfa0}, \code{alfa0Sd}. These come from the running
  summaries and cover every iteration after burn-in of every chain. The
  posterior mean of \eqn{\alpha_g} averages over the spike (zero) and the
  slab. With \code{score = "joint"} the inclusion probabilities are the
  model's posterior probabilities; with \code{score = "replicate"} they are
  sharper than that, because each replicate is scored on its own (see
  \code{\link{ostrabin}}).

  \code{summary} adds, when \code{"alpha"} draws were kept, the
  equal-tailed credible interval of each coordinate (\code{alphaLower1}, \code{alphaUpper1},
  ...; \code{NA} for units whose draws were not kept; the spike's exact
  zeros count among the draws, so the interval of a unit that is in the
  spike more than \code{(1 - prob) / 2} of the time reaches 0), and a table
  \code{diagnostics} with the mean, sd, interval, rank-normalized split
  R-hat (\code{rhat}) and bulk and tail effective sample sizes
  (\code{essBulk}, \code{essTail}) of every kept variable, computed as
  the \pkg{posterior} package computes them (see \code{\link{ostrabin}},
  \sQuote{Convergence}). Variables that never change (the \eqn{\alpha} of
  a unit always in the spike) get \code{NA}.
  \code{summary} computes these a block of variables at a time, taking
  each block's draws out of the chains in turn and sorting them once per
  variable, so that its working space is a part of the kept draws (under
  0.4 times their size) however many there are: 8011 variables of 200
  draws x 2 chains took 1.7 s.
  \code{summary} warns, once, when some R-hat exceeds 1.01 or some
  effective sample size is below 400 (the thresholds of every diagnostic
  of the package), and when the run was incomplete; the reasons
  are kept in its element \code{problems}.

  \code{print} of a fit shows the check every fit gets as its run ends:
  the largest R-hat and the smallest bulk and tail effective sizes of the
  kept hyperparameter and inclusion draws, with their variables and how
  many are beyond the thresholds.

  \code{as.mcmc.list} (a method for the \pkg{coda} generic, available when
  \pkg{coda} is installed) returns one \code{mcmc} object per chain with
  variables \code{beta[g,k]}, \code{alpha[g,k]}, \code{alfa0[g]},
  \code{S[g,r,c]} (r <= c) and \code{inclusion[g]}, g the unit's index,
  starting at iteration \code{burnin + thin} with thinning interval
  \code{thin}. Chains of an interrupted run are cut to the shortest, and
  chains that kept no draws are left out, each with a warning.

  \code{print} gives the run's shape, the iterations after burn-in that
  the summaries cover, per chain, the number of units above
  \code{threshold} and selected at Bayesian FDR 0.05, and the learned
  slab proportion.
}
\section{Plots}{
  \code{plot} draws one kind of plot, chosen by \code{type}, with base
  graphics. The first four need iterations after burn-in, the last three
  kept draws; the single-panel ones (\code{"volcano"} to \code{"roc"})
  fit into a layout of the caller's (\code{par(mfrow = ...)}), the others
  lay out their own panels.
  \describe{
    \item{\code{"volcano"} (the default)}{which units have an effect: per
      unit the inclusion probability against the posterior mean of
      \eqn{\alpha_{gk}}{alpha_gk} given inclusion (given
      \eqn{\alpha_g \ne 0}{alpha_g != 0}), for the coordinate k with the
      largest absolute mean, with its sign. This is the effect a unit has
      if it has one, not shrunk by its inclusion probability. Units never
      in the slab after burn-in have no such mean and are drawn at 0 with
      a cross. Points are transparent, so that the many units without an
      effect show as a dense cloud. The Bayesian FDR selection is coloured
      (or, with \code{truth}, drawn as triangles while colour tells the
      true effects), with a dashed line at its smallest inclusion
      probability.}
    \item{\code{"inclusion"}}{histogram of the inclusion probabilities
      with the counts on a log scale, so that the piles at 0 and 1 leave
      the units in between visible; the true effects' histogram in front
      when \code{truth} is given, and the FDR selection's cut.}
    \item{\code{"calibration"}}{the units binned by inclusion
      probability: the fraction of true effects in each bin, with its
      95\% Clopper-Pearson interval, against the bin's mean probability,
      the diagonal for perfect calibration, the units per bin along the
      top and the calibration error (the count-weighted mean distance
      from the diagonal) in the legend.}
    \item{\code{"roc"}}{ROC curve of the inclusion probabilities against
      \code{truth}, with the AUC (ties counting half) and the point the
      FDR selection reaches.}
    \item{\code{"trace"}}{traces of kept draws, one panel per variable,
      one line per chain, against the iteration number (burn-in and
      thinning accounted for).}
    \item{\code{"rank"}}{rank histograms: the draws of all chains ranked
      together, one step line per chain; chains that sample the same
      distribution spread evenly around the dashed line.}
    \item{\code{"diagnostics"}}{rank-normalized split R-hat and the bulk
      (filled) and tail (open) effective sample sizes of all chains (as in
      \code{summary}) for each kept variable, against the thresholds 1.01
      and 400, those beyond in red; with more than 40 variables, the 40
      furthest from the thresholds. Variables that kept one value
      throughout are left out.}
  }
  Fits with no iterations after burn-in, or no kept draws for the last
  three, a \code{type} or \code{truth} that does not fit, give errors of
  class \code{"ostrabin_input_error"}.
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
plot(fit)
op <- par(mfrow = c(1, 2))
plot(fit, type = "calibration", truth = sim$truth$included, bins = 5)
plot(fit, type = "roc", truth = sim$truth$included)
par(op)
plot(fit, type = "trace", variables = c("alpha[1,1]", "slabProb"))
plot(fit, type = "diagnostics")
if (requireNamespace("coda", quietly = TRUE)) {
  m <- coda::as.mcmc.list(fit)
  coda::varnames(m)
}
}
\keyword{methods}
