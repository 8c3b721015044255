#' Holding-period returns and their geometric mean
#'
#' `hpr()` gives the holding-period return (HPR) of every outcome row of a
#' portfolio, or of every step of a sequence of rows; `ghpr()` gives the
#' probability-weighted geometric mean of the rows' HPRs, the growth factor
#' per period at those fractions.
#'
#' The rows are taken in order with a running equity that starts at 1: once
#' a row's HPR takes equity to zero or below, every later step yields 0. With
#' the leverage multiplier active (see [kolv()]) the running equity also
#' scales each step's terms. Neither function modifies `x`.
#'
#' @param x A `kolv` portfolio (see [kolv()]).
#' @param f Fractions to use instead of the portfolio's own, one per
#'   component.
#' @param order Row numbers (1-based, as R counts) giving the sequence of
#'   steps; by default every row once, in order.
#' @param per_component `FALSE` (the default) for the portfolio's HPR of
#'   each step, `TRUE` for each component's own `1 + term` (not floored at 0).
#' @return `hpr()`: a double matrix with one row per step and one column
#'   (or one per component); for a dated portfolio its row names are the
#'   dates of the steps' rows. `ghpr()`: a single number.
#' @examples
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
#'           fraction = c(0.5, 0.25))
#' hpr(x)
#' hpr(x, per_component = TRUE)
#' hpr(x, order = c(3, 3, 1))
#' ghpr(x)
#' ghpr(x, f = c(0.4, 0.2))
#' @export
hpr <- function(x, f = NULL, order = NULL, per_component = FALSE) {
  sz <- check_kolv(x)
  x <- sz$object
  if (!is.null(f)) x <- engine_copy(x, check_fractions(by_component(f, component_names(x), "f"), sz$components))
  per_component <- check_flag(per_component, "per_component")
  if (!is.null(order)) order <- check_order(order, sz$rows)
  label_steps(.Call(C_hpr, x, !per_component, order), x, order)
}

#' @rdname hpr
#' @export
ghpr <- function(x, f = NULL) {
  sz <- check_kolv(x)
  x <- sz$object
  if (!is.null(f)) x <- engine_copy(x, check_fractions(by_component(f, component_names(x), "f"), sz$components))
  .Call(C_ghpr, x)
}
