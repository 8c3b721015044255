# risk_table() and prob_drawdown() with several losses, a table of one
# horizon; the prints, plots and argument checks of the grid and of
# equity_quantiles(), and the plots of the portfolio.

small_table <- function(adjust = c(0, 0))
  kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
       fraction = c(0.5, 0.25), exponents = adjust)

test_that("several losses in one sampled pass give each loss's own answer", {
  x <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  loss <- c(0.3, 0.1, 0.2)
  for (from in c("peak", "start")) {
    set.seed(11)
    all <- prob_drawdown(x, loss, 9, from = from, method = "sample", n = 30000)
    expect_identical(names(all), c("loss", "step", "probability", "std_error", "lower", "upper"))
    expect_identical(all$loss, rep(loss, each = 9))
    for (l in loss) {
      set.seed(11)
      one <- prob_drawdown(x, l, 9, from = from, method = "sample", n = 30000)
      expect_identical(as.data.frame(all)[all$loss == l, -1], as.data.frame(one)[-1],
                       ignore_attr = TRUE, info = paste(from, l))
    }
    # the grid is the same pass: its cells are the drawdown's steps
    set.seed(11)
    rt <- risk_table(x, loss, horizon = c(9, 2, 5, 5), from = from, method = "sample",
                     n = 30000)
    expect_s3_class(rt, "kolv_risk_table")
    expect_identical(rt$horizon, rep(c(2L, 5L, 9L), 3))
    expect_identical(rt$loss, rep(loss, each = 3))
    want <- as.data.frame(all)[all$step %in% c(2, 5, 9), ]
    for (col in c("probability", "std_error", "lower", "upper"))
      expect_identical(rt[[col]], want[[col]], info = paste(from, col))
    expect_identical(attr(rt, "paths"), 30000)
  }
})

test_that("exact grids are one enumeration per loss over the longest horizon", {
  for (adjust in list(c(0, 0), c(1, 0))) {
    x <- small_table(adjust)
    for (from in c("peak", "start")) {
      rt <- risk_table(x, loss = c(0.6, 0.3), horizon = c(1, 3, 6), from = from)
      expect_identical(attr(rt, "method"), "exact")
      expect_identical(attr(rt, "paths"), 3^6)
      for (l in c(0.6, 0.3)) {
        d <- prob_drawdown(x, l, 6, from = from, method = "exact")
        got <- rt[rt$loss == l, ]
        expect_identical(got$probability, d$probability[c(1, 3, 6)], info = paste(from, l))
        expect_identical(got$lower, got$probability)
        expect_identical(got$std_error, numeric(3))
      }
      both <- prob_drawdown(x, c(0.6, 0.3), 6, from = from)
      expect_identical(both$probability[7:12],
                       prob_drawdown(x, 0.3, 6, from = from)$probability)
    }
  }
})

test_that("the Wilson interval ends exactly at 0 and 1", {
  w <- Kolv:::wilson(c(0, 1, 0.5, 1e-7), 1e6)
  expect_identical(w$lower[1], 0)
  expect_identical(w$upper[2], 1)
  expect_true(w$lower[3] > 0.499 && w$upper[3] < 0.501)
  expect_true(w$lower[4] >= 0 && w$upper[4] > 1e-7)
  # a fall of 100% never happens; a fall of 1% from the start by the
  # second step of a table whose every row loses always does
  set.seed(2)
  d <- prob_drawdown(small_table(), 1, 3, method = "sample", n = 1000)
  expect_identical(d$lower, numeric(3))
  losing <- kolv(cbind(a = c(-2, -1)), prob = c(0.5, 0.5), fraction = 0.5)
  d <- prob_drawdown(losing, 0.01, 3, method = "sample", n = 1000)
  expect_identical(d$upper, rep(1, 3))
})

