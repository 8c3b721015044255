# Benchmark of prob_profit(method = "exact") on a table of one outcome row:
# every horizon's answer from one pass over the longest path, beside the
# enumeration of each horizon in turn (the engine's one path of h steps for
# every h, quadratic in the horizon), timed in this run, with both step-HPR
# sources. The results must be identical; the targets are ratios.
#
#   Rscript bench/one_row.R LIB
#
# Exits non-zero only when a result differs.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: one_row.R LIB")
suppressPackageStartupMessages(library(Kolv, lib.loc = args[1]))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "timing.R"))

# The enumeration of each horizon in turn, as the exact answer was formed
# before: hit / total of the engine for every horizon.
per_horizon <- function(x, target, H) {
  x[[5]][3] <- target
  vapply(seq_len(H), function(h) {
    r <- .Call("prob_profit", 1, 1, x, h, 0)
    r[1] / r[2]
  }, 0)
}

differs <- FALSE
missed <- FALSE
cat("\nExact profit on one outcome row: one pass against each horizon in turn (best of 3)\n")
for (src in c("fixed", "per-path")) {
  x <- kolv(matrix(1e-6, 1), fraction = 0.5, worst_loss = -1,
            exponents = if (src == "fixed") c(0, 0) else c(1, 0))
  t <- list()
  for (H in c(10000, 20000)) {
    old <- time_best(function() per_horizon(x, 0.05, H), 1L)
    new <- time_best(function() prob_profit(x, 0.05, H, method = "exact")$probability, 3L)
    same <- identical(old$value, new$value)
    if (!same) differs <- TRUE
    t[[as.character(H)]] <- c(old$seconds, new$seconds)
    cat(sprintf("  %-8s H %6d: each horizon %7.3f s, one pass %7.4f s, ratio %6.0fx, identical %s\n",
                src, H, old$seconds, new$seconds, old$seconds / max(new$seconds, 1e-4), same))
  }
  # Doubling the horizon: about 4 times the work for each horizon in turn,
  # about 2 for one pass.
  long <- time_best(function() prob_profit(x, 0.05, 1e6, method = "exact")$probability, 1L)
  short <- time_best(function() prob_profit(x, 0.05, 5e5, method = "exact")$probability, 1L)
  growth <- long$seconds / max(short$seconds, 1e-4)
  ratio <- t[["20000"]][1] / max(t[["20000"]][2], 1e-4)
  met <- ratio >= 50 && growth <= 3
  if (!met) missed <- TRUE
  cat(sprintf("    target: at H = 2 x 10^4 at least 50x the enumeration of each horizon: %.0fx; from 5e5 to 1e6 steps at most 3x the time: %.2fx   %s\n",
              ratio, growth, if (met) "met" else "TARGET MISSED"))
}
if (missed) cat("\nsome targets were missed (see TARGET MISSED above)\n")
if (differs) {
  cat("one-row results differ from the enumeration of each horizon\n")
  quit(status = 1)
}
