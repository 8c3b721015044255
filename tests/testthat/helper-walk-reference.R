# A plain-R reference of the path walk and of the two path probabilities,
# prob_profit and probRD, for comparing the library's results bit for bit
# with identical().
#
# Every sum and product is formed one operation at a time with an explicit
# loop, in the same order as the library forms it. sum() and prod() would
# accumulate in extended precision and give different bits, so they are never
# used here. Comparisons that may meet a NaN go through isTRUE(), so that a
# NaN takes the branch that an ordered C comparison takes (false).
#
# What the reference covers: finite path numbers x > -1 (the walk decodes
# nothing below that: enumerated numbers are counters from 0, sampled ones
# lie above -1), B >= 1 when the horizon is positive, and prob with one entry
# per outcome row.

# Combined holding-period returns for the row order `order` (0-based), or for
# the natural row order when `order` is NULL: the running equity starts at 1,
# a step taken at an equity of 0 or below yields 0, and the leverage
# multiplier (1 / equity)^(1 / (x + 1) - 1) is formed at every step when
# either exponent is non-zero.
ref_hpr <- function(object, order = NULL) {
  outcomes <- object[[1]]
  nr <- NROW(outcomes)
  nc <- NCOL(outcomes)
  outcomes <- as.double(outcomes)
  fraction <- as.double(object[[3]])
  worstLoss <- as.double(object[[4]])
  adjust <- as.double(object[[5]])
  if (is.null(order)) order <- seq_len(nr) - 1L else order <- as.integer(order)

  active <- !(isTRUE(adjust[1] == 0) && isTRUE(adjust[2] == 0))
  target <- adjust[3] + 1
  equity <- 1
  mult <- 1
  res <- double(length(order))
  for (s in seq_along(order)) {
    if (isTRUE(equity <= 0)) {
      res[s] <- 0
      next
    }
    if (active) {
      x <- if (isTRUE(equity < target)) adjust[1] else adjust[2]
      mult <- (1 / equity)^(1 / (x + 1) - 1)
    }
    row <- order[s]
    total <- 0
    for (j in seq_len(nc)) {
      term <- ((fraction[j] * outcomes[row + 1 + (j - 1) * nr]) /
                 (-worstLoss[j])) * mult
      total <- total + term
    }
    v <- 1 + total
    res[s] <- if (isTRUE(v < 0)) 0 else v
    equity <- equity + total * equity  # the unfloored sum
  }
  res
}

# The C library's fmod(a, b) for finite a and b > 0: the remainder of a
# with the sign of a. For a >= 0, R's %% gives the exact remainder; for
# negative a it would give the remainder with the sign of b instead.
ref_fmod <- function(a, b) if (a < 0) -((-a) %% b) else a %% b

# The digits of path number x in base B, least significant first: entry m
# (0-based) is trunc(fmod(x / B^m, B)).
ref_decode <- function(x, B, horizon) {
  path <- integer(horizon)
  for (m in seq_len(horizon))
    path[m] <- as.integer(trunc(ref_fmod(x / B^(m - 1), B)))
  path
}

# Visits the paths of one call, as the library's walk does, and calls
# visit(path, S) for each: `path` holds the 0-based outcome rows of the steps
# and S the combined HPR of every step. The HPR source is the table of the
# natural row order when both exponents are exactly 0, otherwise the HPRs of
# the path itself. When sampling, every path number is one fresh draw of
# runif(1) scaled by sample - 1; runif(1) returns the same number as one draw
# of the generator inside the library.
ref_walk <- function(beg, end, object, horizon, sample, visit) {
  beg <- as.double(beg)[1]
  end <- as.double(end)[1]
  sample <- as.double(sample)[1]
  H <- as.integer(horizon)[1]
  adjust <- as.double(object[[5]])
  B <- as.double(NROW(object[[2]]))

  fixed <- isTRUE(adjust[1] == 0) && isTRUE(adjust[2] == 0)
  if (fixed) table <- ref_hpr(object)
  sampling <- isTRUE(sample > 0)

  counter <- trunc(beg - 1)
  while (isTRUE(counter <= end - 1)) {
    x <- if (sampling) runif(1) * (sample - 1) else counter
    path <- ref_decode(x, B, H)
    S <- if (fixed) table[path + 1L] else ref_hpr(object, path)
    visit(path, S)
    counter <- counter + 1
  }
  invisible(NULL)
}

