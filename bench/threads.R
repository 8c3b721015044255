# Benchmark of the engine's threads: for a sampled job (2e7 paths of 52
# steps) and an exact one with the multiplier (6 rows, 11 steps), the time at
# 1, 2, 4, 8 and all threads, beside the machine's own ceiling measured in
# the same run; then a small call (1e4 paths, 12 steps) at all threads
# against one, the risk-limited optimal_f() at all threads against one, and
# how soon a threaded call stops after an interrupt.
#
#   Rscript bench/threads.R LIB [MAX_THREADS]
#
# LIB is the library directory the package was installed into; MAX_THREADS
# caps "all threads". Every threaded result must be identical to the one
# thread's (the run exits non-zero otherwise); a missed target is reported,
# not an error.
#
# The ceiling of W threads: W single-threaded copies of the engine at once
# in W forked processes, each with a W-th of the job's chunks, each timing
# its own; the ceiling time is the slowest copy's (bench/timing.R). Shared
# cores, caches, memory bandwidth and clock limits (and other users of the
# machine) make W copies slower than one; no thread count can do better.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: threads.R LIB [MAX_THREADS]")
lib_dir <- normalizePath(args[1])
.libPaths(c(lib_dir, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(Kolv))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "timing.R"))
bad <- FALSE
missed <- character(0)

all_threads <- Kolv:::default_threads()
if (length(args) >= 2) all_threads <- min(all_threads, as.integer(args[2]))
Ts <- sort(unique(c(1L, 2L, 4L, 8L, all_threads)))
Ts <- Ts[Ts <= all_threads]

at_threads <- function(n, f) {
  old <- kolv_threads(n)
  on.exit(kolv_threads(old))
  f()
}

portfolios <- bench_portfolios()
forty <- portfolios$forty
six_rows <- portfolios$six_rows

# A W-th of a job's chunks as one single-threaded engine call.
sample_piece <- function(x, H, n, loss) function(W) {
  o <- engine(x)
  sizes <- sample_share(n, W)
  seeds <- rep(c(1, 2, 3, 4), length(sizes))
  function() .Call("kolv_sample_blocks", o, H, sizes, loss, seeds, NULL, NULL, 1,
                   PACKAGE = "Kolv")
}
exact_piece <- function(x, H, loss) function(W) {
  o <- engine(x)
  rs <- exact_share(o, H, W)
  b <- vapply(rs, `[`, 0, 1)
  e <- vapply(rs, `[`, 0, 2)
  function() .Call("kolv_probrd_chunks", b, e, loss, o, H, 0L, 1, PACKAGE = "Kolv")
}
jobs <- list(
  sampled_job(forty, "fixed table", 52L, 2e7, 0.2, sample_piece),
  exact_job(six_rows, exact_piece)
)

cat(sprintf("\nThreads of the engine; all threads = %d\n", all_threads))
cat(sprintf("  load average at the start: %s\n", load_text()))
cat("  speedup = time on 1 thread / time; efficiency = speedup / threads; ceiling = the time of\n")
cat("  as many single-threaded copies at once, each with its share (this run); target: time <= ceiling / 0.9\n")
cat(sprintf("  %-58s %7s %8s %8s %10s %8s %8s  %s\n", "job", "threads", "seconds", "speedup",
            "efficiency", "ceiling", "ceil/t", "result"))
for (job in jobs) {
  # the ceiling's copies are forks that start no threads of their own,
  # which is safe after this process has run threads
  ceil <- vapply(Ts, function(W) {
    f <- job$piece(W)
    f()
    ceiling_time(f, W)
  }, 0)
  ref <- NULL
  for (i in seq_along(Ts)) {
    n <- Ts[i]
    r <- at_threads(n, function() time_best(job$run, 3L))
    if (is.null(ref)) ref <- r
    same <- identical(r$value, ref$value)
    if (!same) bad <- TRUE
    sp <- ref$seconds / r$seconds
    ok <- r$seconds <= ceil[i] / 0.9
    if (n == all_threads && !ok) missed <- c(missed, paste(job$name, "at all threads"))
    cat(sprintf("  %-58s %7d %8.3f %8.2f %10.2f %8.3f %8.2f  %s%s\n", job$name, n, r$seconds,
                sp, sp / n, ceil[i], ceil[i] / r$seconds,
                if (same) "identical" else "DIFFERS",
                if (n == all_threads) (if (ok) "  (target met)" else "  (target missed)") else ""))
  }
}

