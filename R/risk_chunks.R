# The work of prob_drawdown() and prob_profit() cut into chunks and handed to
# future.apply under the user's future::plan(), one progress signal per
# chunk. The chunking depends on the work alone, never on the workers.
#
# The plan is the user's: nothing here sets one. future is imported for it
# (future.apply evaluates under future's plan).
#' @importFrom future plan
NULL

# Default chunking: exact work in chunks of at least this many paths, and at
# most so many chunks; sampled work in blocks of this many paths, and at
# most so many blocks.
exact_chunk_paths <- 4e6
exact_max_chunks <- 128
sample_chunk_paths <- 250000
sample_max_chunks <- 10000

# Four seed words in [0, 2^32) for kolv_sample_paths, from R's generator
# (under future.apply, the chunk's own parallel-safe stream).
seed_words <- function() floor(stats::runif(4) * 4294967296)

# The engine's counts for one seed: kolv_sample_paths on the portfolio `x`
# as it is (its adjust[3] is the profit target and the leverage switch),
# `n` paths of `horizon` steps, the loss level `loss` (floor 1 - loss) and
# four seed words (drawn from R's generator when NULL). Returns the list
# fail_start, fail_peak, touch, reach (per-step counts of paths, doubles)
# and n. The same seed gives the same counts, so a search that calls it
# with one seed for every candidate compares the candidates on common
# random numbers. No argument checks beyond the engine's own.
sample_counts <- function(x, horizon, n, loss, seed = NULL) {
  if (is.null(seed)) seed <- seed_words()
  .Call(C_kolv_sample_paths, x, as.integer(horizon), as.double(n),
        as.double(loss), as.double(seed))
}

# k block sizes that add up to N (whole numbers up to 2^53), the first
# N %% k of them one larger.
split_sizes <- function(N, k) {
  q <- floor(N / k)
  q + (seq_len(k) <= N - q * k)
}

# Splits 1..N into k consecutive ranges c(beg, end) (1-based, inclusive).
split_range <- function(N, k) {
  cuts <- cumsum(split_sizes(N, k))
  begs <- c(0, cuts[-k]) + 1
  lapply(seq_len(k), function(i) c(begs[i], cuts[i]))
}

default_exact_chunks <- function(work)
  min(exact_max_chunks, max(1, ceiling(work / exact_chunk_paths)))

# Runs FUN(item, ..., p = p) over the list `items` under the current plan,
# p() signalling one step of progress; returns the results in the order of
# items. FUN is a function of the package namespace and the data go through
# `...`: a closure made inside a function would travel to the workers as
# byte code, which costs a tenth of a second per call in future's handling.
run_chunks <- function(items, FUN, ..., seed) {
  p <- progressr::progressor(steps = length(items))
  future.apply::future_lapply(items, FUN, ..., p = p, future.seed = seed,
                              future.packages = "Kolv", future.label = "kolv-%d")
}

drawdown_chunk <- function(r, obj, loss, H, fs, p) {
  v <- .Call(C_probRD, r[1], r[2], loss, obj, H, 0, fs)
  p()
  v
}

profit_chunk <- function(t, obj, p) {
  v <- .Call(C_prob_profit, t[2], t[3], obj, as.integer(t[1]), 0)
  p()
  v
}

sample_chunk <- function(size, obj, H, loss, what, p) {
  v <- .Call(C_kolv_sample_paths, obj, H, size, loss, seed_words())[[what]]
  p()
  v
}

# prob_drawdown(method = "exact"): fail / sum of probRD over all B^H paths,
# the chunks' sums added in chunk order.
exact_drawdown <- function(obj, loss, H, from_start, chunks) {
  N <- nrow(obj[[1]])^H
  k <- if (is.null(chunks)) default_exact_chunks(N) else min(chunks, N)
  res <- run_chunks(split_range(N, k), drawdown_chunk, obj = obj, loss = loss,
                    H = as.integer(H), fs = as.integer(from_start), seed = FALSE)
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
  N <- nrow(obj[[1]])^seq_len(H)
  work <- sum(N)
  k <- if (is.null(chunks)) default_exact_chunks(work) else chunks
  tasks <- list()
  for (h in seq_len(H)) {
    pieces <- min(N[h], max(1, ceiling(N[h] * k / work)))
    for (r in split_range(N[h], pieces)) tasks[[length(tasks) + 1]] <- c(h, r)
  }
  res <- run_chunks(tasks, profit_chunk, obj = obj, seed = FALSE)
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

# The sampler's per-step counts `what` over n paths in blocks, each block
# seeded from its own stream.
sampled_counts <- function(obj, H, n, loss, what, chunks) {
  k <- if (is.null(chunks)) min(sample_max_chunks, ceiling(n / sample_chunk_paths))
       else min(chunks, n)
  res <- run_chunks(as.list(split_sizes(n, k)), sample_chunk, obj = obj,
                    H = as.integer(H), loss = loss, what = what, seed = TRUE)
  counts <- res[[1]]
  for (r in res[-1]) counts <- counts + r
  counts
}
