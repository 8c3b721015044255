# resample(), confint() and the shrunk optimum against plain-R bootstraps
# written from scratch: the same resamples, drawn here step by step, refitted
# by L-BFGS-B on each resample's own table.

# Weekly returns of four stock indices: every fifth daily close.
weekly <- function() {
  p <- EuStockMarkets[seq(1, nrow(EuStockMarkets), by = 5), ]
  p[-1, ] / p[-nrow(p), ] - 1
}

# The rows of each resample as resample() draws them from R's generator,
# one resample after another: N uniforms, step k drawing the first row
# whose cumulative probability exceeds the uniform times the total; then,
# for blocks, N uniforms, one per step: a new block at step k > 1 when the
# uniform is below 1 / block, otherwise the row after the last (the first
# after the last row).
plain_resamples <- function(N, prob, n, block = NULL) {
  cum <- cumsum(prob)
  lapply(seq_len(n), function(j) {
    starts <- findInterval(runif(N) * cum[N], cum) + 1
    if (is.null(block)) return(starts)
    u <- runif(N)
    rows <- integer(N)
    for (k in seq_len(N)) {
      rows[k] <- if (k == 1 || u[k] < 1 / block) starts[k] else rows[k - 1] %% N + 1
    }
    rows
  })
}

# The growth optimum of the table `out` with row weights `wt`, as kolv()
# would make the portfolio (worst losses the columns' minima) and between
# bounds 0 and 1, by L-BFGS-B with the analytic gradient; the fractions on
# the scale of the worst losses `w`.
plain_refit <- function(out, wt, w) {
  wr <- apply(out, 2, min)
  z <- sweep(out, 2, -wr, `/`)
  p <- wt / sum(wt)
  fn <- function(f) {
    h <- 1 + drop(z %*% f)
    if (any(h <= 0)) return(1e10)
    -sum(p * log(h))
  }
  gr <- function(f) -drop(crossprod(z, p / (1 + drop(z %*% f))))
  f <- stats::optim(rep(0, ncol(z)), fn, gr, method = "L-BFGS-B", lower = 0, upper = 1,
                    control = list(factr = 1, pgtol = 0, maxit = 10000))$par
  f / abs(wr) * abs(w)
}

test_that("confint() and the refits agree with a plain-R bootstrap of the same resamples", {
  r <- weekly()
  x <- kolv(r)
  fit <- optimal_f(x)
  N <- nrow(r)
  w <- apply(r, 2, min)
  for (block in list(NULL, 8)) {
    set.seed(42)
    rows <- plain_resamples(N, rep(1 / N, N), 40, block)
    set.seed(42)
    rs <- resample(fit, n = 40, block = block)
    ref <- t(vapply(rows, function(i) {
      cnt <- tabulate(i, N)
      plain_refit(r[cnt > 0, ], cnt[cnt > 0], w)
    }, numeric(4)))
    expect_equal(unname(rs$fractions), unname(ref), tolerance = 1e-6)
    expect_identical(colnames(rs$fractions), colnames(r))
    set.seed(42)
    ci <- confint(fit, n = 40, block = block)
    expect_identical(dimnames(ci), list(colnames(r), c("2.5 %", "97.5 %")))
    expect_equal(unname(ci), unname(t(apply(ref, 2, quantile, c(0.025, 0.975)))),
                 tolerance = 1e-6)
    smi <- matrix(quantile(rs$fractions[, "SMI"], c((1 - 0.9) / 2, 1 - (1 - 0.9) / 2), names = FALSE), 1,
                  dimnames = list("SMI", c("5 %", "95 %")))
    expect_identical(confint(rs, "SMI", level = 0.9), smi)
    tab <- summary(rs)$components
    expect_identical(names(tab), c("fit", "mean", "sd", "2.5 %", "25 %", "50 %", "75 %", "97.5 %"))
    expect_identical(unlist(tab["DAX", 4:8], use.names = FALSE),
                     quantile(rs$fractions[, "DAX"], c(0.025, 0.25, 0.5, 0.75, 0.975),
                              names = FALSE))
    # In sample: the growth on the resample; out of bag: on the rows it
    # left out, at the fractions on the portfolio's scale.
    for (k in c(1, 17)) {
      cnt <- tabulate(rows[[k]], N)
      f <- rs$fractions[k, ]
      h <- 1 + drop(r %*% (f / abs(w)))
      expect_equal(rs$growth$in_sample[k], exp(sum(cnt * log(h)) / N), tolerance = 1e-12)
      expect_equal(rs$growth$out_of_bag[k], exp(mean(log(h[cnt == 0]))), tolerance = 1e-12)
    }
  }
})

