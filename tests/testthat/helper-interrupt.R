# Runs each of `jobs` (R code, as text, of calls that would take minutes)
# in turn in a child R process after `setup`, sends the child SIGINT once a
# job has started, and returns what each job ended in: "interrupted" when
# the interrupt stopped it, "finished" or the error's message otherwise.
# The last entry is the child's answer to `after` (run once every job has
# ended, its entries formatted to 17 digits and pasted with spaces), so
# that a caller can check that the session went on. The waits are
# bounds on a hang (two minutes each), not on speed.
interrupts_in_child <- function(setup, jobs, after = "'alive'") {
  dir <- tempfile("kolv-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  at <- function(f) file.path(dir, f)
  code <- c(
    "suppressPackageStartupMessages(library(Kolv))", setup,
    sprintf("dir <- %s", deparse(dir)),
    sprintf("jobs <- %s", paste(deparse(unname(jobs)), collapse = "")),
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "got <- character(0)",
    "for (k in seq_along(jobs)) got[k] <- tryCatch({",
    "  file.create(file.path(dir, paste0('start', k)))",
    "  eval(parse(text = jobs[[k]]))",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted', error = function(e) conditionMessage(e))",
    sprintf("got <- c(got, paste(format(%s, digits = 17), collapse = ' '))", after),
    "writeLines(got, file.path(dir, 'out.tmp'))",
    "file.rename(file.path(dir, 'out.tmp'), file.path(dir, 'out'))")
  writeLines(code, at("job.R"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", at("job.R")), wait = FALSE,
          env = paste0("R_LIBS=", Sys.getenv("R_LIBS")), stdout = FALSE, stderr = FALSE)
  wait_for <- function(f) {
    for (i in 1:1200) if (file.exists(at(f))) return(TRUE) else Sys.sleep(0.1)
    FALSE
  }
  if (!wait_for("pid")) return(rep("no child", length(jobs) + 1))
  pid <- as.integer(readLines(at("pid")))
  on.exit(tools::pskill(pid), add = TRUE)
  for (k in seq_along(jobs)) {
    if (!wait_for(paste0("start", k))) break
    # the job is well under way (past its argument checks) when the
    # interrupt comes
    Sys.sleep(0.3)
    tools::pskill(pid, tools::SIGINT)
  }
  if (!wait_for("out")) return(rep("hung", length(jobs) + 1))
  stats::setNames(readLines(at("out")), c(names(jobs), "after"))
}
