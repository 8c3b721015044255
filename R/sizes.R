# Sizes checked before any work: a call whose memory cannot fit is refused
# before anything is allocated, naming the arguments that set its size, and
# a call whose work will take long says so first, with its estimate (it
# can be interrupted as it runs).

# The most memory a call may ask for, in bytes.
memory_budget <- 2^31

# Memory per step of a risk curve, per loss (or per profit curve): the
# engine's counts and histograms, the probabilities, their intervals and
# the result's columns, with their intermediate copies, and per step the
# engine's path vector and scratch.
bytes_per_step_and_curve <- 200
bytes_per_step <- 32

# Nominal speeds of one core, in seconds: a sampled path-step with the
# fixed table, and with the leverage multiplier (plus one more per
# component); an enumerated path with either; a sampled path-step of the
# equity quantiles, plus per probability.
seconds_sampled_step <- 3e-9
seconds_sampled_step_multiplier <- 2e-9
seconds_sampled_step_component <- 1e-9
seconds_exact_path <- 1e-9
seconds_exact_path_multiplier <- 1e-8
seconds_quantile_target <- 3e-9

# Work above this many seconds is announced.
long_work_seconds <- 60

# "512 MB", "11.6 GB".
bytes_text <- function(b) {
  if (b < 1e9) sprintf("%s MB", format(signif(b / 1e6, 3), big.mark = ","))
  else sprintf("%s GB", format(signif(b / 1e9, 3), big.mark = ",", scientific = FALSE))
}

# "45 seconds", "3.2 hours", "400,000 years", "1.2 x 10^20 years".
duration_text <- function(s) {
  units <- c(second = 1, minute = 60, hour = 3600, day = 86400, year = 365.25 * 86400)
  u <- max(which(s >= units), 1)
  v <- signif(s / units[[u]], 2)
  sprintf("%s %s%s", count_text(v), names(units)[u], if (v == 1) "" else "s")
}

# "50,000,000"; numbers beyond exact whole doubles as people write them:
# "2^53", "9.01 x 10^15".
count_text <- function(x) {
  if (!is.finite(x) || x < 1e15) return(format(x, big.mark = ",", scientific = FALSE))
  k <- log2(x)
  if (k == round(k)) return(sprintf("2^%d", as.integer(k)))
  e <- floor(log10(x))
  m <- signif(x / 10^e, 3)
  if (m >= 10) {
    m <- m / 10
    e <- e + 1
  }
  sprintf("%s x 10^%d", format(m), as.integer(e))
}

# Refuses a call that would ask for `bytes`: `args` names the arguments
# (in backticks) that set the size and `what` says what grows with them.
check_memory <- function(bytes, args, what, advice) {
  if (bytes > memory_budget)
    stop_kolv(sprintf(paste0(
      "%s ask%s for %s, which would need about %s of memory, more than a call ",
      "may take (2 GiB): %s"),
      paste0("`", args, "`", collapse = " and "), if (length(args) == 1) "s" else "",
      what, bytes_text(bytes), advice))
  invisible(bytes)
}

# Refuses risk curves of `H` steps (`curves` of them) that cannot fit. Their
# memory grows with the horizon (and the curves), not with the number of
# paths `n`; when the paths are sampled (`x` given), the message also says
# how long `n` paths of that horizon would take.
check_curve_memory <- function(H, curves = 1, args = "horizon", n = NULL, x = NULL) {
  advice <- paste0(
    "ask for a shorter horizon", if (curves > 1) " (or fewer losses)",
    "; the memory grows with `horizon`", if (curves > 1) " and the losses",
    ", not with `n`, the number of paths")
  if (!is.null(x))
    advice <- paste0(advice, sprintf(
      ", and sampling `n` = %s paths of %s steps would take about %s at a nominal speed",
      count_text(n), count_text(H), duration_text(n * H * sampled_step_seconds(x))))
  check_memory(H * (curves * bytes_per_step_and_curve + bytes_per_step), args,
               sprintf("%s steps%s", count_text(H),
                       if (curves > 1) sprintf(" of %d curves", curves) else ""),
               advice)
}

# The engine's threads as the share of work that runs on them alone.
thread_share <- function() structure(threads_now(), threads = TRUE)

# Announces work of `seconds` on one core spread over `workers` (worker
# processes, or threads when it says so): `what` says what the work is.
announce_work <- function(seconds, what, workers = 1) {
  t <- as.vector(seconds / workers)
  if (!(t > long_work_seconds)) return(invisible(FALSE))
  over <- if (workers <= 1) " on one core"
          else if (isTRUE(attr(workers, "threads"))) sprintf(" on %d threads", workers)
          else sprintf(" over %d workers", workers)
  m <- sprintf(paste0(
    "%s will take long: about %s at a nominal speed%s; ",
    "it can be interrupted (Ctrl-C, or Esc in a GUI)"),
    what, duration_text(t), over)
  message(structure(class = c("kolv_long_work", "message", "condition"),
                    list(message = paste0(m, "\n"), call = NULL, seconds = t)))
  invisible(TRUE)
}

# The nominal seconds of a sampled path-step of the portfolio `x`.
sampled_step_seconds <- function(x) {
  if (fixed_table(x)) seconds_sampled_step
  else seconds_sampled_step_multiplier +
         seconds_sampled_step_component * ncol(kolv_outcomes(x))
}

# Announces sampling `n` paths of `H` steps `times` times.
announce_sampling <- function(x, n, H, times = 1, workers = 1, what = NULL) {
  steps <- n * H * times
  if (is.null(what))
    what <- sprintf("sampling %s paths of %s steps%s (%s path-steps)", count_text(n),
                    count_text(H), if (times > 1) sprintf(", %d times", times) else "",
                    count_text(steps))
  announce_work(steps * sampled_step_seconds(x), what, workers)
}

# Announces enumerating `paths` paths `times` times.
announce_enumeration <- function(x, paths, times = 1, workers = 1) {
  s <- if (fixed_table(x)) seconds_exact_path else seconds_exact_path_multiplier
  announce_work(paths * times * s,
                sprintf("enumerating %s paths%s", count_text(paths * times),
                        if (times > 1) sprintf(" (%d times %s)", times, count_text(paths))
                        else ""),
                workers)
}

# The warning for a portfolio whose fractions are all 0.
warn_nothing_at_risk <- function(x) {
  f <- as.vector(kolv_fraction(x), "double")
  if (length(f) && all(f == 0))
    warn_kolv(paste0(
      "every fraction of `x` is 0, so nothing is at risk: equity stays at 1 on every ",
      "path. Pass a fit of optimal_f() (or its portfolio), or give kolv() the ",
      "fractions to hold"))
  invisible(x)
}

# The doubles the equity sampler keeps for one step of the probabilities
# `probs` over `n` paths (its buffer per probability, at its spread of 6).
quantile_step_doubles <- function(n, probs) {
  wmax <- 6 * sqrt(probs * (1 - probs) * n / 4) + 2
  sum(pmin(n, 2 * ceiling(2 * wmax + 4) + 16))
}
