#' Growth against drawdown risk along the scaled growth optimum
#'
#' `growth_frontier()` scales the growth-optimal fractions of [optimal_f()]
#' by each entry of `scales` and gives, for each, the growth per period and
#' the probability of a fall of `loss` within `horizon` periods. The risks
#' are sampled with the row sampler of [prob_drawdown()] on the same paths
#' for every scale (common random numbers), so the curve is smooth: along
#' the scaled optimum a path that falls at one scale falls at every larger
#' one, so the estimated risk never decreases with the scale.
#'
#' Every step's return is that of its own row, as in [prob_drawdown()]:
#' at a scale where a row's HPR falls to 0 or below, only the paths that
#' draw it are ruined. Work of more than about a minute is announced first
#' by a message of class `"kolv_long_work"` with its estimate.
#'
#' Betting the full optimum (scale 1) gives the highest growth, and beyond
#' 1 growth falls while risk keeps rising. Where growth is close to a
#' parabola in the scale, as it is for most tables of past returns, half of
#' the optimum keeps about three quarters of its growth; how much risk it
#' sheds depends on the table, and the curve shows it.
#'
#' Given a fit, the frontier scales that fit's growth optimum: its own
#' fractions, found within its bounds, margin and constraint (for a
#' risk-limited fit, the growth optimum its search started from, which
#' [plot.kolv_frontier()] can mark beside the fit itself). Scales run from
#' the point of the fit's bounds nearest to zero (zero itself unless a
#' bound excludes it) to the optimum, and every scale's fractions are kept
#' within the bounds; scales above 1 go past the optimum, where a margin
#' limit or a constraint may no longer hold. Given a portfolio, the bounds
#' kept are those given in `...` (`lower`, `upper`); without them scales
#' above 1 go past the default bounds of the search.
#'
#' @param x A `kolv` portfolio (see [kolv()]), whose growth optimum
#'   [optimal_f()] finds with the arguments in `...`, or a fit of
#'   [optimal_f()], whose optimum is scaled as it is.
#' @param loss The loss, a number in (0, 1]: 0.2 is a fall to 80%.
#' @param horizon The number of periods, a whole number from 1 to 2^20.
#' @param from `"peak"` (the default) measures the fall from the highest
#'   equity so far, `"start"` from the starting equity.
#' @param scales The scales of the growth optimum, finite and not negative.
#' @param n The number of sampled paths.
#' @param block `NULL` (the default) for independent rows, a mean block
#'   length of at least 1 for paths in blocks of the table's time order, or
#'   `"auto"` for the length chosen from the growth optimum's HPR series
#'   (the same at every scale); see Serial dependence in [prob_drawdown()].
#' @param ... For `growth_frontier()` of a portfolio, further arguments to
#'   [optimal_f()] for the growth optimum (bounds, margin); none with a fit,
#'   which has its own; for `print()`, to
#'   [print.data.frame()]; for `plot()`, to [graphics::plot()].
#' @return A data frame of class `"kolv_frontier"` with one row per scale
#'   and the columns `scale`, `growth` (the geometric mean HPR minus 1),
#'   `ghpr`, `probability` and `std_error`; its attributes `optimum` (the
#'   growth-optimal fractions), `fractions` (a matrix, one row per scale),
#'   `marks` (the optimum and half of it), `question` and, for paths in
#'   blocks, `block` (the mean block length) say how it was made.
#' @seealso [optimal_f()] for a risk-limited optimum, [prob_drawdown()].
#' @examples
#' x <- kolv(strategies)
#' set.seed(1)
#' fr <- growth_frontier(x, loss = 0.2, horizon = 12, n = 2e4)
#' fr
#' safe <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 12, prob = 0.05))
#' plot(fr, fits = list(safe))
#'
#' # A capped fit: its own optimum, with trend at most 0.2, scaled.
#' capped <- optimal_f(x, upper = c(trend = 0.2))
#' attr(growth_frontier(capped, loss = 0.2, horizon = 12, n = 2e4), "optimum")
#' @export
growth_frontier <- function(x, loss, horizon, from = c("peak", "start"),
                            scales = seq(0, 1, by = 0.05), n = 1e5, ..., block = NULL) {
  fitted <- inherits(x, "kolv_fit")
  if (fitted && ...length())
    stop_arg("x", "is a fit of optimal_f(), whose optimum is scaled as it is: ",
             "the arguments of optimal_f() go with a portfolio, not with a fit")
  if (!is.numeric(loss) || length(loss) != 1 || is.na(loss) || !(loss > 0 && loss <= 1))
    stop_arg("loss", "must be a single number in (0, 1] (0.2 is a fall to 80%), not ",
             if (is.numeric(loss) && length(loss) == 1) format(loss) else describe(loss))
  horizon <- check_count(horizon, "horizon", 1, risk_horizon_max)
  from <- check_from(from)
  scales <- check_reals(scales, "scales")
  if (!length(scales)) stop_arg("scales", "must have at least one entry")
  if (any(scales < 0))
    stop_arg("scales", sprintf("must not be negative, but entry %d is %s",
                               which(scales < 0)[1], format(scales[scales < 0][1])))
  n <- check_count(n, "n", 1, 1e8)
  block <- check_block(block)
  block_method(as_portfolio(x), block, "sample")
  # The portfolio is checked (once) by optimal_f(), or with the fit; its
  # copy is the one every scale is measured on.
  opt <- if (fitted) frontier_fit(x) else optimal_f(x, ...)
  fstar <- unname(opt$f)
  comp <- names(opt$f)
  obj <- opt$portfolio
  # The bounds scales keep: a fit's own, or for a portfolio those given
  # in `...` (the search's default box is not the caller's choice).
  given <- if (fitted) c("lower", "upper") else
    c("lower", "upper")[stats::na.omit(pmatch(names(list(...)), c("lower", "upper")))]
  lower <- if (is.null(opt$lower) || !"lower" %in% given) rep(-Inf, length(fstar))
           else unname(opt$lower)
  upper <- if (is.null(opt$upper) || !"upper" %in% given) rep(Inf, length(fstar))
           else unname(opt$upper)
  zero <- pmin(pmax(0, lower), upper)
  along <- function(s) pmin(pmax(zero + s * (fstar - zero), lower), upper)
  announce_sampling(obj, n, horizon, length(scales) + 2, plan_workers())
  # "auto": from the optimum's HPR series, whose autocorrelations every
  # scale above 0 shares.
  block <- resolve_block(block, obj, fstar)
  seed <- seed_words()
  # One order of the rows for every scale (the order of the rows' HPRs
  # does not change with the scale), so that all share the same paths.
  q <- drawdown_question(obj, loss, horizon, from, block, along(max(scales, 1)))
  tally <- short_tally()
  fs <- lapply(c(scales, 1, 0.5), function(s) stats::setNames(along(s), comp))
  rows <- sampled_drawdown_at(q, fs, n, seed, tally, ghpr = TRUE, here = FALSE,
                              progress = TRUE)
  if (tally$calls > 0) warn_short(tally$short, tally$calls)
  tab <- do.call(rbind, lapply(rows, function(r) c(ghpr = r$ghpr, probability = r$probability)))
  k <- length(scales)
  p <- tab[seq_len(k), "probability"]
  out <- data.frame(scale = scales, growth = tab[seq_len(k), "ghpr"] - 1,
                    ghpr = tab[seq_len(k), "ghpr"], probability = p,
                    std_error = sqrt(p * (1 - p) / n))
  marks <- data.frame(scale = c(1, 0.5), growth = tab[k + 1:2, "ghpr"] - 1,
                      probability = tab[k + 1:2, "probability"],
                      row.names = c("optimum", "half"))
  structure(out, optimum = opt$f,
            fractions = matrix(t(vapply(scales, along, fstar)), k, length(fstar),
                               dimnames = list(NULL, comp)),
            marks = marks,
            question = list(loss = loss, horizon = horizon, from = from, n = n),
            block = block, class = c("kolv_frontier", "data.frame"))
}

