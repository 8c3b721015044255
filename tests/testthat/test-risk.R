# prob_drawdown() and prob_profit(): exact answers from the path walk,
# sampled ones from the row sampler, chunked under future's plan, with
# progress signals; the option that bounds what method = "auto" enumerates;
# a warning when every fraction is 0, for every risk measure.

small <- function(adjust = c(0, 0), prob = c(0.2, 0.5, 0.3))
  kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = prob,
       fraction = c(0.5, 0.25), exponents = adjust[1:2])

# The engine's exact per-step answers, straight from the entry points.
entry_drawdown <- function(x, loss, H, from_start) {
  r <- .Call("probRD", 1, nrow(x[[1]])^H, loss, x, H, 0, from_start)
  r$fail / r$sum
}
entry_profit <- function(x, target, H) {
  x[[5]][3] <- target
  vapply(seq_len(H), function(h) {
    r <- .Call("prob_profit", 1, nrow(x[[1]])^h, x, h, 0)
    r[1] / r[2]
  }, 0)
}

test_that("exact answers are the entry points' ratios, and chunks add up to them", {
  for (adjust in list(c(0, 0), c(1, 0), c(0, 1))) {
    x <- small(adjust)
    before <- x
    for (from in c("peak", "start")) {
      fs <- if (from == "start") 1 else 0
      d <- prob_drawdown(x, 0.6, 6, from = from, method = "exact")
      info <- paste(deparse(adjust), from)
      expect_identical(d$probability, entry_drawdown(x, 0.6, 6, fs), info = info)
      expect_identical(d$std_error, numeric(6), info = info)
      expect_identical(d$lower, d$probability, info = info)
      expect_identical(d$upper, d$probability, info = info)
      expect_identical(attr(d, "method"), "exact")
      expect_identical(attr(d, "paths"), 3^6)
      chunked <- prob_drawdown(x, 0.6, 6, from = from, method = "exact", chunks = 7)
      expect_equal(chunked$probability, d$probability, tolerance = 1e-14, info = info)
    }
    p <- prob_profit(x, 0.5, 6, method = "exact")
    expect_identical(p$probability, entry_profit(x, 0.5, 6))
    expect_equal(prob_profit(x, 0.5, 6, method = "exact", chunks = 5)$probability,
                 p$probability, tolerance = 1e-14)
    # the target went into a private copy
    expect_identical(x, before)
  }
})

test_that("sampled answers lie within 4 standard errors of the exact ones", {
  n <- 2e5
  cases <- list(
    # portfolio, loss, target, horizon
    list(small(), 0.5, 0.5, 6),
    list(small(c(1, 0)), 0.6, 0.5, 5),
    list(small(c(0, 1)), 0.6, 0.2, 6),
    list(small(prob = c(0.9, 0.05, 0.05)), 0.5, -0.5, 6),
    list(small(c(0.5, 0), prob = c(0.05, 0.05, 0.9)), 0.3, 1, 5)
  )
  within <- function(est, exact, info) {
    expect_identical(attr(est, "method"), "sample")
    expect_identical(attr(est, "paths"), n)
    se <- sqrt(exact * (1 - exact) / n)
    expect_true(all(abs(est$probability - exact) <= 4 * se + 1e-12),
                info = paste(info, paste(format(est$probability), collapse = " ")))
    expect_true(all(est$lower <= est$probability & est$probability <= est$upper),
                info = info)
  }
  set.seed(42)
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    x <- cs[[1]]
    H <- cs[[4]]
    info <- paste("case", i)
    for (from in c("peak", "start"))
      within(prob_drawdown(x, cs[[2]], H, from = from, method = "sample", n = n,
                           chunks = if (i %% 2) NULL else 3),
             entry_drawdown(x, cs[[2]], H, if (from == "start") 1 else 0),
             paste(info, from))
    within(prob_profit(x, cs[[3]], H, method = "sample", n = n),
           entry_profit(x, cs[[3]], H), paste(info, "profit"))
  }
})

test_that("the 40-period, 12-step question agrees with a plain R Monte Carlo", {
  f <- c(0.6, 0.25, 0.5)
  x <- kolv(strategies, fraction = f)
  out <- as.matrix(strategies)
  # Independently: the HPR of each period, rows drawn with sample.int, the
  # equity, its peak and the events over all paths at once.
  hpr_rows <- 1 + as.vector(out %*% (f / -apply(out, 2, min)))
  m <- 1e5
  set.seed(7)
  rows <- matrix(sample.int(40, m * 12, replace = TRUE), m, 12)
  G <- rep(1, m)
  peak <- rep(1, m)
  fell <- rep(FALSE, m)
  dd <- numeric(12)
  for (k in 1:12) {
    G <- G * hpr_rows[rows[, k]]
    fell <- fell | G <= 0.8 * peak
    peak <- pmax(peak, G)
    dd[k] <- mean(fell)
  }
  gain <- mean(G >= 1.5)

  set.seed(8)
  n <- 1e6
  d <- prob_drawdown(x, 0.2, 12)
  p <- prob_profit(x, 0.5, 12)
  expect_identical(attr(d, "method"), "sample")
  expect_identical(attr(d, "paths"), n)
  tol <- function(a, b) 4 * sqrt(a * (1 - a) / n + b * (1 - b) / m)
  expect_true(all(abs(d$probability - dd) <= tol(d$probability, dd)),
              info = paste(format(d$probability - dd), collapse = " "))
  expect_lte(abs(p$probability[12] - gain), tol(p$probability[12], gain))
  # the 20% drawdown is likely, +50% less so: a check that the question is
  # the intended one
  expect_gt(d$probability[12], 0.5)
  expect_gt(p$probability[12], 0.1)
})

