#' Simple returns from prices
#'
#' `price_returns()` turns a table of prices (one row per date, one column
#' per component) into the table of simple returns `p[t] / p[t - 1] - 1`
#' that [kolv()] takes, optionally over calendar periods.
#'
#' The result has the class of the input, with one row fewer (or one row
#' per period but the first): a matrix or numeric vector stays one (its row
#' names or names those of the later price of each pair); a data frame
#' keeps its date column, under its own name and in its place; a `ts` or
#' `mts` stays one, starting at its second time point; xts in gives xts
#' out, and zoo in gives zoo out. Each return is dated with the date of the
#' later of its two prices.
#'
#' @section Calendar periods: With `period`, the prices are first reduced to
#'   the last price of each calendar period, and the returns run from one
#'   period's last price to the next one's, dated with the date of that last
#'   price. Weeks run from Monday to Sunday; months, quarters and years are
#'   those of the calendar (dates of POSIXct times are taken in their own
#'   time zone). A partial first period (prices that start within it) costs
#'   nothing but its own return: its last price is where the first return
#'   starts. A partial last period (prices that end within it) is kept: its
#'   return runs to the last price given, a shorter span than the others;
#'   drop the last row when the prices end before the period does. Periods
#'   with no price at all yield no row, so the return after such a gap
#'   spans it.
#'
#'   Periods need dates: xts or zoo objects indexed by Dates, POSIXct times
#'   or zoo's year-months and year-quarters, data frames with a date column,
#'   or a `ts` of monthly, quarterly or yearly prices (whose times are
#'   calendar months, quarters or years; a ts of another frequency has no
#'   calendar dates).
#'
#' @param prices Prices, all positive: a numeric matrix or data frame (one
#'   column per component), a numeric vector, a `ts` or `mts`, an xts or zoo
#'   object, or a data frame with one Date or POSIXct column. Dates must
#'   increase from row to row.
#' @param period `NULL` (the default) for the returns from one row to the
#'   next, or `"week"`, `"month"`, `"quarter"` or `"year"` for the returns
#'   over calendar periods (see "Calendar periods").
#' @return The returns, in the class of `prices` (see Details).
#' @seealso [kolv()], which takes the result as it is, and [joint_table()]
#'   to merge many periods into a few joint outcomes.
#' @examples
#' # Daily closes of four stock indices, a ts.
#' r <- price_returns(EuStockMarkets)
#' head(r)
#'
#' # A data frame with a date column, by month.
#' p <- data.frame(day = as.Date("2024-01-29") + c(0, 2, 9, 31, 45, 62),
#'                 a = c(100, 101, 99, 104, 103, 108))
#' price_returns(p)
#' price_returns(p, period = "month")
#' @export
price_returns <- function(prices, period = NULL) {
  if (!is.null(period)) period <- check_period(period)
  parts <- table_parts(prices, "prices")
  m <- numeric_table(parts$data, "prices")
  dates <- parts$dates
  check_prices(m, dates)
  if (!is.null(dates) && !stats::is.ts(prices)) check_increasing(dates)
  keep <- seq_len(nrow(m))
  if (!is.null(period)) {
    check_coarser(prices, dates, period)
    key <- period_key(calendar_dates(prices, dates), period)
    keep <- which(c(key[-1] != key[-length(key)], TRUE))
  }
  if (length(keep) < 2)
    stop_arg("prices", if (is.null(period)) "has a single row: a return needs two prices"
             else sprintf("fall within a single %s: a return needs two", period))
  p <- m[keep, , drop = FALSE]
  n <- nrow(p)
  r <- p[-1, , drop = FALSE] / p[-n, , drop = FALSE] - 1
  big <- which(!is.finite(r), arr.ind = TRUE)
  if (length(big)) {
    i <- big[1, 1]
    j <- big[1, 2]
    stop_arg("prices", sprintf(paste0(
      "gives a return too large for a double in column \"%s\": from %s to %s, the ",
      "price %s then %s (a ratio above %s); check the prices' scale"),
      colnames(m)[j], price_at(keep[i], dates), price_at(keep[i + 1], dates),
      number_text(p[i, j]), number_text(p[i + 1, j]), format(.Machine$double.xmax, digits = 4)))
  }
  later <- keep[-1]
  rebuild_returns(prices, r, later, dates, parts, period)
}

# "row 4", or "row 4 (2024-01-05)" for dated prices.
price_at <- function(i, dates)
  if (is.null(dates)) sprintf("row %d", i) else sprintf("row %d (%s)", i, date_labels(dates[i]))

# The calendar dates (as Date) of the prices' rows, for a `period`.
calendar_dates <- function(prices, dates) {
  if (inherits(dates, "Date")) return(dates)
  if (inherits(dates, "POSIXct")) {
    tz <- attr(dates, "tzone")
    return(as.Date(dates, tz = if (is.null(tz)) "" else tz[1]))
  }
  if (inherits(dates, c("yearmon", "yearqtr"))) return(zoo::as.Date(dates))
  what <- if (stats::is.ts(prices))
    sprintf("a ts of frequency %s, whose times are not calendar dates", format(stats::frequency(prices)))
  else if (inherits(prices, "zoo"))
    sprintf("a zoo object indexed by %s", class(dates)[1])
  else describe(prices)
  stop_arg("period", "needs dated prices (xts or zoo objects indexed by dates, a data frame ",
           "with a Date or POSIXct column, or a monthly, quarterly or yearly ts), but `prices` is ",
           what, ". Attach the dates of its rows, a Date vector `days` of one date per row: ",
           "xts::xts(prices, order.by = days), or data.frame(date = days, prices)")
}

