// Attention exports: the portable f32 exports on the CPU backend against a
// plain softmax attention; the cuBLAS exports on the fake GPU, whose cuBLAS
// computes the strided-batched GEMMs on host memory while the glue kernels
// run as CPU kernels, so wrong GEMM parameters show in the results; and the
// codes of every step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "backend/gpu/gpu_state.h"
#include "kernels/corpus_launch.h"
#include "ops_test_util.h"
#include "quant/small_floats.h"
#include "runtime/forward/decode_attention.h"

namespace tembrisol::v2::testing {
namespace {

using corpus_test::normal_values;

// groups() is the number of query heads per KV head; query head h reads KV head h / groups().
struct Geometry {
  int heads, kv_heads, head_dim;
  int groups() const { return heads / kv_heads; }
};

// Softmax attention of one query head over cache rows first .. first +
// tokens - 1 of its KV head, in double. key(j, p, d) and value(j, p, d) read
// the caches.
template <typename Key, typename Value>
std::vector<double> reference_attention(const Geometry& g, const std::vector<float>& query, int first, int tokens,
                                        float scale, Key key, Value value) {
  // out is laid out query head by query head, head_dim values each.
  std::vector<double> out(static_cast<size_t>(g.heads) * g.head_dim, 0.0);
  for (int h = 0; h < g.heads; ++h) {
    const int j = h / g.groups();
    std::vector<double> s(tokens);
    // The running maximum is subtracted before exp so large scores do not overflow.
    double maximum = -1e300;
    for (int t = 0; t < tokens; ++t) {
      double dot = 0.0;
      for (int d = 0; d < g.head_dim; ++d) dot += static_cast<double>(query[h * g.head_dim + d]) * key(j, first + t, d);
      s[t] = dot * scale;
      maximum = std::max(maximum, s[t]);
    }
    double sum = 0.0;
    // Each score becomes its unnormalized exp weight, and sum collects their total for the
    // division below.
    for (double& v : s) sum += (v = std::exp(v - maximum));
    for (int t = 0; t < tokens; ++t)
      for (int d = 0; d < g.head_dim; ++d) out[h * g.head_dim + d] += s[t] / sum * value(j, first + t, d);
  }
  return out;
}

class CpuAttentionOps : public CpuOpsTest {};

TEST_F(CpuAttentionOps, PortableAttentionEqualsItsKernelAndASoftmaxReference) {
  const Geometry g{4, 2, 16};
  const int tokens = 5, capacity = 8;
  const float scale = 0.25f;
  const std::vector<float> query = normal_values(g.heads * g.head_dim, 1);
  // The cache holds capacity rows per KV head at (j * capacity + p) * head_dim + d; only the first
  // `tokens` rows are attended.
  const std::vector<float> keys = normal_values(static_cast<size_t>(g.kv_heads) * capacity * g.head_dim, 2);
  const std::vector<float> values = normal_values(keys.size(), 3);
  const auto key = [&](int j, int p, int d) { return static_cast<double>(keys[(j * capacity + p) * g.head_dim + d]); };
  const auto value = [&](int j, int p, int d) {
    return static_cast<double>(values[(j * capacity + p) * g.head_dim + d]);
  };
  // Outputs are prefilled with -7 so any element an export leaves unwritten shows up as a
  // mismatch.
  std::vector<float> out(g.heads * g.head_dim, -7.0f);
  ASSERT_EQ(tembrisol_gpu_attention_cache(query.data(), keys.data(), values.data(), out.data(), g.heads, g.kv_heads,
                                          g.head_dim, tokens, capacity, scale),
            0);
  const std::vector<double> want = reference_attention(g, query, 0, tokens, scale, key, value);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5) << i;
  // The same through launch by name.
  std::vector<float> named(out.size(), -7.0f);
  {
    const float* q = query.data();
    const float* k = keys.data();
    const float* v = values.data();
    float* o = named.data();
    int h = g.heads, kv = g.kv_heads, d = g.head_dim, t = tokens, c = capacity;
    float s = scale;
    // launch_named takes an array of pointers to each argument in the export's order. The grid has
    // one block per query head, each with 256 threads.
    void* args[] = {&q, &k, &v, &o, &h, &kv, &d, &t, &c, &s};
    ASSERT_EQ(tembrisol_gpu_launch_named("kv_attention", g.heads, 1, 256, 0, nullptr, args), 0);
  }
  // The named launch runs the same kernel, so results must match bit for bit.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], named[i]) << i;

  // Without a capacity the cache holds exactly `tokens` rows.
  const std::vector<float> packed_keys = normal_values(static_cast<size_t>(g.kv_heads) * tokens * g.head_dim, 4);
  const std::vector<float> packed_values = normal_values(packed_keys.size(), 5);
  ASSERT_EQ(tembrisol_gpu_attention(query.data(), packed_keys.data(), packed_values.data(), out.data(), g.heads,
                                    g.kv_heads, g.head_dim, tokens, scale),
            0);
  const std::vector<double> want_packed = reference_attention(
      g, query, 0, tokens, scale,
      [&](int j, int p, int d) { return static_cast<double>(packed_keys[(j * tokens + p) * g.head_dim + d]); },
      [&](int j, int p, int d) { return static_cast<double>(packed_values[(j * tokens + p) * g.head_dim + d]); });
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want_packed[i], 1e-5) << i;
}

