// The native float GEMM pair (f32 and bf16 weights), the vision attention,
// layer norm and GELU against their emulated twins (and double references
// where the bits may differ). The GEMM's fast form
// fuses its multiply-adds, so it meets its twin within the rounding of a
// chain of K products; its exact form (asked for by the launching thread)
// gives the twin's bits. Both repeat bit for bit on one thread and on the
// pool. Shapes put tiles at every edge: rows not a multiple of the 6-row
// tile, columns not a multiple of 64 or 16, depths across the 128-value
// blocks and below one vector. The layer norm gives its twin's bits, the
// GELU too below AVX-512 or when asked for exact arithmetic (else a vector
// tanh within a few units of 2^-24).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/override_common.h"
#include "override_test_util.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

constexpr float kSentinel = -1234.5f;

struct GemmCase {
  int m, k, n;
  bool bf16, bias;
};

struct GemmData {
  std::vector<float> input, weights, bias;
  std::vector<std::uint16_t> words;  // the weights as bf16 (weights hold their values)
};

GemmData gemm_data(const GemmCase& c) {
  GemmData d;
  d.input = normal_values(static_cast<std::size_t>(c.m) * c.k, c.m + 3 * c.k);
  d.weights = normal_values(static_cast<std::size_t>(c.n) * c.k, c.n + 5, 1.0f / std::sqrt(float(std::max(1, c.k))));
  d.bias = normal_values(c.n, 9, 0.5f);
  if (c.bf16) {
    d.words.resize(d.weights.size());
    for (std::size_t i = 0; i < d.weights.size(); ++i) {
      d.words[i] = tv::f32_to_bf16_bits(d.weights[i]);
      const std::uint32_t bits = static_cast<std::uint32_t>(d.words[i]) << 16;
      std::memcpy(&d.weights[i], &bits, 4);
    }
  }
  return d;
}

enum class Road { kTwin, kNative, kNativeOneThread, kNativeExact };

std::vector<float> run_gemm(Road road, const GemmCase& c, const GemmData& d) {
  // One spare row past the output catches writes beyond it.
  std::vector<float> output(static_cast<std::size_t>(c.m + 1) * c.n, kSentinel);
  const void* matrix = c.bf16 ? static_cast<const void*>(d.words.data()) : static_cast<const void*>(d.weights.data());
  const float* bias = c.bias ? d.bias.data() : nullptr;
  const float* input = d.input.data();
  float* out = output.data();
  int k = c.k, n = c.n, m = c.m;
  std::vector<void*> args = {&matrix, &bias, &input, &out, &k, &n, &m};
  const char* name = c.bf16 ? "vision_bf16_gemm_rows" : "vision_f32_gemm_rows";
  const unsigned gx = static_cast<unsigned>(std::max(1, (c.n + 63) / 64));
  const unsigned gy = static_cast<unsigned>(std::max(1, (c.m + 63) / 64));
  int status = 0;
  switch (road) {
    case Road::kTwin: status = launch_twin(name, gx, gy, 256, 0, args); break;
    case Road::kNative: status = launch_native(name, gx, gy, 256, 0, args); break;
    case Road::kNativeOneThread: status = launch_native_one_thread(name, gx, gy, 256, 0, args); break;
    case Road::kNativeExact: {
      const tv::CpuExactArithmeticScope exact(true);
      status = launch_native(name, gx, gy, 256, 0, args);
      break;
    }
  }
  EXPECT_EQ(status, 0);
  return output;
}

