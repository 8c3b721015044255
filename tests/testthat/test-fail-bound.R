# probRD over full and partial enumerations of fixed tables that its fast
# runs treat with care: a row that ruins (HPR 0), a NaN row, HPRs whose
# products overflow to Inf, and loss levels exactly at a product of HPRs,
# beyond every equity, and NaN. Where the processor has AVX2 both of the
# library's kernels run (KOLV_SIMD=sse2 keeps the portable one).

failure_bounds_object <- function(outcomes, fraction = c(0.5, 0.25)) {
  kolv_object(matrix(outcomes, nrow = 3), c(0.2, 0.5, 0.3), fraction,
              c(-2, -1), c(0, 0, 0))
}

test_that("probRD's fast fixed-table runs match the plain walk at the edges of the failure search", {
  objects <- list(
    plain = failure_bounds_object(c(-2, 1, 3, -1, 2, -1)),          # T = (0.25, 1.75, 1.5)
    ruin = failure_bounds_object(c(-2, 1, 3, -1, 2, -1), c(1, 0.25)),  # row 0 yields 0
    nan_row = failure_bounds_object(c(-2, NaN, 3, -1, 2, -1)),
    overflow = failure_bounds_object(c(-2, 1e200, 3, -1, 2, -1))
  )
  # The floors 0.1640625 and 1.33984375 are reached exactly at step 3 after
  # the rows 0, 1, 2 and 1, 1, 1 (with row 0 at step 3) of the plain table,
  # without an earlier failure; 0.4375 is 0.25 * 1.75.
  losses <- c(0.8359375, -0.33984375, 0.5625, 0.3, -0.5, 1, NaN, -Inf, Inf)
  ranges <- list(c(1, 3^6), c(17, 600))
  H <- 6L
  for (name in names(objects)) {
    o <- objects[[name]]
    for (loss in losses) for (fromStart in 0:1) for (rg in ranges) {
      want <- ref_probRD(rg[1], rg[2], loss, o, H, 0, fromStart)
      for (simd in c("", "sse2")) {
        withr::local_envvar(KOLV_SIMD = simd)
        expect_identical(
          lib_probRD(rg[1], rg[2], loss, o, H, 0, fromStart), want,
          label = sprintf("%s, lossLevel %g, fromStart %d, paths %g..%g, KOLV_SIMD '%s'",
                          name, loss, fromStart, rg[1], rg[2], simd))
      }
    }
  }
})
