// The MMQ core in the CPU build: the shuffle forms of the int8 step and the
// fragment load against plain integer products, and the skeletons that no
// K-quant format instantiates (the two-scale tail, the single-scale kernel
// with a codebook copy and its tail) through test instances, against the
// corpus kernels.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "mmq_test_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/qwen/q8_tiled_skeletons.cuh"
#include "kernels/mmq/mmq_core.cuh"
#include "kernels/mmq/mmq_skeletons.cuh"

__device__ int code_word(const signed char* p) {
  int w;
  std::memcpy(&w, p, 4);
  return w;
}

// One warp: A is 16 rows x k codes (row-major), B 8 tokens x k codes (token
// after token), k = 16 or 32; each lane loads its fragments, starts from its
// four d_in values and writes its four results.
__global__ void mma_probe_kernel(const signed char* a, const signed char* b, const int* d_in, int k, int* d_out) {
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int slot = lane & 3;
  int d[4];
  for (int i = 0; i < 4; ++i) d[i] = d_in[4 * lane + i];
  const int a_lo[2] = {code_word(a + quad * k + 4 * slot), code_word(a + (quad + 8) * k + 4 * slot)};
  const int b_lo = code_word(b + quad * k + 4 * slot);
  if (k == 16) {
    mma_m16n8k16_s8(d, a_lo, b_lo);
  } else {
    const int a_hi[2] = {code_word(a + quad * k + 16 + 4 * slot), code_word(a + (quad + 8) * k + 16 + 4 * slot)};
    mma_m16n8k32_s8(d, a_lo, a_hi, b_lo, code_word(b + quad * k + 16 + 4 * slot));
  }
  for (int i = 0; i < 4; ++i) d_out[4 * lane + i] = d[i];
}

// One warp: rows 0..15 of `rows` staged in shared memory, lanes 0..15 pass
// rows 0..15 and lanes 16..31 the decoy rows 16..31.
__global__ void ldmatrix_probe_kernel(const int4* rows, int* out) {
  TEMBRISOL_SHARED_ARRAY(int4, staged, 32);
  const int lane = threadIdx.x & 31;
  staged[lane] = rows[lane];
  __syncwarp();
  int d[2];
  ldmatrix_x2_b16(d, staged + lane);
  out[2 * lane] = d[0];
  out[2 * lane + 1] = d[1];
}

// Skeleton instances. The codebook decoder maps every Q8_0 code byte c
// through a 256-byte table that the fill makes c -> 255 - c (the bitwise
// complement), so a kernel that decodes before the fill sees zeros.
TEMBRISOL_Q8_MMQ_N(test_q3k_q8_mmq_n, q3k_q8_decode, 110)

__device__ void test_complement_table(unsigned char* tables) {
  for (int i = threadIdx.x; i < 256; i += blockDim.x) tables[i] = (unsigned char)(255 - i);
}
__device__ void test_q80_complement_decode(const unsigned char* row, int group, int (&words)[8], float* low,
                                           float* high, const unsigned char* tables) {
  q80_q8_decode(row, group, words, low, high);
  for (int k = 0; k < 8; ++k) {
    const unsigned int w = (unsigned int)words[k];
    words[k] = (int)(tables[w & 255] | (tables[(w >> 8) & 255] << 8) | (tables[(w >> 16) & 255] << 16) |
                     ((unsigned int)tables[w >> 24] << 24));
  }
}
TEMBRISOL_Q8_MMQ_ONE_T(test_q80_complement_mmq, test_q80_complement_decode, 272, test_complement_table, 256)
TEMBRISOL_Q8_MMQ_ONE_N(test_q80_complement_mmq_n, test_q80_complement_decode, 272, test_complement_table, 256)

// A codebook kernel without a table (16-byte buffer, never read).
__device__ void test_no_table(unsigned char*) {}
__device__ void test_q80_untabled_decode(const unsigned char* row, int group, int (&words)[8], float* low,
                                         float* high, const unsigned char*) {
  q80_q8_decode(row, group, words, low, high);
}
TEMBRISOL_Q8_MMQ_ONE_T(test_q80_untabled_mmq, test_q80_untabled_decode, 272, test_no_table, 0)

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

// D[row][token] = d_in + sum over k of A[row][k] B[token][k], per lane item.
void check_mma(const std::vector<signed char>& a, const std::vector<signed char>& b, int k,
               const std::vector<int>& d_in, const std::vector<int>& d_out, const std::string& what) {
  for (int lane = 0; lane < 32; ++lane) {
    for (int item = 0; item < 4; ++item) {
      const int row = lane / 4 + (item >= 2 ? 8 : 0);
      const int token = 2 * (lane % 4) + (item & 1);
      long long want = d_in[4 * lane + item];
      for (int i = 0; i < k; ++i) want += static_cast<long long>(a[row * k + i]) * b[token * k + i];
      ASSERT_EQ(d_out[4 * lane + item], want) << what << " lane " << lane << " item " << item;
    }
  }
}

TEST(MmqCore, EmulatedInt8StepsEqualIntegerProducts) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_int_distribution<int> start(-1000000, 1000000);
  for (int k : {16, 32}) {
    // Random codes, then the extremes: every product 16384 or -16256.
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<signed char> a(16 * k), b(8 * k);
      for (auto& c : a) c = static_cast<signed char>(trial == 4 ? -128 : trial == 5 ? 127 : code(rng));
      for (auto& c : b) c = static_cast<signed char>(trial >= 4 ? -128 : code(rng));
      std::vector<int> d_in(128), d_out(128, 0);
      for (int& d : d_in) d = trial == 0 ? 0 : start(rng);
      const signed char* pa = a.data();
      const signed char* pb = b.data();
      const int* pd = d_in.data();
      int kk = k;
      int* po = d_out.data();
      void* args[] = {&pa, &pb, &pd, &kk, &po};
      ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::mma_probe_kernel>, true, 1, 1, 32, 0, args), 0);
      check_mma(a, b, k, d_in, d_out, "k=" + std::to_string(k) + " trial " + std::to_string(trial));
    }
  }
}

