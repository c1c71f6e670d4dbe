// Seeded Gaussian data for the quantizer tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace tembrisol::v2 {

inline std::vector<float> gaussian(std::size_t n, uint32_t seed, float sigma = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace tembrisol::v2
