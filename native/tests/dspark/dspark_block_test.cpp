// A drafted block through the drafter's layers: which keys each block
// position sees, the stages against the plain DeepSeek4 layer, the block
// decode against its stages and head, refusals, and the Markov and
// confidence heads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "deepseek4/layer_attention.h"
#include "deepseek4/layer_ffn.h"
#include "dspark/dspark_support.h"

namespace {

using namespace dspark_test;

// Attention of one query row over the given key rows (each its own value)
// with a sink, in double.
std::vector<double> attend(const float* q, const std::vector<std::vector<float>>& keys, float sink, uint32_t dim) {
  // The scores are scaled by 1 / sqrt(dim); with dim 16 each dot product is multiplied by 0.25.
  const double scale = 1.0 / std::sqrt(static_cast<double>(dim));
  std::vector<double> scores;
  // The running maximum starts at the sink, so the sink takes part in the max subtraction and no
  // exponent below can be positive or overflow.
  double top = sink;
  for (const auto& k : keys) {
    double dot = 0.0;
    for (uint32_t j = 0; j < dim; ++j) dot += static_cast<double>(q[j]) * k[j];
    scores.push_back(dot * scale);
    top = std::max(top, scores.back());
  }
  // The sink adds to the denominator but has no value row, so the key weights sum to less than one
  // and part of the attention mass goes nowhere.
  double denominator = std::exp(sink - top);
  // Each score is overwritten in place with exp(s - top) while it is added to the denominator, so
  // the loop below reads the unnormalised weights.
  for (double& s : scores) denominator += (s = std::exp(s - top));
  std::vector<double> out(dim, 0.0);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each key row is also its own value row, so the output is the weighted sum of the key rows
    // themselves.
    for (uint32_t j = 0; j < dim; ++j) out[j] += scores[i] / denominator * keys[i][j];
  }
  return out;
}

// Each query position q sees the cached positions [first[q], p0) and the
// listed block rows.
void expect_visibility(uint32_t window, uint32_t p0, const std::vector<uint32_t>& first,
                       const std::vector<std::vector<uint32_t>>& block_rows) {
  // The spec is copied and only the window is changed; each window gets its own file name.
  TinyDeepseek4Spec s = sidecar_spec();
  s.window = window;
  Drafter d(s, 64, "visibility_" + std::to_string(window) + ".gguf");
  // This fills positions below p0 in the drafter's ring; the loop below reads them back one by one
  // through tembrisol_v2_dspark_cached.
  inject_rows(d, p0);
  // A full block of four positions on layer 1, the layer whose sinks are read below.
  const uint32_t b = 4, heads = s.heads, hd = s.head_dim, layer = 1;
  // The queries are laid out by position, then head, then dimension: head h of position q starts
  // at (q * heads + h) * hd.
  const std::vector<float> queries = random_row(static_cast<uint64_t>(b) * heads * hd, 21, 2.0f);
  // There is one KV row per block position, and every head of every query uses it.
  const std::vector<float> block_kv = random_row(static_cast<uint64_t>(b) * hd, 22, 2.0f);
  std::vector<float> out(queries.size());
  ASSERT_EQ(tembrisol_v2_dspark_attention(d.rt, layer, queries.data(), block_kv.data(), b, out.data(), out.size()), 0)
      << last_error();
  const std::vector<float> sinks = tensor_floats(*d.model, "blk.1.attn_sinks.weight");
  for (uint32_t q = 0; q < b; ++q) {
    std::vector<std::vector<float>> keys;
    // These are the cached keys from first[q] up to p0 - 1; with p0 = 0 the range is empty and
    // only block rows are seen.
    for (uint32_t i = first[q]; i < p0; ++i) {
      std::vector<float> row(hd);
      ASSERT_EQ(tembrisol_v2_dspark_cached(d.rt, layer, static_cast<int>(i), row.data(), hd), 0) << last_error();
      keys.push_back(row);
    }
    // Block row k is the slice [k * hd, (k + 1) * hd) of block_kv, appended after the cached rows.
    for (uint32_t k : block_rows[q]) keys.emplace_back(block_kv.begin() + k * hd, block_kv.begin() + (k + 1) * hd);
    for (uint32_t h = 0; h < heads; ++h) {
      const uint64_t at = (static_cast<uint64_t>(q) * heads + h) * hd;
      const std::vector<double> expected = attend(queries.data() + at, keys, sinks[h], hd);
      // The export is compared with the double-precision reference at an absolute tolerance of
      // 1e-5 per element.
      for (uint32_t j = 0; j < hd; ++j) ASSERT_NEAR(out[at + j], expected[j], 1e-5) << "q " << q << " h " << h;
    }
  }
}

