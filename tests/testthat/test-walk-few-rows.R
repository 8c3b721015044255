# Tables of one and two outcome rows over horizons past every depth of the
# walk's tables and caches: 1 to 20 steps (the low tables and the bounds
# kernels' 16 later steps), around 32 and 64 (probRD's later-step pairs),
# and far beyond (130, 1101, and 2^20 + 1, walked one path at a time), for
# ranges of one path up to thousands (the runs whose sums are cached),
# enumerated and sampled, with the fixed table and the per-path source.
# Every result is held bit for bit to a plain-R walk with explicit loops.

one_row_object <- function(hpr_minus_1, adjust = c(0, 0, 0.2), prob = 0.8)
  kolv_object(outcomes = matrix(hpr_minus_1, 1), prob = prob, fraction = 1,
              worstLoss = -1, adjust = adjust)

# With one row every path number decodes to the same path, row 0 at every
# step: the reference forms that path's contributions once, with explicit
# loops, and adds them once per visited path, in path order (a vector sum
# adds every entry on its own, as the scalar loop would). Sampled calls draw
# one number per path, which the reference draws as well.
# S, the path's step HPRs, may be given when they are known.
ref_one_row <- compiler::cmpfun(function(entry, beg, end, object, H, sample,
                                         lossLevel, fromStart, S = NULL) {
  n <- max(0, floor(end - 1) - trunc(beg - 1) + 1)
  if (sample > 0) stats::runif(n)
  if (is.null(S))
    S <- if (object[[5]][1] == 0 && object[[5]][2] == 0)
      rep(ref_hpr(object)[1], H) else ref_hpr(object, integer(H))
  p <- as.double(object[[2]])[1]
  if (entry == "prob_profit") {
    P <- 1
    for (m in seq_len(H)) P <- P * p
    G <- 1
    for (m in seq_len(H)) G <- G * S[m]
    hit <- isTRUE(G >= object[[5]][3] + 1)
    acc <- c(0, 0)
    for (i in seq_len(n)) acc <- acc + c(if (hit) P else 0, P)
    return(acc)
  }
  prefix <- double(H)
  pr <- 1
  for (m in seq_len(H)) {
    pr <- pr * p
    prefix[m] <- pr
  }
  failed <- rep(FALSE, H)
  v <- S[1]
  if (isTRUE(1 - lossLevel >= v)) failed[] <- TRUE
  else for (m in seq_len(H)[-1]) {
    if (fromStart == 0 && isTRUE(v > 1)) v <- 1
    v <- v * S[m]
    if (isTRUE(1 - lossLevel >= v)) {
      failed[m:H] <- TRUE
      break
    }
  }
  add_fail <- ifelse(failed, prefix, 0)
  fail <- total <- double(H)
  for (i in seq_len(n)) {
    fail <- fail + add_fail
    total <- total + prefix
  }
  list(fail = fail, sum = total)
})

few_rows_sweep <- compiler::cmpfun(function(cases_of, reference) {
  withr::local_preserve_seed()
  bad <- list()
  count <- 0
  for (cs in cases_of) {
    count <- count + 1
    set.seed(11)
    got <- suppressWarnings(if (cs$entry == "prob_profit")
      lib_prob_profit(cs$beg, cs$end, cs$object, cs$H, cs$sample)
    else lib_probRD(cs$beg, cs$end, cs$loss, cs$object, cs$H, cs$sample,
                    cs$fromStart))
    after <- .Random.seed
    set.seed(11)
    want <- reference(cs)
    if (!identical(got, want) || !identical(after, .Random.seed))
      bad[[length(bad) + 1]] <- cs$info
  }
  list(bad = unlist(bad), count = count)
})

# The cases of every portfolio in `objects` (a named list), horizon in Hs
# and path range c(beg, end, sample) in `ranges`, for prob_profit and for
# probRD from the peak and from the start, less those skip(H, range) leaves
# out.
range_cases <- function(objects, Hs, ranges, skip = function(H, range) FALSE) {
  cases <- list()
  for (name in names(objects)) {
    for (H in Hs) {
      for (range in ranges) {
        if (skip(H, range)) next
        for (entry in c("prob_profit", "probRD 0", "probRD 1")) {
          cases[[length(cases) + 1]] <- list(
            entry = sub(" .*", "", entry), beg = range[1], end = range[2],
            object = objects[[name]], H = H, sample = range[3], loss = 0.3,
            fromStart = if (entry == "probRD 1") 1 else 0,
            info = paste(entry, name, "H", H, "paths", range[1], "to",
                         range[2], "sample", range[3]))
        }
      }
    }
  }
  cases
}

