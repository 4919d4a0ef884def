# Input validation.  The compiled routines trust their caller completely, so
# everything they rely on is checked here, in R, before any .C call and
# before anything is drawn from the random stream.  Each kind of input has
# exactly one checker; the checkers that accept an input return it in the
# form the routines take (double storage, no dimnames).
#
#   ostrabinError(msg, class)          raise a classed error without a call
#   checkSizes(G, K, T)                every vector the routines see fits .C
#   checkCount(x, name, min)           a whole number >= min, as an integer
#   checkNumericType(x, name)          integer or double storage, not a factor
#   checkValues(x, name, unitOf)       no NA, NaN or infinite entry
#   checkDataParts(...)                Y0, Y1, K, offsets, lambda of a data set
#   checkData(data)                    an intact "ostrabin_data" object
#   checkBalanced(data, what)          both groups with one T and offsets
#   checkMatrixShape(x, name, r, c, label)  a numeric r x c matrix
#   checkUnitMatrix(x, name, data)     a G x K matrix of finite numbers
#   checkCovarianceArray(S, data, name)  K x K x G, each slice symmetric p.d.
#   checkSpd(M, name, K)               one K x K symmetric p.d. matrix
#   checkSlab(slabProb, slabWeight, data)  prior slab probabilities in (0, 1)
#   checkPriorDf(priorDf, data)        Wishart degrees of freedom of the S draw
#   checkDrawFinite(x, routine)        a draw that came back finite
#   checkScalar(x, name)               one finite number
#   checkUnitNames(names, what)        unit names present, nonempty, unique
# the driver's arguments (checkFlag, checkKeep, checkUnits, checkInit,
# checkChoice, checkThreads, checkCheckpoint, checkSameData), the options it
# reads (threadsOption, checkDrawLimit, checkRetries, checkStopWait, checkBlockHook,
# optionFlag), the memory check (fitMemory, availableMemory,
# checkFitMemory), what a checkpoint holds (checkSavedConfig,
# checkSavedChain and their helpers checkSavedType, checkSavedNumber,
# checkSavedCount, checkSavedString, checkSavedList, checkSavedValues,
# checkSavedDimensions, checkRngKind, checkSavedSeed), the arguments of the
# simulator and the
# methods (checkInterval and its cases, checkProportion, checkNonNegative,
# checkRowCount, checkDigits, checkRowNames, checkBlocks), and their helpers
# asDataMatrix, sliceDefects (symmetry and Cholesky pivots of all slices at
# once), unitList, describeType, shapeOf.
#
# Input errors have class "ostrabin_input_error", non-finite draws
# "ostrabin_draw_error"; both also inherit from "ostrabin_error".

