# Paths in blocks of the table's time order (a stationary bootstrap): the
# sampler's block step against plain-R stationary bootstraps, the automatic
# block length, block = NULL as before, chunkings, plans and kernels, and
# the argument's errors.

block_paths <- function(object, horizon, n, loss, seed, block, time = NULL)
  .Call("kolv_sample_paths_block", object, horizon, n, loss, seed, block, time)

# The stationary bootstrap's row chain: from row i the next row is i + 1
# (after the last, the first) with probability 1 - 1/b, and otherwise a row
# drawn by the normalised probabilities p.
block_transitions <- function(p, b) {
  B <- length(p)
  keep <- 1 - 1 / b
  Tm <- matrix(0, B, B)
  for (i in seq_len(B)) {
    for (j in seq_len(B)) Tm[i, j] <- Tm[i, j] + (1 / b) * p[j]
    nxt <- if (i == B) 1 else i + 1
    Tm[i, nxt] <- Tm[i, nxt] + keep
  }
  Tm
}

# The exact probabilities of the four events per step over the block
# chain's paths, every path of `horizon` rows enumerated in R
# (helper-path-events.R) with its chain probability.
enumerate_block_events <- function(object, horizon, loss, b) {
  p <- as.double(object[[2]])
  p <- p / sum(p)
  Tm <- block_transitions(p, b)
  enumerate_path_events(object, horizon, loss, function(path) {
    P <- p[path[1] + 1L]
    for (m in seq_len(horizon)[-1]) P <- P * Tm[path[m - 1] + 1L, path[m] + 1L]
    P
  })
}

test_that("block counts lie within 4 standard errors of the block chain's exact probabilities", {
  four_rows <- matrix(c(-3, -1, 1, 4, 2, -2, 1, -1), 4)
  cases <- list(
    # object, horizon, loss, block, n
    list(kolv_object(adjust = c(0, 0, 0.5)), 5L, 0.5, 3, 2e5),
    list(kolv_object(adjust = c(0, 0, 0.5)), 5L, 0.6, 1, 2e5),
    list(kolv_object(adjust = c(1, 0, 0.5)), 5L, 0.6, 2.5, 2e5),
    list(kolv_object(adjust = c(0, 1, 0.5)), 6L, 0.6, 8, 2e5),
    # every path one block: a start drawn by probability, then time order
    list(kolv_object(prob = c(0.6, 0.1, 0.3), adjust = c(0, 0, 0.5)), 6L, 0.5, Inf, 1e5),
    # a row of probability 0 is never a block's start but is moved on to
    list(kolv_object(prob = c(0, 0.5, 0.5), adjust = c(0, 0, 0.6)), 5L, 0.5, 4, 2e5),
    list(kolv_object(prob = c(0, 0.5, 0.5), adjust = c(1, 0, 0.6)), 5L, 0.5, 4, 2e5),
    # four rows, probabilities not summing to 1, both sources
    list(kolv_object(outcomes = four_rows, prob = c(1, 2, 3, 2), fraction = c(0.3, 0.4),
                     worstLoss = c(-3, -2), adjust = c(0, 0, 0.2)), 5L, 0.2, 5, 2e5),
    list(kolv_object(outcomes = four_rows, prob = c(1, 2, 3, 2), fraction = c(0.3, 0.4),
                     worstLoss = c(-3, -2), adjust = c(-0.4, 2, 0.2)), 5L, 0.2, 1.5, 2e5)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    o <- cs[[1]]
    info <- paste("case", i, "adjust", deparse(o[[5]]), "prob", deparse(o[[2]]),
                  "block", cs[[4]])
    got <- block_paths(o, cs[[2]], cs[[5]], cs[[3]], c(17, 4, 2027, i), cs[[4]])
    want <- enumerate_block_events(o, cs[[2]], cs[[3]], cs[[4]])
    for (what in colnames(want)) {
      est <- got[[what]] / cs[[5]]
      se <- sqrt(want[, what] * (1 - want[, what]) / cs[[5]])
      expect_true(all(abs(est - want[, what]) <= 4 * se + 1e-12),
                  info = paste(info, what, "estimates", paste(format(est), collapse = " "),
                               "exact", paste(format(want[, what]), collapse = " ")))
    }
  }
})

