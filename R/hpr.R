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
