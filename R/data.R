#' Forty periods of three strategies
#'
#' A table of joint outcomes: the returns of three trading strategies over
#' the same 40 periods, as fractions of the capital each one had at risk
#' (-0.05 is a loss of 5%). Each row is one period, so with equally likely
#' rows it is the joint distribution that [kolv()] takes. The figures are
#' synthetic, made with a fixed seed to look like a trend-following, a
#' carry and a value strategy.
#'
#' @format A data frame with 40 rows and the numeric columns `trend`,
#'   `carry` and `value`.
#' @examples
#' summary(strategies)
#' kolv(strategies)
"strategies"
