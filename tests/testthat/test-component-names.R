# Component names: vectors named by component are matched to the
# components, whatever their order; every component has a name of its own.

test_that("named vectors are matched to the components", {
  x <- kolv(strategies, fraction = c(value = 0.5, trend = 0.1, carry = 0.2),
            worst_loss = c(carry = -0.1, value = -0.2, trend = -0.3))
  expect_identical(x$fraction, c(trend = 0.1, carry = 0.2, value = 0.5))
  expect_identical(x$worstLoss, c(trend = -0.3, carry = -0.1, value = -0.2))
  f <- c(value = 0.56, carry = 0.26, trend = 0.6)
  expect_identical(ghpr(x, f = f), ghpr(x, f = c(0.6, 0.26, 0.56)))
  expect_identical(hpr(x, f = f), hpr(x, f = c(0.6, 0.26, 0.56)))
  fit <- optimal_f(kolv(strategies), upper = c(carry = 0.1), lower = c(value = 0.6))
  expect_identical(unname(fit$f[["carry"]]), 0.1)
  expect_identical(unname(fit$f[["value"]]), 0.6)
  expect_identical(unname(fit$at_bound), c("", "upper", "lower"))
  cases <- list(
    list(quote(kolv(strategies, fraction = c(value = 1, trend = 1, cary = 1))),
         "`fraction` names \"cary\", which is not a component"),
    list(quote(kolv(strategies, fraction = c(value = 1, trend = 1))),
         "`fraction` names 2 of the 3 components: it misses \"carry\""),
    list(quote(kolv(strategies, worst_loss = c(value = -1, value = -1, trend = -1))),
         "`worst_loss` names component \"value\" twice"),
    list(quote(ghpr(kolv(strategies), f = c(value = 1, 1, trend = 1))),
         "`f` has names, but entry 2 has none"),
    list(quote(optimal_f(kolv(strategies), upper = c(valeu = 0.2))),
         "`upper` names \"valeu\", which is not a component")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # Unnamed vectors stay positional.
  expect_identical(kolv(strategies, fraction = c(0.5, 0.1, 0.2))$fraction,
                   c(trend = 0.5, carry = 0.1, value = 0.2))
})

test_that("components need names of their own", {
  dup <- cbind(a = c(-1, 2), b = c(1, -2), a = c(-3, 1))
  expect_error(kolv(dup), paste0(
    "`outcomes` has the column name \"a\" twice (columns 1 and 3): every ",
    "component needs a name of its own (make.unique() gives them)"), fixed = TRUE)
  expect_error(kolv(data.frame(a = c(-1, 2), a = c(1, -2), check.names = FALSE)),
               "\"a\" twice (columns 1 and 2)", fixed = TRUE)
  # names made by kolv() for blank columns are its own V1, V2, ...
  blank <- dup
  colnames(blank) <- c("", "b", NA)
  expect_identical(colnames(kolv(blank)$outcomes), c("V1", "b", "V3"))
  # a hand-edited object with blank names prints with the same names
  # (its fractions and worst losses, read by name, renamed alike)
  x <- kolv(dup[, 1:2])
  colnames(x$outcomes) <- c("a", NA)
  names(x$fraction) <- names(x$worstLoss) <- c("a", "V2")
  expect_output(print(x), "V2")
  expect_identical(rownames(summary(x)$components), c("a", "V2"))
  set.seed(1)
  expect_identical(names(optimal_f(x, method = "optim")$f), c("a", "V2"))
})
