// The DeepSeek4 host forward on tiny models: against the reference forward,
// batched rows against one token at a time, captured features, the limits
// and refusals of the drivers, compressed blocks and the indexer, info,
// reset and snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deepseek4/attention_ops.h"
#include "deepseek4/forward.h"
#include "deepseek4/layer_attention.h"
#include "deepseek4/layer_ffn.h"
#include "deepseek4/norm_rope.h"
#include "model/model.h"
#include "support/deepseek4_reference.h"
#include "support/scoped_env.h"
#include "support/tiny_deepseek4.h"
#include "tembrisol.h"

namespace {

using tembrisol::test::ScopedEnv;
using tembrisol::test::TinyDeepseek4Spec;
using tembrisol::test::tiny_deepseek4_wide_q8;

std::string last_error() { return tembrisol_v2_last_error(); }

// Writes a GGUF for the spec, opens it and creates one runtime, which the destructor frees.
// Runtimes from fresh() share the model and context, and the caller frees them.
struct Tiny {
  Tiny(const TinyDeepseek4Spec& spec, uint32_t context, const std::string& file) : context(context) {
    model = tembrisol::v2::open_model(tembrisol::test::write_tiny_deepseek4(spec, file));
    EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), context, &rt), 0) << last_error();
    vocab = spec.vocab;
  }
  ~Tiny() { tembrisol_v2_deepseek4_runtime_free(rt); }
  // A second runtime over the same model, used to compare two paths token for token from identical
  // starting states.
  Deepseek4Runtime* fresh() {
    Deepseek4Runtime* other = nullptr;
    EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), context, &other), 0) << last_error();
    return other;
  }
  // Runs one token on rt, or on the given runtime, and returns vocab logits. A failing forward is
  // reported by EXPECT, and the zeroed buffer is still returned.
  std::vector<float> forward(uint32_t token, Deepseek4Runtime* runtime = nullptr) {
    std::vector<float> logits(vocab);
    EXPECT_EQ(tembrisol_v2_deepseek4_forward(runtime != nullptr ? runtime : rt, token, logits.data()), 0) << last_error();
    return logits;
  }
  std::unique_ptr<TembrisolV2Model> model;
  Deepseek4Runtime* rt = nullptr;
  uint32_t context = 0;
  uint32_t vocab = 0;
};

// Deterministic token ids. With vocab 64: i=0 gives 11, i=1 gives 48, i=2 gives 85 % 64 = 21.
// Because 37 shares no factor with 64, any 64 consecutive i give 64 distinct ids.
uint32_t token_at(uint32_t i, uint32_t vocab) { return (i * 37 + 11) % vocab; }

std::vector<uint32_t> prompt(uint32_t n, uint32_t vocab) {
  std::vector<uint32_t> p(n);
  for (uint32_t i = 0; i < n; ++i) p[i] = token_at(i, vocab);
  return p;
}

TEST(Deepseek4Forward, MatchesTheReferenceForward) {
  struct Case {
    const char* name;
    TinyDeepseek4Spec spec;
    uint32_t tokens;
  };
  std::vector<Case> cases;
  {
    // Each case below is checked over enough tokens to run past its window and complete compressed
    // blocks, so those paths are compared as well.
    TinyDeepseek4Spec s;  // window 8, ratio 4 with an indexer keeping 2, plain ratio 8, a hash layer
    s.ratios = {0, 4, 8};
    cases.push_back({"f32 every kind", s, 44});
  }
  {
    TinyDeepseek4Spec s;
    s.copies = 1;
    s.window = 0;
    s.ratios = {4, 2};
    s.indexer_top_k = 0;  // the indexer compresses keys but never selects
    s.hash_layers = 2;
    cases.push_back({"one copy, no window", s, 20});
  }
  {
    TinyDeepseek4Spec s;
    s.copies = 3;
    s.experts = 6;
    s.experts_used = 3;
    s.yarn_factor = 0.0f;
    s.ratios = {4};
    s.indexer_top_k = 3;
    cases.push_back({"three copies, no yarn", s, 30});
  }
  cases.push_back({"q8_0 wide rows", tiny_deepseek4_wide_q8(), 24});
  for (const Case& c : cases) {
    Tiny tiny(c.spec, 128, "reference.gguf");
    tembrisol::test::Deepseek4Reference reference(*tiny.model, 128);
    // worst is the largest absolute logit gap over every token and every vocabulary entry of the
    // case.
    double worst = 0.0;
    for (uint32_t i = 0; i < c.tokens; ++i) {
      const uint32_t token = token_at(i, c.spec.vocab);
      const std::vector<float> got = tiny.forward(token);
      const std::vector<float> want = reference.step(token);
      // Runtime and reference advance one token per iteration, so the comparison holds at each
      // position, not only at the end.
      for (size_t j = 0; j < got.size(); ++j) worst = std::max(worst, std::fabs(static_cast<double>(got[j]) - want[j]));
    }
    EXPECT_LT(worst, 2e-3) << c.name;
  }
}

