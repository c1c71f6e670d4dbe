// Helpers of the Bailing kernel tests: launches of emulated corpus entries
// with their arguments given by value, bit-level comparison of float arrays.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "corpus_launch.h"

namespace bailing_test {

// Launches the corpus kernel `name` (its emulated entry, never a native
// kernel) with the given arguments, whose types must be the kernel's own
// parameter types (int, float, unsigned long long, typed pointers).
template <class... Ts>
int run(const char* name, unsigned grid_x, unsigned grid_y, unsigned threads, Ts... values) {
  std::tuple<Ts...> held(values...);
  void* args[sizeof...(Ts) + 1] = {};
  std::apply(
      [&](auto&... v) {
        std::size_t i = 0;
        ((args[i++] = static_cast<void*>(&v)), ...);
      },
      held);
  return corpus_test::launch_emulated(name, grid_x, grid_y, threads, 0, args);
}

inline unsigned ceil_div(long long a, long long b) { return static_cast<unsigned>((a + b - 1) / b); }

// Every element of `got` has the bits of `want`.
inline void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(corpus_test::bits_of(got[i]), corpus_test::bits_of(want[i]))
        << what << " differs at " << i << ": " << got[i] << " vs " << want[i];
  }
}

// |got - want| <= tolerance * (1 + |want|) element by element.
inline void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << what << " at " << i;
  }
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The adjacent-pair rotation of pair j of a rope_dim-wide span, the angle
// formed in f32 as the kernels form it (its rounding would otherwise dwarf
// the rotation's own error at large positions).
inline void rotate_reference(double even, double odd, int pair, int rope_dim, int position, float theta,
                             double* even_out, double* odd_out) {
  const float angle =
      static_cast<float>(position) * std::pow(theta, -2.0f * static_cast<float>(pair) / static_cast<float>(rope_dim));
  *even_out = even * std::cos(double(angle)) - odd * std::sin(double(angle));
  *odd_out = odd * std::cos(double(angle)) + even * std::sin(double(angle));
}

}  // namespace bailing_test
