// The diffusion GEMM and wrappers running the corpus kernels on the CPU
// backend, against plain references: a wrong argument order or grid shows
// as wrong numbers here.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "diffusion/diffusion_launch.h"
#include "diffusion/diffusion_ops.h"
#include "diffusion/diffusion_runtime.h"
#include "diffusion/diffusion_test_support.h"
#include "diffusion/tower_weights.h"
#include "quant/block_formats.h"
#include "quant/ggml_types.h"
#include "quant/quantize_kquants.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;
using v2::GgmlType;
using v2::TowerLinear;

// Each test runs on backend 1, selected and compiled in SetUp, and TearDown releases rt before
// selecting backend 0 again.
class DiffusionKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is selected before the compile call. A nonzero result from either stops the test
    // before any kernel runs.
    ASSERT_EQ(tembrisol_backend_select(1), 0);
    char error[256] = "";
    ASSERT_EQ(tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error), 0) << error;
  }
  // The runtime's buffers are freed on the backend that made them.
  void TearDown() override {
    v2::release_diffusion_device_state(rt);
    tembrisol_backend_select(0);
  }

  // Every launch in a test shares this runtime. Tests set its flags (mma_capable, vae.norm_groups)
  // before the call they affect, and the settings stay in place for the rest of that test.
  DiffusionRuntime rt;
};

// Slot of channel c within its block of 16 in a channels-last row.
constexpr int kSlotOf[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};

std::vector<float> noise(size_t n, uint32_t seed, float scale = 1.0f) {
  std::vector<float> v(n);
  // The seed is multiplied first, so the small consecutive seeds used here do not start from
  // consecutive states.
  uint32_t s = seed * 2654435761u + 12345u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// Holds the encoded weight bytes with their format. The reference reads them back through
// qwen_tensor_value.
struct QuantizedMatrix {
  std::vector<uint8_t> bytes;
  GgmlType type;
};

// Encodes w into whole blocks of type. The byte count is values / block_values * block_bytes with
// integer division, so a trailing partial block would be dropped; callers keep the value count a
// whole number of blocks.
QuantizedMatrix quantize(const std::vector<float>& w, GgmlType type) {
  const v2::GgmlTypeTraits* t = v2::ggml_type_traits(type);
  QuantizedMatrix q{std::vector<uint8_t>(w.size() / t->block_values * t->block_bytes), type};
  if (type == GgmlType::F32) {
    std::memcpy(q.bytes.data(), w.data(), q.bytes.size());
  } else if (type == GgmlType::BF16) {
    // BF16 keeps the upper 16 bits of each float's bit pattern, which truncates the mantissa
    // instead of rounding it. The word is stored in host byte order.
    for (size_t i = 0; i < w.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &w[i], 4);
      const uint16_t top = static_cast<uint16_t>(bits >> 16);
      std::memcpy(&q.bytes[2 * i], &top, 2);
    }
  } else if (type == GgmlType::Q8_0) {
    v2::quantize_to_q80(w.data(), w.size(), q.bytes.data());
  } else {
    // Every other type goes through the Q4_K quantizer, so only F32, BF16, Q8_0 and Q4_K may be
    // passed here.
    v2::quantize_to_q4k(w.data(), w.size(), q.bytes.data());
  }
  return q;
}