// Batched rows (grouped experts, chunks of rows) against one token at a time:
// the same row dots in the same order, so the same bits, logits and
// captured features alike.
TEST(Deepseek4Forward, RowsEqualRepeatedForward) {
  TinyDeepseek4Spec f32;
  f32.ratios = {0, 4, 8};
  for (const TinyDeepseek4Spec& spec : {f32, tiny_deepseek4_wide_q8()}) {
    // The row chunk size splits the 19 tokens unevenly. Four gives 4 x 4 + 3, three gives 6 x 3 +
    // 1, and one gives 19 single rows, so a short final chunk is always exercised.
    for (const char* rows : {"4", "3", "1"}) {
      ScopedEnv chunk("TEMBRISOL_DS4_PREFILL_ROWS", rows);
      Tiny tiny(spec, 128, "rows.gguf");
      // single takes the one-token-at-a-time path; tiny.rt takes the batched path.
      Deepseek4Runtime* single = tiny.fresh();
      const uint32_t layers = static_cast<uint32_t>(spec.ratios.size());
      // Slot order follows the list: first the model output (the layer count), then the inputs of
      // layers 0 and 1. That gives three slots of C floats per token.
      const std::vector<uint32_t> capture = {layers, 0, 1};
      ASSERT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, capture.data(), 3), 0) << last_error();
      ASSERT_EQ(tembrisol_v2_deepseek4_capture_layers(single, capture.data(), 3), 0) << last_error();
      const uint32_t n = 19;
      const std::vector<uint32_t> tokens = prompt(n, spec.vocab);
      const uint64_t C = spec.hidden;
      // features holds 19 rows x 3 slots x C floats, in token-major order, matching the offset i x
      // 3 x C read below.
      std::vector<float> logits(static_cast<size_t>(n) * spec.vocab), features(n * 3 * C);
      ASSERT_EQ(tembrisol_v2_deepseek4_forward_batch_capture(tiny.rt, tokens.data(), n, logits.data(), logits.size(),
                                                             features.data(), features.size()), 0)
          << last_error();
      for (uint32_t i = 0; i < n; ++i) {
        const std::vector<float> one = tiny.forward(tokens[i], single);
        // memcmp demands identical bits, not a tolerance. The size is one.size() x 4 because each
        // float is 4 bytes.
        ASSERT_EQ(std::memcmp(one.data(), logits.data() + static_cast<size_t>(i) * spec.vocab, one.size() * 4), 0)
            << "logits of token " << i << ", rows " << rows;
        std::vector<float> captured(3 * C);
        // The return value is the number of captured slots, 3 here, not a float count.
        ASSERT_EQ(tembrisol_v2_deepseek4_captured(single, captured.data(), captured.size()), 3);
        ASSERT_EQ(std::memcmp(captured.data(), features.data() + static_cast<size_t>(i) * 3 * C, captured.size() * 4), 0)
            << "features of token " << i << ", rows " << rows;
      }
      // The runtimes continue from the same state.
      EXPECT_EQ(tiny.forward(5), tiny.forward(5, single));
      tembrisol_v2_deepseek4_runtime_free(single);
    }
  }
}