TEST_F(CpuAttentionOps, PortableExportsRefuseImpossibleShapes) {
  std::vector<float> b(4096, 0.0f);
  float* p = b.data();
  // Six heads over 4 KV heads is not a whole number of groups. Zero tokens and a null query are
  // refused too.
  EXPECT_EQ(tembrisol_gpu_attention(p, p, p, p, 6, 4, 8, 2, 1.0f), -1);      // not a multiple
  EXPECT_EQ(tembrisol_gpu_attention(p, p, p, p, 4, 2, 8, 0, 1.0f), -1);
  EXPECT_EQ(tembrisol_gpu_attention(nullptr, p, p, p, 4, 2, 8, 2, 1.0f), -1);
  EXPECT_EQ(tembrisol_gpu_attention_cache(p, p, p, p, 4, 2, 8, 5, 4, 1.0f), -1);  // capacity < tokens
  EXPECT_EQ(tembrisol_gpu_attention_cache(p, p, p, p, 4, 0, 8, 2, 4, 1.0f), -1);
  // position must lie in [0, capacity): 4 with capacity 4 and -1 are both refused, as are a null
  // cache and zero KV heads.
  EXPECT_EQ(tembrisol_gpu_kv_append(p, p, p, p, 2, 8, 4, 4), -1);  // position = capacity
  EXPECT_EQ(tembrisol_gpu_kv_append(p, p, p, p, 2, 8, -1, 4), -1);
  EXPECT_EQ(tembrisol_gpu_kv_append(p, p, nullptr, p, 2, 8, 0, 4), -1);
  EXPECT_EQ(tembrisol_gpu_kv_append(p, p, p, p, 0, 8, 0, 4), -1);
}

TEST_F(CpuAttentionOps, KvAppendWritesOnePositionOfEveryHead) {
  const int kv_heads = 3, head_dim = 20, capacity = 6, position = 4;
  const std::vector<float> k = normal_values(kv_heads * head_dim, 6);
  const std::vector<float> v = normal_values(kv_heads * head_dim, 7);
  // Both caches start at -7, so only row `position` of each KV head may change.
  std::vector<float> cache_k(static_cast<size_t>(kv_heads) * capacity * head_dim, -7.0f), cache_v = cache_k;
  ASSERT_EQ(tembrisol_gpu_kv_append(k.data(), v.data(), cache_k.data(), cache_v.data(), kv_heads, head_dim, position,
                                    capacity),
            0);
  for (int j = 0; j < kv_heads; ++j) {
    for (int p = 0; p < capacity; ++p) {
      for (int d = 0; d < head_dim; ++d) {
        const size_t at = (static_cast<size_t>(j) * capacity + p) * head_dim + d;
        ASSERT_EQ(cache_k[at], p == position ? k[j * head_dim + d] : -7.0f) << j << " " << p << " " << d;
        ASSERT_EQ(cache_v[at], p == position ? v[j * head_dim + d] : -7.0f) << j << " " << p << " " << d;
      }
    }
  }
}

TEST_F(CpuAttentionOps, CublasExportsRefuseTheCpuBackend) {
  std::vector<float> b(4096, 0.0f);
  float* p = b.data();
  for (int type : {1, 2, 3}) {
    // Element types 1, 2 and 3 all give -1 on the CPU backend, in both the decode and the prefill
    // cuBLAS exports.
    EXPECT_EQ(tembrisol_gpu_attention_16bit_cublas(type, p, p, p, p, p, p, nullptr, 4, 2, 8, 2, 4, 0, 1.0f), -1);
    EXPECT_EQ(tembrisol_gpu_attention_prefill_cublas(type, p, p, p, p, p, p, p, p, p, p, nullptr, 4, 2, 8, 2, 4, 0, 2,
                                                     2, 1.0f, 0),
              -1);
  }
  EXPECT_EQ(tembrisol_gpu_attention_f16_cublas(p, p, p, p, p, p, nullptr, 4, 2, 8, 2, 4, 0, 1.0f), -1);
}

// ---- cuBLAS forms on the fake GPU ---------------------------------------------

// A 16-bit KV cache (f16 when type 1, bf16 when 2) with its exact values.
struct Cache16 {
  int type;
  std::vector<uint16_t> bits;
  // Stores the 16-bit encodings, and at() decodes them, so references use exactly the values the
  // GPU path sees.
  Cache16(int type_, const std::vector<float>& values) : type(type_), bits(values.size()) {
    for (size_t i = 0; i < values.size(); ++i)
      bits[i] = type == 1 ? f32_to_half_bits(values[i]) : f32_to_bf16_bits(values[i]);
  }
  double at(size_t i) const { return type == 1 ? qwen_half_value(bits[i]) : bf16_to_f32(bits[i]); }
};

class FakeAttentionOps : public FakeOpsTest {
 protected:
  // The glue kernels as CPU kernels; a name the corpus lacks yet gets a
  // GPU stand-in (a no-op launch) and the test does its work itself.
  void map_glue(const std::vector<const char*>& names) {
    // The corpus's CPU kernels are mapped first; stand_in only fills names those kernels lack.
    map_cpu_kernels();
    for (const char* name : names)
      if (emulated_kernel_index(name) < 0) stand_in(name);
  }
};

