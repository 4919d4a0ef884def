# Every refused input: the error names the argument (and the unit at fault),
# is raised before anything is drawn from the random stream, and leaves the
# inputs as they were.

vG <- 3L
vK <- 2L
vT <- 2L
vY0 <- matrix(c(0.5, -1.2, 0.3, 1.1, 0.4, -0.7, 2.0, 0.1, -0.3, 0.9, 1.4, -2.2),
              vG, vK * vT)
vY1 <- vY0 + 0.25
vData <- ostrabinData(vY0, vY1, vK, offsets = c(2L, 0L),
                      lambda = c(1, 2, 0.5))
vMat <- matrix(c(0.1, -0.2, 0.3, 0.0, 0.5, -0.4), vG, vK)
vSpd <- matrix(c(2, 0.5, 0.5, 1), vK, vK)
vS <- array(c(vSpd, 1.5 * vSpd, diag(vK)), c(vK, vK, vG))

base <- list(
  ostrabinData = list(Y0 = vY0, Y1 = vY1, K = vK),
  drawAlfa0 = list(data = vData, beta = vMat, alpha = vMat, S = vS),
  drawBeta = list(data = vData, alpha = vMat, S = vS),
  drawS = list(data = vData, beta = vMat, alpha = vMat, priorScale = vSpd,
               priorDf = 3),
  drawAlpha = list(data = vData, beta = vMat, S = vS, SigmaAlpha = vSpd,
                   slabWeight = c(1, 0.5, 2), slabProb = 0.2),
  drawAlphaShift = list(data = vData, beta = vMat, shift = vMat, S = vS,
                        SigmaAlpha = vSpd, slabWeight = c(1, 0.5, 2),
                        slabProb = 0.2),
  simulateOstrabin = list(G = 20, K = 3, T = 2),
  checkSizes = list(G = 1, K = 1, T = 1)
)

# A case: the function, the arguments that replace its base arguments, and
# the regular expression its error must match.
case <- function(f, msg, ...) list(f = f, msg = msg, over = list(...))

with1 <- function(x, i, value) { x[i] <- value; x }
sliceWith <- function(g, M) { S <- vS; S[, , g] <- M; S }
damaged <- function(field, value) { d <- vData; d[[field]] <- value; d }

# An object whose dim() claims far more entries than exist: the size check
# must refuse it from the dimensions alone, before converting anything.
registerS3method("dim", "ostrabinHugeDims", function(x) c(1e9, 12))
huge <- structure(0, class = "ostrabinHugeDims")

