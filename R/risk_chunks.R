# The work of prob_drawdown() and prob_profit() cut into chunks: with no
# plan of workers, all of them in one call of the engine, which runs them
# on its threads (kolv_threads()); otherwise handed to future under the
# user's future::plan(), each worker running its chunks on its own
# threads. One progress signal per chunk. The chunking depends on the work
# alone, never on the threads or the workers, so a result is the same
# under every plan and thread count.
#
# The plan is the user's: nothing here sets one. future is imported for it.
#' @importFrom future plan
NULL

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

# Chunk counts are taken from this ladder: numbers with many divisors, so
# that the chunks fall evenly, or nearly so, on most numbers of workers.
chunk_ladder <- c(1, 2, 3, 4, 6, 8, 12, 24, 30, 60, 120, 240, 360, 720, 1440,
                  2520, 5040, 10080)
ladder_down <- function(x) max(chunk_ladder[chunk_ladder <= max(1, x)])
ladder_up <- function(x) {
  up <- chunk_ladder[chunk_ladder >= x]
  if (length(up)) min(up) else max(chunk_ladder)
}

# Four seed words in [0, 2^32) for kolv_sample_paths, from R's generator.
seed_words <- function() floor(stats::runif(4) * 4294967296)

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

# ---------------------------------------------------------------------------
# Running chunks under the plan

# Runs the chunk function named `fun` (a function of the package namespace,
# called as fun(item, args...)) over the list `items` under the current
# plan, and returns the results in the order of the items. The items go in
# consecutive groups, one future per worker (under a sequential plan no
# future at all: they run here, in order), the way future.apply does by default. Each
# future carries its whole job inside its expression, with no globals:
# future sends each global to its worker in a round trip of its own before
# the future starts, worker after worker, and on a socket without no-delay
# a message of more than a few kilobytes waits some 40 ms for the worker's
# acknowledgement; the expression goes out to all workers at once, without
# waiting. The chunk function travels by name, so that the package loads
# in the worker while the future runs (on all workers at once).
#
# A worker checks before each chunk whether the call that sent it has
# gone (interrupted, or stopped by an error): the call leaves a file
# behind as it goes, and a worker that finds it returns at once, so the
# next call does not wait for the rest of an abandoned job. (Workers on
# another machine cannot see the file and finish their share.)
#
# R's random state is put back as it was when the call began: some plans
# draw random numbers of their own in this process (a batch registry's
# seed), which would otherwise change the next call's result.
#
# With no plan of workers (the sequential plan: the calling session is the
# only worker) the items go instead to `batch` when given, a function of all of them
# that runs them on the engine's threads: called as batch(items, args...,
# threads), it returns the same results, in the same order.
run_chunks <- function(items, fun, args, batch = NULL) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(restore_seed(seed), add = TRUE)
  k <- length(items)
  p <- progressr::progressor(steps = k)
  if (!is.null(batch) && local_plan()) {
    res <- do.call(get(batch, envir = asNamespace("Kolv"), inherits = FALSE),
                   c(list(items), args, list(threads = engine_threads())))
    for (i in seq_len(k)) p()
    return(res)
  }
  workers <- suppressWarnings(future::nbrOfWorkers())
  g <- if (is.finite(workers) && workers >= 1) min(k, workers) else k
  flag <- tempfile("kolv-call-")
  finished <- FALSE
  if (inherits(future::plan(), "sequential")) {
    # A sequential plan runs the one future here, in this process, in
    # order: the items run so directly, without a future's fixed cost of
    # some milliseconds.
    res <- run_group(list(fun = fun, items = items, args = args, p = p, flag = flag))
    finished <- TRUE
    return(res)
  }
  on.exit(if (!finished) file.create(flag, showWarnings = FALSE), add = TRUE)
  res <- with_worker_errors({
    fs <- lapply(split_range(k, g), function(r) {
      job <- list(fun = fun, items = items[r[1]:r[2]], args = args, p = p,
                  flag = flag)
      future::future(bquote(asNamespace("Kolv")[["run_group"]](.(job))),
                     substitute = FALSE, globals = FALSE,
                     packages = "Kolv", seed = FALSE,
                     label = sprintf("kolv-%g-%g", r[1], r[2]))
    })
    future::value(fs)
  })
  finished <- TRUE
  do.call(c, res)
}

# Whether the calling session runs the work itself: under the sequential
# plan (also inside a future's worker, whose plan is sequential unless it
# was given one of its own).
local_plan <- function() inherits(future::plan("next"), "sequential")

restore_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", seed, envir = globalenv())
}

# The items of one future, in order (run in the worker).
run_group <- function(job) {
  f <- get(job$fun, envir = asNamespace("Kolv"), inherits = FALSE)
  out <- vector("list", length(job$items))
  for (i in seq_along(job$items)) {
    if (file.exists(job$flag)) return(NULL)
    out[[i]] <- do.call(f, c(list(job$items[[i]]), job$args))
    job$p()
  }
  out
}

# Evaluates `expr`, turning future's errors for a lost worker (its R
# process ended or its connection was lost, which future reports for the
# call that lost it and then for every later one; a batch job that
# expired; a worker whose messages no longer match its futures, as after
# an interrupt that fell while future was talking to it) into an error
# that says what happened and how to get going again. Other errors (of the
# chunks themselves, or a worker without the package) pass unchanged.
lost_worker_pattern <- paste0(
  "failed to (receive|call|launch|send)|(reading from|writing to) connection|",
  "connection (to|with) .*(lost|closed)|post-mortem|expired|unexpected result")
with_worker_errors <- function(expr) {
  tryCatch(expr, FutureError = function(e) {
    if (!grepl(lost_worker_pattern, conditionMessage(e), ignore.case = TRUE))
      stop(e)
    call <- attr(future::plan("next"), "call", exact = TRUE)
    again <- if (is.null(call)) "future::plan(future::multisession)"
             else paste(deparse(call, width.cutoff = 500L), collapse = " ")
    stop(paste0(
      "a parallel worker stopped before it returned its chunks (its R process ",
      "ended, the connection to it was lost, or an interrupted call left it out ",
      "of step with its futures), and its plan cannot run ",
      "futures until it has new workers. Set the plan again to start them, ",
      "for example with ", again, ", then repeat the call.\n",
      "future reported: ", conditionMessage(e)), call. = FALSE)
  })
}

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

# 4k seed words, the same as k calls of seed_words().
seed_words_n <- function(k) floor(stats::runif(4 * k) * 4294967296)
