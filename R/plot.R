#' Plot the geometric mean HPR against the fractions
#'
#' For one component, the geometric mean HPR as a curve over its fraction,
#' with the best point on the grid marked; for two, an image with contours
#' over both fractions (the bold contour is a geometric mean of 1, no
#' growth; blank areas lose everything). Further components are held at
#' their fractions.
#'
#' @param x A `kolv` portfolio.
#' @param components The one or two components to vary, by number or name;
#'   by default the first one or two.
#' @param upper The largest fraction shown (the grid runs from 0).
#' @param n Grid points along each axis.
#' @param ... Further arguments to [graphics::plot()] or [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
#' plot(x, components = 1)
#' plot(x)
#' @export
plot.kolv <- function(x, components = NULL, upper = 1, n = NULL, ...) {
  sz <- check_kolv(x)
  x <- sz$object
  comp <- component_names(x)
  if (is.null(components)) components <- seq_len(min(2, sz$components))
  if (is.character(components)) {
    k <- match(components, comp)
    if (anyNA(k))
      stop_arg("components", sprintf("names no component \"%s\"", components[is.na(k)][1]))
    components <- k
  }
  if (!is.numeric(components) || !length(components) %in% 1:2 ||
      anyNA(components) || any(components < 1 | components > sz$components) ||
      any(components != floor(components)) || anyDuplicated(components))
    stop_arg("components", sprintf(paste0(
      "must be one or two different components, by name or by number from 1 to %d, not %s"),
      sz$components, if (is.numeric(components) && length(components) %in% 1:2)
        paste(vapply(components, number_text, ""), collapse = ", ")
      else describe(components)))
  upper <- check_number(upper, "upper")
  if (upper <= 0) stop_arg("upper", "must be positive")
  if (is.null(n)) n <- if (length(components) == 1) 201 else 61
  n <- check_count(n, "n", lo = 3, hi = 1001)
  f0 <- as.vector(x[[3]], "double")
  grid <- seq(0, upper, length.out = n)
  g_at <- function(fs) {
    f <- f0
    f[components] <- fs
    .Call(C_ghpr, with_fractions(x, f))
  }
  if (length(components) == 1) {
    g <- vapply(grid, g_at, numeric(1))
    k <- which.max(g)
    graphics::plot(grid, g, type = "l", xlab = sprintf("fraction of %s", comp[components]),
                   ylab = "geometric mean HPR", ...)
    graphics::abline(h = 1, lty = 3)
    graphics::points(grid[k], g[k], pch = 19)
    graphics::text(grid[k], g[k], sprintf("f = %s", format(grid[k], digits = 3)),
                   pos = 3, cex = 0.8)
  } else {
    g <- outer(grid, grid, Vectorize(function(a, b) g_at(c(a, b))))
    k <- arrayInd(which.max(g), dim(g))
    # Shown from as far below 1 as the best is above it; ruin (0) is left
    # blank, so that the cliff where equity runs out draws no contours.
    top <- max(g, na.rm = TRUE)
    zlim <- c(min(1, 2 - top), max(1, top))
    shown <- pmax(g, zlim[1])
    shown[g <= 0] <- NA
    graphics::image(grid, grid, shown, zlim = zlim,
                    col = grDevices::hcl.colors(64, "YlGnBu", rev = TRUE),
                    xlab = sprintf("fraction of %s", comp[components[1]]),
                    ylab = sprintf("fraction of %s", comp[components[2]]), ...)
    graphics::contour(grid, grid, shown, levels = pretty(zlim, 8), add = TRUE,
                      col = "grey30")
    graphics::contour(grid, grid, shown, levels = 1, add = TRUE, lwd = 2,
                      drawlabels = FALSE)
    graphics::points(grid[k[1]], grid[k[2]], pch = 19)
  }
  invisible(x)
}