ostrabinError <- function(msg, class = "ostrabin_input_error") {
  stop(structure(class = c(class, "ostrabin_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# Units named in a message: the first few, then how many more.
unitList <- function(units, most = 5L) {
  units <- sort(unique(units))
  n <- length(units)
  shown <- paste(utils::head(units, most), collapse = ", ")
  if (n > most) shown <- paste0(shown, " and ", n - most, " more")
  paste0(if (n == 1L) "unit " else "units ", shown)
}

# .C passes no long vectors and the routines count in 32-bit ints, so the
# largest vector a call sees -- the data matrices (G*K*T doubles) or the
# covariance stack (G*K*K) -- must have at most .Machine$integer.max
# entries.  Computed in doubles, so that it is safe to call before anything
# of that size exists.
checkSizes <- function(G, K, T) {
  G <- as.double(G)
  K <- as.double(K)
  T <- as.double(T)
  limit <- .Machine$integer.max
  sizes <- c("G" = G, "K" = K, "T" = T, "G*K*T" = G * K * T,
             "G*K*K" = G * K * K)
  over <- names(sizes)[!(sizes <= limit)]
  if (length(over))
    ostrabinError(sprintf(paste0(
      "dimensions too large: %s = %s exceeds .Machine$integer.max = %d, ",
      "the largest vector the compiled routines can be given"),
      over[1L], format(sizes[[over[1L]]], big.mark = ",", scientific = FALSE),
      limit))
  invisible(TRUE)
}

describeType <- function(x) {
  if (is.data.frame(x)) "a data frame"
  else if (is.factor(x)) "a factor"
  else if (is.list(x)) "a list"
  else if (is.null(x)) "NULL"
  else switch(typeof(x), character = "character", logical = "logical",
              complex = "complex", typeof(x))
}

checkNumericType <- function(x, name) {
  if (!(typeof(x) %in% c("double", "integer")) || is.factor(x))
    ostrabinError(sprintf("%s must be numeric, not %s", name,
                          describeType(x)))
  invisible(TRUE)
}

# unitOf maps the (1-based) positions of offending entries to units, so
# that the message names the unit at fault; NULL names none.
checkValues <- function(x, name, unitOf = NULL) {
  # Without a temporary of x's size where every value is finite: a sum of
  # finite doubles is finite (its accumulator is long).
  if (if (is.double(x)) is.finite(sum(x)) else !anyNA(x))
    return(invisible(TRUE))
  bad <- !is.finite(x)
  if (!any(bad)) return(invisible(TRUE))
  where <- which(bad)
  first <- x[where[1L]]
  what <- if (is.nan(first)) "NaN" else if (is.na(first)) "NA"
          else "an infinite value"
  where <- where[is.na(x[where]) == is.na(first) &
                 is.nan(x[where]) == is.nan(first)]
  at <- if (is.null(unitOf)) "" else paste0(" (", unitList(unitOf(where)), ")")
  ostrabinError(sprintf("%s contains %s%s", name, what, at))
}

# A seed for set.seed(): one whole number within R's integer range, or
# NULL for none.
checkSeed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (length(seed) != 1L || !(typeof(seed) %in% c("double", "integer")) ||
      is.factor(seed) || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max)
    ostrabinError(sprintf(
      "seed must be NULL or a single whole number between -%d and %d, not %s",
      .Machine$integer.max, .Machine$integer.max,
      if (length(seed) != 1L) paste("an object of length", length(seed))
      else if (is.numeric(seed)) format(seed) else describeType(seed)))
  as.integer(seed)
}

# What update() cannot change, given in its `...`: an error naming them.
checkUpdateArguments <- function(dots) {
  if (!length(dots)) return(invisible())
  given <- names(dots)
  if (is.null(given) || any(given == ""))
    ostrabinError("update(): every argument after the fit must be named")
  fixed <- intersect(given, c("chains", "thin", "burnin"))
  if (length(fixed))
    ostrabinError(sprintf(paste0(
      "update() continues the fit's chains with their burn-in and thinning: ",
      "%s cannot change; fit anew with ostrabin() for other values"),
      paste(fixed, collapse = ", ")))
  if ("seed" %in% given)
    ostrabinError(paste0(
      "update() continues each chain from its own generator state, which a ",
      "seed cannot change; fit anew with ostrabin(..., seed = ) for other draws"))
  ostrabinError(sprintf(paste0(
    "update() takes iter, data, cores, progress and newData; it cannot honour %s ",
    "(fit anew with ostrabin() to change them)"),
    paste(given, collapse = ", ")))
}

# A chain's length: iter iterations, the first burnin of them burn-in, every
# thin-th after it kept (at least one).
checkRunLength <- function(iter, burnin, thin) {
  iter <- checkCount(iter, "iter", 1L)
  burnin <- checkCount(burnin, "burnin", 0L)
  if (burnin >= iter)
    ostrabinError(sprintf(
      "burnin = %d must be smaller than iter = %d (iter counts all iterations, burn-in included)",
      burnin, iter))
  thin <- checkCount(thin, "thin", 1L)
  if (thin > iter - burnin)
    ostrabinError(sprintf(
      "thin = %d exceeds the %d iterations after burn-in: no draw would be kept",
      thin, iter - burnin))
  list(iter = iter, burnin = burnin, thin = thin)
}

checkCount <- function(x, name, min = 1L) {
  if (length(x) != 1L || !(typeof(x) %in% c("double", "integer")) ||
      is.factor(x))
    ostrabinError(sprintf("%s must be a single whole number, not %s",
                          name, if (length(x) != 1L)
                            paste("an object of length", length(x))
                          else describeType(x)))
  if (!is.finite(x) || x != round(x))
    ostrabinError(sprintf("%s must be a whole number, not %s", name,
                          format(x)))
  if (x < min)
    ostrabinError(sprintf("%s must be at least %d, not %s", name, min,
                          format(x)))
  if (x > .Machine$integer.max)
    ostrabinError(sprintf("%s = %s exceeds .Machine$integer.max", name,
                          format(x)))
  as.integer(x)
}

# A data matrix: numeric matrix (or a data frame whose columns are all
# numeric, converted with as.matrix).  Its size is checked from the
# dimensions before any conversion copies it.
asDataMatrix <- function(x, name, K) {
  d <- dim(x)
  if (length(d) == 2L) checkSizes(d[1L], K, d[2L] / K)
  if (is.data.frame(x)) {
    numericColumns <- vapply(x, function(col)
      typeof(col) %in% c("double", "integer") && !is.factor(col), NA)
    if (!all(numericColumns))
      ostrabinError(sprintf(
        "%s is a data frame with non-numeric column %s", name,
        names(x)[which(!numericColumns)[1L]]))
    x <- as.matrix(x)
  }
  if (length(dim(x)) != 2L)
    ostrabinError(sprintf("%s must be a numeric matrix (G x K*T), not %s",
                          name, if (!is.null(dim(x)))
                            paste0("an array of ", length(dim(x)),
                                   " dimensions")
                          else if (is.atomic(x) && !is.factor(x))
                            paste("a vector of length", length(x))
                          else describeType(x)))
  checkNumericType(x, name)
  x
}

# The validation of a data set, shared by the constructor and checkData():
# returns G, K, the replicate counts T0 of Y0 and T1 of Y1, their offsets
# and the converted parts.  offsets: NULL (coordinate blocks), one K-vector
# for both groups, or a list of two, Y0's and Y1's.
checkDataParts <- function(Y0, Y1, K, offsets, lambda) {
  K <- checkCount(K, "K", 1L)
  Y0 <- asDataMatrix(Y0, "Y0", K)
  Y1 <- asDataMatrix(Y1, "Y1", K)
  d0 <- dim(Y0)
  d1 <- dim(Y1)
  if (!identical(as.double(d1[1L]), as.double(d0[1L])))
    ostrabinError(sprintf("Y1 must have the rows of Y0 (%d units), not %d",
                          d0[1L], d1[1L]))
  G <- d0[1L]
  if (G < 1L) ostrabinError("Y0 and Y1 must have at least one row (unit)")
  T0 <- replicateCount(d0[2L], K, "Y0")
  T1 <- replicateCount(d1[2L], K, "Y1")
  checkSizes(G, K, max(T0, T1))
  rowOf <- function(i) (i - 1) %% G + 1
  checkValues(Y0, "Y0", rowOf)
  checkValues(Y1, "Y1", rowOf)

  if (is.list(offsets) && !is.data.frame(offsets)) {
    if (length(offsets) != 2L)
      ostrabinError(sprintf(
        "offsets must be a K-vector or a list of two (Y0's and Y1's), not a list of %d",
        length(offsets)))
    offsets0 <- checkOffsets(offsets[[1L]], K, T0, "offsets[[1]]")
    offsets1 <- checkOffsets(offsets[[2L]], K, T1, "offsets[[2]]")
  } else if (T0 == T1 || is.null(offsets)) {
    offsets0 <- checkOffsets(offsets, K, T0, "offsets")
    offsets1 <- checkOffsets(offsets, K, T1, "offsets")
  } else {
    ostrabinError(sprintf(paste0(
      "with T0 = %d replicates in Y0 and T1 = %d in Y1 the groups' columns ",
      "differ: give offsets as a list of two K-vectors, Y0's and Y1's"), T0, T1))
  }

  if (is.null(lambda)) {
    lambda <- rep(1, G)
  } else {
    checkNumericType(lambda, "lambda")
    if (length(lambda) != G)
      ostrabinError(sprintf("lambda must have length G = %d, not %d", G,
                            length(lambda)))
    checkValues(lambda, "lambda", identity)
    bad <- which(lambda <= 0)
    if (length(bad))
      ostrabinError(sprintf("lambda must be positive (%s)", unitList(bad)))
    # The routines divide S_g by lambda_g.
    bad <- which(!is.finite(1 / lambda))
    if (length(bad))
      ostrabinError(sprintf(
        "lambda must have a finite reciprocal 1 / lambda (%s: %s)",
        unitList(bad), format(lambda[bad[1L]])))
    lambda <- as.double(lambda)
  }

  n0 <- rownames(Y0)
  n1 <- rownames(Y1)
  if (!is.null(n0) && !is.null(n1) && !identical(n0, n1))
    ostrabinError("Y0 and Y1 have different row names: are the units aligned?")
  unitNames <- if (is.null(n0)) n1 else n0
  checkUnitNames(unitNames, "unit names (the row names of Y0 and Y1)")

  list(Y0 = plainMatrix(Y0, G, K * T0), Y1 = plainMatrix(Y1, G, K * T1),
       G = as.integer(G), K = K, T0 = T0, T1 = T1, offsets0 = offsets0,
       offsets1 = offsets1, lambda = as.double(lambda), unitNames = unitNames)
}

# The replicates per unit of a group's matrix of `columns` columns.
replicateCount <- function(columns, K, name) {
  if (columns < K)
    ostrabinError(sprintf(paste0(
      "%s has %d columns, fewer than K = %d: T < 1, but every unit needs ",
      "at least one replicate (K columns) in each of Y0 and Y1"), name, columns, K))
  if (columns %% K != 0)
    ostrabinError(sprintf(
      "ncol(%s) = %d is not a multiple of K = %d (columns must be K*T)",
      name, columns, K))
  as.integer(columns %/% K)
}

# The offsets of a group of T replicates: coordinate blocks if NULL, else
# checked, as integers.
checkOffsets <- function(offsets, K, T, name) {
  if (is.null(offsets)) return((seq_len(K) - 1L) * T)
  checkNumericType(offsets, name)
  if (length(offsets) != K)
    ostrabinError(sprintf("%s must have length K = %d, not %d", name, K,
                          length(offsets)))
  checkValues(offsets, name)
  bad <- which(offsets != round(offsets))
  if (length(bad))
    ostrabinError(sprintf("%s must be whole numbers: %s[%d] = %s", name, name,
                          bad[1L], format(offsets[bad[1L]])))
  bad <- which(offsets < 0)
  if (length(bad))
    ostrabinError(sprintf("%s must not be negative: %s[%d] = %s", name, name,
                          bad[1L], format(offsets[bad[1L]])))
  bad <- which(offsets + T - 1 >= K * T)
  if (length(bad))
    ostrabinError(sprintf(paste0(
      "%s[%d] = %s is out of range: replicates %s .. %s + T - 1 ",
      "must be among the 0-based columns 0 .. K*T - 1 = %d"), name, bad[1L],
      format(offsets[bad[1L]]), format(offsets[bad[1L]]),
      format(offsets[bad[1L]]), K * T - 1L))
  offsets <- as.integer(offsets)
  # Each coordinate reads the T columns offsets[k] .. offsets[k] + T - 1;
  # two coordinates reading a common column, and columns read by none, are
  # almost surely a mistake in the layout.
  starts <- sort(offsets)
  clash <- which(diff(starts) < T)
  if (length(clash)) {
    a <- which(offsets == starts[clash[1L]])[1L]
    b <- setdiff(which(offsets == starts[clash[1L] + 1L]), a)[1L]
    ostrabinError(sprintf(paste0(
      "%s[%d] = %d and %s[%d] = %d overlap: with T = %d each ",
      "coordinate reads T consecutive columns, so offsets must be at least ",
      "T apart"), name, a, offsets[a], name, b, offsets[b], T))
  }
  offsets
}

# Y as a G x n double matrix without other attributes; Y itself when it is
# one already (a data set is not copied to be checked).
plainMatrix <- function(Y, G, n) {
  if (is.double(Y) && identical(attributes(Y), list(dim = c(G, n)))) Y
  else matrix(as.double(Y), G, n)
}

# The draws of both groups' routines take one T and one set of offsets.
checkBalanced <- function(data, what) {
  if (!balanced(data))
    ostrabinError(sprintf(paste0(
      "%s() takes data whose groups have the same replicates in the same ",
      "columns, not T0 = %d and T1 = %d%s; ostrabin() fits such data"), what,
      data$T0, data$T1, if (data$T0 == data$T1) " with other offsets" else ""))
  invisible(TRUE)
}

# A data set built by ostrabinData() and not damaged since: the same checks
# as the constructor, plus agreement of the stored counts and storage modes.
checkData <- function(data) {
  if (!inherits(data, "ostrabin_data"))
    ostrabinError(sprintf(
      "data must be an \"ostrabin_data\" object made by ostrabinData(), not %s",
      if (is.list(data) && !is.data.frame(data)) "a plain list"
      else describeType(data)))
  parts <- c("Y0", "Y1", "G", "K", "T0", "T1", "offsets0", "offsets1", "lambda")
  missing <- setdiff(parts, names(data))
  if (length(missing))
    ostrabinError(sprintf("data lacks element %s; rebuild it with ostrabinData()",
                          missing[1L]))
  checked <- checkDataParts(data$Y0, data$Y1, data$K,
                            list(data$offsets0, data$offsets1), data$lambda)
  for (p in c("G", "T0", "T1"))
    if (!identical(as.double(data[[p]]), as.double(checked[[p]])))
      ostrabinError(sprintf(
        "data$%s = %s disagrees with the data matrices (%s = %d); rebuild it with ostrabinData()",
        p, format(data[[p]]), p, checked[[p]]))
  for (p in c("Y0", "Y1", "lambda"))
    if (!is.double(data[[p]]))
      ostrabinError(sprintf("data$%s must have storage mode double; rebuild it with ostrabinData()", p))
  common <- intersect(c("T", "offsets"), names(data))
  for (p in c("G", "K", "T0", "T1", "offsets0", "offsets1", common))
    if (!is.integer(data[[p]]))
      ostrabinError(sprintf("data$%s must have storage mode integer; rebuild it with ostrabinData()", p))
  # T and offsets: those of both groups where they are the same, else absent.
  expected <- commonLayout(checked)
  for (p in c("T", "offsets"))
    if (!identical(data[[p]], expected[[p]]))
      ostrabinError(sprintf(
        "data$%s disagrees with the groups' own (T0, T1, offsets0, offsets1); rebuild it with ostrabinData()",
        p))
  names <- data$unitNames
  if (!is.null(names) && (!is.character(names) || length(names) != checked$G))
    ostrabinError(sprintf(paste0(
      "data$unitNames must be NULL or G = %d distinct names; ",
      "rebuild the data with ostrabinData()"), checked$G))
  checkUnitNames(names, "data$unitNames")
  invisible(TRUE)
}

# Unit names name units in messages, tables and units = "...": each must be
# present, nonempty and unique.
checkUnitNames <- function(names, what) {
  bad <- which(is.na(names) | names == "")
  if (length(bad))
    ostrabinError(sprintf("%s must not be NA or empty: row %s is %s", what,
                          bad[1L], if (is.na(names[bad[1L]])) "NA" else "\"\""))
  if (anyDuplicated(names)) {
    dup <- names[anyDuplicated(names)]
    ostrabinError(sprintf("%s must be unique: %s appears on rows %s", what,
                          dQuote(dup, FALSE),
                          paste(which(names == dup), collapse = ", ")))
  }
  invisible(TRUE)
}

# Whether unit names can stand as indices in posterior's variable names
# ("alpha[geneA,1]"): none holds a bracket, a comma or white space, and none
# is a whole number, which posterior would read as a position.
usableVariableNames <- function(names) {
  !is.null(names) && !any(grepl("[][,[:space:]]", names)) &&
    !any(grepl("^[0-9]+$", names))
}

# A numeric matrix of rows x cols; `label` names the shape ("G x K").
checkMatrixShape <- function(x, name, rows, cols, label) {
  if (is.data.frame(x))
    ostrabinError(sprintf(
      "%s must be a numeric %s matrix, not a data frame (use as.matrix())",
      name, label))
  checkNumericType(x, name)
  d <- dim(x)
  if (length(d) != 2L || d[1L] != rows || d[2L] != cols)
    ostrabinError(sprintf("%s must be a %s = %d x %d matrix, not %s", name,
                          label, rows, cols, shapeOf(x)))
  invisible(TRUE)
}

checkUnitMatrix <- function(x, name, data) {
  G <- data$G
  K <- data$K
  checkMatrixShape(x, name, G, K, "G x K")
  checkValues(x, name, function(i) (i - 1) %% G + 1)
  matrix(as.double(x), G, K)
}

shapeOf <- function(x) {
  d <- dim(x)
  if (is.null(d)) paste("a vector of length", length(x))
  else paste(d, collapse = " x ")
}

# Symmetry and positive definiteness of every K x K slice of S, all units at
# once.  A slice is symmetric when all.equal(S_g, t(S_g), tolerance =
# sqrt(.Machine$double.eps)) holds, the test isSymmetric() makes: over the
# entries that differ from their transposed partner, the mean absolute
# difference relative to the mean absolute entry (absolute when that mean is
# below the tolerance).  Positive definiteness is decided by a Cholesky
# factorisation run on all slices in parallel: a slice fails when a pivot is
# not positive, which is when chol() refuses it.  Returns the units that fail
# each test.
sliceDefects <- function(S) {
  K <- dim(S)[1L]
  G <- dim(S)[3L]
  tol <- sqrt(.Machine$double.eps)
  flat <- matrix(S, K * K, G)
  flatT <- matrix(aperm(S, c(2L, 1L, 3L)), K * K, G)
  differ <- flat != flatT
  n <- colSums(differ)
  meanDiff <- colSums(abs(flat - flatT)) / n
  meanSize <- colSums(abs(flat) * differ) / n
  relative <- ifelse(meanSize > tol, meanDiff / meanSize, meanDiff)
  asymmetric <- which(n > 0 & relative > tol)

  # L[, i, j] holds entry (i, j) of every unit's lower factor.
  L <- array(0, c(G, K, K))
  ok <- rep(TRUE, G)
  for (j in seq_len(K)) {
    d <- S[j, j, ]
    for (k in seq_len(j - 1L)) d <- d - L[, j, k]^2
    ok <- ok & is.finite(d) & d > 0
    L[, j, j] <- sqrt(pmax(d, 0))
    for (i in seq_len(K - j) + j) {
      s <- S[i, j, ]
      for (k in seq_len(j - 1L)) s <- s - L[, i, k] * L[, j, k]
      L[, i, j] <- s / L[, j, j]
    }
  }
  list(asymmetric = asymmetric, indefinite = setdiff(which(!ok), asymmetric))
}

checkCovarianceArray <- function(S, data, name = "S") {
  G <- data$G
  K <- data$K
  checkNumericType(S, name)
  d <- dim(S)
  if (length(d) != 3L || d[1L] != K || d[2L] != K || d[3L] != G)
    ostrabinError(sprintf("%s must be a K x K x G = %d x %d x %d array, not %s",
                          name, K, K, G, shapeOf(S)))
  checkValues(S, name, function(i) (i - 1) %/% (K * K) + 1)
  S <- array(as.double(S), c(K, K, G))
  defects <- sliceDefects(S)
  if (length(defects$asymmetric))
    ostrabinError(sprintf("%s is not symmetric (%s)", name,
                          unitList(defects$asymmetric)))
  if (length(defects$indefinite))
    ostrabinError(sprintf("%s is not positive definite (%s)", name,
                          unitList(defects$indefinite)))
  S
}

checkSpd <- function(M, name, K) {
  checkMatrixShape(M, name, K, K, "K x K")
  checkValues(M, name)
  M <- matrix(as.double(M), K, K)
  defects <- sliceDefects(array(M, c(K, K, 1L)))
  if (length(defects$asymmetric))
    ostrabinError(sprintf("%s is not symmetric", name))
  if (length(defects$indefinite))
    ostrabinError(sprintf("%s is not positive definite", name))
  M
}

checkScalar <- function(x, name) {
  checkNumericType(x, name)
  if (length(x) != 1L)
    ostrabinError(sprintf("%s must be a single number, not of length %d", name,
                          length(x)))
  checkValues(x, name)
  as.double(x)
}

# The routine uses p_g = slabProb * slabWeight_g in log(p / (1 - p)); it must
# lie strictly between 0 and 1 for every unit.
checkSlab <- function(slabProb, slabWeight, data) {
  G <- data$G
  slabProb <- checkScalar(slabProb, "slabProb")
  checkNumericType(slabWeight, "slabWeight")
  if (length(slabWeight) != G)
    ostrabinError(sprintf("slabWeight must have length G = %d, not %d", G,
                          length(slabWeight)))
  checkValues(slabWeight, "slabWeight", identity)
  slabWeight <- as.double(slabWeight)
  p <- slabProb * slabWeight
  bad <- which(!(p > 0 & p < 1))
  if (length(bad))
    ostrabinError(sprintf(paste0(
      "prior slab probability slabProb * slabWeight must lie in (0, 1) ",
      "(%s: %s)"), unitList(bad), format(p[bad[1L]])))
  list(slabProb = slabProb, slabWeight = slabWeight)
}

# The hyperpriors of the learned hyperparameters: a list with any of
# slabProb (the two shapes of its Beta prior), SigmaAlphaDf and
# SigmaAlphaScale (its inverse-Wishart prior); what is missing takes its
# default.
checkHyperprior <- function(hyperprior, defaults, learn, slabWeight, K) {
  if (is.null(hyperprior)) hyperprior <- list()
  if (!is.list(hyperprior) || is.data.frame(hyperprior))
    ostrabinError("hyperprior must be a list with elements slabProb, SigmaAlphaDf, SigmaAlphaScale")
  allowed <- names(defaults)
  given <- names(hyperprior)
  if (length(hyperprior) && (is.null(given) || any(given == "") ||
                             anyDuplicated(given)))
    ostrabinError("hyperprior must be a list of named elements, each named once")
  bad <- setdiff(given, allowed)
  if (length(bad))
    ostrabinError(sprintf("hyperprior has unknown element %s; allowed: %s",
                          dQuote(bad[1L], FALSE), paste(allowed, collapse = ", ")))
  out <- utils::modifyList(defaults, hyperprior)
  ab <- out$slabProb
  checkNumericType(ab, "hyperprior$slabProb")
  if (length(ab) != 2L || anyNA(ab) || !all(is.finite(ab)) || any(ab <= 0))
    ostrabinError("hyperprior$slabProb must be the two positive, finite shapes of a Beta prior")
  if (learn[["slabProb"]] && any(slabWeight != 1) && any(ab < 1))
    ostrabinError("with unequal slabWeight, the shapes of hyperprior$slabProb must be at least 1")
  out$slabProb <- as.double(ab)
  out$SigmaAlphaDf <- checkScalar(out$SigmaAlphaDf, "hyperprior$SigmaAlphaDf")
  if (!(out$SigmaAlphaDf > K - 1))
    ostrabinError(sprintf("hyperprior$SigmaAlphaDf must exceed K - 1 = %d, not %s",
                          K - 1L, format(out$SigmaAlphaDf)))
  out$SigmaAlphaScale <- checkSpd(out$SigmaAlphaScale,
                                  "hyperprior$SigmaAlphaScale", K)
  out
}

# The S draw uses trunc(priorDf + T0 + T1) degrees of freedom (2T where
# both groups have T replicates), the same for every unit; a Wishart draw
# needs at least K, and the count is an int.
checkPriorDf <- function(priorDf, data) {
  priorDf <- checkScalar(priorDf, "priorDf")
  n <- data$T0 + data$T1
  shown <- if (data$T0 == data$T1) "2T" else "T0 + T1"
  df <- trunc(priorDf + n)
  if (df > .Machine$integer.max)
    ostrabinError(sprintf(paste0(
      "priorDf is too large: the degrees of freedom priorDf + %s = %s do ",
      "not fit an integer"), shown, format(priorDf + n)))
  if (df < data$K)
    ostrabinError(sprintf(paste0(
      "priorDf = %s is too small: the degrees of freedom trunc(priorDf + %s) ",
      "= %s fall below K = %d"), format(priorDf), shown, format(df), data$K))
  priorDf
}

# A draw is a G-vector, a G x K matrix or a K x K x G array; the units of
# its non-finite entries are named.
checkDrawFinite <- function(x, routine) {
  bad <- which(!is.finite(x))
  if (!length(bad)) return(invisible(x))
  d <- dim(x)
  units <- if (length(d) == 3L) (bad - 1) %/% (d[1L] * d[2L]) + 1
           else if (length(d) == 2L) (bad - 1) %% d[1L] + 1
           else bad
  ostrabinError(drawFailureMessage(routine, units), "ostrabin_draw_error")
}

drawFailureMessage <- function(routine, units) {
  sprintf(paste0(
    "%s returned non-finite draws (%s); the covariances or lambda of these ",
    "units are too extreme for double precision"), routine,
    unitList(sort(unique(units))))
}

# ---- Argument checks of the driver ---------------------------------------

checkFlag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    ostrabinError(sprintf("%s must be TRUE or FALSE", name))
  x
}

checkKeep <- function(keep, variant, learned) {
  if (is.null(keep) || length(keep) == 0L) return(character())
  if (!is.character(keep) || anyNA(keep))
    ostrabinError("keep must be a character vector of block names")
  allowed <- c(drawBlocks(variant), learned)
  bad <- setdiff(keep, allowed)
  if (length(bad))
    ostrabinError(sprintf(
      "keep: unknown block %s for the \"%s\" variant; choose among %s",
      dQuote(bad[1L], FALSE), variant,
      paste(dQuote(allowed, FALSE), collapse = ", ")))
  allowed[allowed %in% keep]
}

# Units as sorted, distinct 1-based indices, from indices, a logical vector
# of length G or unit names.
checkUnits <- function(units, data) {
  G <- data$G
  if (is.null(units)) return(seq_len(G))
  if (is.logical(units)) {
    if (length(units) != G || anyNA(units))
      ostrabinError(sprintf(
        "units given as a logical vector must have length G = %d without NA",
        G))
    units <- which(units)
  } else if (is.character(units)) {
    if (is.null(data$unitNames))
      ostrabinError("units are given by name, but the data have no unit names")
    idx <- match(units, data$unitNames)
    if (anyNA(idx))
      ostrabinError(sprintf("units: no unit named %s",
                            dQuote(units[is.na(idx)][1L], FALSE)))
    units <- idx
  } else {
    checkNumericType(units, "units")
    checkValues(units, "units")
    bad <- units[units != round(units) | units < 1 | units > G]
    if (length(bad))
      ostrabinError(sprintf("units must be whole numbers in 1..G = %d, not %s",
                            G, format(bad[1L], digits = 15)))
  }
  units <- sort(unique(as.integer(units)))
  if (!length(units)) ostrabinError("units selects no unit")
  units
}

# Starting values of one chain: a list with any of alpha (G x K), alfa0
# (G-vector) and S (K x K x G); what is missing takes its default.
checkChainInit <- function(init, defaults, data, variant, name) {
  if (is.null(init) || (is.list(init) && !is.data.frame(init) &&
                        length(init) == 0L)) return(defaults)
  if (!is.list(init) || is.data.frame(init))
    ostrabinError(sprintf("%s must be a list with elements alpha, S%s", name,
                          if (variant == "shift") ", alfa0" else ""))
  allowed <- c("alpha", "S", if (variant == "shift") "alfa0")
  if (is.null(names(init)) || any(names(init) == "") ||
      anyDuplicated(names(init)))
    ostrabinError(sprintf(
      "%s must be a list of elements named once each among %s%s", name,
      paste(allowed, collapse = ", "),
      if (name == "init") ", or an unnamed list of one such list per chain"
      else ""))
  bad <- setdiff(names(init), allowed)
  if (length(bad))
    ostrabinError(sprintf(paste0(
      "%s has unknown element %s; allowed: %s (beta is drawn first in ",
      "every iteration and needs no starting value)"), name,
      dQuote(bad[1L], FALSE),
      paste(allowed, collapse = ", ")))
  out <- defaults
  if (!is.null(init$alpha))
    out$alpha <- checkUnitMatrix(init$alpha, paste0(name, "$alpha"), data)
  if (!is.null(init$alfa0)) {
    a0 <- init$alfa0
    checkNumericType(a0, paste0(name, "$alfa0"))
    if (length(a0) != data$G)
      ostrabinError(sprintf("%s$alfa0 must have length G = %d, not %d", name,
                            data$G, length(a0)))
    checkValues(a0, paste0(name, "$alfa0"), identity)
    out$alfa0 <- as.double(a0)
  }
  if (!is.null(init$S))
    out$stack <- covarianceStack(
      checkCovarianceArray(init$S, data, paste0(name, "$S")))
  out
}

# One list for every chain, or a list of one such list per chain.
isPerChain <- function(init) {
  is.list(init) && length(init) > 0L && is.null(names(init)) &&
    all(vapply(init, function(x) is.list(x) || is.null(x), NA))
}

# Whether every chain's starting values include `what`.
initSupplies <- function(init, what) {
  if (isPerChain(init))
    all(vapply(init, function(x) is.list(x) && !is.null(x[[what]]), NA))
  else is.list(init) && !is.null(init[[what]])
}

checkInit <- function(init, chains, defaults, data, variant) {
  if (isPerChain(init)) {
    if (length(init) != chains)
      ostrabinError(sprintf(
        "init is a list of %d per-chain lists, but chains = %d",
        length(init), chains))
    lapply(seq_len(chains), function(c)
      checkChainInit(init[[c]], defaults, data, variant,
                     sprintf("init[[%d]]", c)))
  } else {
    one <- checkChainInit(init, defaults, data, variant, "init")
    rep(list(one), chains)
  }
}


# A checkpoint file: NULL, or one path in a directory that exists.
checkCheckpoint <- function(path) {
  if (is.null(path)) return(NULL)
  if (!is.character(path) || length(path) != 1L || is.na(path) ||
      !nzchar(path))
    ostrabinError("checkpoint must be a single file path, or NULL")
  if (!dir.exists(dirname(path)))
    ostrabinError(sprintf("checkpoint: the directory %s does not exist",
                          dQuote(dirname(path), FALSE)))
  path
}

# Data given to continue a run must be the data it began on: the same
# dimensions, and the same values in the same order with the same unit
# names (the fingerprint, dataFingerprint()).  With newData = TRUE, other
# data of the same dimensions are taken: the run goes on with them.
checkSameData <- function(data, run, newData = FALSE) {
  checkData(data)
  newData <- checkFlag(newData, "newData")
  saved <- dataRecord(run$dataCheck)
  now <- dataFingerprint(data)
  dims <- c("G", "K", "T0", "T1")
  if (!identical(lapply(now[dims], as.integer), lapply(saved[dims], as.integer))) {
    # G x K x T, or x T0 x T1 where a group differs from the other.
    both <- now$T0 == now$T1 && saved$T0 == saved$T1
    shown <- if (both) dims[1:3] else dims
    ostrabinError(sprintf(
      "data: not the data the fit was made from: %s = %s, where the fit has %s",
      paste(if (both) c("G", "K", "T") else dims, collapse = " x "),
      paste(unlist(now[shown]), collapse = " x "),
      paste(unlist(saved[shown]), collapse = " x ")))
  }
  if (newData) return(data)
  if (is.null(saved$hash))
    ostrabinError(paste0(
      "data: this fit was made by an earlier version of Ostrabin, whose ",
      "record of its data cannot tell them from the same values reordered; ",
      "give newData = TRUE to go on with these data"))
  if (!identical(now$hash, saved$hash))
    ostrabinError(paste0(
      "data: not the data the fit was made from (their values, their order ",
      "or their unit names differ); give newData = TRUE to go on with these ",
      "data instead"))
  data
}

# One of `choices`, or all of them (a function's default, meaning the
# first); unambiguous abbreviations are completed, as match.arg() does.
checkChoice <- function(x, name, choices) {
  if (identical(x, choices)) return(choices[1L])
  listed <- paste(dQuote(choices, FALSE), collapse = ", ")
  if (!is.character(x) || length(x) != 1L || is.na(x))
    ostrabinError(sprintf("%s must be one of %s, not %s", name, listed,
                          if (is.character(x) && length(x) != 1L)
                            paste("a vector of length", length(x))
                          else if (is.character(x)) "NA"
                          else describeType(x)))
  i <- pmatch(x, choices)
  if (is.na(i))
    ostrabinError(sprintf("%s must be one of %s, not %s", name, listed,
                          dQuote(x, FALSE)))
  choices[i]
}

# Each thread beyond R's is a system thread made for every engine call; far
# more than any machine has cores only costs.
maxThreads <- 1024L

# The default of threads, options(ostrabin.threads), as list(value, name):
# its value (1 when unset) and how a message names it.  Earlier versions
# read options(Ostrabin.threads); that spelling is still honoured while the
# new one is unset, and ignored once both are set, each time with a warning.
threadsOption <- function() {
  value <- getOption("ostrabin.threads")
  old <- getOption("Ostrabin.threads")
  if (!is.null(old) && is.null(value)) {
    deprecationWarning(paste0("options(Ostrabin.threads) is deprecated: ",
                              "set options(ostrabin.threads) instead"))
    return(list(value = old, name = "options(Ostrabin.threads)"))
  }
  if (!is.null(old))
    deprecationWarning(paste0("options(Ostrabin.threads) is ignored: ",
                              "options(ostrabin.threads) is set"))
  list(value = if (is.null(value)) 1L else value,
       name = "options(ostrabin.threads)")
}

deprecationWarning <- function(msg) {
  warning(structure(class = c("ostrabin_deprecated", "deprecatedWarning",
                              "warning", "condition"),
                    list(message = msg, call = NULL)))
}

# Where the units' variates come from: "parallel" (counter-based streams of
# their own, on every thread; the default) or "R" (R's generator, on R's
# thread).
generators <- c("R", "parallel")

checkGenerator <- function(generator, name = "generator") {
  if (identical(generator, generators)) generator <- "R"
  checkChoice(generator, name, generators)
}

# How a jointly scored effect chain draws its effects (integratedChain() in
# chain.R): options(ostrabin.effectStep).
effectSteps <- c("integrated", "conditional")

checkEffectStep <- function() {
  checkChoice(getOption("ostrabin.effectStep", effectSteps[1L]),
              "options(ostrabin.effectStep)", effectSteps)
}

checkThreads <- function(threads, name) {
  threads <- checkCount(threads, name, 1L)
  if (threads > maxThreads)
    ostrabinError(sprintf("%s = %d exceeds the limit of %d threads per chain",
                          name, threads, maxThreads))
  threads
}

# Starts the worker threads of `threads` once, and joins them, before
# anything is drawn: a system that will not give them all (at its limit of
# processes per user, say) refuses the fit here, naming how many started.
checkThreadStart <- function(threads, name = "threads") {
  if (threads < 2L) return(invisible(threads))
  got <- .Call(C_ostrabinStartThreads, as.integer(threads))
  if (got$started < got$wanted)
    ostrabinError(sprintf(paste0(
      "%s = %d: only %d of the %d worker threads it needs beside R's own ",
      "could be started (%s); threads = %d or fewer can run here"),
      name, threads, got$started, got$wanted, got$reason, got$started + 1L))
  invisible(threads)
}

# The generator kinds (RNGkind()) a fit can draw from and reproduce.  A
# chain's round starts from the generator state its previous round left in
# .Random.seed, in whatever process runs it, so a kind whose state is not
# all in .Random.seed would make the fit depend on where and in which order
# its rounds ran.  Of R's own kinds only Box-Muller keeps state outside it
# (the second normal of each pair, in R's memory, out of any package's
# reach); user-supplied generators keep theirs in the user's code.
# set.seed() itself refuses the buggy Kinderman-Ramage generator.  `kinds`
# as RNGkind() gives them; `what` says where they come from.
refusedNormalKinds <- c(
  "Box-Muller" = paste0(
    "R keeps the second normal of each Box-Muller pair outside ",
    ".Random.seed, so a fit's draws would depend on the plan, workers and ",
    "rounds that ran it"),
  "Buggy Kinderman-Ramage" = "set.seed() does not allow it",
  "user-supplied" = paste0(
    "its state is not in .Random.seed, so a fit's draws would depend on ",
    "the plan and rounds that ran it"))

checkGeneratorKinds <- function(kinds, what = "RNGkind()") {
  alternatives <- paste0(
    "use normal.kind \"Inversion\" (the default), \"Kinderman-Ramage\" or ",
    "\"Ahrens-Dieter\"")
  if (kinds[2L] %in% names(refusedNormalKinds))
    ostrabinError(sprintf(
      "%s has normal.kind \"%s\", which a fit cannot use: %s; %s", what,
      kinds[2L], refusedNormalKinds[[kinds[2L]]], alternatives))
  if (identical(kinds[1L], "user-supplied"))
    ostrabinError(sprintf(paste0(
      "%s has kind \"user-supplied\", which a fit cannot use: its state is ",
      "not in .Random.seed, so a fit's draws would depend on the plan and ",
      "rounds that ran it; use one of R's own kinds, \"Mersenne-Twister\" ",
      "(the default) for example"), what))
  invisible(kinds)
}

# ---- Options --------------------------------------------------------------

checkDrawLimit <- function(limit) {
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0)
    ostrabinError(sprintf(
      "options(ostrabin.maxDrawBytes) must be a single non-negative number of bytes, not %s",
      paste(format(limit), collapse = " ")))
  as.double(limit)
}

# How many times a failed round runs again: options(ostrabin.retries).
checkRetries <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 0 ||
      n != round(n) || n >= .Machine$integer.max)
    ostrabinError(sprintf(paste0(
      "options(ostrabin.retries) must be a single whole number from 0 to ",
      "%d, not %s"), .Machine$integer.max - 1L,
      paste(format(n), collapse = " ")))
  as.integer(n)
}

