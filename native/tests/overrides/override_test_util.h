// Launches of an override and of its emulated twin (the corpus kernel of the
// same name), single-threaded runs, bit comparisons and rounding bounds for
// the native CPU kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/worker_pool.h"

namespace override_test {

namespace tv = tembrisol::v2;

constexpr double kUnit = 1.0 / 16777216.0;  // 2^-24, a float's unit roundoff

// The launcher's road for the name; it must resolve to the native kernel.
inline int launch_native(const char* name, unsigned gx, unsigned gy, unsigned block, unsigned shared,
                         std::vector<void*> args) {
  EXPECT_NE(tv::resolve_cpu_kernel(name).native, nullptr) << name << " has no native kernel";
  return tv::launch_cpu_kernel(name, gx, gy, block, shared, nullptr, args.data());
}

// The same launch with the pool held to the calling thread: a launch made
// from inside a pool job runs its chunks serially.
inline int launch_native_one_thread(const char* name, unsigned gx, unsigned gy, unsigned block, unsigned shared,
                                    std::vector<void*> args) {
  int status = -100;
  auto body = [&](std::int64_t) { status = launch_native(name, gx, gy, block, shared, args); };
  tv::pool_parallel_for(
      1, [](void* user, std::int64_t i) { (*static_cast<decltype(body)*>(user))(i); }, &body, nullptr);
  return status;
}

// The emulated corpus entry of the name, block by block.
inline int launch_twin(const char* name, unsigned gx, unsigned gy, unsigned block, unsigned shared,
                       std::vector<void*> args) {
  tv::KernelEntryFn entry = nullptr;
  std::uint64_t fibers = 1;
  if (!tv::find_emulated_kernel(name, &entry, &fibers)) {
    ADD_FAILURE() << "no emulated kernel " << name;
    return -2;
  }
  return tv::launch_emulated_entry(entry, fibers != 0, gx, gy, block, shared, args.data());
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

inline std::vector<float> normal_values(std::size_t n, unsigned seed, float sd = 1.0f, float mean = 0.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(mean, sd);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// |a - b| within bound, with a readable message.
#define EXPECT_WITHIN(a, b, bound, what)                                                              \
  EXPECT_LE(std::fabs(static_cast<double>(a) - static_cast<double>(b)), static_cast<double>(bound)) \
      << (what) << ": " << (a) << " vs " << (b)

}  // namespace override_test
