# kolv_sample_paths(object, horizon, n, lossLevel, seed): n random paths whose
# rows are drawn by their probabilities; per step the number of paths that
# have fallen to 1 - lossLevel from the start (fail_start) and from the
# running peak (fail_peak), that have touched adjust[3] + 1 (touch), and that
# stand at or above it (reach).

sample_paths <- function(object, horizon, n, loss, seed = c(1, 2, 3, 4))
  .Call("kolv_sample_paths", object, horizon, n, loss, seed)

# Exact probabilities of the four events per step, every path enumerated
# in R (helper-path-events.R): the path probability is the product of its
# rows' normalised probabilities.
enumerate_events <- function(object, horizon, loss) {
  prob <- as.double(object[[2]])
  prob <- prob / sum(prob)
  enumerate_path_events(object, horizon, loss, function(path) {
    P <- 1
    for (m in seq_len(horizon)) P <- P * prob[path[m] + 1L]
    P
  })
}

# The engine's exact answers: probRD's fail / sum from the start and from the
# peak, prob_profit's hit / total for every horizon 1..H.
engine_exact <- function(object, horizon, loss) {
  B <- NROW(object[[2]])
  rd <- function(from_start) {
    r <- lib_probRD(1, B^horizon, loss, object, horizon, 0, from_start)
    r$fail / r$sum
  }
  reach <- vapply(seq_len(horizon), function(h) {
    r <- lib_prob_profit(1, B^h, object, h, 0)
    r[1] / r[2]
  }, 0)
  cbind(fail_start = rd(1), fail_peak = rd(0), reach = reach)
}

# Every estimate within 4 binomial standard errors of its exact value; an
# exact 0 or 1 must come out exactly.
expect_within_4se <- function(count, n, p, info) {
  est <- count / n
  se <- sqrt(p * (1 - p) / n)
  ok <- abs(est - p) <= 4 * se + 1e-12
  expect_true(all(ok), info = paste(info, "estimates", paste(format(est), collapse = " "),
                                    "exact", paste(format(p), collapse = " ")))
}

test_that("the sampled counts lie within 4 standard errors of the exact probabilities", {
  four_rows <- matrix(c(-3, -1, 1, 4, 2, -2, 1, -1), 4)
  cases <- list(
    # object, horizon, loss, n
    list(kolv_object(adjust = c(0, 0, 0.5)), 5L, 0.5, 2e5),
    list(kolv_object(adjust = c(0, 0, 0.5)), 4L, 0.6, 1e5),
    list(kolv_object(adjust = c(1, 0, 0.5)), 5L, 0.6, 2e5),
    list(kolv_object(adjust = c(0, 1, 0.5)), 6L, 0.6, 2e5),
    # skewed probabilities, both sources
    list(kolv_object(prob = c(0.9, 0.05, 0.05), adjust = c(0, 0, -0.5)), 6L, 0.5, 2e5),
    list(kolv_object(prob = c(0.05, 0.05, 0.9), adjust = c(0.5, 0, 1)), 5L, 0.3, 2e5),
    # a row of probability 0 is never drawn: with it gone, nothing fails
    list(kolv_object(prob = c(0, 0.5, 0.5), adjust = c(0, 0, 0.6)), 5L, 0.5, 1e5),
    list(kolv_object(prob = c(0, 0.5, 0.5), adjust = c(1, 0, 0.6)), 5L, 0.5, 1e5),
    # four rows, probabilities not summing to 1
    list(kolv_object(outcomes = four_rows, prob = c(1, 2, 3, 2), fraction = c(0.3, 0.4),
                     worstLoss = c(-3, -2), adjust = c(0, 0, 0.2)), 5L, 0.2, 2e5),
    list(kolv_object(outcomes = four_rows, prob = c(1, 2, 3, 2), fraction = c(0.3, 0.4),
                     worstLoss = c(-3, -2), adjust = c(-0.4, 2, 0.2)), 5L, 0.2, 2e5)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    o <- cs[[1]]
    info <- paste("case", i, "adjust", deparse(o[[5]]), "prob", deparse(o[[2]]))
    got <- sample_paths(o, cs[[2]], cs[[4]], cs[[3]], c(11, 22, 33, i))
    expect_identical(got$n, cs[[4]])
    exact <- engine_exact(o, cs[[2]], cs[[3]])
    mine <- enumerate_events(o, cs[[2]], cs[[3]])
    # the R enumeration agrees with the engine where both answer
    expect_equal(mine[, c("fail_start", "fail_peak", "reach")], exact,
                 tolerance = 1e-12, info = info)
    for (what in c("fail_start", "fail_peak", "reach"))
      expect_within_4se(got[[what]], cs[[4]], exact[, what], paste(info, what))
    expect_within_4se(got$touch, cs[[4]], mine[, "touch"], paste(info, "touch"))
    # counts grow with the step, except reach
    for (what in c("fail_start", "fail_peak", "touch"))
      expect_true(all(diff(got[[what]]) >= 0), info = paste(info, what))
    expect_true(all(got$reach <= got$touch), info = info)
  }
})

