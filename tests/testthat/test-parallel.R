# prob_drawdown() and prob_profit() under several future plans: the same
# results as sequentially, progress from the workers, a worker that dies,
# and a call abandoned half way.

par_portfolio <- function()
  kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
       fraction = c(0.5, 0.25), exponents = c(1, 0))

# Small jobs of every kind: sampled with the default chunking and with
# chunks of the caller's, the touch count, exact with several chunks.
par_jobs <- function() {
  x <- par_portfolio()
  set.seed(11)
  list(prob_drawdown(x, 0.5, 6, method = "sample", n = 2e4),
       prob_drawdown(x, 0.5, 6, from = "start", method = "sample", n = 2e4, chunks = 5),
       prob_profit(x, 0.5, 6, touch = TRUE, n = 2e4, chunks = 3),
       prob_drawdown(x, 0.5, 7, method = "exact", chunks = 4),
       prob_profit(x, 0.2, 5, method = "exact", chunks = 6))
}

# The process ids of the workers of the current plan, from two futures.
par_pids <- function()
  unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))

# Which of the process ids `pids` still run.
par_alive <- function(pids)
  pids[vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), NA)]

test_that("every plan gives the sequential results", {
  withr::local_options(future.cache.path = file.path(tempdir(), "kolv-batchtools"))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  ref <- par_jobs()
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    # workers named "localhost" start without ssh
    cluster = function() future::plan(future::cluster, workers = rep("localhost", 2)),
    psock = function() {
      cl <- parallel::makePSOCKcluster(2)
      withr::defer(parallel::stopCluster(cl), envir = parent.frame(2))
      future::plan(future::cluster, workers = cl)
    },
    batchtools = function() future::plan(future.batchtools::batchtools_local)
  )
  for (name in names(plans)) {
    if (name == "batchtools" && !requireNamespace("future.batchtools", quietly = TRUE))
      next
    plans[[name]]()
    if (name != "batchtools")
      expect_false(any(par_pids() == Sys.getpid()), info = name)
    expect_identical(par_jobs(), ref, info = name)
  }
  future::plan(future::sequential)
})

test_that("progress comes from the workers, one signal per chunk", {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- par_portfolio()
  for (cs in list(list(method = "exact", chunks = 5), list(method = "sample", chunks = 7))) {
    updates <- progress_updates(
      prob_drawdown(x, 0.5, 6, method = cs$method, n = 1e4, chunks = cs$chunks))
    expect_identical(updates, cs$chunks, info = cs$method)
  }
})

test_that("the default chunking depends on the work alone", {
  fixed <- Kolv:::own_rows(Kolv:::engine_copy(par_portfolio()))
  fixed[[5]][1:2] <- 0
  lever <- Kolv:::own_rows(Kolv:::engine_copy(par_portfolio()))
  cases <- list(
    # portfolio, paths, chunks
    list(fixed, 1e6, 1), list(fixed, 2^26, 1), list(fixed, 2^27 + 1, 2),
    list(fixed, 5 * 2^26, 4), list(fixed, 6^11, 4), list(fixed, 20^7, 12),
    list(fixed, 2^31 - 1, 30), list(fixed, 2^40, 120),
    list(lever, 1e6, 1), list(lever, 2^22, 2), list(lever, 2^24, 8),
    list(lever, 6^11, 120), list(lever, 2^31, 120)
  )
  for (cs in cases)
    expect_identical(Kolv:::default_exact_chunks(cs[[2]], cs[[1]]), cs[[3]],
                     info = format(cs[[2]]))
  samples <- list(c(1, 1), c(2^15, 1), c(2.5e5, 8), c(1e6, 60), c(1e7, 360),
                  c(1e8, 5040), c(2^53, 10080))
  for (cs in samples)
    expect_identical(Kolv:::default_sample_chunks(cs[1]), cs[2], info = format(cs[1]))
})