test_that("a path's rows follow the block chain: starts by probability, then moves on or starts anew", {
  # Five rows of uneven probability, every path's rows recorded: the first
  # step's rows and every step's transitions, counted over all paths,
  # within 4 standard errors of the chain's probabilities.
  p <- c(0.05, 0.4, 0.1, 0.3, 0.15)
  o <- kolv_object(outcomes = matrix(c(-1, 0.5, 1, -0.5, 2), 5), prob = p * 3,
                   fraction = 0.1, worstLoss = -1)
  n <- 4e4
  H <- 6L
  for (b in c(1, 2, 7.5)) {
    rec <- .Call("kolv_sample_equity_block", o, H, n, NULL, c(3, 1, 4, 1), NULL, b, NULL,
                 NULL)
    rows <- rec$rows
    first <- tabulate(rows[, 1], 5) / n
    expect_true(all(abs(first - p) <= 4 * sqrt(p * (1 - p) / n)), info = paste("block", b))
    Tm <- block_transitions(p, b)
    from <- as.vector(rows[, -H])
    to <- as.vector(rows[, -1])
    for (i in 1:5) {
      k <- sum(from == i)
      share <- tabulate(to[from == i], 5) / k
      # given the row before, each step's row is a fresh draw of the chain
      expect_true(all(abs(share - Tm[i, ]) <= 4 * sqrt(Tm[i, ] * (1 - Tm[i, ]) / k) + 1e-12),
                  info = paste("block", b, "row", i, paste(format(share), collapse = " ")))
    }
    # the equities are those of the recorded rows' HPRs
    T <- ref_hpr(o)
    eq <- t(apply(matrix(T[rows], n, H), 1, cumprod))
    expect_equal(rec$equity, eq, tolerance = 1e-13)
  }
})

# A plain-R stationary bootstrap: n paths of H rows of the series `hpr` in
# time order, blocks of mean length b, R's own random numbers; the share of
# paths fallen by `loss` from the peak by the last step.
plain_block_drawdown <- function(hpr, prob, H, n, b, loss) {
  B <- length(hpr)
  fallen <- 0
  for (k in seq_len(n)) {
    row <- sample.int(B, 1, prob = prob)
    G <- 1
    peak <- 1
    hit <- FALSE
    for (m in seq_len(H)) {
      if (m > 1) {
        if (stats::runif(1) < 1 - 1 / b) row <- if (row == B) 1 else row + 1
        else row <- sample.int(B, 1, prob = prob)
      }
      G <- G * hpr[row]
      if (G <= (1 - loss) * peak) hit <- TRUE
      if (G > peak) peak <- G
    }
    fallen <- fallen + hit
  }
  fallen / n
}

# A persistent table: 60 periods, a calm run, a storm of losses and a
# recovery, each with some noise; its HPRs are about 1 + r.
persistent_table <- function() {
  set.seed(42)
  r <- c(rnorm(20, 0.01, 0.01), rnorm(15, -0.03, 0.01), rnorm(25, 0.015, 0.01))
  kolv(cbind(a = r), fraction = 0.05)
}
persistent_hpr <- function(x) 1 + x$outcomes[, 1] * (x$fraction[[1]] / -x$worstLoss[[1]])

test_that("prob_drawdown() with a block agrees with a plain-R stationary bootstrap", {
  x <- persistent_table()
  hpr <- persistent_hpr(x)
  for (b in c(3, 12)) {
    set.seed(5)
    mine <- prob_drawdown(x, loss = 0.15, horizon = 20, n = 2e5, block = b)$probability[20]
    set.seed(6)
    n_plain <- 2e4
    plain <- plain_block_drawdown(hpr, x$prob, 20, n_plain, b, 0.15)
    se <- sqrt(mine * (1 - mine) / 2e5 + plain * (1 - plain) / n_plain)
    expect_lt(abs(mine - plain), 4 * se)
  }
})

