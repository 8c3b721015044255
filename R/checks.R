# Argument checks shared by the exported functions. Each one names the
# argument and says what is wrong with it; `arg` is the name the caller used.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.function(x)) return("a function")
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

# A numeric vector of `len` entries (any length when len is NULL), every
# entry finite; returns it as doubles without attributes.
check_reals <- function(x, arg, len = NULL, what = NULL) {
  if (!is.numeric(x) || is.object(x))
    stop_arg(arg, "must be a numeric vector, not ", describe(x))
  if (!is.null(len) && length(x) != len)
    stop_arg(arg, sprintf("must have %d %s, not %d", len,
                          if (is.null(what)) "entries" else what, length(x)))
  if (!all(is.finite(x))) {
    bad <- which(!is.finite(x))
    stop_arg(arg, sprintf("must be finite, but entry %d is %s", bad[1],
                          format(x[bad[1]])))
  }
  as.vector(x, "double")
}

check_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x))
    stop_arg(arg, "must be a single finite number, not ",
             if (is.numeric(x) && length(x) == 1) format(x) else describe(x))
  as.double(x)
}

# A whole number >= lo (and <= hi), returned as a double.
check_count <- function(x, arg, lo = 1, hi = Inf) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != floor(x) ||
      x < lo || x > hi)
    stop_arg(arg, sprintf("must be a whole number %s, not %s",
                          if (is.finite(hi)) sprintf("from %s to %s", format(lo), limit_text(hi))
                          else sprintf("of at least %s", format(lo)),
                          if (is.numeric(x) && length(x) == 1) number_text(x) else describe(x)))
  as.double(x)
}

# A single number between lo and hi (either end open or closed; a bound of
# -Inf or Inf is no bound), finite unless `minus_inf` lets -Inf through.
# `why` ends the message.
check_between <- function(x, arg, lo = -Inf, hi = Inf, lo_open = FALSE, hi_open = FALSE,
                          minus_inf = FALSE, why = "") {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) &&
    (is.finite(x) || (minus_inf && x == -Inf)) &&
    (if (lo_open) x > lo else x >= lo) && (if (hi_open) x < hi else x <= hi)
  if (!ok) {
    range <- if (is.finite(lo) && is.finite(hi))
      sprintf("in %s%s, %s%s", if (lo_open) "(" else "[", format(lo), format(hi),
              if (hi_open) ")" else "]")
    else if (is.finite(lo)) sprintf("%s %s", if (lo_open) "above" else "of at least", format(lo))
    else sprintf("%s %s", if (hi_open) "below" else "at most", format(hi))
    stop_arg(arg, sprintf("must be a single number %s%s, not %s", range,
                          if (minus_inf) " (or -Inf)" else "",
                          if (is.numeric(x) && length(x) == 1) number_text(x)
                          else if (identical(x, NA)) "NA" else describe(x)),
             why)
  }
  as.double(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    stop_arg(arg, "must be TRUE or FALSE, not ", describe(x))
  x
}

