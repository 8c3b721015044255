#' The amount to hold of each component
#'
#' `positions()` turns fractions into what to hold: for each component,
#' `fraction / |worst loss| * equity`, in the units of the outcome table.
#' When the outcomes are returns (a loss of 5% is -0.05) the amounts are
#' money to put in each component, and with `prices` (the price of one unit
#' of each) they become units to hold: money over price. When the outcomes
#' are profit and loss per contract (or per share, per unit), the amounts
#' are already numbers of contracts. A repeat of a component's worst
#' outcome then costs `fraction * equity`.
#'
#' Outcomes below -1 (a loss of more than everything held) are not returns
#' as fractions: such columns are taken for P&L per unit, whose positions
#' are units to hold, and `prices` is refused for them. Returns in percent
#' (-5 for a loss of 5%) must be divided by 100 first: the fractions are the
#' same in any unit, but the positions are not. The print says which of
#' these its numbers are.
#'
#' With leverage exponents other than `c(0, 0)` (see [kolv()]) these are the
#' amounts at the start, where equity is 1 in the portfolio's terms; the
#' multiplier changes them as equity moves. Negative fractions give negative
#' amounts (short positions).
#'
#' @param x A `kolv` portfolio (its own fractions are used) or a fit from
#'   [optimal_f()] (its fractions `f`).
#' @param equity The equity to size for, one positive number in the units
#'   the amounts are to be in (money).
#' @param prices `NULL` (the default), or the price of one unit of each
#'   component, positive numbers (named by component, or one per component
#'   in order), for outcomes that are returns: the positions are then units
#'   to hold.
#' @return A named numeric vector of class `"kolv_positions"`, one position
#'   per component (units with `prices`, the amounts otherwise), with
#'   attributes `fraction`, `worst_loss`, `equity`, `amount` (the money or
#'   outcome-unit amounts), `prices` (or `NULL`) and `per_unit` (the
#'   components whose outcomes fall below -1); it prints as a table that
#'   says what its numbers are. `unclass()` gives the plain numbers.
#' @examples
#' x <- kolv(cbind(a = c(-0.04, 0.01, 0.03), b = c(-0.02, 0.02, -0.01)),
#'           fraction = c(0.5, 0.25))
#' positions(x, equity = 100000)
#' positions(x, equity = 100000, prices = c(a = 52.5, b = 210))
#'
#' set.seed(1)
#' fit <- optimal_f(kolv(strategies), method = "optim")
#' positions(fit, equity = 1e6)
#' @export
positions <- function(x, equity, prices = NULL) {
  if (inherits(x, "kolv_fit")) {
    p <- check_fit(x)
    f <- check_fractions(x$f, length(x$f), "x$f")
    wl <- kolv_worst_loss(p)
    comp <- component_names(p)
    out <- kolv_outcomes(p)
  } else {
    if (!inherits(x, "kolv"))
      stop_arg("x", "must be a kolv portfolio or a fit from optimal_f(), not ",
               if (is.object(x)) sprintf("an object of class \"%s\"", class(x)[1])
               else describe(x))
    x <- check_kolv(x)$object
    f <- as.vector(kolv_fraction(x), "double")
    wl <- kolv_worst_loss(x)
    comp <- component_names(x)
    out <- kolv_outcomes(x)
  }
  if (missing(equity)) stop_arg("equity", "is missing: give the equity to size for")
  equity <- check_number(equity, "equity")
  if (equity <= 0) stop_arg("equity", "must be positive, not ", format(equity))
  per_unit <- comp[apply(out, 2, min) < -1]
  if (!is.null(prices)) {
    prices <- check_reals(by_component(prices, comp, "prices"), "prices", length(comp),
                          "prices, one per component")
    if (any(prices <= 0))
      stop_arg("prices", sprintf("must be positive, but entry %d is %s",
                                 which(prices <= 0)[1], format(prices[prices <= 0][1])))
    if (length(per_unit))
      stop_arg("prices", sprintf(paste0(
        "turns money into units for outcomes that are returns, but the outcomes of %s ",
        "fall below -1: as profit and loss per unit their positions are units already, ",
        "and as returns in percent they must first be divided by 100"),
        paste0("\"", per_unit, "\"", collapse = ", ")))
    prices <- stats::setNames(as.vector(prices, "double"), comp)
  }
  wl <- as.vector(wl, "double")
  amount <- f / abs(wl) * equity
  names(amount) <- comp
  names(f) <- comp
  names(wl) <- comp
  pos <- if (is.null(prices)) amount else amount / prices
  structure(pos, fraction = f, worst_loss = wl, equity = equity, amount = amount,
            prices = prices, per_unit = per_unit, class = "kolv_positions")
}

#' @rdname positions
#' @param digits Significant digits to show.
#' @param ... Further arguments, ignored.
#' @export
format.kolv_positions <- function(x, digits = 6, ...) {
  comp <- names(x)
  prices <- attr(x, "prices")
  amount <- attr(x, "amount")
  if (is.null(amount)) amount <- as.vector(unclass(x))
  per_unit <- attr(x, "per_unit")
  tab <- text_columns(data.frame(fraction = attr(x, "fraction"),
                                worst_loss = attr(x, "worst_loss"),
                                row.names = comp, check.names = FALSE), digits)
  if (is.null(prices)) {
    tab$position <- fixed_column(amount, digits, big.mark = ",")
  } else {
    tab$money <- fixed_column(amount, digits, big.mark = ",")
    tab$price <- fixed_column(prices, digits, big.mark = ",")
    tab$units <- fixed_column(as.vector(unclass(x)), digits, big.mark = ",")
  }
  eq <- format(attr(x, "equity"), digits = digits, big.mark = ",", scientific = FALSE)
  what <- if (!is.null(prices)) {
    "units: the units to hold, fraction / |worst loss| * equity / price (the outcomes are returns)"
  } else if (length(per_unit) == length(comp)) {
    paste0("position: the units to hold (contracts, shares), fraction / |worst loss| * equity, ",
           "the outcomes falling below -1 being profit and loss per unit ",
           "(returns in percent must be divided by 100 first)")
  } else if (length(per_unit)) {
    paste0("position: fraction / |worst loss| * equity: units to hold for ",
           paste(per_unit, collapse = ", "), " (outcomes below -1, profit and loss per unit); ",
           "for the others money when their outcomes are returns, units when P&L per unit")
  } else {
    paste0("position: fraction / |worst loss| * equity, the money to hold when the outcomes ",
           "are returns (`prices` turns it into units) or the units to hold when they are ",
           "profit and loss per unit")
  }
  c(sprintf("<kolv positions for an equity of %s>", eq),
    utils::capture.output(print(tab, right = TRUE)),
    strwrap(what, width = max(40, getOption("width") - 2), exdent = 2))
}

#' @rdname positions
#' @export
print.kolv_positions <- function(x, digits = 6, ...) {
  writeLines(format(x, digits = digits, ...))
  invisible(x)
}
