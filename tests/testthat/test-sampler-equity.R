# kolv_sample_paths with several loss levels, and kolv_sample_equity(object,
# horizon, n, ranks, seed, spread, threads): the equities of sampled paths, every one
# (ranks NULL) or per step their order statistics of the given ranks;
# spread is NULL, the width z of the brackets around the expected ranks, or
# z and the doubles a group of steps may hold in its buffers; threads the
# thread count and the work that pays for a thread (0: any).

sample_equity <- function(object, horizon, n, ranks = NULL, seed = c(1, 2, 3, 4),
                          spread = NULL, threads = c(2, 0))
  .Call("kolv_sample_equity", object, horizon, n, ranks, seed, spread, threads)

# R's type 1 quantile as ranks among n: the smallest k with k >= n p.
type1_ranks <- function(n, probs) {
  np <- n * probs
  j <- floor(np)
  pmin(n, pmax(1, j + (np > j)))
}

with_simd <- function(value, code) {
  old <- Sys.getenv("KOLV_SIMD", NA)
  if (is.na(value)) Sys.unsetenv("KOLV_SIMD") else Sys.setenv(KOLV_SIMD = value)
  on.exit(if (is.na(old)) Sys.unsetenv("KOLV_SIMD") else Sys.setenv(KOLV_SIMD = old))
  code
}

four_rows <- matrix(c(-3, -1, 1, 4, 2, -2, 1, -1), 4)
sampler_cases <- list(
  fixed = kolv_object(adjust = c(0, 0, 0.5)),
  recurrence = kolv_object(adjust = c(1, 0, 0.5)),
  skewed = kolv_object(prob = c(0.9, 0.05, 0.05), adjust = c(0.5, 0, 1)),
  four_rows = kolv_object(outcomes = four_rows, prob = c(1, 2, 3, 2), fraction = c(0.3, 0.4),
                          worstLoss = c(-3, -2), adjust = c(-0.4, 2, 0.2))
)

test_that("each of several loss levels counts as a run with that level alone", {
  losses <- c(0.5, 0.1, 0.3, NaN, 0.3, 1, 0, -0.2, -Inf, Inf)
  for (name in names(sampler_cases)) {
    o <- sampler_cases[[name]]
    for (H in c(1L, 7L)) {
      seed <- c(3, 1, 4, H)
      all <- .Call("kolv_sample_paths", o, H, 5001, losses, seed)
      expect_identical(dim(all$fail_start), c(H, length(losses)))
      expect_identical(dim(all$fail_peak), c(H, length(losses)))
      for (f in seq_along(losses)) {
        one <- .Call("kolv_sample_paths", o, H, 5001, losses[f], seed)
        info <- paste(name, "H", H, "loss", losses[f])
        expect_identical(all$fail_start[, f], one$fail_start, info = info)
        expect_identical(all$fail_peak[, f], one$fail_peak, info = info)
        expect_identical(all[c("touch", "reach", "n")], one[c("touch", "reach", "n")],
                         info = info)
      }
    }
  }
})

test_that("several loss levels also match a run alone where equities are NaN", {
  # row 2 has a NaN outcome: a path that draws it stays NaN from there on,
  # and a path whose first step is NaN never fails
  o <- kolv_object(outcomes = matrix(c(-2, NaN, 3, -1, 2, -1), 3), adjust = c(0, 0, 0.5))
  losses <- c(0.2, 0.6, -Inf, NaN)
  all <- .Call("kolv_sample_paths", o, 5L, 3000, losses, c(9, 9, 9, 9))
  for (f in seq_along(losses)) {
    one <- .Call("kolv_sample_paths", o, 5L, 3000, losses[f], c(9, 9, 9, 9))
    expect_identical(all$fail_start[, f], one$fail_start, info = losses[f])
    expect_identical(all$fail_peak[, f], one$fail_peak, info = losses[f])
  }
  expect_error(.Call("kolv_sample_paths", o, 5L, 10, numeric(0), c(1, 2, 3, 4)),
               "lossLevel must hold at least one loss level", fixed = TRUE)
})

test_that("every sampled path's equities are the products of its rows' HPRs, bit for bit", {
  n <- 300
  H <- 6L
  for (name in names(sampler_cases)) {
    o <- sampler_cases[[name]]
    got <- sample_equity(o, H, n, seed = c(7, 7, 7, 7))
    expect_identical(dim(got$rows), c(as.integer(n), H))
    expect_true(all(got$rows >= 1 & got$rows <= nrow(o[[1]])))
    adjust <- o[[5]]
    fixed <- adjust[1] == 0 && adjust[2] == 0
    table <- ref_hpr(o)
    want <- matrix(0, n, H)
    for (i in seq_len(n)) {
      path <- got$rows[i, ] - 1L
      S <- if (fixed) table[path + 1L] else ref_hpr(o, path)
      G <- 1
      for (m in seq_len(H)) {
        G <- G * S[m]
        want[i, m] <- G
      }
    }
    expect_bits(got$equity, want, info = name)
  }
})

