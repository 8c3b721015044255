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
