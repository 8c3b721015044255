# The margin rule on the R side (margin_used(), margin_per_unit()) gives the
# engine's answer: the engine refuses a candidate exactly when the R share
# is above 1, also where rounding decides, and a fit reports that share.

margin_used <- Kolv:::margin_used
margin_per_unit <- Kolv:::margin_per_unit

# Plain loops in the order the rule adds.
loop_share <- function(f, m, w) {
  s <- 0
  for (k in seq_along(f)) {
    t <- f[k] * m[k]
    t <- t / (-w[k])
    s <- s + t
  }
  s
}

test_that("the share and the per-unit coefficients are the loops' bits", {
  set.seed(31)
  for (nc in c(1, 2, 3, 7)) {
    f <- runif(nc)
    m <- runif(nc, 0, 5)
    w <- -runif(nc, 0.1, 3)
    expect_identical(margin_used(f, m, w), loop_share(f, m, w))
    per <- numeric(nc)
    for (k in seq_len(nc)) per[k] <- m[k] / (-w[k])
    expect_identical(margin_per_unit(stats::setNames(m, letters[seq_len(nc)]), w), per)
  }
})

test_that("the engine refuses a candidate exactly when the R share is above 1", {
  x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1), c = c(1, -3, 2)),
            prob = c(0.2, 0.5, 0.3))
  obj <- Kolv:::engine_copy(x)
  w <- as.vector(x$worstLoss)
  m <- c(0.7, 1.3, 0.9)
  env <- new.env()
  base <- c(0.01, 0.02, 0.015)
  s1 <- margin_used(base, m, w)
  refused <- 0
  kept <- 0
  # Fractions scaled to a share of 1 and then moved by a few units in the
  # last place either way: the rounding of the sum decides.
  for (k in -6:6) {
    f <- base / s1 * (1 + k * 2^-52)
    share <- margin_used(f, m, w)
    v <- .Call("objFun_optimalf", f, obj, m, 1, NULL, NULL, env, PACKAGE = "Kolv")
    expect_identical(is.infinite(v) && v > 0, share > 1, info = sprintf("k = %d", k))
    if (share > 1) refused <- refused + 1 else kept <- kept + 1
  }
  expect_gt(refused, 0)
  expect_gt(kept, 0)
})

test_that("a fit's margin used is the rule's share at its fractions", {
  x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))
  for (method in c("newton", "DEoptim")) {
    set.seed(1)
    fit <- optimal_f(x, margin = c(1, 1), max_margin = 0.25, method = method)
    f <- unname(fit$f)
    expect_identical(fit$margin$used,
                     loop_share(f, c(1, 1) / 0.25, as.vector(x$worstLoss)) * 0.25)
    expect_lte(loop_share(f, c(4, 4), as.vector(x$worstLoss)), 1)
  }
})