TEST_F(FakeAttentionOps, DecodeOverA16BitCacheMatchesSoftmaxAttention) {
  const Geometry g{6, 2, 32};
  // The window covers cache rows 3 through 9 of 12.
  const int capacity = 12, first = 3, tokens = 7;
  const float scale = 1.0f / std::sqrt(32.0f);
  for (int type : {1, 2}) {
    SCOPED_TRACE(type == 1 ? "f16" : "bf16");
    const char* convert = type == 1 ? "qwen_attention_query_f16" : "qwen_attention_query_bf16";
    map_glue({convert, type == 1 ? "kv_attention_softmax_f16" : "kv_attention_softmax_bf16"});
    const std::vector<float> query = normal_values(g.heads * g.head_dim, 10 + type);
    const Cache16 keys(type, normal_values(static_cast<size_t>(g.kv_heads) * capacity * g.head_dim, 20 + type));
    const Cache16 values(type, normal_values(keys.bits.size(), 30 + type));
    const Cache16 query16(type, query);
    // Scratch starts at a fixed non-zero pattern so the conversion's writes can be checked.
    std::vector<uint16_t> query_scratch(g.heads * g.head_dim, 0x7E00);
    // When the conversion kernel is not in the corpus, its launch does nothing. The scratch is
    // then preloaded with the result it would write, so the GEMMs still read a correct query.
    if (emulated_kernel_index(convert) < 0) query_scratch = query16.bits;  // what the conversion would write
    std::vector<uint16_t> scores(static_cast<size_t>(g.heads) * tokens, 0x7E00);
    std::vector<float> out(g.heads * g.head_dim, -7.0f);
    cu->cublas_gemm_calls = 0;
    ASSERT_EQ(tembrisol_gpu_attention_16bit_cublas(type, query.data(), query_scratch.data(), keys.bits.data(),
                                                   values.bits.data(), scores.data(), out.data(), nullptr, g.heads,
                                                   g.kv_heads, g.head_dim, tokens, capacity, first, scale),
              0);
    // The converted query must be exactly the 16-bit rounding of each input.
    EXPECT_EQ(query_scratch, query16.bits);
    const auto key = [&](int j, int p, int d) { return keys.at((static_cast<size_t>(j) * capacity + p) * g.head_dim + d); };
    const auto value = [&](int j, int p, int d) {
      return values.at((static_cast<size_t>(j) * capacity + p) * g.head_dim + d);
    };
    std::vector<float> rounded_query(query.size());
    for (size_t i = 0; i < query.size(); ++i) rounded_query[i] = static_cast<float>(query16.at(i));
    // The reference uses the rounded query, so only the GEMM and softmax precision remain inside
    // the tolerance.
    const std::vector<double> want = reference_attention(g, rounded_query, first, tokens, scale, key, value);
    // Scores and probabilities pass through the 16-bit type between the GEMMs.
    const double tolerance = type == 1 ? 4e-3 : 3e-2;
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], tolerance) << i;

    // The parameters fixed for both GEMMs.
    ASSERT_EQ(cu->cublas_gemm_calls, 2);
    // elem is the type code the test expects for the 16-bit operands of each cache type.
    const int elem = type == 1 ? 2 : 14;
    const auto& qk = cu->gemm_log[0];
    // The scores GEMM takes transposed keys. m is the window length, n = 3 query heads per KV head
    // (6 / 2), and k = head_dim 32. Batch 2 runs one KV head each.
    EXPECT_EQ(std::make_tuple(qk.transa, qk.transb, qk.m, qk.n, qk.k), std::make_tuple(1, 0, tokens, 3, 32));
    // The keys are read in place from row `first` of KV head 0. stride_a = 32 * capacity then
    // steps to the next KV head's cache.
    EXPECT_EQ(qk.a, keys.bits.data() + first * g.head_dim);
    EXPECT_EQ(std::make_tuple(qk.a_type, qk.lda, qk.stride_a), std::make_tuple(elem, 32, 32LL * capacity));
    // The query columns of one group are 3 * 32 = 96 floats apart, hence stride_b 96.
    EXPECT_EQ(std::make_tuple(qk.b_type, qk.ldb, qk.stride_b), std::make_tuple(elem, 32, 96LL));
    EXPECT_EQ(std::make_tuple(qk.c_type, qk.ldc, qk.stride_c), std::make_tuple(elem, tokens, 3LL * tokens));
    // alpha carries the softmax scale, so the scores are scaled inside the GEMM, and beta 0
    // overwrites the scores buffer.
    EXPECT_EQ(std::make_tuple(qk.alpha, qk.beta, qk.batch, qk.compute, qk.algo),
              std::make_tuple(scale, 0.0f, 2, 68, 99));
    const auto& pv = cu->gemm_log[1];
    // The output GEMM multiplies the values window (32 x tokens) by the 16-bit probabilities
    // (tokens x 3). Its output is written at the query's 32-float layout.
    EXPECT_EQ(std::make_tuple(pv.transa, pv.transb, pv.m, pv.n, pv.k), std::make_tuple(0, 0, 32, 3, tokens));
    EXPECT_EQ(pv.a, values.bits.data() + first * g.head_dim);
    EXPECT_EQ(std::make_tuple(pv.b_type, pv.ldb, pv.stride_b), std::make_tuple(elem, tokens, 3LL * tokens));
    // Output type code 0 differs from elem: the result lands in the float output buffer, not a
    // 16-bit one.
    EXPECT_EQ(std::make_tuple(pv.c_type, pv.ldc, pv.stride_c), std::make_tuple(0, 32, 96LL));
    EXPECT_EQ(std::make_tuple(pv.alpha, pv.beta, pv.batch, pv.compute, pv.algo), std::make_tuple(1.0f, 0.0f, 2, 68, 99));
  }
}