test_that("the equities are those of the paths the counts come from, with the same seed", {
  n <- 4000
  H <- 9L
  for (name in names(sampler_cases)) {
    o <- sampler_cases[[name]]
    eq <- sample_equity(o, H, n, seed = c(5, 4, 3, 2))$equity
    counts <- .Call("kolv_sample_paths", o, H, n, c(0.3, 0.5), c(5, 4, 3, 2))
    for (f in 1:2) {
      floor <- 1 - c(0.3, 0.5)[f]
      failed <- t(apply(eq <= floor, 1, cumsum)) > 0
      expect_identical(counts$fail_start[, f], as.double(colSums(failed)), info = name)
    }
    expect_identical(counts$reach, as.double(colSums(eq >= o[[5]][3] + 1)), info = name)
  }
})

test_that("the order statistics per step are R's type 1 quantiles of all sampled equities", {
  probs <- c(0, 0.01, 0.05, 0.25, 0.5, 0.5, 0.75, 0.95, 1)
  one_row <- kolv_object(prob = c(0, 1, 0))
  cases <- list(
    # object, horizon, n, spread (NULL: the default)
    list(sampler_cases$fixed, 12L, 20000, NULL),     # narrows many times
    list(sampler_cases$recurrence, 8L, 20001, NULL),
    list(sampler_cases$four_rows, 5L, 1237, NULL),    # a block of paths not full
    list(sampler_cases$fixed, 3L, 5000, NULL),        # few distinct equities: ties
    list(one_row, 4L, 3000, NULL),                    # every path the same
    list(sampler_cases$skewed, 6L, 1, NULL),          # one path
    list(sampler_cases$fixed, 10L, 30000, 0.05),      # a narrow spread misses
    list(sampler_cases$four_rows, 7L, 9000, 0.01),
    list(sampler_cases$recurrence, 9L, 20000, c(6, 5000)),  # steps in groups
    list(sampler_cases$fixed, 5L, 8000, c(0.02, 1))         # a group per step
  )
  for (simd in c(NA, "sse2")) {
    for (i in seq_along(cases)) {
      cs <- cases[[i]]
      n <- cs[[3]]
      all <- sample_equity(cs[[1]], cs[[2]], n, seed = c(2, 0, 2, i))$equity
      want <- t(apply(all, 2, stats::quantile, probs = probs, type = 1, names = FALSE))
      got <- with_simd(simd, sample_equity(cs[[1]], cs[[2]], n, type1_ranks(n, probs),
                                           seed = c(2, 0, 2, i), spread = cs[[4]]))
      expect_bits(got, matrix(want, cs[[2]]), info = paste("case", i, "simd", simd))
    }
  }
})

test_that("a step where some equity is NaN has NA order statistics", {
  # row 2's HPR is NaN; with probability 0 it is never drawn
  nan_row <- matrix(c(-2, NaN, 3, -1, 2, -1), 3)
  o <- kolv_object(outcomes = nan_row, prob = c(0.45, 0.1, 0.45))
  got <- sample_equity(o, 6L, 2000, c(1, 1000, 2000))
  expect_true(all(is.na(got[-1, ])))
  first <- sample_equity(o, 6L, 2000, seed = c(1, 2, 3, 4))$equity[, 1]
  expect_identical(is.na(got[1, ]), rep(anyNA(first), 3))
  o[[2]] <- c(0.5, 0, 0.5)
  expect_false(anyNA(sample_equity(o, 6L, 2000, c(1, 1000, 2000))))
})

test_that("bad arguments of the equity sampler get clear errors", {
  o <- kolv_object()
  cases <- list(
    list(list(o, 3L, 10, c(0, 5)), "ranks must be whole numbers from 1 to n; entry 1 is 0"),
    list(list(o, 3L, 10, c(5, 11)), "entry 2 is 11"),
    list(list(o, 3L, 10, 2.5), "entry 1 is 2.5"),
    list(list(o, 3L, 10, NA_real_), "entry 1 is NA"),
    list(list(o, 3L, 10, "5"), "ranks must be 1 to 10000 whole numbers"),
    list(list(o, 3L, 10, numeric(0)), "ranks must be 1 to 10000 whole numbers"),
    list(list(o, 3L, 10, 5, c(1, 2, 3, 4), 0), "spread must be a positive number"),
    list(list(o, 3L, 10, 5, c(1, 2, 3, 4), NaN), "spread must be a positive number"),
    list(list(o, 3L, 10, 5, c(1, 2, 3, 4), c(6, 0)), "spread must be a positive number, or two"),
    list(list(o, 3L, 10, 5, c(1, 2, 3, 4), c(6, 1, 1)), "spread must be a positive number, or two"),
    list(list(o, 3L, 2^26, NULL), "n * horizon must be at most 2^27"),
    list(list(o, 0L, 10, 5), "horizon must be"),
    list(list(o, 2^21 + 1, 10, c(1, 2)), "horizon * length(ranks) must be at most 2^22"),
    list(list(unclass(o), 3L, 10, 5), "not a 'kolv' object")
  )
  for (cs in cases)
    expect_error(do.call(sample_equity, cs[[1]]), cs[[2]], fixed = TRUE, info = cs[[2]])
})