// Context 12 with the default vocabulary of 64 and hidden width of 64, as the expected messages
// show.
TEST(Deepseek4Forward, ContextAndVocabularyLimits) {
  TinyDeepseek4Spec spec;
  Tiny tiny(spec, 12, "limits.gguf");
  std::vector<float> logits(spec.vocab);
  // An id equal to the vocabulary size is the first invalid one.
  EXPECT_EQ(tembrisol_v2_deepseek4_forward(tiny.rt, spec.vocab, logits.data()), -1);
  EXPECT_EQ(last_error(), "token id is outside the vocabulary: token 64 is not below the vocabulary size 64");
  EXPECT_EQ(tembrisol_v2_deepseek4_forward(nullptr, 0, logits.data()), -1);
  EXPECT_EQ(last_error(), "invalid runtime: the runtime is null");

  std::vector<uint32_t> tokens = prompt(13, spec.vocab);
  // 64 + 3 = 67, placed at index 9, inside the 12 tokens passed next.
  tokens[9] = spec.vocab + 3;
  EXPECT_EQ(tembrisol_v2_deepseek4_prefill(tiny.rt, tokens.data(), 12), -1);
  EXPECT_EQ(last_error(), "prefill token id is outside the vocabulary: token 67 at index 9 is not below the vocabulary size 64");
  EXPECT_EQ(tiny.rt->layers[0].position, 0u);  // every token is checked before any work
  tokens[9] = 1;
  // 13 tokens against a context of 12 is refused as a whole; no tokens are processed.
  EXPECT_EQ(tembrisol_v2_deepseek4_prefill(tiny.rt, tokens.data(), 13), -1);
  EXPECT_EQ(last_error(),
            "prefill exceeds the DeepSeek context limit: 0 tokens cached and 13 new ones need more than the context of 12");
  EXPECT_EQ(tembrisol_v2_deepseek4_prefill(tiny.rt, nullptr, 2), -1);
  EXPECT_EQ(last_error(), "invalid prefill arguments: tokens is null");
  // A null token pointer with a count of zero is accepted as an empty prefill.
  EXPECT_EQ(tembrisol_v2_deepseek4_prefill(tiny.rt, nullptr, 0), 0);
  // Exactly 12 tokens fill the context, so the following single forward has no room and is
  // refused.
  EXPECT_EQ(tembrisol_v2_deepseek4_prefill(tiny.rt, tokens.data(), 12), 0) << last_error();  // exactly the context
  EXPECT_EQ(tembrisol_v2_deepseek4_forward(tiny.rt, 1, logits.data()), -1);
  EXPECT_EQ(last_error(), "sequence is past the context limit: 12 tokens cached fill the context of 12");

  // forward_batch and the capture form check their outputs before any work.
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_reset(tiny.rt), 0);
  // The 7.0 fill shows whether a refused call wrote anything.
  std::vector<float> batch(2 * spec.vocab, 7.0f);
  // Capacity 127 against 2 rows x 64 = 128: one float short is enough to refuse.
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch(tiny.rt, tokens.data(), 2, batch.data(), batch.size() - 1), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek forward-batch output: logits_capacity 127 is below 2 rows x the vocabulary of 64 "
                          "= 128");
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch(tiny.rt, tokens.data(), 2, nullptr, batch.size()), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek forward-batch output: logits is null");
  const uint32_t capture = 1;
  ASSERT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, &capture, 1), 0);
  std::vector<float> features(2 * spec.hidden, 7.0f);
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch_capture(tiny.rt, tokens.data(), 2, batch.data(), batch.size(),
                                                         features.data(), features.size() - 1), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek batch-capture output: features_capacity 127 is below 2 rows x 1 captured "
                          "layers x the hidden width of 64 = 128");
  // After the refusals the buffers still hold 7.0, and the position below is still 0, so nothing
  // ran.
  for (float v : batch) ASSERT_EQ(v, 7.0f);
  for (float v : features) ASSERT_EQ(v, 7.0f);
  EXPECT_EQ(tiny.rt->layers[0].position, 0u);
  // Zero tokens with zero capacity succeeds without work.
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch(tiny.rt, tokens.data(), 0, batch.data(), 0), 0);
}

TEST(Deepseek4Forward, DflashHasNoLmHead) {
  TinyDeepseek4Spec spec;
  spec.architecture = "dflash";
  auto model = tembrisol::v2::open_model(tembrisol::test::write_tiny_deepseek4(spec, "dflash_forward.gguf"));
  Deepseek4Runtime* rt = nullptr;
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), 32, &rt), 0) << last_error();
  // A drafter checkpoint has no tokenizer list of its own here, and no head:
  // the refusal comes before any work.
  rt->vocab = spec.vocab;
  // The buffer is sized from the vocabulary set just above, so every refusal that follows comes
  // from the missing head.
  std::vector<float> logits(spec.vocab);
  EXPECT_EQ(tembrisol_v2_deepseek4_forward(rt, 3, logits.data()), -1);
  EXPECT_EQ(last_error(), "this DeepSeek runtime has no LM head");
  const uint32_t tokens[2] = {1, 2};
  std::vector<float> batch(2 * spec.vocab);
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch(rt, tokens, 2, batch.data(), batch.size()), -1);
  EXPECT_EQ(last_error(), "this DeepSeek runtime has no LM head");
  float hidden[64] = {};
  EXPECT_EQ(tembrisol_v2_deepseek4_lm_head(rt, hidden, 1, logits.data(), logits.size()), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek LM-head arguments: this DeepSeek runtime has no LM head");
  // Three refused calls left the first layer at position 0.
  EXPECT_EQ(rt->layers[0].position, 0u);
  tembrisol_v2_deepseek4_runtime_free(rt);
}