# prob_profit: c(mass of the visited paths whose final equity reaches
# adjust[3] + 1, mass of all visited paths).
ref_prob_profit <- function(beg, end, object, horizon, sample) {
  prob <- as.double(object[[2]])
  target <- as.double(object[[5]])[3] + 1
  hit <- 0
  total <- 0
  ref_walk(beg, end, object, horizon, sample, function(path, S) {
    P <- 1
    for (m in rev(seq_along(path))) P <- P * prob[path[m] + 1L]
    G <- 1
    for (m in seq_along(path)) G <- G * S[m]
    if (isTRUE(G >= target)) hit <<- hit + P
    total <<- total + P
  })
  c(hit, total)
}

# probRD: per step, the mass of the paths that have fallen to the floor
# 1 - lossLevel by that step (from the start when fromStart is non-zero, from
# the running peak when it is 0), and the mass of all visited paths.
ref_probRD <- function(beg, end, lossLevel, object, horizon, sample,
                       fromStart) {
  prob <- as.double(object[[2]])
  floor <- 1 - as.double(lossLevel)[1]
  from_peak <- isTRUE(as.integer(fromStart)[1] == 0L)
  H <- as.integer(horizon)[1]
  fail <- double(H)
  total <- double(H)
  ref_walk(beg, end, object, horizon, sample, function(path, S) {
    if (H == 0) return()
    prefix <- double(H)
    prefix[1] <- prob[path[1] + 1L]
    for (m in seq_len(H)[-1]) prefix[m] <- prefix[m - 1] * prob[path[m] + 1L]

    failed_at <- 0L
    v <- S[1]
    if (isTRUE(floor >= v)) {
      failed_at <- 1L
    } else {
      for (m in seq_len(H)[-1]) {
        if (from_peak && isTRUE(v > 1)) v <- 1
        v <- v * S[m]
        if (isTRUE(floor >= v)) {
          failed_at <- m
          break
        }
      }
    }
    if (failed_at > 0L)
      for (k in failed_at:H) fail[k] <<- fail[k] + prefix[k]
    for (k in seq_len(H)) total[k] <<- total[k] + prefix[k]
  })
  list(fail = fail, sum = total)
}

# The library's entry points, with their arguments in call order.
lib_prob_profit <- function(beg, end, object, horizon, sample = 0)
  .Call("prob_profit", beg, end, object, horizon, sample)

lib_probRD <- function(beg, end, lossLevel, object, horizon, sample = 0,
                       fromStart = 1)
  .Call("probRD", beg, end, lossLevel, object, horizon, sample, fromStart)

# Calls one of the two path entry points on a walk, with a loss level of 0.5
# measured from the start for probRD.
lib_walk <- function(entry, beg, end, object, horizon, sample = 0) {
  switch(entry,
         prob_profit = lib_prob_profit(beg, end, object, horizon, sample),
         probRD = lib_probRD(beg, end, 0.5, object, horizon, sample, 1))
}

# The same through the reference.
ref_walk_entry <- function(entry, beg, end, object, horizon, sample = 0) {
  switch(entry,
         prob_profit = ref_prob_profit(beg, end, object, horizon, sample),
         probRD = ref_probRD(beg, end, 0.5, object, horizon, sample, 1))
}

# The result of a walk that visits no path.
empty_walk <- function(entry, horizon) {
  switch(entry,
         prob_profit = c(0, 0),
         probRD = list(fail = double(horizon), sum = double(horizon)))
}
