# The path walk shared by prob_profit and probRD: which path numbers a range
# visits, how a number decodes into rows, the random-number state when
# sampling, the class test, and the calls that the walk refuses.

entries <- c("prob_profit", "probRD")

# Probabilities that show the rows of a path in probRD's sums: with 2, 3 and
# 5, sum is c(prob[row 0], prob[row 0] * prob[row 1]) for a single path of
# horizon 2, and each pair of rows gives a different pair of numbers.
prime_object <- function(adjust = c(0, 0, 0))
  kolv_object(prob = c(2, 3, 5), adjust = adjust)

test_that("a path number decodes least significant digit first, step 0 lowest", {
  cases <- list(
    # path number, rows of steps 0 and 1
    list(0, c(0, 0)), list(5, c(2, 1)), list(7, c(1, 2)), list(8, c(2, 2)),
    list(3, c(0, 1))
  )
  prob <- c(2, 3, 5)
  for (adjust in list(c(0, 0, 0), c(1, 0, 0.5))) {
    o <- prime_object(adjust)
    for (case in cases) {
      rows <- case[[2]] + 1
      got <- lib_probRD(case[[1]] + 1, case[[1]] + 1, 0.5, o, 2, 0, 1)
      expect_identical(got$sum, c(prob[rows[1]], prob[rows[1]] * prob[rows[2]]),
                       info = paste("path", case[[1]], "adjust", deparse(adjust)))
    }
  }
})

test_that("a range visits the path numbers trunc(beg - 1) to end - 1", {
  # Horizon 1 over rows with the probabilities 1, 10 and 100: every visited
  # path on row r adds 10^r to the sum.
  o <- kolv_object(prob = c(1, 10, 100))
  cases <- list(
    list(2.5, 2.2, 10),   # beg > end, yet path 1 is visited
    list(1, 2.5, 11),     # paths 0 and 1: the counter 2 exceeds 1.5
    list(1, 3, 111),
    list(1, 5, 122),      # numbers from B^horizon on wrap around: 0, 1, 2, 0, 1
    list(0.5, 1, 1),      # trunc(-0.5) is path 0
    list(2, 2, 10),
    list(3, 2, 0),        # no path
    list(1, NaN, 0),      # a NaN bound ends the walk
    list(1, -Inf, 0)
  )
  for (case in cases) {
    info <- paste("beg", case[[1]], "end", case[[2]])
    got <- lib_probRD(case[[1]], case[[2]], 0.5, o, 1, 0, 1)
    expect_identical(got$sum, case[[3]], info = info)
    expect_identical(lib_prob_profit(case[[1]], case[[2]], o, 1, 0)[2], case[[3]],
                     info = info)
  }
})

test_that("sampling with two rows and sample <= 2 always decodes to row 0", {
  # x = u * (sample - 1) lies in (-1, 1), and its digit truncates to 0. Row 0
  # has the HPR 0.5 and misses the target 1; row 1 would reach it.
  o <- kolv_object(outcomes = matrix(c(-1, 1), 2), prob = c(1, 10),
                   fraction = 0.5, worstLoss = -1)
  withr::local_preserve_seed()
  set.seed(3)
  for (sample_at in c(2, 1.5, 1, 0.5)) {
    info <- paste("sample", sample_at)
    expect_identical(lib_probRD(1, 200, 0.5, o, 1, sample_at, 1)$sum, 200,
                     info = info)
    expect_identical(lib_prob_profit(1, 200, o, 1, sample_at), c(0, 200),
                     info = info)
  }
})

test_that("sampled numbers near and above 2^53 decode as the reference does", {
  # Below 2^53 the digits come from the integer part of the number; from
  # 2^53 on from fmod. Long horizons reach the steps whose power of B
  # exceeds 2^53. Probabilities that differ by row make every digit count.
  # With B = 8, a number from 2^55 on has 2^e = 0 modulo B, and one below
  # does not.
  withr::local_preserve_seed()
  for (B in c(2L, 3L, 7L, 8L)) {
    o <- kolv_object(outcomes = matrix(seq(-1, 1, length.out = B), B),
                     prob = seq_len(B) / (B + 1), fraction = 0.5,
                     worstLoss = -1, adjust = c(0, 0, 0.1))
    H <- if (B == 2L) 60 else 40
    for (sample_at in c(2^53, 2^53 + 2^13, 3e15, 2^54, 2^70)) {
      info <- sprintf("B %d, sample %.17g", B, sample_at)
      # Above 2^53 the calls warn (and keep their values).
      warning_at <- if (sample_at - 1 > 2^53) "lose their low digits" else NA
      set.seed(B)
      expect_warning(got_pp <- lib_prob_profit(1, 120, o, H, sample_at),
                     warning_at, info = info)
      expect_warning(got_rd <- lib_probRD(1, 120, 0.2, o, H, sample_at, 1),
                     warning_at, info = info)
      # (The reference's %% warns of quotients far above 2^53; its
      # remainders there are still exact.)
      set.seed(B)
      want_pp <- suppressWarnings(ref_prob_profit(1, 120, o, H, sample_at))
      want_rd <- suppressWarnings(ref_probRD(1, 120, 0.2, o, H, sample_at, 1))
      expect_identical(got_pp, want_pp, info = info)
      expect_identical(got_rd, want_rd, info = info)
    }
  }
})

