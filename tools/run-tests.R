# Runs the test suite against the installed package and ends with the line
# "N passed, N failed" (tests, not expectations). Exits non-zero on failure.
lib <- Sys.getenv("KOLV_LIB")
# The installed package comes first on the library path, also for the R
# processes that parallel tests start.
if (nzchar(lib)) {
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
}
suppressPackageStartupMessages({
  library(testthat)
  library(Kolv)
})
filter <- Sys.getenv("KOLV_TEST_FILTER")
# kolv()'s note on outcomes below -1 (P&L per unit, as many fixtures are)
# is not shown; the tests that expect it catch it first.
res <- withCallingHandlers(test_dir("tests/testthat", reporter = "summary", stop_on_failure = FALSE,
                filter = if (nzchar(filter)) filter else NULL,
                load_package = "none"),
  kolv_units_message = function(m) invokeRestart("muffleMessage"))
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
cat(sprintf("%d passed, %d failed\n", sum(!bad & !df$skipped), sum(bad)))
quit(status = if (any(bad)) 1 else 0)
