#' Drawdown risk over several losses and horizons at once
#'
#' The probability of a drawdown of each `loss` within each `horizon`, as a
#' grid: "a 10, 20 or 30% drawdown within 4, 12 or 52 periods" in one call.
#'
#' Sampled, it is one pass of the row sampler of [prob_drawdown()] over the
#' longest horizon, every loss tested on the same paths: the cost is little
#' more than that of one loss and one horizon, and every cell equals the
#' [prob_drawdown()] answer for that loss and that step of the longest
#' horizon drawn from the same random numbers. Exact, it is one enumeration
#' of the paths of the longest horizon per loss. The events, the methods,
#' the choice of `"auto"` and the parallel work are those of
#' [prob_drawdown()], and so are the sizes it refuses (the longest horizon
#' times the number of losses) and the long work it announces.
#'
#' @inheritParams prob_drawdown
#' @param loss The losses, numbers in (0, 1]: 0.2 is a fall to 80%.
#' @param horizon The horizons, whole numbers of periods of at least 1.
#' @return A data frame of class `"kolv_risk_table"` with one row per loss
#'   and horizon (the horizons of each loss in turn, in increasing order)
#'   and the columns `loss`, `horizon`, `probability`, `std_error`, `lower`
#'   and `upper` (the 95% Wilson interval; for `"exact"` the probability
#'   itself). Its attributes `method`, `paths` and `from` say how it was
#'   made, and `block` the mean block length of paths in blocks (see
#'   Serial dependence in [prob_drawdown()]). It prints as a loss by
#'   horizon grid and plots one curve per loss against the horizon.
#' @seealso [prob_drawdown()] for every step of one horizon,
#'   [equity_quantiles()] for the equity along the way.
#' @examples
#' p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
#' set.seed(1)
#' rt <- risk_table(p, loss = c(0.1, 0.2, 0.3), horizon = c(4, 12, 52), n = 1e5)
#' rt
#' plot(rt)
#'
#' # exact on a small table
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
#'           fraction = c(0.5, 0.25))
#' risk_table(x, loss = c(0.3, 0.5), horizon = c(2, 4, 8))
#'
#' # periods in runs of mean length 6
#' risk_table(p, loss = c(0.1, 0.2), horizon = c(12, 52), n = 1e5, block = 6)
#' @export
risk_table <- function(x, loss = c(0.1, 0.2, 0.3), horizon, from = c("peak", "start"),
                       method = c("auto", "exact", "sample"), n = 1e6, chunks = NULL,
                       block = NULL) {
  x <- risk_portfolio(x)
  loss <- check_losses(loss)
  horizon <- check_horizons(horizon)
  from <- check_from(from)
  a <- risk_arguments(x, method, n, chunks, block)
  dd <- drawdown_curves(x, loss, max(horizon), from, a)
  p <- as.vector(dd$p[horizon, , drop = FALSE])
  iv <- interval(p, dd$method, dd$paths)
  d <- data.frame(loss = rep(loss, each = length(horizon)),
                  horizon = rep(horizon, length(loss)), probability = p,
                  std_error = iv$se, lower = iv$lower, upper = iv$upper)
  structure(d, method = dd$method, paths = dd$paths, from = from, block = dd$block,
            class = c("kolv_risk_table", "data.frame"))
}

#' @rdname risk_table
#' @param digits Significant digits to show.
#' @param ... Further arguments to [print()] or [graphics::plot()].
#' @export
print.kolv_risk_table <- function(x, digits = 3, ...) {
  check_result(x)
  d <- as.data.frame(unclass(x))
  horizon <- unique(d$horizon)
  loss <- d$loss[seq(1, nrow(d), by = length(horizon))]
  sampled <- attr(x, "method") != "exact"
  cell <- fixed_column(d$probability, digits)
  if (sampled)
    cell <- paste0(cell, " (", fixed_column(d$std_error, 2), ")")
  grid <- matrix(cell, length(loss), length(horizon), byrow = TRUE,
                 dimnames = list(loss = paste0(sub("^ +", "", format(100 * loss)), "%"),
                                 horizon = horizon))
  cat(sprintf("Probability of each fall from the %s within each horizon\n", attr(x, "from")))
  cat(if (sampled)
        sprintf("sampled: %s paths; standard errors in parentheses\n",
                format(attr(x, "paths"), big.mark = ",", scientific = FALSE))
      else sprintf("exact: every path enumerated (%s over the longest horizon)\n",
                   format(attr(x, "paths"), big.mark = ",", scientific = FALSE)))
  if (!is.null(attr(x, "block"))) cat(block_text(attr(x, "block")), "\n", sep = "")
  print(noquote(grid), right = TRUE)
  invisible(x)
}

#' @rdname risk_table
#' @export
plot.kolv_risk_table <- function(x, y, main = NULL, xlab = "horizon (periods)",
                                 ylab = "probability", ylim = c(0, 1), col = NULL,
                                 band = NULL, ...) {
  check_result(x)
  if (is.null(main)) main <- sprintf("Drawdown from the %s, by horizon", attr(x, "from"))
  loss_curves(x, "horizon", length(unique(x$horizon)), attr(x, "method") != "exact",
              main = main, xlab = xlab, ylab = ylab, ylim = ylim, col = col, band = band, ...)
  invisible(x)
}
