# Walks that would take minutes give R the chance to interrupt them: a real
# interrupt (SIGINT) sent to a child R process stops each one, and the
# session goes on.

test_that("a long walk stops at an interrupt", {
  skip_on_os(c("windows", "solaris"))
  setup <- c(
    "ten_rows <- function(adjust)",
    "  structure(list(matrix(seq(-1, 1, length.out = 10), 10), rep(0.1, 10), 0.5, -1,",
    "                 adjust), class = 'kolv')")
  jobs <- c(
    probRD_fixed = ".Call('probRD', 1, 1e9, 0.5, ten_rows(c(0, 0, 0)), 9, 0, 1)",
    probRD_multiplier = ".Call('probRD', 1, 1e9, 0.5, ten_rows(c(1, 0, 0.5)), 9, 0, 1)",
    profit_fixed = ".Call('prob_profit', 1, 1e9, ten_rows(c(0, 0, 0)), 9, 0)",
    profit_multiplier = ".Call('prob_profit', 1, 1e9, ten_rows(c(1, 0, 0.5)), 9, 0)")
  got <- interrupts_in_child(setup, jobs, after = ".Call('prob_profit', 1, 3, ten_rows(c(0, 0, 0)), 2, 0)")
  expect_identical(got[names(jobs)], setNames(rep("interrupted", 4), names(jobs)))
  o <- kolv_object(outcomes = matrix(seq(-1, 1, length.out = 10), 10), prob = rep(0.1, 10),
                   fraction = 0.5, worstLoss = -1)
  expect_identical(got[["after"]], paste(format(lib_prob_profit(1, 3, o, 2, 0), digits = 17), collapse = " "))
})

# A sampled range may start at a negative counter: the checks come every
# 10,000 paths there too. Without them the ranges below run for minutes.
test_that("a sampled range of negative counters stops at an interrupt", {
  skip_on_os(c("windows", "solaris"))
  setup <- c(
    "big <- structure(list(matrix(seq(-1, 1, length.out = 200), 20), rep(0.05, 20),",
    "                      rep(0.05, 10), rep(-1, 10), c(1, 0.5, 0.2)), class = 'kolv')")
  jobs <- c(
    prob_profit = ".Call('prob_profit', -2147483000, 0, big, 3L, 10)",
    probRD = ".Call('probRD', -2147483000, 0, 0.3, big, 3L, 10, 1L)")
  got <- interrupts_in_child(setup, jobs)
  expect_identical(got, c(prob_profit = "interrupted", probRD = "interrupted", after = "alive"))
})
