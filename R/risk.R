#' Probability of a drawdown or of reaching a profit target over a horizon
#'
#' Over paths of `horizon` periods, each period's outcome row drawn
#' independently with the rows' probabilities, `prob_drawdown()` gives for
#' every step the probability that equity has fallen by `loss` by then, and
#' `prob_profit()` the probability that equity stands at (or, with `touch`,
#' has reached) `1 + target` times the start.
#'
#' @section Drawdown and profit: A path's equity after step m is the product
#'   of the HPRs of its first m steps (see [hpr()]). It has fallen by `loss`
#'   from the start when that equity is at or below `1 - loss`; from the
#'   peak when it is at or below `1 - loss` times the highest equity before
#'   it (the start counting as 1, so the first step is measured from the
#'   start). Once fallen, a path counts as fallen for every later step. The
#'   profit target is reached at step m when the equity after step m is at
#'   or above `1 + target`; with `touch = TRUE` the path counts from the
#'   first step at which that happened on. The target is written into a
#'   private copy of `x` (its `adjust[3]`), which is also the equity at
#'   which leverage exponents switch (see [kolv()]): with exponents other
#'   than `c(0, 0)` the target changes the returns themselves. `x` itself is
#'   never modified.
#'
#'   Every step's return is that of its own row: a row whose HPR is 0 or
#'   below ruins the paths that draw it and no others, and a row of
#'   probability 0 is never drawn, so it changes nothing. (The compiled
#'   walk takes the rows' HPRs from a table over the rows in their order, in
#'   which the rows after a ruin yield 0; the private copy lists the rows in
#'   an order in which every row keeps its own HPR, and keeps their order
#'   when it already does.) A portfolio whose fractions are all 0 risks
#'   nothing, and gets a warning that says so.
#'
#' @section Methods: `"exact"` enumerates every path, B^m of them over B
#'   rows and m steps, through the compiled path walk: one enumeration of
#'   B^horizon paths gives every step of `prob_drawdown()`; `prob_profit()`
#'   enumerates each horizon 1, ..., `horizon` in turn (on a table of one
#'   row, one pass over the longest path gives every horizon). The probabilities are
#'   ratios of summed path probabilities (in double precision), with
#'   `std_error` 0. It needs B^horizon - 1 below 2^31 - 1, the range of the
#'   path counter.
#'
#'   `"sample"` draws `n` paths: every step's row independently with the
#'   rows' probabilities (normalised to sum 1), from a fast 64-bit generator
#'   (xoshiro256++) seeded from R's random numbers, so [set.seed()]
#'   reproduces a result. The estimate of every step is the share of the
#'   paths with the event; `std_error` is its binomial standard error and
#'   `lower`, `upper` the 95% Wilson score interval. Its cost grows with
#'   `n * horizon`, not with the number of paths there are.
#'
#'   `"auto"` (the default) enumerates when B^horizon fits the path counter
#'   and the paths to enumerate (for `prob_profit()` the sum over the
#'   horizons) are at most `getOption("kolv.exact_paths", 1e8)`, and samples
#'   otherwise. `touch = TRUE` always samples; asking for `"exact"` with it
#'   is an error. With a `block`, `"auto"` samples and `"exact"` is an
#'   error: enumeration counts paths of independent periods.
#'
#' @section Serial dependence: Real periods are rarely independent: calm
#'   and stormy periods come in runs, and paths drawn period by period miss
#'   the drawdowns that runs of losses make. With `block = b` the sampled
#'   paths are a stationary bootstrap of the table's rows in their time
#'   order, with mean block length `b`: a path starts at a row drawn by the
#'   rows' probabilities; each next step moves on to the next row in time
#'   with probability `1 - 1/b` (after the last row comes the first; the
#'   choice is a 32-bit uniform draw, so that probability is `1 - 1/b`
#'   rounded down to a multiple of 2^-32), and otherwise starts a new block
#'   at a row drawn by the probabilities. Block lengths are geometric with
#'   mean `b`; `b = 1` draws every step afresh
#'   (independent rows again, from other random numbers) and `b = Inf`
#'   makes every path one block. A step that moves on takes the next row
#'   whatever its probability, so a row of probability 0 can be reached that
#'   way, though no block starts there.
#'
#'   `block = "auto"` chooses `b` from the portfolio's own HPR series (each
#'   row's 1 + sum of f r / |w| at the fractions, in time order) by the
#'   automatic rule of Politis and White (2004), as corrected by Patton,
#'   Politis and White (2009): a flat-top lag window of the series'
#'   autocovariances, cut where a run of 5 insignificant autocorrelations
#'   begins, gives `b = (2 G^2 / D)^(1/3) n^(1/3)` over `n` rows, at least 1
#'   and at most `ceiling(min(3 sqrt(n), n / 3))`. A series without
#'   variation (all fractions 0) gives 1. The length used is kept in the
#'   result's attribute `block` and printed.
#'
#'   A joint table ([joint_table()]) has no time order, and refuses a block.
#'   `block = NULL`, the default, draws independent rows, the same numbers as
#'   without the argument.
#'
#' @section Sizes and long work: Before it allocates anything, a call
#'   refuses sizes whose memory would exceed 2 GiB, some 200 bytes per step
#'   and loss (about 10 million steps for one loss), with an error that
#'   names `horizon` (and `loss` when several losses take the room); the
#'   memory does not grow with `n`, and where the paths are sampled the
#'   error also says how long `n` paths of that horizon would take. Work
#'   that will take more than about a minute at a nominal speed (3 ns a
#'   sampled path-step on one core, 1 ns an enumerated path, spread over the
#'   workers of the plan) is announced first by a message of class
#'   `"kolv_long_work"` with its estimate; the call then runs on, and can
#'   be interrupted.
#'
#' @section Parallel work and progress: The work is cut into chunks, ranges
#'   of path numbers for `"exact"` and blocks of paths for `"sample"`, that
#'   run as futures (one per worker) under whatever [future::plan()] is
#'   set: sequential by default, or for example
#'   `plan(multisession, workers = 4)` on one machine and `plan(cluster,
#'   workers = ...)` over several, or a batch scheduler through
#'   \pkg{future.batchtools}. By default the chunking depends on the work
#'   alone (`prob_profit()` takes at least one chunk per horizon). Each
#'   sampled chunk seeds its generator with four words that the calling
#'   session draws from R's random numbers before any chunk runs, so a
#'   result depends on the random state that [set.seed()] sets, on `n` and
#'   on `chunks`, but never on the plan or the number of workers. Chunk
#'   sizes, clusters, start-up, interrupts and lost workers:
#'   [kolv_parallel].
#'
#'   A single exact chunk gives the entry point's ratio to the bit. With
#'   several, the chunks' probability sums are added in chunk order, which
#'   rounds differently from one long sum: the ratios agree to a few units
#'   in the last place (a relative difference of the order of 1e-15).
#'
#'   Every finished chunk signals progress through \pkg{progressr}. Nothing
#'   is shown unless you ask for it, with [progressr::with_progress()] or
#'   [progressr::handlers()]`(global = TRUE)`.
#'
#' @param x A `kolv` portfolio (see [kolv()]), at its fractions, or a fit of
#'   [optimal_f()] (its portfolio).
#' @param loss The loss, a number in (0, 1]: 0.2 is a fall to 80%. For
#'   `prob_drawdown()` also a vector of losses, all counted on the same
#'   paths (one enumeration per loss when exact).
#' @param horizon The number of periods, a whole number of at least 1 (see
#'   Sizes and long work).
#' @param from `"peak"` (the default) measures the fall from the highest
#'   equity so far, `"start"` from the starting equity.
#' @param method `"auto"`, `"exact"` or `"sample"`; see Methods.
#' @param n The number of paths to sample, a whole number from 1 to 2^53.
#' @param chunks The number of chunks to cut the work into, or `NULL` for
#'   the default; see Parallel work and progress.
#' @param target The gain to reach, a number: 0.5 is an equity of 1.5 times
#'   the start.
#' @param touch `FALSE` (the default): at or above the target at the step;
#'   `TRUE`: at or above it at that step or any before.
#' @param block `NULL` (the default): every period's row drawn
#'   independently; a mean block length of at least 1: paths in blocks of
#'   the table's time order (a stationary bootstrap); `"auto"`: that length
#'   chosen from the portfolio's HPR series. See Serial dependence.
#' @return A data frame of class `"kolv_risk"` with one row per step and the
#'   columns `step`, `probability`, `std_error`, `lower` and `upper` (the 95%
#'   interval; for `"exact"` the probability itself); for `prob_drawdown()`
#'   first a column `loss`, with the steps of each loss in turn. Its attributes
#'   `method` (`"exact"` or `"sample"`) and `paths` (the paths enumerated
#'   over the whole horizon, or sampled) say how it was made; `question`
#'   describes the event; `block` is the mean block length of sampled
#'   paths in blocks (absent for independent rows). It has [print()] and [plot()] methods.
#' @seealso [kolv()], [optimal_f()], [kolv_parallel].
#' @examples
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
#'           fraction = c(0.5, 0.25))
#' prob_drawdown(x, loss = 0.5, horizon = 6)
#' prob_profit(x, target = 0.5, horizon = 6)
#'
#' # 40 past periods of three strategies: a 20% drawdown within 12 periods
#' # and +50% after 12, by sampling a million paths.
#' p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
#' set.seed(1)
#' dd <- prob_drawdown(p, loss = 0.2, horizon = 12)
#' dd
#' plot(dd)
#' prob_profit(p, target = 0.5, horizon = 12, n = 1e5)
#'
#' # The same periods in runs: a stationary bootstrap of mean block length 4,
#' # and one with the length chosen from the portfolio's HPR series.
#' prob_drawdown(p, loss = 0.2, horizon = 12, n = 1e5, block = 4)
#' attr(prob_drawdown(p, loss = 0.2, horizon = 12, n = 1e5, block = "auto"), "block")
#'
#' \dontrun{
#' # The same on four local R processes, with a progress bar.
#' future::plan(future::multisession, workers = 4)
#' progressr::with_progress(prob_drawdown(p, loss = 0.2, horizon = 12, n = 1e7))
#' future::plan(future::sequential)
#' }
#' @export
prob_drawdown <- function(x, loss, horizon, from = c("peak", "start"),
                          method = c("auto", "exact", "sample"), n = 1e6,
                          chunks = NULL, block = NULL) {
  x <- risk_portfolio(x)
  loss <- check_losses(loss)
  horizon <- check_count(horizon, "horizon", 1, .Machine$integer.max)
  from <- check_from(from)
  a <- risk_arguments(x, method, n, chunks, block)
  d <- drawdown_curves(x, loss, horizon, from, a)
  question <- list(event = "drawdown", loss = loss, from = from, horizon = horizon)
  risk_frame(d$p, d$method, d$paths, question, loss, d$block)
}

