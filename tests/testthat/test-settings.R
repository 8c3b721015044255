# Settings handed to the searches, the choice arguments, and the warnings
# of a search.

pair <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))

test_that("every control setting is checked by the search that runs it", {
  one <- kolv(c(-1, 2, 0.5))
  cases <- list(
    # method, control, message
    list("optim", list(fnscale = -1), "`control$fnscale` cannot be given to optim: it would change what is optimised"),
    list("optim", list(fnscale = 0), "`control$fnscale` cannot be given to optim: it would change what is optimised"),
    list("optim", list(alpha = -1), "`control$alpha` must be a single number above 0, not -1"),
    list("optim", list(parscale = c(0, 0)), "`control$parscale` must be positive, but entry 1 is 0"),
    list("optim", list(parscale = 1), "`control$parscale` must have 2 scales, one per component, not 1"),
    list("optim", list(beta = 1), "`control$beta` must be a single number in (0, 1), not 1"),
    list("optim", list(gamma = 1), "`control$gamma` must be a single number above 1, not 1"),
    list("optim", list(abstol = 0), "`control$abstol` must be a single number below -1 (or -Inf), not 0"),
    list("optim", list(reltol = NA), "`control$reltol` must be a single number in [0, 1), not NA"),
    list("optim", list(ndeps = c(1e-3, 1e-3)), "`control$ndeps` cannot be given to optim: it belongs to another of optim's methods"),
    list("optim", list(warn.1d.NelderMead = FALSE), "the search never runs Nelder-Mead on one component"),
    list("DEoptim", list(storepopfreq = 0), "`control$storepopfreq` must be a whole number from 1 to 10,000,000, not 0"),
    list("DEoptim", list(storepopfreq = 0.5), "`control$storepopfreq` must be a whole number from 1 to 10,000,000, not 0.5"),
    list("DEoptim", list(F = 3), "`control$F` must be a single number in [0, 2], not 3"),
    list("DEoptim", list(CR = -0.1), "`control$CR` must be a single number in [0, 1], not -0.1"),
    list("DEoptim", list(strategy = 7), "`control$strategy` must be a whole number from 1 to 6, not 7"),
    list("DEoptim", list(p = 0), "`control$p` must be a single number in (0, 1], not 0"),
    list("DEoptim", list(c = 2), "`control$c` must be a single number in [0, 1], not 2"),
    list("DEoptim", list(VTR = -1), "`control$VTR` must be a single number below -1 (or -Inf), not -1"),
    list("DEoptim", list(trace = -1), "`control$trace` must be a whole number of at least 0, not -1"),
    list("DEoptim", list(NP = 3), "`control$NP` must be a whole number from 4 to"),
    list("DEoptim", list(NP = 8, initialpop = matrix(0, 20, 2)),
         "`control$initialpop` must be a finite numeric matrix of 8 rows (NP) and 2 columns"),
    list("DEoptim", list(parallelType = "parallel"), "`control$parallelType` must be \"none\""),
    list("DEoptim", list(cluster = NULL), "`control$cluster` cannot be given to DEoptim: the search evaluates its candidates in this R process"),
    list("newton", list(reltol = 1), "`control$reltol` must be a single number in [0, 1), not 1"),
    list("newton", list(maxit = 0.5), "`control$maxit` must be a whole number from 1 to 10,000,000, not 0.5")
  )
  for (cs in cases)
    expect_error(optimal_f(pair, method = cs[[1]], control = cs[[2]]), cs[[3]], fixed = TRUE,
                 info = paste(cs[[1]], deparse(cs[[2]])))
  expect_error(optimal_f(one, method = "optim", control = list(maxit = 10)),
               "with one component the search is a grid and Brent's method, which take no settings")
  # the frontier hands its settings to the same checks
  expect_error(growth_frontier(pair, 0.5, 3, n = 10, method = "DEoptim",
                               control = list(storepopfreq = 0)),
               "`control$storepopfreq` must be a whole number", fixed = TRUE)
})