test_that("a strongly persistent series has a higher drawdown risk with blocks", {
  x <- persistent_table()
  set.seed(9)
  iid <- prob_drawdown(x, loss = 0.15, horizon = 20, n = 1e5)
  set.seed(9)
  blk <- prob_drawdown(x, loss = 0.15, horizon = 20, n = 1e5, block = 10)
  set.seed(9)
  auto <- prob_drawdown(x, loss = 0.15, horizon = 20, n = 1e5, block = "auto")
  se <- function(d) d$std_error[20]
  expect_gt(blk$probability[20] - iid$probability[20], 10 * sqrt(se(blk)^2 + se(iid)^2))
  expect_gt(attr(auto, "block"), 3)
  expect_gt(auto$probability[20] - iid$probability[20], 10 * sqrt(se(auto)^2 + se(iid)^2))
  expect_null(attr(iid, "block"))
  expect_identical(attr(blk, "block"), 10)
  expect_identical(attr(blk, "method"), "sample")
  expect_output(print(blk), "mean length 10 ")
  # risk_table() is the same pass of the sampler
  set.seed(9)
  rt <- risk_table(x, loss = 0.15, horizon = c(5, 20), n = 1e5, block = 10)
  expect_identical(rt$probability, blk$probability[c(5, 20)])
  expect_identical(attr(rt, "block"), 10)
  expect_output(print(rt), "mean length 10 ")
  # equity falls further in the lower quantiles with the storm kept whole
  set.seed(9)
  eq_iid <- equity_quantiles(x, horizon = 20, probs = 0.05, n = 2e4)
  set.seed(9)
  eq_blk <- equity_quantiles(x, horizon = 20, probs = 0.05, n = 2e4, block = 10)
  expect_lt(eq_blk$q5[20], eq_iid$q5[20])
  expect_identical(attr(eq_blk, "block"), 10)
  expect_output(print(eq_blk), "mean length 10 ")
})

# The automatic rule computed again with explicit loops: autocovariances,
# the first run of K insignificant autocorrelations, the flat-top window
# and the stationary bootstrap's length.
plain_auto_block <- function(h) {
  n <- length(h)
  mu <- 0
  for (v in h) mu <- mu + v
  mu <- mu / n
  acov <- function(k) {
    s <- 0
    for (t in seq_len(n - k)) s <- s + (h[t] - mu) * (h[t + k] - mu)
    s / n
  }
  K <- max(5, ceiling(sqrt(log10(n))))
  m_max <- min(ceiling(sqrt(n)) + K, n - 1)
  R0 <- acov(0)
  R <- numeric(m_max)
  for (k in 1:m_max) R[k] <- acov(k)
  crit <- 2 * sqrt(log10(n) / n)
  m <- NA
  for (j in 1:(m_max - K)) {
    run <- TRUE
    for (k in (j + 1):(j + K)) if (abs(R[k] / R0) >= crit) run <- FALSE
    if (run) {
      m <- j
      break
    }
  }
  M <- if (is.na(m)) m_max else min(2 * m, m_max)
  G <- 0
  g <- R0
  for (k in 1:M) {
    t <- k / M
    lam <- if (t <= 0.5) 1 else 2 * (1 - t)
    G <- G + 2 * lam * k * R[k]
    g <- g + 2 * lam * R[k]
  }
  b <- (G^2 / g^2)^(1 / 3) * n^(1 / 3)
  min(max(b, 1), ceiling(min(3 * sqrt(n), n / 3)))
}

