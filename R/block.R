# Serial dependence in the sampled risk functions: the `block` argument.
#
# block = NULL: every step's row drawn independently with the rows'
# probabilities. block = b >= 1: a stationary bootstrap of the table's time
# order with mean block length b (the sampler's compiled code draws it:
# src/block_step.h). block = "auto": b chosen from the portfolio's own HPR
# series by auto_block_length().

# The checked `block`: NULL, "auto" or a mean block length of at least 1
# (Inf: every path one block).
check_block <- function(block, arg = "block") {
  if (is.null(block)) return(NULL)
  if (identical(block, "auto")) return("auto")
  bad <- function(what)
    stop_arg(arg, "must be NULL (rows independent), \"auto\" or a mean block length ",
             "of at least 1, not ", what)
  if (length(block) == 1 && (is.numeric(block) || is.logical(block)) && is.na(block))
    bad("NA")
  if (is.character(block) && length(block) == 1) bad(sprintf("\"%s\"", block))
  if (!is.numeric(block) || length(block) != 1) bad(describe(block))
  if (block < 1) bad(number_text(block))
  as.double(block)
}

# The time position (0-based) of every row of the engine copy `obj`, for the
# sampler's block step: NULL when its rows stand in the table's order (its
# time order), else its rows' places in the table (see table_rows()) - 1.
block_time <- function(obj) {
  o <- attr(obj, "table_rows", exact = TRUE)
  if (is.null(o)) NULL else as.double(o) - 1
}

# Whether the rows of x are periods in time order: a joint table's rows are
# cells (its attribute "cells"), in the order of their bins.
in_time_order <- function(x) is.null(attr(x, "cells", exact = TRUE))

# The method for a checked `block`: "sample" when a block is given, after
# refusing a table without time order and exact work; `method` otherwise.
block_method <- function(x, block, method, arg = "block") {
  if (is.null(block)) return(method)
  if (!in_time_order(x))
    stop_arg(arg, "needs rows in time order, but `x` is a joint table (see ",
             "joint_table()), whose rows are cells in no time order: use the table ",
             "of periods it was made from")
  if (identical(method, "exact"))
    stop_arg("method", "\"exact\" enumerates paths of independent periods and cannot ",
             "take a `block`: use method = \"sample\" or \"auto\"")
  "sample"
}

# The mean block length for a checked `block`: "auto" chosen from the HPR
# series of x at the fractions f.
resolve_block <- function(block, x, f = kolv_fraction(x)) {
  if (!identical(block, "auto")) return(block)
  auto_block_length(hpr_series(x, f))
}

# The HPR of every row in time order at fractions f, each row on its own
# (its own HPR, 0 for a ruin; see own_hprs()).
hpr_series <- function(x, f) own_hprs(engine_copy(x, f))

# The flat-top lag window: 1 up to 1/2, falling linearly to 0 at 1.
flat_top <- function(t) {
  t <- abs(t)
  ifelse(t <= 0.5, 1, ifelse(t <= 1, 2 * (1 - t), 0))
}

# The mean block length of the stationary bootstrap for the series h, by
# the automatic rule of Politis and White (2004) as corrected by Patton,
# Politis and White (2009). With n values, K = max(5, ceiling(sqrt(log10
# n))) and the sample autocovariances R(k) (mean removed, divided by n) and
# autocorrelations rho(k) = R(k) / R(0) up to lag m_max = ceiling(sqrt(n)) +
# K (at most n - 1): m is the smallest lag m >= 1 whose next K
# autocorrelations are all below 2 sqrt(log10(n) / n) in size, and M =
# min(2 m, m_max) (M = m_max when there is none). With the flat-top window
# lambda, G = sum over |k| <= M of lambda(k / M) |k| R(k), g = sum over |k|
# <= M of lambda(k / M) R(k) and D = 2 g^2, the length is (2 G^2 / D)^(1/3)
# n^(1/3), at least 1 and at most ceiling(min(3 sqrt(n), n / 3)). A series
# without variation (or of fewer than 2 values) gives 1.
auto_block_length <- function(h) {
  h <- as.double(h)
  n <- length(h)
  if (n < 2) return(1)
  d <- h - mean(h)
  R0 <- sum(d * d) / n
  if (!is.finite(R0) || !(R0 > 0)) return(1)
  K <- max(5, ceiling(sqrt(log10(n))))
  m_max <- min(ceiling(sqrt(n)) + K, n - 1)
  b_max <- ceiling(min(3 * sqrt(n), n / 3))
  R <- vapply(seq_len(m_max), function(k) sum(d[seq_len(n - k)] * d[(k + 1):n]) / n, 0)
  small <- abs(R / R0) < 2 * sqrt(log10(n) / n)
  m <- NA
  for (j in seq_len(max(0, m_max - K))) {
    if (all(small[(j + 1):(j + K)])) {
      m <- j
      break
    }
  }
  M <- if (is.na(m)) m_max else min(2 * m, m_max)
  k <- seq_len(M)
  lam <- flat_top(k / M)
  G <- 2 * sum(lam * k * R[k])
  g <- R0 + 2 * sum(lam * R[k])
  b <- (2 * G^2 / (2 * g^2))^(1 / 3) * n^(1 / 3)
  if (is.nan(b)) return(1)
  min(max(b, 1), b_max)
}

# "rows in blocks of mean length 12.3 (...)" for a print, or NULL.
block_text <- function(block) {
  if (is.null(block)) return(NULL)
  sprintf("rows in blocks of the table's time order, mean length %s (stationary bootstrap)",
          format(block, digits = 4))
}
