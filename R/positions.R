#' The amount to hold of each component
#'
#' `positions()` turns fractions into what to hold: for each component,
#' `fraction / |worst loss| * equity`, in the units of the outcome table.
#' When the outcomes are returns (a loss of 5% is -0.05) the amounts are
#' money to put in each component; when they are profit and loss per
#' contract (or per share, per unit), the amounts are numbers of contracts.
#' A repeat of a component's worst outcome then costs `fraction * equity`.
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
#' @return A named numeric vector of class `"kolv_positions"`, one amount
#'   per component, with attributes `fraction`, `worst_loss` and `equity`;
#'   it prints as a table. `unclass()` gives the plain numbers.
#' @examples
#' x <- kolv(cbind(a = c(-0.04, 0.01, 0.03), b = c(-0.02, 0.02, -0.01)),
#'           fraction = c(0.5, 0.25))
#' positions(x, equity = 100000)
#'
#' set.seed(1)
#' fit <- optimal_f(kolv(strategies), method = "optim")
#' positions(fit, equity = 1e6)
#' @export
positions <- function(x, equity) {
  if (inherits(x, "kolv_fit")) {
    p <- check_fit(x)
    f <- check_fractions(x$f, length(x$f), "x$f")
    wl <- kolv_worst_loss(p)
    comp <- component_names(p)
  } else {
    if (!inherits(x, "kolv"))
      stop_arg("x", "must be a kolv portfolio or a fit from optimal_f(), not ",
               if (is.object(x)) sprintf("an object of class \"%s\"", class(x)[1])
               else describe(x))
    x <- check_kolv(x)$object
    f <- as.vector(kolv_fraction(x), "double")
    wl <- kolv_worst_loss(x)
    comp <- component_names(x)
  }
  if (missing(equity)) stop_arg("equity", "is missing: give the equity to size for")
  equity <- check_number(equity, "equity")
  if (equity <= 0) stop_arg("equity", "must be positive, not ", format(equity))
  wl <- as.vector(wl, "double")
  amount <- f / abs(wl) * equity
  names(amount) <- comp
  names(f) <- comp
  names(wl) <- comp
  structure(amount, fraction = f, worst_loss = wl, equity = equity,
            class = "kolv_positions")
}

#' @rdname positions
#' @param digits Significant digits to show.
#' @param ... Further arguments, ignored.
#' @export
format.kolv_positions <- function(x, digits = 6, ...) {
  pos <- vapply(as.vector(unclass(x)), format, character(1), digits = digits,
                big.mark = ",", scientific = FALSE)
  tab <- data.frame(fraction = attr(x, "fraction"), worst_loss = attr(x, "worst_loss"),
                    position = pos, row.names = names(x), check.names = FALSE)
  c(sprintf("<kolv positions for an equity of %s: fraction / |worst loss| * equity>",
            format(attr(x, "equity"), digits = digits, big.mark = ",", scientific = FALSE)),
    utils::capture.output(print(tab, digits = digits)))
}

#' @rdname positions
#' @export
print.kolv_positions <- function(x, digits = 6, ...) {
  writeLines(format(x, digits = digits, ...))
  invisible(x)
}
