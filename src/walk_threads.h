// Enumerations cut into chunks, the chunks on threads. Chunk c is the range
// begs[c] .. ends[c] of path numbers of horizon hs[c], walked with an
// evaluator of its own exactly as one call of the entry point over that
// range walks it, so its result has the same bits whichever thread takes
// it and however many there are; the caller combines the chunks' results
// in chunk order.
//
// The main thread does everything that needs the R API before the region
// starts: the ranges and their errors, the per-path source's coefficients,
// the scratch of every thread (an arena and a path vector from R_alloc).
// A chunk whose scratch does not fit its thread's arena gives up at once
// and is walked again in another region, with every arena as large as the
// most any chunk asked for.
#ifndef KOLV_WALK_THREADS_H
#define KOLV_WALK_THREADS_H

#include "walk.h"

// Bytes of every thread's arena in the first region: small, so that
// only the chunks that need more scratch (long runs of the per-path
// source) pay for a second region.
constexpr size_t KOLV_ARENA_START = (size_t)1 << 18;

// `setup(c, ev)` readies the evaluator of chunk c (its outputs zeroed) and
// `finish(c, ev)` keeps its result; both are called on the thread that
// walks the chunk, and must not call the R API. `per_ms` is about the paths
// of a millisecond on one thread.
template <class Eval, class Setup, class Finish>
void walk_chunks(const WalkSpec& ws, int n, const double* begs,
                 const double* ends, const int* hs, const KolvThreads& threads,
                 double per_ms, Setup setup, Finish finish, int* nprot) {
  WalkRange* ranges = (WalkRange*)R_alloc(n > 0 ? n : 1, sizeof(WalkRange));
  double total = 0;
  bool any = false;
  int Hmax = 0;
  for (int c = 0; c < n; c++) {
    WalkSpec wc = ws;
    wc.beg = begs[c];
    wc.end = ends[c];
    wc.H = hs[c];
    ranges[c] = walk_range(wc);
    total += (double)ranges[c].count;
    any = any || ranges[c].count > 0;
    Hmax = std::max(Hmax, hs[c]);
  }
  const int nt = kolv_threads_for(threads, n, total, per_ms);
  if (nt == 1) {
    for (int c = 0; c < n; c++) {
      WalkSpec wc = ws;
      wc.beg = begs[c];
      wc.end = ends[c];
      wc.H = hs[c];
      Eval ev;
      setup(c, ev);
      walk_paths(wc, ev, nprot);
      finish(c, ev);
    }
    return;
  }
  PathHpr src;
  if (any) {
    WalkSpec wc = ws;
    wc.H = Hmax;
    walk_first_path(wc, &src, nprot);
  }
  int* digits = (int*)R_alloc((size_t)nt * ((size_t)Hmax + 1), sizeof(int));
  KolvArena* arenas = (KolvArena*)R_alloc(nt, sizeof(KolvArena));
  for (int t = 0; t < nt; t++) arenas[t] = KolvArena{nullptr, 0, 0, 0};
  unsigned char* done = (unsigned char*)R_alloc(n, 1);
  for (int c = 0; c < n; c++) done[c] = 0;
  size_t need = KOLV_ARENA_START;
  for (;;) {
    for (int t = 0; t < nt; t++) {
      if (arenas[t].size < need) {
        arenas[t].base = (char*)alloc_aligned(need / sizeof(double) + 1);
        arenas[t].size = need;
      }
      arenas[t].want = 0;
    }
    KolvStop stop;
    kolv_stop_init(&stop);
    std::atomic<int> failed(0), finished(0);
#pragma omp parallel num_threads(nt)
    {
#pragma omp for schedule(dynamic, 1) nowait
    for (int c = 0; c < n; c++) {
      if (done[c] || stop.interrupted.load(std::memory_order_relaxed) != 0 ||
          failed.load(std::memory_order_relaxed) != 0) {
        finished.fetch_add(1);
        continue;
      }
      const int t = kolv_thread_num();
      try {
        WalkSpec wc = ws;
        wc.beg = begs[c];
        wc.end = ends[c];
        wc.H = hs[c];
        wc.digits = digits + (size_t)t * ((size_t)Hmax + 1);
        Eval ev;
        setup(c, ev);
        Walker<Eval> w(wc, ev);
        w.src = src;
        w.arena = &arenas[t];
        w.stop = &stop;
        arenas[t].used = 0;
        const WalkRange& r = ranges[c];
        if (r.count > 0) {
          if (wc.H > KOLV_LONG_STEPS || r.count <= KOLV_FEW_PATHS)
            w.walk_long(r);
          else
            w.walk_enumerated(r);
        }
        if (stop.interrupted.load(std::memory_order_relaxed) == 0) {
          finish(c, ev);
          done[c] = 1;
        }
      } catch (const KolvArenaShort&) {
      } catch (...) {
        failed.store(1);
      }
      finished.fetch_add(1);
    }
    kolv_stop_wait(&stop, &finished, n);
    }
    kolv_stop_raise(&stop);
    if (failed.load() != 0)
      Rf_error("a thread of the enumeration failed (out of memory?)");
    size_t want = 0;
    for (int t = 0; t < nt; t++) want = std::max(want, arenas[t].want);
    bool all = true;
    for (int c = 0; c < n; c++) all = all && done[c];
    if (all) break;
    need = std::max(need, want + want / 4);
  }
}

#endif
