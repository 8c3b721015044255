# objFun_optimalf(f, object, margin, equity, constrFun, constrVal, env): the
# negated geometric mean HPR of the candidate f, or +Inf when the mean does
# not exceed 1, the margin test fails or the constraint reaches its limit.

# The constraint call is constrFun(object, ...), with this function's `...`.
objective <- function(f, object, margin = NULL, equity = NULL,
                      constrFun = NULL, constrVal = NULL, ...) {
  .Call("objFun_optimalf", f, object, margin, equity, constrFun, constrVal,
        environment())
}

g_example <- 1.1322293374435193

test_that("objFun_optimalf gives the example's values", {
  cases <- list(
    list(name = "the example's own fractions", f = c(0.5, 0.25),
         want = -g_example),
    list(name = "f as integers", f = c(0L, 0L), want = Inf),
    list(name = "every HPR 0", f = c(1, 1), want = Inf),
    list(name = "mean exactly 1 is not greater than 1", f = c(0, 0), want = Inf),
    list(name = "a shorter f replaces entry 0 only", f = 0.5, want = -g_example),
    list(name = "margin sum 0.5", f = c(0.5, 0.25), margin = c(1, 1),
         equity = 1, want = -g_example),
    list(name = "margin sum 2", f = c(0.5, 0.25), margin = c(4, 4),
         equity = 1, want = Inf),
    list(name = "margin as integers", f = c(0.5, 0.25), margin = c(4L, 4L),
         equity = 1L, want = Inf),
    list(name = "margin sum exactly 1 is not above the equity",
         f = c(0.5, 0.25), margin = c(4, 0), equity = 1, want = -g_example),
    list(name = "margin sum 2 on a larger equity", f = c(0.5, 0.25),
         margin = c(4, 4), equity = 1000, want = Inf),
    list(name = "equity 0 never penalises", f = c(0.5, 0.25),
         margin = c(4, 4), equity = 0, want = -g_example),
    list(name = "equity NA never penalises", f = c(0.5, 0.25),
         margin = c(4, 4), equity = NA, want = -g_example),
    list(name = "equity NaN never penalises", f = c(0.5, 0.25),
         margin = c(4, 4), equity = NaN, want = -g_example),
    list(name = "negative equity penalises a sum below 1", f = c(0.5, 0.25),
         margin = c(1, 1), equity = -1, want = Inf),
    list(name = "negative equity spares a sum above 1", f = c(0.5, 0.25),
         margin = c(4, 4), equity = -1, want = -g_example),
    list(name = "margin without equity: no test", f = c(0.5, 0.25),
         margin = c(4, 4), want = -g_example),
    list(name = "equity without margin: no test", f = c(0.5, 0.25),
         equity = -1, want = -g_example),
    # Entry 1 of margin would give 0.25 * 100 / 1 if the sum ran over the
    # fraction vector rather than over f.
    list(name = "the margin sum runs over the entries of f only", f = 0.5,
         margin = c(1, 100), equity = 1, want = -g_example),
    list(name = "a NaN in the margin gives no penalty", f = c(0.5, 0.25),
         margin = c(NaN, 4), equity = 1, want = -g_example),
    list(name = "a NaN candidate gives a NaN mean", f = c(NaN, 0.25),
         want = Inf)
  )
  for (cs in cases) {
    o <- kolv_object()
    got <- objective(cs$f, o, cs$margin, cs$equity)
    expect_identical(got, cs$want, info = cs$name)
  }
})

test_that("the candidate is written into the caller's object", {
  o <- kolv_object()
  cand <- c(1 / 3, 0.1)
  objective(cand, o)
  expect_identical(o[[3]], c(1 / 3, 0.1))
  expect_identical(cand, c(1 / 3, 0.1))
  # Written also when the result is +Inf.
  objective(c(1, 1), o)
  expect_identical(o[[3]], c(1, 1))
  # A shorter f replaces its own entries; the rest keep their values and the
  # vector its length. The entry kept still takes part in the mean.
  o <- kolv_object(fraction = c(0.5, 0.25))
  expect_identical(objective(0.125, o),
                   .Call("ghpr", kolv_object(fraction = c(0.125, 0.25))) * -1)
  expect_identical(o[[3]], c(0.125, 0.25))
  # An empty f changes nothing.
  expect_identical(objective(numeric(0), o), objective(c(0.125, 0.25), o))
  expect_identical(o[[3]], c(0.125, 0.25))
  # NA and NaN candidates are copied as they are.
  objective(c(NA, NaN), o)
  expect_identical(o[[3]], c(NA, NaN))
})