// Each case quantizes a 70 by in weight matrix and compares the GEMM with a double product over
// the dequantized weights. Quantization loss is therefore not counted; only the kernel's
// arithmetic and indexing are measured.
TEST_F(DiffusionKernels, GemmPathsMatchAPlainProduct) {
  struct Case {
    const char* what;
    GgmlType type;
    int32_t in;
    uint8_t mma;
    bool scratch;
  };
  const Case cases[] = {
      {"f32 float kernel", GgmlType::F32, 96, 1, true},
      {"bf16 float kernel", GgmlType::BF16, 96, 1, true},
      {"q8_0 tiled rows kernel", GgmlType::Q8_0, 512, 0, true},
      {"q8_0 MMQ on int8 activations", GgmlType::Q8_0, 512, 1, true},
      {"q8_0 width 96: MMQ declined", GgmlType::Q8_0, 96, 1, true},
      {"q4_k fixed-shape MMQ", GgmlType::Q4_K, 512, 1, true},
      {"q4_k rows kernel", GgmlType::Q4_K, 256, 0, false},
  };
  constexpr int32_t out = 70, rows = 37;  // neither a multiple of a tile
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeds 1, 2 and 3 keep the weights, activations and bias independent of one another.
    const std::vector<float> w = noise(static_cast<size_t>(out) * c.in, 1);
    const QuantizedMatrix q = quantize(w, c.type);
    const std::vector<float> x = noise(static_cast<size_t>(rows) * c.in, 2);
    const std::vector<float> bias = noise(out, 3);
    std::vector<double> reference(static_cast<size_t>(rows) * out);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t o = 0; o < out; ++o) {
        // The sum starts from the bias because the GEMM output includes it.
        double sum = bias[static_cast<size_t>(o)];
        for (int32_t i = 0; i < c.in; ++i) {
          // Decodes element o * in + i, the row-major out by in layout that run_diffusion_gemm
          // receives.
          sum += static_cast<double>(v2::qwen_tensor_value(q.bytes.data(), c.type,
                                                           static_cast<uint64_t>(o) * c.in + i)) *
                 x[static_cast<size_t>(r) * c.in + i];
        }
        reference[static_cast<size_t>(r) * out + o] = sum;
      }
    }
    TowerLinear linear;
    // The layer points into the test's vectors, which outlive the call. The const_casts only fit
    // TowerLinear's non-const pointer fields.
    linear.data = const_cast<uint8_t*>(q.bytes.data());
    linear.type = static_cast<int32_t>(c.type);
    linear.input_width = c.in;
    linear.output_width = out;
    linear.bias = const_cast<float*>(bias.data());
    // Lets the GEMM consider MMQ for this case. The width-96 Q8_0 case sets it and still expects
    // MMQ to be declined.
    rt.mma_capable = c.mma;
    // The pack scratch gets two bytes per activation. The scales get one word per 16 activations
    // plus 16. With in = 512 that is 37888 bytes and 1200 words.
    std::vector<uint8_t> pack(static_cast<size_t>(rows) * c.in * 2);
    std::vector<uint16_t> scales(static_cast<size_t>(rows) * c.in / 16 + 16);
    // Prefilled with -1e30 so any element the kernel skips fails the comparison.
    std::vector<float> y(static_cast<size_t>(rows) * out, -1e30f);
    // Cases with scratch false pass null buffers. The launch tests pair that condition with a rows
    // kernel.
    v2::run_diffusion_gemm(rt, linear, x.data(), y.data(), rows, c.scratch ? pack.data() : nullptr,
                           c.scratch ? scales.data() : nullptr);
    // The MMQ path rounds activations to int8 (about 1/254 of each group's
    // largest value); the others are f32 sums.
    const double tolerance = (c.mma && c.in % 256 == 0 ? 2e-2 : 1e-4) * c.in / 8.0;
    // i / out is the output row, since y holds rows of out values.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], reference[i], tolerance) << "row " << i / out;
  }
}

