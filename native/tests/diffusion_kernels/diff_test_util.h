// Shared pieces of the diffusion kernel tests: launches of the emulated
// corpus entries by name with their arguments given as values, sentinel
// tails, and the elementwise launch shape.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/corpus_launch.h"
#include "kernels/diffusion/diff_layout.h"

namespace diff_test {

constexpr float kSentinel = -1234.5f;
constexpr std::uint16_t kWordSentinel = 0xBEEF;

// Launches kernel `name` with the given argument values (their types must be
// the kernel's parameter types: int, long long, float or pointers).
template <typename... T>
int launch(const char* name, unsigned gx, unsigned gy, unsigned threads, T... values) {
  std::tuple<T...> held(values...);
  void* args[sizeof...(T) > 0 ? sizeof...(T) : 1] = {};
  std::apply(
      [&](auto&... v) {
        std::size_t i = 0;
        ((args[i++] = &v), ...);
      },
      held);
  return corpus_test::launch_emulated(name, gx, gy, threads, 0, args);
}

// The launcher's shape of an elementwise kernel: min(4096, ceil(n / 256))
// blocks of 256.
inline unsigned elementwise_blocks(long long n) {
  const long long blocks = (n + 255) / 256;
  return static_cast<unsigned>(blocks < 4096 ? (blocks < 1 ? 1 : blocks) : 4096);
}

inline std::vector<float> with_tail(std::vector<float> v, std::size_t tail = 64) {
  v.resize(v.size() + tail, kSentinel);
  return v;
}

inline void expect_tail(const std::vector<float>& v, std::size_t from, const std::string& what) {
  for (std::size_t i = from; i < v.size(); ++i) ASSERT_EQ(v[i], kSentinel) << what << ": tail written at " << i;
}

inline float bf16_value(std::uint16_t word) { return corpus_test::float_of(static_cast<std::uint32_t>(word) << 16); }

// A value rounded through bf16, as the kernels round it.
inline float bf16_round(float v) { return bf16_value(tembrisol::v2::diff_bf16_of(v)); }

// Channels-last word index of channel c of pixel p, with the fragment slot
// order written out as its table (not the kernels' formula).
inline std::size_t hwc_index(std::size_t pixel, int channels, int c) {
  static const int kSlotOfChannel[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
  return pixel * channels + (c & ~15) + kSlotOfChannel[c & 15];
}

}  // namespace diff_test
