# Sizes of work that cannot fit are refused before anything is allocated,
# naming the arguments that set them; work that will take long says so
# first.

size_portfolio <- function()
  kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
       fraction = c(0.5, 0.25))

test_that("sizes whose memory cannot fit are refused at once, naming their arguments", {
  # In a child process under a 4 GB limit on its address space, so that a
  # call that did ask for the memory fails there and not here; each case
  # reports its error and the most memory R held for it.
  cases <- c(
    drawdown_long = "prob_drawdown(x, 0.5, horizon = 5e7, n = 10)",
    drawdown_huge = "prob_drawdown(x, 0.5, horizon = 1e9)",
    drawdown_sampled = "prob_drawdown(x, 0.5, horizon = 1e9, method = 'sample')",
    drawdown_losses = "prob_drawdown(x, c(0.1, 0.2, 0.3), horizon = 5e6)",
    profit = "prob_profit(x, 0.5, horizon = 1e9)",
    profit_one_row = "prob_profit(one, 0.5, horizon = 2^31 - 1)",
    table = "risk_table(x, 0.5, horizon = c(4, 1e9))",
    bins = "joint_table(x, bins = 1e9)",
    quantiles = "equity_quantiles(x, 3, n = 2^53)")
  want <- c(drawdown_long = "^`horizon` asks for 50,000,000 steps",
            drawdown_huge = "^`horizon` asks for 1,000,000,000 steps",
            drawdown_sampled = "^`horizon` asks for 1,000,000,000 steps",
            drawdown_losses = "^`horizon` and `loss` ask for 5,000,000 steps of 3 curves",
            profit = "^`horizon` asks for 1,000,000,000 steps",
            profit_one_row = "^`horizon` asks for 2,147,483,647 steps",
            table = "^`horizon` asks for 1,000,000,000 steps",
            bins = "^`bins` asks for 1,000,000,000 bins",
            quantiles = "^`n` and `probs` ask for the quantiles of 2\\^53 paths")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    "suppressPackageStartupMessages(library(Kolv))",
    "x <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),",
    "          fraction = c(0.5, 0.25))",
    "one <- kolv(cbind(a = -1), fraction = 0.5)",
    sprintf("cases <- %s", paste(deparse(cases), collapse = "")),
    "res <- lapply(cases, function(e) {",
    "  invisible(gc(reset = TRUE))",
    "  msg <- tryCatch({ eval(parse(text = e)); 'no error' },",
    "                  error = function(c) conditionMessage(c))",
    "  list(message = msg, mb = sum(gc()[, 6]))",
    "})",
    sprintf("saveRDS(res, %s)", deparse(out))), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # An AddressSanitizer build reserves terabytes of address space for its
  # shadow memory, so there the limit is left off; the most memory R held
  # for each case is still checked below.
  limit <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) "" else "ulimit -v 4000000; "
  status <- system2("sh", c("-c", shQuote(sprintf("%s'%s' '%s'", limit, rscript,
                                                  script))),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  res <- readRDS(out)
  for (nm in names(cases)) {
    expect_match(res[[nm]]$message, want[[nm]], info = nm)
    expect_match(res[[nm]]$message, "more than a call may take \\(2 GiB\\)", info = nm)
    expect_lt(res[[nm]]$mb, 200, label = nm)
  }
  # A horizon too long says that `n` does not set the memory, and, where
  # the paths are sampled, how long `n` paths of it would take.
  curves <- setdiff(names(cases), c("bins", "quantiles"))
  for (nm in curves)
    expect_match(res[[nm]]$message, "not with `n`, the number of paths", info = nm)
  for (nm in c("drawdown_huge", "drawdown_sampled", "profit", "table"))
    expect_match(res[[nm]]$message,
                 "sampling `n` = 1,000,000 paths of 1,000,000,000 steps would take about [0-9.]+ (days|years)",
                 info = nm)
  expect_match(res$drawdown_long$message, "sampling `n` = 10 paths of 50,000,000 steps")
  expect_match(res$drawdown_losses$message, "(or fewer losses)", fixed = TRUE)
  expect_no_match(res$profit$message, "losses")
})

