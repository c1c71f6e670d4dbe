// Launches of corpus kernels by name on the CPU backend for the kernel tests:
// the emulated corpus entry itself, never a native CPU kernel registered
// under the same name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "backend/cpu/cpu_launch.h"

namespace corpus_test {

inline int launch_emulated(const char* name, unsigned gx, unsigned gy, unsigned threads, unsigned shared,
                           void** args) {
  tembrisol::v2::KernelEntryFn entry = nullptr;
  std::uint64_t fibers = 1;
  if (!tembrisol::v2::find_emulated_kernel(name, &entry, &fibers)) {
    ADD_FAILURE() << "no emulated kernel " << name;
    return -2;
  }
  return tembrisol::v2::launch_emulated_entry(entry, fibers != 0, gx, gy, threads, shared, args);
}

inline std::vector<float> normal_values(std::size_t n, unsigned seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

inline float float_of(std::uint32_t b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

}  // namespace corpus_test
