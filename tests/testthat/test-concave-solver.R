# The concave solver (optimal_f()'s "newton" method) against plain-R
# references: the optimality conditions at its optimum, an L-BFGS-B run and
# a grid of the box that grow no more, rows of probability 0 or tiny
# probability that take no part in the growth.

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
