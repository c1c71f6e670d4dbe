// The bf16 tensor-core kernels of the diffusion towers. Their CPU copies do
// nothing in the warp matrix step (the launchers keep them off the CPU), so
// here the bodies run with the steps emulated from the PTX fragment
// definitions (support/kv_mma_emulation.h): staging, slot-order fragments,
// masks and the base-2 online softmax are then checked against references in
// double over the same bf16 operands. The named CPU copies are launched too:
// they must stay inside their outputs and write zeros (the convolution its
// bias). The convolution takes its weights from the runtime's packer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "diff_test_util.h"
#include "diffusion/tower_weights.h"
#include "quant/small_floats.h"
#include "support/kv_mma_emulation.h"

namespace tembrisol::v2::corpus {

// Defined before the kernel headers so that, as they are included here, they take the emulated
// warp matrix steps; including them inside this namespace puts their bodies in
// tembrisol::v2::corpus.
#define TEMBRISOL_KV_MMA_EMULATION 1
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/attention/kv_layout.cuh"
#include "kernels/attention/kv_codecs.cuh"
#include "kernels/attention/kv_mma.cuh"
#include "kernels/diffusion/diff_layout.cuh"
#include "kernels/diffusion/diff_common.cuh"
#include "kernels/diffusion/diff_tensor_core.cuh"

// Global wrapper that lets kernel_entry take the flash attention body as a template argument and
// launch it through the emulation.
__global__ void emulated_flash_attention(const unsigned short* q, const unsigned short* k, const unsigned short* v,
                                         float* output, int heads, int kv_heads, int plane_rows, int q_first,
                                         int q_rows, int kv_rows, int causal) {
  diff_flash_attention_bf16_body(q, k, v, output, heads, kv_heads, plane_rows, q_first, q_rows, kv_rows, causal);
}

// Same wrapper pattern for the bf16 convolution body.
__global__ void emulated_conv2d_bf16(const unsigned short* input, const unsigned short* weight, const float* bias,
                                     float* output, int in_channels, int out_channels, int height, int width,
                                     int kernel) {
  diff_conv2d_bf16_body(input, weight, bias, output, in_channels, out_channels, height, width, kernel);
}

// Same wrapper pattern for the Q8_0 by bf16 GEMM body.
__global__ void emulated_q8_bf16_gemm(const unsigned char* packed, const unsigned short* input, float* output,
                                      int input_size, int output_size, int rows) {
  diff_q8_bf16_gemm_body(packed, input, output, input_size, output_size, rows);
}

}  // namespace tembrisol::v2::corpus

