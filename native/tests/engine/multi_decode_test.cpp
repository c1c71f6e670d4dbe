// The multi-sequence decode: two to four mixture-of-experts tasks decoded
// together give each task the tokens it gets alone; the refusals before any
// work (geometry, context, repeated slots); an empty batch still synchronises
// and counts a step; Gemma 4 and Laguna decode one at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "experts/expert_test_util.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/engine/sequence_slots.h"
#include "backend/cpu/cpu_profile.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/multi_decode.h"
#include "runtime/slot_layouts.h"
#include "support/scoped_env.h"
#include "support/tiny_gemma4.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

TinyModelSpec moe_model() {
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  return spec;
}

const std::vector<std::vector<uint32_t>> kPrompts = {
    {5, 17, 3, 88, 41, 9, 60, 2}, {12, 70, 33, 4}, {90, 1, 1, 45, 23, 8, 66}, {31, 32, 33, 34, 35, 36, 37, 38, 39}};

std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class MultiDecode : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
  // Prompts go token by token: these tests are about the decode.
  ScopedEnv token_prefill_{"TEMBRISOL_PREFILL_ROWS", std::string("1")};
};

TEST_F(MultiDecode, ParallelTasksGetTheTokensTheyGetAlone) {
  OwnedModel m(write_tiny_model(moe_model(), "multi_decode_moe.gguf"));
  std::vector<std::vector<uint32_t>> alone;
  {
    EngineRun single(m.model);
    ASSERT_EQ(single.error(), "");
    for (const auto& p : kPrompts) alone.push_back(single.generate(p, 6));
  }
  for (uint32_t count = 2; count <= 4; ++count) {
    SCOPED_TRACE("tasks " + std::to_string(count));
    RuntimeOptions o = zero_options();
    o.parallel = count;
    EngineRun run(m.model, o);
    ASSERT_EQ(run.error(), "");
    ASSERT_EQ(run.rt().device.decode_batch_width, count);
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < count; ++i) ids.push_back(run.submit(kPrompts[i], 6));
    const std::vector<EngineEvent> events = run.run();
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(tokens_of(events, ids[i]), alone[i]) << "task " << i;
    EXPECT_GT(run.rt().counters.decode.multi_decode[0], 0u);
    EXPECT_GT(run.rt().counters.decode.multi_decode[1], run.rt().counters.decode.multi_decode[0]);
  }
}

