# The suite's fits are short on purpose: their convergence warnings would
# bury every other warning.  The tests of that warning turn it back on.
options(ostrabin.convergenceWarning = FALSE)
# Their runs are as long as each test asks, not extended until the
# hyperparameters converge; the tests of the extension turn it back on.
options(ostrabin.extend = FALSE)
