# probRD(beg, end, lossLevel, object, horizon, sample, fromStart): per step,
# the mass of the visited paths that have fallen to 1 - lossLevel by that step
# ("fail") beside the mass of all visited paths ("sum"). The example object
# has the HPR table (0.25, 1.75, 1.5) and the probabilities (0.2, 0.5, 0.3);
# all nine paths of horizon 2 are paths 1 to 9.

test_that("probRD gives the example results over all nine paths", {
  cases <- list(
    # adjust, lossLevel, fromStart, expected fail
    list(c(0, 0, 0), 0.5, 1, c(0.6, 0.36)),
    list(c(0, 0, 0), 0.5, 0, c(0.6, 0.36)),
    # rows 1, 0 end at 0.4375, above the floor 0.4 ...
    list(c(0, 0, 0), 0.6, 1, c(0.6, 0.26)),
    # ... but fall from their peak 1.75 to a quarter of it
    list(c(0, 0, 0), 0.6, 0, c(0.6, 0.36)),
    # per path, step 1 of rows 1, 0 runs with the multiplier sqrt(1.75)
    list(c(0, 1, 0.5), 0.6, 1, c(0.6, 0.36)),
    # no path fails at a NaN loss level
    list(c(0, 0, 0), NaN, 1, c(0, 0)),
    list(c(0, 0, 0), NaN, 0, c(0, 0))
  )
  for (case in cases) {
    o <- kolv_object(adjust = case[[1]])
    got <- lib_probRD(1, 9, case[[2]], o, 2, 0, case[[3]])
    info <- paste("adjust", deparse(case[[1]]), "lossLevel", case[[2]],
                  "fromStart", case[[3]])
    expect_identical(got, ref_probRD(1, 9, case[[2]], o, 2, 0, case[[3]]),
                     info = info)
    expect_equal(got$fail, case[[4]], info = info)
    expect_equal(got$sum, c(3, 1), info = info)
  }
})

test_that("probRD returns a list named fail and sum with no other attributes", {
  got <- lib_probRD(1, 9, 0.5, kolv_object(), 2, 0, 1)
  expect_type(got, "list")
  expect_identical(attributes(got), list(names = c("fail", "sum")))
  expect_type(got$fail, "double")
  expect_null(attributes(got$fail))
  expect_null(attributes(got$sum))
})

test_that("probRD over no steps or no paths gives empty or zero vectors", {
  for (adjust in list(c(0, 0, 0), c(0, 1, 0.5))) {
    o <- kolv_object(adjust = adjust)
    info <- deparse(adjust)
    expect_identical(lib_probRD(1, 9, 0.5, o, 0, 0, 1),
                     list(fail = double(0), sum = double(0)), info = info)
    expect_identical(lib_probRD(5, 4, 0.5, o, 2, 0, 1),
                     list(fail = c(0, 0), sum = c(0, 0)), info = info)
    expect_identical(lib_probRD(5, 4, 0.5, o, 3, 0, 0),
                     list(fail = c(0, 0, 0), sum = c(0, 0, 0)), info = info)
  }
})

test_that("an equity exactly at the floor fails, one ulp above it does not", {
  # Row 0 has the HPR 0.25. The floor 1 - 0.75 is 0.25 exactly;
  # 1 - (0.75 + 2^-53) is the double just below it.
  o <- kolv_object()
  for (fromStart in c(1, 0)) {
    at <- lib_probRD(1, 3, 0.75, o, 1, 0, fromStart)
    below <- lib_probRD(1, 3, 0.75 + 2^-53, o, 1, 0, fromStart)
    expect_identical(at, list(fail = 0.2, sum = 0.2 + 0.5 + 0.3))
    expect_identical(below, list(fail = 0, sum = 0.2 + 0.5 + 0.3))
  }
})

test_that("a path that has failed stays failed at every later step", {
  # Rows 0, 1, 1 fall to 0.25 at step 0 and end at 0.25 * 1.75 * 1.75 above
  # the floor 0.5; they count in fail at every step.
  o <- kolv_object()
  x <- 0 + 1 * 3 + 1 * 9  # path number 12: beg and end count from 1
  got <- lib_probRD(x + 1, x + 1, 0.5, o, 3, 0, 1)
  expect_identical(got, list(fail = c(0.2, 0.2 * 0.5, 0.2 * 0.5 * 0.5),
                             sum = c(0.2, 0.2 * 0.5, 0.2 * 0.5 * 0.5)))
})
