# Benchmark of the parallel runs of prob_drawdown(): for three jobs of a few
# seconds (sampled with the fixed table, sampled with the leverage
# multiplier, exact), the efficiency (speedup / workers) under
# plan(multisession, workers = W) for W = 1, 2, 4 and all cores, on warm
# workers, beside the machine's own ceiling for the same work measured in
# the same run; then what a call costs around its work: the exact chunks
# against one engine call, sequentially; a call's cost on the plan alone;
# the first call on fresh workers; the next call after an abandoned one.
#
#   Rscript bench/parallel.R LIB [MAX_WORKERS]
#
# LIB is the library directory the package was installed into; MAX_WORKERS
# caps "all cores". Every parallel result must be identical to the
# sequential one (the run exits non-zero otherwise); a missed target is
# reported, not an error.
#
# The ceiling of W workers: one piece of the job (the engine calls of a W-th
# of its chunks, as one worker runs them) alone, then W copies of it at once
# in W forked processes, each timing its own: alone / slowest copy
# (bench/timing.R). Shared cores, caches, memory bandwidth and clock limits
# (and other users of the machine) make W copies slower than one; no plan
# can do better.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: parallel.R LIB [MAX_WORKERS]")
lib_dir <- normalizePath(args[1])
.libPaths(c(lib_dir, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(Kolv))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "timing.R"))
# The plans' efficiency is measured against one core: the sequential runs
# (and the ceiling's copies) use one thread, as every worker does by
# default. bench/threads.R measures the engine's own threads.
kolv_threads(1)
any_missed <- FALSE
bad <- FALSE

all_cores <- parallelly::availableCores()
if (length(args) >= 2) all_cores <- min(all_cores, as.integer(args[2]))
Ws <- sort(unique(c(1L, 2L, 4L, as.integer(all_cores))))
Ws <- Ws[Ws <= all_cores]

portfolios <- bench_portfolios()
forty_out <- portfolios$forty_out
forty <- portfolios$forty
forty_lever <- portfolios$forty_lever
six_rows <- portfolios$six_rows

# One piece of a job for the ceiling of W workers: the engine calls of the
# first W-th of its chunks, one after the other, as a worker runs them.
sample_piece <- function(x, H, n, loss) function(W) {
  o <- engine(x)
  sizes <- sample_share(n, W)
  function() for (s in sizes) .Call("kolv_sample_paths", o, H, s, loss, c(1, 2, 3, 4))
}
exact_piece <- function(x, H, loss) function(W) {
  o <- engine(x)
  rs <- exact_share(o, H, W)
  function() for (r in rs) .Call("probRD", r[1], r[2], loss, o, H, 0, 0L)
}
jobs <- list(
  sampled_job(forty, "fixed table", 12L, 5e7, 0.2, sample_piece),
  sampled_job(forty_lever, "multiplier on", 12L, 1e7, 0.2, sample_piece),
  exact_job(six_rows, exact_piece)
)

ceiling_of <- function(job, W) {
  if (W == 1) return(1)
  f <- job$piece(W)
  alone <- min(wall(f)$seconds, wall(f)$seconds)
  at_once <- ceiling_time(f, W)
  alone / at_once
}
warm <- function() invisible(prob_drawdown(forty, 0.2, 4, method = "sample", n = 100,
                                           chunks = 60))

cat(sprintf("\nParallel runs of prob_drawdown() under plan(multisession, workers = W), warm workers; all cores = %d\n",
            all_cores))
cat(sprintf("  load average at the start: %s\n", load_text()))
cat("  efficiency = sequential time / (W * time); ceiling = the machine's own for the same work, this run;\n")
cat("  plan = a call's cost on the plan alone (60 chunks of a few paths); bound = the efficiency of a call\n")
cat("  that ran at the ceiling and cost the plan's own time on top: seq / (W * (seq / (W * ceiling) + plan))\n")
cat(sprintf("  %-62s %3s %8s %8s %10s %8s %9s %6s %6s  %s\n", "job", "W", "seconds", "speedup",
            "efficiency", "ceiling", "eff/ceil", "plan", "bound", "result"))
