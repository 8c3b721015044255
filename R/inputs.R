# The tables kolv() and price_returns() take as they come: matrices, data
# frames (with at most one Date or POSIXct column), numeric vectors, ts/mts,
# and xts/zoo objects. Each reader gives the numbers as a matrix and, for
# dated input, the dates of its rows.

# The parts of a table: `data` (a matrix or data frame of the numbers, still
# unchecked) and `dates` (NULL, or one date or time per row).
table_parts <- function(x, arg) {
  if (inherits(x, "kolv_fit"))
    stop_arg(arg, "is a fit of optimal_f(), not a table: its portfolio, at the ",
             "fit's fractions, is `fit$portfolio` (prob_drawdown(), prob_profit(), ",
             "risk_table(), equity_quantiles(), growth_frontier() and positions() ",
             "also take the fit itself)")
  if (inherits(x, "kolv"))
    stop_arg(arg, "is already a kolv portfolio, not a table: pass it as it is, ",
             "or its table of outcomes, `$outcomes`")
  if (inherits(x, "zoo")) {
    if (!requireNamespace("zoo", quietly = TRUE))
      stop_arg(arg, "is a zoo object, and reading it needs the package zoo")
    data <- zoo::coredata(x)
    if (is.null(dim(data))) data <- matrix(data, ncol = 1)
    return(list(data = data, dates = zoo::index(x)))
  }
  if (stats::is.ts(x)) {
    data <- unclass(x)
    attr(data, "tsp") <- NULL
    if (is.null(dim(data))) data <- matrix(data, ncol = 1)
    return(list(data = data, dates = ts_dates(x)))
  }
  if (is.data.frame(x)) {
    dated <- which(vapply(x, is_date, logical(1)))
    if (length(dated) > 1)
      stop_arg(arg, sprintf("has %d date columns (%s): keep one", length(dated),
                            paste0("\"", names(x)[dated], "\"", collapse = ", ")))
    if (length(dated) == 1)
      return(list(data = x[-dated], dates = x[[dated]], date_column = dated))
  }
  list(data = x, dates = NULL)
}

is_date <- function(v) inherits(v, c("Date", "POSIXct"))

# The times of a ts: as Dates (the first day of each period) when its
# frequency is 1, 4 or 12, whose times are calendar years, quarters or
# months; as the numbers time() gives otherwise.
ts_dates <- function(x) {
  f <- stats::frequency(x)
  t <- as.vector(stats::time(x))
  if (!f %in% c(1, 4, 12)) return(t)
  year <- floor(t + 1e-6)
  month <- round((t - year) * f) * (12 / f) + 1
  as.Date(sprintf("%04d-%02d-01", as.integer(year), as.integer(month)))
}

# A numeric matrix with component names from a matrix, data frame or
# vector; missing values are left in (the callers decide what they mean).
numeric_table <- function(data, arg, what = "outcome") {
  if (is.data.frame(data)) {
    num <- vapply(data, is.numeric, logical(1))
    if (!all(num))
      stop_arg(arg, sprintf("must have numeric columns only, but column \"%s\" is %s",
                            names(data)[!num][1], class(data[[which(!num)[1]]])[1]))
    data <- as.matrix(data)
    if (!is.numeric(data)) storage.mode(data) <- "double"   # a data frame of no columns
  } else if (is.numeric(data) && is.null(dim(data))) {
    data <- matrix(data, ncol = 1)
  }
  if (!is.matrix(data) || !is.numeric(data))
    stop_arg(arg, "must be a numeric matrix or data frame, not ", describe(data))
  if (nrow(data) == 0) stop_arg(arg, "has no rows")
  if (ncol(data) == 0) stop_arg(arg, "has no columns")
  storage.mode(data) <- "double"
  cn <- colnames(data)
  if (is.null(cn)) cn <- paste0("V", seq_len(ncol(data)))
  cn[is.na(cn) | cn == ""] <- paste0("V", which(is.na(cn) | cn == ""))
  dimnames(data) <- list(rownames(data), cn)
  data
}

# kolv()'s outcomes: the matrix, the dates of its rows (NULL for undated
# input), and which of the input's rows were kept (NULL when all were).
outcome_input <- function(outcomes, na = "fail", arg = "outcomes") {
  parts <- table_parts(outcomes, arg)
  out <- numeric_table(parts$data, arg)
  dates <- parts$dates
  if (!is.null(dates) && length(dates) != nrow(out))
    stop_arg(arg, sprintf("has %d dates for %d rows", length(dates), nrow(out)))
  n <- nrow(out)
  missing <- rowSums(is.na(out)) > 0
  if (!is.null(dates)) missing <- missing | is.na(dates)
  kept <- NULL
  if (any(missing)) {
    if (na == "fail") {
      r <- which(missing)[1]
      if (!is.null(dates) && is.na(dates[r]))
        stop_arg(arg, sprintf("has a missing date in row %d (`na = \"omit\"` drops the rows with missing values)", r))
      j <- which(is.na(out[r, ]))[1]
      stop_arg(arg, sprintf("must be finite, but row %d, column %d is %s (`na = \"omit\"` drops the rows with missing values)",
                            r, j, format(out[r, j])))
    }
    kept <- which(!missing)
    if (!length(kept)) stop_arg(arg, sprintf("has a missing value in each of its %d rows", n))
    message(sprintf("kolv: dropped %d of %d outcome rows with a missing value",
                    n - length(kept), n))
    out <- out[kept, , drop = FALSE]
    dates <- dates[kept]
  }
  bad <- which(!is.finite(out), arr.ind = TRUE)
  if (length(bad)) {
    r <- if (is.null(kept)) bad[1, 1] else kept[bad[1, 1]]
    stop_arg(arg, sprintf("must be finite, but row %d, column %d is %s",
                          r, bad[1, 2], format(out[bad[1, 1], bad[1, 2]])))
  }
  list(outcomes = out, dates = dates, kept = kept, rows = n)
}

