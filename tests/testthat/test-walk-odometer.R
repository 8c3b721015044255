# With 8 outcome rows or more, prob_profit's enumerated runs hand over their
# path probabilities as turns of the lowest digit (the shared product of the
# higher steps, times the row's probability), and the AVX2 block kernel forms
# them as it takes the paths: whole vectors of a turn, then its last paths
# in masked lanes. A sum whose block does not pass is added in chunks, one
# addend at a time only around the crossing. Held to the plain-R reference
# walk bit for bit, with both kernels, over ranges whose runs start and end
# part-way through a turn, turns of 8, 9, 11, 12 and 20 rows (no tail, and
# tails of 1, 3, 4 paths), and probabilities that force ties, overflow, NaN
# and zeros.
#
# The AVX2 kernel runs once a call's runs have reached 256 paths; every
# range below has more. With B rows over B^H paths the table takes the
# steps that leave at least B^2 paths per entry: runs of B^(H-2) paths.

turn_rows <- function(B, prob, target = 0.2) {
  out <- cbind(seq(-0.9, 0.9, length.out = B), rev(seq(-0.7, 0.8, length.out = B)))
  kolv_object(outcomes = out, prob = prob, fraction = c(0.4, 0.3),
              worstLoss = apply(out, 2, min), adjust = c(0, 0, target))
}
spread <- function(B) round(seq(0.13, 0.91, length.out = B)^2, 3)
ties9 <- c(0.75, 3 * 2^-50, 2^-49, 5 * 2^-48, 0.375, 0.5, 2^-53, 0.125, 1)

turns_cases <- list(
  list(name = "8 rows, mid-turn ends", obj = turn_rows(8, spread(8)), H = 4,
       beg = 4, end = 4093),
  list(name = "9 rows, whole range", obj = turn_rows(9, spread(9)), H = 4,
       beg = 1, end = 6561),
  list(name = "11 rows, cut mid-turn", obj = turn_rows(11, spread(11), 0.3), H = 3,
       beg = 2, end = 1330),
  list(name = "12 rows, mid-run", obj = turn_rows(12, spread(12)), H = 3,
       beg = 5, end = 1700),
  list(name = "20 rows, cut mid-turn", obj = turn_rows(20, spread(20), 0.1), H = 3,
       beg = 1, end = 8000),
  list(name = "ties", obj = turn_rows(9, ties9), H = 4, beg = 3, end = 6500),
  list(name = "unnormalised", obj = turn_rows(8, spread(8) * 1e77), H = 4,
       beg = 1, end = 4096),
  list(name = "subnormal", obj = turn_rows(9, c(1e-310, 4e-312, 0.5, 2e-315, 1e-300,
                                                0.25, 3e-308, 0.75, 1e-160)),
       H = 3, beg = 1, end = 729),
  list(name = "zeros", obj = turn_rows(9, c(0, 0.3, -0, 0.5, 0.2, 0, 0.1, 0.4, -0)),
       H = 3, beg = 2, end = 729),
  list(name = "Inf and 0", obj = turn_rows(9, c(0.2, Inf, 0.3, 0, 0.5, 0.2, 0.1, 0.4, 0.3)),
       H = 3, beg = 1, end = 729),
  list(name = "NaN", obj = turn_rows(9, c(0.2, 0.3, NaN, 0.5, 0.2, 0.1, 0.4, 0.3, 0.6)),
       H = 3, beg = 1, end = 729),
  list(name = "negative", obj = turn_rows(9, c(0.2, 0.3, 0.1, -0.5, 0.2, 0.1, 0.4, 0.3, 0.6)),
       H = 3, beg = 1, end = 729)
)

test_that("runs that give their probabilities by turns add up as the plain walk, both kernels", {
  withr::local_envvar(KOLV_SIMD = "")
  bad <- character()
  for (cs in turns_cases) {
    want <- ref_prob_profit(cs$beg, cs$end, cs$obj, cs$H, 0)
    for (simd in c("", "sse2")) {
      Sys.setenv(KOLV_SIMD = simd)
      got <- lib_prob_profit(cs$beg, cs$end, cs$obj, cs$H, 0)
      if (!identical(got, want, num.eq = FALSE))
        bad <- c(bad, sprintf("%s, KOLV_SIMD '%s'", cs$name, simd))
    }
  }
  expect_identical(bad, character())
})

test_that("the turn fixtures reach what they are for", {
  # Some paths reach the target and some do not, and the sums cross binades
  # within runs (they end far above their first addends).
  for (cs in turns_cases[1:5]) {
    got <- lib_prob_profit(cs$beg, cs$end, cs$obj, cs$H, 0)
    expect_true(got[1] > 0 && got[1] < got[2], label = cs$name)
    expect_true(got[2] > 64 * max(cs$obj[[2]])^cs$H, label = cs$name)
  }
  # The ties fixture's path probabilities land on ties of total's running
  # sum: exactly half a unit of its binade.
  ties <- turns_cases[[6]]
  prob <- ties$obj[[2]]
  t <- 0
  n_ties <- 0
  for (x in seq(ties$beg - 1, ties$end - 1)) {
    d <- ref_decode(x, 9, ties$H)
    P <- 1
    for (m in rev(seq_along(d))) P <- P * prob[d[m] + 1L]
    if (t > 0) {
      E <- 2^floor(log2(t))
      q <- (P + E) - E
      if (P < E && abs(P - q) == E * 2^-53) n_ties <- n_ties + 1
    }
    t <- t + P
  }
  expect_gt(n_ties, 0)
  unnorm <- turns_cases[[7]]
  expect_identical(lib_prob_profit(1, 4096, unnorm$obj, unnorm$H, 0)[2], Inf)
})
