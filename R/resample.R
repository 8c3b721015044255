#' How far the optimum can be trusted: refits on resampled rows
#'
#' `resample()` refits a fit's own problem (its bounds, margin limit,
#' method and constraint) on `n` resamples of the portfolio's rows and
#' shows how far the optimal fractions move. `confint()` gives percentile
#' intervals of the fractions from such refits.
#'
#' A resample has as many rows as the portfolio. With `block = NULL` its
#' rows are independent draws, each row drawn by the rows' probabilities.
#' With `block = b` it is a stationary-block resample with mean block length
#' `b`, for rows that come in time order: a block starts at a row drawn by
#' the rows' probabilities, each next row of the resample is the next row in
#' time with probability `1 - 1/b` (after the last row comes the first),
#' and otherwise a new block starts. `block = 1` is the same as independent
#' draws in law, not in its random numbers.
#'
#' Each refit is made as [kolv()] would make it from the resample's rows:
#' the rows drawn, each weighted by how often it was drawn, and worst losses
#' that are the resample's own (a component whose worst loss in the
#' portfolio is not its worst outcome, a `worst_loss` given by hand, keeps
#' it). A row worse than any in a resample can therefore ruin its refit out
#' of bag, as a period worse than any seen can ruin a real account. The
#' refit's fractions are reported on the portfolio's scale: its exposure
#' `f / |w|` (with the resample's worst losses `w`) times the portfolio's
#' worst losses, so that refits with different worst losses compare.
#'
#' Each refit's in-sample growth is its geometric mean HPR on its resample;
#' its out-of-bag growth is the geometric mean HPR, at its fractions, of the
#' rows the resample left out (weighted by their probabilities; 0 when one
#' of them ruins it, `NA` when the resample left no row out).
#'
#' A refit that fails (a resample in which a component has no loss, so that
#' [kolv()] would refuse it; no start where every HPR is positive; an error
#' of the search) is kept as a row of `NA` fractions with its message in
#' `$failed`, and printed. A refit whose best fractions are all 0 (the
#' resample shows no edge) is a refit like any other, with growth 1.
#'
#' @section Shrinking: `$shrink` holds the scale `s` in (0, 1] at which
#'   `s` times each refit's fractions has the highest mean out-of-bag log
#'   growth, averaged over the refits that left rows out: the mean over
#'   refits of the probability-weighted mean of `log(1 + s d)` over each
#'   one's unseen rows, `d` a row's HPR minus 1 at the refit's fractions. A
#'   scale at which some refit is ruined on a row it never saw has a log
#'   growth of `-Inf`, so `s` stays below the smallest such scale. When no
#'   positive scale grows out of bag (the mean log growth falls from 0 on),
#'   `s` is 0. `optimal_f(shrink = TRUE)` multiplies the optimum by `s` (and
#'   warns when that is 0). With the
#'   leverage multiplier the growth is not a function of `s d`, and `$shrink`
#'   is `NULL`.
#'
#' @section Reproducible: The random numbers come from R's generator:
#'   [set.seed()] before the call makes it reproducible. Every resample's
#'   rows are drawn in this session before any refit runs (for each
#'   resample in turn, one uniform per row drawn and, with blocks, one per
#'   step for the choice of a new block), and a refit that draws numbers of
#'   its own (a DEoptim or optim search) draws them from a seed of its own,
#'   drawn then too. So the result is the same under every
#'   [future::plan()]: the refits run in parallel, in groups, under the plan
#'   that is set, with progress through \pkg{progressr}. A fit of the
#'   concave solver is refitted in compiled code, on a weight per row.
#'
#' @param fit A `kolv_fit` from [optimal_f()].
#' @param n The number of resamples, at least 2.
#' @param block `NULL` for independent draws of the rows, the mean block
#'   length of a stationary-block resample (a number of at least 1; `Inf`
#'   for one block per resample), or `"auto"` for the length that the
#'   automatic rule of Politis and White (as corrected by Patton, Politis
#'   and White) chooses from the fit's own HPR series (the result keeps and
#'   prints it). A portfolio from [joint_table()], whose rows are cells in
#'   no time order, takes no block.
#' @return `resample()`: an object of class `"kolv_resample"`, a list with
#'   `fractions` (an `n` x components matrix, named by component, `NA` rows
#'   for failed refits), `growth` (a data frame with one row per resample:
#'   `in_sample` and `out_of_bag` geometric mean HPRs and `converged`),
#'   `failed` (a data frame of the failed refits' numbers and messages),
#'   `shrink` (see Shrinking), `fit` (the fit's fractions, growth and
#'   method), `n`, `block` (the mean block length used, or `NULL`),
#'   `block_chosen` (whether `"auto"` chose it) and `rows`.
#' @seealso [optimal_f()] with `shrink = TRUE`; [walk_forward()] for fits
#'   held over the rows that come after them.
#' @examples
#' fit <- optimal_f(kolv(strategies))
#' set.seed(1)
#' rs <- resample(fit, n = 200)
#' rs
#' summary(rs)
#' head(as.data.frame(rs))
#' plot(rs)
#' plot(rs, components = c("trend", "value"))
#'
#' set.seed(1)
#' confint(fit, n = 200)
#' # Blocks of 4 periods on average, for rows that come in runs.
#' set.seed(1)
#' confint(fit, "trend", level = 0.9, n = 200, block = 4)
#' @export
resample <- function(fit, n = 1000, block = NULL) {
  check_refit_fit(fit)
  n <- check_count(n, "n", lo = 2, hi = 1e7)
  block <- resample_block(block, fit$portfolio)
  resample_fit(fit, n, block)
}

