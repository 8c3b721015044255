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
#' are held at their fractions. The default grid of 101 by 101 points draws
#' in a fraction of a second for a table of some hundred rows; its time
#' grows with `n^2`. The colours are shaded smoothly between the grid's
#' points.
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
  if (is.null(n)) n <- if (length(components) == 1) 201 else 101
  n <- check_count(n, "n", lo = 3, hi = 1001)
  f0 <- as.vector(kolv_fraction(x), "double")
  grid <- seq(0, upper, length.out = n)
  g_at <- function(fs) {
    f <- f0
    f[components] <- fs
    .Call(C_ghpr, engine_copy(x, f))
  }
  if (length(components) == 1) {
    g <- vapply(grid, g_at, numeric(1))
    growth_curve(grid, g, comp[components], upper, ...)
  } else {
    g <- outer(grid, grid, Vectorize(function(a, b) g_at(c(a, b))))
    growth_surface(grid, g, comp[components], ...,
                   edge = ruin_edge(x, f0, components, grid, grid))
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
  sprintf("best f = %s: %s", paste(vapply(f, format, "", digits = 3), collapse = ", "),
          format(g, digits = 5))

# One component: the curve over the grid, the y axis around the part that
# grows, the stretches that shrink (below 1) shaded, and the best point
# labelled inside the frame (unless `best` is FALSE); `overlay()`, when
# given, draws more in the plot's coordinates before the key of the shaded
# stretches. Returns, invisibly, list(key = the box of that key in inches,
# or NULL).
growth_curve <- function(grid, g, name, upper, main = NULL, xlab = NULL,
                         ylab = "geometric mean HPR", ylim = NULL, ..., best = TRUE,
                         overlay = NULL, extend_ylim = NULL) {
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
    if (length(extend_ylim)) ylim <- range(ylim, extend_ylim[is.finite(extend_ylim)])
  }
  if (is.null(main)) main <- sprintf("Geometric mean HPR over the fraction of %s", name)
  if (is.null(xlab)) xlab <- sprintf("fraction of %s", name)
  graphics::plot(grid, g, type = "n", ylim = ylim, main = "", xlab = "", ylab = "", ...)
  words_titles(main, xlab, ylab)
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
  if (!is.null(overlay)) overlay()
  clear <- list()
  if (best && isTRUE(top > 1)) {
    graphics::points(grid[k], top, pch = 19)
    clear <- list(words_label(grid[k], top, best_label(grid[k], top), avoid_x = grid,
                              avoid_y = g, avoid_r = 0.02, cex = 0.85,
                              own = marker_radius()))
  }
  key <- NULL
  if (any(flat))
    key <- words_legend(c("bottomleft", "bottomright", "topleft", "topright"),
                        legend = "no growth (below 1)", fill = no_growth_colour,
                        border = NA, bty = "n", inset = 0.02, cex = 0.85,
                        x = c(grid, if (best && isTRUE(top > 1)) grid[k]),
                        y = c(g, if (best && isTRUE(top > 1)) top),
                        r = c(rep(0.02, length(grid)), marker_radius()), taken = clear)
  invisible(list(key = key))
}

# The centres of the m cells that split each of the n cells of a grid, in
# units of the grid's step from its first point (so from -0.5 to n - 0.5).
fine_steps <- function(n, m) -0.5 + (seq_len(n * m) - 0.5) / m

# The smallest holding-period return of any outcome row, before the floor
# at 0, over the grid of fractions `grid` by `grid2` of the two components
# `js` (the others at `f0`): a plane per row, so its zero (the edge of
# ruin) interpolates between grid points without steps. NULL when the
# leverage multiplier is on, where the returns are not planes.
ruin_edge <- function(x, f0, js, grid, grid2) {
  adj <- as.vector(kolv_adjust(x), "double")
  if (!isTRUE(adj[1] == 0 && adj[2] == 0)) return(NULL)
  o <- kolv_outcomes(x)
  per <- sweep(o, 2, -as.vector(kolv_worst_loss(x), "double"), "/")
  rest <- 1 + per[, -js, drop = FALSE] %*% f0[-js]
  out <- matrix(Inf, length(grid), length(grid2))
  for (i in seq_len(nrow(o)))
    out <- pmin(out, outer(rest[i] + per[i, js[1]] * grid, per[i, js[2]] * grid2, "+"))
  out
}

