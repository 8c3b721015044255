# A long range gives the same bits as its paths visited one call at a time
# and accumulated in path order: the walk adds every path's mass in that
# order, and adding 0 for a path that misses changes no bit. The ranges here
# cross the interrupt checks at counters 999 and 10999 and span many
# consecutive paths that share their higher steps; the long horizon holds
# more step HPRs than the walk buffers at once.

# Accumulates the single-path results of path numbers trunc(beg - 1) to
# end - 1 in order.
one_path_at_a_time <- function(entry, beg, end, object, horizon, lossLevel,
                               fromStart) {
  numbers <- seq(trunc(beg - 1), end - 1)
  if (entry == "prob_profit") {
    acc <- c(0, 0)
    # Element-wise + on vectors adds each entry once, in plain doubles.
    for (x in numbers) acc <- acc + lib_prob_profit(x + 1, x + 1, object, horizon, 0)
    return(acc)
  }
  fail <- double(horizon)
  total <- double(horizon)
  for (x in numbers) {
    one <- lib_probRD(x + 1, x + 1, lossLevel, object, horizon, 0, fromStart)
    fail <- fail + one$fail
    total <- total + one$sum
  }
  list(fail = fail, sum = total)
}

walk_range <- function(entry, beg, end, object, horizon, lossLevel, fromStart) {
  if (entry == "prob_profit") lib_prob_profit(beg, end, object, horizon, 0)
  else lib_probRD(beg, end, lossLevel, object, horizon, 0, fromStart)
}

test_that("a long range adds up its paths in order", {
  four_rows <- function(adjust)
    kolv_object(outcomes = matrix(c(-1.5, -0.2, 0.4, 1.1, 0.3, -0.6, 0.9, -0.1), 4),
                prob = c(0.15, 0.35, 0.3, 0.2), fraction = c(0.3, 0.2),
                worstLoss = c(-1.5, -0.6), adjust = adjust)
  ten_rows <- function(adjust)
    kolv_object(outcomes = matrix(seq(-0.9, 1.3, length.out = 10), 10),
                prob = seq(0.01, 0.19, 0.02), fraction = 0.6, worstLoss = -0.9,
                adjust = adjust)
  cases <- list(
    # object, horizon, beg, end, lossLevel, fromStart
    list(four_rows(c(0, 0, 0.05)), 6, 950, 1070, 0.3, 1),
    list(four_rows(c(0.5, 0, 0.05)), 6, 950, 1070, 0.3, 0),
    list(four_rows(c(0, 1, 0.05)), 6, 1, 4096, 0.25, 0),
    list(ten_rows(c(0, 0, 0.1)), 5, 900, 1100, 0.4, 1),
    list(ten_rows(c(1, 0.5, 0.1)), 5, 9990.5, 11030, 0.4, 0)
  )
  for (case in cases) {
    for (entry in c("prob_profit", "probRD")) {
      info <- paste(entry, "adjust", deparse(case[[1]][[5]]), "horizon",
                    case[[2]], "beg", case[[3]], "end", case[[4]])
      args <- list(entry, case[[3]], case[[4]], case[[1]], case[[2]], case[[5]],
                   case[[6]])
      expect_identical(do.call(walk_range, args),
                       do.call(one_path_at_a_time, args), info = info)
    }
  }
})

test_that("a walk over more steps than fit one buffer adds up its paths in order", {
  # Two rows, 1100 steps, the multiplier active: row 0 loses 0.1 % of the
  # equity, row 1 gains 1 %. Path numbers below 1024 take row 0 from step 10
  # on, so their low steps decide which reach the target and when they fall.
  o <- kolv_object(outcomes = matrix(c(-0.001, 0.01), 2), prob = c(0.9995, 1.0004),
                   fraction = 1, worstLoss = -1, adjust = c(0.5, 0, -0.65))
  calls <- list(list("prob_profit", 1, 1000, o, 1100, NA, NA),
                list("probRD", 1, 1000, o, 1100, 0.02, 0))
  for (args in calls) {
    info <- paste(args[[1]], args[[6]], args[[7]])
    whole <- do.call(walk_range, args)
    expect_identical(whole, do.call(one_path_at_a_time, args), info = info)
  }
  # The single paths themselves follow the reference, and the range is not
  # trivial: some paths reach the target and some do not.
  expect_identical(lib_prob_profit(7, 7, o, 1100, 0),
                   ref_prob_profit(7, 7, o, 1100, 0))
  expect_identical(lib_probRD(1000, 1000, 0.02, o, 1100, 0, 0),
                   ref_probRD(1000, 1000, 0.02, o, 1100, 0, 0))
  mass <- lib_prob_profit(1, 1000, o, 1100, 0)
  expect_gt(mass[1], 0)
  expect_lt(mass[1], mass[2])
})

test_that("a long sampled walk follows the reference draw by draw", {
  # 1100 draws from counter 900 on: past the interrupt check at 999 and over
  # many paths at a time.
  o_fixed <- kolv_object(adjust = c(0, 0, 0.2))
  o_per_path <- kolv_object(adjust = c(0.5, 1, 0.2))
  withr::local_preserve_seed()
  for (o in list(o_fixed, o_per_path)) {
    info <- deparse(o[[5]])
    set.seed(21)
    got_pp <- lib_prob_profit(901, 2000, o, 3, 27)
    got_rd <- lib_probRD(901, 2000, 0.5, o, 3, 27, 0)
    after_call <- .Random.seed
    set.seed(21)
    want_pp <- ref_prob_profit(901, 2000, o, 3, 27)
    want_rd <- ref_probRD(901, 2000, 0.5, o, 3, 27, 0)
    expect_identical(got_pp, want_pp, info = info)
    expect_identical(got_rd, want_rd, info = info)
    expect_identical(after_call, .Random.seed, info = info)
  }
})
