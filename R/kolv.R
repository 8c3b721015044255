#' Build a portfolio from a table of joint outcomes
#'
#' `kolv()` builds the portfolio object that every other Kolv function
#' takes: a table of joint outcomes (one row per outcome, one column per
#' component), the probability of each row, the fraction of each component
#' and its worst loss, and the settings of the equity-dependent leverage
#' multiplier.
#'
#' A component's holding-period return (HPR) on a row is
#' `1 + fraction * outcome / -worst_loss`; the portfolio's HPR on the row is
#' one plus the sum of those terms over the components, and 0 once equity is
#' gone (every later row then gives 0 as well). With `exponents` other than
#' `c(0, 0)`, each term is scaled by a multiplier that depends on the
#' running equity: `equity^(x / (x + 1))`, where `x` is the first exponent
#' while equity is below `1 + target` and the second one from there on.
#'
#' The other functions check a portfolio as `kolv()` checks its arguments,
#' so a hand-edited object with an entry `kolv()` would refuse (an `NA`, a
#' negative probability, a worst loss that is not negative, an exponent at
#' or below -1) gets the same message, naming the element and the entry
#' (`x$prob`); its probabilities are used normalised, as `kolv()` stores
#' them. Named fractions and worst losses (`x$fraction <- c(b = 0.25, a =
#' 0.5)`) are read by the component names; names that are not the
#' components' are an error (unnamed ones are read in component order). The
#' elements are read by position, so an element whose name belongs to
#' another place (a list rebuilt in another order) is an error.
#'
#' @param outcomes A numeric matrix or data frame with one row per joint
#'   outcome and one column per component, or a numeric vector for a single
#'   component; also a `ts`/`mts`, an xts or zoo object, or a data frame
#'   with one Date or POSIXct column (see "Dated input"). Column names
#'   become the component names (`V1`, `V2`, ... when there are none); two
#'   columns of the same name are refused. Outcomes are returns as fractions
#'   (a loss of 5% is -0.05) or profit and loss per unit held (per
#'   contract, per share); columns with an outcome below -1, a loss of more
#'   than everything held, get one message that names them all (of class
#'   `"kolv_units_message"`, which [suppressMessages()] silences), since
#'   such a table is P&L per unit or returns in percent, which
#'   [positions()] reads differently (the fractions are the same in every
#'   unit).
#' @param prob The probability of each row. `NULL` (the default) makes every
#'   row equally likely, which is what a table of past periods means. They
#'   need not sum to 1: counts or weights of any size are stored normalised
#'   (scaled by the largest, then by their sum), so every result is that of
#'   the probabilities they stand for. Probabilities that already sum to 1
#'   (within 1e-12) are stored as given.
#' @param fraction The fraction (f value) of each component; by default 0.
#' @param worst_loss The worst outcome of each component, a negative number;
#'   by default each column's minimum. A column without a loss needs an
#'   explicit value.
#' @param target The gain at which the leverage exponents switch (0.25 means
#'   an equity of 1.25); also the default profit target.
#' @param exponents The leverage exponents below and at or above the target,
#'   each above -1. `c(0, 0)` (the default) turns the multiplier off.
#' @param na What to do with rows that have a missing value: `"fail"` (the
#'   default) stops with an error, `"omit"` drops them (and their `prob`
#'   entries) with a message that says how many. Any other value is an
#'   error, whether or not a value is missing.
#' @return An object of class `"kolv"`: a list with elements `outcomes` (a
#'   double matrix), `prob`, `fraction`, `worstLoss` and `adjust` (the two
#'   exponents and the target), read by position by the compiled code.
#' @seealso [optimal_f()] for the best fractions, [hpr()] and [ghpr()] for
#'   the returns, [plot.kolv()] for the growth curve.
#' @examples
#' # Three joint outcomes of two components.
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
#'           fraction = c(0.5, 0.25))
#' x
#' ghpr(x)
#'
#' # 40 past periods of three strategies, equally likely.
#' p <- kolv(strategies)
#' summary(p)
#' @export
kolv <- function(outcomes, prob = NULL, fraction = NULL, worst_loss = NULL,
                 target = 0, exponents = c(0, 0), na = c("fail", "omit")) {
  # `na` is checked whether or not a value is missing.
  na <- choose_one(na, c("fail", "omit"), "na")
  input <- outcome_input(outcomes, na)
  out <- input$outcomes
  prob <- kept_rows(prob, input)
  nr <- nrow(out)
  nc <- ncol(out)
  comp <- colnames(out)
  check_component_names(comp, "outcomes")

  if (is.null(prob)) {
    prob <- rep(1 / nr, nr)
  } else {
    prob <- check_reals(prob, "prob", nr, "probabilities, one per outcome row")
    prob <- normalised_prob(check_prob_values(prob, "prob"))
  }

  fraction <- by_component(fraction, comp, "fraction")
  fraction <- if (is.null(fraction)) rep(0, nc) else
    check_reals(fraction, "fraction", nc, "fractions, one per component")
  names(fraction) <- comp

  if (is.null(worst_loss)) {
    check_not_prices(out)
    worst_loss <- apply(out, 2, min)
    bad <- which(worst_loss >= 0)
    if (length(bad))
      stop(sprintf(paste0("component \"%s\" has no loss (its worst outcome is %s): ",
                          "give `worst_loss` for it"), comp[bad[1]],
                   format(worst_loss[bad[1]])), call. = FALSE)
  } else {
    worst_loss <- check_reals(by_component(worst_loss, comp, "worst_loss"), "worst_loss", nc,
                              "worst losses, one per component")
    check_worst_values(worst_loss, "worst_loss")
  }
  names(worst_loss) <- comp

  target <- check_number(target, "target")
  exponents <- check_reals(exponents, "exponents", 2, "exponents (below and at or above the target)")
  check_exponent_values(exponents, "exponents")

  res <- with_dates(new_kolv(out, as.vector(prob, "double"), as.vector(fraction, "double"),
                             worst_loss, c(exponents, target), comp), input$dates)
  below_minus_one_note(out)
  res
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

#' @rdname kolv
#' @param x A `kolv` portfolio.
#' @param digits Significant digits to show.
#' @param ... Further arguments, ignored.
#' @export
format.kolv <- function(x, digits = 4, ...) {
  sz <- check_kolv(x)
  x <- sz$object
  g <- .Call(C_ghpr, x)
  tab <- data.frame(fraction = kolv_fraction(x), worst_loss = kolv_worst_loss(x),
                    row.names = component_names(x), check.names = FALSE)
  adj <- kolv_adjust(x)
  c(sprintf("<kolv portfolio: %d outcome row%s, %d component%s>", sz$rows,
            if (sz$rows == 1) "" else "s", sz$components,
            if (sz$components == 1) "" else "s"),
    utils::capture.output(print(text_columns(tab, digits), right = TRUE)),
    if (adj[1] != 0 || adj[2] != 0)
      sprintf("Leverage exponents %s below and %s at or above the target %s",
              format(adj[1], digits = digits), format(adj[2], digits = digits),
              format(adj[3], digits = digits)),
    dates_line(x),
    sprintf("Geometric mean HPR at these fractions: %s", format(g, digits = digits + 3)))
}

#' @rdname kolv
#' @export
print.kolv <- function(x, digits = 4, ...) {
  writeLines(format(x, digits = digits, ...))
  invisible(x)
}

#' @rdname kolv
#' @param object A `kolv` portfolio.
#' @export
summary.kolv <- function(object, ...) {
  sz <- check_kolv(object, "object")
  object <- sz$object
  out <- kolv_outcomes(object)
  p <- kolv_prob(object) / sum(kolv_prob(object))
  h <- as.vector(.Call(C_hpr, object, TRUE, NULL))
  comp <- data.frame(
    mean = colSums(out * p),
    sd = sqrt(colSums(sweep(out, 2, colSums(out * p))^2 * p)),
    min = apply(out, 2, min),
    max = apply(out, 2, max),
    fraction = kolv_fraction(object),
    worst_loss = kolv_worst_loss(object),
    row.names = component_names(object), check.names = FALSE)
  structure(list(rows = sz$rows, components = comp,
                 ghpr = .Call(C_ghpr, object),
                 mean_hpr = sum(h * p), min_hpr = min(h),
                 adjust = kolv_adjust(object)),
            class = "summary.kolv")
}

#' @export
print.summary.kolv <- function(x, digits = 4, ...) {
  cat(sprintf("kolv portfolio: %d outcome rows, %d components\n\n", x$rows,
              nrow(x$components)))
  cat("Components (outcomes weighted by the row probabilities):\n")
  print(text_columns(x$components, digits), right = TRUE)
  cat(sprintf("\nAt these fractions: geometric mean HPR %s, arithmetic mean HPR %s, lowest HPR %s\n",
              format(x$ghpr, digits = digits + 3), format(x$mean_hpr, digits = digits + 3),
              format(x$min_hpr, digits = digits)))
  invisible(x)
}