TEST_F(FakeAttentionOps, DecodeCodesFollowItsSteps) {
  std::vector<float> b(8192, 0.0f);
  float* p = b.data();
  const auto decode = [&](int type, int heads, int kv_heads, int tokens, int capacity, int first) {
    return tembrisol_gpu_attention_16bit_cublas(type, p, p, p, p, p, p, nullptr, heads, kv_heads, 8, tokens, capacity,
                                                first, 1.0f);
  };
  // No glue kernel compiled yet.
  EXPECT_EQ(decode(1, 4, 2, 2, 8, 0), -3);
  // Element type 3 and heads not divisible by kv_heads are rejected with -1.
  EXPECT_EQ(decode(3, 4, 2, 2, 8, 0), -1);
  EXPECT_EQ(decode(1, 6, 4, 2, 8, 0), -1);
  // With first 6, the two tokens use rows 6 and 7 of 8.
  EXPECT_EQ(decode(1, 4, 2, 2, 8, 6), -3);   // first = capacity - tokens is in range
  EXPECT_EQ(decode(1, 4, 2, 2, 8, 7), -1);   // one past the end
  EXPECT_EQ(decode(1, 4, 2, 2, 8, -1), -1);
  // A null buffer in the f16 export's fifth argument gives -1.
  EXPECT_EQ(tembrisol_gpu_attention_f16_cublas(p, p, p, p, nullptr, p, nullptr, 4, 2, 8, 2, 8, 0, 1.0f), -1);

  compile_gpu();
  const KernelHandle convert = stand_in("qwen_attention_query_bf16");
  const KernelHandle softmax = stand_in("kv_attention_softmax_bf16");
  // Only the bf16 glue is registered, so type 2 succeeds.
  ASSERT_EQ(decode(2, 4, 2, 5, 8, 1), 0);
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_EQ(launches()[0].function, convert);
  // heads 4 * head_dim 8 = 32 elements fit in one block of the conversion kernel.
  EXPECT_EQ(launches()[0].grid_x, 1u);  // 32 query elements
  EXPECT_EQ(launches()[1].function, softmax);
  // The softmax runs one block per query head.
  EXPECT_EQ(launches()[1].grid_x, 4u);
  EXPECT_EQ(decode(1, 4, 2, 5, 8, 1), -3);  // the f16 glue is not there

  // Each setting makes one step fail, mapping to a code: setting the stream gives -2, the first
  // and second launches give -4 and -6, and the first and second GEMMs give -5 and -7.
  cu->cublas_set_stream_result = 1;
  EXPECT_EQ(decode(2, 4, 2, 5, 8, 1), -2);
  cu->cublas_set_stream_result = 0;
  cu->launch_result = 1;
  // The call counters are reset before each case so fail_at counts from the start of that decode.
  cu->launch_calls = 0;
  cu->launch_fail_at = 1;
  EXPECT_EQ(decode(2, 4, 2, 5, 8, 1), -4);
  cu->launch_calls = 0;
  cu->launch_fail_at = 2;
  EXPECT_EQ(decode(2, 4, 2, 5, 8, 1), -6);
  cu->launch_result = 0;
  cu->cublas_gemm_result = 13;
  cu->cublas_gemm_calls = 0;
  cu->cublas_gemm_fail_at = 1;
  EXPECT_EQ(decode(2, 4, 2, 5, 8, 1), -5);
  cu->cublas_gemm_calls = 0;
  cu->cublas_gemm_fail_at = 2;
  EXPECT_EQ(decode(2, 4, 2, 5, 8, 1), -7);
}

TEST_F(FakeAttentionOps, NoCublasMeansMinusOne) {
  // With the cuBLAS handle failing to create, the export returns -1 even though both glue kernels
  // are registered.
  cu->cublas_create_result = 3;
  compile_gpu();
  stand_in("qwen_attention_query_f16");
  stand_in("kv_attention_softmax_f16");
  std::vector<float> b(4096, 0.0f);
  float* p = b.data();
  EXPECT_EQ(tembrisol_gpu_attention_16bit_cublas(1, p, p, p, p, p, p, nullptr, 4, 2, 8, 2, 8, 0, 1.0f), -1);
}

// ---- the decode's 16-bit cuBLAS step ------------------------------------------