test_that("the printed results show the grid and the quantiles", {
  set.seed(3)
  rt <- risk_table(small_table(), loss = c(0.2, 0.5), horizon = c(2, 4), method = "sample",
                   n = 5000)
  out <- capture.output(print(rt))
  expect_match(out[1], "fall from the peak within each horizon")
  expect_match(out[2], "sampled: 5,000 paths")
  expect_match(out[5], "^ +20% +0\\.[0-9]+ \\(0\\.[0-9]+\\) +0\\.[0-9]+ \\(0\\.[0-9]+\\)$")
  expect_length(out, 6)
  ex <- capture.output(print(risk_table(small_table(), loss = 0.5, horizon = 3)))
  expect_match(ex[2], "exact: every path enumerated \\(27 over the longest horizon\\)")
  eq <- equity_quantiles(small_table(), 3, n = 100)
  out <- capture.output(print(eq))
  expect_match(out[1], "Quantiles of equity \\(start 1\\) by step, over 100 sampled paths")
  expect_match(out[2], "step +q5 +q25 +q50 +q75 +q95")
  expect_length(out, 5)
})

test_that("every plot method draws", {
  pdf(NULL)
  on.exit(dev.off())
  x <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  set.seed(5)
  rt <- risk_table(x, loss = c(0.1, 0.2), horizon = c(4, 12), n = 1e4)
  expect_identical(plot(rt), rt)
  one_h <- risk_table(x, loss = 0.2, horizon = 4, n = 1e4)
  expect_identical(plot(one_h), one_h)
  ex <- risk_table(small_table(), loss = c(0.3, 0.5), horizon = 1:4)
  expect_identical(plot(ex), ex)
  dd <- prob_drawdown(x, c(0.1, 0.2, 0.3), 6, n = 1e4)
  expect_identical(plot(dd), dd)
  twice <- risk_table(x, loss = c(0.2, 0.2), horizon = c(2, 4), n = 1e3)
  expect_identical(plot(twice), twice)
  expect_length(capture.output(print(twice)), 6)
  eq <- equity_quantiles(x, 12, n = 1e4)
  expect_identical(plot(eq), eq)
  expect_identical(plot(eq, loss = 0.3, log = ""), eq)
  odd <- equity_quantiles(x, 5, probs = c(0.5, 0.1, 0.9), n = 1000)
  expect_identical(plot(odd), odd)
  expect_identical(plot(x, components = "value"), x)
  expect_identical(plot(x, components = c("trend", "value")), x)
  expect_identical(plot(small_table(), n = 11), small_table())
  expect_error(plot(eq, loss = 2), "`loss` must be a single number in (0, 1]", fixed = TRUE)
})

test_that("bad arguments of the grid and of the quantiles get errors that name them", {
  x <- small_table()
  cases <- list(
    list(quote(risk_table(x, loss = c(0.2, 0), horizon = 3)), "entry 2 is 0"),
    list(quote(risk_table(x, loss = "0.2", horizon = 3)), "`loss` must be a single number"),
    list(quote(risk_table(x, horizon = c(3, 0))), "`horizon` must be whole numbers of periods"),
    list(quote(risk_table(x, horizon = 2.5)), "`horizon` must be whole numbers"),
    list(quote(risk_table(x, horizon = NA)), "`horizon` must be whole numbers"),
    list(quote(risk_table(x, horizon = 3, from = "top")), "`from` must be one of"),
    list(quote(risk_table(list(), horizon = 3)), "`x` must be a kolv portfolio"),
    list(quote(equity_quantiles(x, 0)), "`horizon` must be a whole number"),
    list(quote(equity_quantiles(x, 3, probs = c(0.5, 1.1))), "`probs` must be 1 to 1000 probabilities"),
    list(quote(equity_quantiles(x, 3, probs = NA)), "`probs` must be 1 to 1000 probabilities"),
    list(quote(equity_quantiles(x, 3, probs = numeric(0))), "`probs` must be"),
    list(quote(equity_quantiles(x, 3, n = 0.5)), "`n` must be a whole number"),
    list(quote(equity_quantiles(x, 2^21 + 1, probs = c(0.1, 0.9))), "`horizon` times the number")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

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
