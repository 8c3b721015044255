# walk_forward(): each window's optimum held over the rows after it, against
# a plain-R loop of refits; windows that hold nothing; its argument errors.

test_that("walk_forward() holds each window's optimum over the rows after it, as a plain-R loop does", {
  r <- weekly()[1:150, ]
  N <- nrow(r)
  win <- 40
  step <- 5
  set.seed(9)
  w <- walk_forward(r, window = win, every = step, scale = c(1, 0.5))
  times <- seq(win, N - 1, by = step)
  expect_identical(w$fits$t, times)
  ref <- list(`1` = numeric(), `0.5` = numeric())
  promised <- numeric()
  for (t in times) {
    rows <- (t - win + 1):t
    wr <- apply(r[rows, ], 2, min)
    f <- plain_refit(r[rows, ], rep(1, win), wr)
    expect_equal(unname(unlist(w$fits[w$fits$t == t, colnames(r)])), unname(f),
                 tolerance = 1e-6)
    held <- (t + 1):min(t + step, N)
    for (s in c(1, 0.5)) {
      h <- 1 + drop(r[held, , drop = FALSE] %*% (s * f / abs(wr)))
      ref[[format(s)]] <- c(ref[[format(s)]], pmax(h, 0))
    }
    promised <- c(promised, exp(mean(log(1 + drop(r[rows, ] %*% (f / abs(wr)))))))
  }
  df <- as.data.frame(w)
  expect_identical(names(df), c("period", "rule", "hpr", "equity"))
  expect_identical(df$period[df$rule == "1"], (win + 1):N)
  for (s in c("1", "0.5")) {
    d <- df[df$rule == s, ]
    # Against the plain-R optima, within their agreement on the fractions.
    expect_equal(d$hpr, ref[[s]], tolerance = 1e-6)
    expect_equal(d$equity, cumprod(ref[[s]]), tolerance = 1e-6)
    # At the fits' own fractions, the held rows' HPRs and equity to the bit,
    # step by step in the engine's order.
    hpr <- equity <- numeric(0)
    e <- 1
    for (t in times) {
      fit <- w$fits[w$fits$t == t, ]
      for (i in (t + 1):min(t + step, N)) {
        sum <- 0
        for (j in colnames(r))
          sum <- sum + (as.numeric(s) * fit[[j]] * r[i, j]) / (-fit[[paste0("w_", j)]])
        h <- max(1 + sum, 0)
        e <- e * h
        hpr <- c(hpr, h)
        equity <- c(equity, e)
      }
    }
    expect_identical(d$hpr, hpr)
    expect_identical(d$equity, equity)
  }
  expect_equal(w$fits$ghpr, promised, tolerance = 1e-8)
  sm <- summary(w)
  e <- df$equity[df$rule == "0.5"]
  expect_equal(sm$growth[sm$rule == "0.5"], e[length(e)]^(1 / length(e)) - 1)
  expect_equal(sm$max_drawdown[sm$rule == "0.5"], max(0, 1 - e / cummax(c(1, e))[-1]))
  expect_output(print(w), "kolv walk forward: 22 refits on windows of 40 rows")

  # Through optimal_f() window by window (the shrunk fit needs it), the
  # same fits; a dated table gives the dates.
  set.seed(9)
  ws <- walk_forward(ts(r, start = c(1991, 20), frequency = 52), window = win, every = step,
                     shrink = TRUE, n = 50)
  expect_identical(unique(as.data.frame(ws)$rule), c("1", "shrink"))
  expect_equal(ws$fits[colnames(r)], w$fits[colnames(r)], tolerance = 1e-9)
  expect_true(all(as.matrix(ws$fits[paste0("shrunk_", colnames(r))]) <=
                    as.matrix(ws$fits[colnames(r)]) + 1e-15))
  expect_true("date" %in% names(as.data.frame(ws)))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(ws), ws)
})

test_that("a window without a loss in a component holds nothing and is reported", {
  out <- cbind(a = c(0.1, 0.2, -0.1, 0.3, 0.2, 0.1, 0.2, 0.3, 0.1, 0.2, -0.2, 0.1),
               b = c(-0.1, 0.2, 0.1, -0.2, 0.3, -0.1, 0.2, 0.1, -0.1, 0.2, 0.1, -0.1))
  # The windows of rows 4-8, 5-9 and 6-10 have no loss in a.
  expect_warning(w <- walk_forward(out, window = 5, every = 1),
                 "3 of 7 refits failed and held nothing.*component \"a\" has no loss in the window")
  failed <- w$fits$t %in% 8:10
  expect_identical(nzchar(w$fits$message), failed)
  d <- as.data.frame(w)
  expect_identical(d$hpr[d$period %in% 9:11], c(1, 1, 1))
  expect_false(any(d$hpr[!d$period %in% 9:11] == 1))
})

test_that("bad arguments of walk_forward() get errors that name them", {
  r <- weekly()[1:60, ]
  cases <- list(
    list(quote(walk_forward(r)), "`window` is missing"),
    list(quote(walk_forward(r, window = 4)), "`window` must be more than the 4 components and fewer than the 60 rows, not 4"),
    list(quote(walk_forward(r, window = 60)), "`window` must be more than .* not 60"),
    list(quote(walk_forward(r, window = 10.5)), "`window` must be a whole number"),
    list(quote(walk_forward(r, window = 20, every = 0)), "`every` must be a whole number"),
    list(quote(walk_forward(r, window = 20, scale = 0)), "`scale` must be multiples of the fractions in \\(0, 1\\], not 0"),
    list(quote(walk_forward(r, window = 20, scale = c(1, 1.5))), "`scale` must be .* not 1.5"),
    list(quote(walk_forward(r, window = 20, scale = NA)), "`scale` must be multiples"),
    list(quote(walk_forward(r, window = 20, scale = c(0.5, 0.5))), "`scale` names the multiple 0.5 twice"),
    list(quote(walk_forward(r, window = 20, shrink = "yes")), "`shrink` must be TRUE or FALSE"),
    list(quote(walk_forward(r, window = 20, n = 50)), "`n` is given without `shrink = TRUE`"),
    list(quote(walk_forward(r, window = 20, shrink = TRUE, n = 1)), "`n` must be a whole number from 2"),
    list(quote(walk_forward(r, window = 20, shrink = TRUE, block = 0)), "`block` must be NULL .*at least 1, not 0"),
    list(quote(walk_forward(r, window = 20, upper = 2, lower = 3)), "`upper` must not be below `lower`"),
    list(quote(walk_forward(r, window = 20, bogus = 1)), "optimal_f\\(\\) has no argument `bogus`"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