// Each row of a batch is its sequence's single-token decode bit for bit: the
// final hidden row of every step, over every cache type, with head widths
// whose decode attention takes the fused tiles (128), the grouped rows (256,
// a group of 8) or the serial ring (32); four sequences at once, so that
// their per-sequence steps run side by side on the pool.
TEST_F(MultiDecode, BatchRowsAreTheSingleDecodesBitForBit) {
  struct Shape {
    uint32_t heads, head_dim;
  };
  constexpr size_t kSequences = 4, kSteps = 5;
  const auto token = [](size_t sequence, size_t step) { return static_cast<uint32_t>((sequence * 29 + step * 11 + 3) % 90); };
  for (const Shape& shape : {Shape{4, 128}, Shape{8, 256}, Shape{2, 32}}) {
    TinyModelSpec spec = tiny_recurrent_model();
    spec.heads = shape.heads;
    spec.head_dim = shape.head_dim;
    OwnedModel m(write_tiny_model(spec, "multi_decode_rows_" + std::to_string(shape.head_dim) + ".gguf"));
    for (uint32_t cache : {TEMBRISOL_KV_F32, TEMBRISOL_KV_F16, TEMBRISOL_KV_BF16, TEMBRISOL_KV_Q8_0,
                           TEMBRISOL_KV_TURBO4}) {
      SCOPED_TRACE("head width " + std::to_string(shape.head_dim) + ", cache type " + std::to_string(cache));
      RuntimeOptions o = zero_options();
      o.cache_type_k = cache;
      o.cache_type_v = cache;
      o.parallel = kSequences;
      EngineRun run(m.model, o);
      ASSERT_EQ(run.error(), "");
      NativeRuntime& rt = run.rt();
      const size_t hidden = rt.model->config.embedding_length;
      const auto final_row = [&] {
        std::vector<float> row(hidden);
        std::memcpy(row.data(), rt.decode_outputs.final_hidden, hidden * sizeof(float));
        return row;
      };
      std::vector<std::vector<std::vector<float>>> alone(kSequences);
      for (size_t i = 0; i < kSequences; ++i) {
        ASSERT_EQ(tembrisol_v2_qwen_runtime_reset(run.runtime()), 0) << tembrisol_v2_last_error();
        for (size_t t = 0; t < kSteps; ++t) {
          int next = 0;
          ASSERT_EQ(tembrisol_v2_qwen_runtime_decode(run.runtime(), token(i, t), &next), 0)
              << tembrisol_v2_last_error();
          alone[i].push_back(final_row());
        }
      }
      ASSERT_EQ(tembrisol_v2_qwen_runtime_reset(run.runtime()), 0) << tembrisol_v2_last_error();
      tv::swap_active_slot_state(rt, true);
      tv::select_slot_state(rt, rt.slots.sequence_slots[0].layout);
      const uint64_t slots[kSequences] = {0, 1, 2, 3};
      for (size_t t = 0; t < kSteps; ++t) {
        uint32_t tokens[kSequences], out[kSequences];
        for (size_t i = 0; i < kSequences; ++i) tokens[i] = token(i, t);
        tv::multi_decode_forward(rt, kSequences, slots, tokens, out);
        for (size_t i = 0; i < kSequences; ++i) {
          tv::point_sampling_at_batch_row(rt, static_cast<uint32_t>(i));
          EXPECT_EQ(std::memcmp(final_row().data(), alone[i][t].data(), hidden * sizeof(float)), 0)
              << "sequence " << i << ", step " << t;
        }
      }
      tv::reload_active_slot_state(rt);
      EXPECT_EQ(rt.counters.decode.multi_decode[0], kSteps);
    }
  }
}

// Two sequences share one pass over each expert on an AVX-512 host; with a
// top-p cut the unkept routes of a row carry weight 0.
TEST_F(MultiDecode, BatchedHostExpertsOfTwoTasks) {
  ScopedEnv batched("TEMBRISOL_BATCHED_CPU_MOE", std::string("1"));
  TinyModelSpec spec = moe_model();
  spec.matrix_type = 0;
  OwnedModel m(write_tiny_model(spec, "multi_decode_rows.gguf"));
  for (float top_p : {0.0f, 0.5f}) {
    SCOPED_TRACE("top_p " + std::to_string(top_p));
    RuntimeOptions o = zero_options();
    o.expert_top_p = top_p;
    std::vector<std::vector<uint32_t>> alone;
    {
      EngineRun single(m.model, o);
      ASSERT_EQ(single.error(), "");
      for (size_t i = 0; i < 2; ++i) alone.push_back(single.generate(kPrompts[i], 5));
    }
    o.parallel = 2;
    EngineRun run(m.model, o);
    ASSERT_EQ(run.error(), "");
    const uint64_t a = run.submit(kPrompts[0], 5);
    const uint64_t b = run.submit(kPrompts[1], 5);
    const std::vector<EngineEvent> events = run.run();
    EXPECT_EQ(tokens_of(events, a), alone[0]);
    EXPECT_EQ(tokens_of(events, b), alone[1]);
    EXPECT_GT(run.rt().counters.decode.multi_decode[0], 0u);
  }
}

// Sampling tasks of a batch sample from their own row's logits.
TEST_F(MultiDecode, SamplingTasksSampleTheirOwnRows) {
  OwnedModel m(write_tiny_model(moe_model(), "multi_decode_sampling.gguf"));
  const auto submit = [](EngineRun& run, size_t i) {
    return run.submit_grammar(kPrompts[i], 6, 0.9f, 20, 0.95f, 0.0f, 1.0f, 0.0f, 0.0f, 64, 11 + i, nullptr);
  };
  std::vector<std::vector<uint32_t>> alone;
  {
    EngineRun single(m.model);
    ASSERT_EQ(single.error(), "");
    for (size_t i = 0; i < 3; ++i) {
      const uint64_t id = submit(single, i);
      ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
      alone.push_back(tokens_of(single.run(), id));
    }
  }
  RuntimeOptions o = zero_options();
  o.parallel = 3;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < 3; ++i) ids.push_back(submit(run, i));
  const std::vector<EngineEvent> events = run.run();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tokens_of(events, ids[i]), alone[i]) << "task " << i;
  EXPECT_GT(run.rt().counters.decode.multi_decode[0], 0u);
}

