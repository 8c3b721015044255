# hpr(object, portfolio, order): the HPR of every step, combined or per
# component, with the running equity and the leverage multiplier.

col1 <- function(...) matrix(c(...), ncol = 1)

test_that("hpr gives the example tables", {
  # The multiplier at step 2 of the example with adjust (1, 0, 0.5):
  # equity 0.34375 raised to 1 / 2, formed as the library forms it.
  m2 <- (1 / 0.34375)^(1 / (1 + 1) - 1)
  # Each case: object arguments, portfolio, order, and the expected matrix.
  cases <- list(
    list(name = "combined, natural order",
         obj = list(), pf = TRUE, order = NULL,
         want = col1(0.25, 1.75, 1.5)),
    list(name = "per component",
         obj = list(), pf = FALSE, order = NULL,
         want = matrix(c(0.5, 1.25, 1.75, 0.75, 1.5, 0.75), 3)),
    list(name = "portfolio given as 1L and as the double 1",
         obj = list(), pf = 1L, order = NULL,
         want = col1(0.25, 1.75, 1.5)),
    list(name = "portfolio given as 0L",
         obj = list(), pf = 0L, order = NULL,
         want = matrix(c(0.5, 1.25, 1.75, 0.75, 1.5, 0.75), 3)),
    # Multiplier 1 at step 0, 0.5 at step 1 (equity 0.25), sqrt(0.34375)
    # at step 2.
    list(name = "multiplier steps",
         obj = list(adjust = c(1, 0, 0.5)), pf = TRUE, order = NULL,
         want = col1(0.25, 1.375, 1.2931509849889644)),
    list(name = "multiplier, per component",
         obj = list(adjust = c(1, 0, 0.5)), pf = FALSE, order = NULL,
         want = matrix(c(0.5, 0.125 + 1, 0.75 * m2 + 1,
                         0.75, 0.25 + 1, -0.25 * m2 + 1), 3)),
    list(name = "order (2, 2)",
         obj = list(), pf = TRUE, order = c(2L, 2L),
         want = col1(1.5, 1.5)),
    list(name = "order as doubles is converted",
         obj = list(), pf = TRUE, order = c(2, 0),
         want = col1(1.5, 0.25)),
    # Equity 1.5 after step 0 is not below the target 1.5: adjust[1] = 0
    # is the exponent, so the multiplier stays 1.
    list(name = "order (2, 2), equity at the target",
         obj = list(adjust = c(1, 0, 0.5)), pf = TRUE, order = c(2L, 2L),
         want = col1(1.5, 1.5)),
    list(name = "order (2, 2, 0), per component",
         obj = list(), pf = FALSE, order = c(2L, 2L, 0L),
         want = matrix(c(1.75, 1.75, 0.5, 0.75, 0.75, 0.75), 3)),
    list(name = "empty order",
         obj = list(), pf = TRUE, order = integer(0),
         want = matrix(numeric(0), 0, 1)),
    list(name = "empty order, per component",
         obj = list(), pf = FALSE, order = integer(0),
         want = matrix(numeric(0), 0, 2)),
    list(name = "no rows",
         obj = list(outcomes = matrix(numeric(0), 0, 2), prob = numeric(0)),
         pf = TRUE, order = NULL, want = matrix(numeric(0), 0, 1)),
    list(name = "no rows, per component",
         obj = list(outcomes = matrix(numeric(0), 0, 2), prob = numeric(0)),
         pf = FALSE, order = NULL, want = matrix(numeric(0), 0, 2)),
    list(name = "no components: every HPR is 1",
         obj = list(outcomes = matrix(numeric(0), 3, 0), fraction = numeric(0),
                    worstLoss = numeric(0)),
         pf = TRUE, order = NULL, want = col1(1, 1, 1)),
    list(name = "no components, per component",
         obj = list(outcomes = matrix(numeric(0), 3, 0), fraction = numeric(0),
                    worstLoss = numeric(0)),
         pf = FALSE, order = NULL, want = matrix(numeric(0), 3, 0))
  )
  for (cs in cases) {
    o <- do.call(kolv_object, cs$obj)
    expect_identical(.Call("hpr", o, cs$pf, cs$order), cs$want, info = cs$name)
  }
  expect_identical(.Call("hpr", kolv_object(), 1, NULL), col1(0.25, 1.75, 1.5))
})

