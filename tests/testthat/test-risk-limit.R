# optimal_f(max_drawdown = ): the growth optimum within a drawdown risk
# limit, scaled from the growth optimum, with the limit kept on fresh paths,
# its progress reported and its components on their bounds kept there.

test_that("the risk-limited optimum keeps its limit on fresh paths and grows at least as the scaled optimum", {
  x <- kolv(strategies)
  limit <- c(loss = 0.2, horizon = 12, prob = 0.05, n = 20000)
  set.seed(8)
  fit <- optimal_f(x, max_drawdown = limit)
  r <- fit$risk
  expect_gte(r$n, 1e5)
  expect_lte(r$probability, 0.05 + 2 * r$std_error)
  # Measured independently on another sample.
  set.seed(9)
  dd <- prob_drawdown(fit, loss = 0.2, horizon = 12, method = "sample", n = 2e5)
  expect_lte(dd$probability[12], 0.05 + 4 * dd$std_error[12])
  # Scaled optimum: the growth optimum times the scale the search found.
  scaled <- fit$details$scaled
  expect_equal(scaled$f, scaled$scale * coef(optimal_f(x))[], ignore_attr = TRUE,
               tolerance = 1e-12)
  expect_gte(fit$ghpr, ghpr(x, f = scaled$f))
  expect_identical(fit$ghpr, ghpr(x, f = coef(fit)))
  expect_output(print(summary(fit)), "Risk of a 20% fall from the peak within 12 periods")
  expect_error(optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 1e7, prob = 0.1, n = 10)),
               "more than the risk limit takes")
  set.seed(8)
  start <- optimal_f(x, max_drawdown = limit, from = "start")
  expect_identical(start$risk$from, "start")
  expect_gte(start$ghpr, fit$ghpr)
})

test_that("the risk-limited search reports its progress", {
  x <- kolv(strategies)
  steps <- 0
  set.seed(13)
  withr::local_options(progressr.enable = TRUE)
  withCallingHandlers(
    fit <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 6, prob = 0.05, n = 2000)),
    progression = function(cond) steps <<- steps + 1)
  expect_gt(steps, 10)
  expect_lte(fit$risk$probability, 0.05 + 2 * fit$risk$std_error)
})

test_that("a risk-limited fit keeps at their bounds the components its scaled optimum holds there", {
  m <- EuStockMarkets[seq(1, nrow(EuStockMarkets), by = 5), ]
  x <- kolv(m[-1, ] / m[-nrow(m), ] - 1)
  set.seed(3)
  fit <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 52, prob = 0.05))
  sc <- fit$details$scaled
  # the growth optimum holds CAC at 0; so does the risk-limited fit, exactly
  expect_identical(sc$optimum[3], 0)
  expect_identical(unname(fit$f[["CAC"]]), 0)
  expect_identical(fit$at_bound[["CAC"]], "lower")
  expect_gte(fit$ghpr, ghpr(x, f = sc$f))
  # the search's own account, not the unconstrained solver's
  expect_match(fit$convergence$message, "found by bisection", fixed = TRUE)
  s <- paste(capture.output(print(summary(fit))), collapse = "\n")
  expect_match(s, "Search: converged (the scale of the growth optimum", fixed = TRUE)
  expect_false(grepl("projected gradient", s, fixed = TRUE))
  expect_false(grepl("e-0", s, fixed = TRUE))
  # a fresh risk above the limit (within two standard errors) says so
  fit$risk$probability <- 0.0507
  fit$risk$std_error <- 0.0007
  expect_output(print(fit), "limit 0.05, above it by 0.0007: within the tolerance of two standard errors",
                fixed = TRUE)
  fit$risk$probability <- 0.0493
  expect_false(any(grepl("above it", capture.output(print(fit)))))
})
