# The example portfolio: three outcome rows, two components.
example_outcomes <- matrix(c(-2, 1, 3, -1, 2, -1), nrow = 3)

kolv_object <- function(outcomes = example_outcomes, prob = c(0.2, 0.5, 0.3),
                        fraction = c(0.5, 0.25), worstLoss = c(-2, -1),
                        adjust = c(0, 0, 0)) {
  structure(list(outcomes, prob, fraction, worstLoss, adjust), class = "kolv")
}

# Bit for bit: identical() with num.eq = FALSE also tells 0 from -0.
expect_bits <- function(object, expected, info = NULL) {
  ok <- identical(object, expected, num.eq = FALSE)
  expect(ok, paste0("not bit-identical",
                    if (!is.null(info)) paste0(" (", info, ")"), ":\n",
                    paste(utils::capture.output(str(list(got = object, want = expected))),
                          collapse = "\n")))
  invisible(object)
}
