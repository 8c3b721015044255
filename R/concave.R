# The concave solver behind optimal_f(): the growth optimum without a
# constraint of the user's, a risk limit or the leverage multiplier.
#
# Each row's HPR, 1 + sum_j f_j z_ij with z_ij = x_ij / -w_j, is linear in
# the fractions, so the probability-weighted mean log HPR
#   G(f) = sum_i p_i log(1 + z_i . f)
# is concave where every HPR is positive; the bounds, the margin limit
# (a . f <= 1) and the guard rows below are linear. A projected Newton
# method with an active set finds the one maximum (see
# src/concave_solve.cpp): at each iterate the quadratic model of G is
# maximised over the linear limits, and a backtracking line search along
# that step keeps every HPR positive and G rising. Convergence is claimed
# only where the optimality conditions hold at the result.
#
# Rows of probability 0 take no part in G; but one whose HPR fell to zero
# would zero every later row of the table, so those that come before the
# last row of positive probability must keep a positive HPR: they are
# linear constraints 1 + z_k . f >= `guard_floor`. Rows of tiny probability
# (at most 2^-36 of the total) stay in G and are constraints as well: their
# optimum may lie closer to a zero HPR than a double resolves, and the
# floor keeps them where the engine's HPR is positive (at a cost to the
# growth of about the floor times its pull on the other rows).

# The floor of the guarded rows' HPRs, and the share of the probability at
# or below which a row is guarded although it counts.
guard_floor <- 2^-36
tiny_share <- 2^-36

# The problem in the solver's terms: z (rows of positive probability),
# their probabilities p (summing to 1) and the guard rows.
concave_problem <- function(x) {
  out <- kolv_outcomes(x)
  w <- as.vector(kolv_worst_loss(x), "double")
  p <- as.vector(kolv_prob(x), "double")
  z <- out / rep(-w, each = nrow(out))
  dimnames(z) <- NULL
  pos <- p > 0
  share <- p / sum(p[pos])
  if (all(pos) && all(share > tiny_share))
    return(list(z = z, p = share, guard = z[0, , drop = FALSE], floor = guard_floor))
  last <- max(which(pos))
  guard <- (!pos & seq_along(p) < last) | (pos & share <= tiny_share)
  list(z = z[pos, , drop = FALSE], p = share[pos],
       guard = z[guard, , drop = FALSE], floor = guard_floor)
}

# A start where every HPR that counts is positive, within the bounds and
# the margin limit, or NULL.
concave_start <- function(prob, lower, upper, a, own) {
  good <- function(s)
    (is.null(a) || sum(a * s) <= 1) && all(1 + drop(prob$z %*% s) > 0) &&
      (nrow(prob$guard) == 0 || all(1 + drop(prob$guard %*% s) >= 2 * prob$floor))
  zero <- pmin.int(pmax.int(0, lower), upper)
  if (good(zero)) return(zero)
  width <- upper - lower
  mid <- lower + width / 2
  starts <- c(list(pmin(pmax(own, lower), upper), mid),
              lapply(2^-(1:30), function(t) zero + (mid - zero) * t),
              lapply(2^-(1:30), function(t) lower + width * t))
  for (s in starts) if (good(s)) return(s)
  s <- concave_phase_one(prob, lower, upper, a, zero)
  if (!is.null(s) && good(s)) s else NULL
}

# A start found by the solver itself, when the simple candidates fail: in
# the fractions and a shift t in [0, T], it maximises the sum over the rows
# (and the guard rows, less twice the floor) of log(HPR + t) plus a heavy
# weight on log(1 - c t), from the corner f0 with t = T, where every
# shifted HPR is at least 1. The heavy term drives t to 0 wherever the
# rows allow it, the logs keep every shifted HPR positive, so at t = 0 the
# fractions are a start. The weight grows (three rounds) while t stays
# above 0. NULL when no round reaches t = 0.
concave_phase_one <- function(prob, lower, upper, a, f0) {
  if (!is.null(a) && sum(a * f0) > 1) f0 <- lower
  if (!is.null(a) && sum(a * f0) > 1) return(NULL)
  n <- length(f0)
  rows <- prob$z
  gz <- prob$guard
  if (nrow(gz)) rows <- rbind(rows, gz / (1 - 2 * prob$floor))
  cst <- c(rep(1, nrow(prob$z)), rep(1 - 2 * prob$floor, nrow(gz)))
  h0 <- drop(rows %*% f0) + 1
  T <- max(0, 1 - min(h0)) + 1
  cshift <- (1 - 1e-3) / T
  m <- nrow(rows)
  for (w in 10^c(3, 6, 9)) {
    z <- rbind(cbind(rows, 1 / cst), c(rep(0, n), -cshift))
    p <- c(rep(1, m), w * m)
    p <- p / sum(p)
    r <- .Call(C_kolv_concave_solve, z, p, matrix(0, 0, n + 1), c(lower, 0), c(upper, T),
               if (!is.null(a)) c(as.vector(a, "double"), 0),
               c(f0, T), c(200, 1e-10, 0, 1e-8))
    if (r$f[n + 1] == 0) return(r$f[seq_len(n)])
    f0 <- r$f[seq_len(n)]
    T <- r$f[n + 1]
  }
  NULL
}