// One decode attention call over a 16-bit cache through the runtime's path
// orders, with the corpus's CPU kernels behind the kernel paths: the cache of
// `kv_heads` x `capacity` rows, a window of `tokens` rows from `first`.
struct DecodeRig {
  // kContext sizes the scores buffer at heads * kContext floats and is set as the runtime's
  // context length.
  static constexpr int kContext = 4096;
  NativeRuntime rt;
  Geometry g{4, 2, 32};
  int type, tokens, capacity, first;
  std::vector<float> query;
  Cache16 keys, values;
  std::vector<uint16_t> staging;
  std::vector<float> scores, out;
  DecodeRig(int type_, int tokens_, int capacity_, int first_)
      : type(type_), tokens(tokens_), capacity(capacity_), first(first_),
        query(normal_values(g.heads * g.head_dim, 40 + type_)),
        keys(type_, normal_values(static_cast<size_t>(g.kv_heads) * capacity_ * g.head_dim, 41 + type_)),
        values(type_, normal_values(keys.bits.size(), 42 + type_)),
        staging(g.heads * g.head_dim),
        scores(static_cast<size_t>(g.heads) * kContext) {
    // Setting both cache types to the 16-bit type is what routes the decode paths to the 16-bit
    // cache code.
    rt.options.cache_type_k = rt.options.cache_type_v = static_cast<uint32_t>(type);
    rt.options.context = kContext;
  }
  DecodeAttentionArgs args() {
    // out is refilled with -7 on every call, so each run must write the whole output again.
    out.assign(g.heads * g.head_dim, -7.0f);
    DecodeAttentionArgs a;
    a.query = query.data();
    a.query_staging = staging.data();
    a.k_cache = keys.bits.data();
    a.v_cache = values.bits.data();
    a.scores = scores.data();
    a.output = out.data();
    a.heads = g.heads;
    a.kv_heads = g.kv_heads;
    a.head_dim = g.head_dim;
    a.tokens = tokens;
    a.capacity = capacity;
    a.first = first;
    a.scale = 1.0f / std::sqrt(32.0f);
    return a;
  }
  // The attention over the ring window (logical token t in row (first + t)
  // mod capacity), with the query rounded as the cuBLAS step converts it.
  void expect_attention() const {
    std::vector<float> rounded(query.size());
    const Cache16 query16(type, query);
    for (size_t i = 0; i < query.size(); ++i) rounded[i] = static_cast<float>(query16.at(i));
    // p % capacity maps a logical window position onto its ring row, so a window past the end
    // reads from row 0 again.
    const auto row = [&](int j, int p, int d) { return (static_cast<size_t>(j) * capacity + p % capacity) * 32 + d; };
    const std::vector<double> want =
        reference_attention(g, rounded, first, tokens, 1.0f / std::sqrt(32.0f),
                            [&](int j, int p, int d) { return keys.at(row(j, p, d)); },
                            [&](int j, int p, int d) { return values.at(row(j, p, d)); });
    const double tolerance = type == 1 ? 4e-3 : 3e-2;
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], tolerance) << i;
  }
};

// The three decode orders (one token, the V2-Avoziri layers, the batch form)
// run a window of at least 128 unwrapped tokens as two GEMMs over the cache in
// place; a window that wraps the ring, fewer tokens, a cuBLAS failure or
// TEMBRISOL_CUBLAS_ATTENTION=0 leave it to the kernels without an error.
TEST_F(FakeAttentionOps, DecodeTakesTheCublasStepOverA16BitCache) {
  map_cpu_kernels();
  using Order = void (*)(NativeRuntime&, const DecodeAttentionArgs&);
  const Order orders[] = {
      [](NativeRuntime& rt, const DecodeAttentionArgs& a) {
        StreamHolder holder;
        single_token_decode_attention(rt, holder, a);
      },
      [](NativeRuntime& rt, const DecodeAttentionArgs& a) {
        StreamHolder holder;
        dispatch_decode_attention(rt, holder, a);
      },
      [](NativeRuntime& rt, const DecodeAttentionArgs& a) { dispatch_batch_decode_attention(rt, a); },
  };
  struct Case {
    int tokens, capacity, first;
    bool cublas;
  } cases[] = {{130, 160, 30, true}, {128, 128, 0, true}, {130, 160, 31, false}, {127, 160, 0, false}};
  for (int type : {1, 2}) {
    for (const Case& c : cases) {
      for (const Order& order : orders) {
        SCOPED_TRACE(std::to_string(type) + " tokens " + std::to_string(c.tokens) + " first " +
                     std::to_string(c.first) + " order " + std::to_string(&order - orders));
        DecodeRig rig(type, c.tokens, c.capacity, c.first);
        cu->cublas_gemm_calls = 0;
        order(rig.rt, rig.args());
        EXPECT_EQ(cu->cublas_gemm_calls, c.cublas ? 2 : 0);
        if (c.cublas) {
          // The keys GEMM reads the cache in place at the window's first row, not from a copy.
          EXPECT_EQ(cu->gemm_log[0].a, rig.keys.bits.data() + c.first * 32);
        }
        rig.expect_attention();
      }
    }
  }
  DecodeRig rig(1, 130, 160, 0);
  cu->cublas_gemm_calls = 0;
  cu->cublas_gemm_result = 13;
  // The decode entry points return nothing, so a failed second GEMM must still end in correct
  // output, produced by the kernel path.
  cu->cublas_gemm_fail_at = 2;  // the second GEMM fails: the kernels redo it all
  orders[0](rig.rt, rig.args());
  EXPECT_EQ(cu->cublas_gemm_calls, 2);
  rig.expect_attention();
  cu->cublas_gemm_result = 0;
  // With the variable set to 0, no GEMM is tried.
  ScopedEnv off("TEMBRISOL_CUBLAS_ATTENTION", std::string("0"));
  cu->cublas_gemm_calls = 0;
  orders[0](rig.rt, rig.args());
  EXPECT_EQ(cu->cublas_gemm_calls, 0);
  rig.expect_attention();
}

// The CPU backend has no cuBLAS: the export declines and the kernel paths
// take every window.
TEST_F(CpuAttentionOps, DecodeOverA16BitCacheDeclinesCublasOnTheCpu) {
  for (int type : {1, 2}) {
    DecodeRig rig(type, 200, 256, 10);
    // The runtime would allow cuBLAS for this window: 200 tokens from row 10 stay inside 256 rows.
    // The CPU export declines, and the output must still be correct.
    ASSERT_TRUE(cublas_attention_allowed(rig.rt, 200, 10, 256));
    StreamHolder holder;
    single_token_decode_attention(rig.rt, holder, rig.args());
    rig.expect_attention();
    dispatch_batch_decode_attention(rig.rt, rig.args());
    rig.expect_attention();
  }
}

