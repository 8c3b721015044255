# The contract of a user's constraint as the engine calls it, and the
# settings each of optimal_f()'s searches takes (checked in checks.R).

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
