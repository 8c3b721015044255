# Benchmark of the path sampler (kolv_sample_paths): nanoseconds per
# path-step on the 40-row, 12-step question and on the standard 5-row case,
# beside a plain vectorised R Monte Carlo of the same question (what a user
# writes) and the engine's uniform sampler (probRD with sample = B^H) at the
# same number of paths, all timed in this run.
#
#   Rscript bench/sampler.R LIB
#
# LIB is the library directory the package was installed into. A missed
# target is reported, not an error.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: sampler.R LIB")
lib_dir <- args[1]
suppressPackageStartupMessages(library(Kolv, lib.loc = lib_dir))
any_missed <- FALSE

sym <- function(name) getNativeSymbolInfo(name, "Kolv")
L_sample <- sym("kolv_sample_paths")
L_rd <- sym("probRD")

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "timing.R"))

# ---------------------------------------------------------------------------
# The cases. The 40-row question: 40 equally likely past periods of three
# strategies (a fixed seeded table), the growth-optimal fractions, a 20%
# drawdown within 12 periods and +50% at 12. The standard case is the
# benchmark's 5-row, 3-component portfolio over 9 steps.

forty_rows <- local({
  set.seed(20261222)
  out <- round(cbind(rnorm(40, 0.012, 0.05), rnorm(40, 0.02, 0.09),
                     rnorm(40, 0.006, 0.025)), 4)
  function(adjust)
    structure(list(out, rep(1 / 40, 40), c(0.08, 0.61, 0.36),
                   apply(out, 2, min), adjust), class = "kolv")
})
standard <- local({
  out <- matrix(c(-10, -4,  2,  6, 12,
                   -5,  3, -1,  4,  2,
                    3, -2, -6,  1,  8), nrow = 5)
  function(adjust)
    structure(list(out, c(0.15, 0.25, 0.25, 0.2, 0.15), c(0.2, 0.15, 0.1),
                   apply(out, 2, min), adjust), class = "kolv")
})
cases <- list(
  list(name = "40 rows, 12 steps", obj = forty_rows, H = 12L, loss = 0.2,
       target = 0.5),
  list(name = "5 rows, 9 steps", obj = standard, H = 9L, loss = 0.3,
       target = 0.3)
)
n_sampler <- 2e6
n_plain <- 2e5
seed <- c(20261222, 1, 2, 3)

# The same question in plain vectorised R: rows drawn with sample.int, the
# table looked up, the equity, its peak and the four events step by step over
# all paths at once.
plain_mc <- function(obj, H, n, loss, target) {
  T <- .Call("hpr", obj, TRUE, NULL)[, 1]
  prob <- obj[[2]]
  rows <- matrix(sample.int(length(prob), n * H, replace = TRUE, prob = prob), n, H)
  S <- matrix(T[rows], n, H)
  floor <- 1 - loss
  G <- rep(1, n)
  peak <- rep(1, n)
  fs <- fp <- touch <- rep(FALSE, n)
  out <- matrix(0, H, 4, dimnames = list(NULL, c("fail_start", "fail_peak", "touch", "reach")))
  for (m in seq_len(H)) {
    G <- G * S[, m]
    fs <- fs | G <= floor
    fp <- fp | G <= floor * peak
    peak <- pmax(peak, G)
    reach <- G >= 1 + target
    touch <- touch | reach
    out[m, ] <- c(mean(fs), mean(fp), mean(touch), mean(reach))
  }
  out
}

cat("\nPath sampler: nanoseconds per path-step (best of 5 runs)\n")
cat(sprintf("  sampler %s paths, plain R Monte Carlo %s paths, engine's uniform sampler %s paths\n",
            format(n_sampler, big.mark = ","), format(n_plain, big.mark = ","),
            format(n_sampler, big.mark = ",")))
hdr <- c("case", "fixed table", "recurrence", "plain R MC", "R/fixed",
         "uniform probRD", "probRD/fixed", "P(dd) sampler", "P(dd) plain R", "P(dd) uniform")
