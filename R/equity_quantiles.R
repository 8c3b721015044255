#' Quantiles of equity along a horizon
#'
#' Per step of a horizon, the quantiles of equity (the start counting as 1)
#' over sampled paths: what equity may look like along the way, its median
#' and, say, its 5% and 95%, for a fan chart.
#'
#' The paths are those of the row sampler of [prob_drawdown()]: every
#' step's row drawn independently with the rows' probabilities, equity the
#' product of the steps' holding-period returns (see [hpr()]; with leverage
#' exponents the returns of each path follow its own equity), computed as
#' the exact path walk computes it. The quantiles are R's type 1 sample
#' quantiles ([stats::quantile()] with `type = 1`) of the `n` sampled
#' equities of each step, exactly, without keeping the `n * horizon`
#' equities: for each step and probability the sampler keeps only the
#' equities near the place where the answer is expected, at most about
#' `12 * sqrt(p * (1 - p) * n)` of them, and, in the rare case that the
#' answer lies outside (a chance of the order of 1e-9), draws the same paths
#' again for it. When the steps times the probabilities would keep more
#' than 128 MiB, the steps are taken in groups that fit, with a pass over
#' the same paths for each; `horizon` times the number of probabilities
#' may be at most 2^22. [set.seed()] reproduces a result. The work runs
#' in the calling R process, on its threads ([kolv_threads()]) when there
#' are many probabilities or steps to count: each thread draws the same
#' paths and counts the steps of its share, so the result never depends on
#' the number of threads. With a `block` the paths are a stationary
#' bootstrap of the table's time order (see Serial dependence in
#' [prob_drawdown()]).
#'
#' A call whose buffers would exceed 2 GiB is refused before anything is
#' allocated, naming `n` and `probs` when one step's buffers alone would
#' (some `96 * sqrt(p * (1 - p) * n)` bytes per probability, so `n` up to
#' about 10^14 for the default probabilities), and `horizon` and `probs`
#' otherwise; work of more than about a minute at a nominal speed (about 3
#' ns a path-step, plus 3 ns per probability) is announced first by a
#' message of class `"kolv_long_work"` with its estimate, and can be
#' interrupted. As in [prob_drawdown()], every step's return is that of its
#' own row, and a portfolio whose fractions are all 0 gets a warning that
#' nothing is at risk.
#'
#' A step where some path's equity is not a number (a product of an
#' overflowed equity and a ruinous step) has `NA` quantiles.
#'
#' @inheritParams prob_drawdown
#' @param probs The probabilities of the quantiles, numbers in \[0, 1\].
#' @param n The number of paths to sample, a whole number from 1 to 2^53.
#' @return A data frame of class `"kolv_equity"` with a row per step and the
#'   columns `step` and one per probability, named `q` and the percentage
#'   (`q5`, `q25`, `q50`, ...). Its attributes `probs`, `paths` and (for
#'   paths in blocks) `block` say how it was made. It prints, and plots as a fan chart.
#' @seealso [prob_drawdown()], [risk_table()].
#' @examples
#' p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
#' set.seed(1)
#' eq <- equity_quantiles(p, horizon = 24)
#' head(eq)
#' plot(eq, loss = 0.2)
#' @export
equity_quantiles <- function(x, horizon, probs = c(0.05, 0.25, 0.5, 0.75, 0.95), n = 1e5,
                             block = NULL) {
  x <- check_kolv(as_portfolio(x))$object
  horizon <- check_count(horizon, "horizon", 1, .Machine$integer.max)
  if (!is.numeric(probs) || length(probs) < 1 || length(probs) > 1000 || anyNA(probs) ||
      any(probs < 0 | probs > 1))
    stop_arg("probs", "must be 1 to 1000 probabilities in [0, 1], not ", describe(probs))
  n <- check_count(n, "n", 1, 2^53)
  if (as.double(horizon) * length(probs) > 2^22)
    stop_arg("horizon", "times the number of probabilities must be at most 2^22 (4,194,304)")
  probs <- as.double(probs)
  block <- check_block(block)
  block_method(x, block, "sample")
  check_quantile_sizes(x, horizon, probs, n)
  warn_nothing_at_risk(x)
  obj <- own_rows(engine_copy(x))
  block <- resolve_block(block, x)
  q <- run_chunks(list(seed_words()), "equity_chunk",
                  list(obj = obj, horizon = as.integer(horizon), n = as.double(n),
                       ranks = type1_ranks(n, probs), block = block),
                  here = TRUE, progress = FALSE)[[1]]
  names <- make.unique(paste0("q", signif(100 * probs, 6)))
  d <- data.frame(step = seq_len(horizon), q)
  names(d) <- c("step", names)
  structure(d, probs = probs, paths = n, block = block,
            class = c("kolv_equity", "data.frame"))
}

# The one chunk of equity_quantiles(), run here on the engine's threads
# (which share the steps of the same paths): the quantiles for seed
# words `seed`.
equity_chunk <- function(seed, obj, horizon, n, ranks, block) {
  if (is.null(block))
    .Call(C_kolv_sample_equity, obj, horizon, n, ranks, seed, NULL, engine_threads())
  else .Call(C_kolv_sample_equity_block, obj, horizon, n, ranks, seed, NULL, block,
             block_time(obj), engine_threads())
}

