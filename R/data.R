# The data set the samplers work on.  All checks of Y0, Y1, K, offsets and
# lambda happen here, once; the draw functions only confirm that the object
# is intact (checkData).  ostrabinDataLong() and ostrabinDataMatrix() build
# it from a long table or from a matrix with a table of its samples.

ostrabinData <- function(Y0, Y1, K, offsets = NULL, lambda = NULL) {
  parts <- checkDataParts(Y0, Y1, K, offsets, lambda)
  checkColumnLayout(colnames(Y0), "Y0", parts$K, parts$T0, parts$offsets0)
  checkColumnLayout(colnames(Y1), "Y1", parts$K, parts$T1, parts$offsets1)
  dataObject(parts)
}

# The data set of checked parts: T0 and offsets0 describe Y0, T1 and
# offsets1 Y1; where the two groups have the same replicate count (and
# offsets), T (and offsets) hold it too.
dataObject <- function(parts) {
  common <- commonLayout(parts)
  at <- match("T0", names(parts))
  structure(c(parts[seq_len(at - 1L)], common, parts[at:length(parts)]),
            class = "ostrabin_data")
}

commonLayout <- function(parts) {
  if (parts$T0 != parts$T1) return(list())
  if (!identical(parts$offsets0, parts$offsets1)) return(list(T = parts$T0))
  list(T = parts$T0, offsets = parts$offsets0)
}

# Whether both groups have the same replicates in the same columns.
balanced <- function(data) !is.null(data$offsets)

# (T0 + T1) / 2, the replicates per unit and group on average: of a data
# set, a fit or the record of its data (with one T if made before groups
# could differ).
meanReplicates <- function(x) if (is.null(x$T0)) x$T else (x$T0 + x$T1) / 2

# Group i's matrix, replicate count and offsets (0 for Y0, 1 for Y1).
groupLayout <- function(data, i) {
  if (i == 0L) list(Y = data$Y0, T = data$T0, offsets = data$offsets0)
  else list(Y = data$Y1, T = data$T1, offsets = data$offsets1)
}

ostrabinDataLong <- function(x, unit = "unit", group = "group",
                             replicate = "replicate",
                             coordinate = "coordinate", value = "value",
                             groups = NULL, lambda = NULL) {
  if (!is.data.frame(x))
    ostrabinError(sprintf("x must be a data frame, not %s", describeType(x)))
  what <- "x"
  units <- checkTableColumn(x, unit, "unit", what)
  groupOf <- checkTableColumn(x, group, "group", what)
  replicateOf <- checkTableColumn(x, replicate, "replicate", what)
  coordinateOf <- checkTableColumn(x, coordinate, "coordinate", what)
  values <- checkTableColumn(x, value, "value", what)
  checkNumericType(values, sprintf("column %s of x", dQuote(value, FALSE)))
  labels <- if (is.factor(units)) levels(droplevels(units))
            else unique(as.character(units))
  u <- match(as.character(units), labels)
  design <- checkDesign(groupOf, replicateOf, coordinateOf,
                        checkGroups(groupOf, groups))
  G <- length(labels)
  cells <- checkCells(u, G, groupOf, replicateOf, coordinateOf, design, labels)
  Y <- lapply(1:2, function(g) {
    at <- cells$group == g
    m <- matrix(NA_real_, G, design$K * design[[c("T0", "T1")[g]]],
                dimnames = list(labels, NULL))
    m[cbind(u[at], cells$column[at])] <- values[at]
    m
  })
  builtData(Y, design, lambda, "x")
}

ostrabinDataMatrix <- function(x, samples = NULL, group = "group",
                               replicate = "replicate",
                               coordinate = "coordinate", groups = NULL,
                               lambda = NULL, assay = 1L) {
  from <- containerParts(x, samples, assay)
  x <- from$x
  if (length(dim(x)) != 2L)
    ostrabinError(sprintf("x must be a matrix of units x samples, not %s",
                          describeType(x)))
  checkNumericType(x, "x")
  if (is.null(from$samples))
    ostrabinError("samples must be given: a table of the matrix's columns (group, replicate, coordinate)")
  samples <- checkSampleTable(from$samples, colnames(x), ncol(x))
  what <- "samples"
  groupOf <- checkTableColumn(samples, group, "group", what)
  replicateOf <- checkTableColumn(samples, replicate, "replicate", what)
  coordinateOf <- checkTableColumn(samples, coordinate, "coordinate", what)
  design <- checkDesign(groupOf, replicateOf, coordinateOf,
                        checkGroups(groupOf, groups))
  # One cell per sample: the checks of completeness of the long table, for
  # a unit that stands for all of them.
  cells <- checkCells(rep(1L, nrow(samples)), 1L, groupOf, replicateOf,
                      coordinateOf, design, "(every unit)")
  Y <- lapply(1:2, function(g) {
    at <- which(cells$group == g)
    x[, at[order(cells$column[at])], drop = FALSE]
  })
  Y <- lapply(Y, function(m) {
    colnames(m) <- NULL
    m
  })
  builtData(Y, design, lambda, "x")
}

