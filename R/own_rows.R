# Every drawn row's own outcome.
#
# With both leverage exponents 0 the engine takes a path's step HPRs from
# one table, the HPRs of the rows in the order of the table, computed with
# a running equity over that order: once that equity has fallen to zero or
# below (a row whose HPR is at or below 0, or a product of many rows that
# underflows), every later row of the table yields 0. On a path, though,
# each step's row is drawn on its own, so a step on a row must give that
# row's own HPR (the HPR it has when taken first, at equity 1), and a row
# that is never drawn must change nothing.
#
# The engine copies handed to the path walk and to the sampler therefore
# list their rows in an order whose table gives every row its own HPR: the
# table's own order when it already does (then nothing changes, to the
# bit), otherwise the rows whose HPR is not a number first (they leave the
# running equity not a number, which never counts as fallen), then the
# others by decreasing HPR, so that rows at or below 0 come last, where
# they zero nothing but each other, and the running equity stays as far
# from underflow as any order can keep it (ties keep the table's order).
# The rows' probabilities move with them, so the distribution of the paths
# is the same.
#
# reorder_rows() is the one place that moves rows. A copy whose rows it
# moved carries the attribute "table_rows": row i of the copy is row
# table_rows[i] of the table it was made from (1-based). A copy without it
# lists the rows in the table's order. Work that needs the table's own
# order of the rows (its time order) maps the copy's rows back through it.

# The rows' own combined HPRs: 1 + the sum over the components, in their
# order, of (fraction * outcome) / -worst loss, 0 when that is below 0 (a
# NaN stays), the same operations as the engine's at equity 1.
own_hprs <- function(x) {
  out <- kolv_outcomes(x)
  f <- as.vector(kolv_fraction(x), "double")
  w <- as.vector(kolv_worst_loss(x), "double")
  s <- numeric(nrow(out))
  for (j in seq_len(ncol(out))) s <- s + (f[j] * as.double(out[, j])) / (-w[j])
  h <- 1 + s
  h[!is.na(h) & h < 0] <- 0
  h
}

# Whether the engine takes its step HPRs from the one table (both
# exponents exactly 0; a NaN counts as not 0).
fixed_table <- function(x) {
  adj <- as.vector(kolv_adjust(x), "double")
  isTRUE(adj[1] == 0 && adj[2] == 0)
}

# Whether the table of the rows in the order `o` (NULL: as they stand)
# gives every row its own HPR `own` (of the rows as they stand).
table_is_own <- function(x, own, o = NULL) {
  t <- .Call(C_hpr, x, TRUE, if (is.null(o)) NULL else as.integer(o - 1L))[, 1]
  if (!is.null(o)) own <- own[o]
  !any(t == 0 & (is.na(own) | own != 0), na.rm = TRUE)
}

# The order of the rows of `x` that gives each its own HPR: NULL when the
# rows as they stand do (or the engine does not use the table), else a
# permutation. `prefer`, a permutation, is taken when it serves, so that a
# search over fractions can keep one order for all its candidates. When no
# order serves (the HPRs multiply to below the smallest double), the best
# one is returned with the attribute "short", the number of rows that it
# still turns to 0.
own_order <- function(x, prefer = NULL) {
  if (!fixed_table(x)) return(NULL)
  own <- own_hprs(x)
  if (is.null(prefer) && table_is_own(x, own)) return(NULL)
  if (!is.null(prefer) && table_is_own(x, own, prefer)) return(prefer)
  o <- order(is.na(own), own, decreasing = c(TRUE, TRUE), method = "radix")
  if (!table_is_own(x, own, o)) {
    t <- .Call(C_hpr, x, TRUE, as.integer(o - 1L))[, 1]
    attr(o, "short") <- sum(t == 0 & (is.na(own[o]) | own[o] != 0), na.rm = TRUE)
  }
  o
}

# `x` with its rows (outcomes, probabilities and any dates) in the order `o`, which
# it records as the attribute "table_rows" (composed with any order `x`
# already carries, so that it always maps to the first table's rows).
reorder_rows <- function(x, o) {
  if (is.null(o)) return(x)
  o <- as.integer(o)
  before <- attr(x, "table_rows")
  x[[1]] <- kolv_outcomes(x)[o, , drop = FALSE]
  x[[2]] <- kolv_prob(x)[o]
  if (!is.null(attr(x, "dates"))) attr(x, "dates") <- attr(x, "dates")[o]
  attr(x, "table_rows") <- if (is.null(before)) o else before[o]
  x
}

# The rows of the caller's table that the engine copy `x` lists, in its
# order (1-based).
table_rows <- function(x) {
  o <- attr(x, "table_rows")
  if (is.null(o)) seq_len(nrow(kolv_outcomes(x))) else o
}

# The engine copy `x` with its rows in an order that gives every row its
# own HPR (see own_order()). When the HPRs cannot all be kept, it warns, or
# with `tally` (an environment) adds the rows to tally$short and the call
# to tally$calls, so that a search over many candidates warns once, with
# warn_short().
own_rows <- function(x, prefer = NULL, tally = NULL) {
  o <- own_order(x, prefer)
  short <- attr(o, "short")
  if (!is.null(short)) {
    if (is.null(tally)) warn_short(short)
    else {
      tally$short <- max(tally$short, short)
      tally$calls <- tally$calls + 1
    }
  }
  reorder_rows(x, as.vector(o))
}

# A tally for own_rows().
short_tally <- function() {
  e <- new.env(parent = emptyenv())
  e$short <- 0
  e$calls <- 0
  e
}

warn_short <- function(short, calls = 1) {
  warn_kolv(sprintf(paste0(
    "the holding-period returns of the rows multiply to less than the smallest ",
    "double, so %s%d of them count as a ruin (a return of 0) in every order of the ",
    "rows%s: smaller fractions avoid it"),
    if (calls > 1) "up to " else "", short,
    if (calls > 1) sprintf(" (at %d of the fractions tried)", calls) else ""))
}