# Refuses quantiles whose buffers cannot fit, and announces long work: the
# sampler keeps the buffers of a group of steps (of at most 2^24 doubles,
# unless one step alone needs more) and four numbers per step and
# probability, and passes over the paths once for each group.
check_quantile_sizes <- function(x, horizon, probs, n) {
  step <- quantile_step_doubles(n, probs)
  held <- max(step, min(horizon * step, 2^24))
  bytes <- 8 * held + horizon * length(probs) * 136
  if (8 * step > memory_budget)
    check_memory(bytes, c("n", "probs"),
                 sprintf("the quantiles of %s paths", count_text(n)),
                 "sample fewer paths (or ask for fewer probabilities)")
  check_memory(bytes, c("horizon", "probs"),
               sprintf("%s steps of %d quantiles", count_text(horizon), length(probs)),
               "ask for a shorter horizon (or fewer probabilities)")
  groups <- ceiling(horizon * step / max(step, 2^24))
  seconds <- n * horizon * (groups * sampled_step_seconds(x) +
                              length(probs) * seconds_quantile_target)
  announce_work(seconds, sprintf(
    "the quantiles of %s paths of %s steps at %d probabilities", count_text(n),
    count_text(horizon), length(probs)))
}

# The ranks among n of R's type 1 quantiles: the smallest k with k >= n p,
# at least 1.
type1_ranks <- function(n, probs) {
  np <- n * probs
  j <- floor(np)
  pmin(n, pmax(1, j + (np > j)))
}

#' @rdname equity_quantiles
#' @param digits Significant digits to show.
#' @param ... Further arguments to [print.data.frame()] or [graphics::plot()].
#' @export
print.kolv_equity <- function(x, digits = 4, ...) {
  check_result(x, rows = FALSE)
  cat(sprintf("Quantiles of equity (start 1) by step, over %s sampled paths\n",
              format(attr(x, "paths"), big.mark = ",", scientific = FALSE)))
  if (!is.null(attr(x, "block"))) cat(block_text(attr(x, "block")), "\n", sep = "")
  print(text_columns(as.data.frame(unclass(x)), digits), row.names = FALSE, right = TRUE, ...)
  invisible(x)
}

#' @rdname equity_quantiles
#' @param y Unused.
#' @param loss A loss level to draw, as a line at `1 - loss`, or `NULL`.
#' @param log `"y"` for a logarithmic equity axis, `""` for a linear one;
#'   by default logarithmic when the quantiles span more than a factor 10.
#' @param main,xlab,ylab,col Title, axis labels and the colour of the fan.
#' @export
plot.kolv_equity <- function(x, y, loss = NULL, log = NULL, main = NULL, xlab = "step",
                             ylab = "equity (start = 1)", col = "steelblue", ...) {
  check_result(x)
  d <- as.data.frame(unclass(x))
  probs <- attr(x, "probs")
  q <- rbind(rep(1, length(probs)), as.matrix(d[-1]))  # step 0: the start
  step <- c(0, d$step)
  o <- order(probs)
  probs <- probs[o]
  q <- q[, o, drop = FALSE]
  if (!is.null(loss)) loss <- check_loss(loss)
  if (!is.null(log) && !(identical(log, "") || identical(log, "y")))
    stop_arg("log", "must be \"y\" (a logarithmic equity axis), \"\" (a linear one) or NULL ",
             "(the default: logarithmic when the quantiles span more than a factor 10), not ",
             if (is.atomic(log) && length(log) == 1) deparse(log) else describe(log))
  span <- range(c(q, 1, if (!is.null(loss)) 1 - loss), finite = TRUE)
  if (is.null(log)) log <- if (span[1] > 0 && span[2] / span[1] > 10) "y" else ""
  if (log == "y") span[1] <- max(span[1], min(q[q > 0], 1, na.rm = TRUE))
  if (is.null(main)) main <- sprintf("Equity by step over %s paths",
                                     format(attr(x, "paths"), big.mark = ",", scientific = FALSE))
  graphics::plot(range(step), span, type = "n", log = log, main = "", xlab = "",
                 ylab = "", yaxt = if (log == "y") "n" else "s", ...)
  if (log == "y") {
    ticks <- log_ticks(10^graphics::par("usr")[3:4])
    graphics::axis(2, at = ticks$at, labels = ticks$labels)
  }
  words_titles(main, xlab, ylab)
  # Nested bands from the outermost pair of probabilities inwards, darker
  # towards the middle; the median (or the middle probability) as a line.
  k <- length(probs)
  pairs <- seq_len(k %/% 2)
  shades <- vapply(0.15 + 0.5 * (pairs - 1) / max(1, length(pairs)),
                   function(a) grDevices::adjustcolor(col, a), "")
  labels <- character(0)
  for (i in pairs) {
    graphics::polygon(c(step, rev(step)), c(q[, i], rev(q[, k + 1 - i])),
                      col = shades[i], border = NA)
    labels <- c(labels, sprintf("%s%% to %s%%", signif(100 * probs[i], 3),
                                signif(100 * probs[k + 1 - i], 3)))
  }
  mid <- which.min(abs(probs - 0.5))
  graphics::lines(step, q[, mid], col = col, lwd = 2)
  graphics::abline(h = 1, col = "grey40", lty = 3)
  leg <- c(rev(labels), if (probs[mid] == 0.5) "median" else sprintf("%s%%", signif(100 * probs[mid], 3)))
  fill <- c(rev(shades), NA)
  lty <- c(rep(NA, length(labels)), 1)
  lcol <- c(rep(NA, length(labels)), col)
  if (!is.null(loss)) {
    graphics::abline(h = 1 - loss, col = "firebrick", lty = 2, lwd = 1.5)
    leg <- c(leg, sprintf("%s%% loss", signif(100 * loss, 3)))
    fill <- c(fill, NA)
    lty <- c(lty, 2)
    lcol <- c(lcol, "firebrick")
  }
  words_legend("topleft", legend = leg, fill = fill, border = NA, lty = lty, col = lcol,
               bty = "n", inset = 0.02, merge = TRUE, cex = 1)
  invisible(x)
}
