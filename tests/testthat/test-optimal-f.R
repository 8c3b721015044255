# optimal_f(): known optima, the limits that bind (bounds judged by
# at_bound, the margin as a share of equity, the constraint and its
# contract, the drawdown limit), and the caller's object left as it was.

# A bet that wins 2 or loses 1 with equal chances: growth is best at f = 1/4,
# where the geometric mean HPR is sqrt(1.5 * 0.75).
coin <- kolv(c(2, -1))
# Two such bets, independent: by symmetry both fractions are equal, at the
# root of the derivative of the expected log growth.
pair <- kolv(expand.grid(a = c(2, -1), b = c(2, -1)))
pair_f <- uniroot(function(f) 4 / (1 + 4 * f) + 2 / (1 + f) - 2 / (1 - 2 * f),
                  c(0.01, 0.45), tol = 1e-12)$root

test_that("optimal_f() finds optima worked out by hand, with every method", {
  for (method in c("auto", "newton", "DEoptim", "optim")) {
    set.seed(1)
    fit <- optimal_f(coin, method = method)
    expect_s3_class(fit, "kolv_fit")
    expect_equal(unname(fit$f), 0.25, tolerance = 1e-6)
    expect_equal(fit$ghpr, sqrt(1.5 * 0.75), tolerance = 1e-12)
    set.seed(1)
    fit <- optimal_f(pair, method = method)
    expect_equal(unname(fit$f), c(pair_f, pair_f), tolerance = 1e-5)
    expect_identical(fit$ghpr, ghpr(fit$portfolio))
    expect_identical(coef(fit), fit$f)
    expect_identical(names(fit$f), c("a", "b"))
    expect_identical(unname(fit$portfolio$fraction), unname(fit$f))
  }
})

test_that("bounds, margins and constraints bind", {
  set.seed(2)
  fit <- optimal_f(pair, upper = c(0.1, 1))
  expect_equal(unname(fit$f[1]), 0.1, tolerance = 1e-6)
  # A margin of 4 per unit of fraction against an equity of 1: at most
  # f_a + f_b = 1/4, shared equally.
  set.seed(3)
  fit <- optimal_f(pair, margin = c(4, 4), max_margin = 1)
  expect_lte(4 * sum(fit$f), 1)
  expect_equal(unname(fit$f), c(0.125, 0.125), tolerance = 1e-4)
  # A constraint with an argument of its own, through `...`.
  cap <- function(p, most) p$fraction[["a"]] - most
  set.seed(4)
  fit <- optimal_f(pair, constraint = cap, limit = 0, most = 0.05, method = "optim")
  expect_lt(fit$f[["a"]], 0.05)
  expect_equal(fit$f[["a"]], 0.05, tolerance = 1e-4)
})

test_that("the caller's object and every alias of it stay as they were", {
  f <- c(0.3, 0.1)
  x <- kolv(expand.grid(a = c(2, -1), b = c(2, -1)), fraction = f)
  alias <- x
  frac <- x$fraction
  snapshot <- unserialize(serialize(x, NULL))
  set.seed(5)
  fit <- optimal_f(x)
  fit2 <- optimal_f(x, method = "optim",
                    constraint = function(p) sum(p$fraction), limit = 10)
  expect_identical(x, snapshot)
  expect_identical(alias, snapshot)
  expect_identical(frac, c(a = 0.3, b = 0.1))
  expect_identical(f, c(0.3, 0.1))
  expect_false(identical(unname(fit$f), f))
})

test_that("optimal_f() is reproducible under set.seed()", {
  x <- kolv(strategies)
  set.seed(11)
  a <- optimal_f(x, method = "DEoptim", control = list(itermax = 50))
  set.seed(11)
  b <- optimal_f(x, method = "DEoptim", control = list(itermax = 50))
  expect_identical(a$f, b$f)
  expect_output(print(a), "Geometric mean HPR")
})

