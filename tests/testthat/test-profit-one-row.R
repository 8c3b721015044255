# prob_profit(method = "exact") on a table of one outcome row: one pass over
# the longest path gives every horizon, with the bits the engine gives when
# each horizon's one path is enumerated on its own.

one_row <- function(outcome, fraction, exponents = c(0, 0), prob = 1)
  kolv(matrix(outcome, 1, length(outcome),
              dimnames = list(NULL, letters[seq_along(outcome)])),
       prob = prob, fraction = fraction, worst_loss = rep(-1, length(outcome)),
       exponents = exponents)

# The engine's answer, horizon by horizon.
engine_profit <- function(x, target, H) {
  x[[5]][3] <- target
  vapply(seq_len(H), function(h) {
    r <- .Call("prob_profit", 1, 1, x, h, 0)
    r[1] / r[2]
  }, 0)
}

test_that("one row gives every horizon's engine answer to the bit", {
  cases <- list(
    # portfolio, target, horizon
    list(one_row(0.1, 0.5), 0.5, 40),                 # gains: reached at step 9
    list(one_row(0.1, 0.5), 1e-14, 10),               # reached at once
    list(one_row(-0.1, 0.5), -0.3, 40),               # losses: missed from step 8
    list(one_row(-0.1, 0.5), 0.1, 5),                 # never reached
    list(one_row(0, 0.5), 0, 5),                      # HPR exactly 1
    list(one_row(-1, 1), -1, 5),                      # ruin: equity 0 reaches -100%
    list(one_row(-1, 1), -0.5, 5),                    # ruin misses -50%
    list(one_row(1e-16, 1), 1e-15, 30),               # steps smaller than a unit
    list(one_row(c(0.3, -0.2), c(0.4, 0.3)), 0.2, 60),
    list(one_row(0.1, 0.5, prob = 0.37), 0.5, 20),    # the stored probability is 1
    # the multiplier depends on the equity, path by path
    list(one_row(0.1, 0.5, c(1, 0)), 0.3, 60),
    list(one_row(0.1, 0.5, c(0, 3)), 0.3, 60),
    list(one_row(-0.1, 0.5, c(0.5, -0.5)), -0.4, 60),
    list(one_row(c(0.2, -0.1), c(0.4, 0.3), c(2, 1)), 0.6, 60),
    list(one_row(-0.5, 0.9, c(1, 0)), -0.99, 60)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    got <- prob_profit(cs[[1]], cs[[2]], cs[[3]], method = "exact")
    expect_identical(got$probability, engine_profit(cs[[1]], cs[[2]], cs[[3]]),
                     info = paste("case", i))
    expect_identical(attr(got, "method"), "exact")
    expect_identical(attr(got, "paths"), 1)
    # "auto" chooses the same exact answer
    expect_identical(prob_profit(cs[[1]], cs[[2]], cs[[3]])$probability,
                     got$probability, info = paste("case", i))
  }
  # a hand-edited probability is normalised to 1 as well
  x <- one_row(0.1, 0.5)
  x$prob <- 1e-300
  expect_identical(prob_profit(x, 0.5, 20)$probability, engine_profit(one_row(0.1, 0.5), 0.5, 20))
})

test_that("long horizons of one row agree with the engine's single paths", {
  # The engine walks one path of h steps in time linear in h: a few horizons
  # of a long run are held to it.
  H <- 2e5
  for (x in list(one_row(1e-6, 0.5), one_row(1e-6, 0.5, c(1, 0)),
                 one_row(c(2e-6, -1e-6), c(0.5, 0.5), c(0.5, 2)))) {
    got <- prob_profit(x, 0.05, H)$probability
    expect_identical(length(got), as.integer(H))
    flips <- which(diff(got) != 0)
    expect_true(length(flips) >= 1)
    steps <- unique(c(1, flips, flips + 1, H))
    y <- x
    y[[5]][3] <- 0.05
    want <- vapply(steps, function(h) {
      r <- .Call("prob_profit", 1, 1, y, as.integer(h), 0)
      r[1] / r[2]
    }, 0)
    expect_identical(got[steps], want)
  }
})
