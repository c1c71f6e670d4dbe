// The corpus weight decoders, called from small test kernels compiled through
// the CPU prelude like the corpus itself: every decoder form against the host
// decoders of the same blocks.
#include <gtest/gtest.h>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "weight_kernels_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"

// Decoder selectors passed to the kernels as a plain int type argument. kElementTypes below pairs
// each one with the host GGML type whose decode it must match.
enum TestType { kQ2K, kQ3K, kQ4K, kQ5K, kQ6K, kQ40, kQ20, kQ80, kF32 };

// Dispatches flat element index a to the per-element decoder for type. Any value outside the eight
// listed cases reaches f32_head_value, kF32 among them.
__device__ float element_value(int type, const unsigned char* packed, long long a) {
  switch (type) {
    case kQ2K: return q2k_value(packed, a);
    case kQ3K: return q3k_value(packed, a);
    case kQ4K: return q4k_value(packed, a);
    case kQ5K: return q5k_value(packed, a);
    case kQ6K: return q6k_value(packed, a);
    case kQ40: return ggml_q4_0_load(packed, a);
    case kQ20: return q20_value(packed, a);
    case kQ80: return q80_value(packed, a);
    default: return f32_head_value(packed, a);
  }
}

// One block of threads striding over the elements.
__global__ void decode_elements_kernel(const unsigned char* packed, int type, int count, float* out) {
  // Thread t writes elements t, t + blockDim.x, and so on. With 256 threads and count 1024, each
  // thread decodes four elements, and every index below count is written exactly once.
  for (int i = threadIdx.x; i < count; i += blockDim.x) out[i] = element_value(type, packed, i);
}

__global__ void octet_kernel(const unsigned char* packed, int type, int octets, float* out) {
  // The octet index is handed to the decoders as the pair (o >> 5, o & 31), and its eight values
  // fill out[8*o .. 8*o+7]. For o = 37 the pair is (1, 5) and the values land at 296..303. Only
  // kQ2K, kQ40 and kQ20 fill values, and only those three are launched.
  for (int o = threadIdx.x; o < octets; o += blockDim.x) {
    float values[8];
    if (type == kQ2K) q2k_octet(packed, o >> 5, o & 31, values);
    if (type == kQ40) q40_octet(packed, o >> 5, o & 31, values);
    if (type == kQ20) q20_octet(packed, o >> 5, o & 31, values);
    for (int k = 0; k < 8; ++k) out[8 * o + k] = values[k];
  }
}

// Each group's decoded weights (scale * code - offset per half) and its group dot.
__global__ void q8_group_kernel(const unsigned char* row_data, int type, int groups, const signed char* vector,
                                const __half* scales, float* weights, float* dots) {
  // One thread per 32-value group. The decode yields packed codes, per-half scales and offsets,
  // and the group dot against the Q8 vector is taken by a separate call. That lets the weights and
  // the dot both be checked against the same host decode.
  for (int g = threadIdx.x; g < groups; g += blockDim.x) {
    int words[8];
    // ol and oh start at zero because the Q3_K, Q6_K and Q8_0 decoders get no offset pointers. For
    // them the reconstruction below subtracts nothing.
    float sl, sh, ol = 0.0f, oh = 0.0f;
    switch (type) {
      case kQ2K: q2k_q8_decode(row_data, g, words, &sl, &sh, &ol, &oh); dots[g] = q2k_q8_group(row_data, vector, scales, g); break;
      case kQ3K: q3k_q8_decode(row_data, g, words, &sl, &sh); dots[g] = q3k_q8_group(row_data, vector, scales, g); break;
      case kQ4K: q4k_q8_decode(row_data, g, words, &sl, &sh, &ol, &oh); dots[g] = q4k_q8_group(row_data, vector, scales, g); break;
      case kQ5K: q5k_q8_decode(row_data, g, words, &sl, &sh, &ol, &oh); dots[g] = q5k_q8_group(row_data, vector, scales, g); break;
      case kQ6K: q6k_q8_decode(row_data, g, words, &sl, &sh); dots[g] = q6k_q8_group(row_data, vector, scales, g); break;
      default: q80_q8_decode(row_data, g, words, &sl, &sh); dots[g] = q80_q8_group(row_data, vector, scales, g); break;
    }
    for (int e = 0; e < 32; ++e) {
      // Code e is byte e & 3 of word e >> 2, sign-extended through signed char. For e = 13 that is
      // word 3 shifted right by 8. Elements 0..15 use the low-half scale and offset, 16..31 the
      // high half.
      const int code = (signed char)(words[e >> 2] >> (8 * (e & 3)));
      weights[32 * g + e] = e < 16 ? sl * (float)code - ol : sh * (float)code - oh;
    }
  }
}

