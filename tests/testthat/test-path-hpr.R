# The per-path source's step HPRs against the plain-R reference walk, bit
# for bit: enumerated ranges whose runs take tabled multipliers past the
# low table and pows per path past those levels (the lane kernel for every
# number of components it is compiled for, and one more), and sampled
# batches that share the steps of their common first digits, or not.

mult_object <- function(nc, adjust, rows = rbind(c(-0.5, 0.4, 0.9, 0.2)),
                        prob = c(0.3, 0.25, 0.2, 0.25)) {
  # Row r of component j: the pattern shifted by j, so the components differ.
  B <- length(prob)
  out <- sapply(seq_len(nc), function(j) rows[1, (seq_len(B) + j - 2) %% B + 1] *
                  (1 + 0.1 * j))
  out <- matrix(out, B, nc)
  kolv_object(outcomes = out, prob = prob, fraction = rep(0.8 / nc, nc),
              worstLoss = apply(out, 2, min), adjust = adjust)
}

test_that("per-path step HPRs from tabled multipliers give the reference's bits", {
  lever <- c(1, 0.5, 0.1)
  base <- function(nc) mult_object(nc, lever)
  # Ruin mid-path: row 0 takes 1 + sum below 0 at full leverage.
  ruin <- function(nc) {
    o <- mult_object(nc, c(3, 0, 0.1))
    o[[3]] <- rep(1.6 / nc, nc)
    o
  }
  # A NaN outcome: NaN equities from the first step on row 1.
  nan_row <- function(nc) {
    o <- base(nc)
    o[[1]][2, 1] <- NaN
    o
  }
  # Row 3 has no outcome: the equity stays exactly 1 on it.
  flat <- function(nc) {
    o <- base(nc)
    o[[1]][4, ] <- 0
    o
  }
  # A NaN exponent below the target.
  nan_exp <- function(nc) mult_object(nc, c(NaN, 0.5, 0.1))
  cases <- rbind(
    expand.grid(nc = c(1:13), what = "base", stringsAsFactors = FALSE),
    expand.grid(nc = c(1, 4, 13), what = c("ruin", "nan_row", "flat", "nan_exp"),
                stringsAsFactors = FALSE))
  makers <- list(base = base, ruin = ruin, nan_row = nan_row, flat = flat,
                 nan_exp = nan_exp)
  # Both kernels of the run's steps: AVX2 where the processor has it, and
  # the portable one.
  withr::local_envvar(KOLV_SIMD = "")
  for (simd in c("", "sse2")) for (i in seq_len(nrow(cases))) {
    Sys.setenv(KOLV_SIMD = simd)
    o <- makers[[cases$what[i]]](cases$nc[i])
    # 4^5 paths of 6 steps from path 2: the low table, a level of tabled
    # multipliers, and runs that begin part-way; then 700 paths of 9 steps,
    # whose last steps take a pow per path.
    for (shape in list(c(2, 4^5, 6), c(2, 701, 9))) {
      info <- paste(cases$what[i], "nc", cases$nc[i], "H", shape[3], "simd", simd)
      expect_bits(lib_prob_profit(shape[1], shape[2], o, shape[3]),
                  ref_prob_profit(shape[1], shape[2], o, shape[3], 0), info)
      for (fs in 0:1)
        expect_bits(lib_probRD(shape[1], shape[2], 0.35, o, shape[3], 0, fs),
                    ref_probRD(shape[1], shape[2], 0.35, o, shape[3], 0, fs),
                    paste(info, "fromStart", fs))
    }
  }
})

