# The shrunk optimum (optimal_f(shrink = TRUE)): the scale that maximises
# the mean out-of-bag log growth of plain-R resamples, an optimum whose edge
# does not show out of bag shrunk to 0, and the shrunk fit of short samples
# held over all the weeks.

test_that("the shrink scale maximises the mean out-of-bag log growth", {
  r <- weekly()[1:120, ]
  x <- kolv(r)
  fit <- optimal_f(x)
  N <- nrow(r)
  w <- apply(r, 2, min)
  set.seed(5)
  rows <- plain_resamples(N, rep(1 / N, N), 50)
  set.seed(5)
  rs <- resample(fit, n = 50)
  L <- function(s) {
    total <- 0
    for (k in seq_along(rows)) {
      oob <- tabulate(rows[[k]], N) == 0
      h <- 1 + s * drop(r[oob, , drop = FALSE] %*% (rs$fractions[k, ] / abs(w)))
      total <- total + if (any(h <= 0)) -Inf else mean(log(h))
    }
    total / length(rows)
  }
  s <- rs$shrink$scale
  expect_gt(s, 0)
  expect_lte(s, 1)
  grid <- seq(0.005, 1, by = 0.005)
  best <- max(vapply(grid, L, 0))
  expect_gte(L(s), best - 1e-12)
  expect_equal(rs$shrink$mean_log_growth, L(s), tolerance = 1e-10)
  expect_equal(rs$shrink$full_log_growth, L(1), tolerance = 1e-10)

  # optimal_f(shrink = TRUE): that scale times the optimum, within the
  # bounds, with the full optimum kept.
  set.seed(5)
  sf <- optimal_f(x, shrink = TRUE, n = 50)
  expect_identical(sf$shrink$scale, s)
  expect_identical(unname(sf$f), s * unname(fit$f))
  expect_identical(sf$shrink$full$f, fit$f)
  expect_identical(sf$ghpr, ghpr(x, f = coef(sf)))
  expect_output(print(sf), "Shrink: 0\\.[0-9]+ times the optimum")
  expect_output(print(summary(sf)), "Shrink:")
  set.seed(5)
  capped <- optimal_f(x, upper = c(SMI = 0.3), margin = rep(1, 4), max_margin = 0.5,
                      shrink = TRUE, n = 50)
  expect_lte(capped$f[["SMI"]], 0.3)
  expect_lte(capped$margin$used, 0.5)
})

test_that("an optimum whose edge does not show out of bag shrinks to 0, with a warning", {
  # One winning row carries the edge: a refit that bets sees it, and the
  # rows it never saw are losers.
  x <- kolv(cbind(a = c(5, -1, -1, -1, -1, 0.2)))
  expect_gt(coef(optimal_f(x))[["a"]], 0)
  set.seed(1)
  expect_warning(f <- optimal_f(x, shrink = TRUE, n = 200),
                 "no positive multiple of the refits' optima grows .* shrunk fractions are 0")
  expect_identical(coef(f), c(a = 0))
  expect_identical(f$shrink$scale, 0)
  expect_identical(f$ghpr, 1)
  expect_identical(f$at_bound, c(a = "lower"))
})

test_that("the shrunk optimum of 52 weeks grows more over all the weeks than the full one, and is ruined less often", {
  r <- weekly()
  whole <- nrow(r)
  set.seed(2024)
  res <- t(replicate(40, {
    sample_rows <- sample.int(whole, 52, replace = TRUE)
    x <- kolv(r[sample_rows, ])
    w <- abs(apply(r[sample_rows, ], 2, min))
    # A sample in which nothing grows holds nothing; one whose refits show
    # no edge out of bag is shrunk to 0.
    grows <- tryCatch({
      full <- optimal_f(x)
      TRUE
    }, error = function(e) FALSE)
    if (!grows) return(c(full = 1, shrunk = 1))
    shrunk <- suppressWarnings(optimal_f(x, shrink = TRUE, n = 200))
    # Held over every week: the HPR of each, ruin when one is at or below 0.
    held <- function(f) {
      h <- 1 + drop(r %*% (unname(f) / w))
      if (any(h <= 0)) 0 else exp(mean(log(h)))
    }
    c(full = held(full$f), shrunk = held(shrunk$f))
  }))
  expect_gt(mean(res[, "shrunk"]), mean(res[, "full"]))
  expect_lt(sum(res[, "shrunk"] == 0), sum(res[, "full"] == 0))
  expect_gt(sum(res[, "full"] == 0), 0)
})