test_that("the automatic block length follows the rule on known series", {
  set.seed(2004)
  ar <- function(n, phi) as.vector(stats::filter(rnorm(n), phi, method = "recursive"))
  series <- list(ar05 = ar(2000, 0.5), ar09 = ar(500, 0.9), noise = rnorm(300),
                 short = c(1, 3, 2, 5, 4, 6, 5, 8, 7, 9, 8, 10))
  for (nm in names(series)) {
    expect_equal(Kolv:::auto_block_length(series[[nm]]), plain_auto_block(series[[nm]]),
                 tolerance = 1e-12, info = nm)
  }
  # An AR(1) series of coefficient phi has the length (2 phi / (1 - phi^2))^(2/3)
  # n^(1/3) in the limit: 15.3 for phi = 0.5 over 2000 values.
  expect_equal(Kolv:::auto_block_length(series$ar05), (2 * 0.5 / 0.75)^(2 / 3) * 2000^(1 / 3),
               tolerance = 0.3)
  # At the cap ceiling(min(3 sqrt(n), n / 3)) for an alternating series,
  # short for white noise, 1 for a constant series.
  expect_identical(Kolv:::auto_block_length(rep(c(-1, 1), 100)), ceiling(3 * sqrt(200)))
  expect_lt(Kolv:::auto_block_length(series$noise), Kolv:::auto_block_length(series$ar05) / 3)
  expect_identical(Kolv:::auto_block_length(rep(1.01, 50)), 1)
  expect_identical(Kolv:::auto_block_length(1.5), 1)
})

test_that("block = \"auto\" takes the length from the portfolio's HPR series and keeps it", {
  x <- persistent_table()
  b <- Kolv:::auto_block_length(persistent_hpr(x))
  set.seed(3)
  auto <- prob_profit(x, target = 0.1, horizon = 15, n = 1e4, block = "auto")
  used <- attr(auto, "block")
  expect_equal(used, b, tolerance = 1e-12)
  set.seed(3)
  expect_identical(prob_profit(x, target = 0.1, horizon = 15, n = 1e4, block = used), auto)
  expect_output(print(auto), sprintf("mean length %s ", format(b, digits = 4)), fixed = TRUE)
  # The frontier chooses from the optimum's series, the same at every
  # scale, and samples each scale's risk in blocks: at scale 0.5, the
  # sampler's count at half the optimum from the same random state (one
  # seed for every scale).
  fit <- optimal_f(x)
  fstar <- unname(fit$f)
  bf <- Kolv:::auto_block_length(persistent_hpr(fit$portfolio))
  set.seed(3)
  fr <- growth_frontier(x, loss = 0.1, horizon = 10, scales = c(0.5, 1), n = 5000,
                        block = "auto")
  expect_equal(attr(fr, "block"), bf, tolerance = 1e-12)
  half <- kolv(cbind(a = x$outcomes[, 1]), fraction = 0.5 * fstar)
  set.seed(3)
  counts <- Kolv:::sample_counts(Kolv:::own_rows(Kolv:::engine_copy(half)), 10L, 5000, 0.1,
                                 Kolv:::seed_words(), attr(fr, "block"))
  expect_identical(fr$probability[1], counts$fail_peak[10] / 5000)
  expect_output(print(fr), "stationary bootstrap")
})

test_that("the drawdown limit of optimal_f() samples in blocks", {
  x <- persistent_table()
  set.seed(8)
  iid <- optimal_f(x, max_drawdown = c(loss = 0.1, horizon = 10, prob = 0.1, n = 5000))
  set.seed(8)
  blk <- optimal_f(x, max_drawdown = c(loss = 0.1, horizon = 10, prob = 0.1, n = 5000,
                                       block = 10))
  set.seed(8)
  auto <- optimal_f(x, max_drawdown = c(loss = 0.1, horizon = 10, prob = 0.1, n = 5000,
                                        block = "auto"))
  set.seed(8)
  listed <- optimal_f(x, max_drawdown = list(loss = 0.1, horizon = 10, prob = 0.1,
                                             n = 5000, block = "auto"))
  expect_null(iid$risk$block)
  expect_identical(blk$risk$block, 10)
  expect_gt(auto$risk$block, 3)
  expect_identical(listed, auto)
  # runs of losses make the limit bind at smaller fractions
  expect_lt(blk$f[[1]], iid$f[[1]])
  expect_lt(auto$f[[1]], iid$f[[1]])
  # the fit's fresh estimate is of block paths: measured again in blocks it
  # keeps the limit
  set.seed(1)
  again <- prob_drawdown(blk, loss = 0.1, horizon = 10, n = 1e5, block = 10)
  expect_lt(again$probability[10], 0.1 + 4 * again$std_error[10])
  expect_output(print(blk), "mean length 10 ")
})