// Hybrid placement with every NVFP4 expert resident in the cache: each
// sequence's device entries try the tensor-core products, which the CPU
// backend declines (counted as fallbacks, status -1), and the grouped NVFP4
// kernels compute them; the batch gives each task its tokens alone.
TEST_F(MultiDecode, HybridNvfp4ExpertsFallBackToTheGroupedKernels) {
  ScopedEnv tensor_cores("TEMBRISOL_NVFP4_DECODE_TENSOR_CORES", std::string("1"));
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 64;
  spec.shared_width = 64;  // the decode sizes its expert scratch by the shared width
  spec.gate = spec.up = spec.down = tv::GgmlType::NVFP4;
  OwnedModel m(write_expert_model(spec, "multi_decode_nvfp4.gguf"));
  ASSERT_NE(m.model, nullptr);
  // Every (layer, expert) in its own slot, filled from the file.
  const auto resident = [&](NativeRuntime& rt) {
    const uint64_t E = spec.experts, layers = rt.layers.size();
    rt.moe_mode = tv::kMoeHybrid;
    rt.expert_cache.slots.assign(E * layers, tv::ExpertCacheSlot{});
    rt.expert_cache.usage.assign(E * layers, tv::ExpertUsage{});
    ASSERT_EQ(tembrisol_gpu_alloc(E * layers * rt.expert_plan.slot_bytes, &rt.expert_plan.cache), 0);
    rt.expert_plan.cache_bytes = E * layers * rt.expert_plan.slot_bytes;
    for (uint32_t l = 0; l < layers; ++l) {
      const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt, rt.layers[l]);
      for (uint32_t e = 0; e < E; ++e) {
        const uint64_t slot = l * E + e;
        uint8_t* at = static_cast<uint8_t*>(rt.expert_plan.cache) + slot * rt.expert_plan.slot_bytes;
        for (int role = 0; role < 3; ++role) {
          std::memcpy(at, x.slice(role, e), x.slice_bytes[role]);
          at += x.slice_bytes[role];
        }
        tv::publish_expert_slot(rt, slot, l, e);
      }
    }
  };
  std::vector<std::vector<uint32_t>> alone;
  {
    EngineRun single(m.model);
    ASSERT_EQ(single.error(), "");
    resident(single.rt());
    for (size_t i = 0; i < 3; ++i) alone.push_back(single.generate(kPrompts[i], 5));
  }
  RuntimeOptions o = zero_options();
  o.parallel = 3;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  ASSERT_EQ(run.rt().device.decode_batch_width, 3u);
  resident(run.rt());
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < 3; ++i) ids.push_back(run.submit(kPrompts[i], 5));
  const std::vector<EngineEvent> events = run.run();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tokens_of(events, ids[i]), alone[i]) << "task " << i;
  const NativeRuntime& rt = run.rt();
  EXPECT_GT(rt.counters.decode.multi_decode[0], 0u);
  EXPECT_EQ(rt.counters.experts.misses, 0u);
  EXPECT_GT(rt.counters.experts.hits, 0u);
  EXPECT_GE(rt.counters.decode.nvfp4_failures, rt.counters.decode.multi_decode[1]);
  EXPECT_EQ(rt.counters.decode.nvfp4_launches, 0u);
  EXPECT_EQ(static_cast<int64_t>(rt.counters.decode.nvfp4_last_status), -1);
}

