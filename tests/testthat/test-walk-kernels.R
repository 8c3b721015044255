# Every kernel shape the walk's dispatch can choose gives the bits of the
# straightforward walk: a range visited in one call equals its paths visited
# one call at a time and added in path order (a call of one path has no low
# table and takes the scalar kernels; the differential tests hold those to
# the plain-R reference). The sweep reaches every shape the dispatch
# instantiates: every depth of the low table (1 to 8 low steps), every
# number of steps past it (0 to 17: probRD's bounds kernels and
# prob_profit's pair kernels go to 16, probRD's pair kernels to 4, the
# scalar kernels beyond), both probRD bounds kernels (AVX2 and portable),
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
  expect_identical(got, want, info = info)
  expect_identical(after_call, .Random.seed, info = info)
}

test_that("every enumerated kernel shape adds up its paths as one at a time", {
  withr::local_preserve_seed()
  fixed <- two_rows(1, c(0, 0, 0.2))
  # A NaN outcome in row 1 leaves NaN step HPRs and running values, for
  # which probRD's failure bounds do not hold: its shared runs take the
  # pair kernels instead.
  with_nan <- fixed
  with_nan[[1]][2, 1] <- NaN
  # The fixed table takes k low steps for 2^(k + 2) paths, the per-path
  # source for 2^(k + 1); the range starts at path 1, so that runs begin
  # and end part-way.
  for (k in 1:8) {
    for (nh in 0:17) {
      H <- k + nh
      n <- 2^(k + 2)
      sweep_identical("prob_profit", 2, n + 1, fixed, H, 0, 1,
                      paste("prob_profit fixed, k", k, "steps past", nh))
      for (simd in c("", "sse2")) {
        withr::with_envvar(c(KOLV_SIMD = simd), sweep_identical(
          "probRD", 2, n + 1, fixed, H, 0, nh %% 2,
          paste("probRD fixed, k", k, "steps past", nh, "simd", simd)))
      }
      if (nh <= 5)
        for (from_start in 0:1)
          sweep_identical("probRD", 2, n + 1, with_nan, H, 0, from_start,
                          paste("probRD NaN, k", k, "steps past", nh,
                                "fromStart", from_start))
    }
    # probRD's per-path pair kernels go to four steps past the table,
    # prob_profit's to 16 (reached with k = 1, and by the calls of one
    # path, which have no table).
    per_path <- two_rows(k, c(0.5, 0, 0.1))
    for (nh in c(0:5, if (k == 1) 13:17)) {
      n <- 2^(k + 1)
      info <- paste("per-path, nc", k, "k", k, "steps past", nh)
      sweep_identical("prob_profit", 2, n + 1, per_path, k + nh, 0, 1, info)
      if (nh <= 5)
        for (from_start in 0:1)
          sweep_identical("probRD", 2, n + 1, per_path, k + nh, 0, from_start,
                          paste(info, "fromStart", from_start))
    }
  }
})

test_that("every sampled kernel shape adds up its paths as one at a time", {
  withr::local_preserve_seed()
  three <- function(nc, adjust)
    kolv_object(outcomes = matrix(rep(c(-0.9, 0.1, 0.7), nc), 3, nc),
                prob = c(0.3, 0.3, 0.4), fraction = rep(0.5 / nc, nc),
                worstLoss = rep(-0.9, nc), adjust = adjust)
  # Numbers below 2^53, from 2^53 on, and up to the largest doubles.
  for (sample in c(2^40, 2^53 + 2^20, 2^70, 1e300)) {
    for (nc in c(1, 3, 7)) {
      for (adjust in list(c(0, 0, 0.1), c(1, 0.5, 0.1))) {
        for (H in c(1, 9, 40)) {
          for (entry in c("prob_profit", "probRD")) {
            info <- paste(entry, "sample", sample, "nc", nc, "adjust",
                          deparse(adjust), "H", H)
            sweep_identical(entry, 1, 13, three(nc, adjust), H, sample, H %% 2,
                            info)
          }
        }
      }
    }
  }
})
