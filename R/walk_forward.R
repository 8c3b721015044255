#' Fits held over the periods that follow them
#'
#' `walk_forward()` tests a sizing rule the way it would have been used:
#' at each refit time it fits the optimum on the last `window` rows alone,
#' then holds those fractions (times each entry of `scale`, and the shrunk
#' optimum with `shrink = TRUE`) over the next `every` rows, which no fit
#' has seen, and compounds what they return.
#'
#' The refit times are `t = window, window + every, ...`, each before the
#' last row. The fit at `t` is made by [optimal_f()], with the arguments
#' given in `...`, on the portfolio that [kolv()] makes from rows
#' `t - window + 1` to `t` alone (their probabilities, normalised, and
#' worst losses that are the window's own: nothing from a later row enters
#' a fit). Its fractions `f` are held over rows `t + 1` to `t + every` (the
#' last refit's up to the last row): a held row's HPR is
#' `1 + sum(f * r / |w|)`, with the row's outcomes `r` and the window's worst
#' losses `w`, in the engine's order of operations; equity is the running
#' product of the HPRs from 1. An HPR at or below 0 is ruin: the HPR is
#' taken as 0, and equity stays 0 from there on.
#'
#' A refit that fails (a window in which a component has no loss, or no
#' fractions that grow) holds nothing: its rows have an HPR of 1. Its
#' message is kept in `$fits` and a warning says how many failed.
#'
#' The refits run in parallel under the [future::plan()] that is set, in
#' groups, with progress through \pkg{progressr}; each refit draws random
#' numbers (for DEoptim, optim or the shrunk fit's resamples) from a seed of
#' its own drawn before any refit runs, so that [set.seed()] makes a run
#' reproducible under any plan.
#'
#' @param x A `kolv` portfolio whose rows are periods in time order, or a
#'   table that [kolv()] takes (a `ts`, an xts or zoo object, a data frame
#'   with a date column give the rows their dates).
#' @param window The number of rows each fit sees: more than the number of
#'   components and fewer than the rows.
#' @param every The number of rows between refits (each fit is held over
#'   that many rows), at least 1.
#' @param scale The multiples of each fit's fractions to hold, each in
#'   (0, 1]: `c(1, 0.5)` holds the full and the half optimum.
#' @param shrink `TRUE` to hold the shrunk optimum as well (see
#'   [optimal_f()]), as the rule `"shrink"`; its `n` and `block` may be
#'   given in `...`.
#' @param ... Arguments to [optimal_f()] for every fit (`lower`, `upper`,
#'   `margin`, `max_margin`, `method`, `control`, `constraint`, `limit`,
#'   ...).
#' @return An object of class `"kolv_walk"`, a list with `returns` (the data
#'   frame that `as.data.frame()` gives), `fits` (one row per refit: the
#'   refit time `t`, the fractions, the window's worst losses `w_*`, the
#'   growth it promised in sample `ghpr`, and `message`, `""` for a refit
#'   that did not fail), `promised` (refits x rules: each rule's geometric
#'   mean HPR in its window), `rules`, `window`, `every` and `rows`.
#' @seealso [resample()] for the optimum's uncertainty within one table.
#' @examples
#' w <- walk_forward(strategies, window = 20, every = 5, scale = c(1, 0.5))
#' w
#' summary(w)
#' head(as.data.frame(w))
#' plot(w)
#' @export
walk_forward <- function(x, window, every = 1, scale = 1, shrink = FALSE, ...) {
  if (!inherits(x, "kolv")) x <- kolv(x)
  sz <- check_kolv(x)
  x <- sz$object
  N <- sz$rows
  nc <- sz$components
  if (missing(window)) stop_arg("window", "is missing: give the number of rows each fit sees")
  window <- check_count(window, "window")
  if (window <= nc || window >= N)
    stop_arg("window", sprintf(paste0("must be more than the %d component%s and fewer than ",
                                      "the %d rows, not %s"), nc, if (nc == 1) "" else "s",
                               N, number_text(window)))
  every <- check_count(every, "every")
  scale <- check_scale(scale)
  shrink <- check_flag(shrink, "shrink")
  dots <- list(...)
  check_walk_dots(dots, shrink)
  rules <- c(format_scale(scale), if (shrink) "shrink")

  times <- seq(window, N - 1, by = every)
  seeds <- item_seeds(length(times))
  items <- lapply(seq_along(times), function(i) c(times[i], seeds[i]))
  k <- min(length(items), ladder_down(length(items) / 32))
  groups <- lapply(split_range(length(items), k), function(r) items[r[1]:r[2]])
  extra <- dots[intersect(names(dots), c("n", "block"))]
  dots <- dots[setdiff(names(dots), c("n", "block"))]
  pr <- if (!shrink) walk_problem(x, times[1], window, dots)
  res <- run_chunks(groups, "walk_chunk",
                    list(x = x, window = window, scale = scale, shrink = shrink, dots = dots,
                         extra = extra, pr = pr))
  res <- lapply(stats::setNames(nm = names(res[[1]])), function(el)
    if (is.matrix(res[[1]][[el]])) do.call(rbind, lapply(res, `[[`, el))
    else unlist(lapply(res, `[[`, el)))
  walk_result(x, res, times, every, window, scale, shrink, rules)
}

