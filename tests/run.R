# Runs the test suite against the installed package and ends with the line
# "N passed, N failed" (tests, not expectations). Exits non-zero on failure.
lib <- Sys.getenv("KOLV_LIB")
suppressPackageStartupMessages({
  library(testthat)
  library(Kolv, lib.loc = if (nzchar(lib)) lib else NULL)
})
filter <- Sys.getenv("KOLV_TEST_FILTER")
res <- test_dir("tests/testthat", reporter = "summary", stop_on_failure = FALSE,
                filter = if (nzchar(filter)) filter else NULL,
                load_package = "none")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
cat(sprintf("%d passed, %d failed\n", sum(!bad & !df$skipped), sum(bad)))
quit(status = if (any(bad)) 1 else 0)