# The growth optimum of a fit, as a fit: its own fractions, or for a
# risk-limited fit the growth optimum its search scaled.
frontier_fit <- function(fit) {
  check_fit(fit)
  sz <- check_kolv(fit$portfolio, "x$portfolio")
  f <- check_fractions(fit$f, sz$components, "x$f")
  best <- fit$details$scaled$optimum
  if (!is.null(fit$risk) && !is.null(best))
    f <- check_fractions(best, sz$components, "x$details$scaled$optimum")
  comp <- component_names(sz$object)
  f <- stats::setNames(as.vector(f, "double"), comp)
  list(f = f, portfolio = engine_copy(sz$object, f), lower = fit$lower, upper = fit$upper)
}

#' @rdname growth_frontier
#' @param digits Significant digits to show.
#' @export
print.kolv_frontier <- function(x, digits = 4, ...) {
  check_result(x, rows = FALSE)
  q <- attr(x, "question")
  opt <- attr(x, "optimum")
  cat(sprintf("Growth per period against the risk of a %s%% fall from the %s within %d periods,\n",
              format(100 * q$loss), q$from, q$horizon),
      sprintf("along the growth optimum scaled (%s);\n",
              paste(names(opt), fixed_column(opt, 3), sep = " = ", collapse = ", ")),
      sprintf("%s sampled paths, the same for every scale\n",
              format(q$n, big.mark = ",", scientific = FALSE)), sep = "")
  if (!is.null(attr(x, "block"))) cat(block_text(attr(x, "block")), "\n", sep = "")
  print(text_columns(as.data.frame(unclass(x))[c("scale", "growth", "ghpr", "probability",
                                                 "std_error")], digits),
        row.names = FALSE, right = TRUE, ...)
  invisible(x)
}