rows <- list()
forty_fixed_ns <- NA
for (cs in cases) {
  fixed <- cs$obj(c(0, 0, cs$target))
  lever <- cs$obj(c(0.5, 0, cs$target))
  steps <- n_sampler * cs$H
  tf <- time_best(function() .Call(L_sample, fixed, cs$H, n_sampler, cs$loss, seed))
  tl <- time_best(function() .Call(L_sample, lever, cs$H, n_sampler / 10, cs$loss, seed), 3L)
  set.seed(1)
  tp <- time_best(function() plain_mc(fixed, cs$H, n_plain, cs$loss, cs$target), 3L)
  B <- length(fixed[[2]])
  set.seed(1)
  tu <- time_best(function() suppressWarnings(
    .Call(L_rd, 1, n_sampler, cs$loss, fixed, cs$H, B^cs$H, 0L)), 3L)
  ns_f <- 1e9 * tf$seconds / steps
  ns_l <- 1e9 * tl$seconds / (steps / 10)
  ns_p <- 1e9 * tp$seconds / (n_plain * cs$H)
  ns_u <- 1e9 * tu$seconds / steps
  if (cs$H == 12L) forty_fixed_ns <- ns_f
  u <- tu$value
  rows[[length(rows) + 1]] <- c(
    cs$name, sprintf("%.2f", ns_f), sprintf("%.2f", ns_l), sprintf("%.1f", ns_p),
    sprintf("%.0fx", ns_p / ns_f), sprintf("%.2f", ns_u), sprintf("%.2fx", ns_u / ns_f),
    sprintf("%.4f", tf$value$fail_peak[cs$H] / n_sampler),
    sprintf("%.4f", tp$value[cs$H, "fail_peak"]),
    sprintf("%.4f", u$fail[cs$H] / u$sum[cs$H]))
}
tab <- rbind(hdr, do.call(rbind, rows))
widths <- apply(nchar(tab), 2, max)
for (i in seq_len(nrow(tab))) {
  cells <- vapply(seq_len(ncol(tab)), function(j)
    formatC(tab[i, j], width = widths[j], flag = if (j == 1) "-" else " "), "")
  cat("  ", paste(cells, collapse = "  "), "\n", sep = "")
}
cat("  (recurrence: the leverage multiplier active, exponents (0.5, 0), a tenth of the paths;\n",
    "  P(dd): the drawdown from the peak at the last step; the uniform sampler decodes\n",
    "  numbers below B^H in doubles, which above 2^53 lose their low digits)\n", sep = "")
met <- isTRUE(forty_fixed_ns <= 10)
if (!met) any_missed <- TRUE
cat(sprintf("  target: at most 10 ns per path-step with the fixed table (40 rows, 12 steps): %.2f ns   %s\n",
            forty_fixed_ns, if (met) "met" else "TARGET MISSED"))

# Paths in blocks of the table's time order (a stationary bootstrap) against
# independent rows: the same question, the same number of paths, per
# path-step, with mean block lengths 2 (a new block every other step, the
# costliest mix of the two branches), 10 and 50.
L_block <- sym("kolv_sample_paths_block")
cat("\nBlock sampler: nanoseconds per path-step against independent rows (best of 5 runs)\n")
block_worst <- 0
for (cs in cases) {
  fixed <- cs$obj(c(0, 0, cs$target))
  steps <- n_sampler * cs$H
  ti <- time_best(function() .Call(L_sample, fixed, cs$H, n_sampler, cs$loss, seed))
  ns_i <- 1e9 * ti$seconds / steps
  cells <- sprintf("independent %.2f", ns_i)
  for (b in c(2, 10, 50)) {
    tb <- time_best(function() .Call(L_block, fixed, cs$H, n_sampler, cs$loss, seed, b, NULL))
    ns_b <- 1e9 * tb$seconds / steps
    block_worst <- max(block_worst, ns_b / ns_i)
    cells <- c(cells, sprintf("block %g %.2f (%.2fx)", b, ns_b, ns_b / ns_i))
  }
  cat(sprintf("  %-18s %s\n", cs$name, paste(cells, collapse = "   ")))
}
met <- block_worst <= 1.3
if (!met) any_missed <- TRUE
cat(sprintf("  target: the block sampler at most 1.3x the independent sampler's time per path-step: %.2fx at worst   %s\n",
            block_worst, if (met) "met" else "TARGET MISSED"))

# The parallel runs are measured by bench/parallel.R.

if (any_missed) cat("\nsome targets were missed (see TARGET MISSED above)\n")
quit(status = 0)
