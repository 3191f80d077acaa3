# README.md is README.Rmd knitted: every output it shows is the package's
# own. Only a checkout has README.Rmd; a built package skips this.
test_that("README.md equals a fresh knit of README.Rmd", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "the same code as the other tests")
  skip_if_not_installed("knitr")
  rmd <- test_path("..", "..", "README.Rmd")
  skip_if_not(file.exists(rmd), "not run from a checkout")
  rmd <- normalizePath(rmd)
  md <- file.path(dirname(rmd), "README.md")
  dir <- tempfile("readme")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(rmd, dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE, after = FALSE)
  suppressMessages(knitr::knit("README.Rmd", quiet = TRUE, envir = new.env()))
  expect_identical(readLines(file.path(dir, "README.md")),
                   readLines(md))
})
