# Runs tests/testthat against the package installed in the private library
# and writes "passed N failed M" to the file named by the first argument.
# Passed counts passing expectations; failed counts failing expectations and
# errors (inside or outside test_that()); skips are neither.
args <- commandArgs(trailingOnly = TRUE)
result_file <- args[1]
lib <- if (length(args) >= 2) args[2] else ".lib"

.libPaths(c(normalizePath(lib), .libPaths()))
Sys.setenv(NOT_CRAN = "true")
options(testthat.progress.max_fails = Inf, warn = 1)

record <- function(passed, failed) {
  writeLines(sprintf("passed %d failed %d", passed, failed), result_file)
  cat(sprintf("testthat: passed %d failed %d\n", passed, failed))
  quit(status = if (failed > 0) 1 else 0)
}

if (!requireNamespace("testthat", quietly = TRUE)) {
  message("testthat is not installed")
  record(0L, 1L)
}

results <- tryCatch(
  testthat::test_dir(
    "tests/testthat",
    package = "Ostrabin",
    load_package = "installed",
        # One line per file: without a terminal the spinner would print a line
    # for every update.
    reporter = testthat::ProgressReporter$new(show_praise = FALSE,
                                              update_interval = Inf),
    stop_on_failure = FALSE,
    stop_on_warning = FALSE
  ),
  error = function(e) {
    message("testthat did not run: ", conditionMessage(e))
    NULL
  }
)
if (is.null(results)) record(0L, 1L)

counts <- as.data.frame(results)
record(as.integer(sum(counts$passed)),
       as.integer(sum(counts$failed) + sum(counts$error)))
