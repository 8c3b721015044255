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
                          if (is.finite(hi)) sprintf("from %s to %s", format(lo), format(hi))
                          else sprintf("of at least %s", format(lo)),
                          if (is.numeric(x) && length(x) == 1) number_text(x) else describe(x)))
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
# sizes and `object`: x itself, or a copy of it whose probabilities are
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
  out <- x[[1]]
  if (!is.matrix(out) || !is.numeric(out))
    stop_arg(arg, "is not a well-formed kolv portfolio: its outcomes are not ",
             "a numeric matrix")
  element <- function(k, name)
    if (identical(names(x)[k], name)) sprintf("%s$%s", arg, name)
    else sprintf("%s[[%d]]", arg, k)
  check_outcome_values(out, element(1, "outcomes"))
  nr <- nrow(out)
  nc <- ncol(out)
  sizes <- c(prob = nr, fraction = nc, worstLoss = nc)
  for (k in 2:4) {
    el <- x[[k]]
    if (!is.numeric(el) || length(el) != sizes[[k - 1]] ||
        (k == 2 && NROW(el) != nr))
      stop_arg(arg, sprintf("is not a well-formed kolv portfolio: its %s must be %d numbers",
                            names(sizes)[k - 1], sizes[[k - 1]]))
  }
  if (!is.numeric(x[[5]]) || length(x[[5]]) < 3)
    stop_arg(arg, "is not a well-formed kolv portfolio: its adjust must hold ",
             "two exponents and the target")

  check_component_names(component_names(x), element(1, "outcomes"))
  prob <- check_prob_values(x[[2]], element(2, "prob"))
  check_reals(x[[3]], element(3, "fraction"))
  check_worst_values(x[[4]], element(4, "worstLoss"))
  adjust <- check_reals(x[[5]][1:3], element(5, "adjust"))
  check_exponent_values(adjust[1:2], element(5, "adjust"),
                        "must hold exponents (entries 1 and 2)")

  p <- normalised_prob(prob)
  if (!identical(p, prob)) x[[2]] <- p
  list(rows = nr, components = nc, object = x)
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
