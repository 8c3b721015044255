# Benchmark of the risk grid and of the equity quantiles against one
# prob_drawdown() of the same size, timed in turns in this run (the best of
# several runs each), as ratios:
#  - risk_table() with 3 losses and 3 horizons (4, 12, 52) against one
#    prob_drawdown() with one loss and the longest horizon, both sampled
#    with the same n; target: at most 1.5 times;
#  - equity_quantiles() of 10^6 paths x 52 steps (five probabilities)
#    against one prob_drawdown() of 10^6 paths x 52 steps; target: at most
#    2 times; also with the portable kernels (KOLV_SIMD=sse2), reported.
# The targets compare the work on one thread; the same on all the engine's
# threads is reported beside them (the quantiles split the steps among the
# threads, the curves the paths, so their ratio differs there).
#
#   Rscript bench/risk.R LIB
#
# LIB is the library directory the package was installed into. A missed
# target is reported, not an error.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: risk.R LIB")
suppressPackageStartupMessages(library(Kolv, lib.loc = args[1]))
future::plan(future::sequential)

p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
n <- 1e6
runs <- 5L

# The best wall time of each function over `runs` turns, each turn timing
# them one after the other, so that a slow spell of the machine falls on
# every side of a ratio.
time_turns <- function(fs, runs) {
  best <- rep(Inf, length(fs))
  for (r in seq_len(runs))
    for (i in seq_along(fs)) {
      set.seed(r)
      t0 <- proc.time()[["elapsed"]]
      fs[[i]]()
      best[i] <- min(best[i], proc.time()[["elapsed"]] - t0)
    }
  best
}

turns <- function() time_turns(list(
  drawdown = function() prob_drawdown(p, loss = 0.2, horizon = 52, method = "sample", n = n),
  grid = function() risk_table(p, loss = c(0.1, 0.2, 0.3), horizon = c(4, 12, 52),
                               method = "sample", n = n),
  equity = function() equity_quantiles(p, horizon = 52, n = n),
  portable = function() {
    old <- Sys.getenv("KOLV_SIMD", NA)
    Sys.setenv(KOLV_SIMD = "sse2")
    on.exit(if (is.na(old)) Sys.unsetenv("KOLV_SIMD") else Sys.setenv(KOLV_SIMD = old))
    equity_quantiles(p, horizon = 52, n = n)
  }), runs)
all_threads <- kolv_threads(1)
t <- turns()
kolv_threads(all_threads)
ta <- turns()

verdict <- function(ratio, target) if (ratio <= target) "ok" else "TARGET MISSED"
cat(sprintf("\nRisk grid and equity quantiles, 40 rows, 10^6 sampled paths (best of %d turns), on 1 thread\n", runs))
cat(sprintf("  prob_drawdown(), 1 loss, horizon 52:                  %6.3f s\n", t[1]))
cat(sprintf("  risk_table(), 3 losses x 3 horizons (4, 12, 52):      %6.3f s   %.2fx   target <= 1.5x   %s\n",
            t[2], t[2] / t[1], verdict(t[2] / t[1], 1.5)))
cat(sprintf("  equity_quantiles(), 52 steps x 5 probabilities:       %6.3f s   %.2fx   target <= 2x     %s\n",
            t[3], t[3] / t[1], verdict(t[3] / t[1], 2)))
cat(sprintf("  the same with the portable kernels (KOLV_SIMD=sse2):  %6.3f s   %.2fx   (reported)\n",
            t[4], t[4] / t[1]))
cat(sprintf("  on %d threads: prob_drawdown() %.3f s, risk_table() %.2fx, equity_quantiles() %.2fx (reported)\n",
            all_threads, ta[1], ta[2] / ta[1], ta[3] / ta[1]))
cat(sprintf("  (load average at the end: %s)\n",
            tryCatch(paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " "),
                     error = function(e) "unknown")))