check_scale <- function(scale) {
  if (!is.numeric(scale) || is.object(scale) || !length(scale) || anyNA(scale) ||
      any(!(scale > 0 & scale <= 1)))
    stop_arg("scale", "must be multiples of the fractions in (0, 1], not ",
             if (is.numeric(scale) && length(scale) && !anyNA(scale))
               number_text(scale[!(scale > 0 & scale <= 1)][1]) else describe(scale))
  if (anyDuplicated(scale))
    stop_arg("scale", sprintf("names the multiple %s twice", number_text(scale[anyDuplicated(scale)])))
  as.vector(scale, "double")
}

format_scale <- function(scale) vapply(scale, number_text, "")

# The names in `...` must be optimal_f()'s arguments, unless a constraint
# takes the rest; its n and block need shrink.
check_walk_dots <- function(dots, shrink) {
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(nm == "")))
    stop_kolv("walk_forward(): the arguments in `...` go to optimal_f() and must be named")
  known <- setdiff(names(formals(optimal_f)), c("x", "...", "shrink"))
  if (is.null(dots$constraint)) {
    bad <- setdiff(nm, known)
    if (length(bad))
      stop_kolv(sprintf("walk_forward(): optimal_f() has no argument `%s`", bad[1]))
  }
  if (!shrink) for (a in c("n", "block"))
    if (!is.null(dots[[a]])) stop_arg(a, "is given without `shrink = TRUE`")
}

# The problem of every window's fit for compiled refits, from the fit of
# the first window: NULL (every fit through optimal_f()) unless that fit is
# the concave solver's.
walk_problem <- function(x, t, window, dots) {
  out <- kolv_outcomes(x)
  adj <- kolv_adjust(x)
  rows <- (t - window + 1):t
  fit <- tryCatch({
    xw <- kolv(out[rows, , drop = FALSE], prob = kolv_prob(x)[rows], target = adj[3],
               exponents = adj[1:2])
    suppressWarnings(do.call(optimal_f, c(list(xw), dots)))
  }, error = function(e) NULL)
  if (is.null(fit) || !identical(fit$method, "newton")) return(NULL)
  pr <- refit_problem(fit)
  pr$outcomes <- out
  if (!is.double(pr$outcomes)) storage.mode(pr$outcomes) <- "double"
  pr$prob <- as.vector(kolv_prob(x), "double")
  pr$worst <- as.vector(kolv_worst_loss(x), "double")
  # A window's worst losses are its own.
  pr$own_worst <- rep(TRUE, ncol(out))
  pr
}