#' @rdname resample
#' @param object A `kolv_fit`, or a `kolv_resample` (whose refits give the
#'   intervals without refitting).
#' @param parm The components, by name or number; all by default.
#' @param level The confidence level.
#' @param ... Unused.
#' @return `confint()`: a matrix with one row per component and the
#'   columns of the lower and upper percentiles (`"2.5 %"` and `"97.5 %"`
#'   for `level = 0.95`), as [stats::confint()] gives them. Failed refits are
#'   left out with a warning that says how many.
#' @export
confint.kolv_fit <- function(object, parm, level = 0.95, n = 1000, block = NULL, ...) {
  check_refit_fit(object, "object")
  comp <- names(object$f)
  parm <- if (missing(parm)) seq_along(comp) else check_parm(parm, comp)
  level <- check_level(level)
  rs <- resample(object, n = n, block = block)
  percentile_intervals(rs, parm, level)
}

#' @rdname resample
#' @export
confint.kolv_resample <- function(object, parm, level = 0.95, ...) {
  comp <- colnames(object$fractions)
  parm <- if (missing(parm)) seq_along(comp) else check_parm(parm, comp)
  level <- check_level(level)
  percentile_intervals(object, parm, level)
}

percentile_intervals <- function(rs, parm, level) {
  f <- rs$fractions[, parm, drop = FALSE]
  ok <- stats::complete.cases(f)
  if (!all(ok))
    warn_kolv(sprintf("%d of %d refits failed and are left out of the intervals: %s",
                    sum(!ok), length(ok), rs$failed$message[1]))
  a <- (1 - level) / 2
  probs <- c(a, 1 - a)
  ci <- t(apply(f[ok, , drop = FALSE], 2, stats::quantile, probs = probs, names = FALSE))
  dimnames(ci) <- list(colnames(f), paste(format(100 * probs, trim = TRUE,
                                                 scientific = FALSE, digits = 3), "%"))
  ci
}

# A fit of optimal_f() to refit: of its class, and well formed.
check_refit_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "kolv_fit"))
    stop_arg(arg, "must be a fit from optimal_f(), not ",
             if (is.object(fit)) sprintf("an object of class \"%s\"", class(fit)[1])
             else describe(fit))
  check_fit(fit, arg)
  invisible(fit)
}

