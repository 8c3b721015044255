# The help a new user reads first.

test_that("the package overview names every exported function", {
  db <- tools::Rd_db("Kolv")
  overview <- paste(capture.output(tools::Rd2txt(db[["Kolv-package.Rd"]], fragment = FALSE)),
                    collapse = " ")
  for (fn in getNamespaceExports("Kolv"))
    expect_match(overview, paste0(fn, "()"), fixed = TRUE, info = fn)
})

test_that("the margin example of optimal_f() binds", {
  x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
  free <- optimal_f(x, margin = c(1, 1), max_margin = 1)
  capped <- optimal_f(x, margin = c(1, 1), max_margin = 0.25)
  expect_gt(free$margin$used, 0.25)
  expect_equal(capped$margin$used, 0.25, tolerance = 1e-12)
  expect_lt(capped$ghpr, free$ghpr)
})
