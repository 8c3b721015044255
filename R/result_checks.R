# Checks of the results that the print, summary and plot methods read: a
# fit or a result edited by hand (an element dropped or replaced, columns
# or rows subset, which drops the attributes) gets a message that says
# what is missing, not an error from deep inside a method.

# What is wrong with an element: "NULL", "a character vector of length 2".
not_well_formed <- function(arg, what, ...) {
  stop_arg(arg, sprintf("is not a well-formed %s: ", what), ...)
}

# A fit of optimal_f(): its fractions, growth, portfolio (whose components
# the fractions name) and the optional parts its methods read. With
# `portfolio = TRUE` the portfolio is checked as every function checks one,
# and the checked copy returned; otherwise x is returned.
check_fit <- function(x, arg = "x", portfolio = TRUE) {
  what <- "kolv fit (see optimal_f())"
  bad <- function(...) not_well_formed(arg, what, ...)
  if (!is.list(x)) bad("it is ", describe(unclass(x)), ", not a list")
  f <- x$f
  if (!is.numeric(f) || !length(f) || is.null(names(f)) || anyNA(f))
    bad("its `f` must be the named fractions, not ", describe(f))
  nc <- length(f)
  if (!is.numeric(x$ghpr) || length(x$ghpr) != 1)
    bad("its `ghpr` must be one number, not ", describe(x$ghpr))
  p <- x$portfolio
  if (!inherits(p, "kolv"))
    bad("its `portfolio` must be a kolv portfolio, not ",
        if (is.object(p)) sprintf("an object of class \"%s\"", class(p)[1]) else describe(p))
  if (!is.list(p) || !length(p) || !is.matrix(kolv_outcomes(p)) ||
      !identical(component_names(p), names(f)))
    bad("its `portfolio` must have the components its fractions name (",
        paste0("\"", names(f), "\"", collapse = ", "), ")")
  for (el in c("lower", "upper"))
    if (!is.null(x[[el]]) && (!is.numeric(x[[el]]) || length(x[[el]]) != nc))
      bad(sprintf("its `%s` must be %d numbers, one per component, not %s", el, nc,
                  describe(x[[el]])))
  if (!is.null(x$at_bound) && (!is.character(x$at_bound) || length(x$at_bound) != nc))
    bad(sprintf("its `at_bound` must be %d strings, one per component, not %s", nc,
                describe(x$at_bound)))
  if (!is.character(x$method) || length(x$method) != 1)
    bad("its `method` must be one string, not ", describe(x$method))
  cv <- x$convergence
  if (!is.null(cv) && (!is.list(cv) || !is.numeric(cv$code) || length(cv$code) != 1 ||
                       is.na(cv$code) || !is.character(cv$message) || length(cv$message) != 1))
    bad("its `convergence` must be a list of one `code` and one `message`")
  m <- x$margin
  if (!is.null(m) && (!is.list(m) || !is.numeric(m$used) || length(m$used) != 1 ||
                      !is.numeric(m$max_margin) || length(m$max_margin) != 1 ||
                      !is.numeric(m$per_unit) || length(m$per_unit) != nc))
    bad(sprintf("its `margin` must be a list of `used`, `max_margin` and %d `per_unit` margins", nc))
  r <- x$risk
  parts <- c("loss", "from", "horizon", "probability", "std_error", "n", "limit")
  if (!is.null(r) && (!is.list(r) || !all(parts %in% names(r)) ||
                      any(lengths(r[parts]) != 1)))
    bad("its `risk` must be a list of one each of ", paste0("`", parts, "`", collapse = ", "))
  if (portfolio) check_kolv(p, paste0(arg, "$portfolio"))$object else x
}

# The attributes and columns a result's methods read, by class.
result_parts <- list(
  kolv_risk = list(what = "result of prob_drawdown() or prob_profit()",
                   attrs = c("method", "paths", "question"),
                   cols = c("step", "probability", "std_error", "lower", "upper")),
  kolv_risk_table = list(what = "result of risk_table()", attrs = c("method", "paths", "from"),
                         cols = c("loss", "horizon", "probability", "std_error", "lower", "upper")),
  kolv_equity = list(what = "result of equity_quantiles()", attrs = c("probs", "paths"),
                     cols = "step"),
  kolv_frontier = list(what = "result of growth_frontier()",
                       attrs = c("optimum", "marks", "question"),
                       cols = c("scale", "growth", "ghpr", "probability", "std_error")))

# A result whose print and plot methods can read it: the attributes it was
# made with, its numeric columns and, with `rows = TRUE` (plots, and the
# grid of a risk table), rows that fit its question; a subset of the rows
# of a result (tail(), a few steps) still prints.
check_result <- function(x, arg = "x", rows = TRUE) {
  cls <- intersect(class(x), names(result_parts))[1]
  parts <- result_parts[[cls]]
  bad <- function(...)
    stop_arg(arg, sprintf("is not a whole %s: ", parts$what), ...,
             " (subsetting or editing a result keeps only its table: as.data.frame(",
             arg, ") shows that)")
  if (!is.data.frame(x)) bad("it is not a data frame")
  lost <- parts$attrs[vapply(parts$attrs, function(a) is.null(attr(x, a)), logical(1))]
  if (length(lost))
    bad(sprintf("it has lost its attribute%s %s", if (length(lost) > 1) "s" else "",
                paste0("\"", lost, "\"", collapse = ", ")))
  gone <- setdiff(parts$cols, names(x))
  if (length(gone))
    bad(sprintf("it has lost its column%s %s", if (length(gone) > 1) "s" else "",
                paste0("\"", gone, "\"", collapse = ", ")))
  num <- vapply(parts$cols, function(k) is.numeric(x[[k]]), logical(1))
  if (!all(num)) bad(sprintf("its column \"%s\" is not numeric", parts$cols[!num][1]))
  if (!nrow(x)) bad("it has no rows")
  if (cls == "kolv_risk") {
    if (!rows) return(invisible(x))
    q <- attr(x, "question")
    H <- q$horizon
    if (!is.list(q) || !is.numeric(H) || length(H) != 1 || is.na(H) ||
        !(q$event %in% c("drawdown", "profit")) || nrow(x) %% H != 0 ||
        (q$event == "drawdown" && (is.null(x$loss) || nrow(x) != H * length(q$loss))))
      bad(sprintf("its rows are not the %s steps of its question", format(H)))
  } else if (cls == "kolv_risk_table") {
    h <- unique(x$horizon)
    if (nrow(x) %% length(h) != 0 || !identical(x$horizon, rep(h, nrow(x) / length(h))))
      bad("its rows are not every horizon of every loss")
  } else if (cls == "kolv_equity") {
    probs <- attr(x, "probs")
    if (!is.numeric(probs) || length(probs) != ncol(x) - 1 ||
        !all(vapply(x[-1], is.numeric, logical(1))))
      bad("its columns are not the step and one quantile per probability")
  } else if (cls == "kolv_frontier") {
    q <- attr(x, "question")
    marks <- attr(x, "marks")
    if (!is.list(q) || !all(c("loss", "horizon", "from", "n") %in% names(q)) ||
        !is.data.frame(marks) || !all(c("growth", "probability") %in% names(marks)))
      bad("its attributes \"question\" and \"marks\" are not those it was made with")
  }
  invisible(x)
}