# Seconds to wait for running rounds after a Ctrl-C: options(ostrabin.stopWait).
checkStopWait <- function(seconds) {
  if (!is.numeric(seconds) || length(seconds) != 1L || is.na(seconds) ||
      seconds < 0)
    ostrabinError(sprintf(
      "options(ostrabin.stopWait) must be a single number of seconds >= 0, not %s",
      paste(format(seconds), collapse = " ")))
  as.double(seconds)
}

# The hook is called as hook(block, value, iteration, chain).
checkBlockHook <- function(hook) {
  if (is.null(hook)) return(invisible(hook))
  if (!is.function(hook))
    ostrabinError(sprintf(
      "options(ostrabin.blockHook) must be NULL or a function, not %s",
      describeType(hook)))
  args <- names(formals(args(hook)))
  if (!("..." %in% args) && length(args) < 4L)
    ostrabinError(sprintf(paste0(
      "options(ostrabin.blockHook) must take four arguments (block, value, ",
      "iteration, chain), not %d"), length(args)))
  invisible(hook)
}

# ---- Arguments of the methods -----------------------------------------------

# A single number within an interval, written as the message shows it
# ("[0, 1]", "[0, 1)", "(0, 1)"); `inside` tests it.
checkInterval <- function(x, name, interval, inside) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !inside(x))
    ostrabinError(sprintf("%s must be a single number in %s, not %s", name,
                          interval, paste(format(x), collapse = " ")))
  as.double(x)
}

