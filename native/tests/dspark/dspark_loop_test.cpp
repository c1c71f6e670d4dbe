// A host's draft-and-verify loop through the exports, on a tiny DeepSeek4
// target and a DSpark drafter: the target captures features at the drafter's
// target layers, the drafter proposes a block from the last accepted token,
// the target verifies the block in one batch (rolled back by a snapshot when
// a draft is rejected), and only accepted positions reach the drafter's
// ring. The output must be the target's plain greedy decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dspark/dspark_support.h"

namespace {

using namespace dspark_test;

constexpr uint32_t kPromptLength = 6;
constexpr uint32_t kGenerate = 24;
constexpr uint32_t kContext = 64;

uint32_t argmax(const float* v, uint32_t n) { return static_cast<uint32_t>(std::max_element(v, v + n) - v); }

TinyDeepseek4Spec target_spec() {
  TinyDeepseek4Spec s;
  s.ratios = {0, 4};
  s.hash_layers = 1;
  return s;
}

std::vector<uint32_t> prompt(uint32_t vocab) {
  std::vector<uint32_t> p(kPromptLength);
  for (uint32_t i = 0; i < kPromptLength; ++i) p[i] = (i * 29 + 5) % vocab;
  return p;
}

std::vector<uint32_t> greedy(const TembrisolV2Model* target, uint32_t vocab, uint32_t count) {
  Deepseek4Runtime* rt = nullptr;
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(target, kContext, &rt), 0) << last_error();
  const std::vector<uint32_t> p = prompt(vocab);
  std::vector<float> logits(static_cast<uint64_t>(p.size()) * vocab);
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch(rt, p.data(), static_cast<uint32_t>(p.size()), logits.data(),
                                                 logits.size()), 0) << last_error();
  std::vector<uint32_t> out{argmax(logits.data() + (p.size() - 1) * vocab, vocab)};
  std::vector<float> step(vocab);
  while (out.size() < count) {
    EXPECT_EQ(tembrisol_v2_deepseek4_forward(rt, out.back(), step.data()), 0) << last_error();
    out.push_back(argmax(step.data(), vocab));
  }
  tembrisol_v2_deepseek4_runtime_free(rt);
  return out;
}

struct LoopResult {
  std::vector<uint32_t> tokens;
  uint32_t rounds = 0;
  uint32_t accepted = 0;
};

