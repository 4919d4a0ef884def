# A one-off measurement process of the benchmark: Rscript worker.R <job.rds>.
#
# The orchestrator (run.R) writes a job file naming the task (plain R
# sweeps, JAGS, or the memory of one routine's call), the private library
# holding the Ostrabin version to load (memory runs only) and the grid; the
# worker puts that library first on its library path, measures, and saves
# its results to the file the job names.

job <- readRDS(commandArgs(trailingOnly = TRUE)[1L])
.libPaths(c(job$lib, .Library.site, .Library))
benchDir <- job$benchDir
for (f in c("common.R", "simulate.R", "ostrabin.R", "plainr.R", "jags.R"))
  source(file.path(benchDir, "lib", f))

started <- Sys.time()
result <- switch(job$task,
  memory = list(memory = runMemory(job$engine, job$memory, ostrabinSymbols())),
  plainr = list(rows = runPlainSweeps(job$engine, job$sweeps,
                                      job$sweeps$limits)),
  jags = {
    loadNamespace("rjags")
    list(rows = runJagsSweeps(job$engine, job$sweeps, job$sweeps$limits),
         ess = if (!is.null(job$ess)) jagsEss(job$engine, job$ess),
         jagsVersion = as.character(rjags::jags.version()))
  },
  stop("unknown task ", job$task))

result$info <- list(
  task = job$task, engine = job$engine,
  seconds = as.double(Sys.time()) - as.double(started),
  ostrabinPath = if (job$task == "memory")
    find.package("Ostrabin"),
  rVersion = R.version.string)
saveRDS(result, job$out)
