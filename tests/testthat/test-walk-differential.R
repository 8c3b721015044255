# prob_profit and probRD against the plain-R reference on random objects:
# 1 to 4 outcome rows, 1 to 3 components, horizons 0 to 4 (and a few up to
# 17 over short stretches of paths), the fixed table
# and the per-path HPRs, fractions that ruin, NaN outcomes, enumerated and
# sampled ranges, both ways of measuring the loss. Results and the
# generator's state after the call must match bit for bit.

random_walk_case <- function() {
  B <- sample(1:4, 1)
  nc <- sample(1:3, 1)
  long <- runif(1) < 0.15
  H <- if (long) sample(5:17, 1) else sample(0:4, 1)
  n <- B^H

  outcomes <- matrix(rnorm(B * nc, 0.3, 1.5), B, nc)
  outcomes[runif(B * nc) < 0.05] <- NaN
  # Fractions up to 3 times the worst loss ruin some paths.
  fraction <- runif(nc, 0, if (runif(1) < 0.3) 3 else 1)
  worstLoss <- -runif(nc, 0.5, 3)
  prob <- runif(B, 0.05, 1)

  exponent <- function() if (runif(1) < 0.3) 0 else runif(1, -0.5, 2)
  adjust <- switch(sample(3, 1),
                   c(0, 0, runif(1, -0.5, 1)),                   # fixed table
                   c(exponent(), exponent(), runif(1, -0.5, 1)),  # maybe fixed
                   c(sample(list(c(0, 1.5), c(0.7, 0)), 1)[[1]], runif(1, -0.5, 1)))

  # A sample of 0, below 0 or NaN enumerates.
  sample_at <- sample(list(0, 0, -1, NaN), 1)[[1]]
  if (runif(1) < 0.35) {
    # Sampled: the range only counts the paths. Numbers of B^H and more
    # wrap around; a sample below 1 gives numbers in (-1, 0).
    beg <- runif(1, -3, 5)
    end <- beg + runif(1, -1.5, 15)
    sample_at <- switch(sample(4, 1), n, runif(1, 1, n + 0.5),
                        runif(1, 1, 1e9), runif(1, 0.01, 1))
  } else if (long) {
    # A stretch of up to 60 paths somewhere below the counter's limit.
    beg <- runif(1, 0.01, min(n, 2e9) + 0.99)
    end <- beg + runif(1, -1, 60)
  } else if (runif(1) < 0.3) {
    beg <- 1
    end <- n
  } else {
    beg <- runif(1, 0.01, n + 0.99)
    end <- runif(1, 0, if (runif(1) < 0.2) 2 * n + 3 else n + 0.99)
  }

  list(object = kolv_object(outcomes, prob, fraction, worstLoss, adjust),
       beg = beg, end = end,
       horizon = if (runif(1) < 0.1) H + 0.7 else H,  # read as an integer
       sample = sample_at,
       lossLevel = if (runif(1) < 0.1) NaN else runif(1, -0.2, 1),
       fromStart = sample(list(0, 1, 2, TRUE, FALSE), 1)[[1]])
}

test_that("prob_profit and probRD agree with the reference on random objects", {
  withr::local_preserve_seed()
  set.seed(20261222)
  cases <- replicate(400, random_walk_case(), simplify = FALSE)

  bad <- character(0)
  for (i in seq_along(cases)) {
    k <- cases[[i]]
    set.seed(i)
    got_pp <- lib_prob_profit(k$beg, k$end, k$object, k$horizon, k$sample)
    got_rd <- lib_probRD(k$beg, k$end, k$lossLevel, k$object, k$horizon,
                         k$sample, k$fromStart)
    seed_lib <- .Random.seed
    set.seed(i)
    want_pp <- ref_prob_profit(k$beg, k$end, k$object, k$horizon, k$sample)
    want_rd <- ref_probRD(k$beg, k$end, k$lossLevel, k$object, k$horizon,
                          k$sample, k$fromStart)
    seed_ref <- .Random.seed
    if (!identical(got_pp, want_pp) || !identical(got_rd, want_rd) ||
        !identical(seed_lib, seed_ref))
      bad <- c(bad, sprintf("case %d (set.seed(%d) before the calls): %s", i, i,
                            paste(deparse(k, control = "digits17"), collapse = "")))
  }
  expect(length(bad) == 0,
         sprintf("%d of %d cases differ; the first:\n%s", length(bad),
                 length(cases), paste(head(bad, 2), collapse = "\n")))

  # The cases reach what they are meant to reach.
  adjusts <- vapply(cases, function(k) k$object[[5]][1] != 0 || k$object[[5]][2] != 0,
                    logical(1))
  long <- vapply(cases, function(k) k$horizon > 4, logical(1))
  sampled <- vapply(cases, function(k) isTRUE(k$sample > 0), logical(1))
  expect_gt(sum(adjusts), 50)
  expect_gt(sum(!adjusts), 50)
  expect_gt(sum(sampled), 50)
  expect_gt(sum(!sampled), 50)
  expect_gt(sum(long), 30)
})