test_that("a fraction stored as integers is evaluated through a copy", {
  cases <- list(
    list(frac = c(0L, 1L), f = c(0.5, 0.25), same = c(0, 1)),
    list(frac = c(1L, 0L), f = 0.5, same = c(1, 0)),
    list(frac = c(TRUE, FALSE), f = c(0.5, 0.25), same = c(1, 0))
  )
  for (cs in cases) {
    seen <- NULL
    record <- function(object) {
      seen <<- object
      0
    }
    o_int <- kolv_object(fraction = cs$frac)
    o_dbl <- kolv_object(fraction = cs$same)
    got <- objective(cs$f, o_int, constrFun = record, constrVal = 1)
    want <- objective(cs$f, o_dbl)
    expect_identical(got, want)
    expect_identical(got, -.Call("ghpr", o_dbl))
    # The caller's vector is left as it was.
    expect_identical(o_int[[3]], cs$frac)
    # The constraint receives the copy: the candidate in element 2, the
    # other elements and the class of the caller's object.
    expect_identical(seen[[3]], o_dbl[[3]])
    expect_identical(seen[-3], o_int[-3])
    expect_identical(class(seen), "kolv")
  }
  expect_identical(objective(c(0.5, 0.25), kolv_object(fraction = c(0L, 0L))),
                   -g_example)
})

test_that("the constraint reads the candidate through the object and can penalise", {
  cap <- function(object, ...) object[[3]][1] + object[[3]][2]
  cases <- list(
    list(name = "below the limit", f = c(0.5, 0.25), val = 1, want = -g_example),
    list(name = "equal to the limit", f = c(0.5, 0.25), val = 0.75, want = Inf),
    list(name = "above the limit", f = c(0.5, 0.25), val = 0.5, want = Inf),
    list(name = "limit NULL reads as NA", f = c(0.5, 0.25), val = NULL,
         want = -g_example),
    list(name = "limit NA", f = c(0.5, 0.25), val = NA, want = -g_example),
    list(name = "limit given as a longer vector: its first entry",
         f = c(0.5, 0.25), val = c(1, 0), want = -g_example)
  )
  for (cs in cases) {
    expect_identical(objective(cs$f, kolv_object(), constrFun = cap,
                               constrVal = cs$val),
                     cs$want, info = cs$name)
  }
  # A NaN or NULL constraint value gives no penalty.
  for (v in list(NaN, NULL, NA, "not a number")) {
    expect_identical(suppressWarnings(
      objective(c(0.5, 0.25), kolv_object(), constrFun = function(o) v,
                constrVal = -Inf)),
      -g_example, info = format(v))
  }
  # The constraint gets the caller's object itself, holding the candidate.
  seen <- NULL
  o <- kolv_object()
  objective(c(0.375, 0.125), o, constrFun = function(object) {
    seen <<- object
    0
  }, constrVal = 1)
  expect_identical(seen, o)
  expect_identical(seen[[3]], c(0.375, 0.125))
})

test_that("the constraint runs after a margin penalty, and not when the mean is 1 or less", {
  calls <- 0
  count <- function(object) {
    calls <<- calls + 1
    0
  }
  expect_identical(objective(c(0.5, 0.25), kolv_object(), c(4, 4), 1, count, 1),
                   Inf)
  expect_identical(calls, 1)
  expect_identical(objective(c(1, 1), kolv_object(), c(4, 4), 1, count, 1), Inf)
  expect_identical(objective(c(0, 0), kolv_object(), NULL, NULL, count, 1), Inf)
  expect_identical(calls, 1)
})