checkThreshold <- function(threshold) {
  checkInterval(threshold, "threshold", "[0, 1]", function(x) x >= 0 && x <= 1)
}

checkFdr <- function(fdr) {
  checkInterval(fdr, "fdr", "[0, 1)", function(x) x >= 0 && x < 1)
}

checkProportion <- function(x, name) {
  x <- checkScalar(x, name)
  if (x < 0 || x > 1)
    ostrabinError(sprintf("%s must lie in [0, 1], not %s", name, format(x)))
  x
}

checkNonNegative <- function(x, name, positive = FALSE) {
  x <- checkScalar(x, name)
  if (if (positive) x <= 0 else x < 0)
    ostrabinError(sprintf("%s must be %s, not %s", name,
                          if (positive) "positive" else "non-negative",
                          format(x)))
  x
}

# How many rows a print shows: a whole number >= 0, or Inf for all.
checkRowCount <- function(n, name) {
  if (is.numeric(n) && length(n) == 1L && identical(as.double(n), Inf))
    return(Inf)
  checkCount(n, name, 0L)
}

# Significant digits of a print, within what print() accepts.
checkDigits <- function(digits) {
  digits <- checkCount(digits, "digits", 1L)
  if (digits > 22L)
    ostrabinError(sprintf("digits must be at most 22, not %d", digits))
  digits
}

