# The scale of the data.  The model is equivariant under Y0, Y1 -> c Y0, c Y1:
# the effects (alpha, beta, alfa0) scale by c, the covariances (S_g,
# SigmaAlpha, priorScale) by c^2, and the inclusion probabilities do not
# change.  Multiplying by a power of two is exact in floating point unless the
# product overflows or underflows, so data too small or too large for the
# compiled routines' arithmetic are fitted at a power-of-two scale, and the
# fit is scaled back exactly.
#
#   dataExponent(data)       e with max |Y| * 2^-e in [1, 2); 0 when all Y are 0
#   fitExponent(data)        the exponent a fit works at: 0 within the safe
#                            band, dataExponent(data) outside it; refuses data
#                            that no common power of two brings into range
#   timesPowerOfTwo(x, e)    x * 2^e, exact barring overflow and underflow
#   scaleInputs(e, data, priorScale, SigmaAlpha, init, hyperprior)
#                            the data and every input given in the data's
#                            units, at the fit's scale
#   scaleSummaries(posterior, e), scaleDraws(draws, e), scaleSettings(settings, e)
#                            a fit's parts back in the data's units
#
# Contract.  ostrabin() calls fitExponent() on the checked data, then
# scaleInputs() with that exponent before anything is derived from the data
# or the inputs are checked (what is not numeric is passed on untouched, for
# the checks to refuse); its results replace the data and the inputs, and the
# exponent goes into the run's configuration as cfg$scaleExponent.  The chains
# run at that scale, and their final states stay in it.  assembleFit() hands
# the posterior summaries, each chain's named list of kept draws and the
# settings to the three scale-back functions and records the exponent in the
# fit as fit$scaleExponent.  With exponent 0 every function returns its input
# as it is: ordinary data are fitted without a copy and keep their exact bits.

# The compiled arithmetic of a unit whose replicates spread by s stays within
# s^-2 .. s^2 times counts and weights (2T replicates in a sum of squares,
# lambda_g, the degrees of freedom): log-determinants are sums of the logs of
# a scaled QR factor's diagonal, so K never compounds the scale as s^(2K)
# would.  With max |Y| = 2^e and a spread no finer than the double precision
# of the largest value, s is within 2^(e - 53) .. 2^(e + 1); data with |e| <=
# 256 leave every such quantity more than 2^400 away from overflow and from
# the subnormal range.
scaleBand <- 256L

timesPowerOfTwo <- function(x, e) {
  # Steps of at most 2^1000, all of one sign: powers of two beyond 2^1023 are
  # not finite, and the running product moves monotonically towards the
  # result, so that no step overflows or underflows where the result would
  # not.
  while (e != 0) {
    step <- max(-1000, min(1000, e))
    x <- x * 2^step
    e <- e - step
  }
  x
}

dataExponent <- function(data) {
  top <- max(abs(c(min(data$Y0), max(data$Y0), min(data$Y1), max(data$Y1))))
  if (top == 0) return(0L)
  e <- floor(log2(top))
  m <- timesPowerOfTwo(top, -e)
  # log2() may round across a power of two.
  if (m >= 2) e <- e + 1 else if (m < 1) e <- e - 1
  as.integer(e)
}

# Once the largest |value| is brought to [1, 2), every nonzero value must
# still be a normal double; otherwise the data span more than the range of
# double precision and no common scale holds them all.
fitExponent <- function(data) {
  e <- dataExponent(data)
  smallest <- timesPowerOfTwo(.Machine$double.xmin, e)
  lost <- integer()
  for (Y in list(data$Y0, data$Y1))
    for (j in seq_len(ncol(Y))) {
      y <- abs(Y[, j])
      lost <- c(lost, which(y > 0 & y < smallest))
      collectTemporaries(data, columnBytes(data, 3))
    }
  if (length(lost))
    ostrabinError(sprintf(paste0(
      "Y0 and Y1 span more orders of magnitude than double precision holds: ",
      "their largest |value| is %s, and their nonzero values below %s (%s) ",
      "fall out of the range of double precision on any scale that keeps ",
      "it finite; fit units on such different scales separately"),
      format(max(abs(range(data$Y0, data$Y1)))), format(smallest),
      unitList(lost)))
  if (abs(e) <= scaleBand) 0L else e
}

