# The concave solver against plain-R references, the limits that mean what
# they say, names matched to components, the constraint's contract, honest
# searches, the risk-limited optimum and the fit's methods.

# A heavy-tailed random table of `rows` x `cols`, with a drift.
random_table <- function(rows, cols, seed) {
  set.seed(seed)
  out <- matrix(stats::rt(rows * cols, 3) * 0.03 + 0.004, rows, cols)
  colnames(out) <- paste0("c", seq_len(cols))
  out
}

# The mean log HPR, its gradient and its scale, by explicit loops over rows
# and components (rows of probability 0 skipped).
plain_growth <- function(x, f) {
  out <- x$outcomes
  p <- x$prob / sum(x$prob)
  w <- x$worstLoss
  n <- length(f)
  G <- 0
  g <- numeric(n)
  scale <- numeric(n)
  for (i in seq_len(nrow(out))) {
    if (p[i] == 0) next
    h <- 1
    for (j in seq_len(n)) h <- h + f[j] * out[i, j] / -w[j]
    if (h <= 0) return(list(G = -Inf, g = g, scale = scale))
    G <- G + p[i] * log(h)
    for (j in seq_len(n)) {
      g[j] <- g[j] + p[i] * (out[i, j] / -w[j]) / h
      scale[j] <- scale[j] + p[i] * abs(out[i, j] / -w[j]) / h
    }
  }
  list(G = G, g = g, scale = scale)
}

# The optimality conditions at f: every component strictly inside its
# bounds has a zero gradient, one at a bound points outwards; with the
# margin limit binding, the gradient of the free components is nu times the
# margin's coefficients, nu >= 0.
expect_optimal <- function(x, fit, lower, upper, a = NULL, tol = 1e-8) {
  f <- unname(fit$f)
  r <- plain_growth(x, f)
  g <- r$g
  free <- f > lower & f < upper
  nu <- 0
  if (!is.null(a) && abs(sum(a * f) - 1) < 1e-9) {
    nu <- sum(g[free] * a[free]) / sum(a[free]^2)
    expect_gte(nu, -tol)
  }
  resid <- g - nu * if (is.null(a)) 0 else a
  for (j in seq_along(f)) {
    if (free[j]) expect_lte(abs(resid[j]), tol * r$scale[j], label = sprintf("gradient %d", j))
    else if (f[j] == upper[j]) expect_gte(resid[j], -tol * r$scale[j])
    else expect_lte(resid[j], tol * r$scale[j])
  }
  r
}

test_that("the concave solver reaches the optimum of random tables, at a bound and with the margin binding", {
  cases <- list(
    list(rows = 40, cols = 3, seed = 1, upper = 1, margin = NULL),
    list(rows = 300, cols = 5, seed = 2, upper = 1, margin = NULL),
    list(rows = 200, cols = 4, seed = 3, upper = 0.3, margin = NULL),
    list(rows = 200, cols = 4, seed = 4, upper = 1, margin = c(1, 2, 1, 3), max_margin = 0.5),
    list(rows = 500, cols = 12, seed = 5, upper = 2, margin = NULL),
    # Wider than tall: the Hessian has rank 8, most components end on a bound.
    list(rows = 8, cols = 40, seed = 6, upper = 1, margin = NULL),
    list(rows = 8, cols = 40, seed = 7, upper = 1, margin = rep(1, 40), max_margin = 0.5)
  )
  for (cs in cases) {
    x <- kolv(random_table(cs$rows, cs$cols, cs$seed))
    n <- cs$cols
    lower <- rep(0, n)
    upper <- rep(cs$upper, n)
    fit <- if (is.null(cs$margin)) optimal_f(x, upper = cs$upper)
           else optimal_f(x, upper = cs$upper, margin = cs$margin, max_margin = cs$max_margin)
    expect_identical(fit$method, "newton")
    expect_identical(fit$convergence$code, 0L)
    expect_identical(fit$ghpr, ghpr(x, f = coef(fit)))
    a <- if (!is.null(cs$margin)) (cs$margin / cs$max_margin) / -x$worstLoss
    r <- expect_optimal(x, fit, lower, upper, a)
    # No point of a tight L-BFGS-B run on the plain growth is better.
    ref <- optim(rep(0.01, n), function(f) {
                   G <- plain_growth(x, f)$G
                   if (is.finite(G)) -G else 1e10
                 },
                 function(f) -plain_growth(x, f)$g, method = "L-BFGS-B",
                 lower = lower, upper = upper, control = list(factr = 1, pgtol = 0))
    if (is.null(a) || sum(a * ref$par) <= 1) expect_gte(r$G, -ref$value - 1e-12)
    if (cs$upper < 1) expect_true(any(fit$at_bound == "upper"))
    if (!is.null(a)) {
      expect_equal(fit$margin$used, cs$max_margin, tolerance = 1e-12)
      expect_lte(fit$margin$used, cs$max_margin)
    }
  }
})

