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
optimal_f <- function(x, lower = 0, upper = 1, margin = NULL, max_margin = 1,
                      constraint = NULL, limit = NULL,
                      method = c("auto", "newton", "DEoptim", "optim"),
                      control = list(), ..., max_drawdown = NULL,
                      from = c("peak", "start"), shrink = FALSE, n = 1000,
                      block = NULL) {
  sz <- check_kolv(x)
  x <- sz$object
  nc <- sz$components
  comp <- sz$names
  if (is.null(constraint) && ...length())
    unknown_arguments(names(match.call(expand.dots = FALSE)$...), ...length())
  lower <- bounds(by_component(lower, comp, "lower", TRUE, 0), "lower", nc)
  upper <- bounds(by_component(upper, comp, "upper", TRUE, 1), "upper", nc)
  if (any(lower > upper))
    stop_arg("upper", sprintf("must not be below `lower`, but entry %d is %s against %s",
                              which(lower > upper)[1], format(upper[lower > upper][1]),
                              format(lower[lower > upper][1])))
  if (!is.null(margin)) {
    margin <- check_reals(by_component(margin, comp, "margin"), "margin", nc,
                          "margins, one per component")
    if (any(margin < 0))
      stop_arg("margin", sprintf("must not be negative, but entry %d is %s",
                                 which(margin < 0)[1], format(margin[margin < 0][1])))
    max_margin <- check_number(max_margin, "max_margin")
    if (max_margin <= 0)
      stop_arg("max_margin", sprintf("must be positive (the share of equity that margin may take), not %s",
                                     format(max_margin)))
  } else if (!missing(max_margin)) {
    stop_arg("max_margin", "is given without a `margin`")
  }
  if (!is.null(constraint)) {
    check_constraint(constraint)
    if (is.null(limit)) stop_arg("limit", "is needed with `constraint`")
    limit <- check_number(limit, "limit")
  } else if (!is.null(limit)) {
    stop_arg("limit", "is given without a `constraint`")
  }
  shrink <- check_flag(shrink, "shrink")
  if (shrink) {
    n <- check_count(n, "n", lo = 2, hi = 1e7)
    block <- resample_block(block, x)
    check_shrink(lower, max_drawdown, kolv_adjust(x))
  } else if (!missing(n) || !is.null(block)) {
    stop_arg(if (missing(n)) "block" else "n", "is given without `shrink = TRUE`")
  }
  method <- choose_one(method, c("auto", "newton", "DEoptim", "optim"), "method")
  from <- check_from(from)
  risk <- risk_spec(max_drawdown, from)
  if (!is.null(risk)) block_method(x, risk$block, "sample", "max_drawdown[\"block\"]")
  adj <- kolv_adjust(x)
  multiplier <- !(adj[1] == 0 && adj[2] == 0) || anyNA(adj[1:2])
  concave <- is.null(constraint) && !multiplier
  if (method == "newton" && (!concave || !is.null(risk)))
    stop_arg("method", "\"newton\" (the concave solver) needs a growth that is concave ",
             "in the fractions: it cannot take ",
             if (!is.null(constraint)) "a `constraint`" else if (multiplier)
               "the leverage multiplier (exponents other than 0)" else "`max_drawdown`",
             "; use method = \"auto\" or \"DEoptim\"")
  base <- if (method == "auto") (if (concave) "newton" else "DEoptim") else method
  control <- check_control(control, base, nc)

  # The engine reads margin per unit of fraction against an equity of 1;
  # a candidate is refused when sum(f * margin / -worst_loss) > 1.
  emargin <- if (!is.null(margin)) margin / max_margin
  eequity <- if (!is.null(margin)) 1
  # The private copy the engine writes its candidates into.
  obj <- if (base != "newton" || !is.null(risk)) engine_copy(x)
  env <- environment()
  checked <- if (!is.null(constraint)) checked_constraint(constraint, comp)
  objective <- function(f)
    .Call(C_objFun_optimalf, f, obj, emargin, eequity, checked, limit, env)

  search <- function(objective) {
    if (base == "newton") newton_search(x, lower, upper, emargin, control)
    else global_search(objective, base, x, lower, upper, control, nc)
  }
  # The searches may call the constraint thousands of times: each distinct
  # warning is passed on once, with how many times it came.
  warned <- warning_tally()
  withCallingHandlers({
    res <- search(objective)
    if (is.null(res) && method == "auto" && base == "newton") {
      # No start where every HPR is positive: the global search looks.
      base <- "DEoptim"
      control <- check_control(list(), base, nc)
      obj <- engine_copy(x)
      res <- search(objective)
    }
    if (!is.null(res) && !is.null(risk))
      res <- risk_limited_search(res, risk, objective, obj, lower, upper, nc)
    best <- if (!is.null(res)) res$par
    # The engine's growth at the fractions, as ghpr(x, f = best) gives it.
    # (The solver has already asked the engine at its own result.)
    if (!is.null(best) && identical(best, res$checked_at)) {
      fitted <- res$fitted
      g <- res$ghpr
    } else {
      fitted <- if (!is.null(best)) engine_copy(x, best)
      g <- if (!is.null(best)) .Call(C_ghpr, fitted) else NA
    }
    # (The solver's result keeps the bounds and the engine's margin test.)
    found <- !is.null(best) && isTRUE(g > 1) && (res$method == "newton" || is.finite(objective(best)))
  }, warning = warned$handler)
  warned$pass_on()
  if (!found)
    stop("no fractions between `lower` and `upper` give a geometric mean HPR above 1",
         if (!is.null(margin) || !is.null(constraint) || !is.null(risk))
           " within the margin, constraint and risk limits", call. = FALSE)
  if (res$convergence$code != 0)
    warning(sprintf("optimal_f(): the %s search stopped before it converged (%s); ",
                    res$method, res$convergence$message),
            "the fractions may be short of the optimum: see `control`", call. = FALSE)

  names(best) <- comp
  # Within a few units in the ninth place of the bound itself (exactly on
  # it for the concave solver), whatever the width of the box.
  tol <- function(b) if (res$method == "newton") 0 else 1e-9 * pmax(1, abs(b))
  at <- rep("", nc)
  at[best >= upper - tol(upper)] <- "upper"
  at[best <= lower + tol(lower)] <- "lower"
  at[lower == upper] <- "fixed"
  names(at) <- comp
  named_lower <- lower
  named_upper <- upper
  names(named_lower) <- names(named_upper) <- comp
  fit <- structure(list(f = best, ghpr = g, portfolio = fitted,
                 method = res$method, convergence = res$convergence,
                 lower = named_lower, upper = named_upper,
                 at_bound = at,
                 margin = if (!is.null(margin))
                   list(used = margin_used(best, emargin, kolv_worst_loss(x)) * max_margin,
                        max_margin = max_margin, per_unit = stats::setNames(margin, comp)),
                 risk = res$risk,
                 problem = list(constraint = constraint, limit = limit, control = control,
                                dots = list(...), max_drawdown = risk_argument(risk),
                                from = from),
                 details = res$details),
            class = "kolv_fit")
  if (shrink) {
    fit <- shrunk_fit(fit, n, block)
    if (!is.null(constraint) && !is.finite(objective(unname(fit$f))))
      stop("`shrink`: the shrunk fractions do not keep the constraint (or the margin limit)",
           call. = FALSE)
  }
  fit
}