# A small call: 1e4 paths, 12 steps, many times.
small <- function() {
  set.seed(2)
  for (i in 1:400) v <- prob_drawdown(forty, 0.2, 12, method = "sample", n = 1e4)
  v
}
s1 <- at_threads(1, function() time_best(small, 5L))
sa <- at_threads(all_threads, function() time_best(small, 5L))
ratio <- sa$seconds / s1$seconds
if (!identical(s1$value, sa$value)) bad <- TRUE
if (ratio > 1.05) missed <- c(missed, "small call")
cat(sprintf("\n  small call (1e4 paths, 12 steps): %.3f ms on 1 thread, %.3f ms on %d (ratio %.3f, target <= 1.05)%s\n",
            s1$seconds / 400 * 1e3, sa$seconds / 400 * 1e3, all_threads, ratio,
            if (identical(s1$value, sa$value)) "" else "  DIFFERS"))

# The risk-limited search.
strat <- kolv(strategies)
limited <- function() {
  set.seed(3)
  optimal_f(strat, max_drawdown = c(loss = 0.2, horizon = 12, prob = 0.05, n = 1e5))
}
for (n in unique(c(1L, 4L, 8L, all_threads))) {
  if (n > all_threads) next
  r <- at_threads(n, function() time_best(limited, 3L))
  if (n == 1L) {
    r1 <- r
  } else if (!identical(r$value$f, r1$value$f)) {
    bad <- TRUE
  }
  sp <- r1$seconds / r$seconds
  if (n == all_threads && sp < 3) missed <- c(missed, "risk-limited optimal_f")
  cat(sprintf("  risk-limited optimal_f (horizon 12, 1e5 paths a candidate): %d threads %.3f s, speedup %.2f%s\n",
              n, r$seconds, sp, if (n == all_threads) " (target >= 3)" else ""))
}

# An interrupt: a threaded call in a fresh R process, interrupted 0.5 s in;
# the delay from the signal to the process catching it.
intr_delay <- function(job) {
  dir <- tempfile("kolv-bench-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "job.R")
  writeLines(c("library(Kolv)",
               sprintf("kolv_threads(%d)", all_threads),
               "x <- kolv(cbind(a = seq(-1, 1, length.out = 10)), prob = rep(0.1, 10),",
               "          fraction = 0.5, exponents = c(1, 0))",
               sprintf("dir <- '%s'", dir),
               "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
               "t <- tryCatch({ file.create(file.path(dir, 'start'))",
               job,
               "  NA }, interrupt = function(e) as.numeric(Sys.time()))",
               "after <- prob_drawdown(x, 0.5, 3, method = 'exact')",
               "writeLines(format(t, digits = 17), file.path(dir, 'out.tmp'))",
               "file.rename(file.path(dir, 'out.tmp'), file.path(dir, 'out'))"), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  for (i in 1:600) if (file.exists(file.path(dir, "start"))) break else Sys.sleep(0.05)
  pid <- as.integer(readLines(file.path(dir, "pid")))
  Sys.sleep(0.5)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:1200) if (file.exists(file.path(dir, "out"))) break else Sys.sleep(0.01)
  if (!file.exists(file.path(dir, "out"))) {
    tools::pskill(pid)
    return(Inf)
  }
  as.numeric(readLines(file.path(dir, "out"))) - sent
}
for (j in list(c("exact, multiplier on, 1e9 paths", "prob_drawdown(x, 0.5, 9, method = 'exact')"),
               c("sampled, 1e12 paths", "prob_drawdown(x, 0.5, 52, method = 'sample', n = 1e12)"))) {
  d <- intr_delay(j[2])
  if (!(d <= 0.5)) missed <- c(missed, paste("interrupt of", j[1]))
  cat(sprintf("  interrupt of a threaded call (%s): stopped %.3f s after the signal (target <= 0.5), session went on\n",
              j[1], d))
}
cat(sprintf("  load average at the end: %s\n", load_text()))
if (length(missed)) cat("  targets missed:", paste(missed, collapse = "; "), "\n")
if (bad) {
  cat("threads: a threaded result differs from the one thread's\n")
  quit(status = 1)
}
