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
# keeps every HPR positive and G rising. It stops when the projected
# gradient is at most `reltol` of each component's scale (the sum of its
# terms' magnitudes), when G no longer rises in floating point, or at
# `maxit` iterations.
#
# Rows of probability 0 take no part in G; but one whose HPR fell to zero
# would zero every later row of the table, so those that come before the
# last row of positive probability must keep a positive HPR as well.

# The problem in the solver's terms: z (rows of positive probability),
# their probabilities p (summing to 1) and the guard rows; NULL when a row's
# worst loss or outcome makes the scaled table non-finite.
concave_problem <- function(x) {
  out <- kolv_outcomes(x)
  w <- as.vector(kolv_worst_loss(x), "double")
  p <- as.vector(kolv_prob(x), "double")
  z <- out / rep(-w, each = nrow(out))
  dimnames(z) <- NULL
  pos <- p > 0
  last <- max(which(pos))
  guard <- !pos & seq_along(p) < last
  list(z = z[pos, , drop = FALSE], p = p[pos] / sum(p[pos]),
       guard = z[guard, , drop = FALSE])
}

# A start where every HPR that counts is positive, within the bounds and
# the margin limit, or NULL.
concave_start <- function(prob, lower, upper, a, own) {
  good <- function(s)
    (is.null(a) || sum(a * s) <= 1) && all(1 + drop(prob$z %*% s) > 0) &&
      (nrow(prob$guard) == 0 || all(1 + drop(prob$guard %*% s) > 0))
  zero <- pmin.int(pmax.int(0, lower), upper)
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
# convergence = list(code, message), code 0 when it converged. The
# iterations run in compiled code (kolv_concave_solve).
concave_solve <- function(prob, lower, upper, a, start, maxit = 100,
                          reltol = 1e-10) {
  r <- .Call(C_kolv_concave_solve, prob$z, prob$p, prob$guard, lower, upper,
             if (!is.null(a)) as.vector(a, "double"), as.vector(start, "double"),
             c(maxit, reltol))
  message <- switch(r$reason + 1,
                    sprintf("the iteration limit (%d) was reached", maxit),
                    "the projected gradient is below the tolerance",
                    "the growth no longer rises in floating point",
                    "no ascent direction is left")
  list(f = r$f, log_growth = r$log_growth, iterations = r$iterations,
       convergence = list(code = r$code, message = message))
}
