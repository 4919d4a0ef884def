# A sharded fit through the Slurm recipe of ?ostrabin-parallel, run by
# tools/slurm/run.sh on a single-node Slurm it started.  The recipe's code
# is read from the man page itself, so that what runs is what the page
# says; the fit must be identical to the sequential plan's, and a job Slurm
# refuses (more memory than the node has) must end the fit with Slurm's
# reason.
#
#   Rscript tools/slurm/fit.R <man/ostrabin-parallel.Rd>
#
# The fit's size comes from OSTRABIN_SLURM_G (80000 units), _SHARD (5000),
# _ITER (30) and _ROUND (iterations per round, 10); K = 4, T = 3, 2 chains.
# Prints both fits' wall times, the jobs, and the driver's time spent
# submitting them (its time inside its scheduling step, where jobs are made
# and submitted and nothing waits for one to run).

args <- commandArgs(trailingOnly = TRUE)
rd <- args[1L]
G <- as.integer(Sys.getenv("OSTRABIN_SLURM_G", "80000"))
shardSize <- as.integer(Sys.getenv("OSTRABIN_SLURM_SHARD", "5000"))
iter <- as.integer(Sys.getenv("OSTRABIN_SLURM_ITER", "30"))
roundIter <- as.integer(Sys.getenv("OSTRABIN_SLURM_ROUND", "10"))
suppressPackageStartupMessages(library(Ostrabin))

# The code blocks of the man page's section on where the work runs: the
# block that sets the Slurm plan and, where the page shows it inline, the
# template (a block that starts with "#!"), written to the file it names.
recipe <- function(rd) {
  blocks <- character()
  walk <- function(x) {
    if (identical(attr(x, "Rd_tag"), "\\preformatted"))
      blocks <<- c(blocks, paste(unlist(x), collapse = ""))
    else if (is.list(x)) for (y in x) walk(y)
  }
  walk(tools::parse_Rd(rd))
  plan <- grep("batchtools_slurm", blocks, fixed = TRUE, value = TRUE)
  template <- grep("^\\s*#!", blocks, value = TRUE)
  if (length(plan) != 1L) stop("no single Slurm recipe in ", rd)
  list(plan = plan, template = template)
}

r <- recipe(rd)
cat("recipe:\n", r$plan, "\n", sep = "")
if (length(r$template)) {
  file <- regmatches(r$plan, regexpr('(?<=template = ")[^"]+', r$plan,
                                     perl = TRUE))
  writeLines(sub("^\\s*\n", "", r$template), file)
  cat("template written to", file, "from the page\n")
}

set.seed(31)
d <- simulateOstrabin(G = G, K = 4, T = 3)
fitArgs <- list(d, iter = iter, chains = 2, shardSize = shardSize,
                roundIter = roundIter, progress = FALSE)
fitIt <- function() {
  set.seed(7)
  do.call(ostrabin, fitArgs)
}
same <- function(a, b) {
  identical(a$posterior, b$posterior) &&
    identical(lapply(a$chains, `[`, c("status", "iterations", "draws", "state")),
              lapply(b$chains, `[`, c("status", "iterations", "draws", "state")))
}

future::plan(future::sequential)
t0 <- proc.time()[["elapsed"]]
ref <- fitIt()
seqSeconds <- proc.time()[["elapsed"]] - t0

# The driver's time in its scheduling step: it makes and submits the jobs
# there (nothing in it waits for a job to run).
ns <- asNamespace("Ostrabin")
clock <- new.env()
clock$seconds <- 0
suppressMessages(trace("schedule", where = ns, print = FALSE,
      tracer = quote(assign("t0", proc.time()[["elapsed"]], envir = clock)),
      exit = quote(assign("seconds", get("seconds", envir = clock) +
                            proc.time()[["elapsed"]] - get("t0", envir = clock),
                          envir = clock))))
eval(parse(text = r$plan), envir = globalenv())
t0 <- proc.time()[["elapsed"]]
fit <- tryCatch(fitIt(), error = identity)
slurmSeconds <- proc.time()[["elapsed"]] - t0
suppressMessages(untrace("schedule", where = ns))
future::plan(future::sequential)

if (inherits(fit, "error")) {
  cat("the fit on Slurm failed:", conditionMessage(fit), "\n")
  quit(status = 1)
}
ok <- same(fit, ref)
shards <- ceiling(G / shardSize)
jobs <- 2 * shards * ceiling(iter / roundIter)
cat(sprintf("G = %d, K = 4, T = 3, 2 chains x %d iterations, %d shards of %d, rounds of %d\n",
            G, iter, shards, shardSize, roundIter))
cat(sprintf("sequential plan: %.1f s; Slurm: %.1f s\n", seqSeconds, slurmSeconds))
cat(sprintf("jobs: %d; submitting: %.2f s, %.3f s per job, %.1f jobs per second\n",
            jobs, clock$seconds, clock$seconds / jobs, jobs / clock$seconds))
cat("identical to the sequential plan's fit:", ok, "\n")

# A job Slurm refuses (more memory than the node has): the chain's error
# carries sbatch's reason.
eval(parse(text = sub('memory = "[^"]*"', 'memory = "100000G"', r$plan)),
     envir = globalenv())
options(ostrabin.retries = 0L)
fitArgs$iter <- roundIter
refused <- tryCatch(fitIt(), error = identity)
future::plan(future::sequential)
reason <- inherits(refused, "ostrabin_chain_error") &&
  grepl("sbatch: error", conditionMessage(refused), fixed = TRUE)
cat("a refused job's error:",
    if (inherits(refused, "error")) conditionMessage(refused) else "none", "\n")
cat("the refusal's reason reaches the caller:", reason, "\n")
quit(status = if (ok && reason) 0 else 1)
