#' The number of threads of the engine
#'
#' The long computations of the package (exact and sampled drawdown and
#' profit, [risk_table()], [equity_quantiles()], [growth_frontier()] and the
#' risk-limited search of [optimal_f()]) run on threads of the R process. `kolv_threads()` tells how
#' many a call may use; `kolv_threads(n)` sets it.
#'
#' By default a call may use the smaller of [parallelly::availableCores()]
#' (which follows the cores a session may use: cgroups limits, the option
#' `mc.cores`, `_R_CHECK_LIMIT_CORES_` and the allocations of batch
#' schedulers) and the limits of the OpenMP runtime, `OMP_THREAD_LIMIT` and
#' `OMP_NUM_THREADS`. Inside a future's worker (see [kolv_parallel]) the
#' default is one thread, so that a plan of W workers runs W threads, not W
#' times the cores; set more there with `kolv_threads(n)` in the worker.
#' The option `Kolv.threads`, when set as the package loads (for example in
#' `.Rprofile`), sets the count for the session.
#'
#' The results never depend on the number of threads: the work is cut into
#' pieces by the work alone and the pieces' results are combined in a fixed
#' order, so that one thread, eight and a plan of workers give identical
#' numbers. Work of about a millisecond or less runs on one thread whatever
#' the setting.
#'
#' @param n The number of threads, a whole number of at least 1, or `NULL`
#'   to go back to the default. A number above the OpenMP runtime's
#'   `OMP_THREAD_LIMIT` is held to it; one above the cores is taken as
#'   given (more threads than cores only share them).
#' @return `kolv_threads()`: the number of threads a call may use.
#'   `kolv_threads(n)`: the number before the change, invisibly.
#' @seealso [kolv_parallel] for which to use when: threads on one machine,
#'   [future::plan()] for several.
#' @examples
#' kolv_threads()
#' old <- kolv_threads(2)
#' x <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
#' set.seed(1)
#' a <- prob_drawdown(x, loss = 0.2, horizon = 12, n = 2e5)
#' kolv_threads(1)
#' set.seed(1)
#' b <- prob_drawdown(x, loss = 0.2, horizon = 12, n = 2e5)
#' identical(a, b)
#' kolv_threads(old)
#' @export
kolv_threads <- function(n) {
  old <- threads_now()
  if (missing(n)) return(old)
  if (is.null(n)) {
    thread_state$set <- NULL
  } else {
    thread_state$set <- check_count(n, "n", 1, .Machine$integer.max)
    thread_state$pid <- Sys.getpid()
  }
  invisible(old)
}

# The setting: `set` the count set by kolv_threads(n) (NULL: the default),
# `pid` the process that set it, `loaded` the process that loaded the
# package (a forked worker inherits both, and takes neither).
thread_state <- new.env(parent = emptyenv())

# The runtime's limits: c(OMP_THREAD_LIMIT, the default team size, whether
# the library has OpenMP).
thread_limits <- function() .Call(C_kolv_thread_limits)

threads_now <- function() {
  lim <- thread_limits()
  me <- Sys.getpid()
  if (!is.null(thread_state$set) && identical(thread_state$pid, me))
    return(as.integer(min(thread_state$set, lim[1])))
  if (!identical(thread_state$loaded, me)) return(1L)
  default_threads(lim)
}

default_threads <- function(lim = thread_limits()) {
  cores <- suppressWarnings(parallelly::availableCores())
  as.integer(max(1, min(cores, lim[1], lim[2])))
}

# What the engine's entry points take as `threads`: the count, and the
# work that pays for a thread (about a millisecond of it, in the entry
# point's own units, when NA). The option Kolv.thread_work, for tests,
# sets that to 0 so that small jobs use their threads too.
engine_threads <- function(n = threads_now())
  c(n, getOption("Kolv.thread_work", NA_real_))

# At load: the process, and the option Kolv.threads.
threads_on_load <- function() {
  thread_state$loaded <- Sys.getpid()
  opt <- getOption("Kolv.threads")
  if (!is.null(opt)) {
    ok <- tryCatch({
      kolv_threads(opt)
      TRUE
    }, error = function(e) FALSE)
    if (!ok)
      warning("option Kolv.threads must be a whole number of at least 1, not ",
              describe(opt), "; the default number of threads is used", call. = FALSE)
  }
}

.onLoad <- function(libname, pkgname) {
  threads_on_load()
}
