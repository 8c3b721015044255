# A fit of optimal_f(): its methods (as.data.frame(), summary(), print(),
# plot()), and a fit taken wherever a portfolio is.

test_that("a fit explains itself", {
  x <- kolv(strategies)
  fit <- optimal_f(x, upper = c(value = 0.3), margin = c(1, 1, 1), max_margin = 10)
  d <- as.data.frame(fit)
  expect_identical(d$component, c("trend", "carry", "value"))
  expect_identical(d$fraction, unname(fit$f))
  expect_identical(d$exposure, unname(fit$f) / abs(unname(x$worstLoss)))
  expect_identical(d$at_bound, c("", "", "upper"))
  s <- summary(fit)
  expect_s3_class(s, "summary.kolv_fit")
  expect_identical(s$compounded, fit$ghpr^12 - 1)
  out <- capture.output(print(s))
  expect_true(any(grepl("Growth per period", out)))
  expect_true(any(grepl("Margin used", out)))
  expect_output(print(fit), "On a bound: value \\(upper\\)")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, components = "trend"), fit)
  expect_identical(plot(fit, components = c(1, 3), n = 11), fit)
  expect_error(plot(fit, components = 1.5), "`components` must be one or two")
  # The risk functions take a fit as its portfolio.
  expect_identical(prob_drawdown(fit, loss = 0.3, horizon = 3),
                   prob_drawdown(fit$portfolio, loss = 0.3, horizon = 3))
  expect_identical(prob_profit(fit, target = 0.1, horizon = 3),
                   prob_profit(fit$portfolio, target = 0.1, horizon = 3))
})

test_that("a fit is taken wherever a portfolio is, and kolv() points to its portfolio", {
  x <- kolv(strategies)
  fit <- optimal_f(x, upper = c(trend = 0.2))
  same <- list(
    risk_table = function(p) risk_table(p, loss = c(0.1, 0.2), horizon = c(2, 6), n = 2000),
    risk_table_exact = function(p) risk_table(p, loss = 0.2, horizon = 2),
    equity_quantiles = function(p) equity_quantiles(p, horizon = 5, n = 500))
  for (name in names(same)) {
    set.seed(4)
    a <- same[[name]](fit)
    set.seed(4)
    expect_identical(a, same[[name]](fit$portfolio), info = name)
  }
  expect_error(kolv(fit), "`outcomes` is a fit of optimal_f\\(\\), not a table: .*`fit\\$portfolio`")
  expect_error(kolv(x), "`outcomes` is already a kolv portfolio")
  expect_error(price_returns(fit), "`prices` is a fit of optimal_f\\(\\)")
})