# The risk limit as an argument `max_drawdown` that gives it again, the
# same whatever form the caller gave it in: NULL, c(loss, horizon, prob, n),
# or that as a list with its block.
risk_argument <- function(risk) {
  if (is.null(risk)) return(NULL)
  v <- c(loss = risk$loss, horizon = risk$horizon, prob = risk$prob, n = risk$n)
  if (is.null(risk$block)) v else c(as.list(v), block = risk$block)
}

# What a shrunk optimum cannot take.
check_shrink <- function(lower, max_drawdown, adjust) {
  if (any(lower > 0))
    stop_arg("shrink", sprintf(paste0(
      "needs lower bounds of 0, but `lower` is %s for component %d: the shrunk ",
      "fractions are a scale in (0, 1] times the optimum, which would fall below it"),
      format(lower[lower > 0][1]), which(lower > 0)[1]))
  if (!is.null(max_drawdown))
    stop_arg("shrink", "cannot be combined with `max_drawdown`: the risk limit is ",
             "measured at the fit's own fractions, not at a multiple of them")
  if (!(adjust[1] == 0 && adjust[2] == 0))
    stop_arg("shrink", "needs the leverage multiplier off (exponents 0): with it, the ",
             "growth of a scaled optimum depends on more than the scale")
}

# Warnings counted by message as they come (and muffled); pass_on() then
# gives each once, in the order they first came, with its count.
warning_tally <- function() {
  seen <- character(0)
  times <- integer(0)
  list(
    handler = function(w) {
      m <- conditionMessage(w)
      k <- match(m, seen)
      if (is.na(k)) {
        seen <<- c(seen, m)
        times <<- c(times, 1L)
      } else {
        times[k] <<- times[k] + 1L
      }
      invokeRestart("muffleWarning")
    },
    pass_on = function() {
      for (k in seq_along(seen))
        warning(if (times[k] == 1) seen[k]
                else sprintf("%s (this warning came %d times in the search)", seen[k], times[k]),
                call. = FALSE)
    })
}

