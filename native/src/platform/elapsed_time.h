// Nanoseconds on the steady clock, for the runtime's counters and profiles.
#pragma once

#include <chrono>
#include <cstdint>

namespace tembrisol::v2 {

// Nanoseconds from `since` to now.
inline uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

// Now as nanoseconds since the clock's epoch: a stamp whose differences are
// durations.
inline uint64_t steady_now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace tembrisol::v2