# The portfolio a risk measure is asked of: a checked portfolio, or a fit's.
risk_portfolio <- function(x) check_kolv(as_portfolio(x))$object

# The arguments every risk measure of the paths shares, checked in this
# order after its own, for the checked portfolio `x`: list(method (with a
# block, "sample"), n, chunks, block, B (the rows)).
risk_arguments <- function(x, method, n, chunks, block) {
  method <- choose_one(method, c("auto", "exact", "sample"), "method")
  n <- check_count(n, "n", 1, 2^53)
  chunks <- check_chunks(chunks)
  block <- check_block(block)
  list(method = block_method(x, block, method), n = n, chunks = chunks, block = block,
       B = nrow(kolv_outcomes(x)))
}

# The drawdown curves of prob_drawdown() and risk_table() over `H` steps
# for the checked portfolio `x` and the shared arguments `a`: the method
# chosen, the sizes refused and long work announced, then list(p (an H x L
# matrix), method, paths, block (the mean block length used, or NULL)).
drawdown_curves <- function(x, loss, H, from, a) {
  method <- pick_method(a$method, a$B, H, a$B^H)
  announce_drawdown(x, length(loss), H, method, a$n)
  obj <- risk_copy(x)
  block <- resolve_block(a$block, x)
  list(p = drawdown_steps(obj, loss, H, from, method, a$n, a$chunks, block), method = method,
       paths = if (method == "exact") a$B^H else a$n, block = block)
}

