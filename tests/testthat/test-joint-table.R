# joint_table(): cells of binned outcomes, against cells worked out by hand
# and against a plain reference with explicit loops.

# Each row's cell, the bins' breaks and the merged rows, one at a time.
plain_cells <- function(out, p, bins, method) {
  n <- nrow(out)
  code <- matrix(0L, n, ncol(out))
  for (j in seq_len(ncol(out))) {
    v <- out[, j]
    k <- bins[j]
    br <- numeric(0)
    if (k > 1) for (l in seq_len(k - 1)) {
      if (method == "width") {
        b <- min(v) + (max(v) - min(v)) * (l / k)
      } else {
        # the smallest outcome whose cumulative probability reaches l / k
        b <- Inf
        for (cand in v) {
          mass <- 0
          for (i in seq_len(n)) if (v[i] <= cand) mass <- mass + p[i]
          if (mass >= sum(p) * (l / k * (1 - 1e-9)) && cand < b) b <- cand
        }
      }
      if (b < max(v) && !b %in% br) br <- c(br, b)
    }
    for (i in seq_len(n)) code[i, j] <- 1L + sum(v[i] > br)
  }
  ord <- do.call(order, as.data.frame(code))
  keys <- apply(code, 1, paste, collapse = ",")
  cells <- unique(keys[ord])
  res <- list(outcomes = matrix(0, 0, ncol(out)), prob = numeric(0), rows = integer(0),
              bins = matrix(0L, 0, ncol(out)))
  for (cl in cells) {
    in_cell <- which(keys == cl)
    w <- sum(p[in_cell])
    if (w == 0) next
    m <- numeric(ncol(out))
    for (j in seq_len(ncol(out))) for (i in in_cell) m[j] <- m[j] + p[i] * out[i, j]
    res$outcomes <- rbind(res$outcomes, m / w)
    res$prob <- c(res$prob, w)
    res$rows <- c(res$rows, length(in_cell))
    res$bins <- rbind(res$bins, code[in_cell[1], ])
  }
  res
}

test_that("joint_table() merges the rows of each cell, as worked out by hand", {
  out <- cbind(a = c(-0.10, -0.06, 0.02, 0.04, 0.08, -0.02),
               b = c(0.05, -0.05, 0.01, 0.03, -0.04, 0.02))
  x <- kolv(out, prob = c(0.1, 0.2, 0.15, 0.25, 0.2, 0.1), fraction = c(0.3, 0.2),
            worst_loss = c(-0.2, -0.1), target = 0.5, exponents = c(1, 0))
  jt <- joint_table(x, bins = 2, method = "width")
  # a breaks at -0.01, b at 0: cells (1,1) row 2; (1,2) rows 1, 6;
  # (2,1) row 5; (2,2) rows 3, 4.
  expect_equal(unname(jt[[1]]), rbind(c(-0.06, -0.05), c(-0.06, 0.035),
                                      c(0.08, -0.04), c(0.0325, 0.0225)))
  expect_equal(jt[[2]], c(0.2, 0.2, 0.2, 0.4))
  expect_identical(attr(jt, "cells"),
                   data.frame(a = c(1L, 1L, 2L, 2L), b = c(1L, 2L, 1L, 2L), rows = c(1L, 2L, 1L, 2L)))
  expect_equal(attr(jt, "breaks"), list(a = -0.01, b = 0))
  # Everything but the rows is the portfolio's own.
  expect_identical(jt[3:5], x[3:5])
  expect_identical(colnames(jt[[1]]), c("a", "b"))
  expect_s3_class(jt, "kolv")
  # One bin: the mean row; bins past the rows: every row its own cell.
  one <- joint_table(x, bins = 1)
  expect_equal(unname(one[[1]]), unname(rbind(colSums(out * x[[2]]))))
  expect_equal(one[[2]], 1)
  fine <- joint_table(x, bins = 100, method = "width")
  expect_identical(nrow(fine[[1]]), 6L)
  expect_equal(sort(fine[[1]][, "a"]), sort(out[, "a"]))
})