test_that("block = NULL gives today's numbers bit for bit", {
  p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  set.seed(7)
  a <- prob_drawdown(p, loss = c(0.1, 0.2), horizon = 6, method = "sample", n = 5000,
                     block = NULL)
  expect_identical(a$probability, c(1127, 2074, 2720, 3292, 3722, 4046, 612, 1293,
                                    1867, 2358, 2783, 3130) / 5000)
  expect_null(attr(a, "block"))
  set.seed(7)
  b <- prob_profit(p, target = 0.1, horizon = 5, touch = TRUE, n = 3000, block = NULL)
  expect_identical(b$probability, c(1505, 2005, 2243, 2394, 2500) / 3000)
  set.seed(7)
  rt <- risk_table(p, loss = c(0.1, 0.3), horizon = c(2, 8), method = "sample", n = 4000,
                   block = NULL)
  expect_identical(rt$probability, c(1628, 3537, 480, 1949) / 4000)
  set.seed(7)
  eq <- equity_quantiles(p, horizon = 4, probs = c(0.1, 0.5, 0.9), n = 2001, block = NULL)
  expect_bits(unname(as.matrix(eq[-1])), matrix(c(
    0x1.8b9357a34f4eap-1, 0x1.6b05fae8c6f95p-1, 0x1.594d48e9d7e17p-1,
    0x1.528def7a1bf09p-1, 0x1.14a1848886714p+0, 0x1.274524eba6bc7p+0,
    0x1.36e509ba9a9d9p+0, 0x1.4dae141a1d116p+0, 0x1.66c40dd11227ep+0,
    0x1.b6d4b28fdb5b8p+0, 0x1.02b1a6c08dce7p+1, 0x1.261e8f06a2c0fp+1), 4, 3))
  # the frontier and the risk limit: the same as without the argument
  x <- kolv(strategies)
  set.seed(7)
  fr <- growth_frontier(x, loss = 0.2, horizon = 6, scales = c(0.5, 1), n = 3000)
  set.seed(7)
  expect_identical(growth_frontier(x, loss = 0.2, horizon = 6, scales = c(0.5, 1), n = 3000,
                                   block = NULL), fr)
  expect_identical(fr$probability, c(1184, 2280) / 3000)
  limit <- c(loss = 0.2, horizon = 6, prob = 0.1, n = 2000)
  set.seed(7)
  fit <- optimal_f(x, max_drawdown = limit)
  expect_identical(fit$risk$probability, 0.09921)
  # the entry point with a NULL block draws the paths of the one without
  o <- kolv_object(adjust = c(1, 0, 0.5))
  expect_identical(block_paths(o, 7L, 3000, c(0.3, 0.6), c(1, 2, 3, 4), NULL),
                   .Call("kolv_sample_paths", o, 7L, 3000, c(0.3, 0.6), c(1, 2, 3, 4)))
  expect_identical(
    .Call("kolv_sample_equity_block", o, 5L, 999, c(1, 500, 999), c(4, 3, 2, 1), NULL, NULL,
          NULL, c(2, 0)),
    .Call("kolv_sample_equity", o, 5L, 999, c(1, 500, 999), c(4, 3, 2, 1), NULL, NULL))
})

