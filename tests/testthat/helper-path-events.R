# The exact probabilities of the four events per step (fallen to 1 - loss
# from the start, fallen from the running peak, touched adjust[3] + 1,
# standing at or above it), every path of `horizon` rows enumerated in R:
# path_prob(path) gives the probability of a path (its rows, 0-based), and
# its step HPRs come from ref_hpr (the fixed table of the natural row order,
# or the recurrence with the path as its row order). Paths of probability 0
# are skipped.
enumerate_path_events <- function(object, horizon, loss, path_prob) {
  B <- length(object[[2]])
  adjust <- as.double(object[[5]])
  fixed <- isTRUE(adjust[1] == 0) && isTRUE(adjust[2] == 0)
  table <- ref_hpr(object)
  target <- adjust[3] + 1
  floor <- 1 - loss
  out <- matrix(0, horizon, 4,
                dimnames = list(NULL, c("fail_start", "fail_peak", "touch", "reach")))
  for (x in seq_len(B^horizon) - 1) {
    path <- ref_decode(x, B, horizon)
    P <- path_prob(path)
    if (P == 0) next
    S <- if (fixed) table[path + 1L] else ref_hpr(object, path)
    G <- 1
    vp <- 1
    ever <- c(FALSE, FALSE, FALSE)
    for (m in seq_len(horizon)) {
      G <- G * S[m]
      if (isTRUE(vp > 1)) vp <- 1
      vp <- vp * S[m]
      ever <- ever | c(isTRUE(floor >= G), isTRUE(floor >= vp), isTRUE(G >= target))
      out[m, ] <- out[m, ] + P * c(ever, isTRUE(G >= target))
    }
  }
  out
}