// With `oracle`, the drafts of each round are replaced by the greedy tokens
// (all right, or one wrong at position `wrong_at`), so that both accepting
// paths of the loop run whatever the drafter proposes.
LoopResult speculate(const TembrisolV2Model* target, const TembrisolV2Model* sidecar, uint32_t vocab, uint32_t hidden,
                     const std::vector<uint32_t>* oracle, uint32_t wrong_at) {
  LoopResult result;
  Deepseek4Runtime* rt = nullptr;
  DsparkRuntime* drafter = nullptr;
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(target, kContext, &rt), 0) << last_error();
  EXPECT_EQ(tembrisol_v2_dspark_runtime_create(sidecar, kContext, &drafter), 0) << last_error();
  const std::vector<uint32_t>& layers = sidecar->config.target_layers;
  EXPECT_EQ(tembrisol_v2_deepseek4_capture_layers(rt, layers.data(), static_cast<int>(layers.size())), 0)
      << last_error();
  const uint32_t T = static_cast<uint32_t>(layers.size());
  const uint32_t block = sidecar->config.block_size;

  // Runs tokens through the target with capture; injects their features.
  std::vector<float> logits, features, fused(hidden);
  auto feed = [&](const std::vector<uint32_t>& tokens, bool inject) {
    const auto n = static_cast<uint32_t>(tokens.size());
    logits.assign(static_cast<uint64_t>(n) * vocab, 0.0f);
    features.assign(static_cast<uint64_t>(n) * T * hidden, 0.0f);
    EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch_capture(rt, tokens.data(), n, logits.data(), logits.size(),
                                                           features.data(), features.size()), 0) << last_error();
    for (uint32_t i = 0; inject && i < n; ++i) {
      EXPECT_EQ(tembrisol_v2_dspark_encode(sidecar, features.data() + static_cast<uint64_t>(i) * T * hidden,
                                           static_cast<uint64_t>(T) * hidden, fused.data(), hidden), 0) << last_error();
      EXPECT_EQ(tembrisol_v2_dspark_inject(drafter, fused.data(), static_cast<int>(hidden)), 0) << last_error();
    }
  };

  feed(prompt(vocab), true);
  uint32_t next = argmax(logits.data() + (kPromptLength - 1) * vocab, vocab);
  result.tokens.push_back(next);
  std::vector<float> rows(static_cast<uint64_t>(block) * hidden), collapsed(rows.size()), normed(rows.size());
  std::vector<float> base(static_cast<uint64_t>(block) * vocab), drafted(base.size()), confidences(block);
  std::vector<int32_t> drafts(block);
  while (result.tokens.size() < kGenerate && !testing::Test::HasFailure()) {
    result.rounds += 1;
    // The block starts at the last accepted token; the other rows carry the
    // embedding of token 0 as a placeholder.
    for (uint32_t l = 0; l < block; ++l) {
      EXPECT_EQ(tembrisol_v2_qwen_embedding(target, l == 0 ? next : 0, rows.data() + static_cast<uint64_t>(l) * hidden,
                                            hidden), 0) << last_error();
    }
    EXPECT_EQ(tembrisol_v2_dspark_decode_hidden(drafter, rows.data(), static_cast<int>(block), collapsed.data(),
                                                normed.data(), rows.size()), 0) << last_error();
    EXPECT_EQ(tembrisol_v2_deepseek4_lm_head(rt, normed.data(), static_cast<int>(block), base.data(), base.size()), 0)
        << last_error();
    EXPECT_EQ(tembrisol_v2_dspark_heads(sidecar, base.data(), normed.data(), static_cast<int>(block),
                                        static_cast<int>(next), drafted.data(), confidences.data(), drafts.data()), 0)
        << last_error();
    // Drafts continue after `next`: block - 1 of them are verified.
    std::vector<uint32_t> verify{next};
    for (uint32_t l = 0; l + 1 < block; ++l) {
      uint32_t token = static_cast<uint32_t>(drafts[l]);
      const size_t at = result.tokens.size() + l;
      if (oracle != nullptr && at < oracle->size()) token = (*oracle)[at] + (l == wrong_at ? 1 : 0);
      verify.push_back(token % vocab);
    }

    Deepseek4Snapshot* snapshot = nullptr;
    EXPECT_EQ(tembrisol_v2_deepseek4_snapshot(rt, &snapshot), 0) << last_error();
    feed(verify, false);
    uint32_t good = 0;
    while (good + 1 < verify.size() && argmax(logits.data() + static_cast<uint64_t>(good) * vocab, vocab) == verify[good + 1]) {
      ++good;
    }
    const uint32_t following = argmax(logits.data() + static_cast<uint64_t>(good) * vocab, vocab);
    const std::vector<uint32_t> accepted(verify.begin(), verify.begin() + good + 1);
    // Roll the target back to the accepted tokens and inject only theirs.
    EXPECT_EQ(tembrisol_v2_deepseek4_restore(rt, snapshot), 0) << last_error();
    tembrisol_v2_deepseek4_snapshot_free(snapshot);
    feed(accepted, true);
    EXPECT_EQ(argmax(logits.data() + static_cast<uint64_t>(good) * vocab, vocab), following);
    result.accepted += good;
    for (uint32_t i = 1; i < accepted.size(); ++i) result.tokens.push_back(accepted[i]);
    result.tokens.push_back(following);
    next = following;
    EXPECT_EQ(drafter->cached_tokens, rt->layers[0].position);
  }
  result.tokens.resize(std::min<size_t>(result.tokens.size(), kGenerate));
  tembrisol_v2_dspark_runtime_free(drafter);
  tembrisol_v2_deepseek4_runtime_free(rt);
  return result;
}

TEST(DsparkLoop, DraftAndVerifyEqualsGreedyDecoding) {
  const TinyDeepseek4Spec t = target_spec();
  TinyDeepseek4Spec s = sidecar_spec();
  s.window = 16;
  auto target = open_tiny(t, "loop_target.gguf");
  auto sidecar = open_tiny(s, "loop_sidecar.gguf");
  // The oracle reaches past the end so that the last round's drafts come
  // from it too.
  const std::vector<uint32_t> oracle = greedy(target.get(), t.vocab, kGenerate + 4);
  const std::vector<uint32_t> expected(oracle.begin(), oracle.begin() + kGenerate);

  const LoopResult drafted = speculate(target.get(), sidecar.get(), t.vocab, t.hidden, nullptr, 0);
  EXPECT_EQ(drafted.tokens, expected);

  // Every draft right: three accepted per round; one wrong at the second
  // draft: one accepted per round.
  const LoopResult all_right = speculate(target.get(), sidecar.get(), t.vocab, t.hidden, &oracle, 99);
  EXPECT_EQ(all_right.tokens, expected);
  EXPECT_EQ(all_right.rounds, (kGenerate - 1 + 3) / 4);
  const LoopResult one_wrong = speculate(target.get(), sidecar.get(), t.vocab, t.hidden, &oracle, 1);
  EXPECT_EQ(one_wrong.tokens, expected);
  EXPECT_EQ(one_wrong.accepted, one_wrong.rounds);
}

}  // namespace