test_that("sampled per-path batches that share their first steps give the reference's bits", {
  withr::local_preserve_seed()
  two <- function(nc, adjust)
    mult_object(nc, adjust, rows = rbind(c(-0.6, 0.5)), prob = c(0.45, 0.55))
  cases <- list(
    # Two rows and sample = 2^H: the low digits of the draws agree, so the
    # batches share their first steps; over two batches.
    list(o = two(3, c(1, 0.5, 0.1)), H = 40, n = 1100, sample = 2^40),
    list(o = two(1, c(1, 0.5, 0.1)), H = 9, n = 1100, sample = 2^9),
    list(o = two(12, c(3, 0, 0.1)), H = 30, n = 300, sample = 2^30),
    list(o = two(13, c(NaN, 0.5, 0.1)), H = 12, n = 300, sample = 2^12),
    # NaN equities on row 1.
    list(o = local({ x <- two(2, c(1, 0.5, 0.1)); x[[1]][2, 2] <- NaN; x }),
         H = 12, n = 300, sample = 2^12),
    # Twenty rows: few shared steps, so the batches after the first are
    # formed without sharing.
    list(o = mult_object(2, c(1, 0.5, 0.1), rows = rbind(seq(-0.5, 0.45, 0.05)),
                         prob = rep(0.05, 20)), H = 9, n = 1500, sample = 20^9))
  for (cs in cases) {
    info <- paste("nc", NCOL(cs$o[[1]]), "H", cs$H, "sample", cs$sample)
    set.seed(5)
    got <- lib_prob_profit(1, cs$n, cs$o, cs$H, cs$sample)
    after <- .Random.seed
    set.seed(5)
    expect_bits(got, ref_prob_profit(1, cs$n, cs$o, cs$H, cs$sample), info)
    expect_identical(after, .Random.seed, info = info)
    set.seed(6)
    got <- lib_probRD(1, cs$n, 0.4, cs$o, cs$H, cs$sample, 0)
    set.seed(6)
    expect_bits(got, ref_probRD(1, cs$n, 0.4, cs$o, cs$H, cs$sample, 0), info)
  }
})

# prob_profit with the target at the exact final equities of some of the
# range's paths (those in [0.5, 2), where adjust[3] = G - 1 gives the target
# G back): an error of one bit in such a path's step HPRs moves it across
# its own target. The two exponents are equal, so that the target does not
# choose between them and the step HPRs do not depend on it.
exact_targets_differ <- function(o, beg, end, H, sample) {
  G <- P <- double()
  set.seed(5)
  ref_walk(beg, end, o, H, sample, function(path, S) {
    p <- 1
    for (m in rev(seq_along(path))) p <- p * o[[2]][path[m] + 1L]
    g <- 1
    for (m in seq_along(path)) g <- g * S[m]
    G[length(G) + 1] <<- g
    P[length(P) + 1] <<- p
  })
  near <- unique(G[is.finite(G) & G >= 0.5 & G < 2])
  near <- near[(near - 1) + 1 == near]
  bad <- character()
  for (t in near[unique(round(seq(1, length(near), length.out = min(6, length(near)))))]) {
    hit <- 0
    total <- 0
    for (i in seq_along(G)) {
      if (isTRUE(G[i] >= t)) hit <- hit + P[i]
      total <- total + P[i]
    }
    o2 <- o
    o2[[5]][3] <- t - 1
    set.seed(5)
    if (!identical(lib_prob_profit(beg, end, o2, H, sample), c(hit, total)))
      bad <- c(bad, format(t, digits = 17))
  }
  if (length(near) == 0) "no path in [0.5, 2)" else bad
}

test_that("paths at their own profit target take it with tabled and shared steps", {
  withr::local_preserve_seed()
  withr::local_envvar(KOLV_SIMD = "")
  two <- function(nc, adjust)
    mult_object(nc, adjust, rows = rbind(c(-0.3, 0.25)), prob = c(0.45, 0.55))
  cases <- list(
    list(o = mult_object(3, c(1, 1, 0.1)), beg = 2, end = 4^5, H = 6, sample = 0),
    list(o = local({ x <- mult_object(7, c(1, 1, 0.1)); x[[3]] <- rep(0.1 / 7, 7); x }),
         beg = 2, end = 701, H = 9, sample = 0),
    list(o = two(3, c(1, 1, 0.1)), beg = 1, end = 1100, H = 40, sample = 2^40),
    list(o = two(1, c(0.5, 0.5, 0.1)), beg = 1, end = 1100, H = 9, sample = 2^9))
  for (simd in c("", "sse2")) for (cs in cases) {
    Sys.setenv(KOLV_SIMD = simd)
    expect_identical(exact_targets_differ(cs$o, cs$beg, cs$end, cs$H, cs$sample),
                     character(),
                     info = paste("H", cs$H, "sample", cs$sample, "simd", simd))
  }
})
