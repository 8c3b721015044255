# The landscape of the path walk: prob_profit and probRD over B = 2, 3, 5,
# 8 and 20 outcome rows, horizons across the regimes of the walk (the
# table's steps and the steps past it, path numbers on both sides of 2^53),
# both HPR sources, 1, 3 and 10 components, enumerated and sampled, and
# calls of 1 to 25 paths. Each line is a ratio against the baseline in the
# same run, with its identical() check (results and, when sampling, the
# generator's state).
#
# Sourced by bench.R, whose helpers (now, time_best, B_pp, L_pp, ...) it
# uses; sets not_identical and any_missed there.
#
# Enumerations of more paths than the baseline can walk in a moment time
# the baseline on their first `base_paths` paths and scale its time per
# path to the whole range (its cost per path does not depend on the path
# number); the identical() check is then made on those first paths, and
# the library's time is that of the whole range.
#
# The baseline and the library are timed in turns (time_in_turns), so that
# a slow spell of a shared machine falls on both and not on one side of
# the ratio; each side's time is its best.

land_object <- function(B, nc, fixed) {
  set.seed(1000L * B + nc)
  out <- matrix(round(rnorm(B * nc, 0.05, 1), 3), B, nc)
  structure(list(out, round(runif(B, 0.2, 1), 3), rep(0.3 / nc, nc),
                 apply(out, 2, min), if (fixed) c(0, 0, 0.3) else c(1, 0, 0.3)),
            class = "kolv")
}

land_lines <- list()
add_line <- function(...) land_lines[[length(land_lines) + 1]] <<- list(...)

# Enumerated, fixed table: from about 10^5 paths to about 10^8.
enum_fixed <- list(`2` = c(17, 20, 23, 26), `3` = c(11, 13, 15, 16),
                   `5` = c(8, 9, 10, 11), `8` = c(6, 7, 8), `20` = c(4, 5, 6))
for (B in names(enum_fixed)) {
  for (H in enum_fixed[[B]]) {
    b <- as.integer(B)
    add_line(entry = "prob_profit", B = b, H = H, nc = 3, fixed = TRUE,
             mode = "enum", kind = "fixed")
    add_line(entry = "probRD", B = b, H = H, nc = 3, fixed = TRUE,
             mode = "enum", kind = "fixed", fromStart = H %% 2)
  }
}
# Enumerated, per-path source: about 10^5 and 10^6 to 10^7 paths.
enum_pp <- list(`2` = c(17, 21), `3` = c(11, 14), `5` = c(8, 10),
                `8` = c(6, 7), `20` = c(4, 5))
for (B in names(enum_pp)) {
  Hs <- enum_pp[[B]]
  b <- as.integer(B)
  for (nc in c(1, 3, 10)) {
    add_line(entry = if (nc == 3) "probRD" else "prob_profit", B = b, H = Hs[1],
             nc = nc, fixed = FALSE, mode = "enum", kind = "per_path",
             fromStart = 1)
    add_line(entry = if (nc == 3) "prob_profit" else "probRD", B = b, H = Hs[2],
             nc = nc, fixed = FALSE, mode = "enum", kind = "per_path",
             fromStart = 0)
  }
}
# Sampled with sample = B^H (the largest double where B^H overflows).
for (b in c(2L, 3L, 5L, 8L, 20L)) {
  for (H in c(9, 13, 40, 1000)) {
    for (fixed in c(TRUE, FALSE)) {
      add_line(entry = if ((H %% 2 == 0) == fixed) "probRD" else "prob_profit",
               B = b, H = H, nc = if (fixed) 3 else if (H < 40) 1 else 10,
               fixed = fixed, mode = "sampled",
               kind = if (fixed) "sampled" else "sampled_pp", fromStart = H %% 2)
    }
  }
}
# Calls of 1 to 25 paths.
for (n in c(1, 5, 25)) {
  for (fixed in c(TRUE, FALSE)) {
    for (entry in c("prob_profit", "probRD")) {
      add_line(entry = entry, B = 5L, H = 9, nc = 3, fixed = fixed,
               mode = if (entry == "probRD") "small_sampled" else "small",
               kind = "small", n = n, fromStart = 1)
    }
  }
}

land_targets <- list(fixed = 150, per_path = 30, sampled = 8, sampled_pp = 5,
                     small = 1)
base_paths <- 200000

land_call <- function(sym_pp, sym_rd, ln, obj, beg, end, sample) {
  if (ln$entry == "prob_profit")
    function() .Call(sym_pp, beg, end, obj, as.integer(ln$H), sample)
  else
    function() .Call(sym_rd, beg, end, loss, obj, as.integer(ln$H), sample,
                     as.integer(ln$fromStart))
}