test_that("a dead worker gives an error that says how to recover", {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- par_portfolio()
  pids <- par_pids()
  tools::pskill(pids[2])
  # until the process has gone, the call may still reach it
  for (i in 1:50) if (!pids[2] %in% par_alive(pids)) break else Sys.sleep(0.1)
  for (attempt in 1:2)
    expect_error(prob_drawdown(x, 0.5, 6, method = "sample", n = 1e4, chunks = 4),
                 "a parallel worker stopped.*Set the plan again.*plan\\(future::multisession, workers = 2\\)",
                 info = attempt)
  future::plan(future::multisession, workers = 2)
  set.seed(3)
  got <- prob_drawdown(x, 0.5, 6, method = "sample", n = 1e4, chunks = 4)
  future::plan(future::sequential)
  set.seed(3)
  expect_identical(got, prob_drawdown(x, 0.5, 6, method = "sample", n = 1e4, chunks = 4))
})

test_that("a call abandoned half way tells its workers to stop", {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- par_portfolio()
  before <- list.files(tempdir(), "^kolv-call-")
  # an exact job of many chunks, abandoned when the first chunk's progress
  # signal arrives from a worker (as by an interrupt at that moment): the
  # point of abandon is the test's, whatever the machine's speed
  abandon <- function(p)
    if (identical(p$type, "update"))
      stop(structure(class = c("abandoned_call", "error", "condition"),
                     list(message = "abandoned after the first chunk", call = NULL)))
  expect_error(withCallingHandlers(
    progressr::with_progress(prob_drawdown(x, 0.5, 16, method = "exact", chunks = 200),
                             handlers = progressr::handler_void, enable = TRUE),
    progression = abandon), class = "abandoned_call")
  left <- setdiff(list.files(tempdir(), "^kolv-call-"), before)
  expect_length(left, 1)
  # a worker given that call's job runs no chunk of it
  job <- list(fun = "drawdown_chunk", items = list(c(1, 9)),
              args = list(obj = Kolv:::own_rows(Kolv:::engine_copy(x)), loss = 0.5, H = 2L, fs = 0L),
              p = function() stop("no chunk may run"), flag = file.path(tempdir(), left))
  expect_null(Kolv:::run_group(job))
  job$flag <- tempfile()
  job$p <- function() NULL
  expect_identical(Kolv:::run_group(job),
                   list(.Call("probRD", 1, 9, 0.5, job$args$obj, 2L, 0, 0L)))
  # and the next call gives its usual result
  got <- prob_drawdown(x, 0.5, 6, method = "exact", chunks = 3)
  future::plan(future::sequential)
  expect_identical(got, prob_drawdown(x, 0.5, 6, method = "exact", chunks = 3))
})

test_that("only future's errors for a lost worker are turned into the recovery message", {
  cases <- list(
    # future's message, whether it is a lost worker
    list("MultisessionFuture (kolv-1-2) failed to receive results from cluster RichSOCKnode #2", TRUE),
    list("MultisessionFuture (kolv-3-4) failed to call grmall() on cluster RichSOCKnode #2", TRUE),
    list("The reason reported was 'error reading from connection'", TRUE),
    list("Future ('kolv-1-4') expired (registry path /tmp/x)", TRUE),
    list("Unexpected result (of class 'NULL' != 'FutureResult') retrieved for MultisessionFuture future (label = 'kolv-3-3')", TRUE),
    list("there is no package called 'Kolv'", FALSE)
  )
  for (cs in cases) {
    err <- tryCatch(Kolv:::with_worker_errors(stop(future::FutureError(cs[[1]]))),
                    error = function(e) e)
    expect_identical(grepl("a parallel worker stopped", conditionMessage(err)), cs[[2]],
                     info = cs[[1]])
    expect_match(conditionMessage(err), cs[[1]], fixed = TRUE)
  }
  # errors of the chunks themselves pass unchanged
  expect_error(Kolv:::with_worker_errors(stop("a chunk's own error")), "^a chunk's own error$")
})