# Values of the matrix `z` over a grid of `m` times as many steps along
# each axis, by bilinear interpolation between the grid's points.
refine_grid <- function(z, m) {
  interp <- function(n) {
    u <- pmin(pmax(fine_steps(n, m), 0), n - 1)
    i <- pmin(floor(u), n - 2)
    t <- u - i
    a <- matrix(0, length(u), n)
    a[cbind(seq_along(u), i + 1)] <- 1 - t
    a[cbind(seq_along(u), i + 2)] <- t
    a
  }
  interp(nrow(z)) %*% z %*% t(interp(ncol(z)))
}

# Two components: the growth region in colour with a key, contours labelled
# in black, the region without growth and the region of ruin (a geometric
# mean of 0: some outcome loses everything) in named colours in the key,
# and the best point on the grid (unless `best` is FALSE); `grid2` is the
# second component's grid, and `overlay()`, when given, draws more in the
# plot's own coordinates; `after()`, when given, runs last, in the same
# coordinates. The colours are drawn on a grid of some 480 cells a side
# (finer than the computed one), by bilinear interpolation of the geometric
# mean and of `edge` (the smallest return of any row, from ruin_edge(); or,
# without it, of the ruin region), so that they shade smoothly.
growth_surface <- function(grid, g, names, main = NULL, xlab = NULL, ylab = NULL, ...,
                           grid2 = grid, overlay = NULL, best = TRUE, after = NULL,
                           edge = NULL) {
  if (is.null(main))
    main <- sprintf("Geometric mean HPR over the fractions of %s and %s", names[1], names[2])
  if (is.null(xlab)) xlab <- sprintf("fraction of %s", names[1])
  if (is.null(ylab)) ylab <- sprintf("fraction of %s", names[2])
  ok <- is.finite(g)
  top <- max(g[ok], 1)
  grows <- ok & g > 1
  ruin <- !ok | g <= 0
  cols <- growth_colours()
  zlim <- c(1, if (top > 1) top else 1 + 1e-9)
  key_at <- pretty(zlim, 5)
  key_at <- key_at[key_at >= 1 & key_at <= top]
  key_cex <- 0.75
  key_words <- c("growth", "no growth", "(1 or below)", "ruin (0)",
                 if (top > 1) format(key_at))
  # Room on the right for the key: a gap, the bar, and its widest word.
  line <- graphics::par("csi")
  widest <- max(graphics::strwidth(key_words, units = "inches", cex = key_cex))
  key_lines <- (0.5 + 1 + 0.3) + widest / line + 0.6
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, key_lines)))
  on.exit(graphics::par(old))
  graphics::image(grid, grid2, matrix(0, length(grid), length(grid2)),
                  col = "white", zlim = c(0, 1), main = "", xlab = "", ylab = "", ...)
  words_titles(main, xlab, ylab)
  # The fill, on a finer grid where the device draws rasters.
  raster <- identical(grDevices::dev.capabilities("rasterImage")$rasterImage, "yes")
  m <- if (raster) max(1, ceiling(480 / max(length(grid), length(grid2)))) else 1
  gz <- ifelse(ok, pmax(g, 0), 0)
  if (m > 1) {
    fine_g <- refine_grid(gz, m)
    fine_ruin <- if (!is.null(edge) && all(dim(edge) == dim(g)))
      refine_grid(edge, m) <= 0 else refine_grid(ruin + 0, m) > 0.5
    fx <- grid[1] + (grid[2] - grid[1]) * fine_steps(length(grid), m)
    fy <- grid2[1] + (grid2[2] - grid2[1]) * fine_steps(length(grid2), m)
  } else {
    fine_g <- gz
    fine_ruin <- ruin
    fx <- grid
    fy <- grid2
  }
  k <- length(cols)
  level <- pmin(k, pmax(1, ceiling((fine_g - 1) / (zlim[2] - 1) * k)))
  code <- ifelse(fine_ruin, 2, ifelse(fine_g > 1, 2 + level, 1))
  graphics::image(fx, fy, code, col = c(no_growth_colour, ruin_colour, cols),
                  breaks = seq(0.5, k + 2.5), add = TRUE, useRaster = m > 1)
  if (top > 1) {
    levels <- pretty(zlim, 6)
    levels <- levels[levels > 1 & levels < top]
    if (length(levels))
      graphics::contour(grid, grid2, ifelse(ok, g, NA), levels = levels, add = TRUE,
                        col = "grey15", labcex = 0.8, method = "edge")
    graphics::contour(grid, grid2, ifelse(ok, g, NA), levels = 1, add = TRUE, lwd = 2,
                      drawlabels = FALSE)
  }
  if (!is.null(overlay)) overlay()
  if (best && top > 1) {
    kb <- arrayInd(which.max(ifelse(ok, g, -Inf)), dim(g))
    graphics::points(grid[kb[1]], grid2[kb[2]], pch = 19)
    words_label(grid[kb[1]], grid2[kb[2]], best_label(c(grid[kb[1]], grid2[kb[2]]), g[kb]),
                cex = 0.8, own = marker_radius())
  }
  graphics::box()
  growth_key(cols, zlim, key_at, top, key_cex)
  if (!is.null(after)) after()
}

