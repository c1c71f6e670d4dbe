// Routed-expert placement at prepare: the expert cache's size, the resident
// check, the CPU fall-backs, pinned uploads and direct expert paging. The
// runtimes are created for GPU placement (creation touches no device) and
// their plan fields are set by hand where a device would have answered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/expert_cache_sizing.h"
#include "runtime/expert_paging.h"
#include "runtime/runtime_release.h"
#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

// One mebibyte; the resident-mode test below sets its device sizes in whole MiB so that the
// refusal message reports round numbers.
constexpr uint64_t kMiB = 1048576ull;

// Builds a model with one DeltaNet layer and one attention layer, each with 4 routed experts as
// the cache tests count them, and its matrices stored in the given type and hidden width.
TinyModelSpec two_moe_layers(uint32_t type, uint32_t hidden) {
  TinyModelSpec s = tiny_qwen35_moe();
  s.layers = {TinyLayer::Delta, TinyLayer::Attention};
  s.full_attention_interval = 0;
  s.matrix_type = type;
  s.hidden = hidden;
  if (type == 10) s.expert_ffn = 256;  // K-quant rows of whole blocks
  return s;
}

// Owns a model written to disk and a runtime created from it while a GPU backend scope is active.
// The scope ends with the constructor, so each test picks its later backend itself.
struct GpuRuntime {
  // Declared before rt, so the runtime is destroyed before the model it was created from.
  OwnedModel model;
  OwnedRuntime rt;
  GpuRuntime(const TinyModelSpec& spec, const RuntimeOptions& o) {
    BackendScope gpu(0);
    model.model = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void
    // and cannot end a constructor early; a failure is recorded and the test goes on.
    EXPECT_EQ(tembrisol_v2_model_open(write_tiny_model(spec, "experts.gguf").c_str(), &model.model), 0);
    EXPECT_EQ(create_runtime(model.model, &o, rt), "");
  }
};

TEST(RuntimeExpertCache, SlotsFromTheSpareBudget) {
  GpuRuntime g(two_moe_layers(8, 64), zero_options());
  NativeRuntime& rt = *g.rt;
  // A runtime created for GPU placement starts in mode 0, so sizing runs; the last step switches
  // to kMoeCpu to show that it is skipped.
  ASSERT_EQ(rt.moe_mode, 0u);
  v2::ExpertPlan& x = rt.expert_plan;
  // Each expert slot takes 1000 bytes, so every cache size below is a whole number of slots.
  x.slot_bytes = 1000;
  struct Case {
    uint64_t budget, total, cache;
  } cases[] = {
      {20000, 10000, 8000},  // room for 10 slots, 2 layers x 4 experts: 8
      {11500, 10000, 0},     // one slot: fewer than the 2 experts a token uses
      {12000, 10000, 2000},
      {0, 10000, 0},         // no budget known: no sizing
      {9000, 10000, 0},
  };
  // The spare budget is budget minus plan_total, cut to whole slots and capped at 8. For example,
  // 12000 - 10000 leaves 2000, which is two slots and just covers the two experts a token uses. A
  // budget of 9000 is below the plan and leaves nothing.
  for (const Case& c : cases) {
    x.budget = c.budget;
    x.plan_total = c.total;
    v2::size_expert_cache(rt);
    // Streaming the budget identifies the failing row.
    EXPECT_EQ(x.cache_bytes, c.cache) << c.budget;
  }
  // Placement on the CPU skips the sizing.
  x.budget = 20000;
  rt.moe_mode = v2::kMoeCpu;
  v2::size_expert_cache(rt);
  EXPECT_EQ(x.cache_bytes, 0u);
}

TEST(RuntimeExpertCache, ResidentModeRefusesASmallCache) {
  RuntimeOptions o = zero_options();
  o.strict_resident = 1;
  GpuRuntime g(two_moe_layers(8, 64), o);
  NativeRuntime& rt = *g.rt;
  v2::ExpertPlan& x = rt.expert_plan;
  x.slot_bytes = 1000;
  // The refusal adds these fields: 3 MiB arena + 2 MiB slot state + 16 MiB workspace + 1 MiB
  // staging + 0 MiB snapshots + 1 MiB for eight 1000-byte slots rounded up, which gives 23 MiB.
  rt.device.workspace_bytes = 16 * kMiB;
  rt.slots.slot_state_total = 2 * kMiB;
  x.staging_bytes = kMiB;
  rt.device.arena_bytes = 3 * kMiB;
  x.budget = 0;  // sizing is skipped, the check still runs
  std::string text;
  // The check throws instead of returning a status, so the message is caught and compared in full.
  try {
    v2::size_expert_cache(rt);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text,
            "resident expert mode requires 23 MiB CUDA budget = static 3 MiB + KV/state 2 MiB + "
            "workspace 16 MiB + staging 1 MiB + snapshots 0 MiB + experts 1 MiB; available budget "
            "is 0 MiB. Resident mode never falls back to paging; use expert_mode='auto' or raise "
            "--gpu-cache-mib.");
  // Room for all 8 experts passes.
  x.budget = 30000;
  // 30000 - 10000 leaves 20000 spare bytes, enough for all eight 1000-byte slots. The cache is
  // complete and no refusal is raised.
  x.plan_total = 10000;
  EXPECT_NO_THROW(v2::size_expert_cache(rt));
  EXPECT_EQ(x.cache_bytes, 8000u);
}