# Checks that x is a well-formed portfolio whose entries kolv() would have
# accepted, with kolv()'s messages naming the element and the entry
# (`x$prob`, or `x[[2]]` when the element is not named so). Returns its
# sizes, `names` (the component names) and `object`: x itself, or a copy of it whose probabilities are
# normalised (see normalised_prob()) when they were not. Every exported
# function that takes a portfolio calls it once and works on `object`.
check_kolv <- function(x, arg = "x") {
  if (!inherits(x, "kolv"))
    stop_arg(arg, "must be a kolv portfolio (see kolv()), not ",
             if (is.object(x)) sprintf("an object of class \"%s\"", class(x)[1])
             else describe(x))
  if (!is.list(x) || length(x) < 5)
    stop_arg(arg, "is not a well-formed kolv portfolio: it needs the five ",
             "elements outcomes, prob, fraction, worstLoss and adjust")
  check_element_order(names(x), arg)
  d <- attr(x, "dates")
  if (!is.null(d) && (!is.atomic(d) || !is.null(dim(d))))
    stop_arg(arg, sprintf(paste0(
      "has a \"dates\" attribute that is %s, not a vector of dates or times, one ",
      "per outcome row: set it with attr(x, \"dates\") <- a Date vector, or drop it ",
      "with attr(x, \"dates\") <- NULL"), describe(d)))
  out <- kolv_outcomes(x)
  if (!is.matrix(out) || !is.numeric(out))
    stop_arg(arg, "is not a well-formed kolv portfolio: its outcomes are not ",
             "a numeric matrix")
  element <- function(k, name)
    if (identical(names(x)[k], name)) sprintf("%s$%s", arg, name)
    else sprintf("%s[[%d]]", arg, k)
  check_outcome_values(out, element(1, "outcomes"))
  nr <- nrow(out)
  nc <- ncol(out)
  # (dimnames() rather than colnames(): the same names of a matrix, read
  # without colnames()'s tests for a data frame.)
  comp <- dimnames(out)[[2L]]
  if (is.null(comp) || anyNA(comp) || !all(nzchar(comp))) comp <- component_names(x)

  # A portfolio as kolv() makes it passes every check below at once: plain
  # doubles of the right lengths, all finite, fractions and worst losses
  # unnamed or named in component order, probabilities not negative and
  # one positive, worst losses negative, exponents above -1. Anything else
  # takes the checks one by one, which say what is wrong.
  prob <- kolv_prob(x)
  frac <- kolv_fraction(x)
  worst <- kolv_worst_loss(x)
  adj <- kolv_adjust(x)
  fn <- names(frac)
  wn <- names(worst)
  if (is.double(prob) && is.null(attributes(prob)) && length(prob) == nr &&
      is.double(frac) && !is.object(frac) && length(frac) == nc &&
      (is.null(fn) || identical(fn, comp)) &&
      is.double(worst) && !is.object(worst) && length(worst) == nc &&
      (is.null(wn) || identical(wn, comp)) &&
      is.double(adj) && length(adj) >= 3 &&
      all(is.finite(c(prob, frac, worst, adj[1:3]))) &&
      !any(prob < 0) && any(prob > 0) && all(worst < 0) && all(adj[1:2] > -1)) {
    if (anyDuplicated(comp)) check_component_names(comp, element(1, "outcomes"))
    p <- normalised_prob(prob)
    if (!identical(p, prob)) kolv_prob(x) <- p
    return(list(rows = nr, components = nc, object = x, names = comp))
  }

  sizes <- c(prob = nr, fraction = nc, worstLoss = nc)
  for (k in 2:4) {
    el <- x[[k]]
    if (!is.numeric(el) || length(el) != sizes[[k - 1]] ||
        (k == 2 && NROW(el) != nr))
      stop_arg(arg, sprintf("is not a well-formed kolv portfolio: its %s must be %d numbers",
                            names(sizes)[k - 1], sizes[[k - 1]]))
  }
  adj <- kolv_adjust(x)
  if (!is.numeric(adj) || length(adj) < 3)
    stop_arg(arg, "is not a well-formed kolv portfolio: its adjust must hold ",
             "two exponents and the target")

  check_component_names(comp, element(1, "outcomes"))
  prob <- check_prob_values(kolv_prob(x), element(2, "prob"))
  # Named fractions and worst losses are read by name: the engine reads
  # them by position, so the object handed on has them in component order.
  frac <- by_name(kolv_fraction(x), comp, element(3, "fraction"))
  if (!is.null(frac)) kolv_fraction(x) <- frac
  check_reals(kolv_fraction(x), element(3, "fraction"))
  worst <- by_name(kolv_worst_loss(x), comp, element(4, "worstLoss"))
  if (!is.null(worst)) kolv_worst_loss(x) <- worst
  worst <- kolv_worst_loss(x)
  check_worst_values(worst, element(4, "worstLoss"))
  adjust <- check_reals(adj[1:3], element(5, "adjust"))
  check_exponent_values(adjust[1:2], element(5, "adjust"),
                        "must hold exponents (entries 1 and 2)")

  p <- normalised_prob(prob)
  if (!identical(p, prob)) kolv_prob(x) <- p
  list(rows = nr, components = nc, object = x, names = comp)
}

# A named element of a portfolio (its fractions or worst losses), put in
# component order: NULL when it is unnamed or already in that order, the
# reordered values (named) otherwise. Names that are not the components'
# (stale after the outcome columns were renamed, or misspelt) are refused.
by_name <- function(v, comp, arg) {
  nm <- names(v)
  if (is.null(nm) || identical(nm, comp) || !is.numeric(v) || is.object(v) ||
      !is.null(dim(v)) || length(v) != length(comp)) return(NULL)
  if (!anyNA(nm) && all(nm %in% comp) && !anyDuplicated(nm)) {
    out <- as.vector(v[match(comp, nm)], "double")
    names(out) <- comp
    return(out)
  }
  bad <- if (anyNA(nm) || any(nm == "")) which(is.na(nm) | nm == "")[1]
         else if (anyDuplicated(nm)) anyDuplicated(nm) else which(!nm %in% comp)[1]
  stop_arg(arg, sprintf(paste0(
    "is read by name, but its names are not the components' (entry %d is named %s; ",
    "the components are %s): name each entry by its component, or drop the names ",
    "with unname() to have them read in component order"),
    bad, if (is.na(nm[bad])) "NA" else sprintf("\"%s\"", nm[bad]),
    paste0("\"", comp, "\"", collapse = ", ")))
}

