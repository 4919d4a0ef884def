\name{ostrabinData}
\alias{ostrabinData}
\alias{print.ostrabin_data}
\title{Replicated Two-Group Data for the Ostrabin Samplers}
\description{
  Checks and stores the two data matrices of G units, each holding T
  replicate vectors of dimension K per unit, with the column layout and the
  per-unit scales that the samplers use. Every check of the data happens
  here, once; the draw functions only confirm that the object is intact.
}
\usage{
ostrabinData(Y0, Y1, K, offsets = NULL, lambda = NULL)

\method{print}{ostrabin_data}(x, \dots)
}
\arguments{
  \item{Y0, Y1}{numeric matrices of G rows (units) and K*T columns: the
    replicates of the first group (mean \eqn{\beta_g}) and of the second
    group (mean \eqn{\beta_g + \alpha_g}). Integer matrices are converted to
    double. A data frame whose columns are all numeric is accepted and
    converted with \code{as.matrix}; any other data frame is refused. The
    two must have the same dimensions and contain no \code{NA}, \code{NaN} or
    infinite value; if both have row names they must be identical, and
    unique, none \code{NA} or empty: they name the units.}
  \item{K}{the dimension of a replicate vector: a whole number of at least 1
    that divides \code{ncol(Y0)}; \code{T = ncol(Y0) / K} must be at least 1.}
  \item{offsets}{for each coordinate k = 1, \dots, K, the 0-based column of
    \code{Y0} and \code{Y1} holding replicate 0 of that coordinate; replicate
    t (0-based) of coordinate k is in column \code{offsets[k] + t} (0-based).
    Whole numbers with \code{0 <= offsets[k]} and \code{offsets[k] + T - 1 <=
    K*T - 1}. The default \code{(0:(K-1)) * T} stores each coordinate's T
    replicates in a block of adjacent columns.}
  \item{lambda}{per-unit positive finite scales: a replicate vector of unit g
    has covariance \eqn{S_g / \lambda_g}. Default all ones.  \code{1 /
    lambda} must be finite too (no subnormal \code{lambda}), since the
    routines divide by it.}
  \item{x}{an \code{"ostrabin_data"} object.}
  \item{\dots}{ignored.}
}
\details{
  The dimensions must fit the compiled routines: G, K, T and the products
  G*K*T and G*K*K may not exceed \code{.Machine$integer.max}. This is checked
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
  \item{Y0, Y1}{the data as double matrices, G x (K*T), without dimnames;}
  \item{G, K, T}{integer counts;}
  \item{offsets}{integer vector of the K 0-based columns;}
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

try(ostrabinData(Y0, Y1, K, lambda = c(1, 1, 0, 1, 1)))
}