test_that("joint_table() agrees with a plain reference, keeping means and probability", {
  set.seed(11)
  n <- 60
  out <- cbind(u = round(rnorm(n), 1), v = rnorm(n), w = sample(c(-1, 0, 2), n, TRUE))
  p <- runif(n)
  p[c(5, 9)] <- 0
  x <- kolv(out, prob = p)
  p <- x[[2]]
  for (method in c("quantile", "width")) for (bins in list(3, c(4, 2, 5))) {
    info <- sprintf("%s, bins %s", method, paste(bins, collapse = " "))
    jt <- joint_table(x, bins = bins, method = method)
    ref <- plain_cells(out, p, rep_len(bins, 3), method)
    expect_equal(unname(jt[[1]]), unname(ref$outcomes), info = info)
    expect_equal(jt[[2]], ref$prob, info = info)
    expect_identical(attr(jt, "cells")$rows, ref$rows, info = info)
    expect_identical(unname(as.matrix(attr(jt, "cells")[1:3])), ref$bins, info = info)
    expect_equal(colSums(jt[[1]] * jt[[2]]), colSums(out * p), info = info)
    expect_equal(sum(jt[[2]]), sum(p), info = info)
    # Merging rows never lowers the geometric mean at given fractions.
    for (f in list(c(0.2, 0.1, 0.3), c(0.6, 0.05, 0.1)))
      expect_gte(ghpr(jt, f) + 1e-12, ghpr(x, f))
  }
  # Equal probabilities and quantile bins: the bins hold equal shares.
  q <- joint_table(kolv(cbind(a = c(5, 1, 8, 3, 7, 2, 6, 4) - 4)), bins = 4)
  expect_equal(unname(q[[1]][, 1]), c(1.5, 3.5, 5.5, 7.5) - 4)
  expect_equal(q[[2]], rep(0.25, 4))
})

test_that("joint_table() handles grids too large to number directly", {
  set.seed(12)
  out <- matrix(rnorm(300 * 12), 300, 12)
  x <- kolv(out, fraction = rep(0.01, 12))
  jt <- joint_table(x, bins = 30, method = "width")
  ref <- plain_cells(out, x[[2]], rep(30, 12), "width")
  expect_equal(unname(jt[[1]]), unname(ref$outcomes))
  expect_identical(attr(jt, "cells")$rows, ref$rows)
  # 10^8 cells, of which few are occupied.
  y <- kolv(out[, 1:8])
  jt <- joint_table(y, bins = 10)
  ref <- plain_cells(out[, 1:8], y[[2]], rep(10, 8), "quantile")
  expect_equal(unname(jt[[1]]), unname(ref$outcomes))
  expect_identical(unname(as.matrix(attr(jt, "cells")[1:8])), ref$bins)
})

test_that("joint_table() drops the dates and refuses bad arguments", {
  x <- kolv(data.frame(day = as.Date("2024-01-01") + 0:3, a = c(-1, 1, 2, -2)))
  expect_null(attr(joint_table(x, bins = 2), "dates"))
  # A component named like the count column keeps its own column.
  named <- joint_table(kolv(cbind(rows = c(-1, 1, 2, -2), b = c(1, -1, 1, -1))), bins = 2)
  expect_identical(names(attr(named, "cells")), c("rows", "b", "rows"))
  expect_identical(attr(named, "cells")[[3]], rep(1L, 4))
  cases <- list(
    list(list(x, bins = 0), "`bins` must be one whole number of at least 1, or 1 (one per component), not 0"),
    list(list(x, bins = 2.5), "`bins` must be one whole number"),
    list(list(x, bins = c(2, 3)), "`bins` must be one whole number of at least 1, or 1"),
    list(list(x, bins = NA), "`bins` must be one whole number"),
    list(list(x, method = "equal"), "`method` must be one of \"quantile\", \"width\", not \"equal\""),
    list(list(matrix(1:4, 2)), "`x` must be a kolv portfolio")
  )
  for (case in cases)
    expect_error(do.call(joint_table, case[[1]]), case[[2]], fixed = TRUE)
})
