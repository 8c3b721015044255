# The engine's threads in the tests: at most 2 (R CMD check's rule for
# tests). KOLV_TEST_THREADS = n runs every call on n threads, small ones
# too (the work that pays for a thread set to 0); by default calls take
# 2 threads where their work pays for them.
test_threads <- local({
  n <- Sys.getenv("KOLV_TEST_THREADS")
  if (nzchar(n)) {
    options(Kolv.thread_work = 0)
    min(2L, as.integer(n))
  } else 2L
})
kolv_threads(test_threads)

# Runs f() with the engine on `n` threads and every job, however small,
# cut among them; the setting and the option as they were afterwards.
with_threads <- function(n, f) {
  old <- kolv_threads(n)
  old_work <- options(Kolv.thread_work = 0)
  on.exit({
    kolv_threads(old)
    options(old_work)
  })
  f()
}
