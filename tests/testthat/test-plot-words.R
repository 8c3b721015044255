# Every word of every plot inside the frame at the usual device sizes, the
# fit marked and labelled, labels clear of the points, the log axis in
# plain numbers.
#
# The words are measured here, not taken from the plotting code: while a
# plot draws, text(), legend(), plot.xy() (every point and line), axis(),
# abline(), title() and mtext() of the graphics package are traced, and each
# text's box is computed from its own arguments with strwidth() and
# strheight() on the open device, in inches from the device's lower left
# corner, as c(left, right, bottom, top).

# Boxes overlap by more than `tol` inches (a pixel at 72 dpi is 0.014).
boxes_overlap <- function(a, b, tol = 0.005)
  a[1] < b[2] - tol && b[1] < a[2] - tol && a[3] < b[4] - tol && b[3] < a[4] - tol

box_inside <- function(box, region, tol = 0.005)
  box[1] >= region[1] - tol && box[2] <= region[2] + tol &&
    box[3] >= region[3] - tol && box[4] <= region[4] + tol

region_inches <- function(from)
  c(graphics::grconvertX(0:1, from, "inches"), graphics::grconvertY(0:1, from, "inches"))

# The box of each label text() draws, from text()'s arguments: x, y,
# labels, adj, cex, font and, among the dots, srt and xpd; with the region
# that clips it (the plot region for xpd = FALSE, the figure for TRUE, the
# device for NA).
measure_text <- function(env) {
  dots <- eval(quote(list(...)), env)
  xy <- if (is.null(env$y)) grDevices::xy.coords(env$x) else list(x = env$x, y = env$y)
  labels <- as.character(env$labels)
  n <- max(length(xy$x), length(labels))
  adj <- if (is.null(env$adj)) c(graphics::par("adj"), NA) else rep_len(env$adj, 2)
  if (is.na(adj[2])) adj[2] <- 0.5
  cex <- rep_len(if (is.null(env$cex)) 1 else env$cex, n)
  font <- rep_len(if (is.null(env$font)) graphics::par("font") else env$font, n)
  srt <- if (is.null(dots$srt)) graphics::par("srt") else dots$srt
  if (!srt %in% c(0, 90)) stop("a traced text() turns by ", srt, " degrees")
  xpd <- if ("xpd" %in% names(dots)) dots$xpd else graphics::par("xpd")
  region <- region_inches(if (is.na(xpd)) "ndc" else if (isTRUE(xpd)) "nfc" else "npc")
  pos <- if (is.null(env$pos)) NULL else rep_len(env$pos, n)
  lapply(seq_len(n), function(i) {
    lab <- labels[(i - 1) %% length(labels) + 1]
    w <- graphics::strwidth(lab, "inches", cex = cex[i], font = font[i])
    h <- graphics::strheight(lab, "inches", cex = cex[i], font = font[i])
    px <- graphics::grconvertX(xy$x[(i - 1) %% length(xy$x) + 1], "user", "inches")
    py <- graphics::grconvertY(xy$y[(i - 1) %% length(xy$y) + 1], "user", "inches")
    a <- adj
    if (!is.null(pos)) {
      # Below, left of, above or right of the point, `offset` character
      # heights away.
      off <- env$offset * graphics::par("csi") * cex[i]
      d <- list(c(0, -off), c(-off, 0), c(0, off), c(off, 0))[[pos[i]]]
      px <- px + d[1]
      py <- py + d[2]
      a <- list(c(0.5, 1), c(1, 0.5), c(0.5, 0), c(0, 0.5))[[pos[i]]]
    }
    box <- if (srt == 0) c(px - a[1] * w, px + (1 - a[1]) * w, py - a[2] * h, py + (1 - a[2]) * h)
           else c(px - (1 - a[2]) * h, px + a[2] * h, py - a[1] * w, py + (1 - a[1]) * w)
    list(label = lab, box = box, region = region, plot = region_inches("npc"))
  })
}

