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
#'   is an error.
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
#' @param loss The loss, a number in (0, 1]: 0.2 is a fall to 80%.
#' @param horizon The number of periods, a whole number of at least 1.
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
#' @return A data frame of class `"kolv_risk"` with one row per step and the
#'   columns `step`, `probability`, `std_error`, `lower` and `upper` (the 95%
#'   interval; for `"exact"` the probability itself). Its attributes
#'   `method` (`"exact"` or `"sample"`) and `paths` (the paths enumerated
#'   over the whole horizon, or sampled) say how it was made; `question`
#'   describes the event. It has [print()] and [plot()] methods.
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
#' \dontrun{
#' # The same on four local R processes, with a progress bar.
#' future::plan(future::multisession, workers = 4)
#' progressr::with_progress(prob_drawdown(p, loss = 0.2, horizon = 12, n = 1e7))
#' future::plan(future::sequential)
#' }
#' @export
prob_drawdown <- function(x, loss, horizon, from = c("peak", "start"),
                          method = c("auto", "exact", "sample"), n = 1e6,
                          chunks = NULL) {
  x <- as_portfolio(x)
  x <- check_kolv(x)$object
  loss <- check_loss(loss)
  horizon <- check_count(horizon, "horizon", 1, .Machine$integer.max)
  from <- choose_one(from, c("peak", "start"), "from")
  method <- choose_one(method, c("auto", "exact", "sample"), "method")
  n <- check_count(n, "n", 1, 2^53)
  chunks <- check_chunks(chunks)
  obj <- engine_copy(x)
  B <- nrow(obj[[1]])
  method <- pick_method(method, B, horizon, B^horizon)

  question <- list(event = "drawdown", loss = loss, from = from, horizon = horizon)
  if (method == "exact") {
    r <- exact_drawdown(obj, loss, horizon, from == "start", chunks)
    risk_table(r, method, B^horizon, question)
  } else {
    what <- if (from == "start") "fail_start" else "fail_peak"
    counts <- sampled_counts(obj, horizon, n, loss, what, chunks)
    risk_table(counts / n, method, n, question)
  }
}

#' @rdname prob_drawdown
#' @export
prob_profit <- function(x, target, horizon, touch = FALSE,
                        method = c("auto", "exact", "sample"), n = 1e6,
                        chunks = NULL) {
  x <- as_portfolio(x)
  x <- check_kolv(x)$object
  target <- check_number(target, "target")
  horizon <- check_count(horizon, "horizon", 1, .Machine$integer.max)
  touch <- check_flag(touch, "touch")
  method <- choose_one(method, c("auto", "exact", "sample"), "method")
  n <- check_count(n, "n", 1, 2^53)
  chunks <- check_chunks(chunks)
  obj <- engine_copy(x)
  obj[[5]][3] <- target
  B <- nrow(obj[[1]])
  if (touch) {
    if (method == "exact")
      stop_arg("method", "\"exact\" cannot count `touch = TRUE` (reaching the ",
               "target at any step): use method = \"sample\" or \"auto\"")
    method <- "sample"
  }
  work <- if (B == 1) horizon else sum(B^seq_len(min(horizon, 64)))
  method <- pick_method(method, B, horizon, work)

  question <- list(event = "profit", target = target, touch = touch, horizon = horizon)
  if (method == "exact") {
    r <- if (B == 1) one_row_profit(obj, horizon) else exact_profit(obj, horizon, chunks)
    risk_table(r, method, B^horizon, question)
  } else {
    counts <- sampled_counts(obj, horizon, n, 0.5, if (touch) "touch" else "reach",
                             chunks)
    risk_table(counts / n, method, n, question)
  }
}

# ---------------------------------------------------------------------------
# Checks and the choice of method

check_loss <- function(loss) {
  if (!is.numeric(loss) || length(loss) != 1 || is.na(loss) || !(loss > 0 && loss <= 1))
    stop_arg("loss", "must be a single number in (0, 1] (0.2 is a fall to 80%), not ",
             if (is.numeric(loss) && length(loss) == 1) format(loss) else describe(loss))
  as.double(loss)
}

