# The process's own memory figures (VmRSS, VmHWM, ...) in MB, and a reset
# of its resident peak, for the memory cells of the benchmarks.
status <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                 grep(paste0("^", field), s, value = TRUE))) / 1024
}
resetPeak <- function() {
  tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL)
}
