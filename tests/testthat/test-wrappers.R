# The validated draws: what they return against the unchecked calls and
# against the model's full conditionals, their shapes, and the error for a
# draw that comes back non-finite.

wG <- 6L
wK <- 3L
wT <- 2L
# Reversed coordinate blocks, so that a caller ignoring the offsets reads
# the wrong columns.
wOffsets <- c(4L, 2L, 0L)
set.seed(20)
wY0 <- matrix(rnorm(wG * wK * wT), wG)
wY1 <- matrix(rnorm(wG * wK * wT), wG)
wY1[1:3, ] <- wY1[1:3, ] + 4  # three units with a clear effect
wLambda <- c(1, 2, 0.5, 1.5, 1, 3)
wData <- ostrabinData(wY0, wY1, wK, offsets = wOffsets, lambda = wLambda)
wBeta <- matrix(rnorm(wG * wK, 0, 0.3), wG)
wAlpha <- matrix(rnorm(wG * wK, 0, 0.3), wG)
wShift <- matrix(rnorm(wG * wK, 0, 0.5), wG)
wS <- array(0, c(wK, wK, wG))
for (g in seq_len(wG)) {
  A <- matrix(rnorm(wK * wK), wK)
  wS[, , g] <- crossprod(A) / wK + diag(wK)
}
wSigmaAlpha <- matrix(0.4, wK, wK) + diag(2, wK)
wPriorScale <- diag(c(1, 2, 0.5))
wPriorDf <- 4.7
wWeight <- c(1, 2, 0.5, 1, 3, 1)
wProb <- 0.3
wStack <- Ostrabin:::covarianceStack(wS)

# replicate t (1-based) of unit g as a K-vector
wRep <- function(Y, g, t) Y[g, wOffsets + t]

currentSeed <- function() get(".Random.seed", envir = globalenv())

test_that("each wrapper returns exactly what the unchecked call returns from the same seed", {
  pairs <- list(
    alfa0 = list(quote(drawAlfa0(wData, wBeta, wAlpha, wS)),
                 quote(Ostrabin:::rawAlfa0(wData, wBeta, wAlpha, wStack))),
    beta = list(quote(drawBeta(wData, wAlpha, wS)),
                quote(Ostrabin:::rawBeta(wData, wAlpha, wStack))),
    S = list(quote(drawS(wData, wBeta, wAlpha, wPriorScale, wPriorDf)),
             quote(Ostrabin:::covarianceArray(
               Ostrabin:::rawS(wData, wBeta, wAlpha, wPriorScale, wPriorDf),
               wG, wK))),
    alpha = list(quote(drawAlpha(wData, wBeta, wS, wSigmaAlpha, wWeight, wProb)),
                 quote(Ostrabin:::rawAlpha(wData, wBeta, wStack, wSigmaAlpha,
                                           wWeight, wProb))),
    alphaShift = list(
      quote(drawAlphaShift(wData, wBeta, wShift, wS, wSigmaAlpha, wWeight, wProb)),
      quote(Ostrabin:::rawAlpha(wData, wBeta, wStack, wSigmaAlpha, wWeight,
                                wProb, shift = wShift))))
  inputs <- list(wData, wBeta, wAlpha, wShift, wS, wSigmaAlpha, wPriorScale,
                 wPriorDf, wWeight, wProb)
  snapshot <- unserialize(serialize(inputs, NULL))
  for (name in names(pairs)) {
    set.seed(101)
    checked <- eval(pairs[[name]][[1]])
    afterChecked <- currentSeed()
    set.seed(101)
    raw <- eval(pairs[[name]][[2]])
    expect_identical(checked, raw, label = name)
    expect_identical(afterChecked, currentSeed(), label = name)
    expect_false(identical(afterChecked, {set.seed(101); currentSeed()}),
                 label = name)
  }
  expect_identical(list(wData, wBeta, wAlpha, wShift, wS, wSigmaAlpha,
                        wPriorScale, wPriorDf, wWeight, wProb), snapshot)
})