// One warp: the whole row's dot from the warp row-dot decoders.
__global__ void row_dot_kernel(const unsigned char* packed, int type, const float* vector, int row, int input_size,
                               float* out) {
  const int lane = threadIdx.x & 31;
  // Any type other than kQ5K takes the Q6_K path. warp_reduce_sum combines the 32 lane partials,
  // and only lane 0 stores the result.
  const float partial = type == kQ5K ? q5k_row_dot_warp(packed, vector, row, input_size, lane)
                                     : q6k_row_dot_warp(packed, vector, row, input_size, lane);
  const float sum = warp_reduce_sum(partial);
  if (lane == 0) *out = sum;
}

__global__ void reduce_twice_kernel(const float* values, float* out) {
  // Two block reductions back to back over values[0, blockDim) and values[blockDim, 2*blockDim).
  // The test expects both totals, so the second call must return its own sum right after the
  // first.
  const float a = block_reduce_sum(values[threadIdx.x]);
  const float b = block_reduce_sum(values[blockDim.x + threadIdx.x]);
  if (threadIdx.x == 0) {
    out[0] = a;
    out[1] = b;
  }
}

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

int launch_test(tv::KernelEntryFn entry, bool fibers, unsigned threads, void** args) {
  // Launches a 1 x 1 grid of `threads` threads with no dynamic shared memory. fibers is set only
  // for the kernels that reduce across threads (warp and block sums). The emulator's status is
  // returned, and 0 is expected.
  return tv::launch_emulated_entry(entry, fibers, 1, 1, threads, 0, args);
}

struct TypeCase {
  GgmlType type;
  int test_type;
};
// Every decoder form paired with its host type. The Q8 group test skips Q4_0, Q2_0 and F32 from
// this list.
const TypeCase kElementTypes[] = {
    {GgmlType::Q2_K, corpus::kQ2K}, {GgmlType::Q3_K, corpus::kQ3K}, {GgmlType::Q4_K, corpus::kQ4K},
    {GgmlType::Q5_K, corpus::kQ5K}, {GgmlType::Q6_K, corpus::kQ6K}, {GgmlType::Q4_0, corpus::kQ40},
    {GgmlType::Q2_0, corpus::kQ20}, {GgmlType::Q8_0, corpus::kQ80}, {GgmlType::F32, corpus::kF32}};

TEST(WeightDecoders, PerElementDecodersEqualTheHostDecoders) {
  const int count = 1024;
  for (const TypeCase& c : kElementTypes) {
    const Bytes m = random_matrix(c.type, count, 11);
    const std::vector<float> want = host_decode(c.type, m, count);
    std::vector<float> got(count);
    const unsigned char* p = m.get();
    int type = c.test_type, n = count;
    float* out = got.data();
    void* args[] = {&p, &type, &n, &out};
    // Floats are compared with ASSERT_EQ, so device and host decodes of the seed-11 matrix must be
    // bit-identical. The kernel arguments are pointers to these locals, in parameter order.
    ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::decode_elements_kernel>, false, 256, args), 0);
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], want[i]) << tv::ggml_type_name(c.type) << " element " << i;
  }
}

TEST(WeightDecoders, OctetsEqualEightElementDecodes) {
  // 640 values: a Q2_0 row need only be whole 64-value blocks.
  for (const auto& [type, test_type, count] :
       {std::tuple{GgmlType::Q2_K, corpus::kQ2K, 1024}, std::tuple{GgmlType::Q4_0, corpus::kQ40, 1024},
        std::tuple{GgmlType::Q2_0, corpus::kQ20, 640}}) {
    const Bytes m = random_matrix(type, count, 12);
    const std::vector<float> want = host_decode(type, m, count);
    // The -99 prefill makes an octet slot that nothing wrote show up as a mismatch rather than as
    // zeroed memory.
    std::vector<float> got(count, -99.0f);
    const unsigned char* p = m.get();
    // 1024 values give 128 octets and 640 give 80; 64 threads stride over them.
    int t = test_type, octets = count / 8;
    float* out = got.data();
    void* args[] = {&p, &t, &octets, &out};
    ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::octet_kernel>, false, 64, args), 0);
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], want[i]) << tv::ggml_type_name(type) << " element " << i;
  }
}

