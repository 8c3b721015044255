# The portfolio's elements. A kolv object is a list of five elements in a
# fixed order (the compiled code reads them by position): the outcome
# matrix, the row probabilities, the fractions, the worst losses and the
# leverage adjustment (exponent below the target, exponent at or above it,
# the target). These accessors are the one place that knows the order.

kolv_outcomes <- function(x) x[[1]]
kolv_prob <- function(x) x[[2]]
kolv_fraction <- function(x) x[[3]]
kolv_worst_loss <- function(x) x[[4]]
kolv_adjust <- function(x) x[[5]]

# The leverage target: the third entry of the adjustment.
kolv_target <- function(x) x[[5]][3]

# Writers: each returns x with the one element replaced.
`kolv_prob<-` <- function(x, value) {
  x[[2]] <- value
  x
}

`kolv_fraction<-` <- function(x, value) {
  x[[3]] <- value
  x
}

`kolv_worst_loss<-` <- function(x, value) {
  x[[4]] <- value
  x
}

`kolv_target<-` <- function(x, value) {
  x[[5]][3] <- value
  x
}

# A copy of the portfolio x in the form the engine reads: every element a
# double vector, and the fractions a fresh one (`f` when given, named as
# the outcome columns), since the engine writes its candidates into them.
# The attributes stay (so a fit's portfolio keeps its dates), and so does
# the table's order of the rows: own_rows() orders them for the path walk
# and the sampler.
engine_copy <- function(x, f = NULL) {
  if (is.null(f)) f <- kolv_fraction(x)
  f <- as.vector(f, "double") + 0
  names(f) <- dimnames(kolv_outcomes(x))[[2L]]
  for (k in c(1L, 2L, 4L, 5L))
    if (!is.double(x[[k]])) storage.mode(x[[k]]) <- "double"
  x[[3]] <- f
  x
}
