# The portfolio: its elements and their accessors, the object made from
# checked parts, the copy the engine reads, the check of a portfolio with
# the checks of its elements' entries, the normalised probabilities, and
# vectors given per component, matched by name.

# The portfolio's elements. A kolv object is a list of five elements in a
# fixed order (the compiled code reads them by position): the outcome
# matrix, the row probabilities, the fractions, the worst losses and the
# leverage adjustment (exponent below the target, exponent at or above it,
# the target). These accessors are the one place that knows the order.

kolv_outcomes <- function(x) x[[1]]
kolv_prob <- function(x) x[[2]]
kolv_fraction <- function(x) x[[3]]
kolv_worst_loss <- function(x) x[[4]]
kolv_adjust <- function(x) x[[5]]

# The leverage target: the third entry of the adjustment.
kolv_target <- function(x) x[[5]][3]

# Writers: each returns x with the one element replaced.
`kolv_prob<-` <- function(x, value) {
  x[[2]] <- value
  x
}

`kolv_fraction<-` <- function(x, value) {
  x[[3]] <- value
  x
}

`kolv_worst_loss<-` <- function(x, value) {
  x[[4]] <- value
  x
}

`kolv_target<-` <- function(x, value) {
  x[[5]][3] <- value
  x
}

# A copy of the portfolio x in the form the engine reads: every element a
# double vector, and the fractions a fresh one (`f` when given, named as
# the outcome columns), since the engine writes its candidates into them.
# The attributes stay (so a fit's portfolio keeps its dates), and so does
# the table's order of the rows: own_rows() orders them for the path walk
# and the sampler.
engine_copy <- function(x, f = NULL) {
  if (is.null(f)) f <- kolv_fraction(x)
  f <- as.vector(f, "double") + 0
  names(f) <- dimnames(kolv_outcomes(x))[[2L]]
  for (k in c(1L, 2L, 4L, 5L))
    if (!is.double(x[[k]])) storage.mode(x[[k]]) <- "double"
  x[[3]] <- f
  x
}

# The object itself, from checked parts.
new_kolv <- function(outcomes, prob, fraction, worst_loss, adjust,
                     comp = colnames(outcomes)) {
  names(fraction) <- comp
  names(worst_loss) <- comp
  structure(list(outcomes = outcomes, prob = prob, fraction = fraction,
                 worstLoss = worst_loss, adjust = adjust),
            class = "kolv")
}

# The names of the components: the outcome columns' names, V1, V2, ...
# where there are none.
component_names <- function(x) {
  cn <- colnames(kolv_outcomes(x))
  k <- seq_len(ncol(kolv_outcomes(x)))
  if (is.null(cn)) return(paste0("V", k))
  if (!anyNA(cn) && all(nzchar(cn))) return(cn)
  blank <- is.na(cn) | cn == ""
  cn[blank] <- paste0("V", k[blank])
  cn
}

# Checks that x is a well-formed portfolio whose entries kolv() would have
# accepted, with kolv()'s messages naming the element and the entry
# (`x$prob`, or `x[[2]]` when the element is not named so). Returns its
# sizes, `names` (the component names) and `object`: x itself, or a copy
# of it whose probabilities are normalised (see normalised_prob()) when
# they were not. Every exported function that takes a portfolio calls it
# once and works on `object`.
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

# Vectors given per component, matched by name. A named vector is matched
# to the component names: every name must be a component, none twice; an
# unnamed vector is taken by position. With `partial = TRUE` (bounds) a
# named vector may name only some components, the others taking `fill`.
# Returns the values in component order, without names, for the checks
# that follow; anything that is not a named vector is returned as it is.
by_component <- function(v, comp, arg, partial = FALSE, fill = NA_real_) {
  nm <- names(v)
  if (is.null(nm) || !is.numeric(v) || is.object(v) || !is.null(dim(v))) return(v)
  if (anyNA(nm) || any(nm == ""))
    stop_arg(arg, sprintf(paste0("has names, but entry %d has none: name every ",
                                 "entry by its component, or none"),
                          which(is.na(nm) | nm == "")[1]))
  k <- match(nm, comp)
  if (anyNA(k))
    stop_arg(arg, sprintf("names \"%s\", which is not a component (the components are %s)",
                          nm[is.na(k)][1], paste0("\"", comp, "\"", collapse = ", ")))
  if (anyDuplicated(nm))
    stop_arg(arg, sprintf("names component \"%s\" twice", nm[anyDuplicated(nm)]))
  if (!partial && length(k) != length(comp))
    stop_arg(arg, sprintf("names %d of the %d components: it misses \"%s\"",
                          length(k), length(comp), comp[-k][1]))
  out <- rep(as.double(fill), length(comp))
  out[k] <- as.double(v)
  out
}