# The solver: returns list(f, log_growth, iterations, convergence) with
# convergence = list(code, message), code 0 when the optimality conditions
# hold at f (checked apart from the iterations, in the compiled code's
# kkt_check(), or for a point moved afterwards by concave_kkt()), whatever
# stopped the iterations. The
# iterations run in compiled code (kolv_concave_solve).
concave_solve <- function(prob, lower, upper, a, start, maxit = 100,
                          reltol = 1e-10) {
  floor <- if (is.null(prob$floor)) guard_floor else prob$floor
  r <- .Call(C_kolv_concave_solve, prob$z, prob$p, prob$guard, lower, upper,
             if (!is.null(a)) as.vector(a, "double"), as.vector(start, "double"),
             c(maxit, reltol, floor, max(reltol, 1e-8)))
  stopped <- switch(r$reason + 1,
                    sprintf("the iteration limit (%d) was reached", maxit),
                    "the optimality conditions hold within the tolerance",
                    "the growth no longer rises in floating point",
                    "no ascent direction is left")
  # The optimality conditions, checked afresh at the result.
  why <- switch(r$kkt + 1, "", "an HPR is not positive", "a guarded row's HPR is not positive",
                "a limit's multiplier is negative",
                sprintf("the gradient of component %d is outside the tolerance", r$kkt_component))
  convergence <- if (r$kkt == 0) list(code = 0L, message = stopped)
                 else list(code = 1L, message = sprintf(
                   "the optimality conditions do not hold at the result (%s; %s)",
                   why, stopped))
  list(f = r$f, log_growth = r$log_growth, iterations = r$iterations,
       convergence = convergence)
}

# The optimality (KKT) conditions of the concave problem at f: with the gradient g of G and each component's scale
# (sum_i p_i |z_ij| / h_i), a component strictly inside its bounds has
# g_j = the active linear limits' pull (margin and guard rows, multipliers
# at least 0, from least squares on the free components), one at its upper
# bound a pull at least that, one at its lower bound at most that; all
# within `tol` of its scale. Returns list(ok, why, multipliers).
concave_kkt <- function(prob, f, lower, upper, a, tol) {
  z <- prob$z
  p <- prob$p
  n <- length(f)
  h <- 1 + drop(z %*% f)
  if (!all(h > 0)) return(list(ok = FALSE, why = "an HPR is not positive"))
  az <- abs(z)
  wz <- p / h
  # The gradient, the scale of its terms, and what rounding in h (a few
  # units in the last place of its terms) may move the gradient by.
  sums <- crossprod(cbind(z, az), cbind(wz, wz * (16 * .Machine$double.eps) *
                                          (1 + drop(az %*% abs(f))) / h))
  g <- sums[seq_len(n), 1]
  scale <- sums[n + seq_len(n), 1]
  rounding <- sums[n + seq_len(n), 2]
  floor <- if (is.null(prob$floor)) guard_floor else prob$floor
  # The active general limits as rows c of c . f <= bound.
  C <- matrix(0, 0, n)
  if (!is.null(a) && sum(a * f) >= 1 - 1e-9 * max(1, sum(abs(a * f))))
    C <- rbind(C, a)
  gz <- prob$guard
  if (nrow(gz)) {
    hg <- 1 + drop(gz %*% f)
    if (!all(hg > 0)) return(list(ok = FALSE, why = "a guarded row's HPR is not positive"))
    near <- hg <= floor * (1 + 1e-3) + 16 * .Machine$double.eps * (1 + drop(abs(gz) %*% abs(f)))
    C <- rbind(C, -gz[near, , drop = FALSE])
  }
  free <- f > lower & f < upper
  mu <- numeric(nrow(C))
  if (nrow(C) && any(free)) {
    q <- qr(t(C[, free, drop = FALSE]))
    mu <- qr.coef(q, g[free])
    mu[is.na(mu)] <- 0
  }
  pull <- if (nrow(C)) drop(crossprod(C, mu)) else numeric(n)
  r <- g - pull
  slack <- tol * pmax(scale, 1e-6 * max(scale), 1e-300) + rounding
  bad <- (free & abs(r) > slack) | (!free & f >= upper & lower < upper & r < -slack) |
         (!free & f <= lower & lower < upper & r > slack)
  big <- max(1, abs(g))
  if (any(mu < -tol * big))
    return(list(ok = FALSE, why = "a limit's multiplier is negative", multipliers = mu))
  if (any(bad))
    return(list(ok = FALSE, why = sprintf("the gradient of component %d is %s of its scale",
                                          which(bad)[1], format(r[bad][1] / slack[bad][1] * tol,
                                                                digits = 3)),
                multipliers = mu))
  list(ok = TRUE, why = "", multipliers = mu)
}