# The engine copy a risk measure works on, after the warning for a
# portfolio that risks nothing.
risk_copy <- function(x) {
  warn_nothing_at_risk(x)
  own_rows(engine_copy(x))
}

# Refuses drawdown curves of `L` losses over `H` steps that cannot fit, and
# announces long work.
announce_drawdown <- function(x, L, H, method, n) {
  check_curve_memory(H, L, if (L > 1) c("horizon", "loss") else "horizon", n,
                     if (method == "sample") x)
  if (method == "exact")
    announce_enumeration(x, nrow(kolv_outcomes(x))^H, L, plan_workers())
  else announce_sampling(x, n, H, 1, plan_workers())
}

# The probabilities of falling by each loss by every step: an H x L matrix.
# Exact: one enumeration per loss; sampled: one pass of the row sampler with
# every loss level tested on the same paths.
drawdown_steps <- function(obj, loss, horizon, from, method, n, chunks, block = NULL) {
  if (method == "exact") {
    matrix(vapply(loss, function(l) exact_drawdown(obj, l, horizon, from == "start", chunks),
                  numeric(horizon)), horizon)
  } else {
    matrix(sampled_counts(obj, horizon, n, loss, fall_counts(from), chunks, block), horizon) / n
  }
}

#' @rdname prob_drawdown
#' @export
prob_profit <- function(x, target, horizon, touch = FALSE,
                        method = c("auto", "exact", "sample"), n = 1e6,
                        chunks = NULL, block = NULL) {
  x <- risk_portfolio(x)
  target <- check_number(target, "target")
  horizon <- check_count(horizon, "horizon", 1, .Machine$integer.max)
  touch <- check_flag(touch, "touch")
  a <- risk_arguments(x, method, n, chunks, block)
  method <- a$method
  n <- a$n
  chunks <- a$chunks
  B <- a$B
  if (touch) {
    if (method == "exact")
      stop_arg("method", "\"exact\" cannot count `touch = TRUE` (reaching the ",
               "target at any step): use method = \"sample\" or \"auto\"")
    method <- "sample"
  }
  work <- if (B == 1) horizon else sum(B^seq_len(min(horizon, 64)))
  method <- pick_method(method, B, horizon, work)
  check_curve_memory(horizon, n = n, x = if (method == "sample") x)
  if (method == "sample") announce_sampling(x, n, horizon, 1, plan_workers())
  else if (B > 1) announce_enumeration(x, work, 1, plan_workers())
  obj <- risk_copy(x)
  kolv_target(obj) <- target
  block <- resolve_block(a$block, x)

  question <- list(event = "profit", target = target, touch = touch, horizon = horizon)
  if (method == "exact") {
    r <- if (B == 1) one_row_profit(obj, horizon) else exact_profit(obj, horizon, chunks)
    risk_frame(r, method, B^horizon, question)
  } else {
    counts <- sampled_counts(obj, horizon, n, 0.5, if (touch) "touch" else "reach",
                             chunks, block)
    risk_frame(counts / n, method, n, question, block = block)
  }
}

