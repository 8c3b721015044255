# probRD takes the sums of its table's low steps a block of entries at a
# time, from chunks of the table on each sum's current binade (src/sums.h),
# when the walk comes back to the table often enough; a block with a tie, a
# crossing into the next binade, or an addend that is NaN, +Inf or too
# large is split there: the chunks before it as a block, that chunk one
# entry at a time, and the rest from the new binade (or one entry at a time
# after a few splits).
# Held to the plain-R reference walk bit for bit, with both bounds kernels,
# over probabilities that force each of those cases.
#
# The later steps below the top take a whole run's block from a cache of
# the runs' row combinations; a run over part of the table, where the range
# starts or ends inside a pass, adds its cached sums one path at a time. The
# fail sums of a whole run take their blocks over the entries that have
# failed alone, when those are few.
#
# The ranges are chosen so that the table is visited many times: B = 5 over
# 600 paths has one low step (5 entries, 120 runs, one cached later step)
# and B = 3 over 400 paths two (9 entries, 44 runs), both enough for the
# blocks of the table; B = 5 over 1500 paths has two low steps (over 1012
# paths, a last run over part of the table); B = 10 over 9000 paths one low
# step and two cached later steps; B = 3 over 6561 paths has five low
# steps and 27 runs, which the kernels take one entry at a time (the sums
# of neither five nor four low steps come back often enough to cache). B = 10
# over 10,000 paths and more has two low steps: 100 entries, whose low
# sums take the table in chunks of 32 (a chunk with a tie one entry at a
# time, the others as blocks); the range from path 40 to 19,950 ends
# inside a chunk, and with a probability of 2^-41 the last piece holds
# ties on the grid its sum has reached by then, [2048, 4096). Their runs
# hold 100 paths as well: a later step's sum that crosses into the next
# binade inside a run takes that run in chunks of 32 paths, the chunk of
# the crossing one path at a time.

five_rows <- function(prob) {
  out <- matrix(c(-0.9, -0.3, 0.1, 0.4, 0.8,
                  0.5, -0.6, 0.2, -0.1, 0.7), 5, 2)
  kolv_object(outcomes = out, prob = prob, fraction = c(0.5, 0.4),
              worstLoss = apply(out, 2, min))
}
three_rows <- function(prob) kolv_object(prob = prob)
ten_rows <- function(prob) {
  out <- matrix(c(-0.9, -0.5, -0.3, -0.1, 0.1, 0.2, 0.4, 0.6, 0.8, 1.0,
                  0.5, -0.6, 0.2, -0.1, 0.7, -0.3, 0.1, 0.3, -0.2, 0.4), 10, 2)
  kolv_object(outcomes = out, prob = prob, fraction = c(0.5, 0.4),
              worstLoss = apply(out, 2, min))
}

# Addends of exactly half a unit of a sum in [1, 2), [2, 4), [4, 8) ...;
# ties5 also lands them on sums with an odd last bit (so that a tie rounds
# up), which a block that took ties as q would get wrong.
ties5 <- c(0.75, 3 * 2^-50, 2^-49, 5 * 2^-48, 0.375)
ties5b <- c(1, 2^-53, 2^-52, 2^-51, 0.5)
ties3 <- c(1, 2^-53, 0.5)
ties10 <- c(0.75, 3 * 2^-50, 2^-49, 5 * 2^-48, 0.375, 0.1, 0.05, 0.2, 0.15, 0.125)

