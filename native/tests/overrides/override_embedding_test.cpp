// The Q8_0 token embedding against its emulated twin, bit for bit: rows that
// start inside a block (a width that is not a multiple of 32), the first and
// the last row, every code including -128, negative and tiny scales.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "override_test_util.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

TEST(EmbeddingOverride, Q8RowsEqualTheTwinBitForBit) {
  for (int hidden : {64, 80, 1000}) {
    const int tokens = 7;
    const std::int64_t values = static_cast<std::int64_t>(tokens) * hidden;
    const std::int64_t blocks = (values + 31) / 32;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(blocks) * 34);
    std::mt19937 rng(static_cast<unsigned>(hidden));
    for (std::int64_t b = 0; b < blocks; ++b) {
      std::uint8_t* block = table.data() + b * 34;
      const float scale = (b % 3 == 0 ? -1.0f : 1.0f) * std::ldexp(1.0f + static_cast<float>(b % 7) / 8.0f, -static_cast<int>(b % 20));
      const std::uint16_t bits = tv::f32_to_half_bits(scale);
      std::memcpy(block, &bits, 2);
      for (int k = 0; k < 32; ++k) block[2 + k] = static_cast<std::uint8_t>(rng());
    }
    table[2] = 0x80;  // -128
    for (int token : {0, 3, tokens - 1}) {
      std::vector<float> out[2];
      for (int side = 0; side < 2; ++side) {
        out[side].assign(static_cast<std::size_t>(hidden) + 1, -5.0f);
        const std::uint8_t* packed = table.data();
        float* o = out[side].data();
        int t = token, h = hidden;
        std::vector<void*> args = {&packed, &o, &t, &h};
        EXPECT_EQ(side == 0 ? launch_native("qwen_q8_embedding", 2, 1, 128, 0, args)
                            : launch_twin("qwen_q8_embedding", 2, 1, 128, 0, args),
                  0);
      }
      EXPECT_TRUE(same_bits(out[0], out[1])) << hidden << " wide, token " << token;
      EXPECT_EQ(out[0][static_cast<std::size_t>(hidden)], -5.0f);  // past the row: untouched
    }
  }
}

}  // namespace
}  // namespace override_test
