library(testthat)
library(Plivex)

test_check("Plivex")
