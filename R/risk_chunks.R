# The measures' chunk functions and their combiners: the work of
# prob_drawdown(), prob_profit() and risk_table() cut into chunks that
# run_chunks() runs (one call of the engine for all of them with no plan
# of workers, futures under a plan), and the drawdown risk at fractions
# that the risk limit, the frontier and a fit's plot measure.

# Default chunking. Exact work: chunks of at least this many paths (the
# engine's fixed-table enumeration runs at about a nanosecond a path and
# builds deeper tables, and caches more later steps, for longer calls: one
# enumeration of 6^11 paths cut into 12 chunks costs some 13% more than in
# one call, into 30 some 20%, and 20^7 paths cut into 30 chunks (each
# shorter than one first row's 20^6 paths) take twice one call's time
# against 1.2 times in 12, so its chunks are long, some 70 ms each;
# with the leverage multiplier a path costs some ten times more and
# shorter chunks cost nothing extra), and at most so many chunks: enough
# chunks for the threads or workers of a machine to share a job of a
# second evenly. Sampled work: blocks of about this many paths, at most so
# many blocks.
exact_chunk_paths_fixed <- 2^26
exact_chunk_paths_multiplier <- 2^21
exact_max_chunks <- 120
sample_chunk_paths <- 2^15
sample_max_chunks <- 10080

# The engine's counts for one seed: the paths of the portfolio `x` as it
# is (its adjust[3] is the profit target and the leverage switch), `n`
# paths of `horizon` steps, the loss level `loss` (floor 1 - loss) and four
# seed words (drawn from R's generator when NULL), the rows of each path
# independent or, with a mean block length `block`, in blocks of the
# table's time order. Returns the list fail_start, fail_peak, touch, reach
# (per-step counts of paths, doubles) and n. The same seed gives the same
# counts, so a search that calls it with one seed for every candidate
# compares the candidates on common random numbers. The paths are one
# stream of those words cut into blocks of about count_block_paths paths
# (by n alone), which run on the engine's threads. No argument checks
# beyond the engine's own.
count_block_paths <- 1024
count_max_blocks <- 65536
sample_counts <- function(x, horizon, n, loss, seed = NULL, block = NULL) {
  if (is.null(seed)) seed <- seed_words()
  k <- min(count_max_blocks, ceiling(n / count_block_paths))
  .Call(C_kolv_sample_blocks, x, as.integer(horizon), split_sizes(n, k),
        as.double(loss), as.double(seed), block_length(block), block_times(x, block),
        engine_threads())
}

# The default number of chunks of an exact enumeration of `work` paths of
# the portfolio `obj` (whose exponents say whether the multiplier is on).
default_exact_chunks <- function(work, obj) {
  adj <- kolv_adjust(obj)
  fixed <- adj[1] == 0 && adj[2] == 0
  least <- if (fixed) exact_chunk_paths_fixed else exact_chunk_paths_multiplier
  min(exact_max_chunks, ladder_down(work / least))
}

default_sample_chunks <- function(n)
  min(sample_max_chunks, ladder_up(n / sample_chunk_paths))

# One chunk, as a worker of a plan runs it (on the worker's threads), and
# all of them at once on the engine's threads.
drawdown_chunk <- function(r, obj, loss, H, fs)
  .Call(C_probRD, r[1], r[2], loss, obj, H, 0, fs)

drawdown_batch <- function(items, obj, loss, H, fs, threads)
  .Call(C_kolv_probrd_chunks, vapply(items, `[`, 0, 1), vapply(items, `[`, 0, 2),
        loss, obj, H, fs, threads)

profit_chunk <- function(t, obj)
  .Call(C_prob_profit, t[2], t[3], obj, as.integer(t[1]), 0)

profit_batch <- function(items, obj, threads)
  .Call(C_kolv_profit_chunks, vapply(items, `[`, 0, 1), vapply(items, `[`, 0, 2),
        vapply(items, `[`, 0, 3), obj, threads)

# The engine's block arguments: the mean block length as a double and the
# rows' time positions, both NULL for rows drawn independently.
block_length <- function(block) if (is.null(block)) NULL else as.double(block)
block_times <- function(obj, block) if (is.null(block)) NULL else block_time(obj)

sample_chunk <- function(b, obj, H, loss, what, block = NULL)
  .Call(C_kolv_sample_blocks, obj, H, b$size, loss, b$seed, block_length(block),
        block_times(obj, block), engine_threads())[[what]]

# The blocks' counts added up: whole numbers, so the same sum in any order.
sample_batch <- function(items, obj, H, loss, what, block = NULL, threads) {
  sizes <- vapply(items, function(b) b$size, 0)
  seeds <- unlist(lapply(items, function(b) b$seed))
  list(.Call(C_kolv_sample_blocks, obj, H, sizes, loss, seeds, block_length(block),
             block_times(obj, block), threads)[[what]])
}

