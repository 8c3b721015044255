# run_chunks(): the one way the package runs long work.
#
# Contract.
# - Items in, results in item order: run_chunks(items, fun, args) calls the
#   chunk function named `fun` (a function of the package namespace) as
#   fun(item, args...) once for every entry of the list `items`, and returns
#   the list of the results in the order of the items, wherever they ran.
# - Where they run: under the sequential plan (the default), here, in order,
#   on the engine's threads; with `batch` (the name of a function called as
#   batch(items, args..., threads), returning the same results in the same
#   order) all at once in one call of the engine. Under a plan of workers,
#   in consecutive groups, one future per worker, each worker on its own
#   threads (one by default). With `here = TRUE` the items run here whatever
#   the plan: the steps of a search, each too short for a future's round trip.
# - A chunk function computes from its item and its arguments alone. It
#   may call the engine, but it draws no random numbers from the caller's
#   stream (seeds travel in the items or the arguments, drawn by the caller;
#   a search that needs R's generator runs inside with_item_seed() on its
#   item's own seed), changes nothing outside itself (an environment it is
#   given is a copy on a worker: what it has to tell, such as rows it could
#   not keep, goes in its result) and signals no progress of its own.
# - Progress: one progressr step per finished item, on the workers as here;
#   with `progress = FALSE` none (work that signals its own steps through
#   progress_steps()).
# - Errors: a chunk's own error reaches the caller unchanged; a lost worker
#   becomes an error that says how to get going again (with_worker_errors()).
# - Interrupts: a call that stops before its end (an interrupt, or an error)
#   leaves a flag file behind; workers on this machine look for it before
#   each item and return at once, so the next call does not wait for the
#   rest of an abandoned job.
# - Seeds: the items and the arguments are made first, so that seeds drawn
#   in making them stay drawn; then R's random state is put back, at the
#   end, as it was, so that what a plan draws for itself never changes the
#   caller's numbers.
# - Chunking is the caller's and depends on the work alone, never on the
#   threads or the workers, so a result is the same under every plan and
#   thread count.
#
# This is the only file that calls future and progressr. The plan is the
# user's: nothing here sets one. future is imported for it.
#' @importFrom future plan
NULL

# Runs the chunk function named `fun` over the list `items` (see the
# contract above). The items go in consecutive groups, one future per
# worker (under a sequential plan no future at all: they run here, in
# order), the way future.apply does by default. Each future carries its
# whole job inside its expression, with no globals: future sends each
# global to its worker in a round trip of its own before the future
# starts, worker after worker, and on a socket without no-delay a message
# of more than a few kilobytes waits some 40 ms for the worker's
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
run_chunks <- function(items, fun, args, batch = NULL, here = FALSE, progress = TRUE) {
  # The items and arguments first: seeds drawn as they are made stay drawn.
  force(items)
  force(args)
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(restore_seed(seed), add = TRUE)
  k <- length(items)
  p <- if (progress) progressr::progressor(steps = k) else function(...) invisible(NULL)
  if (!is.null(batch) && (here || local_plan())) {
    res <- do.call(get(batch, envir = asNamespace("Kolv"), inherits = FALSE),
                   c(list(items), args, list(threads = engine_threads())))
    for (i in seq_len(k)) p()
    return(res)
  }
  if (here || inherits(future::plan(), "sequential")) {
    # A sequential plan runs the one future here, in this process, in
    # order: the items run so directly, without a future's fixed cost of
    # some milliseconds (and with no worker to look for the flag).
    return(run_group(list(fun = fun, items = items, args = args, p = p, flag = NULL)))
  }
  flag <- tempfile("kolv-call-")
  workers <- suppressWarnings(future::nbrOfWorkers())
  g <- if (is.finite(workers) && workers >= 1) min(k, workers) else k
  finished <- FALSE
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

# A progress of `steps` steps for work that signals its own (a search
# whose steps are not one item each), ending with the caller's frame.
progress_steps <- function(steps, envir = parent.frame())
  progressr::progressor(steps = steps, envir = envir)

# Whether the calling session runs the work itself: under the sequential
# plan (also inside a future's worker, whose plan is sequential unless it
# was given one of its own).
local_plan <- function() inherits(future::plan("next"), "sequential")

# The number of workers the work may spread over under the current plan:
# with no plan of workers, the engine's threads (thread_share()).
plan_workers <- function() {
  if (local_plan()) return(thread_share())
  w <- suppressWarnings(future::nbrOfWorkers())
  if (is.finite(w) && w >= 1) w else 1
}

restore_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", seed, envir = globalenv())
}

# The items of one future, in order (run in the worker), stopping when
# the file `flag` (NULL: none) exists.
run_group <- function(job) {
  f <- get(job$fun, envir = asNamespace("Kolv"), inherits = FALSE)
  out <- vector("list", length(job$items))
  for (i in seq_along(job$items)) {
    if (!is.null(job$flag) && file.exists(job$flag)) return(NULL)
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

# ---------------------------------------------------------------------------
# Seeds and splits, drawn and cut by the caller before any chunk runs

# Four seed words in [0, 2^32) for the engine's sampler, from R's generator.
seed_words <- function() floor(stats::runif(4) * 4294967296)

# 4k seed words, the same as k calls of seed_words().
seed_words_n <- function(k) floor(stats::runif(4 * k) * 4294967296)

# One seed per item, from R's generator.
item_seeds <- function(k) as.integer(floor(stats::runif(k) * 2147483647))

# An item that draws random numbers of its own (a DEoptim or optim search)
# draws them from a seed of its own, with R's default generators whatever
# the user has chosen, so that it depends on its seed alone.
with_item_seed <- function(seed, expr) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(restore_seed(old))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expr
}

# Chunk counts are taken from this ladder: numbers with many divisors, so
# that the chunks fall evenly, or nearly so, on most numbers of workers.
chunk_ladder <- c(1, 2, 3, 4, 6, 8, 12, 24, 30, 60, 120, 240, 360, 720, 1440,
                  2520, 5040, 10080)
ladder_down <- function(x) max(chunk_ladder[chunk_ladder <= max(1, x)])
ladder_up <- function(x) {
  up <- chunk_ladder[chunk_ladder >= x]
  if (length(up)) min(up) else max(chunk_ladder)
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
