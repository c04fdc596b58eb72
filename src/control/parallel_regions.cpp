#include "control/parallel_regions.h"

#include <algorithm>

namespace bindelta {
namespace {

// Where the calling thread stands: the team its regions run on, and inside
// a region its member number and the region's size. Trivial, so that no
// destructor runs at thread or process exit.
struct RegionSeat {
  ThreadTeam* team = nullptr;
  unsigned member = 0;
  unsigned members = 1;
  bool in_region = false;
};
static_assert(std::is_trivially_destructible_v<RegionSeat>);

constinit thread_local RegionSeat seat;

// Runs `body` with the seat set for its duration.
template <class Body>
void seated(const RegionSeat& inside, Body&& body) noexcept {
  const RegionSeat outside = seat;
  seat = inside;
  body();
  seat = outside;
}

}  // namespace

ParallelRegionScope::ParallelRegionScope(ThreadTeam& team) noexcept : previous_(seat.team) { seat.team = &team; }

ParallelRegionScope::~ParallelRegionScope() { seat.team = previous_; }

}  // namespace bindelta

#if defined(BINDELTA_PARALLEL_SORT)

using bindelta::RegionSeat;
using bindelta::seat;
using bindelta::seated;

#define BINDELTA_OMP_ENTRY extern "C" __attribute__((visibility("hidden")))

// `#pragma omp parallel`: fn(data) on every member of the region, the
// caller as member 0, with an implied barrier at its end. `flags` (the
// proc_bind clause) has no meaning here.
BINDELTA_OMP_ENTRY void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned /*flags*/) {
  bindelta::ThreadTeam* team = seat.team;
  if (team == nullptr || seat.in_region) {
    seated(RegionSeat{team, 0, 1, true}, [&] { fn(data); });
    return;
  }
  const unsigned members = num_threads == 0 ? team->size() : std::min(num_threads, team->size());
  team->run(members, [&](unsigned member) { seated(RegionSeat{team, member, members, true}, [&] { fn(data); }); });
}

BINDELTA_OMP_ENTRY void GOMP_barrier() {
  if (seat.members > 1) seat.team->sync();
}

BINDELTA_OMP_ENTRY int omp_get_thread_num() { return static_cast<int>(seat.member); }

BINDELTA_OMP_ENTRY int omp_get_num_threads() { return static_cast<int>(seat.members); }

// Regions inside a region run on one thread.
BINDELTA_OMP_ENTRY int omp_get_max_threads() {
  if (seat.in_region || seat.team == nullptr) return 1;
  return static_cast<int>(seat.team->size());
}

// A region always gets the threads it asks for, up to the team's size.
BINDELTA_OMP_ENTRY int omp_get_dynamic() { return 0; }

#endif
