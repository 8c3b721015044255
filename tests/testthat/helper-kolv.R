# The example portfolio: three outcome rows, two components.
example_outcomes <- matrix(c(-2, 1, 3, -1, 2, -1), nrow = 3)

kolv_object <- function(outcomes = example_outcomes, prob = c(0.2, 0.5, 0.3),
                        fraction = c(0.5, 0.25), worstLoss = c(-2, -1),
                        adjust = c(0, 0, 0)) {
  structure(list(outcomes, prob, fraction, worstLoss, adjust), class = "kolv")
}

# Two components of three outcome rows, every fraction 0 (the example
# portfolio's table with its probabilities, as kolv() makes it).
pair <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3))

# The example portfolio as kolv() makes it: the example's table with its
# probabilities and fractions (0.5, 0.25), components a and b.
base <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
             fraction = c(0.5, 0.25))

# Bit for bit: identical() with num.eq = FALSE also tells 0 from -0.
expect_bits <- function(object, expected, info = NULL) {
  ok <- identical(object, expected, num.eq = FALSE)
  expect(ok, paste0("not bit-identical",
                    if (!is.null(info)) paste0(" (", info, ")"), ":\n",
                    paste(utils::capture.output(str(list(got = object, want = expected))),
                          collapse = "\n")))
  invisible(object)
}

# How many times the package's portfolio validator runs during f().
check_kolv_calls <- function(f) {
  counter <- new.env()
  counter$calls <- 0
  tracer <- substitute(assign("calls", get("calls", e) + 1, envir = e),
                       list(e = counter))
  suppressMessages(trace("check_kolv", tracer = tracer, print = FALSE,
                         where = asNamespace("Kolv")))
  on.exit(suppressMessages(untrace("check_kolv", where = asNamespace("Kolv"))))
  f()
  counter$calls
}

# The progress updates that `expr` signals, with progress on and shown
# nowhere.
progress_updates <- function(expr) {
  updates <- 0
  withCallingHandlers(
    progressr::with_progress(expr, handlers = progressr::handler_void, enable = TRUE),
    progression = function(p) if (identical(p$type, "update")) updates <<- updates + 1)
  updates
}
