# The shrunk optimum: the scale s in (0, 1] whose multiples of the refits'
# optima grow most, on average, on the rows each refit never saw.

# From the refits' fractions f (resamples x components, on the portfolio's
# scale, NA rows for failed refits) and the row weights `counts` (rows x
# resamples): the scale and how it was found. Each refit's unseen rows
# (weight 0, probability above 0) give d = HPR - 1 at its fractions, in
# the engine's order of operations; the criterion is
#   L(s) = mean over refits of sum_i q_i log(1 + s d_i),
# q the unseen rows' probabilities normalised within the refit. L is
# concave; it is -Inf from the smallest scale at which an unseen row's HPR
# reaches 0 (the ruin scale) on. The search runs in compiled code
# (kolv_shrink_scale).
shrink_scale <- function(pr, f, counts, block) {
  r <- .Call(C_kolv_shrink_scale, pr$outcomes, pr$prob, pr$worst, f, counts)
  base <- list(scale = r[1], found = "", resamples = as.integer(r[5]), block = block,
               mean_log_growth = r[2], full_log_growth = r[3], ruin_scale = r[4],
               ruined_full = as.integer(r[6]))
  ruin <- r[4]
  base$found <- switch(
    r[7] + 1,
    "no refit left a row out, so nothing was measured out of bag",
    paste0("out of bag, the mean log growth falls from a scale of 0 on: ",
           "no positive scale of the refits' optima grows"),
    "the full optimum grows most out of bag (the mean log growth still rises at 1)",
    sprintf("the scale with the highest mean out-of-bag log growth%s",
            if (ruin <= 1) sprintf(" (from %s on, a refit is ruined out of bag)",
                                   format(ruin, digits = 4)) else ""))
  base
}

# One line on a shrink result.
shrink_line <- function(sh, digits = 4) {
  if (is.na(sh$scale))
    return(sprintf("Shrink: none (%s)", sh$found))
  sprintf(paste0("Shrink: %s times the optimum, %s, over %d resamples%s; mean out-of-bag ",
                 "log growth %s there, %s at the full optimum (ruined out of bag in %d)"),
          format(sh$scale, digits = digits), sh$found, sh$resamples,
          if (is.null(sh$block)) "" else sprintf(" in blocks of mean length %s",
                                                 format(sh$block)),
          format(sh$mean_log_growth, digits = digits),
          format(sh$full_log_growth, digits = digits), sh$ruined_full)
}

# optimal_f(shrink = TRUE): the fit with its fractions multiplied by the
# shrink scale of n refits.
shrunk_fit <- function(fit, n, block) {
  rs <- resample_fit(fit, n, block)
  sh <- rs$shrink
  if (is.null(sh) || is.na(sh$scale))
    stop("`shrink`: ", if (is.null(sh)) "the leverage multiplier makes the growth depend on more than the scale"
         else sh$found, "; there are no shrunk fractions to give", call. = FALSE)
  full <- fit$f
  s <- sh$scale
  if (s == 0)
    warning("optimal_f(): no positive multiple of the refits' optima grows on the rows they ",
            "never saw (the mean log growth out of bag falls from a scale of 0 on), so the ",
            "shrunk fractions are 0", call. = FALSE)
  f <- s * unname(full)
  x <- fit$portfolio
  fitted <- engine_copy(x, f)
  names(f) <- names(full)
  fit$f <- f
  fit$ghpr <- .Call(C_ghpr, fitted)
  fit$portfolio <- fitted
  if (s < 1) fit$at_bound[fit$at_bound == "upper"] <- ""
  if (s == 0) fit$at_bound[fit$at_bound == ""] <- "lower"
  if (!is.null(fit$margin))
    fit$margin$used <- margin_used(f, fit$margin$per_unit / fit$margin$max_margin,
                                   kolv_worst_loss(x)) * fit$margin$max_margin
  fit$shrink <- c(sh, list(n = n, full = list(f = full, ghpr = rs$fit$ghpr), resample = rs))
  fit
}
