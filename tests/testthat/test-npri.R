npri <- function(n, r, i, replace) .Call("nPri", n, r, i, replace)

# All arrangements of r out of `items`, in lexicographic order.
arrangements <- function(items, r) {
  if (r == 0) return(list(integer()))
  unlist(lapply(items, function(x)
    lapply(arrangements(setdiff(items, x), r - 1), function(t) c(x, t))),
    recursive = FALSE)
}

# The permutation form step by step in R: scale, Lehmer digits, insertion of
# every digit one at a time. Exact for the small indices used below.
fmod <- function(x, k) sign(x) * (abs(x) %% k)
permutation_steps <- function(n, r, i) {
  if (r < n - 1) i <- i * prod(seq_len(n - r))
  d <- integer(n)
  for (k in seq_len(n)) {
    d[n - k + 1] <- as.integer(trunc(fmod(i, k)) + 1)
    i <- i / k
  }
  out <- integer(n)
  out[n] <- 1L
  for (idx in rev(seq_len(n - 1))) {
    out[idx] <- d[idx]
    later <- seq.int(idx + 1, n)
    out[later] <- out[later] + (out[later] >= d[idx])
  }
  out - 1L
}

test_that("nPri decodes the documented examples", {
  cases <- list(
    list(2, 3, 5, TRUE, c(1L, 0L, 1L)),
    list(3, 2, 7, TRUE, c(2L, 1L)),
    list(2, 2, 2.5, TRUE, c(1L, 0L)),
    list(2, 2, 2, TRUE, c(1L, 0L)),
    list(3, 0, 4, TRUE, integer()),
    list(3, 2, NA, TRUE, c(NA_integer_, NA_integer_)),
    list(3, 2, Inf, TRUE, c(NA_integer_, NA_integer_)),
    list(0, 3, 5, TRUE, rep(NA_integer_, 3)),
    list(3, 3, 1, FALSE, c(0L, 2L, 1L)),
    list(4, 2, 1, FALSE, c(0L, 2L, 1L, 3L)),
    list(3, 3, 6, FALSE, c(0L, 1L, 2L)),
    list(3, 3, 7, FALSE, c(0L, 2L, 1L)),
    list(1, 1, 0, FALSE, 0L),
    list(15, 2, 1, FALSE, c(0L, 2L, 1L, 3:14)),
    list(4, 2, 12, FALSE, 0:3),
    list(4, 2, 1.5, FALSE, c(0L, 2L, 3L, 1L)),
    list(4, 4, 1.5, FALSE, c(0L, 1L, 3L, 2L)),
    list(4, 4, 1, FALSE, c(0L, 1L, 3L, 2L))
  )
  for (cs in cases) {
    expect_identical(npri(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]],
                     info = paste(deparse(cs[1:4]), collapse = ""))
  }
})

test_that("nPri runs through every arrangement of r out of n in order", {
  for (n in 1:5) for (r in 1:n) {
    expected <- arrangements(0:(n - 1), r)
    count <- length(expected)  # n! / (n - r)!
    label <- sprintf("n = %d, r = %d", n, r)
    perms <- lapply(seq_len(count) - 1, function(i) npri(n, r, i, FALSE))
    expect_identical(lapply(perms, function(p) p[seq_len(r)]), expected,
                     info = label)
    rest <- lapply(perms, function(p) p[seq.int(r + 1, length.out = n - r)])
    unused <- lapply(expected, function(a) setdiff(0:(n - 1), a))
    expect_identical(rest, unused, info = label)
    # The next index starts over.
    expect_identical(npri(n, r, count, FALSE), 0:(n - 1), info = label)
  }
})

test_that("nPri gives the base-n digits of every tuple index", {
  for (n in 1:4) for (r in 0:3) {
    tuples <- lapply(seq_len(n^r) - 1, function(i) npri(n, r, i, TRUE))
    expected <- lapply(seq_len(n^r) - 1, function(i)
      as.integer(rev((i %/% n^(seq_len(r) - 1)) %% n)))
    expect_identical(tuples, expected, info = sprintf("n = %d, r = %d", n, r))
  }
})

test_that("nPri converts its arguments and reads their first entries", {
  cases <- list(
    list(3L, 2L, 7, TRUE, c(2L, 1L)),
    list(3, 2, 7L, TRUE, c(2L, 1L)),
    list(3.9, 2.2, 7, TRUE, c(2L, 1L)),
    list(c(3, 9), c(2, 5), c(7, 1), c(TRUE, FALSE), c(2L, 1L)),
    list(3, 2, 7, 1, c(2L, 1L)),
    list(3, 2, 7, 2.5, c(2L, 1L)),
    list(3, 2, 7, 1L, c(2L, 1L)),
    list(3, 2, 7, NA, c(2L, 1L)),
    list(3, 2, 7, NA_real_, c(2L, 1L)),
    list(3, 2, 7, "TRUE", c(2L, 1L)),
    list(3, 3, 1, 0, c(0L, 2L, 1L)),
    list(3, 3, 1, 0L, c(0L, 2L, 1L)),
    list(3, 3, 1L, FALSE, c(0L, 2L, 1L)),
    list(3, 3, TRUE, FALSE, c(0L, 2L, 1L)),
    list(3L, 3L, 1, c(FALSE, TRUE), c(0L, 2L, 1L))
  )
  for (cs in cases) {
    expect_identical(npri(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]],
                     info = paste(deparse(cs[1:4]), collapse = ""))
  }
})

