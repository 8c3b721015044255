# kolv(): the constructor, its checks and its methods; tables as they come
# (dated tables of every kind, missing values, prices given where outcomes
# belong).

two <- cbind(a = c(-2, 1, 3), b = c(-1, 2, -1))
returns <- cbind(a = c(-0.02, 0.01, 0.03, -0.01), b = c(0.01, -0.03, 0.02, 0.005))
days <- as.Date("2024-01-01") + c(0, 7, 14, 21)

test_that("kolv() fills the defaults the engine reads by position", {
  x <- kolv(two)
  expect_s3_class(x, "kolv")
  expect_identical(names(x), c("outcomes", "prob", "fraction", "worstLoss", "adjust"))
  expect_identical(unname(x[[1]]), unname(two * 1))
  expect_identical(colnames(x[[1]]), c("a", "b"))
  expect_identical(x[[2]], rep(1 / 3, 3))
  expect_identical(x[[3]], c(a = 0, b = 0))
  expect_identical(x[[4]], c(a = -2, b = -1))
  expect_identical(x[[5]], c(0, 0, 0))
  y <- kolv(two, prob = c(0.2, 0.5, 0.3), fraction = c(0.5, 0.25),
            worst_loss = c(-4, -1), target = 0.5, exponents = c(1, 0))
  expect_identical(y[[5]], c(1, 0, 0.5))
  expect_identical(unname(y[[4]]), c(-4, -1))
})

test_that("the element accessors read and write the elements kolv() names", {
  y <- kolv(two, prob = c(0.2, 0.5, 0.3), fraction = c(0.5, 0.25),
            worst_loss = c(-4, -1), target = 0.5, exponents = c(1, 0))
  readers <- list(outcomes = Kolv:::kolv_outcomes, prob = Kolv:::kolv_prob,
                  fraction = Kolv:::kolv_fraction, worstLoss = Kolv:::kolv_worst_loss,
                  adjust = Kolv:::kolv_adjust)
  for (el in names(readers)) expect_identical(readers[[el]](y), y[[el]], info = el)
  expect_identical(Kolv:::kolv_target(y), 0.5)
  before <- y
  z <- Kolv:::`kolv_target<-`(y, value = 2)
  z <- Kolv:::`kolv_fraction<-`(z, value = c(a = 0.1, b = 0.2))
  z <- Kolv:::`kolv_prob<-`(z, value = c(0.5, 0.25, 0.25))
  expect_identical(y, before)
  expect_identical(z$adjust, c(1, 0, 2))
  expect_identical(z$fraction, c(a = 0.1, b = 0.2))
  expect_identical(z$prob, c(0.5, 0.25, 0.25))
  expect_identical(z[c("outcomes", "worstLoss")], y[c("outcomes", "worstLoss")])
  expect_identical(class(z), "kolv")
})

test_that("kolv() takes data frames, integer tables and single columns", {
  df <- data.frame(up = c(1L, -2L, 3L), down = c(-1, 0.5, 2))
  x <- kolv(df)
  expect_identical(typeof(x[[1]]), "double")
  expect_identical(colnames(x[[1]]), c("up", "down"))
  expect_identical(unname(x[[4]]), c(-2, -1))
  v <- kolv(c(2, -1))
  expect_identical(dim(v[[1]]), c(2L, 1L))
  expect_identical(colnames(v[[1]]), "V1")
  expect_identical(ghpr(kolv(strategies)), 1)
})

test_that("kolv() refuses bad input with a message that names the argument", {
  cases <- list(
    list(list("a"), "`outcomes` must be a numeric matrix or data frame"),
    list(list(data.frame(a = 1:2, b = c("x", "y"))), "column \"b\" is character"),
    list(list(matrix(numeric(0), 0, 2)), "`outcomes` has no rows"),
    list(list(cbind(c(1, NA, -1))), "row 2, column 1 is NA"),
    list(list(cbind(c(1, Inf, -1))), "row 2, column 1 is Inf"),
    list(list(two, prob = c(0.5, 0.5)), "`prob` must have 3 probabilities"),
    list(list(two, prob = c(0.5, NA, 0.5)), "`prob` must be finite, but entry 2 is NA"),
    list(list(two, prob = c(0.5, -0.1, 0.6)), "`prob` must not be negative, but entry 2"),
    list(list(two, prob = c(0, 0, 0)), "`prob` must have at least one positive entry"),
    list(list(two, prob = "a"), "`prob` must be a numeric vector"),
    list(list(two, fraction = 0.5), "`fraction` must have 2 fractions"),
    list(list(two, worst_loss = c(-1, -1, -1)), "`worst_loss` must have 2 worst losses"),
    list(list(two, worst_loss = c(-1, 0)), "`worst_loss` must be negative, but entry 2 is 0"),
    list(list(cbind(a = c(-1, 1), b = c(0.5, 1))), "component \"b\" has no loss"),
    list(list(two, exponents = 1), "`exponents` must have 2 exponents"),
    list(list(two, target = NA), "`target` must be a single finite number")
  )
  for (case in cases)
    expect_error(do.call(kolv, case[[1]]), case[[2]], fixed = TRUE)
})