TEST(Deepseek4Forward, CaptureLayerRules) {
  TinyDeepseek4Spec spec;  // two layers
  Tiny tiny(spec, 64, "capture.gguf");
  float out[1] = {5.0f};
  // Before any capture list is set, a null output with capacity 0 is accepted and reports 0 slots.
  EXPECT_EQ(tembrisol_v2_deepseek4_captured(tiny.rt, nullptr, 0), 0);  // nothing set: count 0
  const uint32_t last[] = {2}, past[] = {3}, twice[] = {1, 1}, good[] = {1, 0};
  // In a two-layer model, index 2 is valid and means the output of the last layer.
  EXPECT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, last, 1), 0);  // the layer count: the output
  EXPECT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, past, 1), -1);
  EXPECT_EQ(last_error(), "capture layer is outside the target model: layer 3 of a model with 2 layers (at most 2, its output)");
  EXPECT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, twice, 2), -1);
  EXPECT_EQ(last_error(), "capture layers must be unique: layer 1 is listed twice");
  EXPECT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, nullptr, 1), -1);
  EXPECT_EQ(last_error(), "invalid capture-layer arguments: layers is null");
  // The three refused calls left the earlier list {2} in place.
  EXPECT_EQ(tiny.rt->capture_layers, std::vector<uint32_t>{2});  // refusals change nothing
  EXPECT_EQ(tembrisol_v2_deepseek4_captured(tiny.rt, out, 1), -1);
  // One captured slot needs the hidden width, 64 floats, so capacity 1 is refused.
  EXPECT_EQ(last_error(), "captured-feature output is too small: capacity 1, needed 64");
  EXPECT_EQ(tembrisol_v2_deepseek4_captured(tiny.rt, nullptr, 4), -1);
  EXPECT_EQ(last_error(), "invalid captured-feature arguments: output is null");

  // Slots follow the list's order; layer 0's input is the embedding row.
  ASSERT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, good, 2), 0);
  tembrisol::test::Deepseek4Reference reference(*tiny.model, 64);
  for (uint32_t i = 0; i < 3; ++i) {
    tiny.forward(token_at(i, spec.vocab));
    reference.step(token_at(i, spec.vocab));
  }
  std::vector<float> captured(2 * spec.hidden);
  ASSERT_EQ(tembrisol_v2_deepseek4_captured(tiny.rt, captured.data(), captured.size()), 2);
  for (uint32_t j = 0; j < spec.hidden; ++j) {
    // Slot 0 is compared with the reference's values at offset hidden + j, and slot 1 with those
    // at offset j. The 1e-6 bound for the embedding row is tighter, because that row passes
    // through no layer arithmetic.
    EXPECT_NEAR(captured[j], reference.layer_means()[spec.hidden + j], 1e-4) << j;
    EXPECT_NEAR(captured[spec.hidden + j], reference.layer_means()[j], 1e-6) << j;
  }
}

// Ratio-4 blocks overlap: block 0 completes at position 3 from the second
// halves of state rows 0..3 (the first four pooled rows weigh nothing);
// block 1 at position 7 from the first halves of rows 0..3 and the second
// halves of rows 4..7. Each is turned at its first token's position.
TEST(Deepseek4Forward, OverlappingBlocksFromTheRightHalves) {
  TinyDeepseek4Spec spec;
  spec.ratios = {4};
  spec.hash_layers = 0;
  Tiny tiny(spec, 64, "blocks.gguf");
  Deepseek4Runtime& rt = *tiny.rt;
  const tembrisol::v2::Deepseek4Layer& layer = rt.layers[0];
  // The ring holds 8 state rows of W floats each. Each row has two halves of D, at offsets 0 and
  // D, so W covers at least 2 x D.
  const uint32_t D = layer.head_dim, W = layer.state_width;
  const tembrisol::v2::Deepseek4Rotation rotation = tembrisol::v2::deepseek4_layer_rotation(rt, layer);
  const float* norm = reinterpret_cast<const float*>(tembrisol::v2::deepseek4_tensor_data(rt, layer.compressor_norm));
  auto expected_block = [&](uint32_t block) {
    // The rows as the state ring holds them after position 4 x block + 3.
    std::vector<float> kv(8 * D, 0.0f), score(8 * D, -INFINITY);
    for (uint32_t k = 0; k < 4; ++k) {
      if (block > 0) {
        // For block 1, (k + 0) % 8 picks ring rows 0..3; their first halves fill pooled rows 0..3.
        std::memcpy(&kv[k * D], &layer.kv_state[((k + 4 * (block - 1)) % 8) * W], D * 4);
        std::memcpy(&score[k * D], &layer.score_state[((k + 4 * (block - 1)) % 8) * W], D * 4);
      }
      // Second halves at offset D. Block 0 reads ring rows 0..3 and block 1 reads rows 4..7, which
      // become pooled rows 4..7.
      std::memcpy(&kv[(k + 4) * D], &layer.kv_state[((k + 4 * block) % 8) * W + D], D * 4);
      std::memcpy(&score[(k + 4) * D], &layer.score_state[((k + 4 * block) % 8) * W + D], D * 4);
    }
    std::vector<float> pooled(D);
    tembrisol::v2::deepseek4_compress_host(kv.data(), score.data(), 8, D, pooled.data());
    tembrisol::v2::rms_norm_host(pooled.data(), D, rt.eps, pooled.data());
    for (uint32_t j = 0; j < D; ++j) pooled[j] *= norm[j];
    // Only the trailing rope_dims entries of the pooled row are rotated. Block 1 uses position 4.
    tembrisol::v2::rope_yarn_host(pooled.data() + D - rt.rope_dims, rt.rope_dims, static_cast<int>(4 * block),
                                  rotation.base, rotation.freq_scale, false, &rotation.yarn);
    std::vector<uint16_t> halves(D);
    // Blocks are stored as f16 bits, so the expected row is converted the same way and compared
    // exactly.
    for (uint32_t j = 0; j < D; ++j) halves[j] = tembrisol::v2::f32_to_f16_bits(pooled[j]);
    return halves;
  };
  for (uint32_t p = 0; p < 8; ++p) {
    tiny.forward(token_at(p, spec.vocab));
    // Blocks complete on every fourth token: p=2 gives 0, p=3 gives 1, p=6 gives 1, p=7 gives 2.
    EXPECT_EQ(layer.blocks, (p + 1) / 4) << "after position " << p;
    if (p == 3 || p == 7) {
      const uint32_t b = p / 4;
      const std::vector<uint16_t> want = expected_block(b);
      // Block b occupies compressed[b x D, (b + 1) x D).
      EXPECT_EQ(std::vector<uint16_t>(layer.compressed.begin() + b * D, layer.compressed.begin() + (b + 1) * D), want)
          << "block " << b;
    }
  }
  // The indexer key of block 1 reads back as floats.
  std::vector<float> key(layer.indexer_dim);
  // Layer 0, block 1; the count must equal indexer_dim exactly.
  ASSERT_EQ(tembrisol_v2_deepseek4_indexer_key(tiny.rt, 0, 1, key.data(), static_cast<int>(key.size())), 0);
  for (uint32_t i = 0; i < layer.indexer_dim; ++i) {
    // Indexer keys are stored as halves, and block 1 starts at offset indexer_dim.
    EXPECT_EQ(key[i], tembrisol::v2::f16_bits_to_f32(layer.indexer_keys[layer.indexer_dim + i]));
  }
}

