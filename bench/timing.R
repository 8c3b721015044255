# The shared helpers of the bench scripts that run on their own: the timing
# helpers (sourced by sampler.R, joint_table.R, one_row.R, parallel.R and
# threads.R), and the portfolios, jobs and ceiling that parallel.R and
# threads.R both measure.

# Best wall time of `runs` calls of f (seconds), and the last value.
time_best <- function(f, runs = 5L) {
  best <- Inf
  value <- NULL
  for (i in seq_len(runs)) {
    t0 <- proc.time()[["elapsed"]]
    value <- f()
    best <- min(best, proc.time()[["elapsed"]] - t0)
  }
  list(seconds = best, value = value)
}

# The wall time of one call of f (seconds), and its value.
wall <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  v <- f()
  list(seconds = proc.time()[["elapsed"]] - t0, value = v)
}

# The machine's load averages, as uptime gives them.
load_text <- function() sub(".*load average: ", "", system("uptime", intern = TRUE))

# ---------------------------------------------------------------------------
# The portfolios of the parallel and thread benches: 40 rows of three
# components drawn from a fixed seed, with the fixed table (forty) and with
# the leverage multiplier on (forty_lever), and six rows with the multiplier
# on (six_rows). It calls set.seed() to draw the rows.
bench_portfolios <- function() {
  set.seed(20261222)
  forty_out <- round(cbind(rnorm(40, 0.012, 0.05), rnorm(40, 0.02, 0.09),
                           rnorm(40, 0.006, 0.025)), 4)
  list(
    forty_out = forty_out,
    forty = kolv(forty_out, fraction = c(0.08, 0.61, 0.36)),
    forty_lever = kolv(forty_out, fraction = c(0.08, 0.61, 0.36), target = 0.5,
                       exponents = c(0.5, 0)),
    six_rows = kolv(rbind(c(-10, -5, 3), c(-4, 3, -2), c(2, -1, -6), c(6, 4, 1),
                          c(12, 2, 8), c(1, 1, 1)),
                    prob = c(0.15, 0.2, 0.2, 0.2, 0.15, 0.1), fraction = c(0.2, 0.15, 0.1),
                    target = 0.3, exponents = c(1, 0)))
}

engine <- function(x) Kolv:::engine_copy(x)

# The first W-th of a job's chunks as the package cuts them: the path
# counts of a sampled job's chunks, the path ranges of an exact one's.
sample_share <- function(n, W) {
  k <- Kolv:::default_sample_chunks(n)
  Kolv:::split_sizes(n, k)[seq_len(ceiling(k / W))]
}
exact_share <- function(o, H, W) {
  N <- nrow(o[[1]])^H
  k <- Kolv:::default_exact_chunks(N, o)
  Kolv:::split_range(N, k)[seq_len(ceiling(k / W))]
}

# The jobs: prob_drawdown() sampled on a portfolio of 40 rows (`label` says
# which), or exact on six_rows over 11 steps; `piece` is the script's own
# builder of one piece of the job for the ceiling of W workers or threads,
# piece(x, H, n, loss) for a sampled job and piece(x, H, loss) for the
# exact one, each giving function(W).
sampled_job <- function(x, label, H, n, loss, piece)
  list(name = sprintf("sampled, %s: 40 rows, %d steps, %s paths", label, H,
                      format(n, big.mark = ",", scientific = FALSE)),
       run = function() {
         set.seed(1)
         prob_drawdown(x, loss, H, method = "sample", n = n)
       },
       piece = piece(x, H, n, loss))
exact_job <- function(six_rows, piece)
  list(name = sprintf("exact, multiplier on: 6 rows, 11 steps, %s paths",
                      format(6^11, big.mark = ",")),
       run = function() prob_drawdown(six_rows, 0.3, 11, method = "exact"),
       piece = piece(six_rows, 11L, 0.3))

# The ceiling of W workers or threads: W copies of f at once in forked
# processes (each on one thread: a forked copy never starts threads), each
# timing its own call; the slowest copy's time, the better of two tries.
# Shared cores, caches, memory bandwidth and clock limits (and other users
# of the machine) make W copies slower than one; no plan or thread count
# can do better.
together <- function(f, W) {
  times <- parallel::mclapply(seq_len(W), function(i) wall(f)$seconds,
                              mc.cores = W, mc.preschedule = FALSE)
  max(unlist(times))
}
ceiling_time <- function(f, W) min(together(f, W), together(f, W))
