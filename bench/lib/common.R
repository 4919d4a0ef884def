# Timing, memory and bookkeeping shared by the orchestrator and the workers.
#
# Every measurement ends up as one row of a long table (see benchRow), so
# that results from separate processes can simply be stacked.

routineNames <- c("conditionalNPAlfa0", "conditionalBeta", "conditionalSg",
                  "conditionalALLAlfa", "conditionalNPAlfa",
                  "conditionalALLAlfaJoint", "conditionalNPAlfaJoint")

# The value of --name=value on the script's command line, or `default`.
scriptOption <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

# The first line of a report: the command as run, when, the cores and the
# load average at the end, then `extra` (versions and the like).
runLine <- function(script, extra = NULL) {
  args <- commandArgs(TRUE)
  load <- tryCatch(strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1L]][1:3],
                   error = function(e) "unknown")
  sprintf("`Rscript bench/%s%s`, %s; %d cores, load average at the end %s%s.",
          script, if (length(args)) paste0(" ", paste(args, collapse = " ")) else "",
          format(Sys.time(), "%Y-%m-%d %H:%M"), parallel::detectCores(),
          paste(load, collapse = " "),
          if (length(extra)) paste0("; ", paste(extra, collapse = ", ")) else "")
}

say <- function(...) {
  message(format(Sys.time(), "[%H:%M:%S] "), sprintf(...))
}

# Wall-clock seconds of one evaluation of f().  Sys.time() has microsecond
# resolution on Linux; the calls timed here take milliseconds or more.
timeOnce <- function(f) {
  t0 <- Sys.time()
  f()
  as.double(Sys.time()) - as.double(t0)
}

# Bytes R holds for its own objects (cons cells and vector heap) as reported
# by gc(); `which` is "used" or "max used".
gcBytes <- function(g, which = "used") {
  cellBytes <- c(Ncells = if (.Machine$sizeof.pointer == 8L) 56 else 28,
                 Vcells = 8)
  sum(g[c("Ncells", "Vcells"), which] * cellBytes)
}

# Peak of R's heap above what was in use before f() ran, in bytes.  Scratch
# that the routines take with R_alloc lives in R's vector heap until the .C
# call returns, so gc()'s "max used" sees it, as it sees the copies .C makes
# of its arguments.
heapPeak <- function(f) {
  before <- gcBytes(gc(reset = TRUE))
  f()
  max(0, gcBytes(gc(), "max used") - before)
}

# One warm-up call (timed, and measured for memory), then as many timed
# calls as fit into `budget` seconds, between minReps and maxReps, each
# after a collection of the young generation, so that no call pays for its
# predecessors' garbage (a full gc() costs tens of milliseconds).  Calls of more than `long` seconds vary little relative to their
# length and are repeated only twice.  Returns the median and what it was
# made of.
measure <- function(f, budget, minReps = 3L, maxReps = 11L, long = 0.3) {
  warm <- NA_real_
  peak <- heapPeak(function() warm <<- timeOnce(f))
  if (warm > long) minReps <- min(minReps, 2L)
  reps <- as.integer(max(minReps, min(maxReps, floor(budget / max(warm, 1e-6)))))
  times <- vapply(seq_len(reps), function(i) {
    gc(verbose = FALSE, full = FALSE)
    timeOnce(f)
  }, 0)
  list(seconds = stats::median(times), reps = reps, warmup = warm,
       peakBytes = peak)
}

# The long-format result row.  status is "measured", "estimated" (from a
# smaller G of the same cell, see `note`) or "failed"/"missing" (note says
# why); perUnitUs is microseconds per unit per call or per sweep.
benchRow <- function(engine, kind, name, G, K, T, perUnitUs,
                     status = "measured", reps = NA_integer_,
                     peakBytes = NA_real_, seconds = NA_real_, note = "") {
  data.frame(engine = engine, kind = kind, name = name, G = as.integer(G),
             K = as.integer(K), T = as.integer(T), perUnitUs = perUnitUs,
             status = status, reps = as.integer(reps), peakBytes = peakBytes,
             seconds = seconds, note = note, stringsAsFactors = FALSE)
}

bindRows <- function(rows) {
  rows <- Filter(Negate(is.null), rows)
  if (!length(rows)) return(benchRow("", "", "", 0, 0, 0, NA)[0L, ])
  do.call(rbind, rows)
}

# Runs expr; on error returns a "failed" row built by onError(message), so
# that one broken cell or engine does not lose the rest of the run.
guarded <- function(expr, onError) {
  tryCatch(expr, error = function(e) {
    msg <- gsub("[\r\n|]+", " ", conditionMessage(e))
    say("  failed: %s", msg)
    onError(msg)
  })
}

