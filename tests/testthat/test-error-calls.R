# Errors and warnings of the R layer name the exported function (or the
# method) the user called, wherever they are raised: in the function, deep
# in a helper, in an S3 method, under lapply() or do.call(), or inside a
# function of the user's; their messages and classes are as before.

x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
broken <- x
broken$prob <- c(-1, 1, 1)
set.seed(1)
fit <- optimal_f(x)
badfit <- fit
badfit$portfolio <- broken
fit3 <- fit
fit3$portfolio <- 3
mine <- function(p) optimal_f(p, upper = c(1, 2, 3))

cases <- list(
  list(fn = "kolv", expr = quote(kolv(cbind(a = c(1, 2), b = c(3, 4)))),
       message = "`outcomes` looks like prices, not outcomes: every column is positive (the lowest entry of \"a\" is 1). Turn prices into returns with price_returns(), or give `worst_loss` if these outcomes are truly never negative"),
  list(fn = "kolv", expr = quote(kolv(cbind(a = c(-1, 1)), prob = c(-1, 1))),
       message = "`prob` must not be negative, but entry 1 is -1"),
  list(fn = "kolv", expr = quote(kolv(cbind(a = c(-1, 1)), worst_loss = c(z = -1))),
       message = "`worst_loss` names \"z\", which is not a component (the components are \"a\")"),
  list(fn = "kolv", expr = quote(kolv(cbind(a = c(-1, 1), b = c(1, 2)), worst_loss = NULL, fraction = c(0, 0))),
       message = "component \"b\" has no loss (its worst outcome is 1): give `worst_loss` for it"),
  list(fn = "hpr", expr = quote(hpr(x, order = c(1, 4))),
       message = "`order` must hold row numbers from 1 to 3, but entry 2 is 4"),
  list(fn = "ghpr", expr = quote(ghpr(broken)),
       message = "`x$prob` must not be negative, but entry 1 is -1"),
  list(fn = "ghpr", expr = quote(do.call(ghpr, list(x, f = 1))),
       message = "`f` must have 2 fractions, one per component, not 1"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, upper = c(1, 2, 3))),
       message = "`upper` must have 1 or 2 entries (one per component), not 3"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, equity = 2)),
       message = "`equity` is no longer an argument of optimal_f(): `max_margin` is the share of equity that margin may take (0.5: half)"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, control = list(bogus = 1))),
       message = "`control$bogus` is not a setting of the concave solver (method \"newton\", which \"auto\" uses here), which takes `maxit`, `reltol`"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, method = "DEoptim", control = list(NP = 1))),
       message = "`control$NP` must be a whole number from 4 to 100,000, not 1"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, constraint = function(p) "a", limit = 0, method = "optim")),
       message = "`constraint` must return one finite number, but it returned \"a\" at candidate 1, f = (0.25, 0.25)"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, lower = 2, upper = 3)),
       message = "no fractions between `lower` and `upper` give a geometric mean HPR above 1"),
  list(fn = "prob_drawdown", expr = quote(prob_drawdown(x, 5, 10)),
       message = "`loss` must be a single number in (0, 1] (0.2 is a fall to 80%), not 5"),
  list(fn = "prob_drawdown", expr = quote(lapply(list(x), prob_drawdown, loss = 0.2, horizon = 0)),
       message = "`horizon` must be a whole number from 1 to 2^31 - 1, not 0"),
  list(fn = "prob_profit", expr = quote(prob_profit(x, 0.1, 10, touch = NA)),
       message = "`touch` must be TRUE or FALSE, not a logical vector of length 1"),
  list(fn = "risk_table", expr = quote(risk_table(x, loss = c(0.1, 2), horizon = 5)),
       message = "`loss` must be numbers in (0, 1] (0.2 is a fall to 80%); entry 2 is 2"),
  list(fn = "equity_quantiles", expr = quote(equity_quantiles(x, horizon = 5, probs = 2)),
       message = "`probs` must be 1 to 1000 probabilities in [0, 1], not a double vector of length 1"),
  list(fn = "growth_frontier", expr = quote(growth_frontier(x, loss = 0.2, horizon = -1)),
       message = "`horizon` must be a whole number from 1 to 2^20, not -1"),
  list(fn = "joint_table", expr = quote(joint_table(x, bins = 0)),
       message = "`bins` must be one whole number of at least 1, or 2 (one per component), not 0"),
  list(fn = "price_returns", expr = quote(price_returns(cbind(a = c(1, -1, 2)))),
       message = "`prices` must be positive and finite, but row 2, column \"a\" is -1"),
  list(fn = "price_returns", expr = quote(price_returns(cbind(a = c(1, 2, 3)), period = "day")),
       message = "`period` must be one of \"week\", \"month\", \"quarter\", \"year\", not \"day\""),
  list(fn = "positions", expr = quote(positions(x, equity = "a")),
       message = "`equity` must be a single finite number, not a character vector of length 1"),
  list(fn = "resample", expr = quote(resample(fit, n = 1)),
       message = "`n` must be a whole number from 2 to 10,000,000, not 1"),
  list(fn = "walk_forward", expr = quote(walk_forward(x, window = 0)),
       message = "`window` must be a whole number of at least 1, not 0"),
  list(fn = "kolv_threads", expr = quote(kolv_threads(0)),
       message = "`n` must be a whole number from 1 to 2^31 - 1, not 0"),
  list(fn = "print.kolv", expr = quote(print(broken)),
       message = "`x$prob` must not be negative, but entry 1 is -1"),
  list(fn = "format.kolv", expr = quote(format(broken)),
       message = "`x$prob` must not be negative, but entry 1 is -1"),
  list(fn = "summary.kolv", expr = quote(summary(broken)),
       message = "`object$prob` must not be negative, but entry 1 is -1"),
  list(fn = "print.kolv_fit", expr = quote(print(fit3)),
       message = "`x` is not a well-formed kolv fit (see optimal_f()): its `portfolio` must be a kolv portfolio, not a double vector of length 1"),
  list(fn = "optimal_f", expr = quote(mine(x)),
       message = "`upper` must have 1 or 2 entries (one per component), not 3"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, method = "optim", control = list(maxit = 2))),
       message = "optimal_f(): the optim search stopped before it converged (Nelder-Mead reached its iteration limit, maxit = 2); the fractions may be short of the optimum: see `control`"),
  list(fn = "optimal_f", expr = quote(optimal_f(x, constraint = function(p) { warning("careful"); 0 }, limit = 1, method = "optim")),
       pattern = "^`constraint` warned: careful \\(this warning came [0-9]+ times in the search\\)$"),
  list(fn = "summary.kolv_fit", expr = quote(summary(badfit)),
       message = "`x$portfolio$prob` must not be negative, but entry 1 is -1"),
  list(fn = "plot.kolv", expr = quote(plot(x, n = 0)),
       message = "`n` must be a whole number from 3 to 1,001, not 0"),
  list(fn = "confint.kolv_fit", expr = quote(confint(fit, level = 2)),
       message = "`level` must be a single number in (0, 1), not 2")
)