test_that("rows are drawn with their probabilities among many rows", {
  # 40 rows with distinct HPRs 0.61, 0.62, ..., 1 and uneven probabilities
  # (some 0): over one step, the share of paths at or above each threshold
  # is the probability of the rows above it.
  set.seed(5)
  prob <- runif(40)^3
  prob[c(3, 17, 40)] <- 0
  o <- kolv_object(outcomes = matrix(-(40:1) / 100, 40), prob = prob,
                   fraction = 1, worstLoss = -1, adjust = c(0, 0, 0))
  hprs <- 1 - (40:1) / 100
  n <- 2e5
  for (k in c(2, 10, 17, 18, 25, 33, 39, 40)) {
    o[[5]][3] <- hprs[k] - 1
    got <- sample_paths(o, 1L, n, 0.5, c(9, 8, 7, k))
    expect_within_4se(got$reach, n, sum(prob[k:40]) / sum(prob), paste("row", k))
  }
})

test_that("a path on one row meets its thresholds at equality, bit for bit", {
  # Only row 1 is ever drawn, so every path is the same: its step HPRs are
  # ref_hpr's (the table, or the recurrence on the order 1, 1, ...). The
  # target and the floor are set at the path's equity after step k exactly,
  # which counts as reached (failed) there; one ulp further it does not.
  H <- 8L
  n <- 1e4
  k <- 5L
  ulp_up <- function(x) x * (1 + .Machine$double.eps)
  for (adj in list(c(0, 0), c(0.5, 0.5), c(-0.3, -0.3))) {
    for (rising in c(TRUE, FALSE)) {
      outcomes <- matrix(c(-2, if (rising) 0.07 else -0.05, 1, -1, 0.03, 1), 3)
      o <- kolv_object(outcomes = outcomes, prob = c(0, 1, 0), adjust = c(adj, 0))
      S <- if (all(adj == 0)) rep(ref_hpr(o)[2], H) else ref_hpr(o, rep(1L, H))
      G <- numeric(H)
      g <- 1
      for (m in seq_len(H)) G[m] <- g <- g * S[m]
      info <- paste("exponents", deparse(adj), if (rising) "rising" else "falling")
      if (rising) {
        expect_true(G[k] > 1 && G[k] < 2)
        for (tgt in c(G[k] - 1, ulp_up(G[k]) - 1)) {
          o[[5]] <- c(adj, tgt)
          got <- sample_paths(o, H, n, 0.5)
          hit <- G >= tgt + 1
          expect_identical(got$reach, n * hit, info = info)
          expect_identical(got$touch, n * (cumsum(hit) > 0), info = info)
        }
      } else {
        expect_true(G[k] > 0.5 && G[k] < 1)
        for (loss in c(1 - G[k], 1 - G[k] / (1 + .Machine$double.eps))) {
          got <- sample_paths(o, H, n, loss)
          fail <- n * (cumsum(G <= 1 - loss) > 0)
          expect_identical(got$fail_start, fail, info = info)
          expect_identical(got$fail_peak, fail, info = info)
        }
      }
    }
  }
})

test_that("the same seed gives identical counts and another seed other counts", {
  for (adjust in list(c(0, 0, 0.5), c(1, 0, 0.5))) {
    o <- kolv_object(adjust = adjust)
    a <- sample_paths(o, 6L, 25001, 0.5, c(5, 6, 7, 8))
    expect_identical(sample_paths(o, 6L, 25001, 0.5, c(5, 6, 7, 8)), a)
    expect_identical(sample_paths(o, 6L, 25001L, 0.5, c(5L, 6L, 7L, 8L)), a)
    for (other in list(c(5, 6, 7, 9), c(6, 6, 7, 8), c(5, 6, 2^32 - 1, 8)))
      expect_false(identical(sample_paths(o, 6L, 25001, 0.5, other), a))
    # probabilities scaled by 2 normalise to the same draws
    o2 <- o
    o2[[2]] <- 2 * o2[[2]]
    expect_identical(sample_paths(o2, 6L, 25001, 0.5, c(5, 6, 7, 8)), a)
  }
})

test_that("the result is a named list of per-step counts and the number of paths", {
  got <- sample_paths(kolv_object(adjust = c(0, 0, 0.5)), 3L, 7, 0.5)
  expect_identical(names(got), c("fail_start", "fail_peak", "touch", "reach", "n"))
  expect_identical(lengths(got), c(fail_start = 3L, fail_peak = 3L, touch = 3L,
                                   reach = 3L, n = 1L))
  expect_true(all(vapply(got, is.double, TRUE)))
  expect_true(all(unlist(got[1:4]) == round(unlist(got[1:4]))))
  expect_true(all(unlist(got[1:4]) >= 0 & unlist(got[1:4]) <= 7))
  # a NaN loss level fails nothing
  expect_identical(sample_paths(kolv_object(), 3L, 100, NaN)$fail_peak, c(0, 0, 0))
})

