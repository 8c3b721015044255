# optimal_f() up to its shrink: the arguments checked, the search run and
# the fit made (fit_optimum(), which also the refits of resample() call),
# with what it needs. optimal_f() itself (optimal_f.R) shrinks the fit when
# asked.

# Its arguments are those of optimal_f(), which takes them from here
# (optimal_f.R sorts after this file, so R reads this one first).
fit_optimum <- function(x, lower = 0, upper = 1, margin = NULL, max_margin = 1,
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
  # a candidate is refused when its margin_used() is above 1.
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
    stop_kolv("no fractions between `lower` and `upper` give a geometric mean HPR above 1",
              if (!is.null(margin) || !is.null(constraint) || !is.null(risk))
                " within the margin, constraint and risk limits")
  if (res$convergence$code != 0)
    warn_kolv(sprintf("optimal_f(): the %s search stopped before it converged (%s); ",
                     res$method, res$convergence$message),
             "the fractions may be short of the optimum: see `control`")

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
  list(fit = fit, shrink = shrink, n = n, block = block, constraint = constraint,
       objective = objective)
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
        warn_kolv(if (times[k] == 1) seen[k]
                 else sprintf("%s (this warning came %d times in the search)", seen[k], times[k]))
    })
}

# Arguments that reached `...` without a constraint to take them.
unknown_arguments <- function(nm, count) {
  if (is.null(nm)) nm <- rep("", count)
  if ("equity" %in% nm)
    stop_kolv("`equity` is no longer an argument of optimal_f(): `max_margin` is the ",
              "share of equity that margin may take (0.5: half)")
  named <- nm[nm != ""]
  if (length(named))
    stop_kolv(sprintf("optimal_f() has no argument %s%s", paste0("`", named, "`", collapse = ", "),
                      "; without a `constraint`, nothing goes to `...`"))
  stop_kolv(sprintf("optimal_f() got %d unnamed argument%s too many; without a `constraint`, ",
                    count, if (count == 1) "" else "s"),
            "nothing goes to `...`")
}

# NULL, "auto" or a mean block length of at least 1, for a portfolio whose
# rows come in time order.
resample_block <- function(block, x = NULL, arg = "block") {
  block <- check_block(block, arg)
  if (!is.null(block) && !is.null(x) && !in_time_order(x))
    stop_arg(arg, "cannot be used on a joint table: its rows are cells in no time order, ",
             "so there are no blocks of consecutive rows to draw")
  block
}
