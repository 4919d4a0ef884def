# Runs the package's testthat files against the Ostrabin installed first on
# R_LIBS and ends with one line "passed N failed M": N passing expectations,
# M failed expectations plus tests stopped by an error.
#
#   Rscript run-testthat.R <tests/testthat> [file regex]
#
# The regex, when given, selects files as testthat's `filter` does (matched
# against the name without "test-" and ".R").  With OSTRABIN_EXPECT_LIB set,
# refuses to run unless Ostrabin comes from that library: an instrumented
# stage that silently tested the ordinary build would prove nothing.  Exits
# with status 1 when
# anything failed.  A memory checker that finds a fault aborts the whole
# process instead, and the caller sees no closing line at all.
args <- commandArgs(TRUE)
dir <- args[1]
filter <- if (length(args) >= 2 && nzchar(args[2])) args[2] else NULL

suppressPackageStartupMessages(library(testthat))
expected <- Sys.getenv("OSTRABIN_EXPECT_LIB")
if (nzchar(expected)) {
  found <- normalizePath(dirname(find.package("Ostrabin")))
  if (found != normalizePath(expected))
    stop("Ostrabin is loaded from ", found, ", not from ", expected)
}
results <- testthat::test_dir(dir, filter = filter, package = "Ostrabin",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
table <- as.data.frame(results)
passed <- sum(table$passed)
failed <- sum(table$failed) + sum(table$error)
cat(sprintf("passed %d failed %d\n", passed, failed))
if (failed > 0 || passed == 0) quit(status = 1)