// With window 8, position 20 (q = 0) starts at 20 + 1 - 8 = 13, and position 23 (q = 3) starts at
// 16.
TEST(DsparkAttention, WindowEightAtPositionTwenty) {
  // v = 20 + q sees cached positions from v + 1 - 8 up to 19 and every block
  // row (the earlier ones are at most 3 behind).
  expect_visibility(8, 20, {13, 14, 15, 16}, {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}});
}

// There is no cache at p0 = 0. Position 2 sees rows 1, 2 and 3 but not row 0, which is two behind;
// position 3 sees only rows 2 and 3.
TEST(DsparkAttention, WindowTwoAtPositionZero) {
  // Later block rows are always seen, earlier ones only when less than two
  // behind.
  expect_visibility(2, 0, {0, 0, 0, 0}, {{0, 1, 2, 3}, {0, 1, 2, 3}, {1, 2, 3}, {2, 3}});
}

// Renaming the layer-1 sinks hides them from lookup by name, while layer 0 keeps its own.
TEST(DsparkAttention, MissingSinksFailThroughTheStageAndTheDecode) {
  Drafter d(sidecar_spec(), 64, "no_sinks.gguf");
  inject_rows(d, 3);
  for (auto& t : d.model->tensors) {
    if (t.name == "blk.1.attn_sinks.weight") t.name = "blk.1.attn_sinks.hidden";
  }
  const std::vector<float> streams = random_row(d.streams(2), 3);
  std::vector<float> out(streams.size());
  // Layer 0 still succeeds, so the sinks are looked up per layer and the missing layer-1 tensor
  // only fails calls that reach layer 1.
  EXPECT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, 0, streams.data(), 2, out.data(), out.size()), 0) << last_error();
  EXPECT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, 1, streams.data(), 2, out.data(), out.size()), -1);
  EXPECT_EQ(last_error(), "DSpark attention sinks are missing");
  const std::vector<float> hidden = random_row(2ull * d.spec.hidden, 4);
  std::vector<float> collapsed(hidden.size()), normed(hidden.size());
  // The decode runs through layer 1 as well, so it fails with the same message.
  EXPECT_EQ(tembrisol_v2_dspark_decode_hidden(d.rt, hidden.data(), 2, collapsed.data(), normed.data(), hidden.size()), -1);
  EXPECT_EQ(last_error(), "DSpark attention sinks are missing");
}

// One block position at p0 sees the same keys as a DeepSeek4 window layer's
// token at p0 (the cached rows and its own row), so the attention stage
// agrees with the layer's attention half up to the half rounding of the
// token's own KV row, and the feed-forward stage equals its feed-forward half.
TEST(DsparkStages, OnePositionAgreesWithThePlainLayer) {
  // Two cache depths, so the stage is checked both with few and with more cached rows.
  for (uint32_t p0 : {3u, 11u}) {
    SCOPED_TRACE(p0);
    Drafter d(sidecar_spec(), 64, "plain_layer.gguf");
    inject_rows(d, p0);
    Deepseek4Runtime& D = *d.rt->decoder;
    const uint64_t n = d.streams(1);
    for (uint32_t L = 0; L < 2; ++L) {
      SCOPED_TRACE(L);
      // Injecting p0 rows into the drafter leaves each layer of its inner decoder at position p0,
      // the position the plain layer is run at below.
      ASSERT_EQ(D.layers[L].position, p0);
      const std::vector<float> streams = random_row(n, 30 + L, 1.5f);
      std::vector<float> staged(n), staged_ffn(n), ffn_input(n);
      ASSERT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, static_cast<int>(L), streams.data(), 1, staged.data(), n), 0)
          << last_error();

      tembrisol::v2::Deepseek4Activations act = D.activations;
      std::vector<float> plain(n);
      // The plain layer is given the same streams at position p0, so both paths see the cached
      // rows plus the token's own row.
      tembrisol::v2::deepseek4_layer_forward(D, L, p0, 0, streams.data(), plain.data(), act);
      // The tolerance is relative: 2e-3 of the largest magnitude in the plain output, which leaves
      // room for the half rounding of the token's own KV row.
      float scale = 0.0f;
      for (float v : plain) scale = std::max(scale, std::fabs(v));
      EXPECT_LT(max_abs_difference(staged, plain), 2e-3f * scale);
      // This guard makes sure the stage really changed its input, so the agreement above cannot
      // come from both sides returning the streams unchanged.
      EXPECT_GT(max_abs_difference(staged, streams), 1e-2f);

      // Both feed-forward paths start from the plain layer's attention output, so they must agree
      // exactly rather than within a tolerance.
      ffn_input = plain;
      ASSERT_EQ(tembrisol_v2_dspark_ffn_stage(d.rt, static_cast<int>(L), ffn_input.data(), 1, staged_ffn.data(), n), 0)
          << last_error();
      // The plain feed-forward works in place on plain, in per-token mode, and is then compared
      // bit for bit with the stage.
      tembrisol::v2::deepseek4_layer_ffn(D, L, plain.data(), act, tembrisol::v2::Deepseek4FfnMode::PerToken);
      EXPECT_EQ(staged_ffn, plain);
    }
  }
}

