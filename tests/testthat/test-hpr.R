test_that("hpr gives the example tables", {
  o <- kolv_object()
  expect_identical(.Call("hpr", o, TRUE, NULL), matrix(c(0.25, 1.75, 1.5)))
})