# The matrix and sample table of a SummarizedExperiment (assay `assay`, its
# colData) or an ExpressionSet (exprs, pData); a matrix as it is.
containerParts <- function(x, samples, assay) {
  if (methods::is(x, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE))
      ostrabinError("reading a SummarizedExperiment needs the SummarizedExperiment package")
    return(list(x = SummarizedExperiment::assay(x, assay),
                samples = if (is.null(samples))
                  as.data.frame(SummarizedExperiment::colData(x)) else samples))
  }
  if (methods::is(x, "ExpressionSet")) {
    if (!requireNamespace("Biobase", quietly = TRUE))
      ostrabinError("reading an ExpressionSet needs the Biobase package")
    return(list(x = Biobase::exprs(x),
                samples = if (is.null(samples)) Biobase::pData(x) else samples))
  }
  if (is.data.frame(x)) x <- asDataMatrix(x, "x", 1L)
  list(x = x, samples = samples)
}

# The data set of the two groups' matrices, with its design, and a message
# saying what was built.
builtData <- function(Y, design, lambda, name) {
  d <- ostrabinData(Y[[1L]], Y[[2L]], design$K, lambda = lambda)
  d$design <- design[c("groups", "coordinates", "replicates")]
  message(describeData(d))
  d
}

describeData <- function(x) {
  s <- sprintf("G = %d units, K = %d coordinate%s", x$G, x$K,
               if (x$K == 1L) "" else "s")
  replicates <- function(T) sprintf("%d replicate%s", T, if (T == 1L) "" else "s")
  if (!is.null(x$design)) {
    g <- x$design$groups
    shown <- utils::head(x$design$coordinates, 6L)
    if (x$K > 6L) shown <- c(shown, "...")
    counts <- if (x$T0 == x$T1)
      sprintf("T = %s in each group", replicates(x$T0))
    else sprintf("T0 = %s in group 0, T1 = %s in group 1", replicates(x$T0),
                 replicates(x$T1))
    s <- paste0(s, sprintf(
      " (%s), %s; group 0 (Y0, mean beta) = %s, group 1 (Y1, mean beta + alpha) = %s",
      paste(shown, collapse = ", "), counts,
      dQuote(g[1L], FALSE), dQuote(g[2L], FALSE)))
  } else if (x$T0 == x$T1) {
    s <- paste0(s, sprintf(", T = %s in each of Y0 and Y1", replicates(x$T0)))
  } else {
    s <- paste0(s, sprintf(", T0 = %s in Y0, T1 = %s in Y1", replicates(x$T0),
                           replicates(x$T1)))
  }
  paste("Ostrabin data:", s)
}

print.ostrabin_data <- function(x, ...) {
  cat(describeData(x), "\n", sep = "")
  blocks <- function(offsets, T) identical(offsets, (seq_len(x$K) - 1L) * T)
  if (blocks(x$offsets0, x$T0) && blocks(x$offsets1, x$T1))
    cat("  offsets: coordinate blocks of T columns\n")
  else if (balanced(x))
    cat("  offsets:", paste(x$offsets, collapse = " "), "\n")
  else
    cat("  offsets: Y0", paste(x$offsets0, collapse = " "), "/ Y1",
        paste(x$offsets1, collapse = " "), "\n")
  r <- range(x$lambda)
  cat("  lambda:", if (r[1L] == r[2L]) format(r[1L])
      else paste(format(r), collapse = " .. "), "\n")
  if (!is.null(x$unitNames))
    cat("  units:", paste(utils::head(x$unitNames, 3L), collapse = ", "),
        if (x$G > 3L) "..." else "", "\n")
  invisible(x)
}