// The attention stage over several positions, rebuilt from the single
// exports: each position's mixing, norms, products (host matvec export),
// rotation, then the block attention export, the inverse rotation, the
// grouped output projection and the expansion.
std::vector<float> stage_from_parts(Drafter& d, int L, const std::vector<float>& streams, uint32_t b) {
  const TinyDeepseek4Spec& s = d.spec;
  const TembrisolV2Model* m = d.model.get();
  const int C = static_cast<int>(s.hidden), B = static_cast<int>(s.copies), hd = static_cast<int>(s.head_dim);
  const int heads = static_cast<int>(s.heads), rd = static_cast<int>(s.rope_dims), q_rank = static_cast<int>(s.q_rank);
  const int q_width = heads * hd, groups = static_cast<int>(s.out_groups), rank = static_cast<int>(s.out_rank);
  const std::string p = "blk." + std::to_string(L) + ".";
  auto floats = [&](const std::string& name) { return tensor_floats(*m, p + name); };
  // The block starts at the drafter's cached length, so block position l is rotated at p0 + l.
  const uint32_t p0 = d.rt->cached_tokens;
  std::vector<float> queries(static_cast<uint64_t>(b) * q_width), kv(static_cast<uint64_t>(b) * hd);
  // The post and comb weights of each position are kept, because the second loop needs them for
  // the expansion after the block attention.
  std::vector<std::vector<float>> posts(b, std::vector<float>(B)), combs(b, std::vector<float>(B * B));
  for (uint32_t l = 0; l < b; ++l) {
    // Streams are laid out by position, then copy, then hidden: element j of copy c of position l
    // is at (l * B + c) * C + j.
    const float* S = streams.data() + static_cast<uint64_t>(l) * B * C;
    std::vector<float> pre(B), mixed(C), normed(C), q_low(q_rank), q_low_normed(q_rank);
    // The hyper-connection turns the B copies into one mixed row and returns the pre, post and
    // comb weights; the nullptr arguments are left out.
    EXPECT_EQ(tembrisol_v2_deepseek4_hyper_connection(S, floats("hc_attn_fn.weight").data(),
                                                      floats("hc_attn_scale.weight").data(),
                                                      floats("hc_attn_base.weight").data(), C, B,
                                                      static_cast<int>(s.sinkhorn_iterations), s.eps, s.eps, nullptr,
                                                      nullptr, pre.data(), posts[l].data(), combs[l].data(),
                                                      mixed.data(), nullptr), 0);
    EXPECT_EQ(tembrisol_v2_deepseek4_rms_norm(mixed.data(), floats("attn_norm.weight").data(), C, 1, s.eps,
                                              normed.data()), 0);
    EXPECT_EQ(tembrisol_v2_matvec(m, (p + "attn_q_a.weight").c_str(), normed.data(), C, q_low.data(), q_rank), 0);
    EXPECT_EQ(tembrisol_v2_deepseek4_rms_norm(q_low.data(), floats("attn_q_a_norm.weight").data(), q_rank, 1, s.eps,
                                              q_low_normed.data()), 0);
    float* q = queries.data() + static_cast<uint64_t>(l) * q_width;
    float* k = kv.data() + static_cast<uint64_t>(l) * hd;
    EXPECT_EQ(tembrisol_v2_matvec(m, (p + "attn_q_b.weight").c_str(), q_low_normed.data(), q_rank, q, q_width), 0);
    EXPECT_EQ(tembrisol_v2_matvec(m, (p + "attn_kv.weight").c_str(), normed.data(), C, k, hd), 0);
    // The query is normalised per head without a weight: heads rows of hd each.
    EXPECT_EQ(tembrisol_v2_deepseek4_rms_norm(q, nullptr, hd, heads, s.eps, q), 0);
    EXPECT_EQ(tembrisol_v2_deepseek4_rms_norm(k, floats("attn_kv_a_norm.weight").data(), hd, 1, s.eps, k), 0);
    // Rotation is skipped when the spec has no rope dimensions; otherwise every query head and the
    // single key row are rotated at p0 + l.
    if (rd > 0) {
      const int at = static_cast<int>(p0 + l);
      EXPECT_EQ(tembrisol_v2_deepseek4_rope(q, hd, rd, heads, at, s.rope_base, 1.0f, 0, 0.0f, 1.0f, 32.0f, 1.0f, 0), 0);
      EXPECT_EQ(tembrisol_v2_deepseek4_rope(k, hd, rd, 1, at, s.rope_base, 1.0f, 0, 0.0f, 1.0f, 32.0f, 1.0f, 0), 0);
    }
  }
  std::vector<float> attended(queries.size());
  // All positions' queries and KV rows go through the block attention export in one call, as the
  // stage does.
  EXPECT_EQ(tembrisol_v2_dspark_attention(d.rt, static_cast<uint32_t>(L), queries.data(), kv.data(), b,
                                          attended.data(), attended.size()), 0) << last_error();
  std::vector<float> out(streams.size());
  for (uint32_t l = 0; l < b; ++l) {
    float* a = attended.data() + static_cast<uint64_t>(l) * q_width;
    if (rd > 0) {
      // The same rotation is applied with the flag argument set to 1 instead of 0, which is the
      // inverse rotation the stage applies to the attention output.
      EXPECT_EQ(tembrisol_v2_deepseek4_rope(a, hd, rd, heads, static_cast<int>(p0 + l), s.rope_base, 1.0f, 1, 0.0f,
                                            1.0f, 32.0f, 1.0f, 0), 0);
    }
    std::vector<float> low(static_cast<uint64_t>(groups) * rank), projected(C);
    // The grouped projection splits the q_width inputs into groups of q_width / groups, and each
    // group gives rank outputs; the second matvec maps the groups * rank values to C.
    EXPECT_EQ(tembrisol_v2_grouped_matvec(m, (p + "attn_output_a.weight").c_str(), a, q_width / groups, low.data(),
                                          rank, groups), 0) << last_error();
    EXPECT_EQ(tembrisol_v2_matvec(m, (p + "attn_output_b.weight").c_str(), low.data(), groups * rank,
                                  projected.data(), C), 0);
    const float* S = streams.data() + static_cast<uint64_t>(l) * B * C;
    float* o = out.data() + static_cast<uint64_t>(l) * B * C;
    // Copy i = post[i] x the layer output + sum over j of comb[j][i] x copy j.
    for (int i = 0; i < B; ++i) {
      for (int j = 0; j < C; ++j) {
        float v = posts[l][i] * projected[j];
        // comb is read as comb[c][i] at c * B + i, so column i collects every input copy's
        // contribution to output copy i.
        for (int c = 0; c < B; ++c) v += combs[l][c * B + i] * S[c * C + j];
        o[i * C + j] = v;
      }
    }
  }
  return out;
}

