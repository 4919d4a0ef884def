\name{ostrabinResults}
\alias{ostrabinResults}
\title{The Results Table of a Fit: Every Unit's Inclusion, False Discovery Rates and Effect}
\description{
  One table for every unit, like \pkg{limma}'s \code{topTable}: its name,
  inclusion probability with its Monte Carlo error, local false discovery
  rate, the Bayesian false discovery rate at which it enters the selection,
  whether it is selected at \code{fdr}, and its effect given inclusion with
  an interval.  Everything comes from running sums over all iterations
  after burn-in: no draws need to be kept.
}
\usage{
ostrabinResults(fit, n = Inf, fdr = 0.05, prob = 0.95, sort = TRUE,
                selectedOnly = FALSE)
}
\arguments{
  \item{fit}{a fit from \code{\link{ostrabin}}.}
  \item{n}{the number of rows returned, the most probable units first: a
    whole number of at least 0, or \code{Inf} for all.}
  \item{fdr}{the Bayesian false discovery rate of the selection, in [0, 1):
    see \code{\link{selectUnits}}.}
  \item{prob}{the level of the effects' intervals, in (0, 1).}
  \item{sort}{\code{TRUE} to sort by decreasing inclusion probability (ties
    in the units' order), \code{FALSE} to keep the units' order.}
  \item{selectedOnly}{\code{TRUE} to return the selected units only.}
}
\details{
  The inclusion probability of unit g is the average, over the sweeps after
  burn-in of every chain, of the probability \eqn{q_g} that the inclusion
  step computes before it draws the unit's indicator (its conditional
  probability of inclusion given the other parameters): a Rao-Blackwellized
  estimate of the posterior inclusion probability.  It estimates the same
  probability as the mean of the indicators (\code{fit$posterior$inclusion})
  with a smaller Monte Carlo error, and a unit never drawn into the slab
  still gets a positive probability, so the null units are not tied at 0.
  On data simulated from the model (\code{bench/inclusion-estimates.R},
  G = 2000, K = 1 and 3, 4 seeds) the two ranked and calibrated alike (mean
  AUC 0.7555 against 0.7558 at K = 1, 0.9002 against 0.9006 at K = 3;
  Brier score lower in all 8 data sets), and the Monte Carlo error of the
  average of \eqn{q_g} (from two fits of each data set) was 0.0036 against
  0.0057 (K = 1) and 0.0063 against 0.0075 (K = 3) at the default length,
  0.012 against 0.018 and 0.021 against 0.024 after 200 iterations, where
  the indicators left 22 null units of 1800 at exactly 0 (K = 3) and the
  slab probabilities none; \code{\link{selectUnits}} ranks by it too.

  \code{inclusionSe} is its Monte Carlo standard error by batch means: each
  chain's sweeps after burn-in are cut into batches of 50, the spread of the
  completed batches' means of all chains together, over the square root of
  their number (\code{NA} with fewer than two batches).  Differences between
  chains add to the spread.

  \code{localFdr} is \eqn{1 - q}, the posterior probability that the unit
  has no effect; \code{fdr} is the mean local fdr of the units up to this
  one in the order of decreasing inclusion: the Bayesian FDR of the
  smallest selection that takes the unit in.  \code{selected} is
  \code{fdr <= } the argument \code{fdr}, the selection of
  \code{\link{selectUnits}}.

  \code{effect1}, ..., \code{effectK} are the means of \eqn{\alpha_g} over
  the sweeps that included the unit (coordinate k of \eqn{\alpha_g} is
  the k-th of \code{data$design$coordinates} for data from
  \code{\link{ostrabinDataLong}} or \code{\link{ostrabinDataMatrix}}: the
  coordinates in the order their message reports, and \eqn{\alpha_g} is
  group 1 minus group 0), and \code{effectLower1},
  \code{effectUpper1}, ... the normal interval of level \code{prob} from
  the mean and standard deviation of those sweeps' draws.  They are
  computed from the running sums of \eqn{\alpha_g}, of its square and of
  the inclusion indicator that every fit keeps (the spike's sweeps add 0),
  so they cover every unit without any kept draw; the interval is the
  normal one of these two moments, not the draws' quantiles (keep
  \code{"alpha"} draws and use \code{\link{summary.ostrabin_fit}} for
  those).  A unit never included has \code{NA} effects; one included in a
  single sweep an \code{NA} interval.
}
\value{
  A data frame, one row per unit (of the first \code{n}): \code{unit} (its
  name, or its number when the data have no unit names), \code{index}
  (1-based), \code{inclusion}, \code{inclusionSe}, \code{localFdr},
  \code{fdr}, \code{selected}, then \code{effect}, \code{effectLower} and
  \code{effectUpper} for each coordinate k = 1, ..., K.
  \code{as.data.frame(fit)} is the table of every unit in the units' order.
}
\seealso{\code{\link{selectUnits}}, \code{\link{ostrabin}},
  \code{\link{ostrabinDataLong}}.}
\examples{
set.seed(2)
sim <- simulateOstrabin(G = 200, K = 2, T = 3, propEffect = 0.2, effectSd = 3)
fit <- ostrabin(sim, iter = 300, chains = 2, progress = FALSE)
ostrabinResults(fit, n = 5)
top <- ostrabinResults(fit, fdr = 0.1, selectedOnly = TRUE)
nrow(top)
mean(!sim$truth$included[top$index])   # realised false discovery proportion
head(as.data.frame(fit), 3)
}
\keyword{models}
