// The portable f32 attention kernel and the 16-bit softmax of the cuBLAS
// decode path, against double references; and the CPU compile that binds the
// portable kernels by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kv_test_util.h"
#include "tembrisol.h"

namespace {

using namespace kv_test;

// Geometry of one attention check; heads must be a multiple of kv_heads for the head-to-group
// mapping below, and tokens must not exceed capacity.
struct AttentionCase {
  int heads, kv_heads, head_dim, tokens, capacity;
};

// Runs kv_attention (by name through `launch`) and compares with the double
// reference; float sums over `tokens` positions stay within a few 1e-6 of
// the largest value.
template <typename Launch>
void check_kv_attention(const AttentionCase& c, Launch launch) {
  // Both caches are filled from different seeds (tokens and tokens + 1), so keys and values never
  // hold the same numbers.
  KvCache keys(tv::kKvTypeF32, c.kv_heads, c.capacity, c.head_dim);
  KvCache values(tv::kKvTypeF32, c.kv_heads, c.capacity, c.head_dim);
  keys.fill_random(c.tokens);
  values.fill_random(c.tokens + 1);
  const std::vector<float> query = random_vector(static_cast<std::size_t>(c.heads) * c.head_dim, 9);
  // Sixteen guard floats at -7 follow the heads * head_dim outputs; the loop at the end requires
  // the kernel to leave them untouched.
  std::vector<float> output(static_cast<std::size_t>(c.heads) * c.head_dim + 16, -7.0f);
  const float* q = query.data();
  const void* k = keys.data();
  const void* v = values.data();
  float* o = output.data();
  int heads = c.heads, kv_heads = c.kv_heads, head_dim = c.head_dim, tokens = c.tokens, capacity = c.capacity;
  // The usual attention scale; for head_dim 64 it is 0.125.
  float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  // Each entry points at a local holding one kernel argument, in the kernel's parameter order.
  void* args[] = {&q, &k, &v, &o, &heads, &kv_heads, &head_dim, &tokens, &capacity, &scale};
  ASSERT_EQ(launch(heads, args), 0);
  const std::string what = std::to_string(c.heads) + "/" + std::to_string(c.kv_heads) + " d" +
                           std::to_string(c.head_dim) + " t" + std::to_string(c.tokens);
  for (int h = 0; h < c.heads; ++h) {
    // Query heads map to KV heads in consecutive groups: 8 heads over 2 KV heads gives groups of
    // 4, so head 5 reads KV head 1.
    const int g = h / (c.heads / c.kv_heads);
    // The ring starts at slot 0 here, so the reference visits slots 0 .. tokens - 1 in order.
    const RefHead ref = reference_head(q + h * c.head_dim, keys, values, g, ring_slots(c.tokens, 0, c.capacity), scale);
    for (int d = 0; d < c.head_dim; ++d) {
      const float got = output[static_cast<std::size_t>(h) * c.head_dim + d];
      // With one token the softmax weight is exactly 1, so the output must equal the stored value
      // bit for bit, not merely be close.
      if (c.tokens == 1) {
        ASSERT_EQ(got, static_cast<float>(values.element(g, 0, d))) << what;  // weight exactly 1
      } else {
        ASSERT_NEAR(got, ref.output[d], 2e-5 * ref.magnitude) << what << " head " << h << " d " << d;
      }
    }
  }
  for (int i = c.heads * c.head_dim; i < c.heads * c.head_dim + 16; ++i) ASSERT_EQ(output[i], -7.0f) << what;
}

// Cases cover a single token, a partly filled cache, groups of 4 over 300 tokens, ungrouped heads
// (6 over 6) and a cache filled to capacity at head_dim 256.
TEST(KvAttention, MatchesTheReferenceOverGroupedHeads) {
  const AttentionCase cases[] = {
      {4, 1, 64, 1, 3}, {4, 1, 64, 37, 40}, {8, 2, 128, 300, 301}, {6, 6, 96, 5, 9}, {2, 1, 256, 64, 64},
  };
  for (const AttentionCase& c : cases) {
    check_kv_attention(c, [](int heads, void** args) { return launch_corpus("kv_attention", heads, 1, 256, args); });
  }
}

TEST(KvAttention, HeadCountsThatAreNoMultipleWriteNothing) {
  int head_dim = 32, tokens = 4, capacity = 4;
  KvCache keys(tv::kKvTypeF32, 4, capacity, head_dim), values(tv::kKvTypeF32, 4, capacity, head_dim);
  keys.fill_random(1);
  values.fill_random(2);
  const std::vector<float> query = random_vector(8 * 32, 3);
  // {heads, kv_heads}: 6 over 4 would read KV heads 4 and 5; 2 over 4 and
  // over 0 would divide by zero.
  const int shapes[][2] = {{6, 4}, {2, 4}, {2, 0}, {3, -1}};
  for (const auto& shape : shapes) {
    std::vector<float> output(8 * 32, -7.0f);
    const float* q = query.data();
    const void* k = keys.data();
    const void* v = values.data();
    float* o = output.data();
    int heads = shape[0], kv_heads = shape[1];
    float scale = 0.1f;
    void* args[] = {&q, &k, &v, &o, &heads, &kv_heads, &head_dim, &tokens, &capacity, &scale};
    // The grid stays at 8 blocks whatever the shape, so every block must reject the bad head
    // counts and leave all 256 floats at -7.
    ASSERT_EQ(launch_corpus("kv_attention", 8, 1, 32, args), 0);
    for (float x : output) ASSERT_EQ(x, -7.0f) << heads << "/" << kv_heads;
  }
}

// The 16-bit softmax in place: each element is the f32 exponential rounded
// to the row's type, times 1 / (sum of the unrounded exponentials), rounded
// again: within two roundings of the exact probability.
TEST(KvAttentionSoftmax, SixteenBitRowsAgainstTheExactSoftmax) {
  for (int type : {tv::kKvTypeF16, tv::kKvTypeBf16}) {
    const bool f16 = type == tv::kKvTypeF16;
    const double step = f16 ? 1.0 / 1024 : 1.0 / 128;  // the type's relative rounding step
    for (int tokens : {1, 7, 256, 1000}) {
      const int heads = 3;
      // Eight elements beyond the heads * tokens rows act as a tail that the extra block launched
      // below must not change.
      std::vector<float> raw = random_vector(static_cast<std::size_t>(heads) * tokens + 8, tokens, 2.0f);
      std::vector<std::uint16_t> row(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        row[i] = f16 ? tv::f32_to_half_bits(raw[i]) : tv::f32_to_bf16_bits(raw[i]);
      }
      // A copy of the rounded inputs is kept, because the kernel overwrites the rows in place.
      const std::vector<std::uint16_t> before = row;
      auto value = [&](std::uint16_t b) { return f16 ? tv::qwen_half_value(b) : tv::bf16_to_f32(b); };
      void* p = row.data();
      int h = heads, t = tokens;
      void* args[] = {&p, &h, &t};
      const char* kernel = f16 ? "kv_attention_softmax_f16" : "kv_attention_softmax_bf16";
      // One block more than there are rows; that extra block must write nothing, which the check
      // at the end of each size confirms.
      ASSERT_EQ(launch_corpus(kernel, heads + 1, 1, 256, args), 0);
      for (int hh = 0; hh < heads; ++hh) {
        // The reference works in double on the rounded 16-bit inputs and subtracts the row maximum
        // before exponentiating.
        double maximum = -INFINITY, sum = 0.0;
        for (int i = 0; i < tokens; ++i) {
          maximum = std::max(maximum, static_cast<double>(value(before[hh * tokens + i])));
        }
        for (int i = 0; i < tokens; ++i) sum += std::exp(value(before[hh * tokens + i]) - maximum);
        for (int i = 0; i < tokens; ++i) {
          const double want = std::exp(value(before[hh * tokens + i]) - maximum) / sum;
          const double got = value(row[hh * tokens + i]);
          if (tokens == 1) {
            ASSERT_EQ(got, 1.0);
          } else {
            // Relative bound plus a small absolute floor for tiny probabilities: for f16 and want
            // 0.5 the bound is 2.5 / 1024 * 0.5 + 6e-8, about 0.00122.
            ASSERT_NEAR(got, want, 2.5 * step * want + 6e-8)
                << type_name(type) << " t" << tokens << " " << i;
          }
        }
      }
      for (std::size_t i = static_cast<std::size_t>(heads) * tokens; i < row.size(); ++i) ASSERT_EQ(row[i], before[i]);
    }
    // No tokens: the row stays as it was.
    std::uint16_t untouched[4] = {1, 2, 3, 4};
    void* p = untouched;
    int heads = 1, tokens = 0;
    void* args[] = {&p, &heads, &tokens};
    ASSERT_EQ(launch_corpus(f16 ? "kv_attention_softmax_f16" : "kv_attention_softmax_bf16", 1, 1, 256, args), 0);
    EXPECT_EQ(untouched[3], 4);
  }
}

TEST(KvAttention, ACpuCompileBindsThePortableKernelsByName) {
  // Backend 1 is selected for the compile, and backend 0 is selected again at the end of the test.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  char error[256] = "";
  // The compile's return value is not checked here; the availability checks and the launch that
  // follow show whether the kernels were bound.
  tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof(error));
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_attention"), 1);
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_append"), 1);
  // The same numerical check as above, but launched by name through the public API rather than
  // through launch_corpus.
  check_kv_attention({4, 2, 64, 20, 24}, [](int heads, void** args) {
    return tembrisol_gpu_launch_named("kv_attention", heads, 1, 256, 0, nullptr, args);
  });
  tembrisol_backend_select(0);
}

}  // namespace

