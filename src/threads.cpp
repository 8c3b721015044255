// The thread count, the interrupt check of a parallel region, and the
// OpenMP limits that the R side reads (kolv_thread_limits).
#include "threads.h"

#include <chrono>
#include <climits>
#include <thread>

extern "C" void Rf_onintr(void);

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

// Thread 0 checks at most every 20 ms (a check costs about a microsecond,
// and the callers may ask every few microseconds).
bool kolv_stop_due(KolvStop* stop) {
  if (kolv_thread_num() == 0 &&
      stop->interrupted.load(std::memory_order_relaxed) == 0) {
    const double now = std::chrono::duration<double>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now >= stop->next_check) {
      stop->next_check = now + 0.02;
      if (!R_ToplevelExec(check_interrupt, nullptr))
        stop->interrupted.store(1, std::memory_order_relaxed);
    }
  }
  return stop->interrupted.load(std::memory_order_relaxed) != 0;
}

void kolv_stop_wait(KolvStop* stop, const std::atomic<int>* finished, int total) {
  if (kolv_thread_num() != 0) return;
  while (finished->load() < total && !kolv_stop_due(stop))
    std::this_thread::yield();
}

void kolv_stop_raise(KolvStop* stop) {
  if (stop->interrupted.load() != 0) Rf_onintr();
}

KolvThreads kolv_read_threads(SEXP threads) {
  const bool numeric = Rf_isReal(threads) || Rf_isInteger(threads);
  const R_xlen_t len = numeric ? Rf_xlength(threads) : 0;
  const double t = len >= 1 ? Rf_asReal(threads) : NA_REAL;
  if (len < 1 || len > 2 || !(t >= 1 && t <= INT_MAX && t == std::floor(t)))
    Rf_error("threads must be one whole number, at least 1, and optionally the "
             "work that pays for a thread");
  KolvThreads out;
  out.n = (int)t;
  out.work = NA_REAL;
  if (len == 2) {
    out.work = Rf_isReal(threads) ? REAL(threads)[1]
               : INTEGER(threads)[1] == NA_INTEGER ? NA_REAL
                                                  : (double)INTEGER(threads)[1];
    if (!ISNAN(out.work) && !(out.work >= 0))
      Rf_error("threads: the work that pays for a thread must not be negative");
  }
#ifdef _OPENMP
  out.n = std::min(out.n, omp_get_thread_limit());
#else
  out.n = 1;
#endif
  out.n = std::max(out.n, 1);
  return out;
}

int kolv_threads_for(const KolvThreads& t, double items, double work, double per_ms) {
  double n = std::min<double>(t.n, items);
  if (!ISNAN(t.work)) {
    per_ms = t.work;
  }
  if (per_ms > 0) {
    if (!(work >= per_ms)) return 1;
    n = std::min(n, std::floor(2 * work / per_ms));
  }
  return n >= 2 ? (int)n : 1;
}

// c(thread limit, max threads, whether the library has OpenMP): the
// runtime's OMP_THREAD_LIMIT and the team size it would start by default
// (OMP_NUM_THREADS, or the processors).
SEXP kolv_thread_limits() {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
#ifdef _OPENMP
  REAL(out)[0] = omp_get_thread_limit();
  REAL(out)[1] = omp_get_max_threads();
  REAL(out)[2] = 1;
#else
  REAL(out)[0] = 1;
  REAL(out)[1] = 1;
  REAL(out)[2] = 0;
#endif
  UNPROTECT(1);
  return out;
}
