# The fixtures of the resampling tests (resample(), the shrunk optimum,
# walk_forward()): weekly returns, plain-R resamples and a plain-R refit.

# Weekly returns of four stock indices: every fifth daily close.
weekly <- function() {
  p <- EuStockMarkets[seq(1, nrow(EuStockMarkets), by = 5), ]
  p[-1, ] / p[-nrow(p), ] - 1
}

# The rows of each resample as resample() draws them from R's generator,
# one resample after another: N uniforms, step k drawing the first row
# whose cumulative probability exceeds the uniform times the total; then,
# for blocks, N uniforms, one per step: a new block at step k > 1 when the
# uniform is below 1 / block, otherwise the row after the last (the first
# after the last row).
plain_resamples <- function(N, prob, n, block = NULL) {
  cum <- cumsum(prob)
  lapply(seq_len(n), function(j) {
    starts <- findInterval(runif(N) * cum[N], cum) + 1
    if (is.null(block)) return(starts)
    u <- runif(N)
    rows <- integer(N)
    for (k in seq_len(N)) {
      rows[k] <- if (k == 1 || u[k] < 1 / block) starts[k] else rows[k - 1] %% N + 1
    }
    rows
  })
}

# The growth optimum of the table `out` with row weights `wt`, as kolv()
# would make the portfolio (worst losses the columns' minima) and between
# bounds 0 and 1, by L-BFGS-B with the analytic gradient; the fractions on
# the scale of the worst losses `w`.
plain_refit <- function(out, wt, w) {
  wr <- apply(out, 2, min)
  z <- sweep(out, 2, -wr, `/`)
  p <- wt / sum(wt)
  fn <- function(f) {
    h <- 1 + drop(z %*% f)
    if (any(h <= 0)) return(1e10)
    -sum(p * log(h))
  }
  gr <- function(f) -drop(crossprod(z, p / (1 + drop(z %*% f))))
  f <- stats::optim(rep(0, ncol(z)), fn, gr, method = "L-BFGS-B", lower = 0, upper = 1,
                    control = list(factr = 1, pgtol = 0, maxit = 10000))$par
  f / abs(wr) * abs(w)
}
