#include "diffusion/diffusion_noise.h"

#include <cmath>
#include <numbers>

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// A uniform draw strictly between 0 and 1 (the top 53 bits, centred in
// their step), so the logarithm below never sees 0.
double next_uniform(uint64_t& state) {
  state += kGolden;
  uint64_t x = state;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return (static_cast<double>(x >> 11) + 0.5) * 0x1.0p-53;
}

}  // namespace

void fill_gaussian_noise(uint64_t seed, float* values, uint64_t n) {
  uint64_t state = seed ^ kGolden;
  for (uint64_t i = 0; i < n; i += 2) {
    const double u1 = next_uniform(state);
    const double u2 = next_uniform(state);
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    values[i] = static_cast<float>(radius * std::cos(angle));
    if (i + 1 < n) values[i + 1] = static_cast<float>(radius * std::sin(angle));
  }
}

}  // namespace tembrisol::v2