TEST_F(FakeAttentionOps, AnUnknownElementTypeIsRefusedBeforeTheMutex) {
  std::vector<float> b(4096, 0.0f);
  float* p = b.data();
  // The shared GPU mutex is held for the whole test, so an export that locked it before checking
  // the element type would block.
  std::unique_lock<std::mutex> held(gpu_shared_state().mutex);
  // Decode type 3 and prefill type 0 are both unknown types and must return -1 within the 5-second
  // wait.
  auto decode = std::async(std::launch::async, [&] {
    return tembrisol_gpu_attention_16bit_cublas(3, p, p, p, p, p, p, nullptr, 4, 2, 8, 2, 8, 0, 1.0f);
  });
  auto prefill = std::async(std::launch::async, [&] {
    return tembrisol_gpu_attention_prefill_cublas(0, p, p, p, p, p, p, p, p, p, p, nullptr, 4, 2, 8, 2, 8, 0, 2, 2,
                                                  1.0f, 0);
  });
  const bool decode_done = decode.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool prefill_done = prefill.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The lock is released before get(), so a blocked call can finish instead of hanging the test.
  held.unlock();
  EXPECT_TRUE(decode_done);
  EXPECT_TRUE(prefill_done);
  EXPECT_EQ(decode.get(), -1);
  EXPECT_EQ(prefill.get(), -1);
}

// Prefill buffers for one geometry and tile shape.
struct PrefillBuffers {
  // packed holds one tile of 16-bit queries and probabilities one key block per query. scores is
  // the float form of the same size, accumulator has one float per packed element, and state keeps
  // 3 floats per (tile row, head).
  std::vector<uint16_t> packed, probabilities;
  std::vector<float> scores, accumulator, state;
  PrefillBuffers(const Geometry& g, int tile_rows, int key_block)
      : packed(static_cast<size_t>(tile_rows) * g.heads * g.head_dim),
        probabilities(static_cast<size_t>(key_block) * tile_rows * g.heads),
        scores(probabilities.size()),
        accumulator(packed.size()),
        state(3 * static_cast<size_t>(tile_rows) * g.heads) {}
};

TEST_F(FakeAttentionOps, PrefillWalksTilesAndKeyBlocksWithTheFixedGemms) {
  compile_gpu();
  const KernelHandle pack = stand_in("qwen_attention_prefill_pack_f16");
  const KernelHandle softmax = stand_in("kv_attention_prefill_block_softmax_f16");
  const KernelHandle rescale = stand_in("qwen_attention_prefill_rescale");
  const KernelHandle unpack = stand_in("qwen_attention_prefill_unpack_norm");
  const KernelHandle unpack_gate = stand_in("qwen_attention_prefill_unpack_gate_norm");
  const Geometry g{4, 2, 8};
  // Rows 0 to 2 sit at cache positions base through base + 2, that is 2 to 4. Each row sees the
  // keys up to and including its own position.
  const int rows = 3, capacity = 10, base = 2, tile_rows = 2, key_block = 3;
  PrefillBuffers s(g, tile_rows, key_block);
  std::vector<uint16_t> keys(static_cast<size_t>(g.kv_heads) * capacity * g.head_dim), values = keys;
  std::vector<float> queries(static_cast<size_t>(rows) * g.heads * g.head_dim), out(queries.size());
  ASSERT_EQ(tembrisol_gpu_attention_prefill_cublas(1, queries.data(), queries.data(), keys.data(), values.data(),
                                                   s.packed.data(), s.scores.data(), s.probabilities.data(),
                                                   s.accumulator.data(), s.state.data(), out.data(), nullptr, g.heads,
                                                   g.kv_heads, g.head_dim, rows, capacity, base, tile_rows, key_block,
                                                   0.5f, 0),
            0);
  // Tile 0 (rows 0-1) sees positions 0..3: blocks of 3 and 1; tile 1 (row
  // 2) sees 0..4: blocks of 3 and 2. Rescales only after a tile's first block.
  const std::vector<std::tuple<KernelHandle, unsigned, unsigned>> want = {
      {pack, 1, 1},    {softmax, 4, 2}, {softmax, 4, 2}, {rescale, 1, 1}, {unpack, 1, 1},
      {pack, 1, 1},    {softmax, 4, 1}, {softmax, 4, 1}, {rescale, 1, 1}, {unpack, 1, 1}};
  const auto log = launches();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].function, std::get<0>(want[i])) << i;
    EXPECT_EQ(log[i].grid_x, std::get<1>(want[i])) << i;
    EXPECT_EQ(log[i].grid_y, std::get<2>(want[i])) << i;
  }
  // Four key blocks with two GEMMs each make 8.
  ASSERT_EQ(cu->cublas_gemm_calls, 8);
  // Tile 0, second block (block_start 3, 1 token, 4 query columns per KV head).
  const auto& qk = cu->gemm_log[2];
  // This block has one key, so m = 1. n = 2 tile rows * 2 query heads per KV head = 4, and k =
  // head_dim 8.
  EXPECT_EQ(std::make_tuple(qk.transa, qk.transb, qk.m, qk.n, qk.k), std::make_tuple(1, 0, 1, 4, 8));
  EXPECT_EQ(qk.a, keys.data() + 3 * 8);
  // stride_a = capacity 10 * head_dim 8 = 80 steps to the next KV head's cache.
  EXPECT_EQ(std::make_tuple(qk.a_type, qk.lda, qk.stride_a), std::make_tuple(2, 8, 80LL));
  EXPECT_EQ(std::make_tuple(qk.b, qk.b_type, qk.ldb, qk.stride_b),
            std::make_tuple(static_cast<const void*>(s.packed.data()), 2, 8, 32LL));
  EXPECT_EQ(std::make_tuple(qk.c, qk.c_type, qk.ldc, qk.stride_c),
            std::make_tuple(static_cast<void*>(s.scores.data()), 0, 1, 4LL));
  // alpha carries the scale 0.5.
  EXPECT_EQ(std::make_tuple(qk.alpha, qk.beta, qk.batch, qk.compute, qk.algo), std::make_tuple(0.5f, 0.0f, 2, 68, 99));
  const auto& pv = cu->gemm_log[3];
  EXPECT_EQ(std::make_tuple(pv.transa, pv.transb, pv.m, pv.n, pv.k), std::make_tuple(0, 0, 8, 4, 1));
  EXPECT_EQ(pv.a, values.data() + 3 * 8);
  EXPECT_EQ(std::make_tuple(pv.b, pv.ldb, pv.stride_b),
            std::make_tuple(static_cast<const void*>(s.probabilities.data()), 1, 4LL));
  EXPECT_EQ(std::make_tuple(pv.c, pv.c_type, pv.ldc, pv.stride_c),
            std::make_tuple(static_cast<void*>(s.accumulator.data()), 0, 8, 32LL));
  // beta 1 adds this block's product onto the accumulator from the earlier block.
  EXPECT_EQ(std::make_tuple(pv.alpha, pv.beta), std::make_tuple(1.0f, 1.0f));
  EXPECT_EQ(cu->gemm_log[1].beta, 0.0f);  // the first block starts the accumulator
  // Tile 1: two query columns per KV head.
  EXPECT_EQ(std::make_tuple(cu->gemm_log[6].m, cu->gemm_log[6].n, cu->gemm_log[6].stride_b, cu->gemm_log[6].stride_c),
            std::make_tuple(2, 2, 16LL, 4LL));

  // The gated unpack when gate is set.
  cu->launch_log_count = 0;
  ASSERT_EQ(tembrisol_gpu_attention_prefill_cublas(1, queries.data(), queries.data(), keys.data(), values.data(),
                                                   s.packed.data(), s.scores.data(), s.probabilities.data(),
                                                   s.accumulator.data(), s.state.data(), out.data(), nullptr, g.heads,
                                                   g.kv_heads, g.head_dim, 1, capacity, 0, tile_rows, key_block, 0.5f,
                                                   1),
            0);
  // One row at position 0 sees one key: pack, softmax and the gated unpack.
  ASSERT_EQ(launches().size(), 3u);  // one tile, one block, no rescale
  EXPECT_EQ(launches()[2].function, unpack_gate);
}

