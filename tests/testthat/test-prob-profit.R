# prob_profit(beg, end, object, horizon, sample): c(mass of the visited paths
# whose final equity reaches adjust[3] + 1, mass of all visited paths).
# The example object has the HPR table (0.25, 1.75, 1.5) for its natural row
# order and the row probabilities (0.2, 0.5, 0.3).

test_that("prob_profit gives the example results", {
  cases <- list(
    # adjust, horizon, beg, end, expected
    list(c(0, 0, 0.5), 1, 1, 3, c(0.8, 1.0)),    # rows 1 and 2 reach 1.5
    list(c(0, 0, 0.6), 1, 1, 3, c(0.5, 1.0)),    # only row 1 reaches 1.6
    list(c(0, 0, -0.6), 2, 1, 9, c(0.84, 1.0)),  # fixed table: 0.25 * 1.75 reaches 0.4
    list(c(1, 0, -0.6), 2, 1, 9, c(0.74, 1.0)),  # per path: rows 0, 1 end at 0.34375
    list(c(0, 0, 0.5), 1, 3, 2, c(0, 0)),        # beg > end: no path
    list(c(1, 0, 0.5), 2, 5, 4, c(0, 0))
  )
  for (case in cases) {
    o <- kolv_object(adjust = case[[1]])
    got <- lib_prob_profit(case[[3]], case[[4]], o, case[[2]], 0)
    info <- paste("adjust", deparse(case[[1]]), "horizon", case[[2]])
    expect_identical(got, ref_prob_profit(case[[3]], case[[4]], o, case[[2]], 0),
                     info = info)
    expect_equal(got, case[[5]], info = info)
  }
})

test_that("prob_profit returns a plain double vector of two entries", {
  got <- lib_prob_profit(1, 9, kolv_object(adjust = c(1, 0, -0.6)), 2, 0)
  expect_type(got, "double")
  expect_length(got, 2)
  expect_null(attributes(got))
})

test_that("with horizon 0 every path has equity 1 and counts when 1 >= target", {
  withr::local_preserve_seed()
  set.seed(4)
  # The target is adjust[3] + 1 as computed in doubles: 1e-17 does not change
  # it, 1e-15 does; a NaN target is never reached.
  cases <- list(
    list(0, c(1, 1)), list(-0.5, c(1, 1)), list(1e-17, c(1, 1)),
    list(1e-15, c(0, 1)), list(0.5, c(0, 1)), list(NaN, c(0, 1))
  )
  for (case in cases) {
    for (exponents in list(c(0, 0), c(1, 0))) {
      o <- kolv_object(adjust = c(exponents, case[[1]]))
      info <- paste("target gain", case[[1]], "exponents", deparse(exponents))
      expect_identical(lib_prob_profit(1, 1, o, 0, 0), case[[2]], info = info)
      # Each visited path adds 1, enumerated or drawn.
      expect_identical(lib_prob_profit(1, 3, o, 0, 0), 3 * case[[2]], info = info)
      expect_identical(lib_prob_profit(1, 300, o, 0, 9), 300 * case[[2]],
                       info = paste(info, "sampled"))
    }
  }
})

test_that("a final equity exactly at the target counts, one ulp below does not", {
  # Row 1 has the HPR 1.75; 0.75 + 2^-52 + 1 is the double just above 1.75.
  reached <- lib_prob_profit(1, 3, kolv_object(adjust = c(0, 0, 0.75)), 1, 0)
  missed <- lib_prob_profit(1, 3, kolv_object(adjust = c(0, 0, 0.75 + 2^-52)), 1, 0)
  expect_identical(reached, c(0.5, 1))
  expect_identical(missed, c(0, 1))
})

test_that("a NaN final equity never reaches the target", {
  # A NaN outcome on row 1 makes its HPR NaN; row 2 after it is still
  # computed with the multiplier inactive. With the target -Inf every other
  # final equity reaches it.
  nan_outcomes <- example_outcomes
  nan_outcomes[2, 1] <- NaN
  o <- kolv_object(outcomes = nan_outcomes, adjust = c(0, 0, -Inf))
  expect_identical(lib_prob_profit(1, 3, o, 1, 0), c(0.2 + 0.3, 1))
  expect_identical(lib_prob_profit(1, 9, o, 2, 0), ref_prob_profit(1, 9, o, 2, 0))
  expect_identical(lib_prob_profit(1, 3, kolv_object(adjust = c(0, 0, -Inf)), 1, 0),
                   c(1, 1))
})

test_that("a path whose equity reaches exactly 0 yields 0 at every later step", {
  # Per path, with fraction (1, 0): row 0 has the sum -1, so step 0 on row 0
  # leaves the equity at exactly 0 and the final equity at 0, which reaches
  # the target 0. A multiplier formed at that equity would be infinite.
  o <- kolv_object(fraction = c(1, 0), adjust = c(-0.5, -0.5, -1))
  got <- lib_prob_profit(1, 9, o, 2, 0)
  expect_identical(got, ref_prob_profit(1, 9, o, 2, 0))
  expect_identical(got[1], got[2])
  # Path 3: step 0 on row 0, step 1 on row 1 (HPR 1.5 if it were formed).
  expect_identical(lib_prob_profit(4, 4, o, 2, 0), c(0.5 * 0.2, 0.5 * 0.2))
})
