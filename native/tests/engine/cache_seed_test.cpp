// The prefill expert-cache seed under hybrid placement: the experts placed
// (interleaved by rank, the more recent of equal scores first, never more
// than a layer's slots) with their bytes in the cache, resident experts only
// marked, the skips of automatic seeding, the staging capacity, and no seed
// under other placements. The CPU backend stands in for the device.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine_test_util.h"
#include "runtime/engine/cache_seed.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/tensor_types.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

class CacheSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    TinyModelSpec spec = tiny_qwen35_moe();
    spec.matrix_type = 8;
    model_ = std::make_unique<OwnedModel>(write_tiny_model(spec, "cache_seed.gguf"));
    run_ = std::make_unique<EngineRun>(model_->model);
    ASSERT_EQ(run_->error(), "");
    NativeRuntime& rt = run_->rt();
    ASSERT_NE(rt.device.host_workspace, nullptr);
    // Hybrid placement over an 8-slot cache: two slots per layer.
    rt.moe_mode = tv::kMoeHybrid;
    rt.expert_cache.slots.assign(8, tv::ExpertCacheSlot{});
    ASSERT_EQ(tembrisol_gpu_alloc(8 * rt.expert_plan.slot_bytes, &rt.expert_plan.cache), 0);
    rt.expert_plan.cache_bytes = 8 * rt.expert_plan.slot_bytes;
    rt.expert_cache.usage.assign(rt.layers.size() * 4, tv::ExpertUsage{});
    rt.phase.decode_phase = 1;
    tv::SequenceSlot& slot = rt.slots.sequence_slots[rt.slots.active_slot];
    slot.prompt_usage_baseline.assign(rt.layers.size() * 4, 0);
    slot.prompt_expert_counts.assign(rt.layers.size() * 4, 0);
  }

  NativeRuntime& rt() { return run_->rt(); }
  tv::SequenceSlot& slot() { return rt().slots.sequence_slots[rt().slots.active_slot]; }
  void used(uint32_t layer, uint32_t expert, uint32_t count, uint64_t tick) {
    slot().prompt_usage_baseline[layer * 4 + expert] = count;
    rt().expert_cache.usage[layer * 4 + expert].tick = tick;
  }
  // Whether (layer, expert) is resident, seeded and holds the file's bytes.
  bool seeded_with_bytes(uint32_t layer, uint32_t expert) {
    const int64_t s = tv::find_expert_slot(rt(), layer, expert);
    if (s < 0 || !rt().expert_cache.slots[static_cast<size_t>(s)].seeded) return false;
    const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt(), rt().layers[layer]);
    const uint8_t* at = static_cast<const uint8_t*>(rt().expert_plan.cache) + s * rt().expert_plan.slot_bytes;
    for (int role = 0; role < 3; ++role) {
      if (std::memcmp(at, x.slice(role, expert), x.slice_bytes[role]) != 0) return false;
      at += x.slice_bytes[role];
    }
    return true;
  }

  BackendScope cpu_{1};
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
  ScopedEnv no_override_{"TEMBRISOL_PREFILL_CACHE_SEED", std::nullopt};
  std::unique_ptr<OwnedModel> model_;
  std::unique_ptr<EngineRun> run_;
};