test_that("results are identical under a sequential and a multisession plan", {
  x <- small(c(1, 0))
  run <- function() {
    set.seed(11)
    list(prob_drawdown(x, 0.5, 6, method = "sample", n = 1e5, chunks = 5),
         prob_profit(x, 0.5, 6, touch = TRUE, n = 1e5),
         prob_drawdown(x, 0.5, 7, from = "start", method = "exact", chunks = 4))
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_result <- run()
  future::plan(future::multisession, workers = 2)
  # the workers find the installed package
  expect_true(future::value(future::future(requireNamespace("Kolv", quietly = TRUE))))
  pids <- future.apply::future_sapply(1:4, function(i) Sys.getpid())
  expect_false(any(pids == Sys.getpid()))
  expect_identical(run(), seq_result)
  # another seed, other numbers
  set.seed(12)
  expect_false(identical(prob_drawdown(x, 0.5, 6, method = "sample", n = 1e5, chunks = 5),
                         seq_result[[1]]))
})

test_that("every chunk signals progress to a handler", {
  x <- small()
  for (cs in list(list(chunks = 3, method = "exact", signals = 3),
                  list(chunks = 4, method = "sample", signals = 4))) {
    updates <- progress_updates(
      prob_drawdown(x, 0.5, 5, method = cs$method, n = 1e4, chunks = cs$chunks))
    expect_identical(updates, cs$signals, info = cs$method)
  }
  # and nothing is shown without a handler
  expect_silent(prob_profit(x, 0.5, 4, chunks = 2))
})

test_that("auto enumerates small questions and samples large ones", {
  x <- small()
  expect_identical(attr(prob_drawdown(x, 0.5, 6), "method"), "exact")
  expect_identical(attr(prob_profit(x, 0.5, 6), "method"), "exact")
  expect_identical(attr(prob_profit(x, 0.5, 6, touch = TRUE, n = 1e3), "method"), "sample")
  old <- options(kolv.exact_paths = 100)
  on.exit(options(old))
  expect_identical(attr(prob_drawdown(x, 0.5, 4, n = 1e3), "method"), "exact")  # 81
  expect_identical(attr(prob_drawdown(x, 0.5, 5, n = 1e3), "method"), "sample")  # 243
  # prob_profit's work is 3 + 9 + 27 + 81 = 120 paths
  expect_identical(attr(prob_profit(x, 0.5, 4, n = 1e3), "method"), "sample")
  options(kolv.exact_paths = 1e12)
  # 3^19 - 1 is below the path counter's limit 2^31 - 1, 3^20 - 1 above it
  pick <- function(B, H) Kolv:::pick_method("auto", B, H, B^H)
  expect_identical(pick(3, 19), "exact")
  expect_identical(pick(3, 20), "sample")
  expect_identical(pick(2, 30), "exact")   # 2^30 - 1
  expect_identical(pick(2, 31), "sample")  # 2^31 - 1
})

test_that("print and plot show the curve", {
  set.seed(1)
  d <- prob_drawdown(small(), 0.5, 4, method = "sample", n = 1e4)
  out <- capture.output(print(d))
  expect_match(out[1], "50% fall from the peak by each step \\(horizon 4\\)")
  expect_match(out[2], "sampled: 10,000 paths")
  expect_length(out, 7)
  e <- prob_profit(small(), 0.5, 3, method = "exact")
  expect_match(capture.output(print(e))[2], "exact: every path enumerated \\(27")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(d), d)
  expect_identical(plot(e), e)
})