test_that("resamples draw rows by their probabilities, rows of probability 0 never", {
  prob <- c(0.3, 0, 0.1, 0.25, 0, 0.05, 0.3)
  x <- kolv(cbind(a = c(-1, 2, 1, -0.5, 3, 1, 0.5), b = c(1, -2, -1, 0.5, 1, -0.3, 2)),
            prob = prob)
  for (block in list(NULL, 3)) {
    set.seed(11)
    rows <- plain_resamples(7, prob, 300, block)
    set.seed(11)
    counts <- Kolv:::resample_weights(x, 300, block)
    expect_identical(counts, vapply(rows, tabulate, integer(7), nbins = 7))
    expect_identical(runif(1), {
      set.seed(11)
      plain_resamples(7, prob, 300, block)
      runif(1)
    })
    # A block moves on to the next row in time, whatever its probability.
    expect_identical(all(counts[c(2, 5), ] == 0), is.null(block))
  }
  # Independent draws: each row's share within its standard error.
  set.seed(12)
  counts <- Kolv:::resample_weights(x, 2000)
  share <- rowSums(counts) / sum(counts)
  se <- sqrt(prob * (1 - prob) / sum(counts))
  expect_true(all(abs(share - prob) <= 4 * se))
})

test_that("each refit is the fit of its resample's own table, bounds and margin limit kept", {
  r <- weekly()[1:100, ]
  N <- nrow(r)
  x <- kolv(r)
  args <- list(upper = c(0.9, 0.4, 1, 1), margin = c(1, 2, 1, 3), max_margin = 0.8)
  fit <- do.call(optimal_f, c(list(x), args))
  set.seed(21)
  counts <- Kolv:::resample_weights(x, 12)
  set.seed(21)
  rs <- resample(fit, n = 12)
  w <- apply(r, 2, min)
  for (k in 1:12) {
    pos <- counts[, k] > 0
    own <- do.call(optimal_f, c(list(kolv(r[pos, ], prob = counts[pos, k])), args))
    wr <- apply(r[pos, ], 2, min)
    # The same bits: the same probabilities, scaled table and start reach
    # the same solver.
    expect_identical(unname(rs$fractions[k, ]), unname(own$f / abs(wr) * abs(w)), info = k)
    expect_identical(rs$growth$in_sample[k], own$ghpr, info = k)
    expect_lte(sum(own$f * args$margin / abs(wr)), 0.8 + 1e-12)
  }
})

test_that("block = \"auto\" resamples in blocks of the length chosen from the fit's HPR series", {
  r <- weekly()[1:150, ]
  x <- kolv(r)
  fit <- optimal_f(x)
  b <- Kolv:::auto_block_length(Kolv:::hpr_series(x, unname(fit$f)))
  set.seed(31)
  auto <- resample(fit, n = 30, block = "auto")
  set.seed(31)
  given <- resample(fit, n = 30, block = b)
  expect_identical(auto$block, b)
  expect_true(auto$block_chosen)
  expect_false(given$block_chosen)
  expect_identical(auto$fractions, given$fractions)
  expect_output(print(auto), "Stationary blocks of mean length .* \\(chosen from the fit's HPR series\\)")
  set.seed(31)
  sf <- optimal_f(x, shrink = TRUE, n = 30, block = "auto")
  expect_identical(sf$shrink$block, b)
})