cases <- list(
  # data matrices
  case("ostrabinData", "Y0 must be a numeric matrix .*not a vector of length 12",
       Y0 = as.vector(vY0)),
  case("ostrabinData", "Y0 must be a numeric matrix .*3 dimensions",
       Y0 = array(0, c(3, 4, 1))),
  case("ostrabinData", "ncol\\(Y1\\) = 5 is not a multiple of K = 2",
       Y1 = cbind(vY1, 0)),
  case("ostrabinData", "Y1 must have the rows of Y0 \\(3 units\\), not 2",
       Y1 = vY1[1:2, ]),
  case("ostrabinData", "with T0 = 2 replicates in Y0 and T1 = 3 in Y1 .* list of two",
       Y1 = cbind(vY1, 0, 0), offsets = c(2, 0)),
  case("ostrabinData", "offsets\\[\\[2\\]\\]\\[2\\] = 4 is out of range",
       Y1 = cbind(vY1, 0, 0), offsets = list(c(2, 0), c(0, 4))),
  case("ostrabinData", "ncol\\(Y0\\) = 3 is not a multiple of K = 2",
       Y0 = vY0[, 1:3], Y1 = vY1[, 1:3]),
  case("ostrabinData", "Y0 has 1 columns, fewer than K = 2: T < 1",
       Y0 = vY0[, 1, drop = FALSE], Y1 = vY1[, 1, drop = FALSE]),
  case("ostrabinData", "at least one row", Y0 = vY0[0, ], Y1 = vY1[0, ]),
  case("ostrabinData", "Y0 contains NA \\(unit 2\\)", Y0 = with1(vY0, 5, NA)),
  case("ostrabinData", "Y1 contains NaN \\(unit 3\\)", Y1 = with1(vY1, 6, NaN)),
  case("ostrabinData", "Y0 contains an infinite value \\(units 1, 3\\)",
       Y0 = with1(vY0, c(1, 12), -Inf)),
  case("ostrabinData", "Y0 must be numeric, not character",
       Y0 = matrix(as.character(vY0), vG)),
  case("ostrabinData", "Y1 must be numeric, not logical",
       Y1 = matrix(TRUE, vG, 4)),
  case("ostrabinData", "Y0 must be numeric, not complex",
       Y0 = matrix(complex(real = vY0), vG)),
  case("ostrabinData", "Y0 must be a numeric matrix .*not a list",
       Y0 = as.list(vY0)),
  case("ostrabinData", "Y0 must be a numeric matrix .*not a factor",
       Y0 = factor(vY0)),
  case("ostrabinData", "Y1 is a data frame with non-numeric column b",
       Y1 = data.frame(a = 1:3, b = letters[1:3], c = 1, d = 2)),
  case("ostrabinData", "different row names",
       Y0 = `rownames<-`(vY0, c("a", "b", "c")),
       Y1 = `rownames<-`(vY1, c("a", "c", "b"))),
  case("ostrabinData", "dimensions too large: G\\*K\\*T = 12,000,000,000",
       Y0 = huge, Y1 = huge, K = 4),
  # K
  case("ostrabinData", "K must be at least 1, not 0", K = 0),
  case("ostrabinData", "K must be a whole number, not 1.5", K = 1.5),
  case("ostrabinData", "K must be a whole number, not NA", K = NA_real_),
  case("ostrabinData", "K must be a single whole number, not an object of length 2",
       K = c(2, 2)),
  case("ostrabinData", "K must be a single whole number, not character", K = "2"),
  case("ostrabinData", "K must be a single whole number, not logical", K = TRUE),
  # offsets
  case("ostrabinData", "offsets must have length K = 2, not 3", offsets = c(0, 2, 1)),
  case("ostrabinData", "offsets must be whole numbers: offsets\\[2\\] = 0.5",
       offsets = c(2, 0.5)),
  case("ostrabinData", "offsets must not be negative: offsets\\[1\\] = -1",
       offsets = c(-1, 2)),
  case("ostrabinData", "offsets\\[2\\] = 3 is out of range.*0 \\.\\. K\\*T - 1 = 3",
       offsets = c(0, 3)),
  case("ostrabinData", "offsets contains NA", offsets = c(0, NA)),
  case("ostrabinData", "unit names .* must be unique: \"b\" appears on rows 2, 3",
       Y0 = `rownames<-`(vY0, c("a", "b", "b")),
       Y1 = `rownames<-`(vY1, c("a", "b", "b"))),
  case("ostrabinData", "unit names .* must not be NA or empty: row 2 is NA",
       Y0 = `rownames<-`(vY0, c("a", NA, "c"))),
  case("ostrabinData", "unit names .* must not be NA or empty: row 3 is \"\"",
       Y1 = `rownames<-`(vY1, c("a", "b", ""))),
  # Overlapping replicate columns: the same start, or starts closer than T.
  case("ostrabinData", "offsets\\[1\\] = 0 and offsets\\[2\\] = 0 overlap",
       offsets = c(0, 0)),
  case("ostrabinData", "offsets\\[2\\] = 0 and offsets\\[1\\] = 1 overlap: with T = 2",
       offsets = c(1, 0)),
  case("ostrabinData", "offsets contains an infinite value", offsets = c(0, Inf)),
  case("ostrabinData", "offsets must be numeric, not character", offsets = c("0", "2")),
  # lambda
  case("ostrabinData", "lambda must have length G = 3, not 2", lambda = c(1, 1)),
  case("ostrabinData", "lambda must be positive \\(unit 2\\)", lambda = c(1, 0, 1)),
  case("ostrabinData", "lambda must be positive \\(units 1, 3\\)",
       lambda = c(-1, 1, -2)),
  case("ostrabinData", "lambda contains an infinite value \\(unit 3\\)",
       lambda = c(1, 1, Inf)),
  case("ostrabinData", "lambda contains NaN \\(unit 1\\)", lambda = c(NaN, 1, 1)),
  case("ostrabinData", "lambda must be numeric, not logical",
       lambda = c(TRUE, TRUE, TRUE)),
  case("ostrabinData", "lambda must be numeric, not a list", lambda = list(1, 1, 1)),
  # the routines divide by lambda
  case("ostrabinData", "lambda must have a finite reciprocal 1 / lambda \\(unit 2: ",
       lambda = c(1, 1e-320, 1)),

  # the size limit of the compiled routines, from dimensions alone
  case("checkSizes", "G\\*K\\*T = 12,000,000,000 exceeds .Machine\\$integer.max",
       G = 1e9, K = 4, T = 3),
  case("checkSizes", "G\\*K\\*K = 10,000,000,000 exceeds", G = 1e8, K = 10, T = 2),
  case("checkSizes", "G = 3,000,000,000 exceeds", G = 3e9),
  case("checkSizes", "T = 3,000,000,000 exceeds", T = 3e9),
  case("simulateOstrabin", "dimensions too large: G\\*K\\*T", G = 2e8, K = 4, T = 3),

  # the data argument of the draws
  case("drawBeta", "data must be an \"ostrabin_data\" object.*not a plain list",
       data = unclass(vData)),
  case("drawAlfa0", "data must be an \"ostrabin_data\" object.*not a data frame",
       data = as.data.frame(vY0)),
  case("drawS", "data\\$G = 4 disagrees with the data matrices",
       data = damaged("G", 4L)),
  case("drawBeta", "data\\$offsets must have storage mode integer",
       data = damaged("offsets", c(2, 0))),
  case("drawBeta", "lambda must be positive \\(unit 1\\)",
       data = damaged("lambda", c(-1, 1, 1))),
  case("drawAlpha", "data lacks element Y1", data = damaged("Y1", NULL)),

  # G x K matrices
  case("drawBeta", "alpha must be a G x K = 3 x 2 matrix, not 3 x 3",
       alpha = cbind(vMat, 0)),
  case("drawBeta", "alpha must be a G x K = 3 x 2 matrix, not 2 x 3",
       alpha = t(vMat)),
  case("drawAlfa0", "beta must be a G x K = 3 x 2 matrix, not a vector of length 6",
       beta = as.vector(vMat)),
  case("drawS", "alpha must be a numeric G x K matrix, not a data frame",
       alpha = as.data.frame(vMat)),
  case("drawAlfa0", "alpha must be numeric, not character",
       alpha = matrix(as.character(vMat), vG)),
  case("drawBeta", "alpha must be numeric, not complex",
       alpha = matrix(complex(real = vMat), vG)),
  case("drawAlpha", "beta must be numeric, not logical", beta = vMat > 0),
  case("drawS", "beta must be numeric, not a list", beta = list(vMat)),
  case("drawBeta", "alpha contains NA \\(unit 2\\)", alpha = with1(vMat, 5, NA)),
  case("drawAlfa0", "beta contains NaN \\(unit 3\\)", beta = with1(vMat, 3, NaN)),
  case("drawS", "beta contains an infinite value \\(unit 1\\)",
       beta = with1(vMat, 4, Inf)),
  case("drawAlphaShift", "shift must be a G x K = 3 x 2 matrix, not 3 x 1",
       shift = vMat[, 1, drop = FALSE]),
  case("drawAlphaShift", "shift contains NA \\(unit 1\\)", shift = with1(vMat, 1, NA)),

  # covariance arrays
  case("drawBeta", "S must be a K x K x G = 2 x 2 x 3 array, not 2 x 2",
       S = vSpd),
  case("drawAlfa0", "S must be a K x K x G = 2 x 2 x 3 array, not 2 x 2 x 2",
       S = vS[, , 1:2]),
  case("drawAlpha", "S must be numeric, not a list", S = list(vSpd, vSpd, vSpd)),
  case("drawBeta", "S contains NA \\(unit 2\\)", S = with1(vS, 6, NA)),
  case("drawAlphaShift", "S contains an infinite value \\(unit 3\\)",
       S = with1(vS, 12, Inf)),
  case("drawBeta", "S is not symmetric \\(unit 2\\)",
       S = sliceWith(2, matrix(c(2, 0.5, 0.6, 1), 2))),
  case("drawAlfa0", "S is not positive definite \\(unit 3\\)",
       S = sliceWith(3, matrix(c(1, 2, 2, 1), 2))),
  case("drawAlpha", "S is not positive definite \\(unit 1\\)",
       S = sliceWith(1, matrix(c(1, 1, 1, 1), 2))),
  case("drawBeta", "S is not positive definite \\(unit 2\\)",
       S = sliceWith(2, -diag(2))),

  # single covariance matrices
  case("drawAlpha", "SigmaAlpha is not symmetric",
       SigmaAlpha = matrix(c(1, 0, 0.1, 1), 2)),
  case("drawAlphaShift", "SigmaAlpha is not positive definite",
       SigmaAlpha = diag(c(1, 0))),
  case("drawAlpha", "SigmaAlpha must be a K x K = 2 x 2 matrix, not 3 x 3",
       SigmaAlpha = diag(3)),
  case("drawAlpha", "SigmaAlpha must be numeric, not complex",
       SigmaAlpha = diag(2) + 0i),
  case("drawAlpha", "SigmaAlpha contains NaN", SigmaAlpha = with1(vSpd, 4, NaN)),
  case("drawS", "priorScale is not positive definite",
       priorScale = matrix(c(1, 3, 3, 1), 2)),
  case("drawS", "priorScale contains NA", priorScale = with1(vSpd, 2, NA)),
  case("drawS", "priorScale must be a numeric K x K matrix, not a data frame",
       priorScale = as.data.frame(vSpd)),

  # degrees of freedom
  case("drawS", "trunc\\(priorDf \\+ 2T\\) = 1 fall below K = 2", priorDf = -2.5),
  case("drawS", "priorDf is too large.*do not fit an integer", priorDf = 2^31),
  case("drawS", "priorDf contains NA", priorDf = NA_real_),
  case("drawS", "priorDf contains an infinite value", priorDf = Inf),
  case("drawS", "priorDf must be a single number, not of length 2", priorDf = c(3, 4)),
  case("drawS", "priorDf must be numeric, not character", priorDf = "3"),

  # prior slab probabilities
  case("drawAlpha", "must lie in \\(0, 1\\) \\(units 1, 2, 3: 0\\)", slabProb = 0),
  case("drawAlpha", "must lie in \\(0, 1\\) \\(unit 3: 1\\)", slabProb = 0.5),
  case("drawAlphaShift", "must lie in \\(0, 1\\) \\(unit 2: -0.1\\)",
       slabWeight = c(1, -0.5, 1)),
  case("drawAlpha", "slabWeight must have length G = 3, not 1", slabWeight = 1),
  case("drawAlpha", "slabWeight contains NA \\(unit 1\\)", slabWeight = c(NA, 1, 1)),
  case("drawAlphaShift", "slabProb contains NaN", slabProb = NaN),
  case("drawAlpha", "slabProb must be numeric, not logical", slabProb = TRUE),
  case("drawAlpha", "slabProb must be a single number, not of length 3",
       slabProb = c(0.1, 0.1, 0.1)),

  # the simulator's own parameters
  case("drawBeta", "data\\$unitNames must be NULL or G = 3 distinct names",
       data = damaged("unitNames", c("a", "b"))),
  case("drawBeta", "data\\$unitNames must be unique: \"a\" appears on rows 1, 3",
       data = damaged("unitNames", c("a", "b", "a"))),
  case("drawAlfa0", "data\\$unitNames must not be NA or empty: row 2 is NA",
       data = damaged("unitNames", c("a", NA, "b"))),
  case("simulateOstrabin", "G must be at least 1, not 0", G = 0),
  case("simulateOstrabin", "T must be a whole number, not 2.5", T = 2.5),
  case("simulateOstrabin", "variant must be one of \"effect\", \"shift\", not \"both\"",
       variant = "both"),
  case("simulateOstrabin", "variant must be one of .*, not a vector of length 0",
       variant = character()),
  case("simulateOstrabin", "variant must be one of .*, not logical", variant = TRUE),
  case("simulateOstrabin", "propEffect must lie in \\[0, 1\\], not 1.5", propEffect = 1.5),
  case("simulateOstrabin", "effectSd must be non-negative, not -1", effectSd = -1),
  case("simulateOstrabin", "noiseSd must be positive, not 0", noiseSd = 0),
  case("simulateOstrabin", "rho must lie in \\(-0.5, 1\\)", rho = -0.6),
  case("simulateOstrabin", "sDf must be a single number above K \\+ 1 = 4", sDf = 4),
  case("simulateOstrabin", "lambda must have length 1 or G = 20, not 2", lambda = c(1, 2)),
  case("simulateOstrabin", "lambda must be positive", lambda = 0),
  case("simulateOstrabin", "noiseSd = 1e-200 is too extreme", noiseSd = 1e-200),
  case("simulateOstrabin", "noiseSd = 1e\\+160 is too extreme", noiseSd = 1e160),
  case("simulateOstrabin", "effectSd = 1e\\+200 is too large", effectSd = 1e200)
)

