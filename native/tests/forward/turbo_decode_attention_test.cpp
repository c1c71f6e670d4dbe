// Decode attention over TurboQuant caches on the CPU backend: the cuBLAS
// detour declines (with its reason, before anything is launched or rotated)
// and the fused turbo tiles or the turbo ring take the step, past the cuBLAS
// token threshold and past one split tile, against a reference over the
// host-decoded cache. A tiny model then decodes well past 128 cached tokens
// with turbo caches.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "attention/turbo_test_util.h"
#include "forward/decode_test_util.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/turbo_cublas_attention.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// A runtime record that is enough for the attention dispatch: cache types,
// the score scratch's context and a host staging area.
struct AttentionRig {
  NativeRuntime rt;
  std::vector<uint8_t> staging;
  AttentionRig(uint32_t k, uint32_t v, uint64_t context, uint64_t half_bytes) : staging(2 * half_bytes) {
    rt.options.cache_type_k = k;
    rt.options.cache_type_v = v;
    rt.options.context = context;
    rt.device.turbo_kv_staging = staging.data();
    rt.device.turbo_kv_half_bytes = half_bytes;
  }
};

// out[h] = sum_t softmax(q_h . k_t x scale) v_t over the decoded rows, in
// double; also the largest |v| attended, for the tolerance.
std::vector<double> reference_attention(const std::vector<float>& query, const std::vector<std::vector<float>>& keys,
                                        const std::vector<std::vector<float>>& values, int heads, int kv_heads,
                                        int head_dim, int tokens, int capacity, int first, double scale,
                                        double* magnitude) {
  std::vector<double> out(static_cast<size_t>(heads) * head_dim, 0.0);
  *magnitude = 0.0;
  const int group = heads / kv_heads;
  for (int h = 0; h < heads; ++h) {
    const int g = h / group;
    std::vector<double> scores(tokens);
    double maximum = -INFINITY;
    for (int t = 0; t < tokens; ++t) {
      const std::vector<float>& k = keys[static_cast<size_t>(g) * capacity + (first + t) % capacity];
      double dot = 0.0;
      for (int d = 0; d < head_dim; ++d) dot += static_cast<double>(query[h * head_dim + d]) * k[d];
      scores[t] = dot * scale;
      maximum = std::max(maximum, scores[t]);
    }
    double sum = 0.0;
    for (double& s : scores) sum += (s = std::exp(s - maximum));
    for (int t = 0; t < tokens; ++t) {
      const std::vector<float>& v = values[static_cast<size_t>(g) * capacity + (first + t) % capacity];
      for (int d = 0; d < head_dim; ++d) {
        out[h * head_dim + d] += scores[t] / sum * v[d];
        *magnitude = std::max(*magnitude, std::fabs(static_cast<double>(v[d])));
      }
    }
  }
  return out;
}