test_that("settings within their ranges are handed on and reach the optimum", {
  best <- optimal_f(pair)$ghpr
  cases <- list(
    list("optim", list(alpha = 1.5, gamma = 2.5, beta = 0.4, parscale = c(1, 2))),
    list("optim", list(abstol = -1.1)),        # stops at the first candidate above 1.1
    list("DEoptim", list(NP = 20, itermax = 30, strategy = 3, F = 0.6, CR = 0.9,
                         storepopfreq = 2, storepopfrom = 1, trace = FALSE)),
    list("newton", list(maxit = 50, reltol = 1e-12)))
  for (cs in cases) {
    set.seed(5)
    fit <- optimal_f(pair, method = cs[[1]], control = cs[[2]])
    info <- paste(cs[[1]], deparse(cs[[2]]))
    if (is.null(cs[[2]]$abstol)) expect_equal(fit$ghpr, best, tolerance = 1e-8, info = info)
    else expect_gt(fit$ghpr, 1.1)
  }
  # every second population kept, against every one
  stored <- vapply(1:2, function(k) {
    set.seed(5)
    fit <- optimal_f(pair, method = "DEoptim", control = list(NP = 20, itermax = 10, storepopfreq = k,
                                                             storepopfrom = 1, trace = FALSE))
    length(fit$details$DEoptim$member$storepop)
  }, numeric(1))
  expect_gt(stored[2], 0)
  expect_lt(stored[2], stored[1])
})

test_that("a setting that crashes DEoptim is refused before it runs (in a child process)", {
  # storepopfreq = 0 or 0.5 (rounded down to 0) makes DEoptim divide by
  # zero, which kills R; the child survives each call with the message.
  code <- paste(
    "library(Kolv)",
    "x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))",
    "for (v in c(0, 0.5)) {",
    "  cat(tryCatch(optimal_f(x, method = 'DEoptim', control = list(storepopfreq = v, itermax = 3)),",
    "               error = conditionMessage), '\\n')",
    "  cat(tryCatch(growth_frontier(x, 0.5, 3, n = 10, method = 'DEoptim',",
    "                               control = list(storepopfreq = v, itermax = 3)),",
    "               error = conditionMessage), '\\n')",
    "}",
    "cat('child done\\n')", sep = "\n")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  expect_identical(sum(grepl("`control$storepopfreq` must be a whole number", out, fixed = TRUE)), 4L)
  expect_identical(out[length(out)], "child done")
})