TEST(DsparkStages, AttentionStageOverABlockEqualsItsParts) {
  // The comparison runs at two matrix types, so the stage has to match the host matvec exports for
  // both.
  for (uint32_t matrix_type : {0u, 8u}) {
    SCOPED_TRACE(matrix_type);
    TinyDeepseek4Spec s = sidecar_spec();
    s.matrix_type = matrix_type;
    Drafter d(s, 64, "stage_parts_" + std::to_string(matrix_type) + ".gguf");
    // Six cached rows before the block, so the block attention also sees cached keys.
    inject_rows(d, 6);
    // Block lengths 3 and 4 are checked, a partial block and a full one.
    for (uint32_t b : {3u, 4u}) {
      const std::vector<float> streams = random_row(d.streams(b), 60 + b, 1.5f);
      std::vector<float> staged(streams.size());
      ASSERT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, 1, streams.data(), static_cast<int>(b), staged.data(),
                                                    staged.size()), 0) << last_error();
      const std::vector<float> expected = stage_from_parts(d, 1, streams, b);
      // Both sides do the same steps, so only float rounding separates them; 2e-5 absolute is
      // allowed.
      EXPECT_LT(max_abs_difference(staged, expected), 2e-5f) << "b " << b;
    }
  }
}

// The decode is its stages layer by layer and then the output head and norm
// of each position.
TEST(DsparkStages, DecodeEqualsTheStagesAndTheHead) {
  // Lengths 1 and 3; a fresh drafter with five injected rows is built for each.
  for (uint32_t b : {1u, 3u}) {
    SCOPED_TRACE(b);
    Drafter d(sidecar_spec(), 64, "decode_parts.gguf");
    inject_rows(d, 5);
    const uint32_t C = d.spec.hidden, B = d.spec.copies;
    // The decode takes one hidden row per position, while the stages take B copies per position.
    const std::vector<float> hidden = random_row(static_cast<uint64_t>(b) * C, 8);
    std::vector<float> collapsed(hidden.size()), normed(hidden.size());
    ASSERT_EQ(tembrisol_v2_dspark_decode_hidden(d.rt, hidden.data(), static_cast<int>(b), collapsed.data(),
                                                normed.data(), hidden.size()), 0) << last_error();

    std::vector<float> x(d.streams(b)), y(x.size());
    // Each position's hidden row is copied into all B copies, which is the input the decode must
    // build itself for the results to match exactly.
    for (uint32_t l = 0; l < b; ++l) {
      for (uint32_t c = 0; c < B; ++c) std::copy_n(hidden.begin() + l * C, C, x.begin() + (l * B + c) * C);
    }
    // The buffers alternate: attention reads x and writes y, the feed-forward reads y and writes
    // x, so after both layers the result is back in x.
    for (int L = 0; L < 2; ++L) {
      ASSERT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, L, x.data(), static_cast<int>(b), y.data(), y.size()), 0);
      ASSERT_EQ(tembrisol_v2_dspark_ffn_stage(d.rt, L, y.data(), static_cast<int>(b), x.data(), x.size()), 0);
    }
    const std::vector<float> fn = tensor_floats(*d.model, "output_hc_fn.weight");
    const std::vector<float> scale = tensor_floats(*d.model, "output_hc_scale.weight");
    const std::vector<float> base = tensor_floats(*d.model, "output_hc_base.weight");
    const std::vector<float> norm = tensor_floats(*d.model, "output_norm.weight");
    std::vector<float> weights(B), head(C), normed_row(C);
    for (uint32_t l = 0; l < b; ++l) {
      // The head collapses each position's B copies into one row using the output hyper-connection
      // weights; the output norm is then applied to that row.
      ASSERT_EQ(tembrisol_v2_deepseek4_head(x.data() + l * B * C, fn.data(), scale.data(), base.data(),
                                            static_cast<int>(C), static_cast<int>(B), d.spec.eps, d.spec.eps,
                                            weights.data(), head.data()), 0);
      ASSERT_EQ(tembrisol_v2_deepseek4_rms_norm(head.data(), norm.data(), static_cast<int>(C), 1, d.spec.eps,
                                                normed_row.data()), 0);
      // Exact equality is required, so the decode must perform these same float operations in this
      // order.
      EXPECT_TRUE(std::equal(head.begin(), head.end(), collapsed.begin() + l * C)) << l;
      EXPECT_TRUE(std::equal(normed_row.begin(), normed_row.end(), normed.begin() + l * C)) << l;
    }
    // Decoding reads the ring but moves no position.
    EXPECT_EQ(d.rt->cached_tokens, 5u);
  }
}