TEST_F(CacheSeed, PlacesTheBestExpertsOfEveryLayer) {
  used(0, 1, 5, 10);
  used(0, 3, 5, 12);  // equal score, used more recently
  used(0, 2, 1, 20);
  used(1, 2, 1, 3);
  rt().options.prefill_cache_seed = 3;
  tv::seed_prefill_expert_cache(rt(), 16);
  EXPECT_TRUE(seeded_with_bytes(0, 3));
  EXPECT_TRUE(seeded_with_bytes(0, 1));
  EXPECT_TRUE(seeded_with_bytes(1, 2));
  EXPECT_LT(tv::find_expert_slot(rt(), 0, 2), 0);  // layer 0 has two slots
  // Rank 0 of every layer before rank 1: the clock says in which order.
  const auto tick = [&](uint32_t l, uint32_t e) {
    return rt().expert_cache.slots[static_cast<size_t>(tv::find_expert_slot(rt(), l, e))].tick;
  };
  EXPECT_LT(tick(0, 3), tick(1, 2));
  EXPECT_LT(tick(1, 2), tick(0, 1));
  const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt(), rt().layers[0]);
  EXPECT_EQ(rt().counters.cache_seed.experts, 3u);
  EXPECT_EQ(rt().counters.cache_seed.seeded_slots, 3u);
  EXPECT_EQ(rt().counters.cache_seed.bytes, 3 * x.bundle_bytes());

  // The same prompt again: everything is resident and only marked.
  tv::seed_prefill_expert_cache(rt(), 16);
  EXPECT_EQ(rt().counters.cache_seed.experts, 3u);
  EXPECT_EQ(rt().counters.cache_seed.seeded_slots, 6u);
  EXPECT_TRUE(seeded_with_bytes(0, 3));

  // A count from the environment past 256 is capped, and by the layer's
  // slots before that.
  used(2, 0, 2, 1);
  used(2, 1, 2, 2);
  used(2, 3, 2, 3);
  ScopedEnv many("TEMBRISOL_PREFILL_CACHE_SEED", std::string("300"));
  tv::seed_prefill_expert_cache(rt(), 16);
  EXPECT_TRUE(seeded_with_bytes(2, 3));
  EXPECT_TRUE(seeded_with_bytes(2, 1));
  EXPECT_LT(tv::find_expert_slot(rt(), 2, 0), 0);
}

TEST_F(CacheSeed, AutomaticSeedingSkipsWhatItCannotJudge) {
  rt().options.prefill_cache_seed_auto = 1;
  tv::seed_prefill_expert_cache(rt(), 512);
  EXPECT_EQ(rt().counters.cache_seed.counters[0], 1u);
  EXPECT_EQ(rt().counters.cache_seed.experts, 0u);
  // With learned counts it seeds, at most S / L = 2 per layer.
  used(0, 0, 9, 1);
  used(0, 1, 9, 2);
  used(0, 2, 9, 3);
  tv::seed_prefill_expert_cache(rt(), 512);
  EXPECT_EQ(rt().counters.cache_seed.experts, 2u);
  // "off" in the environment beats the options.
  ScopedEnv off("TEMBRISOL_PREFILL_CACHE_SEED", std::string("off"));
  const uint64_t ready = rt().counters.cache_seed.seeded_slots;
  tv::seed_prefill_expert_cache(rt(), 512);
  EXPECT_EQ(rt().counters.cache_seed.seeded_slots, ready);
}

TEST_F(CacheSeed, StagingCapacityAndPlacement) {
  used(0, 1, 5, 10);
  rt().options.prefill_cache_seed = 1;
  const uint64_t capacity = rt().device.host_workspace_bytes;
  rt().device.host_workspace_bytes = 64;
  std::string text;
  try {
    tv::seed_prefill_expert_cache(rt(), 16);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "native Qwen prefill cache seed expert exceeds staging capacity");
  EXPECT_LT(tv::find_expert_slot(rt(), 0, 1), 0);
  rt().device.host_workspace_bytes = capacity;

  rt().moe_mode = tv::kMoeCpu;
  tv::seed_prefill_expert_cache(rt(), 16);
  EXPECT_EQ(rt().counters.cache_seed.experts, 0u);
  rt().moe_mode = tv::kMoeHybrid;
  tv::seed_prefill_expert_cache(rt(), 16);
  EXPECT_EQ(rt().counters.cache_seed.experts, 1u);
}

