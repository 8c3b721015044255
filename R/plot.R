#' Plot the geometric mean HPR against the fractions
#'
#' For one component, the geometric mean HPR as a curve over its fraction,
#' the y axis around the part of the curve that grows, the stretches that
#' shrink (a geometric mean below 1) shaded, and the best point on the grid
#' labelled. For two, an image over both fractions: the region
#' that grows in colour, with a colour key and labelled contours (the bold
#' contour is a geometric mean of 1), the region without growth in light
#' grey and the region of ruin (a geometric mean of 0: some outcome loses
#' everything) in darker grey, both named in the key. Further components
#' are held at their fractions. The default grid of 61 by 61 points draws
#' in a fraction of a second; its time grows with `n^2`.
#'
#' @param x A `kolv` portfolio.
#' @param components The one or two components to vary, by number or name;
#'   by default the first one or two.
#' @param upper The largest fraction shown (the grid runs from 0).
#' @param n Grid points along each axis.
#' @param ... Further arguments to [graphics::plot()] or [graphics::image()],
#'   such as `main`, `xlab` or `ylab` (and `ylim` for one component).
#' @return `x`, invisibly.
#' @examples
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
#' plot(x, components = 1)
#' plot(x)
#' @export
plot.kolv <- function(x, components = NULL, upper = 1, n = NULL, ...) {
  x <- check_kolv(x)$object
  comp <- component_names(x)
  components <- check_components(components, comp)
  upper <- check_number(upper, "upper")
  if (upper <= 0) stop_arg("upper", "must be positive")
  if (is.null(n)) n <- if (length(components) == 1) 201 else 61
  n <- check_count(n, "n", lo = 3, hi = 1001)
  f0 <- as.vector(kolv_fraction(x), "double")
  grid <- seq(0, upper, length.out = n)
  g_at <- function(fs) {
    f <- f0
    f[components] <- fs
    .Call(C_ghpr, with_fractions(x, f))
  }
  if (length(components) == 1) {
    g <- vapply(grid, g_at, numeric(1))
    growth_curve(grid, g, comp[components], upper, ...)
  } else {
    g <- outer(grid, grid, Vectorize(function(a, b) g_at(c(a, b))))
    growth_surface(grid, g, comp[components], ...)
  }
  invisible(x)
}

# Colours of the plots of the geometric mean: the growth scale (light to
# mid blue, so that black labels stay readable), no growth, ruin.
growth_colours <- function(k = 64) grDevices::hcl.colors(round(k / 0.7), "YlGnBu", rev = TRUE)[seq_len(k)]
no_growth_colour <- "grey85"
ruin_colour <- "grey55"

# "best f = 0.475: 1.0403".
best_label <- function(f, g)
  sprintf("best f = %s: %s", paste(format(f, digits = 3), collapse = ", "),
          format(g, digits = 5))

# One component: the curve over the grid, the y axis around the part that
# grows, the stretches that shrink (below 1) shaded, the best point labelled
# inside the frame.
growth_curve <- function(grid, g, name, upper, main = NULL, xlab = NULL,
                         ylab = "geometric mean HPR", ylim = NULL, ...) {
  ok <- is.finite(g)
  k <- which.max(replace(g, !ok, -Inf))
  top <- g[k]
  if (is.null(ylim)) {
    ylim <- if (isTRUE(top > 1)) {
      d <- top - 1
      c(1 - 0.35 * d, top + 0.3 * d)
    } else {
      r <- range(g[ok & g > 0], 1)
      r + c(-0.05, 0.1) * max(diff(r), 1e-3)
    }
  }
  if (is.null(main)) main <- sprintf("Geometric mean HPR over the fraction of %s", name)
  if (is.null(xlab)) xlab <- sprintf("fraction of %s", name)
  graphics::plot(grid, g, type = "n", ylim = ylim, main = main, xlab = xlab, ylab = ylab, ...)
  usr <- graphics::par("usr")
  flat <- !ok | g < 1
  if (any(flat)) {
    step <- grid[2] - grid[1]
    runs <- rle(flat)
    ends <- cumsum(runs$lengths)
    starts <- ends - runs$lengths + 1
    for (r in which(runs$values))
      graphics::rect(grid[starts[r]] - step / 2, usr[3], grid[ends[r]] + step / 2, usr[4],
                     col = no_growth_colour, border = NA)
  }
  graphics::abline(h = 1, lty = 3)
  graphics::lines(grid, g, lwd = 2)
  graphics::box()
  if (isTRUE(top > 1)) {
    graphics::points(grid[k], top, pch = 19)
    at <- (grid[k] - grid[1]) / (upper - grid[1])
    hadj <- if (at > 0.8) 1 else if (at < 0.2) 0 else 0.5
    graphics::text(grid[k], top, best_label(grid[k], top), adj = c(hadj, -0.9), cex = 0.85)
  }
  if (any(flat))
    graphics::legend("bottomleft", legend = "no growth (below 1)", fill = no_growth_colour,
                     border = NA, bty = "n", inset = 0.02, cex = 0.85)
}

