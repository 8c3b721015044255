#' What a fit of optimal fractions says
#'
#' A `kolv_fit` (from [optimal_f()]) prints its fractions and growth;
#' `summary()` adds, per component, the bounds it sits on and the exposure
#' (the fraction over the size of the worst loss, `f / |worst_loss|`: the
#' multiple of equity held, so 0.68 on a component whose worst period lost
#' 8.4% holds 8.1 times equity), the growth per period and compounded over
#' 12 periods, the margin used, how the search ended and, for a
#' risk-limited fit, its drawdown risk. `as.data.frame()` gives the
#' per-component table; `plot()` draws the growth around the optimum.
#'
#' @param x,object A `kolv_fit`.
#' @param digits Significant digits to show.
#' @param periods The number of periods to compound the growth over.
#' @param row.names,optional Unused (for the generic).
#' @param components For `plot()`: the one or two components to vary, by
#'   number or name (by default the first one or two); the others stay at
#'   the fit's fractions.
#' @param n Grid points along each axis.
#' @param ... Further arguments to [graphics::plot()] or [graphics::image()]
#'   (for `plot()`), ignored otherwise.
#' @return `summary()`: an object of class `"summary.kolv_fit"` (a list with
#'   `components`, the per-component data frame, and `ghpr`, `growth`,
#'   `compounded`, `periods`, `margin`, `convergence`, `risk`, `method`).
#'   `as.data.frame()`: a data frame with one row per component and the
#'   columns `component`, `fraction`, `lower`, `upper`, `at_bound` (`""`,
#'   `"lower"`, `"upper"` or `"fixed"`), `worst_loss` and `exposure`.
#'   `plot()`: `x`, invisibly.
#' @seealso [optimal_f()], [growth_frontier()].
#' @examples
#' fit <- optimal_f(kolv(strategies), upper = c(trend = 0.5))
#' fit
#' summary(fit)
#' as.data.frame(fit)
#' plot(fit, components = "trend")
#' plot(fit, components = c("trend", "value"))
#' @name kolv_fit
NULL

#' @rdname kolv_fit
#' @export
print.kolv_fit <- function(x, digits = 6, ...) {
  check_fit(x, portfolio = FALSE)
  cat(sprintf("<kolv fit: %s, %d component%s>\n", x$method, length(x$f),
              if (length(x$f) == 1) "" else "s"))
  cat("Optimal fractions:\n")
  print(noquote(stats::setNames(fixed_column(x$f, digits), names(x$f))), right = TRUE)
  cat(sprintf("Geometric mean HPR: %s\n", format(x$ghpr, digits = digits + 4)))
  hit <- bound_note(x)
  if (nzchar(hit)) cat(hit, "\n", sep = "")
  if (!is.null(x$risk))
    cat(risk_note(x$risk, digits), "\n", sep = "")
  if (!is.null(x$convergence) && x$convergence$code != 0)
    cat(sprintf("The search stopped before it converged: %s\n", x$convergence$message))
  invisible(x)
}

#' @rdname kolv_fit
#' @export
coef.kolv_fit <- function(object, ...) object$f

# "On a bound: trend (upper), ..." or "".
bound_note <- function(x) {
  at <- x$at_bound
  if (is.null(at) || !any(at != "")) return("")
  sprintf("On a bound: %s", paste0(names(at)[at != ""], " (", at[at != ""], ")",
                                   collapse = ", "))
}

risk_note <- function(r, digits = 4) {
  above <- r$probability > r$limit
  note <- sprintf(paste0("Risk of a %s%% fall from the %s within %s periods: %s (std. error %s, ",
                         "%s fresh paths; limit %s%s)"),
                  format(100 * r$loss), r$from, format(r$horizon),
                  format(r$probability, digits = digits, scientific = FALSE),
                  format(r$std_error, digits = 2, scientific = FALSE),
                  format(r$n, big.mark = ",", scientific = FALSE), format(r$limit),
                  if (above) sprintf(paste0(", above it by %s: within the tolerance of two ",
                                            "standard errors the fit's search allows"),
                                     format(r$probability - r$limit, digits = 2,
                                            scientific = FALSE))
                  else "")
  if (is.null(r$block)) note else paste0(note, ";\n", block_text(r$block))
}

#' @rdname kolv_fit
#' @export
as.data.frame.kolv_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  p <- check_fit(x)
  comp <- names(x$f)
  w <- as.vector(kolv_worst_loss(p), "double")
  f <- unname(x$f)
  data.frame(component = comp, fraction = f,
             lower = if (is.null(x$lower)) NA_real_ else unname(x$lower),
             upper = if (is.null(x$upper)) NA_real_ else unname(x$upper),
             at_bound = if (is.null(x$at_bound)) "" else unname(x$at_bound),
             worst_loss = w, exposure = f / abs(w), stringsAsFactors = FALSE)
}

#' @rdname kolv_fit
#' @export
summary.kolv_fit <- function(object, periods = 12, ...) {
  check_fit(object, "object", portfolio = FALSE)
  periods <- check_count(periods, "periods")
  tab <- as.data.frame(object)
  rownames(tab) <- tab$component
  tab$component <- NULL
  structure(list(components = tab, ghpr = object$ghpr, growth = object$ghpr - 1,
                 compounded = object$ghpr^periods - 1, periods = periods,
                 margin = object$margin, convergence = object$convergence,
                 risk = object$risk, method = object$method),
            class = "summary.kolv_fit")
}

