# Every drawn row gives its own outcome: a row at or below 0 ruins only the
# paths that draw it, and a row of probability 0 changes nothing. The truth
# comes from a plain enumeration of the paths, each step's HPR that of its
# own row taken alone.

# Row i's HPR taken alone: 1 + sum_j f_j * o_ij / -w_j, floored at 0.
own_row_hprs <- function(x) {
  o <- unclass(x)[[1]]
  f <- unclass(x)[[3]]
  w <- unclass(x)[[4]]
  h <- numeric(nrow(o))
  for (i in seq_len(nrow(o))) {
    s <- 0
    for (j in seq_len(ncol(o))) s <- s + f[j] * o[i, j] / -w[j]
    h[i] <- max(0, 1 + s)
  }
  h
}

# Every path of H steps over the rows: per step, the probability of having
# fallen by `loss` (from the peak or the start), of standing at or above
# 1 + target, and the paths' equities with their probabilities.
enumerate_paths <- function(x, H, loss = 0.5, from = "peak", target = 0) {
  h <- own_row_hprs(x)
  p <- unclass(x)[[2]] / sum(unclass(x)[[2]])
  B <- length(h)
  fall <- reach <- numeric(H)
  eq <- matrix(0, B^H, H)
  pp <- numeric(B^H)
  for (k in seq_len(B^H)) {
    rows <- ((k - 1) %/% B^(seq_len(H) - 1)) %% B + 1
    pk <- 1
    for (r in rows) pk <- pk * p[r]
    e <- 1
    peak <- 1
    fallen <- FALSE
    for (m in seq_len(H)) {
      e <- e * h[rows[m]]
      ref <- if (from == "peak") peak else 1
      if (e <= (1 - loss) * ref) fallen <- TRUE
      peak <- max(peak, e)
      if (fallen) fall[m] <- fall[m] + pk
      if (e >= 1 + target) reach[m] <- reach[m] + pk
      eq[k, m] <- e
    }
    pp[k] <- pk
  }
  list(fall = fall, reach = reach, equity = eq, prob = pp)
}

# The type 1 quantile of equities `e` of probabilities `p`.
weighted_quantile <- function(e, p, q) {
  o <- order(e)
  e <- e[o]
  cp <- cumsum(p[o])
  e[which(cp >= q * (1 - 1e-12))[1]]
}

# Tables where a row's own outcome differs from its place in the table's
# running product: a ruinous first row, a never-drawn ruinous row, a
# ruinous row between others of two components, and many rows whose
# product underflows in the table's order.
ruin_cases <- list(
  first = list(x = kolv(c(-1, 2, 0.5), fraction = 1), H = 2, loss = 0.5, target = 0.1),
  never_drawn = list(x = kolv(c(-1, 2, 0.5), prob = c(0, 0.5, 0.5), fraction = 1), H = 3,
                     loss = 0.5, target = 0.1),
  between = list(x = kolv(cbind(a = c(1, -2, 3, 0.5), b = c(0.5, -1, -1, 2)),
                          prob = c(0.3, 0.1, 0.2, 0.4), fraction = c(0.6, 0.5)),
                 H = 3, loss = 0.4, target = 0.6),
  between_start = list(x = kolv(cbind(a = c(1, -2, 3, 0.5), b = c(0.5, -1, -1, 2)),
                                prob = c(0.3, 0.1, 0.2, 0.4), fraction = c(0.6, 0.5)),
                       H = 3, loss = 0.4, target = 0.6, from = "start")
)

test_that("the cases have what they are meant to have", {
  x <- ruin_cases$between$x
  expect_equal(own_row_hprs(x), c(1.55, 0, 1.4, 2.15))
  # The engine's table of the rows in their order zeroes every row after
  # the ruinous one; that is its contract, and it stays.
  expect_equal(.Call("hpr", x, TRUE, NULL)[, 1], c(1.55, 0, 0, 0))
  expect_equal(.Call("hpr", ruin_cases$first$x, TRUE, NULL)[, 1], c(0, 0, 0))
})

test_that("exact risks give every row its own outcome", {
  for (nm in names(ruin_cases)) {
    k <- ruin_cases[[nm]]
    from <- if (is.null(k$from)) "peak" else k$from
    truth <- enumerate_paths(k$x, k$H, k$loss, from, k$target)
    dd <- prob_drawdown(k$x, k$loss, k$H, from = from, method = "exact")
    expect_equal(dd$probability, truth$fall, tolerance = 1e-12, info = nm)
    pr <- prob_profit(k$x, k$target, k$H, method = "exact")
    expect_equal(pr$probability, truth$reach, tolerance = 1e-12, info = nm)
    rt <- risk_table(k$x, k$loss, horizon = c(1, k$H), from = from, method = "exact")
    expect_equal(rt$probability, truth$fall[c(1, k$H)], tolerance = 1e-12, info = nm)
  }
  expect_equal(prob_drawdown(ruin_cases$first$x, 0.5, 2)$probability, c(1 / 3, 5 / 9))
  expect_equal(prob_drawdown(ruin_cases$never_drawn$x, 0.5, 2)$probability, c(0, 0))
})

