# The compiled interface as another package sees it: through the installed
# header and R_GetCCallable (tests/consumer is such a package; `make test`
# installs it next to Ostrabin).

test_that("every exported function is reachable by name and through R_GetCCallable", {
  skip_if_not_installed("OstrabinConsumer")
  exported <- c("arrayInt1", "array1", "array2", "array2srce", "prodArray1",
                "array2toArray1", "array2toVec", "LUdcmp", "LUbksb", "MatInv",
                "MatChol", "MatQRdcmp", "SubMat", "MatSum", "MatRes",
                "MatTrans", "MatMult", "Crmnorm", "Crwish", "Criwish",
                "Cdmnorm", "conditionalALLAlfaJoint", "conditionalNPAlfaJoint")
  for (name in exported) {
    expect_true(is.loaded(name, PACKAGE = "Ostrabin"), label = name)
    expect_true(OstrabinConsumer::consumerSameAddress(name), label = name)
  }
})

test_that("a linking package gets the library's results through the header", {
  skip_if_not_installed("OstrabinConsumer")
  A <- matrix(c(4, 2, 1, 2, 5, 3, 1, 3, 6), 3)
  expect_equal(OstrabinConsumer::consumerInverse(A), solve(A), tolerance = 1e-13)

  # Crmnorm fills its standard normals column by column: with an identity
  # covariance the draws are the stream itself, read as an n x K matrix.
  set.seed(11)
  x <- OstrabinConsumer::consumerRmnorm(3, c(1, -1), diag(2))
  set.seed(11)
  expect_identical(x, matrix(rnorm(6), 3) + rep(c(1, -1), each = 3))

  S <- matrix(c(2, 0.5, 0.5, 1), 2)
  x0 <- c(0.3, -1.2)
  logDensity <- -0.5 * (log(det(S)) + drop(x0 %*% solve(S, x0)) + 2 * log(2 * pi))
  expect_equal(OstrabinConsumer::consumerDmnorm(x0, c(0, 0), S), logDensity,
               tolerance = 1e-12)
})

test_that("the jointly scored alpha draw through the header is the .C call's", {
  skip_if_not_installed("OstrabinConsumer")
  args <- bitArgs("conditionalALLAlfaJoint", bitInputs(8, 3, 3, 17))
  # A deep copy: the header call gets R's own vectors, not copies.
  saved <- unserialize(serialize(args, NULL))
  viaHeader <- bitWithSeed(5, list(
    output = do.call(OstrabinConsumer::consumerALLAlfaJoint, unname(args)),
    seed = bitCurrentSeed()))
  viaC <- bitRunNative("conditionalALLAlfaJoint", args, 5)
  expect_identical(bitHex(viaHeader$output), bitHex(viaC$output))
  expect_identical(viaHeader$seed, viaC$seed)
  expect_identical(args, saved)
  slab <- rowSums(matrix(viaC$output, 8) != 0) > 0
  expect_true(any(slab) && !all(slab))
})
