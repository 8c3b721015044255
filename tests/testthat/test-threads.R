# The engine's threads: identical results for any thread count and under a
# plan of workers, the thread count's getter, setter, option and limits, and
# an interrupt of a threaded call. Every job below runs with the work that
# pays for a thread set to 0 (with_threads), so that even these small jobs
# are cut among the threads.

thr_portfolio <- function(exponents = c(1, 0))
  kolv(cbind(a = c(-2, 1, 3, -1), b = c(-1, 2, -1, 1)), prob = c(0.2, 0.4, 0.3, 0.1),
       fraction = c(0.5, 0.25), exponents = exponents)

# Jobs of every threaded kind, each with a seed of its own.
thr_jobs <- function() {
  lever <- thr_portfolio()
  fixed <- thr_portfolio(c(0, 0))
  jobs <- list(
    sample_peak = function() prob_drawdown(lever, c(0.2, 0.5), 8, method = "sample", n = 2e5),
    sample_start = function() prob_drawdown(fixed, 0.3, 8, from = "start", method = "sample",
                                            n = 1e5, chunks = 7),
    sample_touch = function() prob_profit(lever, 0.5, 6, touch = TRUE, n = 1e5),
    sample_reach = function() prob_profit(fixed, 0.5, 6, n = 1e5, chunks = 5),
    exact_lever = function() prob_drawdown(lever, 0.5, 8, method = "exact", chunks = 9),
    exact_fixed = function() prob_drawdown(fixed, 0.3, 9, from = "start", method = "exact"),
    exact_default = function() prob_drawdown(lever, 0.3, 10, method = "exact"),
    profit_lever = function() prob_profit(lever, 0.4, 8, method = "exact", chunks = 6),
    profit_fixed = function() prob_profit(fixed, 0.4, 9, method = "exact"),
    table_sample = function() risk_table(lever, c(0.1, 0.3), c(2, 6), method = "sample", n = 1e5),
    table_exact = function() risk_table(fixed, c(0.1, 0.3), c(2, 7), method = "exact", chunks = 4),
    quantiles = function() equity_quantiles(lever, 10, n = 2e4),
    frontier = function() growth_frontier(fixed, 0.2, 6, scales = c(0.25, 0.5, 1), n = 2e4),
    risk_limit = function() optimal_f(kolv(strategies),
                                      max_drawdown = c(loss = 0.2, horizon = 6, prob = 0.1)),
    # rows in blocks of the time order
    block_drawdown = function() prob_drawdown(lever, 0.3, 8, n = 1e5, block = 2),
    block_table = function() risk_table(fixed, c(0.1, 0.3), c(2, 6), n = 1e5, block = 3),
    block_quantiles = function() equity_quantiles(lever, 10, n = 2e4, block = 2),
    block_limit = function() optimal_f(kolv(strategies), max_drawdown = list(
      loss = 0.2, horizon = 6, prob = 0.1, block = 4))
  )
  lapply(seq_along(jobs), function(i) {
    set.seed(100 + i)
    jobs[[i]]()
  })
}

test_that("every threaded job gives the same bits on 1 and 2 threads and under a plan", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  one <- with_threads(1, thr_jobs)
  two <- with_threads(2, thr_jobs)
  expect_identical(two, one)
  # the default of the tests: two threads where the work pays for them
  expect_identical(thr_jobs(), one)
  future::plan(future::multisession, workers = 2)
  expect_identical(with_threads(2, thr_jobs), one)
})