test_that("print(), format() and summary() show the portfolio", {
  x <- kolv(two, prob = c(0.2, 0.5, 0.3), fraction = c(0.5, 0.25))
  out <- format(x)
  expect_match(out[1], "3 outcome rows, 2 components", fixed = TRUE)
  expect_true(any(grepl("^a +0.50 +-2", out)))
  expect_match(out[length(out)], "1.132229", fixed = TRUE)
  expect_output(print(x), "Geometric mean HPR at these fractions: 1.132229")
  s <- summary(x)
  expect_s3_class(s, "summary.kolv")
  expect_equal(s$components$mean, c(1, 0.5))
  expect_identical(s$ghpr, ghpr(x))
  expect_output(print(s), "arithmetic mean HPR 1.375")
})

test_that("outcomes below -1 are named once, as P&L per unit or percent returns", {
  pct <- strategies * 100
  msgs <- character()
  withCallingHandlers(kolv(cbind(pct, small = 0.01 * (1:40 - 20))),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  # one message for the table, naming every such column and no other
  expect_length(msgs, 1)
  expect_match(msgs, "columns \"trend\", \"carry\", \"value\" have outcomes below -1", fixed = TRUE)
  expect_match(msgs, "positions() gives units to hold", fixed = TRUE)
  expect_message(kolv(pct[1:2]), "columns \"trend\", \"carry\" have", class = "kolv_units_message")
  expect_message(kolv(pct[, 3, drop = FALSE]), "column \"value\" has", fixed = TRUE)
  wide <- as.data.frame(matrix(rep(-2:2, 8), 5, 8, dimnames = list(NULL, paste0("c", 1:8))))
  expect_message(kolv(wide), "\"c5\", and 3 more have", fixed = TRUE)
  # returns as fractions: none
  expect_message(kolv(strategies), NA)
  # and the fractions do not depend on the unit
  expect_equal(unname(coef(optimal_f(kolv(pct)))), unname(coef(optimal_f(kolv(strategies)))),
               tolerance = 1e-9)
})

test_that("dated tables keep their dates, which name hpr()'s rows", {
  cases <- list(
    list(data.frame(day = days, returns), days),
    list(data.frame(returns, at = as.POSIXct(days, tz = "UTC")), as.POSIXct(days, tz = "UTC")),
    list(ts(returns, start = c(2023, 11), frequency = 12),
         as.Date(c("2023-11-01", "2023-12-01", "2024-01-01", "2024-02-01"))),
    list(ts(returns, start = c(2023, 4), frequency = 4),
         as.Date(c("2023-10-01", "2024-01-01", "2024-04-01", "2024-07-01"))),
    list(ts(returns, start = c(2000, 3), frequency = 52),
         as.vector(time(ts(1:4, start = c(2000, 3), frequency = 52))),
         c(sprintf("2000 Jan (%d)", 1:3), "2000 Feb")),
    list(ts(returns, start = c(1991, 130), frequency = 260),
         as.vector(time(ts(1:4, start = c(1991, 130), frequency = 260))),
         c("1991 Jun", "1991 Jul (1)", "1991 Jul (2)", "1991 Jul (3)"))
  )
  for (case in cases) {
    labels <- if (length(case) == 3) case[[3]] else format(case[[2]])
    x <- kolv(case[[1]], fraction = c(0.5, 0.5))
    expect_identical(attr(x, "dates"), case[[2]])
    expect_identical(unname(x[[1]]), unname(returns))
    expect_identical(colnames(x[[1]]), c("a", "b"))
    h <- hpr(x)
    expect_identical(rownames(h), labels)
    expect_identical(unname(h), unname(hpr(kolv(returns, fraction = c(0.5, 0.5)))))
    expect_identical(rownames(hpr(x, order = c(4, 1, 4))), labels[c(4, 1, 4)])
    expect_identical(rownames(hpr(x, per_component = TRUE)), labels)
    expect_match(format(x), sprintf("Rows dated from %s to %s", sub(" [(].*", "", labels[1]),
                                    sub(" [(].*", "", labels[4])), fixed = TRUE, all = FALSE)
  }
  # The fit's portfolio keeps them; undated tables have none.
  fit <- optimal_f(kolv(data.frame(day = days, returns)), method = "optim")
  expect_identical(attr(fit$portfolio, "dates"), days)
  expect_null(attr(kolv(returns), "dates"))
  expect_null(rownames(hpr(kolv(returns))))
})

test_that("xts and zoo tables give their index as the dates", {
  skip_if_not_installed("xts")
  x <- kolv(xts::xts(returns, order.by = days))
  expect_identical(format(attr(x, "dates")), format(days))
  expect_identical(unname(x[[1]]), unname(returns))
  expect_identical(rownames(hpr(x)), format(days))
  z <- kolv(zoo::zoo(returns[, 1], days))
  expect_identical(attr(z, "dates"), days)
  expect_identical(colnames(z[[1]]), "V1")
  # The leading missing value of a difference, dropped.
  p <- xts::xts(cbind(a = c(100, 98, 99, 102), b = c(50, 51, 49, 50)), order.by = days)
  expect_message(d <- kolv(diff(log(p)), na = "omit"), "dropped 1 of 4 outcome rows")
  expect_identical(format(attr(d, "dates")), format(days[-1]))
})

test_that("na = \"omit\" drops the rows with a missing value, and their probabilities", {
  out <- cbind(a = c(-1, NA, 2, 3, -2), b = c(1, 2, NaN, -1, 0.5))
  expect_error(kolv(out), "row 2, column 1 is NA (`na = \"omit\"` drops", fixed = TRUE)
  expect_message(x <- kolv(out, na = "omit", prob = c(0.1, 0.2, 0.3, 0.25, 0.15)),
                 "kolv: dropped 2 of 5 outcome rows with a missing value", fixed = TRUE)
  expect_identical(unname(x[[1]]), unname(out[c(1, 4, 5), ]))
  expect_equal(x[[2]], c(0.2, 0.5, 0.3))
  y <- suppressMessages(kolv(data.frame(day = c(days, NA), a = c(-1, 1, 2, 3, 4)), na = "omit"))
  expect_identical(attr(y, "dates"), days)
  expect_identical(x[[4]], c(a = -2, b = -1))
  cases <- list(
    list(list(out, na = "drop"), "`na` must be one of \"fail\", \"omit\", not \"drop\""),
    list(list(out, na = "omit", prob = c(0.5, 0.5, 1)), "`prob` must have 5 probabilities, one per row of `outcomes`"),
    list(list(cbind(c(NA, NaN)), na = "omit"), "`outcomes` has a missing value in each of its 2 rows"),
    list(list(cbind(c(NA, Inf, -1)), na = "omit"), "`outcomes` must be finite, but row 2, column 1 is Inf"),
    list(list(data.frame(day = c(days[1], NA), a = c(-1, 1))), "`outcomes` has a missing date in row 2"),
    list(list(data.frame(d1 = days, d2 = days, a = c(-1, 1, 2, 3))), "`outcomes` has 2 date columns (\"d1\", \"d2\")")
  )
  for (case in cases)
    expect_error(suppressMessages(do.call(kolv, case[[1]])), case[[2]], fixed = TRUE)
})

test_that("prices where outcomes belong are refused, naming price_returns()", {
  err <- tryCatch(kolv(EuStockMarkets), error = conditionMessage)
  expect_match(err, "`outcomes` looks like prices", fixed = TRUE)
  expect_match(err, "price_returns()", fixed = TRUE)
  expect_match(err, "give `worst_loss` if these outcomes are truly never negative", fixed = TRUE)
  # Outcomes that are never negative are taken with their worst losses, and
  # a table with some loss is not taken for prices.
  x <- kolv(cbind(a = c(1, 2), b = c(3, 4)), worst_loss = c(-1, -1))
  expect_identical(x[[4]], c(a = -1, b = -1))
  expect_error(kolv(cbind(a = c(-1, 1), b = c(0.5, 1))), "component \"b\" has no loss", fixed = TRUE)
  expect_identical(kolv(price_returns(EuStockMarkets))[[1]][1, ],
                   EuStockMarkets[2, ] / EuStockMarkets[1, ] - 1)
})