# x times 2^k when x is numeric; anything else is left for the checks.  A
# finite nonzero entry that overflows or leaves the normal range on the way
# is refused: the input and the data cannot be expressed on one scale.
scaledInput <- function(x, name, k, e) {
  if (!is.numeric(x)) return(x)
  y <- timesPowerOfTwo(x, k)
  kept <- !is.finite(x) | x == 0 | (is.finite(y) & abs(y) >= .Machine$double.xmin)
  if (!all(kept))
    ostrabinError(sprintf(paste0(
      "%s cannot be expressed on the scale of the data: the fit works on the ",
      "data times 2^%d (their largest |value| is about 2^%d), where %s times ",
      "2^%d %s double precision"), name, -e, e, name, k,
      if (any(!is.finite(y) & is.finite(x))) "overflows" else "underflows"))
  y
}

scaledChainInit <- function(init, name, e) {
  if (!is.list(init) || is.data.frame(init)) return(init)
  powers <- c(alpha = 1L, alfa0 = 1L, S = 2L)
  for (part in intersect(names(powers), names(init)))
    if (!is.null(init[[part]]))
      init[[part]] <- scaledInput(init[[part]], paste0(name, "$", part),
                                  -powers[[part]] * e, e)
  init
}

scaleInputs <- function(e, data, priorScale, SigmaAlpha, init, hyperprior) {
  if (e != 0) {
    data$Y0 <- timesPowerOfTwo(data$Y0, -e)
    data$Y1 <- timesPowerOfTwo(data$Y1, -e)
    priorScale <- scaledInput(priorScale, "priorScale", -2L * e, e)
    SigmaAlpha <- scaledInput(SigmaAlpha, "SigmaAlpha", -2L * e, e)
    init <- if (isPerChain(init))
      lapply(seq_along(init), function(c)
        scaledChainInit(init[[c]], sprintf("init[[%d]]", c), e))
    else scaledChainInit(init, "init", e)
    if (is.list(hyperprior) && !is.data.frame(hyperprior) &&
        !is.null(hyperprior[["SigmaAlphaScale"]]))
      hyperprior[["SigmaAlphaScale"]] <- scaledInput(
        hyperprior[["SigmaAlphaScale"]], "hyperprior$SigmaAlphaScale",
        -2L * e, e)
  }
  list(data = data, priorScale = priorScale, SigmaAlpha = SigmaAlpha,
       init = init, hyperprior = hyperprior)
}

# ---- Back to the data's units ----------------------------------------------

# The power of c by which each named part of a fit scales; parts not named
# (inclusion, slabProb, their sds, n, counts and weights) do not scale.
scalePowers <- c(alpha = 1L, alphaSd = 1L, beta = 1L, betaSd = 1L,
                 alfa0 = 1L, alfa0Sd = 1L, effectNorm = 1L,
                 S = 2L, SigmaAlpha = 2L, priorScale = 2L,
                 SigmaAlphaScale = 2L)

scaleParts <- function(x, e) {
  for (part in intersect(names(scalePowers), names(x)))
    if (!is.null(x[[part]]))
      x[[part]] <- timesPowerOfTwo(x[[part]], scalePowers[[part]] * e)
  x
}

# The posterior summaries in the data's units.  Where the data's scale is so
# extreme that a part (the covariances first: they scale by c^2) cannot be
# written in the data's units, its entries become Inf or lose precision, and a
# warning says which; the kept draws and the settings then lose alike.
scaleSummaries <- function(posterior, e) {
  if (e == 0) return(posterior)
  out <- scaleParts(posterior, e)
  lost <- Filter(function(part) {
    x <- posterior[[part]]
    y <- out[[part]]
    any(is.finite(x) & x != 0 & !(is.finite(y) & abs(y) >= .Machine$double.xmin))
  }, intersect(names(scalePowers), names(out)))
  if (length(lost))
    warning(structure(
      class = c("ostrabin_scale_warning", "warning", "condition"),
      list(message = sprintf(paste0(
        "the data's largest |value| is about 2^%d: in their units %s %s ",
        "beyond the range of double precision and %s reported as Inf, 0 or ",
        "with fewer digits (so are their kept draws and settings); the fit ",
        "ran at 2^%d times the data (fit$scaleExponent = %d) and the ",
        "inclusion probabilities are unaffected"), e,
        paste(lost, collapse = ", "), if (length(lost) == 1L) "lies" else "lie",
        if (length(lost) == 1L) "is" else "are", -e, e), call = NULL)))
  out
}

# Kept draws: a named list of iterations x values matrices, one per block.
scaleDraws <- function(draws, e) {
  if (e == 0) return(draws)
  scaleParts(draws, e)
}

scaleSettings <- function(settings, e) {
  if (e == 0) return(settings)
  settings <- scaleParts(settings, e)
  settings$hyperprior <- scaleParts(settings$hyperprior, e)
  settings
}
