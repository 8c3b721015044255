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
