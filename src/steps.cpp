// The portable kernel of one step of the per-path source across a run's
// paths (steps.h), compiled once for every unit that walks paths.
#include "steps.h"

void kolv_step_run_portable(const StepRun& r) {
  if (!kolv_step_shapes(r.nc, [&](auto NC) {
        kolv_step_run_pairs<decltype(NC)::value>(r);
      }))
    kolv_step_run_pairs<0>(r);
}
