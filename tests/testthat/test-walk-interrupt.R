# A walk over 10^9 paths gives R the chance to interrupt it: an elapsed-time
# limit set just before the call stops it through R's own error. The bound on
# the wall time is loose; it checks that the walk ends, not how fast it runs.

test_that("a long walk ends at an elapsed-time limit", {
  ten_rows <- function(adjust)
    kolv_object(outcomes = matrix(seq(-1, 1, length.out = 10), 10),
                prob = rep(0.1, 10), fraction = 0.5, worstLoss = -1,
                adjust = adjust)
  calls <- list(
    probRD = function(o) lib_probRD(1, 1e9, 0.5, o, 9, 0, 1),
    prob_profit = function(o) lib_prob_profit(1, 1e9, o, 9, 0)
  )
  for (entry in names(calls)) {
    for (adjust in list(c(0, 0, 0), c(1, 0, 0.5))) {
      o <- ten_rows(adjust)
      limited <- function() {
        setTimeLimit(elapsed = 0.2, transient = TRUE)
        on.exit(setTimeLimit())
        calls[[entry]](o)
      }
      elapsed <- system.time(expect_error(limited(), "time limit"))[["elapsed"]]
      expect_lt(elapsed, 10, label = paste(entry, deparse(adjust), "wall time"))
    }
  }
})

# A sampled range may start at a negative counter: the checks come every
# 10,000 paths there too. Without them the range below runs for minutes.
test_that("a sampled range of negative counters ends at an elapsed-time limit", {
  big <- kolv_object(outcomes = matrix(seq(-1, 1, length.out = 200), 20),
                     prob = rep(0.05, 20), fraction = rep(0.05, 10),
                     worstLoss = rep(-1, 10), adjust = c(1, 0.5, 0.2))
  calls <- list(
    prob_profit = function() lib_prob_profit(-2147483000, 0, big, 3L, 10),
    probRD = function() lib_probRD(-2147483000, 0, 0.3, big, 3L, 10, 1L)
  )
  for (entry in names(calls)) {
    limited <- function() {
      setTimeLimit(elapsed = 1, transient = TRUE)
      on.exit(setTimeLimit())
      calls[[entry]]()
    }
    elapsed <- system.time(expect_error(limited(), "time limit"))[["elapsed"]]
    expect_lt(elapsed, 10, label = paste(entry, "wall time"))
  }
})
