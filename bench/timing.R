# The timing helper of the bench scripts that run on their own (sourced by
# sampler.R, joint_table.R and one_row.R).

# Best wall time of `runs` calls of f (seconds), and the last value.
time_best <- function(f, runs = 5L) {
  best <- Inf
  value <- NULL
  for (i in seq_len(runs)) {
    t0 <- proc.time()[["elapsed"]]
    value <- f()
    best <- min(best, proc.time()[["elapsed"]] - t0)
  }
  list(seconds = best, value = value)
}