check_parm <- function(parm, comp) {
  if (is.character(parm)) {
    k <- match(parm, comp)
    if (anyNA(k)) stop_arg("parm", sprintf("names no component \"%s\"", parm[is.na(k)][1]))
    return(k)
  }
  if (!is.numeric(parm) || !length(parm) || anyNA(parm) || any(parm != floor(parm)) ||
      any(parm < 1 | parm > length(comp)))
    stop_arg("parm", sprintf("must be components by name or by number from 1 to %d, not %s",
                             length(comp), describe(parm)))
  as.integer(parm)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop_arg("level", "must be a single number in (0, 1), not ",
             if (is.numeric(level) && length(level) == 1) format(level) else describe(level))
  as.double(level)
}

# ---------------------------------------------------------------------------
# The resamples

# The weight (count) of every row in each of n resamples of a table of N
# rows with probabilities prob, an N x n integer matrix, drawn from R's
# generator as it stands, in compiled code (kolv_resample_counts): for each
# resample in turn, N uniforms u, step s drawing the first row i with
# u * sum(prob) < cumsum(prob)[i]; then, for blocks of mean length
# `block`, N uniforms v: step s > 1 starts a new block, at its own drawn
# row, when v < 1 / block, and otherwise takes the row after the step
# before (the first row after the last).
resample_counts <- function(N, prob, n, block = NULL) {
  .Call(C_kolv_resample_counts, cumsum(as.vector(prob, "double")), as.double(n),
        if (!is.null(block)) as.double(block))
}

# The weights of resample() on the portfolio x, for a plain-R check of its
# refits: the same draws from R's generator as it stands.
resample_weights <- function(x, n, block = NULL) {
  x <- check_kolv(x)$object
  resample_counts(nrow(kolv_outcomes(x)), as.vector(kolv_prob(x), "double"), n, block)
}

# ---------------------------------------------------------------------------
# The refits

# The fit's problem in the terms of a refit.
refit_problem <- function(fit) {
  x <- check_kolv(fit$portfolio, "fit$portfolio")$object
  out <- kolv_outcomes(x)
  if (!is.double(out)) storage.mode(out) <- "double"
  comp <- component_names(x)
  nc <- ncol(out)
  w <- as.vector(kolv_worst_loss(x), "double")
  p <- as.vector(kolv_prob(x), "double")
  lowest <- vapply(seq_len(nc), function(j) min(out[p > 0, j]), 0)
  pr <- fit$problem
  adj <- as.vector(kolv_adjust(x), "double")
  list(outcomes = out, prob = p, worst = w, own_worst = w == lowest, comp = comp,
       adjust = adj, fraction = unname(as.vector(fit$f, "double")),
       lower = if (is.null(fit$lower)) rep(0, nc) else unname(as.vector(fit$lower, "double")),
       upper = if (is.null(fit$upper)) rep(1, nc) else unname(as.vector(fit$upper, "double")),
       margin = fit$margin$per_unit, max_margin = fit$margin$max_margin,
       method = if (is.null(fit$method)) "auto" else fit$method,
       constraint = pr$constraint, limit = pr$limit,
       control = if (is.null(pr$control)) list() else pr$control,
       dots = pr$dots, max_drawdown = pr$max_drawdown,
       from = if (is.null(pr$from)) "peak" else pr$from,
       multiplier = !(adj[1] == 0 && adj[2] == 0))
}

resample_fit <- function(fit, n, block) {
  pr <- refit_problem(fit)
  # "auto": the length chosen from the fit's own HPR series.
  chosen <- identical(block, "auto")
  if (chosen) block <- resolve_block(block, check_kolv(fit$portfolio)$object, unname(fit$f))
  N <- nrow(pr$outcomes)
  counts <- resample_counts(N, pr$prob, n, block)
  seeds <- item_seeds(n)
  k <- min(n, ladder_down(n / 100))
  groups <- lapply(split_range(n, k), function(r)
    list(counts = counts[, r[1]:r[2], drop = FALSE], seeds = seeds[r[1]:r[2]]))
  res <- run_chunks(groups, "resample_chunk", list(pr = pr))
  f <- do.call(rbind, lapply(res, `[[`, "f"))
  dimnames(f) <- list(NULL, pr$comp)
  growth <- data.frame(in_sample = unlist(lapply(res, `[[`, "in_sample")),
                       out_of_bag = unlist(lapply(res, `[[`, "out_of_bag")),
                       converged = unlist(lapply(res, `[[`, "converged")))
  msg <- unlist(lapply(res, `[[`, "message"))
  bad <- which(nzchar(msg))
  shrink <- if (!pr$multiplier) shrink_scale(pr, f, counts, block)
  structure(list(fractions = f, growth = growth,
                 failed = data.frame(resample = bad, message = msg[bad],
                                     stringsAsFactors = FALSE),
                 shrink = shrink,
                 fit = list(f = fit$f, ghpr = fit$ghpr, method = pr$method),
                 n = n, block = block, block_chosen = chosen, rows = N),
            class = "kolv_resample")
}