// Each wrapper runs on a fresh copy of x0 and is checked element by element against its formula in
// double. Column values are taken at i % width because each row's width values are contiguous.
TEST_F(DiffusionKernels, ElementwiseWrappersMatchPlainLoops) {
  constexpr int32_t width = 100, rows = 5;  // 500 values: two blocks of 256
  constexpr size_t n = static_cast<size_t>(width) * rows;
  const std::vector<float> x0 = noise(n, 4, 3.0f), y = noise(n, 5), column = noise(width, 6);
  auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
  struct Case {
    const char* what;
    std::function<void(float*)> run;
    std::function<double(size_t)> want;
  };
  // run hands the wrapper a mutable x. For silu mul, x is only the output, computed from x0 and y.
  // Gated add with a null gate must reduce to a plain row add.
  const std::vector<Case> cases = {
      {"add rows", [&](float* x) { v2::launch_add_rows(rt, x, y.data(), n); },
       [&](size_t i) { return double(x0[i]) + y[i]; }},
      {"add bias", [&](float* x) { v2::launch_add_bias_rows(rt, x, column.data(), width, rows); },
       [&](size_t i) { return double(x0[i]) + column[i % width]; }},
      {"scale columns", [&](float* x) { v2::launch_scale_columns(rt, x, column.data(), width, rows); },
       [&](size_t i) { return double(x0[i]) * column[i % width]; }},
      {"gated add", [&](float* x) { v2::launch_gated_add_rows(rt, x, y.data(), column.data(), width, rows); },
       [&](size_t i) { return double(x0[i]) + double(column[i % width]) * y[i]; }},
      {"gated add without a gate", [&](float* x) { v2::launch_gated_add_rows(rt, x, y.data(), nullptr, width, rows); },
       [&](size_t i) { return double(x0[i]) + y[i]; }},
      {"silu mul", [&](float* x) { v2::launch_silu_mul(rt, x0.data(), y.data(), x, n); },
       [&](size_t i) { return silu(x0[i]) * y[i]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy keeps one case's in-place result from feeding into the next case.
    std::vector<float> x = x0;
    c.run(x.data());
    // The tolerance is relative with a floor: want = 4 allows 5e-5, and want = 0 allows 1e-5.
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(x[i], c.want(i), 1e-5 * (1 + std::fabs(c.want(i)))) << i;
  }
}

// The RMS reference scales each value by 1 / sqrt(mean square + 1e-6) and the weight. The
// layer-norm reference subtracts the mean and divides by sqrt(variance + 1e-5), with no weight or
// bias. The two calls pass rows and width in opposite positions.
TEST_F(DiffusionKernels, RowNormWrappersMatchPlainLoops) {
  constexpr int32_t width = 100, rows = 5;
  const std::vector<float> x = noise(static_cast<size_t>(width) * rows, 7, 2.0f), w = noise(width, 8);
  std::vector<float> rms(x.size()), layer(x.size());
  v2::launch_rms_norm_rows(rt, x.data(), w.data(), rms.data(), rows, width, 1e-6f);
  v2::launch_layer_norm_rows(rt, x.data(), layer.data(), width, rows, 1e-5f);
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<size_t>(r) * width;
    double square = 0, sum = 0;
    for (int32_t c = 0; c < width; ++c) {
      square += double(row[c]) * row[c];
      sum += row[c];
    }
    const double inverse = 1.0 / std::sqrt(square / width + 1e-6);
    const double mean = sum / width;
    double variance = 0;
    for (int32_t c = 0; c < width; ++c) variance += (row[c] - mean) * (row[c] - mean);
    const double scale = 1.0 / std::sqrt(variance / width + 1e-5);
    for (int32_t c = 0; c < width; ++c) {
      ASSERT_NEAR(rms[r * width + c], row[c] * inverse * w[c], 1e-5) << r << " " << c;
      ASSERT_NEAR(layer[r * width + c], (row[c] - mean) * scale, 1e-5) << r << " " << c;
    }
  }

  // Per-head norm of the key section (offset 128) of fused rows of q, k, v
  // with two heads of 64: the other sections stay as they were.
  constexpr int32_t heads = 2, head_dim = 64, stride = 3 * heads * head_dim;
  // Rows are 384 values: query, key and value sections of 128 each. One head weight of 64 values
  // is shared by both heads.
  const std::vector<float> qkv0 = noise(static_cast<size_t>(stride) * rows, 9, 2.0f), hw = noise(head_dim, 10);
  std::vector<float> qkv = qkv0;
  v2::launch_head_rms_norm(rt, qkv.data(), hw.data(), heads, head_dim, rows, stride, heads * head_dim, 1e-6f);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t i = 0; i < stride; ++i) {
      // section is 0 for the query, 1 for the key and 2 for the value part of the row.
      const int32_t section = i / (heads * head_dim);
      const size_t at = static_cast<size_t>(r) * stride + i;
      if (section != 1) {
        // Untouched sections must be bit-for-bit equal, so no tolerance is used.
        ASSERT_EQ(qkv[at], qkv0[at]);
        continue;
      }
      // Rounding i down to a multiple of head_dim finds the head's first value. For example, i =
      // 200 gives 192, so key head 1 spans 192..255.
      const size_t head_start = static_cast<size_t>(r) * stride + i / head_dim * head_dim;
      double square = 0;
      for (int32_t d = 0; d < head_dim; ++d) square += double(qkv0[head_start + d]) * qkv0[head_start + d];
      // hw is indexed by the position within the head, so both heads use the same weights.
      const double want = qkv0[at] / std::sqrt(square / head_dim + 1e-6) * hw[i % head_dim];
      ASSERT_NEAR(qkv[at], want, 1e-5) << r << " " << i;
    }
  }
}

