# The portfolio's checks: hand-edited and careless portfolios get kolv()'s
# messages, naming the element and entry, from every function that takes
# one; probabilities of any scale are normalised; the portfolio is checked
# once per call; the caller's objects stay as they were.

two <- cbind(a = c(-2, 1, 3), b = c(-1, 2, -1))
# `base`, the example portfolio built from it, comes from helper-kolv.R.

# Every exported function that takes a portfolio, called on `p` with
# arguments that would be fine for a sound portfolio.
portfolio_calls <- list(
  hpr = function(p) hpr(p),
  ghpr = function(p) ghpr(p, f = c(0.1, 0.1)),
  format = function(p) format(p),
  print = function(p) print(p),
  summary = function(p) summary(p),
  plot = function(p) plot(p, n = 5),
  optimal_f = function(p) optimal_f(p, method = "optim"),
  prob_drawdown = function(p) prob_drawdown(p, 0.5, 3),
  prob_profit = function(p) prob_profit(p, 0.5, 3)
)

test_that("probabilities of any scale give the results of the normalised ones", {
  withr::local_preserve_seed()
  m <- strategies
  f <- c(0.1, 0.2, 0.3)
  plain <- kolv(m, fraction = f)
  want <- list(
    ghpr = ghpr(plain), hpr = hpr(plain),
    drawdown = prob_drawdown(plain, 0.2, 3, method = "exact"),
    profit = prob_profit(plain, 0.1, 3, method = "exact"),
    fit = {set.seed(7); optimal_f(plain, method = "optim")$f})
  results <- function(x) list(
    ghpr = ghpr(x), hpr = hpr(x),
    drawdown = prob_drawdown(x, 0.2, 3, method = "exact"),
    profit = prob_profit(x, 0.1, 3, method = "exact"),
    fit = {set.seed(7); optimal_f(x, method = "optim")$f})
  for (s in c(500, 1000, 1e-17, 1e308, 1e-300, 3)) {
    built <- kolv(m, prob = rep(s, 40), fraction = f)
    expect_identical(built$prob, rep(1 / 40, 40), info = format(s))
    expect_identical(results(built), want, info = format(s))
    # a hand-edited object is used normalised, and stays as it was
    edited <- plain
    edited$prob <- rep(s, 40)
    before <- edited
    expect_identical(results(edited), want, info = paste("edited", format(s)))
    expect_identical(edited, before)
  }
})

test_that("probabilities are stored scaled by the largest, then by their sum", {
  cases <- list(
    # given, stored
    list(c(2, 5, 3), c(0.2, 0.5, 0.3)),
    list(c(20L, 50L, 30L), c(0.2, 0.5, 0.3)),
    list(c(0.1, 0.2, 0.7), c(0.1, 0.2, 0.7)),        # sums to 1: as given
    list(c(1e308, 1e308, 0), c(0.5, 0.5, 0)),
    list(c(3, 1e-3, 7), {p <- c(3, 1e-3, 7) / 7; p / sum(p)}),
    list(c(1e-320, 0, 1e-320), c(0.5, 0, 0.5))
  )
  for (case in cases)
    expect_identical(kolv(two, prob = case[[1]])$prob, case[[2]],
                     info = deparse(case[[1]]))
  # counts and the probabilities they stand for give the same fit
  set.seed(3)
  by_count <- optimal_f(kolv(two, prob = c(2, 5, 3)), method = "optim")
  set.seed(3)
  by_prob <- optimal_f(kolv(two, prob = c(0.2, 0.5, 0.3)), method = "optim")
  expect_identical(by_count$f, by_prob$f)
  expect_identical(by_count$ghpr, by_prob$ghpr)
})

