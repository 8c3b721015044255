# The risk limit that a risk-limited fit's plot draws: where, around the
# fit, the drawdown risk of the fit's own question reaches its limit.

# "risk limit: 5% chance of a 20% fall in 12".
risk_limit_text <- function(r)
  sprintf("risk limit: %s%% chance of a %s%% fall in %s", format(100 * r$limit),
          format(100 * r$loss), format(r$horizon))

# The fixed seed words of every risk a plot samples, so that a plot does
# not move the session's random numbers and draws the same limit every time.
plot_seed <- c(123456789, 362436069, 521288629, 88675123)

# The drawdown risk of a risk-limited fit's question at the fractions of
# the fit with the components `js` set to each row of the matrix `values`,
# on `n` paths of the plot's fixed seed words (in the fit's blocks, when it
# has them), every drawn row with its own outcome (in one order of the rows
# where it serves, so that the points share their paths); one warning when
# the rows' returns could not all be kept.
fit_risk <- function(x, js, values, n) {
  r <- x$risk
  q <- drawdown_question(x$portfolio, r$loss, r$horizon, r$from, r$block, unname(x$f))
  f0 <- unname(x$f)
  fs <- lapply(seq_len(nrow(values)), function(i) {
    f <- f0
    f[js] <- values[i, ]
    f
  })
  tally <- short_tally()
  risk <- vapply(sampled_drawdown_at(q, fs, n, plot_seed, tally), `[[`, 0, "probability")
  if (tally$calls > 0) warn_short(tally$short, tally$calls)
  risk
}

# Paths per point for a grid of `points` risks: the search's own count,
# fewer on long horizons, so that the grid costs some 2e8 path steps.
risk_paths <- function(x, points)
  max(2000, min(x$risk$paths, floor(2e8 / (points * x$risk$horizon))))

# Where, along the grid `grid` of component j (the others at the fit's
# fractions), the risk crosses the fit's limit: the crossings, interpolated
# between the 41 points where the risk is measured.
risk_limit_1d <- function(x, j, grid) {
  at <- seq(grid[1], grid[length(grid)], length.out = 41)
  risk <- fit_risk(x, j, cbind(at), risk_paths(x, length(at))) - x$risk$limit
  k <- which(utils::head(risk, -1) * risk[-1] < 0 |
               (utils::head(risk, -1) <= 0 & risk[-1] > 0))
  at[k] + (at[k + 1] - at[k]) * risk[k] / (risk[k] - risk[k + 1])
}

# The contour of the fit's risk limit over the ranges r1 and r2 of the
# components js (the others at the fit's fractions), measured on a grid of
# 25 by 25 points; TRUE when it crosses the plot.
risk_limit_2d <- function(x, js, r1, r2) {
  a <- seq(r1[1], r1[2], length.out = 25)
  b <- seq(r2[1], r2[2], length.out = 25)
  # the points in the order of a matrix: a first, along every b
  grid <- cbind(rep(a, length(b)), rep(b, each = length(a)))
  risk <- matrix(fit_risk(x, js, grid, risk_paths(x, nrow(grid))), length(a), length(b))
  lim <- x$risk$limit
  if (!(min(risk) < lim && max(risk) > lim)) return(FALSE)
  graphics::contour(a, b, risk, levels = lim, add = TRUE, drawlabels = FALSE, lty = 3,
                    lwd = 2, col = "purple")
  TRUE
}