# The elements are read by position; names that say an element is in
# another place (a list rebuilt in another order, or an element added
# after the five under one of their names) are refused.
check_element_order <- function(nm, arg) {
  want <- c("outcomes", "prob", "fraction", "worstLoss", "adjust")
  if (is.null(nm) || identical(nm, want)) return(invisible())
  place <- seq_along(nm)
  wrong <- which(nm %in% want & (place > 5 | nm != want[pmin(place, 5)]))
  if (length(wrong)) {
    j <- wrong[1]
    stop_arg(arg, sprintf(paste0(
      "has its elements out of place: element %d is named \"%s\", which is element %d ",
      "of a kolv portfolio (its elements are read by position: outcomes, prob, fraction, ",
      "worstLoss, adjust)"), j, nm[j], match(nm[j], want)))
  }
  invisible()
}

# The entries of a portfolio's elements, checked alike for kolv()'s
# arguments and for the elements of an object.

check_outcome_values <- function(out, arg) {
  if (nrow(out) == 0) stop_arg(arg, "has no rows")
  if (ncol(out) == 0) stop_arg(arg, "has no columns")
  if (!all(is.finite(out))) {
    bad <- which(!is.finite(out), arr.ind = TRUE)
    stop_arg(arg, sprintf("must be finite, but row %d, column %d is %s",
                          bad[1, 1], bad[1, 2], format(out[bad[1, 1], bad[1, 2]])))
  }
  invisible(out)
}

# Component names must differ: they name the rows of print() and summary()
# and the fractions of a fit.
check_component_names <- function(comp, arg) {
  if (anyDuplicated(comp)) {
    dup <- which(duplicated(comp))
    stop_arg(arg, sprintf(paste0(
      "has the column name \"%s\" twice (columns %d and %d): every component ",
      "needs a name of its own (make.unique() gives them)"),
      comp[dup[1]], match(comp[dup[1]], comp), dup[1]))
  }
  invisible(comp)
}

# Probabilities: finite, none negative, one at least positive; they need not
# sum to 1. Returns them as doubles.
check_prob_values <- function(p, arg) {
  p <- check_reals(p, arg)
  if (any(p < 0)) {
    neg <- which(p < 0)
    stop_arg(arg, sprintf("must not be negative, but entry %d is %s",
                          neg[1], format(p[neg[1]])))
  }
  if (!any(p > 0))
    stop_arg(arg, "must have at least one positive entry")
  p
}

check_worst_values <- function(w, arg) {
  w <- check_reals(w, arg)
  if (any(w >= 0)) {
    bad <- which(w >= 0)
    stop_arg(arg, sprintf("must be negative, but entry %d is %s",
                          bad[1], format(w[bad[1]])))
  }
  w
}

# The leverage multiplier is equity^(x / (x + 1)): no exponent x at or
# below -1.
check_exponent_values <- function(e, arg, what = "must be") {
  bad <- which(e <= -1)
  if (length(bad))
    stop_arg(arg, sprintf(paste0(
      "%s above -1 (the leverage multiplier is equity^(x / (x + 1))), ",
      "but entry %d is %s"), what, bad[1], number_text(e[bad[1]])))
  invisible(e)
}

# Probabilities on the scale of a distribution: p itself when its sum is 1
# within 1e-12 (so that normalising twice changes nothing), otherwise p
# scaled by its largest entry and then by the sum, which keeps counts,
# weights and probabilities of any size (from 1e-300 to 1e308) away from
# overflow and underflow. p holds finite, non-negative doubles, one at least
# positive.
normalised_prob <- function(p) {
  if (abs(sum(p) - 1) <= 1e-12) return(p)
  p <- p / max(p)
  p / sum(p)
}

# A number as text with the digits that tell it apart from its neighbours
# (1.000000000000001, not 1).
number_text <- function(v) {
  if (!is.finite(v)) return(format(v))
  for (d in 7:17) {
    s <- format(v, digits = d)
    if (identical(as.numeric(s), as.double(v))) return(s)
  }
  s
}