test_that("once equity reaches 0 or below, every later step yields 0", {
  ruin <- kolv_object(fraction = c(1, 1))
  # Step 0 has sum -2: value 0, equity -1. Rows 1 and 2 would give 3.5 and
  # 1.5 on their own.
  expect_identical(.Call("hpr", ruin, TRUE, NULL), col1(0, 0, 0))
  expect_identical(.Call("hpr", ruin, FALSE, NULL), matrix(0, 3, 2))
  expect_identical(.Call("hpr", ruin, TRUE, c(1L, 2L)), col1(3.5, 1.5))
  expect_identical(.Call("hpr", ruin, TRUE, c(1L, 0L, 1L, 2L)),
                   col1(3.5, 0, 0, 0))
  # Per component the terms are not floored: row 2 with fractions (1, 1)
  # gives 1 + 1.5 and 1 - 1 before the ruin.
  expect_identical(.Call("hpr", ruin, FALSE, c(2L, 0L, 1L)),
                   matrix(c(2.5, 0, 0, 0, 0, 0), 3))
  # The multiplier is not evaluated on a ruined step (pow(1 / -1, ...) would
  # be NaN).
  expect_identical(.Call("hpr", kolv_object(fraction = c(1, 1),
                                            adjust = c(0.5, 0.5, 0)),
                         TRUE, NULL),
                   col1(0, 0, 0))
})

test_that("1 + sum exactly 0 gives 0 and ends the equity", {
  one <- kolv_object(outcomes = matrix(c(-1, 3), 2), prob = c(0.5, 0.5),
                     fraction = 1, worstLoss = -1)
  expect_identical(.Call("hpr", one, TRUE, NULL), col1(0, 0))
  expect_identical(.Call("hpr", one, FALSE, NULL), col1(0, 0))
  expect_identical(.Call("hpr", one, TRUE, c(1L, 0L, 1L)), col1(4, 0, 0))
  # Two components whose terms cancel 1 exactly: -0.5 and -0.5.
  two <- kolv_object(outcomes = matrix(c(-1, 1, -1, 1), 2), prob = c(1, 1),
                     fraction = c(1, 0.5), worstLoss = c(-2, -1))
  expect_identical(.Call("hpr", two, TRUE, NULL), col1(0, 0))
  expect_identical(.Call("hpr", two, TRUE, c(1L, 0L)), col1(2, 0))
})