TEST(DsparkStages, BlockRefusals) {
  Drafter d(sidecar_spec(), 64, "block_refusals.gguf");
  inject_rows(d, 2);
  const uint32_t C = d.spec.hidden, heads = d.spec.heads, hd = d.spec.head_dim;
  const uint64_t n = d.streams(4);
  const std::vector<float> in = random_row(n, 9);
  // Both outputs start at 5.0 so that any write made by a refused call shows up.
  std::vector<float> out(n, 5.0f), second(n, 5.0f);

  struct StageCall {
    int layer, b;
    const float* input;
    float* output;
    uint64_t capacity;
    const char* why;  // after "invalid DSpark <stage>: "
  };
  // Each case breaks exactly one argument, and the same reason text must follow both stage
  // prefixes.
  for (const StageCall& c : {StageCall{-1, 2, in.data(), out.data(), n, "layer is -1, outside 0..1"},
                             StageCall{2, 2, in.data(), out.data(), n, "layer is 2, outside 0..1"},
                             StageCall{0, 0, in.data(), out.data(), n, "block_length is 0, outside 1..4"},
                             StageCall{0, 5, in.data(), out.data(), n, "block_length is 5, outside 1..4"},
                             StageCall{0, -1, in.data(), out.data(), n, "block_length is -1, outside 1..4"},
                             StageCall{0, 2, nullptr, out.data(), n, "input is null"},
                             StageCall{0, 2, in.data(), nullptr, n, "output is null"}}) {
    SCOPED_TRACE(std::to_string(c.layer) + " " + std::to_string(c.b));
    EXPECT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, c.layer, c.input, c.b, c.output, c.capacity), -1);
    EXPECT_EQ(last_error(), std::string("invalid DSpark attention stage: ") + c.why);
    EXPECT_EQ(tembrisol_v2_dspark_ffn_stage(d.rt, c.layer, c.input, c.b, c.output, c.capacity), -1);
    EXPECT_EQ(last_error(), std::string("invalid DSpark FFN stage: ") + c.why);
  }
  // Block length 4 needs exactly n floats; one less is refused before anything is written.
  EXPECT_EQ(tembrisol_v2_dspark_attention_stage(d.rt, 0, in.data(), 4, out.data(), n - 1), -1);
  EXPECT_EQ(last_error(), "DSpark stage output is too small: capacity " + std::to_string(n - 1) + ", needed " +
                              std::to_string(n));
  EXPECT_EQ(tembrisol_v2_dspark_ffn_stage(d.rt, 0, in.data(), 4, out.data(), n - 1), -1);
  EXPECT_EQ(last_error(), "DSpark FFN output is too small: capacity " + std::to_string(n - 1) + ", needed " +
                              std::to_string(n));
  // No refused call so far has touched the output.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
  // A capacity of exactly n is accepted, so n is the exact need and not a loose bound.
  EXPECT_EQ(tembrisol_v2_dspark_ffn_stage(d.rt, 1, in.data(), 4, out.data(), n), 0) << last_error();

  // The block attention: layer and length bounds, then its output size.
  const std::vector<float> queries = random_row(4ull * heads * hd, 1), kv = random_row(4ull * hd, 2);
  struct BlockCall {
    uint32_t layer, b;
    const char* text;
  };
  // The block export takes an unsigned layer and length, so only values that are too large or zero
  // are checked here.
  for (const BlockCall& c : {BlockCall{2, 2, "invalid DSpark attention block: layer is 2, outside 0..1"},
                             BlockCall{0, 0, "invalid DSpark attention block: block_length is 0, outside 1..4"},
                             BlockCall{0, 5, "invalid DSpark attention block: block_length is 5, outside 1..4"}}) {
    EXPECT_EQ(tembrisol_v2_dspark_attention(d.rt, c.layer, queries.data(), kv.data(), c.b, out.data(), n), -1);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(tembrisol_v2_dspark_attention(d.rt, 0, nullptr, kv.data(), 2, out.data(), n), -1);
  EXPECT_EQ(last_error(), "invalid DSpark attention block: queries is null");
  // For b = 2 the block attention needs 2 * heads * hd floats, one query-width row per position.
  EXPECT_EQ(tembrisol_v2_dspark_attention(d.rt, 0, queries.data(), kv.data(), 2, out.data(), 2ull * heads * hd - 1), -1);
  EXPECT_EQ(last_error(), "DSpark attention output is too small: capacity " + std::to_string(2ull * heads * hd - 1) +
                              ", needed " + std::to_string(2ull * heads * hd));

  // The decode: b x hidden is enough for each output, one float less is not.
  const std::vector<float> hidden = random_row(4ull * C, 3);
  // 0, 5 and -1 all fall outside 1..4 and are reported with the value as passed.
  for (int b : {0, 5, -1}) {
    EXPECT_EQ(tembrisol_v2_dspark_decode_hidden(d.rt, hidden.data(), b, out.data(), second.data(), n), -1);
    EXPECT_EQ(last_error(), "invalid DSpark decode block: block_length is " + std::to_string(b) + ", outside 1..4");
  }
  EXPECT_EQ(tembrisol_v2_dspark_decode_hidden(d.rt, hidden.data(), 2, nullptr, second.data(), n), -1);
  EXPECT_EQ(last_error(), "invalid DSpark decode block: collapsed is null");
  // One capacity covers both outputs: for b = 3 it must be at least 3 * C, so 3 * C - 1 fails and
  // 3 * C succeeds.
  EXPECT_EQ(tembrisol_v2_dspark_decode_hidden(d.rt, hidden.data(), 3, out.data(), second.data(), 3ull * C - 1), -1);
  EXPECT_EQ(last_error(), "DSpark hidden output is too small: capacity " + std::to_string(3ull * C - 1) + ", needed " +
                              std::to_string(3ull * C));
  EXPECT_EQ(tembrisol_v2_dspark_decode_hidden(d.rt, hidden.data(), 3, out.data(), second.data(), 3ull * C), 0)
      << last_error();
}