TEST(Deepseek4Forward, IndexerKeepsTopKBlocks) {
  TinyDeepseek4Spec spec;
  spec.ratios = {4};
  spec.hash_layers = 0;
  spec.indexer_top_k = 4;
  Tiny tiny(spec, 64, "indexer.gguf");
  Deepseek4RuntimeInfo before{}, after{};
  // Sixteen tokens complete 4 blocks, no more than top_k 4, so the indexer has had nothing to
  // choose from.
  for (uint32_t p = 0; p < 16; ++p) tiny.forward(token_at(p, spec.vocab));  // 4 blocks: no selection yet
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(tiny.rt, &before), 0);
  EXPECT_EQ(before.indexer_considered, 0u);
  // Positions 16..39 bring the count to 40 / 4 = 10 blocks.
  for (uint32_t p = 16; p < 40; ++p) tiny.forward(token_at(p, spec.vocab));
  EXPECT_EQ(tiny.rt->layers[0].blocks, 10u);
  // before is re-read right before position 40, so the differences below count only that one
  // token.
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(tiny.rt, &before), 0);
  tiny.forward(5);  // position 40: 10 blocks visible, 4 kept
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(tiny.rt, &after), 0);
  EXPECT_EQ(after.indexer_considered - before.indexer_considered, 10u);
  EXPECT_EQ(after.indexer_selected - before.indexer_selected, 4u);
  uint32_t kept = 0;
  // block_mask holds 1 for each kept block and 0 for each dropped block among the 10.
  for (uint32_t b = 0; b < 10; ++b) kept += tiny.rt->activations.block_mask[b];
  EXPECT_EQ(kept, 4u);
}

TEST(Deepseek4Forward, NoBlockPastTheLimit) {
  TinyDeepseek4Spec spec;
  spec.ratios = {4};
  spec.hash_layers = 0;
  Tiny tiny(spec, 64, "max_blocks.gguf");
  // Seven tokens complete only the block ending at position 3.
  for (uint32_t p = 0; p < 7; ++p) tiny.forward(token_at(p, spec.vocab));
  tembrisol::v2::Deepseek4Layer& layer = tiny.rt->layers[0];
  ASSERT_EQ(layer.blocks, 1u);
  // The limit is context / ratio + 1 blocks; with it reached the block that
  // would complete at position 7 is not written.
  layer.max_blocks = 1;
  tiny.forward(1);
  EXPECT_EQ(layer.blocks, 1u);
  // Both stores stay sized for exactly one block: head_dim halves and indexer_dim halves.
  EXPECT_EQ(layer.compressed.size(), layer.head_dim);
  EXPECT_EQ(layer.indexer_keys.size(), layer.indexer_dim);
  // The position still advances to 8 even though no block was written.
  EXPECT_EQ(layer.position, 8u);
}

