#!/usr/bin/env Rscript
# The main process's peak memory when the rounds run on workers in other
# processes (two multisession workers), against one chain's state:
#   Rscript bench/workers-memory.R [--G=200000] [--chains=1,4]
#       [--shards=0,50000]   (0: unsharded)  [--libs=DIR,DIR]
# Each cell runs in a fresh R process (lib/workers-memory-cell.R); prints a
# table.  --libs names the installations measured side by side, each cell
# of one after the same cell of the one before (default: OSTRABIN_LIB, or
# .lib).  Nothing here asserts a size.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1L])
  benchDir <<- normalizePath(dirname(if (is.na(file)) "bench/workers-memory.R"
                                     else file))
})
source(file.path(benchDir, "lib", "common.R"))
numbers <- function(x) as.numeric(strsplit(x, ",")[[1L]])
G <- numbers(scriptOption("G", "200000"))
chains <- numbers(scriptOption("chains", "1,4"))
shards <- numbers(scriptOption("shards", "0,50000"))
libs <- strsplit(scriptOption("libs", Sys.getenv(
  "OSTRABIN_LIB", file.path(dirname(benchDir), ".lib"))), ",")[[1L]]

rows <- list()
installation <- character()
for (g in G) for (ch in chains) for (sh in shards) for (lib in libs) {
  out <- system2("Rscript", c("--vanilla",
                              file.path(benchDir, "lib", "workers-memory-cell.R"),
                              format(g, scientific = FALSE), ch,
                              format(sh, scientific = FALSE), lib),
                 stdout = TRUE)
  v <- as.numeric(strsplit(out[length(out)], ",")[[1L]])
  rows[[length(rows) + 1L]] <- v
  installation <- c(installation, lib)
  say("G = %.0f, %d chains, shards %s, %s: heap %.2f states, resident %.2f states",
      g, ch, if (sh > 0) format(sh) else "none", lib, v[5L] / v[4L],
      v[6L] / v[4L])
}
tab <- do.call(rbind, rows)
cat(runLine("workers-memory.R"), "\n\n")
cat(paste("| G | chains | shards | installation | state (MB) | heap peak (MB) |",
          "in states | resident peak (MB) | in states | seconds |"),
    "\n|---|---|---|---|---|---|---|---|---|---|\n", sep = "")
for (i in seq_len(nrow(tab)))
  cat(sprintf("| %.0f | %d | %s | %s | %.1f | %.1f | %.2f | %.1f | %.2f | %.1f |\n",
              tab[i, 1L], tab[i, 2L], if (tab[i, 3L] > 0) format(tab[i, 3L])
              else "none", installation[i], tab[i, 4L], tab[i, 5L],
              tab[i, 5L] / tab[i, 4L], tab[i, 6L], tab[i, 6L] / tab[i, 4L],
              tab[i, 7L]))