TEST(OverrideVision, GemmMatchesItsTwinAndADoubleReferenceAndItsExactFormGivesTheTwinsBits) {
  const GemmCase cases[] = {
      {13, 300, 70, false, true},   // partial tiles, a 44-value last depth block, a 6-column last item
      {7, 1152, 130, true, true},   // bf16 weights across nine depth blocks
      {64, 64, 64, false, false},   // whole tiles but the last, no bias
      {2, 5, 3, true, false},       // below one vector in every direction
      {150, 40, 200, false, true},  // enough rows to split over the pool
  };
  for (const GemmCase& c : cases) {
    const std::string what = std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n) +
                             (c.bf16 ? " bf16" : " f32") + (c.bias ? " bias" : "");
    const GemmData d = gemm_data(c);
    const std::vector<float> twin = run_gemm(Road::kTwin, c, d);
    const std::vector<float> native = run_gemm(Road::kNative, c, d);
    EXPECT_TRUE(same_bits(native, run_gemm(Road::kNativeOneThread, c, d))) << what << ": pool and one thread differ";
    EXPECT_TRUE(same_bits(twin, run_gemm(Road::kNativeExact, c, d))) << what << ": the exact form is not the twin";
    for (int r = 0; r < c.m; ++r) {
      for (int j = 0; j < c.n; ++j) {
        double want = c.bias ? d.bias[j] : 0.0, magnitude = std::fabs(want);
        for (int i = 0; i < c.k; ++i) {
          const double term = double(d.input[static_cast<std::size_t>(r) * c.k + i]) * d.weights[static_cast<std::size_t>(j) * c.k + i];
          want += term;
          magnitude += std::fabs(term);
        }
        // A chain of k products and a bias: each rounding at most one unit
        // of the running magnitude, fused or not.
        const double bound = (c.k + 2) * kUnit * magnitude;
        const std::size_t at = static_cast<std::size_t>(r) * c.n + j;
        EXPECT_WITHIN(native[at], want, bound, what);
        EXPECT_WITHIN(native[at], twin[at], 2 * bound, what + " twin");
      }
    }
    for (std::size_t i = static_cast<std::size_t>(c.m) * c.n; i < native.size(); ++i) {
      ASSERT_EQ(native[i], kSentinel) << what << ": wrote past the rows";
    }
  }
}

TEST(OverrideVision, GemmWithoutDepthWritesTheBias) {
  const GemmCase c{3, 0, 5, false, true};
  const GemmData d = gemm_data(c);
  const std::vector<float> native = run_gemm(Road::kNative, c, d);
  EXPECT_TRUE(same_bits(native, run_gemm(Road::kTwin, c, d)));
  for (int r = 0; r < c.m; ++r) {
    for (int j = 0; j < c.n; ++j) EXPECT_EQ(native[static_cast<std::size_t>(r) * c.n + j], d.bias[j]);
  }
}

struct AttentionCase {
  int heads, head_dim, rows;
};

std::vector<float> run_attention(bool native, bool one_thread, const AttentionCase& c, const std::vector<float>& qkv) {
  std::vector<float> output(static_cast<std::size_t>(c.rows) * c.heads * c.head_dim, kSentinel);
  const float* in = qkv.data();
  float* out = output.data();
  int heads = c.heads, head_dim = c.head_dim, rows = c.rows;
  float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  std::vector<void*> args = {&in, &out, &heads, &head_dim, &rows, &scale};
  const unsigned gx = static_cast<unsigned>((c.rows + 31) / 32), gy = static_cast<unsigned>(c.heads);
  const int status = !native     ? launch_twin("vision_attention_rows", gx, gy, 256, 0, args)
                     : one_thread ? launch_native_one_thread("vision_attention_rows", gx, gy, 256, 0, args)
                                  : launch_native("vision_attention_rows", gx, gy, 256, 0, args);
  EXPECT_EQ(status, 0);
  return output;
}

TEST(OverrideVision, AttentionMatchesItsTwinAndADoubleReference) {
  const AttentionCase cases[] = {
      {2, 72, 100},  // the Qwen3-VL head width; partial key tiles and query blocks
      {3, 16, 5},    // fewer rows than a block
      {1, 128, 70},  // the widest head
  };
  for (const AttentionCase& c : cases) {
    const std::string what = std::to_string(c.heads) + " heads of " + std::to_string(c.head_dim) + ", " +
                             std::to_string(c.rows) + " rows";
    const int stride = 3 * c.heads * c.head_dim;
    const std::vector<float> qkv = normal_values(static_cast<std::size_t>(c.rows) * stride, c.rows + c.head_dim);
    const std::vector<float> native = run_attention(true, false, c, qkv);
    const std::vector<float> twin = run_attention(false, false, c, qkv);
    EXPECT_TRUE(same_bits(native, run_attention(true, true, c, qkv))) << what << ": pool and one thread differ";
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.head_dim));
    for (int r = 0; r < c.rows; ++r) {
      for (int h = 0; h < c.heads; ++h) {
        std::vector<double> score(c.rows);
        double peak = -1e300, total = 0;
        for (int j = 0; j < c.rows; ++j) {
          double dot = 0;
          for (int d = 0; d < c.head_dim; ++d) {
            dot += double(qkv[r * stride + h * c.head_dim + d]) * qkv[j * stride + (c.heads + h) * c.head_dim + d];
          }
          score[j] = dot * scale;
          peak = std::max(peak, score[j]);
        }
        for (double& s : score) total += (s = std::exp(s - peak));
        for (int d = 0; d < c.head_dim; ++d) {
          double want = 0;
          for (int j = 0; j < c.rows; ++j) {
            want += score[j] / total * qkv[j * stride + (2 * c.heads + h) * c.head_dim + d];
          }
          const std::size_t at = (static_cast<std::size_t>(r) * c.heads + h) * c.head_dim + d;
          EXPECT_WITHIN(native[at], want, 2e-5, what + " row " + std::to_string(r));
          EXPECT_WITHIN(native[at], twin[at], 2e-5, what + " twin, row " + std::to_string(r));
        }
      }
    }
  }
}

