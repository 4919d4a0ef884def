# Writes the stored bit-identity results, tests/testthat/fixtures/bit-cases.dcf
# (the format and the platform record: helper-reference.R).
#
# Usage, from the package root, with the package installed in <lib>:
#   Rscript tools/make-bit-fixture.R <lib>
#
# For every case of the table below the inputs are generated from the case's
# input seed (bitInputs in tests/testthat/helper-reference.R, which the test
# uses to regenerate them), the compiled routine runs from the case's run seed,
# and its output and the generator state afterwards are recorded in full.  Before
# anything is written, every case is run through the plain-R reference as
# well; if any output or generator state differs, nothing is written.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
library(Ostrabin, lib.loc = lib)
source(file.path("tests", "testthat", "helper-reference.R"))
fixtureDir <- file.path("tests", "testthat", "fixtures")

# routine, dimensions, seeds.  Larger than the reference cases of the test:
# up to G = 50, K = 4, T = 3, and T = 6 where T additions must not be
# replaced by one multiplication.
cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  routine             G  K  T  inputSeed  runSeed
  conditionalNPAlfa0 50  4  3       101      201
  conditionalNPAlfa0 20  3  2       102      202
  conditionalNPAlfa0 10  1  1       103      203
  conditionalNPAlfa0  5  2  0       104      204
  conditionalNPAlfa0 30  2  6       105      205
  conditionalBeta    50  4  3       111      211
  conditionalBeta    20  3  2       112      212
  conditionalBeta    10  1  1       113      213
  conditionalSg      50  4  3       121      221
  conditionalSg      20  3  2       122      222
  conditionalSg      10  2  0       123      223
  conditionalALLAlfa 50  4  3       131      231
  conditionalALLAlfa 20  3  2       132      232
  conditionalALLAlfa 10  2  0       133      233
  conditionalNPAlfa  50  4  3       141      241
  conditionalNPAlfa  20  3  2       142      242
  conditionalNPAlfa  10  1  1       143      243
")
cases$case <- sprintf("%s, G = %d, K = %d, T = %d", cases$routine, cases$G,
                      cases$K, cases$T)

runCase <- function(row) {
  inp <- bitInputs(row$G, row$K, row$T, row$inputSeed)
  args <- bitArgs(row$routine, inp)
  nat <- bitRunNative(row$routine, args, row$runSeed)
  ref <- bitRunReference(row$routine, args, row$runSeed)
  if (!nat$inputsKept || !bitSame(nat$output, ref$output) ||
      !identical(nat$seed, ref$seed)) {
    stop(sprintf("%s (%s): compiled routine and reference disagree",
                 row$routine, row$case), call. = FALSE)
  }
  list(case = row$case, kind = "routine", name = row$routine,
       data = "reference", G = row$G, K = row$K, T = row$T,
       variant = NA_character_, inputSeed = row$inputSeed,
       sweeps = NA_integer_, runSeed = row$runSeed, checkedUnits = row$G,
       inputs = bitDigest(args[-length(args)]),
       inputCheck = bitInputCheck(args),
       blocks = list(output = bitSummary(nat$output)),
       seed = bitSummary(nat$seed))
}

records <- lapply(seq_len(nrow(cases)), function(i) {
  row <- cases[i, ]
  started <- proc.time()[["elapsed"]]
  rec <- runCase(row)
  message(sprintf("%-18s %-22s checked in %.1f s", row$routine, row$case,
                  proc.time()[["elapsed"]] - started))
  rec
})

# Everything agreed: write them, after the record of this platform.
dir.create(fixtureDir, showWarnings = FALSE, recursive = TRUE)
path <- bitFixturePath("bit-cases", fixtureDir)
bitWriteFixture(records, path)
message("wrote ", path)
