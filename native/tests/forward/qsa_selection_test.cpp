// Sparse attention selection on the host: which layers take part, when a
// position needs a selection, the slot list of the best blocks plus the
// incomplete tail (the 2,053-slot example), ties and non-finite scores, and
// the selection through the device calls of the CPU backend with its trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "runtime/forward/qsa_selection.h"
#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// A qwen4exp runtime record of one global attention layer with ratio 64 and
// a budget of 2,048 tokens.
struct QsaRig {
  TembrisolV2Model model;
  NativeRuntime rt;
  QsaRig() {
    model.config.indexer_head_count = 2;
    model.config.indexer_key_length = 32;
    model.config.indexer_top_k = 2048;
    rt.model = &model;
    rt.family.is_qwen4exp = 1;
    rt.switches.qsa_enabled = 1;
    rt.options.cache_type_k = 1;
    rt.options.cache_type_v = 1;
    tv::LayerPlan plan;
    plan.is_attention = 1;
    plan.kv_capacity = 8192;
    plan.qsa_compress_ratio = 64;
    plan.set_role(tv::LayerRole::IndexerQProj, 3);
    rt.layers.push_back(plan);
  }
};

TEST(QsaSelection, EligibleLayersAndPositions) {
  QsaRig rig;
  EXPECT_TRUE(tv::qsa_layer_eligible(rig.rt, 0));
  const struct {
    const char* what;
    void (*edit)(QsaRig&);
  } refusals[] = {
      {"switch off", [](QsaRig& r) { r.rt.switches.qsa_enabled = 0; }},
      {"not qwen4exp", [](QsaRig& r) { r.rt.family.is_qwen4exp = 0; }},
      {"recurrent layer", [](QsaRig& r) { r.rt.layers[0].is_attention = 0; }},
      {"sliding window", [](QsaRig& r) { r.rt.layers[0].attention_window = 128; }},
      {"no ratio", [](QsaRig& r) { r.rt.layers[0].qsa_compress_ratio = 0; }},
      {"no indexer query", [](QsaRig& r) { r.rt.layers[0].set_role(tv::LayerRole::IndexerQProj, -1); }},
      {"no budget", [](QsaRig& r) { r.model.config.indexer_top_k = 0; }},
  };
  for (const auto& r : refusals) {
    QsaRig edited;
    r.edit(edited);
    EXPECT_FALSE(tv::qsa_layer_eligible(edited.rt, 0)) << r.what;
  }
  // 2,047: 32 complete blocks, all within the budget of 32: dense is exact.
  EXPECT_FALSE(tv::qsa_indexed_available(rig.rt, 0, 2047));
  EXPECT_TRUE(tv::qsa_indexed_available(rig.rt, 0, 2111));  // 33 blocks
  EXPECT_FALSE(tv::qsa_indexed_available(rig.rt, 0, 8192));  // past the cache
  // f32 caches have indexed kernels; an unknown type has none: one notice.
  rig.rt.options.cache_type_k = 9;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tv::qsa_indexed_available(rig.rt, 0, 4100));
  EXPECT_FALSE(tv::qsa_indexed_available(rig.rt, 0, 4100));
  const std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_EQ(notice,
            "[tembrisol] QSA selection has no indexed kernel for KV cache type 9; keeping the dense fallback "
            "(approximate past the indexer budget)\n");
}

TEST(QsaSelection, SlotListOfTheBestBlocksAndTheTail) {
  // Position 4,100: 64 complete blocks, 32 kept, and the five tail tokens.
  std::vector<float> scores(64);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (float& s : scores) s = normal(rng);
  std::vector<int> by_score(64);
  std::iota(by_score.begin(), by_score.end(), 0);
  std::sort(by_score.begin(), by_score.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  std::vector<int> best(by_score.begin(), by_score.begin() + 32);
  std::sort(best.begin(), best.end());
  std::vector<int32_t> slots;
  tv::qsa_slot_list(scores, 64, 32, 4101, slots);
  ASSERT_EQ(slots.size(), 2053u);
  for (size_t k = 0; k < 32; ++k) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(slots[k * 64 + i], best[k] * 64 + i);
  }
  EXPECT_EQ(std::vector<int32_t>(slots.end() - 5, slots.end()), (std::vector<int32_t>{4096, 4097, 4098, 4099, 4100}));
  EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));

  // Ties for the last place go to the lower block; non-finite scores lose to
  // every finite one, and fill the places no finite score takes.
  const struct {
    const char* what;
    std::vector<float> scores;
    int keep;
    std::vector<int32_t> blocks;
  } cases[] = {
      {"tie for the last place", {1.0f, 0.5f, 2.0f, 0.5f}, 3, {0, 1, 2}},
      {"NaN among enough finite", {NAN, 0.1f, 0.2f, 0.3f}, 2, {2, 3}},
      {"infinity loses", {INFINITY, 0.1f, -INFINITY, 0.3f}, 2, {1, 3}},
      {"too few finite", {NAN, 0.1f, NAN, NAN}, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<float> s = c.scores;
    tv::qsa_slot_list(s, 2, c.keep, 8, slots);
    std::vector<int32_t> expected;
    for (int32_t b : c.blocks) expected.insert(expected.end(), {2 * b, 2 * b + 1});
    EXPECT_EQ(slots, expected) << c.what;
  }
}

TEST(QsaSelection, SelectionThroughTheCpuBackendWithTrace) {
  ScopedEnv trace("TEMBRISOL_QSA_TRACE", std::string("1"));
  BackendScope cpu(1);
  QsaRig rig;
  std::vector<float> scores(64);
  for (int b = 0; b < 64; ++b) scores[b] = static_cast<float>((b * 37) % 64);
  std::vector<int32_t> device_slots(2100, -1);
  testing::internal::CaptureStderr();
  const int32_t count = tv::select_qsa_blocks(rig.rt, 0, scores.data(), device_slots.data(), 4100);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_EQ(count, 2053);
  EXPECT_EQ(device_slots[2053], -1);
  EXPECT_EQ(device_slots[2052], 4100);
  // Block b scores 37 b mod 64: the best, 63, is block 19 and the worst, 0,
  // block 0.
  EXPECT_NE(std::find(device_slots.begin(), device_slots.begin() + 2048, 19 * 64), device_slots.begin() + 2048);
  EXPECT_EQ(std::find(device_slots.begin(), device_slots.begin() + 2048, 0), device_slots.begin() + 2048);
  if (lines.find("[qsa]") != std::string::npos) {  // the switch is read once per process
    EXPECT_EQ(lines, "[qsa] selections=1 kept=2053/4101 tokens (50.1%)\n");
  }
}

}  // namespace
}  // namespace tembrisol::test
