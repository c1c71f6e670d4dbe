// Cross-layer expert prefetch on scripted routes: co-activation counts and
// their saturation, predictions (ties to the lower expert, at most N), hits,
// pins under device placement released when their layer is routed, when the
// token moves on, when the slot is cleared and when a decode fails; hybrid
// placement learns without pinning; and the route-recurrence statistics.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/engine/sequence_slots.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_prefetch.h"
#include "runtime/runtime_test_util.h"
#include "runtime/tensor_types.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// Four layers of 4 experts, created for device placement (creation touches
// no device), with 8 cache slots.
struct PrefetchRuntime {
  OwnedModel model;
  OwnedRuntime rt;
  explicit PrefetchRuntime(uint32_t prefetch, size_t layers = 4) {
    BackendScope gpu(0);
    TinyModelSpec s = tiny_qwen35_moe();
    s.layers.assign(layers, TinyLayer::Attention);
    s.full_attention_interval = 1;
    EXPECT_EQ(tembrisol_v2_model_open(write_tiny_model(s, "prefetch.gguf").c_str(), &model.model), 0);
    RuntimeOptions o = zero_options();
    o.next_layer_prefetch = prefetch;
    EXPECT_EQ(create_runtime(model.model, &o, rt), "");
    NativeRuntime& r = *rt;
    r.expert_cache.slots.assign(8, tv::ExpertCacheSlot{});
    r.expert_cache.usage.assign(layers * 4, tv::ExpertUsage{});
    r.slots.sequence_slots.assign(1, tv::SequenceSlot{});
    r.moe_mode = tv::kMoeGpu;
    r.phase.decode_phase = 1;
  }
  NativeRuntime& operator*() { return *rt; }
};

void route(NativeRuntime& rt, tv::ExpertPrefetchState& s, int32_t layer, std::vector<int32_t> ids) {
  tv::prefetch_next_layer_experts(rt, s, layer, ids.data(), static_cast<int32_t>(ids.size()));
}

uint16_t counter(const NativeRuntime& rt, uint32_t layer, uint32_t x, uint32_t y) {
  return rt.expert_cache.coactivation[((layer - 1) * 4 + x) * 4 + y];
}

uint32_t pins(const NativeRuntime& rt, uint32_t layer, uint32_t expert) {
  const int64_t slot = tv::find_expert_slot(rt, layer, expert);
  return slot < 0 ? 0 : rt.expert_cache.slots[static_cast<size_t>(slot)].pin_count;
}

