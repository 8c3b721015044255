# The risk limit of optimal_f(): the fractions of highest growth whose
# probability of a drawdown of `loss` within `horizon` periods is at most
# `prob`.
#
# The search judges every candidate on the same sampled rows (common random
# numbers: one seed for all), so that the estimate is a steady function of
# the fractions. It first scales the growth optimum towards zero (towards
# the nearest point of the box to zero) and finds by bisection the largest
# scale whose fractions keep the limit; from there a local search improves
# the growth within the limit, so the result never grows less than that
# scaled optimum. Components the scaled optimum holds at a bound stay there
# unless freeing them raises the growth by more than the sampling noise of
# the limit. The fit's risk is then measured again on a fresh sample
# of at least 10^5 paths; when that estimate exceeds `prob` by more than two
# of its standard errors, the search tightens its limit by the excess and
# runs again (up to three times, then scales the fractions down on the
# fresh sample).

# Horizons above this many steps are refused: the sampler keeps 64 bytes a
# step for every candidate.
risk_horizon_max <- 2^20

# The checked limit: list(loss, horizon, prob, n, from, block), or NULL.
# A block = "auto" makes c(...) a character vector, or the limit may be a
# list: the other entries are then read as numbers.
risk_spec <- function(max_drawdown, from) {
  if (is.null(max_drawdown)) return(NULL)
  keys <- names(max_drawdown)
  block <- NULL
  if (!is.null(keys) && sum(keys == "block") == 1) {
    block <- max_drawdown[["block"]]
    max_drawdown <- max_drawdown[keys != "block"]
    if (is.list(max_drawdown) &&
        all(vapply(max_drawdown, function(e) is.numeric(e) && length(e) == 1, NA)))
      max_drawdown <- unlist(max_drawdown)
    if (is.character(max_drawdown)) {
      v <- suppressWarnings(as.numeric(max_drawdown))
      if (!anyNA(v)) max_drawdown <- stats::setNames(v, names(max_drawdown))
      if (is.character(block) && !identical(block, "auto") &&
          !is.na(suppressWarnings(as.numeric(block))))
        block <- as.numeric(block)
    }
    block <- check_block(block, "max_drawdown[\"block\"]")
    keys <- names(max_drawdown)
  }
  if (!is.numeric(max_drawdown) || is.null(keys) ||
      !all(c("loss", "horizon", "prob") %in% keys) ||
      !all(keys %in% c("loss", "horizon", "prob", "n")) || anyDuplicated(keys))
    stop_arg("max_drawdown", "must be a named vector c(loss = , horizon = , prob = ), ",
             "with optional n = and block = , not ", describe(max_drawdown))
  loss <- max_drawdown[["loss"]]
  if (!is.finite(loss) || loss <= 0 || loss > 1)
    stop_arg("max_drawdown", sprintf("must have a loss in (0, 1], not %s", format(loss)))
  horizon <- check_count(max_drawdown[["horizon"]], "max_drawdown[\"horizon\"]")
  if (horizon > risk_horizon_max)
    stop_arg("max_drawdown[\"horizon\"]", sprintf(paste0(
      "is %s steps, more than the risk limit takes (%s): every candidate's risk is ",
      "sampled over the whole horizon, at 64 bytes a step; measure the risk of a fit ",
      "over longer horizons with prob_drawdown()"),
      format(horizon, big.mark = ",", scientific = FALSE),
      limit_text(risk_horizon_max)))
  prob <- max_drawdown[["prob"]]
  if (!is.finite(prob) || prob < 0 || prob > 1)
    stop_arg("max_drawdown", sprintf("must have a prob in [0, 1], not %s", format(prob)))
  n <- if ("n" %in% keys) check_count(max_drawdown[["n"]], "max_drawdown[\"n\"]", 1, 1e7)
       else 2e4
  list(loss = loss, horizon = horizon, prob = prob, n = n, from = from, block = block)
}