test_that("sizes within the limit still run", {
  one <- kolv(cbind(a = -1), fraction = 0.5)
  expect_identical(prob_profit(one, 0.5, horizon = 1e6)$probability, numeric(1e6))
  dd <- prob_drawdown(one, 0.6, horizon = 1e6)
  expect_identical(dd$probability[c(1, 2, 1e6)], c(0, 1, 1))
})

# The long-work announcement of `expr`, which ends the call before its
# work starts; NULL when there is none.
long_work <- function(expr)
  tryCatch({
    expr
    NULL
  }, kolv_long_work = function(m) m)

test_that("long work says so first, with its estimate", {
  p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  m <- kolv(cbind(a = c(-2, 1, 3), b = c(-1, 2, -1)), prob = c(0.2, 0.5, 0.3),
            fraction = c(0.5, 0.25), exponents = c(1, 0))
  cases <- list(
    many_paths = list(quote(prob_drawdown(p, 0.2, 12, method = "sample", n = 1e12)),
                      "sampling 1,000,000,000,000 paths of 12 steps"),
    long_horizon = list(quote(prob_drawdown(p, 0.2, 1e6)),
                        "sampling 1,000,000 paths of 1,000,000 steps"),
    profit = list(quote(prob_profit(p, 0.2, 12, n = 1e12)), "1,000,000,000,000 paths"),
    table = list(quote(risk_table(p, 0.2, c(12, 1e6))), "1,000,000 paths of 1,000,000 steps"),
    exact = list(quote(prob_drawdown(m, seq(0.05, 0.5, by = 0.05), 19, method = "exact")),
                 "enumerating 11,622,614,670 paths \\(10 times 1,162,261,467\\)"),
    quantiles = list(quote(equity_quantiles(p, 1000, probs = seq(0.001, 0.999, length.out = 1000))),
                     "quantiles of 100,000 paths of 1,000 steps at 1000 probabilities"),
    frontier = list(quote(growth_frontier(kolv(strategies), 0.2, 1e5)),
                    "100,000 paths of 100,000 steps, 23 times"),
    risk_limit = list(quote(optimal_f(kolv(strategies),
                                      max_drawdown = c(loss = 0.2, horizon = 2^20, prob = 0.05))),
                      "risk limit's search over 20,000 sampled paths of 1,048,576 steps"))
  for (nm in names(cases)) {
    set.seed(1)
    # the estimates of one core
    msg <- with_threads(1, function() long_work(eval(cases[[nm]][[1]])))
    expect_s3_class(msg, "kolv_long_work")
    expect_match(conditionMessage(msg), cases[[nm]][[2]], info = nm)
    expect_match(conditionMessage(msg), "will take long: about [0-9.,]+ (minute|hour|day|year)s?",
                 info = nm)
    expect_match(conditionMessage(msg), "can be interrupted", info = nm)
    expect_gt(msg$seconds, 60)
  }
  # Short work says nothing of the kind.
  set.seed(1)
  expect_null(long_work(prob_drawdown(p, 0.2, 12, n = 1e4)))
  expect_null(long_work(equity_quantiles(p, 12, n = 1e3)))
})

test_that("the estimate spreads over the threads or the plan's workers", {
  p <- kolv(strategies, fraction = c(0.1, 0.3, 0.4))
  job <- function() long_work(prob_drawdown(p, 0.2, 12, method = "sample", n = 1e12))
  one <- with_threads(1, job)
  expect_match(conditionMessage(one), "on one core")
  two <- with_threads(2, job)
  expect_equal(two$seconds, one$seconds / 2)
  expect_match(conditionMessage(two), "on 2 threads")
  # A plan of 4 workers that is never asked to run anything here.
  old <- future::plan(future::multicore, workers = 4)
  on.exit(future::plan(old), add = TRUE)
  four <- long_work(prob_drawdown(p, 0.2, 12, method = "sample", n = 1e12))
  expect_equal(four$seconds, one$seconds / 4)
  expect_match(conditionMessage(four), "over 4 workers")
})