# prob_drawdown(method = "exact"): fail / sum of probRD over all B^H paths,
# the chunks' sums added in chunk order.
exact_drawdown <- function(obj, loss, H, from_start, chunks) {
  N <- nrow(kolv_outcomes(obj))^H
  k <- if (is.null(chunks)) default_exact_chunks(N, obj) else min(chunks, N)
  res <- run_chunks(split_range(N, k), "drawdown_chunk",
                    list(obj = obj, loss = loss, H = as.integer(H),
                         fs = as.integer(from_start)), "drawdown_batch")
  fail <- res[[1]]$fail
  total <- res[[1]]$sum
  for (r in res[-1]) {
    fail <- fail + r$fail
    total <- total + r$sum
  }
  fail / total
}

# prob_profit(method = "exact"): hit / total of prob_profit for every horizon
# 1..H over its B^h paths. The work is cut into about `chunks` pieces of
# equal size, each horizon into at least one.
exact_profit <- function(obj, H, chunks) {
  N <- nrow(kolv_outcomes(obj))^seq_len(H)
  work <- sum(N)
  k <- if (is.null(chunks)) default_exact_chunks(work, obj) else chunks
  tasks <- list()
  for (h in seq_len(H)) {
    pieces <- min(N[h], max(1, ceiling(N[h] * k / work)))
    for (r in split_range(N[h], pieces)) tasks[[length(tasks) + 1]] <- c(h, r)
  }
  res <- run_chunks(tasks, "profit_chunk", list(obj = obj), "profit_batch")
  hit <- total <- numeric(H)
  started <- logical(H)
  for (i in seq_along(tasks)) {
    h <- tasks[[i]][1]
    if (started[h]) {
      hit[h] <- hit[h] + res[[i]][1]
      total[h] <- total[h] + res[[i]][2]
    } else {
      hit[h] <- res[[i]][1]
      total[h] <- res[[i]][2]
      started[h] <- TRUE
    }
  }
  hit / total
}

# The sampler's per-step counts `what` over n paths in blocks. Every block's
# four seed words are drawn here, in block order, from R's generator before
# any block runs, so the counts depend on the random state, on n and on
# the number of blocks, never on where the blocks run. With a mean block
# length `block` the rows of each path come in blocks of the time order.
sampled_counts <- function(obj, H, n, loss, what, chunks, block = NULL) {
  k <- if (is.null(chunks)) default_sample_chunks(n) else min(chunks, n)
  sizes <- split_sizes(n, k)
  seeds <- matrix(seed_words_n(k), ncol = 4, byrow = TRUE)
  blocks <- lapply(seq_len(k), function(i) list(size = sizes[i], seed = seeds[i, ]))
  res <- run_chunks(blocks, "sample_chunk",
                    list(obj = obj, H = as.integer(H), loss = loss, what = what,
                         block = block),
                    "sample_batch")
  counts <- res[[1]]
  for (r in res[-1]) counts <- counts + r
  counts
}


# ---------------------------------------------------------------------------
# The drawdown risk at fractions

# "fail_start" or "fail_peak": the counts of a fall from `from`.
fall_counts <- function(from) if (from == "start") "fail_start" else "fail_peak"

# A drawdown question to measure at many fractions: a fall of `loss` from
# `from` (checked) by step `horizon` of the paths of the portfolio `obj`, in
# blocks of mean length `block` (or NULL), with its rows in the order that
# gives them their own HPRs at the fractions `order_at` (see own_order())
# wherever that order serves, so that every fraction measured shares the
# same paths; `order_at` NULL orders each copy on its own.
drawdown_question <- function(obj, loss, horizon, from, block, order_at = NULL)
  list(obj = obj, loss = loss, horizon = horizon, what = fall_counts(from), block = block,
       prefer = if (!is.null(order_at)) as.vector(own_order(engine_copy(obj, order_at))))

# One chunk: the question `q` at the fractions `f`, on n paths of seed
# words `seed`: list(probability, ghpr (of the copy measured, when asked),
# short (the rows whose returns could not be kept, or NULL)).
drawdown_at_chunk <- function(f, q, n, seed, ghpr = FALSE) {
  tally <- short_tally()
  own <- own_rows(engine_copy(q$obj, f), q$prefer, tally)
  list(probability = sample_counts(own, q$horizon, n, q$loss, seed, q$block)[[q$what]][q$horizon] / n,
       ghpr = if (ghpr) .Call(C_ghpr, own),
       short = if (tally$calls > 0) tally$short)
}

# The drawdown risk of the question `q` at each of the fractions in the
# list `fs`, on n paths of seed words `seed`: the chunks' results, in
# order. Rows whose returns could not be kept go to `tally` (see
# own_rows()), or without one are warned of at once. `here` and
# `progress` as for run_chunks(): the steps of a search run here, one at a
# time, and signal their own progress.
sampled_drawdown_at <- function(q, fs, n, seed, tally = NULL, ghpr = FALSE, here = TRUE,
                                progress = FALSE) {
  res <- run_chunks(fs, "drawdown_at_chunk", list(q = q, n = n, seed = seed, ghpr = ghpr),
                    here = here, progress = progress)
  for (r in res) if (!is.null(r$short)) {
    if (is.null(tally)) warn_short(r$short)
    else {
      tally$short <- max(tally$short, r$short)
      tally$calls <- tally$calls + 1
    }
  }
  res
}

# The drawdown risk of `q` at the one fraction vector `f`.
drawdown_at <- function(q, f, n, seed, tally = NULL)
  sampled_drawdown_at(q, list(f), n, seed, tally)[[1]]$probability