TEST(WeightDecoders, Q8GroupDecodersAndDotsMatchTheElementDecode) {
  const int n = 768, groups = n / 32;  // three units: the second row of Q3_K and Q6_K is 2-byte aligned only
  const std::vector<float> xf = random_vector(n, 13, 2.0f);
  std::vector<float> x_with_zero_group = xf;
  // Zeroing elements 64..95 gives Q8 group 2 all-zero codes. Its dot must then be exactly 0, even
  // for decoders that subtract an offset (checked at 176).
  for (int i = 64; i < 96; ++i) x_with_zero_group[i] = 0.0f;  // group 2: scale 1.0, all codes 0
  const Q8Rows q(x_with_zero_group, n, 1);
  std::vector<double> x(n);
  // x holds the activations the kernels actually see (code times f16 scale). The reference dot
  // therefore tests only the weight decode and the summation, not the Q8 rounding.
  for (int i = 0; i < n; ++i) x[i] = q.value(0, i);
  for (const TypeCase& c : kElementTypes) {
    if (c.type == GgmlType::Q4_0 || c.type == GgmlType::Q2_0 || c.type == GgmlType::F32) continue;
    // Two rows; the second starts at an odd offset of units for Q3_K and Q6_K
    // (2-byte aligned only), and its Q8_0 groups alternate even and odd.
    const Bytes m = random_matrix(c.type, 2 * n, 14);
    const std::vector<float> w = host_decode(c.type, m, 2 * n);
    // Bytes per 256-value unit of a row: the layout's block size, or 272 for Q8_0 (eight 34-byte
    // blocks). Row 1 starts 3 units in: 330 bytes for Q3_K and 630 for Q6_K, both even but not
    // multiples of 4.
    const int unit = c.type == GgmlType::Q8_0 ? 272 : layout_of(c.type).bytes;
    for (int row = 0; row < 2; ++row) {
      const unsigned char* p = m.get() + static_cast<std::size_t>(row) * (n / 256) * unit;
      std::vector<float> weights(n), dots(groups);
      int t = c.test_type, gs = groups;
      const signed char* v = q.row_codes(0);
      const std::uint16_t* s = q.row_scales(0);
      float* wo = weights.data();
      float* d = dots.data();
      void* args[] = {&p, &t, &gs, &v, &s, &wo, &d};
      ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::q8_group_kernel>, false, 128, args), 0);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(weights[i], w[row * n + i]) << tv::ggml_type_name(c.type) << " row " << row << " element " << i;
      }
      for (int g = 0; g < groups; ++g) {
        double want = 0.0, magnitude = 0.0;
        for (int e = 0; e < 32; ++e) {
          // The reference group dot is computed in double. The tolerance scales with the sum of
          // |terms|, so cancellation inside a group does not tighten it.
          const double term = static_cast<double>(w[row * n + 32 * g + e]) * x[32 * g + e];
          want += term;
          magnitude += std::fabs(term);
        }
        EXPECT_NEAR(dots[g], want, 1e-6 * magnitude + 1e-9) << tv::ggml_type_name(c.type) << " group " << g;
      }
      EXPECT_EQ(dots[2], 0.0f) << tv::ggml_type_name(c.type);  // also for the types with a minimum
    }
  }
}

TEST(WeightDecoders, WarpRowDotsEqualTheElementSum) {
  // Q6_K on 320 values (not whole super-blocks) takes the element path.
  for (const auto& [type, test_type, n] :
       {std::tuple{GgmlType::Q5_K, corpus::kQ5K, 768}, std::tuple{GgmlType::Q6_K, corpus::kQ6K, 768},
        std::tuple{GgmlType::Q6_K, corpus::kQ6K, 320}}) {
    // Three rows, so the decoders must locate rows 1 and 2 from row and input_size alone.
    const int rows = 3;
    const Bytes m = random_matrix(type, static_cast<std::int64_t>(rows) * n, 15);
    const std::vector<float> w = host_decode(type, m, static_cast<std::int64_t>(rows) * n);
    const std::vector<float> xf = random_vector(n, 16);
    const std::vector<double> x(xf.begin(), xf.end());
    for (int row = 0; row < rows; ++row) {
      float got = 0.0f;
      const unsigned char* p = m.get();
      int t = test_type, r = row, size = n;
      const float* v = xf.data();
      float* out = &got;
      void* args[] = {&p, &t, &v, &r, &size, &out};
      // 32 threads with fibers on: exactly one warp.
      ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::row_dot_kernel>, true, 32, args), 0);
      const RefDot ref = reference_dot(w, row, n, x.data());
      EXPECT_NEAR(got, ref.value, 1e-5 * ref.magnitude) << tv::ggml_type_name(type) << " " << n << " row " << row;
    }
  }
}

TEST(WeightDecoders, BlockReduceSumTwiceInARowForEveryBlockWidth) {
  // Widths of one, three, eight and 32 warps, so partial and full warp counts are both covered.
  for (unsigned threads : {32u, 96u, 256u, 1024u}) {
    std::vector<float> values(2 * threads);
    double a = 0.0, b = 0.0;
    for (unsigned i = 0; i < threads; ++i) {
      values[i] = static_cast<float>(i % 7) - 3.0f;  // small integers: every sum is exact
      values[threads + i] = static_cast<float>(i % 5);
      a += values[i];
      b += values[threads + i];
    }
    // The -1 prefill exposes a result that thread 0 never wrote.
    float out[2] = {-1.0f, -1.0f};
    const float* v = values.data();
    float* o = out;
    void* args[] = {&v, &o};
    ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::reduce_twice_kernel>, true, threads, args), 0);
    EXPECT_EQ(out[0], a) << threads;
    EXPECT_EQ(out[1], b) << threads;
  }
}

}  // namespace