// The heads' Markov correction of token t, in double: markov_w2 x row t of
// markov_w1.
std::vector<double> markov_correction(const TembrisolV2Model& model, uint32_t t, uint32_t vocab) {
  // Both Markov matrices have rows of width 256: w1 has one row per token and w2 one row per
  // vocabulary entry, so c[j] is the dot product of w2 row j with w1 row t.
  const std::vector<float> w1 = tensor_floats(model, "markov_w1.weight");
  const std::vector<float> w2 = tensor_floats(model, "markov_w2.weight");
  std::vector<double> c(vocab, 0.0);
  for (uint32_t j = 0; j < vocab; ++j) {
    for (uint32_t i = 0; i < 256; ++i) c[j] += static_cast<double>(w2[j * 256ull + i]) * w1[t * 256ull + i];
  }
  return c;
}

struct HeadsOut {
  std::vector<float> logits, confidences;
  std::vector<int32_t> tokens;
};

HeadsOut run_heads(const TembrisolV2Model* model, const std::vector<float>& base, const std::vector<float>& hidden,
                   int b, int anchor, int expected_status = 0) {
  // Confidences and tokens get at least one slot, so calls with a block length of zero or below
  // still pass valid pointers; tokens start at -1 so unwritten slots show.
  HeadsOut o{std::vector<float>(base.size()), std::vector<float>(static_cast<size_t>(std::max(b, 1))),
             std::vector<int32_t>(static_cast<size_t>(std::max(b, 1)), -1)};
  // With expected_status set to -1, the refusal tests can reuse this helper.
  EXPECT_EQ(tembrisol_v2_dspark_heads(model, base.data(), hidden.data(), b, anchor, o.logits.data(),
                                      o.confidences.data(), o.tokens.data()),
            expected_status)
      << last_error();
  return o;
}