// The value-expert seed over MoVA value experts standing on each layer's
// stacked gate tensor: the most used of every layer, as many as its slots,
// through the staging area (fenced when it is full), resident ones kept.
TEST_F(CacheSeed, ValueExpertSeedPlacesTheMostUsedValueExperts) {
  NativeRuntime& r = rt();
  auto& config = const_cast<TembrisolV2Model*>(r.model)->config;
  config.value_expert_count = 4;
  config.value_expert_used_count = 1;
  for (tv::LayerPlan& plan : r.layers) plan.set_role(tv::LayerRole::ValueExperts, plan.expert_tensors[0]);
  const tv::TensorRecord& first = r.model->tensors[static_cast<size_t>(r.layers[0].expert_tensors[0])];
  const uint64_t slice = tv::expert_slice_bytes(first, 4);
  tv::ValueExperts& v = r.value_experts;
  v.bundle_bytes = (slice + 255) / 256 * 256;
  v.slots.assign(8, tv::ExpertCacheSlot{});
  ASSERT_EQ(tembrisol_gpu_alloc(8 * v.bundle_bytes, &v.cache), 0);
  ASSERT_EQ(tembrisol_gpu_host_alloc(v.bundle_bytes, &v.staging), 0);
  ASSERT_EQ(tembrisol_gpu_event_create(&v.event), 0);
  v.usage.assign(r.layers.size() * 4, tv::ExpertUsage{});
  v.usage[0 * 4 + 2] = {3, 1};
  v.usage[0 * 4 + 0] = {3, 5};  // as often, more recently
  v.usage[0 * 4 + 1] = {1, 9};
  v.usage[3 * 4 + 3] = {2, 2};
  EXPECT_EQ(tv::seed_value_expert_cache(r), 3u);
  const auto holds = [&](uint32_t layer, uint32_t expert) {
    const auto it = v.slot_map.find(tv::expert_key(layer, expert));
    if (it == v.slot_map.end()) return false;
    const tv::TensorRecord& t = r.model->tensors[static_cast<size_t>(r.layers[layer].expert_tensors[0])];
    const uint8_t* source = tv::tensor_data(*r.model, t) + expert * slice;
    return std::memcmp(static_cast<const uint8_t*>(v.cache) + it->second * v.bundle_bytes, source, slice) == 0;
  };
  EXPECT_TRUE(holds(0, 0));
  EXPECT_TRUE(holds(0, 2));
  EXPECT_FALSE(holds(0, 1));
  EXPECT_TRUE(holds(3, 3));
  EXPECT_EQ(r.counters.cache_seed.seeded_slots, 3u);
  // Already resident: nothing placed again.
  EXPECT_EQ(tv::seed_value_expert_cache(r), 0u);
  EXPECT_TRUE(holds(0, 0));
}

// Prompt begin starts the prompt's expert accounting that the seed reads:
// the use counts as the prompt began, and the prompt's own routes.
TEST(CacheSeedInputs, PromptBeginKeepsTheBaselineAndThePrefillCounts) {
  BackendScope cpu(1);
  ScopedEnv no_history("TEMBRISOL_EXPERT_HISTORY", std::string("off"));
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "cache_seed_inputs.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  rt.expert_cache.usage[5].count = 7;
  const std::vector<uint32_t> prompt = {5, 17, 3, 88, 41, 9, 60, 2, 11, 40, 77, 12};
  run.generate(prompt, 2);
  const tv::SequenceSlot& slot = rt.slots.sequence_slots[rt.slots.active_slot];
  ASSERT_EQ(slot.prompt_usage_baseline.size(), rt.expert_cache.usage.size());
  EXPECT_EQ(slot.prompt_usage_baseline[5], 7u);
  ASSERT_EQ(slot.prompt_expert_counts.size(), rt.layers.size() * 4);
  uint64_t sum = 0;
  for (uint32_t c : slot.prompt_expert_counts) sum += c;
  // Every prompt token but the last is routed in every layer while the
  // prompt is prefilled.
  EXPECT_EQ(slot.prompt_expert_total, sum);
  EXPECT_GE(sum, (prompt.size() - 1) * rt.layers.size() * 2);
}

TEST(CacheSeedOrder, HigherScoreThenRecentThenLowerIndex) {
  EXPECT_TRUE(tv::seed_candidate_before({3, 10, 1}, {1, 9, 5}));
  EXPECT_TRUE(tv::seed_candidate_before({3, 10, 5}, {1, 10, 4}));
  EXPECT_TRUE(tv::seed_candidate_before({1, 10, 5}, {3, 10, 5}));
  EXPECT_FALSE(tv::seed_candidate_before({3, 10, 5}, {1, 10, 5}));
}

}  // namespace
}  // namespace tembrisol::test
