library(testthat)
library(Ostrabin)

test_check("Ostrabin")
