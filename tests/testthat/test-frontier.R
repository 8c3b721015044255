# growth_frontier(): growth and drawdown risk along the scaled growth
# optimum, of a portfolio or of a fit within its bounds.

test_that("the growth frontier rises in growth and risk with the scale", {
  x <- kolv(strategies)
  set.seed(10)
  fr <- growth_frontier(x, loss = 0.2, horizon = 12, n = 20000)
  expect_s3_class(fr, "kolv_frontier")
  opt <- coef(optimal_f(x))
  # Growth from the engine at each scaled optimum; on common paths a path
  # that falls at one scale falls at every larger one.
  for (i in seq_len(nrow(fr)))
    expect_identical(fr$ghpr[i], ghpr(x, f = fr$scale[i] * opt))
  expect_true(all(diff(fr$growth) > 0))
  expect_true(all(diff(fr$probability) >= 0))
  expect_identical(fr$probability[1], 0)
  # Against an independent estimate at half the optimum.
  set.seed(11)
  dd <- prob_drawdown(kolv(strategies, fraction = 0.5 * opt),
                      loss = 0.2, horizon = 12, method = "sample", n = 2e5)
  half <- fr[fr$scale == 0.5, ]
  expect_lt(abs(half$probability - dd$probability[12]),
            4 * sqrt(half$std_error^2 + dd$std_error[12]^2))
  expect_identical(attr(fr, "marks")["half", "probability"], half$probability)
  expect_output(print(fr), "20% fall from the peak within 12 periods")
  pdf(NULL)
  on.exit(dev.off())
  set.seed(12)
  safe <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 12, prob = 0.05))
  expect_identical(plot(fr, fits = list(safe)), fr)
  expect_error(plot(fr, fits = list(1)), "`fits` must be a list of fits")
  cases <- list(
    list(quote(growth_frontier(x, loss = 0, horizon = 12)), "`loss` must be a single number"),
    list(quote(growth_frontier(x, loss = 0.2, horizon = 2^21)), "`horizon` must be a whole number"),
    list(quote(growth_frontier(x, loss = 0.2, horizon = 12, scales = c(0.5, -1))),
         "`scales` must not be negative, but entry 2")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})

test_that("the frontier of a fit scales that fit's own optimum within its bounds", {
  x <- kolv(strategies)
  capped <- optimal_f(x, upper = c(trend = 0.2))
  floored <- optimal_f(x, lower = c(carry = 0.3))
  set.seed(20)
  safe <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 12, prob = 0.05))
  cases <- list(
    # fit, the optimum it scales, the point scale 0 stands for
    list(capped, capped$f, c(0, 0, 0)),
    list(floored, floored$f, c(0, 0.3, 0)),
    list(safe, setNames(safe$details$scaled$optimum, names(safe$f)), c(0, 0, 0)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    set.seed(21)
    fr <- growth_frontier(cs[[1]], loss = 0.2, horizon = 12, scales = c(0, 0.5, 1), n = 2000)
    expect_identical(attr(fr, "optimum"), cs[[2]], info = i)
    fs <- attr(fr, "fractions")
    expect_identical(unname(fs[1, ]), cs[[3]], info = i)
    expect_identical(fs[3, ], cs[[2]], info = i)
    expect_identical(fs[2, ], cs[[3]] + 0.5 * (cs[[2]] - cs[[3]]), info = i)
    for (k in 1:3) expect_identical(fr$ghpr[k], ghpr(x, f = fs[k, ]), info = i)
  }
  # the capped optimum differs from the one with default bounds
  expect_false(isTRUE(all.equal(unname(capped$f), unname(coef(optimal_f(x))))))
  # scales past 1 stay within the fit's bounds
  fr <- growth_frontier(capped, loss = 0.2, horizon = 4, scales = 2, n = 100)
  expect_identical(unname(attr(fr, "fractions")[1, ]), pmin(2 * unname(capped$f), c(0.2, 1, 1)))
  # a portfolio keeps the bounds given with it, and no others
  set.seed(22)
  fr <- growth_frontier(x, loss = 0.2, horizon = 4, scales = 2, n = 100, upper = c(trend = 0.2))
  expect_identical(unname(attr(fr, "fractions")[1, ]), pmin(2 * unname(capped$f), c(0.2, 1, 1)))
  fr <- growth_frontier(x, loss = 0.2, horizon = 4, scales = 2, n = 100)
  expect_identical(unname(attr(fr, "fractions")[1, ]), 2 * unname(coef(optimal_f(x))))
  expect_error(growth_frontier(capped, loss = 0.2, horizon = 4, upper = 1),
               "`x` is a fit of optimal_f\\(\\), whose optimum is scaled as it is")
})
