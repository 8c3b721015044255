#' A joint table of binned outcomes
#'
#' `joint_table()` merges the many rows of a portfolio (say, years of daily
#' or weekly periods) into a few joint outcomes: each component's outcomes
#' are cut into bins, the bins of all components form a grid of cells, and
#' the rows that fall into the same cell become one row. The result is a
#' portfolio whose rows are the occupied cells, small enough for the exact
#' methods of [prob_drawdown()] and [prob_profit()] and quick to optimise.
#'
#' A cell's row holds, for each component, the probability-weighted mean of
#' the outcomes of the rows in the cell, and its probability is their summed
#' probability. The fractions, the worst losses, `adjust` and the component
#' names are those of `x`: the worst losses stay the original ones (not the
#' worst cell means), so that a fraction means the same in both tables. The
#' cells are in the order of their bins, the first component's bin varying
#' slowest. Cells whose rows all have probability 0 are left out, and so are
#' the dates of a dated portfolio (a cell merges rows of many dates).
#'
#' @section What binning keeps and what it loses: It keeps the total
#'   probability, each component's probability-weighted mean (up to
#'   rounding), and the joint structure between cells: which bins of the
#'   components occur together, and how often, so that the components'
#'   correlation across bins survives. It loses everything inside a cell:
#'   the spread of the outcomes around the cell's mean and their joint
#'   structure there, and the order of the rows. Extremes are softened (the
#'   worst cell mean is above the worst outcome), variances shrink, and the
#'   geometric mean HPR at given fractions is never lower than on the
#'   original rows (an HPR is linear in the outcomes and the logarithm
#'   concave) and usually a little higher, so growth-optimal fractions
#'   found on a joint table tend to be somewhat larger. More bins lose
#'   less, at the cost of more rows; bins of equal width keep rare
#'   extremes in cells of their own. Compare [ghpr()] on both tables at the
#'   fractions you find.
#'
#' @param x A `kolv` portfolio (see [kolv()]).
#' @param bins The number of bins of each component: one whole number for
#'   all, or one per component. Cutting takes some 48 bytes per bin, and a
#'   count whose cutting would exceed 2 GiB (over some 44 million bins) is
#'   refused; a component never has more bins than distinct outcomes.
#' @param method How the bins are cut. `"quantile"` (the default): at the
#'   probability-weighted quantiles of each component's outcomes, so that
#'   the bins hold about equal probability (tied outcomes stay together, so
#'   a component with few distinct values can have fewer bins).
#'   `"width"`: into bins of equal width between the component's smallest
#'   and largest outcome. A bin holds the outcomes above its lower break and
#'   up to its upper break (the first bin also its lowest outcome).
#' @return A `kolv` portfolio with one row per occupied cell. Its attribute
#'   `"cells"` is a data frame with, for every row, the bin of each
#'   component (one column each, in order) and last `rows`, the number of
#'   rows of `x` merged into it; its
#'   attribute `"breaks"` holds each component's inner breaks.
#' @seealso [price_returns()] and [kolv()] for the table to start from.
#' @examples
#' x <- kolv(price_returns(EuStockMarkets))
#' jt <- joint_table(x, bins = 4)
#' jt
#' head(attr(jt, "cells"))
#' # The components' means are kept.
#' rbind(colSums(x$outcomes * x$prob), colSums(jt$outcomes * jt$prob))
#' @export
joint_table <- function(x, bins = 5, method = c("quantile", "width")) {
  sz <- check_kolv(x)
  x <- sz$object
  method <- choose_one(method, c("quantile", "width"), "method")
  nc <- sz$components
  bins <- check_bins(bins, nc)
  # The breaks of a component take some six doubles per bin as they are cut.
  check_memory(48 * max(bins), "bins", sprintf("%s bins of a component", count_text(max(bins))),
               sprintf("a component has at most as many bins as distinct outcomes (%s rows here)",
                       count_text(sz$rows)))
  out <- kolv_outcomes(x)
  storage.mode(out) <- "double"
  p <- as.vector(kolv_prob(x), "double")
  n <- sz$rows
  comp <- component_names(x)

  # One number per row naming its cell, in the order of the bins; when the
  # grid grows past exact doubles, the numbers are renumbered densely (in
  # the same order) as they are built.
  codes <- vector("list", nc)
  breaks <- vector("list", nc)
  key <- numeric(n)
  span <- 1
  for (j in seq_len(nc)) {
    br <- bin_breaks(out[, j], p, bins[j], method)
    codes[[j]] <- findInterval(out[, j], br, left.open = TRUE)
    breaks[[j]] <- br
    nb <- length(br) + 1
    if (span * nb > 2^52) {
      u <- sort.int(unique(key), method = "radix")
      key <- match(key, u) - 1
      span <- length(u)
    }
    key <- key * nb + codes[[j]]
    span <- span * nb
  }
  names(breaks) <- comp

  if (span <= 4 * n + 1e6) {
    occupied <- tabulate(key + 1, span) > 0L
    id <- cumsum(occupied)
    cell <- id[key + 1]
  } else {
    cell <- match(key, sort.int(unique(key), method = "radix"))
  }
  ncell <- max(cell)
  # With equal probabilities a cell's mean is the plain mean of its rows.
  rows <- tabulate(cell, ncell)
  if (equal_weights(p)) {
    prob <- rows * p[1]
    means <- rowsum(out, cell, reorder = TRUE) / rows
  } else {
    prob <- as.vector(rowsum(p, cell, reorder = TRUE))
    means <- rowsum(out * p, cell, reorder = TRUE) / prob
  }
  first <- match(seq_len(ncell), cell)
  live <- prob > 0
  means <- means[live, , drop = FALSE]
  dimnames(means) <- list(NULL, comp)
  cells <- as.data.frame(lapply(codes, function(b) b[first[live]] + 1L),
                         col.names = comp, optional = TRUE)
  cells <- data.frame(cells, rows = rows[live], check.names = FALSE)

  res <- new_kolv(means, unname(prob[live]), kolv_fraction(x), kolv_worst_loss(x), kolv_adjust(x), comp)
  attr(res, "cells") <- cells
  attr(res, "breaks") <- breaks
  res
}