#' @rdname kolv_fit
#' @export
print.summary.kolv_fit <- function(x, digits = 4, ...) {
  cat(sprintf("kolv fit (%s), %d component%s\n\n", x$method, nrow(x$components),
              if (nrow(x$components) == 1) "" else "s"))
  cat("Fractions, bounds and exposure (f / |worst loss|, the multiple of equity held):\n")
  print(text_columns(x$components, digits, given = c("lower", "upper")), right = TRUE)
  cat(sprintf("\nGrowth per period: %s%% (geometric mean HPR %s); over %d periods: %s%%\n",
              format(100 * x$growth, digits = digits), format(x$ghpr, digits = digits + 4),
              x$periods, format(100 * x$compounded, digits = digits)))
  if (!is.null(x$margin))
    cat(sprintf("Margin used: %s of equity (at most %s)\n",
                format(x$margin$used, digits = digits), format(x$margin$max_margin)))
  if (!is.null(x$risk)) cat(risk_note(x$risk, digits), "\n", sep = "")
  if (!is.null(x$convergence))
    cat(sprintf("Search: %s (%s)\n", if (x$convergence$code == 0) "converged"
                else "stopped before it converged", x$convergence$message))
  invisible(x)
}

#' @rdname kolv_fit
#' @export
plot.kolv_fit <- function(x, components = NULL, n = NULL, ...) {
  p <- check_fit(x)
  comp <- names(x$f)
  nc <- length(comp)
  components <- check_components(components, comp)
  if (is.null(n)) n <- if (length(components) == 1) 201 else 61
  n <- check_count(n, "n", lo = 3, hi = 1001)
  f0 <- unname(x$f)
  lower <- if (is.null(x$lower)) rep(-Inf, nc) else unname(x$lower)
  upper <- if (is.null(x$upper)) rep(Inf, nc) else unname(x$upper)
  opt <- if (!is.null(x$risk)) x$details$scaled$optimum
  axis_range <- function(j) {
    # Around the fit, wide enough to show the growth optimum of a
    # risk-limited fit.
    w <- max(abs(f0[j]), 0.05, if (!is.null(opt)) 1.2 * abs(opt[j] - f0[j]))
    c(max(lower[j], f0[j] - w), min(upper[j], f0[j] + w))
  }
  g_at <- function(fs) {
    f <- f0
    f[components] <- fs
    .Call(C_ghpr, with_fractions(p, f))
  }
  # The margin limit along the shown fractions: per_unit / -worst_loss.
  mcoef <- if (!is.null(x$margin))
    unname(x$margin$per_unit) / -as.vector(kolv_worst_loss(p), "double")
  j1 <- components[1]
  r1 <- axis_range(j1)
  g1 <- seq(r1[1], r1[2], length.out = n)
  if (length(components) == 1) {
    g <- vapply(g1, g_at, numeric(1))
    dots <- list(...)
    if (is.null(dots$main))
      dots$main <- sprintf("Growth around the fit: the fraction of %s", comp[j1])
    do.call(growth_curve, c(list(g1, g, comp[j1], r1[2]), dots))
    graphics::abline(v = c(lower[j1], upper[j1]), lty = 2, col = "grey40")
    if (!is.null(mcoef) && mcoef[j1] > 0)
      graphics::abline(v = f0[j1] + (x$margin$max_margin - x$margin$used) / mcoef[j1],
                       lty = 4, col = "firebrick")
    graphics::points(f0[j1], x$ghpr, pch = 21, bg = "orange", cex = 1.4)
    if (!is.null(opt)) graphics::points(opt[j1], g_at(opt[j1]), pch = 1, cex = 1.4)
  } else {
    j2 <- components[2]
    r2 <- axis_range(j2)
    g2 <- seq(r2[1], r2[2], length.out = n)
    g <- outer(g1, g2, Vectorize(function(a, b) g_at(c(a, b))))
    overlay <- function() {
      graphics::abline(v = c(lower[j1], upper[j1]), h = c(lower[j2], upper[j2]),
                       lty = 2, col = "grey40")
      if (!is.null(mcoef) && any(mcoef[c(j1, j2)] > 0)) {
        # Where the margin used reaches its limit, the other fractions held.
        rest <- x$margin$max_margin - x$margin$used + sum(mcoef[c(j1, j2)] * f0[c(j1, j2)])
        if (mcoef[j2] > 0)
          graphics::lines(g1, (rest - mcoef[j1] * g1) / mcoef[j2], lty = 4, col = "firebrick")
        else graphics::abline(v = rest / mcoef[j1], lty = 4, col = "firebrick")
      }
      graphics::points(f0[j1], f0[j2], pch = 21, bg = "orange", cex = 1.4)
      if (!is.null(opt)) graphics::points(opt[j1], opt[j2], pch = 1, cex = 1.4)
    }
    dots <- list(...)
    if (is.null(dots$main))
      dots$main <- sprintf("Growth around the fit: the fractions of %s and %s",
                           comp[j1], comp[j2])
    do.call(growth_surface, c(list(g1, g, comp[c(j1, j2)], grid2 = g2, overlay = overlay),
                              dots))
  }
  invisible(x)
}

# A portfolio from a portfolio or a fit (its portfolio, at the fit's
# fractions).
as_portfolio <- function(x) {
  if (!inherits(x, "kolv_fit")) return(x)
  check_fit(x, portfolio = FALSE)
  x$portfolio
}