# The box of words in the margin of `side` (1 below the plot, 2 left, 3
# above, 4 right) from `line` to `line + lines` margin lines out, at `at`
# along the side (inches) with the adjustment `adj`, turned along the side,
# or centred on `line` when `centre`; clipped to the figure region (title()
# and mtext() draw with xpd = TRUE).
margin_box <- function(label, side, line, adj, cex, font, at = NULL, centre = FALSE) {
  plt <- region_inches("npc")
  inch <- graphics::par("mai")[1] / graphics::par("mar")[1]  # one margin line
  w <- graphics::strwidth(label, "inches", cex = cex, font = font)
  h <- max(graphics::strheight(label, "inches", cex = cex, font = font), inch)
  along <- if (side %in% c(1, 3)) plt[1:2] else plt[3:4]
  if (is.null(at) || is.na(at)) at <- along[1] + adj * diff(along)
  lo <- at - adj * w
  out <- if (centre) c(-h / 2, h / 2) else c(0, h)
  out <- switch(side, plt[3] - line * inch - rev(out), plt[1] - line * inch - rev(out),
                plt[4] + line * inch + out, plt[2] + line * inch + out)
  box <- if (side %in% c(1, 3)) c(lo, lo + w, out) else c(out, lo, lo + w)
  list(label = label, box = box, region = region_inches("nfc"), plot = plt)
}

# The boxes of the words title() draws, from its arguments: `main` centred
# half the top margin out, `xlab` and `ylab` at the axis title line.
measure_title <- function(env) {
  dots <- eval(quote(list(...)), env)
  par_or <- function(name) if (is.null(dots[[name]])) graphics::par(name) else dots[[name]]
  adj <- par_or("adj")
  words <- function(v) {
    if (!exists(v, envir = env, inherits = FALSE)) return(character(0))
    w <- tryCatch(as.character(get(v, env)), error = function(e) character(0))
    paste(w[nzchar(w)], collapse = "\n")
  }
  out <- list()
  mgp <- par_or("mgp")
  main <- words("main")
  if (length(main) && nzchar(main))
    out[[length(out) + 1]] <- margin_box(main, 3, graphics::par("mar")[3] / 2, adj,
                                         par_or("cex.main"), par_or("font.main"),
                                         centre = TRUE)
  for (s in list(list("xlab", 1), list("ylab", 2))) {
    lab <- words(s[[1]])
    if (length(lab) && nzchar(lab))
      out[[length(out) + 1]] <- margin_box(lab, s[[2]], mgp[1], adj, par_or("cex.lab"),
                                           par_or("font.lab"))
  }
  out
}

# The box of the words mtext() draws, from its arguments.
measure_mtext <- function(env) {
  if (isTRUE(env$outer)) stop("a traced mtext() writes in the outer margin")
  adj <- if (is.null(env$adj) || is.na(env$adj)) graphics::par("adj") else env$adj
  cex <- if (is.null(env$cex) || is.na(env$cex)) 1 else env$cex
  font <- if (is.null(env$font) || is.na(env$font)) graphics::par("font") else env$font
  at <- if (is.null(env$at) || is.na(env$at)) NULL
        else if (env$side %in% c(1, 3)) graphics::grconvertX(env$at, "user", "inches")
        else graphics::grconvertY(env$at, "user", "inches")
  lapply(as.character(env$text), margin_box, side = env$side, line = env$line, adj = adj,
         cex = cex, font = font, at = at)
}

