# Benchmark of the path walk (prob_profit, probRD) and of one objFun_optimalf
# evaluation against the plain baseline in bench/baseline.cpp, run in the same
# process. Prints one table; every figure of the library is a ratio against
# the baseline (or the floor) measured in this run.
#
#   Rscript bench/bench.R LIB BASELINE_SO [LABEL]
#
# LIB is the library directory the package was installed into, BASELINE_SO
# the compiled baseline. Exits non-zero when a library result is not
# identical to the baseline's, or when the baseline itself gives a wrong
# answer on the small hand-checked examples; a missed speed target is only
# reported.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: bench.R LIB BASELINE_SO [LABEL]")
lib_dir <- args[1]
baseline_so <- args[2]
label <- if (length(args) >= 3) args[3] else "default flags"

suppressPackageStartupMessages(library(Kolv, lib.loc = lib_dir))
dll <- dyn.load(baseline_so)
base_sym <- function(name) getNativeSymbolInfo(name, dll)
lib_sym <- function(name) getNativeSymbolInfo(name, "Kolv")

now <- local({
  s <- base_sym("baseline_now")
  function() .Call(s)
})

B_hpr <- base_sym("baseline_hpr")
B_ghpr <- base_sym("baseline_ghpr")
B_objfun <- base_sym("baseline_objFun_optimalf")
B_pp <- base_sym("baseline_prob_profit")
B_rd <- base_sym("baseline_probRD")
B_floor <- base_sym("baseline_floor")
L_pp <- lib_sym("prob_profit")
L_rd <- lib_sym("probRD")
L_objfun <- lib_sym("objFun_optimalf")

# ---------------------------------------------------------------------------
# Memory: VmHWM is the process's peak resident size. Writing 5 to clear_refs
# resets it to the current size, which lets a single call's growth be seen;
# the process-wide peak is kept across those resets.

