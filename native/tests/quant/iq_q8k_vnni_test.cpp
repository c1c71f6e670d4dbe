// The IQ1_S and IQ3_S Q8_K dots against the element readers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/iq_q8k_vnni.h"
#include "quant/q8_activations.h"
#include "quant/row_kernels.h"
#include "quant/row_simd.h"
#include "quant/row_test_data.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_weight_rows;
using tv2::GgmlType;

namespace {

// The scale d is k/65536 for k from 1 to 1000, and the codes lie in -127..127. Each bsums entry
// holds the sum of its 16 codes, so the activations stay consistent for kernels that use the sums.
std::vector<tv2::BlockQ8K> random_activations(int blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<tv2::BlockQ8K> a(blocks);
  for (auto& blk : a) {
    blk.d = std::ldexp(static_cast<float>(rng() % 1000 + 1), -16);
    for (int k = 0; k < 16; ++k) {
      int s = 0;
      for (int j = 0; j < 16; ++j) {
        blk.qs[16 * k + j] = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
        s += blk.qs[16 * k + j];
      }
      blk.bsums[k] = static_cast<int16_t>(s);
    }
  }
  return a;
}

}  // namespace

TEST(IqQ8kVnni, DotsEqualTheDequantizedRowTimesTheCodes) {
  if (!(tembrisol_cpu_features() & tv2::kCpuAvx512Vnni))
    GTEST_SKIP() << "AVX-512 VNNI kernels are not allowed on this CPU or under this cap";
  // 768 elements make three 256-element Q8_K blocks, and the seed differs for each type.
  const int n = 768;
  const auto a = random_activations(n / 256, 5);
  struct Case {
    GgmlType t;
    float (*dot)(const void*, const tv2::BlockQ8K*, int, uint64_t);
  };
  for (const Case& c : {Case{GgmlType::IQ1_S, tv2::iq1s_row_dot_q8k_vnni}, Case{GgmlType::IQ3_S, tv2::iq3s_row_dot_q8k_vnni}}) {
    const auto w = random_weight_rows(c.t, 3, n, 60 + static_cast<int>(c.t));
    for (uint64_t r = 0; r < 3; ++r) {
      std::vector<float> row(n);
      tv2::decode_row_scalar(w.data(), c.t, n, r, row.data());
      double exact = 0.0, mag = 0.0;
      for (int i = 0; i < n; ++i) {
        // The reference is computed in double: the decoded weight times the block scale times the
        // code.
        const double p = static_cast<double>(row[i]) * a[i / 256].d * a[i / 256].qs[i % 256];
        exact += p;
        mag += std::fabs(p);
      }
      // The tolerance scales with the sum of magnitudes, so cancellation in the exact sum does not
      // make it tighter.
      EXPECT_NEAR(c.dot(w.data(), a.data(), n, r), exact, 1e-5 * mag) << tv2::ggml_type_name(c.t) << " row " << r;
    }
    // 255 is less than one block, so no block is processed and the dot is exactly 0.
    EXPECT_EQ(c.dot(w.data(), a.data(), 255, 0), 0.0f);
  }
  // Every IQ3_S sign bit set negates the dot of the unsigned block.
  auto w = random_weight_rows(GgmlType::IQ3_S, 1, 256, 8);
  auto& blk = *reinterpret_cast<tv2::BlockIQ3_S*>(w.data());
  for (auto& s : blk.signs) s = 0;
  const float plain = tv2::iq3s_row_dot_q8k_vnni(w.data(), a.data(), 256, 0);
  for (auto& s : blk.signs) s = 0xFF;
  // Exact equality is expected, because flipping every sign negates each term.
  EXPECT_EQ(tv2::iq3s_row_dot_q8k_vnni(w.data(), a.data(), 256, 0), -plain);
}
