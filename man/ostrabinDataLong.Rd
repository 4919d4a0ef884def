\name{ostrabinDataLong}
\alias{ostrabinDataLong}
\alias{ostrabinDataMatrix}
\title{Ostrabin Data from a Long Table, a Matrix with a Sample Table, or a Bioconductor Container}
\description{
  Builds the \code{\link{ostrabinData}} object from data as they usually
  come: a long data frame of one value per row, or a matrix of units x
  samples with a table of the samples (a \code{SummarizedExperiment} or an
  \code{ExpressionSet} carries both).  Every unit must have every replicate
  of its group at every coordinate, once; what was built is said in a
  message.
}
\usage{
ostrabinDataLong(x, unit = "unit", group = "group", replicate = "replicate",
                 coordinate = "coordinate", value = "value", groups = NULL,
                 lambda = NULL)

ostrabinDataMatrix(x, samples = NULL, group = "group",
                   replicate = "replicate", coordinate = "coordinate",
                   groups = NULL, lambda = NULL, assay = 1L)
}
\arguments{
  \item{x}{for \code{ostrabinDataLong}, a data frame with a row per value;
    for \code{ostrabinDataMatrix}, a numeric matrix (or data frame) of one
    row per unit and one column per sample, its row names the units'
    names, or a \code{SummarizedExperiment} (the assay \code{assay}, the
    samples its \code{colData}) or an \code{ExpressionSet} (\code{exprs},
    the samples its \code{pData}).}
  \item{unit, group, replicate, coordinate, value}{the names of the columns
    of \code{x} (\code{ostrabinDataLong}) or of \code{samples}
    (\code{ostrabinDataMatrix}) holding the unit, the group (two values),
    the replicate within its group (a sample, a subject, ...), the
    coordinate of the replicate vector (a time point, a channel, ...) and
    the value.}
  \item{samples}{a data frame with a row for each column of the matrix, in
    the columns' order, or with row names that are the column names.}
  \item{groups}{the two groups, group 0 first: group 0's replicates are
    \code{Y0} (mean \eqn{\beta_g}), group 1's \code{Y1} (mean \eqn{\beta_g +
    \alpha_g}), so \eqn{\alpha_g} is group 1 minus group 0.  By default the
    two levels of a factor, else the two values sorted; the message says
    which is which.}
  \item{lambda}{per-unit scales, as for \code{\link{ostrabinData}}.}
  \item{assay}{the assay of a \code{SummarizedExperiment}, by number or
    name.}
}
\details{
  The coordinates are the values of the coordinate column, in the order of
  its factor levels or sorted, and the same for every unit and group; each
  group's replicates are the values of the replicate column within the
  group, in the same order.  The groups may have different numbers of
  replicates, T0 in the first group and T1 in the second (50 patients and
  52 controls, say), but the data must be complete: every unit has every
  replicate of its group at every coordinate.  A unit with a missing value
  has to be left out, or the replicate left out of its group for every
  unit.  The units are in the order of their factor levels, or of
  their first row in \code{x} (\code{ostrabinDataLong}), or of the
  matrix's rows; their names are the unit names of the data, of the fit's
  tables and of the kept draws' names.

  A combination of unit, group, replicate and coordinate that is missing
  or comes more than once, an \code{NA} in a key column or among the
  values, a group column with other than two groups, or a column that is
  not there gives an error of class
  \code{"ostrabin_input_error"} naming the first case at fault.

  The replicates of a group are exchangeable: a subject in both groups
  (paired designs) is not matched across the groups.
}
\value{
  An \code{"ostrabin_data"} object (\code{\link{ostrabinData}}) with the
  columns in the layout the samplers read (in each group, its replicates
  of coordinate 1, then of coordinate 2, ...), and an element \code{design}: the
  \code{groups}, the \code{coordinates} and each group's
  \code{replicates}.  Coordinate k of a fit's effects (\code{alpha[g,k]},
  \code{effectk} of \code{\link{ostrabinResults}}) is
  \code{design$coordinates[k]}.
}
\seealso{\code{\link{ostrabinData}}, \code{\link{ostrabin}},
  \code{\link{ostrabinResults}}.}
\examples{
set.seed(1)
# Three genes, two conditions, four mice each, measured on days 0, 3 and 7.
long <- expand.grid(gene = c("Actb", "Gapdh", "Il6"),
                    condition = c("control", "treated"),
                    mouse = 1:4, day = c(0, 3, 7))
long$value <- rnorm(nrow(long))
d <- ostrabinDataLong(long, unit = "gene", group = "condition",
                      replicate = "mouse", coordinate = "day",
                      groups = c("control", "treated"))
d$design$coordinates

# The same from a matrix of genes x samples and its sample table.
samples <- unique(long[, c("condition", "mouse", "day")])
m <- matrix(long$value, 3, dimnames = list(c("Actb", "Gapdh", "Il6"), NULL))
d2 <- ostrabinDataMatrix(m, samples, group = "condition",
                         replicate = "mouse", coordinate = "day")
identical(d2$Y1, d$Y1)

# Groups of different sizes: one treated mouse fewer.
short <- long[!(long$condition == "treated" & long$mouse == 4), ]
d3 <- ostrabinDataLong(short, unit = "gene", group = "condition",
                       replicate = "mouse", coordinate = "day",
                       groups = c("control", "treated"))
c(d3$T0, d3$T1)               # 4 3

try(ostrabinDataLong(long[-5, ], unit = "gene", group = "condition",
                     replicate = "mouse", coordinate = "day"))
}
\keyword{datasets}