test_that("a refit on a resample worse than it can be ruined out of bag, and failed refits are reported", {
  # Component a loses only in row 1, and b's worst row is row 2: a resample
  # without row 1 has no loss in a (nor one without b's losing rows in b);
  # one without row 2 bets b as if its worst loss were smaller, and row 2
  # can then ruin it out of bag.
  out <- cbind(a = c(-1, 0.5, 0.4, 0.6, 0.3, 0.2, 0.5, 0.4),
               b = c(0.1, -0.9, 0.3, -0.1, 0.4, 0.2, 0.3, 0.25))
  fit <- optimal_f(kolv(out))
  set.seed(3)
  rows <- plain_resamples(8, rep(1 / 8, 8), 60)
  set.seed(3)
  expect_warning(rs <- resample(fit, n = 60), NA)
  no_a <- vapply(rows, function(i) !1 %in% i, NA)
  no_b <- vapply(rows, function(i) !any(c(2, 4) %in% i), NA)
  failed <- no_a | no_b
  expect_true(any(no_a) && any(no_b & !no_a))
  expect_identical(rs$failed$resample, which(failed))
  expect_match(rs$failed$message[no_a[failed]], "component \"a\" has no loss in the resample")
  expect_match(rs$failed$message[!no_a[failed]], "component \"b\" has no loss in the resample")
  expect_true(all(is.na(rs$fractions[failed, ])))
  expect_false(anyNA(rs$fractions[!failed, ]))
  ruined <- !failed & vapply(rows, function(i) !2 %in% i, NA) & rs$fractions[, "b"] > 0.2
  expect_true(any(ruined))
  expect_true(all(rs$growth$out_of_bag[ruined] == 0))
  without1 <- failed
  expect_output(print(rs), sprintf("%d refits failed \\(left as NA\\)", sum(without1)))
  df <- as.data.frame(rs)
  expect_identical(nzchar(df$message), without1)
  expect_warning(confint(rs), sprintf("%d of 60 refits failed", sum(without1)))
  # A worst loss given by hand is the refits' too: none fails.
  fit2 <- optimal_f(kolv(out, worst_loss = c(-1.5, -1)))
  set.seed(3)
  rs2 <- resample(fit2, n = 60)
  expect_identical(nrow(rs2$failed), 0L)
})

test_that("resamples are reproducible and the same under every plan", {
  x <- kolv(strategies)
  fit <- optimal_f(x)
  # A DEoptim fit draws random numbers in every refit as well.
  cfit <- suppressWarnings(optimal_f(x, constraint = function(p) sum(p$fraction), limit = 0.6,
                                     method = "DEoptim", control = list(itermax = 30)))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  runs <- function() {
    set.seed(7)
    a <- resample(fit, n = 60, block = 3)
    b <- resample(cfit, n = 4)
    list(a, b, runif(1))
  }
  seq_runs <- runs()
  expect_identical(runs(), seq_runs)
  expect_false(anyNA(seq_runs[[2]]$fractions))
  future::plan(future::multisession, workers = 2)
  expect_identical(runs(), seq_runs)
})