// Softmax attention of one query row in double: q and k rows of fused
// q, k, v rows.
std::vector<double> attention_row(const std::vector<float>& qkv, int32_t heads, int32_t kv_heads, int32_t head_dim,
                                  int32_t stride, int32_t row, int32_t head, int32_t keys) {
  // Grouped heads: heads / kv_heads query heads share one key and value head. With 4 and 2, heads
  // 0 and 1 use kv head 0, and heads 2 and 3 use kv head 1. heads must divide evenly by kv_heads.
  const int32_t kv_head = head / (heads / kv_heads);
  const float* q = qkv.data() + static_cast<size_t>(row) * stride + head * head_dim;
  std::vector<double> scores(static_cast<size_t>(keys));
  // Subtracting the largest score before exp keeps exp from overflowing and leaves the normalized
  // weights unchanged.
  double top = -1e300;
  for (int32_t j = 0; j < keys; ++j) {
    // Only rows 0..keys-1 are used as keys, which is how the causal and block-causal masks are
    // expressed. The key section starts after the heads query heads.
    const float* k = qkv.data() + static_cast<size_t>(j) * stride + (heads + kv_head) * head_dim;
    double dot = 0;
    for (int32_t d = 0; d < head_dim; ++d) dot += double(q[d]) * k[d];
    scores[j] = dot / std::sqrt(double(head_dim));
    top = std::max(top, scores[j]);
  }
  double total = 0;
  for (double& s : scores) total += (s = std::exp(s - top));
  std::vector<double> out(static_cast<size_t>(head_dim), 0.0);
  for (int32_t j = 0; j < keys; ++j) {
    // Value heads follow the query heads and the kv_heads key heads in the fused row.
    const float* v = qkv.data() + static_cast<size_t>(j) * stride + (heads + kv_heads + kv_head) * head_dim;
    for (int32_t d = 0; d < head_dim; ++d) out[d] += scores[j] / total * v[d];
  }
  return out;
}

// With 4 query heads and 2 kv heads of 64, a fused row is (4 + 2 * 2) * 64 = 512 values. Each
// output row holds only the 256 query-width values.
TEST_F(DiffusionKernels, AttentionOverFusedRowsFullCausalAndBlockCausal) {
  constexpr int32_t heads = 4, kv_heads = 2, head_dim = 64, rows = 40, prefix = 11;
  constexpr int32_t stride = (heads + 2 * kv_heads) * head_dim, width = heads * head_dim;
  const std::vector<float> qkv = noise(static_cast<size_t>(stride) * rows, 11, 2.0f);
  // q, k and v point into the same rows at offsets 0, 256 and 384. Both strides passed to the
  // launcher are the fused stride.
  const float* q = qkv.data();
  const float* k = q + heads * head_dim;
  const float* v = k + kv_heads * head_dim;
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode == 0 ? "full" : mode == 1 ? "causal" : "block-causal");
    // Prefilled with 1e30 so rows a call fails to write are caught.
    std::vector<float> out(static_cast<size_t>(rows) * width, 1e30f);
    if (mode < 2) {
      v2::launch_diffusion_attention(rt, q, k, v, out.data(), heads, kv_heads, head_dim, rows, stride, stride,
                                     mode == 1, nullptr, nullptr, nullptr, 0, 0, 0, false);
    } else {
      // The prefix attends to itself only, the rest to every row.
      v2::launch_diffusion_attention(rt, q, k, v, out.data(), heads, kv_heads, head_dim, rows, stride, stride, false,
                                     nullptr, nullptr, nullptr, 0, prefix, prefix, false);
      // The first call covered query rows 0..10 against keys 0..10. This one starts at row 11 and,
      // with zero counts, covers the remaining 29 rows against all 40 keys, as the expected key
      // counts below require.
      v2::launch_diffusion_attention(rt, q, k, v, out.data(), heads, kv_heads, head_dim, rows, stride, stride, false,
                                     nullptr, nullptr, nullptr, prefix, 0, 0, false);
    }
    for (int32_t r = 0; r < rows; ++r) {
      // Expected keys per query row: 40 for full, r + 1 for causal, and 11 or 40 for block-causal
      // depending on whether r lies in the prefix.
      const int32_t keys = mode == 0 ? rows : mode == 1 ? r + 1 : (r < prefix ? prefix : rows);
      for (int32_t h = 0; h < heads; ++h) {
        const std::vector<double> want = attention_row(qkv, heads, kv_heads, head_dim, stride, r, h, keys);
        for (int32_t d = 0; d < head_dim; ++d) {
          // Output rows are 256 values, with head h at h * head_dim, unlike the fused input rows.
          ASSERT_NEAR(out[static_cast<size_t>(r) * width + h * head_dim + d], want[d], 2e-5) << r << " " << h;
        }
      }
    }
  }
}

