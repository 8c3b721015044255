#' Parallel runs: threads on one machine, plans past it
#'
#' [prob_drawdown()], [prob_profit()] and [risk_table()] cut their work into
#' chunks. With no [future::plan()] set (the default, `plan(sequential)`)
#' the chunks run on threads of the calling R process, as many as
#' [kolv_threads()] says (by default every core the session may use); under
#' a plan of workers they run as futures on the workers. The result is the
#' same either way, for any number of threads and under every plan.
#'
#' @section Threads or a plan: On one machine, use the threads: they need
#'   nothing set, start no processes and cost microseconds a call, where a
#'   plan's futures cost milliseconds each and a first call on new workers
#'   a second or more. `kolv_threads(4)` holds a session to 4 threads
#'   (for example on a machine shared with others); the option
#'   `Kolv.threads` does so from the start. Set a plan to go past one
#'   machine: several hosts, or the jobs of a batch scheduler. Each worker
#'   then runs its chunks on one thread by default, so that a plan of W
#'   workers on one machine never runs W times its cores at once; on a
#'   cluster whose workers are whole machines, call `kolv_threads(n)` in the
#'   workers (for example through the plan's `rscript_startup`) to use
#'   their cores. [growth_frontier()] hands its scales to the workers of
#'   a plan, as chunks of one scale each; the risk-limited search of
#'   [optimal_f()], whose steps follow each other, and [equity_quantiles()]
#'   run on the threads alone.
#'
#' @section Plans: The plan is yours; the package never sets one. The
#'   default, `plan(sequential)`, runs in the calling R session, on its
#'   threads.
#'   \describe{
#'     \item{One machine}{`plan(multisession, workers = 8)` starts 8 R
#'       processes (`parallelly::availableCores()` is every core the
#'       session may use); the threads are usually the better choice.}
#'     \item{Several machines}{`plan(cluster, workers = c("host1",
#'       "host2"))` starts an R process on each host over ssh (name a host
#'       twice for two processes there); each host needs R and Kolv
#'       installed. A cluster made with `parallelly::makeClusterPSOCK()` or
#'       `parallel::makePSOCKcluster()` serves too: `plan(cluster, workers =
#'       cl)`.}
#'     \item{Batch schedulers}{With \pkg{future.batchtools}, each future is
#'       a job of Slurm, SGE, Torque/PBS, LSF or OpenLava, for example
#'       `plan(future.batchtools::batchtools_slurm, template =
#'       "slurm.tmpl")`; `future.batchtools::batchtools_local` runs the jobs
#'       on the local machine, which is a way to try a set-up.}
#'   }
#'
#' @section Chunks and workers: The work goes to the workers in chunks:
#'   ranges of path numbers for `"exact"`, blocks of paths for `"sample"`.
#'   The chunks are handed out in consecutive groups, one future per worker
#'   ([future::nbrOfWorkers()]), so a call costs one round of futures
#'   whatever the number of chunks. By default the number of chunks depends
#'   on the work alone, never on the plan:
#'   \itemize{
#'     \item `"exact"`: chunks of at least 2^26 paths (about 67.1 million)
#'       with the fixed table, whose enumeration takes about a nanosecond a
#'       path and runs fastest in long calls, and of at least 2^21 paths
#'       (about 2.1 million) with the leverage multiplier; at most 120;
#'     \item `"sample"`: blocks of about 32,768 paths (2^15), at most 10,080.
#'   }
#'   Chunk counts are taken from 1, 2, 3, 4, 6, 8, 12, 24, 30, 60, 120,
#'   240, 360, 720, ..., numbers with many divisors, so that they fall
#'   evenly on most numbers of workers.
#'
#'   The argument `chunks` sets the number of chunks. The result depends
#'   on it (sampled chunks draw their own random numbers; exact chunks' sums
#'   are added in chunk order), so keep it fixed to compare runs. On a
#'   cluster of many workers, take a multiple of the number of workers (for
#'   example `chunks = 4 * W` for W workers), so that every worker gets the
#'   same share; a chunk should take at least a few tenths of a second, as
#'   each future costs some milliseconds in the calling session. Under a
#'   batch scheduler, where every future is a job with its own start-up
#'   time of seconds, give each job a large share: the number of workers
#'   of such a plan (its `workers` argument) is the number of jobs a call
#'   sends.
#'
#' @section Random numbers: A sampled call draws four seed words per chunk
#'   from R's random numbers, in chunk order, in the calling session before
#'   any chunk runs, and leaves R's random state as it was after those
#'   draws, whatever random numbers the plan itself uses. So [set.seed()]
#'   reproduces a result under every plan and number of workers; an exact
#'   call leaves the random state unchanged.
#'
#' @section Progress from workers: Every finished chunk signals one step of
#'   progress through \pkg{progressr}, on the workers as in the calling
#'   session; future relays the signals to the calling session. Nothing is
#'   shown unless you ask for it: wrap the call in
#'   [progressr::with_progress()], or call `progressr::handlers(global =
#'   TRUE)` once. A call of few chunks moves the bar in few steps: pass a
#'   larger `chunks` for a finer bar.
#'
#' @section Start-up and speed: On workers that have not run a future yet,
#'   the first call also loads \pkg{future} and the package in each worker;
#'   future starts the workers one after the other, so with many workers
#'   this adds about a tenth of a second per worker. Workers that load the
#'   package as they start avoid it:
#'   `plan(multisession, workers = 16, rscript_startup =
#'   quote(loadNamespace("Kolv")))`. Setting `options(socketOptions =
#'   "no-delay")` before `plan()` saves some 40 ms a call on multisession
#'   and cluster plans: without it, the operating system holds back the end
#'   of each message to a worker until the worker acknowledges the rest.
#'   A call's own cost is a few milliseconds per worker; jobs of a second
#'   or more gain most from many workers.
#'
#' @section Interrupts and lost workers: A call on threads stops within a
#'   fraction of a second of an interrupt, and the session goes on. When a
#'   call on a plan stops before it ends
#'   (an interrupt, or an error in the calling session), its workers on the
#'   same machine stop at their next chunk, so the next call does not wait
#'   for the rest of the abandoned work; workers on other machines finish
#'   their share first. When a worker's R process dies or its connection is
#'   lost, the call fails with an error that says so, and so does every
#'   later call on that plan until it has new workers: set the plan again
#'   (for example `plan(multisession, workers = 8)` once more) and repeat
#'   the call.
#'
#' @name kolv_parallel
#' @aliases kolv-parallel
#' @seealso [prob_drawdown()], [future::plan()],
#'   \code{\link[future.batchtools:batchtools_local]{future.batchtools}}.
#' @examples
#' x <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
#' # Threads of this process (two here); the same result as on one.
#' old_threads <- kolv_threads(2)
#' set.seed(1)
#' a <- prob_drawdown(x, loss = 0.2, horizon = 12, n = 2e5)
#' kolv_threads(1)
#' set.seed(1)
#' identical(a, prob_drawdown(x, loss = 0.2, horizon = 12, n = 2e5))
#' kolv_threads(old_threads)
#'
#' # Two local R processes; the same result as on threads.
#' old <- future::plan(future::multisession, workers = 2)
#' set.seed(1)
#' a <- prob_drawdown(x, loss = 0.2, horizon = 12, n = 2e5)
#' future::plan(future::sequential)
#' set.seed(1)
#' b <- prob_drawdown(x, loss = 0.2, horizon = 12, n = 2e5)
#' identical(a, b)
#' future::plan(old)
#'
#' \dontrun{
#' # Two machines reached by ssh, two R processes on each, with a progress
#' # bar and four chunks per worker.
#' future::plan(future::cluster,
#'              workers = c("host1", "host1", "host2", "host2"))
#' progressr::with_progress(
#'   prob_drawdown(x, loss = 0.2, horizon = 24, n = 1e9, chunks = 16))
#'
#' # Two machines as two workers, each running its chunks on 8 threads.
#' future::plan(future::cluster, workers = c("host1", "host2"),
#'              rscript_startup = quote(Kolv::kolv_threads(8)))
#'
#' # A Slurm cluster: each future a job (the template names the resources).
#' future::plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl",
#'              workers = 20)
#' prob_profit(x, target = 1, horizon = 48, n = 1e10, chunks = 20)
#' future::plan(future::sequential)
#' }
NULL
