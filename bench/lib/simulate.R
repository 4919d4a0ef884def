# Simulated data sets shared by every engine of the benchmark.
#
# The generator (benchData, its seeds and the common starting state
# startState, with the model they simulate) is the one in
# tests/testthat/helper-bench-data.R, where the package's tests use it to
# hold the compiled routines to stored results on the benchmark's own data;
# bench/ is left out of the built package, so the copy lives with the tests.
# Every script that sources this file defines `benchDir` (bench/ as an
# absolute path) first.

sys.source(file.path(dirname(benchDir), "tests", "testthat",
                     "helper-bench-data.R"), envir = environment())

# A cheap fingerprint of the data that every engine reports back.
dataDigest <- function(d) {
  sprintf("%.10g", sum(d$Y0[, 1L]) + sum(d$Y1[d$G, ]) + sum(d$lambda))
}