# A portfolio with the dates of its rows (an attribute, which the compiled
# code never reads).
with_dates <- function(x, dates) {
  attr(x, "dates") <- dates
  x
}

# Text labels for dates or times, one per entry: format() for dates, and
# for plain numbers (the times of a ts whose frequency is not that of
# months, quarters or years, in years) the year and the month the time
# falls in, "1991 Jul"; with `unique`, entries that share a month are
# numbered in their order, "1991 Jul (1)", "1991 Jul (2)".
date_labels <- function(d, unique = TRUE) {
  if (is.object(d)) return(format(d))
  d <- as.vector(d, "double")
  year <- floor(d + 1e-9)
  month <- pmin(12, floor((d - year) * 12 + 1e-9) + 1)
  lab <- paste(format(year, scientific = FALSE, trim = TRUE), month.abb[month])
  lab[!is.finite(d)] <- format(d[!is.finite(d)])
  if (unique && anyDuplicated(lab)) {
    shared <- lab %in% lab[duplicated(lab)]
    k <- stats::ave(seq_along(lab), lab, FUN = seq_along)
    lab[shared] <- sprintf("%s (%d)", lab[shared], k[shared])
  }
  lab
}

# hpr()'s steps labelled with the dates of their rows (`order` 0-based, or
# NULL for every row in turn).
label_steps <- function(h, x, order = NULL) {
  d <- attr(x, "dates")
  if (is.null(d) || length(d) != nrow(kolv_outcomes(x))) return(h)
  lab <- date_labels(d)
  rownames(h) <- if (is.null(order)) lab else lab[order + 1L]
  h
}

# The line format.kolv() shows for a dated portfolio.
dates_line <- function(x) {
  d <- attr(x, "dates")
  if (is.null(d) || !length(d) || length(d) != nrow(kolv_outcomes(x))) return(NULL)
  lab <- date_labels(d[c(1, length(d))], unique = FALSE)
  sprintf("Rows dated from %s to %s", lab[1], lab[2])
}

#' @name kolv
#' @section Dated input: A `ts` or `mts`, an xts or zoo object, or a data
#'   frame with one Date or POSIXct column (the other columns numeric) gives
#'   its rows' dates to the portfolio, kept as its attribute `"dates"`
#'   (`attr(x, "dates")`; the compiled code never reads it): the index of
#'   an xts or zoo object as it is, the date column of a data frame, and the
#'   times of a `ts`, as Dates (the first day of the period) for a monthly,
#'   quarterly or yearly series and as the numbers [stats::time()] gives
#'   otherwise. The dates name the rows of [hpr()]'s result and are shown
#'   when the portfolio prints; the times of such a `ts` (frequency 52 or
#'   260, say) show as the year and month they fall in, "1991 Jul", with
#'   the rows of one month numbered, "1991 Jul (2)". Rows dropped with `na = "omit"` drop their
#'   dates; a missing date counts as a missing value.
#'
#'   A table whose columns are all positive is taken for prices when no
#'   `worst_loss` is given, and refused: [price_returns()] turns prices into
#'   returns.
#'
#' @examples
#' # Dated input: daily index returns, a ts; and a data frame with a Date
#' # column and a missing value.
#' d <- kolv(price_returns(EuStockMarkets), fraction = c(0, 0.5, 0, 0))
#' head(hpr(d))
#' weekly <- data.frame(week = as.Date("2024-01-05") + 7 * 0:4,
#'                      a = c(0.02, NA, -0.01, 0.03, -0.02))
#' kolv(weekly, na = "omit")
NULL

# The columns of an outcome matrix with an outcome below -1: a loss of more
# than everything held, so profit and loss per unit (or returns in
# percent), not returns as fractions.
below_minus_one <- function(out) {
  low <- apply(out, 2, min) < -1
  colnames(out)[low]
}

# kolv()'s one message about such columns, of class "kolv_units_message"
# (suppressMessages() silences it as any other): one message for a table,
# naming all its columns below -1.
below_minus_one_note <- function(out) {
  cols <- below_minus_one(out)
  if (!length(cols)) return(invisible())
  shown <- if (length(cols) > 6) c(cols[1:5], sprintf("and %d more", length(cols) - 5)) else cols
  msg <- sprintf(paste0(
    "kolv: %s %s %s outcomes below -1, a loss of more than everything held: ",
    "read as profit and loss per unit (a contract, a share) or as returns in percent. ",
    "The fractions are the same in any unit, but positions() gives units to hold ",
    "for P&L per unit, and needs returns as fractions (percent / 100) to give money."),
    if (length(cols) == 1) "column" else "columns",
    paste0(ifelse(grepl("^and ", shown), shown, paste0("\"", shown, "\"")), collapse = ", "),
    if (length(cols) == 1) "has" else "have")
  message(structure(class = c("kolv_units_message", "message", "condition"),
                    list(message = paste0(msg, "\n"), call = NULL)))
}

# The probabilities of the rows kept after missing values were dropped.
kept_rows <- function(prob, input, arg = "prob") {
  if (is.null(prob) || is.null(input$kept)) return(prob)
  if (length(prob) != input$rows)
    stop_arg(arg, sprintf("must have %d probabilities, one per row of `outcomes` (before the rows with missing values are dropped), not %d",
                          input$rows, length(prob)))
  prob[input$kept]
}