test_that("exact chunks on threads equal one call per chunk", {
  # many rows and long chunks, so that threads need scratch beyond their
  # first arena, with and without the multiplier
  many <- function(adjust)
    kolv_object(outcomes = matrix(seq(-1, 1, length.out = 60), 30),
                prob = rep(1 / 30, 30), fraction = c(0.2, 0.1),
                worstLoss = c(-1, -1), adjust = adjust)
  for (adjust in list(c(0, 0, 0.5), c(1, 0, 0.5))) {
    o <- many(adjust)
    begs <- c(1, 5001, 6000, 20000)
    ends <- c(5000, 5999, 19999, 27000)
    per_chunk <- lapply(seq_along(begs), function(i)
      lib_probRD(begs[i], ends[i], 0.3, o, 3L, 0, 1L))
    for (n in 1:2)
      expect_identical(.Call("kolv_probrd_chunks", begs, ends, 0.3, o, 3L, 1L, c(n, 0),
                             PACKAGE = "Kolv"),
                       per_chunk, info = paste(deparse(adjust), n))
    hs <- c(3L, 3L, 3L, 2L)
    ends[4] <- 900
    per_profit <- lapply(seq_along(begs), function(i)
      lib_prob_profit(begs[i], ends[i], o, hs[i], 0))
    for (n in 1:2)
      expect_identical(.Call("kolv_profit_chunks", hs, begs, ends, o, c(n, 0),
                             PACKAGE = "Kolv"),
                       per_profit, info = paste(deparse(adjust), n))
  }
})

test_that("sampled blocks count the same paths whichever thread takes them", {
  o <- Kolv:::own_rows(Kolv:::engine_copy(thr_portfolio()))
  sizes <- c(1000, 1, 2500, 777, 4096)
  seeds <- c(1, 2, 3, 4)
  # block b from its own seed words: the sum of one call per block, rows
  # independent or in blocks of mean length 3 of the time order
  words <- matrix(c(11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34, 41, 42, 43, 44,
                    51, 52, 53, 54), 4)
  sum_of <- function(res) {
    out <- res[[1]]
    for (r in res[-1]) for (k in 1:5) out[[k]] <- out[[k]] + r[[k]]
    out
  }
  blocks <- function(sz, w, block, threads)
    .Call("kolv_sample_blocks", o, 7L, sz, c(0.2, 0.4), w, block, NULL, threads,
          PACKAGE = "Kolv")
  for (block in list(NULL, 3)) {
    per_block <- lapply(seq_along(sizes), function(b)
      if (is.null(block))
        .Call("kolv_sample_paths", o, 7L, sizes[b], c(0.2, 0.4), words[, b], PACKAGE = "Kolv")
      else .Call("kolv_sample_paths_block", o, 7L, sizes[b], c(0.2, 0.4), words[, b], block,
                 NULL, PACKAGE = "Kolv"))
    for (n in 1:2) {
      info <- paste(deparse(block), n)
      expect_identical(blocks(sizes, as.vector(words), block, c(n, 0)), sum_of(per_block),
                       info = info)
      # one stream of four words, each block's generator the last one's
      # jumped on
      expect_identical(blocks(sizes, seeds, block, c(n, 0)), blocks(sizes, seeds, block, 1),
                       info = info)
    }
  }
  # one block of the words' stream is kolv_sample_paths of those words
  expect_identical(blocks(5000, seeds, NULL, c(2, 0)),
                   .Call("kolv_sample_paths", o, 7L, 5000, c(0.2, 0.4), seeds, PACKAGE = "Kolv"))
})

test_that("the thread count is read, set, reset and checked", {
  old <- kolv_threads()
  on.exit(kolv_threads(old))
  expect_true(is.integer(old) && old >= 1)
  expect_invisible(prev <- kolv_threads(2))
  expect_identical(prev, old)
  expect_identical(kolv_threads(), 2L)
  kolv_threads(NULL)
  expect_identical(kolv_threads(), Kolv:::default_threads())
  lim <- Kolv:::thread_limits()
  expect_identical(Kolv:::default_threads(),
                   as.integer(max(1, min(parallelly::availableCores(), lim[1], lim[2]))))
  for (bad in list(0, 1.5, -1, NA, "2", c(1, 2), Inf))
    expect_error(kolv_threads(bad), "`n`", info = deparse(bad))
  expect_identical(kolv_threads(), Kolv:::default_threads())
  # the option, read as the package loads
  withr::local_options(Kolv.threads = 2)
  Kolv:::threads_on_load()
  expect_identical(kolv_threads(), 2L)
  withr::local_options(Kolv.threads = "many")
  expect_warning(Kolv:::threads_on_load(), "option Kolv.threads must be a whole number")
})

# Runs `code` in a fresh Rscript with the environment variables `env` and
# returns its output lines.
thr_rscript <- function(code, env = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                           env = c(paste0("R_LIBS=", Sys.getenv("R_LIBS")), env),
                           stdout = TRUE, stderr = TRUE))
}