test_that("a NaN in a step's inputs makes that step and the equity NaN", {
  nan_row0 <- example_outcomes
  nan_row0[1, 2] <- NaN
  cases <- list(
    # Multiplier off: later steps are computed as usual.
    list(adjust = c(0, 0, 0), want = col1(NaN, 1.75, 1.5)),
    # Multiplier on with adjust[1] = 0: a NaN equity chooses adjust[1], so
    # the multiplier is 1.
    list(adjust = c(1, 0, 0.5), want = col1(NaN, 1.75, 1.5)),
    # adjust[1] != 0: the multiplier is NaN from then on.
    list(adjust = c(0, 1, 0.5), want = col1(NaN, NaN, NaN))
  )
  for (cs in cases) {
    o <- kolv_object(outcomes = nan_row0, adjust = cs$adjust)
    expect_identical(.Call("hpr", o, TRUE, NULL), cs$want,
                     info = paste(cs$adjust, collapse = " "))
  }
  # Per component only the column with the NaN is NaN at that step.
  o <- kolv_object(outcomes = nan_row0)
  expect_identical(.Call("hpr", o, FALSE, NULL),
                   matrix(c(0.5, 1.25, 1.75, NaN, 1.5, 0.75), 3))
  # A NaN fraction reaches every row, a NaN worst loss too.
  expect_identical(.Call("hpr", kolv_object(fraction = c(NaN, 0.25)), TRUE, NULL),
                   col1(NaN, NaN, NaN))
  expect_identical(.Call("hpr", kolv_object(worstLoss = c(-2, NaN)), FALSE, NULL),
                   matrix(c(0.5, 1.25, 1.75, NaN, NaN, NaN), 3))
  # A NaN exponent: the multiplier is 1 at step 0 (equity exactly 1), NaN at
  # step 1 where equity 0.25 is below the target and selects adjust[0]; that
  # makes equity NaN, which selects adjust[1] = 0, so step 2 is computed with
  # a multiplier of 1 again.
  expect_identical(.Call("hpr", kolv_object(adjust = c(NaN, 0, 0)), TRUE, NULL),
                   col1(0.25, NaN, 1.5))
  # A NaN target always selects adjust[1].
  expect_identical(.Call("hpr", kolv_object(adjust = c(1, 0, NaN)), TRUE, NULL),
                   col1(0.25, 1.75, 1.5))
})

test_that("integer outcomes give the same table as doubles", {
  int_out <- matrix(c(-2L, 1L, 3L, -1L, 2L, -1L), nrow = 3)
  for (pf in list(TRUE, FALSE)) {
    expect_identical(.Call("hpr", kolv_object(outcomes = int_out), pf, NULL),
                     .Call("hpr", kolv_object(), pf, NULL))
    expect_identical(.Call("hpr", kolv_object(outcomes = int_out,
                                              adjust = c(1, 0, 0.5)), pf, NULL),
                     .Call("hpr", kolv_object(adjust = c(1, 0, 0.5)), pf, NULL))
  }
  with_na <- int_out
  with_na[2, 1] <- NA
  dbl_na <- example_outcomes
  dbl_na[2, 1] <- NA
  expect_identical(.Call("hpr", kolv_object(outcomes = with_na), TRUE, NULL),
                   .Call("hpr", kolv_object(outcomes = dbl_na), TRUE, NULL))
  # The other elements may be integers as well.
  expect_identical(.Call("hpr", kolv_object(fraction = c(1L, 0L),
                                            worstLoss = c(-2L, -1L),
                                            adjust = c(0L, 0L, 0L)), TRUE, NULL),
                   .Call("hpr", kolv_object(fraction = c(1, 0)), TRUE, NULL))
})

test_that("a portfolio other than 0 or 1 puts the combined values in column 1 and NA elsewhere", {
  for (pf in list(2L, NA, NA_integer_, -1L)) {
    expect_identical(.Call("hpr", kolv_object(), pf, NULL),
                     cbind(c(0.25, 1.75, 1.5), NA_real_),
                     info = format(pf))
  }
  three <- kolv_object(outcomes = cbind(example_outcomes, 0),
                       fraction = c(0.5, 0.25, 1), worstLoss = c(-2, -1, -1))
  expect_identical(.Call("hpr", three, 2L, c(2L, 2L)),
                   cbind(c(1.5, 1.5), NA_real_, NA_real_))
})

test_that("consecutive calls are independent", {
  o <- kolv_object(adjust = c(1, 0, 0.5))
  first <- .Call("hpr", o, TRUE, NULL)
  expect_identical(.Call("hpr", o, TRUE, NULL), first)
  expect_identical(.Call("hpr", o, TRUE, 1L), col1(1.75))
})

test_that("the result has only its dimensions, whatever the inputs carry", {
  out <- example_outcomes
  dimnames(out) <- list(c("a", "b", "c"), c("x", "y"))
  o <- kolv_object(outcomes = out)
  names(o) <- c("outcomes", "prob", "fraction", "worstLoss", "adjust")
  res <- .Call("hpr", o, FALSE, c(first = 0L, second = 1L))
  expect_identical(attributes(res), list(dim = c(2L, 2L)))
})