# The refits of one group (run in a worker): list(t, f, w, ghpr, promised,
# shrunk, message), a row (or entry) per refit: its fractions, the window's
# worst losses (NA for a failed refit, which holds nothing), its growth in
# sample, each rule's, the shrunk fractions (with `shrink`) and its message
# ("" for a refit made). With the problem `pr`, the windows' fits run in
# compiled code, and through optimal_f() only where the solver's start has
# an HPR at or below 0.
walk_chunk <- function(items, x, window, scale, shrink, dots, extra, pr = NULL) {
  m <- length(items)
  nc <- ncol(kolv_outcomes(x))
  times <- vapply(items, `[[`, 0, 1)
  out <- list(t = times, f = matrix(0, m, nc), w = matrix(NA_real_, m, nc),
              ghpr = rep(NA_real_, m),
              promised = matrix(NA_real_, m, length(scale) + shrink),
              shrunk = if (shrink) matrix(0, m, nc), message = rep("", m))
  todo <- seq_len(m)
  if (!is.null(pr)) {
    N <- nrow(pr$outcomes)
    rows <- rep(times - window, each = window) + seq_len(window)
    wt <- matrix(0, N, m)
    wt[cbind(rows, rep(seq_len(m), each = window))] <- pr$prob[rows]
    # (No growth out of bag: a window's fit is held over the rows after
    # it, in walk_result().)
    r <- compiled_refits(utils::modifyList(pr, list(prob = rep(0, N))), wt, c(1, scale))
    made <- r$status == 0 & r$growth[, 1] > 1
    out$f[made, ] <- r$f[made, , drop = FALSE]
    out$w[made, ] <- r$worst[made, , drop = FALSE]
    out$ghpr[made] <- r$growth[made, 1]
    out$promised[made, ] <- r$growth[made, -1, drop = FALSE]
    for (i in which(r$status > 0))
      out$message[i] <- no_loss_message(pr, wt[, i], r$status[i], "window")
    out$message[r$status == 0 & !made] <-
      "no fractions between `lower` and `upper` give a geometric mean HPR above 1"
    todo <- which(r$status < 0)
  }
  for (i in todo) {
    r <- with_item_seed(items[[i]][2], walk_refit(items[[i]][1], x, window, scale, shrink,
                                                  dots, extra))
    out$f[i, ] <- r$f
    out$w[i, ] <- r$w
    out$ghpr[i] <- r$ghpr
    out$promised[i, ] <- r$promised
    if (shrink) out$shrunk[i, ] <- r$shrunk
    out$message[i] <- r$message
  }
  out
}

walk_refit <- function(t, x, window, scale, shrink, dots, extra) {
  out <- kolv_outcomes(x)
  nc <- ncol(out)
  rows <- (t - window + 1):t
  adj <- kolv_adjust(x)
  failed <- function(msg) list(t = t, f = rep(0, nc), w = rep(NA_real_, nc), ghpr = NA_real_,
                               promised = rep(NA_real_, length(scale) + shrink),
                               shrunk = if (shrink) rep(0, nc), message = msg)
  xw <- tryCatch(kolv(out[rows, , drop = FALSE], prob = kolv_prob(x)[rows],
                      target = adj[3], exponents = adj[1:2]),
                 error = function(e) conditionMessage(e))
  if (is.character(xw)) return(failed(xw))
  fit <- tryCatch(suppressWarnings(do.call(optimal_f, c(list(xw), dots))),
                  error = function(e) conditionMessage(e))
  if (is.character(fit)) return(failed(fit))
  f <- unname(fit$f)
  promised <- vapply(scale, function(s)
    if (s == 1) fit$ghpr else .Call(C_ghpr, engine_copy(xw, s * f)), 0)
  shrunk <- NULL
  if (shrink) {
    sf <- tryCatch(suppressWarnings(do.call(optimal_f, c(list(xw), dots, extra, list(shrink = TRUE)))),
                   error = function(e) conditionMessage(e))
    if (is.character(sf)) {
      shrunk <- rep(0, nc)
      promised <- c(promised, NA)
      msg <- paste("shrink:", sf)
    } else {
      shrunk <- unname(sf$f)
      promised <- c(promised, sf$ghpr)
    }
  }
  list(t = t, f = f, w = as.vector(kolv_worst_loss(xw), "double"), ghpr = fit$ghpr,
       promised = promised,
       shrunk = shrunk, message = if (shrink && is.character(sf)) msg else "")
}