TEST(Deepseek4Forward, RoutingTableIdOutOfRange) {
  TinyDeepseek4Spec spec;
  // Token 9 maps to an expert id one past the last, and token 10 maps to -1, so both ends of the
  // range are hit.
  spec.table_rows = {{9, {1, static_cast<int32_t>(spec.experts)}}, {10, {-1, 0}}};
  Tiny tiny(spec, 64, "bad_table.gguf");
  std::vector<float> logits(spec.vocab);
  for (uint32_t token : {9u, 10u}) {
    EXPECT_EQ(tembrisol_v2_deepseek4_forward(tiny.rt, token, logits.data()), -1);
    EXPECT_EQ(last_error(), "routed expert id is out of range");
  }
  // The failed layer did not advance; the sequence goes on from there.
  EXPECT_EQ(tiny.rt->layers[0].position, 0u);
  // Token 8 has no entry in the routing table, so the runtime continues normally from position 0.
  EXPECT_EQ(tembrisol_v2_deepseek4_forward(tiny.rt, 8, logits.data()), 0);
}

// Both host schedules of one token's experts use the same row dots and add
// the experts in k order.
TEST(Deepseek4Forward, ExpertSchedulesAgree) {
  Tiny tiny(tiny_deepseek4_wide_q8(), 64, "schedules.gguf");
  Deepseek4Runtime& rt = *tiny.rt;
  tembrisol::v2::Deepseek4Activations& act = rt.activations;
  for (uint32_t c = 0; c < rt.copies; ++c) {
    // Each copy gets a different nonzero sine pattern, so the routing and the expert outputs are
    // not trivial.
    for (uint32_t j = 0; j < rt.hidden; ++j) act.streams[c * rt.hidden + j] = std::sin(0.1f * j + c);
  }
  // A full forward of this layer leaves the token's routing in act. expert_done and ffn_out are
  // then cleared so each schedule starts from zeros.
  tembrisol::v2::deepseek4_layer_forward(rt, 1, 0, 3, act.streams.data(), act.streams_next.data(), act);
  std::fill(act.expert_done.begin(), act.expert_done.end(), 0);
  std::fill(act.ffn_out.begin(), act.ffn_out.end(), 0.0f);
  tembrisol::v2::deepseek4_routed_experts_batched(rt, 1, act);
  const std::vector<float> batched = act.ffn_out;
  std::fill(act.ffn_out.begin(), act.ffn_out.end(), 0.0f);
  tembrisol::v2::deepseek4_routed_experts_one_by_one(rt, 1, act);
  // Exact float equality: the two schedules must produce identical bits, not just close values.
  EXPECT_EQ(act.ffn_out, batched);
  float largest = 0.0f;
  for (float v : batched) largest = std::max(largest, std::fabs(v));
  // A nonzero output keeps the equality above from passing on two all-zero vectors.
  EXPECT_GT(largest, 0.0f);
}

TEST(Deepseek4Forward, InfoRecord) {
  TinyDeepseek4Spec spec;
  spec.ratios = {0, 4, 8};
  Tiny tiny(spec, 64, "info.gguf");
  Deepseek4RuntimeInfo info;
  // The 0xAB fill shows whether the call writes every field, reserved included.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(tiny.rt, &info), 0);
  EXPECT_EQ(info.layers, 3u);
  EXPECT_EQ(info.window_layers, 1u);
  EXPECT_EQ(info.ratio4_layers, 1u);
  EXPECT_EQ(info.other_ratio_layers, 1u);
  EXPECT_EQ(info.context, 64u);
  EXPECT_EQ(info.position, 0u);
  EXPECT_EQ(info.reserved, 0u);
  // Window caches (halves) and the compressor states at creation (floats).
  const uint64_t window = 3ull * 8 * 32 * 2;
  const uint64_t ratio4 = 4ull * (8 * 64 + 8 * 64 + 64 * 8 + 64 * 8);
  const uint64_t ratio8 = 4ull * (8 * 32 + 8 * 32);
  EXPECT_EQ(info.state_bytes, window + ratio4 + ratio8);
  EXPECT_EQ(info.bound_tensors, 24u + 28u + 28u + 6u);
  EXPECT_EQ(info.tokens, 0u);
  EXPECT_EQ(info.total_ns, 0u);
  EXPECT_EQ(info.cache_hits, 0u);
  // Eight single forwards followed by one prefill of 3 make 11 tokens, of which 3 went through the
  // one batch call.
  for (uint32_t p = 0; p < 8; ++p) tiny.forward(token_at(p, spec.vocab));
  const uint32_t more[3] = {1, 2, 3};
  ASSERT_EQ(tembrisol_v2_deepseek4_prefill(tiny.rt, more, 3), 0);
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(tiny.rt, &info), 0);
  EXPECT_EQ(info.position, 11u);
  EXPECT_EQ(info.tokens, 11u);
  EXPECT_EQ(info.batch_calls, 1u);
  EXPECT_EQ(info.batch_tokens, 3u);
  // total_ns also covers the eight single forwards, so it must exceed batch_ns.
  EXPECT_GT(info.total_ns, info.batch_ns);
  EXPECT_GT(info.routed_bytes, 0u);
  EXPECT_GT(info.prefetched_bytes, 0u);
  // Two ratio-4 blocks and one ratio-8 block hold head_dim halves (and the
  // indexer keys indexer_dim halves) each.
  EXPECT_EQ(info.state_bytes, window + ratio4 + ratio8 + 2ull * (2 * 32 + 2 * 32) + 2ull * 32);
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_info(nullptr, &info), -1);
  EXPECT_EQ(last_error(), "invalid runtime info request: the runtime is null");
}