test_that("bad arguments get clear errors", {
  o <- kolv_object()
  with_prob <- function(p) kolv_object(prob = p)
  cases <- list(
    list(list(list(), 2L, 10, 0.5, c(1, 2, 3, 4)), "not a 'kolv' object"),
    list(list(unclass(o), 2L, 10, 0.5, c(1, 2, 3, 4)), "not a 'kolv' object"),
    list(list(o, 0L, 10, 0.5, c(1, 2, 3, 4)), "horizon must be"),
    list(list(o, -3L, 10, 0.5, c(1, 2, 3, 4)), "horizon must be"),
    list(list(o, 1.5, 10, 0.5, c(1, 2, 3, 4)), "horizon must be"),
    list(list(o, NA_integer_, 10, 0.5, c(1, 2, 3, 4)), "horizon must be"),
    list(list(o, "2", 10, 0.5, c(1, 2, 3, 4)), "horizon must be"),
    list(list(o, 2L, 0, 0.5, c(1, 2, 3, 4)), "n must be"),
    list(list(o, 2L, 2.5, 0.5, c(1, 2, 3, 4)), "n must be"),
    list(list(o, 2L, NA, 0.5, c(1, 2, 3, 4)), "n must be"),
    list(list(o, 2L, 2^53 + 2, 0.5, c(1, 2, 3, 4)), "n must be"),
    list(list(o, 2L, c(5, 5), 0.5, c(1, 2, 3, 4)), "n must be"),
    list(list(o, 2L, 10, 0.5, c(1, 2, 3)), "seed must be 4 whole numbers"),
    list(list(o, 2L, 10, 0.5, c(1, 2, 3, -1)), "seed must be 4 whole numbers in [0, 2^32); entry 4 is -1"),
    list(list(o, 2L, 10, 0.5, c(1, 2, 3, 2^32)), "seed must be 4 whole numbers"),
    list(list(o, 2L, 10, 0.5, c(1, 2, 3, 0.5)), "seed must be 4 whole numbers"),
    list(list(o, 2L, 10, 0.5, c(1, 2, 3, NA)), "entry 4 is NA"),
    list(list(o, 2L, 10, 0.5, "1 2 3 4"), "seed must be 4 whole numbers"),
    list(list(with_prob(c(0.5, 0.5)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob has 2 entries, but outcomes has 3 rows"),
    list(list(with_prob(c(0.5, -0.1, 0.6)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob entry 2 is -0.1"),
    list(list(with_prob(c(0.5, NaN, 0.6)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob entry 2 is NaN"),
    list(list(with_prob(c(0.5, NA, 0.6)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob entry 2 is NA:"),
    list(list(with_prob(c(0.5, 0.1, Inf)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob entry 3 is Inf"),
    list(list(with_prob(c(0, 0, 0)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob must have a positive, finite sum"),
    list(list(with_prob(c(1e308, 1e308, 1)), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "prob must have a positive, finite sum"),
    list(list(kolv_object(fraction = 0.5), 2L, 10, 0.5, c(1, 2, 3, 4)),
         "fraction has 1 entries")
  )
  for (cs in cases)
    expect_error(do.call(sample_paths, cs[[1]]), cs[[2]], fixed = TRUE,
                 info = cs[[2]])
})

test_that("a long sampling call stops at an interrupt", {
  skip_on_os(c("windows", "solaris"))
  # many short paths, and few paths of a million steps each, on the fixed
  # table and with the multiplier
  setup <- c(
    "obj <- function(adjust)",
    "  structure(list(matrix(c(-2, 1, 3, -1, 2, -1), 3), c(0.2, 0.5, 0.3), c(0.5, 0.25),",
    "                 c(-2, -1), adjust), class = 'kolv')",
    "sample <- function(adjust, H, n)",
    "  .Call('kolv_sample_paths', obj(adjust), H, n, 0.5, c(1, 2, 3, 4))")
  jobs <- c(
    fixed_short = "sample(c(0, 0, 0), 12, 1e12)",
    fixed_long = "sample(c(0, 0, 0), 1e6, 1e6)",
    multiplier_short = "sample(c(1, 0, 0.5), 12, 1e12)",
    multiplier_long = "sample(c(1, 0, 0.5), 1e6, 1e6)")
  got <- interrupts_in_child(setup, jobs)
  expect_identical(got, c(setNames(rep("interrupted", 4), names(jobs)), after = "alive"))
})
