library(testthat)
library(Kolv)

test_check("Kolv")