test_that("integer storage, dimnames and the default slab weights do not change the draws", {
  named <- wAlpha
  dimnames(named) <- list(letters[1:wG], c("x", "y", "z"))
  Sint <- array(as.integer(round(10 * wS)), dim(wS))
  storage.mode(Sint) <- "integer"
  dimnames(Sint) <- list(NULL, NULL, LETTERS[1:wG])
  set.seed(7)
  a <- drawBeta(wData, named, Sint)
  set.seed(7)
  b <- drawBeta(wData, wAlpha, array(as.double(Sint), dim(wS)))
  expect_identical(a, b)
  expect_null(dimnames(a))

  set.seed(8)
  a <- drawAlpha(wData, wBeta, wS, wSigmaAlpha, slabProb = wProb)
  set.seed(8)
  b <- drawAlpha(wData, wBeta, wS, wSigmaAlpha, rep(1, wG), wProb)
  expect_identical(a, b)
})

test_that("the shifted alpha draw is the plain one with the shift added to beta", {
  set.seed(9)
  a <- drawAlphaShift(wData, wBeta, wShift, wS, wSigmaAlpha, wWeight, wProb)
  set.seed(9)
  b <- drawAlpha(wData, wBeta + wShift, wS, wSigmaAlpha, wWeight, wProb)
  expect_identical(a, b)
  set.seed(9)
  z <- drawAlphaShift(wData, wBeta, 0 * wShift, wS, wSigmaAlpha, wWeight, wProb)
  set.seed(9)
  expect_identical(z, drawAlpha(wData, wBeta, wS, wSigmaAlpha, wWeight, wProb))
})

test_that("results have the documented shapes and storage", {
  set.seed(10)
  a0 <- drawAlfa0(wData, wBeta, wAlpha, wS)
  expect_true(is.double(a0) && is.null(dim(a0)) && length(a0) == wG)
  b <- drawBeta(wData, wAlpha, wS)
  expect_identical(dim(b), c(wG, wK))
  expect_true(is.double(b))
  S <- drawS(wData, wBeta, wAlpha, wPriorScale, wPriorDf)
  expect_identical(dim(S), c(wK, wK, wG))
  # symmetric up to the rounding of an LU inverse, positive definite
  expect_equal(S, aperm(S, c(2L, 1L, 3L)), tolerance = 1e-12)
  expect_identical(Ostrabin:::checkCovarianceArray(S, wData), S)
  expect_identical(Ostrabin:::covarianceArray(Ostrabin:::covarianceStack(S),
                                              wG, wK), S)
  al <- drawAlpha(wData, wBeta, wS, wSigmaAlpha, wWeight, wProb)
  expect_identical(dim(al), c(wG, wK))
  zeroRows <- rowSums(al == 0)
  expect_true(all(zeroRows %in% c(0, wK)))
})

# Closed forms of the full conditionals, drawn from a replay of the random
# stream: the order of variates is one normal per unit (alfa0), K normals
# per unit (beta), K chi-squares then K(K-1)/2 normals per unit (S), one
# uniform and, for a slab unit, K normals (alpha).

logDensityRef <- function(r, V) {
  -0.5 * (as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)) +
            length(r) * log(2 * pi))
}

test_that("drawAlfa0 draws from the normal full conditional of the shift", {
  set.seed(31)
  z <- rnorm(wG)
  expected <- vapply(seq_len(wG), function(g) {
    P <- wLambda[g] * solve(wS[, , g])
    r <- sapply(seq_len(wT), function(t)
      wRep(wY1, g, t) - (wBeta[g, ] + wAlpha[g, ]))
    prec <- wT * sum(P)
    sum(P %*% r) / prec + z[g] / sqrt(prec)
  }, 0)
  set.seed(31)
  expect_equal(drawAlfa0(wData, wBeta, wAlpha, wS), expected, tolerance = 1e-10)
})

test_that("drawBeta draws from the normal full conditional of beta", {
  set.seed(32)
  expected <- t(vapply(seq_len(wG), function(g) {
    s <- 0
    for (t in seq_len(wT)) s <- s + wRep(wY0, g, t) + wRep(wY1, g, t) - wAlpha[g, ]
    C <- wS[, , g] / (2 * wT * wLambda[g])
    drop(s / (2 * wT) + t(chol(C)) %*% rnorm(wK))
  }, numeric(wK)))
  set.seed(32)
  expect_equal(drawBeta(wData, wAlpha, wS), expected, tolerance = 1e-10)
})

