# hpr() and ghpr(), the exported functions: the entry points' values, never a
# modified object, and the checks of their arguments (a huge order
# refused without expanding it).

# The example portfolio of helper-kolv.R.
x <- base

test_that("hpr() and ghpr() give the entry points' values", {
  expect_identical(hpr(x), .Call("hpr", x, TRUE, NULL))
  expect_identical(hpr(x, per_component = TRUE), .Call("hpr", x, FALSE, NULL))
  expect_identical(hpr(x, order = c(3, 3, 1)), .Call("hpr", x, TRUE, c(2L, 2L, 0L)))
  expect_identical(ghpr(x), .Call("ghpr", x))
  expect_identical(ghpr(x), 1.1322293374435193)
  lev <- kolv(x$outcomes, x$prob, x$fraction, target = 0.5, exponents = c(1, 0))
  expect_identical(hpr(lev), .Call("hpr", lev, TRUE, NULL))
  expect_identical(as.vector(hpr(lev)), c(0.25, 1.375, 1.2931509849889644))
})

test_that("f replaces the fractions of a copy, never of x", {
  before <- x
  f <- c(0.4, 0.2)
  y <- x
  y[[3]] <- c(a = 0.4, b = 0.2)
  expect_identical(hpr(x, f = f), .Call("hpr", y, TRUE, NULL))
  expect_identical(ghpr(x, f = f), .Call("ghpr", y))
  expect_identical(x, before)
  expect_identical(f, c(0.4, 0.2))
})

test_that("hpr() and ghpr() check their arguments", {
  cases <- list(
    list(quote(hpr(list(1))), "`x` must be a kolv portfolio"),
    list(quote(ghpr(data.frame(a = 1))), "not an object of class \"data.frame\"|class \"data.frame\""),
    list(quote(hpr(x, order = c(1, 4))), "row numbers from 1 to 3, but entry 2 is 4"),
    list(quote(hpr(x, order = c(0))), "entry 1 is 0"),
    list(quote(hpr(x, order = c(1.5))), "entry 1 is 1.5"),
    list(quote(hpr(x, order = c(1, NA))), "entry 2 is NA"),
    list(quote(hpr(x, order = "1")), "`order` must be a vector of row numbers"),
    list(quote(ghpr(x, f = 0.5)), "`f` must have 2 fractions"),
    list(quote(ghpr(x, f = c(0.5, NaN))), "`f` must be finite"),
    list(quote(hpr(x, per_component = NA)), "`per_component` must be TRUE or FALSE"),
    list(quote(hpr(structure(list(1, 2), class = "kolv"))), "not a well-formed kolv portfolio")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a huge order is refused at its first bad entry, without expanding it", {
  for (order in list(1:(2^31 - 1), 0:(2^31 - 2))) {
    gc(reset = TRUE)
    start <- gc()[2, 2]
    msg <- if (order[1] == 0) "entry 1 is 0" else "entry 4 is 4"
    expect_error(hpr(base, order = order), msg, fixed = TRUE)
    # the peak of R's vector heap grew by megabytes at most, not by the
    # 8 GB of an expanded sequence
    expect_lt(gc()[2, 6] - start, 64)
  }
  # the engine itself reads a 0-based order a region at a time
  gc(reset = TRUE)
  start <- gc()[2, 2]
  expect_error(.Call("hpr", base, TRUE, 0:(2^31 - 2)),
               "order entry 3 is outside the 3 outcome rows", fixed = TRUE)
  expect_error(.Call("hpr", base, FALSE, c(0:2, NA, 1L)),
               "order entry NA is outside the 3 outcome rows", fixed = TRUE)
  expect_lt(gc()[2, 6] - start, 64)
})
