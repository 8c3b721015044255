# Plain-R versions of hpr, ghpr and objFun_optimalf, written step by step in
# the library's own order of operations, and a generator of random portfolio
# objects to compare them with the library on.
#
# Comparisons are made with identical(), so every expression below performs
# the same IEEE operations in the same order as the C code. Three notes:
#  - For the bases that arise here (0 or more, or NaN) R's `^` is the C
#    library's pow(), except that it computes y == 2 as x * x; the random
#    objects never produce an exponent of exactly 2.
#  - An ordered comparison with a NaN is false in C; in R it is NA, so the
#    branches below test isTRUE(a < b) and the like.
#  - Which NaN comes out of an operation on two NaNs (R's NA is a NaN with a
#    particular payload) depends on the order in which the compiler hands the
#    operands to the processor, in R's arithmetic and in pow() alike. Random
#    comparisons therefore pass results through one_nan(), which makes every
#    NA a NaN; everything else is compared bit for bit (identical() with
#    num.eq = FALSE, which also tells 0 from -0).

one_nan <- function(x) {
  x[is.na(x)] <- NaN
  x
}

# Rf_asInteger / Rf_asReal: the first element, converted; NULL or empty is NA.
plain_as_integer <- function(x) if (length(x) == 0) NA_integer_ else as.integer(x[[1]])
plain_as_real <- function(x) if (length(x) == 0) NA_real_ else as.double(x[[1]])

plain_hpr <- function(object, portfolio, order = NULL) {
  outcomes <- as.double(object[[1]])
  nr <- nrow(object[[1]])
  nc <- ncol(object[[1]])
  fraction <- as.double(object[[3]])
  worstLoss <- as.double(object[[4]])
  adjust <- as.double(object[[5]])
  if (is.null(order)) {
    order <- integer(nr)
    for (k in seq_len(nr)) order[k] <- k - 1L
  }
  order <- as.integer(order)
  n <- length(order)
  pf <- plain_as_integer(portfolio)
  combined <- !isTRUE(pf == 0)            # NA and 2 ask for the combined form
  ncol <- if (isTRUE(pf == 1)) 1L else nc
  out <- matrix(NA_real_, n, ncol)        # columns past the first stay NA

  active <- !isTRUE(adjust[1] == 0) || !isTRUE(adjust[2] == 0)
  equity <- 1
  mult <- 1
  for (s in seq_len(n)) {
    if (isTRUE(equity <= 0)) {
      if (combined) {
        if (ncol > 0) out[s, 1] <- 0
      } else {
        for (j in seq_len(nc)) out[s, j] <- 0
      }
      next
    }
    if (active) {
      x <- if (isTRUE(equity < adjust[3] + 1)) adjust[1] else adjust[2]
      mult <- (1 / equity)^(1 / (x + 1) - 1)
    }
    row <- order[s]
    total <- 0
    for (j in seq_len(nc)) {
      term <- ((fraction[j] * outcomes[row + (j - 1) * nr + 1]) /
                 (-worstLoss[j])) * mult
      if (!combined) out[s, j] <- term + 1
      total <- total + term
    }
    if (combined && ncol > 0) {
      v <- 1 + total
      out[s, 1] <- if (isTRUE(v < 0)) 0 else v
    }
    equity <- equity + total * equity
  }
  out
}

plain_ghpr <- function(object) {
  prob <- as.double(object[[2]])
  h <- plain_hpr(object, TRUE, NULL)
  product <- 1
  psum <- 0
  for (i in seq_len(nrow(h))) {
    product <- product * h[i, 1]^prob[i]
    psum <- psum + prob[i]
  }
  product^(1 / psum)
}