# Draws each job's `draw()` on its `device` ("png" or "pdf") of `width` x
# `height` pixels at `res` per inch (72 unless given; a pdf of the same
# size in inches) with the graphics functions traced
# (once for all the jobs); returns for each job what it drew: texts (each
# with `in_key`, TRUE for a legend's own words), keys (legend boxes),
# markers (points with their radius in inches), ablines, axes and the
# sizes of the images drawn over a plot (image(add = TRUE)).
record_plots <- function(jobs) {
  rec <- new.env()
  on_text <- function(env) {
    for (t in measure_text(env)) {
      t$in_key <- rec$depth > 0
      rec$texts[[length(rec$texts) + 1]] <- t
    }
  }
  on_xy <- function(env) {
    type <- if (is.null(env$type)) "p" else env$type
    if (!type %in% c("p", "b", "o") || rec$depth > 0) return()
    x <- graphics::grconvertX(env$xy$x, "user", "inches")
    y <- graphics::grconvertY(env$xy$y, "user", "inches")
    cex <- if (is.null(env$cex)) 1 else env$cex
    # The radius of a circle marker (pch 1, 19, 21); the dot of pch 20 is
    # smaller, other markers about as large.
    radius <- 0.375 * rep_len(cex, length(x)) * graphics::par("cex") * graphics::par("ps") / 72
    pch <- rep_len(if (is.null(env$pch)) graphics::par("pch") else env$pch, length(x))
    radius[pch %in% 20] <- radius[pch %in% 20] * 2 / 3
    ok <- is.finite(x) & is.finite(y)
    rec$markers[[length(rec$markers) + 1]] <-
      data.frame(ux = env$xy$x, uy = env$xy$y, x = x, y = y, radius = radius, pch = pch)[ok, ]
  }
  on_key_enter <- function(env) {
    rec$depth <- rec$depth + 1
    rec$key_words <- as.character(env$legend)
    rec$key_drawn <- isTRUE(env$plot)
  }
  on_key_exit <- function(value) {
    rec$depth <- rec$depth - 1
    if (!rec$key_drawn) return()  # legend(plot = FALSE) only measures
    r <- value$rect
    rec$keys[[length(rec$keys) + 1]] <- list(
      box = c(graphics::grconvertX(c(r$left, r$left + r$w), "user", "inches"),
              graphics::grconvertY(c(r$top - r$h, r$top), "user", "inches")),
      region = region_inches("npc"), legend = rec$key_words)
  }
  on_abline <- function(env)
    rec$ablines[[length(rec$ablines) + 1]] <- list(v = env$v, h = env$h,
                                                  col = eval(quote(list(...)), env)$col)
  on_image <- function(env)
    if (isTRUE(env$add)) rec$images[[length(rec$images) + 1]] <- dim(env$z)
  on_axis <- function(env)
    rec$axes[[length(rec$axes) + 1]] <- list(side = env$side, at = env$at,
                                            labels = env$labels)
  add_texts <- function(texts)
    for (t in texts) {
      t$in_key <- FALSE
      rec$texts[[length(rec$texts) + 1]] <- t
    }
  g <- asNamespace("graphics")
  tracers <- list(
    text.default = list(tracer = bquote(.(on_text)(environment()))),
    plot.xy = list(tracer = bquote(.(on_xy)(environment()))),
    legend = list(tracer = bquote(.(on_key_enter)(environment())),
                  exit = bquote(.(on_key_exit)(returnValue()))),
    abline = list(tracer = bquote(.(on_abline)(environment()))),
    axis = list(tracer = bquote(.(on_axis)(environment()))),
    image.default = list(tracer = bquote(.(on_image)(environment()))),
    title = list(tracer = bquote(.(add_texts)(.(measure_title)(environment())))),
    mtext = list(tracer = bquote(.(add_texts)(.(measure_mtext)(environment())))))
  for (f in names(tracers))
    suppressMessages(do.call(trace, c(list(f, print = FALSE, where = g), tracers[[f]]),
                             quote = TRUE))
  on.exit(for (f in names(tracers)) suppressMessages(untrace(f, where = g)), add = TRUE)
  file <- tempfile()
  on.exit(unlink(file), add = TRUE)
  lapply(jobs, function(job) {
    for (v in c("texts", "keys", "markers", "ablines", "axes", "images")) assign(v, list(), rec)
    rec$depth <- 0
    res <- if (is.null(job$res)) 72 else job$res
    if (job$device == "png") grDevices::png(file, job$width, job$height, res = res)
    else grDevices::pdf(file, job$width / res, job$height / res)
    on.exit(grDevices::dev.off())
    job$draw()
    mget(c("texts", "keys", "markers", "ablines", "axes", "images"), rec)
  })
}

record_plot <- function(draw, device, width, height)
  record_plots(list(list(draw = draw, device = device, width = width, height = height)))[[1]]