test_that("every choice argument names itself, takes abbreviations and is checked when unused", {
  clean <- cbind(a = c(-1, 2, 0.5))
  cases <- list(
    list(quote(optimal_f(pair, method = "simplex")), "`method` must be one of \"auto\", \"newton\", \"DEoptim\", \"optim\", not \"simplex\""),
    list(quote(optimal_f(pair, from = "top")), "`from` must be one of \"peak\", \"start\", not \"top\""),
    list(quote(growth_frontier(pair, 0.5, 3, from = NA)), "`from` must be one of \"peak\", \"start\", not NA"),
    list(quote(joint_table(pair, method = c("width", "quantile"))), "`method` must be one of \"quantile\", \"width\", not a character vector of length 2"),
    # nothing is missing, and `na` is still checked
    list(quote(kolv(clean, na = "drop")), "`na` must be one of \"fail\", \"omit\", not \"drop\""),
    list(quote(kolv(clean, na = "")), "`na` must be one of \"fail\", \"omit\", not \"\""),
    list(quote(prob_drawdown(pair, 0.5, 3, method = 1)), "`method` must be one of \"auto\", \"exact\", \"sample\", not 1"),
    list(quote(price_returns(c(1, 2, 3), period = "day")), "`period` must be one of \"week\", \"month\", \"quarter\", \"year\", not \"day\"")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # abbreviations, as match.arg() takes them
  expect_identical(joint_table(pair, bins = 2, method = "w"), joint_table(pair, bins = 2, method = "width"))
  expect_identical(kolv(clean, na = "om"), kolv(clean))
  expect_identical(optimal_f(pair, method = "n")$method, "newton")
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

test_that("edited fits and results get messages that say what is missing", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  fit <- optimal_f(pair)
  no_portfolio <- fit
  no_portfolio$portfolio <- NULL
  short_lower <- fit
  short_lower$lower <- 0
  other_names <- fit
  names(other_names$f) <- c("x", "y")
  no_conv <- fit
  no_conv$convergence <- list(code = NULL)
  fit_calls <- list(print = print, summary = summary, as.data.frame = as.data.frame, plot = plot,
                    positions = function(f) positions(f, 100),
                    prob_drawdown = function(f) prob_drawdown(f, 0.5, 3),
                    growth_frontier = function(f) growth_frontier(f, 0.5, 3, n = 10))
  fits <- list(
    list(no_portfolio, "its `portfolio` must be a kolv portfolio, not NULL"),
    list(short_lower, "its `lower` must be 2 numbers, one per component, not a double vector of length 1"),
    list(other_names, "its `portfolio` must have the components its fractions name (\"x\", \"y\")"),
    list(no_conv, "its `convergence` must be a list of one `code` and one `message`"))
  for (cs in fits) for (fn in names(fit_calls))
    expect_error(fit_calls[[fn]](cs[[1]]), paste0("is not a well-formed kolv fit (see optimal_f()): ", cs[[2]]),
                 fixed = TRUE, info = paste(cs[[2]], fn))

  dd <- prob_drawdown(pair, 0.5, 3)
  rt <- risk_table(pair, c(0.3, 0.5), c(2, 3))
  set.seed(1)
  eq <- equity_quantiles(pair, 3, n = 100)
  set.seed(1)
  fr <- growth_frontier(pair, 0.5, 3, n = 100)
  two_steps <- dd
  attr(two_steps, "question")$horizon <- 2L
  results <- list(
    list(dd[, 1:3], "prob_drawdown() or prob_profit()", "it has lost its attributes \"method\", \"paths\", \"question\""),
    list(rt[, -4], "risk_table()", "it has lost its attributes \"method\", \"paths\", \"from\""),
    list(rt[-1, ], "risk_table()", "its rows are not every horizon of every loss"),
    list(eq[c("step", "q50")], "equity_quantiles()", "it has lost its attributes \"probs\", \"paths\""),
    list(structure(eq[c("step", "q50")], probs = c(0.05, 0.5), paths = 100, class = class(eq)),
         "equity_quantiles()", "its columns are not the step and one quantile per probability"),
    list(fr[, -2], "growth_frontier()", "it has lost its attributes"))
  for (cs in results) for (fn in c("print", "plot"))
    expect_error(get(fn)(cs[[1]]), paste0("`x` is not a whole result of ", cs[[2]], ": ", cs[[3]]),
                 fixed = TRUE, info = paste(cs[[3]], fn))
  for (v in list(NA, "x", TRUE))
    expect_error(plot(eq, log = v), "`log` must be \"y\" (a logarithmic equity axis), \"\" (a linear one) or NULL",
                 fixed = TRUE)
  # the whole results still print and plot, and a few of their rows print
  for (r in list(dd, rt, eq, fr)) {
    expect_output(print(r))
    expect_silent(plot(r))
  }
  for (r in list(tail(dd, 2), eq[c(1, 3), ], fr[fr$scale %in% c(0.5, 1), ]))
    expect_output(print(r), "\\n.*[0-9]")
  expect_error(plot(two_steps), "its rows are not the 2 steps of its question", fixed = TRUE)
  expect_error(plot(tail(dd, 2)), "`x` is not a whole result of prob_drawdown() or prob_profit(): its rows are not the 3 steps",
               fixed = TRUE)
  expect_output(print(fit))
  expect_output(print(summary(fit)))
})

test_that("a search passes each distinct warning on once, with how many times it came", {
  calls <- 0
  noisy <- function(p) {
    calls <<- calls + 1
    warning("check the margin")
    if (p$fraction[["a"]] > 0.3) warning("a above 0.3")
    p$fraction[["a"]] - 2 * p$fraction[["b"]]
  }
  for (method in c("optim", "DEoptim")) {
    calls <- 0
    got <- character(0)
    set.seed(2)
    fit <- withCallingHandlers(
      optimal_f(pair, constraint = noisy, limit = 0, method = method,
                control = if (method == "DEoptim") list(itermax = 20) else list()),
      warning = function(w) {
        got <<- c(got, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    got <- grep("stopped before it converged", got, value = TRUE, invert = TRUE)
    expect_gt(calls, 100)
    expect_identical(got[1], sprintf(
      "`constraint` warned: check the margin (this warning came %d times in the search)", calls),
      info = method)
    expect_length(got, 2)
    expect_match(got[2], "^`constraint` warned: a above 0.3 \\(this warning came [0-9]+ times",
                 info = method)
    expect_s3_class(fit, "kolv_fit")
  }
  # a warning that comes once is passed on as it is
  once <- local({
    done <- FALSE
    function(p) {
      if (!done) warning("first candidate")
      done <<- TRUE
      0
    }
  })
  set.seed(2)
  expect_warning(optimal_f(pair, constraint = once, limit = 1, method = "optim"),
                 "^`constraint` warned: first candidate$")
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