# The held rows' HPRs and equity of every rule, from the refits.
walk_result <- function(x, res, times, every, window, scale, shrink, rules) {
  out <- kolv_outcomes(x)
  N <- nrow(out)
  nc <- ncol(out)
  comp <- component_names(x)
  nr <- length(rules)
  m <- length(res$t)
  # Refit i holds rows times[i] + 1 to times[i] + every (the last one up
  # to the last row).
  held <- pmin(times + every, N) - times
  period <- sequence(held, from = times + 1)
  H <- matrix(1, length(period), nr)
  # Each held row's fit, its fractions and worst losses; a failed fit
  # holds nothing.
  fit_of <- rep(seq_len(m), held)
  Fr <- res$f[fit_of, , drop = FALSE]
  Wl <- res$w[fit_of, , drop = FALSE]
  Sh <- if (shrink) res$shrunk[fit_of, , drop = FALSE]
  made <- !is.na(Wl[, 1])
  for (k in seq_len(nr)) {
    f <- if (k <= length(scale)) scale[k] * Fr else Sh
    s <- 0
    for (j in seq_len(nc)) s <- s + (f[made, j] * out[period[made], j]) / (-Wl[made, j])
    h <- 1 + s
    h[h < 0] <- 0
    H[made, k] <- h
  }
  E <- H
  for (k in seq_len(nr)) {
    e <- 1
    for (i in seq_along(period)) {
      e <- e * H[i, k]
      E[i, k] <- e
    }
  }
  dates <- attr(x, "dates")
  dated <- !is.null(dates) && length(dates) == N
  returns <- data.frame(period = rep(period, nr))
  if (dated) returns$date <- rep(dates[period], nr)
  returns$rule <- rep(rules, each = length(period))
  returns$hpr <- as.vector(H)
  returns$equity <- as.vector(E)
  fr <- res$f
  wl <- res$w
  colnames(fr) <- comp
  colnames(wl) <- paste0("w_", comp)
  promised <- res$promised
  colnames(promised) <- rules
  msg <- res$message
  fits <- data.frame(t = times, fr, wl, ghpr = res$ghpr, message = msg,
                     check.names = FALSE, stringsAsFactors = FALSE)
  if (dated) fits <- cbind(fits[1], date = dates[times], fits[-1])
  if (shrink) {
    sh <- res$shrunk
    colnames(sh) <- paste0("shrunk_", comp)
    fits <- cbind(fits, sh)
  }
  nfail <- sum(nzchar(msg))
  if (nfail == m && m > 0)
    stop_kolv(sprintf("walk_forward(): every refit failed; the first (at row %s): %s",
                 format(times[1]), msg[1]))
  if (nfail)
    warn_kolv(sprintf("walk_forward(): %d of %d refits failed and held nothing (HPR 1) or no shrunk fit; the first (at row %s): %s",
                    nfail, m, format(times[nzchar(msg)][1]), msg[nzchar(msg)][1]))
  structure(list(returns = returns, fits = fits, promised = promised, held = held,
                 rules = rules, window = window, every = every, rows = N,
                 dated = dated),
            class = "kolv_walk")
}

#' @rdname walk_forward
#' @param row.names,optional Unused (for the generic).
#' @return `as.data.frame()`: one row per held row and rule, with the
#'   columns `period` (the row's number), `date` (for a dated table), `rule`
#'   (`"1"`, `"0.5"`, `"shrink"`, ...), `hpr` and `equity`.
#' @export
as.data.frame.kolv_walk <- function(x, row.names = NULL, optional = FALSE, ...) x$returns

#' @rdname walk_forward
#' @param object A `kolv_walk`.
#' @return `summary()`: a data frame of class `"summary.kolv_walk"` with one
#'   row per rule: `periods` held, the realised `growth` per period (the
#'   geometric mean HPR minus 1), `max_drawdown` (the largest fall of equity
#'   from its running peak, from a start of 1), `ruined` (whether equity
#'   reached 0), `ruin_period` (the row where it did) and `promised` (the
#'   growth per period the fits promised in sample, a geometric mean over
#'   the held rows).
#' @export
summary.kolv_walk <- function(object, ...) {
  r <- object$returns
  per <- rep(seq_len(nrow(object$promised)), object$held)
  tab <- do.call(rbind, lapply(seq_along(object$rules), function(k) {
    rule <- object$rules[k]
    d <- r[r$rule == rule, ]
    e <- d$equity
    peak <- cummax(c(1, e))[-1]
    ruin <- which(e <= 0)
    pg <- object$promised[per, k]
    data.frame(rule = rule, periods = nrow(d),
               growth = e[length(e)]^(1 / nrow(d)) - 1,
               max_drawdown = max(0, 1 - e / peak),
               ruined = length(ruin) > 0,
               ruin_period = if (length(ruin)) d$period[ruin[1]] else NA_real_,
               promised = exp(mean(log(pg), na.rm = TRUE)) - 1,
               stringsAsFactors = FALSE)
  }))
  rownames(tab) <- NULL
  structure(tab, class = c("summary.kolv_walk", "data.frame"),
            window = object$window, every = object$every,
            refits = nrow(object$fits), failed = sum(nzchar(object$fits$message)))
}