# Row names of the per-unit table: NULL, or G distinct names or numbers.
checkRowNames <- function(row.names, G) {
  if (is.null(row.names)) return(NULL)
  if (!(is.character(row.names) || typeof(row.names) %in% c("double", "integer")) ||
      is.factor(row.names) || length(row.names) != G || anyNA(row.names) ||
      anyDuplicated(row.names))
    ostrabinError(sprintf(
      "row.names must be NULL or G = %d distinct names or numbers without NA",
      G))
  row.names
}

# Blocks of kept draws, by name; `kept` are those the fit has.
checkBlocks <- function(blocks, kept) {
  if (!is.character(blocks) || anyNA(blocks) || !length(blocks))
    ostrabinError(sprintf(
      "blocks must name one or more kept blocks (kept: %s), not %s",
      if (length(kept)) paste(kept, collapse = ", ") else "none",
      if (is.character(blocks) && !length(blocks)) "an empty vector"
      else if (is.character(blocks)) "NA" else describeType(blocks)))
  bad <- setdiff(blocks, kept)
  if (length(bad))
    ostrabinError(sprintf("block %s has no kept draws (kept: %s)",
                          dQuote(bad[1L], FALSE),
                          if (length(kept)) paste(kept, collapse = ", ")
                          else "none"))
  blocks
}

# ---- What a checkpoint holds -------------------------------------------------

# A checkpoint (checkpoint.R) is checked against itself before anything is
# built from it: every storage mode, length and dimension the engine relies
# on, every count against the run's others, and every setting with the
# checker of the argument it came from.  The engine reads doubles and ints
# as they are, so storage modes are exact here (no conversion).

checkSavedType <- function(x, name, type, dim = NULL, length = NULL) {
  ok <- typeof(x) == type && !is.object(x) &&
    (is.null(length) || length(x) == length) &&
    (if (is.null(dim)) is.null(attr(x, "dim"))
     else identical(as.double(attr(x, "dim")), as.double(dim)))
  if (!ok)
    ostrabinError(sprintf("%s must be %s%s, not %s%s", name,
                          if (type == "double") "numeric (double)" else type,
                          if (!is.null(dim)) paste0(" ", paste(dim, collapse = " x "))
                          else if (!is.null(length)) paste(" of length", length)
                          else "",
                          describeType(x),
                          if (!is.null(attr(x, "dim")))
                            paste0(" ", paste(attr(x, "dim"), collapse = " x "))
                          else paste(" of length", length(x))))
  invisible(x)
}

# A saved number: one finite double of at least `min`.
checkSavedNumber <- function(x, name, min = -Inf) {
  checkSavedType(x, name, "double", length = 1L)
  if (!is.finite(x) || x < min)
    ostrabinError(sprintf("%s must be a finite number of at least %s, not %s",
                          name, format(min), format(x)))
  x
}

# A saved count: one integer of at least `min` (and at most `max`).
checkSavedCount <- function(x, name, min = 0L, max = .Machine$integer.max) {
  checkSavedType(x, name, "integer", length = 1L)
  if (is.na(x) || x < min || x > max)
    ostrabinError(sprintf("%s must be a whole number in %d..%d, not %s", name,
                          as.integer(min), as.integer(max), format(x)))
  x
}

checkSavedString <- function(x, name, choices = NULL) {
  checkSavedType(x, name, "character", length = 1L)
  if (is.na(x) || (!is.null(choices) && !x %in% choices))
    ostrabinError(sprintf("%s must be %s, not %s", name,
                          if (is.null(choices)) "a string"
                          else paste("one of", paste(dQuote(choices, FALSE),
                                                     collapse = ", ")),
                          dQuote(x, FALSE)))
  x
}

# A saved list with exactly the elements `fields`, in that order.
checkSavedList <- function(x, name, fields) {
  if (!is.list(x) || is.object(x) || !identical(names(x), fields))
    ostrabinError(sprintf("%s must be a list of %s", name,
                          paste(fields, collapse = ", ")))
  invisible(x)
}

# The finite doubles of a saved vector of the given length, or of a matrix
# of the given dimensions (which a state vector holds as a plain vector of
# their product once the engine has drawn it).
checkSavedValues <- function(x, name, dim = NULL, length = NULL) {
  if (!is.null(dim) && is.null(attr(x, "dim")))
    checkSavedType(x, name, "double", length = prod(dim))
  else checkSavedType(x, name, "double", dim = dim, length = length)
  checkValues(x, name)
  invisible(x)
}

checkSavedDimensions <- function(d) {
  dims <- list(G = checkSavedCount(d$G, "G", 1L), K = checkSavedCount(d$K, "K", 1L),
               T0 = checkSavedCount(d$T0, "T0", 1L),
               T1 = checkSavedCount(d$T1, "T1", 1L))
  checkSizes(dims$G, dims$K, max(dims$T0, dims$T1))
  dims
}

# R's generators a saved run may use, with the length of their states, and
# the normal and sample kinds (user-supplied ones run code from outside R).
rngKinds <- c("Wichmann-Hill" = 4L, "Marsaglia-Multicarry" = 3L,
              "Super-Duper" = 3L, "Mersenne-Twister" = 626L,
              "Knuth-TAOCP" = 102L, "user-supplied" = NA,
              "Knuth-TAOCP-2002" = 102L, "L'Ecuyer-CMRG" = 7L)
normalKinds <- c("Buggy Kinderman-Ramage", "Ahrens-Dieter", "Box-Muller",
                 "user-supplied", "Inversion", "Kinderman-Ramage")
sampleKinds <- c("Rounding", "Rejection")

checkRngKind <- function(kind) {
  checkSavedType(kind, "rngKind", "character", length = 3L)
  if (!kind[1L] %in% names(rngKinds)[!is.na(rngKinds)] ||
      !kind[2L] %in% setdiff(normalKinds, "user-supplied") ||
      !kind[3L] %in% sampleKinds)
    ostrabinError(sprintf(
      "rngKind must name one of R's own generators, normal and sample kinds, not %s",
      paste(dQuote(kind, FALSE), collapse = ", ")))
  checkGeneratorKinds(kind, "the fit's generator (RNGkind() when it was made)")
}

# A generator state (.Random.seed) of the generator `kind` with the normal
# and sample kinds of rngKind.
checkSavedSeed <- function(seed, name, kind, rngKind) {
  checkSavedType(seed, name, "integer", length = rngKinds[[kind]])
  code <- match(kind, names(rngKinds)) - 1L +
    100L * (match(rngKind[2L], normalKinds) - 1L) +
    10000L * (match(rngKind[3L], sampleKinds) - 1L)
  if (!identical(seed[1L], code))
    ostrabinError(sprintf("%s is not a state of the %s generator", name, kind))
  seed
}