test_that("the shrink scale maximises the mean out-of-bag log growth", {
  r <- weekly()[1:120, ]
  x <- kolv(r)
  fit <- optimal_f(x)
  N <- nrow(r)
  w <- apply(r, 2, min)
  set.seed(5)
  rows <- plain_resamples(N, rep(1 / N, N), 50)
  set.seed(5)
  rs <- resample(fit, n = 50)
  L <- function(s) {
    total <- 0
    for (k in seq_along(rows)) {
      oob <- tabulate(rows[[k]], N) == 0
      h <- 1 + s * drop(r[oob, , drop = FALSE] %*% (rs$fractions[k, ] / abs(w)))
      total <- total + if (any(h <= 0)) -Inf else mean(log(h))
    }
    total / length(rows)
  }
  s <- rs$shrink$scale
  expect_gt(s, 0)
  expect_lte(s, 1)
  grid <- seq(0.005, 1, by = 0.005)
  best <- max(vapply(grid, L, 0))
  expect_gte(L(s), best - 1e-12)
  expect_equal(rs$shrink$mean_log_growth, L(s), tolerance = 1e-10)
  expect_equal(rs$shrink$full_log_growth, L(1), tolerance = 1e-10)

  # optimal_f(shrink = TRUE): that scale times the optimum, within the
  # bounds, with the full optimum kept.
  set.seed(5)
  sf <- optimal_f(x, shrink = TRUE, n = 50)
  expect_identical(sf$shrink$scale, s)
  expect_identical(unname(sf$f), s * unname(fit$f))
  expect_identical(sf$shrink$full$f, fit$f)
  expect_identical(sf$ghpr, ghpr(x, f = coef(sf)))
  expect_output(print(sf), "Shrink: 0\\.[0-9]+ times the optimum")
  expect_output(print(summary(sf)), "Shrink:")
  set.seed(5)
  capped <- optimal_f(x, upper = c(SMI = 0.3), margin = rep(1, 4), max_margin = 0.5,
                      shrink = TRUE, n = 50)
  expect_lte(capped$f[["SMI"]], 0.3)
  expect_lte(capped$margin$used, 0.5)
})

test_that("an optimum whose edge does not show out of bag shrinks to 0, with a warning", {
  # One winning row carries the edge: a refit that bets sees it, and the
  # rows it never saw are losers.
  x <- kolv(cbind(a = c(5, -1, -1, -1, -1, 0.2)))
  expect_gt(coef(optimal_f(x))[["a"]], 0)
  set.seed(1)
  expect_warning(f <- optimal_f(x, shrink = TRUE, n = 200),
                 "no positive multiple of the refits' optima grows .* shrunk fractions are 0")
  expect_identical(coef(f), c(a = 0))
  expect_identical(f$shrink$scale, 0)
  expect_identical(f$ghpr, 1)
  expect_identical(f$at_bound, c(a = "lower"))
})

test_that("the shrunk optimum of 52 weeks grows more over all the weeks than the full one, and is ruined less often", {
  r <- weekly()
  whole <- nrow(r)
  set.seed(2024)
  res <- t(replicate(40, {
    sample_rows <- sample.int(whole, 52, replace = TRUE)
    x <- kolv(r[sample_rows, ])
    w <- abs(apply(r[sample_rows, ], 2, min))
    # A sample in which nothing grows holds nothing; one whose refits show
    # no edge out of bag is shrunk to 0.
    grows <- tryCatch({
      full <- optimal_f(x)
      TRUE
    }, error = function(e) FALSE)
    if (!grows) return(c(full = 1, shrunk = 1))
    shrunk <- suppressWarnings(optimal_f(x, shrink = TRUE, n = 200))
    # Held over every week: the HPR of each, ruin when one is at or below 0.
    held <- function(f) {
      h <- 1 + drop(r %*% (unname(f) / w))
      if (any(h <= 0)) 0 else exp(mean(log(h)))
    }
    c(full = held(full$f), shrunk = held(shrunk$f))
  }))
  expect_gt(mean(res[, "shrunk"]), mean(res[, "full"]))
  expect_lt(sum(res[, "shrunk"] == 0), sum(res[, "full"] == 0))
  expect_gt(sum(res[, "full"] == 0), 0)
})

