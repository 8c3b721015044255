# The main job on the built-in example: per-row HPRs, their geometric mean,
# and the fractions an R optimiser finds by minimising the objective.
lib <- Sys.getenv("KOLV_LIB")
library(Kolv, lib.loc = if (nzchar(lib)) lib else NULL)

example <- structure(
  list(outcomes  = matrix(c(-2, 1, 3,
                            -1, 2, -1), nrow = 3),
       prob      = c(0.2, 0.5, 0.3),
       fraction  = c(0.5, 0.25),
       worstLoss = c(-2, -1),
       adjust    = c(0, 0, 0)),
  class = "kolv")

cat("Outcome rows (one column per component):\n")
print(example$outcomes)
cat("\nProbabilities:", format(example$prob), "\n")
cat("Fractions:    ", format(example$fraction), "\n\n")

cat("HPR of each row:\n")
print(.Call("hpr", example, TRUE, NULL))
cat("\nGeometric mean HPR:", format(.Call("ghpr", example), digits = 17), "\n\n")

objective <- function(f) .Call("objFun_optimalf", f, example, NULL, NULL,
                               NULL, NULL, environment())
best <- optim(c(0.1, 0.1), objective, method = "Nelder-Mead",
              control = list(reltol = 1e-12))
cat("Optimal fractions found by optim():", format(best$par, digits = 6), "\n")
cat("Geometric mean HPR at the optimum: ", format(-best$value, digits = 10), "\n")