test_that("sampled risks and quantiles give every row its own outcome", {
  n <- 2e5
  for (nm in names(ruin_cases)) {
    k <- ruin_cases[[nm]]
    from <- if (is.null(k$from)) "peak" else k$from
    truth <- enumerate_paths(k$x, k$H, k$loss, from, k$target)
    se <- function(p) pmax(sqrt(p * (1 - p) / n), 1 / n)
    set.seed(7)
    dd <- prob_drawdown(k$x, k$loss, k$H, from = from, method = "sample", n = n)
    expect_true(all(abs(dd$probability - truth$fall) <= 4 * se(truth$fall)), info = nm)
    set.seed(7)
    pr <- prob_profit(k$x, k$target, k$H, method = "sample", n = n)
    expect_true(all(abs(pr$probability - truth$reach) <= 4 * se(truth$reach)), info = nm)
    set.seed(7)
    rt <- risk_table(k$x, k$loss, horizon = k$H, from = from, method = "sample", n = n)
    expect_true(abs(rt$probability - truth$fall[k$H]) <= 4 * se(truth$fall[k$H]), info = nm)
    # The 40% quantiles of equity: where the truth's distribution has no
    # jump within 0.02 of 0.4 (some 14 standard errors of the sampled
    # share), the sampled quantile is the true one.
    set.seed(7)
    eq <- equity_quantiles(k$x, k$H, probs = 0.4, n = 2e4)
    for (m in seq_len(k$H)) {
      e <- truth$equity[, m]
      cp <- vapply(unique(e), function(v) sum(truth$prob[e <= v]), 0)
      if (any(abs(cp - 0.4) < 0.02)) next
      expect_equal(eq$q40[m], weighted_quantile(e, truth$prob, 0.4), tolerance = 1e-12,
                   info = paste(nm, m))
    }
  }
})

test_that("a row whose product with the rows before it underflows keeps its own outcome", {
  # 600 rows of HPR 0.25 and then 100 of 5: the product of the first 537
  # or so is below the smallest double, and in the table's order every
  # later row yields 0.
  x <- kolv(c(rep(-0.75, 600), rep(4, 100)), fraction = 1, worst_loss = -1)
  expect_gt(sum(.Call("hpr", x, TRUE, NULL)[, 1] == 0), 100)
  big <- 1 / 7
  pr <- prob_profit(x, 1, 2, method = "exact")
  expect_equal(pr$probability, c(big, big^2), tolerance = 1e-9)
  dd <- prob_drawdown(x, 0.6, 2, method = "exact")
  expect_equal(dd$probability, c(1 - big, 1 - big + big * (1 - big)), tolerance = 1e-9)
  set.seed(2)
  s <- prob_profit(x, 1, 1, method = "sample", n = 1e5)$probability
  expect_lt(abs(s - big), 4 * sqrt(big * (1 - big) / 1e5))
})

test_that("the growth frontier and the risk limit measure every row's own outcome", {
  x <- kolv(cbind(a = c(-1, 2, 0.5)), prob = c(0.1, 0.5, 0.4))
  set.seed(5)
  fr <- growth_frontier(x, loss = 0.5, horizon = 3, scales = c(0.5, 1, 2), n = 4e4)
  fs <- attr(fr, "fractions")[, "a"]
  for (i in seq_along(fs)) {
    y <- kolv(cbind(a = c(-1, 2, 0.5)), prob = c(0.1, 0.5, 0.4), fraction = fs[i])
    truth <- enumerate_paths(y, 3, 0.5)$fall[3]
    expect_lt(abs(fr$probability[i] - truth), 4 * sqrt(truth * (1 - truth) / 4e4) + 1e-12)
  }
  # At scale 2 the worst row is ruinous; the growth there is the plain
  # product of the rows' own HPRs.
  if (2 * fs[2] >= 1) {
    h <- own_row_hprs(kolv(cbind(a = c(-1, 2, 0.5)), prob = c(0.1, 0.5, 0.4), fraction = fs[3]))
    expect_equal(fr$ghpr[3], prod(h^c(0.1, 0.5, 0.4)))
  }
  # A never-drawn ruinous row leaves the risk limit's measured risk alone.
  z <- kolv(cbind(a = c(-1, 2, 0.5, -0.2)), prob = c(0, 0.5, 0.3, 0.2))
  set.seed(9)
  fit <- optimal_f(z, upper = 1, max_drawdown = c(loss = 0.3, horizon = 4, prob = 0.2))
  y <- kolv(cbind(a = c(-1, 2, 0.5, -0.2)), prob = c(0, 0.5, 0.3, 0.2), fraction = fit$f[[1]])
  truth <- enumerate_paths(y, 4, 0.3)$fall[4]
  r <- fit$risk
  expect_lt(abs(r$probability - truth), 4 * r$std_error + 1e-12)
})