TEST(MmqCore, EmulatedFragmentLoadGivesEachLaneItsWords) {
  std::vector<corpus::int4> rows(32);
  for (int r = 0; r < 32; ++r) rows[r] = corpus::int4{1000 * r, 1000 * r + 1, 1000 * r + 2, 1000 * r + 3};
  std::vector<int> out(64, -1);
  const corpus::int4* p = rows.data();
  int* o = out.data();
  void* args[] = {&p, &o};
  ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::ldmatrix_probe_kernel>, true, 1, 1, 32, 0, args), 0);
  for (int lane = 0; lane < 32; ++lane) {
    for (int m = 0; m < 2; ++m) {
      // Word lane % 4 of row lane / 4 of tile m; the decoy rows never show.
      EXPECT_EQ(out[2 * lane + m], 1000 * (8 * m + lane / 4) + lane % 4) << "lane " << lane << " tile " << m;
    }
  }
}

MmqLaunch test_mmq(const char* name, tv::KernelEntryFn entry, int tile_tokens, unsigned shared) {
  MmqLaunch k;
  k.name = name;
  k.entry = entry;
  k.tile_tokens = tile_tokens;
  k.shared = shared;
  return k;
}

// Each result of a tail kernel gets the same products in the same order as
// the full-tile kernel, so the two agree exactly on the tokens of one tile.
TEST(MmqCore, TwoScaleTailEqualsTheFullTileKernel) {
  const int n = 512, outputs = 40, tokens = 33;
  const Bytes m = random_matrix(GgmlType::Q3_K, static_cast<std::int64_t>(outputs) * n, 41);
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 42), n, tokens);
  const MmqLaunch full = corpus_mmq("q3k_q8_mmq");
  const MmqLaunch tail = test_mmq("test_q3k_q8_mmq_n", &tv::kernel_entry<&corpus::test_q3k_q8_mmq_n>, 32, 0);
  const std::vector<float> want = run_mmq(full, m.get(), q, 0, tokens, outputs);
  // 33 tokens: two token tiles of the tail kernel.
  const std::vector<float> got = run_mmq(tail, m.get(), q, 0, tokens, outputs);
  EXPECT_EQ(got, want);
  // A remainder of 5 tokens from token 28, pointers advanced to it.
  const std::vector<float> remainder = run_mmq(tail, m.get(), q, 28, 5, outputs);
  for (int t = 0; t < 5; ++t) {
    for (int r = 0; r < outputs; ++r) {
      ASSERT_EQ(remainder[t * outputs + r], want[(28 + t) * outputs + r]) << "token " << t << " row " << r;
    }
  }
  EXPECT_EQ(remainder[5 * outputs], 123.0f);
}

// The codebook kernel decodes through the block's copy, filled by every
// thread before the first decode: on complemented codes it equals the plain
// single-scale kernel on a matrix whose codes are complemented, bit for bit.
TEST(MmqCore, CodebookKernelsDecodeThroughTheBlocksTableCopy) {
  const int n = 512, outputs = 40, tokens = 40;
  const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
  const Bytes m = random_matrix(GgmlType::Q8_0, elements, 43);
  Bytes complemented(m.size);
  std::memcpy(complemented.get(), m.get(), m.size);
  for (std::int64_t block = 0; block < elements / 32; ++block) {
    for (int i = 0; i < 32; ++i) complemented.get()[block * 34 + 2 + i] ^= 0xff;
  }
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 44, 2.0f), n, tokens);
  const std::vector<float> want = run_mmq(corpus_mmq("q80_q8_mmq"), complemented.get(), q, 0, tokens, outputs);
  const MmqLaunch with_table = test_mmq("test_q80_complement_mmq",
                                        &tv::kernel_entry<&corpus::test_q80_complement_mmq>, 128, 320 * 256);
  EXPECT_EQ(run_mmq(with_table, m.get(), q, 0, tokens, outputs), want);
  // The tail twin on the last 5 tokens, pointers advanced to them.
  const MmqLaunch tail = test_mmq("test_q80_complement_mmq_n",
                                  &tv::kernel_entry<&corpus::test_q80_complement_mmq_n>, 32, 320 * (128 + 32));
  const std::vector<float> remainder = run_mmq(tail, m.get(), q, 35, 5, outputs);
  for (int t = 0; t < 5; ++t) {
    for (int r = 0; r < outputs; ++r) ASSERT_EQ(remainder[t * outputs + r], want[(35 + t) * outputs + r]);
  }
  EXPECT_EQ(remainder[5 * outputs], 123.0f);
  // No table (table_bytes 0): the plain kernel's results on the plain matrix.
  const MmqLaunch untabled =
      test_mmq("test_q80_untabled_mmq", &tv::kernel_entry<&corpus::test_q80_untabled_mmq>, 128, 320 * 256);
  EXPECT_EQ(run_mmq(untabled, m.get(), q, 0, tokens, outputs),
            run_mmq(corpus_mmq("q80_q8_mmq"), m.get(), q, 0, tokens, outputs));
}

}  // namespace