# What is wrong with a recorded plot, as strings: words outside their
# region or the device, words over each other or over a key, markers under
# a label, words drawn by title() or mtext() (which this test cannot
# place), no words at all.
plot_faults <- function(rec) {
  out <- character(0)
  device <- c(0, 0, 0, 0)
  texts <- Filter(function(t) nzchar(trimws(t$label)), rec$texts)
  if (!length(texts)) out <- "no words drawn"
  for (t in texts) {
    if (!box_inside(t$box, t$region))
      out <- c(out, sprintf("\"%s\" outside the region it is clipped to", t$label))
  }
  for (k in rec$keys)
    if (!box_inside(k$box, k$region))
      out <- c(out, sprintf("the key \"%s\" outside the plot region",
                            paste(k$legend, collapse = "/")))
  free <- Filter(function(t) !t$in_key, texts)
  for (i in seq_along(free)) {
    for (j in seq_len(i - 1))
      if (boxes_overlap(free[[i]]$box, free[[j]]$box))
        out <- c(out, sprintf("\"%s\" over \"%s\"", free[[i]]$label, free[[j]]$label))
    for (k in rec$keys)
      if (boxes_overlap(free[[i]]$box, k$box))
        out <- c(out, sprintf("\"%s\" under the key", free[[i]]$label))
  }
  markers <- do.call(rbind, rec$markers)
  if (!is.null(markers)) {
    for (t in free) {
      if (!box_inside(t$box, t$plot)) next  # titles and axis words
      b <- t$box
      near <- markers$x > b[1] - markers$radius & markers$x < b[2] + markers$radius &
        markers$y > b[3] - markers$radius & markers$y < b[4] + markers$radius
      if (any(near))
        out <- c(out, sprintf("\"%s\" over the point at (%s, %s)", t$label,
                              format(markers$ux[near][1], digits = 3),
                              format(markers$uy[near][1], digits = 3)))
    }
    for (k in rec$keys) {
      b <- k$box
      under <- markers$x > b[1] & markers$x < b[2] & markers$y > b[3] & markers$y < b[4]
      if (any(under))
        out <- c(out, sprintf("the key \"%s\" over %d points",
                              paste(k$legend, collapse = "/"), sum(under)))
    }
  }
  unique(out)
}

# Portfolios and results to plot, small enough to draw quickly; one with
# long component names, so that the titles must wrap.
plot_fixtures <- function() {
  x <- kolv(strategies)
  long <- strategies
  names(long) <- c("long_horizon_trend_following", "cross_sectional_carry", "value")
  xl <- kolv(long)
  fit <- optimal_f(x)
  capped <- optimal_f(x, upper = c(trend = 0.2))
  set.seed(30)
  limited <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 12, prob = 0.05))
  held <- kolv(strategies, fraction = unname(fit$f))
  set.seed(31)
  list(x = x, xl = xl, fit = fit, capped = capped, limited = limited,
       fitl = optimal_f(xl),
       margined = optimal_f(x, upper = c(value = 0.3), margin = c(1, 1, 1), max_margin = 0.5),
       single = optimal_f(kolv(strategies["trend"])),
       levered = kolv(strategies, exponents = c(1, 0)),
       equity = equity_quantiles(held, horizon = 60, n = 2000),
       drawdown = prob_drawdown(held, c(0.1, 0.2, 0.3), 12, method = "sample", n = 2000),
       profit = prob_profit(held, 0.5, 12, method = "sample", n = 2000),
       table = risk_table(held, horizon = c(6, 12, 24), method = "sample", n = 2000),
       frontier = growth_frontier(fit, 0.2, 12, n = 2000))
}

plot_cases <- function(o) list(
  "growth curve" = function() plot(o$x, components = 1),
  "growth surface" = function() plot(o$x, n = 31),
  "growth surface, long names" = function() plot(o$xl, n = 31),
  "growth curve, long name" = function() plot(o$xl, components = 1),
  "fit, one component" = function() plot(o$fit, components = 1),
  "fit, two components" = function() plot(o$fit, n = 31),
  "fit, long names" = function() plot(o$fitl, n = 31),
  "growth surface, wider" = function() plot(o$x, components = c("trend", "value"),
                                            upper = 1.5, n = 31),
  "growth surface, leverage multiplier" = function() plot(o$levered, n = 21),
  "fit of one component" = function() plot(o$single),
  "margin-limited fit, one component" = function() plot(o$margined, components = "value"),
  "margin-limited fit, two components" = function() plot(o$margined, components = c(1, 3),
                                                         n = 31),
  "capped fit, one component" = function() plot(o$capped, components = "trend"),
  "capped fit, two components" = function() plot(o$capped, n = 31),
  "risk-limited fit, one component" = function() plot(o$limited, components = 1),
  "risk-limited fit, two components" = function() plot(o$limited, n = 31),
  "fan chart" = function() plot(o$equity, loss = 0.2),
  "fan chart, linear" = function() plot(o$equity, log = ""),
  "drawdown by step" = function() plot(o$drawdown),
  "profit by step" = function() plot(o$profit),
  "risk table" = function() plot(o$table),
  "frontier" = function() plot(o$frontier),
  "frontier with fits" = function() plot(o$frontier, fits = list(o$limited, o$capped)))