sums_cases <- list(
  list(name = "ties",              obj = five_rows(ties5),      H = 4, beg = 1, end = 600),
  list(name = "ties, mid-run",     obj = five_rows(ties5),      H = 4, beg = 3, end = 598),
  list(name = "ties, even sums",   obj = five_rows(ties5b),     H = 4, beg = 1, end = 600),
  list(name = "ties, two steps",   obj = three_rows(ties3),     H = 6, beg = 1, end = 400),
  list(name = "plain",             obj = five_rows(c(0.15, 0.25, 0.25, 0.2, 0.15)),
       H = 4, beg = 1, end = 600),
  list(name = "plain, mid-run",    obj = three_rows(c(0.2, 0.5, 0.3)), H = 6, beg = 8, end = 397),
  list(name = "two low steps",        obj = five_rows(ties5),      H = 6, beg = 1, end = 1500),
  list(name = "two low steps, mid-run end", obj = five_rows(c(0.15, 0.25, 0.25, 0.2, 0.15)),
       H = 6, beg = 1, end = 1012),
  list(name = "two cached steps",  obj = ten_rows(ties10),
       H = 4, beg = 1, end = 9000),
  list(name = "one entry at a time", obj = three_rows(c(0.2, 0.5, 0.3)), H = 8, beg = 1, end = 6561),
  list(name = "chunks",            obj = ten_rows(ties10),      H = 4, beg = 1, end = 10000),
  list(name = "chunks, ends inside one", obj = ten_rows(ties10), H = 5, beg = 40, end = 19950),
  list(name = "chunks, a tie where the range ends",
       obj = ten_rows(c(0.75, 0.3, 2^-41, 0.2, 0.375, 0.1, 0.05, 0.2, 0.15, 0.125)),
       H = 5, beg = 1, end = 19950),
  list(name = "chunks, plain",     obj = ten_rows(c(0.05, 0.15, 0.1, 0.12, 0.08, 0.1, 0.05, 0.2, 0.1, 0.05)),
       H = 5, beg = 1, end = 20000),
  list(name = "unnormalised",      obj = five_rows(c(3e150, 1e151, 7e150, 2e150, 5e150)),
       H = 4, beg = 1, end = 600),
  list(name = "overflow",          obj = five_rows(c(1e300, 3e299, 7e299, 2e299, 1e308)),
       H = 4, beg = 1, end = 600),
  list(name = "zeros",             obj = five_rows(c(0, 0.3, 0, 0.5, 0.2)), H = 4, beg = 1, end = 600),
  list(name = "negative zero",     obj = five_rows(c(-0, 0.3, 0.1, 0.5, 0.2)), H = 4, beg = 1, end = 600),
  list(name = "negative",          obj = five_rows(c(0.2, -0.3, 0.1, 0.5, 0.2)), H = 4, beg = 1, end = 600),
  list(name = "NaN",               obj = five_rows(c(0.2, 0.3, NaN, 0.5, 0.2)), H = 4, beg = 1, end = 600),
  list(name = "Inf and 0",         obj = five_rows(c(Inf, 0.3, 0, 0.5, 0.2)), H = 4, beg = 1, end = 600),
  list(name = "subnormal",         obj = five_rows(c(1e-310, 4e-312, 2e-315, 0.5, 1e-300)),
       H = 4, beg = 1, end = 600),
  list(name = "tiny, then normal", obj = three_rows(c(1e-160, 0.5, 1e-170)), H = 6, beg = 1, end = 400)
)

test_that("probRD's block sums give the bits of the plain walk, both kernels", {
  kernels <- c("default", "sse2")
  old <- Sys.getenv("KOLV_SIMD", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("KOLV_SIMD") else Sys.setenv(KOLV_SIMD = old))
  bad <- character()
  for (cs in sums_cases) {
    for (fs in c(0L, 1L)) {
      want <- ref_probRD(cs$beg, cs$end, 0.4, cs$obj, cs$H, 0, fs)
      for (kern in kernels) {
        if (kern == "sse2") Sys.setenv(KOLV_SIMD = "sse2") else Sys.unsetenv("KOLV_SIMD")
        got <- lib_probRD(cs$beg, cs$end, 0.4, cs$obj, cs$H, 0, fs)
        if (!identical(got, want, num.eq = FALSE))
          bad <- c(bad, sprintf("%s, fromStart %d, %s", cs$name, fs, kern))
      }
    }
    pp_want <- ref_prob_profit(cs$beg, cs$end, cs$obj, cs$H, 0)
    if (!identical(lib_prob_profit(cs$beg, cs$end, cs$obj, cs$H, 0), pp_want,
                   num.eq = FALSE))
      bad <- c(bad, paste(cs$name, "prob_profit"))
  }
  expect_identical(bad, character())
})

test_that("the tie fixtures do land on ties", {
  # 1 + 2^-53 is a tie that rounds to 1; (1 + 2^-52) + 2^-53 one that rounds
  # up: a sum that ignored ties would get one of them wrong.
  expect_identical(1 + 2^-53, 1)
  expect_identical((1 + 2^-52) + 2^-53, 1 + 2^-51)
  got <- lib_probRD(1, 600, 0.4, five_rows(ties5), 4, 0, 1)
  expect_bits(got, ref_probRD(1, 600, 0.4, five_rows(ties5), 4, 0, 1))
  expect_true(any(got$sum != round(got$sum)))
})
