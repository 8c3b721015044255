# equity_quantiles(): the quantiles of the sampled equity per step against
# a plain Monte Carlo, and the same quantiles from the same seed.

test_that("equity quantiles agree with a plain Monte Carlo within its errors", {
  # 40 rows, every path's equity the product of its rows' HPRs. Of an
  # independent sample, the share below each engine quantile is at most its
  # probability and the share at or below it at least its probability, each
  # within 4.5 standard errors of the two samples (the early steps have few
  # distinct equities).
  x <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  probs <- c(0.02, 0.1, 0.5, 0.9, 0.98)
  n <- 2e5
  set.seed(4)
  eq <- equity_quantiles(x, 6, probs = probs, n = n)
  expect_identical(names(eq), c("step", "q2", "q10", "q50", "q90", "q98"))
  expect_identical(eq$step, 1:6)
  table <- hpr(x)
  m <- 1e5
  rows <- matrix(sample.int(nrow(strategies), m * 6, replace = TRUE), m)
  G <- matrix(table[rows], m)
  for (k in 2:6) G[, k] <- G[, k - 1] * G[, k]
  for (k in 1:6) {
    below <- vapply(eq[k, -1], function(q) mean(G[, k] < q), 0)
    upto <- vapply(eq[k, -1], function(q) mean(G[, k] <= q), 0)
    tol <- 4.5 * sqrt(probs * (1 - probs) * (1 / n + 1 / m)) + 1 / n
    expect_true(all(below <= probs + tol & upto >= probs - tol),
                info = paste("step", k, paste(format(below), collapse = " ")))
  }
  # the same seed gives the same quantiles, from a few paths up
  set.seed(4)
  expect_identical(equity_quantiles(x, 6, probs = probs, n = n), eq)
  one <- equity_quantiles(x, 3, probs = c(0, 1), n = 1)
  expect_identical(one$q0, one$q100)
})
