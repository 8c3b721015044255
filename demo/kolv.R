# Kolv's main job on its built-in example: a portfolio from 40 past periods
# of three strategies, the fractions that maximise its geometric mean HPR,
# and the fit.
library(Kolv)

x <- kolv(strategies)
x

set.seed(1)
fit <- optimal_f(x)
fit

# The portfolio at the optimal fractions, and its growth per period.
fit$portfolio
