# optimal_f()'s searches, each given the checked problem: the concave
# solver's (also the refits' of resample()), and the global search with its
# local polish for a constraint, a risk limit or the leverage multiplier.

# The concave solver: NULL when no start has every HPR positive.
newton_search <- function(x, lower, upper, emargin, control) {
  prob <- concave_problem(x)
  a <- if (!is.null(emargin)) margin_per_unit(emargin, kolv_worst_loss(x))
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
