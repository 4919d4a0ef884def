\name{ostrabinData}
\alias{ostrabinData}
\alias{print.ostrabin_data}
\title{Replicated Two-Group Data for the Ostrabin Samplers}
\description{
  Checks and stores the two data matrices of G units, holding T0 and T1
  replicate vectors of dimension K per unit (the two groups may differ in
  size), with the column layout and the per-unit scales that the samplers
  use. Every check of the data happens
  here, once; the draw functions only confirm that the object is intact.
}
\usage{
ostrabinData(Y0, Y1, K, offsets = NULL, lambda = NULL)

\method{print}{ostrabin_data}(x, \dots)
}
\arguments{
  \item{Y0, Y1}{numeric matrices of G rows (units): \code{Y0} of K*T0
    columns, the T0 replicates of the first group (mean \eqn{\beta_g}), and
    \code{Y1} of K*T1 columns, the T1 replicates of the second group (mean
    \eqn{\beta_g + \alpha_g}). The groups may have different numbers of
    replicates, at least 1 each, but every unit has all replicates of its
    group. Integer matrices are converted to double. A data frame whose
    columns are all numeric is accepted and converted with
    \code{as.matrix}; any other data frame is refused. The two must have
    the same rows and contain no \code{NA}, \code{NaN} or infinite value
    (a unit that lacks a replicate has to be left out, or the replicate left
    out of its whole group); if both have row names they must be identical,
    and unique, none \code{NA} or empty: they name the units.}
  \item{K}{the dimension of a replicate vector: a whole number of at least 1
    that divides \code{ncol(Y0)} and \code{ncol(Y1)}; \code{T0 = ncol(Y0) /
    K} and \code{T1 = ncol(Y1) / K} must be at least 1.}
  \item{offsets}{for each coordinate k = 1, \dots, K, the 0-based column
    holding replicate 0 of that coordinate; replicate t (0-based) of
    coordinate k is in column \code{offsets[k] + t} (0-based). Whole numbers
    with \code{0 <= offsets[k]} and \code{offsets[k] + T - 1 <= K*T - 1}
    for the group's T. One vector serves both groups when they have the
    same number of replicates; \code{list(offsets0, offsets1)} gives each
    group its own (and is needed for groups of different sizes). The
    default \code{(0:(K-1)) * T} stores each coordinate's T replicates in a
    block of adjacent columns, in each group with its own T.}
  \item{lambda}{per-unit positive finite scales: a replicate vector of unit g
    has covariance \eqn{S_g / \lambda_g}. Default all ones.  \code{1 /
    lambda} must be finite too (no subnormal \code{lambda}), since the
    routines divide by it.}
  \item{x}{an \code{"ostrabin_data"} object.}
  \item{\dots}{ignored.}
}
\details{
  The dimensions must fit the compiled routines: G, K, T0, T1 and the
  products G*K*T0, G*K*T1 and G*K*K may not exceed
  \code{.Machine$integer.max}. This is checked
  from the dimensions alone, before any converted copy is made.

  Column names that read as a coordinate and a replicate number (the same
  text around exactly two numbers in every name, such as \code{"k2_r1"},
  \code{"r1.k2"} or \code{"time3_rep2"}; the coordinate is the number with
  K distinct values or, with K = T, the one not labelled \code{r},
  \code{rep}, \code{replicate}, \code{s}, \code{subject} or
  \code{sample}) must keep each coordinate in the T columns that
  \code{offsets} give it: columns ordered by replicate instead are refused,
  since the fit would mix the coordinates.  Other column names are not
  read.  \code{\link{ostrabinDataLong}} and \code{\link{ostrabinDataMatrix}}
  build the data from a long table or a matrix with a sample table in the
  right layout.

  Errors have class \code{"ostrabin_input_error"} and name the argument and,
  where one unit is at fault, the unit (1-based).
}
\value{
  A list of class \code{"ostrabin_data"} with elements
  \item{Y0, Y1}{the data as double matrices, G x (K*T0) and G x (K*T1),
    without dimnames;}
  \item{G, K, T0, T1}{integer counts: units, coordinates, replicates of
    \code{Y0} and of \code{Y1};}
  \item{offsets0, offsets1}{integer vectors of the K 0-based columns of
    \code{Y0} and of \code{Y1};}
  \item{T, offsets}{where both groups have the same number of replicates,
    T0 (and where their offsets are the same too, offsets0); otherwise
    absent;}
  \item{lambda}{double vector of length G;}
  \item{unitNames}{the row names of \code{Y0} (or of \code{Y1}), or
    \code{NULL}.}
}
\seealso{\code{\link{ostrabinDataLong}}, \code{\link{drawBeta}} and the other
  draws, \code{\link{simulateOstrabin}}.}
\examples{
set.seed(1)
G <- 5; K <- 2; T <- 3
Y0 <- matrix(rnorm(G * K * T), G, K * T)
Y1 <- matrix(rnorm(G * K * T, 1), G, K * T)
d <- ostrabinData(Y0, Y1, K)
d
d$offsets                     # 0 3: columns 1-3 coordinate 1, 4-6 coordinate 2

# the same data with the blocks of the two coordinates swapped
swapped <- ostrabinData(Y0[, c(4:6, 1:3)], Y1[, c(4:6, 1:3)], K,
                        offsets = c(3, 0))
identical(swapped$Y0[, swapped$offsets[2] + 1:T], Y0[, 4:6])

# groups of different sizes: 3 replicates in Y0, 2 in Y1
u <- ostrabinData(Y0, Y1[, c(1:2, 4:5)], K)
u
c(u$T0, u$T1)                 # 3 2
u$offsets1                    # 0 2

try(ostrabinData(Y0, Y1, K, lambda = c(1, 1, 0, 1, 1)))
}
