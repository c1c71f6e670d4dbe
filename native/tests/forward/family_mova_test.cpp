// MoVA value experts of a prepared V2-Avoziri tiny runtime on the CPU
// backend: with no value-expert cache every expert is a miss and the host
// result equals the reference (per-item and batched forms); with a cache,
// each missed expert is admitted once per call and later calls read it from
// the device kernel; refusals of the batch and of the value-expert type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "forward/decode_test_util.h"
#include "runtime/experts/value_experts.h"
#include "runtime/layer_plan.h"
#include "support/reference_forward.h"
#include "support/reference_model.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// Deterministic hidden rows of a moderate scale.
std::vector<float> input_rows(int rows, int hidden) {
  std::vector<float> x(static_cast<size_t>(rows) * hidden);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.9f * std::sin(0.37f * static_cast<float>(i) + 0.2f);
  return x;
}

// One layer's value-expert call: router logits of the rows written into the
// value-expert workspace, then the call. On the CPU backend device memory is
// host memory, so the inputs and outputs are plain vectors.
struct MovaCall {
  NativeRuntime& rt;
  size_t layer;
  const RefValueExperts& ref;

  std::string run(const std::vector<float>& x, int rows, std::vector<float>& out, bool admit) {
    const tv::LayerPlan& plan = rt.layers.at(layer);
    const int hidden = static_cast<int>(rt.model->config.embedding_length);
    const uint64_t experts = rt.model->config.value_expert_count;
    float* logits = reinterpret_cast<float*>(static_cast<uint8_t*>(rt.value_experts.device_scratch) +
                                             rt.device.value_expert_layout.regions.at(0).offset);
    for (int t = 0; t < rows; ++t) {
      for (uint64_t e = 0; e < experts; ++e) {
        double s = 0.0;
        for (int i = 0; i < hidden; ++i) s += double(ref.router.row(e)[i]) * x[size_t(t) * hidden + i];
        logits[size_t(t) * experts + e] = static_cast<float>(s);
      }
    }
    out.assign(static_cast<size_t>(rows) * plan.kv_head_count * plan.head_dim, -1.0f);
    try {
      tv::mova_value_experts_gpu(rt, plan, static_cast<int32_t>(layer), x.data(), out.data(), rows,
                                 rt.streams.route_event, admit, true);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  double worst_against_reference(const std::vector<float>& x, int rows, const std::vector<float>& out) const {
    const int hidden = static_cast<int>(rt.model->config.embedding_length);
    const size_t width = out.size() / static_cast<size_t>(rows);
    double worst = 0.0;
    for (int t = 0; t < rows; ++t) {
      const std::vector<float> v = reference_value_experts(ref, x.data() + size_t(t) * hidden);
      for (size_t c = 0; c < width; ++c) worst = std::max(worst, std::fabs(double(v[c]) - out[size_t(t) * width + c]));
    }
    return worst;
  }
};

class FamilyMova : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(FamilyMova, AllMissHostResultsEqualTheReference) {
  for (uint32_t type : {0u, 8u}) {
    TinyModelSpec s = tiny_k2_horizon();
    s.matrix_type = type;
    OwnedModel m(write_tiny_model(s, "mova.gguf"));
    ASSERT_NE(m.model, nullptr);
    DecodeRun run(m.model, zero_options());
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.runtime();
    ASSERT_TRUE(rt.value_experts.slots.empty());  // no value-expert cache on the CPU
    const ReferenceModel ref = load_reference_model(*m.model);
    MovaCall call{rt, 1, ref.layers.at(1).family.mova};
    // One row runs per (row, output) item; several rows of Q8_0 experts run
    // the batched form that decodes each weight row once.
    for (int rows : {1, 3, 9}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", rows " + std::to_string(rows));
      const std::vector<float> x = input_rows(rows, static_cast<int>(s.hidden));
      std::vector<float> out;
      const uint64_t misses = rt.counters.value_experts.counters[0];
      ASSERT_EQ(call.run(x, rows, out, true), "");
      EXPECT_LE(call.worst_against_reference(x, rows, out), type == 0 ? 1e-5 : 1e-4);
      EXPECT_EQ(rt.counters.value_experts.counters[0] - misses, uint64_t(rows) * s.value_experts_used);
      EXPECT_EQ(rt.counters.value_experts.admissions, 0u);
    }
  }
}

TEST_F(FamilyMova, MissedExpertsAreAdmittedOncePerCallAndThenHit) {
  TinyModelSpec s = tiny_k2_horizon();
  s.matrix_type = 8;  // Q8_0 value experts have a device kernel
  OwnedModel m(write_tiny_model(s, "mova_cache.gguf"));
  ASSERT_NE(m.model, nullptr);
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.runtime();
  tv::ValueExperts& v = rt.value_experts;
  ASSERT_NE(v.bundle_bytes, 0u);
  // A cache of eight slots per layer.
  const uint64_t slots = 8 * rt.layers.size();
  void* cache = nullptr;
  ASSERT_EQ(tembrisol_gpu_alloc(slots * v.bundle_bytes, &cache), 0);
  v.cache = cache;
  v.cache_bytes = slots * v.bundle_bytes;
  v.slots.assign(slots, tv::ExpertCacheSlot{});
  v.usage.assign(rt.layers.size() * s.value_experts, tv::ExpertUsage{});

  const ReferenceModel ref = load_reference_model(*m.model);
  MovaCall call{rt, 1, ref.layers.at(1).family.mova};
  const int rows = 5;
  const std::vector<float> x = input_rows(rows, static_cast<int>(s.hidden));
  std::vector<float> out;
  ASSERT_EQ(call.run(x, rows, out, true), "");
  EXPECT_LE(call.worst_against_reference(x, rows, out), 1e-4);
  // Every rank missed; each distinct expert was admitted at most once, and
  // no more than the staging holds (value_expert_used_count bundles).
  const uint64_t admitted = rt.counters.value_experts.admissions;
  EXPECT_GE(admitted, 1u);
  EXPECT_LE(admitted, uint64_t(s.value_experts_used));
  EXPECT_EQ(v.slot_map.size(), admitted);
  std::set<uint64_t> keys;
  for (const auto& entry : v.slot_map) {
    EXPECT_TRUE(keys.insert(entry.first).second);
    EXPECT_EQ(entry.first >> 32, 1u);
    EXPECT_TRUE(v.slots.at(entry.second).resident);
  }

  // The same rows again: the admitted experts are read from the cache by the
  // device kernel, the rest still on the host.
  const uint64_t hits = rt.counters.value_experts.counter_1;
  ASSERT_EQ(call.run(x, rows, out, false), "");
  EXPECT_GT(rt.counters.value_experts.counter_1, hits);
  EXPECT_LE(call.worst_against_reference(x, rows, out), 1e-3);
  EXPECT_EQ(rt.counters.value_experts.admissions, admitted);

  v.slots.clear();
  v.slot_map.clear();
  v.cache = nullptr;
  v.cache_bytes = 0;
  tembrisol_gpu_free(cache);
}

TEST_F(FamilyMova, Refusals) {
  OwnedModel m(write_tiny_model(tiny_k2_horizon(), "mova_refusals.gguf"));
  ASSERT_NE(m.model, nullptr);
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.runtime();
  const ReferenceModel ref = load_reference_model(*m.model);
  MovaCall call{rt, 2, ref.layers.at(2).family.mova};
  std::vector<float> out;
  EXPECT_EQ(call.run({}, 0, out, true), "native V2-Avoziri MoVA row batch exceeds its workspace");
  const int too_many = static_cast<int>(std::max<uint32_t>(rt.prefill.max_step_rows, 1)) + 1;
  EXPECT_EQ(call.run(input_rows(too_many, 64), too_many, out, true),
            "native V2-Avoziri MoVA row batch exceeds its workspace");

  // A value-expert type the host rows cannot decode is refused on the
  // calling thread, before any worker starts.
  const tv::LayerPlan& plan = rt.layers.at(2);
  auto& tensor = const_cast<tv::TensorRecord&>(
      rt.model->tensors.at(static_cast<size_t>(plan.role(tv::LayerRole::ValueExperts))));
  const tv::GgmlType kept = tensor.type;
  tensor.type = static_cast<tv::GgmlType>(4);  // a retired type id no row kernel decodes
  const std::vector<tv::ValueExpertMiss> misses = {{0, 1, 0.5f}};
  const std::vector<float> x = input_rows(1, 64);
  std::vector<float> partial(64);
  std::string text;
  try {
    tv::mova_value_experts_cpu(rt, plan, misses, x.data(), partial.data(), 1, 64);
  } catch (const std::exception& e) {
    text = e.what();
  }
  tensor.type = kept;
  EXPECT_EQ(text, "unsupported native CPU expert quantization: 4 (unknown)");
}

}  // namespace
}  // namespace tembrisol::test