TEST(Deepseek4Forward, SnapshotRestoresAnEarlierPoint) {
  TinyDeepseek4Spec spec;
  spec.ratios = {0, 4, 8};
  Tiny tiny(spec, 64, "snapshot.gguf");
  const uint32_t capture[] = {1};
  ASSERT_EQ(tembrisol_v2_deepseek4_capture_layers(tiny.rt, capture, 1), 0);
  for (uint32_t p = 0; p < 10; ++p) tiny.forward(token_at(p, spec.vocab));
  Deepseek4Snapshot* at_ten = nullptr;
  ASSERT_EQ(tembrisol_v2_deepseek4_snapshot(tiny.rt, &at_ten), 0);
  std::vector<float> features_at_ten(spec.hidden);
  // The captured features are part of the snapshot and must come back on restore.
  ASSERT_EQ(tembrisol_v2_deepseek4_captured(tiny.rt, features_at_ten.data(), spec.hidden), 1);
  std::vector<std::vector<float>> first;
  // These logits for positions 10..19 are what every replay after a restore must reproduce
  // exactly.
  for (uint32_t p = 10; p < 20; ++p) first.push_back(tiny.forward(token_at(p, spec.vocab)));
  for (int round = 0; round < 2; ++round) {  // a snapshot may be restored again
    ASSERT_EQ(tembrisol_v2_deepseek4_restore(tiny.rt, at_ten), 0);
    EXPECT_EQ(tiny.rt->layers[0].position, 10u);
    std::vector<float> features(spec.hidden);
    ASSERT_EQ(tembrisol_v2_deepseek4_captured(tiny.rt, features.data(), spec.hidden), 1);
    EXPECT_EQ(features, features_at_ten);
    // Identical logits after the restore show that the caches, blocks and positions all came back.
    for (uint32_t p = 10; p < 20; ++p) EXPECT_EQ(tiny.forward(token_at(p, spec.vocab)), first[p - 10]) << p;
  }
  // Other layer counts or geometries are refused.
  TinyDeepseek4Spec two;
  // The default spec has two layers, against the snapshot's three.
  Tiny other(two, 64, "snapshot_other.gguf");
  EXPECT_EQ(tembrisol_v2_deepseek4_restore(other.rt, at_ten), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek snapshot: it holds 3 layers, the runtime 2");
  // Same layer count, but layer 2 has ratio 4 instead of 8, so its geometry differs.
  two.ratios = {0, 4, 4};
  Tiny unlike(two, 64, "snapshot_unlike.gguf");
  EXPECT_EQ(tembrisol_v2_deepseek4_restore(unlike.rt, at_ten), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek snapshot: layer 2 has another geometry than the runtime's");
  EXPECT_EQ(tembrisol_v2_deepseek4_restore(tiny.rt, nullptr), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek snapshot: the snapshot is null");
  EXPECT_EQ(tembrisol_v2_deepseek4_snapshot(tiny.rt, nullptr), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek snapshot arguments: out is null");
  tembrisol_v2_deepseek4_snapshot_free(at_ten);
  // Freeing a null snapshot is accepted.
  tembrisol_v2_deepseek4_snapshot_free(nullptr);
}

// After a reset a runtime is indistinguishable from a fresh one: no stale
// blocks, compressor rows or window rows are attended.
TEST(Deepseek4Forward, ResetEqualsAFreshRuntime) {
  TinyDeepseek4Spec spec;
  spec.ratios = {0, 4, 8};
  Tiny tiny(spec, 64, "reset.gguf");
  // The ids are shifted by 5, so the stale state differs from the inputs the compared runs use
  // after the reset.
  for (uint32_t p = 0; p < 30; ++p) tiny.forward(token_at(p + 5, spec.vocab));
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_reset(tiny.rt), 0);
  Deepseek4Runtime* fresh = tiny.fresh();
  Deepseek4RuntimeInfo a{}, b{};
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(tiny.rt, &a), 0);
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(fresh, &b), 0);
  // Equal state bytes show that the reset released the compressed blocks and indexer keys grown
  // during the 30 tokens.
  EXPECT_EQ(a.state_bytes, b.state_bytes);
  EXPECT_EQ(a.position, 0u);
  for (uint32_t p = 0; p < 20; ++p) {
    // Twenty tokens run past the window of 8 and complete blocks in both compressed layers, so
    // stale rows would show up here.
    ASSERT_EQ(tiny.forward(token_at(p, spec.vocab)), tiny.forward(token_at(p, spec.vocab), fresh)) << p;
  }
  tembrisol_v2_deepseek4_runtime_free(fresh);
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_reset(nullptr), -1);
  EXPECT_EQ(last_error(), "invalid runtime: the runtime is null");
}