test_that("bad arguments get errors that name them", {
  x <- kolv(strategies)
  fit <- optimal_f(x)
  jt <- optimal_f(joint_table(kolv(weekly()), bins = 3))
  cases <- list(
    list(quote(resample(x)), "`fit` must be a fit from optimal_f\\(\\)"),
    list(quote(resample(fit, n = 1)), "`n` must be a whole number from 2"),
    list(quote(resample(fit, n = 2.5)), "`n` must be a whole number"),
    list(quote(resample(fit, block = 0.5)), "`block` must be NULL .*at least 1, not 0.5"),
    list(quote(resample(fit, block = NA)), "`block` must be NULL .* not NA"),
    list(quote(resample(fit, block = "yes")), "`block` must be NULL .* not \"yes\""),
    list(quote(resample(fit, block = c(2, 3))), "`block` must be NULL"),
    list(quote(resample(jt, block = 4)), "`block` cannot be used on a joint table"),
    list(quote(confint(fit, level = 1.2)), "`level` must be a single number in \\(0, 1\\)"),
    list(quote(confint(fit, "zz")), "`parm` names no component \"zz\""),
    list(quote(confint(fit, 5)), "`parm` must be components"),
    list(quote(confint(fit, n = 1)), "`n` must be a whole number from 2"),
    list(quote(optimal_f(x, shrink = TRUE, lower = 0.01)),
         "`shrink` needs lower bounds of 0.*would fall below it"),
    list(quote(optimal_f(x, shrink = TRUE, max_drawdown = c(loss = 0.2, horizon = 5, prob = 0.1))),
         "`shrink` cannot be combined with `max_drawdown`"),
    list(quote(optimal_f(kolv(strategies, exponents = c(1, 0)), shrink = TRUE)),
         "`shrink` needs the leverage multiplier off"),
    list(quote(optimal_f(x, n = 100)), "`n` is given without `shrink = TRUE`"),
    list(quote(optimal_f(x, block = 3)), "`block` is given without `shrink = TRUE`"),
    list(quote(optimal_f(x, shrink = NA)), "`shrink` must be TRUE or FALSE"),
    list(quote(optimal_f(x, shrink = TRUE, n = 1)), "`n` must be a whole number from 2"),
    list(quote(optimal_f(x, shrink = TRUE, block = -1)), "`block` must be NULL .*not -1"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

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

test_that("the compiled refits, draws and shrink search refuse malformed input with an error", {
  out <- matrix(c(-1, 0.5, 0.3, 0.2, -0.4, 0.6), 3)
  prob <- rep(1 / 3, 3)
  wt <- matrix(c(1, 1, 2), 3)
  b <- list(c(0, 0), c(1, 1), NULL)
  # The refits' arguments, argument k replaced by v.
  refits <- function(k = 0, v = NULL) {
    a <- list(out, prob, wt, c(-1, -0.4), c(TRUE, TRUE), b, 1, c(100, 1e-10))
    if (k) a[k] <- list(v)
    .Call(Kolv:::C_kolv_refits, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], a[[7]], a[[8]])
  }
  expect_identical(refits()$status, 0L)
  cases <- list(
    list(quote(refits(1, 1:6)), "needs double"),
    list(quote(refits(3, matrix(1, 2, 1))), "sizes do not agree"),
    list(quote(refits(4, -1)), "sizes do not agree"),
    list(quote(refits(6, list(0, 1, NULL))), "sizes do not agree"),
    list(quote(refits(2, NULL)), "needs double"),
    list(quote(refits(8, 100)), "needs double"),
    list(quote(.Call(Kolv:::C_kolv_resample_counts, c(0.5, NaN), 3, NULL)), "total must be positive"),
    list(quote(.Call(Kolv:::C_kolv_resample_counts, c(0.5, 1), 0, NULL)), "out of range"),
    list(quote(.Call(Kolv:::C_kolv_resample_counts, c(0.5, 1), 3, 0.5)), "at least 1"),
    list(quote(.Call(Kolv:::C_kolv_shrink_scale, out, prob, c(-1, -0.4), matrix(0, 1, 2),
                     matrix(1L, 2, 1))), "sizes do not agree"),
    list(quote(.Call(Kolv:::C_kolv_shrink_scale, out, prob, c(-1, -0.4), matrix(0, 1, 2),
                     wt)), "needs double"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
