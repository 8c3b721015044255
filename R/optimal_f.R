#' The fractions that maximise the geometric mean HPR
#'
#' `optimal_f()` searches for the fractions of the components that give the
#' highest geometric mean holding-period return, within bounds, optionally
#' subject to a margin limit and to a constraint of your own. Candidates
#' whose geometric mean does not exceed 1, that need more margin than the
#' equity holds, or whose constraint value reaches `limit` are rejected.
#'
#' With `method = "DEoptim"` (the default) a global differential-evolution
#' search runs over the box `lower`..`upper`, from a first population spread
#' over the box and over smaller boxes at its lower corner, and its best
#' point is then refined by a local search. With `method = "optim"` only the local search
#' runs (Nelder-Mead for several components, a grid and Brent's method for
#' one), from the portfolio's own fractions when they are acceptable, or
#' else from the first acceptable point found between the bounds. Both use
#' R's random-number generator, so [set.seed()] makes a result reproducible.
#'
#' The search works on a private copy of `x`: after the call `x`, and every
#' value that shares memory with it, is exactly as before.
#'
#' @param x A `kolv` portfolio (see [kolv()]).
#' @param lower,upper Bounds on the fractions, recycled to one per component.
#' @param margin,equity The margin each component needs per unit of
#'   fraction, and the equity that can cover it: a candidate `f` is rejected
#'   when `sum(f * margin / -worst_loss) * equity > equity`. Give both or
#'   neither.
#' @param constraint A function of the candidate portfolio (a `kolv` object
#'   holding the candidate fractions) and of `...`, returning a number. A
#'   candidate is rejected when that number is at or above `limit`.
#' @param limit The limit for `constraint`.
#' @param method `"DEoptim"` or `"optim"`, see Details.
#' @param control A list of settings for the global search, passed to
#'   [DEoptim::DEoptim.control()] (for example `itermax` or `NP`); with
#'   `method = "optim"`, passed to [stats::optim()].
#' @param ... Further arguments to `constraint`.
#' @param max_drawdown A risk limit: `c(loss = , horizon = , prob = )`
#'   rejects the fractions whose probability of a drawdown of `loss` (from
#'   the running peak) within `horizon` periods exceeds `prob`. The
#'   probability is estimated with the row sampler of [prob_drawdown()],
#'   with the same random numbers for every candidate, so the limit is a
#'   steady function of the fractions; an optional entry `n` sets the number
#'   of sampled paths (default 20000).
#' @return An object of class `"kolv_fit"`, a list with `f` (the fractions),
#'   `ghpr` (the geometric mean HPR there), `portfolio` (a copy of `x` with
#'   those fractions), `method` and `details` (the optimisers' own reports).
#'   An error is raised when no candidate between the bounds is acceptable.
#' @examples
#' x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
#' set.seed(1)
#' fit <- optimal_f(x)
#' fit
#' coef(fit)
#'
#' # At most half of the equity in margin, with a margin of 1 per unit.
#' optimal_f(x, margin = c(1, 1), equity = 0.5, method = "optim")
#'
#' # A constraint of one's own: fraction a at most twice fraction b.
#' optimal_f(x, constraint = function(p) p$fraction[1] - 2 * p$fraction[2],
#'           limit = 0, method = "optim")
#' @export
optimal_f <- function(x, lower = 0, upper = 1, margin = NULL, equity = NULL,
                      constraint = NULL, limit = NULL,
                      method = c("DEoptim", "optim"), control = list(), ...,
                      max_drawdown = NULL) {
  sz <- check_kolv(x)
  x <- sz$object
  nc <- sz$components
  lower <- bounds(lower, "lower", nc)
  upper <- bounds(upper, "upper", nc)
  if (any(lower > upper))
    stop_arg("upper", sprintf("must not be below `lower`, but entry %d is %s against %s",
                              which(lower > upper)[1], format(upper[lower > upper][1]),
                              format(lower[lower > upper][1])))
  if (is.null(margin) != is.null(equity))
    stop(sprintf("`%s` needs `%s`: give both or neither",
                 if (is.null(margin)) "equity" else "margin",
                 if (is.null(margin)) "margin" else "equity"), call. = FALSE)
  if (!is.null(margin)) {
    margin <- check_reals(margin, "margin", nc, "margins, one per component")
    equity <- check_number(equity, "equity")
  }
  if (!is.null(constraint)) {
    if (!is.function(constraint))
      stop_arg("constraint", "must be a function, not ", describe(constraint))
    if (is.null(limit)) stop_arg("limit", "is needed with `constraint`")
    limit <- check_number(limit, "limit")
  } else if (!is.null(limit)) {
    stop_arg("limit", "is given without a `constraint`")
  }
  method <- match.arg(method)
  if (!is.list(control)) stop_arg("control", "must be a list, not ", describe(control))

  # The private copy the engine writes its candidates into.
  obj <- new_kolv(x[[1]], x[[2]], as.vector(x[[3]], "double") + 0, x[[4]],
                  x[[5]], component_names(x))
  env <- environment()
  risk <- risk_limit(max_drawdown, obj)
  objective <- function(f) {
    v <- .Call(C_objFun_optimalf, f, obj, margin, equity, constraint, limit, env)
    if (is.finite(v) && !is.null(risk) && !risk(f)) Inf else v
  }
  inside <- function(f) {
    if (any(f < lower | f > upper)) Inf else objective(f)
  }

  details <- list()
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
    if (is.finite(value)) {
      loc <- local_search(inside, best, lower, upper, list())
      details$local <- loc$details
      if (loc$value < value) {
        best <- loc$par
        value <- loc$value
      }
    }
  } else {
    start <- finite_start(inside, x[[3]], lower, upper)
    if (is.null(start)) {
      value <- Inf
    } else {
      loc <- local_search(inside, start, lower, upper, control)
      details$local <- loc$details
      best <- loc$par
      value <- loc$value
    }
  }
  if (!is.finite(value))
    stop("no fractions between `lower` and `upper` give a geometric mean HPR above 1",
         if (!is.null(margin) || !is.null(constraint) || !is.null(risk))
           " within the margin, constraint and risk limits", call. = FALSE)

  names(best) <- component_names(x)
  structure(list(f = best, ghpr = -value, portfolio = with_fractions(x, best),
                 method = method, details = details),
            class = "kolv_fit")
}