test_that("constrFun that is not a function fails only when the constraint is reached", {
  o <- kolv_object()
  expect_identical(objective(c(1, 1), o, constrFun = 5, constrVal = 1), Inf)
  expect_identical(o[[3]], c(1, 1))
  expect_error(objective(c(0.5, 0.25), o, constrFun = 5, constrVal = 1),
               "^constrFun is not a function$")
  expect_identical(o[[3]], c(0.5, 0.25))
  # Also after the margin test has set +Inf.
  expect_error(objective(c(0.5, 0.25), o, c(4, 4), 1, "f", 1),
               "^constrFun is not a function$")
  # With the mean at 1 or below nothing after it is looked at, not even an
  # env that is not an environment or a margin that is too short.
  expect_identical(.Call("objFun_optimalf", c(0, 0), o, 1, 1, 5, NULL, NULL),
                   Inf)
})

test_that("the constraint's ... is resolved in env", {
  limit_of <- function(object, extra) object[[3]][1] + object[[3]][2] + extra
  run <- function(f, object, ...) {
    .Call("objFun_optimalf", f, object, NULL, NULL, limit_of, 1, environment())
  }
  expect_identical(run(c(0.5, 0.25), kolv_object(), 0), -g_example)
  expect_identical(run(c(0.5, 0.25), kolv_object(), 0.25), Inf)
  expect_identical(run(c(0.5, 0.25), kolv_object(), extra = 0.25), Inf)
  # Several values, matched by name.
  two <- function(object, a, b) a - b
  run2 <- function(...) {
    .Call("objFun_optimalf", c(0.5, 0.25), kolv_object(), NULL, NULL, two, 0,
          environment())
  }
  expect_identical(run2(b = 1, a = 0), -g_example)
  expect_identical(run2(b = 0, a = 1), Inf)
  # The constraint's own errors come out unchanged; so does R's error for
  # an env without `...`.
  expect_error(run(c(0.5, 0.25), kolv_object(), stop("no limit today")),
               "no limit today")
  expect_error(.Call("objFun_optimalf", c(0.5, 0.25), kolv_object(), NULL, NULL,
                     limit_of, 1, new.env()),
               "'...' used in an incorrect context")
})

test_that("objFun_optimalf refuses a value that is not of class 'kolv' and leaves it untouched", {
  df <- data.frame(a = 1:3, b = 4:6, c = c(0.5, 0.6, 0.7))
  cases <- list(
    list(name = "a plain list", x = unclass(kolv_object())),
    list(name = "a data frame", x = df),
    list(name = "a double vector", x = c(0.5, 0.25, 0.5, 0.25, 0.5)),
    list(name = "NULL", x = NULL)
  )
  for (cs in cases) {
    x <- cs$x
    kept <- unserialize(serialize(x, NULL))
    expect_error(objective(c(9, 9), x), "^not a 'kolv' object$", info = cs$name)
    expect_identical(x, kept, info = cs$name)
  }
  expect_identical(df$c, c(0.5, 0.6, 0.7))
})

# Each case builds an object whose fraction vector is also some other R value
# (or a compact sequence) and returns both; the call must leave the other
# value as it was and put the candidate into the object.
test_that("the candidate reaches the object, and no other value that shares its fraction vector", {
  make <- function(out, prob, f = 0.5, wl = -2) {
    structure(list(out, prob, f, wl, c(0, 0, 0)), class = "kolv")
  }
  make_cmp <- compiler::cmpfun(make)
  out1 <- matrix(c(-2, 1, 3), 3)
  p <- c(0.2, 0.5, 0.3)
  cases <- list(
    list(name = "a default argument in the constructor's formals",
         build = function() list(o = make(out1, p), other = function() formals(make)$f,
                                 was = 0.5)),
    list(name = "the same, byte-compiled",
         build = function() list(o = make_cmp(out1, p),
                                 other = function() formals(make_cmp)$f, was = 0.5)),
    list(name = "a variable holding the vector",
         build = function() {
           f <- c(0.5, 0.25)
           list(o = kolv_object(fraction = f), other = function() f,
                was = c(0.5, 0.25))
         }),
    list(name = "another portfolio holding the vector",
         build = function() {
           o1 <- kolv_object()
           o2 <- o1
           o2[[2]] <- c(0.3, 0.4, 0.3)
           list(o = o2, other = function() o1[[3]], was = c(0.5, 0.25))
         }),
    list(name = "a named vector held by a variable",
         build = function() {
           f <- c(a = 0.5, b = 0.25)
           list(o = kolv_object(fraction = f), other = function() f,
                was = c(a = 0.5, b = 0.25))
         })
  )
  for (cs in cases) {
    b <- cs$build()
    o <- b$o
    n <- length(o[[3]])
    cand <- c(0.375, 0.125)[seq_len(n)]
    got <- objective(cand, o)
    expect_identical(b$other(), b$was, info = cs$name)
    expect_identical(unname(o[[3]]), cand, info = cs$name)
    # The value is that of the object as it now stands.
    expect_identical(got, -.Call("ghpr", o), info = cs$name)
    expect_identical(names(o[[3]]), names(b$was), info = cs$name)
  }
  # A shorter candidate in a copied vector: the entries after it, the other
  # elements and the class stay as they were.
  f <- c(0.5, 0.25)
  o <- kolv_object(fraction = f)
  objective(0.125, o)
  expect_identical(o[[3]], c(0.125, 0.25))
  expect_identical(f, c(0.5, 0.25))
  expect_identical(o[-3], kolv_object()[-3])
  expect_identical(class(o), "kolv")
  # The constructor's later objects start from its own default again.
  expect_identical(make(out1, p)[[3]], 0.5)
  expect_identical(make_cmp(out1, p)[[3]], 0.5)
})

