# The checks of optimal_f()'s search settings and the contract of a user's
# constraint.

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

# The constraint as the engine calls it: each call gets its own copy of the
# candidate portfolio (which it may keep), and must return one finite
# number; anything else, or an error, stops the search with a message that
# says what came back and at which candidate.
checked_constraint <- function(constraint, comp) {
  calls <- 0
  function(p, ...) {
    calls <<- calls + 1
    cand <- p
    cand[[3]] <- stats::setNames(as.vector(p[[3]], "double") + 0, comp)
    at <- function() sprintf("candidate %d, f = (%s)", calls,
                             paste(format(cand[[3]], digits = 4), collapse = ", "))
    v <- tryCatch(constraint(cand, ...), error = function(e)
      stop(sprintf("`constraint` failed at %s: %s", at(), conditionMessage(e)),
           call. = FALSE))
    if (!is.numeric(v) || length(v) != 1 || !is.finite(v))
      stop(sprintf("`constraint` must return one finite number, but it returned %s at %s",
                   brief_value(v), at()), call. = FALSE)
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

# The settings each search takes.
control_settings <- function(method) {
  switch(method,
         newton = c("maxit", "reltol"),
         DEoptim = setdiff(names(formals(DEoptim::DEoptim.control)), ""),
         optim = c("trace", "fnscale", "parscale", "ndeps", "maxit", "abstol",
                   "reltol", "alpha", "beta", "gamma", "REPORT",
                   "warn.1d.NelderMead", "type", "lmm", "factr", "pgtol",
                   "temp", "tmax"))
}

# `control` for the search `method` ("newton", "DEoptim" or "optim"),
# checked entry by entry.
check_control <- function(control, method, nc) {
  if (!is.list(control) || is.object(control))
    stop_arg("control", "must be a list, not ", describe(control))
  if (length(control) == 0) return(list())
  nm <- names(control)
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    stop_arg("control", "must be a list of named settings")
  if (anyDuplicated(nm))
    stop_arg("control", sprintf("names the setting `%s` twice", nm[anyDuplicated(nm)]))
  allowed <- control_settings(method)
  bad <- setdiff(nm, allowed)
  if (length(bad)) {
    what <- switch(method, newton = "the concave solver (method \"newton\", which \"auto\" uses here)",
                   DEoptim = "DEoptim", optim = "optim")
    stop(sprintf("`control$%s` is not a setting of %s, which takes %s", bad[1], what,
                 paste0("`", allowed, "`", collapse = ", ")), call. = FALSE)
  }
  if (!is.null(control$maxit))
    control$maxit <- check_count(control$maxit, "control$maxit", 1, 1e7)
  if (!is.null(control$reltol)) {
    control$reltol <- check_number(control$reltol, "control$reltol")
    if (control$reltol < 0 || (method == "newton" && control$reltol >= 1))
      stop_arg("control$reltol", sprintf("must be %s, not %s",
                                         if (method == "newton") "in [0, 1)" else "at least 0",
                                         format(control$reltol)))
  }
  if (!is.null(control$abstol)) control$abstol <- check_number(control$abstol, "control$abstol")
  if (method == "DEoptim") {
    if (!is.null(control$itermax))
      control$itermax <- check_count(control$itermax, "control$itermax", 1, 1e7)
    # DEoptim keeps several populations of NP x components numbers.
    np_max <- floor(min(1e5, 1e7 / nc))
    if (!is.null(control$NP))
      control$NP <- check_count(control$NP, "control$NP", 4, np_max)
    if (!is.null(control$initialpop)) {
      ip <- control$initialpop
      rows <- if (is.null(control$NP)) 10 * nc else control$NP
      if (!is.matrix(ip) || !is.numeric(ip) || ncol(ip) != nc || nrow(ip) != rows ||
          any(!is.finite(ip)))
        stop_arg("control$initialpop", sprintf(
          "must be a finite numeric matrix of %d rows (NP) and %d columns (components)",
          rows, nc))
    }
  }
  control
}