// The autoencoder wrappers on f32 planes: convolutions loaded through the
// tower routine, then group norm and channel RMS norm.
TEST_F(DiffusionKernels, AutoencoderWrappersOnPlanes) {
  constexpr int32_t in = 8, out = 12, height = 9, width = 35, plane = height * width;
  TensorBank bank;
  const std::vector<float> w3 = noise(static_cast<size_t>(out) * in * 9, 12);
  const std::vector<float> w1 = noise(static_cast<size_t>(out) * in, 13);
  const std::vector<float> b = noise(out, 14);
  // The reference reads weight (o, i, ky, kx) at ((o * in + i) * kernel + ky) * kernel + kx. The
  // shape therefore lists dimensions from kx outward to out.
  bank.add_f32("c3.weight", {3, 3, in, out}, w3);
  bank.add_f32("c3.bias", {out}, b);
  bank.add_f32("c1.weight", {1, 1, in, out}, w1);
  bank.add_f32("c1.bias", {out}, b);
  const std::vector<float> x = noise(static_cast<size_t>(in) * plane, 15);
  // Only 8 words are needed because both convolutions here load unpacked (asserted below). The
  // launch test shows that path reading the planes directly.
  uint16_t hwc_scratch[8];
  // Static, so the 256 KiB is not on the stack. The group and channel RMS norms carve their
  // working values out of it.
  alignas(16) static uint8_t norm_scratch[64 * 1024 * 4];
  v2::VaeLaunchContext ctx{&rt, norm_scratch, hwc_scratch};
  for (int32_t kernel : {3, 1}) {
    SCOPED_TRACE(kernel);
    const v2::TowerConv conv = v2::load_tower_conv(rt, bank.model, kernel == 3 ? "c3" : "c1", in, out, kernel);
    // F32 weights stay unpacked, so this test covers the plain convolution kernel rather than the
    // bf16 channels-last one.
    ASSERT_EQ(conv.packed, nullptr);
    std::vector<float> y(static_cast<size_t>(out) * plane);
    v2::launch_vae_conv2d_from_planes(ctx, conv, x.data(), y.data(), height, width);
    const std::vector<float>& w = kernel == 3 ? w3 : w1;
    // Padding of kernel / 2 keeps the output the same size as the input: 1 for 3x3 and 0 for 1x1.
    const int32_t pad = kernel / 2;
    for (int32_t o = 0; o < out; ++o) {
      for (int32_t py = 0; py < height; ++py) {
        for (int32_t px = 0; px < width; ++px) {
          double sum = b[o];
          for (int32_t i = 0; i < in; ++i) {
            for (int32_t ky = 0; ky < kernel; ++ky) {
              for (int32_t kx = 0; kx < kernel; ++kx) {
                const int32_t sy = py + ky - pad, sx = px + kx - pad;
                // Taps outside the plane are skipped, which is zero padding.
                if (sy < 0 || sy >= height || sx < 0 || sx >= width) continue;
                sum += double(w[((o * in + i) * kernel + ky) * kernel + kx]) * x[(i * height + sy) * width + sx];
              }
            }
          }
          // The tolerance covers sums of up to 8 * 9 = 72 products.
          ASSERT_NEAR(y[(o * height + py) * width + px], sum, 1e-4) << o << " " << py << " " << px;
        }
      }
    }
  }

  // Group norm: 16 channels in 4 groups, with SiLU, planar and channels-last.
  constexpr int32_t channels = 16, groups = 4;
  const std::vector<float> g = noise(static_cast<size_t>(channels) * plane, 16, 3.0f);
  const std::vector<float> gamma = noise(channels, 17), beta = noise(channels, 18);
  v2::TowerNorm norm;
  norm.weight = const_cast<float*>(gamma.data());
  norm.bias = const_cast<float*>(beta.data());
  norm.channels = channels;
  // The group count is read from rt.vae rather than passed, so it must be set first. 16 / 4 gives
  // 4 channels per group.
  rt.vae.norm_groups = groups;
  std::vector<double> want(g.size());
  for (int32_t gi = 0; gi < groups; ++gi) {
    // With planar channels, a group is one contiguous run of 4 * 315 = 1260 values starting at gi
    // * 1260.
    const size_t first = static_cast<size_t>(gi) * (channels / groups) * plane, count = (channels / groups) * plane;
    double sum = 0, square = 0;
    for (size_t i = first; i < first + count; ++i) sum += g[i];
    const double mean = sum / count;
    for (size_t i = first; i < first + count; ++i) square += (g[i] - mean) * (g[i] - mean);
    // Uses population variance with eps 1e-6.
    const double inverse = 1.0 / std::sqrt(square / count + 1e-6);
    for (size_t i = first; i < first + count; ++i) {
      // i / plane recovers the channel for gamma and beta.
      const double v = (g[i] - mean) * inverse * gamma[i / plane] + beta[i / plane];
      want[i] = v / (1.0 + std::exp(-v));
    }
  }
  std::vector<float> normed(g.size(), 1e30f);
  // A null channels-last pointer sends the result to the planar output.
  v2::launch_group_norm(ctx, norm, g.data(), normed.data(), nullptr, channels, plane, true);
  for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(normed[i], want[i], 1e-5) << i;
  // With a channels-last output the planes are left alone.
  std::vector<uint16_t> hwc(g.size());
  std::fill(normed.begin(), normed.end(), 1e30f);
  v2::launch_group_norm(ctx, norm, g.data(), normed.data(), hwc.data(), channels, plane, true);
  EXPECT_EQ(normed[0], 1e30f);
  for (int32_t p = 0; p < plane; ++p) {
    for (int32_t c = 0; c < channels; ++c) {
      // Pixel p's 16 channels start at word p * 16, with channel c at slot kSlotOf[c].
      const uint16_t word = hwc[static_cast<size_t>(p) * channels + kSlotOf[c]];
      // A bf16 word becomes a float by placing it in the upper 16 bits.
      const float back = std::bit_cast<float>(static_cast<uint32_t>(word) << 16);
      // bf16 keeps about 8 significant bits, hence the relative 1e-2 tolerance.
      ASSERT_NEAR(back, want[static_cast<size_t>(c) * plane + p], 1e-2 * (1 + std::fabs(want[c * plane + p])));
    }
  }

  // Channel RMS: per pixel over the channels, times gamma.
  std::vector<float> rms(g.size(), 1e30f);
  // The reference uses neither beta nor SiLU. Each pixel's channel vector is divided by its RMS
  // with eps 1e-12 and scaled by gamma.
  v2::launch_channel_rms_norm(ctx, norm, g.data(), rms.data(), nullptr, plane, false);
  for (int32_t p = 0; p < plane; ++p) {
    double square = 0;
    for (int32_t c = 0; c < channels; ++c) square += double(g[c * plane + p]) * g[c * plane + p];
    const double inverse = 1.0 / std::sqrt(square / channels + 1e-12);
    for (int32_t c = 0; c < channels; ++c) {
      ASSERT_NEAR(rms[c * plane + p], g[c * plane + p] * inverse * gamma[c], 1e-5) << p << " " << c;
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
