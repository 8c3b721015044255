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
  bad <- which(!is.finite(x))
  if (length(bad))
    stop_arg(arg, sprintf("must be finite, but entry %d is %s", bad[1],
                          format(x[bad[1]])))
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
                          if (is.numeric(x) && length(x) == 1) format(x) else describe(x)))
  as.double(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    stop_arg(arg, "must be TRUE or FALSE, not ", describe(x))
  x
}

# Checks that x is a well-formed portfolio object; returns its sizes.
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
  nr <- nrow(out)
  nc <- ncol(out)
  sizes <- c(prob = nr, fraction = nc, worstLoss = nc)
  for (k in 2:4) {
    el <- x[[k]]
    if (!is.numeric(el) || length(el) != sizes[[k - 1]])
      stop_arg(arg, sprintf("is not a well-formed kolv portfolio: its %s must be %d numbers",
                            names(sizes)[k - 1], sizes[[k - 1]]))
  }
  if (!is.numeric(x[[5]]) || length(x[[5]]) < 3)
    stop_arg(arg, "is not a well-formed kolv portfolio: its adjust must hold ",
             "two exponents and the target")
  list(rows = nr, components = nc)
}

# Fractions for a portfolio of nc components: `f` checked, with the
# component names.
check_fractions <- function(f, nc, arg = "f", names = NULL) {
  f <- check_reals(f, arg, nc, "fractions, one per component")
  names(f) <- names
  f
}