# The sequential time of a job is the best of runs before and after its
# parallel runs, so that a slow spell of the machine during the first ones
# does not make the parallel runs look better than they are.
for (job in jobs) {
  future::plan(future::sequential)
  seq_run <- time_best(job$run, 3L)
  rows <- list()
  # the last row: all cores again, the sockets set to no-delay before plan()
  for (W in c(Ws, -all_cores)) {
    nodelay <- W < 0
    W <- abs(W)
    old_opt <- options(socketOptions = if (nodelay) "no-delay" else getOption("socketOptions"))
    future::plan(future::multisession, workers = W)
    options(old_opt)
    warm()
    warm()
    plan_cost <- stats::median(vapply(1:3, function(i) wall(warm)$seconds, 0))
    r <- time_best(job$run, 2L)
    same <- identical(r$value, seq_run$value)
    if (!same) bad <- TRUE
    future::plan(future::sequential)
    if (!nodelay) ceil <- ceiling_of(job, W)
    rows[[length(rows) + 1]] <- list(W = W, nodelay = nodelay, seconds = r$seconds,
                                     same = same, ceil = ceil, plan = plan_cost)
  }
  seq_seconds <- min(seq_run$seconds, time_best(job$run, 2L)$seconds)
  cat(sprintf("  %-62s %3s %8.2f\n", job$name, "seq", seq_seconds))
  for (row in rows) {
    W <- row$W
    eff <- seq_seconds / (W * row$seconds)
    bound <- seq_seconds / (W * (seq_seconds / (W * row$ceil) + row$plan))
    target <- if (W == all_cores) {
      met <- eff >= 0.6
      if (!met && !row$nodelay) any_missed <- TRUE
      if (met) "  target >= 0.6: met" else "  target >= 0.6: TARGET MISSED"
    } else ""
    cat(sprintf("  %-62s %3s %8.2f %7.2fx %10.2f %8.2f %9.2f %6.3f %6.2f  %s%s\n",
                if (row$nodelay) "(socketOptions = \"no-delay\")" else "",
                sprintf("%d", W), row$seconds,
                seq_seconds / row$seconds, eff, row$ceil, eff / row$ceil, row$plan, bound,
                if (row$same) "identical" else "*** NOT IDENTICAL ***", target))
  }
}
cat(sprintf("  load average at the end: %s\n", load_text()))

# ---------------------------------------------------------------------------
# The exact chunks against one engine call over the same paths, sequentially:
# the processor time of this process (less disturbed by other users of the
# machine than the wall time), best of 3, taken in turns.
cpu <- function(f) {
  t0 <- proc.time()
  f()
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}
cat("\nExact chunks, sequentially: prob_drawdown() against one engine call over the same paths (processor time, best of 3)\n")
fixed20 <- kolv(forty_out[1:20, ], fraction = c(0.08, 0.61, 0.36))
chunk_cases <- list(
  list(name = "fixed table: 20 rows, 7 steps", x = fixed20, H = 7L, loss = 0.2),
  list(name = "multiplier on: 6 rows, 11 steps", x = six_rows, H = 11L, loss = 0.3)
)
future::plan(future::sequential)
for (cs in chunk_cases) {
  o <- engine(cs$x)
  N <- nrow(o[[1]])^cs$H
  one <- chunked <- Inf
  for (i in 1:3) {
    one <- min(one, cpu(function() .Call("probRD", 1, N, cs$loss, o, cs$H, 0, 0L)))
    chunked <- min(chunked, cpu(function() prob_drawdown(cs$x, cs$loss, cs$H, method = "exact")))
  }
  k <- Kolv:::default_exact_chunks(N, o)
  ratio <- chunked / one
  met <- round(ratio, 2) <= 1.10
  if (!met) any_missed <- TRUE
  cat(sprintf("  %-34s %s paths in %3d chunks: %.2f s, one call %.2f s: %.2fx   target <= 1.10: %s\n",
              cs$name, format(N, big.mark = ","), k, chunked, one, ratio,
              if (met) "met" else "TARGET MISSED"))
}