# ---------------------------------------------------------------------------
# The choice of method

# "exact" or "sample": `paths` is B^horizon, `work` the paths an exact
# answer enumerates.
pick_method <- function(method, B, horizon, work) {
  paths <- B^horizon
  fits <- paths - 1 < 2^31 - 1
  if (method == "exact" && !fits)
    stop_arg("method", sprintf(paste0(
      "\"exact\" enumerates B^horizon = %d^%d = %s paths, more than the path ",
      "counter holds (B^horizon - 1 must be below 2^31 - 1): use method = \"sample\""),
      B, horizon, format(paths, digits = 4)))
  if (method != "auto") return(method)
  budget <- getOption("kolv.exact_paths", 1e8)
  if (!is.numeric(budget) || length(budget) != 1 || is.na(budget) || budget < 0)
    stop_kolv(sprintf(paste0("the option `kolv.exact_paths` (the most paths method = \"auto\" ",
                        "enumerates) must be one number of at least 0, not %s: set it with ",
                        "options(kolv.exact_paths = 1e8), the default"),
                 if (is.atomic(budget) && length(budget) == 1) deparse(budget) else describe(budget)))
  if (fits && work <= budget) "exact" else "sample"
}

# ---------------------------------------------------------------------------
# The result

# The result of prob_drawdown() and prob_profit(): `p` holds the
# probability of every step, a column per loss when `loss` is given;
# `block` the mean block length of the sampled paths, or NULL.
risk_frame <- function(p, method, paths, question, loss = NULL, block = NULL) {
  p <- as.vector(p, "double")
  H <- question$horizon
  iv <- interval(p, method, paths)
  d <- data.frame(step = rep_len(seq_len(H), length(p)), probability = p,
                  std_error = iv$se, lower = iv$lower, upper = iv$upper)
  if (!is.null(loss)) d <- cbind(loss = rep(loss, each = H), d)
  structure(d, method = method, paths = paths, question = question, block = block,
            class = c("kolv_risk", "data.frame"))
}

