// The entry of probRD's low table for k low steps: what the first k steps
// of one low index leave to every path that shares them.
//
// 2k + 2 doubles, an even count, so entries stay 16-byte aligned:
//  - sum(m), m < k: the prefix probability of steps 0..m, what the path
//    adds to sum[m] of the call;
//  - fail(k, m), m < k: what it adds to fail[m] (the same, or +0.0 for the
//    steps before its failing one);
//  - v(k): the running, possibly capped, equity (failure.h); -Inf once the
//    path has failed, as v is then no longer read;
//  - failed(k): the failing step, H while the path has not failed.
// The first 2k doubles are the entry's low sums in the order sum[0..k-1],
// fail[0..k-1].
#ifndef KOLV_PROBRD_ENTRY_H
#define KOLV_PROBRD_ENTRY_H

constexpr int drawdown_entry_size(int k) { return 2 * k + 2; }
constexpr int drawdown_entry_sum(int m) { return m; }
constexpr int drawdown_entry_fail(int k, int m) { return k + m; }
constexpr int drawdown_entry_v(int k) { return 2 * k; }
constexpr int drawdown_entry_failed(int k) { return 2 * k + 1; }

#endif
