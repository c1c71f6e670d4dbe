// Chunked-prefill attention: four query rows per warp with an online softmax
// over a linear cache, causal, against a double reference for every cache
// type; launches outside the contract; and the kernel table rows of the
// prefill and cuBLAS glue kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kv_test_util.h"
#include "tembrisol.h"

namespace {

using namespace kv_test;

constexpr float kUnwritten = -12345.0f;
const int kPrefillTypes[] = {tv::kKvTypeF32, tv::kKvTypeF16, tv::kKvTypeBf16, tv::kKvTypeQ8};

struct PrefillShape {
  int heads, kv_heads, head_dim, base_position, rows, capacity;
};

std::string prefill_name(int type) { return "kv_attention_prefill" + type_suffix(type); }

// Runs the prefill kernel with the runtime's geometry (256 threads, 32 rows
// per block) unless a grid is given; returns the output rows followed by 16
// guard floats.
std::vector<float> run_prefill(int type, const KvCache& keys, const KvCache& values, const std::vector<float>& queries,
                               const PrefillShape& s, float scale, unsigned grid_x = 0, unsigned grid_y = 0) {
  const std::size_t elements = static_cast<std::size_t>(s.rows > 0 ? s.rows : 0) * s.heads * s.head_dim;
  std::vector<float> output(elements + 16, kUnwritten);
  const float* q = queries.data();
  const void* k = keys.data();
  const void* v = values.data();
  float* o = output.data();
  int heads = s.heads, kv_heads = s.kv_heads, head_dim = s.head_dim, base = s.base_position, rows = s.rows,
      capacity = s.capacity;
  float sc = scale;
  void* args[] = {&q, &k, &v, &o, &heads, &kv_heads, &head_dim, &base, &rows, &capacity, &sc};
  if (grid_x == 0) grid_x = static_cast<unsigned>(s.heads);
  if (grid_y == 0) grid_y = static_cast<unsigned>((s.rows + 31) / 32);
  EXPECT_EQ(launch_corpus(prefill_name(type), grid_x, grid_y, 256, args), 0);
  return output;
}

// Rows past the chunk hold NaN bytes: a kernel that read past its last row's
// position would carry them into some output.
void poison_after(KvCache& cache, int position) {
  for (int g = 0; g < cache.kv_heads; ++g) {
    for (int slot = position; slot < cache.capacity; ++slot) std::memset(cache.row(g, slot), 0xFF, cache.row_bytes);
  }
}

TEST(KvPrefill, EveryCacheTypeAgainstTheCausalReference) {
  // Rows 1, 4, 5 (a lone fifth row in the second warp), 33 (two blocks of
  // the grid) and 130; a chunk at the start of the cache and after earlier
  // positions; grouped heads.
  const int row_counts[] = {1, 4, 5, 33, 130};
  const int bases[] = {0, 3, 17, 40, 6};
  for (int type : kPrefillTypes) {
    for (int head_dim : {64, 128, 256}) {
      for (int r = 0; r < 5; ++r) {
        const PrefillShape s{4, 2, head_dim, bases[r], row_counts[r], bases[r] + row_counts[r] + 4};
        KvCache keys(type, s.kv_heads, s.capacity, head_dim), values(type, s.kv_heads, s.capacity, head_dim);
        keys.fill_random(head_dim + r);
        values.fill_random(head_dim + r + 100);
        poison_after(keys, s.base_position + s.rows);
        poison_after(values, s.base_position + s.rows);
        const std::vector<float> queries =
            random_vector(static_cast<std::size_t>(s.rows) * s.heads * head_dim, 7 + r);
        const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
        const std::vector<float> output = run_prefill(type, keys, values, queries, s, scale);
        const std::string what = std::string(type_name(type)) + " d" + std::to_string(head_dim) + " rows " +
                                 std::to_string(s.rows) + " base " + std::to_string(s.base_position);
        for (int row = 0; row < s.rows; ++row) {
          std::vector<int> slots;
          for (int p = 0; p <= s.base_position + row; ++p) slots.push_back(p);
          for (int h = 0; h < s.heads; ++h) {
            const int kv_head = h / (s.heads / s.kv_heads);
            const float* q = queries.data() + (static_cast<std::size_t>(row) * s.heads + h) * head_dim;
            const RefHead ref = reference_head(q, keys, values, kv_head, slots, scale);
            const float* got = output.data() + (static_cast<std::size_t>(row) * s.heads + h) * head_dim;
            for (int d = 0; d < head_dim; ++d) {
              if (slots.size() == 1) {  // weight exactly 1: the value row itself
                ASSERT_EQ(got[d], static_cast<float>(values.element(kv_head, 0, d))) << what;
              } else {
                ASSERT_NEAR(got[d], ref.output[d], 2e-5 * ref.magnitude)
                    << what << " row " << row << " head " << h << " d " << d;
              }
            }
          }
        }
        for (std::size_t i = static_cast<std::size_t>(s.rows) * s.heads * head_dim; i < output.size(); ++i) {
          ASSERT_EQ(output[i], kUnwritten) << what;
        }
      }
    }
  }
}

TEST(KvPrefill, SmallerBlocksAndTallerGridsGiveTheSameRows) {
  // 64-thread blocks (two warps, eight rows a block) and a grid taller than
  // the rows: the same outputs bit for bit, nothing past the rows.
  const PrefillShape s{2, 1, 96, 9, 21, 32};
  KvCache keys(tv::kKvTypeBf16, 1, s.capacity, 96), values(tv::kKvTypeBf16, 1, s.capacity, 96);
  keys.fill_random(1);
  values.fill_random(2);
  const std::vector<float> queries = random_vector(static_cast<std::size_t>(s.rows) * 2 * 96, 3);
  const std::vector<float> wide = run_prefill(tv::kKvTypeBf16, keys, values, queries, s, 0.1f);
  std::vector<float> narrow(wide.size(), kUnwritten);
  const float* q = queries.data();
  const void* k = keys.data();
  const void* v = values.data();
  float* o = narrow.data();
  int heads = s.heads, kv_heads = s.kv_heads, head_dim = s.head_dim, base = s.base_position, rows = s.rows,
      capacity = s.capacity;
  float scale = 0.1f;
  void* args[] = {&q, &k, &v, &o, &heads, &kv_heads, &head_dim, &base, &rows, &capacity, &scale};
  ASSERT_EQ(launch_corpus("kv_attention_prefill_bf16", 3, 5, 64, args), 0);
  ASSERT_EQ(narrow, wide);
}

TEST(KvPrefill, LaunchesOutsideTheContractWriteNothing) {
  struct Bad {
    PrefillShape s;
    const char* why;
  };
  const Bad cases[] = {
      {{6, 4, 64, 0, 4, 8}, "heads not a multiple of kv_heads"},
      {{2, 4, 64, 0, 4, 8}, "fewer heads than kv_heads"},
      {{2, 0, 64, 0, 4, 8}, "no KV heads"},
      {{4, 2, 48, 0, 4, 8}, "head_dim not a multiple of 32"},
      {{4, 2, 288, 0, 4, 8}, "head_dim above 256"},
      {{4, 2, 64, 5, 4, 8}, "rows past the capacity"},
      {{4, 2, 64, -1, 4, 8}, "a negative base position"},
  };
  for (int type : kPrefillTypes) {
    KvCache keys(type, 4, 8, 320), values(type, 4, 8, 320);
    keys.fill_random(1);
    values.fill_random(2);
    const std::vector<float> queries = random_vector(4 * 8 * 320, 3);
    for (const Bad& b : cases) {
      const std::vector<float> output = run_prefill(type, keys, values, queries, b.s, 0.1f, 8, 1);
      for (float x : output) ASSERT_EQ(x, kUnwritten) << type_name(type) << ": " << b.why;
      ASSERT_TRUE(keys.bytes.guards_intact() && values.bytes.guards_intact()) << b.why;
    }
  }
}

// Every prefill and cuBLAS glue kernel has its CPU row, with fibers exactly
// where the body shuffles or meets a barrier; the tensor-core decode kernels
// have none, and a CPU compile binds the former and not the latter.
TEST(KvPrefillKernelTable, RowsFibersAndTheGpuOnlyKernels) {
  const std::vector<std::pair<std::string, bool>> kernels = {
      {"kv_attention_prefill", true},
      {"kv_attention_prefill_f16", true},
      {"kv_attention_prefill_bf16", true},
      {"kv_attention_prefill_q8", true},
      {"kv_attention_prefill_softmax_f16", true},
      {"kv_attention_prefill_block_softmax_f16", true},
      {"kv_attention_prefill_block_softmax_bf16", true},
      {"qwen_attention_query_f16", false},
      {"qwen_attention_query_bf16", false},
      {"qwen_attention_prefill_pack_f16", false},
      {"qwen_attention_prefill_pack_bf16", false},
      {"qwen_attention_prefill_rescale", false},
      {"qwen_attention_prefill_unpack", false},
      {"qwen_attention_prefill_unpack_gate", false},
      {"qwen_attention_prefill_unpack_norm", false},
      {"qwen_attention_prefill_unpack_gate_norm", false},
  };
  for (const auto& [name, fibers] : kernels) {
    tv::KernelEntryFn entry = nullptr;
    std::uint64_t needs_fibers = 2;
    ASSERT_TRUE(tv::find_emulated_kernel(name.c_str(), &entry, &needs_fibers)) << name;
    EXPECT_EQ(needs_fibers, fibers ? 1u : 0u) << name;
  }
  std::vector<std::string> tensor_core;
  for (const char* type : {"f16", "bf16", "q8"}) {
    for (const char* member : {"256_s8_t512", "256_s8_t256", "128_s4_t512", "128_s4_t256"}) {
      tensor_core.push_back(std::string("kv_attention_gqa_mma_") + type + "_" + member);
    }
  }
  for (const std::string& name : tensor_core) EXPECT_EQ(tv::find_emulated_kernel(name.c_str()), nullptr) << name;

  ASSERT_EQ(tembrisol_backend_select(1), 0);
  char error[256] = "";
  ASSERT_EQ(tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof(error)), 0) << error;
  for (const auto& kernel : kernels) EXPECT_EQ(tembrisol_gpu_kernel_available(kernel.first.c_str()), 1) << kernel.first;
  for (const std::string& name : tensor_core) EXPECT_EQ(tembrisol_gpu_kernel_available(name.c_str()), 0) << name;
  tembrisol_backend_select(0);
}

}  // namespace
