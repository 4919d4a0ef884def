# The suite's fits are short on purpose: their convergence warnings would
# bury every other warning.  The tests of that warning turn it back on.
options(ostrabin.convergenceWarning = FALSE)