# Standard errors and 95% intervals of probabilities p: none for exact
# ones, binomial and Wilson for shares of `paths` sampled paths.
interval <- function(p, method, paths) {
  if (method == "exact") return(list(se = numeric(length(p)), lower = p, upper = p))
  w <- wilson(p, paths)
  list(se = sqrt(p * (1 - p) / paths), lower = w$lower, upper = w$upper)
}

# The 95% Wilson score interval for a share p of n; a share of 0 has the
# lower end 0 and a share of 1 the upper end 1, exactly.
wilson <- function(p, n, level = 0.95) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  z2 <- z * z
  centre <- (p + z2 / (2 * n)) / (1 + z2 / n)
  half <- z / (1 + z2 / n) * sqrt(p * (1 - p) / n + z2 / (4 * n * n))
  lower <- pmax(0, centre - half)
  upper <- pmin(1, centre + half)
  lower[p == 0] <- 0
  upper[p == 1] <- 1
  list(lower = lower, upper = upper)
}

# "10%", "10% or 20%", "10%, 20% or 30%".
percent_list <- function(loss) {
  s <- paste0(format(100 * loss), "%")
  s <- sub("^ +", "", s)
  if (length(s) == 1) s else paste(paste(s[-length(s)], collapse = ", "), "or", s[length(s)])
}

question_text <- function(q) {
  if (q$event == "drawdown") {
    sprintf("Probability of a %s fall from the %s by each step (horizon %d)",
            percent_list(q$loss), q$from, q$horizon)
  } else if (q$touch) {
    sprintf("Probability of having reached a gain of %s%% by each step (horizon %d)",
            format(100 * q$target), q$horizon)
  } else {
    sprintf("Probability of a gain of %s%% or more at each step (horizon %d)",
            format(100 * q$target), q$horizon)
  }
}

plot_title <- function(q) {
  if (q$event == "drawdown")
    sprintf("%s fall from the %s, by step", percent_list(q$loss), q$from)
  else sprintf("%s a %s%% gain, by step", if (q$touch) "Reached" else "At or above",
               format(100 * q$target))
}