test_that("bad arguments get errors that name them", {
  x <- small()
  cases <- list(
    list(quote(prob_drawdown(list(), 0.2, 3)), "`x` must be a kolv portfolio"),
    list(quote(prob_profit(1:3, 0.2, 3)), "`x` must be a kolv portfolio"),
    list(quote(prob_drawdown(x, 0, 3)), "`loss` must be a single number in (0, 1]"),
    list(quote(prob_drawdown(x, 1.2, 3)), "`loss` must be a single number in (0, 1]"),
    list(quote(prob_drawdown(x, NA, 3)), "`loss` must be a single number in (0, 1]"),
    list(quote(prob_drawdown(x, c(0.1, 1.2), 3)),
         "`loss` must be numbers in (0, 1] (0.2 is a fall to 80%); entry 2 is 1.2"),
    list(quote(prob_drawdown(x, c(NA, 0.2), 3)), "entry 1 is NA"),
    list(quote(prob_drawdown(x, "0.2", 3)), "`loss` must be a single number"),
    list(quote(prob_drawdown(x, 0.2, 0)), "`horizon` must be a whole number"),
    list(quote(prob_drawdown(x, 0.2, 2.5)), "`horizon` must be a whole number"),
    list(quote(prob_profit(x, 0.2, -1)), "`horizon` must be a whole number"),
    list(quote(prob_drawdown(x, 0.2, 3, n = 0)), "`n` must be a whole number"),
    list(quote(prob_profit(x, 0.2, 3, n = 10.5)), "`n` must be a whole number"),
    list(quote(prob_drawdown(x, 0.2, 3, from = "top")),
         "`from` must be one of \"peak\", \"start\""),
    list(quote(prob_drawdown(x, 0.2, 3, method = "fast")), "`method` must be one of"),
    list(quote(prob_drawdown(x, 0.2, 3, chunks = 0)), "`chunks` must be a whole number"),
    list(quote(prob_profit(x, NA, 3)), "`target` must be a single finite number"),
    list(quote(prob_profit(x, 0.2, 3, touch = NA)), "`touch` must be TRUE or FALSE"),
    list(quote(prob_profit(x, 0.2, 3, touch = TRUE, method = "exact")),
         "\"exact\" cannot count `touch = TRUE`"),
    list(quote(prob_drawdown(kolv(strategies), 0.2, 12, method = "exact")),
         "more than the path counter holds")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("sample_counts gives the sampler's counts for one seed", {
  x <- small(c(1, 0))
  got <- Kolv:::sample_counts(x, 5, 1000, 0.5, c(1, 2, 3, 4))
  expect_identical(got, .Call("kolv_sample_paths", x, 5L, 1000, 0.5, c(1, 2, 3, 4)))
  set.seed(3)
  a <- Kolv:::sample_counts(x, 5, 1000, 0.5)
  set.seed(3)
  expect_identical(Kolv:::sample_counts(x, 5, 1000, 0.5), a)
})

test_that("a bad exact_paths option and overflowing returns are refused", {
  old <- options(kolv.exact_paths = NA)
  on.exit(options(old))
  for (v in list(NA, -1, "1e8", c(1, 2))) {
    options(kolv.exact_paths = v)
    expect_error(prob_drawdown(pair, 0.5, 3), "the option `kolv.exact_paths` (the most paths method = \"auto\" enumerates) must be one number of at least 0",
                 fixed = TRUE, info = deparse(v))
  }
  options(kolv.exact_paths = 0)      # 0: "auto" always samples
  set.seed(1)
  expect_identical(attr(prob_drawdown(pair, 0.5, 3, n = 100), "method"), "sample")
  options(old)
  cases <- list(
    list(c(1e-300, 1e300), "`prices` gives a return too large for a double in column \"V1\": from row 1 to row 2, the price 1e-300 then 1e+300"),
    list(data.frame(day = as.Date("2024-01-01") + 0:2, p = c(1, 1e-200, 1e200)),
         "column \"p\": from row 2 (2024-01-02) to row 3 (2024-01-03)")
  )
  for (cs in cases) expect_error(price_returns(cs[[1]]), cs[[2]], fixed = TRUE)
  # the largest finite ratio is still a return
  expect_identical(price_returns(c(1, 1e300)), 1e300 - 1)
})

test_that("a portfolio whose fractions are all 0 warns that nothing is at risk", {
  x <- kolv(strategies)
  calls <- list(
    drawdown = quote(prob_drawdown(x, 0.2, 12, n = 1e3)),
    profit = quote(prob_profit(x, 0.1, 12, n = 1e3)),
    table = quote(risk_table(x, 0.2, c(4, 12), n = 1e3)),
    quantiles = quote(equity_quantiles(x, 12, n = 1e3)))
  for (nm in names(calls)) {
    set.seed(1)
    expect_warning(r <- eval(calls[[nm]]), "every fraction of `x` is 0, so nothing is at risk",
                   info = nm)
    v <- if (nm == "quantiles") unlist(r[-1]) else r$probability
    expect_true(all(v == if (nm == "quantiles") 1 else 0), info = nm)
  }
  # One fraction other than 0 is enough to be quiet.
  y <- kolv(strategies, fraction = c(0, 0, 0.1))
  set.seed(1)
  expect_no_warning(prob_drawdown(y, 0.2, 12, n = 1e3))
})