// Gemma 4 and Laguna keep a batch width of 1: their parallel tasks decode
// one at a time and get the tokens they get alone.
TEST_F(MultiDecode, GemmaAndLagunaDecodeOneAtATime) {
  struct Case {
    std::string name, family, path;
  };
  const std::vector<Case> cases = {
      {"laguna", "Laguna", write_tiny_model(tiny_laguna(), "multi_decode_laguna.gguf")},
      {"gemma4", "Gemma 4", write_tiny_gemma4(TinyGemma4Spec{}, "multi_decode_gemma4.gguf")}};
  for (const auto& [name, family, path] : cases) {
    SCOPED_TRACE(name);
    OwnedModel m(path);
    ASSERT_NE(m.model, nullptr);
    ASSERT_NE(m.model->config.expert_count, 0u);
    std::vector<std::vector<uint32_t>> alone;
    {
      EngineRun single(m.model);
      ASSERT_EQ(single.error(), "");
      for (size_t i = 0; i < 2; ++i) alone.push_back(single.generate(kPrompts[i], 5));
    }
    RuntimeOptions o = zero_options();
    o.parallel = 2;
    EngineRun run(m.model, o);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.rt().device.decode_batch_width, 1u);
    const uint64_t a = run.submit(kPrompts[0], 5);
    const uint64_t b = run.submit(kPrompts[1], 5);
    const std::vector<EngineEvent> events = run.run();
    EXPECT_EQ(tokens_of(events, a), alone[0]);
    EXPECT_EQ(tokens_of(events, b), alone[1]);
    EXPECT_EQ(run.rt().counters.decode.multi_decode[0], 0u);
    // A direct call is still refused before any work.
    const uint64_t slots[2] = {0, 1};
    const uint32_t tokens[2] = {3, 4};
    uint32_t out[2] = {0, 0};
    EXPECT_EQ(what_of([&] { tv::multi_decode_forward(run.rt(), 2, slots, tokens, out); }),
              "native Qwen multi-decode does not run " + family + " models");
  }
}