plot_devices <- function() {
  d <- "pdf"
  if (isTRUE(capabilities("png"))) d <- c(d, "png")
  d
}
# Pixels and pixels per inch: R's default png; the vignette's figures (6 by
# 4 inches at 96 per inch); a large window; and each at the other
# resolution, where the same text takes a larger share of the device.
plot_sizes <- list(c(480, 480, 72), c(576, 384, 96), c(900, 650, 72),
                   c(480, 480, 96), c(576, 384, 72), c(900, 650, 96))

test_that("every plot's words stay inside the frame, clear of each other and the points", {
  o <- plot_fixtures()
  cases <- plot_cases(o)
  jobs <- list()
  for (device in plot_devices()) for (size in plot_sizes) for (name in names(cases))
    jobs[[length(jobs) + 1]] <- list(draw = cases[[name]], device = device, width = size[1],
                                     height = size[2], res = size[3], name = name)
  recs <- record_plots(jobs)
  for (i in seq_along(jobs))
    expect_identical(plot_faults(recs[[i]]), character(0),
                     info = with(jobs[[i]], sprintf("%s on %s at %d x %d, %d per inch", name,
                                                    device, width, height, res)))
})

test_that("the fault finder sees words that stick out, overlap or cover a point", {
  # Each plot breaks one rule the check above relies on.
  cases <- list(
    list(function() {
      plot(1:10)
      graphics::text(10, 5, "a label much too long for the right edge of the frame")
    }, "outside the region it is clipped to"),
    list(function() {
      plot(1:10, main = "")
      graphics::text(5, 11.5, paste(rep("title", 30), collapse = " "), xpd = NA)
    }, "outside the region it is clipped to"),
    list(function() {
      plot(1:10, type = "n")
      graphics::text(5, 5, "one")
      graphics::text(5.2, 5, "two")
    }, "\"two\" over \"one\""),
    list(function() {
      plot(1:10)
      graphics::text(3, 3, "on a point")
    }, "over the point at (3, 3)"),
    list(function() {
      plot(1:10, type = "n")
      graphics::legend("topleft", legend = c("one", "two"), pch = 1)
      graphics::text(2, 10, "under")
    }, "\"under\" under the key"),
    list(function() {
      plot(1:10, type = "n", main = "", xlab = "", ylab = "")
      graphics::points(c(1.2, 1.5, 8), c(9.7, 9.5, 2))
      graphics::legend("topleft", legend = c("one", "two"), pch = 1)
    }, "the key \"one/two\" over 2 points"),
    list(function() plot(1:10, main = paste(rep("title", 20), collapse = " ")),
         "\"title title"),
    list(function() plot(1:10, ylab = paste(rep("label", 20), collapse = " ")),
         "\"label label"),
    list(function() {
      plot(1:10, main = "", xlab = "", ylab = "")
      graphics::text(10, 5, "beyond the right", pos = 4, xpd = TRUE)
    }, "\"beyond the right\" outside"),
    list(function() {
      plot(1:10, main = "", xlab = "", ylab = "")
      graphics::mtext(paste(rep("margin", 20), collapse = " "), side = 1, line = 2)
    }, "\"margin margin"))
  for (cs in cases) {
    faults <- plot_faults(record_plot(cs[[1]], "pdf", 480, 480))
    faults <- faults[grepl("outside|over|under", faults)]
    expect_true(any(grepl(cs[[2]], faults, fixed = TRUE)),
                info = paste(c(cs[[2]], "got:", faults), collapse = "\n"))
  }
  # R's own title and axis titles of a plain plot fit.
  for (size in plot_sizes) {
    ok <- plot_faults(record_plots(list(list(draw = function() {
      plot(1:10, type = "n", main = "A short title")
      graphics::text(5, 5, "alone")
      graphics::mtext("a note", side = 3, line = 0.5)
    }, device = "pdf", width = size[1], height = size[2], res = size[3])))[[1]])
    expect_identical(ok, character(0))
  }
})