test_that("every refused input names its argument, draws nothing and changes nothing", {
  for (cs in cases) {
    f <- get(cs$f, envir = asNamespace("Ostrabin"))
    args <- base[[cs$f]]
    args[names(cs$over)] <- cs$over
    snapshot <- unserialize(serialize(args, NULL))
    set.seed(417)
    seed <- get(".Random.seed", envir = globalenv())
    label <- paste0(cs$f, ": ", cs$msg)
    err <- tryCatch({do.call(f, args); NULL}, error = identity)
    # plain expect(): the same checks as expect_error() and
    # expect_identical(), without their per-call set-up, which dominates
    # the run time of a table this long
    expect(inherits(err, "ostrabin_input_error"),
           paste(label, "-- no input error; got:",
                 if (is.null(err)) "no error" else conditionMessage(err)))
    expect(!is.null(err) && grepl(cs$msg, conditionMessage(err)),
           paste(label, "-- message was:",
                 if (is.null(err)) "none" else conditionMessage(err)))
    expect(identical(get(".Random.seed", envir = globalenv()), seed),
           paste(label, "-- the random stream moved"))
    expect(identical(args, snapshot), paste(label, "-- an input changed"))
  }
})

test_that("the base arguments of the table are accepted", {
  for (f in setdiff(names(base), "checkSizes")) {
    set.seed(3)
    expect_no_error(do.call(get(f, envir = asNamespace("Ostrabin")), base[[f]]))
  }
  expect_true(Ostrabin:::checkSizes(1, 2^15, 2^15 / 2 - 1))
})

