# ghpr(object): the probability-weighted geometric mean of the combined HPRs
# of all outcome rows in their stored order.

test_that("ghpr gives the example's geometric mean", {
  # 0.25^0.2 * 1.75^0.5 * 1.5^0.3
  cases <- list(
    list(name = "the example", obj = list(), want = 1.1322293374435193),
    list(name = "weights are normalised",
         obj = list(prob = c(2, 5, 3)), want = 1.1322293374435193),
    list(name = "integer weights",
         obj = list(prob = c(2L, 5L, 3L)), want = 1.1322293374435193),
    list(name = "integer outcomes",
         obj = list(outcomes = matrix(c(-2L, 1L, 3L, -1L, 2L, -1L), 3)),
         want = 1.1322293374435193),
    # Only the first NR probabilities are read.
    list(name = "prob longer than the rows",
         obj = list(prob = c(0.2, 0.5, 0.3, 100)), want = 1.1322293374435193),
    list(name = "no rows: pow(1, +Inf)",
         obj = list(outcomes = matrix(numeric(0), 0, 2), prob = numeric(0)),
         want = 1),
    list(name = "all weights 0: product 1, psum 0",
         obj = list(prob = c(0, 0, 0)), want = 1),
    list(name = "every HPR 1",
         obj = list(fraction = c(0, 0)), want = 1),
    # Ruin at row 0 makes every HPR 0.
    list(name = "HPR 0 with a positive weight",
         obj = list(fraction = c(1, 1)), want = 0),
    list(name = "HPR 0 with weight 0 at row 0 still ruins the rows after it",
         obj = list(fraction = c(1, 1), prob = c(0, 0.5, 0.5)), want = 0)
  )
  for (cs in cases) {
    o <- do.call(kolv_object, cs$obj)
    expect_identical(.Call("ghpr", o), cs$want, info = cs$name)
  }
})

test_that("a row with HPR 0 makes the mean 0 unless its weight is 0", {
  # Rows (1, 2), (3, -1), (-2, -1) with fractions (1, 1): HPRs 3.5, 1.5, 0.
  last_zero <- matrix(c(1, 3, -2, 2, -1, -1), 3)
  expect_identical(.Call("hpr", kolv_object(outcomes = last_zero,
                                            fraction = c(1, 1)), TRUE, NULL),
                   matrix(c(3.5, 1.5, 0)))
  expect_identical(.Call("ghpr", kolv_object(outcomes = last_zero,
                                             fraction = c(1, 1))), 0)
  # Weight 0: pow(0, 0) = 1, and the weights left are 0.2 and 0.5.
  product <- 1
  product <- product * 3.5^0.2
  product <- product * 1.5^0.5
  product <- product * 0^0
  psum <- 0
  for (p in c(0.2, 0.5, 0)) psum <- psum + p
  expect_identical(.Call("ghpr", kolv_object(outcomes = last_zero,
                                             fraction = c(1, 1),
                                             prob = c(0.2, 0.5, 0))),
                   product^(1 / psum))
  expect_true(product^(1 / psum) > 1)
})

test_that("ghpr uses the multiplier along the stored rows", {
  o <- kolv_object(adjust = c(1, 0, 0.5))
  h <- c(0.25, 1.375, 1.2931509849889644)
  product <- 1
  psum <- 0
  for (i in 1:3) {
    product <- product * h[i]^o[[2]][i]
    psum <- psum + o[[2]][i]
  }
  expect_identical(.Call("ghpr", o), product^(1 / psum))
})

test_that("NaN HPRs and weights flow through", {
  nan_row <- example_outcomes
  nan_row[2, 1] <- NaN
  expect_identical(.Call("ghpr", kolv_object(outcomes = nan_row)), NaN)
  # A NaN HPR with weight 0: pow(NaN, 0) is 1.
  expect_identical(.Call("ghpr", kolv_object(outcomes = nan_row,
                                             prob = c(0.2, 0, 0.3))),
                   (1 * 0.25^0.2 * 1 * 1.5^0.3)^(1 / (0.2 + 0 + 0.3)))
  expect_identical(.Call("ghpr", kolv_object(prob = c(0.2, NaN, 0.3))), NaN)
})

test_that("ghpr refuses an object that is not of class 'kolv'", {
  expect_error(.Call("ghpr", unclass(kolv_object())), "^not a 'kolv' object$")
  expect_error(.Call("ghpr", list()), "^not a 'kolv' object$")
  expect_error(.Call("ghpr", NULL), "^not a 'kolv' object$")
})

test_that("ghpr reports inputs it cannot read instead of reading past them", {
  cases <- list(
    list(obj = structure(list(example_outcomes, c(0.2, 0.5, 0.3), 1),
                         class = "kolv"),
         msg = "^the portfolio object has 3 elements, but it needs 5 \\(outcomes, prob, fraction, worstLoss, adjust\\) to read prob$"),
    list(obj = kolv_object(prob = c(0.2, 0.5)),
         msg = "^prob has 2 entries, but outcomes has 3 rows$"),
    list(obj = kolv_object(prob = NULL),
         msg = "^prob has 0 entries, but outcomes has 3 rows$"),
    list(obj = kolv_object(outcomes = matrix(1, 200, 1), prob = rep(0.01, 199),
                           fraction = 0.1, worstLoss = -1),
         msg = "^prob has 199 entries, but outcomes has 200 rows$"),
    list(obj = kolv_object(fraction = 0.5),
         msg = "^fraction has 1 entries, but outcomes has 2 columns$"),
    list(obj = kolv_object(worstLoss = -1),
         msg = "^worstLoss has 1 entries, but outcomes has 2 columns$"),
    list(obj = kolv_object(adjust = c(0, 0)),
         msg = "^adjust has 2 entries, but 3 are needed")
  )
  for (cs in cases) expect_error(.Call("ghpr", cs$obj), cs$msg, info = cs$msg)
})

test_that("ghpr agrees with the step-by-step reference on random objects", {
  withr::local_seed(9052)
  for (k in 1:300) {
    o <- random_kolv_object()
    expect_bits(one_nan(.Call("ghpr", o)), one_nan(plain_ghpr(o)), info = paste("object", k))
  }
})