test_that("plot(fit) marks and labels the fit itself, and draws a risk limit", {
  o <- plot_fixtures()
  fits <- list(fit = o$fit, capped = o$capped, limited = o$limited)
  for (name in names(fits)) {
    fit <- fits[[name]]
    f <- unname(fit$f)
    for (components in list(1, 1:2)) {
      rec <- record_plot(function() plot(fit, components = components, n = 31), "pdf", 576, 384)
      m <- do.call(rbind, rec$markers)
      at <- if (length(components) == 1) c(f[1], fit$ghpr) else f[1:2]
      mark <- m[m$pch == 21 & abs(m$ux - at[1]) < 1e-12 & abs(m$uy - at[2]) < 1e-12, ]
      expect_identical(nrow(mark), 1L, info = paste(name, length(components)))
      labels <- vapply(Filter(function(t) !t$in_key, rec$texts), `[[`, "", "label")
      want <- sprintf("fit f = %s", paste(signif(f[components], 3), collapse = ", "))
      lab <- Filter(function(t) startsWith(t$label, want), rec$texts)
      expect_length(lab, 1)
      # Beside its point: the label's box within an inch of the marker.
      b <- lab[[1]]$box
      d <- c(max(b[1] - mark$x, mark$x - b[2], 0), max(b[3] - mark$y, mark$y - b[4], 0))
      expect_lt(sqrt(sum(d^2)), 1)
      expect_false(any(grepl("^best", labels)), info = paste(name, length(components)))
      keys <- unlist(lapply(rec$keys, `[[`, "legend"))
      expect_true("fit" %in% keys)
      expect_identical(any(grepl("^risk limit", keys)), name == "limited")
    }
  }
})

test_that("a risk-limited fit's limit is drawn where the risk reaches the limit", {
  o <- plot_fixtures()
  fit <- o$limited
  rec <- record_plot(function() plot(fit, components = 1), "pdf", 576, 384)
  lines <- Filter(function(a) identical(a$col, "purple"), rec$ablines)
  v <- unlist(lapply(lines, `[[`, "v"))
  expect_gte(length(v), 1)
  # The drawdown risk at each drawn fraction, on a plain sample of its own,
  # is the limit within the noise of both samples (the plot's points are
  # interpolated between risks of at least 2,000 paths each).
  n <- 20000
  for (at in v) {
    f <- unname(fit$f)
    f[1] <- at
    set.seed(301)
    r <- prob_drawdown(kolv(strategies, fraction = f), fit$risk$loss, fit$risk$horizon,
                       from = fit$risk$from, method = "sample", n = n)
    risk <- r$probability[fit$risk$horizon]
    se <- sqrt(fit$risk$limit * (1 - fit$risk$limit) * (1 / n + 1 / 2000))
    expect_lt(abs(risk - fit$risk$limit), 4 * se, label = sprintf("risk at %g", at))
  }
  # The fit lies where the risk is at most the limit (within its tolerance)
  # and so on the side of some drawn line with the lower fraction, or between two.
  expect_true(any(abs(v - fit$f[1]) < 0.05))
})

test_that("the fan chart's log axis is labelled in plain numbers", {
  ticks <- Kolv:::log_ticks
  cases <- list(
    list(c(0.4, 12), c(0.5, 1, 2, 5, 10), c("0.5", "1", "2", "5", "10")),
    list(c(0.3, 8000), c(1, 10, 100, 1000), c("1", "10", "100", "1,000")),
    list(c(0.05, 1.5), c(0.05, 0.1, 0.2, 0.5, 1), c("0.05", "0.1", "0.2", "0.5", "1")),
    list(c(1e-6, 1e9), 10^c(-6, -3, 0, 3, 6, 9),
         c("0.000001", "0.001", "1", "1,000", "1,000,000", "1,000,000,000")))
  for (cs in cases) {
    t <- ticks(cs[[1]])
    expect_equal(t$at, cs[[2]], info = paste(cs[[1]], collapse = " to "))
    expect_identical(t$labels, cs[[3]], info = paste(cs[[1]], collapse = " to "))
  }
  # A narrow range still gets at least two plain ticks.
  t <- ticks(c(0.9, 1.6))
  expect_gte(length(t$at), 2)
  expect_false(any(grepl("e", t$labels)))
  o <- plot_fixtures()
  rec <- record_plot(function() plot(o$equity), "pdf", 480, 480)
  left <- Filter(function(a) identical(a$side, 2) && is.character(a$labels), rec$axes)
  expect_length(left, 1)
  labels <- left[[1]]$labels
  expect_gte(length(labels), 3)
  expect_false(any(grepl("e[+-]", labels)))
  expect_identical(as.numeric(gsub(",", "", labels)), as.numeric(left[[1]]$at))
})