check_chunks <- function(chunks) {
  if (is.null(chunks)) return(NULL)
  check_count(chunks, "chunks", 1, 1e5)
}

# match.arg() for an argument `arg`, with a message that names it.
choose_one <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices)
    stop_arg(arg, sprintf("must be one of %s, not %s",
                          paste0("\"", choices, "\"", collapse = ", "),
                          if (is.character(x) && length(x) == 1) sprintf("\"%s\"", x)
                          else describe(x)))
  x
}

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
  if (fits && work <= budget) "exact" else "sample"
}

# A copy of x with every element a fresh double vector, the form the
# engine reads.
engine_copy <- function(x) {
  new_kolv(x[[1]] + 0, as.vector(x[[2]], "double") + 0,
           as.vector(x[[3]], "double") + 0, as.vector(x[[4]], "double") + 0,
           as.vector(x[[5]], "double") + 0, component_names(x))
}

# ---------------------------------------------------------------------------
# The result

risk_table <- function(p, method, paths, question) {
  p <- as.vector(p, "double")
  H <- length(p)
  if (method == "exact") {
    se <- numeric(H)
    lower <- upper <- p
  } else {
    se <- sqrt(p * (1 - p) / paths)
    w <- wilson(p, paths)
    lower <- w$lower
    upper <- w$upper
  }
  structure(data.frame(step = seq_len(H), probability = p, std_error = se,
                       lower = lower, upper = upper),
            method = method, paths = paths, question = question,
            class = c("kolv_risk", "data.frame"))
}

# The 95% Wilson score interval for a share p of n.
wilson <- function(p, n, level = 0.95) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  z2 <- z * z
  centre <- (p + z2 / (2 * n)) / (1 + z2 / n)
  half <- z / (1 + z2 / n) * sqrt(p * (1 - p) / n + z2 / (4 * n * n))
  list(lower = pmax(0, centre - half), upper = pmin(1, centre + half))
}

question_text <- function(q) {
  if (q$event == "drawdown") {
    sprintf("Probability of a %s%% fall from the %s by each step (horizon %d)",
            format(100 * q$loss), q$from, q$horizon)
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
    sprintf("%s%% fall from the %s, by step", format(100 * q$loss), q$from)
  else sprintf("%s a %s%% gain, by step", if (q$touch) "Reached" else "At or above",
               format(100 * q$target))
}

#' @rdname prob_drawdown
#' @param digits Significant digits to show.
#' @param ... Further arguments to [print.data.frame()] or [graphics::plot()].
#' @export
print.kolv_risk <- function(x, digits = 4, ...) {
  q <- attr(x, "question")
  cat(question_text(q), "\n", sep = "")
  cat(if (attr(x, "method") == "exact")
        sprintf("exact: every path enumerated (%s over the whole horizon)\n",
                format(attr(x, "paths"), big.mark = ",", scientific = FALSE))
      else sprintf("sampled: %s paths; 95%% Wilson intervals\n",
                   format(attr(x, "paths"), big.mark = ",", scientific = FALSE)))
  print(as.data.frame(unclass(x))[c("step", "probability", "std_error", "lower", "upper")],
        digits = digits, row.names = FALSE, ...)
  invisible(x)
}

#' @rdname prob_drawdown
#' @param y Unused.
#' @param main,xlab,ylab,ylim,col,band Title, axis labels, the range of the
#'   probability axis, the colour of the curve and of the interval band.
#' @export
plot.kolv_risk <- function(x, y, main = NULL, xlab = "step",
                           ylab = "probability", ylim = c(0, 1), col = "black",
                           band = grDevices::adjustcolor("steelblue", 0.35), ...) {
  d <- as.data.frame(unclass(x))[c("step", "probability", "lower", "upper")]
  if (is.null(main)) main <- plot_title(attr(x, "question"))
  graphics::plot(d$step, d$probability, type = "n", ylim = ylim, main = main,
                 xlab = xlab, ylab = ylab, ...)
  if (attr(x, "method") != "exact")
    graphics::polygon(c(d$step, rev(d$step)), c(d$lower, rev(d$upper)),
                      col = band, border = NA)
  graphics::lines(d$step, d$probability, type = "b", pch = 19, col = col)
  invisible(x)
}