test_that("sampling with sample - 1 above 2^53 warns of the bias and keeps its values", {
  withr::local_preserve_seed()
  o <- kolv_object(prob = c(0.2, 0.5, 0.3))
  lever <- kolv_object(adjust = c(1, 0, 0.5))
  calls <- list(
    prob_profit = function(x, s) lib_prob_profit(1, 300, x, 40, s),
    probRD = function(x, s) lib_probRD(1, 300, 0.4, x, 40, s, 0)
  )
  message <- paste0("sample - 1 = 1.21576654590569e+19 exceeds 2^53: the ",
                    "sampled path numbers lose their low digits, so the ",
                    "estimate is biased; use prob_drawdown() or prob_profit() ",
                    "of the Kolv package with method = \"sample\" instead")
  for (entry in names(calls)) {
    for (x in list(o, lever)) {
      info <- paste(entry, deparse(x[[5]]))
      call <- calls[[entry]]
      set.seed(3)
      expect_warning(warned <- call(x, 3^40), message, fixed = TRUE, info = info)
      after_warned <- .Random.seed
      set.seed(3)
      quiet <- suppressWarnings(call(x, 3^40))
      expect_identical(warned, quiet, info = info)
      expect_identical(after_warned, .Random.seed, info = info)
      # Under options(warn = 2) the warning is an error, raised before any
      # draw; the next call runs as usual.
      set.seed(3)
      before <- .Random.seed
      local({
        withr::local_options(warn = 2)
        expect_error(call(x, 3^40), "lose their low digits", info = info)
      })
      expect_identical(.Random.seed, before, info = info)
      set.seed(3)
      expect_identical(suppressWarnings(call(x, 3^40)), quiet, info = info)
      # The edge: 2^53 + 4 - 1 rounds to 2^53 + 4 and warns; 2^53 + 2 - 1
      # rounds to 2^53 and does not.
      expect_warning(call(x, 2^53 + 4), "lose their low digits", info = info)
      expect_warning(call(x, 2^53 + 2), NA, info = info)
    }
  }
})

test_that("a sampled walk draws one number per path from R's generator", {
  cases <- list(
    # beg, end, horizon, sample, number of paths
    list(1, 25, 2, 9, 25),
    list(-4, 20, 2, 9, 25),   # the counter only counts when sampling
    list(3.7, 10, 3, 27, 8),  # trunc(2.7) = 2 to 9
    list(1, 40, 2, 4.5, 40),  # a sample smaller than B^horizon
    list(1, 12, 0, 9, 12)     # empty paths still draw
  )
  withr::local_preserve_seed()
  for (entry in entries) {
    for (adjust in list(c(0, 0, 0.2), c(1, 0.5, 0.2))) {
      o <- kolv_object(adjust = adjust)
      for (case in cases) {
        info <- paste(entry, "adjust", deparse(adjust), "beg", case[[1]],
                      "end", case[[2]], "horizon", case[[3]])
        set.seed(77)
        got <- lib_walk(entry, case[[1]], case[[2]], o, case[[3]], case[[4]])
        after_call <- .Random.seed
        set.seed(77)
        want <- ref_walk_entry(entry, case[[1]], case[[2]], o, case[[3]], case[[4]])
        after_ref <- .Random.seed
        set.seed(77)
        runif(case[[5]])
        expect_identical(got, want, info = info)
        expect_identical(after_call, after_ref, info = info)
        expect_identical(after_call, .Random.seed, info = info)
      }
    }
  }
})

