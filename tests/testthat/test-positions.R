# positions(): fractions turned into amounts to hold.

two <- cbind(a = c(-0.04, 0.01, 0.03), b = c(-0.02, 0.02, -0.01))

test_that("positions() gives fraction / |worst loss| * equity per component", {
  x <- kolv(two, fraction = c(0.5, -0.25), worst_loss = c(-0.05, -0.02))
  p <- positions(x, equity = 1e5)
  expect_s3_class(p, "kolv_positions")
  expect_identical(unclass(p)[1:2], c(a = 0.5 / 0.05 * 1e5, b = -0.25 / 0.02 * 1e5))
  expect_identical(attr(p, "equity"), 1e5)
  expect_identical(attr(p, "fraction"), c(a = 0.5, b = -0.25))
  expect_identical(attr(p, "worst_loss"), c(a = -0.05, b = -0.02))
  # A fit's fractions, on its portfolio's worst losses; P&L per contract
  # gives contracts.
  contracts <- kolv(cbind(es = c(-2500, 1000, 3000), nq = c(-1200, 2000, -500)))
  set.seed(1)
  fit <- optimal_f(contracts, method = "optim")
  q <- positions(fit, equity = 250000)
  expect_identical(unclass(q)[1:2], fit$f / c(2500, 1200) * 250000)
  expect_identical(names(q), c("es", "nq"))
  expect_identical(positions(fit$portfolio, 250000)[1:2], unclass(q)[1:2])
})

test_that("positions print as a table and refuse bad arguments", {
  x <- kolv(two, fraction = c(0.5, 0.1))
  out <- format(positions(x, 1e6))
  expect_match(out[1], "equity of 1,000,000", fixed = TRUE)
  expect_true(any(grepl("^a +0.5 +-0.04 +12,500,000$", out)))
  expect_output(print(positions(x, 1e6)), "5,000,000", fixed = TRUE)
  cases <- list(
    list(list(x), "`equity` is missing"),
    list(list(x, 0), "`equity` must be positive, not 0"),
    list(list(x, c(1, 2)), "`equity` must be a single finite number"),
    list(list(two, 1), "`x` must be a kolv portfolio or a fit from optimal_f(), not a double matrix"),
    list(list(structure(list(f = 1), class = "kolv_fit"), 1), "`x` is not a well-formed kolv fit")
  )
  for (case in cases)
    expect_error(do.call(positions, case[[1]]), case[[2]], fixed = TRUE)
})

test_that("prices turn money into units, and the print says what the numbers are", {
  x <- kolv(two, fraction = c(0.5, 0.1))
  p <- positions(x, 1e6, prices = c(b = 40, a = 250))
  expect_identical(unclass(p)[1:2], c(a = 0.5 / 0.04 * 1e6 / 250, b = 0.1 / 0.02 * 1e6 / 40))
  expect_identical(attr(p, "amount"), c(a = 0.5 / 0.04 * 1e6, b = 0.1 / 0.02 * 1e6))
  out <- format(p)
  expect_true(any(grepl("^a +0.5 +-0.04 +12,500,000 +250 +50,000$", out)))
  expect_true(any(grepl("^units: the units to hold", out)))
  # without prices: money for returns, units for P&L per unit
  said <- function(p) gsub("\\s+", " ", paste(format(p), collapse = " "))
  expect_match(said(positions(x, 1e6)), "the money to hold when the outcomes are returns", fixed = TRUE)
  pnl <- suppressMessages(kolv(cbind(es = c(-2500, 1000, 3000), nq = c(-0.5, 0.2, 0.3)),
                               fraction = c(0.2, 0.1)))
  expect_match(said(positions(pnl, 1e5)), "units to hold for es (outcomes below -1", fixed = TRUE)
  expect_identical(attr(positions(pnl, 1e5), "per_unit"), "es")
  # one precision per column, never scientific
  tiny <- kolv(two, fraction = c(0.5, 2.7e-5))
  out <- format(positions(tiny, 1e6))
  expect_false(any(grepl("e-0|e\\+", out)))
  expect_true(any(grepl("^b .* 1,350$", out)))
  cases <- list(
    list(list(x, 1, prices = c(1, -2)), "`prices` must be positive, but entry 2 is -2"),
    list(list(x, 1, prices = 1:3), "`prices` must have 2 prices, one per component, not 3"),
    list(list(pnl, 1, prices = c(1, 1)), "`prices` turns money into units for outcomes that are returns, but the outcomes of \"es\" fall below -1")
  )
  for (case in cases)
    expect_error(do.call(positions, case[[1]]), case[[2]], fixed = TRUE)
})