#' @rdname growth_frontier
#' @param y Unused.
#' @param fits A fit of [optimal_f()], or a list of them, to mark at its
#'   growth and its risk of the frontier's fall: a risk-limited fit of the
#'   same loss, horizon and start of the fall at its own measured risk, with
#'   its limit drawn; any other fit at its risk sampled on `n` paths of the
#'   frontier (with a fixed seed, so that the plot does not move the
#'   session's random numbers).
#' @param main,xlab,ylab Title and axis labels.
#' @export
plot.kolv_frontier <- function(x, y, fits = NULL, main = NULL,
                               xlab = "probability of the drawdown",
                               ylab = "growth per period (%)", ...) {
  check_result(x)
  q <- attr(x, "question")
  d <- as.data.frame(unclass(x))
  marks <- attr(x, "marks")
  if (!is.null(fits)) {
    if (inherits(fits, "kolv_fit")) fits <- list(fits)
    if (!is.list(fits) || !all(vapply(fits, inherits, logical(1), "kolv_fit")))
      stop_arg("fits", "must be a list of fits of optimal_f()")
    for (k in seq_along(fits)) check_fit(fits[[k]], sprintf("fits[[%d]]", k), portfolio = FALSE)
  }
  if (is.null(main))
    main <- sprintf("Growth against the risk of a %s%% fall within %d periods",
                    format(100 * q$loss), q$horizon)
  # Each fit at its growth and its risk of this frontier's fall: a
  # risk-limited fit of the same question (and the same blocks of paths)
  # at its own measured risk, its limit drawn; any other on n paths of the
  # plot's fixed seed, in the frontier's blocks.
  block <- attr(x, "block")
  same <- function(f) !is.null(f$risk) && f$risk$loss == q$loss &&
    f$risk$horizon == q$horizon && f$risk$from == q$from &&
    identical(f$risk$block, block)
  limited <- Filter(same, fits)
  others <- Filter(Negate(same), fits)
  fit_risk <- function(f)
    drawdown_at(drawdown_question(f$portfolio, q$loss, q$horizon, q$from, block),
                unname(f$f), q$n, plot_seed)
  lim_x <- vapply(limited, function(f) f$risk$probability, numeric(1))
  lim_y <- vapply(limited, function(f) 100 * (f$ghpr - 1), numeric(1))
  oth_x <- vapply(others, fit_risk, numeric(1))
  oth_y <- vapply(others, function(f) 100 * (f$ghpr - 1), numeric(1))
  pts_x <- c(d$probability, marks$probability, lim_x, oth_x)
  pts_y <- 100 * c(d$growth, marks$growth)
  pts_y <- c(pts_y, lim_y, oth_y)
  # The radii in inches of the points drawn, for the labels and the key;
  # room above the optimum for its label.
  pts_r <- c(rep(marker_radius() * 2 / 3, nrow(d)), rep(marker_radius(1.3), nrow(marks)),
             rep(marker_radius(1.2), length(lim_x) + length(oth_x)))
  o <- order(d$scale)
  graphics::plot(d$probability[o], 100 * d$growth[o], type = "b", pch = 20,
                 xlim = range(pts_x), ylim = range(pts_y) + c(0, 0.08) * diff(range(pts_y)),
                 main = "", xlab = "", ylab = "", ...)
  words_titles(main, xlab, ylab)
  graphics::points(marks$probability, 100 * marks$growth, pch = c(19, 17), cex = 1.3)
  if (length(limited)) {
    graphics::abline(v = unique(vapply(limited, function(f) f$risk$limit, numeric(1))),
                     lty = 3, col = "firebrick")
    graphics::points(lim_x, lim_y, pch = 15, col = "firebrick", cex = 1.2)
  }
  if (length(others)) graphics::points(oth_x, oth_y, pch = 18, col = "darkgreen", cex = 1.5)
  # The marks' labels beside their points, clear of every point drawn.
  taken <- list()
  for (i in seq_len(nrow(marks)))
    taken[[i]] <- words_label(marks$probability[i], 100 * marks$growth[i],
                              c("optimum", "half")[i], avoid_x = pts_x, avoid_y = pts_y,
                              avoid_r = pts_r, taken = taken, cex = 0.8,
                              own = marker_radius(1.3))
  key <- c("scaled growth optimum", "optimum (scale 1)", "half the optimum")
  pch <- c(20, 19, 17)
  lty <- c(1, NA, NA)
  col <- c("black", "black", "black")
  if (length(limited)) {
    key <- c(key, "risk-limited fit", "its risk limit")
    pch <- c(pch, 15, NA)
    lty <- c(lty, NA, 3)
    col <- c(col, "firebrick", "firebrick")
  }
  if (length(others)) {
    key <- c(key, "other fit")
    pch <- c(pch, 18)
    lty <- c(lty, NA)
    col <- c(col, "darkgreen")
  }
  # The key in a corner clear of the points and labels; the lower right
  # first, where the frontier seldom runs.
  words_legend(c("bottomright", "topleft", "bottomleft", "topright"), legend = key,
               pch = pch, lty = lty, col = col, bg = grDevices::adjustcolor("white", 0.85),
               box.col = "grey60", inset = 0.02, cex = 0.75, x = pts_x, y = pts_y, r = pts_r,
               taken = taken)
  invisible(x)
}
