# Words on base-graphics plots that stay inside the frame.
#
# Every title, axis label, key label and point label of the package's plots
# is drawn by one of the words_*() helpers below. Each one measures its text
# with strwidth() and strheight() in inches on the open device, wraps or
# shrinks it to fit the region it belongs to (the plot region, the figure
# region or the device), moves it inside that region when it would stick
# out, draws it, and returns its box: c(left, right, bottom, top) in inches
# from the device's lower left corner.

# The box of a region in inches: "plot", "figure" or "device".
words_region <- function(within = "plot") {
  from <- switch(within, plot = "npc", figure = "nfc", device = "ndc",
                 stop("unknown region ", within))
  c(graphics::grconvertX(0:1, from, "inches"), graphics::grconvertY(0:1, from, "inches"))
}

# Width and height in inches of a (possibly multi-line) string.
words_size <- function(s, cex, font) {
  c(graphics::strwidth(s, units = "inches", cex = cex, font = font),
    graphics::strheight(s, units = "inches", cex = cex, font = font))
}

# `s` broken at spaces into k lines of about equal width: the split, among
# all splits into k lines, whose widest line is narrowest.
words_wrap <- function(s, k, cex = 1, font = 1) {
  w <- strsplit(s, " ", fixed = TRUE)[[1]]
  w <- w[nzchar(w)]
  n <- length(w)
  if (k <= 1 || n <= 1) return(s)
  k <- min(k, n)
  line_width <- function(i, j) words_size(paste(w[i:j], collapse = " "), cex, font)[1]
  best <- NULL
  best_w <- Inf
  # Splits as the first word of each line after the first.
  splits <- utils::combn(2:n, k - 1, simplify = FALSE)
  for (cut in splits) {
    starts <- c(1, cut)
    ends <- c(cut - 1, n)
    widest <- max(mapply(line_width, starts, ends))
    if (widest < best_w) {
      best_w <- widest
      best <- vapply(seq_along(starts), function(i)
        paste(w[starts[i]:ends[i]], collapse = " "), "")
    }
  }
  paste(best, collapse = "\n")
}

# `s` as lines and a size that fit in `width` by `height` inches: the fewest
# lines (up to `max_lines`) that fit at `cex`, else the one that needs the
# least shrinking, shrunk. Returns list(text, cex).
words_fit <- function(s, width, height, cex = 1, font = 1, max_lines = 2) {
  s <- gsub("[[:space:]]+", " ", trimws(paste(s, collapse = " ")))
  best <- NULL
  for (k in seq_len(max_lines)) {
    t <- words_wrap(s, k, cex, font)
    size <- words_size(t, cex, font)
    scale <- min(1, width / size[1], height / size[2])
    if (scale >= 1) return(list(text = t, cex = cex))
    if (is.null(best) || scale > best$scale) best <- list(text = t, scale = scale)
    if (!grepl(" ", s, fixed = TRUE)) break
  }
  list(text = best$text, cex = cex * best$scale * 0.98)
}

# Draws `label` with its centre at (cx, cy) inches, rotated by srt (0 or
# 90), and returns its box.
words_draw <- function(label, cx, cy, cex, font, col = "black", srt = 0) {
  graphics::text(graphics::grconvertX(cx, "inches", "user"),
                 graphics::grconvertY(cy, "inches", "user"), label, cex = cex,
                 font = font, col = col, srt = srt, xpd = NA)
  size <- words_size(label, cex, font)
  if (srt == 90) size <- rev(size)
  c(cx - size[1] / 2, cx + size[1] / 2, cy - size[2] / 2, cy + size[2] / 2)
}

# The centre that keeps a box of `size` inches near `centre` and inside
# `region` (c(left, right, bottom, top)).
words_inside <- function(centre, size, region) {
  half <- size / 2
  c(min(max(centre[1], region[1] + half[1]), region[2] - half[1]),
    min(max(centre[2], region[3] + half[2]), region[4] - half[2]))
}

# The title above the plot region, centred over it but inside the figure,
# wrapped to two lines or shrunk when it is wider than the figure.
words_title <- function(main, cex = graphics::par("cex.main"),
                        font = graphics::par("font.main")) {
  if (is.null(main) || !length(main) || !any(nzchar(main))) return(invisible(NULL))
  fig <- words_region("figure")
  plt <- words_region("plot")
  pad <- 0.05
  room <- c(fig[2] - fig[1] - 2 * pad, fig[4] - plt[4] - 2 * pad)
  f <- words_fit(main, room[1], room[2], cex, font)
  size <- words_size(f$text, f$cex, font)
  region <- c(fig[1], fig[2], plt[4], fig[4])
  centre <- words_inside(c(mean(plt[1:2]), (plt[4] + fig[4]) / 2), size + 2 * pad,
                         region)
  words_draw(f$text, centre[1], centre[2], f$cex, font)
}

