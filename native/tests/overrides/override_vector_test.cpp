// The elementwise loops every SIMD level shares: each lane rounds as the
// scalar form does, so the bits are the scalar form's at any length (the
// program runs again under each level cap, see extra.cmake).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "quant/small_floats.h"

namespace tv = tembrisol::v2;

namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(VectorForms, HalvesWidenExactlyAndAccumulateAsTheScalarForm) {
  // Every half, at a length that leaves a tail on each level.
  std::vector<uint16_t> all(65536 + 7);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<float> wide(all.size(), -1.0f);
  tv::widen_halves(wide.data(), all.data(), static_cast<int>(all.size()));
  for (size_t i = 0; i < all.size(); ++i) {
    const float want = tv::qwen_half_value(all[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(wide[i])) << i;
    } else {
      EXPECT_EQ(bits(wide[i]), bits(want)) << "half " << all[i];
    }
  }
  for (int n : {0, 1, 15, 16, 37}) {
    std::vector<float> v(n), out(n + 1, 0.25f), out_f16(n + 1, -0.5f);
    std::vector<uint16_t> h(n);
    for (int d = 0; d < n; ++d) {
      v[d] = std::sin(0.7f * d + 0.1f) * 3.0f;
      h[d] = tv::f32_to_half_bits(v[d]);
    }
    tv::accumulate_scaled(out.data(), v.data(), 0.37f, n);
    tv::accumulate_scaled_f16(out_f16.data(), h.data(), 0.37f, n);
    for (int d = 0; d < n; ++d) {
      EXPECT_EQ(bits(out[d]), bits(v[d] * 0.37f + 0.25f)) << "n " << n << " d " << d;
      EXPECT_EQ(bits(out_f16[d]), bits(tv::qwen_half_value(h[d]) * 0.37f + -0.5f)) << "n " << n << " d " << d;
    }
    EXPECT_EQ(out[n], 0.25f);  // nothing past the end
    EXPECT_EQ(out_f16[n], -0.5f);
  }
}

}  // namespace
