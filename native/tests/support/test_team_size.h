// Host paths fork OpenMP teams of capped_thread_count() threads at every
// layer and token. Under ctest -j, or on a machine whose cores other work
// holds, every test process forks teams of all cores, and with libgomp's
// spinning waits each fork then waits for threads that are not running: the
// tiny models of the tests took tens of seconds instead of a fraction of one.
// A test program that includes this header runs its teams with two threads
// (as the CI machine has) unless OMP_NUM_THREADS says otherwise; tests that
// promise results independent of the team size check that in processes of
// their own.
#pragma once

#include <omp.h>

#include <cstdlib>

namespace tembrisol::test {

inline const bool kTestTeamSize = [] {
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    setenv("OMP_NUM_THREADS", "2", 1);
    omp_set_num_threads(2);
  }
  return true;
}();

}  // namespace tembrisol::test