test_that("rows of probability 0 take no part in the growth", {
  out <- random_table(60, 3, 7)
  p <- rep(1, 60)
  p[c(5, 17, 60)] <- 0
  out[60, 1] <- -5 # a ruinous row of no weight, last: it changes nothing
  x <- kolv(out, prob = p, worst_loss = apply(out[-60, ], 2, min))
  y <- kolv(out[-c(5, 17, 60), ], worst_loss = apply(out[-60, ], 2, min))
  fx <- optimal_f(x)
  fy <- optimal_f(y)
  expect_equal(unname(fx$f), unname(fy$f), tolerance = 1e-9)
  expect_identical(fx$ghpr, ghpr(x, f = coef(fx)))
})

# The geometric mean HPR of a table at each row of the fractions matrix F,
# by the table's rules written out: rows in order, a running equity, and
# every row after the equity reached 0 or below yields 0.
grid_ghpr <- function(out, p, w, F) {
  equity <- rep(1, nrow(F))
  logsum <- rep(0, nrow(F))
  for (i in seq_len(nrow(out))) {
    s <- rep(0, nrow(F))
    for (j in seq_len(ncol(out))) s <- s + F[, j] * out[i, j] / -w[j]
    h <- ifelse(equity <= 0, 0, pmax(1 + s, 0))
    equity <- ifelse(equity <= 0, equity, equity + s * equity)
    if (p[i] > 0) logsum <- logsum + p[i] * log(h)
  }
  exp(logsum / sum(p))
}

# The best point of a grid of the box [lower, upper]^2.
grid_best <- function(x, lower = 0, upper = 1, k = 201) {
  lower <- rep_len(lower, 2)
  upper <- rep_len(upper, 2)
  F <- as.matrix(expand.grid(seq(lower[1], upper[1], length.out = k),
                             seq(lower[2], upper[2], length.out = k)))
  g <- grid_ghpr(x$outcomes, x$prob, x$worstLoss, F)
  list(ghpr = max(g), f = F[which.max(g), ])
}

