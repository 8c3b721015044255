# The long work that goes through run_chunks() beside the measures' own
# chunks: the frontier (its scales on the workers of a plan), the
# risk-limited search and the equity quantiles (here, on the threads). The
# same results and random state under a plan of two workers as
# sequentially, the same progress steps, and what a chunk has to tell
# (rows whose returns could not be kept) reaching the caller from a worker.

# The long jobs, from one seed, and the random number drawn after them.
long_jobs <- function() {
  x <- kolv(strategies)
  set.seed(21)
  fr <- growth_frontier(x, loss = 0.2, horizon = 6, scales = c(0, 0.4, 1, 1.3), n = 3000)
  fit <- optimal_f(x, max_drawdown = c(loss = 0.2, horizon = 6, prob = 0.05, n = 2000))
  blocked <- growth_frontier(x, loss = 0.1, horizon = 5, from = "start", scales = c(0.5, 1),
                             n = 2000, block = 3)
  eq <- equity_quantiles(kolv(strategies, fraction = c(0.1, 0.3, 0.4)), horizon = 8, n = 3000)
  eq_block <- equity_quantiles(kolv(strategies, fraction = c(0.1, 0.3, 0.4)), horizon = 5,
                               n = 2000, block = 4)
  list(frontier = fr, blocked = blocked, f = fit$f, ghpr = fit$ghpr, risk = fit$risk,
       convergence = fit$convergence, quantiles = eq, quantiles_block = eq_block,
       after = stats::runif(1))
}

# f() under a plan of two local workers, the plan set back afterwards.
on_two_workers <- function(f) {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  f()
}

# f()'s value and the messages of the warnings it gave, in order.
with_warnings <- function(f) {
  msgs <- character(0)
  value <- withCallingHandlers(f(), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

test_that("the frontier, the risk limit and the quantiles give the sequential results under a plan", {
  expect_identical(on_two_workers(long_jobs), long_jobs())
})

test_that("the frontier signals one progress step per scale and mark under every plan", {
  x <- kolv(strategies)
  run <- function() progress_updates(
    growth_frontier(x, loss = 0.2, horizon = 4, scales = c(0, 0.5, 1), n = 500))
  expect_identical(run(), 5)
  expect_identical(on_two_workers(run), 5)
})

test_that("rows a frontier's worker could not keep are warned of once in the caller", {
  # 600 rows of HPR 1 - f / 2: at twice the optimum their product is below
  # the smallest double in any order, so some of them count as a ruin.
  x <- kolv(cbind(a = c(3, rep(-0.5, 600), -1)), prob = c(0.9, rep(0.05 / 600, 600), 0.05))
  run <- function() {
    set.seed(1)
    with_warnings(function() growth_frontier(x, 0.5, 3, scales = c(0.5, 1, 1.9, 1.95), n = 1e3))
  }
  par <- on_two_workers(run)
  expect_length(par$warnings, 1)
  expect_match(par$warnings, "(at 2 of the fractions tried)", fixed = TRUE)
  expect_identical(par, run())
})

test_that("a chunk function's result is all that comes back, in item order", {
  # Items out of order of size, each result its own item's, under a plan,
  # run here, and sequentially.
  x <- Kolv:::own_rows(Kolv:::engine_copy(kolv(strategies, fraction = c(0.1, 0.3, 0.4))))
  q <- Kolv:::drawdown_question(x, 0.2, 4, "peak", NULL)
  fs <- list(c(0.1, 0.3, 0.4), c(0, 0, 0.2), c(0.3, 0.1, 0.1))
  seed <- c(1, 2, 3, 4)
  one <- lapply(fs, function(f) Kolv:::drawdown_at_chunk(f, q, 1000, seed))
  for (here in c(FALSE, TRUE)) {
    run <- function() Kolv:::sampled_drawdown_at(q, fs, 1000, seed, here = here)
    expect_identical(on_two_workers(run), one, info = here)
    expect_identical(run(), one, info = here)
  }
})

test_that("a call's seed words stay drawn: the random state moves by them alone", {
  # The seeds drawn for the work are drawn once, in the calling session,
  # whatever runs the work: the next random number is the one after them.
  p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  x <- kolv(strategies)
  fit <- optimal_f(x)
  cases <- list(
    quantiles = list(function() equity_quantiles(p, horizon = 4, n = 500), 4),
    quantiles_block = list(function() equity_quantiles(p, horizon = 4, n = 500, block = 3), 4),
    frontier = list(function() growth_frontier(fit, 0.2, 4, scales = c(0.5, 1), n = 500), 4),
    drawdown = list(function() prob_drawdown(p, 0.2, 4, method = "sample", n = 500, chunks = 3),
                    12))
  for (name in names(cases)) {
    set.seed(8)
    cases[[name]][[1]]()
    got <- stats::runif(1)
    set.seed(8)
    stats::runif(cases[[name]][[2]])
    expect_identical(got, stats::runif(1), info = name)
  }
})
