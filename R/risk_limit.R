# The risk limit of optimal_f(): a function of the candidate fractions that
# says whether the drawdown probability stays within the limit.
risk_limit <- function(max_drawdown, obj) {
  if (is.null(max_drawdown)) return(NULL)
  stop_arg("max_drawdown", "is not available yet")
}