TEST(Deepseek4Forward, LmHeadAndIndexerKeyRefusals) {
  TinyDeepseek4Spec spec;
  spec.ratios = {0, 4};
  Tiny tiny(spec, 64, "refusals.gguf");
  // With ratio 4, layer 1 completes block 0 at position 3, so exactly one block exists.
  for (uint32_t p = 0; p < 4; ++p) tiny.forward(token_at(p, spec.vocab));  // one block in layer 1
  std::vector<float> hidden(2 * spec.hidden, 0.5f), logits(2 * spec.vocab, 7.0f);
  // The 7.0 fill shows whether the refusals below wrote to logits.
  EXPECT_EQ(tembrisol_v2_deepseek4_lm_head(tiny.rt, hidden.data(), -1, logits.data(), logits.size()), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek LM-head arguments: rows is -1");
  EXPECT_EQ(tembrisol_v2_deepseek4_lm_head(tiny.rt, hidden.data(), 0, logits.data(), logits.size()), -1);
  EXPECT_EQ(last_error(), "invalid DeepSeek LM-head arguments: rows is 0");
  EXPECT_EQ(tembrisol_v2_deepseek4_lm_head(tiny.rt, hidden.data(), 2, logits.data(), logits.size() - 1), -1);
  EXPECT_EQ(last_error(), "DeepSeek LM-head output is too small: capacity 127, needed 2 rows x 64 = 128");
  for (float v : logits) ASSERT_EQ(v, 7.0f);
  EXPECT_EQ(tembrisol_v2_deepseek4_lm_head(tiny.rt, hidden.data(), 2, logits.data(), logits.size()), 0);
  // Two identical hidden rows must give two identical logit rows.
  EXPECT_EQ(std::vector<float>(logits.begin(), logits.begin() + spec.vocab),
            std::vector<float>(logits.begin() + spec.vocab, logits.end()));

  std::vector<float> key(spec.indexer_dim);
  const int n = static_cast<int>(key.size());
  struct Case {
    int layer, block, count;
    const char* text;
  } cases[] = {
      {-1, 0, n, "layer is out of range: layer -1 of 2"},
      {2, 0, n, "layer is out of range: layer 2 of 2"},
      {0, 0, n, "this layer carries no indexer"},
      {1, -1, n, "that block has not been compressed yet: block -1, 1 compressed so far"},
      {1, 1, n, "that block has not been compressed yet: block 1, 1 compressed so far"},
      {1, 0, n - 1, "output size does not match the indexer key length: count 31, key length 32"},
      {1, 0, -n, "output size does not match the indexer key length: count -32, key length 32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tembrisol_v2_deepseek4_indexer_key(tiny.rt, c.layer, c.block, key.data(), c.count), -1) << c.text;
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(tembrisol_v2_deepseek4_indexer_key(tiny.rt, 1, 0, nullptr, n), -1);
  EXPECT_EQ(last_error(), "invalid indexer key request: output is null");
  // Block 0 of layer 1 exists and the count matches, so the read succeeds.
  EXPECT_EQ(tembrisol_v2_deepseek4_indexer_key(tiny.rt, 1, 0, key.data(), n), 0);
}

TEST(Deepseek4Forward, PrefillRowsSetting) {
  struct Case {
    const char* value;
    uint32_t rows;
  } cases[] = {{nullptr, 4}, {"0", 1}, {"1", 1}, {"garbage", 4}, {"3", 3}, {"8", 8}, {"64", 8}, {"-2", 1}};
  for (const Case& c : cases) EXPECT_EQ(tembrisol::v2::deepseek4_prefill_rows(c.value), c.rows) << (c.value ? c.value : "unset");
}

}  // namespace
