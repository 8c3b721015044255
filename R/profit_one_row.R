# prob_profit(method = "exact") on a table of one outcome row. Each horizon
# h has the one path of h steps on that row, so the engine's ratio
# hit / total is P / P = 1 when the path's final equity reaches the target
# and 0 / P = 0 when it does not (P is the product of h copies of the
# row's probability, which in a checked, normalised table lies within 1e-12
# of 1: never 0 nor infinite over the horizons the path counter allows).
# The final equity of horizon h is the product, from 1 in step order, of
# the path's first h step HPRs, and a path of h steps has the step HPRs of
# the first h steps of the longest path: so one pass over the longest path
# gives every horizon, in work linear in the horizon, where enumerating
# each horizon in turn would be quadratic. The results are the engine's to
# the bit.
one_row_profit <- function(obj, H) {
  adj <- as.vector(obj[[5]], "double")
  goal <- adj[3] + 1
  reached <- logical(H)
  G <- 1
  if (adj[1] == 0 && adj[2] == 0) {
    # Every step has the row's HPR T >= 0 (or NaN). A rounded product G * T
    # is never below G when T >= 1 and never above it when T <= 1, so once
    # the target is reached with T >= 1, or missed with T <= 1, every later
    # horizon has the same answer; a NaN stays NaN and never reaches it.
    T <- .Call(C_hpr, obj, TRUE, NULL)[1]
    for (h in seq_len(H)) {
      G <- G * T
      r <- !is.na(G) && G >= goal
      reached[h] <- r
      if (is.na(G) || (r && T >= 1) || (!r && T <= 1)) {
        if (h < H) reached[(h + 1):H] <- r
        break
      }
    }
  } else {
    S <- .Call(C_hpr, obj, TRUE, integer(H))
    for (h in seq_len(H)) {
      G <- G * S[h]
      reached[h] <- !is.na(G) && G >= goal
    }
  }
  as.double(reached)
}