TEST_F(FakeAttentionOps, PrefillCodesFollowItsSteps) {
  const Geometry g{4, 2, 8};
  PrefillBuffers s(g, 2, 2);
  std::vector<uint16_t> cache(static_cast<size_t>(g.kv_heads) * 8 * g.head_dim);
  std::vector<float> q(3 * g.heads * g.head_dim), out(q.size());
  const auto prefill = [&](const float* gates, int rows, int base, int tile_rows, int key_block) {
    return tembrisol_gpu_attention_prefill_cublas(1, q.data(), gates, cache.data(), cache.data(), s.packed.data(),
                                                  s.scores.data(), s.probabilities.data(), s.accumulator.data(),
                                                  s.state.data(), out.data(), nullptr, g.heads, g.kv_heads, g.head_dim,
                                                  rows, 8, base, tile_rows, key_block, 1.0f, 0);
  };
  // Gates are checked whenever the argument is given, even with gate 0. base 6 + rows 3 passes
  // capacity 8. Zero tile rows or key block are refused, and with no kernels compiled valid
  // arguments give -3.
  EXPECT_EQ(prefill(nullptr, 3, 0, 2, 2), -1);  // gates required even with gate 0
  EXPECT_EQ(prefill(q.data(), 3, 6, 2, 2), -1);  // base + rows beyond the capacity
  EXPECT_EQ(prefill(q.data(), 3, 0, 0, 2), -1);
  EXPECT_EQ(prefill(q.data(), 3, 0, 2, 0), -1);
  EXPECT_EQ(prefill(q.data(), 3, 0, 2, 2), -3);
  compile_gpu();
  for (const char* name : {"qwen_attention_prefill_pack_f16", "kv_attention_prefill_block_softmax_f16",
                           "qwen_attention_prefill_rescale", "qwen_attention_prefill_unpack_norm"})
    stand_in(name);
  ASSERT_EQ(prefill(q.data(), 3, 0, 2, 2), 0);
  cu->cublas_set_stream_result = 1;
  EXPECT_EQ(prefill(q.data(), 3, 0, 2, 2), -2);
  cu->cublas_set_stream_result = 0;
  // Launches of rows 3, tiles of 2, blocks of 2, base 0: tile 0 (one block)
  // pack, softmax, unpack; tile 1 (two blocks) pack, softmax, softmax,
  // rescale, unpack.
  const std::pair<int, int> launch_codes[] = {{1, -4}, {2, -6}, {7, -7}, {8, -9}};
  for (const auto& [at, code] : launch_codes) {
    cu->launch_result = 1;
    cu->launch_calls = 0;
    cu->launch_fail_at = at;
    EXPECT_EQ(prefill(q.data(), 3, 0, 2, 2), code) << at;
  }
  cu->launch_result = 0;
  cu->cublas_gemm_result = 13;
  // A failed first GEMM (scores) gives -5, and a failed second (values) gives -8.
  for (const auto& [at, code] : {std::pair{1, -5}, std::pair{2, -8}}) {
    cu->cublas_gemm_calls = 0;
    cu->cublas_gemm_fail_at = at;
    EXPECT_EQ(prefill(q.data(), 3, 0, 2, 2), code) << at;
  }
}