# The refits of one group of resamples (run in a worker): the fit's
# concave problem in compiled code, the rest (and a resample where the
# solver's start has an HPR at or below 0) through one_refit().
resample_chunk <- function(group, pr) {
  cnt <- group$counts
  m <- ncol(cnt)
  nc <- ncol(pr$outcomes)
  f <- matrix(NA_real_, m, nc)
  ins <- oob <- rep(NA_real_, m)
  conv <- rep(NA, m)
  msg <- rep("", m)
  todo <- seq_len(m)
  if (pr$method == "newton") {
    r <- compiled_refits(pr, cnt, 1)
    made <- r$status == 0
    f[made, ] <- r$f[made, , drop = FALSE] / abs(r$worst[made, , drop = FALSE]) *
      rep(abs(pr$worst), each = sum(made))
    ins[made] <- r$growth[made, 1]
    oob[made] <- r$out_of_bag[made]
    conv[made] <- r$code[made] == 0
    for (i in which(r$status > 0)) msg[i] <- no_loss_message(pr, cnt[, i], r$status[i], "resample")
    todo <- which(r$status < 0)
  }
  for (i in todo) {
    r <- with_item_seed(group$seeds[i], one_refit(cnt[, i], pr))
    if (!is.null(r$message)) {
      msg[i] <- r$message
      next
    }
    f[i, ] <- r$f
    ins[i] <- r$in_sample
    oob[i] <- r$out_of_bag
    conv[i] <- r$converged
  }
  list(f = f, in_sample = ins, out_of_bag = oob, converged = conv, message = msg)
}

# The concave refits of the weight columns `wt` (rows x refits) of the
# problem pr, in compiled code; `scales` the multiples of the fractions
# whose in-sample growth is wanted.
compiled_refits <- function(pr, wt, scales) {
  reltol <- if (is.null(pr$control$reltol)) 1e-10 else pr$control$reltol
  # The solver's settings as optimal_f()'s concave search passes them.
  control <- c(if (is.null(pr$control$maxit)) 100 else pr$control$maxit, reltol,
               guard_floor, max(reltol, 1e-8))
  .Call(C_kolv_refits, pr$outcomes, pr$prob, wt, pr$worst,
        pr$own_worst, list(pr$lower, pr$upper,
                           if (!is.null(pr$margin)) as.double(pr$margin / pr$max_margin)),
        as.double(scales), as.double(control))
}

no_loss_message <- function(pr, wt, j, what) {
  sprintf("component \"%s\" has no loss in the %s (its worst outcome is %s)",
          pr$comp[j], what, format(min(pr$outcomes[wt > 0, j])))
}

# One refit from the row weights `cnt`: list(f (the portfolio's scale),
# in_sample, out_of_bag, converged), or list(message) when it fails.
one_refit <- function(cnt, pr) {
  pos <- cnt > 0
  o <- pr$outcomes[pos, , drop = FALSE]
  w <- pr$worst
  for (j in which(pr$own_worst)) {
    low <- min(o[, j])
    if (!(low < 0))
      return(list(message = sprintf(
        "component \"%s\" has no loss in the resample (its worst outcome is %s)",
        pr$comp[j], format(low))))
    w[j] <- low
  }
  xr <- new_kolv(o, normalised_prob(as.double(cnt[pos])),
                 pr$fraction / abs(pr$worst) * abs(w), w, pr$adjust, pr$comp)
  sol <- tryCatch(refit_search(xr, pr), error = function(e) conditionMessage(e))
  if (is.character(sol)) return(list(message = sol))
  fr <- sol$f
  fp <- fr / abs(w) * abs(pr$worst)
  oob <- !pos & pr$prob > 0
  list(f = fp, in_sample = .Call(C_ghpr, engine_copy(xr, fr)),
       out_of_bag = if (any(oob))
         .Call(C_ghpr, new_kolv(pr$outcomes[oob, , drop = FALSE], pr$prob[oob], fp,
                                pr$worst, pr$adjust, pr$comp)) else NA_real_,
       converged = sol$converged)
}

