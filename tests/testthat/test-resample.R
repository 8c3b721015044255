# resample() and confint() against plain-R bootstraps written from scratch:
# the same resamples, drawn here step by step, refitted by L-BFGS-B on each
# resample's own table (the fixtures are in helper-resample.R); the
# arguments of resample(), confint() and shrink; the compiled refits, draws
# and shrink search on malformed input.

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