test_that("no acceptable candidate is an error, as are bad arguments", {
  losing <- kolv(c(1, -2))
  expect_error(optimal_f(losing), "no fractions between `lower` and `upper`")
  expect_error(optimal_f(losing, method = "optim"), "geometric mean HPR above 1")
  cases <- list(
    list(quote(optimal_f(list())), "`x` must be a kolv portfolio"),
    list(quote(optimal_f(pair, lower = c(0, 0, 0))), "`lower` must have 1 or 2 entries"),
    list(quote(optimal_f(pair, lower = 0.5, upper = 0.2)), "`upper` must not be below `lower`"),
    list(quote(optimal_f(pair, max_margin = 0.5)), "`max_margin` is given without a `margin`"),
    list(quote(optimal_f(pair, margin = c(1, -1))), "`margin` must not be negative, but entry 2"),
    list(quote(optimal_f(pair, margin = c(1, 1), max_margin = 0)), "`max_margin` must be positive"),
    list(quote(optimal_f(pair, constraint = 5, limit = 1)), "`constraint` must be a function"),
    list(quote(optimal_f(pair, constraint = function(p) 1)), "`limit` is needed"),
    list(quote(optimal_f(pair, method = "simplex")), "`method` must be one of \"auto\", \"newton\", \"DEoptim\", \"optim\", not \"simplex\""),
    list(quote(optimal_f(pair, control = 5)), "`control` must be a list")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("plot() draws the growth curve and surface", {
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(coin), coin)
  expect_identical(plot(pair, n = 11), pair)
  expect_identical(plot(kolv(strategies), components = "value"), kolv(strategies))
  expect_error(plot(pair, components = 3), "`components` must be one or two")
})

test_that("max_drawdown keeps the drawdown probability within its limit", {
  limit <- c(loss = 0.2, horizon = 6, prob = 0.1, n = 20000)
  set.seed(6)
  free <- optimal_f(pair)
  set.seed(6)
  safe <- optimal_f(pair, max_drawdown = limit)
  risk <- function(p) {
    set.seed(7)
    r <- prob_drawdown(p, loss = 0.2, horizon = 6, method = "sample", n = 2e5)
    r$probability[6] + c(-4, 4) * r$std_error[6]
  }
  expect_gt(risk(free$portfolio)[1], 0.1)
  # Judged on 20,000 common paths, the limit holds within their noise.
  expect_lt(risk(safe$portfolio)[1], 0.1 + 4 * sqrt(0.1 * 0.9 / 20000))
  expect_lt(safe$ghpr, free$ghpr)
  expect_gt(safe$ghpr, 1)
  cases <- list(
    list(c(0.2, 6, 0.1), "must be a named vector"),
    list(c(loss = 0.2, horizon = 6), "must be a named vector"),
    list(c(loss = 1.5, horizon = 6, prob = 0.1), "must have a loss in \\(0, 1\\]"),
    list(c(loss = 0.2, horizon = 0.5, prob = 0.1), "horizon.*must be a whole number"),
    list(c(loss = 0.2, horizon = 6, prob = 2), "must have a prob in \\[0, 1\\]")
  )
  for (case in cases)
    expect_error(optimal_f(pair, max_drawdown = case[[1]]), case[[2]])
})

test_that("at_bound is judged against each bound, however wide the box; the global search finds the optimum in a wide box", {
  x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
  narrow <- optimal_f(x)
  for (up in c(1, 200, 1e9)) {
    fit <- optimal_f(x, upper = up)
    expect_equal(coef(fit), coef(narrow), tolerance = 1e-12)
    expect_identical(unname(fit$at_bound), c("", ""))
    set.seed(1)
    de <- suppressWarnings(optimal_f(x, upper = up, method = "DEoptim"))
    expect_equal(coef(de), coef(narrow), tolerance = 1e-5)
    expect_identical(unname(de$at_bound), c("", ""))
  }
  expect_identical(unname(optimal_f(x, upper = c(0.2, 1e9))$at_bound), c("upper", ""))
  expect_identical(unname(optimal_f(x, lower = c(0.5, 0))$at_bound), c("lower", ""))
})

test_that("margin is a share of equity", {
  pair <- kolv(expand.grid(a = c(2, -1), b = c(2, -1)))
  shares <- c(0.1, 0.2, 0.4)
  used <- vapply(shares, function(m)
    sum(coef(optimal_f(pair, margin = c(1, 1), max_margin = m))), numeric(1))
  # Worst losses of 1: the fractions add up to the share.
  expect_equal(used, shares, tolerance = 1e-12)
  expect_true(all(used <= shares))
  # The other searches read the same limit.
  set.seed(1)
  de <- optimal_f(pair, margin = c(1, 1), max_margin = 0.25, method = "DEoptim")
  expect_lte(sum(coef(de)), 0.25)
  expect_equal(sum(coef(de)), 0.25, tolerance = 1e-4)
})

test_that("a constraint must return one finite number, and gets its own copy", {
  x <- kolv(strategies)
  bad <- list(NA, NaN, NULL, "a", list(1), numeric(0), c(0, 1), Inf, TRUE)
  for (v in bad) {
    set.seed(1)
    expect_error(optimal_f(x, constraint = function(p) v, limit = 1, method = "optim"),
                 "`constraint` must return one finite number, but it returned .* at candidate 1, f = \\(",
                 info = deparse(v))
  }
  # One that starts failing after 50 calls stops the search there.
  k <- 0
  late <- function(p) {
    k <<- k + 1
    if (k > 50) NA else 0
  }
  set.seed(1)
  expect_error(optimal_f(x, constraint = late, limit = 1, method = "optim"),
               "returned NA at candidate 51")
  # Candidates kept by the constraint keep their own fractions.
  kept <- list()
  keep <- function(p) {
    kept[[length(kept) + 1]] <<- p
    0
  }
  set.seed(2)
  optimal_f(x, constraint = keep, limit = 1, method = "optim")
  fr <- t(vapply(kept, function(p) unname(p$fraction), numeric(3)))
  expect_gt(nrow(unique(fr)), 10)
  expect_s3_class(kept[[1]], "kolv")
  expect_error(optimal_f(x, constraint = function() 0, limit = 1),
               "`constraint` must take the candidate portfolio as its first argument")
  expect_error(optimal_f(x, constraint = function(p) stop("no luck"), limit = 1),
               "`constraint` failed at candidate 1, f = .*: no luck")
})