#' @export
print.summary.kolv_walk <- function(x, digits = 4, ...) {
  cat(sprintf("kolv walk forward: %d refits on windows of %d rows, each held over %s row%s%s\n",
              attr(x, "refits"), attr(x, "window"), format(attr(x, "every")),
              if (attr(x, "every") == 1) "" else "s",
              if (attr(x, "failed")) sprintf(" (%d failed)", attr(x, "failed")) else ""))
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  tab$growth <- sprintf("%s%%", format(100 * tab$growth, digits = digits))
  tab$promised <- sprintf("%s%%", format(100 * tab$promised, digits = digits))
  tab$max_drawdown <- sprintf("%s%%", format(100 * tab$max_drawdown, digits = digits))
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname walk_forward
#' @param digits Significant digits to show.
#' @export
print.kolv_walk <- function(x, digits = 4, ...) {
  cat(sprintf("<kolv walk forward: %d rows, %d refits, rules %s>\n", x$rows,
              nrow(x$fits), paste0("\"", x$rules, "\"", collapse = ", ")))
  print(summary(x), digits = digits)
  invisible(x)
}

#' @rdname walk_forward
#' @param log For `plot()`: `TRUE` (the default) for a log scale of equity.
#' @return `plot()`: `x`, invisibly. It draws each rule's equity over the
#'   held rows (on a log scale, a ruin marked where it happened) beside the
#'   equity the fits' promised growth would have given (dashed).
#' @export
plot.kolv_walk <- function(x, log = TRUE, ...) {
  log <- check_flag(log, "log")
  r <- x$returns
  s <- summary(x)
  first <- r$rule == x$rules[1]
  t <- if (x$dated) r$date[first] else r$period[first]
  per <- rep(seq_len(nrow(x$promised)), x$held)
  cols <- grDevices::hcl.colors(max(3, length(x$rules)), "Dark 3")[seq_along(x$rules)]
  curves <- lapply(seq_along(x$rules), function(k) r$equity[r$rule == x$rules[k]])
  promised <- lapply(seq_along(x$rules), function(k) {
    g <- x$promised[per, k]
    g[is.na(g)] <- 1
    cumprod(g)
  })
  pos <- unlist(c(curves, promised))
  pos <- pos[pos > 0]
  floor_e <- if (length(pos)) min(pos) else 1
  lims <- range(c(1, pos))
  show <- function(e) if (log) pmax(e, floor_e) else e
  dots <- list(...)
  if (is.null(dots$main)) dots$main <- sprintf("Walk forward: windows of %d rows", x$window)
  if (is.null(dots$xlab)) dots$xlab <- if (x$dated) "date" else "row"
  if (is.null(dots$ylab)) dots$ylab <- "equity"
  do.call(graphics::plot, c(list(t, show(curves[[1]]), type = "n", ylim = lims,
                                 log = if (log) "y" else ""), dots))
  graphics::abline(h = 1, col = "grey70")
  for (k in seq_along(x$rules)) {
    graphics::lines(t, show(promised[[k]]), col = cols[k], lty = 2)
    graphics::lines(t, show(curves[[k]]), col = cols[k], lwd = 2)
    if (s$ruined[k]) {
      i <- which(curves[[k]] <= 0)[1]
      graphics::points(t[i], floor_e, pch = 4, col = cols[k], cex = 1.5, lwd = 2)
    }
  }
  lab <- sprintf("%s: %s%% a period (promised %s%%)%s", x$rules,
                 format(100 * s$growth, digits = 3), format(100 * s$promised, digits = 3),
                 ifelse(s$ruined, ", ruined", ""))
  graphics::legend("topleft", legend = lab, col = cols, lwd = 2, bty = "n", cex = 0.8)
  invisible(x)
}
