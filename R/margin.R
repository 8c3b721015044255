# The margin rule. A fit with margins per unit of fraction `margin` (on an
# equity of 1) uses sum(f * margin / -worst_loss) of its equity in margin;
# a candidate whose share is above 1 is refused. This is the rule of the
# engine's margin_sum(), which tests every candidate of the global
# searches: the two functions here are the only R code that computes it,
# for optimal_f(), its concave solver, the shrunk fit and the plot of a fit.

# The share of equity the fractions f use in margin, with the engine's
# bits: each term (f * margin) / -worst_loss, added in component order
# from 0.
margin_used <- function(f, margin, worst_loss) {
  s <- 0
  for (k in seq_along(f)) s <- s + (f[[k]] * margin[[k]]) / (-worst_loss[[k]])
  s
}

# The margin one unit of each component's fraction uses, margin /
# -worst_loss (unnamed doubles): the coefficients of the margin limit as a
# linear row, a . f <= 1, for the solver and the plot. (a . f rounds
# otherwise than margin_used(): the solver tests its result with that.)
margin_per_unit <- function(margin, worst_loss)
  as.vector(margin, "double") / -as.vector(worst_loss, "double")