TEST(DsparkHeads, MarkovChainAndConfidence) {
  TinyDeepseek4Spec s = sidecar_spec();
  auto model = open_tiny(s, "heads.gguf");
  const uint32_t V = s.vocab, H = s.hidden;
  const std::vector<float> base = random_row(4ull * V, 50, 3.0f);
  const std::vector<float> hidden = random_row(4ull * H, 51);

  // One position: argmax of the base logits plus the anchor's correction.
  const int anchor = 17;
  HeadsOut one = run_heads(model.get(), base, hidden, 1, anchor);
  const std::vector<double> correction = markov_correction(*model, anchor, V);
  uint32_t best = 0;
  for (uint32_t j = 0; j < V; ++j) {
    EXPECT_NEAR(one.logits[j], base[j] + correction[j], 1e-4) << j;
    // The strict comparison keeps the first index on ties, as the kernel does per
    // TiesGoToTheLowerId.
    if (base[j] + correction[j] > base[best] + correction[best]) best = j;
  }
  EXPECT_EQ(one.tokens[0], static_cast<int32_t>(best));

  // A block decides its positions one after another, each from the token
  // before it; the confidence weighs the hidden row and the Markov state.
  HeadsOut block = run_heads(model.get(), base, hidden, 4, anchor);
  const std::vector<float> w1 = tensor_floats(*model, "markov_w1.weight");
  const std::vector<float> conf = tensor_floats(*model, "conf_proj.weight");
  int previous = anchor;
  for (int v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    const std::vector<float> row_base(base.begin() + v * V, base.begin() + (v + 1) * V);
    const std::vector<float> row_hidden(hidden.begin() + v * H, hidden.begin() + (v + 1) * H);
    // Running a single position with the previous decided token as anchor must reproduce the
    // block's row exactly, which shows the block chains its positions.
    HeadsOut step = run_heads(model.get(), row_base, row_hidden, 1, previous);
    EXPECT_EQ(block.tokens[v], step.tokens[0]);
    EXPECT_TRUE(std::equal(step.logits.begin(), step.logits.end(), block.logits.begin() + v * V));
    double z = 0.0;
    // The confidence logit is hidden · conf[0..H) plus the previous token's w1 row · conf[H..H +
    // 256), passed through a sigmoid.
    for (uint32_t k = 0; k < H; ++k) z += static_cast<double>(row_hidden[k]) * conf[k];
    for (uint32_t k = 0; k < 256; ++k) z += static_cast<double>(w1[previous * 256ull + k]) * conf[H + k];
    EXPECT_NEAR(block.confidences[v], 1.0 / (1.0 + std::exp(-z)), 1e-6);
    // The chain follows the block's own choices, not the base argmax.
    previous = block.tokens[v];
  }

  // Zero base logits: a chain of Markov steps from the anchor.
  const std::vector<float> zeros(4ull * V, 0.0f);
  // With zero base logits each token is simply the argmax of the previous token's correction,
  // starting from anchor 3.
  HeadsOut chain = run_heads(model.get(), zeros, hidden, 4, 3);
  previous = 3;
  for (int v = 0; v < 4; ++v) {
    const std::vector<double> c = markov_correction(*model, static_cast<uint32_t>(previous), V);
    // max_element returns the first of equal maxima, which is the same lower-id rule.
    EXPECT_EQ(chain.tokens[v], std::max_element(c.begin(), c.end()) - c.begin()) << v;
    previous = chain.tokens[v];
  }
}

