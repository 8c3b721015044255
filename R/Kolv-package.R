#' Kolv: optimal fractions and path risk for a joint distribution of outcomes
#'
#' Kolv sizes a portfolio of components (trading strategies, systems,
#' markets) by the fraction of equity each one risks. Its input is a table of
#' joint outcomes: one row per outcome (typically one past period), one
#' column per component, with a probability for each row. From it Kolv
#' computes
#'
#' * the holding-period return (HPR) of every row and their
#'   probability-weighted geometric mean, the growth factor per period:
#'   [hpr()], [ghpr()];
#' * the fractions that maximise that geometric mean, with margin limits and
#'   constraints of your own: [optimal_f()];
#' * over a horizon of several periods, the probability of a drawdown and of
#'   reaching a profit target, exactly or by sampling, with standard errors.
#'
#' Start with [kolv()], which builds the portfolio object that every other
#' function takes. The arithmetic runs in compiled code and gives the same
#' bits on every run.
#'
#' @keywords internal
#' @useDynLib Kolv, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
