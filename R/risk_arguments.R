# Checks of the risk functions' own arguments: the losses, the horizons,
# where a fall is measured from and the number of chunks.

check_loss <- function(loss) {
  if (!is.numeric(loss) || length(loss) != 1 || is.na(loss) || !(loss > 0 && loss <= 1))
    stop_arg("loss", "must be a single number in (0, 1] (0.2 is a fall to 80%), not ",
             if (is.numeric(loss) && length(loss) == 1) format(loss) else describe(loss))
  as.double(loss)
}

# One loss or a vector of them, each in (0, 1].
check_losses <- function(loss) {
  if (is.numeric(loss) && length(loss) > 1) {
    bad <- which(is.na(loss) | !(loss > 0 & loss <= 1))
    if (length(bad))
      stop_arg("loss", sprintf("must be numbers in (0, 1] (0.2 is a fall to 80%%); entry %d is %s",
                               bad[1], format(loss[bad[1]])))
    return(as.double(loss))
  }
  check_loss(loss)
}

check_horizons <- function(horizon) {
  if (!is.numeric(horizon) || length(horizon) < 1 || anyNA(horizon) ||
      any(horizon < 1 | horizon > .Machine$integer.max | horizon != round(horizon)))
    stop_arg("horizon", "must be whole numbers of periods, each at least 1, not ",
             describe(horizon))
  sort(unique(as.integer(horizon)))
}

check_chunks <- function(chunks) {
  if (is.null(chunks)) return(NULL)
  check_count(chunks, "chunks", 1, 1e5)
}

# `from`, checked: "peak" or "start".
check_from <- function(from) choose_one(from, c("peak", "start"), "from")