test_that("a sampled walk over no path still fetches and stores the state", {
  # A sample of 0, below 0 or NaN enumerates and leaves the generator alone.
  withr::local_preserve_seed()
  for (entry in entries) {
    for (adjust in list(c(0, 0, 0), c(1, 0, 0.5))) {
      o <- kolv_object(adjust = adjust)
      info <- paste(entry, deparse(adjust))
      set.seed(5)
      before <- .Random.seed
      expect_identical(lib_walk(entry, 5, 4, o, 2, 9), empty_walk(entry, 2),
                       info = info)
      expect_identical(.Random.seed, before, info = info)

      # Without a stored state, fetching it makes one and storing it back
      # leaves it in the global environment; an enumerating walk never
      # touches the generator.
      rm(".Random.seed", envir = globalenv())
      for (enumerate in c(0, -1, NaN)) {
        expect_identical(lib_walk(entry, 1, 9, o, 2, enumerate),
                         ref_walk_entry(entry, 1, 9, o, 2, 0), info = info)
        lib_walk(entry, 5, 4, o, 2, enumerate)
      }
      expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                   info = info)
      lib_walk(entry, 5, 4, o, 2, 9)
      expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                  info = info)
    }
  }
})

test_that("the class test comes before the walk for the fixed table, at the first path otherwise", {
  unclassed <- unclass(kolv_object())
  per_path <- unclass(kolv_object(adjust = c(1, 0, 0.5)))
  for (entry in entries) {
    # The fixed table is computed before the walk, even for an empty range.
    expect_error(lib_walk(entry, 5, 4, unclassed, 2), "not a 'kolv' object",
                 fixed = TRUE, info = entry)
    expect_error(lib_walk(entry, 1, 9, unclassed, 2), "not a 'kolv' object",
                 fixed = TRUE, info = entry)
    # Per path, only a visited path calls hpr, also for empty paths.
    expect_identical(lib_walk(entry, 5, 4, per_path, 2), empty_walk(entry, 2),
                     info = entry)
    expect_error(lib_walk(entry, 1, 9, per_path, 2), "not a 'kolv' object",
                 fixed = TRUE, info = entry)
    expect_error(lib_walk(entry, 1, 1, per_path, 0), "not a 'kolv' object",
                 fixed = TRUE, info = entry)
    # A class vector that includes "kolv" is enough.
    subclassed <- kolv_object()
    class(subclassed) <- c("mine", "kolv")
    expect_identical(lib_walk(entry, 1, 9, subclassed, 2),
                     ref_walk_entry(entry, 1, 9, kolv_object(), 2), info = entry)
  }
})

test_that("the walk refuses ranges and objects it cannot decode", {
  four_probs <- kolv_object(prob = c(0.1, 0.2, 0.3, 0.4))
  four_probs_per_path <- kolv_object(prob = c(0.1, 0.2, 0.3, 0.4),
                                     adjust = c(1, 0, 0.5))
  no_probs <- kolv_object(prob = numeric(0))
  no_rows <- kolv_object(outcomes = matrix(numeric(0), 0, 2), prob = numeric(0))
  o <- kolv_object()
  cases <- list(
    # object, beg, end, horizon, sample, message
    list(four_probs, 1, 1, 2, 0, "prob has 4 outcome rows, but outcomes has only 3"),
    list(four_probs_per_path, 1, 1, 2, 0,
         "prob has 4 outcome rows, but outcomes has only 3"),
    list(four_probs, 1, 5, 1, 7, "prob has 4 outcome rows, but outcomes has only 3"),
    list(no_probs, 1, 1, 2, 0, "prob has no outcome rows"),
    list(no_rows, 1, 1, 1, 0, "prob has no outcome rows"),
    list(o, NaN, 9, 2, 0, "beg must be a number"),
    list(o, NA, 9, 2, 0, "beg must be a number"),
    list(o, 3e9, 9, 2, 0, "outside the range of the path counter"),
    list(o, -3e9, 9, 2, 0, "outside the range of the path counter"),
    list(o, 1, 2^31, 2, 0, "path counter's limit"),
    list(o, 1, Inf, 2, 0, "path counter's limit"),
    list(o, -4, 1, 2, 0, "path number -5 is negative"),
    list(o, 1, 3, 2, Inf, "sampled path number Inf does not decode"),
    list(o, 1, 9, -1, 0, "negative length vectors are not allowed"),
    list(o, 1, 9, NA, 0, "negative length vectors are not allowed")
  )
  withr::local_preserve_seed()
  set.seed(11)
  for (entry in entries) {
    for (case in cases) {
      # (A sample of Inf also warns that it lies above 2^53.)
      expect_error(suppressWarnings(lib_walk(entry, case[[2]], case[[3]],
                                             case[[1]], case[[4]], case[[5]])),
                   case[[6]], fixed = TRUE,
                   info = paste(entry, "beg", case[[2]], "end", case[[3]],
                                "horizon", case[[4]], "sample", case[[5]]))
    }
    # None of these reach a path: an empty range, or B = 0 with empty paths.
    expect_identical(lib_walk(entry, 5, 4, four_probs, 2), empty_walk(entry, 2),
                     info = entry)
    expect_identical(lib_walk(entry, 1, 1, no_probs, 0),
                     ref_walk_entry(entry, 1, 1, no_probs, 0), info = entry)
    # The interpreter is unharmed.
    expect_identical(lib_walk(entry, 1, 9, o, 2), ref_walk_entry(entry, 1, 9, o, 2),
                     info = entry)
  }
})