# The configuration of a saved run: the settings ostrabin() checked, checked
# again, and what the run derives from them.  `seeds` are the chains' seeds
# and `dims` the data's dimensions.
checkSavedConfig <- function(cfg, seeds, dims) {
  G <- dims$G
  K <- dims$K
  fields <- c("variant", "score", "learn", "threads", "scaleExponent",
              "hyperprior", "iter", "burnin", "thin", "chains", "SigmaAlpha",
              "slabProb", "slabWeight", "priorScale", "priorDf", "rngKind",
              "units", "shardSize", "roundIter", "keepState",
              # Checkpoints written before the generator could be chosen
              # hold none: theirs is R's.
              if (!is.null(cfg$generator)) "generator",
              if (!is.null(cfg$sweepHyper)) "sweepHyper",
              # and before the effect step could be chosen, no effect step.
              if (!is.null(cfg$effectStep)) "effectStep", "keep")
  checkSavedList(cfg, "the settings", fields)
  effectStep <- if (!is.null(cfg$effectStep))
    checkSavedString(cfg$effectStep, "effectStep", effectSteps)
  generator <- if (is.null(cfg$generator)) "R"
               else checkSavedString(cfg$generator, "generator", generators)
  variant <- checkSavedString(cfg$variant, "variant", c("effect", "shift"))
  score <- checkSavedString(cfg$score, "score", c("joint", "replicate"))
  learn <- cfg$learn
  checkSavedType(learn, "learn", "logical", length = 2L)
  if (!identical(names(learn), c("slabProb", "SigmaAlpha")) || anyNA(learn) ||
      (score == "replicate" && any(learn)))
    ostrabinError(paste0(
      "learn must say for slabProb and SigmaAlpha whether each is learned ",
      "(neither with the per-replicate score)"))
  threads <- checkSavedCount(cfg$threads, "threads", 1L)
  checkThreads(threads, "threads")
  scaleExponent <- checkSavedCount(cfg$scaleExponent, "scaleExponent", -2200L,
                                   2200L)
  iter <- checkSavedCount(cfg$iter, "iter", 1L)
  burnin <- checkSavedCount(cfg$burnin, "burnin", 0L, iter - 1L)
  thin <- checkSavedCount(cfg$thin, "thin", 1L, iter - burnin)
  chains <- checkSavedCount(cfg$chains, "chains", 1L)
  checkSavedType(seeds, "seeds", "integer", length = chains)
  if (anyNA(seeds)) ostrabinError("seeds must not be NA")
  units <- cfg$units
  checkSavedType(units, "units", "integer")
  if (!length(units) || !identical(checkUnits(units, list(G = G)), units))
    ostrabinError(sprintf("units must be distinct units among 1..G = %d, sorted", G))
  learned <- names(learn)[learn]
  keep <- if (is.null(cfg$keep)) character() else cfg$keep
  checkSavedType(keep, "keep", "character")
  if (!identical(checkKeep(keep, variant, learned), keep) ||
      !all(learned %in% keep))
    ostrabinError(sprintf(paste0(
      "keep must name distinct blocks of the \"%s\" variant, in their ",
      "order, the learned hyperparameters among them"), variant))
  checkSavedValues(cfg$SigmaAlpha, "SigmaAlpha", dim = c(K, K))
  checkSpd(cfg$SigmaAlpha, "SigmaAlpha", K)
  checkSavedValues(cfg$priorScale, "priorScale", dim = c(K, K))
  checkSpd(cfg$priorScale, "priorScale", K)
  checkSavedNumber(cfg$slabProb, "slabProb")
  checkSavedValues(cfg$slabWeight, "slabWeight", length = G)
  checkSlab(cfg$slabProb, cfg$slabWeight, list(G = G))
  checkSavedNumber(cfg$priorDf, "priorDf")
  checkPriorDf(cfg$priorDf, list(T0 = dims$T0, T1 = dims$T1, K = K))
  hp <- cfg$hyperprior
  checkSavedList(hp, "hyperprior", c("slabProb", "SigmaAlphaDf",
                                     "SigmaAlphaScale"))
  checkSavedType(hp$slabProb, "hyperprior$slabProb", "double", length = 2L)
  checkSavedNumber(hp$SigmaAlphaDf, "hyperprior$SigmaAlphaDf")
  checkSavedValues(hp$SigmaAlphaScale, "hyperprior$SigmaAlphaScale",
                   dim = c(K, K))
  checkHyperprior(list(), hp, learn, cfg$slabWeight, K)
  rngKind <- checkRngKind(cfg$rngKind)
  shardSize <- cfg$shardSize
  if (!is.null(shardSize)) checkSavedCount(shardSize, "shardSize", 1L)
  roundIter <- checkSavedCount(cfg$roundIter, "roundIter", 1L)
  keepState <- checkSavedType(cfg$keepState, "keepState", "logical", length = 1L)
  checkFlag(keepState, "keepState")
  nKept <- keptUpTo(iter, burnin, thin)
  checkFitSize(chains, nKept, keptCount(keep, length(units), K),
               if (keepState) stateValues(G, K, variant) else 0)
  sharded <- length(shardRanges(G, shardSize)$first) > 1L
  sweepHyper <- !is.null(cfg$sweepHyper)
  if (sweepHyper && !identical(cfg$sweepHyper, TRUE))
    ostrabinError("sweepHyper must be TRUE where it is saved")
  list(variant = variant, score = score, learn = learn, threads = threads,
       scaleExponent = scaleExponent, hyperprior = hp, iter = iter,
       burnin = burnin, thin = thin, chains = chains, nKept = nKept,
       kept = keptValues(keep, units, G, K), SigmaAlpha = cfg$SigmaAlpha,
       slabProb = cfg$slabProb, slabWeight = cfg$slabWeight,
       priorScale = cfg$priorScale, priorDf = cfg$priorDf, rngKind = rngKind,
       generator = generator, effectStep = effectStep,
       units = units, shardSize = shardSize, roundIter = roundIter,
       checkpoint = NULL, keepState = keepState, blockHook = NULL,
       routines = blockRoutines(variant, score), sharded = sharded,
       learnInRound = !sharded && any(learn), sweepHyper = sweepHyper, K = K)
}

# Chain c of a saved run, as its file holds it, against the run's
# configuration and shards: its counts, status, generator states, and the
# shape of every state vector, running sum and kept draw.  Returns it with
# the pieces' states in the engine's layout.
checkSavedChain <- function(v, c, cfg, run) {
  fields <- c("chain", "status", "done", "retries", "backendFailure",
              "seconds", "message", "failedAt", "failure", "hyperRng",
              "hyperSums", "draws", "pieces")
  checkSavedList(v, sprintf("chain %d", c), fields)
  at <- function(what) sprintf("chain %d: %s", c, what)
  if (!identical(v$chain, as.integer(c)))
    ostrabinError(at("the file is another chain's"))
  status <- checkSavedString(v$status, at("status"), c("running", "complete",
                                                       "interrupted", "failed",
                                                       "error"))
  done <- checkSavedCount(v$done, at("done"), 0L, cfg$iter)
  if (status == "complete" && done != cfg$iter)
    ostrabinError(at(sprintf("complete after %d of %d iterations", done, cfg$iter)))
  checkSavedNumber(v$seconds, at("seconds"), 0)
  if (!is.null(v$message)) checkSavedString(v$message, at("message"))
  if (!is.null(v$failedAt)) checkSavedCount(v$failedAt, at("failedAt"), 1L)
  if (!is.null(v$failure)) {
    f <- v$failure
    checkSavedList(f, at("failure"), c("chain", "iteration", "block", "units",
                                       "message"))
    checkSavedCount(f$chain, at("failure$chain"), 1L)
    checkSavedCount(f$iteration, at("failure$iteration"), 1L)
    checkSavedString(f$block, at("failure$block"))
    checkSavedType(f$units, at("failure$units"), "integer")
    checkSavedString(f$message, at("failure$message"))
  }
  K <- cfg$K
  checkHyperSums <- function(s, name) {
    checkSavedList(s, name, c("slabProb", "slabProb2", "SigmaAlpha"))
    checkSavedNumber(s$slabProb, paste0(name, "$slabProb"))
    checkSavedNumber(s$slabProb2, paste0(name, "$slabProb2"))
    checkSavedValues(s$SigmaAlpha, paste0(name, "$SigmaAlpha"), dim = c(K, K))
  }
  checkHyperSums(v$hyperSums, at("hyperSums"))
  if (cfg$sharded) checkSavedSeed(v$hyperRng, at("hyperRng"),
                                  if (cfg$sweepHyper) cfg$rngKind[1L]
                                  else "L'Ecuyer-CMRG", cfg$rngKind)
  else if (!is.null(v$hyperRng)) ostrabinError(at("hyperRng must be NULL"))
  # Kept draws so far, block by block.
  blocks <- names(cfg$kept)
  rows <- keptUpTo(done, cfg$burnin, cfg$thin)
  if (!is.list(v$draws) || !identical(names(v$draws), if (length(blocks)) blocks))
    ostrabinError(at(sprintf("the kept draws must be those of %s",
                             if (length(blocks)) paste(blocks, collapse = ", ")
                             else "no block")))
  for (b in blocks)
    checkSavedType(v$draws[[b]], at(paste0("the draws of ", b)), "double",
                   dim = c(rows, length(cfg$kept[[b]]$index)))
  # The pieces: a shard each.
  nShards <- length(run$shards$first)
  if (!is.list(v$pieces) || length(v$pieces) != nShards)
    ostrabinError(at(sprintf("must have %d pieces (shards), not %d", nShards,
                             length(v$pieces))))
  # A count of failed rounds for each shard, and whether the backend ended
  # the chain.
  checkSavedType(v$retries, at("retries"), "integer", length = nShards)
  if (anyNA(v$retries) || any(v$retries < 0L))
    ostrabinError(at("retries must be whole numbers >= 0"))
  checkSavedType(v$backendFailure, at("backendFailure"), "logical",
                 length = 1L)
  if (is.na(v$backendFailure)) ostrabinError(at("backendFailure is NA"))
  shift <- cfg$variant == "shift"
  v$pieces <- lapply(seq_len(nShards), function(s) {
    p <- v$pieces[[s]]
    name <- function(what) at(sprintf("shard %d: %s", s, what))
    checkSavedList(p, name("piece"), c("done", "state", "sums", "hyper",
                                       "hyperSums", "rng"))
    if (!identical(p$done, done))
      ostrabinError(name(sprintf("done must be the chain's %d", done)))
    n <- shardLength(run, s)
    # A fit that keeps no final state lets go of an ended chain's.
    stateless <- !cfg$keepState && status %in% c("complete", "failed", "error")
    if (stateless && (is.null(p$state) || identical(p$state, list()))) {
      p$state <- NULL
    } else {
      checkSavedList(p$state, name("state"), c("beta", "alpha", "S",
                                               if (shift) "alfa0"))
      for (b in c("beta", "alpha"))
        checkSavedValues(p$state[[b]], name(paste0("state$", b)),
                         dim = c(n, K))
      checkSavedValues(p$state$S, name("state$S"), dim = c(n * K, K))
      if (shift) checkSavedValues(p$state$alfa0, name("state$alfa0"),
                                  length = n)
    }
    sums <- c("n", "inclusion", "effectNorm", "alpha", "alpha2", "beta",
              "beta2", "S", "slabProb", "slabProb2", "SigmaAlpha",
              if (shift) c("alfa0", "alfa02"), "inclusionProb",
              "inclusionProbBatch", "inclusionProbBatch2")
    checkSavedList(p$sums, name("sums"), sums)
    checkSavedNumber(p$sums$n, name("sums$n"), 0)
    if (p$sums$n != max(0L, done - cfg$burnin))
      ostrabinError(name(sprintf(
        "the running sums count %s iterations after burn-in, not %d",
        format(p$sums$n), max(0L, done - cfg$burnin))))
    for (b in c("inclusion", "effectNorm", if (shift) c("alfa0", "alfa02"),
                "inclusionProb", "inclusionProbBatch", "inclusionProbBatch2"))
      checkSavedValues(p$sums[[b]], name(paste0("sums$", b)), length = n)
    for (b in c("alpha", "alpha2", "beta", "beta2"))
      checkSavedValues(p$sums[[b]], name(paste0("sums$", b)), dim = c(n, K))
    checkSavedValues(p$sums$S, name("sums$S"), dim = c(n, K * (K + 1) / 2))
    checkHyperSums(p$sums[c("slabProb", "slabProb2", "SigmaAlpha")],
                   name("sums"))
    checkHyperSums(p$hyperSums, name("hyperSums"))
    checkSavedList(p$hyper, name("hyper"), c("slabProb", "SigmaAlpha"))
    checkSavedNumber(p$hyper$slabProb, name("hyper$slabProb"), 0)
    if (p$hyper$slabProb > 1)
      ostrabinError(name("hyper$slabProb must not exceed 1"))
    checkSavedValues(p$hyper$SigmaAlpha, name("hyper$SigmaAlpha"), dim = c(K, K))
    checkSavedSeed(p$rng, name("rng"),
                   if (cfg$sharded) "L'Ecuyer-CMRG" else cfg$rngKind[1L],
                   cfg$rngKind)
    p
  })
  v
}