expect_all_identical <- function(res) {
  expect(length(res$bad) == 0,
         sprintf("%d of %d cases differ, the first: %s", length(res$bad),
                 res$count, paste(head(res$bad, 3), collapse = "; ")))
}

test_that("one row over every depth and far past it gives the plain walk's bits", {
  # HPRs of 0.9 (the floor is met at step 4), 0.99 (step 36), 0.998 (step
  # 179), 1.01 (never), and a NaN (never); with the multiplier the path's
  # own HPRs.
  objects <- list(
    `fixed 0.9` = one_row_object(-0.1),
    `fixed 0.99` = one_row_object(-0.01),
    `fixed 0.998` = one_row_object(-0.002, prob = 0.999),
    `fixed 1.01` = one_row_object(0.01),
    `fixed NaN` = one_row_object(NaN),
    `per-path` = one_row_object(-0.01, adjust = c(1, 0, -0.2)),
    `per-path gains` = one_row_object(0.02, adjust = c(0.5, 2, 0.3))
  )
  # ranges of one path, of a few, past the 16 paths that take the deepest
  # table, and of thousands; and sampled paths
  cases <- range_cases(
    objects, c(1:20, 28:36, 60:70, 130, 1101),
    list(c(1, 1, 0), c(1, 20, 0), c(3, 50, 0), c(1, 5000, 0), c(1, 50, 3),
         c(1, 600, 2^40)),
    skip = function(H, range) H > 200 && range[2] > 600)
  expect_all_identical(few_rows_sweep(cases, function(cs)
    ref_one_row(cs$entry, cs$beg, cs$end, cs$object, cs$H, cs$sample, cs$loss,
                cs$fromStart)))
})

test_that("one row past 2^20 steps, walked one path at a time, gives the same bits", {
  H <- 2^20 + 1
  cases <- list()
  for (object in list(one_row_object(-1e-6, prob = 0.9999999),
                      one_row_object(1e-7, adjust = c(1, 0, 0.05),
                                     prob = 0.9999999))) {
    S <- if (object[[5]][1] == 0) rep(ref_hpr(object)[1], H)
         else ref_hpr(object, integer(H))
    for (entry in c("prob_profit", "probRD"))
      for (sample in c(0, 5))
        cases[[length(cases) + 1]] <- list(
          entry = entry, beg = 1, end = 3, object = object, H = H, S = S,
          sample = sample, loss = 0.5, fromStart = 1,
          info = paste(entry, "sample", sample, "adjust", deparse(object[[5]])))
  }
  expect_all_identical(few_rows_sweep(cases, function(cs)
    ref_one_row(cs$entry, cs$beg, cs$end, cs$object, cs$H, cs$sample, cs$loss,
                cs$fromStart, cs$S)))
})

test_that("two rows past every depth give the plain walk's bits", {
  # Steps of -3% and +2%: drawdowns of 30% come late, past the tables.
  two <- function(adjust) kolv_object(outcomes = matrix(c(-0.03, 0.02), 2),
                                      prob = c(0.45, 0.55), fraction = 1,
                                      worstLoss = -1, adjust = adjust)
  objects <- list(fixed = two(c(0, 0, 0.1)), `per-path` = two(c(1, 0.5, 0.1)))
  # the first paths (whose high steps are all row 0), a range past the runs
  # of the low tables, and path numbers near the top of the 32-bit counter,
  # whose high digits vary; and sampled numbers
  cases <- range_cases(
    objects, c(15:18, 63:66, 130),
    list(c(1, 40, 0), c(2, 257, 0), c(2^31 - 70, 2^31 - 2, 0), c(1, 40, 2^40)),
    skip = function(H, range) H > 66 && range[1] == 2)
  expect_all_identical(few_rows_sweep(cases, function(cs) {
    if (cs$entry == "prob_profit")
      ref_prob_profit(cs$beg, cs$end, cs$object, cs$H, cs$sample)
    else ref_probRD(cs$beg, cs$end, cs$loss, cs$object, cs$H, cs$sample,
                    cs$fromStart)
  }))
})