#' @rdname prob_drawdown
#' @param digits Significant digits to show.
#' @param ... Further arguments to [print.data.frame()] or [graphics::plot()].
#' @export
print.kolv_risk <- function(x, digits = 4, ...) {
  check_result(x, rows = FALSE)
  q <- attr(x, "question")
  cat(question_text(q), "\n", sep = "")
  cat(if (attr(x, "method") == "exact")
        sprintf("exact: every path enumerated (%s over the whole horizon)\n",
                format(attr(x, "paths"), big.mark = ",", scientific = FALSE))
      else sprintf("sampled: %s paths; 95%% Wilson intervals\n",
                   format(attr(x, "paths"), big.mark = ",", scientific = FALSE)))
  if (!is.null(attr(x, "block"))) cat(block_text(attr(x, "block")), "\n", sep = "")
  cols <- intersect(c("loss", "step", "probability", "std_error", "lower", "upper"), names(x))
  print(text_columns(as.data.frame(unclass(x))[cols], digits), row.names = FALSE,
        right = TRUE, ...)
  invisible(x)
}

#' @rdname prob_drawdown
#' @param y Unused.
#' @param main,xlab,ylab,ylim,col,band Title, axis labels, the range of the
#'   probability axis, the colours of the curves (one per loss) and of the
#'   interval bands.
#' @export
plot.kolv_risk <- function(x, y, main = NULL, xlab = "step",
                           ylab = "probability", ylim = c(0, 1), col = NULL,
                           band = NULL, ...) {
  check_result(x)
  q <- attr(x, "question")
  if (is.null(main)) main <- plot_title(q)
  loss_curves(x, "step", q$horizon, attr(x, "method") != "exact", main = main, xlab = xlab,
              ylab = ylab, ylim = ylim, col = col, band = band, ...)
  invisible(x)
}

# The curves of the result `x` against `along`, one per loss (runs of
# `per` rows each), labelled by their losses when it has them, with
# interval bands when `sampled`; the rest as for curves().
loss_curves <- function(x, along, per, sampled, ...) {
  d <- as.data.frame(unclass(x))
  groups <- split(d, rep(seq_len(nrow(d) / per), each = per))  # one per loss
  labels <- if (is.null(d$loss)) NULL
            else paste0(sub("^ +", "", format(100 * d$loss[seq(1, nrow(d), by = per)])), "% fall")
  curves(groups, along, labels, sampled, ...)
}

# Curves of probability against `along`, one per data frame in `groups`
# (with columns probability, lower, upper), interval bands when `bands`, and
# a legend of `labels` when there are several.
curves <- function(groups, along, labels, bands, main, xlab, ylab, ylim, col, band, ...) {
  k <- length(groups)
  if (is.null(col)) col <- if (k == 1) "black" else grDevices::hcl.colors(k, "Dark 3")
  col <- rep_len(col, k)
  if (is.null(band)) band <- grDevices::adjustcolor(if (k == 1) "steelblue" else col, 0.25)
  band <- rep_len(band, k)
  xs <- unlist(lapply(groups, `[[`, along))
  graphics::plot(range(xs), ylim, type = "n", main = "", xlab = "", ylab = "", ...)
  words_titles(main, xlab, ylab)
  for (i in seq_len(k)) {
    g <- groups[[i]]
    if (!bands) next
    if (nrow(g) > 1)
      graphics::polygon(c(g[[along]], rev(g[[along]])), c(g$lower, rev(g$upper)),
                        col = band[i], border = NA)
    else graphics::segments(g[[along]], g$lower, g[[along]], g$upper, col = col[i], lwd = 3)
  }
  for (i in seq_len(k))
    graphics::lines(groups[[i]][[along]], groups[[i]]$probability, type = "b", pch = 19,
                    col = col[i])
  if (k > 1)
    words_legend(c("bottomright", "topleft", "topright", "bottomleft"), legend = labels,
                 col = col, lty = 1, pch = 19, bty = "n", inset = 0.02, cex = 1,
                 x = unlist(lapply(groups, `[[`, along)),
                 y = unlist(lapply(groups, `[[`, "probability")))
}