test_that("hand-edited portfolios get kolv()'s messages from every function", {
  edits <- list(
    # what is edited, the edit, the message
    list("NA fraction", function(p) { p$fraction[2] <- NA; p },
         "`x$fraction` must be finite, but entry 2 is NA"),
    list("positive worst loss", function(p) { p$worstLoss <- -p$worstLoss; p },
         "`x$worstLoss` must be negative, but entry 1 is 2"),
    list("zero worst loss", function(p) { p$worstLoss[2] <- 0; p },
         "`x$worstLoss` must be negative, but entry 2 is 0"),
    list("NA outcome", function(p) { p$outcomes[2, 1] <- NA; p },
         "`x$outcomes` must be finite, but row 2, column 1 is NA"),
    list("Inf outcome", function(p) { p$outcomes[3, 2] <- -Inf; p },
         "`x$outcomes` must be finite, but row 3, column 2 is -Inf"),
    list("negative probability", function(p) { p$prob[2] <- -0.1; p },
         "`x$prob` must not be negative, but entry 2 is -0.1"),
    list("zero probabilities", function(p) { p$prob[] <- 0; p },
         "`x$prob` must have at least one positive entry"),
    list("NaN probability", function(p) { p$prob[3] <- NaN; p },
         "`x$prob` must be finite, but entry 3 is NaN"),
    list("NA in adjust", function(p) { p$adjust[1] <- NA; p },
         "`x$adjust` must be finite, but entry 1 is NA"),
    list("NA target", function(p) { p$adjust[3] <- NA; p },
         "`x$adjust` must be finite, but entry 3 is NA"),
    list("exponent -1", function(p) { p$adjust[2] <- -1; p },
         "`x$adjust` must hold exponents (entries 1 and 2) above -1"),
    list("zero rows", function(p) { p$outcomes <- p$outcomes[0, ]; p$prob <- numeric(0); p },
         "`x$outcomes` has no rows"),
    list("duplicated names", function(p) { colnames(p$outcomes) <- c("a", "a"); p },
         "`x$outcomes` has the column name \"a\" twice (columns 1 and 2)"),
    list("unnamed elements", function(p) { p <- unclass(p); names(p) <- NULL
                                           p[[3]][1] <- NaN; class(p) <- "kolv"; p },
         "`x[[3]]` must be finite, but entry 1 is NaN"),
    list("prob of the wrong shape", function(p) { p$prob <- matrix(p$prob, 1); p },
         "its prob must be 3 numbers")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (e in edits) {
    x <- e[[2]](base)
    before <- x
    for (fn in names(portfolio_calls)) {
      msg <- e[[3]]
      if (fn == "summary") msg <- sub("`x", "`object", msg, fixed = TRUE)
      expect_error(portfolio_calls[[fn]](x), msg, fixed = TRUE,
                   info = paste(e[[1]], "in", fn))
    }
    expect_identical(x, before)
  }
})

test_that("the portfolio is checked once per call, never per candidate", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  counted <- list(
    optimal_f = function() suppressWarnings(optimal_f(base, method = "DEoptim", control = list(itermax = 5))),
    optim = function() optimal_f(base, method = "optim"),
    risk_limit = function() optimal_f(base, method = "optim",
                                      max_drawdown = c(loss = 0.5, horizon = 3, prob = 0.5, n = 100)),
    plot = function() plot(base, n = 7),
    print = function() print(base),
    prob_drawdown = function() prob_drawdown(base, 0.5, 4, chunks = 3),
    prob_profit = function() prob_profit(base, 0.5, 4, chunks = 3))
  set.seed(1)
  for (fn in names(counted))
    expect_identical(check_kolv_calls(function() utils::capture.output(counted[[fn]]())), 1,
                     info = fn)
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

test_that("leverage exponents at or below -1, or NA, are refused", {
  cases <- list(
    list(c(-1, 0), "`exponents` must be above -1 (the leverage multiplier is equity^(x / (x + 1))), but entry 1 is -1"),
    list(c(0, -1), "but entry 2 is -1"),
    list(c(0.5, -3), "but entry 2 is -3"),
    list(c(-1 - 1e-15, 0), "but entry 1 is -1.000000000000001"),
    list(c(NA, 0), "`exponents` must be finite, but entry 1 is NA"),
    list(c(0, NaN), "`exponents` must be finite, but entry 2 is NaN"),
    list(NA, "`exponents` must be a numeric vector")
  )
  for (case in cases)
    expect_error(kolv(two, exponents = case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  # above -1 the multiplier is defined: -0.5 makes it 1 / equity
  x <- kolv(two, prob = c(0.2, 0.5, 0.3), fraction = c(0.5, 0.25),
            exponents = c(-0.5, 0.5), target = 0.1)
  expect_true(is.finite(ghpr(x)))
  expect_identical(prob_drawdown(x, 0.5, 3, method = "exact")$probability,
                   {r <- .Call("probRD", 1, 27, 0.5, x, 3L, 0, 0L); r$fail / r$sum})
})


test_that("hand-edited fractions and worst losses are read by name, elements by place", {
  # the truth: the same portfolio built by kolv() from unnamed values in
  # component order
  truth <- kolv(two, prob = c(0.2, 0.5, 0.3), fraction = c(0.5, 0.25))
  swapped <- base
  swapped$fraction <- c(b = 0.25, a = 0.5)
  expect_identical(ghpr(swapped), ghpr(truth))
  expect_identical(hpr(swapped), hpr(truth))
  expect_equal(unclass(positions(swapped, 100)), unclass(positions(truth, 100)))
  expect_identical(unclass(positions(swapped, 100))[["b"]], 25)
  worst <- base
  worst$worstLoss <- c(b = -1, a = -2)
  expect_identical(ghpr(worst), ghpr(truth))
  worst$worstLoss <- c(b = -1, a = -4)
  expect_identical(ghpr(worst), ghpr(kolv(two, prob = c(0.2, 0.5, 0.3), fraction = c(0.5, 0.25),
                                          worst_loss = c(-4, -1))))
  set.seed(1)
  a <- optimal_f(swapped, method = "optim")
  set.seed(1)
  expect_identical(a$f, optimal_f(truth, method = "optim")$f)
  expect_identical(swapped$fraction, c(b = 0.25, a = 0.5))   # the caller's object unchanged

  edits <- list(
    list("stale names", function(p) { names(p$fraction) <- c("a", "c"); p },
         "`x$fraction` is read by name, but its names are not the components' (entry 2 is named \"c\""),
    list("a name twice", function(p) { p$worstLoss <- c(a = -2, a = -1); p },
         "`x$worstLoss` is read by name, but its names are not the components' (entry 2 is named \"a\""),
    list("a blank name", function(p) { names(p$fraction) <- c("a", ""); p },
         "entry 2 is named \"\"; the components are \"a\", \"b\"): name each entry"),
    list("elements in another order", function(p) structure(unclass(p)[c(1, 2, 4, 3, 5)], class = "kolv"),
         "`x` has its elements out of place: element 3 is named \"worstLoss\", which is element 4"),
    list("an element added under a used name", function(p) { p <- unclass(p); p[[6]] <- c(1, 1)
                                                      names(p)[6] <- "fraction"; class(p) <- "kolv"; p },
         "element 6 is named \"fraction\", which is element 3"),
    list("dates that are a list", function(p) { attr(p, "dates") <- list(1, 2, 3); p },
         "`x` has a \"dates\" attribute that is a list of length 3, not a vector of dates")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (e in edits) {
    x <- e[[2]](base)
    for (fn in names(portfolio_calls)) {
      msg <- e[[3]]
      if (fn == "summary") msg <- sub("`x", "`object", msg, fixed = TRUE)
      expect_error(portfolio_calls[[fn]](x), msg, fixed = TRUE, info = paste(e[[1]], "in", fn))
    }
  }
  # names that are not among the five leave the elements to their places
  other <- structure(stats::setNames(unclass(base), c("o", "p", "f", "w", "a")), class = "kolv")
  expect_identical(ghpr(other), ghpr(base))
})

test_that("sound portfolios in any accepted form give the fit of the plain one", {
  # kolv()'s own object, and hand-made ones whose elements are of other
  # accepted forms (integers, names, a matrix, a longer adjust): each
  # must be read as the plain object, whichever way the check takes.
  plain <- kolv(two, prob = c(2, 5, 3), fraction = c(0.5, 0.25))
  edits <- list(
    "as made" = function(p) p,
    "integer prob" = function(p) { p$prob <- c(2L, 5L, 3L); p },
    "named prob" = function(p) { p$prob <- c(r1 = 0.2, r2 = 0.5, r3 = 0.3); p },
    "unnamed fraction" = function(p) { p$fraction <- unname(p$fraction); p },
    "fraction by name" = function(p) { p$fraction <- c(b = 0.25, a = 0.5); p },
    "worst loss by name" = function(p) { p$worstLoss <- rev(p$worstLoss); p },
    "fraction as a matrix" = function(p) { p$fraction <- matrix(c(0.5, 0.25), 1); p },
    "integer worst loss" = function(p) { p$worstLoss <- c(-2L, -1L); p },
    "longer adjust" = function(p) { p$adjust <- c(p$adjust, 9); p })
  want <- optimal_f(plain)
  for (e in names(edits)) {
    x <- edits[[e]](plain)
    fit <- optimal_f(x)
    expect_identical(fit$f, want$f, info = e)
    expect_identical(fit$ghpr, want$ghpr, info = e)
    expect_identical(fit$ghpr, ghpr(x, f = coef(fit)), info = e)
    expect_identical(as.vector(fit$portfolio$prob, "double"), as.vector(want$portfolio$prob, "double"), info = e)
  }
})
