// The Bailing host path forks OpenMP teams of physical_core_thread_count()
// threads at every layer and token; on a machine whose cores other work
// holds, each fork waits for threads that are not running. The Bailing test
// programs run their teams with two threads (as the CI machine has) unless
// OMP_NUM_THREADS says otherwise; no result depends on the team size.
#pragma once

#include <omp.h>

#include <cstdlib>

namespace tembrisol::test {

inline const bool kBailingTestTeamSize = [] {
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    setenv("OMP_NUM_THREADS", "2", 1);
    omp_set_num_threads(2);
  }
  return true;
}();

}  // namespace tembrisol::test
