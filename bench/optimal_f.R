# Benchmark of optimal_f(): the default search on random heavy-tailed tables
# against a hand-written L-BFGS-B on the mean log HPR with its analytic
# gradient (tight tolerances), timed in turns in the same process; and the
# risk-limited optimum of 4 components over 52 steps.
#
#   Rscript bench/optimal_f.R LIB
#
# Tables from 40 x 3 to 8000 x 600, and a wide one (10 rows, 400
# components) whose line is reported without a speed target: there the
# baseline's few cheap iterations on 10 rows are all it takes, while the
# solver's model steps move some 250 components onto their bounds in
# batches of 16.
#
# Targets: "auto" at least as fast as the baseline (ratio >= 1) with a log
# growth at least the baseline's minus 1e-12; the risk-limited fit within
# 2 s, growing at least as the scaled optimum. Exits non-zero when a growth
# target or the fit's identity with ghpr() fails; a missed speed target is
# only reported.
args <- commandArgs(trailingOnly = TRUE)
lib_dir <- if (length(args)) args[1] else NULL
suppressPackageStartupMessages(library(Kolv, lib.loc = lib_dir))

table_of <- function(rows, cols, seed) {
  set.seed(seed)
  out <- matrix(stats::rt(rows * cols, 3) * 0.02 + 0.003, rows, cols)
  # Every component has a loss somewhere (a wide table's few rows may
  # miss one).
  for (j in which(apply(out, 2, min) >= 0)) out[sample.int(rows, 1), j] <- -0.02
  colnames(out) <- paste0("c", seq_len(cols))
  out
}

# The baseline: L-BFGS-B on the scaled table z = x / -worst_loss.
baseline <- function(z, p) {
  n <- ncol(z)
  fn <- function(f) {
    h <- 1 + drop(z %*% f)
    if (any(h <= 0)) return(1e10)
    -sum(p * log(h))
  }
  gr <- function(f) -drop(crossprod(z, p / (1 + drop(z %*% f))))
  stats::optim(rep(0, n), fn, gr, method = "L-BFGS-B", lower = rep(0, n),
               upper = rep(1, n), control = list(factr = 1, pgtol = 0, maxit = 10000))
}

log_growth <- function(z, p, f) sum(p * log(1 + drop(z %*% f)))

# Seconds per call of each of two expressions, timed in alternating rounds;
# the median of the rounds.
time_pair <- function(a, b, reps, rounds = 7) {
  ta <- tb <- numeric(rounds)
  for (r in seq_len(rounds)) {
    t0 <- proc.time()[[3]]
    for (i in seq_len(reps)) a()
    ta[r] <- (proc.time()[[3]] - t0) / reps
    t0 <- proc.time()[[3]]
    for (i in seq_len(reps)) b()
    tb[r] <- (proc.time()[[3]] - t0) / reps
  }
  c(stats::median(ta), stats::median(tb))
}

failed <- FALSE
cat(sprintf("%-34s %11s %11s %7s %12s %s\n", "optimal_f", "auto", "baseline",
            "ratio", "growth diff", "target"))
sizes <- list(c(40, 3), c(400, 5), c(2000, 10), c(500, 30), c(1000, 200), c(8000, 600),
              c(10, 400))
if (nzchar(Sys.getenv("KOLV_BENCH_SIZES")))
  sizes <- lapply(strsplit(strsplit(Sys.getenv("KOLV_BENCH_SIZES"), ",")[[1]], "x"), as.numeric)
for (sz in sizes) {
  # (Heavy tails: some outcomes fall below -1, which kolv() remarks on.)
  x <- suppressMessages(kolv(table_of(sz[1], sz[2], sz[1] + sz[2])))
  z <- sweep(x$outcomes, 2, -x$worstLoss, `/`)
  p <- x$prob / sum(x$prob)
  fit <- optimal_f(x)
  ref <- baseline(z, p)
  diff <- log_growth(z, p, unname(fit$f)) - log_growth(z, p, ref$par)
  ok_growth <- diff >= -1e-12 && identical(fit$ghpr, ghpr(x, f = coef(fit)))
  if (!ok_growth) failed <- TRUE
  t1 <- system.time(optimal_f(x))[["elapsed"]]
  if (t1 < 0.05) t1 <- system.time(for (i in 1:20) optimal_f(x))[["elapsed"]] / 20
  reps <- max(1, round(0.2 / max(t1, 1e-5)))
  tt <- time_pair(function() optimal_f(x), function() baseline(z, p), reps,
                  rounds = if (t1 > 0.5) 3 else 7)
  ratio <- tt[2] / tt[1]
  cat(sprintf("%-34s %9.3f ms %9.3f ms %7.2f %12.3g %s\n",
              sprintf("%d x %d (%s, %d it.)", sz[1], sz[2], fit$method,
                      fit$details$iterations),
              1e3 * tt[1], 1e3 * tt[2], ratio, diff,
              paste0(if (sz[1] < sz[2]) "no speed target (wide)"
                     else paste(if (ratio >= 1) "met" else "MISSED", "(ratio >= 1)"),
                     if (ok_growth) "" else "; GROWTH OR IDENTITY FAILED")))
}

# The risk-limited optimum: 4 components, a year of weekly rows, 52 steps.
x <- kolv(table_of(52, 4, 99))
limit <- c(loss = 0.2, horizon = 52, prob = 0.1)
set.seed(1)
t0 <- proc.time()[[3]]
safe <- optimal_f(x, max_drawdown = limit)
secs <- proc.time()[[3]] - t0
scaled <- ghpr(x, f = safe$details$scaled$f)
ok <- safe$ghpr >= scaled && identical(safe$ghpr, ghpr(x, f = coef(safe)))
if (!ok) failed <- TRUE
cat(sprintf(paste0("%-34s %9.3f s  growth %.6g vs scaled optimum %.6g, fresh risk %.4f ",
                   "(se %.4f, limit %.2f) %s\n"),
            "risk-limited, 4 x 52 steps", secs, safe$ghpr - 1, scaled - 1,
            safe$risk$probability, safe$risk$std_error, limit[["prob"]],
            paste0(if (secs <= 2) "met" else "MISSED", " (<= 2 s)",
                   if (ok) "" else "; GROWTH OR IDENTITY FAILED")))
if (failed) quit(status = 1)