test_that("a walk left through an error does not store the generator's state", {
  # The per-path source meets the class test at the first path, after the
  # state has been fetched; the fixed source meets it before.
  withr::local_preserve_seed()
  unclassed <- unclass(kolv_object())
  per_path <- unclass(kolv_object(adjust = c(1, 0, 0.5)))
  for (entry in entries) {
    for (o in list(unclassed, per_path)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
      expect_error(lib_walk(entry, 1, 5, o, 2, 9), "not a 'kolv' object",
                   fixed = TRUE, info = entry)
      expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                   info = entry)
    }
  }
})

test_that("the results survive a garbage collection at every allocation", {
  # Integer elements make every conversion a new value that must be kept.
  int_object <- function(adjust)
    kolv_object(outcomes = matrix(c(-2L, 1L, 3L, -1L, 2L, -1L), 3),
                prob = c(2L, 5L, 3L), adjust = adjust)
  cases <- list(
    list(int_object(c(0L, 0L, 0L)), 0),  # fixed table, enumerated
    list(int_object(c(1L, 0L, 1L)), 9)   # per path, sampled
  )
  withr::local_preserve_seed()
  for (case in cases) {
    o <- case[[1]]
    set.seed(8)
    want_pp <- ref_prob_profit(1, 9, o, 2, case[[2]])
    want_rd <- ref_probRD(1, 9, 0.6, o, 2, case[[2]], 0)
    set.seed(8)
    gctorture(TRUE)
    got_pp <- .Call("prob_profit", 1, 9, o, 2, case[[2]])
    got_rd <- .Call("probRD", 1, 9, 0.6, o, 2, case[[2]], 0)
    gctorture(FALSE)
    info <- paste("adjust", deparse(o[[5]]), "sample", case[[2]])
    expect_identical(got_pp, want_pp, info = info)
    expect_identical(got_rd, want_rd, info = info)
  }
})

test_that("a NaN running equity is no ruin: the later steps of a path are still formed", {
  # Per path with adjust (1, 0, 10): a step on row 1 (outcome Inf) takes the
  # equity to Inf; a step on row 0 (outcome 0) then adds 0 * Inf, so the
  # equity becomes NaN while the step's HPR is 1. A NaN equity chooses the
  # exponent 0, so the multiplier is 1 and the later steps are formed as
  # usual (HPR 1 on row 0, Inf on row 1), not set to 0 as after a ruin.
  o <- kolv_object(outcomes = matrix(c(0, Inf), 2), prob = c(0.5, 0.5),
                   fraction = 1, worstLoss = -1, adjust = c(1, 0, 10))
  expect_identical(.Call("hpr", o, TRUE, c(1L, 0L, 0L)), matrix(c(Inf, 1, 1)))
  for (horizon in 3:4) {
    n <- 2^horizon
    info <- paste("horizon", horizon)
    # Every path with a step on row 1 ends at Inf and reaches the target.
    pp <- lib_prob_profit(1, n, o, horizon, 0)
    expect_identical(pp, ref_prob_profit(1, n, o, horizon, 0), info = info)
    expect_equal(pp, c(1 - 1 / n, 1), info = info)
    # With the floor at 0, measured from the peak, no path falls: the capped
    # running product never drops below 1.
    rd <- lib_probRD(1, n, 1, o, horizon, 0, 0)
    expect_identical(rd, ref_probRD(1, n, 1, o, horizon, 0, 0), info = info)
    expect_identical(rd$fail, double(horizon), info = info)
  }
})