test_that("drawS draws the inverse of a Bartlett Wishart draw with scale H^-1", {
  df <- trunc(wPriorDf + 2 * wT)
  set.seed(33)
  expected <- array(0, c(wK, wK, wG))
  for (g in seq_len(wG)) {
    Q <- 0
    for (t in seq_len(wT)) {
      r0 <- wRep(wY0, g, t) - wBeta[g, ]
      r1 <- wRep(wY1, g, t) - wBeta[g, ] - wAlpha[g, ]
      Q <- Q + tcrossprod(r0) + tcrossprod(r1)
    }
    H <- wLambda[g] * Q + wPriorScale
    chi <- vapply(seq_len(wK) - 1L, function(i) rchisq(1, df - i), 0)
    B <- diag(sqrt(chi))
    for (j in 2:wK) B[seq_len(j - 1L), j] <- rnorm(j - 1L)
    L <- t(chol(solve(H)))
    expected[, , g] <- solve(L %*% crossprod(B) %*% t(L))
  }
  set.seed(33)
  expect_equal(drawS(wData, wBeta, wAlpha, wPriorScale, wPriorDf), expected,
               tolerance = 1e-9)
})

test_that("drawAlpha and drawAlphaShift choose spike or slab by the posterior odds and draw the slab posterior", {
  slabRef <- function(known) {
    out <- matrix(0, wG, wK)
    slab <- logical(wG)
    for (g in seq_len(wG)) {
      V0 <- wS[, , g] / wLambda[g]
      V1 <- V0 + wSigmaAlpha
      rs <- sapply(seq_len(wT), function(t) wRep(wY1, g, t) - known[g, ])
      L1 <- sum(apply(rs, 2, logDensityRef, V = V1))
      L0 <- sum(apply(rs, 2, logDensityRef, V = V0))
      p <- wProb * wWeight[g]
      z <- L1 - L0 + log(p / (1 - p))
      q <- if (z > 500) 1 else if (z < -500) 0 else plogis(z)
      Sinv <- solve(wS[, , g])
      C <- solve(solve(wSigmaAlpha) + wT * wLambda[g] * Sinv)
      mu <- wLambda[g] * C %*% Sinv %*% rowSums(rs)
      slab[g] <- q > runif(1)
      if (slab[g]) out[g, ] <- mu + t(chol(C)) %*% rnorm(wK)
    }
    list(alpha = out, slab = slab)
  }
  for (shifted in c(FALSE, TRUE)) {
    known <- if (shifted) wBeta + wShift else wBeta
    set.seed(34)
    ref <- slabRef(known)
    # the fixture's strong effects in units 1-3 and none elsewhere make both
    # outcomes occur
    expect_true(any(ref$slab) && any(!ref$slab))
    set.seed(34)
    got <- if (shifted) drawAlphaShift(wData, wBeta, wShift, wS, wSigmaAlpha,
                                       wWeight, wProb)
           else drawAlpha(wData, wBeta, wS, wSigmaAlpha, wWeight, wProb)
    expect_identical(got[!ref$slab, ], ref$alpha[!ref$slab, ])
    expect_equal(got, ref$alpha, tolerance = 1e-10)
  }
})

test_that("a draw that overflows double precision is an error naming the routine and the unit", {
  # Valid inputs -- finite positive lambda, symmetric positive definite S --
  # whose scales multiply beyond the double range in unit 2.
  tinyS <- wS
  tinyS[, , 2] <- 1e-10 * diag(wK)
  hugeS <- wS
  hugeS[, , 2] <- 1e300 * diag(wK)
  lam300 <- wLambda
  lam300[2] <- 1e300
  lam308 <- wLambda
  lam308[2] <- 1e308
  d300 <- ostrabinData(wY0, wY1, wK, wOffsets, lam300)
  d308 <- ostrabinData(wY0, wY1, wK, wOffsets, lam308)
  provoked <- list(
    conditionalNPAlfa0 = quote(drawAlfa0(d300, wBeta, wAlpha, tinyS)),
    conditionalBeta = quote(drawBeta(d300, wAlpha, tinyS)),
    conditionalSg = quote(drawS(d308, wBeta, wAlpha, wPriorScale, wPriorDf)),
    conditionalALLAlfa = quote(drawAlpha(d308, wBeta, hugeS, wSigmaAlpha,
                                         rep(0.999999 / wProb, wG), wProb)),
    conditionalNPAlfa = quote(drawAlphaShift(d308, wBeta, wShift, hugeS,
                                             wSigmaAlpha,
                                             rep(0.999999 / wProb, wG), wProb)))
  for (routine in names(provoked)) {
    set.seed(12)
    expect_error(eval(provoked[[routine]]),
                 paste0("^", routine, " returned non-finite draws \\(unit 2\\)"),
                 class = "ostrabin_draw_error", label = routine)
  }
})
