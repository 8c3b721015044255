# Every kernel shape the walk's dispatch can choose gives the bits of the
# straightforward walk: a range visited in one call equals its paths visited
# one call at a time and added in path order (a call of one path has no low
# table and takes the scalar kernels; the differential tests hold those to
# the plain-R reference). The sweep reaches every shape the dispatch
# instantiates: every depth of the low table (1 to 8 low steps), every
# number of steps past it (0 to 17: probRD's bounds kernels and
# prob_profit's pair kernels go to 16, probRD's pair kernels to 4 and its
# per-path later-step pairs to 64, the scalar kernels beyond), both probRD bounds kernels (AVX2 and portable),
# 1 to 8 components of the per-path source, enumerated and sampled ranges,
# and sampled numbers on both sides of 2^53.

# The range's paths one call at a time; sampled calls continue the
# generator's stream, as the paths of one call do.
paths_one_by_one <- function(entry, beg, end, object, horizon, sample,
                             fromStart) {
  numbers <- seq(trunc(beg - 1), end - 1)
  one <- function(x) {
    b <- if (sample > 0) beg else x + 1
    if (entry == "prob_profit") lib_prob_profit(b, b, object, horizon, sample)
    else lib_probRD(b, b, 0.3, object, horizon, sample, fromStart)
  }
  acc <- one(numbers[1])
  for (x in numbers[-1]) {
    r <- one(x)
    if (entry == "prob_profit") acc <- acc + r
    else acc <- list(fail = acc$fail + r$fail, sum = acc$sum + r$sum)
  }
  acc
}

in_one_call <- function(entry, beg, end, object, horizon, sample, fromStart) {
  if (entry == "prob_profit") lib_prob_profit(beg, end, object, horizon, sample)
  else lib_probRD(beg, end, 0.3, object, horizon, sample, fromStart)
}

# Two rows, one of them a loss that reaches the floor in two or three
# steps, so that paths fail at every step; nc components of equal share.
two_rows <- function(nc, adjust) {
  out <- matrix(rep(c(-0.8, 0.6), nc) * rep(seq(1, 1.3, length.out = nc), each = 2),
                2, nc)
  kolv_object(outcomes = out, prob = c(0.45, 0.55), fraction = rep(0.6 / nc, nc),
              worstLoss = apply(out, 2, min), adjust = adjust)
}

sweep_identical <- function(entry, beg, end, object, horizon, sample,
                            fromStart, info) {
  set.seed(21)
  got <- suppressWarnings(in_one_call(entry, beg, end, object, horizon, sample,
                                      fromStart))
  after_call <- .Random.seed
  set.seed(21)
  want <- suppressWarnings(paths_one_by_one(entry, beg, end, object, horizon,
                                            sample, fromStart))
  if (identical(got, want) && identical(after_call, .Random.seed)) NULL
  else info
}

# One expectation for a whole sweep (an expectation costs milliseconds):
# the cases that differ, by name. The sweeps are compiled at once: their
# loops run thousands of calls, which the test runner would interpret.
expect_no_difference <- function(bad, cases) {
  bad <- unlist(bad)
  expect(length(bad) == 0,
         sprintf("%d of %d cases differ, the first: %s", length(bad), cases,
                 paste(head(bad, 3), collapse = "; ")))
}