TEST_F(FakeAttentionOps, PrefillProfilePrintsEvery32Calls) {
  // Setting the variable, even to an empty string, turns the profile on.
  ScopedEnv profile("TEMBRISOL_ATTN_PROFILE", "");
  compile_gpu();
  for (const char* name : {"qwen_attention_prefill_pack_bf16", "kv_attention_prefill_block_softmax_bf16",
                           "qwen_attention_prefill_rescale", "qwen_attention_prefill_unpack_norm"})
    stand_in(name);
  const Geometry g{2, 1, 8};
  PrefillBuffers s(g, 1, 1);
  std::vector<uint16_t> cache(8 * 8);
  std::vector<float> q(16), out(16);
  ::testing::internal::CaptureStderr();
  // 33 calls print only once, after the 32nd; the 33rd adds nothing.
  for (int call = 0; call < 33; ++call) {
    ASSERT_EQ(tembrisol_gpu_attention_prefill_cublas(2, q.data(), q.data(), cache.data(), cache.data(),
                                                     s.packed.data(), s.scores.data(), s.probabilities.data(),
                                                     s.accumulator.data(), s.state.data(), out.data(), nullptr, 2, 1, 8,
                                                     1, 8, 0, 1, 1, 1.0f, 0),
              0);
  }
  // The fake driver times every phase at 1.5 ms; one row, one block: no rescale.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[attn-profile] 32 calls: pack 48.0  qk-gemm 48.0  softmax 48.0  rescale 0.0  pv-gemm 48.0  unpack 48.0 "
            "ms\n");
}

// With the glue kernels in the corpus, the whole prefill runs: CPU glue
// kernels, fake cuBLAS GEMMs, against causal softmax attention.
TEST_F(FakeAttentionOps, PrefillEqualsCausalAttentionAcrossTilesAndBlocks) {
  for (const char* name : {"qwen_attention_prefill_pack_f16", "kv_attention_prefill_block_softmax_f16",
                           "qwen_attention_prefill_rescale", "qwen_attention_prefill_unpack_gate_norm"}) {
    // Without every glue kernel the prefill could not run end to end, so the test is skipped.
    if (emulated_kernel_index(name) < 0) GTEST_SKIP() << name << " is not in the corpus yet";
  }
  map_cpu_kernels();
  const Geometry g{4, 2, 16};
  // Row r sits at position base + r, so it attends to base + r + 1 keys.
  const int rows = 5, capacity = 9, base = 3, tile_rows = 2, key_block = 3;
  const float scale = 0.25f;
  const Cache16 keys(1, normal_values(static_cast<size_t>(g.kv_heads) * capacity * g.head_dim, 40));
  const Cache16 values(1, normal_values(keys.bits.size(), 41));
  const std::vector<float> queries = normal_values(static_cast<size_t>(rows) * g.heads * g.head_dim, 42);
  const std::vector<float> gates = normal_values(queries.size(), 43);
  PrefillBuffers s(g, tile_rows, key_block);
  std::vector<float> out(queries.size(), -7.0f);
  ASSERT_EQ(tembrisol_gpu_attention_prefill_cublas(1, queries.data(), gates.data(), keys.bits.data(),
                                                   values.bits.data(), s.packed.data(), s.scores.data(),
                                                   s.probabilities.data(), s.accumulator.data(), s.state.data(),
                                                   out.data(), nullptr, g.heads, g.kv_heads, g.head_dim, rows,
                                                   capacity, base, tile_rows, key_block, scale, 1),
            0);
  // The queries are rounded to f16, as the pack step converts them.
  const Cache16 rounded(1, queries);
  for (int r = 0; r < rows; ++r) {
    std::vector<float> row_query(g.heads * g.head_dim);
    for (size_t i = 0; i < row_query.size(); ++i)
      row_query[i] = static_cast<float>(rounded.at(static_cast<size_t>(r) * row_query.size() + i));
    const std::vector<double> want = reference_attention(
        g, row_query, 0, base + r + 1, scale,
        [&](int j, int p, int d) { return keys.at((static_cast<size_t>(j) * capacity + p) * g.head_dim + d); },
        [&](int j, int p, int d) { return values.at((static_cast<size_t>(j) * capacity + p) * g.head_dim + d); });
    for (size_t i = 0; i < want.size(); ++i) {
      const size_t at = static_cast<size_t>(r) * want.size() + i;
      // With gate 1, each output element is scaled by the sigmoid of its matching gate value.
      const double gate = 1.0 / (1.0 + std::exp(-static_cast<double>(gates[at])));
      ASSERT_NEAR(out[at], want[i] * gate, 5e-3) << "row " << r << " element " << i;
    }
  }
}

}  // namespace
}  // namespace tembrisol::v2::testing
