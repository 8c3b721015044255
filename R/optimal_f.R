#' The fractions that maximise the geometric mean HPR
#'
#' `optimal_f()` finds the fractions of the components that give the
#' highest geometric mean holding-period return (HPR), within bounds,
#' optionally within a margin limit, a constraint of your own and a limit
#' on the drawdown risk. Candidates whose geometric mean does not exceed 1,
#' whose margin takes more than `max_margin` of equity, or whose constraint
#' value reaches `limit` are refused.
#'
#' @section Methods: Each row's HPR is linear in the fractions, so the
#'   probability-weighted mean log HPR is concave wherever every HPR is
#'   positive, and the bounds and the margin limit are linear. Without a
#'   `constraint` and without the leverage multiplier (exponents other than
#'   0, see [kolv()]) there is one maximum, which `"newton"` finds to
#'   machine precision: a projected Newton method with an active set, using
#'   the exact gradient and Hessian, started where every HPR is positive (a
#'   point the solver itself finds, on the rows shifted up, when the
#'   corners and the middle of the box are not such points) and stepping
#'   so that they stay positive. Each iteration costs a few passes
#'   over the table and updates, rather than recomputes, its factorisation
#'   as components reach or leave their bounds, so wide tables (more
#'   components than rows) are solved as quickly as tall ones. It stops
#'   when the optimum of its quadratic model is the current point to within
#'   `reltol` (default 1e-10) of the scale of each component's terms, or
#'   when the growth no longer rises in floating point; it reports
#'   convergence only when the optimality (Karush-Kuhn-Tucker) conditions,
#'   checked afresh at the result, hold there. Rows of probability 0 take
#'   no part in the growth, but one that comes before rows of positive
#'   probability must keep a positive HPR, since equity does not come back
#'   from zero; such rows, and rows of at most 2^-36 of the total
#'   probability, keep an HPR of at least 2^-36, so an optimum that lies
#'   where one of them would be ruined is approached to within about that.
#'
#'   `"DEoptim"` runs a global differential-evolution search over the box
#'   `lower`..`upper`, from a first population spread over the box and over
#'   smaller boxes at its lower corner, and refines its best point by a
#'   local search. `"optim"` runs only the local search (Nelder-Mead for
#'   several components, a grid and Brent's method for one), from the
#'   portfolio's own fractions when they are acceptable, or else from the
#'   first acceptable point found between the bounds. Both use R's
#'   random-number generator, so [set.seed()] makes a result reproducible.
#'
#'   `"auto"` (the default) uses `"newton"` whenever it applies, otherwise
#'   `"DEoptim"`; asking for `"newton"` where it does not apply is an error.
#'   Whatever the method, the fit's `ghpr` is the engine's value at its
#'   fractions: `identical(fit$ghpr, ghpr(x, f = coef(fit)))`.
#'
#'   A search that stops before it converges (the solver's or Nelder-Mead's
#'   iteration limit, DEoptim still improving at `itermax`) warns, and its
#'   `convergence` says so. A search calls the constraint at many
#'   candidates: each distinct warning raised during the search (the
#'   constraint's, as "`constraint` warned: ...") is passed on once, after
#'   the search, with how many times it came.
#'
#' @section Risk limit: With `max_drawdown = c(loss = , horizon = , prob = )`
#'   the fit keeps the probability of a fall of `loss` (from the running
#'   peak, or with `from = "start"` from the start) within `horizon` periods
#'   at most `prob`. The probability is estimated with the row sampler of
#'   [prob_drawdown()] on `n` paths (default 20,000, an optional entry of
#'   `max_drawdown`), with the same random numbers for every candidate, so
#'   that the estimate is a steady function of the fractions. The search
#'   scales the growth optimum towards zero and finds by bisection the
#'   largest scale that keeps the limit, then improves the growth within the
#'   limit by a local search from there: the fit never grows less than that
#'   scaled optimum. To hold out of sample it searches with a limit one
#'   standard error below `prob`; afterwards the fit's risk is measured on a
#'   fresh sample of at least 10^5 paths (`fit$risk`), and when that
#'   estimate exceeds `prob` by more than two standard errors the search
#'   tightens its limit and runs again. Progress is signalled through
#'   \pkg{progressr}. The horizon is at most 2^20 steps; a search that will
#'   take more than about a minute says so first, in a message of class
#'   `"kolv_long_work"` with its estimate. Every step's return is that of its
#'   own row, as in [prob_drawdown()]. An entry `block` samples paths in
#'   blocks of the table's time order, of that mean length, or with `block =
#'   "auto"` (which makes `c()` a character vector; a list works too) of the
#'   length chosen from the growth optimum's HPR series; see Serial
#'   dependence in [prob_drawdown()]. `fit$risk$block` keeps the length.
#'
#' The search works on a private copy of `x`: after the call `x`, and every
#' value that shares memory with it, is exactly as before. Named `lower`,
#' `upper` and `margin` are matched to the component names (bounds may name
#' only some components; the others keep the default); unnamed ones are
#' taken by position.
#'
#' @param x A `kolv` portfolio (see [kolv()]).
#' @param lower,upper Bounds on the fractions, recycled to one per component.
#' @param margin The margin each component needs per unit of fraction, a
#'   non-negative number per component: `f` needs
#'   `sum(f * margin / -worst_loss)` of equity in margin.
#' @param max_margin The share of equity that margin may take: 0.5 is at
#'   most half of it. Needs `margin`.
#' @param constraint A function of the candidate portfolio (its own copy of
#'   a `kolv` object holding the candidate fractions, which it may keep) and
#'   of `...`, returning one finite number. A candidate is refused when that
#'   number is at or above `limit`; any other value is an error.
#' @param limit The limit for `constraint`.
#' @param method `"auto"`, `"newton"`, `"DEoptim"` or `"optim"`; see
#'   Methods.
#' @param control A list of settings of the search: for `"newton"`, `maxit`
#'   (iterations, default 100) and `reltol`; for `"DEoptim"`, those of
#'   [DEoptim::DEoptim.control()] (for example `itermax` or `NP`); for
#'   `"optim"`, those of [stats::optim()] that its Nelder-Mead method reads
#'   (with one component the search takes none). Each value is checked by
#'   the search that runs it, within the range where that search does what
#'   it says (`storepopfreq` a whole number of at least 1, `alpha` above 0,
#'   `parscale` positive, ...). A name that is not a setting of that search
#'   is an error, and so are the settings that would change what is
#'   optimised (optim's `fnscale`) or evaluate the candidates in other R
#'   processes (DEoptim's `parallelType`, `cluster`, ...).
#' @param ... Further arguments to `constraint`; without a constraint
#'   nothing may go here, so a misspelt argument is an error.
#' @param max_drawdown A risk limit `c(loss = , horizon = , prob = )`, with
#'   optional `n = ` and `block = `; see Risk limit.
#' @param from `"peak"` (the default) or `"start"`: where the drawdown of
#'   the risk limit is measured from.
#' @param shrink `TRUE` for the shrunk optimum: the optimum times the scale
#'   `s` in (0, 1] whose multiples of `n` refits on resampled rows grow most
#'   out of bag (see [resample()], section Shrinking). It keeps the bounds
#'   and the margin limit; it needs lower bounds of 0 (a scaled fraction
#'   would fall below a positive one) and takes no `max_drawdown` (whose risk
#'   is measured at the fit's own fractions). When no positive scale grows
#'   out of bag, the fractions are 0, with a warning. `fit$shrink` keeps `s`,
#'   how it was found, the full optimum and the refits.
#' @param n,block With `shrink = TRUE`: the number of resamples, and `NULL`
#'   for independent draws of the rows, the mean length of stationary
#'   blocks or `"auto"` for the length chosen from the optimum's HPR series
#'   (see [resample()]).
#' @return An object of class `"kolv_fit"`, a list with `f` (the fractions),
#'   `ghpr` (the geometric mean HPR there), `portfolio` (a copy of `x` with
#'   those fractions), `method` (the search that ran), `convergence` (a list
#'   of `code`, 0 when the search converged, and `message`), `lower`,
#'   `upper`, `at_bound` (per component `""`, `"lower"`, `"upper"` or
#'   `"fixed"`), `margin` (the share of equity `used`, `max_margin` and
#'   `per_unit`, or NULL), `risk` (for a risk-limited fit: the fresh
#'   estimate `probability`, its `std_error` and `n`, the limit, and the
#'   estimate on the search's own paths `in_sample`), `shrink` (for a
#'   shrunk fit), `problem` (the constraint, limit, control and risk limit
#'   the search ran with, which [resample()] refits with) and `details` (the
#'   searches' own reports). See [kolv_fit] for its methods. An error is
#'   raised when no candidate between the bounds is acceptable.
#' @seealso [kolv_fit] (print, summary, plot, as.data.frame),
#'   [growth_frontier()].
#' @examples
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
#' fit <- optimal_f(x)
#' fit
#' coef(fit)
#' identical(fit$ghpr, ghpr(x, f = coef(fit)))
#'
#' # At most a quarter of the equity in margin, with a margin of 1 per
#' # unit: the optimum above uses 0.357 of it, so the limit binds.
#' capped <- optimal_f(x, margin = c(1, 1), max_margin = 0.25)
#' capped$margin$used
#' coef(capped)
#'
#' # Named bounds: at most 0.1 of b, a keeps the default.
#' optimal_f(x, upper = c(b = 0.1))
#'
#' # A constraint of one's own: fraction a at most twice fraction b.
#' set.seed(1)
#' optimal_f(x, constraint = function(p) p$fraction[["a"]] - 2 * p$fraction[["b"]],
#'           limit = 0, method = "optim")
#'
#' # At most a 5% chance of a 20% fall within 12 periods.
#' set.seed(1)
#' safe <- optimal_f(kolv(strategies),
#'                   max_drawdown = c(loss = 0.2, horizon = 12, prob = 0.05))
#' summary(safe)
#'
#' # The optimum shrunk to what grows best on rows its refits never saw.
#' set.seed(1)
#' optimal_f(kolv(strategies), shrink = TRUE, n = 200)
#' @export
optimal_f <- function() {
  # The call itself goes to fit_optimum(), evaluated where it was made, so
  # that the arguments (those left out, those in `...`) reach it as given.
  call <- sys.call()
  call[[1L]] <- fit_optimum
  res <- eval(call, parent.frame())
  fit <- res$fit
  if (res$shrink) {
    fit <- shrunk_fit(fit, res$n, res$block)
    if (!is.null(res$constraint) && !is.finite(res$objective(unname(fit$f))))
      stop_kolv("`shrink`: the shrunk fractions do not keep the constraint (or the margin limit)")
  }
  fit
}
# The arguments (x, lower = 0, upper = 1, margin = NULL, max_margin = 1,
# constraint = NULL, limit = NULL, method, control = list(), ...,
# max_drawdown = NULL, from, shrink = FALSE, n = 1000, block = NULL) are
# fit_optimum()'s, written once there.
formals(optimal_f) <- formals(fit_optimum)

