# A risk table of one horizon, and portfolios with nothing at risk.

test_that("a risk table of the first step alone is the first step of the curve", {
  x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
            fraction = c(0.5, 0.25))
  for (method in c("exact", "sample")) {
    set.seed(3)
    rt <- risk_table(x, loss = c(0.3, 0.5), horizon = 1, method = method, n = 1e4)
    set.seed(3)
    dd <- prob_drawdown(x, loss = c(0.3, 0.5), horizon = 1, method = method, n = 1e4)
    expect_identical(rt$probability, dd$probability, info = method)
    expect_identical(rt$horizon, c(1L, 1L), info = method)
  }
  # Row 0 (HPR 0.25) is the only fall of 30% or 50% in one step.
  expect_equal(risk_table(x, loss = 0.5, horizon = 1)$probability, 0.2)
})

test_that("a portfolio whose fractions are all 0 warns that nothing is at risk", {
  x <- kolv(strategies)
  calls <- list(
    drawdown = quote(prob_drawdown(x, 0.2, 12, n = 1e3)),
    profit = quote(prob_profit(x, 0.1, 12, n = 1e3)),
    table = quote(risk_table(x, 0.2, c(4, 12), n = 1e3)),
    quantiles = quote(equity_quantiles(x, 12, n = 1e3)))
  for (nm in names(calls)) {
    set.seed(1)
    expect_warning(r <- eval(calls[[nm]]), "every fraction of `x` is 0, so nothing is at risk",
                   info = nm)
    v <- if (nm == "quantiles") unlist(r[-1]) else r$probability
    expect_true(all(v == if (nm == "quantiles") 1 else 0), info = nm)
  }
  # One fraction other than 0 is enough to be quiet.
  y <- kolv(strategies, fraction = c(0, 0, 0.1))
  set.seed(1)
  expect_no_warning(prob_drawdown(y, 0.2, 12, n = 1e3))
})