# The objective's value, and the fraction vector the object holds afterwards.
# `...` is what the constraint call's `...` is bound to.
plain_objfun <- function(f, object, margin = NULL, equity = NULL,
                       constrFun = NULL, constrVal = NULL, ...) {
  f <- as.double(f)
  fraction <- as.double(object[[3]])
  worstLoss <- as.double(object[[4]])
  for (k in seq_along(f)) fraction[k] <- f[k]
  object[[3]] <- fraction
  done <- function(value) list(value = value, fraction = fraction)

  g <- plain_ghpr(object)
  if (!isTRUE(g > 1)) return(done(Inf))
  value <- -g
  if (!is.null(margin) && !is.null(equity)) {
    margin <- as.double(margin)
    e <- plain_as_real(equity)
    s <- 0
    for (k in seq_along(f)) s <- s + (f[k] * margin[k]) / (-worstLoss[k])
    if (isTRUE(s * e > e)) value <- Inf
  }
  if (!is.null(constrFun)) {
    c <- plain_as_real(constrFun(object, ...))
    lim <- plain_as_real(constrVal)
    if (isTRUE(c >= lim)) value <- Inf
  }
  done(value)
}

# Puts a NaN or an NA into about one entry in `rate` of x.
sprinkle_nan <- function(x, rate) {
  for (k in seq_along(x)) {
    u <- runif(1)
    if (u < rate / 2) x[k] <- NaN else if (u < rate) x[k] <- NA
  }
  x
}

# A random portfolio object: a row count drawn from `rows`, 0 to 4
# components, sometimes integer outcomes, sometimes NaN or NA entries, and a
# multiplier that is off about half the time. `drift` shifts the outcomes; a
# positive drift makes geometric means above 1 common. Probabilities are
# never exactly 2, nor do they sum to 0.5, so `^` and pow() agree on every
# exponent.
random_kolv_object <- function(drift = 0, rows = 0:6) {
  nr <- rows[sample.int(length(rows), 1)]
  nc <- sample(0:4, 1, prob = c(1, 4, 4, 3, 2))
  na_rate <- if (runif(1) < 0.2) 0.1 else 0
  if (runif(1) < 0.25) {
    outcomes <- matrix(sample(-4:4, nr * nc, replace = TRUE) + as.integer(drift),
                       nr, nc)
    if (na_rate > 0 && length(outcomes) > 0)
      outcomes[sample(length(outcomes), 1)] <- NA_integer_
  } else {
    outcomes <- matrix(sprinkle_nan(round(rnorm(nr * nc, drift, 2), 3), na_rate),
                       nr, nc)
  }
  worstLoss <- -runif(nc, 0.5, 4)
  if (nc > 0 && runif(1) < 0.05) worstLoss[sample(nc, 1)] <- 0
  adjust <- if (runif(1) < 0.5) {
    c(0, 0, runif(1, -0.5, 1))
  } else {
    a <- c(sample(c(0, runif(2, -0.6, 2.5)), 2, replace = TRUE),
           runif(1, -0.5, 1))
    if (runif(1) < 0.3) a <- c(a, runif(1))  # extra entries are never read
    a
  }
  kolv_object(outcomes = outcomes,
              prob = sprinkle_nan(runif(nr, 0, 1) * sample(c(0, 1, 1, 1), nr,
                                                          replace = TRUE),
                                 na_rate),
              fraction = sprinkle_nan(runif(nc, 0, 1.2), na_rate),
              worstLoss = sprinkle_nan(worstLoss, na_rate),
              adjust = sprinkle_nan(adjust, na_rate / 2))
}

# A random row order for an object with nr rows: NULL, or 0 to 8 rows drawn
# with repetition, stored as integers or as doubles.
random_row_order <- function(nr) {
  if (runif(1) < 0.35) return(NULL)
  size <- if (nr == 0) 0L else sample(0:8, 1)
  order <- sample.int(max(nr, 1), size, replace = TRUE) - 1L
  if (runif(1) < 0.3) as.double(order) else order
}

random_portfolio_flag <- function() {
  sample(list(TRUE, FALSE, 1L, 0L, 1, 2L, NA), 1)[[1]]
}