# optimal_f(shrink = TRUE): the fit with its fractions multiplied by the
# shrink scale of n refits.
shrunk_fit <- function(fit, n, block) {
  rs <- resample_fit(fit, n, block)
  sh <- rs$shrink
  if (is.null(sh) || is.na(sh$scale))
    stop_kolv("`shrink`: ", if (is.null(sh)) "the leverage multiplier makes the growth depend on more than the scale"
              else sh$found, "; there are no shrunk fractions to give")
  full <- fit$f
  s <- sh$scale
  if (s == 0)
    warn_kolv("optimal_f(): no positive multiple of the refits' optima grows on the rows they ",
             "never saw (the mean log growth out of bag falls from a scale of 0 on), so the ",
             "shrunk fractions are 0")
  f <- s * unname(full)
  x <- fit$portfolio
  fitted <- engine_copy(x, f)
  names(f) <- names(full)
  fit$f <- f
  fit$ghpr <- .Call(C_ghpr, fitted)
  fit$portfolio <- fitted
  if (s < 1) fit$at_bound[fit$at_bound == "upper"] <- ""
  if (s == 0) fit$at_bound[fit$at_bound == ""] <- "lower"
  if (!is.null(fit$margin))
    fit$margin$used <- margin_used(f, fit$margin$per_unit / fit$margin$max_margin,
                                   kolv_worst_loss(x)) * fit$margin$max_margin
  fit$shrink <- c(sh, list(n = n, full = list(f = full, ghpr = rs$fit$ghpr), resample = rs))
  fit
}
