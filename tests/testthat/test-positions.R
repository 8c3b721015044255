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
