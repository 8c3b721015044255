#' What a fit of optimal fractions says
#'
#' A `kolv_fit` (from [optimal_f()]) prints its fractions and growth;
#' `summary()` adds, per component, the bounds it sits on and the exposure
#' (the fraction over the size of the worst loss, `f / |worst_loss|`: the
#' multiple of equity held, so 0.68 on a component whose worst period lost
#' 8.4% holds 8.1 times equity), the growth per period and compounded over
#' 12 periods, the margin used, how the search ended and, for a
#' risk-limited fit, its drawdown risk. `as.data.frame()` gives the
#' per-component table; `plot()` draws the growth around the fit.
#'
#' The plot marks the fit itself (an orange point, labelled with its
#' fractions and geometric mean HPR), the bounds, a margin limit and, for a
#' risk-limited fit, the growth optimum it scales down (an open point) and
#' where the drawdown risk reaches its limit (the fit's own question,
#' measured on up to the search's number of paths, with a fixed seed so
#' that plotting does not move the session's random numbers), all named in
#' a key. One component is a curve over its fraction; two, an image over
#' both, as [plot.kolv()] draws them.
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
  if (!is.null(x$shrink)) cat(shrink_line(x$shrink, digits), "\n", sep = "")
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
                 risk = object$risk, method = object$method, shrink = object$shrink),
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
  if (!is.null(x$shrink)) cat(shrink_line(x$shrink, digits), "\n", sep = "")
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
  if (is.null(n)) n <- if (length(components) == 1) 201 else 101
  n <- check_count(n, "n", lo = 3, hi = 1001)
  f0 <- unname(x$f)
  lower <- if (is.null(x$lower)) rep(-Inf, nc) else unname(x$lower)
  upper <- if (is.null(x$upper)) rep(Inf, nc) else unname(x$upper)
  opt <- if (!is.null(x$risk)) x$details$scaled$optimum
  axis_range <- function(j) {
    # Around the fit, wide enough to show the growth optimum of a
    # risk-limited fit, within the bounds; past an upper bound the fit is
    # held at, so that the plot shows what the cap gives up.
    w <- max(abs(f0[j]), 0.05, if (!is.null(opt)) 1.2 * abs(opt[j] - f0[j]))
    hi <- if (isTRUE(f0[j] >= upper[j])) f0[j] + w / 2 else min(upper[j], f0[j] + w)
    c(max(lower[j], f0[j] - w), hi)
  }
  g_at <- function(fs) {
    f <- f0
    f[components] <- fs
    .Call(C_ghpr, engine_copy(p, f))
  }
  # The margin limit along the shown fractions: per_unit / -worst_loss.
  mcoef <- if (!is.null(x$margin)) margin_per_unit(x$margin$per_unit, kolv_worst_loss(p))
  j1 <- components[1]
  r1 <- axis_range(j1)
  g1 <- seq(r1[1], r1[2], length.out = n)
  fit_text <- fit_label(f0[components], x$ghpr)
  # What the key names: the lines and markers this plot draws.
  key <- list(legend = "fit", pch = 21, pt.bg = "orange", lty = NA, col = "black")
  add_key <- function(legend, pch = NA, lty = NA, col = "black", pt.bg = NA) {
    key$legend <<- c(key$legend, legend)
    key$pch <<- c(key$pch, pch)
    key$lty <<- c(key$lty, lty)
    key$col <<- c(key$col, col)
    key$pt.bg <<- c(key$pt.bg, pt.bg)
  }
  if (!is.null(opt)) add_key("growth optimum", pch = 21, pt.bg = "white")
  # What the key and the labels keep clear of: the points drawn (user
  # coordinates, radii in inches) and the boxes of words (inches).
  clear <- list(x = numeric(0), y = numeric(0), r = numeric(0), boxes = list())
  keep_clear <- function(x = numeric(0), y = numeric(0), r = marker_radius(1.4),
                         box = NULL) {
    clear$x <<- c(clear$x, x)
    clear$y <<- c(clear$y, y)
    clear$r <<- c(clear$r, rep_len(r, length(x)))
    if (!is.null(box)) clear$boxes[[length(clear$boxes) + 1]] <<- box
  }
  # The fit's marker and label, and the growth optimum's marker, at (fx, fy)
  # and (ox, oy) in the plot's coordinates.
  mark_fit <- function(fx, fy, ox = NULL, oy = NULL) {
    if (!is.null(ox)) {
      graphics::points(ox, oy, pch = 21, bg = "white", cex = 1.4)
      keep_clear(ox, oy)
    }
    graphics::points(fx, fy, pch = 21, bg = "orange", cex = 1.4)
    box <- words_label(fx, fy, fit_text, avoid_x = clear$x, avoid_y = clear$y,
                       avoid_r = clear$r, taken = clear$boxes, cex = 0.85)
    keep_clear(fx, fy, box = box)
  }
  # The key in the corner farthest from the fit that stays clear.
  fit_key <- function(fx, fy) {
    if (length(key$legend) < 2) return(invisible(NULL))
    u <- graphics::par("usr")
    px <- (fx - u[1]) / (u[2] - u[1])
    py <- (fy - u[3]) / (u[4] - u[3])
    corners <- data.frame(name = c("topleft", "topright", "bottomleft", "bottomright"),
                          x = c(0, 1, 0, 1), y = c(1, 1, 0, 0))
    where <- corners$name[order(-((corners$x - px)^2 + (corners$y - py)^2))]
    words_legend(where, legend = key$legend, pch = key$pch, lty = key$lty, col = key$col,
                 pt.bg = key$pt.bg, bg = grDevices::adjustcolor("white", 0.85),
                 box.col = "grey60", inset = 0.02, cex = 0.75, x = clear$x, y = clear$y,
                 r = clear$r, taken = clear$boxes)
  }
  if (length(components) == 1) {
    g <- vapply(g1, g_at, numeric(1))
    dots <- list(...)
    if (is.null(dots$main))
      dots$main <- sprintf("Growth around the fit: the fraction of %s", comp[j1])
    overlay <- function() {
      if (any(is.finite(c(lower[j1], upper[j1])))) {
        graphics::abline(v = c(lower[j1], upper[j1]), lty = 2, col = "grey40")
        add_key("bounds", lty = 2, col = "grey40")
      }
      if (!is.null(mcoef) && mcoef[j1] > 0) {
        graphics::abline(v = f0[j1] + (x$margin$max_margin - x$margin$used) / mcoef[j1],
                         lty = 4, col = "firebrick")
        add_key("margin limit", lty = 4, col = "firebrick")
      }
      if (!is.null(x$risk)) {
        at <- risk_limit_1d(x, j1, g1)
        if (length(at)) {
          graphics::abline(v = at, lty = 3, lwd = 2, col = "purple")
          add_key(risk_limit_text(x$risk), lty = 3, col = "purple")
        }
      }
      # The curve itself, for the key to keep off where it can.
      keep_clear(g1, g, r = 0.02)
      if (!is.null(opt)) mark_fit(f0[j1], x$ghpr, opt[j1], g_at(opt[j1]))
      else mark_fit(f0[j1], x$ghpr)
    }
    drawn <- do.call(growth_curve, c(list(g1, g, comp[j1], r1[2]), dots,
                                     list(best = FALSE, overlay = overlay,
                                          extend_ylim = c(x$ghpr, 1 + 1.25 * (x$ghpr - 1)))))
    if (!is.null(drawn$key)) keep_clear(box = drawn$key)
    fit_key(f0[j1], x$ghpr)
  } else {
    j2 <- components[2]
    r2 <- axis_range(j2)
    g2 <- seq(r2[1], r2[2], length.out = n)
    g <- outer(g1, g2, Vectorize(function(a, b) g_at(c(a, b))))
    overlay <- function() {
      if (any(is.finite(c(lower[j1], upper[j1], lower[j2], upper[j2])))) {
        graphics::abline(v = c(lower[j1], upper[j1]), h = c(lower[j2], upper[j2]),
                         lty = 2, col = "grey40")
        add_key("bounds", lty = 2, col = "grey40")
      }
      if (!is.null(mcoef) && any(mcoef[c(j1, j2)] > 0)) {
        # Where the margin used reaches its limit, the other fractions held.
        rest <- x$margin$max_margin - x$margin$used + sum(mcoef[c(j1, j2)] * f0[c(j1, j2)])
        if (mcoef[j2] > 0)
          graphics::lines(g1, (rest - mcoef[j1] * g1) / mcoef[j2], lty = 4, col = "firebrick")
        else graphics::abline(v = rest / mcoef[j1], lty = 4, col = "firebrick")
        add_key("margin limit", lty = 4, col = "firebrick")
      }
      if (!is.null(x$risk) && risk_limit_2d(x, c(j1, j2), r1, r2))
        add_key(risk_limit_text(x$risk), lty = 3, col = "purple")
      if (!is.null(opt)) mark_fit(f0[j1], f0[j2], opt[j1], opt[j2])
      else mark_fit(f0[j1], f0[j2])
    }
    dots <- list(...)
    if (is.null(dots$main))
      dots$main <- sprintf("Growth around the fit: the fractions of %s and %s",
                           comp[j1], comp[j2])
    do.call(growth_surface, c(list(g1, g, comp[c(j1, j2)], grid2 = g2, overlay = overlay,
                                   best = FALSE, after = function() fit_key(f0[j1], f0[j2]),
                                   edge = ruin_edge(p, f0, c(j1, j2), g1, g2)),
                              dots))
  }
  invisible(x)
}

# "fit f = 0.1, 0.0854: 1.0203".
fit_label <- function(f, g)
  sprintf("fit f = %s: %s", paste(vapply(f, format, "", digits = 3), collapse = ", "),
          format(g, digits = 5))

# A portfolio from a portfolio or a fit (its portfolio, at the fit's
# fractions).
as_portfolio <- function(x) {
  if (!inherits(x, "kolv_fit")) return(x)
  check_fit(x, portfolio = FALSE)
  x$portfolio
}
