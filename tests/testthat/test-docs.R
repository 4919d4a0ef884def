# The documentation runs: the README's R blocks and the vignette's chunks,
# in order, against the installed package, as a reader would paste them
# into a fresh session at the repository root; and every help topic they
# name opens. The README and the vignette's source live in the source
# tree only (R CMD check builds the vignette itself).

sourceFile <- function(...) {
  path <- file.path("..", "..", ...)
  if (!file.exists(path)) skip(paste(file.path(...), "is not in this tree"))
  normalizePath(path)
}

# The ```r blocks of a Markdown file, each as one string.
markdownBlocks <- function(path) {
  lines <- readLines(path, warn = FALSE)
  opens <- grep("^```r\\s*$", lines)
  fences <- grep("^```\\s*$", lines)
  vapply(opens, function(o) {
    close <- fences[fences > o][1L]
    paste(lines[seq_len(close - o - 1L) + o], collapse = "\n")
  }, "")
}

# Runs `code` (a list of strings) in order in one fresh environment, in a
# directory whose .lib is the library the package under test is installed
# in, printing what the console would; plots go to a null device, browsers
# nowhere. Returns the index of the block that failed, with its error, or
# NULL.
runInOrder <- function(code) {
  home <- tempfile("docs-")
  dir.create(home)
  file.symlink(dirname(find.package("Ostrabin")), file.path(home, ".lib"))
  old <- setwd(home)
  grDevices::pdf(NULL)
  opts <- options(browser = function(...) invisible(), warn = 1)
  on.exit({
    options(opts)
    grDevices::dev.off()
    future::plan(future::sequential)
    setwd(old)
    unlink(home, recursive = TRUE)
  })
  env <- new.env(parent = globalenv())
  for (i in seq_along(code)) {
    failed <- tryCatch({
      utils::capture.output(for (e in parse(text = code[[i]], keep.source = FALSE)) {
        # The documents' short fits warn that they have not converged, as
        # the documents say; every other warning shows.
        v <- withVisible(suppressWarnings(eval(e, env),
                                          classes = "ostrabin_convergence_warning"))
        if (v$visible) print(v$value)
      })
      NULL
    }, error = function(e) list(block = i, code = code[[i]],
                                message = conditionMessage(e)))
    if (!is.null(failed)) return(failed)
  }
  NULL
}

needed <- c("posterior", "bayesplot", "coda", "future", "knitr")

test_that("the README's R blocks run in order", {
  skip_on_cran()  # minutes of sampling
  for (p in needed) skip_if_not_installed(p)
  blocks <- markdownBlocks(sourceFile("README.md"))
  expect_gt(length(blocks), 5L)
  expect_null(runInOrder(blocks))
})

test_that("the vignette's chunks run in order", {
  skip_on_cran()
  for (p in c(needed, "rmarkdown")) skip_if_not_installed(p)
  rmd <- sourceFile("vignettes", "ostrabin.Rmd")
  script <- tempfile(fileext = ".R")
  knitr::purl(rmd, script, documentation = 0L, quiet = TRUE)
  # Every chunk is evaluated: none is kept out of the run.
  expect_false(any(grepl("^## ", readLines(script))))
  expect_null(runInOrder(list(paste(readLines(script), collapse = "\n"))))
})

test_that("every help topic the README and the vignette name opens", {
  text <- c(readLines(sourceFile("README.md"), warn = FALSE),
            readLines(sourceFile("vignettes", "ostrabin.Rmd"), warn = FALSE))
  # ?topic and ?"topic" as written; a hyphen outside quotes would parse as
  # a subtraction and open R's Arithmetic help.
  expect_false(any(grepl("\\?[A-Za-z.]+-[A-Za-z]", text)),
               info = "?a-b opens help for `-`: quote the topic")
  quoted <- regmatches(text, gregexpr("\\?\"[^\"]+\"", text))
  bare <- regmatches(text, gregexpr("\\?[A-Za-z][A-Za-z0-9._]*", text))
  topics <- unique(c(gsub("^\\?\"|\"$", "", unlist(quoted)),
                     sub("^\\?", "", unlist(bare))))
  expect_true(all(c("ostrabin-parallel", "Ostrabin-native") %in% topics))
  for (topic in topics)
    expect_gt(length(utils::help((topic), package = "Ostrabin")), 0L,
              label = topic)
  # Each parses as a call of `?` on the topic itself.
  expect_identical(as.character(str2lang('?"ostrabin-parallel"')[[2L]]),
                   "ostrabin-parallel")
})
