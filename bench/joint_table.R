# Benchmark of joint_table() on 10^6 rows of 5 components: equal
# probabilities with quantile and equal-width bins, and unequal
# probabilities with quantile bins, each beside two baselines timed in the
# same run: one radix sort of every column (what quantile bins by sorting
# would cost at least) and one rowsum() of the table by a given cell
# number (the merging alone). Also checks that every component's
# probability-weighted mean is kept.
#
#   Rscript bench/joint_table.R LIB
#
# LIB is the library directory the package was installed into. A missed
# target is reported, not an error; a changed mean exits non-zero.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: joint_table.R LIB")
suppressPackageStartupMessages(library(Kolv, lib.loc = args[1]))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "timing.R"))

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1:3], collapse = " ")
}

set.seed(1)
n <- 1e6
nc <- 5
out <- matrix(stats::rnorm(n * nc), n, nc, dimnames = list(NULL, paste0("c", 1:nc)))
equal <- kolv(out)
weighted <- kolv(out, prob = stats::runif(n))
key <- sample.int(3125L, n, replace = TRUE)

sorts <- time_best(function() for (j in seq_len(nc)) sort.int(out[, j], method = "radix"))$seconds
merge <- time_best(function() rowsum(out, key))$seconds
cat(sprintf("joint_table 10^6 x 5: baselines: radix sort of every column %.3f s, rowsum by cell %.3f s (load average %s)\n",
            sorts, merge, load_average()))

bad <- FALSE
cases <- list(list("equal probabilities, quantile", equal, "quantile"),
              list("equal probabilities, width", equal, "width"),
              list("unequal probabilities, quantile", weighted, "quantile"))
for (case in cases) {
  x <- case[[2]]
  r <- time_best(function() joint_table(x, bins = 5, method = case[[3]]))
  jt <- r$value
  # Kept up to the rounding of the sums: within 1e-12 of the outcomes' scale.
  kept <- max(abs(colSums(jt[[1]] * jt[[2]]) / sum(jt[[2]]) -
                  colSums(x[[1]] * x[[2]]) / sum(x[[2]]))) <= 1e-12 * max(abs(x[[1]]))
  if (!kept) bad <- TRUE
  cat(sprintf("joint_table 10^6 x 5, %-32s %.3f s (%5.2f x the sorts, %5.2f x the rowsum; target < 1 s) %d cells, means %s%s\n",
              paste0(case[[1]], ":"), r$seconds, r$seconds / sorts, r$seconds / merge,
              nrow(jt[[1]]), if (kept) "kept" else "CHANGED",
              if (r$seconds < 1) "" else "  MISSED"))
}
if (bad) quit(status = 1)