# Decides, from the per-unit cost and heap use measured at a smaller G of
# the same cell, whether a call at G fits the per-call time cap and the
# memory cap; `previous` is NULL for the smallest G, which is always run.
planCell <- function(previous, G, limits) {
  if (is.null(previous)) return(list(run = TRUE))
  estSeconds <- previous$perUnitSeconds * G
  estBytes <- previous$perUnitBytes * G
  if (estSeconds > limits$callSeconds)
    return(list(run = FALSE, note = sprintf(
      "est. %.1f s per call > %.1f s cap; scaled from G=%d",
      estSeconds, limits$callSeconds, previous$G)))
  if (estBytes > limits$memBytes)
    return(list(run = FALSE, note = sprintf(
      "est. %.0f MB heap per call > %.0f MB cap; scaled from G=%d",
      estBytes / 2^20, limits$memBytes / 2^20, previous$G)))
  list(run = TRUE)
}

# Peak resident set size of this process, in bytes, and a reset of it
# (Linux: writing 5 to clear_refs resets VmHWM to the current RSS).
peakRss <- function() {
  s <- tryCatch(readLines("/proc/self/status"), error = function(e) "")
  line <- grep("^VmHWM:", s, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

resetPeakRss <- function() {
  isTRUE(tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE))
}

# Bytes the largest inputs of a cell take: the two data matrices and the
# covariance stack, plus the copies .C makes of them.
dataBytes <- function(G, K, T) 2 * 8 * (2 * G * K * T + G * K * K + 4 * G * K)

# Effective sample sizes (coda::effectiveSize) of a chain's kept beta
# coordinates and inclusion indicators, and per second of sampling.
# Indicators that never change in the chain have no defined ESS; they are
# counted apart and left out of the summaries.
essSummary <- function(engine, method, cfg, chain) {
  eb <- coda::effectiveSize(coda::mcmc(chain$beta))
  incl <- chain$inclusion
  moving <- apply(incl, 2L, function(x) length(unique(x)) > 1L)
  ei <- if (any(moving))
    coda::effectiveSize(coda::mcmc(incl[, moving, drop = FALSE])) else NA_real_
  data.frame(engine = engine, method = method, G = cfg$G, K = cfg$K,
             T = cfg$T, n = nrow(chain$beta), burnin = cfg$burnin,
             seconds = chain$seconds,
             essBetaMedian = stats::median(eb), essBetaMin = min(eb),
             essBetaPerSec = stats::median(eb) / chain$seconds,
             essInclMedian = stats::median(ei), essInclMin = min(ei),
             essInclPerSec = stats::median(ei) / chain$seconds,
             inclConstant = sum(!moving), inclTracked = length(moving),
             note = "", stringsAsFactors = FALSE)
}

essFailed <- function(engine, method, cfg, msg) {
  data.frame(engine = engine, method = method, G = cfg$G, K = cfg$K,
             T = cfg$T, n = NA_integer_, burnin = cfg$burnin,
             seconds = NA_real_, essBetaMedian = NA_real_,
             essBetaMin = NA_real_, essBetaPerSec = NA_real_,
             essInclMedian = NA_real_, essInclMin = NA_real_,
             essInclPerSec = NA_real_, inclConstant = NA_integer_,
             inclTracked = NA_integer_, note = msg, stringsAsFactors = FALSE)
}

# The CPU that was idlest over half a second, as taskset numbers it; NA
# when taskset or /proc/stat is not there.  Every measuring process is
# pinned to it: on a shared machine two processes left to the scheduler
# land on cores that are busy to different degrees, and the same code then
# runs up to half again slower in one of them.
pickCpu <- function() {
  if (!nzchar(Sys.which("taskset"))) return(NA_integer_)
  snap <- function() {
    l <- grep("^cpu[0-9]+ ", tryCatch(readLines("/proc/stat"),
                                      error = function(e) character()),
              value = TRUE)
    f <- strsplit(l, " +")
    data.frame(cpu = as.integer(sub("cpu", "", vapply(f, `[`, "", 1L))),
               idle = vapply(f, function(x) as.numeric(x[5L]) +
                               as.numeric(x[6L]), 0),
               total = vapply(f, function(x) sum(as.numeric(x[-1L])), 0))
  }
  a <- snap()
  Sys.sleep(0.5)
  b <- snap()
  if (!nrow(a) || nrow(a) != nrow(b)) return(NA_integer_)
  share <- (b$idle - a$idle) / pmax(b$total - a$total, 1)
  b$cpu[which.max(share)]
}

pinProcess <- function(pid, cpu) {
  if (!is.na(cpu))
    system2("taskset", c("-cp", cpu, pid), stdout = FALSE, stderr = FALSE)
}

# The machine a run measured on: CPU model, cores, OS, memory, R.
machineInfo <- function() {
  cpu <- tryCatch({
    l <- system2("lscpu", stdout = TRUE)
    trimws(sub("^Model name:", "", grep("^Model name:", l, value = TRUE)[1L]))
  }, error = function(e) NA_character_)
  os <- tryCatch(sub('^PRETTY_NAME="?([^"]*)"?$', "\\1",
                     grep("^PRETTY_NAME=", readLines("/etc/os-release"),
                          value = TRUE)), error = function(e) "")
  mem <- tryCatch(as.numeric(gsub("[^0-9]", "", grep(
    "^MemTotal:", readLines("/proc/meminfo"), value = TRUE))) * 1024,
    error = function(e) NA_real_)
  list(cpu = cpu, cores = parallel::detectCores(), os = os,
       memGB = mem / 2^30, r = R.version.string)
}
