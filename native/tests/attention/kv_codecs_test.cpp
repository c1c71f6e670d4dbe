// The KV codecs of the corpus, called from small test kernels compiled
// through the CPU prelude like the corpus itself: the TurboQuant sign hash,
// code packing, the Walsh-Hadamard transform and the block encoder; and the
// host view of the cache layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "kv_test_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/attention/kv_layout.cuh"
#include "kernels/attention/kv_codecs.cuh"
#include "kernels/attention/turbo_codec.cuh"

__global__ void signs_kernel(int count, unsigned int stream, float* out) {
  for (int i = threadIdx.x; i < count; i += blockDim.x) out[i] = turbo_sign_d(i, stream);
}

__global__ void pack_kernel(const int* codes, int bits, unsigned char* packed, int* unpacked) {
  if (threadIdx.x != 0) return;
  for (int i = 0; i < 32; ++i) turbo_pack_d(packed, i, bits, codes[i]);
  for (int i = 0; i < 32; ++i) unpacked[i] = turbo_unpack_d(packed, i, bits);
}

// rows of `dim` floats: sign flip of stream_in, transform, (again when
// twice), sign flip of stream_out; one block per row.
__global__ void rotate_kernel(float* rows, int dim, int twice, unsigned int stream_in, int flip_out,
                              unsigned int stream_out) {
  TEMBRISOL_SHARED_ARRAY(float, v, TURBO_MAX_DIM);
  float* row = rows + (long long)blockIdx.x * dim;
  for (int d = threadIdx.x; d < dim; d += blockDim.x) v[d] = row[d] * turbo_sign_d(d, stream_in);
  __syncthreads();
  turbo_fwht_shared(v, dim);
  if (twice) turbo_fwht_shared(v, dim);
  for (int d = threadIdx.x; d < dim; d += blockDim.x) row[d] = v[d] * (flip_out ? turbo_sign_d(d, stream_out) : 1.0f);
}

__global__ void encode_kernel(const float* values, int bits, int blocks, unsigned char* out, float* decoded) {
  for (int b = threadIdx.x; b < blocks; b += blockDim.x) {
    unsigned char* block = out + b * (2 + 4 * bits);
    if (bits == 3) {
      turbo_encode_block_d<3>(values + 32 * b, block);
      for (int e = 0; e < 32; ++e) decoded[32 * b + e] = kv_ld_turbo<3>(block, e);
    } else {
      turbo_encode_block_d<4>(values + 32 * b, block);
      for (int e = 0; e < 32; ++e) decoded[32 * b + e] = kv_ld_turbo<4>(block, e);
    }
  }
}
}  // namespace tembrisol::v2::corpus

