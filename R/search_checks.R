# The contract of a user's constraint as the engine calls it, and the
# settings each of optimal_f()'s searches takes, with the checks of
# optimal_f()'s bounds, constraint and control.

# The constraint as the engine calls it: each call gets its own copy of the
# candidate portfolio (which it may keep), and must return one finite
# number; anything else, or an error, stops the search with a message that
# says what came back and at which candidate.
checked_constraint <- function(constraint, comp) {
  calls <- 0
  function(p, ...) {
    calls <<- calls + 1
    cand <- p
    kolv_fraction(cand) <- stats::setNames(as.vector(kolv_fraction(p), "double") + 0, comp)
    at <- function() sprintf("candidate %d, f = (%s)", calls,
                             paste(format(kolv_fraction(cand), digits = 4), collapse = ", "))
    v <- tryCatch(withCallingHandlers(constraint(cand, ...), warning = function(w) {
      # said as the constraint's (optimal_f() counts them)
      warn_kolv(sprintf("`constraint` warned: %s", conditionMessage(w)))
      invokeRestart("muffleWarning")
    }), error = function(e)
      stop_kolv(sprintf("`constraint` failed at %s: %s", at(), conditionMessage(e))))
    if (!is.numeric(v) || length(v) != 1 || !is.finite(v))
      stop_kolv(sprintf("`constraint` must return one finite number, but it returned %s at %s",
                        brief_value(v), at()))
    as.double(v)
  }
}

# What a value is, in a few words.
brief_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.atomic(v) && length(v) == 0) return(sprintf("an empty %s vector", typeof(v)))
  if (is.atomic(v) && length(v) == 1)
    return(if (is.character(v)) sprintf("\"%s\"", substr(v, 1, 40)) else format(v))
  if (is.atomic(v))
    return(sprintf("a %s vector of length %d (%s, ...)", typeof(v), length(v),
                   paste(format(utils::head(v, 2)), collapse = ", ")))
  if (is.list(v)) return(sprintf("a list of length %d", length(v)))
  describe(v)
}

# The settings each search takes, each with the check of its value (a
# function of the value and of its name as the message shows it, returning
# the value to hand on). Values outside these ranges crash a search, make it
# stop at its start or change what it optimises.
control_checks <- function(method, nc, control) {
  count <- function(lo, hi = 1e7) function(v, arg) check_count(v, arg, lo, hi)
  within <- function(...) function(v, arg) check_between(v, arg, ...)
  flag <- function(v, arg) check_flag(v, arg)
  # A value to reach: every acceptable candidate's objective (minus its
  # geometric mean HPR) is below -1, so a limit at or above -1 would stop
  # the search at the first of them.
  goal <- function(v, arg) check_between(v, arg, -Inf, -1, hi_open = TRUE, minus_inf = TRUE,
                                         why = paste0(" (the search minimises minus the geometric mean ",
                                                      "HPR, below -1 at every acceptable candidate)"))
  trace <- function(v, arg) {
    if (is.logical(v)) return(check_flag(v, arg))
    check_count(v, arg, 0)
  }
  if (method == "optim" && nc == 1) return(list())   # a grid and Brent's method
  switch(method,
         newton = list(maxit = count(1), reltol = within(0, 1, hi_open = TRUE)),
         DEoptim = list(
           VTR = goal, strategy = count(1, 6), bs = flag,
           NP = count(4, floor(min(1e5, 1e7 / nc))),
           itermax = count(1), CR = within(0, 1), F = within(0, 2), trace = trace,
           initialpop = function(v, arg) check_population(v, arg, control$NP, nc),
           storepopfrom = count(1), storepopfreq = count(1),
           p = within(0, 1, lo_open = TRUE), c = within(0, 1),
           reltol = within(0, 1, hi_open = TRUE), steptol = count(1),
           parallelType = function(v, arg) {
             if (!identical(v, "none"))
               stop_arg(arg, "must be \"none\": the search evaluates its candidates in this ",
                        "R process, through the portfolio's own copy")
             v
           }),
         optim = list(
           trace = trace, parscale = function(v, arg) {
             v <- check_reals(v, arg, nc, "scales, one per component")
             if (any(v <= 0))
               stop_arg(arg, sprintf("must be positive, but entry %d is %s", which(v <= 0)[1],
                                     format(v[v <= 0][1])))
             v
           },
           maxit = count(1), abstol = goal, reltol = within(0, 1, hi_open = TRUE),
           alpha = within(0, Inf, lo_open = TRUE), beta = within(0, 1, TRUE, TRUE),
           gamma = within(1, Inf, lo_open = TRUE), REPORT = count(1)))
}