test_that("hpr refuses an object that is not of class 'kolv'", {
  plain <- unclass(kolv_object())
  expect_error(.Call("hpr", plain, TRUE, NULL), "^not a 'kolv' object$")
  # The class is tested before any element is read.
  expect_error(.Call("hpr", list(1), TRUE, NULL), "^not a 'kolv' object$")
  expect_error(.Call("hpr", 1:5, TRUE, NULL), "^not a 'kolv' object$")
  # Another class beside "kolv" is fine.
  o <- kolv_object()
  class(o) <- c("mine", "kolv")
  expect_identical(.Call("hpr", o, TRUE, NULL), col1(0.25, 1.75, 1.5))
})

test_that("hpr reports inputs it cannot read instead of reading past them", {
  o <- kolv_object()
  big <- kolv_object(outcomes = matrix(1, 200, 1), prob = rep(0.005, 200),
                     fraction = 0.1, worstLoss = -1)
  cases <- list(
    list(obj = structure(list(example_outcomes, 1, 1), class = "kolv"),
         order = NULL,
         msg = "^the portfolio object has 3 elements, but it needs 5 \\(outcomes, prob, fraction, worstLoss, adjust\\) to read outcomes$"),
    list(obj = big, order = 99999L,
         msg = "^order entry 99999 is outside the 200 outcome rows$"),
    list(obj = big, order = c(0L, 200L),
         msg = "^order entry 200 is outside the 200 outcome rows$"),
    list(obj = o, order = c(0L, -1L),
         msg = "^order entry -1 is outside the 3 outcome rows$"),
    list(obj = o, order = c(1L, NA),
         msg = "^order entry NA is outside the 3 outcome rows$"),
    list(obj = o, order = NaN,
         msg = "^order entry NA is outside the 3 outcome rows$"),
    list(obj = kolv_object(outcomes = matrix(numeric(0), 0, 2),
                           prob = numeric(0)),
         order = 0L,
         msg = "^order entry 0 is outside the 0 outcome rows$"),
    # Three rows and no columns: nothing to read.
    list(obj = o, order = matrix(integer(0), 3, 0),
         msg = "^order has 0 entries, fewer than its 3 rows$"),
    list(obj = kolv_object(fraction = 0.5), order = NULL,
         msg = "^fraction has 1 entries, but outcomes has 2 columns$"),
    list(obj = kolv_object(worstLoss = numeric(0)), order = NULL,
         msg = "^worstLoss has 0 entries, but outcomes has 2 columns$"),
    list(obj = kolv_object(adjust = c(0, 0)), order = NULL,
         msg = "^adjust has 2 entries, but 3 are needed \\(two exponents and the target\\)$"),
    list(obj = kolv_object(adjust = NULL), order = NULL,
         msg = "^adjust has 0 entries, but 3 are needed")
  )
  for (cs in cases) {
    for (pf in list(TRUE, FALSE)) {
      expect_error(.Call("hpr", cs$obj, pf, cs$order), cs$msg, info = cs$msg)
    }
  }
  # A class "kolv" on something that is not a list fails in R's own access.
  expect_error(.Call("hpr", structure(c(1, 2, 3, 4, 5), class = "kolv"),
                     TRUE, NULL),
               "VECTOR_ELT\\(\\) can only be applied to a 'list'")
})

test_that("hpr agrees with the step-by-step reference on random objects", {
  withr::local_seed(4417)
  for (k in 1:300) {
    o <- random_kolv_object()
    pf <- random_portfolio_flag()
    order <- random_row_order(nrow(o[[1]]))
    expect_bits(one_nan(.Call("hpr", o, pf, order)),
                     one_nan(plain_hpr(o, pf, order)),
                     info = paste("object", k))
  }
})