# The fit's search on the resample's portfolio xr: list(f, converged).
refit_search <- function(xr, pr) {
  if (pr$method == "newton") {
    emargin <- if (!is.null(pr$margin)) pr$margin / pr$max_margin
    res <- newton_search(xr, pr$lower, pr$upper, emargin, pr$control)
    if (is.null(res))
      stop_kolv("no fractions between `lower` and `upper` keep every HPR of the resample positive")
    return(list(f = res$par, converged = res$convergence$code == 0))
  }
  converged <- TRUE
  args <- c(list(xr, lower = pr$lower, upper = pr$upper, margin = pr$margin,
                 constraint = pr$constraint, limit = pr$limit, method = pr$method,
                 control = pr$control),
            pr$dots,
            list(max_drawdown = pr$max_drawdown, from = pr$from))
  if (!is.null(pr$margin)) args$max_margin <- pr$max_margin
  refit <- withCallingHandlers(do.call(fit_optimum, args)$fit, warning = function(w) {
    converged <<- FALSE
    invokeRestart("muffleWarning")
  })
  list(f = unname(refit$f), converged = converged)
}

# ---------------------------------------------------------------------------
# Methods

#' @rdname resample
#' @param x A `kolv_resample`.
#' @param digits Significant digits to show.
#' @export
print.kolv_resample <- function(x, digits = 4, ...) {
  nc <- ncol(x$fractions)
  cat(sprintf("<kolv resample: %d refits (%s) on resamples of %d rows, %d component%s>\n",
              x$n, x$fit$method, x$rows, nc, if (nc == 1) "" else "s"))
  cat(if (is.null(x$block)) "Rows drawn independently\n"
      else sprintf("Stationary blocks of mean length %s%s\n", format(x$block),
                   if (isTRUE(x$block_chosen)) " (chosen from the fit's HPR series)" else ""))
  ok <- stats::complete.cases(x$fractions)
  q <- apply(x$fractions[ok, , drop = FALSE], 2, stats::quantile,
             probs = c(0.025, 0.5, 0.975), names = FALSE)
  tab <- rbind(fit = unname(x$fit$f), q)
  dimnames(tab) <- list(c("fit", "2.5 %", "median", "97.5 %"), colnames(x$fractions))
  cat("Fractions (on the portfolio's scale):\n")
  print(tab, digits = digits)
  cat(growth_lines(x, digits), sep = "\n")
  invisible(x)
}

growth_lines <- function(x, digits) {
  g <- x$growth
  oob <- g$out_of_bag[!is.na(g$out_of_bag)]
  c(sprintf("In sample: median geometric mean HPR %s; out of bag: %s, ruined in %d of %d",
            format(stats::median(g$in_sample, na.rm = TRUE), digits = digits + 2),
            if (length(oob)) format(stats::median(oob), digits = digits + 2) else "none",
            sum(oob == 0), length(oob)),
    if (!is.null(x$shrink)) shrink_line(x$shrink, digits),
    if (any(!g$converged, na.rm = TRUE))
      sprintf("%d refits stopped before they converged", sum(!g$converged, na.rm = TRUE)),
    if (nrow(x$failed))
      sprintf("%d refit%s failed (left as NA), the first (resample %d): %s", nrow(x$failed),
              if (nrow(x$failed) == 1) "" else "s", x$failed$resample[1],
              x$failed$message[1]))
}