# From the growth optimum `res` (a search result with `par`), the
# risk-limited optimum as a search result with `risk`; NULL when no
# fractions with growth keep the limit.
risk_limited_search <- function(res, risk, objective, obj, lower, upper, nc) {
  H <- risk$horizon
  fstar <- res$par
  # "auto": from the growth optimum's HPR series.
  block <- resolve_block(risk$block, obj, fstar)
  # One order of the rows for every candidate where it serves, so that
  # the candidates share their paths.
  q <- drawdown_question(obj, risk$loss, H, risk$from, block, fstar)
  tally <- short_tally()
  on.exit(if (tally$calls > 0) warn_short(tally$short, tally$calls), add = TRUE)
  risk_at <- function(f, n, seed) drawdown_at(q, f, n, seed, tally)
  zero <- pmin(pmax(0, lower), upper)
  along <- function(s) zero + s * (fstar - zero)
  budget <- 40 * nc
  tol <- 1e-9 * pmax(1, upper - lower)
  rounds <- 3
  steps <- rounds * (31 + 2 * budget) + 1
  announce_sampling(obj, risk$n, H, steps - 1, thread_share(), what = sprintf(
    "the risk limit's search over %s sampled paths of %s steps", count_text(risk$n),
    count_text(H)))
  p <- progress_steps(steps)
  done <- 0
  tick <- function() {
    done <<- done + 1
    p()
  }
  se_in <- sqrt(max(risk$prob * (1 - risk$prob), 1 / risk$n) / risk$n)
  target <- risk$prob - se_in
  fresh_n <- max(1e5, risk$n)
  seed <- seed_words()
  out <- NULL
  for (round in seq_len(rounds)) {
    ok <- function(f) {
      tick()
      is.finite(objective(f)) && risk_at(f, risk$n, seed) <= target
    }
    pen <- function(f) {
      if (any(f < lower | f > upper)) return(Inf)
      v <- objective(f)
      if (!is.finite(v)) return(Inf)
      tick()
      if (risk_at(f, risk$n, seed) > target) Inf else v
    }
    # The growth the scaled optimum gives up between its scale `s` and the
    # largest scale whose risk is one standard error of the sample below the
    # search's limit: growth differences smaller than this are noise.
    noise_of <- function(s) {
      lo <- 0
      hi <- s
      for (k in 1:20) {
        mid <- (lo + hi) / 2
        if (is.finite(objective(along(mid))) &&
            risk_at(along(mid), risk$n, seed) <= target - se_in) lo <- mid else hi <- mid
      }
      abs(objective(along(lo)) - objective(along(s)))
    }
    # The scaled optimum.
    if (ok(fstar)) {
      s <- 1
    } else {
      lo <- 0
      hi <- 1
      for (k in 1:30) {
        mid <- (lo + hi) / 2
        if (ok(along(mid))) lo <- mid else hi <- mid
        if (hi - lo < 1e-6) break
      }
      s <- lo
    }
    if (s == 0) return(NULL)
    scaled <- along(s)
    f <- scaled
    polish <- NULL
    if (s < 1 && nc > 1) {
      # Better growth within the limit, from the scaled optimum. Components
      # the scaled optimum holds at a bound stay there while the others
      # move; freeing them too must then raise the growth by more than the
      # sampling noise of the limit, or they stay at their bounds.
      held <- scaled <= lower + tol | scaled >= upper - tol
      polish <- within_limit(scaled, !held, pen)
      f <- polish$f
      if (any(held)) {
        free <- within_limit(f, rep(TRUE, nc), pen)
        if (free$value < polish$value - noise_of(s)) {
          f <- free$f
          polish$converged <- free$converged
        }
      }
    }
    fresh_seed <- seed_words()
    prob <- risk_at(f, fresh_n, fresh_seed)
    se <- sqrt(prob * (1 - prob) / fresh_n)
    out <- list(f = f, s = s, scaled = scaled, prob = prob, se = se,
                in_sample = risk_at(f, risk$n, seed), target = target, round = round,
                polish = polish, shrunk = FALSE)
    if (prob <= risk$prob + 2 * se) break
    target <- target - (prob - risk$prob) - se_in
    if (target < 0) break
  }
  if (out$prob > risk$prob + 2 * out$se) {
    # Still above: scale the fractions down until the fresh sample agrees,
    # then measure once more on another.
    f <- out$f
    lo <- 0
    hi <- 1
    for (k in 1:30) {
      mid <- (lo + hi) / 2
      if (risk_at(zero + mid * (f - zero), fresh_n, fresh_seed) <= risk$prob) lo <- mid
      else hi <- mid
    }
    if (lo == 0) return(NULL)
    out$f <- zero + lo * (f - zero)
    out$shrunk <- TRUE
    fresh_seed <- seed_words()
    out$prob <- risk_at(out$f, fresh_n, fresh_seed)
    out$se <- sqrt(out$prob * (1 - out$prob) / fresh_n)
    out$in_sample <- risk_at(out$f, risk$n, seed)
  }
  p(amount = max(0, steps - done))
  res$par <- out$f
  res$method <- paste(res$method, "with a risk limit")
  res$convergence <- risk_convergence(out, budget)
  res$details$scaled <- list(scale = out$s, f = out$scaled,
                             optimum = fstar)
  res$risk <- list(probability = out$prob, std_error = out$se, n = fresh_n,
                   loss = risk$loss, horizon = H, from = risk$from, limit = risk$prob,
                   in_sample = out$in_sample, paths = risk$n, search_limit = out$target,
                   block = block)
  res
}

# A local search within the limit from `start`, moving the components
# `move` (the others stay where they are): list(f, value, converged).
# Never worse than the start.
within_limit <- function(start, move, pen) {
  fn <- function(g) {
    f <- start
    f[move] <- g
    pen(f)
  }
  start_value <- fn(start[move])
  # One component alone moves along the line the bisection searched.
  if (sum(move) < 2) return(list(f = start, value = start_value, converged = TRUE))
  opt <- stats::optim(start[move], fn, method = "Nelder-Mead",
                      control = list(maxit = 40 * sum(move), reltol = 1e-10))
  if (!(opt$value < start_value)) return(list(f = start, value = start_value, converged = TRUE))
  f <- start
  f[move] <- opt$par
  list(f = f, value = opt$value, converged = opt$convergence == 0)
}

# The risk-limited search's own account of how it ended, as the fit's
# `convergence`: list(code, message).
risk_convergence <- function(out, budget) {
  steps <- c(
    if (out$s == 1) "the growth optimum keeps the limit"
    else sprintf("the scale of the growth optimum that keeps the limit found by bisection (%s)",
                 format(out$s, digits = 4)),
    if (!is.null(out$polish))
      if (out$polish$converged) "then a local search within the limit converged"
      else paste("then a local search within the limit raised the growth until its budget",
                 "of evaluations ran out"),
    if (out$round > 1) sprintf("the limit tightened %d time%s after fresh samples", out$round - 1,
                               if (out$round == 2) "" else "s"),
    if (out$shrunk) "the fractions scaled down until a fresh sample kept the limit")
  list(code = 0L, message = paste(steps, collapse = "; "))
}