test_that("symmetry is judged as all.equal(S, t(S)) with tolerance sqrt(eps), slice by slice", {
  tol <- sqrt(.Machine$double.eps)
  set.seed(5)
  K <- 3L
  G <- 120L
  S <- array(0, c(K, K, G))
  for (g in seq_len(G)) {
    A <- matrix(rnorm(K * K), K)
    M <- (crossprod(A) + diag(K)) * 10^sample(c(-10, 0, 8), 1)
    # perturb one off-diagonal entry by a relative amount around tol
    i <- sample(2:K, 1)
    M[i, 1] <- M[i, 1] * (1 + sample(c(0, 0.2, 0.9, 1.1, 5, 100), 1) * tol)
    S[, , g] <- M
  }
  reference <- vapply(seq_len(G), function(g)
    isTRUE(all.equal(S[, , g], t(S[, , g]), tolerance = tol)), NA)
  expect_true(any(reference) && any(!reference))
  expect_identical(Ostrabin:::sliceDefects(S)$asymmetric, which(!reference))
  for (g in which(!reference)[1:3])
    expect_error(Ostrabin:::checkSpd(S[, , g], "M", K), "M is not symmetric")
  g <- which(reference & S[2, 1, ] != S[1, 2, ])[1]
  expect_identical(Ostrabin:::checkSpd(S[, , g], "M", K), S[, , g])
})