test_that("the growth surface is shaded smoothly between the grid's points", {
  # Bilinear interpolation against a plain loop over the fine cells.
  set.seed(32)
  z <- matrix(stats::runif(20), 4, 5)
  m <- 3
  fine <- Kolv:::refine_grid(z, m)
  expect_identical(dim(fine), c(12L, 15L))
  at <- function(n) pmin(pmax(-0.5 + (seq_len(n * m) - 0.5) / m, 0), n - 1)
  u <- at(4)
  v <- at(5)
  want <- matrix(0, 12, 15)
  for (i in 1:12) for (j in 1:15) {
    a <- min(floor(u[i]), 2)
    b <- min(floor(v[j]), 3)
    s <- u[i] - a
    t <- v[j] - b
    want[i, j] <- (1 - s) * (1 - t) * z[a + 1, b + 1] + s * (1 - t) * z[a + 2, b + 1] +
      (1 - s) * t * z[a + 1, b + 2] + s * t * z[a + 2, b + 2]
  }
  expect_equal(fine, want, tolerance = 1e-14)
  # The edge of ruin: the smallest return of any row, a plane per row.
  o <- cbind(a = c(-2, 1, 3), b = c(-1, 2, -1), c = c(1, -3, 2))
  w <- apply(o, 2, min)  # the worst losses
  x <- kolv(o, fraction = c(0.1, 0.2, 0.3))
  g1 <- seq(0, 1, length.out = 4)
  g2 <- seq(0, 2, length.out = 3)
  edge <- Kolv:::ruin_edge(x, c(0.1, 0.2, 0.3), c(3, 1), g1, g2)
  want <- matrix(0, 4, 3)
  for (i in 1:4) for (j in 1:3) {
    f <- c(g2[j], 0.2, g1[i])
    want[i, j] <- min(vapply(1:3, function(r) {
      h <- 1
      for (k in 1:3) h <- h + f[k] * o[r, k] / -w[k]
      h
    }, 0))
  }
  expect_equal(edge, want, tolerance = 1e-14)
  # At the default grid the fill has some 480 cells a side.
  rec <- record_plot(function() plot(kolv(strategies)), "png", 900, 650)
  expect_length(rec$images, 1)
  expect_true(all(rec$images[[1]] >= 480))
})

test_that("the frontier marks each fit at its risk of the frontier's own fall", {
  o <- plot_fixtures()
  other <- o$capped
  set.seed(33)
  longer <- optimal_f(o$x, max_drawdown = c(loss = 0.2, horizon = 24, prob = 0.1))
  rec <- record_plot(function() plot(o$frontier, fits = list(o$limited, other, longer)),
                     "pdf", 576, 384)
  m <- do.call(rbind, rec$markers)
  q <- attr(o$frontier, "question")
  # The risk-limited fit of the same question at its own measured risk, its
  # limit drawn.
  sq <- m[m$pch == 15, ]
  expect_identical(nrow(sq), 1L)
  expect_identical(c(sq$ux, sq$uy), c(o$limited$risk$probability, 100 * (o$limited$ghpr - 1)))
  expect_true(any(vapply(rec$ablines, function(a) identical(a$v, o$limited$risk$limit), NA)))
  # The others (no risk, or the risk of another horizon) at a risk of this
  # question within the noise of a plain sample of their own.
  di <- m[m$pch == 18, ]
  expect_identical(nrow(di), 2L)
  for (f in list(other, longer)) {
    k <- which(di$uy == 100 * (f$ghpr - 1))
    expect_length(k, 1)
    set.seed(34)
    r <- prob_drawdown(kolv(strategies, fraction = unname(f$f)), q$loss, q$horizon,
                       from = q$from, method = "sample", n = 20000)
    p <- r$probability[q$horizon]
    se <- sqrt(p * (1 - p) * (1 / 20000 + 1 / q$n))
    expect_lt(abs(di$ux[k] - p), 4 * se)
  }
  keys <- unlist(lapply(rec$keys, `[[`, "legend"))
  expect_true(all(c("risk-limited fit", "its risk limit", "other fit", "half the optimum")
                  %in% keys))
  # The plot leaves the session's random numbers where they were.
  set.seed(35)
  before <- .Random.seed
  record_plot(function() plot(o$frontier, fits = other), "pdf", 480, 480)
  record_plot(function() plot(o$limited, components = 1), "pdf", 480, 480)
  expect_identical(.Random.seed, before)
})