# Row numbers from 1 to `rows`, returned 0-based as integers. A long order
# (or a compact sequence such as 1:n) is checked a piece at a time, so that
# a bad one is refused at its first bad entry without being expanded.
check_order <- function(order, rows, arg = "order") {
  if (!is.numeric(order) || is.object(order))
    stop_arg(arg, "must be a vector of row numbers, not ", describe(order))
  n <- length(order)
  piece <- 2^20
  start <- 1
  while (start <= n) {
    v <- order[start:min(n, start + piece - 1)]
    bad <- which(is.na(v) | v < 1 | v > rows | v != floor(v))
    if (length(bad)) {
      b <- v[bad[1]]
      stop_arg(arg, sprintf("must hold row numbers from 1 to %d, but entry %.0f is %s%s",
                            rows, start - 1 + bad[1], number_text(b),
                            if (is.finite(b) && b != floor(b)) ", not a whole number"
                            else ""))
    }
    start <- start + piece
  }
  as.integer(order) - 1L
}

# Fractions for a portfolio of nc components: `f` checked, with the
# component names.
check_fractions <- function(f, nc, arg = "f", names = NULL) {
  f <- check_reals(f, arg, nc, "fractions, one per component")
  names(f) <- names
  f
}

# ---------------------------------------------------------------------------
# Checks of the arguments of single functions

check_loss <- function(loss) {
  if (!is.numeric(loss) || length(loss) != 1 || is.na(loss) || !(loss > 0 && loss <= 1))
    stop_arg("loss", "must be a single number in (0, 1] (0.2 is a fall to 80%), not ",
             if (is.numeric(loss) && length(loss) == 1) format(loss) else describe(loss))
  as.double(loss)
}

# One loss or a vector of them, each in (0, 1].
check_losses <- function(loss) {
  if (is.numeric(loss) && length(loss) > 1) {
    bad <- which(is.na(loss) | !(loss > 0 & loss <= 1))
    if (length(bad))
      stop_arg("loss", sprintf("must be numbers in (0, 1] (0.2 is a fall to 80%%); entry %d is %s",
                               bad[1], format(loss[bad[1]])))
    return(as.double(loss))
  }
  check_loss(loss)
}

check_chunks <- function(chunks) {
  if (is.null(chunks)) return(NULL)
  check_count(chunks, "chunks", 1, 1e5)
}

# match.arg() for an argument `arg`, with a message that names it: the
# whole vector of choices (the default) gives the first, and a single
# string its choice, or the one choice it begins (an abbreviation).
choose_one <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1])
  k <- if (is.character(x) && length(x) == 1 && !is.na(x) && nzchar(x))
    pmatch(x, choices) else NA
  if (is.na(k))
    stop_arg(arg, sprintf("must be one of %s, not %s",
                          paste0("\"", choices, "\"", collapse = ", "),
                          if (is.character(x) && length(x) == 1 && !is.na(x)) sprintf("\"%s\"", x)
                          else if (is.atomic(x) && length(x) == 1) format(x)
                          else describe(x)))
  choices[k]
}

check_horizons <- function(horizon) {
  if (!is.numeric(horizon) || length(horizon) < 1 || anyNA(horizon) ||
      any(horizon < 1 | horizon > .Machine$integer.max | horizon != round(horizon)))
    stop_arg("horizon", "must be whole numbers of periods, each at least 1, not ",
             describe(horizon))
  sort(unique(as.integer(horizon)))
}

check_bins <- function(bins, nc) {
  if (!is.numeric(bins) || is.object(bins) || !(length(bins) %in% c(1, nc)) || anyNA(bins) || any(bins != floor(bins)) ||
      any(bins < 1))
    stop_arg("bins", sprintf("must be one whole number of at least 1, or %d (one per component), not %s",
                             nc, if (is.numeric(bins) && length(bins) == 1) format(bins)
                             else describe(bins)))
  if (any(bins > 2^31 - 1)) stop_arg("bins", "must be below 2^31")
  rep_len(as.double(bins), nc)
}

check_period <- function(period)
  choose_one(period, c("week", "month", "quarter", "year"), "period")

check_prices <- function(m, dates) {
  at <- function(i) if (is.null(dates)) sprintf("row %d", i)
                    else sprintf("row %d (%s)", i, date_labels(dates[i]))
  bad <- which(is.na(m), arr.ind = TRUE)
  if (length(bad))
    stop_arg("prices", sprintf("has a missing price in %s, column \"%s\": fill or drop missing prices first",
                               at(bad[1, 1]), colnames(m)[bad[1, 2]]))
  bad <- which(!is.finite(m) | m <= 0, arr.ind = TRUE)
  if (length(bad))
    stop_arg("prices", sprintf("must be positive and finite, but %s, column \"%s\" is %s",
                               at(bad[1, 1]), colnames(m)[bad[1, 2]],
                               format(m[bad[1, 1], bad[1, 2]])))
  if (!is.null(dates) && anyNA(dates))
    stop_arg("prices", sprintf("has a missing date in row %d", which(is.na(dates))[1]))
}