enumerated_sweep <- compiler::cmpfun(function() {
  withr::local_preserve_seed()
  # The loops below set KOLV_SIMD; it is restored when the test ends.
  withr::local_envvar(KOLV_SIMD = "")
  bad <- list()
  cases <- 0
  check <- function(...) {
    cases <<- cases + 1
    bad[[length(bad) + 1]] <<- sweep_identical(...)
  }
  fixed <- two_rows(1, c(0, 0, 0.2))
  # A NaN outcome in row 1 leaves NaN step HPRs and running values, for
  # which probRD's failure bounds do not hold: its shared runs take the
  # pair kernels instead.
  with_nan <- fixed
  with_nan[[1]][2, 1] <- NaN
  # The fixed table takes k low steps for 2^(k + 4) paths of two rows, the
  # per-path source for 2^(k + 1); the range starts at path 1, so that runs
  # begin and end part-way. Depths above 6 are checked below. (probRD takes
  # one low step for 2^6 paths: two low steps would not come back often
  # enough to cache their sums, one does.)
  for (k in 1:8) {
    for (nh in if (k <= 6) 0:17 else integer(0)) {
      H <- k + nh
      n <- 2^(k + 4)
      check("prob_profit", 2, n + 1, fixed, H, 0, 1,
                      paste("prob_profit fixed, k", k, "steps past", nh))
      for (simd in c("", "sse2")) {
        Sys.setenv(KOLV_SIMD = simd)
        check("probRD", 2, n + 1, fixed, H, 0, nh %% 2,
              paste("probRD fixed, k", k, "steps past", nh, "simd", simd))
      }
      if (nh <= 5)
        for (from_start in 0:1)
          check("probRD", 2, n + 1, with_nan, H, 0, from_start,
                paste("probRD NaN, k", k, "steps past", nh, "fromStart",
                      from_start))
    }
    # probRD's per-path pair kernels go to four steps past the table and
    # its later-step pairs, which take the low sums apart, to 64;
    # prob_profit's pair kernels go to 16 (reached with k = 1, and by the
    # calls of one path, which have no table).
    per_path <- two_rows(k, c(0.5, 0, 0.1))
    for (nh in c(0:5, if (k == 1) c(13:17, 63:65))) {
      n <- 2^(k + 1)
      info <- paste("per-path, nc", k, "k", k, "steps past", nh)
      check("prob_profit", 2, n + 1, per_path, k + nh, 0, 1, info)
      if (nh <= 5 || k == 1)
        for (from_start in 0:1)
          check("probRD", 2, n + 1, per_path, k + nh, 0, from_start,
                paste(info, "fromStart", from_start))
    }
  }
  expect_no_difference(bad, cases)
})
test_that("every enumerated kernel shape adds up its paths as one at a time", {
  enumerated_sweep()
})

deep_table_sweep <- compiler::cmpfun(function() {
  # With row probabilities of 1/2 every sum is exact, whatever the order of
  # its terms, so a range adds up exactly as its 16 sixteenths. Each
  # sixteenth has a table four steps shallower, whose kernels the sweep
  # above holds to the paths one at a time; the depths 7 to 11 of probRD's
  # bounds kernels (the deepest for two rows) are held to them here, path
  # failure by path failure, and the depth 12 of one row to its paths one
  # at a time.
  halves <- two_rows(1, c(0, 0, 0.2))
  halves[[2]] <- c(0.5, 0.5)
  halves_nan <- halves
  halves_nan[[1]][2, 1] <- NaN
  by_sixteenths <- function(n, object, H, from_start) {
    part <- n / 16
    acc <- lib_probRD(2, part + 1, 0.3, object, H, 0, from_start)
    for (i in 1:15) {
      r <- lib_probRD(i * part + 2, (i + 1) * part + 1, 0.3, object, H, 0,
                      from_start)
      acc <- list(fail = acc$fail + r$fail, sum = acc$sum + r$sum)
    }
    acc
  }
  bad <- list()
  cases <- 0
  check <- function(got, want, info) {
    cases <<- cases + 1
    if (!identical(got, want)) bad[[length(bad) + 1]] <<- info
  }
  for (simd in c("", "sse2")) {
    withr::local_envvar(KOLV_SIMD = simd)
    for (k in 7:12) {
      n <- 2^(k + 4)
      for (nh in 0:17) {
        check(lib_probRD(2, n + 1, 0.3, halves, k + nh, 0, nh %% 2),
              by_sixteenths(n, halves, k + nh, nh %% 2),
              paste("k", k, "steps past", nh, "simd", simd))
        if (simd == "" && k <= 8 && nh <= 5)
          for (from_start in 0:1)
            check(lib_probRD(2, n + 1, 0.3, halves_nan, k + nh, 0, from_start),
                  by_sixteenths(n, halves_nan, k + nh, from_start),
                  paste("NaN, k", k, "steps past", nh, "fromStart", from_start))
      }
    }
    # One row: every path takes the deepest table (12 low steps) from 16
    # paths on, whatever follows it.
    one_row <- kolv_object(outcomes = matrix(-0.04, 1), prob = 0.8,
                           fraction = 0.5, worstLoss = -0.2,
                           adjust = c(0, 0, 0.2))
    for (nh in 1:16) {
      info <- paste("one row, steps past the table", nh, "simd", simd)
      cases <- cases + 1
      bad[[length(bad) + 1]] <- sweep_identical("probRD", 1, 20, one_row,
                                                12 + nh, 0, nh %% 2, info)
    }
  }
  expect_no_difference(bad, cases)
})
test_that("the deepest tables fail the same paths as tables four steps shallower", {
  deep_table_sweep()
})