TEST(RuntimeExpertCache, FallBacksToTheCpu) {
  {
    // Hybrid placement without a single slot runs its experts on the CPU.
    RuntimeOptions o = zero_options();
    o.moe_device = 2;
    GpuRuntime g(two_moe_layers(8, 64), o);
    // The fallback notice goes to stderr, so stderr is captured around the call.
    testing::internal::CaptureStderr();
    v2::finish_expert_cache(*g.rt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[tembrisol] hybrid expert cache does not fit; falling back to CPU MoE\n"),
              std::string::npos);
    // Both the runtime mode and the stored option are rewritten to 1, and the usage table still
    // gets one entry for each of 2 layers x 4 experts.
    EXPECT_EQ(g.rt->moe_mode, 1u);
    EXPECT_EQ(g.rt->options.moe_device, 1u);
    EXPECT_EQ(g.rt->expert_cache.usage.size(), 2u * 4);
  }
  {
    // GPU placement keeps its mode with an empty cache.
    GpuRuntime g(two_moe_layers(8, 64), zero_options());
    v2::finish_expert_cache(*g.rt);
    EXPECT_EQ(g.rt->moe_mode, 0u);
  }
  // Only the seed differs between the two runs, so it alone decides the placement of the Q2_K
  // experts.
  for (uint32_t seed : {0u, 1u}) {
    // Q2_K experts use prefixed routed kernels: without a seed or pinned
    // layers they stay on the CPU.
    RuntimeOptions o = zero_options();
    o.prefill_cache_seed = seed;
    // Type 10 at width 256 pairs with the expert_ffn of 256 that two_moe_layers sets for this
    // type.
    GpuRuntime g(two_moe_layers(10, 256), o);
    testing::internal::CaptureStderr();
    v2::finish_expert_cache(*g.rt);
    const std::string notices = testing::internal::GetCapturedStderr();
    // Seed 1 keeps GPU mode 0 with no notice; seed 0 falls back to mode 1 and prints the notice.
    EXPECT_EQ(g.rt->moe_mode, seed != 0 ? 0u : 1u);
    EXPECT_EQ(notices.find("routed experts stay on the CPU MoE") != std::string::npos, seed == 0);
  }
}

TEST(RuntimeExpertCache, ResidentUploadChecksTheSlotFirst) {
  RuntimeOptions o = zero_options();
  o.strict_resident = 1;
  GpuRuntime g(two_moe_layers(8, 64), o);
  NativeRuntime& rt = *g.rt;
  // Under the CPU backend the allocation below is written and read directly with memset and
  // memcmp.
  BackendScope cpu(1);
  const auto& tensors = g.model.model->tensors;
  uint64_t bundle = 0;
  // Each expert tensor stacks 4 experts, so one expert's part is a quarter of each layer-0 tensor;
  // their sum is what one slot must hold.
  for (int64_t index : rt.layers[0].expert_tensors) bundle += tensors[static_cast<size_t>(index)].size / 4;
  v2::ExpertPlan& x = rt.expert_plan;
  const uint64_t slots = 2 * 4;
  // One byte short of the bundle makes the size check fail.
  x.slot_bytes = bundle - 1;
  // The buffer itself is large enough, one 256-rounded bundle per slot, so only slot_bytes causes
  // the refusal.
  x.cache_bytes = slots * v2::round_up_256(bundle);
  ASSERT_EQ(tembrisol_gpu_alloc(x.cache_bytes, &x.cache), 0);
  // Zeroed so the check after the throw can show that nothing was written before the refusal.
  std::memset(x.cache, 0, x.cache_bytes);
  rt.expert_cache.slots.assign(slots, v2::ExpertCacheSlot{});
  std::string text;
  try {
    v2::upload_pinned_experts(rt);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "resident expert bundle exceeds its cache slot");
  const auto* bytes = static_cast<const uint8_t*>(x.cache);
  EXPECT_TRUE(std::all_of(bytes, bytes + x.cache_bytes, [](uint8_t b) { return b == 0; }));

  // Rounding up to 256 makes a slot fit the bundle and matches the stride used for the allocation.
  x.slot_bytes = v2::round_up_256(bundle);
  testing::internal::CaptureStderr();
  v2::upload_pinned_experts(rt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("resident expert mode prepared 8 experts"),
            std::string::npos);
  // The slot index is expert + layer*4, and the key packs the layer into the high 32 bits. For
  // example, layer 1, expert 2 sits in slot 6 with key 1<<32 | 2.
  for (uint64_t layer = 0; layer < 2; ++layer) {
    for (uint64_t e = 0; e < 4; ++e) {
      const uint64_t slot = e + layer * 4;
      const v2::ExpertCacheSlot& s = rt.expert_cache.slots[slot];
      EXPECT_EQ(s.key, layer << 32 | e);
      EXPECT_EQ(s.resident, 1);
      EXPECT_EQ(rt.expert_cache.slot_map.at(s.key), slot);
      // Slices are laid out back to back in the order of expert_tensors; each is the expert's
      // quarter of its tensor.
      uint64_t written = 0;
      for (int64_t index : rt.layers[layer].expert_tensors) {
        const auto& t = tensors[static_cast<size_t>(index)];
        const uint64_t slice = t.size / 4;
        EXPECT_EQ(std::memcmp(bytes + slot * x.slot_bytes + written,
                              v2::tensor_data(*g.model.model, t) + e * slice, slice),
                  0);
        written += slice;
      }
    }
  }
  // The clock advances once for each of the eight uploads.
  EXPECT_EQ(rt.expert_cache.clock, 8u);
  // Release frees the cache allocation and clears its pointer, so no separate free follows.
  v2::release_native_runtime(rt);
  EXPECT_EQ(x.cache, nullptr);
}