TEST(ExpertPrefetch, CountsAndPredictionsOnScriptedRoutes) {
  PrefetchRuntime p(2);
  NativeRuntime& rt = *p;
  ASSERT_EQ(rt.expert_cache.coactivation.size(), 3u * 4 * 4);
  tv::ExpertPrefetchState s;
  route(rt, s, 0, {1, 2});
  EXPECT_TRUE(s.prefetched.empty());  // nothing learned yet
  route(rt, s, 1, {0, 3});
  EXPECT_EQ(rt.counters.experts.coactivation_updates, 4u);
  for (uint32_t x : {1u, 2u}) {
    for (uint32_t y : {0u, 3u}) EXPECT_EQ(counter(rt, 1, x, y), 1u);
  }
  EXPECT_EQ(counter(rt, 1, 0, 0), 0u);

  // The next token: equal scores go to the lower expert.
  route(rt, s, 0, {1});
  EXPECT_EQ(s.prefetched, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(rt.counters.experts.prefetch_rounds, 2u);
  route(rt, s, 1, {3, 2});
  EXPECT_EQ(rt.counters.experts.prefetched_used, 1u);
  EXPECT_EQ(counter(rt, 1, 1, 3), 2u);
  EXPECT_EQ(counter(rt, 1, 1, 2), 1u);

  // Larger scores first, and never more than N.
  EXPECT_EQ(tv::predict_next_layer(rt, 0, std::vector<int32_t>{1}.data(), 1, 2), (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(tv::predict_next_layer(rt, 0, std::vector<int32_t>{1, 2}.data(), 2, 1), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(tv::predict_next_layer(rt, 3, std::vector<int32_t>{1}.data(), 1, 2).empty());

  // A counter at its limit stays there.
  rt.expert_cache.coactivation[((0 * 4) + 1) * 4 + 0] = 65535;
  route(rt, s, 0, {1});
  route(rt, s, 1, {0});
  EXPECT_EQ(counter(rt, 1, 1, 0), 65535u);

  // A skipped layer learns nothing.
  const uint64_t updates = rt.counters.experts.coactivation_updates;
  route(rt, s, 3, {2});
  EXPECT_EQ(rt.counters.experts.coactivation_updates, updates);
}

TEST(ExpertPrefetch, PinsLastUntilTheirLayerTheSlotOrTheDecodeEnds) {
  PrefetchRuntime p(2);
  NativeRuntime& rt = *p;
  tv::ExpertPrefetchState s;
  route(rt, s, 0, {1});
  route(rt, s, 1, {0, 3});
  // Expert 0 of layer 1 is resident; expert 3 is not, and without direct
  // paging its bytes are only counted.
  const int64_t slot = tv::admit_expert(rt, 1, 0, false, false);
  ASSERT_GE(slot, 0);
  tv::publish_expert_slot(rt, static_cast<uint64_t>(slot), 1, 0);
  route(rt, s, 0, {1});
  EXPECT_EQ(pins(rt, 1, 0), 1u);
  EXPECT_GT(rt.counters.experts.prefetch_bytes, 0u);
  route(rt, s, 1, {2});  // routed without it: released all the same
  EXPECT_EQ(pins(rt, 1, 0), 0u);

  route(rt, s, 0, {1});
  ASSERT_EQ(pins(rt, 1, 0), 1u);
  route(rt, s, 0, {1});  // a new token before layer 1: released, pinned again
  EXPECT_EQ(pins(rt, 1, 0), 1u);

  tv::ExpertPrefetchState& held = rt.slots.sequence_slots[0].routing.prefetch;
  route(rt, held, 0, {1});
  ASSERT_EQ(pins(rt, 1, 0), 2u);
  tv::clear_slot(rt, 0);
  EXPECT_EQ(pins(rt, 1, 0), 1u);
  EXPECT_EQ(held.last_layer, -1);

  route(rt, held, 0, {1});
  ASSERT_EQ(pins(rt, 1, 0), 2u);
  int out = 0;
  EXPECT_NE(tembrisol_v2_qwen_runtime_decode(p.rt.runtime, 1, &out), 0);  // not prepared
  EXPECT_EQ(pins(rt, 1, 0), 1u);
  tv::release_prefetch_pins(rt, s);
  EXPECT_EQ(pins(rt, 1, 0), 0u);

  // Hybrid placement learns and predicts but never pins.
  rt.moe_mode = tv::kMoeHybrid;
  const uint64_t predictions = rt.counters.experts.prefetch_rounds;
  route(rt, s, 0, {1});
  EXPECT_GT(rt.counters.experts.prefetch_rounds, predictions);
  EXPECT_EQ(pins(rt, 1, 0), 0u);
}

TEST(ExpertPrefetch, OffWithoutACountOrASecondLayer) {
  {
    PrefetchRuntime p(0);
    NativeRuntime& rt = *p;
    EXPECT_TRUE(rt.expert_cache.coactivation.empty());
    tv::ExpertPrefetchState s;
    route(rt, s, 0, {1});
    route(rt, s, 1, {2});
    EXPECT_EQ(s.last_layer, -1);
    EXPECT_EQ(rt.counters.experts.coactivation_updates, 0u);
  }
  PrefetchRuntime p(4, 1);
  EXPECT_TRUE((*p).expert_cache.coactivation.empty());
}

// The value-expert twin over a runtime given MoVA value experts: each
// layer's value experts stand on its stacked gate tensor (one slice each).
TEST(ExpertPrefetch, ValueExpertTwinLearnsPinsAndCountsItsOwnTable) {
  PrefetchRuntime p(2);
  NativeRuntime& rt = *p;
  auto& config = const_cast<TembrisolV2Model*>(rt.model)->config;
  config.value_expert_count = 4;
  config.value_expert_used_count = 2;
  for (size_t l = 1; l < rt.layers.size(); ++l) {
    rt.layers[l].set_role(tv::LayerRole::ValueExperts, rt.layers[l].expert_tensors[0]);
  }
  tv::ValueExperts& v = rt.value_experts;
  v.coactivation.assign(3 * 4 * 4, 0);
  v.slots.assign(8, tv::ExpertCacheSlot{});
  const auto route_values = [&](tv::ExpertPrefetchState& s, int32_t layer, std::vector<int32_t> ids) {
    tv::prefetch_next_layer_value_experts(rt, s, layer, ids.data(), static_cast<int32_t>(ids.size()));
  };
  tv::ExpertPrefetchState s;
  route_values(s, 0, {1});
  route_values(s, 1, {2, 0});
  EXPECT_EQ(v.coactivation[(0 * 4 + 1) * 4 + 2], 1u);
  EXPECT_EQ(rt.expert_cache.coactivation[(0 * 4 + 1) * 4 + 2], 0u);
  EXPECT_EQ(rt.counters.experts.coactivation_updates, 0u);
  // Expert 2 of layer 1 is resident; expert 0 is not and only counted.
  const int64_t slot = tv::admit_value_expert(rt, 1, 2);
  ASSERT_GE(slot, 0);
  v.slots[static_cast<size_t>(slot)].key = tv::expert_key(1, 2);
  v.slots[static_cast<size_t>(slot)].resident = 1;
  v.slot_map[tv::expert_key(1, 2)] = static_cast<uint64_t>(slot);
  route_values(s, 0, {1});
  EXPECT_EQ(s.prefetched, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(v.slots[static_cast<size_t>(slot)].pin_count, 1u);
  const auto& k = rt.counters.value_experts.prefetch;
  EXPECT_EQ(k[0], 2u);
  const tv::TensorRecord& gate = rt.model->tensors[static_cast<size_t>(rt.layers[1].expert_tensors[0])];
  EXPECT_EQ(k[2], tv::expert_slice_bytes(gate, 4));
  route_values(s, 1, {2});
  EXPECT_EQ(k[1], 1u);
  EXPECT_EQ(v.slots[static_cast<size_t>(slot)].pin_count, 0u);
  // A next layer without value experts gets no prediction.
  rt.layers[1].set_role(tv::LayerRole::ValueExperts, -1);
  route_values(s, 0, {1});
  EXPECT_TRUE(s.prefetched.empty());
}

TEST(ExpertPrefetch, RouteRecurrenceCountsAgainstTheRing) {
  ScopedEnv on("TEMBRISOL_ROUTE_RECURRENCE", std::string("1"));
  PrefetchRuntime p(0);
  NativeRuntime& rt = *p;
  tv::RouteRecurrenceState s;
  const auto record = [&](std::vector<int32_t> ids) {
    tv::record_route_recurrence(rt, s, 1, ids.data(), static_cast<int32_t>(ids.size()));
  };
  const auto& k = rt.counters.experts.route_recurrence;
  record({1, 2});  // the first set is only stored
  EXPECT_EQ(k[0], 0u);
  record({2, 3});
  EXPECT_EQ(k[0], 1u);  // calls with history
  EXPECT_EQ(k[1], 2u);  // ids examined
  EXPECT_EQ(k[2], 1u);  // in the previous set
  EXPECT_EQ(k[3], 1u);  // in the window
  EXPECT_EQ(k[4], 2u);  // distinct ids of the window
  EXPECT_EQ(k[5], 0u);  // resident
  EXPECT_EQ(k[6], 1u);  // missed although recurring
  EXPECT_EQ(k[7], 1u);  // missed and new
  record({1, 0});
  EXPECT_EQ(k[2], 1u);
  EXPECT_EQ(k[3], 2u);  // 1 is two sets back
  EXPECT_EQ(k[4], 5u);  // {2, 3} and {1}: 3 distinct
}

}  // namespace
}  // namespace tembrisol::test