namespace {

using namespace kv_test;
namespace corpus = tembrisol::v2::corpus;

int run(tv::KernelEntryFn entry, bool fibers, unsigned blocks, unsigned threads, void** args) {
  return tv::launch_emulated_entry(entry, fibers, blocks, 1, threads, 0, args);
}

TEST(KvLayout, RowBytesPerTypeAndRefusedGeometries) {
  struct Case {
    int type, head_dim;
    long long bytes;
  };
  const Case cases[] = {
      {tv::kKvTypeF32, 128, 512},   {tv::kKvTypeF16, 96, 192},     {tv::kKvTypeBf16, 64, 128},
      {tv::kKvTypeQ8, 128, 136},    {tv::kKvTypeTurbo3, 256, 112}, {tv::kKvTypeTurbo4, 512, 288},
      {tv::kKvTypeQ8, 48, -1},      {tv::kKvTypeTurbo4, 40, -1},   {tv::kKvTypeF32, 0, -1},
      {6, 128, -1},                 {-1, 128, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(tv::kv_row_bytes(c.type, c.head_dim), c.bytes) << c.type << " " << c.head_dim;
  // Row offsets in 64 bits: past 2^31 rows and bytes.
  EXPECT_EQ(tv::kv_row_index(40000, 60000, 59999), 40000LL * 60000 + 59999);
  EXPECT_EQ(tv::attention_record_offset(3, 2, 4, 256), (3LL * 4 + 2) * 258);
}

TEST(TurboCodec, SignStreamsFollowTheHash) {
  std::vector<float> out(8);
  float* o = out.data();
  int count = 8;
  unsigned int stream = 0;
  void* args[] = {&count, &stream, &o};
  const auto entry = &tv::kernel_entry<&corpus::signs_kernel>;
  ASSERT_EQ(run(entry, false, 1, 32, args), 0);
  EXPECT_EQ(out, (std::vector<float>{1, 1, -1, -1, -1, -1, 1, 1}));
  stream = 1;
  ASSERT_EQ(run(entry, false, 1, 32, args), 0);
  EXPECT_EQ(out, (std::vector<float>{-1, 1, 1, 1, 1, -1, 1, -1}));
}

TEST(TurboCodec, CodesPackFromTheLowBitAndStraddleBytes) {
  for (int bits : {3, 4}) {
    std::vector<int> codes(32), unpacked(32, -1);
    std::mt19937 rng(bits);
    for (int& c : codes) c = static_cast<int>(rng() % (1u << bits));
    std::vector<unsigned char> packed(4 * bits + 4, 0);
    const int* c = codes.data();
    unsigned char* p = packed.data();
    int* u = unpacked.data();
    void* args[] = {&c, &bits, &p, &u};
    ASSERT_EQ(run(&tv::kernel_entry<&corpus::pack_kernel>, false, 1, 32, args), 0);
    EXPECT_EQ(unpacked, codes) << bits;
    // The bytes as a little-endian bit string: code i at bits i * BITS.
    for (int i = 0; i < 32; ++i) {
      int v = 0;
      for (int k = 0; k < bits; ++k) v |= ((packed[(i * bits + k) / 8] >> ((i * bits + k) % 8)) & 1) << k;
      EXPECT_EQ(v, codes[i]) << bits << " code " << i;
    }
    for (int i = 4 * bits; i < 4 * bits + 4; ++i) EXPECT_EQ(packed[i], 0) << "past the block";
  }
  // Code 2 of a 3-bit block spans bits 6..8; code 31 of a 4-bit block is the
  // high nibble of the last byte.
  for (int bits : {3, 4}) {
    std::vector<int> codes(32, 0), unpacked(32);
    codes[2] = 7;
    codes[31] = bits == 3 ? 5 : 9;
    std::vector<unsigned char> packed(16, 0);
    const int* c = codes.data();
    unsigned char* p = packed.data();
    int* u = unpacked.data();
    void* args[] = {&c, &bits, &p, &u};
    ASSERT_EQ(run(&tv::kernel_entry<&corpus::pack_kernel>, false, 1, 32, args), 0);
    if (bits == 3) {
      EXPECT_EQ(packed[0], 0xC0);
      EXPECT_EQ(packed[1], 0x01);
      EXPECT_EQ(packed[11], 0xA0);  // code 31 at bits 93..95
    } else {
      EXPECT_EQ(packed[1], 0x07);
      EXPECT_EQ(packed[15], 0x90);
    }
    EXPECT_EQ(unpacked[2], 7);
  }
}

// The orthonormal Hadamard matrix times x, in double.
std::vector<double> hadamard(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<double> y(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) y[i] += (__builtin_popcountll(i & j) & 1 ? -1.0 : 1.0) * x[j];
    y[i] /= std::sqrt(static_cast<double>(n));
  }
  return y;
}

TEST(TurboCodec, TransformIsTheOrthonormalHadamardAndItsOwnInverse) {
  for (int dim : {32, 128, 512}) {
    const std::vector<float> start = random_vector(2 * dim, dim);
    // Once, no signs: the Hadamard transform of each row.
    std::vector<float> rows = start;
    float* r = rows.data();
    int twice = 0, flip = 0;
    unsigned int s0 = 0, s1 = 1;
    void* args[] = {&r, &dim, &twice, &s0, &flip, &s1};
    const auto entry = &tv::kernel_entry<&corpus::rotate_kernel>;
    // Stream-0 signs in, no signs out: compare with H S x.
    ASSERT_EQ(run(entry, true, 2, 256, args), 0);
    for (int row = 0; row < 2; ++row) {
      std::vector<float> signed_row(start.begin() + row * dim, start.begin() + (row + 1) * dim);
      for (int d = 0; d < dim; ++d) signed_row[d] *= (tv::turbo_sign_hash(d, 0) & 1) ? -1.0f : 1.0f;
      const std::vector<double> want = hadamard(signed_row);
      for (int d = 0; d < dim; ++d) ASSERT_NEAR(rows[row * dim + d], want[d], 1e-5) << dim << " " << d;
    }
    // Rotated and rotated back with the same stream: the start again; with
    // the other stream's signs on the way out: not.
    for (unsigned int out_stream : {0u, 1u}) {
      rows = start;
      twice = 1;
      flip = 1;
      s1 = out_stream;
      ASSERT_EQ(run(entry, true, 2, 64, args), 0);
      double worst = 0.0;
      for (int i = 0; i < 2 * dim; ++i) worst = std::max(worst, std::fabs(rows[i] - static_cast<double>(start[i])));
      if (out_stream == 0) {
        EXPECT_LT(worst, 1e-5) << dim;
      } else {
        EXPECT_GT(worst, 0.1) << dim;
      }
    }
  }
}

TEST(TurboCodec, EncoderFitsTheScaleAndKeepsEmptyBlocksZero) {
  for (int bits : {3, 4}) {
    const int bytes = 2 + 4 * bits;
    const int blocks = 6;
    std::vector<float> values = random_vector(32 * blocks, 40 + bits);
    for (int i = 32; i < 64; ++i) values[i] = 0.0f;    // block 1: all zero
    values[64 + 5] = std::nanf("");                      // block 2: a NaN
    for (int i = 96; i < 128; ++i) values[i] *= 1e-3f;   // block 3: small
    std::vector<unsigned char> out(static_cast<std::size_t>(bytes) * blocks, 0xEE);
    std::vector<float> decoded(32 * blocks);
    const float* v = values.data();
    unsigned char* o = out.data();
    float* dec = decoded.data();
    int b = bits, n = blocks;
    void* args[] = {&v, &b, &n, &o, &dec};
    ASSERT_EQ(run(&tv::kernel_entry<&corpus::encode_kernel>, false, 1, 32, args), 0);
    for (int k : {1, 2}) {
      for (int i = 0; i < bytes; ++i) EXPECT_EQ(out[k * bytes + i], 0) << bits << " block " << k;
      for (int e = 0; e < 32; ++e) EXPECT_EQ(decoded[32 * k + e], 0.0f);
    }
    const std::vector<float> levels = bits == 3 ? std::vector<float>{TEMBRISOL_TURBO_CB3_LEVELS}
                                                : std::vector<float>{TEMBRISOL_TURBO_CB4_LEVELS};
    for (int k : {0, 3, 4, 5}) {
      const float* x = values.data() + 32 * k;
      // Host choice: nearest level of x / rms (lowest on a tie), scale the
      // least-squares fit, stored as f16.
      float energy = 0.0f;
      for (int i = 0; i < 32; ++i) energy += x[i] * x[i];
      const float inverse = 1.0f / std::sqrt(energy / 32.0f);
      float num = 0.0f, den = 0.0f;
      double error = 0.0;
      for (int i = 0; i < 32; ++i) {
        std::size_t best = 0;
        for (std::size_t l = 1; l < levels.size(); ++l) {
          if (std::fabs(x[i] * inverse - levels[l]) < std::fabs(x[i] * inverse - levels[best])) best = l;
        }
        num += x[i] * levels[best];
        den += levels[best] * levels[best];
        const int bit = i * bits;
        int code = out[k * bytes + 2 + bit / 8] >> (bit % 8);
        if (bit % 8 + bits > 8) code |= out[k * bytes + 3 + bit / 8] << (8 - bit % 8);
        EXPECT_EQ(code & ((1 << bits) - 1), static_cast<int>(best)) << bits << " block " << k << " " << i;
        error += (decoded[32 * k + i] - x[i]) * static_cast<double>(decoded[32 * k + i] - x[i]);
      }
      std::uint16_t scale;
      std::memcpy(&scale, &out[k * bytes], 2);
      EXPECT_EQ(scale, tv::f32_to_half_bits(num / den)) << bits << " block " << k;
      // Lloyd-Max mean squared error of the unit Gaussian: 0.035 (3 bits),
      // 0.0095 (4 bits); a 32-value block lands near it.
      EXPECT_LT(error / energy, bits == 3 ? 0.08 : 0.03) << bits << " block " << k;
    }
  }
}

}  // namespace