# sum(f * margin / -worst_loss) in the engine's order of operations.
margin_used <- function(f, margin, worst_loss) {
  s <- 0
  for (k in seq_along(f)) s <- s + (f[[k]] * margin[[k]]) / (-worst_loss[[k]])
  s
}

# Arguments that reached `...` without a constraint to take them.
unknown_arguments <- function(nm, count) {
  if (is.null(nm)) nm <- rep("", count)
  if ("equity" %in% nm)
    stop("`equity` is no longer an argument of optimal_f(): `max_margin` is the ",
         "share of equity that margin may take (0.5: half)", call. = FALSE)
  named <- nm[nm != ""]
  if (length(named))
    stop(sprintf("optimal_f() has no argument %s%s", paste0("`", named, "`", collapse = ", "),
                 "; without a `constraint`, nothing goes to `...`"), call. = FALSE)
  stop(sprintf("optimal_f() got %d unnamed argument%s too many; without a `constraint`, ",
               count, if (count == 1) "" else "s"),
       "nothing goes to `...`", call. = FALSE)
}

# The concave solver: NULL when no start has every HPR positive.
newton_search <- function(x, lower, upper, emargin, control) {
  prob <- concave_problem(x)
  a <- if (!is.null(emargin)) emargin / -as.vector(kolv_worst_loss(x), "double")
  start <- concave_start(prob, lower, upper, a, as.vector(kolv_fraction(x), "double"))
  if (is.null(start)) return(NULL)
  sol <- concave_solve(prob, lower, upper, a, start,
                       maxit = if (is.null(control$maxit)) 100 else control$maxit,
                       reltol = if (is.null(control$reltol)) 1e-10 else control$reltol)
  f <- sol$f
  if (!is.null(a)) {
    # The margin limit as the engine tests it: rounding may leave the sum
    # a few units in the last place above 1.
    for (k in 1:20) {
      s <- margin_used(f, emargin, kolv_worst_loss(x))
      if (s <= 1) break
      f <- pmin(pmax(f - (s - 1 + 2^-52 * k) * a / sum(a * a), lower), upper)
    }
  }
  # The engine's growth there: rounding may leave a guarded row's HPR, as
  # the engine computes it, at 0 (or the running equity may underflow);
  # then the fractions move towards the start, where every HPR is
  # positive, by as little as restores the engine's agreement.
  # The last portfolio asked and the engine's answer are kept: the caller
  # reads its growth there without asking again.
  asked <- asked_f <- NULL
  ge <- NA
  agrees <- function(f) {
    asked_f <<- f
    asked <<- engine_copy(x, f)
    ge <<- .Call(C_ghpr, asked)
    isTRUE(ge > 1) && abs(log(ge) - sol$log_growth) <= 1e-6 * max(1, abs(sol$log_growth))
  }
  if (!agrees(f)) {
    for (k in 40:1) {
      fb <- pmin(pmax(f + 2^-k * (start - f), lower), upper)
      if (agrees(fb)) break
    }
    f <- fb
    kkt <- concave_kkt(prob, f, lower, upper, a, max(1e-8, if (is.null(control$reltol)) 0 else control$reltol))
    if (!kkt$ok && sol$convergence$code == 0)
      sol$convergence <- list(code = 1L, message = sprintf(
        "the optimality conditions do not hold where the engine's growth is positive (%s)",
        kkt$why))
  }
  list(par = f, convergence = sol$convergence, method = "newton",
       details = list(iterations = sol$iterations, log_growth = sol$log_growth),
       checked_at = asked_f, fitted = asked, ghpr = ge)
}