#' @rdname resample
#' @param probs For `summary()`: the quantiles to show.
#' @export
summary.kolv_resample <- function(object, probs = c(0.025, 0.25, 0.5, 0.75, 0.975), ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1))
    stop_arg("probs", "must be probabilities in [0, 1], not ", describe(probs))
  f <- object$fractions
  ok <- stats::complete.cases(f)
  q <- t(apply(f[ok, , drop = FALSE], 2, stats::quantile, probs = probs, names = FALSE))
  colnames(q) <- paste(vapply(100 * probs, format, "", trim = TRUE, scientific = FALSE,
                              digits = 3), "%")
  tab <- data.frame(fit = unname(object$fit$f),
                    mean = colMeans(f[ok, , drop = FALSE]),
                    sd = apply(f[ok, , drop = FALSE], 2, stats::sd),
                    q, row.names = colnames(f), check.names = FALSE)
  structure(list(components = tab, growth = object$growth, shrink = object$shrink,
                 failed = object$failed, n = object$n, block = object$block,
                 rows = object$rows, fit = object$fit),
            class = "summary.kolv_resample")
}

#' @export
print.summary.kolv_resample <- function(x, digits = 4, ...) {
  cat(sprintf("kolv resample: %d refits (%s) on resamples of %d rows, %s\n\n", x$n,
              x$fit$method, x$rows, if (is.null(x$block)) "rows drawn independently"
              else sprintf("stationary blocks of mean length %s", format(x$block))))
  cat("Fractions on the portfolio's scale, over the refits:\n")
  print(x$components, digits = digits)
  cat("\n")
  cat(growth_lines(x, digits), sep = "\n")
  invisible(x)
}

#' @rdname resample
#' @param row.names,optional Unused (for the generic).
#' @return `as.data.frame()`: one row per resample, with its number
#'   (`resample`), its fractions (one column per component), `in_sample`,
#'   `out_of_bag`, `converged` and `message` (`""` for a refit that did not
#'   fail).
#' @export
as.data.frame.kolv_resample <- function(x, row.names = NULL, optional = FALSE, ...) {
  msg <- rep("", nrow(x$fractions))
  msg[x$failed$resample] <- x$failed$message
  data.frame(resample = seq_len(nrow(x$fractions)), x$fractions, x$growth,
             message = msg, check.names = FALSE, stringsAsFactors = FALSE)
}

#' @rdname resample
#' @param components For `plot()`: the components to show, by name or
#'   number: all by default, each fraction's distribution in a panel of its
#'   own; two given as `components` are shown as a cloud of the refits'
#'   pairs of fractions.
#' @return `plot()`: `x`, invisibly.
#' @export
plot.kolv_resample <- function(x, components = NULL, ...) {
  comp <- colnames(x$fractions)
  k <- if (is.null(components)) seq_along(comp) else check_parm(components, comp)
  f <- x$fractions[stats::complete.cases(x$fractions), , drop = FALSE]
  fit <- unname(x$fit$f)
  if (!is.null(components) && length(k) == 2) {
    dots <- list(...)
    if (is.null(dots$main)) dots$main <- "Refits on resampled rows"
    if (is.null(dots$xlab)) dots$xlab <- sprintf("fraction of %s", comp[k[1]])
    if (is.null(dots$ylab)) dots$ylab <- sprintf("fraction of %s", comp[k[2]])
    if (is.null(dots$col)) dots$col <- grDevices::adjustcolor("steelblue", 0.35)
    if (is.null(dots$pch)) dots$pch <- 16
    do.call(graphics::plot, c(list(f[, k[1]], f[, k[2]]), dots))
    graphics::points(fit[k[1]], fit[k[2]], pch = 21, bg = "orange", cex = 1.6)
    return(invisible(x))
  }
  if (length(k) > 1) {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(k)))
    on.exit(graphics::par(old))
  }
  for (j in k) {
    dots <- list(...)
    if (is.null(dots$main)) dots$main <- comp[j]
    if (is.null(dots$xlab)) dots$xlab <- "fraction"
    if (is.null(dots$col)) dots$col <- "grey85"
    if (is.null(dots$breaks)) dots$breaks <- 30
    do.call(graphics::hist, c(list(f[, j]), dots))
    graphics::abline(v = fit[j], col = "orange", lwd = 2)
  }
  invisible(x)
}
