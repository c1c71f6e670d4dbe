// The native whole-prompt products of Q8_0 and the K-quants with Q8
// activations (the MMQ kernels' names) against their emulated twins and a
// double reference over the decoded weights: row panels cut short, token
// counts past one token tile and not a multiple of it, every output written
// and nothing past the last, the same bits on one thread as on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/weight_kernels_util.h"
#include "override_test_util.h"
#include "quant/weight_type_kernels.h"
#include "runtime/forward/rows_projection.h"

namespace override_test {
namespace {

using weight_test::Bytes;
using weight_test::GgmlType;
using weight_test::Q8Rows;

enum class Runner { Native, NativeOneThread, Twin };

std::vector<float> run(Runner how, GgmlType type, const Bytes& m, const Q8Rows& x, int outputs) {
  const tv::WeightTypeKernels* row = tv::weight_type_kernels(type);
  const tv::MmqLaunchPlan plan = tv::plan_mmq_launch(x.rows, row->mmq_min_shape != 0, row->mmq_single_scale != 0, false);
  std::vector<float> out(static_cast<std::size_t>(x.rows) * outputs + 4, -9.0f);
  const unsigned char* p = m.get();
  const signed char* codes = x.row_codes(0);
  const std::uint16_t* scales = x.row_scales(0);
  float* o = out.data();
  int n = x.n, size = outputs, total = x.rows, stride = x.scale_stride;
  const std::vector<void*> args = {&p, &codes, &scales, &o, &n, &size, &total, &stride};
  const unsigned gx = static_cast<unsigned>((outputs + plan.row_tile - 1) / plan.row_tile);
  const unsigned gy = static_cast<unsigned>((x.rows + plan.token_tile - 1) / plan.token_tile);
  const unsigned block = static_cast<unsigned>(plan.block), shared = static_cast<unsigned>(plan.main_shared);
  int status = -1;
  switch (how) {
    case Runner::Twin: status = launch_twin(row->q8_mmq, gx, gy, block, shared, args); break;
    case Runner::NativeOneThread: status = launch_native_one_thread(row->q8_mmq, gx, gy, block, shared, args); break;
    default: status = launch_native(row->q8_mmq, gx, gy, block, shared, args); break;
  }
  EXPECT_EQ(status, 0) << row->q8_mmq;
  return out;
}

TEST(PromptMmqOverrides, MatchTwinsAndTheDecodedWeights) {
  struct Shape {
    int n, outputs, tokens;
  };
  // 45 and 33 outputs end in a partial panel of 16 rows; 70 tokens fill
  // eight token tiles and leave six.
  const Shape shapes[] = {{256, 45, 9}, {768, 33, 70}};
  for (GgmlType type : {GgmlType::Q8_0, GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q4_K, GgmlType::Q5_K,
                        GgmlType::Q6_K}) {
    for (const Shape& s : shapes) {
      const std::string what = std::string(tv::weight_type_kernels(type)->q8_mmq) + " n=" + std::to_string(s.n) +
                                " outputs=" + std::to_string(s.outputs) + " tokens=" + std::to_string(s.tokens);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.outputs;
      const Bytes m = weight_test::random_matrix(type, elements, static_cast<unsigned>(11 + s.n + s.tokens));
      const std::vector<float> w = weight_test::host_decode(type, m, elements);
      const Q8Rows x(normal_values(static_cast<std::size_t>(s.n) * s.tokens, 3 + s.n, 1.5f), s.n, s.tokens);
      const std::vector<float> native = run(Runner::Native, type, m, x, s.outputs);
      const std::vector<float> twin = run(Runner::Twin, type, m, x, s.outputs);
      EXPECT_TRUE(same_bits(native, run(Runner::NativeOneThread, type, m, x, s.outputs))) << what;
      std::vector<double> xd(static_cast<std::size_t>(s.n));
      for (int t = 0; t < s.tokens; ++t) {
        for (int i = 0; i < s.n; ++i) xd[static_cast<std::size_t>(i)] = x.value(t, i);
        for (int r = 0; r < s.outputs; ++r) {
          const weight_test::RefDot ref = weight_test::reference_dot(w, r, s.n, xd.data());
          // Integer group dots are exact; each group rounds a scale product,
          // its add and (K-quants) the minimum or offset term, whose
          // partial sums may reach a few times the terms' magnitude.
          const double bound = (s.n / 4.0 + 16.0) * kUnit * ref.magnitude * 4.0;
          const float got = native[static_cast<std::size_t>(t) * s.outputs + r];
          EXPECT_WITHIN(got, ref.value, bound, what + " token " + std::to_string(t) + " row " + std::to_string(r));
          EXPECT_WITHIN(got, twin[static_cast<std::size_t>(t) * s.outputs + r], 2 * bound,
                        what + " twin, token " + std::to_string(t) + " row " + std::to_string(r));
        }
      }
      for (int k = 0; k < 4; ++k) EXPECT_EQ(native[static_cast<std::size_t>(s.tokens) * s.outputs + k], -9.0f) << what;
    }
  }
}

// Every weight code at its largest magnitude against activation codes all
// at 127 (then all at -127): the integer group dots at their extremes, where
// a 16-bit pair sum that overflowed or saturated in any level's byte dot
// would show as a gross error.
TEST(PromptMmqOverrides, ExtremeCodesStayExact) {
  constexpr int kN = 256, kOutputs = 17, kTokens = 5;
  for (GgmlType type : {GgmlType::Q8_0, GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q4_K, GgmlType::Q5_K,
                        GgmlType::Q6_K}) {
    const std::string what = tv::weight_type_kernels(type)->q8_mmq;
    const std::int64_t elements = static_cast<std::int64_t>(kN) * kOutputs;
    const Bytes m = weight_test::random_matrix(type, elements, 5);
    const weight_test::TypeLayout layout = weight_test::layout_of(type);
    // Q8_0's largest magnitude is -128; the K-quants' codes, scales and
    // minima are all ones (their f16 fields stay as drawn).
    const std::uint8_t fill = type == GgmlType::Q8_0 ? 0x80 : 0xFF;
    for (std::int64_t b = 0; b < elements / layout.values; ++b) {
      std::uint8_t* block = m.get() + b * layout.bytes;
      for (int i = 0; i < layout.bytes; ++i) {
        const bool half = std::any_of(layout.half_fields.begin(), layout.half_fields.end(),
                                      [&](int f) { return i == f || i == f + 1; });
        if (!half) block[i] = fill;
      }
    }
    const std::vector<float> w = weight_test::host_decode(type, m, elements);
    for (float sign : {1.0f, -1.0f}) {
      const Q8Rows x(std::vector<float>(static_cast<std::size_t>(kN) * kTokens, sign), kN, kTokens);
      ASSERT_EQ(x.row_codes(0)[0], static_cast<signed char>(127 * sign)) << what;
      const std::vector<float> native = run(Runner::Native, type, m, x, kOutputs);
      std::vector<double> xd(static_cast<std::size_t>(kN));
      for (int t = 0; t < kTokens; ++t) {
        for (int i = 0; i < kN; ++i) xd[static_cast<std::size_t>(i)] = x.value(t, i);
        for (int r = 0; r < kOutputs; ++r) {
          const weight_test::RefDot ref = weight_test::reference_dot(w, r, kN, xd.data());
          const double bound = (kN / 4.0 + 16.0) * kUnit * ref.magnitude * 4.0;
          EXPECT_WITHIN(native[static_cast<std::size_t>(t) * kOutputs + r], ref.value, bound,
                        what + " sign " + std::to_string(sign) + " token " + std::to_string(t) + " row " +
                            std::to_string(r));
        }
      }
    }
  }
}

}  // namespace
}  // namespace override_test