# ---- Memory ---------------------------------------------------------------

# The memory a fit takes at its peak, beyond what the session holds before
# it (its data and, for update(), the fit it extends): bytes, by part, and
# the largest of its three stages.  While the chains run: each chain's
# state and running sums (and, keeping its final state, the sweep under
# way; from K = 6 on the inverses of S_g), the kept draws of the rounds, the
# data at the fit's scale where that is another (`dataCopy`), and each of
# `workers` worker processes of this machine with its copy of a round (the
# data and the piece of `pieceG` units).  As the fit is assembled: the
# running sums (and states), the chains' total, the posterior summaries,
# the rounds' draws and the assembled ones (twice if they are scaled back,
# `drawsCopy`).  Once it is made: the fit and the working space of its
# summary() (its per-unit table, drawStatistics()).  `newKept` kept iterations are drawn by
# this call, `kept` those the fit will hold.  On data of 16 MB or more a
# fit that keeps no final state holds one chain's state and sums at a
# time: the chains still to run wait in files, and so do those that have
# ended, whose sums are added up one chain at a time (run.R, assemble.R).
# T is the replicates per unit and group on average, (T0 + T1) / 2.
fitMemory <- function(G, K, T, variant, chains, kept, newKept, values,
                      keepState, dataCopy = FALSE, drawsCopy = FALSE,
                      workers = 0, pieceG = G) {
  shift <- variant == "shift"
  perUnit <- function(G) {
    G <- as.double(G)
    list(data = 8 * G * (2 * K * T + 1),
         state = 8 * G * (K * (2 + K) + shift),
         sums = 8 * G * (5 + 4 * K + K * (K + 1) / 2 + 2 * shift),
         sweep = (if (keepState) 8 * G * (K * (2 + K) + shift) else 0) +
           (if (K >= 6) 8 * G * K^2 else 0))
  }
  u <- perUnit(G)
  p <- perUnit(pieceG)
  # The summaries, the slab weights, the inclusion indicators of a sweep
  # and a few columns of temporaries.
  posterior <- 8 * as.double(G) * (4 + 4 * K + K^2 + 2 * shift + 4 + K)
  draws <- 8 * as.double(chains) * kept * values
  newDraws <- 8 * as.double(chains) * newKept * values
  data <- if (dataCopy) u$data else 0
  streamed <- !keepState && worthCollecting(list(K = K, T0 = T, T1 = T), G)
  inMemory <- if (streamed) 1 else as.double(chains)
  states <- inMemory * (u$state + u$sums) + u$sweep
  held <- if (streamed) 0
          else as.double(chains) * (u$sums + if (keepState) u$state else 0)
  local <- workers * (p$data + p$state + p$sums + p$sweep)
  # summary()'s per-unit table, and its statistics of the kept draws.
  workspace <- 8 * as.double(G) * (3 + 6 * K + 2 * shift) +
    (if (draws > 0) 0.4 * draws + 64 * values else 0)
  running <- data + states + newDraws + local
  # The chains' total, and the sums of the chain being added to it or the
  # summaries made from it.
  adding <- if (streamed) u$sums + max(if (chains > 1) u$sums else 0, posterior)
            else held + (if (chains > 1) u$sums else 0) + posterior
  assembling <- data + adding + newDraws + draws * (1 + drawsCopy)
  made <- held + posterior + draws + workspace
  # R collects the temporaries of a step once they amount to an eighth of
  # the data (collectTemporaries()), and its own collections leave some
  # garbage besides: a tenth more.
  list(data = u$data, states = states, posterior = posterior, draws = draws,
       summary = workspace, workers = local, copy = data + draws * drawsCopy,
       peak = 1.1 * max(running, assembling, made) + u$data / 8)
}

# The worker processes of this machine that a fit's rounds may run on at
# once: `cores` local ones, or those of a multisession or multicore plan.
localWorkers <- function(cores, pieces) {
  n <- if (cores > 1L) cores
       else {
         plan <- future::plan()
         if (inherits(plan, c("multisession", "multicore")))
           tryCatch(future::nbrOfWorkers(), error = function(e) 0L)
         else 0L
       }
  as.double(min(n, pieces))
}

# Bytes of memory available to this process: the kernel's estimate
# (MemAvailable in /proc/meminfo) and what the control groups the process is
# in still allow (cgroup v2's memory.max, v1's memory.limit_in_bytes, less
# the usage that is not reclaimable file cache), whichever is less; NA where
# none can be read.  options(ostrabin.memoryAvailable), a number of bytes,
# stands for the machine's figure (for tests).
availableMemory <- function(meminfo = "/proc/meminfo",
                            cgroups = "/proc/self/cgroup",
                            root = "/sys/fs/cgroup") {
  given <- getOption("ostrabin.memoryAvailable")
  if (!is.null(given)) {
    if (!is.numeric(given) || length(given) != 1L || is.na(given) || given < 0)
      ostrabinError(sprintf(
        "options(ostrabin.memoryAvailable) must be NULL or a single number of bytes >= 0, not %s",
        paste(format(given), collapse = " ")))
    return(as.double(given))
  }
  readLines0 <- function(path)
    tryCatch(suppressWarnings(readLines(path)), error = function(e) character())
  number <- function(lines, key) {
    hit <- grep(paste0("^", key, "[: ]"), lines, value = TRUE)
    if (!length(hit)) return(NA_real_)
    suppressWarnings(as.numeric(sub("^[^ :]+:? *([0-9]+).*$", "\\1", hit[1L])))
  }
  out <- number(readLines0(meminfo), "MemAvailable") * 1024
  # Each control group the process is in, and the groups above it.
  groups <- readLines0(cgroups)
  paths <- character()
  for (line in groups) {
    parts <- strsplit(line, ":", fixed = TRUE)[[1L]]
    if (length(parts) < 3L) next
    rel <- paste(parts[-(1:2)], collapse = ":")
    controllers <- strsplit(parts[2L], ",", fixed = TRUE)[[1L]]
    dir <- if (parts[2L] == "") root
           else if ("memory" %in% controllers) file.path(root, "memory")
           else next
    repeat {
      paths <- c(paths, if (rel %in% c("", "/")) dir else file.path(dir, sub("^/", "", rel)))
      if (rel %in% c("", "/")) break
      rel <- dirname(rel)
    }
  }
  for (p in unique(c(paths, root, file.path(root, "memory")))) {
    v2 <- file.exists(file.path(p, "memory.max"))
    limit <- readLines0(file.path(p, if (v2) "memory.max" else "memory.limit_in_bytes"))
    limit <- if (length(limit)) suppressWarnings(as.numeric(limit[1L])) else NA
    # "max", or v1's page-rounded 2^63: no limit.
    if (is.na(limit) || limit >= 2^60) next
    usage <- readLines0(file.path(p, if (v2) "memory.current" else "memory.usage_in_bytes"))
    usage <- if (length(usage)) suppressWarnings(as.numeric(usage[1L])) else NA
    stat <- readLines0(file.path(p, "memory.stat"))
    cache <- number(stat, if (v2) "inactive_file" else "total_inactive_file")
    free <- limit - max(0, (if (is.na(usage)) 0 else usage) -
                          (if (is.na(cache)) 0 else cache))
    out <- min(out, free, na.rm = TRUE)
  }
  if (is.infinite(out)) NA_real_ else out
}

# Refuses, before anything is built or drawn, a fit whose peak (fitMemory())
# is more than the memory available (availableMemory()), with both figures;
# options(ostrabin.memoryCheck = FALSE) turns the check off, and so does a
# machine where neither figure can be read.
checkFitMemory <- function(need, available = availableMemory()) {
  if (!optionFlag("ostrabin.memoryCheck"))
    return(invisible())
  if (is.na(available) || need$peak <= available) return(invisible())
  part <- function(what, bytes)
    if (bytes > 0) sprintf("%s %s", what, formatBytes(bytes))
  parts <- c(part("chains' states and running sums", need$states),
             part("posterior summaries", need$posterior),
             part("kept draws", need$draws),
             part("summary() working space", need$summary),
             part("copies at the fit's scale", need$copy),
             part("local workers' rounds", need$workers))
  ostrabinError(sprintf(paste0(
    "this fit would need about %s of memory at its peak beside its data ",
    "(%s, already in memory), for %s; only %s is available. Keep fewer draws ",
    "(thin more, keep fewer blocks or units), fit with keepState = FALSE, ",
    "free memory, or set options(ostrabin.memoryCheck = FALSE) to fit anyway"),
    formatBytes(need$peak), formatBytes(need$data),
    paste(parts, collapse = ", "), formatBytes(available)),
    c("ostrabin_memory_error", "ostrabin_input_error"))
}

# A TRUE or FALSE option, options(<name>), `default` when unset.
optionFlag <- function(name, default = TRUE) {
  x <- getOption(name, default)
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    ostrabinError(sprintf("options(%s) must be TRUE or FALSE, not %s", name,
                          paste(format(x), collapse = " ")))
  x
}

# ---- Data from a long table or a matrix with a sample table ---------------

# Column names that read as a coordinate and a replicate ("k2_r1", "r1.k2",
# "time3_rep2"): each name the same text around exactly two numbers.  The
# coordinate is the number with K distinct values (with K = T, the one whose
# label is not a replicate's: "r", "rep", "replicate", "s", "subject",
# "sample").  ostrabinData() reads coordinate k from columns offsets[k] + 1 ..
# offsets[k] + T, so the names' coordinate must be the same within each of
# these blocks and differ between them; where it is not, the columns hold
# another layout (ordered by replicate, say) and the fit would be wrong.
checkColumnLayout <- function(columns, name, K, T, offsets) {
  parsed <- layoutFromNames(columns, K, T)
  if (is.null(parsed)) return(invisible(TRUE))
  blockOf <- rep(NA_integer_, K * T)
  for (k in seq_len(K)) blockOf[offsets[k] + seq_len(T)] <- k
  coordinate <- parsed$coordinate
  perBlock <- tapply(coordinate, blockOf, function(x) length(unique(x)))
  firstOf <- tapply(coordinate, blockOf, function(x) x[1L])
  if (all(perBlock == 1L) && !anyDuplicated(firstOf)) return(invisible(TRUE))
  shown <- paste(utils::head(columns, min(length(columns), 2L * T)),
                 collapse = ", ")
  ostrabinError(sprintf(paste0(
    "the column names of %s (%s, ...) read as coordinate %s and replicate %s, ",
    "but the coordinates are not in blocks of T = %d columns: ostrabinData() ",
    "reads coordinate k from columns offsets[k] + 1 .. offsets[k] + T ",
    "(by default all T replicates of coordinate 1, then of coordinate 2, ...). ",
    "Order the columns by coordinate, then replicate, build the data with ",
    "ostrabinDataLong() or ostrabinDataMatrix(), or, if the names mean ",
    "something else, drop them (colnames(Y) <- NULL)"),
    name, shown, dQuote(parsed$labels[1L], FALSE),
    dQuote(parsed$labels[2L], FALSE), T))
}