test_that("the engine copy reorders rows only where the table's order misstates one", {
  plain <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
                fraction = c(0.5, 0.25))
  ruin_last <- kolv(c(2, 0.5, -1), prob = c(0.3, 0.3, 0.4), fraction = 1)
  for (x in list(plain, ruin_last)) {
    obj <- Kolv:::own_rows(Kolv:::engine_copy(x))
    expect_identical(unclass(obj)[[1]] + 0, unclass(x)[[1]] + 0)
    expect_identical(unclass(obj)[[2]], unclass(x)[[2]])
  }
  # With the ruinous row first, the copy lists it last, its probability
  # moving with it; the same rows and probabilities as before.
  x <- ruin_cases$between$x
  obj <- Kolv:::own_rows(Kolv:::engine_copy(x))
  expect_equal(unclass(obj)[[1]], unclass(x)[[1]][c(4, 1, 3, 2), ], ignore_attr = TRUE)
  expect_identical(unclass(obj)[[2]], unclass(x)[[2]][c(4, 1, 3, 2)])
  expect_identical(.Call("hpr", obj, TRUE, NULL)[, 1], own_row_hprs(x)[c(4, 1, 3, 2)])
  # The copy records where each of its rows came from; one that kept the
  # table's order records nothing.
  expect_identical(attr(obj, "table_rows"), c(4L, 1L, 3L, 2L))
  expect_identical(Kolv:::table_rows(obj), c(4L, 1L, 3L, 2L))
  expect_identical(unclass(obj)[[1]], unclass(x)[[1]][Kolv:::table_rows(obj), ] + 0,
                   ignore_attr = TRUE)
  expect_null(attr(Kolv:::own_rows(Kolv:::engine_copy(plain)), "table_rows"))
  expect_identical(Kolv:::table_rows(Kolv:::own_rows(Kolv:::engine_copy(plain))), 1:3)
  # Moving the rows of a copy again still maps to the first table's rows.
  again <- Kolv:::reorder_rows(obj, c(2L, 4L, 1L, 3L))
  expect_identical(Kolv:::table_rows(again), c(1L, 2L, 4L, 3L))
  expect_identical(unclass(again)[[1]], unclass(x)[[1]][c(1, 2, 4, 3), ] + 0,
                   ignore_attr = TRUE)
  # The caller's object is left as it was.
  expect_equal(.Call("hpr", x, TRUE, NULL)[, 1], c(1.55, 0, 0, 0))
  # The leverage multiplier's per-path HPRs follow each path's equity
  # already: its copies keep their rows.
  m <- kolv(c(-1, 2, 0.5), fraction = 1, exponents = c(0.5, 0))
  expect_identical(unclass(Kolv:::own_rows(Kolv:::engine_copy(m)))[[1]] + 0, unclass(m)[[1]] + 0)
})

test_that("rows keep their own outcomes under a multisession plan", {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- ruin_cases$between$x
  set.seed(4)
  par <- list(prob_drawdown(x, 0.4, 3, method = "exact", chunks = 3),
              prob_drawdown(x, 0.4, 3, method = "sample", n = 2e4, chunks = 4))
  future::plan(future::sequential)
  set.seed(4)
  seq <- list(prob_drawdown(x, 0.4, 3, method = "exact", chunks = 3),
              prob_drawdown(x, 0.4, 3, method = "sample", n = 2e4, chunks = 4))
  expect_identical(par, seq)
  expect_equal(par[[1]]$probability, enumerate_paths(x, 3, 0.4)$fall, tolerance = 1e-12)
})

test_that("a search whose larger fractions underflow in every order warns once", {
  # 600 rows of HPR 1 - f / 2: at twice the optimum their product is below
  # the smallest double in any order, so some of them count as a ruin.
  x <- kolv(cbind(a = c(3, rep(-0.5, 600), -1)), prob = c(0.9, rep(0.05 / 600, 600), 0.05))
  got <- list()
  set.seed(1)
  fr <- withCallingHandlers(
    growth_frontier(x, 0.5, 3, scales = c(0.5, 1, 1.9, 1.95), n = 1e3),
    warning = function(w) {
      got[[length(got) + 1]] <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  expect_length(got, 1)
  expect_match(got[[1]], "multiply to less than the smallest double, so up to [0-9]+ of them")
  expect_match(got[[1]], "(at 2 of the fractions tried)", fixed = TRUE)
  # At the optimum and below every row keeps its own HPR.
  h <- own_row_hprs(kolv(cbind(a = c(3, rep(-0.5, 600), -1)),
                         prob = c(0.9, rep(0.05 / 600, 600), 0.05),
                         fraction = attr(fr, "fractions")[2, "a"]))
  p <- c(0.9, rep(0.05 / 600, 600), 0.05)
  truth <- 1
  for (i in seq_along(h)) truth <- truth * h[i]^p[i]
  expect_equal(fr$ghpr[2], truth, tolerance = 1e-12)
})
