# The concave solver behind optimal_f(): the growth optimum without a
# constraint of the user's, a risk limit or the leverage multiplier.
#
# Each row's HPR, 1 + sum_j f_j z_ij with z_ij = x_ij / -w_j, is linear in
# the fractions, so the probability-weighted mean log HPR
#   G(f) = sum_i p_i log(1 + z_i . f)
# is concave where every HPR is positive; the bounds and the margin limit
# (a . f <= 1) are linear. A projected Newton method with an active set
# finds the one maximum: at each iterate the quadratic model of G (its
# gradient and Hessian) is maximised over the linear constraints by a
# primal active-set method, and a backtracking line search along that step
# keeps every HPR positive and G rising. It stops when the step is at most
# `reltol` of the fractions' scale, when G no longer rises in floating
# point, or at `maxit` iterations.
#
# Rows of probability 0 take no part in G; but one whose HPR fell to zero
# would zero every later row of the table, so those that come before the
# last row of positive probability must keep a positive HPR as well.

# The problem in the solver's terms: z (rows of positive probability),
# their probabilities p (summing to 1) and the guard rows; NULL when a row's
# worst loss or outcome makes the scaled table non-finite.
concave_problem <- function(x) {
  out <- x[[1]]
  w <- as.vector(x[[4]], "double")
  p <- as.vector(x[[2]], "double")
  z <- out / rep(-w, each = nrow(out))
  dimnames(z) <- NULL
  pos <- p > 0
  last <- max(which(pos))
  guard <- !pos & seq_along(p) < last
  list(z = z[pos, , drop = FALSE], p = p[pos] / sum(p[pos]),
       guard = z[guard, , drop = FALSE])
}

# Maximises the quadratic model g.d - d'Qd/2 (Q positive definite) over
# C d <= b, where b >= 0 so that d = 0 is feasible: a primal active-set
# method from d = 0 with an empty working set. A constraint joins the set
# when it blocks a step, and the one with the most negative multiplier
# leaves it when the step within the set is zero. `W` may start with
# constraints that are tight at d = 0 (the last iterate's active set).
model_step <- function(Q, g, C, b, W = integer(0)) {
  n <- length(g)
  d <- numeric(n)
  for (iter in seq_len(20 + 4 * nrow(C))) {
    r <- g - drop(Q %*% d)
    k <- length(W)
    if (k == 0) {
      step <- solve.default(Q, r)
      lam <- numeric(0)
    } else {
      CW <- C[W, , drop = FALSE]
      K <- rbind(cbind(Q, t(CW)), cbind(CW, matrix(0, k, k)))
      sol <- solve.default(K, c(r, numeric(k)))
      step <- sol[seq_len(n)]
      lam <- sol[n + seq_len(k)]
    }
    if (max(abs(step)) <= 1e-15 * max(1, abs(d))) {
      if (k == 0 || min(lam) >= 0) return(list(d = d, W = W))
      W <- W[-which.min(lam)]
      next
    }
    cs <- drop(C %*% step)
    slack <- b - drop(C %*% d)
    cs[W] <- 0
    cand <- which(cs > 0)
    alpha <- 1
    block <- 0L
    if (length(cand)) {
      ratio <- pmax(slack[cand], 0) / cs[cand]
      j <- which.min(ratio)
      if (ratio[j] < 1) {
        alpha <- ratio[j]
        block <- cand[j]
      }
    }
    d <- d + alpha * step
    if (block > 0) {
      W <- c(W, block)
    } else {
      # A full step ends at the minimum within the set, where the
      # multipliers are the ones just found.
      if (k == 0 || min(lam) >= 0) return(list(d = d, W = W))
      W <- W[-which.min(lam)]
    }
  }
  list(d = d, W = W)
}

# A start where every HPR that counts is positive, within the bounds and
# the margin limit, or NULL.
concave_start <- function(prob, lower, upper, a, own) {
  good <- function(s)
    (is.null(a) || sum(a * s) <= 1) && all(1 + drop(prob$z %*% s) > 0) &&
      (nrow(prob$guard) == 0 || all(1 + drop(prob$guard %*% s) > 0))
  zero <- pmin(pmax(0, lower), upper)
  if (good(zero)) return(zero)
  width <- upper - lower
  mid <- lower + width / 2
  starts <- c(list(pmin(pmax(own, lower), upper), mid),
              lapply(2^-(1:30), function(t) zero + (mid - zero) * t),
              lapply(2^-(1:30), function(t) lower + width * t))
  for (s in starts) if (good(s)) return(s)
  NULL
}