TEST(TurboDecodeAttention, CpuDeclinesTheCublasDetourAndTheTurboKernelsMatchTheDecodedCache) {
  BackendScope cpu(1);
  compile_cpu_kernels();
  ScopedEnv diag("TEMBRISOL_TURBO_DIAG", std::string("1"));
  ScopedEnv turbo_on("TEMBRISOL_TURBO_CUBLAS", std::nullopt);
  struct Case {
    int head_dim, heads, kv_heads, tokens, capacity, first;
  };
  // 127 stays below the cuBLAS threshold; 129 and 1,100 pass it, the last
  // one over two split tiles of a wrapped ring. Head width 128 takes the
  // fused tiles, 64 the serial ring.
  const Case cases[] = {
      {128, 4, 2, 127, 140, 30}, {128, 4, 2, 129, 129, 0}, {128, 4, 2, 1100, 1200, 1150}, {64, 2, 1, 1100, 1100, 500},
  };
  testing::internal::CaptureStderr();
  for (int bits : {3, 4}) {
    for (const Case& c : cases) {
      const std::string what = "turbo" + std::to_string(bits) + " head_dim " + std::to_string(c.head_dim) +
                               " tokens " + std::to_string(c.tokens);
      SCOPED_TRACE(what);
      kv_test::KvCache keys(kv_test::turbo_type(bits), c.kv_heads, c.capacity, c.head_dim);
      kv_test::KvCache values(kv_test::turbo_type(bits), c.kv_heads, c.capacity, c.head_dim);
      kv_test::fill_turbo_random(keys, 11 + bits + c.tokens);
      kv_test::fill_turbo_random(values, 12 + bits + c.tokens);
      const auto k_rows = kv_test::decode_all(keys, 0);
      const auto v_rows = kv_test::decode_all(values, 1);
      const uint32_t type = bits == 3 ? 4u : 5u;
      const uint64_t context = 2048;
      AttentionRig rig(type, type, context, 2ull * c.kv_heads * c.head_dim * c.capacity);
      const std::vector<float> query = kv_test::random_vector(static_cast<size_t>(c.heads) * c.head_dim, c.tokens);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
      double magnitude = 0.0;
      const std::vector<double> expected = reference_attention(query, k_rows, v_rows, c.heads, c.kv_heads, c.head_dim,
                                                               c.tokens, c.capacity, c.first, scale, &magnitude);

      for (bool single : {true, false}) {
        std::vector<float> q = query;
        std::vector<float> scores(static_cast<size_t>(c.heads) * context, 0.0f);
        std::vector<float> out(static_cast<size_t>(c.heads) * c.head_dim, -7.0f);
        tv::DecodeAttentionArgs a;
        a.query = q.data();
        a.k_cache = keys.data();
        a.v_cache = values.data();
        a.scores = scores.data();
        a.output = out.data();
        a.heads = c.heads;
        a.kv_heads = c.kv_heads;
        a.head_dim = c.head_dim;
        a.tokens = c.tokens;
        a.capacity = c.capacity;
        a.first = c.first;
        a.scale = scale;
        EXPECT_STREQ(tv::turbo_cublas_decline(rig.rt, a),
                     c.tokens < 128 ? "below cuBLAS token threshold" : "cuBLAS unavailable");
        tv::StreamHolder holder;
        if (single) {
          tv::single_token_decode_attention(rig.rt, holder, a);
        } else {
          tv::dispatch_batch_decode_attention(rig.rt, a);
        }
        // A declined detour leaves the query unrotated.
        EXPECT_EQ(q, query);
        for (size_t i = 0; i < out.size(); ++i) {
          ASSERT_NEAR(out[i], expected[i], 5e-5 * magnitude + 1e-6) << (single ? "single" : "batch") << " " << i;
        }
      }
      EXPECT_TRUE(keys.bytes.guards_intact());
      EXPECT_TRUE(values.bytes.guards_intact());
    }
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  // Every change of reason prints once; repeats of one reason print nothing.
  size_t unavailable = 0;
  for (size_t at = lines.find("[turbo] declined: cuBLAS unavailable\n"); at != std::string::npos;
       at = lines.find("[turbo] declined: cuBLAS unavailable\n", at + 1)) {
    ++unavailable;
  }
  EXPECT_EQ(unavailable, 2u) << lines;  // once per cache type, after its 127-token case
  EXPECT_NE(lines.find("[turbo] declined: below cuBLAS token threshold\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("engaged"), std::string::npos) << lines;
}

TEST(TurboDecodeAttention, DeclineReasonsInOrder) {
  BackendScope cpu(1);
  ScopedEnv turbo_on("TEMBRISOL_TURBO_CUBLAS", std::nullopt);
  std::vector<uint8_t> k(64), v(64);
  tv::DecodeAttentionArgs base;
  base.k_cache = k.data();
  base.v_cache = v.data();
  base.heads = 4;
  base.kv_heads = 2;
  base.head_dim = 64;
  base.tokens = 200;
  base.capacity = 256;
  base.first = 250;  // a ring that wraps: the widening unwraps it
  const uint64_t fits = 2ull * 2 * 64 * 200;
  struct Case {
    const char* what;
    uint32_t k, v;
    uint64_t half;
    bool staging;
    void (*edit)(tv::DecodeAttentionArgs&);
    const char* reason;
  };
  const Case cases[] = {
      {"turbo3 K, turbo4 V", 4, 5, fits, true, [](tv::DecodeAttentionArgs&) {}, "cache type not a matched turbo pair"},
      {"q8_0 pair", 3, 3, fits, true, [](tv::DecodeAttentionArgs&) {}, "cache type not a matched turbo pair"},
      {"no staging", 5, 5, fits, false, [](tv::DecodeAttentionArgs&) {}, "no staging buffer"},
      {"no tokens", 5, 5, fits, true, [](tv::DecodeAttentionArgs& a) { a.tokens = 0; }, "degenerate shape"},
      {"no kv heads", 5, 5, fits, true, [](tv::DecodeAttentionArgs& a) { a.kv_heads = 0; }, "degenerate shape"},
      {"head_dim 48", 5, 5, fits, true, [](tv::DecodeAttentionArgs& a) { a.head_dim = 48; }, "head geometry"},
      {"3 heads over 2", 5, 5, fits, true, [](tv::DecodeAttentionArgs& a) { a.heads = 3; }, "head geometry"},
      {"127 tokens", 5, 5, fits, true, [](tv::DecodeAttentionArgs& a) { a.tokens = 127; },
       "below cuBLAS token threshold"},
      {"first at capacity", 5, 5, fits, true, [](tv::DecodeAttentionArgs& a) { a.first = 256; },
       "ring slot out of range"},
      {"negative first", 4, 4, fits, true, [](tv::DecodeAttentionArgs& a) { a.first = -1; }, "ring slot out of range"},
      {"staging one byte short", 5, 5, fits - 1, true, [](tv::DecodeAttentionArgs&) {}, "staging buffer too small"},
      {"everything fits", 4, 4, fits, true, [](tv::DecodeAttentionArgs&) {}, "cuBLAS unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AttentionRig rig(c.k, c.v, 4096, c.half);
    if (!c.staging) rig.rt.device.turbo_kv_staging = nullptr;
    tv::DecodeAttentionArgs a = base;
    c.edit(a);
    EXPECT_STREQ(tv::turbo_cublas_decline(rig.rt, a), c.reason);
    // Declining launches nothing, so the empty operands are never touched.
    EXPECT_FALSE(tv::turbo_cublas_attention(rig.rt, a));
  }
  // The switch comes before the staging and cuBLAS checks.
  ScopedEnv off("TEMBRISOL_TURBO_CUBLAS", std::string("0"));
  AttentionRig rig(5, 5, 4096, 1);
  EXPECT_STREQ(tv::turbo_cublas_decline(rig.rt, base), "disabled by TEMBRISOL_TURBO_CUBLAS=0");
}

// A tiny model with turbo caches decodes 150 tokens on the CPU: every step
// past the 128th still succeeds with finite logits, through the turbo
// kernels.
TEST(TurboDecodeAttention, TinyModelDecodesPast128TokensWithTurboCaches) {
  BackendScope cpu(1);
  ScopedEnv diag("TEMBRISOL_ATTENTION_DIAG", std::string("1"));
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.layers = {TinyLayer::Delta, TinyLayer::Attention};
  spec.full_attention_interval = 2;
  spec.head_dim = 128;
  spec.heads = 2;
  spec.kv_heads = 1;
  spec.context = 256;
  OwnedModel m(write_tiny_model(spec, "turbo_long.gguf"));
  for (uint32_t type : {4u, 5u}) {
    SCOPED_TRACE("cache " + std::to_string(type));
    RuntimeOptions o = zero_options();
    o.cache_type_k = type;
    o.cache_type_v = type;
    DecodeRun run(m.model, o);
    ASSERT_EQ(run.error(), "");
    testing::internal::CaptureStderr();
    int token = 5;
    for (int step = 0; step < 150; ++step) {
      int next = -1;
      const std::string failure = run.decode(token, &next);
      ASSERT_EQ(failure, "") << "step " << step;
      if (step == 140) {
        for (float x : run.logits()) ASSERT_TRUE(std::isfinite(x));
      }
      token = next;
    }
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.position(), 150u);
    EXPECT_EQ(lines.find("cublas"), std::string::npos) << lines;
  }
}

}  // namespace
}  // namespace tembrisol::test