TEST_F(MultiDecode, RefusalsComeBeforeAnyWork) {
  OwnedModel m(write_tiny_model(moe_model(), "multi_decode_refusals.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 3;
  o.scratch_context = 64;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  ASSERT_NE(rt.slots.sequence_slots[0].layout, rt.slots.sequence_slots[1].layout);
  ASSERT_EQ(rt.slots.sequence_slots[1].layout, rt.slots.sequence_slots[2].layout);
  const uint32_t tokens[2] = {3, 4};
  uint32_t out[2] = {0, 0};
  tv::swap_active_slot_state(rt, true);
  const uint64_t mixed[2] = {0, 1};
  EXPECT_EQ(what_of([&] { tv::multi_decode_forward(rt, 2, mixed, tokens, out); }),
            "native Qwen multi-decode geometry mismatch");
  tv::select_slot_state(rt, 1);
  const uint64_t twice[2] = {1, 1};
  EXPECT_EQ(what_of([&] { tv::multi_decode_forward(rt, 2, twice, tokens, out); }),
            "native Qwen multi-decode slot is repeated");
  const uint64_t side[2] = {1, 2};
  rt.slots.sequence_slots[2].cached_tokens = tv::slot_context_tokens(rt, 2);
  EXPECT_EQ(what_of([&] { tv::multi_decode_forward(rt, 2, side, tokens, out); }),
            "native Qwen context limit exceeded");
  rt.slots.sequence_slots[2].cached_tokens = 0;
  const uint32_t wide[2] = {3, 96};
  EXPECT_EQ(what_of([&] { tv::multi_decode_forward(rt, 2, side, wide, out); }),
            "native Qwen input token is out of range");
  EXPECT_EQ(rt.slots.sequence_slots[1].cached_tokens, 0u);
  EXPECT_TRUE(rt.slots.sequence_slots[1].tokens.empty());

  // The two side slots decode together, each as it would alone (from the
  // zeroed state a prompt begin leaves).
  for (uint64_t slot : side) {
    const uint64_t bytes = rt.slots.slot_layouts[1].state_bytes;
    ASSERT_EQ(tembrisol_gpu_memset(rt.slots.sequence_slots[slot].state, 0, bytes, rt.streams.main_stream), 0);
  }
  tv::multi_decode_forward(rt, 2, side, tokens, out);
  EXPECT_EQ(rt.slots.sequence_slots[1].cached_tokens, 1u);
  EXPECT_EQ(rt.slots.sequence_slots[2].tokens, std::vector<uint32_t>{4});
  EXPECT_EQ(rt.slots.sequence_slots[2].last_token, out[1]);

  // An empty batch launches nothing but still waits and counts a step.
  const uint64_t steps = rt.counters.decode.multi_decode[0];
  const uint64_t decoded = rt.counters.decode.forward_tokens;
  tv::multi_decode_forward(rt, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(rt.counters.decode.multi_decode[0], steps + 1);
  EXPECT_EQ(rt.counters.decode.forward_tokens, decoded);
  tv::reload_active_slot_state(rt);

  EngineRun alone(m.model);
  ASSERT_EQ(alone.error(), "");
  EXPECT_EQ(alone.generate({3}, 1).at(0), out[0]);
  EXPECT_EQ(alone.generate({4}, 1).at(0), out[1]);
}

// The batch's own reading of the switches and of the profiles: its launches
// stay out of the kernel profile, and TEMBRISOL_DELTA_SERIAL set to any value
// (also "0", as extra.cmake runs it) takes the serial recurrent kernel in the
// batch, while the single-token decode takes it only for "1".
TEST_F(MultiDecode, BatchLaunchesAreUnprofiledAndReadTheSerialSwitchBySetting) {
  static ScopedEnv cpu_profile("TEMBRISOL_CPU_PROFILE", std::string("1"));
  static ScopedEnv kernel_profile("TEMBRISOL_KERNEL_PROFILE", std::string("1"));
  if (!tv::cpu_profile_enabled() || !tv::kernel_profile_enabled()) {
    GTEST_SKIP() << "the profile switches were read off before; run this test alone";
  }
  const char* serial = std::getenv("TEMBRISOL_DELTA_SERIAL");
  const bool single_serial = serial != nullptr && serial[0] == '1';
  const bool batch_serial = serial != nullptr;
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "multi_decode_switches.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 2;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  uint64_t delta_layers = 0;
  for (const tv::LayerPlan& plan : rt.layers) delta_layers += plan.is_attention ? 0 : 1;
  ASSERT_GT(delta_layers, 0u);
  const auto calls = [](const char* name) {
    for (const tv::CpuProfileRow& row : tv::cpu_profile_snapshot()) {
      if (row.name == name) return row.calls;
    }
    return uint64_t{0};
  };
  const auto recurrences = [&] {
    return std::pair<uint64_t, uint64_t>(calls("qwen_delta_recurrent"), calls("qwen_delta_recurrent_split"));
  };
  tv::KernelProfileTable& table = tv::kernel_profile_table();

  // One token of the active slot through the single-token decode: profiled.
  auto before = recurrences();
  const uint64_t decodes = table.decodes;
  int next = 0;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_decode(run.runtime(), 3, &next), 0) << tembrisol_v2_last_error();
  auto after = recurrences();
  EXPECT_EQ(after.first - before.first, single_serial ? delta_layers : 0);
  EXPECT_EQ(after.second - before.second, single_serial ? 0 : delta_layers);
  EXPECT_GT(table.decodes + table.cursor + table.untraced, decodes);

  // Two sequences in one batch: nothing enters the kernel profile.
  for (const tv::SequenceSlot& slot : rt.slots.sequence_slots) {
    ASSERT_EQ(tembrisol_gpu_memset(slot.state, 0, rt.slots.slot_layouts[slot.layout].state_bytes,
                                   rt.streams.main_stream), 0);
  }
  tv::swap_active_slot_state(rt, true);
  tv::select_slot_state(rt, rt.slots.sequence_slots[1].layout);
  const uint64_t cursor = table.cursor, untraced = table.untraced;
  const uint64_t slots[2] = {1, 0};
  const uint32_t tokens[2] = {4, 5};
  uint32_t out[2] = {0, 0};
  before = recurrences();
  tv::multi_decode_forward(rt, 2, slots, tokens, out);
  after = recurrences();
  tv::reload_active_slot_state(rt);
  EXPECT_EQ(after.first - before.first, batch_serial ? 2 * delta_layers : 0);
  EXPECT_EQ(after.second - before.second, batch_serial ? 0 : 2 * delta_layers);
  EXPECT_EQ(table.cursor, cursor);
  EXPECT_EQ(table.untraced, untraced);
}

}  // namespace
}  // namespace tembrisol::test