namespace {

namespace tv = tembrisol::v2;
using corpus_test::normal_values;
using diff_test::bf16_value;
using diff_test::kSentinel;
using diff_test::launch;

// Launches an emulated entry from typed values, building the array of argument addresses that a
// CUDA-style launch expects.
template <typename... T>
int launch_body(tv::KernelEntryFn entry, unsigned gx, unsigned gy, unsigned threads, T... values) {
  // The tuple owns copies of the arguments for the whole call, so the stored addresses stay valid
  // until launch_emulated_entry returns.
  std::tuple<T...> held(values...);
  void* args[sizeof...(T)];
  std::apply(
      [&](auto&... v) {
        std::size_t i = 0;
        ((args[i++] = &v), ...);
      },
      held);
  return tv::launch_emulated_entry(entry, true, gx, gy, threads, 0, args);
}

// --- flash attention -----------------------------------------------------

struct Planes {
  int heads, kv_heads, rows;
  // Each fused row holds the q heads, then the k heads, then the v heads, 128 floats each.
  std::vector<float> fused;  // [rows][heads + 2 kv_heads][128]
  std::vector<std::uint16_t> q, k, v;
  // Floats in one fused row: two q heads over one kv head give (2 + 2) x 128 = 512.
  int stride() const { return (heads + 2 * kv_heads) * 128; }
};

// Fused f32 rows and their bf16 planes from the corpus packer.
Planes make_planes(int heads, int kv_heads, int rows, unsigned seed) {
  Planes p{heads, kv_heads, rows, normal_values(static_cast<std::size_t>(rows) * (heads + 2 * kv_heads) * 128, seed),
           {}, {}, {}};
  p.q.resize(static_cast<std::size_t>(heads) * rows * 128);
  p.k.resize(static_cast<std::size_t>(kv_heads) * rows * 128);
  p.v.resize(p.k.size());
  // 1 / sqrt(128) times log2(e), about 1.442695, so scores from the packed queries are already in
  // base 2 and the softmax can use exp2.
  const float q_scale = 1.0f / std::sqrt(128.0f) * 1.442695f;
  const float* f = p.fused.data();
  // q, k and v begin at offsets 0, heads x 128 and (heads + kv_heads) x 128 of each fused row,
  // read with the same row stride.
  EXPECT_EQ(launch("diff_pack_attention_bf16", 64, 1, 256, f, f + heads * 128, f + (heads + kv_heads) * 128,
                   p.q.data(), p.k.data(), p.v.data(), heads, kv_heads, rows, p.stride(), p.stride(), q_scale),
            0);
  return p;
}

// Base-2 softmax attention of query row `row` over keys 0 .. key_end - 1 of
// the planes' bf16 values, in double.
std::vector<double> flash_reference(const Planes& p, int head, int row, int key_end) {
  // Grouped heads share a kv head: with 2 heads over 1, heads 0 and 1 both read kv head 0.
  const int kv_head = head / (p.heads / p.kv_heads);
  const std::uint16_t* q = &p.q[(static_cast<std::size_t>(head) * p.rows + row) * 128];
  std::vector<double> scores(key_end);
  // The largest score is subtracted before exp2 so the largest weight is exactly 1 and nothing
  // overflows.
  double max = -1e300;
  for (int j = 0; j < key_end; ++j) {
    const std::uint16_t* k = &p.k[(static_cast<std::size_t>(kv_head) * p.rows + j) * 128];
    double dot = 0;
    for (int d = 0; d < 128; ++d) dot += double(bf16_value(q[d])) * bf16_value(k[d]);
    scores[j] = dot;
    max = std::max(max, dot);
  }
  double sum = 0;
  // Base-2 exponent, matching the log2(e) already folded into the packed queries.
  for (double& s : scores) sum += (s = std::exp2(s - max));
  std::vector<double> out(128, 0.0);
  for (int j = 0; j < key_end; ++j) {
    const std::uint16_t* v = &p.v[(static_cast<std::size_t>(kv_head) * p.rows + j) * 128];
    for (int d = 0; d < 128; ++d) out[d] += scores[j] / sum * bf16_value(v[d]);
  }
  return out;
}

struct Call {
  int q_first, q_rows, kv_rows, causal;
};

void run_flash(const Planes& p, const Call& c, std::vector<float>& output) {
  // One block per 64 query rows for each head: 150 rows give 3 blocks, the last with 150 - 128 =
  // 22 live rows.
  ASSERT_EQ(launch_body(&tv::kernel_entry<&tv::corpus::emulated_flash_attention>, (c.q_rows + 63) / 64, p.heads, 128,
                        (const unsigned short*)p.q.data(), (const unsigned short*)p.k.data(),
                        (const unsigned short*)p.v.data(), output.data(), p.heads, p.kv_heads, p.rows, c.q_first,
                        c.q_rows, c.kv_rows, c.causal),
            0);
}

TEST(DiffFlashAttention, MatchesABase2SoftmaxOverTheBf16Planes) {
  // 150 rows: the last query block has 22 live rows and the last key tile 22
  // live keys. Grouped heads (2 over 1). Calls: all rows; causal; and the
  // two calls of block-causal attention (40 text rows, then the image rows).
  const Planes p = make_planes(2, 1, 150, 1);
  double max_value = 0;
  for (std::uint16_t w : p.v) max_value = std::max(max_value, std::fabs(double(bf16_value(w))));
  // The probabilities enter P·V rounded to bf16 (relative 2^-9 each), so the
  // output is within 2^-9 of the largest value; twice that allows the f32
  // accumulation.
  const double tolerance = std::ldexp(max_value, -8);
  const int width = 2 * 128;
  struct Case {
    std::vector<Call> calls;
    const char* what;
  };
  // Block-causal runs text rows 0..39 causally over 40 keys, then image rows 40..149 over all 150
  // keys; the last case writes only rows 30..79.
  const Case cases[] = {
      {{{0, 150, 150, 0}}, "full"},
      {{{0, 150, 150, 1}}, "causal"},
      {{{0, 40, 40, 1}, {40, 110, 150, 0}}, "block-causal"},
      {{{30, 50, 150, 0}}, "a query range inside the planes"},
  };
  for (const Case& t : cases) {
    std::vector<float> output(static_cast<std::size_t>(p.rows) * width, kSentinel);
    for (const Call& c : t.calls) run_flash(p, c, output);
    for (int row = 0; row < p.rows; ++row) {
      // A row covered by no call must keep its sentinel in every head.
      const Call* call = nullptr;
      for (const Call& c : t.calls) {
        if (row >= c.q_first && row < c.q_first + c.q_rows) call = &c;
      }
      for (int h = 0; h < p.heads; ++h) {
        const float* got = &output[static_cast<std::size_t>(row) * width + h * 128];
        if (call == nullptr) {
          for (int d = 0; d < 128; ++d) ASSERT_EQ(got[d], kSentinel) << t.what << " row " << row;
          continue;
        }
        // Causal rows see keys up to and including themselves: row 10 sees 11 keys.
        const int key_end = call->causal ? std::min(row + 1, call->kv_rows) : call->kv_rows;
        const std::vector<double> want = flash_reference(p, h, row, key_end);
        for (int d = 0; d < 128; ++d) {
          ASSERT_NEAR(got[d], want[d], tolerance) << t.what << " row " << row << " head " << h << " d " << d;
        }
      }
    }
  }
}

TEST(DiffFlashAttention, AgreesWithThePortableKernelToBf16Accuracy) {
  // Two query heads over two kv heads, so no grouping here.
  const Planes p = make_planes(2, 2, 70, 2);
  const int width = 2 * 128;
  std::vector<float> flash(static_cast<std::size_t>(p.rows) * width, kSentinel);
  std::vector<float> portable(flash.size(), kSentinel);
  run_flash(p, {0, 70, 70, 0}, flash);
  const float* f = p.fused.data();
  // The portable kernel reads the f32 fused rows directly with the plain 1 / sqrt(128) scale; grid
  // is ceil(70 / 32) = 3 by 2 heads.
  ASSERT_EQ(launch("diff_attention_rows", (70 + 31) / 32, 2, 256, f, f + 2 * 128, f + 4 * 128, portable.data(), 2, 2,
                   128, 0, 70, 70, p.stride(), p.stride(), 1.0f / std::sqrt(128.0f), 0),
            0);
  // Scores from bf16 queries and keys are off by about 2^-8 of their spread.
  for (std::size_t i = 0; i < flash.size(); ++i) ASSERT_NEAR(flash[i], portable[i], 0.03) << i;
}

// --- convolution -----------------------------------------------------------

struct ConvLayer {
  // Layer shape; bias selects whether a bias pointer or null is passed.
  int in_channels, out_channels, height, width, kernel;
  bool bias;
};

TEST(DiffConv2dBf16, MatchesADirectConvolutionOfTheBf16Operands) {
  const ConvLayer layers[] = {
      {32, 64, 5, 130, 3, true},   // a second block column with 2 pixels; image border
      {16, 128, 3, 20, 1, false},  // two channel groups, kernel 1
  };
  for (const ConvLayer& l : layers) {
    const std::string what = std::to_string(l.in_channels) + "->" + std::to_string(l.out_channels) + " k" +
                             std::to_string(l.kernel);
    const int plane = l.height * l.width;
    const std::vector<float> input = normal_values(static_cast<std::size_t>(l.in_channels) * plane, 3);
    const std::vector<float> weight =
        normal_values(static_cast<std::size_t>(l.out_channels) * l.in_channels * l.kernel * l.kernel, 4, 0.2f);
    const std::vector<float> bias = normal_values(l.out_channels, 5);
    std::vector<std::uint16_t> hwc(input.size());
    // The convolution body reads channels-last bf16 input, so the CHW floats are converted first.
    ASSERT_EQ(launch("diff_to_hwc_bf16", (plane + 31) / 32, (l.in_channels + 31) / 32, 256, input.data(), hwc.data(),
                     l.in_channels, plane),
              0);
    // The runtime's packer: [tap][out][in / 16][16], slot order inside each
    // block of 16.
    const std::vector<std::uint16_t> packed =
        tv::pack_conv_weights_bf16(weight.data(), l.in_channels, l.out_channels, l.kernel);
    const std::size_t size = static_cast<std::size_t>(l.out_channels) * plane;
    std::vector<float> output = diff_test::with_tail(std::vector<float>(size, 0.0f), plane);
    // Grid is ceil(width / 128) by height x out_channels / 64: 2 x 5 for the first layer and 1 x 6
    // for the second.
    ASSERT_EQ(launch_body(&tv::kernel_entry<&tv::corpus::emulated_conv2d_bf16>, (l.width + 127) / 128,
                          l.height * l.out_channels / 64, 128, (const unsigned short*)hwc.data(),
                          (const unsigned short*)packed.data(),
                          l.bias ? bias.data() : static_cast<const float*>(nullptr), output.data(), l.in_channels,
                          l.out_channels, l.height, l.width, l.kernel),
              0);
    // Same padding: r = 1 for kernel 3 and 0 for kernel 1.
    const int r = (l.kernel - 1) / 2;
    for (int co = 0; co < l.out_channels; ++co) {
      for (int y = 0; y < l.height; ++y) {
        for (int x = 0; x < l.width; ++x) {
          double sum = l.bias ? bias[co] : 0.0, magnitude = 0;
          for (int ci = 0; ci < l.in_channels; ++ci) {
            for (int dy = 0; dy < l.kernel; ++dy) {
              for (int dx = 0; dx < l.kernel; ++dx) {
                const int sy = y + dy - r, sx = x + dx - r;
                // Taps outside the image add nothing, which is zero padding.
                if (sy < 0 || sy >= l.height || sx < 0 || sx >= l.width) continue;
                const double term =
                    double(diff_test::bf16_round(input[(ci * l.height + sy) * l.width + sx])) *
                    diff_test::bf16_round(weight[((co * l.in_channels + ci) * l.kernel + dy) * l.kernel + dx]);
                sum += term;
                magnitude += std::fabs(term);
              }
            }
          }
          // Tolerance grows with the sum of absolute terms, so cancelling sums are not held to an
          // impossible absolute bound.
          ASSERT_NEAR(output[(static_cast<std::size_t>(co) * l.height + y) * l.width + x], sum, 1e-5 * (1 + magnitude))
              << what << " co " << co << " y " << y << " x " << x;
        }
      }
    }
    diff_test::expect_tail(output, size, what);
  }
}

// --- Q8_0 GEMM ---------------------------------------------------------------

TEST(DiffQ8Bf16Gemm, MatchesTheProductOfBf16Operands) {
  // 131 rows and 130 outputs: both partial in their second tile; two slabs.
  const int input_size = 128, output_size = 130, rows = 131;
  // Q8_0 blocks of 32 inputs, 34 bytes each: a little-endian half scale, then 32 signed codes.
  const int blocks = input_size / 32;
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<float> scale(0.005f, 0.05f);
  std::vector<unsigned char> packed(static_cast<std::size_t>(output_size) * blocks * 34);
  for (int n = 0; n < output_size; ++n) {
    for (int b = 0; b < blocks; ++b) {
      unsigned char* block = &packed[(static_cast<std::size_t>(n) * blocks + b) * 34];
      // A zero scale makes that block add nothing to output column 3.
      const std::uint16_t half = (n == 3 && b == 1) ? 0 : tv::f32_to_half_bits(scale(rng));  // a zero scale
      block[0] = static_cast<unsigned char>(half & 0xFF);
      block[1] = static_cast<unsigned char>(half >> 8);
      for (int j = 0; j < 32; ++j) block[2 + j] = static_cast<unsigned char>(static_cast<signed char>(code(rng)));
      // Column 5 has -128 at position b of block b.
      if (n == 5) block[2 + b] = static_cast<unsigned char>(-128);  // the most negative code
    }
  }
  const std::vector<float> activations = normal_values(static_cast<std::size_t>(rows) * input_size, 7);
  std::vector<std::uint16_t> words(activations.size());
  // Activations are packed to bf16 rows by the runtime kernel, as the GEMM body expects.
  ASSERT_EQ(launch("diff_pack_rows_bf16", 64, 1, 256, activations.data(), words.data(), input_size,
                   (long long)activations.size()),
            0);
  const std::size_t size = static_cast<std::size_t>(rows) * output_size;
  std::vector<float> output = diff_test::with_tail(std::vector<float>(size, kSentinel), 300);
  // Grid covers 128 x 128 tiles: ceil(130 / 128) = 2 columns by ceil(131 / 128) = 2 row tiles.
  ASSERT_EQ(launch_body(&tv::kernel_entry<&tv::corpus::emulated_q8_bf16_gemm>, (output_size + 127) / 128,
                        (rows + 127) / 128, 256, (const unsigned char*)packed.data(),
                        (const unsigned short*)words.data(), output.data(), input_size, output_size, rows),
            0);
  for (int m = 0; m < rows; ++m) {
    for (int n = 0; n < output_size; ++n) {
      double sum = 0, magnitude = 0;
      for (int kk = 0; kk < input_size; ++kk) {
        const unsigned char* block = &packed[(static_cast<std::size_t>(n) * blocks + kk / 32) * 34];
        const float s = tv::qwen_half_value(static_cast<std::uint16_t>(block[0] | (block[1] << 8)));
        // The reference rounds the dequantised weight, scale times code, to bf16 before
        // multiplying.
        const float w = diff_test::bf16_round(s * static_cast<float>(static_cast<signed char>(block[2 + kk % 32])));
        const double term = double(diff_test::bf16_round(activations[static_cast<std::size_t>(m) * input_size + kk])) * w;
        sum += term;
        magnitude += std::fabs(term);
      }
      ASSERT_NEAR(output[static_cast<std::size_t>(m) * output_size + n], sum, 1e-5 * (1 + magnitude))
          << "row " << m << " column " << n;
    }
  }
  diff_test::expect_tail(output, size, "q8 gemm");
}

// --- the named CPU copies ---------------------------------------------------

TEST(DiffTensorCoreKernels, CpuCopiesStayInBoundsAndWriteZerosOrTheBias) {
  {  // flash: rows 10 .. 29 of 40 written as zeros
    const Planes p = make_planes(1, 1, 40, 8);
    std::vector<float> output(40 * 128, kSentinel);
    ASSERT_EQ(launch("diff_flash_attention_bf16", 1, 1, 128, (const unsigned short*)p.q.data(),
                     (const unsigned short*)p.k.data(), (const unsigned short*)p.v.data(), output.data(), 1, 1, 40,
                     10, 20, 40, 0),
              0);
    // i / 128 is the row: rows 10..29, from q_first 10 and q_rows 20, must be zero and all others
    // untouched.
    for (int i = 0; i < 40 * 128; ++i) ASSERT_EQ(output[i], i / 128 >= 10 && i / 128 < 30 ? 0.0f : kSentinel) << i;
  }
  {  // convolution: the bias on every pixel of a 3 x 70 image
    const int in = 16, out = 64, height = 3, width = 70, plane = height * width;
    // 0x3F80 is bf16 1.0, so a real convolution would give a nonzero sum; only the bias is
    // expected.
    const std::vector<std::uint16_t> input(static_cast<std::size_t>(plane) * in, 0x3F80);
    const std::vector<std::uint16_t> weight(static_cast<std::size_t>(9) * out * in, 0x3F80);
    const std::vector<float> bias = normal_values(out, 9);
    std::vector<float> output = diff_test::with_tail(std::vector<float>(out * plane, kSentinel), plane);
    ASSERT_EQ(launch("diff_conv2d_bf16", 1, height * out / 64, 128, input.data(), weight.data(), bias.data(),
                     output.data(), in, out, height, width, 3),
              0);
    // i / plane is the output channel whose bias each pixel must hold.
    for (int i = 0; i < out * plane; ++i) ASSERT_EQ(output[i], bias[i / plane]) << i;
    diff_test::expect_tail(output, out * plane, "conv2d_bf16");
  }
  {  // Q8_0 GEMM: zeros over 3 x 6
    // Six output columns of two 34-byte blocks each, filled with 0x11, times three rows of 64
    // ones; all 18 outputs must be zero.
    const std::vector<unsigned char> packed(6 * 2 * 34, 0x11);
    const std::vector<std::uint16_t> input(3 * 64, 0x3F80);
    std::vector<float> output = diff_test::with_tail(std::vector<float>(18, kSentinel));
    ASSERT_EQ(launch("diff_q8_bf16_gemm", 1, 1, 256, packed.data(), input.data(), output.data(), 64, 6, 3), 0);
    for (int i = 0; i < 18; ++i) ASSERT_EQ(output[i], 0.0f) << i;
    diff_test::expect_tail(output, 18, "q8 gemm");
  }
}

}  // namespace