# The inner breaks of one component's k bins: a bin holds the outcomes
# above its lower break and up to its upper one.
bin_breaks <- function(v, p, k, method) {
  if (k == 1) return(numeric(0))
  if (method == "width") {
    lo <- min(v)
    hi <- max(v)
    if (hi == lo) return(numeric(0))
    return(unique(lo + (hi - lo) * (seq_len(k - 1) / k)))
  }
  # The smallest outcome at which the cumulative probability reaches each
  # level j/k (within a relative 1e-9, so that rounding in the sum does not
  # move a break that falls exactly between rows). With equal probabilities
  # these are order statistics, found without a full sort.
  n <- length(v)
  level <- seq_len(k - 1) / k * (1 - 1e-9)
  if (equal_weights(p)) {
    at <- pmin(pmax(ceiling(n * level), 1), n)
    br <- sort.int(v, partial = unique(c(at, n)))[at]
    top <- max(v)
  } else {
    o <- order(v, method = "radix")
    cp <- cumsum(p[o])
    at <- findInterval(cp[n] * level, cp, left.open = TRUE) + 1
    br <- v[o][pmin(at, n)]
    top <- v[o[n]]
  }
  br <- unique(br)
  br[br < top]
}

equal_weights <- function(p) {
  p1 <- p[1]
  !anyNA(p1) && all(p == p1)
}

check_bins <- function(bins, nc) {
  if (!is.numeric(bins) || is.object(bins) || !(length(bins) %in% c(1, nc)) || anyNA(bins) || any(bins != floor(bins)) ||
      any(bins < 1))
    stop_arg("bins", sprintf("must be one whole number of at least 1, or %d (one per component), not %s",
                             nc, if (is.numeric(bins) && length(bins) == 1) format(bins)
                             else describe(bins)))
  if (any(bins > 2^31 - 1)) stop_arg("bins", "must be below 2^31")
  rep_len(as.double(bins), nc)
}
