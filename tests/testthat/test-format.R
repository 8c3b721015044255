# How the prints and messages write numbers: one precision per column,
# limits as people write them, a wrong value with the digits it needs.

test_that("a column of numbers has one precision and no scientific notation", {
  fixed <- Kolv:::fixed_column
  cases <- list(
    # entries, digits, text
    list(c(0.5, 2.7e-5, 0.25), 3, c("0.500", "<0.001", "0.250")),
    list(c(-2.7e-5, 0.5), 3, c(">-0.001", "0.500")),
    list(c(0, 0.0507, 1), 2, c("0.0", "0.1", "1.0")),
    list(c(0, 0, 0), 4, c("0", "0", "0")),
    list(c(12500000, 8), 6, c("12500000", "8")),
    list(c(0.9996, 0.5), 3, c("1.0", "0.5")),
    list(c(0.5, 0.25), 4, c("0.50", "0.25")),
    list(c(NA, 0.25, Inf), 2, c("NA", "0.25", "Inf")),
    list(c(-0.0001, 0.3), 2, c(">-0.01", "0.30"))
  )
  for (case in cases)
    expect_identical(fixed(case[[1]], case[[2]]), case[[3]], info = deparse(case[[1]]))
  expect_identical(fixed(c(12500000, 8), 6, big.mark = ","), c("12,500,000", "8"))
})

test_that("limits read as 2^53, 2^31 - 1 or in full", {
  lim <- Kolv:::limit_text
  expect_identical(vapply(list(2^53, 2^31 - 1, 1e8, 1001, Inf), lim, ""),
                   c("2^53", "2^31 - 1", "100,000,000", "1,001", "Inf"))
  x <- kolv(cbind(a = c(-0.04, 0.01, 0.03)), fraction = 0.5)
  expect_error(prob_drawdown(x, 0.2, 12, n = 2^54), "from 1 to 2^53, not", fixed = TRUE)
  expect_error(prob_drawdown(x, 0.2, 2^31), "from 1 to 2^31 - 1, not", fixed = TRUE)
})

test_that("prints keep one precision per column, zeros included", {
  x <- kolv(strategies, fraction = c(0.5, 2.7e-5, 0))
  out <- c(format(x), capture.output(print(summary(x))))
  expect_false(any(grepl("e-0", out, fixed = TRUE)))
  expect_true(any(grepl("^carry +<0.0001 ", out)))
  # a sampled table whose first cell cannot happen: its standard error is 0
  # in the decimals of the others, not "(0)"
  set.seed(2)
  rt <- risk_table(x, loss = c(0.2, 0.95), horizon = c(1, 6), n = 2e4, method = "sample")
  out <- capture.output(print(rt))
  expect_false(any(grepl("(0)", out, fixed = TRUE)))
  row <- grep("^ *95%", out, value = TRUE)
  expect_match(row, "0.000 \\(0[.]0+\\)")
  widths <- nchar(regmatches(out, gregexpr("[(][0-9.]+[)]", out))[[length(out)]])
  expect_length(unique(widths), 1)
})

test_that("counts and durations in messages are written as people write them", {
  expect_identical(vapply(c(5e7, 2^53, 9.0123e15, 9.996e20), Kolv:::count_text, ""),
                   c("50,000,000", "2^53", "9.01 x 10^15", "1 x 10^21"))
  year <- 365.25 * 86400
  expect_identical(vapply(c(45, 4e5 * year, 1.2e20 * year), Kolv:::duration_text, ""),
                   c("45 seconds", "400,000 years", "1.2 x 10^20 years"))
})

test_that("messages show the value that is wrong with the digits it needs", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(hpr(base, order = 1 + 1e-15)),
         "`order` must hold row numbers from 1 to 3, but entry 1 is 1.000000000000001, not a whole number"),
    list(quote(hpr(base, order = c(1, 2, 3 - 2^-50))),
         "entry 3 is 2.999999999999999, not a whole number"),
    list(quote(hpr(base, order = c(1, 2.5))), "entry 2 is 2.5, not a whole number"),
    list(quote(hpr(base, order = c(1, 4))), "from 1 to 3, but entry 2 is 4"),
    list(quote(hpr(base, order = c(1, NaN))), "entry 2 is NaN"),
    list(quote(hpr(base, order = -Inf)), "entry 1 is -Inf"),
    list(quote(prob_drawdown(base, 0.5, 3 + 1e-12)),
         "`horizon` must be a whole number from 1 to 2^31 - 1, not 3.000000000001"),
    list(quote(plot(base, components = 1.5)),
         "`components` must be one or two different components, by name or by number from 1 to 2, not 1.5"),
    list(quote(plot(base, components = c(1, 2 + 1e-9))), "not 1, 2.000000001"),
    list(quote(plot(base, components = c(1, 1))), "not 1, 1"),
    list(quote(plot(base, components = TRUE)), "not a logical vector of length 1"),
    list(quote(plot(base, components = "z")), "names no component \"z\"")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  # whole numbers stored as doubles are row numbers and component numbers
  expect_identical(hpr(base, order = c(3, 1)), hpr(base, order = c(3L, 1L)))
  expect_identical(plot(base, components = 2, n = 5), base)
})