# Settings a search does not take, with what it takes instead.
refuse_setting <- function(name, method, allowed, nc) {
  what <- switch(method, newton = "the concave solver (method \"newton\", which \"auto\" uses here)",
                 DEoptim = "DEoptim", optim = "optim")
  why <- if (method == "optim" && nc == 1)
    "with one component the search is a grid and Brent's method, which take no settings"
  else if (method == "optim" && name == "fnscale")
    "it would change what is optimised (the search minimises minus the geometric mean HPR)"
  else if (method == "optim" && name %in% c("ndeps", "type", "lmm", "factr", "pgtol", "temp",
                                            "tmax"))
    "it belongs to another of optim's methods, and the search runs Nelder-Mead"
  else if (method == "optim" && name == "warn.1d.NelderMead")
    "the search never runs Nelder-Mead on one component (it uses a grid and Brent's method)"
  else if (method == "DEoptim" && name %in% c("cluster", "packages", "parVar", "foreachArgs",
                                              "parallelArgs"))
    "the search evaluates its candidates in this R process"
  takes <- if (length(allowed)) paste0("it takes ", paste0("`", allowed, "`", collapse = ", "))
  stop_kolv(if (is.null(why))
              sprintf("`control$%s` is not a setting of %s, which takes %s", name, what,
                      paste0("`", allowed, "`", collapse = ", "))
            else sprintf("`control$%s` cannot be given to %s: %s%s", name, what, why,
                         if (is.null(takes)) "" else paste0("; ", takes)))
}

# DEoptim's first population: NP rows (10 per component by default), one
# column per component, every entry finite.
check_population <- function(ip, arg, NP, nc) {
  rows <- if (is.null(NP)) 10 * nc else NP
  if (!is.matrix(ip) || !is.numeric(ip) || ncol(ip) != nc || nrow(ip) != rows ||
      any(!is.finite(ip)))
    stop_arg(arg, sprintf(
      "must be a finite numeric matrix of %d rows (NP) and %d columns (components)",
      rows, nc))
  ip
}

bounds <- function(b, arg, nc) {
  b <- check_reals(b, arg)
  if (length(b) != 1 && length(b) != nc)
    stop_arg(arg, sprintf("must have 1 or %d entries (one per component), not %d",
                          nc, length(b)))
  rep_len(b, nc)
}

# A constraint must be able to take the candidate portfolio as its first
# argument.
check_constraint <- function(constraint) {
  if (!is.function(constraint))
    stop_arg("constraint", "must be a function, not ", describe(constraint))
  if (length(formals(args(constraint))) == 0)
    stop_arg("constraint", "must take the candidate portfolio as its first argument, ",
             "but it takes no arguments")
  invisible(constraint)
}

# `control` for the search `method` ("newton", "DEoptim" or "optim"),
# checked entry by entry: every name must be a setting of that search, and
# every value within the range where the search does what it says (see
# control_checks()).
check_control <- function(control, method, nc) {
  if (!is.list(control) || is.object(control))
    stop_arg("control", "must be a list, not ", describe(control))
  if (length(control) == 0) return(list())
  nm <- names(control)
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    stop_arg("control", "must be a list of named settings")
  if (anyDuplicated(nm))
    stop_arg("control", sprintf("names the setting `%s` twice", nm[anyDuplicated(nm)]))
  checks <- control_checks(method, nc, control)
  for (k in nm[order(nm != "NP")]) {   # NP first: the first population's rows are NP
    arg <- paste0("control$", k)
    if (is.null(checks[[k]])) refuse_setting(k, method, names(checks), nc)
    if (!is.null(control[[k]])) control[[k]] <- checks[[k]](control[[k]], arg)
  }
  control
}