test_that("never-drawn and tiny-probability rows: the solver reaches the best growth and says so only when the optimality conditions hold", {
  ab <- cbind(a = c(-2, 1, 3), b = c(-1, 2, -1))
  # The growth of rows 2 and 3 alone at f = (1, 0), with row 1 (-1, -1 in
  # units of the worst losses) just kept above ruin.
  best_ab <- exp(0.5 * log(1.5) + 0.5 * log(2.5))
  cases <- list(
    # A never-drawn first row that ruins at f1 + f2 = 1, where the growth of
    # the others is highest: the supremum is their growth at (0, 1).
    list(x = kolv(matrix(c(-1.4, 0, .7, -.2, .7, .4), 3), prob = c(0, 1, .9)),
         sup = exp((log(1 + 3.5) + .9 * log(1 + .5 * 0 + 2)) / 1.9)),
    list(x = kolv(ab, prob = c(0, .5, .5)), sup = best_ab),
    list(x = kolv(ab, prob = c(1e-15, .5, .5)), sup = best_ab),
    list(x = kolv(ab, prob = c(1e-20, .5, .5)), sup = best_ab),
    list(x = kolv(ab, prob = c(1e-300, .5, .5)), sup = best_ab),
    list(x = kolv(ab[c(2, 3, 1), ], prob = c(.5, .5, 1e-20)), sup = best_ab),
    list(x = kolv(ab[c(2, 3, 1), ], prob = c(.5, .5, 1e-11)), sup = best_ab),
    list(x = kolv(ab[c(2, 1, 3), ], prob = c(.5, 0, .5)), sup = best_ab),
    # The never-drawn first row is ruined at the lower corner, at the
    # middle of the box and along the lines the simple starts try; the
    # rows are fine where f2 > 2 (f1 - 1).
    list(x = kolv(cbind(c(-1, .5, 1), c(.5, -1, 1)), prob = c(0, .5, .5)),
         lower = c(1.2, 0), upper = c(2, 2))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    lower <- if (is.null(cs$lower)) 0 else cs$lower
    upper <- if (is.null(cs$upper)) 1 else cs$upper
    fit <- expect_silent(optimal_f(cs$x, lower = lower, upper = upper))
    expect_identical(fit$method, "newton")
    expect_identical(fit$convergence$code, 0L, info = k)
    expect_identical(fit$ghpr, ghpr(cs$x, f = coef(fit)), info = k)
    if (!is.null(cs$sup)) {
      expect_lte(fit$ghpr, cs$sup * (1 + 1e-12))
      expect_gte(fit$ghpr, cs$sup * (1 - 1e-9))
    }
    expect_gte(fit$ghpr, grid_best(cs$x, lower, upper)$ghpr)
  }
})

