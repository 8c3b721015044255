#' Kolv: optimal fractions and path risk for a joint distribution of outcomes
#'
#' Kolv sizes a portfolio of components (trading strategies, systems,
#' markets) by the fraction of equity each one risks. Its input is a table
#' of joint outcomes: one row per outcome (typically one past period), one
#' column per component, with a probability for each row. From that table
#' Kolv computes the holding-period return (HPR) of every row and their
#' probability-weighted geometric mean, which is the growth factor per
#' period ([hpr()], [ghpr()]). It finds the fractions that maximise that
#' growth, within bounds, margin limits, constraints of your own or a limit
#' on the drawdown risk ([optimal_f()]), and it draws the growth over one
#' or two fractions ([plot.kolv()]). Over a horizon of several periods it
#' gives the probability of a drawdown or of reaching a profit target at
#' every step, exactly by enumerating every path or by sampling, with
#' standard errors and intervals ([prob_drawdown()], [prob_profit()]); a
#' grid of that risk over several losses and horizons from one pass
#' ([risk_table()]); and the quantiles of equity along the way, for a fan
#' chart ([equity_quantiles()]).
#'
#' Start with [kolv()], which checks a table and builds the portfolio
#' object that every other function takes. The arithmetic runs in compiled
#' code and gives the same bits on every run; sampled answers are
#' reproduced by [set.seed()], and long runs can be spread over several R
#' processes with [future::plan()]. The vignette, `vignette("kolv")`, walks
#' through a whole analysis.
#'
#' @examples
#' # Three strategies over 40 past periods, equally likely.
#' p <- kolv(strategies)
#' fit <- optimal_f(p)
#' fit
#'
#' # The risk at those fractions: a 10, 20 or 30% drawdown within 4 or 12
#' # periods, and the spread of equity over a year of periods.
#' set.seed(1)
#' risk_table(fit$portfolio, loss = c(0.1, 0.2, 0.3), horizon = c(4, 12), n = 1e5)
#' plot(equity_quantiles(fit$portfolio, horizon = 12, n = 1e4), loss = 0.2)
#' @keywords internal
#' @useDynLib Kolv, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