# An axis title in the margin of `side` (1 below, 2 on the left), at the
# usual distance from the plot, centred on the plot region but inside the
# figure, shrunk (or wrapped) when longer than the figure's side.
words_axis_title <- function(label, side,
                             cex = graphics::par("cex.lab"),
                             font = graphics::par("font.lab")) {
  if (is.null(label) || !length(label) || !any(nzchar(label))) return(invisible(NULL))
  fig <- words_region("figure")
  plt <- words_region("plot")
  line <- graphics::par("csi") * graphics::par("mex")  # a margin line, in inches
  at <- (graphics::par("mgp")[1] + 0.5) * line
  pad <- 0.03
  if (side == 1) {
    region <- c(fig[1], fig[2], fig[3], plt[3])
    f <- words_fit(label, fig[2] - fig[1] - 2 * pad, plt[3] - fig[3] - 2 * pad, cex, font)
    size <- words_size(f$text, f$cex, font)
    centre <- words_inside(c(mean(plt[1:2]), plt[3] - at), size + 2 * pad, region)
    words_draw(f$text, centre[1], centre[2], f$cex, font)
  } else {
    region <- c(fig[1], plt[1], fig[3], fig[4])
    f <- words_fit(label, fig[4] - fig[3] - 2 * pad, plt[1] - fig[1] - 2 * pad, cex, font)
    size <- rev(words_size(f$text, f$cex, font))
    centre <- words_inside(c(plt[1] - at, mean(plt[3:4])), size + 2 * pad, region)
    words_draw(f$text, centre[1], centre[2], f$cex, font, srt = 90)
  }
}

# The title and both axis titles of a plot.
words_titles <- function(main, xlab, ylab) {
  words_title(main)
  words_axis_title(xlab, 1)
  words_axis_title(ylab, 2)
}

# Text at (x, y) in user coordinates with text()'s `adj`, inside `within`
# ("plot", "figure" or "device"): moved in when it would stick out, shrunk
# when it is larger than the region. Returns the boxes.
words_text <- function(x, y, label, adj = c(0.5, 0.5), cex = 1, font = 1, col = "black",
                       within = "plot") {
  region <- words_region(within)
  adj <- rep_len(adj, 2)
  x <- rep_len(x, length(label))
  y <- rep_len(y, length(label))
  boxes <- list()
  for (i in seq_along(label)) {
    xi <- graphics::grconvertX(x[i], "user", "inches")
    yi <- graphics::grconvertY(y[i], "user", "inches")
    size <- words_size(label[i], cex, font)
    scale <- min(1, (region[2] - region[1]) / size[1], (region[4] - region[3]) / size[2])
    ci <- cex * scale
    size <- size * scale
    centre <- words_inside(c(xi + (0.5 - adj[1]) * size[1], yi + (0.5 - adj[2]) * size[2]),
                           size, region)
    boxes[[i]] <- words_draw(label[i], centre[1], centre[2], ci, font, col)
  }
  invisible(boxes)
}

# The radius in inches of a circle marker drawn with `cex`.
marker_radius <- function(cex = 1)
  0.375 * cex * graphics::par("cex") * graphics::par("ps") / 72

# How many of the points (px, py) with radii pr (inches) and of the boxes
# `taken` the box `box` (inches) touches.
words_clashes <- function(box, px, py, pr, taken) {
  hit <- sum(px > box[1] - pr & px < box[2] + pr & py > box[3] - pr & py < box[4] + pr)
  for (t in taken)
    hit <- hit + (box[1] < t[2] && box[2] > t[1] && box[3] < t[4] && box[4] > t[3])
  hit
}

# The points to avoid, in inches, from user coordinates and radii in inches
# (recycled).
words_points <- function(x, y, r) {
  n <- length(x)
  p <- list(x = graphics::grconvertX(x, "user", "inches"),
            y = graphics::grconvertY(y, "user", "inches"), r = rep_len(r, n))
  ok <- is.finite(p$x) & is.finite(p$y)
  lapply(p, `[`, ok)
}