# ---------------------------------------------------------------------------
# What a call costs on the plan alone: a call of 60 chunks of 100 paths.
cat("\nA call's cost on the plan alone (60 chunks of a few paths each; median of 5)\n")
for (W in Ws[Ws > 1]) {
  future::plan(future::multisession, workers = W)
  warm()
  ts <- vapply(1:5, function(i) wall(warm)$seconds, 0)
  cat(sprintf("  W = %2d: %.3f s\n", W, stats::median(ts)))
}
future::plan(future::sequential)

# ---------------------------------------------------------------------------
# The first call on fresh workers against a warm one, on all cores; the
# workers are started by plan() and have done nothing yet. Then the same
# with workers that load the package when they start.
cat(sprintf("\nFirst call on %d fresh workers against a warm call (a call of 60 small chunks)\n", all_cores))
first_call <- function(...) {
  future::plan(future::multisession, workers = all_cores, ...)
  first <- wall(warm)$seconds
  warm_t <- min(vapply(1:3, function(i) wall(warm)$seconds, 0))
  future::plan(future::sequential)
  c(first = first, warm = warm_t)
}
fc <- first_call()
met <- fc[["first"]] - fc[["warm"]] <= 0.5
if (!met) any_missed <- TRUE
cat(sprintf("  plan(multisession, workers = %d): first %.2f s, warm %.2f s: %.2f s more   target <= 0.5 s: %s\n",
            all_cores, fc[["first"]], fc[["warm"]], fc[["first"]] - fc[["warm"]],
            if (met) "met" else "TARGET MISSED"))
fc2 <- first_call(rscript_startup = quote(loadNamespace("Kolv")))
cat(sprintf("  the same, rscript_startup = quote(loadNamespace(\"Kolv\")): first %.2f s, warm %.2f s: %.2f s more\n",
            fc2[["first"]], fc2[["warm"]], fc2[["first"]] - fc2[["warm"]]))

# ---------------------------------------------------------------------------
# The next call after an abandoned one: an exact call of some 15 s on two
# workers, stopped after 1 s (as by an interrupt), then a small call.
cat("\nThe next call after an abandoned one (an exact call of some 15 s on 2 workers, cut off after 1 s)\n")
future::plan(future::multisession, workers = 2)
warm()
big <- kolv(rbind(c(-10, -5, 3), c(-4, 3, -2), c(2, -1, -6), c(6, 4, 1),
                  c(12, 2, 8), c(1, 1, 1), c(3, -2, 2)),
            prob = c(0.15, 0.2, 0.15, 0.15, 0.15, 0.1, 0.1), fraction = c(0.2, 0.15, 0.1),
            target = 0.3, exponents = c(1, 0))
stopped <- tryCatch({
  setTimeLimit(elapsed = 1, transient = TRUE)
  prob_drawdown(big, 0.3, 11, method = "exact")
  FALSE
}, error = function(e) TRUE)
setTimeLimit()
nxt <- wall(warm)$seconds
future::plan(future::sequential)
met <- stopped && nxt <= 3
if (!met) any_missed <- TRUE
cat(sprintf("  %s; the next call took %.2f s   target <= 3 s: %s\n",
            if (stopped) "stopped after 1 s" else "*** the call was not stopped ***", nxt,
            if (met) "met" else "TARGET MISSED"))

if (any_missed) cat("\nsome targets were missed (see TARGET MISSED above)\n")
if (bad) {
  cat("\n*** a parallel result differs from the sequential one ***\n")
  quit(status = 1)
}
quit(status = 0)