test_that("random tables with never-drawn and tiny-probability rows: no grid point grows more than the fit", {
  set.seed(29)
  for (k in 1:60) {
    rows <- sample(3:6, 1)
    out <- matrix(round(stats::rnorm(rows * 2, 0.3, 1), 1), rows, 2)
    out[1, ] <- -abs(out[1, ]) - 0.1
    out[2, ] <- abs(out[2, ]) + 0.1
    p <- round(stats::runif(rows), 1)
    p[sample(rows, sample(1:2, 1))] <- 0
    p[2] <- max(p[2], 0.1)
    # Every third table: a row of tiny probability; every fourth: a lower
    # bound above 0.
    if (k %% 3 == 0) p[sample(setdiff(seq_len(rows), 2), 1)] <- 10^-stats::runif(1, 8, 300)
    lower <- if (k %% 4 == 0) 0.05 else 0
    x <- kolv(out, prob = p)
    best <- grid_best(x, lower = lower)
    if (best$ghpr <= 1) next
    fit <- optimal_f(x, lower = lower)
    info <- paste(deparse(list(out = out, p = p)), collapse = "")
    expect_identical(fit$convergence$code, 0L, info = info)
    expect_identical(fit$ghpr, ghpr(x, f = coef(fit)))
    expect_gte(fit$ghpr, best$ghpr, label = info)
  }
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

test_that("control entries and stray arguments are checked", {
  x <- kolv(strategies)
  cases <- list(
    list(quote(optimal_f(x, max_drawdwn = c(loss = 0.2))), "no argument `max_drawdwn`"),
    list(quote(optimal_f(x, uper = 0.5)), "no argument `uper`"),
    list(quote(optimal_f(x, margin = c(1, 1, 1), equity = 0.5)), "`equity` is no longer an argument"),
    list(quote(optimal_f(x, 0, 1, NULL, 1, NULL, NULL, "auto", list(), 5)), "1 unnamed argument too many"),
    list(quote(optimal_f(x, method = "DEoptim", control = list(NP = 1e7))), "`control\\$NP` must be a whole number from 4 to"),
    list(quote(optimal_f(x, method = "DEoptim", control = list(itermax = 0))), "`control\\$itermax` must be a whole number"),
    list(quote(optimal_f(x, method = "optim", control = list(maxit = 0))), "`control\\$maxit` must be a whole number"),
    list(quote(optimal_f(x, control = list(NP = 50))), "`control\\$NP` is not a setting of the concave solver"),
    list(quote(optimal_f(x, method = "optim", control = list(itermax = 5))), "`control\\$itermax` is not a setting of optim"),
    list(quote(optimal_f(x, control = list(1))), "`control` must be a list of named settings"),
    list(quote(optimal_f(x, method = "newton", constraint = function(p) 0, limit = 1)),
         "\"newton\" .* cannot take a `constraint`"),
    list(quote(optimal_f(kolv(strategies, exponents = c(1, 0)), method = "newton")),
         "cannot take the leverage multiplier")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("a search that stops early warns and says so", {
  x <- kolv(strategies)
  for (cs in list(list(method = "optim", control = list(maxit = 10)),
                  list(method = "newton", control = list(maxit = 1)),
                  list(method = "DEoptim", control = list(itermax = 2)))) {
    set.seed(3)
    expect_warning(fit <- optimal_f(x, method = cs$method, control = cs$control),
                   "stopped before it converged")
    expect_identical(fit$convergence$code, 1L)
    expect_identical(fit$ghpr, ghpr(x, f = coef(fit)))
    expect_output(print(fit), "stopped before it converged")
  }
  expect_silent(fit <- optimal_f(x))
  expect_identical(fit$convergence$code, 0L)
})

test_that("the risk-limited optimum keeps its limit on fresh paths and grows at least as the scaled optimum", {
  x <- kolv(strategies)
  limit <- c(loss = 0.2, horizon = 12, prob = 0.05, n = 20000)
  set.seed(8)
  fit <- optimal_f(x, max_drawdown = limit)
  r <- fit$risk
  expect_gte(r$n, 1e5)
  expect_lte(r$probability, 0.05 + 2 * r$std_error)
  # Measured independently on another sample.
  set.seed(9)
  dd <- prob_drawdown(fit, loss = 0.2, horizon = 12, method = "sample", n = 2e5)
  expect_lte(dd$probability[12], 0.05 + 4 * dd$std_error[12])
  # Scaled optimum: the growth optimum times the scale the search found.
  scaled <- fit$details$scaled
  expect_equal(scaled$f, scaled$scale * coef(optimal_f(x))[], ignore_attr = TRUE,
               tolerance = 1e-12)
  expect_gte(fit$ghpr, ghpr(x, f = scaled$f))
  expect_identical(fit$ghpr, ghpr(x, f = coef(fit)))
  expect_output(print(summary(fit)), "Risk of a 20% fall from the peak within 12 periods")
  expect_error(optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 1e7, prob = 0.1, n = 10)),
               "more than the risk limit takes")
  set.seed(8)
  start <- optimal_f(x, max_drawdown = limit, from = "start")
  expect_identical(start$risk$from, "start")
  expect_gte(start$ghpr, fit$ghpr)
})

test_that("a fit explains itself", {
  x <- kolv(strategies)
  fit <- optimal_f(x, upper = c(value = 0.3), margin = c(1, 1, 1), max_margin = 10)
  d <- as.data.frame(fit)
  expect_identical(d$component, c("trend", "carry", "value"))
  expect_identical(d$fraction, unname(fit$f))
  expect_identical(d$exposure, unname(fit$f) / abs(unname(x$worstLoss)))
  expect_identical(d$at_bound, c("", "", "upper"))
  s <- summary(fit)
  expect_s3_class(s, "summary.kolv_fit")
  expect_identical(s$compounded, fit$ghpr^12 - 1)
  out <- capture.output(print(s))
  expect_true(any(grepl("Growth per period", out)))
  expect_true(any(grepl("Margin used", out)))
  expect_output(print(fit), "On a bound: value \\(upper\\)")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, components = "trend"), fit)
  expect_identical(plot(fit, components = c(1, 3), n = 11), fit)
  expect_error(plot(fit, components = 1.5), "`components` must be one or two")
  # The risk functions take a fit as its portfolio.
  expect_identical(prob_drawdown(fit, loss = 0.3, horizon = 3),
                   prob_drawdown(fit$portfolio, loss = 0.3, horizon = 3))
  expect_identical(prob_profit(fit, target = 0.1, horizon = 3),
                   prob_profit(fit$portfolio, target = 0.1, horizon = 3))
})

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

test_that("a fit is taken wherever a portfolio is, and kolv() points to its portfolio", {
  x <- kolv(strategies)
  fit <- optimal_f(x, upper = c(trend = 0.2))
  same <- list(
    risk_table = function(p) risk_table(p, loss = c(0.1, 0.2), horizon = c(2, 6), n = 2000),
    risk_table_exact = function(p) risk_table(p, loss = 0.2, horizon = 2),
    equity_quantiles = function(p) equity_quantiles(p, horizon = 5, n = 500))
  for (name in names(same)) {
    set.seed(4)
    a <- same[[name]](fit)
    set.seed(4)
    expect_identical(a, same[[name]](fit$portfolio), info = name)
  }
  expect_error(kolv(fit), "`outcomes` is a fit of optimal_f\\(\\), not a table: .*`fit\\$portfolio`")
  expect_error(kolv(x), "`outcomes` is already a kolv portfolio")
  expect_error(price_returns(fit), "`prices` is a fit of optimal_f\\(\\)")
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

test_that("the solver and the frontier check the portfolio once per call", {
  x <- kolv(strategies)
  counted <- list(
    newton = function() optimal_f(x),
    margin = function() optimal_f(x, margin = c(1, 1, 1), max_margin = 0.5),
    frontier = function() growth_frontier(x, loss = 0.2, horizon = 4, n = 100))
  set.seed(1)
  for (fn in names(counted))
    expect_identical(check_kolv_calls(counted[[fn]]), 1, info = fn)
})

test_that("the risk-limited search reports its progress", {
  x <- kolv(strategies)
  steps <- 0
  set.seed(13)
  withr::local_options(progressr.enable = TRUE)
  withCallingHandlers(
    fit <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 6, prob = 0.05, n = 2000)),
    progression = function(cond) steps <<- steps + 1)
  expect_gt(steps, 10)
  expect_lte(fit$risk$probability, 0.05 + 2 * fit$risk$std_error)
})

test_that("a risk-limited fit keeps at their bounds the components its scaled optimum holds there", {
  m <- EuStockMarkets[seq(1, nrow(EuStockMarkets), by = 5), ]
  x <- kolv(m[-1, ] / m[-nrow(m), ] - 1)
  set.seed(3)
  fit <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 52, prob = 0.05))
  sc <- fit$details$scaled
  # the growth optimum holds CAC at 0; so does the risk-limited fit, exactly
  expect_identical(sc$optimum[3], 0)
  expect_identical(unname(fit$f[["CAC"]]), 0)
  expect_identical(fit$at_bound[["CAC"]], "lower")
  expect_gte(fit$ghpr, ghpr(x, f = sc$f))
  # the search's own account, not the unconstrained solver's
  expect_match(fit$convergence$message, "found by bisection", fixed = TRUE)
  s <- paste(capture.output(print(summary(fit))), collapse = "\n")
  expect_match(s, "Search: converged (the scale of the growth optimum", fixed = TRUE)
  expect_false(grepl("projected gradient", s, fixed = TRUE))
  expect_false(grepl("e-0", s, fixed = TRUE))
  # a fresh risk above the limit (within two standard errors) says so
  fit$risk$probability <- 0.0507
  fit$risk$std_error <- 0.0007
  expect_output(print(fit), "limit 0.05, above it by 0.0007: within the tolerance of two standard errors",
                fixed = TRUE)
  fit$risk$probability <- 0.0493
  expect_false(any(grepl("above it", capture.output(print(fit)))))
})