test_that("positive definiteness agrees with chol() slice by slice", {
  set.seed(8)
  K <- 4L
  G <- 200L
  S <- array(0, c(K, K, G))
  for (g in seq_len(G)) {
    A <- matrix(rnorm(K * K), K)
    # eigenvalues straddling zero make about half of the slices indefinite
    S[, , g] <- crossprod(A) - runif(1, 0, 2) * diag(K)
  }
  byChol <- vapply(seq_len(G), function(g)
    !inherits(try(chol(S[, , g]), silent = TRUE), "try-error"), NA)
  expect_true(any(byChol) && any(!byChol))
  defects <- Ostrabin:::sliceDefects(S)
  expect_length(defects$asymmetric, 0L)
  expect_identical(defects$indefinite, which(!byChol))
})

test_that("numeric data frames are converted and row names kept as unit names", {
  named0 <- `rownames<-`(vY0, c("u1", "u2", "u3"))
  fromFrames <- ostrabinData(as.data.frame(vY0), as.data.frame(vY1), vK)
  expect_identical(fromFrames, ostrabinData(vY0, vY1, vK))
  expect_null(fromFrames$unitNames)
  d <- ostrabinData(as.data.frame(named0), vY1, vK)
  expect_identical(d$unitNames, c("u1", "u2", "u3"))
  expect_null(dimnames(d$Y0))
  expect_identical(d$Y0, vY0)
  expect_identical(ostrabinData(vY0, named0 + 1, vK)$unitNames,
                   c("u1", "u2", "u3"))
  expect_identical(ostrabinData(vY0, matrix(as.integer(round(vY1)), vG), vK)$Y1,
                   round(vY1))
})

