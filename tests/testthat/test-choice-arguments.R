# Every choice argument (method, from, na, period) names itself in its
# error, takes abbreviations as match.arg() does, and is checked when unused.

test_that("every choice argument names itself, takes abbreviations and is checked when unused", {
  clean <- cbind(a = c(-1, 2, 0.5))
  cases <- list(
    list(quote(optimal_f(pair, method = "simplex")), "`method` must be one of \"auto\", \"newton\", \"DEoptim\", \"optim\", not \"simplex\""),
    list(quote(optimal_f(pair, from = "top")), "`from` must be one of \"peak\", \"start\", not \"top\""),
    list(quote(growth_frontier(pair, 0.5, 3, from = NA)), "`from` must be one of \"peak\", \"start\", not NA"),
    list(quote(joint_table(pair, method = c("width", "quantile"))), "`method` must be one of \"quantile\", \"width\", not a character vector of length 2"),
    # nothing is missing, and `na` is still checked
    list(quote(kolv(clean, na = "drop")), "`na` must be one of \"fail\", \"omit\", not \"drop\""),
    list(quote(kolv(clean, na = "")), "`na` must be one of \"fail\", \"omit\", not \"\""),
    list(quote(prob_drawdown(pair, 0.5, 3, method = 1)), "`method` must be one of \"auto\", \"exact\", \"sample\", not 1"),
    list(quote(price_returns(c(1, 2, 3), period = "day")), "`period` must be one of \"week\", \"month\", \"quarter\", \"year\", not \"day\"")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # abbreviations, as match.arg() takes them
  expect_identical(joint_table(pair, bins = 2, method = "w"), joint_table(pair, bins = 2, method = "width"))
  expect_identical(kolv(clean, na = "om"), kolv(clean))
  expect_identical(optimal_f(pair, method = "n")$method, "newton")
})
