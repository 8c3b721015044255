// The scratch of a call of the path walk and its evaluators.
#ifndef KOLV_WALK_SCRATCH_H
#define KOLV_WALK_SCRATCH_H

#include <algorithm>
#include <cstddef>

#include "kolv.h"

// R_alloc scratch of n doubles, 16-byte aligned, for evaluators that read
// it two doubles at a time.
double* alloc_aligned(size_t n);

// Scratch pieces carved out of one block, each 16-byte aligned: every
// piece is planned first, then the block is taken at once. A block that
// fits in KOLV_LOCAL_SCRATCH bytes lives in the Scratch itself, on the
// stack (once R_CheckStack has found room for it), so a call of a few
// paths allocates nothing, and a call's scratch is memory that earlier
// calls have touched: memory fresh from R_alloc costs a page fault every
// 4 KB, which for a call of about 10^5 paths can be a tenth of its time or
// more. A larger block comes from R_alloc. After take, more() gives further
// pieces from what the Scratch has left, or else from R_alloc.
//
// On a thread of a parallel region the pieces come instead from the
// thread's arena, a block taken from R_alloc before the region started;
// nothing there calls the R API. A piece the arena cannot hold throws
// KolvArenaShort (caught by the thread's loop over its work items, which
// runs the item again after the region with an arena of the size asked).
struct KolvArena {
  char* base;
  size_t size;
  size_t used;
  size_t want;  // the most bytes an item has asked for
};
struct KolvArenaShort {};
inline char* kolv_arena_take(KolvArena* a, size_t n) {
  const size_t off = (a->used + 15) & ~(size_t)15;
  if (off + n > a->size) {
    a->want = std::max(a->want, off + n);
    throw KolvArenaShort{};
  }
  a->used = off + n;
  return a->base + off;
}

constexpr size_t KOLV_LOCAL_SCRATCH = 65536;
struct Scratch {
  size_t bytes = 0;
  size_t used = 0;
  char* base = nullptr;
  KolvArena* arena = nullptr;
  alignas(16) char local[KOLV_LOCAL_SCRATCH];
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  template <class T>
  size_t plan(size_t n) {
    const size_t off = (bytes + 15) & ~(size_t)15;
    bytes = off + n * sizeof(T);
    return off;
  }
  void take() {
    if (arena != nullptr) {
      base = bytes <= KOLV_LOCAL_SCRATCH ? local : kolv_arena_take(arena, bytes);
    } else if (bytes <= KOLV_LOCAL_SCRATCH) {
      // Called below the frame that holds local, R_CheckStack counts all
      // of it in the stack it finds in use.
      R_CheckStack();
      base = local;
    } else {
      base = (char*)alloc_aligned(bytes / sizeof(double) + 1);
    }
    used = bytes;
  }
  template <class T>
  T* at(size_t off) const {
    return (T*)(base + off);
  }
  template <class T>
  T* more(size_t n) {
    const size_t off = (used + 15) & ~(size_t)15;
    if (base == local && off + n * sizeof(T) <= KOLV_LOCAL_SCRATCH) {
      used = off + n * sizeof(T);
      return (T*)(local + off);
    }
    if (arena != nullptr) return (T*)kolv_arena_take(arena, n * sizeof(T));
    return (T*)alloc_aligned((n * sizeof(T) + sizeof(double) - 1) /
                             sizeof(double));
  }
};

#endif