test_that("a compact sequence as the fraction is replaced, not written into", {
  o <- kolv_object()
  o[[3]] <- as.numeric(0:1)
  seq01 <- o[[3]]
  objective(c(0.4, NA), o)
  expect_identical(o[[3]], c(0.4, NA))
  # R's answers about the sequence are still right, those from its compact
  # form and those from its values alike.
  expect_false(anyNA(seq01))
  expect_identical(sum(seq01), 1)
  expect_identical(seq01 * 1, c(0, 1))
  expect_identical(is.na(seq01), c(FALSE, FALSE))
  # A compact sequence of integers goes through a plain converted copy: the
  # constraint sees the candidate and R's right answers about it.
  seen <- NULL
  o <- kolv_object(fraction = 0:1)
  objective(c(0.4, NA), o, constrFun = function(object) {
    seen <<- object[[3]]
    0
  }, constrVal = 1)
  expect_identical(o[[3]], 0:1)
  objective(c(0.5, 0.25), o, constrFun = function(object) {
    seen <<- c(anyNA(object[[3]]), sum(object[[3]]))
    0
  }, constrVal = 1)
  expect_identical(seen, c(0, 0.75))
})

test_that("a vector only the object holds is written in place", {
  # Built without structure(), whose copy of the list leaves the elements
  # referenced twice as far as R can tell.
  o <- list(example_outcomes, c(0.2, 0.5, 0.3), c(0.5, 0.25), c(-2, -1),
            c(0, 0, 0))
  class(o) <- "kolv"
  before <- .Internal(address(o[[3]]))
  objective(c(0.375, 0.125), o)
  expect_identical(.Internal(address(o[[3]])), before)
  expect_identical(o[[3]], c(0.375, 0.125))
  # After a copy has been put in, later calls write into that copy.
  f <- c(0.5, 0.25)
  o <- kolv_object(fraction = f)
  objective(c(0.375, 0.125), o)
  first <- .Internal(address(o[[3]]))
  objective(c(0.25, 0.125), o)
  expect_identical(.Internal(address(o[[3]])), first)
  expect_identical(o[[3]], c(0.25, 0.125))
  expect_identical(f, c(0.5, 0.25))
})