# DEoptim then a local polish, or the local search alone.
global_search <- function(objective, method, x, lower, upper, control, nc) {
  inside <- function(f) if (any(f < lower | f > upper)) Inf else objective(f)
  details <- list()
  conv <- list(code = 0L, message = "converged")
  if (method == "DEoptim") {
    control <- utils::modifyList(list(trace = FALSE), control)
    if (is.null(control$initialpop))
      control$initialpop <- first_population(lower, upper,
                                             if (is.null(control$NP)) 10 * nc else control$NP)
    ctrl <- do.call(DEoptim::DEoptim.control, control)
    de <- DEoptim::DEoptim(objective, lower, upper, control = ctrl)
    best <- unname(de$optim$bestmem)
    value <- de$optim$bestval
    details$DEoptim <- de
    if (!is.finite(value)) return(NULL)
    vals <- de$member$bestvalit
    tail_len <- max(2, ceiling(length(vals) / 10))
    if (length(vals) >= 2 && de$optim$iter >= ctrl$itermax) {
      old <- vals[max(1, length(vals) - tail_len)]
      if (old - value > sqrt(.Machine$double.eps) * abs(value))
        conv <- list(code = 1L, message = sprintf(
          "DEoptim was still improving at itermax = %d", ctrl$itermax))
    }
    loc <- local_search(inside, best, lower, upper, list())
    details$local <- loc$details
    if (loc$value < value) best <- loc$par
    if (conv$code == 0 && loc$code != 0) conv <- loc$convergence
  } else {
    start <- finite_start(inside, kolv_fraction(x), lower, upper)
    if (is.null(start)) return(NULL)
    loc <- local_search(inside, start, lower, upper, control)
    details$local <- loc$details
    best <- loc$par
    if (!is.finite(loc$value)) return(NULL)
    if (loc$code != 0) conv <- loc$convergence
  }
  list(par = best, convergence = conv, method = method, details = details)
}

# The global search's first population: points spread over the box and over
# ever smaller boxes at its lower corner (scales 1, 1/2, ..., down to a box
# of width 1/128 or less, however wide the box), where small fractions,
# acceptable under tight limits, are found.
first_population <- function(lower, upper, NP) {
  d <- length(lower)
  levels <- 8 + max(0, ceiling(log2(max(upper - lower))))
  scale <- 2^-(if (NP >= levels) (seq_len(NP) - 1) %% levels
               else round(seq(0, levels - 1, length.out = NP)))
  u <- matrix(stats::runif(NP * d), NP, d) * scale
  sweep(sweep(u, 2, upper - lower, `*`), 2, lower, `+`)
}

# A start for the local search where the objective is finite: the
# portfolio's own fractions, the middle of the box, points approaching the
# lower bound, then random points in the box.
finite_start <- function(fn, own, lower, upper) {
  width <- upper - lower
  starts <- c(list(pmin(pmax(as.vector(own, "double"), lower), upper),
                   lower + width / 2),
              lapply(2^-(2:30), function(t) lower + width * t))
  for (s in starts) if (is.finite(fn(s))) return(s)
  for (i in seq_len(200)) {
    s <- lower + width * stats::runif(length(lower))
    if (is.finite(fn(s))) return(s)
  }
  NULL
}

# Refines an acceptable point: Nelder-Mead for several components, and for
# one a grid around the point followed by Brent's method.
local_search <- function(fn, start, lower, upper, control) {
  if (length(start) == 1) {
    width <- upper - lower
    if (width == 0) return(list(par = start, value = fn(start), details = NULL, code = 0L))
    grid <- sort(unique(c(start, seq(lower, upper, length.out = 201))))
    vals <- vapply(grid, fn, numeric(1))
    k <- which.min(vals)
    a <- grid[max(k - 1, 1)]
    b <- grid[min(k + 1, length(grid))]
    fin <- function(f) { v <- fn(f); if (is.finite(v)) v else -1 }
    opt <- stats::optimize(fin, c(a, b), tol = 1e-10)
    if (fn(opt$minimum) < vals[k])
      return(list(par = opt$minimum, value = fn(opt$minimum), details = opt, code = 0L))
    return(list(par = grid[k], value = vals[k], details = opt, code = 0L))
  }
  ctrl <- utils::modifyList(list(reltol = 1e-12, maxit = 5000), control)
  opt <- stats::optim(start, fn, method = "Nelder-Mead", control = ctrl)
  list(par = opt$par, value = opt$value, details = opt, code = opt$convergence,
       convergence = list(code = opt$convergence, message = switch(
         as.character(opt$convergence),
         "1" = sprintf("Nelder-Mead reached its iteration limit, maxit = %d", ctrl$maxit),
         "10" = "the Nelder-Mead simplex degenerated",
         if (is.null(opt$message)) sprintf("optim's code %d", opt$convergence) else opt$message)))
}
