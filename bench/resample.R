# Benchmark of resample() and walk_forward() on weekly returns of the four
# indices of EuStockMarkets (371 weeks): 1,000 refits of the 371 x 4 table,
# and 267 refits of windows of 104 x 4 (a refit every week), each against a
# plain-R loop of L-BFGS-B solves with the analytic gradient over the same
# row weights, timed in turns in the same process, sequentially.
#
#   Rscript bench/resample.R LIB
#
# Targets: resample() at least 5 times as fast as the loop and within
# 0.3 s; walk_forward() at least 5 times as fast as its loop. Exits non-zero
# when the fractions differ from the loop's by more than 1e-5; a missed
# speed target is only reported.
args <- commandArgs(trailingOnly = TRUE)
lib_dir <- if (length(args)) args[1] else NULL
suppressPackageStartupMessages(library(Kolv, lib.loc = lib_dir))
future::plan(future::sequential)

p <- EuStockMarkets[seq(1, nrow(EuStockMarkets), by = 5), ]
r <- p[-1, ] / p[-nrow(p), ] - 1
N <- nrow(r)

# The growth optimum of the rows `out` with weights `wt` (worst losses the
# columns' minima), between 0 and 1.
solve_plain <- function(out, wt) {
  wr <- apply(out, 2, min)
  z <- sweep(out, 2, -wr, `/`)
  q <- wt / sum(wt)
  fn <- function(f) {
    h <- 1 + drop(z %*% f)
    if (any(h <= 0)) return(1e10)
    -sum(q * log(h))
  }
  gr <- function(f) -drop(crossprod(z, q / (1 + drop(z %*% f))))
  f <- stats::optim(rep(0, ncol(z)), fn, gr, method = "L-BFGS-B", lower = 0, upper = 1,
                    control = list(factr = 1, pgtol = 0, maxit = 10000))$par
  f / abs(wr)
}

# Best wall time of `runs` calls of f, each after a garbage collection.
best_of <- function(f, runs = 3) {
  best <- Inf
  for (i in seq_len(runs)) {
    invisible(gc(verbose = FALSE))
    t0 <- proc.time()[[3]]
    v <- f()
    best <- min(best, proc.time()[[3]] - t0)
  }
  list(seconds = best, value = v)
}

failed <- FALSE
cat(sprintf("%-40s %10s %10s %7s %10s %s\n", "refits", "Kolv", "plain R", "ratio",
            "max diff", "target"))

# resample(): 1,000 refits of 371 x 4.
fit <- optimal_f(kolv(r))
w <- abs(apply(r, 2, min))
set.seed(1)
counts <- Kolv:::resample_weights(fit$portfolio, 1000)
plain <- best_of(function() t(apply(counts, 2, function(cnt)
  solve_plain(r[cnt > 0, , drop = FALSE], cnt[cnt > 0]) * w)), runs = 2)
kolv_t <- best_of(function() {
  set.seed(1)
  resample(fit, n = 1000)
})
diff <- max(abs(kolv_t$value$fractions - plain$value))
ratio <- plain$seconds / kolv_t$seconds
if (!(diff <= 1e-5)) failed <- TRUE
cat(sprintf("%-40s %8.3f s %8.3f s %7.2f %10.2g %s\n", "resample(): 1000 x (371 x 4)",
            kolv_t$seconds, plain$seconds, ratio, diff,
            if (ratio >= 5 && kolv_t$seconds <= 0.3) "met (ratio >= 5, <= 0.3 s)"
            else "MISSED (ratio >= 5, <= 0.3 s)"))

# The refits alone: the compiled refits of the same resamples, without the
# draws, the shrink scale and the R layer around them.
pr <- Kolv:::refit_problem(fit)
alone <- best_of(function() Kolv:::compiled_refits(pr, counts, 1))
ratio <- plain$seconds / alone$seconds
cat(sprintf("%-40s %8.3f s %8.3f s %7.2f %10s %s\n", "  of which the refits (kolv_refits)",
            alone$seconds, plain$seconds, ratio, "",
            "(resample() also draws the rows and finds the shrink scale)"))

# walk_forward(): 267 refits of 104 x 4.
times <- seq(104, N - 1)
plain <- best_of(function() t(vapply(times, function(t)
  solve_plain(r[(t - 103):t, , drop = FALSE], rep(1, 104)), numeric(4))), runs = 2)
kolv_t <- best_of(function() walk_forward(r, window = 104))
kf <- as.matrix(kolv_t$value$fits[colnames(r)])
wl <- abs(as.matrix(kolv_t$value$fits[paste0("w_", colnames(r))]))
diff <- max(abs(kf / wl - plain$value))
ratio <- plain$seconds / kolv_t$seconds
if (!(diff <= 1e-5)) failed <- TRUE
cat(sprintf("%-40s %8.3f s %8.3f s %7.2f %10.2g %s\n", "walk_forward(): 267 x (104 x 4)",
            kolv_t$seconds, plain$seconds, ratio, diff,
            if (ratio >= 5) "met (ratio >= 5)" else "MISSED (ratio >= 5)"))
wpr <- Kolv:::walk_problem(kolv(r), 104, 104, list())
wt <- matrix(0, N, length(times))
wt[cbind(rep(times - 104, each = 104) + seq_len(104), rep(seq_along(times), each = 104))] <- 1 / N
wpr$prob <- rep(0, N)
alone <- best_of(function() Kolv:::compiled_refits(wpr, wt, 1))
ratio <- plain$seconds / alone$seconds
cat(sprintf("%-40s %8.3f s %8.3f s %7.2f %10s %s\n", "  of which the fits (kolv_refits)",
            alone$seconds, plain$seconds, ratio, "",
            "(walk_forward() also holds the fits over the rows after them)"))
if (failed) quit(status = 1)
