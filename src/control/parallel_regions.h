// The parallel regions of the OpenMP-compiled suffix sort (libsais), run on
// a ThreadTeam of ours instead of an OpenMP runtime.
//
// Why not the runtime: Debian's static libgomp.a cannot be linked into a
// shared object (its thread-local state is reached through the
// initial-exec model), a system libgomp.so.1 is missing from slim images,
// and the threads a diff uses must come from its ThreadBudget lease, not
// from a pool of the runtime's own. The compiled code calls six entry
// points of GCC's OpenMP ABI (GOMP_parallel, GOMP_barrier,
// omp_get_thread_num, omp_get_num_threads, omp_get_max_threads,
// omp_get_dynamic); parallel_regions.cpp defines them, private to the
// addon. They are compiled only where libsais is built for OpenMP
// (BINDELTA_PARALLEL_SORT: GCC with -fopenmp); elsewhere the sort runs on
// one thread.
//
// The state they keep is a trivial thread-local per thread: no object with
// a destructor, so that a sort left running while the process exits or an
// environment goes away touches nothing that is being torn down.
#pragma once

#include "control/thread_team.h"

namespace bindelta {

// True when the sort's parallel regions can use more than one thread.
#if defined(BINDELTA_PARALLEL_SORT)
inline constexpr bool kParallelRegions = true;
#else
inline constexpr bool kParallelRegions = false;
#endif

// While alive, the parallel regions this thread enters run on `team` (this
// thread its member 0): a region asking for n threads gets min(n,
// team.size()); a region inside a region runs on its caller alone. Without
// one, every region runs on its caller alone.
class ParallelRegionScope {
 public:
  explicit ParallelRegionScope(ThreadTeam& team) noexcept;
  ~ParallelRegionScope();
  ParallelRegionScope(const ParallelRegionScope&) = delete;
  ParallelRegionScope& operator=(const ParallelRegionScope&) = delete;

 private:
  ThreadTeam* previous_;
};

}  // namespace bindelta