test_that("nPri rejects arguments that have no entries, are NA or negative", {
  cases <- list(
    list(integer(), 2, 1, TRUE, "n has no entries"),
    list(3, numeric(), 1, FALSE, "r has no entries"),
    list(3, 2, NULL, TRUE, "i has no entries"),
    list(3, 2, 1, logical(), "replace has no entries"),
    list(NA, 2, 1, TRUE, "n is NA; it must be 0 or more"),
    list(NA, 2, 1, FALSE, "n is NA; it must be 0 or more"),
    list(-2, 2, 1, TRUE, "n is -2; it must be 0 or more"),
    list(-2L, 2, 1, FALSE, "n is -2; it must be 0 or more"),
    list(3, NA, 1, TRUE, "r is NA; it must be 0 or more"),
    list(3, NA_integer_, 1, FALSE, "r is NA; it must be a whole number"),
    list(3, -1, 1, TRUE, "r is -1; it must be 0 or more")
  )
  for (cs in cases) {
    expect_error(npri(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]],
                 fixed = TRUE, info = cs[[5]])
  }
  # A count beyond the int range converts to NA.
  expect_error(suppressWarnings(npri(1e10, 2, 1, FALSE)), "n is NA",
               fixed = TRUE)
})

test_that("nPri gives NA entries for an index it cannot decode", {
  # Not a number, infinite, or infinite once scaled by (n - r)!; 170! is
  # still finite.
  cases <- list(
    list(4, 4, NA, rep(NA_integer_, 4)),
    list(4, 4, NaN, rep(NA_integer_, 4)),
    list(4, 2, Inf, rep(NA_integer_, 4)),
    list(4, 3, -Inf, rep(NA_integer_, 4)),
    list(172, 1, 1, rep(NA_integer_, 172)),
    list(173, 2, 0, rep(NA_integer_, 173)),
    list(172, 2, 0, 0:171)
  )
  for (cs in cases) {
    expect_identical(npri(cs[[1]], cs[[2]], cs[[3]], FALSE), cs[[4]],
                     info = paste(deparse(cs[1:3]), collapse = ""))
  }
})

test_that("nPri permutes n = 0 items, negative r and huge indices", {
  expect_identical(npri(0, 0, 3, FALSE), integer())
  expect_identical(npri(0, 2, 3, FALSE), integer())
  # A negative r scales by (n - r)!: 4! for n = 3, r = -1.
  expect_identical(npri(3, -1, 5, FALSE), 0:2)
  expect_identical(npri(3, -1, 0.125, FALSE), c(1L, 2L, 0L))
  expect_identical(npri(5, -.Machine$integer.max, 1, FALSE),
                   rep(NA_integer_, 5))
  # Far beyond 2^53 the entries are what the double steps give, still items.
  for (i in c(2^60, 1e300, .Machine$double.xmax)) {
    p <- npri(200, 200, i, FALSE)
    expect_identical(sort(p), 0:199, info = format(i))
  }
})

test_that("nPri follows its steps for negative and fractional indices", {
  # Negative digits are allowed by the formulas; the result need not be a
  # permutation, but it follows the steps exactly.
  cases <- expand.grid(n = c(2, 5, 7), r = c(1, 3, 7),
                       i = c(-1, -7, -100, -2.5, 0.5, 3.75, 1000))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    expect_identical(npri(cs$n, cs$r, cs$i, FALSE),
                     permutation_steps(cs$n, cs$r, cs$i),
                     info = paste(cs, collapse = ", "))
  }
  # Entries of negative indices stay within 1 - n .. n - 1.
  for (n in c(6, 40)) for (i in c(-1, -719, -1e15, -.Machine$double.xmax)) {
    p <- npri(n, n, i, FALSE)
    expect_true(all(p >= 1 - n & p <= n - 1), info = sprintf("%g, %g", n, i))
  }
})

test_that("nPri decodes permutations of many items", {
  n <- 1000000L
  # Index 5 of the last three items reverses them; the rest stay in place.
  expect_identical(npri(n, n, 5, FALSE), c(0:(n - 4), n - 1L, n - 2L, n - 3L))
  expect_identical(npri(n, n - 1, 0, FALSE), 0:(n - 1))
})