proc_kib <- function(field) {
  st <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
  line <- grep(paste0("^", field, ":"), st, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(sub("^[^:]*:[[:space:]]*([0-9]+).*$", "\\1", line[1]))
}
process_peak_kib <- 0
note_peak <- function() {
  process_peak_kib <<- max(process_peak_kib, proc_kib("VmHWM"), na.rm = TRUE)
}
reset_peak <- function() {
  note_peak()
  ok <- tryCatch({
    cat("5\n", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}
# Growth of the resident size, in KiB, during one call of f().
rss_growth <- function(f) {
  invisible(gc())
  if (!reset_peak()) return(NA_real_)
  before <- proc_kib("VmRSS")
  f()
  grow <- proc_kib("VmHWM") - before
  note_peak()
  grow
}

# ---------------------------------------------------------------------------
# The baseline must give the known answers on the small example first.

example <- function(adjust, prob = c(0.2, 0.5, 0.3)) {
  structure(list(matrix(c(-2, 1, 3, -1, 2, -1), nrow = 3), prob,
                 c(0.5, 0.25), c(-2, -1), adjust), class = "kolv")
}
self_check <- function() {
  near <- function(a, b) isTRUE(all.equal(a, b, tolerance = 1e-12))
  rd <- function(adj, loss, fs, h = 2L)
    .Call(B_rd, 1, 9, loss, example(adj), h, 0, fs)
  checks <- list(
    hpr_table = identical(.Call(B_hpr, example(c(0, 0, 0)), TRUE, NULL),
                          matrix(c(0.25, 1.75, 1.5))),
    hpr_multiplier = near(.Call(B_hpr, example(c(1, 0, 0.5)), TRUE, NULL)[, 1],
                          c(0.25, 1.375, 1.2931509849889644)),
    ghpr = identical(.Call(B_ghpr, example(c(0, 0, 0))), 1.1322293374435193),
    objfun = identical(.Call(B_objfun, c(0.5, 0.25), example(c(0, 0, 0)),
                             NULL, NULL, NULL, NULL, environment()),
                       -1.1322293374435193),
    pp_fixed = near(.Call(B_pp, 1, 3, example(c(0, 0, 0.5)), 1L, 0), c(0.8, 1)),
    pp_fixed2 = near(.Call(B_pp, 1, 3, example(c(0, 0, 0.6)), 1L, 0), c(0.5, 1)),
    pp_per_path = near(.Call(B_pp, 1, 9, example(c(1, 0, -0.6)), 2L, 0),
                       c(0.74, 1)),
    pp_fixed_h2 = near(.Call(B_pp, 1, 9, example(c(0, 0, -0.6)), 2L, 0),
                       c(0.84, 1)),
    rd_start = near(rd(c(0, 0, 0), 0.6, 1L), list(fail = c(0.6, 0.26), sum = c(3, 1))),
    rd_peak = near(rd(c(0, 0, 0), 0.6, 0L), list(fail = c(0.6, 0.36), sum = c(3, 1))),
    rd_half = near(rd(c(0, 0, 0), 0.5, 1L), list(fail = c(0.6, 0.36), sum = c(3, 1))),
    rd_per_path = near(rd(c(0, 1, 0.5), 0.6, 1L),
                       list(fail = c(0.6, 0.36), sum = c(3, 1))),
    rd_empty = identical(rd(c(0, 0, 0), 0.5, 1L, 0L),
                         list(fail = double(), sum = double()))
  )
  bad <- names(checks)[!unlist(checks)]
  if (length(bad)) {
    cat("baseline self-check FAILED:", paste(bad, collapse = ", "), "\n")
    quit(status = 2)
  }
}
self_check()

# ---------------------------------------------------------------------------
# The standard portfolio: 5 outcome rows, 3 components. Its fixed table is
# (0.70, 0.977, 0.91, 1.257, 1.433): over 9 steps about 43% of the mass
# reaches the target 1.3, and with lossLevel 0.3 about 44% falls to 0.7 of
# the start and about 79% to 0.7 of the running peak. The worst row lies
# exactly at the floor, so the comparisons at equality are exercised.

outcomes <- matrix(c(-10, -4,  2,  6, 12,
                      -5,  3, -1,  4,  2,
                       3, -2, -6,  1,  8), nrow = 5)
portfolio <- function(adjust) {
  structure(list(outcomes, c(0.15, 0.25, 0.25, 0.2, 0.15), c(0.2, 0.15, 0.1),
                 apply(outcomes, 2, min), adjust), class = "kolv")
}
fixed_obj <- portfolio(c(0, 0, 0.3))
lever_obj <- portfolio(c(1, 0, 0.3))  # the per-path HPR source
H <- 9L
all_paths <- 5^H
per_path_n <- 390625
sampled_n <- 500000
seed <- 20240611L
loss <- 0.3

# The objective: 10,000 outcome rows, 5 components, fixed random draws; with
# a margin test, without a constraint function.
set.seed(7L)
of_rows <- 10000L
of_out <- matrix(rnorm(of_rows * 5, mean = 0.08, sd = 1), ncol = 5)
of_obj <- structure(list(of_out, runif(of_rows), rep(0.05, 5),
                         apply(of_out, 2, min), c(0, 0, 0)), class = "kolv")
of_f <- c(0.11, 0.07, 0.09, 0.05, 0.1)
of_margin <- rep(2500, 5)
of_equity <- 1e5
of_env <- environment()
of_reps <- 50L  # evaluations per timed run

# ---------------------------------------------------------------------------
# Timing: the best of several runs. `prepare` runs before each run, outside
# the timed part (for the sampled cases it calls set.seed).

time_best <- function(f, runs, min_total = 0, max_runs = runs, prepare = NULL,
                      inner = 1L) {
  best <- Inf
  spent <- 0
  value <- NULL
  rng <- NULL
  i <- 0L
  repeat {
    i <- i + 1L
    if (!is.null(prepare)) prepare()
    t0 <- now()
    for (k in seq_len(inner)) value <- f()
    t <- (now() - t0) / inner
    rng <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    best <- min(best, t)
    spent <- spent + t * inner
    if (i >= max_runs || (i >= runs && spent >= min_total)) break
  }
  list(seconds = best, value = value, rng = rng)
}

# The best of `rounds` runs each of f and g, taken in turns, so that both
# see the same state of a shared machine.
time_alternating <- function(f, g, rounds) {
  best_f <- best_g <- Inf
  for (i in seq_len(rounds)) {
    t0 <- now()
    f()
    best_f <- min(best_f, now() - t0)
    t0 <- now()
    g()
    best_g <- min(best_g, now() - t0)
  }
  c(best_f, best_g)
}

run_library <- function(f, ...) {
  first <- tryCatch({
    f()
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(first)) return(list(error = first))
  time_best(f, ...)
}

cases <- list(
  list(name = "prob_profit  fixed table, enumerated", kind = "fixed",
       n = all_paths,
       lib = function() .Call(L_pp, 1, all_paths, fixed_obj, H, 0),
       base = function() .Call(B_pp, 1, all_paths, fixed_obj, H, 0)),
  list(name = "probRD fromStart=1  fixed, enumerated", kind = "fixed",
       n = all_paths,
       lib = function() .Call(L_rd, 1, all_paths, loss, fixed_obj, H, 0, 1L),
       base = function() .Call(B_rd, 1, all_paths, loss, fixed_obj, H, 0, 1L)),
  list(name = "probRD fromStart=0  fixed, enumerated", kind = "fixed",
       n = all_paths,
       lib = function() .Call(L_rd, 1, all_paths, loss, fixed_obj, H, 0, 0L),
       base = function() .Call(B_rd, 1, all_paths, loss, fixed_obj, H, 0, 0L)),
  list(name = "prob_profit  per-path hpr, enumerated", kind = "per_path",
       n = per_path_n,
       lib = function() .Call(L_pp, 1, per_path_n, lever_obj, H, 0),
       base = function() .Call(B_pp, 1, per_path_n, lever_obj, H, 0)),
  list(name = "probRD fromStart=1  per-path, enumerated", kind = "per_path",
       n = per_path_n,
       lib = function() .Call(L_rd, 1, per_path_n, loss, lever_obj, H, 0, 1L),
       base = function() .Call(B_rd, 1, per_path_n, loss, lever_obj, H, 0, 1L)),
  list(name = "prob_profit  fixed table, sampled", kind = "sampled",
       n = sampled_n,
       lib = function() .Call(L_pp, 1, sampled_n, fixed_obj, H, all_paths),
       base = function() .Call(B_pp, 1, sampled_n, fixed_obj, H, all_paths)),
  list(name = "probRD fromStart=1  fixed, sampled", kind = "sampled",
       n = sampled_n,
       lib = function() .Call(L_rd, 1, sampled_n, loss, fixed_obj, H, all_paths, 1L),
       base = function() .Call(B_rd, 1, sampled_n, loss, fixed_obj, H, all_paths, 1L)),
  list(name = "objFun_optimalf  10000 rows x 5, margin", kind = "objfun",
       n = of_rows,
       lib = function() .Call(L_objfun, of_f, of_obj, of_margin, of_equity,
                              NULL, NULL, of_env),
       base = function() .Call(B_objfun, of_f, of_obj, of_margin, of_equity,
                               NULL, NULL, of_env))
)

targets <- list(
  fixed = list(ratio = 150, floor = 2.5, text = ">=150x, <=2.5x floor"),
  per_path = list(ratio = 30, text = ">=30x"),
  sampled = list(ratio = 8, text = ">=8x"),
  objfun = list(text = "(none)")
)

# The floor: the two dependent sums alone, over as many paths as the fixed
# enumeration, with the path probabilities and final equities of 1024
# paths drawn from the standard portfolio's real distribution.
floor_inputs <- local({
  set.seed(11L)
  table <- .Call(B_hpr, fixed_obj, TRUE, NULL)[, 1]
  prob <- fixed_obj[[2]]
  L <- 1024L
  p <- g <- numeric(L)
  for (i in seq_len(L)) {
    rows <- sample.int(5L, H, replace = TRUE)
    P <- 1
    for (m in H:1) P <- P * prob[rows[m]]
    G <- 1
    for (m in 1:H) G <- G * table[rows[m]]
    p[i] <- P
    g[i] <- G
  }
  list(p = p, g = g, target = fixed_obj[[5]][3] + 1)
})
floor_run <- function() .Call(B_floor, floor_inputs$p, floor_inputs$g,
                              floor_inputs$target, all_paths)
floor_t <- time_best(floor_run, runs = 11L)$seconds

cat(sprintf("Kolv path benchmark (%s); %s\n", label, R.version.string))
cat(sprintf("portfolio: 5 outcome rows x 3 components, horizon %d, target adjust[3] = 0.3, lossLevel %.1f\n",
            H, loss))
cat("baseline: bench/baseline.cpp, the plain walk (pow/fmod decoding per digit, hpr with a new matrix per path)\n")
cat("          and, for objFun_optimalf, a plain hpr -> ghpr -> objective chain with the same arithmetic\n\n")

set_seed <- function() set.seed(seed)
scratch_limit <- 64  # MiB a call may add to the resident size
rows <- list()
not_identical <- FALSE
any_missed <- FALSE
# KOLV_BENCH_LANDSCAPE_ONLY=1 skips the standard cases and the scratch
# check, to iterate on the landscape (the default runs everything).
landscape_only <- identical(Sys.getenv("KOLV_BENCH_LANDSCAPE_ONLY"), "1")
if (landscape_only) cases <- list()
for (cs in cases) {
  sampled <- cs$kind == "sampled"
  prep <- if (sampled) set_seed else NULL
  inner <- if (cs$kind == "objfun") of_reps else 1L
  invisible(gc())  # every case starts from a collected heap
  lib <- run_library(cs$lib, runs = 10L, min_total = 1.0, max_runs = 200L,
                     prepare = prep, inner = inner)
  base <- time_best(cs$base, runs = if (cs$kind == "objfun") 5L else 3L,
                    prepare = prep, inner = inner)
  tg <- targets[[cs$kind]]
  r <- list(name = cs$name, n = cs$n, base = base$seconds, lib = NA_real_,
            ratio = NA_real_, floor = NA_real_, identical = "-", grow = NA_real_,
            target = tg$text, status = "")
  if (!is.null(lib$error)) {
    r$status <- paste0("library not available (", lib$error, ")")
  } else {
    same <- identical(lib$value, base$value) &&
      (!sampled || identical(lib$rng, base$rng))
    r$lib <- lib$seconds
    if (cs$kind == "fixed") {
      # Against the floor timed in turns with the library.
      both <- time_alternating(cs$lib, floor_run, 60L)
      r$lib <- min(r$lib, both[1])
      r$floor <- r$lib / both[2]
      floor_t <- min(floor_t, both[2])
    }
    r$ratio <- base$seconds / r$lib
    r$identical <- if (same) "yes" else "NO"
    r$grow <- rss_growth(function() {
      if (sampled) set_seed()
      cs$lib()
    })
    met <- is.na(r$grow) || r$grow <= scratch_limit * 1024
    if (!is.null(tg$ratio)) met <- met && r$ratio >= tg$ratio
    if (!is.null(tg$floor)) met <- met && r$floor <= tg$floor
    if (!same) {
      not_identical <- TRUE
      r$status <- "NOT IDENTICAL"
    } else if (!met) {
      any_missed <- TRUE
      r$status <- "TARGET MISSED"
    } else {
      r$status <- if (is.null(tg$ratio)) "-" else "met"
    }
  }
  rows[[length(rows) + 1]] <- r
}

fmt_s <- function(x) if (is.na(x)) "-" else sprintf("%.4f", x)
fmt_ns <- function(x, n) if (is.na(x)) "-" else sprintf("%.1f", 1e9 * x / n)
fmt_x <- function(x) {
  if (is.na(x)) return("-")
  sprintf(if (x >= 100) "%.0fx" else if (x >= 10) "%.1fx" else "%.2fx", x)
}
fmt_mib <- function(kib) if (is.na(kib)) "-" else sprintf("%.1f", kib / 1024)
tab <- rbind(
  c("case", "paths", "base s", "lib s", "base ns/p", "lib ns/p", "base/lib",
    "lib/floor", "identical", "lib RSS+ MiB", "target", "status"),
  do.call(rbind, lapply(rows, function(r) c(
    r$name, format(r$n, big.mark = ",", scientific = FALSE), fmt_s(r$base),
    fmt_s(r$lib), fmt_ns(r$base, r$n), fmt_ns(r$lib, r$n), fmt_x(r$ratio),
    fmt_x(r$floor), r$identical, fmt_mib(r$grow), r$target, r$status))))
widths <- apply(nchar(tab), 2, max)
for (i in seq_len(nrow(tab))) {
  cells <- vapply(seq_len(ncol(tab)), function(j) {
    left <- j %in% c(1, 11, 12)
    formatC(tab[i, j], width = if (j == ncol(tab)) 0 else widths[j],
            flag = if (left) "-" else " ")
  }, "")
  cat(paste(cells, collapse = "  "), "\n", sep = "")
  if (i == 1) {
    rule <- sum(widths[-ncol(tab)]) + 2 * (ncol(tab) - 1) + nchar(tab[1, ncol(tab)])
    cat(strrep("-", rule), "\n", sep = "")
  }
}
cat("(objFun_optimalf: seconds per evaluation, ns per outcome row; best of runs of ",
    of_reps, " evaluations)\n", sep = "")
cat(sprintf("floor: the two dependent sums alone over %s paths: %.4f s, %.2f ns/path (best seen; lib/floor is\n       against the floor timed in turns with each case)\n",
            format(all_paths, big.mark = ","), floor_t, 1e9 * floor_t / all_paths))

# Scratch whatever the horizon and range: the growth of the peak resident
# size over calls with long horizons and many paths, in a fresh R process
# (whose heap has no freed memory for a call to reuse unseen), with a
# collection after each call (R frees large scratch at collections).
long_script <- tempfile(fileext = ".R")
writeLines(c(
  'suppressPackageStartupMessages(library(Kolv, lib.loc = commandArgs(TRUE)[1]))',
  'kib <- function(f) as.numeric(sub("^[^:]*:[[:space:]]*([0-9]+).*$", "\\\\1",',
  '  grep(paste0("^", f, ":"), readLines("/proc/self/status"), value = TRUE)))',
  'out <- matrix(c(-10, -4, 2, 6, 12, -5, 3, -1, 4, 2, 3, -2, -6, 1, 8), nrow = 5)',
  'obj <- function(adj) structure(list(out, c(0.15, 0.25, 0.25, 0.2, 0.15),',
  '  c(0.2, 0.15, 0.1), apply(out, 2, min), adj), class = "kolv")',
  'fx <- obj(c(0, 0, 0.3)); lv <- obj(c(1, 0, 0.3))',
  'pp <- getNativeSymbolInfo("prob_profit", "Kolv")',
  'rd <- getNativeSymbolInfo("probRD", "Kolv")',
  'set.seed(1); invisible(gc()); invisible(gc())',
  'before <- kib("VmRSS"); cat("5\\n", file = "/proc/self/clear_refs")',
  'invisible(.Call(pp, 1, 2e6, fx, 40L, 0)); invisible(gc())',
  'invisible(.Call(rd, 1, 2e6, 0.3, fx, 40L, 0, 1L)); invisible(gc())',
  'invisible(.Call(pp, 1, 2e5, lv, 40L, 0)); invisible(gc())',
  'invisible(.Call(rd, 1, 2e4, 0.3, lv, 4096L, 5^40, 0L)); invisible(gc())',
  'invisible(.Call(pp, 1, 2e4, lv, 4096L, 5^40)); invisible(gc())',
  'cat(kib("VmHWM") - before, "\\n")'), long_script)
long_grow <- if (landscape_only) NA_real_ else suppressWarnings(as.numeric(tryCatch(
  system2(file.path(R.home("bin"), "Rscript"), c(long_script, shQuote(lib_dir)),
          stdout = TRUE, stderr = FALSE),
  error = function(e) NA)[1]))
grows <- c(vapply(rows, function(r) r$grow, 0), long_grow)
if (any(!is.na(grows))) {
  worst <- max(grows, na.rm = TRUE)
  cat(sprintf("scratch: resident growth of one call, at most %.1f MiB over the cases above and calls with horizons\n         40 and 4096 over up to 2,000,000 paths (fresh process)   target <= %d MiB   %s\n",
              worst / 1024, scratch_limit,
              if (worst <= scratch_limit * 1024) "met" else "TARGET MISSED"))
  if (worst > scratch_limit * 1024) any_missed <- TRUE
}

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "landscape.R"), local = TRUE)

note_peak()
peak_mib <- process_peak_kib / 1024
mem_limit <- 512
cat(sprintf("peak memory of the process (VmHWM): %.1f MiB   target <= %d MiB   %s\n",
            peak_mib, mem_limit,
            if (peak_mib <= mem_limit) "met" else "TARGET MISSED"))
if (peak_mib > mem_limit) any_missed <- TRUE

if (not_identical) {
  cat("\n*** NOT IDENTICAL: the library's result differs from the baseline's on at least one case ***\n")
  quit(status = 1)
}
if (any_missed) cat("\nsome targets were missed (see TARGET MISSED above)\n")
quit(status = 0)