check_increasing <- function(dates) {
  if (!is.numeric(unclass(dates))) return(invisible())
  d <- as.numeric(dates)
  bad <- which(d[-1] <= d[-length(d)])
  if (length(bad)) {
    i <- bad[1] + 1
    lab <- date_labels(dates[c(i - 1, i)])
    stop_arg("prices", if (d[i] == d[i - 1])
      sprintf("has a repeated date: rows %d and %d are both %s", i - 1, i, lab[1])
      else sprintf("must have increasing dates, but row %d (%s) comes before row %d (%s)",
                   i, lab[2], i - 1, lab[1]))
  }
}

# The periods of a ts or of a zoo object indexed by year-months or
# year-quarters are those periods or coarser ones.
check_coarser <- function(prices, dates, period) {
  need <- switch(period, week = 52, month = 12, quarter = 4, year = 1)
  if (stats::is.ts(prices)) {
    f <- stats::frequency(prices)
    what <- sprintf("a ts of frequency %s", format(f))
    if (!f %in% c(1, 4, 12)) return(invisible())
  } else if (inherits(dates, c("yearmon", "yearqtr"))) {
    f <- if (inherits(dates, "yearmon")) 12 else 4
    what <- sprintf("a zoo object of %s", if (f == 12) "year-months" else "year-quarters")
  } else {
    return(invisible())
  }
  if (f < need)
    stop_arg("period", sprintf("\"%s\" is shorter than the periods of `prices`, %s",
                               period, what))
}

# The probabilities of the rows kept after missing values were dropped.
kept_rows <- function(prob, input, arg = "prob") {
  if (is.null(prob) || is.null(input$kept)) return(prob)
  if (length(prob) != input$rows)
    stop_arg(arg, sprintf("must have %d probabilities, one per row of `outcomes` (before the rows with missing values are dropped), not %d",
                          input$rows, length(prob)))
  prob[input$kept]
}

# Without a `worst_loss`, a table whose every column is positive is taken
# for prices, not outcomes.
check_not_prices <- function(out, arg = "outcomes") {
  low <- apply(out, 2, min)
  if (all(low > 0))
    stop(sprintf(paste0("`%s` looks like prices, not outcomes: every column is positive ",
                        "(the lowest entry of \"%s\" is %s). Turn prices into returns with ",
                        "price_returns(), or give `worst_loss` if these outcomes are truly ",
                        "never negative"),
                 arg, colnames(out)[1], format(low[1])), call. = FALSE)
  invisible(out)
}

bounds <- function(b, arg, nc) {
  b <- check_reals(b, arg)
  if (length(b) != 1 && length(b) != nc)
    stop_arg(arg, sprintf("must have 1 or %d entries (one per component), not %d",
                          nc, length(b)))
  rep_len(b, nc)
}

# A constraint must be able to take the candidate portfolio as its first
# argument.
check_constraint <- function(constraint) {
  if (!is.function(constraint))
    stop_arg("constraint", "must be a function, not ", describe(constraint))
  if (length(formals(args(constraint))) == 0)
    stop_arg("constraint", "must take the candidate portfolio as its first argument, ",
             "but it takes no arguments")
  invisible(constraint)
}

# `control` for the search `method` ("newton", "DEoptim" or "optim"),
# checked entry by entry: every name must be a setting of that search, and
# every value within the range where the search does what it says (see
# control_checks() in search_checks.R).
check_control <- function(control, method, nc) {
  if (!is.list(control) || is.object(control))
    stop_arg("control", "must be a list, not ", describe(control))
  if (length(control) == 0) return(list())
  nm <- names(control)
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    stop_arg("control", "must be a list of named settings")
  if (anyDuplicated(nm))
    stop_arg("control", sprintf("names the setting `%s` twice", nm[anyDuplicated(nm)]))
  checks <- control_checks(method, nc, control)
  for (k in nm[order(nm != "NP")]) {   # NP first: the first population's rows are NP
    arg <- paste0("control$", k)
    if (is.null(checks[[k]])) refuse_setting(k, method, names(checks), nc)
    if (!is.null(control[[k]])) control[[k]] <- checks[[k]](control[[k]], arg)
  }
  control
}