signalled <- function(expr) {
  suppressMessages(tryCatch(eval(expr), error = identity, warning = identity))
}

test_that("each condition carries the call of the function the user called", {
  for (cs in cases) {
    info <- deparse(cs$expr, width.cutoff = 500L)
    set.seed(1)
    cond <- signalled(cs$expr)
    expect_s3_class(cond, "condition")
    if (!inherits(cond, "condition")) next
    expect_identical(class(cond)[1],
                     if (inherits(cond, "warning")) "simpleWarning" else "simpleError",
                     info = info)
    call <- conditionCall(cond)
    expect_true(is.call(call), info = info)
    expect_identical(deparse(call[[1]]), cs$fn, info = info)
    if (is.null(cs$pattern)) expect_identical(conditionMessage(cond), cs$message, info = info)
    else expect_match(conditionMessage(cond), cs$pattern, info = info)
  }
})

test_that("the call keeps the user's own arguments", {
  e <- signalled(quote(prob_drawdown(x, 5, 10)))
  expect_identical(deparse(conditionCall(e)), "prob_drawdown(x, 5, 10)")
  e <- signalled(quote(Kolv::ghpr(broken)))
  expect_identical(deparse(conditionCall(e)), "ghpr(broken)")
  e <- signalled(quote(lapply(list(broken), summary)))
  expect_identical(deparse(conditionCall(e)[[1]]), "summary.kolv")
  expect_error(prob_drawdown(x, 5, 10), "^`loss` must be a single number")
})

test_that("a check called outside any exported function has no call", {
  e <- tryCatch(Kolv:::check_loss(5), error = identity)
  expect_null(conditionCall(e))
  expect_identical(conditionMessage(e),
                   "`loss` must be a single number in (0, 1] (0.2 is a fall to 80%), not 5")
})