TEST(OverrideVision, LayerNormGivesItsTwinsBitsAndGeluMeetsItsTwin) {
  struct Case {
    int rows, width;
    unsigned block;
  };
  for (const Case& c : {Case{9, 1152, 256}, Case{3, 100, 256}, Case{4, 300, 128}, Case{2, 5, 256}}) {
    const std::string what = std::to_string(c.rows) + " rows of " + std::to_string(c.width) + ", block " +
                             std::to_string(c.block);
    const std::vector<float> input = normal_values(static_cast<std::size_t>(c.rows) * c.width, c.width, 2.0f, 0.7f);
    const std::vector<float> weights = normal_values(c.width, 3, 0.2f, 1.0f);
    const std::vector<float> bias = normal_values(c.width, 4, 0.1f);
    auto run = [&](bool native) {
      std::vector<float> output(input.size() + 8, kSentinel);
      const float* in = input.data();
      const float* w = weights.data();
      const float* b = bias.data();
      float* out = output.data();
      int width = c.width, rows = c.rows;
      float epsilon = 1e-6f;
      std::vector<void*> args = {&in, &w, &b, &out, &width, &rows, &epsilon};
      const unsigned gx = static_cast<unsigned>(c.rows);
      EXPECT_EQ(native ? launch_native("vision_layer_norm_rows", gx, 1, c.block, 0, args)
                       : launch_twin("vision_layer_norm_rows", gx, 1, c.block, 0, args),
                0);
      return output;
    };
    const std::vector<float> native = run(true);
    EXPECT_TRUE(same_bits(native, run(false))) << what;
    for (std::size_t i = input.size(); i < native.size(); ++i) ASSERT_EQ(native[i], kSentinel) << what;
  }

  std::vector<float> values = normal_values(5000, 8, 3.0f);
  values[0] = 0.0f;
  values[1] = -0.0f;
  values[2] = 40.0f;
  values[3] = -40.0f;
  values[4] = INFINITY;
  values[5] = NAN;
  auto gelu = [&](bool native, bool exact = false) {
    std::vector<float> x = values;
    float* p = x.data();
    int n = static_cast<int>(x.size());
    std::vector<void*> args = {&p, &n};
    const tv::CpuExactArithmeticScope scope(exact);
    EXPECT_EQ(native ? launch_native("vision_gelu_rows", 20, 1, 256, 0, args)
                     : launch_twin("vision_gelu_rows", 20, 1, 256, 0, args),
              0);
    return x;
  };
  // Below AVX-512 the library's tanhf, the twin's bits; with it the vector
  // exponential's tanh, within a few units of 2^-24 of x.
  const std::vector<float> native = gelu(true), twin = gelu(false);
  if (tv::q8_dot_level() < 2) {
    EXPECT_TRUE(same_bits(native, twin));
  }
  EXPECT_TRUE(same_bits(gelu(true, true), twin)) << "the exact form";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(twin[i])) {
      EXPECT_TRUE(std::isnan(native[i])) << i;
      continue;
    }
    if (std::isinf(twin[i])) {
      EXPECT_EQ(native[i], twin[i]) << i;
      continue;
    }
    EXPECT_WITHIN(native[i], twin[i], 8 * kUnit * std::fabs(values[i]), "gelu of " + std::to_string(values[i]));
  }
  EXPECT_EQ(std::signbit(native[1]), std::signbit(twin[1])) << "gelu of -0";
}

}  // namespace
}  // namespace override_test
