# Argument checks shared by the exported functions, and the number
# formatting their messages use. Each one names the argument and says what
# is wrong with it; `arg` is the name the caller used. Nothing here calls
# anything outside this file but base R.

stop_arg <- function(arg, ...) {
  stop_kolv(sprintf("`%s` %s", arg, paste0(...)))
}

# An error or a warning of the R layer, its message pasted as stop() and
# warning() paste theirs, and its call that of the function the user called
# (user_call()), so that R prints "Error in prob_drawdown(x, 0.5, 10) :
# `loss` must ...". The conditions are a simpleError and a simpleWarning,
# as stop() and warning() make them.
stop_kolv <- function(...) {
  stop(simpleError(.makeMessage(...), user_call()))
}

warn_kolv <- function(...) {
  warning(simpleWarning(.makeMessage(...), user_call()))
}

# The call of the Kolv function the user called: the outermost frame on the
# stack whose function is one of the package's exported functions or of
# its registered S3 methods (print.kolv_fit() under print(fit) or under
# auto-printing). Functions are known by identity, not by the name they
# were called by, so do.call(prob_drawdown, args) and
# lapply(xs, prob_drawdown) are found too, and the call's first element
# is set to the function's name (not the function itself, nor `FUN`).
# NULL when no such frame is on the stack (an internal function called on
# its own).
user_call <- function() {
  ns <- topenv(environment(user_call))
  s3 <- getNamespaceInfo(ns, "S3methods")
  known <- unique(c(getNamespaceExports(ns), if (length(s3)) s3[, 3]))
  for (i in seq_len(sys.nframe() - 1L)) {
    fn <- sys.function(i)
    if (!identical(environment(fn), ns)) next
    for (nm in known) {
      if (identical(fn, get0(nm, envir = ns, inherits = FALSE))) {
        call <- sys.call(i)
        call[[1L]] <- as.name(nm)
        return(call)
      }
    }
  }
  NULL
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

# A limit as people write it: 2^53, 2^31 - 1, or the number in full with
# its thousands marked (100,000,000).
limit_text <- function(x) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x)) return(format(x))
  for (d in c(0, 1)) {
    k <- log2(x + d)
    if (x + d >= 2^16 && k == round(k))
      return(if (d == 0) sprintf("2^%d", as.integer(k)) else sprintf("2^%d - 1", as.integer(k)))
  }
  format(x, big.mark = ",", scientific = FALSE)
}
