// The odometer of an enumeration: the digits of the current path number
// (step 0 the lowest) moved on path by path, and the products over the
// high steps that consecutive paths share, from which the path
// probabilities of a run are formed (P = 1.0 * prob[d[H-1]] * ... *
// prob[d[0]], multiplied from step H-1 down).
#ifndef KOLV_WALK_ODOMETER_H
#define KOLV_WALK_ODOMETER_H

#include <algorithm>

#include "lanes.h"
#include "sample_decoding.h"

// out[q] = t1 * pr[q] for q < len: the probabilities of paths whose
// lowest digit runs through the rows of pr under the shared product t1.
inline void walk_fill_prob(double t1, const double* pr, int len, double* out) {
  const kolv_v2d t2 = {t1, t1};
  int q = 0;
  for (; q + 2 <= len; q += 2) {
    kolv_v2d x;
    __builtin_memcpy(&x, pr + q, sizeof x);
    x = t2 * x;
    __builtin_memcpy(out + q, &x, sizeof x);
  }
  if (q < len) out[q] = t1 * pr[q];
}

// PATH_PROB: whether the evaluator reads the path probabilities (without,
// advance moves the digits alone).
template <bool PATH_PROB>
struct WalkOdometer {
  int B = 0, H = 0;
  int k = 0;             // low steps of the table
  long long Bk = 1;      // B^k
  const double* prob = nullptr;
  int* d = nullptr;      // digits of the current path (the path vector)
  double* top = nullptr; // top[m] = 1.0 * prob[d[H-1]] * ... * prob[d[m]]
  double* P = nullptr;   // path probabilities of the paths passed
  double* turn = nullptr;  // a run's turns (WalkRun::turn)

  // Starts at path number c: its digits, and top from them.
  void start(long long c) {
    decode_integer(c, B, H, d);
    top[H] = 1.0;
    refresh_top(H - 1);
  }

  // Recomputes top[m] for m from `from` down to 1.
  void refresh_top(int from) {
    for (int m = from; m >= 1; m--) top[m] = top[m + 1] * prob[d[m]];
  }
  // Adds one to digit m, with carries into the digits above, and
  // recomputes top for the digits that changed and those below them.
  void carry_into(int m) {
    while (m < H && ++d[m] == B) d[m++] = 0;
    refresh_top(m < H ? m : H - 1);
  }

  // Moves the digits on by `count` paths, like an odometer, and fills P
  // with the probabilities of the paths passed: the lowest digit runs
  // through its rows under one shared product of the higher steps.
  void advance(int count) {
    if (H == 0) {
      for (int i = 0; i < count; i++) P[i] = 1.0;
      return;
    }
    if (!PATH_PROB) {
      // Only the digits: add count with carries (in unsigned ints: a digit
      // and the carry are both ints), dividing only where a digit turns
      // more than once.
      unsigned carry = (unsigned)count;
      const unsigned b = (unsigned)B;
      for (int m = 0; m < H && carry > 0; m++) {
        const unsigned t = (unsigned)d[m] + carry;
        if (t < b) {
          d[m] = (int)t;
          carry = 0;
        } else if (t < 2 * b) {
          d[m] = (int)(t - b);
          carry = 1;
        } else {
          d[m] = (int)(t % b);
          carry = t / b;
        }
      }
      return;
    }
    // A run of Bk paths starts at entry 0: the low digits are all 0.
    if (count == Bk && k >= 2) {
      whole_table_prob();
      return;
    }
    by_turns(count, [&](double t1, int d0, int len, int i) {
      fill_prob(t1, d0, len, P + i);
    });
  }

  // A run over the whole table: P from top[k] one level at a time, level
  // m - 1 from level m as top[m - 1] = top[m] * prob[d[m - 1]] (the same
  // products as the odometer's, level 0 being P), in place from the back;
  // then the carry into step k.
  void whole_table_prob() {
    P[0] = top[k];
    long long width = 1;
    for (int m = k - 1; m >= 0; m--) {
      for (long long i = width - 1; i >= 0; i--) {
        const double v = P[i];
        double* o = P + i * B;
        for (int r = B - 1; r >= 0; r--) o[r] = v * prob[r];
      }
      width *= B;
    }
    carry_into(k);
  }

  // Moves the digits on by `count` paths, as advance does, and puts the
  // shared product of every turn of the lowest digit that they touch in
  // turn[], from that of the first path (H >= 1).
  void advance_turns(int count) {
    int t = 0;
    by_turns(count, [&](double t1, int, int, int) { turn[t++] = t1; });
  }

  // Moves the digits on by `count` paths, like an odometer (H >= 1), and
  // calls each(t1, d0, len, i) for every stretch of them in one turn of
  // the lowest digit: paths i..i+len-1, whose lowest digits run from d0,
  // under the shared product t1 of the higher steps.
  template <class Each>
  inline __attribute__((always_inline)) void by_turns(int count, Each each) {
    int i = 0;
    while (i < count) {
      const int d0 = d[0];
      if (d0 == 0 && H >= 2 && count - i >= B) {
        // Whole turns of the lowest digit, with the product over steps 1
        // and up kept in a register: top[1] = top[2] * prob[d[1]].
        const double t2 = top[2];
        double t1 = top[1];
        int d1 = d[1];
        while (count - i >= B) {
          each(t1, 0, B, i);
          i += B;
          if (++d1 == B) break;
          t1 = t2 * prob[d1];
        }
        if (d1 < B) {
          d[1] = d1;
          top[1] = t1;
          continue;
        }
        d[1] = 0;
        carry_into(2);
        continue;
      }
      const int len = std::min(B - d0, count - i);
      each(top[1], d0, len, i);
      i += len;
      if (d0 + len < B) {
        d[0] = d0 + len;
        break;
      }
      d[0] = 0;
      carry_into(1);
    }
  }

  // out[q] = t1 * prob[d0 + q] for q < len: the probabilities of paths
  // whose lowest digit runs from d0 under the shared product t1.
  void fill_prob(double t1, int d0, int len, double* out) const {
    walk_fill_prob(t1, prob + d0, len, out);
  }
};

#endif