TEST(DsparkHeads, TiesGoToTheLowerId) {
  auto model = open_tiny(sidecar_spec(), "heads_ties.gguf");
  // 64 is the sidecar's vocabulary size, the same size the anchor refusal reports.
  const uint32_t V = 64;
  const std::vector<float> hidden = random_row(64, 52);
  const std::vector<float> zeros(V, 0.0f);
  // With zero base logits the returned logits are the anchor-5 correction, already rounded to
  // float as the kernel computes it.
  const std::vector<float> correction = run_heads(model.get(), zeros, hidden, 1, 5).logits;
  // Swapping the two corrections into the base logits makes both sums the
  // same float, far above every other entry.
  for (auto [low, high] : {std::pair{7u, 40u}, std::pair{0u, 63u}, std::pair{30u, 31u}}) {
    std::vector<float> base(V, -1e4f);
    // After the swap, low gets correction[high] + correction[low] and high gets correction[low] +
    // correction[high]; float addition is commutative, so the sums are equal, and -1e4 keeps every
    // other entry far below.
    base[low] = correction[high];
    base[high] = correction[low];
    HeadsOut o = run_heads(model.get(), base, hidden, 1, 5);
    // The equality is asserted first, so the token check really tests the tie rule.
    ASSERT_EQ(o.logits[low], o.logits[high]);
    EXPECT_EQ(o.tokens[0], static_cast<int32_t>(low));
  }
}

TEST(DsparkHeads, Refusals) {
  TinyDeepseek4Spec s = sidecar_spec();
  auto model = open_tiny(s, "heads_refusals.gguf");
  // The buffers hold five positions, so the b = 5 call has room and its refusal comes from the
  // length check.
  const std::vector<float> base = random_row(5ull * s.vocab, 1), hidden = random_row(5ull * s.hidden, 2);
  std::vector<float> logits(base.size()), confidences(5);
  std::vector<int32_t> tokens(5);
  auto call = [&](const TembrisolV2Model* m, int b, int anchor) {
    return tembrisol_v2_dspark_heads(m, base.data(), hidden.data(), b, anchor, logits.data(), confidences.data(),
                                     tokens.data());
  };
  // Null base logits, null tokens and a null sidecar each give their own message.
  EXPECT_EQ(tembrisol_v2_dspark_heads(model.get(), nullptr, hidden.data(), 1, 0, logits.data(), confidences.data(),
                                      tokens.data()), -1);
  EXPECT_EQ(last_error(), "DSpark head arguments are required: base_logits is null");
  EXPECT_EQ(tembrisol_v2_dspark_heads(model.get(), base.data(), hidden.data(), 1, 0, logits.data(), confidences.data(),
                                      nullptr), -1);
  EXPECT_EQ(last_error(), "DSpark head arguments are required: tokens is null");
  EXPECT_EQ(call(nullptr, 1, 0), -1);
  EXPECT_EQ(last_error(), "DSpark head arguments are required: the sidecar is null");

  for (int b : {0, 5, -1}) {
    EXPECT_EQ(call(model.get(), b, 0), -1);
    EXPECT_EQ(last_error(), "invalid DSpark head block: block_length is " + std::to_string(b) + ", outside 1..4");
  }
  // The same tensors under the plain target architecture are refused, because the heads accept
  // only a sidecar.
  TinyDeepseek4Spec target = s;
  target.architecture = "deepseek4";
  auto target_model = open_tiny(target, "heads_target.gguf");
  EXPECT_EQ(call(target_model.get(), 1, 0), -1);
  EXPECT_EQ(last_error(), "invalid DSpark head block: the model is not a DFlash/DSpark sidecar");

  // 64 equals the vocabulary size and is already outside; -1 and 1 << 30 cover the negative and
  // the far end.
  for (int anchor : {64, -1, 1 << 30}) {
    EXPECT_EQ(call(model.get(), 1, anchor), -1);
    EXPECT_EQ(last_error(),
              "DSpark anchor is outside the vocabulary: anchor " + std::to_string(anchor) + ", vocabulary size 64");
  }
  // The last valid id with the longest block is accepted.
  EXPECT_EQ(call(model.get(), 4, 63), 0) << last_error();

  struct Broken {
    const char* name;
    TinyDeepseek4Spec spec;
    std::string text;
  };
  Broken swapped{"swapped", s, "DSpark head tensor geometry is invalid"};
  // The geometry check refuses markov_w2 given the dimensions vocab, 256.
  swapped.spec.shapes["markov_w2.weight"] = {s.vocab, 256};
  Broken conf_shape{"conf_shape", s, "DSpark head tensor geometry is invalid"};
  // A single-dimension conf_proj of length hidden + 256 is refused with the same geometry message.
  conf_shape.spec.shapes["conf_proj.weight"] = {s.hidden + 256};
  Broken no_conf{"no_conf", s, "DSpark tensor is missing: conf_proj.weight"};
  // A missing tensor is reported by its name rather than as bad geometry.
  no_conf.spec.omit = {"conf_proj.weight"};
  for (const Broken& broken : {swapped, conf_shape, no_conf}) {
    SCOPED_TRACE(broken.name);
    // Each broken spec is written to its own file name and opened as a separate model.
    auto m = open_tiny(broken.spec, std::string("heads_") + broken.name + ".gguf");
    EXPECT_EQ(call(m.get(), 1, 0), -1);
    EXPECT_EQ(last_error(), broken.text);
  }
}

}  // namespace
