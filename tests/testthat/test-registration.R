# The six entry points are registered with their argument counts: R refuses
# a call with the wrong number of arguments before the library sees it, and
# lookup by name keeps working.

test_that("a call with the wrong number of arguments gets R's own error", {
  o <- kolv_object()
  cases <- list(
    list(call = quote(.Call("ghpr")), got = 0, want = 1, name = "ghpr"),
    list(call = quote(.Call("ghpr", o, o)), got = 2, want = 1, name = "ghpr"),
    list(call = quote(.Call("hpr", o, TRUE)), got = 2, want = 3, name = "hpr"),
    list(call = quote(.Call("prob_profit", 1, 9, o, 2L)), got = 4, want = 5,
         name = "prob_profit"),
    list(call = quote(.Call("probRD", 1, 9, .5, o, 2L, 0)), got = 6, want = 7,
         name = "probRD"),
    list(call = quote(.Call("probRD", 1, 9, .5, o, 2L, 0, TRUE, TRUE)),
         got = 8, want = 7, name = "probRD"),
    list(call = quote(.Call("objFun_optimalf", c(.5, .25), o)), got = 2,
         want = 7, name = "objFun_optimalf"),
    list(call = quote(.Call("nPri", 3, 2, 0)), got = 3, want = 4,
         name = "nPri")
  )
  for (cs in cases) {
    msg <- sprintf("^Incorrect number of arguments \\(%d\\), expecting %d for '%s'$",
                   cs$got, cs$want, cs$name)
    expect_error(eval(cs$call), msg, info = deparse(cs$call))
  }
  # The objects are as they were.
  expect_identical(o, kolv_object())
})

test_that("calls by name with the right number of arguments still work", {
  o <- kolv_object()
  expect_identical(.Call("ghpr", o), 1.1322293374435193)
  expect_length(.Call("prob_profit", 1, 9, o, 2L, 0), 2)
  expect_named(.Call("probRD", 1, 9, .5, o, 2L, 0, TRUE), c("fail", "sum"))
  expect_identical(.Call("nPri", 3, 2, 0, TRUE), c(0L, 0L))
  # Also through the routine object R finds for the name.
  expect_identical(.Call(getNativeSymbolInfo("ghpr", "Kolv"), o),
                   1.1322293374435193)
})
