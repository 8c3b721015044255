# optimal_f()'s searches: every control setting checked by the search that
# runs it and handed on within its range, stray arguments refused, a search
# that stops early says so, and the warnings of a search passed on once.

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
