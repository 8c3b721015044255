// Work on several threads of R's process. The R side hands the thread
// count to the entry points that can use it (kolv_threads() in R); the
// work is cut into items by the work alone, each item computed the same
// way whichever thread takes it, and the items' results combined in item
// order, so a result never depends on the thread count.
//
// Inside a parallel region no thread calls the R API, with one exception:
// thread 0, which is R's main thread, checks for a user interrupt between
// pieces of work, through R_ToplevelExec so that the interrupt cannot leave
// the region by longjmp. An interrupt found there sets a shared flag that
// every thread reads between its pieces; after the region the main thread
// raises the interrupt again. Scratch for every thread comes from R_alloc
// before the region starts.
#ifndef KOLV_THREADS_H
#define KOLV_THREADS_H

#include <atomic>

#include "kolv.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// The shared flag of one parallel call: set once the user has interrupted.
struct KolvStop {
  std::atomic<int> interrupted;
  double next_check;  // thread 0's clock at its next check, in seconds
};
// A stop for a region about to start.
inline void kolv_stop_init(KolvStop* s) {
  s->interrupted.store(0);
  s->next_check = 0;
}

// Between pieces of work in a parallel region: on thread 0 checks for an
// interrupt; on every thread returns whether the work should stop.
bool kolv_stop_due(KolvStop* stop);

// In a region, after the thread's share of its `total` items (an
// `omp for` with nowait): thread 0 waits until all of them are `finished`,
// checking for an interrupt meanwhile, so that a long item on another
// thread does not hold the checks back; the other threads return at once.
void kolv_stop_wait(KolvStop* stop, const std::atomic<int>* finished, int total);

// After the region, on the main thread: raises the interrupt that stopped
// the work, if any (does not return then).
void kolv_stop_raise(KolvStop* stop);

// The thread count argument of an entry point: the count, a whole number
// of at least 1 (an error otherwise; held to what the OpenMP runtime
// allows), and optionally the work that pays for a thread (NA: the entry
// point's own measure).
struct KolvThreads {
  int n;
  double work;
};
KolvThreads kolv_read_threads(SEXP threads);

// The threads to use for `items` items of `work` units in all, with
// `per_ms` units about a millisecond of work on one thread: one below a
// millisecond, otherwise a thread per half millisecond, never more than
// asked nor than the items. Threads that have finished a region keep their
// cores busy for a while, waiting for the next one (the OpenMP runtime's
// default); on a machine with other work that slows short calls repeated
// in a loop (a search's) by a large factor when they take every core, and
// a team sized to the work avoids it.
int kolv_threads_for(const KolvThreads& t, double items, double work, double per_ms);

// This thread's number in the region (0 outside one).
inline int kolv_thread_num() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

#endif