# R's check of the constants of byte-compiled code is switched on at start,
# so this runs in a fresh R process.
test_that("byte-compiled callers keep their constants under R's constants check", {
  lib <- dirname(find.package("Kolv"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("library(Kolv, lib.loc = %s)", deparse(lib)),
    "make <- compiler::cmpfun(function(out, prob, f = 0.5, wl = -2)",
    "  structure(list(out, prob, f, wl, c(0, 0, 0)), class = 'kolv'))",
    "run <- compiler::cmpfun(function() {",
    "  o <- make(matrix(c(-2, 1, 3), 3), c(0.2, 0.5, 0.3), 0.5)",
    "  .Call('objFun_optimalf', 0.25, o, NULL, NULL, NULL, NULL, NULL)",
    "  o[[3]]",
    "})",
    "got <- c(run(), run(), make(matrix(c(-2, 1, 3), 3), c(0.2, 0.5, 0.3))[[3]])",
    "invisible(gc(full = TRUE))",
    "cat('fractions', got, '\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  res <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = "R_CHECK_CONSTANTS=5"))
  expect_null(attr(res, "status"))
  expect_false(any(grepl("compiler constant", res)))
  expect_true("fractions 0.25 0.25 0.5 " %in% res, info = paste(res, collapse = "\n"))
})

test_that("objFun_optimalf reports inputs it cannot read instead of reading past them", {
  wide <- kolv_object(fraction = c(0.5, 0.25, 0.1))
  cases <- list(
    list(f = c(0.5, 0.25), obj = structure(list(1, 2, 3), class = "kolv"),
         msg = "^the portfolio object has 3 elements, but it needs 5 \\(outcomes, prob, fraction, worstLoss, adjust\\) to read fraction$"),
    list(f = c(0.5, 0.25, 0.1), obj = kolv_object(),
         msg = "^f has 3 entries, but fraction has only 2$"),
    list(f = 0.5, obj = kolv_object(fraction = 0.5),
         msg = "^fraction has 1 entries, but outcomes has 2 columns$"),
    list(f = 0.5, obj = kolv_object(worstLoss = -2),
         msg = "^worstLoss has 1 entries, but outcomes has 2 columns$"),
    list(f = 0.5, obj = kolv_object(prob = c(0.2, 0.5)),
         msg = "^prob has 2 entries, but outcomes has 3 rows$"),
    list(f = 0.5, obj = kolv_object(adjust = c(0, 0)),
         msg = "^adjust has 2 entries, but 3 are needed"),
    list(f = c(0.5, 0.25), obj = kolv_object(), margin = 4, equity = 1,
         msg = "^margin has 1 entries, but f has 2$"),
    list(f = c(0.5, 0.25, 0.1), obj = wide, margin = c(1, 1, 1), equity = 1,
         msg = "^worstLoss has 2 entries, but f has 3$")
  )
  for (cs in cases) {
    expect_error(objective(cs$f, cs$obj, cs$margin, cs$equity), cs$msg,
                 info = cs$msg)
  }
  # f is checked against fraction before anything is written.
  o <- kolv_object()
  expect_error(objective(c(1, 1, 1), o), "^f has 3 entries")
  expect_identical(o[[3]], c(0.5, 0.25))
  # The longer fraction itself is fine: only NC entries enter the HPRs.
  expect_identical(objective(c(0.5, 0.25, 0.1), wide), -g_example)
  expect_identical(objective(c(0.5, 0.25), wide, c(1, 1), 1), -g_example)
})

test_that("objFun_optimalf agrees with the step-by-step reference on random objects", {
  withr::local_seed(31337)
  scaled <- function(object, scale) {
    s <- 0
    for (x in object[[3]]) s <- s + x * scale
    s
  }
  run <- function(f, o, margin, equity, constrFun, constrVal, ...) {
    .Call("objFun_optimalf", f, o, margin, equity, constrFun, constrVal,
          environment())
  }
  for (k in 1:300) {
    o <- random_kolv_object(drift = 1, rows = 1:6)
    if (runif(1) < 0.1) o[[3]] <- sample(0:1, length(o[[3]]), replace = TRUE)
    nf <- length(o[[3]])
    n <- sample(0:nf, 1, prob = c(rep(1, nf), 4))
    f <- sprinkle_nan(runif(n, 0, 0.6), 0.05)
    margin <- if (runif(1) < 0.6) runif(n + sample(0:1, 1), 0, 4) else NULL
    equity <- sample(list(NULL, 1, 0, NA, -1, 2.5, 1L, runif(1, 0, 4)), 1)[[1]]
    constrFun <- if (runif(1) < 0.5) scaled else NULL
    constrVal <- sample(list(NULL, NA, runif(1, 0, 1), 0.5), 1)[[1]]
    scale <- runif(1, 0, 2)

    want <- plain_objfun(f, o, margin, equity, constrFun, constrVal, scale)
    want_fraction <- if (is.double(o[[3]])) want$fraction else o[[3]]
    got <- run(f, o, margin, equity, constrFun, constrVal, scale)
    expect_bits(got, want$value, info = paste("object", k))
    expect_bits(o[[3]], want_fraction,
                     info = paste("object", k))
  }
})
