# With KOLV_GCTORTURE set (make check-gc), every .Call made by the tests runs
# with gctorture on: the collector runs at every allocation, so an R value
# that an entry point forgot to protect is freed and reused while the entry
# point still holds it.
#
# Only the library, and the R code it calls back (a constraint function),
# runs under torture: the call is built before torture is switched on, and
# torture returns to its earlier state (off, unless a test set it) before
# the result or the error goes back to the test, so that testthat's own
# handlers do not run under it (they would take minutes per expectation).
# Normal runs leave .Call alone.
if (nzchar(Sys.getenv("KOLV_GCTORTURE"))) {
  .Call <- function(.NAME, ...) {
    quoted <- lapply(list(...), function(a) {
      if (is.language(a)) call("quote", a) else a
    })
    lib_call <- as.call(c(list(base::.Call, .NAME), quoted))
    old <- gctorture(FALSE)  # the state to return to (a test may set it)
    on.exit(gctorture(old))
    failed <- FALSE
    value <- tryCatch({
      gctorture(TRUE)
      v <- eval(lib_call)
      gctorture(old)
      v
    }, error = function(e) {
      gctorture(old)
      failed <<- TRUE
      e
    })
    if (failed) stop(value)
    value
  }
}
