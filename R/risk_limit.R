# The risk limit of optimal_f(): a function of the candidate fractions that
# says whether the probability of the drawdown stays within the limit. The
# seed words are drawn once, so every candidate is judged on the same
# sampled rows (common random numbers): the estimate is then a steady
# function of the fractions.
risk_limit <- function(max_drawdown, obj) {
  if (is.null(max_drawdown)) return(NULL)
  keys <- names(max_drawdown)
  if (!is.numeric(max_drawdown) || is.null(keys) ||
      !all(c("loss", "horizon", "prob") %in% keys) ||
      !all(keys %in% c("loss", "horizon", "prob", "n")) || anyDuplicated(keys))
    stop_arg("max_drawdown", "must be a named vector c(loss = , horizon = , prob = ), ",
             "with an optional n = , not ", describe(max_drawdown))
  loss <- max_drawdown[["loss"]]
  if (!is.finite(loss) || loss <= 0 || loss > 1)
    stop_arg("max_drawdown", sprintf("must have a loss in (0, 1], not %s", format(loss)))
  horizon <- check_count(max_drawdown[["horizon"]], "max_drawdown[\"horizon\"]")
  prob <- max_drawdown[["prob"]]
  if (!is.finite(prob) || prob < 0 || prob > 1)
    stop_arg("max_drawdown", sprintf("must have a prob in [0, 1], not %s", format(prob)))
  n <- if ("n" %in% keys) check_count(max_drawdown[["n"]], "max_drawdown[\"n\"]") else 2e4
  seed <- seed_words()
  function(f) {
    counts <- sample_counts(with_fractions(obj, f), horizon, n, loss, seed)
    counts$fail_peak[horizon] / n <= prob
  }
}