# The solver: returns list(f, log_growth, iterations, convergence) with
# convergence = list(code, message), code 0 when it converged.
concave_solve <- function(prob, lower, upper, a, start, maxit = 100,
                          reltol = 1e-10) {
  z <- prob$z
  p <- prob$p
  gz <- prob$guard
  n <- length(start)
  has_guard <- nrow(gz) > 0
  guarded <- function(f) !has_guard || all(1 + drop(gz %*% f) > 0)
  ig <- 1 + seq_len(n)
  is <- 1 + n + seq_len(n)
  iq <- 1 + 2 * n + seq_len(n * n)
  f <- start
  tr <- .Call(C_kolv_concave_terms, z, p, f, TRUE)
  G <- tr[1]
  g <- tr[ig]
  C <- rbind(diag(n), -diag(n), if (!is.null(a)) a)
  code <- 1L
  message <- sprintf("the iteration limit (%d) was reached", maxit)
  it <- 0L
  W <- integer(0)
  dg <- seq(1, n * n, by = n + 1)
  while (it < maxit) {
    it <- it + 1L
    Q <- matrix(tr[iq], n, n)
    Q[dg] <- Q[dg] + 1e-12 * max(Q[dg], .Machine$double.xmin)
    b <- pmax(c(upper - f, f - lower, if (!is.null(a)) 1 - sum(a * f)), 0)
    # The model's own maximum when it keeps within the constraints, or
    # else the active-set step.
    d <- solve.default(Q, g)
    if (length(W) || any(d > b[seq_len(n)]) || any(-d > b[n + seq_len(n)]) ||
        (!is.null(a) && sum(a * d) > b[2 * n + 1])) {
      st <- model_step(Q, g, C, b, W[b[W] == 0])
      d <- st$d
      W <- st$W
    }
    slope <- sum(g * d)
    if (!(slope > 0)) {
      code <- 0L
      message <- "no ascent direction is left"
      break
    }
    # At the level of rounding (a predicted gain below a few units in the
    # last place of G) the full step is taken if it does not lose, and the
    # search ends there.
    last <- slope <= 8 * .Machine$double.eps * max(abs(G), 1e-300)
    t <- 1
    moved <- FALSE
    for (k in 1:60) {
      fn <- pmin(pmax(f + t * d, lower), upper)
      tn <- .Call(C_kolv_concave_terms, z, p, fn, FALSE)
      Gn <- tn[1]
      if (Gn > -Inf && guarded(fn)) {
        if (Gn >= G + 1e-4 * t * slope || (t < 1 && Gn > G) || (last && Gn >= G)) {
          moved <- TRUE
          break
        }
        if (last) break
      }
      t <- t / 2
    }
    if (moved) {
      # A step within rounding of f (the growth rising only towards the
      # edge where a row's HPR reaches 0) ends the search as well.
      last <- last || all(abs(fn - f) <= 4 * .Machine$double.eps * pmax(1, abs(f)))
      f <- fn
      G <- Gn
      g <- tn[ig]
    }
    if (last || !moved) {
      code <- 0L
      message <- "the growth no longer rises in floating point"
      break
    }
    tr <- .Call(C_kolv_concave_terms, z, p, f, TRUE)
    if (projected_small(g, tr[is], f, lower, upper, a, reltol)) {
      code <- 0L
      message <- "the projected gradient is below the tolerance"
      break
    }
  }
  list(f = f, log_growth = G, iterations = it,
       convergence = list(code = code, message = message))
}

# Whether the gradient g at f, projected onto the directions the bounds and
# the margin limit leave open, is at most `reltol` of each component's scale
# (the sum of its terms' magnitudes, `scale`).
projected_small <- function(g, scale, f, lower, upper, a, reltol) {
  pg <- g
  pg[(f <= lower & g < 0) | (f >= upper & g > 0)] <- 0
  if (!is.null(a) && sum(a * f) >= 1 - 1e-12) {
    free <- f > lower & f < upper & a != 0
    if (any(free)) {
      nu <- sum(a[free] * pg[free]) / sum(a[free]^2)
      if (nu > 0) pg[free] <- pg[free] - nu * a[free]
    }
  }
  all(abs(pg) <= reltol * scale)
}