test_that("block results are the same for every chunking of the engine's work, plan and kernel", {
  x <- persistent_table()
  # the chunks' counts add up to the engine's counts for their seeds
  set.seed(12)
  d <- prob_drawdown(x, loss = 0.1, horizon = 9, n = 9001, chunks = 3, block = 5)
  set.seed(12)
  seeds <- matrix(floor(stats::runif(12) * 4294967296), ncol = 4, byrow = TRUE)
  obj <- Kolv:::own_rows(Kolv:::engine_copy(x))
  total <- 0
  for (k in 1:3) total <- total + block_paths(obj, 9L, 3000 + (k == 1), 0.1, seeds[k, ], 5)$fail_peak
  expect_identical(d$probability, total / 9001)
  # the default chunking is the ladder's count
  set.seed(12)
  dflt <- prob_drawdown(x, loss = 0.1, horizon = 9, n = 6e5, block = 5)
  set.seed(12)
  expect_identical(prob_drawdown(x, loss = 0.1, horizon = 9, n = 6e5, block = 5,
                                 chunks = Kolv:::default_sample_chunks(6e5)), dflt)
  # On a long horizon the engine walks the paths in groups between its
  # interrupt checks (838 paths of 5000 steps): the counts of the paths and
  # the recorded paths of the same seed agree across the groups' seams.
  o <- Kolv:::own_rows(Kolv:::engine_copy(x))
  seed <- c(5, 6, 7, 8)
  counts <- block_paths(o, 5000L, 2000, 0.3, seed, 20)
  rec <- .Call("kolv_sample_equity_block", o, 5000L, 2000, NULL, seed, NULL, 20, NULL, NULL)
  fallen <- rowSums(rec$equity <= 1 - 0.3) > 0
  first <- apply(rec$equity <= 1 - 0.3, 1, function(v) if (any(v)) which(v)[1] else NA)
  expect_identical(counts$fail_start, cumsum(tabulate(first, 5000)) + 0)
  expect_gt(sum(fallen), 0)

  # a 2-worker multisession plan gives the sequential results
  jobs <- function() {
    set.seed(21)
    list(prob_drawdown(x, loss = 0.1, horizon = 9, n = 2e4, chunks = 4, block = 5),
         prob_profit(x, target = 0.05, horizon = 9, touch = TRUE, n = 2e4, chunks = 3,
                     block = "auto"),
         risk_table(x, loss = c(0.1, 0.2), horizon = c(3, 9), n = 2e4, chunks = 5,
                    block = 2.5))
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  ref <- jobs()
  future::plan(future::multisession, workers = 2)
  expect_identical(jobs(), ref)
  future::plan(future::sequential)

  # the equity quantiles' portable and AVX2 counting kernels
  withr::local_envvar(KOLV_SIMD = "sse2")
  set.seed(4)
  portable <- equity_quantiles(x, horizon = 12, probs = c(0.01, 0.5, 0.99), n = 30001,
                               block = 6)
  withr::local_envvar(KOLV_SIMD = "")
  set.seed(4)
  expect_identical(equity_quantiles(x, horizon = 12, probs = c(0.01, 0.5, 0.99), n = 30001,
                                    block = 6), portable)
})

test_that("a bad block is refused with a message naming the argument", {
  x <- persistent_table()
  jt <- joint_table(kolv(strategies, fraction = c(0.1, 0.3, 0.4)), bins = 2)
  must <- "`block` must be NULL \\(rows independent\\), \"auto\" or a mean block length of at least 1, not"
  cases <- list(
    list(quote(prob_drawdown(x, 0.1, 5, block = 0.5)), paste(must, "0.5$")),
    list(quote(prob_drawdown(x, 0.1, 5, block = 0)), paste(must, "0$")),
    list(quote(prob_drawdown(x, 0.1, 5, block = -Inf)), paste(must, "-Inf$")),
    list(quote(prob_drawdown(x, 0.1, 5, block = NA)), paste(must, "NA$")),
    list(quote(prob_drawdown(x, 0.1, 5, block = NA_real_)), paste(must, "NA$")),
    list(quote(prob_drawdown(x, 0.1, 5, block = NaN)), paste(must, "NA$")),
    list(quote(prob_profit(x, 0.1, 5, block = "fixed")), paste(must, "\"fixed\"$")),
    list(quote(risk_table(x, 0.1, 5, block = "Auto")), paste(must, "\"Auto\"$")),
    list(quote(equity_quantiles(x, 5, block = c(2, 3))), paste(must, "a double vector of length 2$")),
    list(quote(growth_frontier(x, 0.1, 5, block = TRUE)), paste(must, "a logical vector of length 1$")),
    list(quote(prob_drawdown(x, 0.1, 5, block = list(2))), paste(must, "a list of length 1$")),
    list(quote(prob_drawdown(x, 0.1, 5, method = "exact", block = 2)),
         "^`method` \"exact\" enumerates paths of independent periods and cannot take a `block`"),
    list(quote(risk_table(x, 0.1, 3, method = "exact", block = "auto")),
         "^`method` \"exact\" enumerates paths of independent periods"),
    list(quote(prob_profit(x, 0.1, 3, method = "exact", block = 3)),
         "^`method` \"exact\" enumerates paths of independent periods"),
    list(quote(prob_drawdown(jt, 0.1, 5, block = 2)),
         "^`block` needs rows in time order, but `x` is a joint table"),
    list(quote(equity_quantiles(jt, 5, block = "auto")),
         "^`block` needs rows in time order, but `x` is a joint table"),
    list(quote(prob_drawdown(optimal_f(jt), 0.1, 5, block = 2)),
         "^`block` needs rows in time order, but `x` is a joint table"),
    list(quote(optimal_f(x, max_drawdown = c(loss = 0.1, horizon = 5, prob = 0.1, block = 0.9))),
         "^`max_drawdown\\[\"block\"\\]` must be NULL .* not 0.9$"),
    list(quote(optimal_f(x, max_drawdown = c(loss = 0.1, horizon = 5, prob = 0.1, block = "x"))),
         "^`max_drawdown\\[\"block\"\\]` must be NULL .* not \"x\"$"),
    list(quote(optimal_f(x, max_drawdown = c(loss = 0.1, horizon = 5, prob = 0.1, block = NA))),
         "^`max_drawdown\\[\"block\"\\]` must be NULL .* not NA$"),
    list(quote(optimal_f(jt, max_drawdown = c(loss = 0.1, horizon = 5, prob = 0.1, block = 2))),
         "^`max_drawdown\\[\"block\"\\]` needs rows in time order")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # the engine refuses what reaches it without the R layer's checks
  o <- kolv_object()
  for (bad in list(0.5, NaN, -1))
    expect_error(block_paths(o, 3L, 10, 0.5, c(1, 2, 3, 4), bad),
                 "block must be a mean block length of at least 1, not")
  for (bad in list("a", c(2, 3), TRUE, numeric(0)))
    expect_error(block_paths(o, 3L, 10, 0.5, c(1, 2, 3, 4), bad),
                 "block must be NULL or one mean block length, at least 1")
  # a refused call leaves the random state alone, so a repeat is reproducible
  set.seed(1)
  before <- .Random.seed
  expect_error(prob_drawdown(x, 0.1, 5, block = 0.5))
  expect_identical(.Random.seed, before)
})

test_that("a table whose rows stand in another order keeps its blocks in time order", {
  equity_block <- function(object, horizon, n, seed, block, time = NULL)
    .Call("kolv_sample_equity_block", object, horizon, n, NULL, seed, NULL, block, time, NULL)
  permuted <- function(o, p) {
    o[[1]] <- o[[1]][p, , drop = FALSE]
    o[[2]] <- o[[2]][p]
    o
  }
  four_rows <- matrix(c(-3, -1, 1, 4, 2, -2, 1, -1), 4)
  p <- c(3L, 1L, 4L, 2L)
  # Without a ruinous row: the rows put in the order p with their time
  # positions draw the paths of the rows in time order, bit for bit, for
  # both sources; the recorded rows are the same periods.
  for (adj in list(c(0, 0, 0.2), c(-0.4, 2, 0.2))) {
    o <- kolv_object(outcomes = four_rows, prob = c(1, 2, 3, 2), fraction = c(0.3, 0.4),
                     worstLoss = c(-3, -2), adjust = adj)
    q <- permuted(o, p)
    expect_identical(block_paths(q, 6L, 5000, c(0.2, 0.4), c(9, 8, 7, 6), 2.5, p - 1),
                     block_paths(o, 6L, 5000, c(0.2, 0.4), c(9, 8, 7, 6), 2.5),
                     info = deparse(adj))
    a <- equity_block(o, 6L, 500, c(1, 1, 2, 3), 3)
    b <- equity_block(q, 6L, 500, c(1, 1, 2, 3), 3, as.integer(p - 1))
    expect_identical(b$equity, a$equity, info = deparse(adj))
    expect_identical(matrix(p[b$rows], nrow(b$rows)), matrix(as.integer(a$rows), nrow(a$rows)),
                     info = deparse(adj))
  }

  # A ruinous row (HPR 1 - 0.8 * 1.5 < 0) at the third of eight periods,
  # put last as the risk functions' engine copies put it, so that every
  # row's table entry is its own HPR: the block paths follow the time order
  # and agree with a plain-R stationary bootstrap of the rows' own HPRs.
  r <- c(0.4, -0.2, -1.5, 0.3, 0.1, -0.4, 0.6, 0.2)
  o <- kolv_object(outcomes = matrix(r), prob = rep(1, 8), fraction = 0.8, worstLoss = -1)
  own <- pmax(0, 1 + 0.8 * r)
  p <- order(own, decreasing = TRUE)
  q <- permuted(o, p)
  expect_true(all(ref_hpr(q) == own[p]))
  H <- 6L
  n <- 2e5
  got <- block_paths(q, H, n, 0.3, c(2, 0, 2, 7), 4, p - 1)$fail_peak[H] / n
  set.seed(31)
  n_plain <- 2e4
  plain <- plain_block_drawdown(own, rep(1, 8), H, n_plain, 4, 0.3)
  se <- sqrt(got * (1 - got) / n + plain * (1 - plain) / n_plain)
  expect_lt(abs(got - plain), 4 * se)
  # a path that reaches the ruinous row stays ruined: most paths of 6 steps
  # in blocks of mean 4 that start near it meet it, more than independently
  iid <- .Call("kolv_sample_paths", q, H, n, 0.3, c(2, 0, 2, 7))$fail_peak[H] / n
  expect_gt(abs(got - iid), 10 * sqrt(got * (1 - got) / n + iid * (1 - iid) / n))

  # time positions that are not a permutation of the rows are refused
  for (bad in list(c(0, 1, 2), c(0, 0, 1, 2), c(0, 1, 2, 4), c(0, 1, NA, 2), c(0, 1, 2.5, 3),
                   c("0", "1", "2", "3")))
    expect_error(block_paths(kolv_object(outcomes = four_rows, prob = rep(1, 4),
                                         fraction = c(0.3, 0.4), worstLoss = c(-3, -2)),
                             3L, 10, 0.5, c(1, 2, 3, 4), 2, bad),
                 "^time must be", info = deparse(bad))
})

test_that("with a ruinous row, prob_drawdown() in blocks keeps the time order of its engine copy's moved rows", {
  # At fraction 1 the worst period (the third of eight) is a ruin, HPR 0:
  # the engine copy lists it last so that every row keeps its own HPR, and
  # the blocks still follow the periods' time order.
  r <- c(0.4, -0.2, -1.5, 0.3, 0.1, -0.4, 0.6, 0.2)
  x <- kolv(cbind(a = r), fraction = 1)
  expect_false(is.null(attr(Kolv:::own_rows(Kolv:::engine_copy(x)), "table_rows")))
  own <- pmax(0, 1 + r / 1.5)
  n <- 2e5
  n_plain <- 2e4
  for (b in c(2, 6)) {
    set.seed(40 + b)
    mine <- prob_drawdown(x, loss = 0.3, horizon = 6, n = n, block = b)$probability[6]
    set.seed(50 + b)
    plain <- plain_block_drawdown(own, x$prob, 6, n_plain, b, 0.3)
    se <- sqrt(mine * (1 - mine) / n + plain * (1 - plain) / n_plain)
    expect_lt(abs(mine - plain), 4 * se)
  }
})
