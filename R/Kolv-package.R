#' Kolv: optimal fractions and path risk for a joint distribution of outcomes
#'
#' Kolv sizes a portfolio of components (trading strategies, systems,
#' markets) by the fraction of equity each one risks. Its input is a table
#' of joint outcomes: one row per outcome (typically one past period), one
#' column per component, with a probability for each row.
#'
#' @section The entry points of an analysis:
#' \describe{
#'   \item{Build the table}{[price_returns()] turns prices (a matrix, data
#'     frame, ts, xts or zoo object) into returns, by row or by calendar
#'     period; [kolv()] checks a table of outcomes and builds the portfolio
#'     that every other function takes; [joint_table()] condenses a long
#'     table into binned joint outcomes with probabilities, for exact risks
#'     over longer horizons.}
#'   \item{Measure growth}{[hpr()] gives the holding-period return (HPR) of
#'     every row and [ghpr()] their probability-weighted geometric mean, the
#'     growth factor per period; `plot()` of a portfolio draws that growth
#'     over one or two fractions.}
#'   \item{Choose the fractions}{[optimal_f()] finds the fractions that
#'     maximise growth, within bounds, a margin limit, a constraint of your
#'     own or a limit on the drawdown risk; [growth_frontier()] sets growth
#'     against drawdown risk along the scaled optimum; [positions()] turns
#'     fractions into what to hold for a given equity.}
#'   \item{Measure the risk over a horizon}{[prob_drawdown()] and
#'     [prob_profit()] give, at every step, the probability of a drawdown or
#'     of reaching a profit target, exactly by enumerating every path or by
#'     sampling, with standard errors and intervals; [risk_table()] gives a
#'     grid of drawdown risk over several losses and horizons from one pass;
#'     [equity_quantiles()] gives the quantiles of equity along the way, for
#'     a fan chart.}
#'   \item{See how far the answer holds}{[resample()] refits the optimum on
#'     resampled rows (independent or in blocks) and `confint()` gives
#'     intervals of its fractions; `optimal_f(shrink = TRUE)` shrinks it to
#'     the size that grows most on rows its refits never saw;
#'     [walk_forward()] fits a moving window of rows and holds each fit over
#'     the rows after it.}
#' }
#' The functions of risk, [growth_frontier()], [positions()] and `plot()`
#' also take a fit of [optimal_f()], at the fit's fractions.
#'
#' Start with [kolv()] (or [price_returns()] for prices). The arithmetic
#' runs in compiled code and gives the same bits on every run; sampled
#' answers are reproduced by [set.seed()]. Long runs use every core of the
#' machine on threads of the session ([kolv_threads()] reads and sets how
#' many), and can be spread over several machines with [future::plan()];
#' the results are the same either way. The vignette,
#' `vignette("kolv")`, walks through a whole analysis.
#'
#' @examples
#' # Three strategies over 40 past periods, equally likely.
#' p <- kolv(strategies)
#' fit <- optimal_f(p)
#' fit
#'
#' # The risk at those fractions: a 10, 20 or 30% drawdown within 4 or 12
#' # periods, and the spread of equity over 12 periods.
#' set.seed(1)
#' risk_table(fit, loss = c(0.1, 0.2, 0.3), horizon = c(4, 12), n = 1e5)
#' plot(equity_quantiles(fit, horizon = 12, n = 1e4), loss = 0.2)
#' positions(fit, equity = 1e6)
#' @keywords internal
#' @useDynLib Kolv, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