# The global search's first population: points spread over the box and over
# ever smaller boxes at its lower corner (scales 1, 1/2, ..., 1/128), where
# small fractions, acceptable under tight limits, are found.
first_population <- function(lower, upper, NP) {
  d <- length(lower)
  scale <- 2^-((seq_len(NP) - 1) %% 8)
  u <- matrix(stats::runif(NP * d), NP, d) * scale
  sweep(sweep(u, 2, upper - lower, `*`), 2, lower, `+`)
}

bounds <- function(b, arg, nc) {
  b <- check_reals(b, arg)
  if (length(b) != 1 && length(b) != nc)
    stop_arg(arg, sprintf("must have 1 or %d entries (one per component), not %d",
                          nc, length(b)))
  rep_len(b, nc)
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
    if (width == 0) return(list(par = start, value = fn(start), details = NULL))
    grid <- sort(unique(c(start, seq(lower, upper, length.out = 201))))
    vals <- vapply(grid, fn, numeric(1))
    k <- which.min(vals)
    a <- grid[max(k - 1, 1)]
    b <- grid[min(k + 1, length(grid))]
    fin <- function(f) { v <- fn(f); if (is.finite(v)) v else -1 }
    opt <- stats::optimize(fin, c(a, b), tol = 1e-10)
    if (fn(opt$minimum) < vals[k])
      return(list(par = opt$minimum, value = fn(opt$minimum), details = opt))
    return(list(par = grid[k], value = vals[k], details = opt))
  }
  ctrl <- utils::modifyList(list(reltol = 1e-12, maxit = 5000), control)
  opt <- stats::optim(start, fn, method = "Nelder-Mead", control = ctrl)
  list(par = opt$par, value = opt$value, details = opt)
}

#' @export
print.kolv_fit <- function(x, digits = 6, ...) {
  cat(sprintf("<kolv fit: %s, %d component%s>\n", x$method, length(x$f),
              if (length(x$f) == 1) "" else "s"))
  cat("Optimal fractions:\n")
  print(x$f, digits = digits)
  cat(sprintf("Geometric mean HPR: %s\n", format(x$ghpr, digits = digits + 4)))
  invisible(x)
}

#' @export
coef.kolv_fit <- function(object, ...) object$f
