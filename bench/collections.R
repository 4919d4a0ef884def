#!/usr/bin/env Rscript
# Whether two chains' rounds overlap on two multisession workers, with and
# without a heavy namespace (SummarizedExperiment) loaded in the session,
# and what the session and its workers peak at:
#   Rscript bench/collections.R [--G=100000] [--libs=DIR,DIR]
# Each cell runs in a fresh R process (lib/collections-cell.R): two chains
# of 20 iterations in rounds of 2, keeping no draws, fixed hyperparameters,
# K = 4, T = 3.  --libs names the installations measured side by side
# (default: OSTRABIN_LIB, or .lib).  Prints a table: the seconds, the
# rounds each worker ran, the session's heap peak above it with its data
# made, the larger worker's heap peak above it with the package loaded
# (both in MB and in states), and the full collections the package made
# in the session (where it counts them).  Nothing here asserts a size.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/collections.R"
                                     else file))
})
source(file.path(benchDir, "lib", "common.R"))
G <- as.numeric(scriptOption("G", "100000"))
libs <- strsplit(scriptOption("libs", Sys.getenv(
  "OSTRABIN_LIB", file.path(dirname(benchDir), ".lib"))), ",")[[1L]]

rows <- list()
for (lib in libs) for (heavy in 0:1) {
  out <- system2("Rscript", c("--vanilla",
                              file.path(benchDir, "lib", "collections-cell.R"),
                              format(G, scientific = FALSE), heavy, lib),
                 stdout = TRUE)
  v <- strsplit(out[length(out)], ",")[[1L]]
  rows[[length(rows) + 1L]] <- c(lib = lib, v)
  say("%s, %s: %s s, rounds %s/%s", lib, if (heavy) "heavy" else "fresh",
      v[3L], v[4L], v[5L])
}
cat(runLine("collections.R"), "\n\n")
cat("| installation | session | seconds | rounds per worker | session heap peak (MB) ",
    "| in states | worker heap peak (MB) | worker in data + states | full collections |\n",
    "|---|---|---|---|---|---|---|---|---|\n", sep = "")
dataMB <- 16 * G * 4 * 3 / 2^20
for (r in rows) {
  state <- as.numeric(r[[9L]])
  cat(sprintf("| %s | %s | %s | %s/%s | %s | %.2f | %s | %.2f | %s |\n",
              r[["lib"]], if (r[[3L]] == "1")
                "SummarizedExperiment loaded" else "fresh",
              r[[4L]], r[[5L]], r[[6L]], r[[7L]], as.numeric(r[[7L]]) / state,
              r[[8L]], (as.numeric(r[[8L]]) - dataMB) / state, r[[10L]]))
}