# One number per calendar period, the same for the dates within it.
period_key <- function(d, period) {
  if (period == "week") return(floor((as.numeric(d) - 4) / 7))   # 1970-01-05 was a Monday
  lt <- as.POSIXlt(d)
  year <- lt$year + 1900
  switch(period,
         month = year * 12 + lt$mon,
         quarter = year * 4 + lt$mon %/% 3,
         year = year)
}

# The returns in the class of the prices: rows `later` of the prices are
# the later prices of the returns.
rebuild_returns <- function(prices, r, later, dates, parts, period) {
  if (inherits(prices, "zoo")) {
    idx <- dates[later]
    if (is.null(dim(zoo::coredata(prices)))) r <- stats::setNames(r[, 1], NULL)
    if (inherits(prices, "xts")) {
      if (!requireNamespace("xts", quietly = TRUE))
        stop_arg("prices", "is an xts object, and writing its returns needs the package xts")
      return(xts::xts(r, order.by = idx))
    }
    return(zoo::zoo(r, order.by = idx))
  }
  if (stats::is.ts(prices)) {
    f <- stats::frequency(prices)
    if (!is.null(period)) {
      d <- as.POSIXlt(dates[later[1]])
      f <- switch(period, month = 12, quarter = 4, year = 1)
      start <- c(d$year + 1900, d$mon %/% (12 / f) + 1)
    } else {
      start <- stats::time(prices)[later[1]]
    }
    if (!stats::is.mts(prices)) r <- r[, 1]
    return(stats::ts(unname(r), start = start, frequency = f, names = if (is.matrix(r)) colnames(r)))
  }
  if (is.data.frame(prices)) {
    out <- as.data.frame(r, optional = TRUE)
    names(out) <- colnames(r)
    if (!is.null(parts$date_column)) {
      out[[names(prices)[parts$date_column]]] <- dates[later]
      out <- out[append(seq_len(ncol(r)), ncol(r) + 1, after = parts$date_column - 1)]
    }
    rownames(out) <- NULL
    return(out)
  }
  if (is.null(dim(prices))) {
    v <- r[, 1]
    names(v) <- names(prices)[later]
    return(v)
  }
  rownames(r) <- rownames(prices)[later]
  r
}

check_period <- function(period)
  choose_one(period, c("week", "month", "quarter", "year"), "period")

check_prices <- function(m, dates) {
  at <- function(i) if (is.null(dates)) sprintf("row %d", i)
                    else sprintf("row %d (%s)", i, date_labels(dates[i]))
  bad <- which(is.na(m), arr.ind = TRUE)
  if (length(bad))
    stop_arg("prices", sprintf("has a missing price in %s, column \"%s\": fill or drop missing prices first",
                               at(bad[1, 1]), colnames(m)[bad[1, 2]]))
  bad <- which(!is.finite(m) | m <= 0, arr.ind = TRUE)
  if (length(bad))
    stop_arg("prices", sprintf("must be positive and finite, but %s, column \"%s\" is %s",
                               at(bad[1, 1]), colnames(m)[bad[1, 2]],
                               format(m[bad[1, 1], bad[1, 2]])))
  if (!is.null(dates) && anyNA(dates))
    stop_arg("prices", sprintf("has a missing date in row %d", which(is.na(dates))[1]))
}

check_increasing <- function(dates) {
  if (!is.numeric(unclass(dates))) return(invisible())
  d <- as.numeric(dates)
  bad <- which(d[-1] <= d[-length(d)])
  if (length(bad)) {
    i <- bad[1] + 1
    lab <- date_labels(dates[c(i - 1, i)])
    stop_arg("prices", if (d[i] == d[i - 1])
      sprintf("has a repeated date: rows %d and %d are both %s", i - 1, i, lab[1])
      else sprintf("must have increasing dates, but row %d (%s) comes before row %d (%s)",
                   i, lab[2], i - 1, lab[1]))
  }
}

# The periods of a ts or of a zoo object indexed by year-months or
# year-quarters are those periods or coarser ones.
check_coarser <- function(prices, dates, period) {
  need <- switch(period, week = 52, month = 12, quarter = 4, year = 1)
  if (stats::is.ts(prices)) {
    f <- stats::frequency(prices)
    what <- sprintf("a ts of frequency %s", format(f))
    if (!f %in% c(1, 4, 12)) return(invisible())
  } else if (inherits(dates, c("yearmon", "yearqtr"))) {
    f <- if (inherits(dates, "yearmon")) 12 else 4
    what <- sprintf("a zoo object of %s", if (f == 12) "year-months" else "year-quarters")
  } else {
    return(invisible())
  }
  if (f < need)
    stop_arg("period", sprintf("\"%s\" is shorter than the periods of `prices`, %s",
                               period, what))
}

# Without a `worst_loss`, a table whose every column is positive is taken
# for prices, not outcomes.
check_not_prices <- function(out, arg = "outcomes") {
  low <- apply(out, 2, min)
  if (all(low > 0))
    stop_kolv(sprintf(paste0("`%s` looks like prices, not outcomes: every column is positive ",
                             "(the lowest entry of \"%s\" is %s). Turn prices into returns with ",
                             "price_returns(), or give `worst_loss` if these outcomes are truly ",
                             "never negative"),
                      arg, colnames(out)[1], format(low[1])))
  invisible(out)
}