namespace {

// Every attention and KV-cache kernel of the CPU build has its row, with
// fibers exactly where the body meets a barrier or a warp exchange.
TEST(KvKernelTable, EveryKernelHasItsRowAndFiberFlag) {
  // The bool in each pair is the expected fiber flag: true where the kernel body meets a barrier
  // or a warp exchange.
  std::vector<std::pair<std::string, bool>> kernels = {
      {"kv_append", false}, {"kv_attention", false}, {"kv_attention_softmax_f16", true},
      {"kv_attention_softmax_bf16", true}, {"kv_attention_fused_merge", true},
      {"kv_attention_fused_merge256", true}, {"kv_attention_fused_merge512", true},
  };
  for (const char* type : {"_f32", "_f16", "_bf16", "_q8"}) {
    kernels.emplace_back(std::string("kv_store") + type, false);
    kernels.emplace_back(std::string("kv_store") + type + "_rows", false);
  }
  // The empty type suffix names the f32 variant; a full name looks like
  // kv_attention_values_q8_ring.
  for (const char* type : {"", "_f16", "_bf16", "_q8"}) {
    for (const char* mode : {"", "_ring", "_indexed"}) {
      kernels.emplace_back(std::string("kv_attention_scores") + type + mode, false);
      kernels.emplace_back(std::string("kv_attention_values") + type + mode, true);
    }
  }
  for (const char* type : {"f16", "bf16", "q8"}) {
    for (const char* width : {"", "256", "512"}) {
      // For example kv_attention_fused_bf16_tiles256, with the empty width giving the base tiles
      // kernel.
      kernels.emplace_back(std::string("kv_attention_fused_") + type + "_tiles" + width, true);
    }
    for (const char* member : {"s8_t256", "s8_t512", "s4_t256", "s4_t512"}) {
      kernels.emplace_back(std::string("kv_attention_gqa_rows_") + type + "_256_" + member, true);
    }
  }
  for (const auto& [name, fibers] : kernels) {
    tv::KernelEntryFn entry = nullptr;
    // The flag starts at 2, which is neither expected value, so a lookup that never wrote it fails
    // the check below.
    std::uint64_t needs_fibers = 2;
    ASSERT_TRUE(tv::find_emulated_kernel(name.c_str(), &entry, &needs_fibers)) << name;
    EXPECT_EQ(needs_fibers, fibers ? 1u : 0u) << name;
  }
}

}  // namespace