# Two components: the growth region in colour with a key, contours labelled
# in black, the region without growth and the region of ruin (a geometric
# mean of 0: some outcome loses everything) in named colours in a legend,
# and the best point on the grid; `grid2` is the second component's grid,
# and `overlay()`, when given, draws more in the plot's own coordinates.
growth_surface <- function(grid, g, names, main = NULL, xlab = NULL, ylab = NULL, ...,
                           grid2 = grid, overlay = NULL) {
  if (is.null(main))
    main <- sprintf("Geometric mean HPR over the fractions of %s and %s", names[1], names[2])
  if (is.null(xlab)) xlab <- sprintf("fraction of %s", names[1])
  if (is.null(ylab)) ylab <- sprintf("fraction of %s", names[2])
  ok <- is.finite(g)
  top <- max(g[ok], 1)
  grows <- ok & g > 1
  ruin <- !ok | g <= 0
  # room on the right for the key
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 8.5)))
  on.exit(graphics::par(old))
  cols <- growth_colours()
  zlim <- c(1, if (top > 1) top else 1 + 1e-9)
  graphics::image(grid, grid2, ifelse(ruin, 1, 0), col = c(no_growth_colour, ruin_colour),
                  zlim = c(0, 1), main = main, xlab = xlab, ylab = ylab, ...)
  if (any(grows))
    graphics::image(grid, grid2, ifelse(grows, g, NA), zlim = zlim, col = cols, add = TRUE)
  if (top > 1) {
    levels <- pretty(zlim, 6)
    levels <- levels[levels > 1 & levels < top]
    if (length(levels))
      graphics::contour(grid, grid2, ifelse(ok, g, NA), levels = levels, add = TRUE,
                        col = "grey15", labcex = 0.8, method = "edge")
    graphics::contour(grid, grid2, ifelse(ok, g, NA), levels = 1, add = TRUE, lwd = 2,
                      drawlabels = FALSE)
    k <- arrayInd(which.max(ifelse(ok, g, -Inf)), dim(g))
    graphics::points(grid[k[1]], grid2[k[2]], pch = 19)
    # The label inside the frame, on the side of the point away from its edges.
    at <- c((grid[k[1]] - grid[1]) / (max(grid) - grid[1]),
            (grid2[k[2]] - grid2[1]) / (max(grid2) - grid2[1]))
    graphics::text(grid[k[1]], grid2[k[2]], best_label(c(grid[k[1]], grid2[k[2]]), g[k]),
                   adj = c(if (at[1] > 0.75) 1.05 else if (at[1] < 0.25) -0.05 else 0.5,
                           if (at[2] > 0.8) 1.8 else -0.8), cex = 0.8)
  }
  if (!is.null(overlay)) overlay()
  graphics::box()
  # The key beside the plot: the colour scale over the growth region, then
  # the two named regions.
  usr <- graphics::par("usr")
  dx <- usr[2] - usr[1]
  dy <- usr[4] - usr[3]
  x0 <- usr[2] + 0.05 * dx
  x1 <- x0 + 0.05 * dx
  y0 <- usr[3] + 0.35 * dy
  y1 <- usr[4]
  if (top > 1) {
    yy <- seq(y0, y1, length.out = length(cols) + 1)
    graphics::rect(x0, yy[-length(yy)], x1, yy[-1], col = cols, border = NA, xpd = NA)
    graphics::rect(x0, y0, x1, y1, border = "grey30", xpd = NA)
    at <- pretty(zlim, 5)
    at <- at[at >= 1 & at <= top]
    graphics::text(x1, y0 + (at - 1) / (top - 1) * (y1 - y0), format(at), pos = 4,
                   cex = 0.75, xpd = NA)
  }
  graphics::text(x0, y1 + 0.04 * dy, "growth", adj = 0, cex = 0.8, xpd = NA)
  sw <- c(usr[3] + 0.2 * dy, usr[3] + 0.05 * dy)
  graphics::rect(x0, sw - 0.04 * dy, x1, sw + 0.04 * dy,
                 col = c(no_growth_colour, ruin_colour), border = "grey30", xpd = NA)
  graphics::text(x1, sw, c("no growth\n(1 or below)", "ruin (0)"), pos = 4, cex = 0.75, xpd = NA)
}

# The one or two components a plot varies, as numbers, from `components`
# (names or whole numbers; NULL for the first two) among the names `comp`.
check_components <- function(components, comp) {
  nc <- length(comp)
  if (is.null(components)) return(seq_len(min(2, nc)))
  if (is.character(components)) {
    k <- match(components, comp)
    if (anyNA(k))
      stop_arg("components", sprintf("names no component \"%s\"", components[is.na(k)][1]))
    components <- k
  }
  if (!is.numeric(components) || !length(components) %in% 1:2 ||
      anyNA(components) || any(components < 1 | components > nc) ||
      any(components != floor(components)) || anyDuplicated(components))
    stop_arg("components", sprintf(paste0(
      "must be one or two different components, by name or by number from 1 to %d, not %s"),
      nc, if (is.numeric(components) && length(components) %in% 1:2)
        paste(vapply(components, number_text, ""), collapse = ", ")
      else describe(components)))
  components
}
