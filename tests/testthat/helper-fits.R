# Short fits made for what they test, not for their convergence: their
# convergence warning is muffled, every other warning still shows.
unconverged <- function(expr) {
  suppressWarnings(expr, classes = "ostrabin_convergence_warning")
}