sampled_sweep <- compiler::cmpfun(function() {
  withr::local_preserve_seed()
  three <- function(nc, adjust)
    kolv_object(outcomes = matrix(rep(c(-0.9, 0.1, 0.7), nc), 3, nc),
                prob = c(0.3, 0.3, 0.4), fraction = rep(0.5 / nc, nc),
                worstLoss = rep(-0.9, nc), adjust = adjust)
  bad <- list()
  cases <- 0
  # Numbers below 2^53, from 2^53 on, and up to the largest doubles.
  for (sample in c(2^40, 2^53 + 2^20, 2^70, 1e300)) {
    for (nc in c(1, 3, 7)) {
      for (adjust in list(c(0, 0, 0.1), c(1, 0.5, 0.1))) {
        for (H in c(1, 9, 40)) {
          for (entry in c("prob_profit", "probRD")) {
            info <- paste(entry, "sample", sample, "nc", nc, "adjust",
                          deparse(adjust), "H", H)
            cases <- cases + 1
            bad[[length(bad) + 1]] <- sweep_identical(
              entry, 1, 13, three(nc, adjust), H, sample, H %% 2, info)
          }
        }
      }
    }
  }
  expect_no_difference(bad, cases)
})
test_that("every sampled kernel shape adds up its paths as one at a time", {
  sampled_sweep()
})

small_call_sweep <- compiler::cmpfun(function() {
  withr::local_preserve_seed()
  # Calls of 1 to 25 paths keep their scratch in the walk's own frame when
  # it fits (H = 9), and allocate it beyond (H = 40); the per-path source
  # keeps its coefficients there up to 64 of them (3 rows by 3 components)
  # and allocates them beyond (20 rows by 4). Each call is held to the
  # plain-R reference, the generator's stream included.
  rows <- function(B, nc, adjust) {
    out <- matrix(round(sin(seq_len(B * nc)) * 0.8, 3), B, nc)
    kolv_object(outcomes = out, prob = seq(0.2, 0.9, length.out = B),
                fraction = rep(0.4 / nc, nc), worstLoss = apply(out, 2, min),
                adjust = adjust)
  }
  objects <- list(`fixed 3x3` = rows(3, 3, c(0, 0, 0.1)),
                  `per-path 3x3` = rows(3, 3, c(1, 0, 0.1)),
                  `per-path 20x4` = rows(20, 4, c(1, 0.5, 0.1)))
  bad <- list()
  cases <- 0
  for (name in names(objects)) {
    for (H in c(9, 40)) {
      for (n in c(1, 5, 25)) {
        for (sample in c(0, 2^40)) {
          for (entry in c("prob_profit", "probRD")) {
            cases <- cases + 1
            set.seed(5)
            got <- lib_walk(entry, 1, n, objects[[name]], H, sample)
            after_call <- .Random.seed
            set.seed(5)
            want <- ref_walk_entry(entry, 1, n, objects[[name]], H, sample)
            if (!identical(got, want) || !identical(after_call, .Random.seed))
              bad[[length(bad) + 1]] <- paste(entry, name, "H", H, "paths", n,
                                              "sample", sample)
          }
        }
      }
    }
  }
  expect_no_difference(bad, cases)
})
test_that("calls of 1 to 25 paths give the bits of the plain walk", {
  small_call_sweep()
})