# KOLV_LANDSCAPE, when set, is a regular expression: only the lines whose
# name matches it run.
land_only <- Sys.getenv("KOLV_LANDSCAPE")
land_name <- function(ln) {
  src <- if (ln$fixed) "fixed" else "per-path"
  what <- switch(ln$mode, enum = "enumerated", sampled = "sampled",
                 small = "enumerated", small_sampled = "sampled")
  sprintf("%-11s %-8s %-10s B=%-2d H=%-4d nc=%-2d", ln$entry, src, what,
          ln$B, ln$H, ln$nc)
}
# Rounds of one baseline run and then library runs (`inner` calls each),
# the best of each side: in each round the library runs at least
# lib_runs / rounds times and until it has taken min_total / rounds
# seconds, at most per_round times.
time_in_turns <- function(base, lib, rounds, lib_runs, min_total, per_round,
                          prepare, inner) {
  timed <- function(f) {
    if (!is.null(prepare)) prepare()
    t0 <- now()
    for (k in seq_len(inner)) f()
    (now() - t0) / inner
  }
  best_base <- best_lib <- Inf
  for (r in seq_len(rounds)) {
    best_base <- min(best_base, timed(base))
    spent <- 0
    for (q in seq_len(per_round)) {
      t <- timed(lib)
      best_lib <- min(best_lib, t)
      spent <- spent + t * inner
      if (q >= ceiling(lib_runs / rounds) && spent >= min_total / rounds) break
    }
  }
  c(base = best_base, lib = best_lib)
}

land_rows <- list()
land_t0 <- now()
for (ln in land_lines) {
  if (nzchar(land_only) && !grepl(land_only, land_name(ln))) next
  obj <- land_object(ln$B, ln$nc, ln$fixed)
  all_n <- ln$B^ln$H
  sample <- 0
  n <- all_n
  inner <- 1L
  sampled <- ln$mode %in% c("sampled", "small_sampled")
  if (ln$mode == "sampled") {
    sample <- if (is.finite(all_n)) all_n else .Machine$double.xmax
    n <- max(500, round(2e6 / ln$H))
  }
  if (ln$mode %in% c("small", "small_sampled")) {
    n <- ln$n
    if (sampled) sample <- all_n
    inner <- 2000L
  }
  n_base <- min(n, base_paths)
  prep <- if (sampled) function() set.seed(seed) else NULL
  lib_full <- land_call(L_pp, L_rd, ln, obj, 1, n, sample)
  lib_part <- land_call(L_pp, L_rd, ln, obj, 1, n_base, sample)
  base_part <- land_call(B_pp, B_rd, ln, obj, 1, n_base, sample)
  # Only the calls that warn are wrapped (the wrapper costs microseconds).
  quiet <- function(f) if (sample - 1 > 2^53) function() suppressWarnings(f()) else f
  invisible(gc())
  base_check <- time_best(base_part, runs = 1L, prepare = prep)
  lib_check <- time_best(quiet(lib_part), runs = 1L, prepare = prep)
  times <- time_in_turns(base_part, quiet(lib_full), rounds = 3L, lib_runs = 5L,
                         min_total = 0.2, per_round = 10L, prepare = prep,
                         inner = inner)
  same <- identical(lib_check$value, base_check$value) &&
    (!sampled || identical(lib_check$rng, base_check$rng))
  base_s <- times[["base"]] * n / n_base
  lib_s <- times[["lib"]]
  ratio <- base_s / lib_s
  target <- land_targets[[ln$kind]]
  status <- if (!same) "NOT IDENTICAL" else if (ratio >= target) "met" else "TARGET MISSED"
  if (!same) not_identical <- TRUE
  if (same && ratio < target) any_missed <- TRUE
  name <- land_name(ln)
  land_rows[[length(land_rows) + 1]] <- c(
    name, format(n, big.mark = ",", scientific = FALSE),
    if (sample > 0) sprintf("%.3g", sample) else "-",
    sprintf("%.1f", 1e9 * base_s / n), sprintf("%.1f", 1e9 * lib_s / n),
    fmt_x(ratio), if (same) "yes" else "NO",
    sprintf(">=%gx", target), status)
}
land_tab <- rbind(c("landscape line", "paths", "sample", "base ns/p", "lib ns/p",
                    "base/lib", "identical", "target", "status"),
                  do.call(rbind, land_rows))
cat("\nLandscape (B rows, horizon H, nc components; loss level", loss,
    "; the baseline timed on at most", format(base_paths, big.mark = ","),
    "paths of a range and scaled):\n")
land_w <- apply(nchar(land_tab), 2, max)
for (i in seq_len(nrow(land_tab))) {
  cells <- vapply(seq_len(ncol(land_tab)), function(j)
    formatC(land_tab[i, j], width = if (j == ncol(land_tab)) 0 else land_w[j],
            flag = if (j %in% c(1, 8, 9)) "-" else " "), "")
  cat(paste(cells, collapse = "  "), "\n", sep = "")
  if (i == 1) cat(strrep("-", sum(land_w) + 2 * (ncol(land_tab) - 1)), "\n", sep = "")
}
land_missed <- sum(vapply(land_rows, function(r) r[9] == "TARGET MISSED", TRUE))
cat(sprintf("landscape: %d lines, %d identical, %d below their target; %.0f s\n",
            length(land_rows),
            sum(vapply(land_rows, function(r) r[7] == "yes", TRUE)),
            land_missed, now() - land_t0))
