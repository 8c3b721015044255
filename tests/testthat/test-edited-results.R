# Hand-edited fits and results: every method that takes one says what is
# missing or wrong, and the whole results (and a few of their rows) still
# print and plot.

test_that("edited fits and results get messages that say what is missing", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  fit <- optimal_f(pair)
  no_portfolio <- fit
  no_portfolio$portfolio <- NULL
  short_lower <- fit
  short_lower$lower <- 0
  other_names <- fit
  names(other_names$f) <- c("x", "y")
  no_conv <- fit
  no_conv$convergence <- list(code = NULL)
  fit_calls <- list(print = print, summary = summary, as.data.frame = as.data.frame, plot = plot,
                    positions = function(f) positions(f, 100),
                    prob_drawdown = function(f) prob_drawdown(f, 0.5, 3),
                    growth_frontier = function(f) growth_frontier(f, 0.5, 3, n = 10))
  fits <- list(
    list(no_portfolio, "its `portfolio` must be a kolv portfolio, not NULL"),
    list(short_lower, "its `lower` must be 2 numbers, one per component, not a double vector of length 1"),
    list(other_names, "its `portfolio` must have the components its fractions name (\"x\", \"y\")"),
    list(no_conv, "its `convergence` must be a list of one `code` and one `message`"))
  for (cs in fits) for (fn in names(fit_calls))
    expect_error(fit_calls[[fn]](cs[[1]]), paste0("is not a well-formed kolv fit (see optimal_f()): ", cs[[2]]),
                 fixed = TRUE, info = paste(cs[[2]], fn))

  dd <- prob_drawdown(pair, 0.5, 3)
  rt <- risk_table(pair, c(0.3, 0.5), c(2, 3))
  set.seed(1)
  eq <- equity_quantiles(pair, 3, n = 100)
  set.seed(1)
  fr <- growth_frontier(pair, 0.5, 3, n = 100)
  two_steps <- dd
  attr(two_steps, "question")$horizon <- 2L
  results <- list(
    list(dd[, 1:3], "prob_drawdown() or prob_profit()", "it has lost its attributes \"method\", \"paths\", \"question\""),
    list(rt[, -4], "risk_table()", "it has lost its attributes \"method\", \"paths\", \"from\""),
    list(rt[-1, ], "risk_table()", "its rows are not every horizon of every loss"),
    list(eq[c("step", "q50")], "equity_quantiles()", "it has lost its attributes \"probs\", \"paths\""),
    list(structure(eq[c("step", "q50")], probs = c(0.05, 0.5), paths = 100, class = class(eq)),
         "equity_quantiles()", "its columns are not the step and one quantile per probability"),
    list(fr[, -2], "growth_frontier()", "it has lost its attributes"))
  for (cs in results) for (fn in c("print", "plot"))
    expect_error(get(fn)(cs[[1]]), paste0("`x` is not a whole result of ", cs[[2]], ": ", cs[[3]]),
                 fixed = TRUE, info = paste(cs[[3]], fn))
  for (v in list(NA, "x", TRUE))
    expect_error(plot(eq, log = v), "`log` must be \"y\" (a logarithmic equity axis), \"\" (a linear one) or NULL",
                 fixed = TRUE)
  # the whole results still print and plot, and a few of their rows print
  for (r in list(dd, rt, eq, fr)) {
    expect_output(print(r))
    expect_silent(plot(r))
  }
  for (r in list(tail(dd, 2), eq[c(1, 3), ], fr[fr$scale %in% c(0.5, 1), ]))
    expect_output(print(r), "\\n.*[0-9]")
  expect_error(plot(two_steps), "its rows are not the 2 steps of its question", fixed = TRUE)
  expect_error(plot(tail(dd, 2)), "`x` is not a whole result of prob_drawdown() or prob_profit(): its rows are not the 3 steps",
               fixed = TRUE)
  expect_output(print(fit))
  expect_output(print(summary(fit)))
})