# The key beside a growth surface, laid out in inches from the plot
# region's right edge: the word "growth" over the colour scale, then the
# swatches of the two named regions, each word inside the figure.
growth_key <- function(cols, zlim, at, top, cex) {
  plt <- words_region("plot")
  line <- graphics::par("csi")
  lh <- graphics::strheight("M", units = "inches", cex = cex)
  x0 <- plt[2] + 0.5 * line
  x1 <- x0 + line
  ux <- function(v) graphics::grconvertX(v, "inches", "user")
  uy <- function(v) graphics::grconvertY(v, "inches", "user")
  sw <- 1.6 * lh                          # the height of a swatch
  ruin_y <- plt[3] + c(0, sw)
  none_y <- ruin_y + 2.4 * lh + sw
  bar <- c(none_y[2] + 2 * lh, plt[4] - 2 * lh)
  words_text(ux(x0), uy(plt[4] - 0.6 * lh), "growth", adj = c(0, 0.5), cex = cex,
             within = "figure")
  if (top > 1 && bar[2] > bar[1]) {
    yy <- seq(bar[1], bar[2], length.out = length(cols) + 1)
    graphics::rect(ux(x0), uy(yy[-length(yy)]), ux(x1), uy(yy[-1]), col = cols,
                   border = NA, xpd = NA)
    graphics::rect(ux(x0), uy(bar[1]), ux(x1), uy(bar[2]), border = "grey30", xpd = NA)
    words_text(ux(x1 + 0.2 * line), uy(bar[1] + (at - 1) / (top - 1) * (bar[2] - bar[1])),
               format(at), adj = c(0, 0.5), cex = cex, within = "figure")
  }
  for (s in list(list(y = none_y, col = no_growth_colour, label = "no growth\n(1 or below)"),
                 list(y = ruin_y, col = ruin_colour, label = "ruin (0)"))) {
    graphics::rect(ux(x0), uy(s$y[1]), ux(x1), uy(s$y[2]), col = s$col, border = "grey30",
                   xpd = NA)
    words_text(ux(x1 + 0.2 * line), uy(mean(s$y)), s$label, adj = c(0, 0.5), cex = cex,
               within = "figure")
  }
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
