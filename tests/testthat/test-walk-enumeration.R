# One mid-size full enumeration in every mode, against the plain-R walk:
# 4 outcome rows, 7 steps (16,384 paths), the fixed table and the per-path
# HPRs, both entry points, both ways of measuring the loss, enumerated and
# sampled. The library decodes, tables and batches these paths in ways the
# reference does not, so a single changed bit anywhere shows here.

enumeration_object <- function(adjust) {
  outcomes <- matrix(c(-6, -1, 2, 5,
                       -2, 3, -1, 1,
                        4, -3, 1, -0.5), nrow = 4)
  kolv_object(outcomes, c(0.2, 0.3, 0.35, 0.15), c(0.3, 0.2, 0.1),
              c(-6, -3, -3), adjust)
}

test_that("a full enumeration of 4 rows over 7 steps matches the plain walk in every mode", {
  withr::local_preserve_seed()
  B <- 4
  H <- 7L
  n <- B^H
  sources <- list(fixed = c(0, 0, 0.2), per_path = c(1, 0, 0.2))
  for (src in names(sources)) {
    o <- enumeration_object(sources[[src]])
    for (sampled in c(FALSE, TRUE)) {
      sample <- if (sampled) n else 0
      set.seed(7)
      got <- lib_prob_profit(1, n, o, H, sample)
      seed_got <- .Random.seed
      set.seed(7)
      want <- ref_prob_profit(1, n, o, H, sample)
      expect_identical(got, want, label = sprintf("prob_profit, %s, sampled %s", src, sampled))
      expect_identical(seed_got, .Random.seed)
      for (fromStart in 0:1) {
        set.seed(7)
        want <- ref_probRD(1, n, 0.3, o, H, sample, fromStart)
        seed_want <- .Random.seed
        # Both of probRD's kernels where the processor has AVX2.
        for (simd in c("", "sse2")) {
          withr::local_envvar(KOLV_SIMD = simd)
          set.seed(7)
          got <- lib_probRD(1, n, 0.3, o, H, sample, fromStart)
          expect_identical(got, want, label = sprintf("probRD, %s, sampled %s, fromStart %d, KOLV_SIMD '%s'",
                                                      src, sampled, fromStart, simd))
          expect_identical(.Random.seed, seed_want)
        }
      }
    }
  }
})
