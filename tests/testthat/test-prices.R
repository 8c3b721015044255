# price_returns(): returns from prices of every shape, calendar periods,
# and the errors for prices that cannot be.

prices <- cbind(a = c(100, 102, 99, 105, 104, 110), b = c(20, 19.5, 21, 22, 21.25, 23))
days <- as.Date(c("2023-12-29", "2024-01-02", "2024-01-07", "2024-01-08",
                  "2024-03-29", "2024-04-01"))

# The plain ratios, one entry at a time.
plain_returns <- function(p) {
  r <- matrix(0, nrow(p) - 1, ncol(p))
  for (j in seq_len(ncol(p))) for (t in 2:nrow(p)) r[t - 1, j] <- p[t, j] / p[t - 1, j] - 1
  r
}

test_that("price_returns() gives the plain ratios in the class of its input", {
  want <- plain_returns(prices)
  r <- price_returns(prices)
  expect_identical(unname(r), want)
  expect_identical(colnames(r), c("a", "b"))
  v <- price_returns(c(x = 1, y = 2, z = 3))
  expect_identical(v, c(y = 1, z = 0.5))
  df <- price_returns(data.frame(a = prices[, 1], day = days, b = prices[, 2]))
  expect_identical(names(df), c("a", "day", "b"))
  expect_identical(df$day, days[-1])
  expect_identical(unname(as.matrix(df[c("a", "b")])), want)
  m <- price_returns(ts(prices, start = c(2020, 3), frequency = 12))
  expect_true(stats::is.mts(m))
  expect_identical(tsp(m), c(2020 + 3 / 12, 2020 + 7 / 12, 12))
  expect_identical(unclass(m)[, 1:2, drop = FALSE] |> unname() |> as.vector(), as.vector(want))
  u <- price_returns(ts(prices[, 1], start = 1990))
  expect_false(is.matrix(u))
  expect_identical(tsp(u), c(1991, 1995, 1))
  expect_identical(as.vector(u), want[, 1])
})

test_that("xts and zoo prices give xts and zoo returns on their later dates", {
  skip_if_not_installed("xts")
  xp <- xts::xts(prices, order.by = days)
  xr <- price_returns(xp)
  expect_s3_class(xr, "xts")
  expect_identical(format(zoo::index(xr)), format(days[-1]))
  expect_identical(unname(zoo::coredata(xr)), plain_returns(prices))
  expect_identical(colnames(xr), c("a", "b"))
  zr <- price_returns(zoo::zoo(prices[, 2], days))
  expect_true(inherits(zr, "zoo") && !inherits(zr, "xts"))
  expect_identical(as.vector(zoo::coredata(zr)), plain_returns(prices)[, 2])
  monthly <- zoo::zoo(prices, zoo::as.yearmon(2024 + (0:5) / 12))
  q <- price_returns(monthly, period = "quarter")
  expect_identical(unname(zoo::coredata(q)), plain_returns(prices[c(3, 6), ]))
  expect_error(price_returns(monthly, period = "week"),
               "`period` \"week\" is shorter than the periods of `prices`, a zoo object of year-months",
               fixed = TRUE)
})

test_that("calendar periods take the last price of each period", {
  # days: Fri 2023-12-29; Tue 01-02, Sun 01-07 (one week); Mon 01-08;
  # Fri 03-29; Mon 04-01.
  df <- data.frame(day = days, a = prices[, 1])
  cases <- list(
    # period, rows of the last prices, in order
    list("week", c(1, 3, 4, 5, 6)),
    list("month", c(1, 4, 5, 6)),
    list("quarter", c(1, 5, 6)),
    list("year", c(1, 6))
  )
  for (case in cases) {
    k <- case[[2]]
    r <- price_returns(df, period = case[[1]])
    expect_identical(r$day, days[k[-1]], info = case[[1]])
    expect_identical(r$a, unname(prices[k[-1], 1] / prices[k[-length(k)], 1] - 1), info = case[[1]])
  }
  # POSIXct times fall into the periods of their own time zone: 23:30 on
  # 31 January in New York is already February in UTC.
  t <- as.POSIXct(c("2024-01-15 12:00", "2024-01-31 23:30", "2024-02-10 12:00"),
                  tz = "America/New_York")
  r <- price_returns(data.frame(t = t, a = c(1, 2, 4)), period = "month")
  expect_identical(r$a, 1)
  expect_identical(r$t, t[3])
  # A quarterly ts by year: the last quarter of each year.
  q <- price_returns(ts(1:9 + 0, start = c(2019, 2), frequency = 4), period = "year")
  expect_identical(tsp(q), c(2020, 2021, 1))
  expect_identical(as.vector(q), c(7 / 3 - 1, 9 / 7 - 1))
})

test_that("price_returns() refuses what are not prices, naming the argument", {
  df <- data.frame(day = days, a = prices[, 1])
  cases <- list(
    list(list(c(1, NA, 2)), "`prices` has a missing price in row 2, column \"V1\""),
    list(list(cbind(a = c(1, 2), b = c(3, 0))), "`prices` must be positive and finite, but row 2, column \"b\" is 0"),
    list(list(c(1, -2, 3)), "row 2, column \"V1\" is -2"),
    list(list(c(1, Inf)), "row 2, column \"V1\" is Inf"),
    list(list(5), "`prices` has a single row"),
    list(list("a"), "`prices` must be a numeric matrix or data frame"),
    list(list(df[c(2, 1, 3:6), ]), "row 2 (2023-12-29) comes before row 1 (2024-01-02)"),
    list(list(df[c(1, 2, 2:6), ]), "`prices` has a repeated date: rows 2 and 3 are both 2024-01-02"),
    list(list(transform(df, b = days)), "`prices` has 2 date columns (\"day\", \"b\")"),
    list(list(df, period = "weekly"), "`period` must be one of \"week\", \"month\""),
    list(list(df, period = 2), "`period` must be one of"),
    list(list(prices, period = "month"), "`period` needs dated prices"),
    list(list(EuStockMarkets, period = "week"), "a ts of frequency 260, whose times are not calendar dates"),
    list(list(EuStockMarkets, period = "month"),
         "Attach the dates of its rows, a Date vector `days` of one date per row: xts::xts(prices, order.by = days), or data.frame(date = days, prices)"),
    list(list(ts(1:5, frequency = 4), period = "month"), "`period` \"month\" is shorter than the periods"),
    list(list(df[2:3, ], period = "year"), "`prices` fall within a single year"),
    list(list(data.frame(day = c(days[1], NA), a = 1:2)), "`prices` has a missing date in row 2")
  )
  for (case in cases)
    expect_error(do.call(price_returns, case[[1]]), case[[2]], fixed = TRUE)
})
