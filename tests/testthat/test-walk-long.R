# Horizons above 2^20 steps are walked one path at a time with no buffers
# per step: the scratch of a call stays bounded whatever the horizon, and
# the results are those of the plain walk.

long_H <- 2^20 + 1

# The two references below are compiled at once: over 2^20 steps a loop
# that the test runner leaves to the interpreter takes seconds. Their loops
# meet no NaN, so they compare without isTRUE(), calling only primitives.

# ref_hpr for an object of one component, in a leaner loop: the same
# operations, for a long row order.
one_component_hpr <- compiler::cmpfun(function(object, order) {
  coef <- (object[[3]] * object[[1]][, 1]) / (-object[[4]])
  adjust <- object[[5]]
  target <- adjust[3] + 1
  equity <- 1
  res <- double(length(order))
  e_below <- 1 / (adjust[1] + 1) - 1
  e_above <- 1 / (adjust[2] + 1) - 1
  for (s in seq_along(order)) {
    if (equity <= 0) next
    e <- if (equity < target) e_below else e_above
    total <- 0 + coef[order[s] + 1L] * (1 / equity)^e
    v <- 1 + total
    res[s] <- if (v < 0) 0 else v
    equity <- equity + total * equity
  }
  res
})

# The plain walk of one long path, with the digits of path number x (whole
# or sampled) from ref_decode for the steps whose power of B does not exceed
# x, and 0 above them (x / B^m < 1 there).
long_path_ref <- compiler::cmpfun(function(entry, x, object, lossLevel = 0.5,
                                           fromStart = 1) {
  B <- NROW(object[[2]])
  low <- ceiling(log(max(x, 1) + 1, B)) + 2
  path <- c(ref_decode(x, B, low), integer(long_H - low))
  S <- if (all(object[[5]][1:2] == 0)) ref_hpr(object)[path + 1L]
       else one_component_hpr(object, path)
  prob <- object[[2]][path + 1L]
  if (entry == "prob_profit") {
    P <- 1
    for (m in long_H:1) P <- P * prob[m]
    G <- 1
    for (m in seq_len(long_H)) G <- G * S[m]
    return(c(if (G >= object[[5]][3] + 1) P else 0, P))
  }
  floor <- 1 - lossLevel
  from_peak <- fromStart == 0
  prefix <- fail <- double(long_H)
  v <- 1
  pr <- 1
  failed <- FALSE
  for (m in seq_len(long_H)) {
    pr <- pr * prob[m]
    prefix[m] <- pr
    if (from_peak && v > 1) v <- 1
    v <- v * S[m]
    failed <- failed || floor >= v
    if (failed) fail[m] <- pr
  }
  list(fail = fail, sum = prefix)
})

test_that("a path longer than 2^20 steps gives the bits of the plain walk", {
  fixed <- kolv_object(adjust = c(0, 0, 0.5))
  lever <- kolv_object(outcomes = matrix(c(-1, 0.5, 2), 3), fraction = 0.4,
                       worstLoss = -1, adjust = c(1, 0.5, 0.2))
  # entry, object, beg (= end), sample, fromStart
  cases <- list(
    list("prob_profit", fixed, 4e5, 0, 1),
    list("probRD", fixed, 123457, 0, 0),
    list("probRD", fixed, 1, 3^30, 1),
    list("prob_profit", lever, 77, 0, 1)
  )
  for (case in cases) {
    entry <- case[[1]]
    sample <- case[[4]]
    set.seed(5)
    x <- if (sample > 0) runif(1) * (sample - 1) else case[[3]] - 1
    expected <- long_path_ref(entry, x, case[[2]], 0.6, case[[5]])
    set.seed(5)
    got <- if (entry == "prob_profit")
      lib_prob_profit(case[[3]], case[[3]], case[[2]], long_H, sample)
    else lib_probRD(case[[3]], case[[3]], 0.6, case[[2]], long_H, sample, case[[5]])
    expect_identical(got, expected, info = paste(entry, case[[3]], sample))
  }
})

# The growth of the resident size during one call, measured as the
# benchmark does (the peak reset through /proc/self/clear_refs).
test_that("one path of 10^7 steps keeps its scratch under 64 MiB", {
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(sub("^[^:]*:[[:space:]]*([0-9]+).*$", "\\1", line)) * 1024
  }
  reset <- tryCatch({
    cat("5\n", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  skip_if_not(reset, "the peak resident size cannot be reset here")
  H <- 1e7
  fixed <- kolv_object()
  lever <- kolv_object(adjust = c(1, 0, 0.5))
  # The call, and the bytes of its own vectors: the path and the results.
  calls <- list(
    list(function() lib_prob_profit(1, 1, fixed, H, 0), 4 * H),
    list(function() lib_probRD(1, 1, 0.5, lever, H, 5, 0), 4 * H + 16 * H)
  )
  for (cl in calls) {
    invisible(gc())
    cat("5\n", file = "/proc/self/clear_refs")
    before <- status("VmRSS")
    cl[[1]]()
    scratch <- status("VmHWM") - before - cl[[2]]
    expect_lt(scratch / 2^20, 64)
  }
})