TEST(RuntimeExpertPaging, PlanRefusalsAndTheRegistrationThread) {
  // Wraps plan_direct_paging so that a refusal comes back as its message and success as an empty
  // string.
  const auto plan = [](NativeRuntime& rt) {
    try {
      v2::plan_direct_paging(rt);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  {
    RuntimeOptions o = zero_options();
    o.expert_paging = 2;
    GpuRuntime g(two_moe_layers(8, 64), o);
    // 64 GiB of host memory is enough for paging to be considered, so the registration cap decides
    // the outcome.
    g.rt->registration.available_host_bytes = 64ull << 30;
    // A cap of 0 MiB leaves no room to register any layer; the variable is restored when the block
    // ends.
    ScopedEnv cap("TEMBRISOL_EXPERT_REGISTER_MIB", "0");
    // expert_paging 2 requests paging explicitly, so a plan that can page no layer is an error
    // rather than a fallback.
    EXPECT_EQ(plan(*g.rt), "direct expert paging requested, but no expert layer fits the registration budget");
  }
  {
    GpuRuntime g(two_moe_layers(8, 64), zero_options());
    g.rt->registration.available_host_bytes = 64ull << 30;  // automatic paging applies
    ScopedEnv cap("TEMBRISOL_EXPERT_REGISTER_MIB", "0");
    testing::internal::CaptureStderr();
    // Automatic paging that cannot fit falls back to staged copies without an error and starts no
    // thread.
    EXPECT_EQ(plan(*g.rt), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[tembrisol] direct expert paging unavailable; using staged copies\n"),
              std::string::npos);
    EXPECT_FALSE(g.rt->registration.thread.joinable());
  }
  {
    // Without enough host memory automatic paging does not apply.
    GpuRuntime g(two_moe_layers(8, 64), zero_options());
    // 1 GiB of host memory leaves automatic paging off: there is no thread and the phase flag
    // stays 0.
    g.rt->registration.available_host_bytes = 1ull << 30;
    EXPECT_EQ(plan(*g.rt), "");
    EXPECT_FALSE(g.rt->registration.thread.joinable());
    EXPECT_EQ(g.rt->phase.direct_paging, 0);
  }
  {
    // Registration on the CPU backend is refused: the thread undoes what it
    // did, publishes no layer, and still counts its run.
    RuntimeOptions o = zero_options();
    o.expert_paging = 2;
    GpuRuntime g(two_moe_layers(8, 64), o);
    NativeRuntime& rt = *g.rt;
    // The runtime was created under the GPU backend, but planning now runs under the CPU backend,
    // where the background thread's registration is refused.
    BackendScope cpu(1);
    rt.registration.available_host_bytes = 64ull << 30;
    testing::internal::CaptureStderr();
    EXPECT_EQ(plan(rt), "");
    // The notice counts both expert layers as scheduled, even though their registration fails
    // later.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(2/2 expert layers) in the background"),
              std::string::npos);
    EXPECT_EQ(rt.phase.direct_paging, 1);
    ASSERT_TRUE(rt.registration.thread.joinable());
    // Joining first makes the published flag and the range list final before they are read.
    rt.registration.thread.join();
    EXPECT_EQ(rt.registration.published.load(), 1);
    EXPECT_TRUE(rt.registration.registered_ranges.empty());
    // Applying consumes the published flag; with no ranges, every layer stays unregistered.
    v2::apply_registered_ranges(rt);
    EXPECT_EQ(rt.registration.published.load(), 0);
    for (const auto& plan_of_layer : rt.layers) EXPECT_EQ(plan_of_layer.experts_registered, 0);
    // Release turns the paging phase back off.
    v2::release_native_runtime(rt);
    EXPECT_EQ(rt.phase.direct_paging, 0);
  }
}

}  // namespace
}  // namespace tembrisol::test