# The coordinate and replicate numbers of each column name (layout above),
# with the labels before them; NULL where the names do not read so.
layoutFromNames <- function(columns, K, T) {
  if (is.null(columns) || length(columns) != K * T || K < 2L || T < 2L ||
      anyNA(columns))
    return(NULL)
  template <- gsub("[0-9]+", "#", columns)
  if (length(unique(template)) != 1L ||
      lengths(regmatches(template[1L], gregexpr("#", template[1L]))) != 2L)
    return(NULL)
  numbers <- regmatches(columns, gregexpr("[0-9]+", columns))
  a <- as.numeric(vapply(numbers, `[`, "", 1L))
  b <- as.numeric(vapply(numbers, `[`, "", 2L))
  if (anyDuplicated(paste(a, b))) return(NULL)
  labels <- regmatches(template[1L], gregexpr("[[:alpha:]]*#", template[1L]))[[1L]]
  labels <- tolower(sub("#$", "", labels))
  counts <- c(length(unique(a)), length(unique(b)))
  if (!identical(sort(counts), sort(c(K, T)))) return(NULL)
  replicateLabel <- labels %in% c("r", "rep", "replicate", "s", "subject",
                                  "sample")
  first <- if (K != T) counts[1L] == K
           else if (sum(replicateLabel) == 1L) replicateLabel[2L]
           else return(NULL)
  if (first) list(coordinate = a, labels = labels)
  else list(coordinate = b, labels = labels[2:1])
}

# A column of a data frame named by `column` (an argument of the
# constructors, `argument` its name): present, without NA.
checkTableColumn <- function(x, column, argument, what) {
  if (!is.character(column) || length(column) != 1L || is.na(column))
    ostrabinError(sprintf("%s must be the name of a column of %s", argument,
                          what))
  if (!column %in% names(x))
    ostrabinError(sprintf("%s has no column %s (%s = %s); its columns: %s",
                          what, dQuote(column, FALSE), argument,
                          dQuote(column, FALSE),
                          paste(names(x), collapse = ", ")))
  v <- x[[column]]
  if (anyNA(v))
    ostrabinError(sprintf("column %s of %s contains NA (row %d)",
                          dQuote(column, FALSE), what, which(is.na(v))[1L]))
  v
}

# The two groups, group 0 (Y0) first: `groups` as given, or the two levels
# of a factor, or the two sorted values.
checkGroups <- function(values, groups) {
  present <- if (is.factor(values)) levels(droplevels(values))
             else sort(unique(as.character(values)))
  if (is.null(groups)) {
    if (length(present) != 2L)
      ostrabinError(sprintf(
        "the group column must hold two groups, not %d (%s)", length(present),
        paste(utils::head(present, 5L), collapse = ", ")))
    return(present)
  }
  groups <- as.character(groups)
  if (length(groups) != 2L || anyNA(groups) || groups[1L] == groups[2L])
    ostrabinError("groups must be two distinct values: group 0 (Y0), then group 1 (Y1)")
  other <- setdiff(present, groups)
  if (length(other))
    ostrabinError(sprintf("the group column holds %s, which is not in groups = c(%s)",
                          dQuote(other[1L], FALSE),
                          paste(dQuote(groups, FALSE), collapse = ", ")))
  missing <- setdiff(groups, present)
  if (length(missing))
    ostrabinError(sprintf("group %s has no samples", dQuote(missing[1L], FALSE)))
  groups
}

# The K coordinates, and each group's T replicates, as labels in the order
# of their factor levels, else sorted; both groups need the same T.
checkDesign <- function(group, replicate, coordinate, groups) {
  labelsOf <- function(x) if (is.factor(x)) levels(droplevels(x))
                          else as.character(sort(unique(x)))
  coordinates <- labelsOf(coordinate)
  replicates <- lapply(groups, function(g) labelsOf(replicate[group == g]))
  T <- lengths(replicates)
  list(groups = groups, coordinates = coordinates, replicates = replicates,
       K = length(coordinates), T0 = T[[1L]], T1 = T[[2L]])
}

# Where each cell (a unit's value of one replicate and coordinate in one
# group) goes: group index 1 or 2 and column (k - 1) T_g + r of its group's
# matrix (T_g its group's replicates).  Every combination of unit, group,
# replicate and coordinate must come exactly once.
checkCells <- function(unit, G, group, replicate, coordinate, design,
                       unitLabel) {
  gi <- match(as.character(group), design$groups)
  ki <- match(as.character(coordinate), design$coordinates)
  ri <- integer(length(gi))
  for (g in 1:2) {
    at <- gi == g
    ri[at] <- match(as.character(replicate[at]), design$replicates[[g]])
  }
  T <- c(design$T0, design$T1)
  K <- design$K
  column <- (ki - 1L) * T[gi] + ri
  # Cell keys: group 1's G K T0 cells, then group 2's G K T1.
  first <- c(0, G * K * T[1L])
  key <- first[gi] + (unit - 1) * (K * T[gi]) + column
  total <- G * K * sum(T)
  counts <- tabulate(key, total)
  describe <- function(k) {
    g <- if (k < first[2L]) 1L else 2L
    k <- k - first[g]
    u <- k %/% (K * T[g]) + 1
    col <- k %% (K * T[g]) + 1
    sprintf("unit %s, group %s, replicate %s, coordinate %s", unitLabel[u],
            dQuote(design$groups[g], FALSE),
            dQuote(design$replicates[[g]][(col - 1L) %% T[g] + 1L], FALSE),
            dQuote(design$coordinates[(col - 1L) %/% T[g] + 1L], FALSE))
  }
  twice <- which(counts > 1L)
  if (length(twice)) {
    ostrabinError(sprintf(
      "%d %s of unit, group, replicate and coordinate %s more than once, the first: %s",
      length(twice), if (length(twice) == 1L) "combination" else "combinations",
      if (length(twice) == 1L) "comes" else "come", describe(twice[1L] - 1)))
  }
  absent <- which(counts == 0L)
  if (length(absent)) {
    ostrabinError(sprintf(paste0(
      "%d of the %d combinations of unit, group, replicate and coordinate ",
      "%s missing (every unit needs every replicate of its group at every ",
      "coordinate), the first: %s"), length(absent), total,
      if (length(absent) == 1L) "is" else "are", describe(absent[1L] - 1)))
  }
  list(group = gi, column = column)
}

# The sample table of ostrabinDataMatrix(): a data frame of one row per
# column of the matrix, in the columns' order or with row names that are
# the column names.
checkSampleTable <- function(samples, columns, n) {
  if (!is.data.frame(samples))
    samples <- tryCatch(as.data.frame(samples), error = function(e)
      ostrabinError("samples must be a data frame (a table of the matrix's columns)"))
  if (nrow(samples) != n)
    ostrabinError(sprintf(
      "samples must have a row for each of the %d columns of the matrix, not %d rows",
      n, nrow(samples)))
  if (is.character(columns) && !identical(rownames(samples), columns) &&
      setequal(rownames(samples), columns))
    samples <- samples[match(columns, rownames(samples)), , drop = FALSE]
  samples
}

# The noise-scaled slab (slab = "noise") runs the effect variant with the
# joint score on all units in one process; it learns priorDf, priorScale,
# slabProb and the slab's scale, and keeps the draws of these only.
checkNoiseSlabArguments <- function(data, given, keep) {
  unsupported <- c("variant", "score", "units", "init", "SigmaAlpha",
                   "shardSize", "roundIter", "checkpoint")
  bad <- intersect(given, unsupported)
  if (length(bad))
    ostrabinError(sprintf(paste0(
      "slab = \"noise\" does not take %s: it fits the effect variant with ",
      "the joint score, with every effect's covariance scaled to its unit's ",
      "noise, on all units"), paste(bad, collapse = ", ")))
  keep <- as.character(keep)
  extra <- setdiff(keep, noiseSlabHyperBlocks)
  if (length(extra))
    ostrabinError(sprintf(paste0(
      "with slab = \"noise\" the kept draws are those of %s; keep = %s is ",
      "not one of them"), paste(noiseSlabHyperBlocks, collapse = ", "),
      dQuote(extra[1L], FALSE)))
  if (data$T0 + data$T1 < 3L)
    ostrabinError(paste0(
      "slab = \"noise\" needs at least 3 replicates in the two groups together: ",
      "with fewer, the posterior mean of a unit's covariance does not exist"))
  invisible()
}

# The hyperprior of the noise-scaled slab: a list with at most slabProb,
# the two shapes of its Beta prior, and spikeScale, 0 for the exact spike
# (the spike's scale is learned without it).  Returns the shapes, the
# spike's starting scale and whether it is learned.
checkNoiseSlabHyperprior <- function(hyperprior, slabWeight) {
  if (is.null(hyperprior)) hyperprior <- list()
  if (!is.list(hyperprior) || is.data.frame(hyperprior) ||
      length(setdiff(names(hyperprior), c("slabProb", "spikeScale"))) ||
      (length(hyperprior) && is.null(names(hyperprior))))
    ostrabinError(paste0(
      "with slab = \"noise\", hyperprior must be a list with at most the ",
      "elements slabProb and spikeScale"))
  spike <- hyperprior$spikeScale
  if (!is.null(spike) && !identical(spike, 0) && !identical(spike, 0L))
    ostrabinError(paste0(
      "hyperprior$spikeScale must be 0 (the exact spike) or absent (the ",
      "spike's scale learned)"))
  ab <- if (is.null(hyperprior$slabProb)) c(1, 1) else hyperprior$slabProb
  checkNumericType(ab, "hyperprior$slabProb")
  if (length(ab) != 2L || anyNA(ab) || !all(is.finite(ab)) || any(ab <= 0))
    ostrabinError("hyperprior$slabProb must be the two positive, finite shapes of a Beta prior")
  if (any(slabWeight != 1) && any(ab < 1))
    ostrabinError("with unequal slabWeight, the shapes of hyperprior$slabProb must be at least 1")
  list(slabProb = as.double(ab), spikeScale = 0, learnSpike = is.null(spike))
}