# A label for the point (x, y) in user coordinates, drawn with the radius
# `own` (inches): beside it (below, above, right, left or at a corner, then
# the same a little farther out), the first place that stays inside the plot
# region clear of its own point, of the points `avoid_x`, `avoid_y` (with
# the radii `avoid_r` in inches) and of the boxes `taken`, or else the place
# that touches fewest. Drawn, and returned as its box.
words_label <- function(x, y, label, avoid_x = numeric(0), avoid_y = numeric(0),
                        avoid_r = marker_radius(), taken = list(), cex = 0.8, font = 1,
                        col = "black", own = marker_radius(1.4)) {
  region <- words_region("plot")
  xi <- graphics::grconvertX(x, "user", "inches")
  yi <- graphics::grconvertY(y, "user", "inches")
  pts <- words_points(c(x, avoid_x), c(y, avoid_y), c(own, rep_len(avoid_r, length(avoid_x))))
  size <- words_size(label, cex, font)
  scale <- min(1, (region[2] - region[1]) / size[1], (region[4] - region[3]) / size[2])
  cex <- cex * scale
  size <- size * scale
  dirs <- list(c(0, -1), c(0, 1), c(1, 0), c(-1, 0), c(1, -1), c(-1, -1), c(1, 1), c(-1, 1))
  best <- NULL
  for (far in c(0, 0.12, 0.3, 0.55)) {
    gap <- own + 0.04 + far
    for (d in dirs) {
      centre <- words_inside(c(xi, yi) + d * (size / 2 + gap), size, region)
      box <- c(centre[1] - size[1] / 2, centre[1] + size[1] / 2,
               centre[2] - size[2] / 2, centre[2] + size[2] / 2)
      score <- words_clashes(box, pts$x, pts$y, pts$r, taken)
      if (is.null(best) || score < best$score) best <- list(score = score, centre = centre)
      if (score == 0) break
    }
    if (best$score == 0) break
  }
  words_draw(label, best$centre[1], best$centre[2], cex, font, col)
}

# legend() inside the plot region, at the first of the corners `where`
# (keywords such as "topleft") where it touches none of the points (x, y)
# in user coordinates (radii r in inches) and none of the boxes `taken`;
# where no corner is clear, the same smaller (down to 0.7 of its size),
# else the place that touches fewest. Always shrunk to fit the plot region.
# Returns its box in inches.
words_legend <- function(where, legend, cex = 0.85, x = numeric(0), y = numeric(0),
                         r = marker_radius(), taken = list(), ...) {
  region <- words_region("plot")
  pts <- words_points(x, y, r)
  fits <- function(box)
    box[1] >= region[1] - 1e-9 && box[2] <= region[2] + 1e-9 &&
      box[3] >= region[3] - 1e-9 && box[4] <= region[4] + 1e-9
  best <- NULL
  for (size in cex * c(1, 0.85, 0.7)) {
    for (w in where) {
      ci <- size
      for (k in 1:12) {
        rr <- graphics::legend(w, legend = legend, cex = ci, plot = FALSE, ...)$rect
        box <- c(graphics::grconvertX(c(rr$left, rr$left + rr$w), "user", "inches"),
                 graphics::grconvertY(c(rr$top - rr$h, rr$top), "user", "inches"))
        if (fits(box)) break
        ci <- ci * 0.9
      }
      score <- words_clashes(box, pts$x, pts$y, pts$r, taken)
      if (is.null(best) || score < best$score)
        best <- list(score = score, where = w, cex = ci, box = box)
      if (score == 0) break
    }
    if (best$score == 0) break
  }
  graphics::legend(best$where, legend = legend, cex = best$cex, ...)
  invisible(best$box)
}

# Ticks for a logarithmic axis over the range `r` (positive), labelled in
# plain numbers: 1, 2 and 5 times the powers of ten inside the range; only
# the powers of ten (or every third of them) when those are too many, and
# R's own choice for a range too narrow to hold three of them.
log_ticks <- function(r) {
  r <- sort(r)
  e <- seq(floor(log10(r[1])) - 1, ceiling(log10(r[2])) + 1)
  inside <- function(v) v[v >= r[1] * (1 - 1e-9) & v <= r[2] * (1 + 1e-9)]
  at <- inside(sort(as.vector(outer(c(1, 2, 5), 10^e))))
  if (length(at) > 10) at <- inside(10^e)
  if (length(at) > 10) at <- inside(10^e[e %% 3 == 0])
  if (length(at) < 3) at <- inside(grDevices::axisTicks(log10(r), log = TRUE, nint = 5))
  if (length(at) < 2) at <- pretty(r)
  labels <- vapply(at, function(v) format(signif(v, 6), big.mark = ",", scientific = FALSE,
                                          trim = TRUE, drop0trailing = TRUE), "")
  list(at = at, labels = labels)
}