test_that("integer-valued doubles and integer storage are accepted where counts are expected", {
  d1 <- ostrabinData(vY0, vY1, 2, offsets = c(2, 0))
  d2 <- ostrabinData(vY0, vY1, 2L, offsets = c(2L, 0L))
  expect_identical(d1, d2)
  expect_identical(d1$offsets, c(2L, 0L))
  expect_identical(Ostrabin:::checkCount(3, "n"), 3L)
})

test_that("the non-finite draw check names the routine and the first units", {
  x <- c(1, NaN, 3, Inf, 5, -Inf, NA, 8, NaN, 10)
  expect_error(Ostrabin:::checkDrawFinite(x, "conditionalNPAlfa0"),
               "conditionalNPAlfa0 returned non-finite draws \\(units 2, 4, 6, 7, 9\\)",
               class = "ostrabin_draw_error")
  M <- matrix(1, 7, 2)
  M[c(2, 3, 4, 5, 6, 7), 2] <- NaN
  M[1, 1] <- Inf
  expect_error(Ostrabin:::checkDrawFinite(M, "conditionalBeta"),
               "\\(units 1, 2, 3, 4, 5 and 2 more\\)")
  S <- array(1, c(2, 2, 4))
  S[2, 1, 3] <- NaN
  expect_error(Ostrabin:::checkDrawFinite(S, "conditionalSg"), "\\(unit 3\\)")
  expect_identical(Ostrabin:::checkDrawFinite(rep(1, 7), "x"), rep(1, 7))
})