test_that("the default follows OpenMP's limits, mc.cores and a future's worker", {
  skip_if_not(Kolv:::thread_limits()[3] == 1, "built without OpenMP")
  code <- c("library(Kolv)", "a <- kolv_threads()", "kolv_threads(7)", "b <- kolv_threads()",
            "kolv_threads(NULL)", "options(mc.cores = 1)", "c <- kolv_threads()",
            "cat(a, b, c, '\\n')")
  expect_identical(thr_rscript(code, "OMP_THREAD_LIMIT=1"), "1 1 1 ")
  out <- as.integer(strsplit(trimws(thr_rscript(code, "OMP_NUM_THREADS=2")), " ")[[1]])
  expect_identical(out, c(as.integer(min(2, parallelly::availableCores())), 7L, 1L))
  expect_identical(thr_rscript(c("options(Kolv.threads = 2)", "library(Kolv)",
                                 "cat(kolv_threads(), '\\n')")), "2 ")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(future::value(future::future(Kolv::kolv_threads())), 1L)
  # a user may set more in the worker
  expect_identical(future::value(future::future({
    Kolv::kolv_threads(2)
    Kolv::kolv_threads()
  })), 2L)
})

test_that("an interrupt stops a threaded call and the session goes on", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(Kolv:::thread_limits()[3] == 1, "built without OpenMP")
  dir <- tempfile("kolv-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  at <- function(f) file.path(dir, f)
  # the jobs take minutes (exact with the multiplier, 10^9 paths; sampled,
  # 10^12 paths) unless interrupted
  code <- c(
    "library(Kolv)", "kolv_threads(2)",
    "x <- kolv(cbind(a = seq(-1, 1, length.out = 10)), prob = rep(0.1, 10),",
    "          fraction = 0.5, exponents = c(1, 0))",
    "jobs <- list(function() prob_drawdown(x, 0.5, 9, method = 'exact'),",
    "             function() prob_drawdown(x, 0.5, 52, method = 'sample', n = 1e12))",
    sprintf("dir <- '%s'", dir),
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "got <- character(0)",
    "for (k in seq_along(jobs)) got[k] <- tryCatch({",
    "  file.create(file.path(dir, paste0('start', k)))",
    "  jobs[[k]]()",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "after <- prob_drawdown(x, 0.5, 3, method = 'exact')$probability[3]",
    "writeLines(c(got, format(after, digits = 17)), file.path(dir, 'out.tmp'))",
    "file.rename(file.path(dir, 'out.tmp'), file.path(dir, 'out'))")
  script <- at("job.R")
  writeLines(code, script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          env = paste0("R_LIBS=", Sys.getenv("R_LIBS")), stdout = FALSE, stderr = FALSE)
  # waits (for at most two minutes, the bound on a hang) for a file
  wait_for <- function(f) {
    for (i in 1:1200) if (file.exists(at(f))) return(TRUE) else Sys.sleep(0.1)
    FALSE
  }
  expect_true(wait_for("pid"))
  pid <- as.integer(readLines(at("pid")))
  on.exit(tools::pskill(pid), add = TRUE)
  threads_of <- function() {
    st <- readLines(sprintf("/proc/%d/status", pid))
    as.integer(sub("^Threads:\\s*", "", grep("^Threads:", st, value = TRUE)))
  }
  for (k in 1:2) {
    expect_true(wait_for(paste0("start", k)))
    # the call has started its threads (the first one's region is the
    # process's first) before the interrupt comes
    if (k == 1) for (i in 1:1200) if (threads_of() >= 2) break else Sys.sleep(0.05)
    Sys.sleep(0.3)
    tools::pskill(pid, tools::SIGINT)
  }
  expect_true(wait_for("out"))
  out <- readLines(at("out"))
  expect_identical(out[1:2], c("interrupted", "interrupted"))
  x <- kolv(cbind(a = seq(-1, 1, length.out = 10)), prob = rep(0.1, 10), fraction = 0.5,
            exponents = c(1, 0))
  expect_identical(as.numeric(out[3]), prob_drawdown(x, 0.5, 3, method = "exact")$probability[3])
})
