// The information record of a created runtime, tensors by role and by layer
// role, the host LM head, the importance-matrix entries and the execution
// predicates.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "runtime/execution_mode.h"
#include "runtime/runtime_info.h"
#include "runtime/runtime_test_util.h"
#include "runtime/tensor_types.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

// The member lives as long as the fixture, so every test in it runs with the CPU backend in scope
// for its whole body.
class RuntimeInfoTest : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(RuntimeInfoTest, CreatedRuntimeReportsPlansOptionsAndZeroPlan) {
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.mtp = true;
  spec.layers = {TinyLayer::Delta, TinyLayer::Attention, TinyLayer::Delta, TinyLayer::Attention};
  spec.full_attention_interval = 0;
  spec.sliding_window = 128;
  // Index 1 is the first attention layer and the only one marked, so window_layer_count is 1.
  spec.window_pattern = {false, true, false, false, false};
  OwnedModel m(write_tiny_model(spec, "info.gguf"));
  RuntimeOptions o = zero_options();
  // Each option is chosen to be visible in the record: context 1000 is kept, full_window_cache 7
  // reads back as 1, cache_type_k 6 reads back as 1 under the auto rule, and device 3 is reported
  // as is.
  o.context = 1000;
  o.mtp_drafts = 3;
  o.full_window_cache = 7;
  o.cache_type_k = 6;
  o.cache_type_v = 2;
  o.device = 3;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  RuntimeInfo info;
  // Filling the record with 0xCD shows that the call writes every checked field, reserved0
  // included, instead of leaving it as found.
  std::memset(&info, 0xCD, sizeof info);
  ASSERT_EQ(tembrisol_v2_qwen_runtime_info(rt.runtime, &info), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(info.layer_count, 4u);
  EXPECT_EQ(info.recurrent_layer_count, 2u);
  EXPECT_EQ(info.attention_layer_count, 2u);
  EXPECT_EQ(info.window_layer_count, 1u);
  EXPECT_EQ(info.sliding_window, 128u);
  EXPECT_EQ(info.full_window_cache, 1u);
  EXPECT_EQ(info.hidden_size, 64u);
  EXPECT_EQ(info.expert_count, 4u);
  EXPECT_EQ(info.expert_used_count, 2u);
  EXPECT_EQ(info.has_draft_block, 1u);
  EXPECT_EQ(info.mtp_enabled, 1u);
  EXPECT_EQ(info.mtp_drafts, 3u);
  // The draft block follows the four main layers, so its index is 4.
  EXPECT_EQ(info.draft_layer, 4);
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.context, 1000u);
  EXPECT_EQ(info.static_bytes, rt->weights.static_bytes);
  EXPECT_EQ(info.expert_bytes, rt->weights.expert_bytes);
  EXPECT_EQ(info.draft_bytes, rt->weights.draft_bytes);
  EXPECT_GT(info.static_bytes, 0u);
  EXPECT_GT(info.expert_bytes, 0u);
  EXPECT_GT(info.draft_bytes, 0u);
  // Nothing is prepared yet, so the planned sizes, the slot state and the counts read zero.
  EXPECT_EQ(info.planned_device_bytes, 0u);
  EXPECT_EQ(info.workspace_bytes, 0u);
  EXPECT_EQ(info.slot_state_bytes, 0u);
  EXPECT_EQ(info.slot_state_total, 0u);
  EXPECT_EQ(info.device, 3);
  EXPECT_EQ(info.moe_mode, 1u);
  EXPECT_EQ(info.kernels_compiled, 0u);
  EXPECT_EQ(info.prepared, 0u);
  EXPECT_EQ(info.cache_type_k, 1u);  // auto: below 32768 tokens
  EXPECT_EQ(info.cache_type_v, 2u);
  EXPECT_EQ(info.sequence_slots, 1u);
  EXPECT_EQ(info.expert_cache_slots, 0u);
  EXPECT_EQ(info.forward_tokens, 0u);
  EXPECT_EQ(info.last_prompt_head_count, 0u);
  EXPECT_EQ(info.value_expert_prefetch_counters[2], 0u);

  // Counters and planned sizes are copies of the runtime's fields.
  rt->counters.experts.hits = 11;
  // Seven sampling counters: the first four go to sampling_counters and the rest to
  // sampling_counters_more, so value 4 is index 3 of the first array and value 5 is index 0 of the
  // second.
  rt->counters.sampling = {1, 2, 3, 4, 5, 6, 7};
  rt->counters.prompts.prompt_head[31] = 99;
  rt->device.workspace_bytes = 1000;
  rt->device.arena_bytes = 20;
  rt->slots.slot_state_total = 300;
  rt->prefill.snapshot_bytes = 2;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_info(rt.runtime, &info), 0);
  EXPECT_EQ(info.expert_cache_hits, 11u);
  EXPECT_EQ(info.sampling_counters[3], 4u);
  EXPECT_EQ(info.sampling_counters_more[0], 5u);
  EXPECT_EQ(info.sampling_counters_more[2], 7u);
  EXPECT_EQ(info.last_prompt_head[31], 99u);
  // 4 snapshots x 2 bytes x 1 slot + 300 + 1000 + 20.
  EXPECT_EQ(info.planned_device_bytes, 8u + 300 + 1000 + 20);

  // A null runtime is refused with its own message, and a null record is refused as well.
  EXPECT_EQ(tembrisol_v2_qwen_runtime_info(nullptr, &info), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid Qwen runtime info handle: the runtime is null");
  EXPECT_EQ(tembrisol_v2_qwen_runtime_info(rt.runtime, nullptr), -1);
}

TEST_F(RuntimeInfoTest, ModelWithoutDraftBlockReportsMinusOne) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "info-nodraft.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  RuntimeInfo info;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_info(rt.runtime, &info), 0);
  // The dense spec has no draft block, so the layer reads -1 and the flag reads 0; three of its
  // layers are recurrent.
  EXPECT_EQ(info.draft_layer, -1);
  EXPECT_EQ(info.has_draft_block, 0u);
  EXPECT_EQ(info.recurrent_layer_count, 3u);
}

TEST_F(RuntimeInfoTest, RecordSizes) {
  // Pins the exported record sizes and two field offsets, so any change to the layout of these
  // records fails here.
  EXPECT_EQ(tembrisol_v2_runtime_options_size(), sizeof(RuntimeOptions));
  EXPECT_EQ(tembrisol_v2_runtime_info_size(), sizeof(RuntimeInfo));
  EXPECT_EQ(offsetof(RuntimeInfo, cache_type_k), 864u);
  EXPECT_EQ(offsetof(RuntimeOptions, scratch_context), 120u);
}

// Returns the name of the tensor for a model-level role, or the last error text if the lookup
// fails, so one string comparison covers both outcomes.
std::string role_name(const TembrisolV2Model* m, const char* role) {
  TensorInfo info;
  if (tembrisol_v2_qwen_tensor_role(m, role, &info) != 0) return tembrisol_v2_last_error();
  return info.name;
}

// Same as role_name for a role within one layer, with the layer index passed through unchecked.
std::string layer_name(const TembrisolV2Model* m, int layer, const char* role) {
  TensorInfo info;
  if (tembrisol_v2_qwen_layer_tensor(m, layer, role, &info) != 0) return tembrisol_v2_last_error();
  return info.name;
}

TEST_F(RuntimeInfoTest, TensorsByRole) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "roles.gguf"));
  EXPECT_EQ(role_name(m.model, "token_embeddings"), "token_embd.weight");
  EXPECT_EQ(role_name(m.model, "final_norm"), "output_norm.weight");
  EXPECT_EQ(role_name(m.model, "lm_head"), "output.weight");
  // An unknown role is quoted in the error, which lists the three accepted roles.
  EXPECT_EQ(role_name(m.model, "embeddings"), "unknown Qwen tensor role: \"embeddings\" (token_embeddings, final_norm or lm_head)");
  TensorInfo info;
  EXPECT_EQ(tembrisol_v2_qwen_tensor_role(m.model, nullptr, &info), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid Qwen tensor role lookup: the role is null");

  TinyModelSpec tied = tiny_qwen35_dense();
  tied.tied_embeddings = true;
  // Tied embeddings send lm_head to the token embedding table. Omitting output_norm makes
  // final_norm a missing role rather than an unknown one.
  tied.omit = {"output_norm.weight"};
  OwnedModel t(write_tiny_model(tied, "roles-tied.gguf"));
  EXPECT_EQ(role_name(t.model, "lm_head"), "token_embd.weight");
  EXPECT_EQ(role_name(t.model, "final_norm"), "Qwen tensor role is missing: final_norm");
}

TEST_F(RuntimeInfoTest, LayerTensorsByRoleMatchTheBoundPlans) {
  OwnedModel m(write_tiny_model(tiny_qwen35_moe(), "layer-roles.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  // Name of the tensor that the runtime bound at a given position of a layer's plan, compared
  // against the lookup by role.
  auto bound = [&](int layer, size_t position) {
    return m.model->tensors[static_cast<size_t>(rt->layers[layer].tensors[position])].name;
  };
  // DeltaNet layer 0 and attention layer 3, against the plan positions.
  const struct {
    int layer;
    const char* role;
    size_t position;
  } cases[] = {
      {0, "input_norm", 0},  {0, "qkv", 1},        {0, "attention_gate", 2}, {0, "ssm_output", 3},
      {0, "ssm_alpha", 4},   {0, "ssm_beta", 5},   {0, "ssm_conv", 6},       {0, "ssm_dt_bias", 7},
      {0, "ssm_a", 8},       {0, "ssm_norm", 9},   {0, "post_attention_norm", 10},
      {0, "router", 11},     {0, "shared_gate", 12},
      {3, "input_norm", 0},  {3, "attention_q", 1}, {3, "attention_k", 2},  {3, "attention_v", 3},
      {3, "attention_output", 4}, {3, "post_attention_norm", 7}, {3, "router", 8},
  };
  // Positions differ by layer kind: post_attention_norm is at 10 in the DeltaNet layer and at 7 in
  // the attention layer, and router is at 11 and 8.
  for (const auto& c : cases) {
    EXPECT_EQ(layer_name(m.model, c.layer, c.role), bound(c.layer, c.position)) << c.role;
  }
  // Asking layer 0 for an attention role, or asking a negative layer, reports a missing role;
  // "experts" is not a layer role at all.
  EXPECT_EQ(layer_name(m.model, 0, "attention_q"), "Qwen layer tensor role is missing: attention_q of layer 0");
  EXPECT_EQ(layer_name(m.model, -1, "input_norm"), "Qwen layer tensor role is missing: input_norm of layer -1");
  EXPECT_EQ(layer_name(m.model, 0, "experts"), "unknown Qwen layer tensor role: \"experts\"");
  TensorInfo info;
  EXPECT_EQ(tembrisol_v2_qwen_layer_tensor(nullptr, 0, "qkv", &info), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid Qwen layer tensor lookup: the model is null");
}

TEST_F(RuntimeInfoTest, AttentionOutputFallsBackToAttnOut) {
  GgufWriter w = tiny_model_writer([] {
    TinyModelSpec s = tiny_qwen35_dense();
    s.omit = {"blk.3.attn_output.weight"};
    return s;
  }());
  // The replacement is a 64 x 64 tensor of type 0 at four bytes a value, hence 64*64*4 bytes of
  // data.
  w.tensor("blk.3.attn_out.weight", {64, 64}, 0, std::vector<uint8_t>(64 * 64 * 4));
  const std::string path = temp_dir() + "/attn-out.gguf";
  w.write(path);
  OwnedModel m(path);
  // With attn_output absent, the attention_output role resolves to the attn_out name.
  EXPECT_EQ(layer_name(m.model, 3, "attention_output"), "blk.3.attn_out.weight");
}

TEST_F(RuntimeInfoTest, HostLmHeadDecodesEachWeight) {
  // Types 0 and 8 are each checked against a host dot product computed from the stored weights.
  for (uint32_t type : {0u, 8u}) {
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.matrix_type = type;
    OwnedModel m(write_tiny_model(spec, "lm-head.gguf"));
    // The head is 96 rows by 64 columns. Logits start at -1 so that an unwritten entry would show.
    std::vector<float> hidden(64), logits(96, -1.0f);
    for (size_t j = 0; j < hidden.size(); ++j) hidden[j] = 0.01f * static_cast<float>(j) - 0.3f;
    ASSERT_EQ(tembrisol_v2_qwen_lm_head(m.model, hidden.data(), logits.data(), 96, 64), 0)
        << tembrisol_v2_last_error();
    const auto& t = m.model->tensors[static_cast<size_t>(v2::find_tensor_index(*m.model, "output.weight"))];
    const uint8_t* data = v2::tensor_data(*m.model, t);
    for (size_t i = 0; i < 96; ++i) {
      float sum = 0.0f;
      // Weight (i, j) sits at i*64 + j, one row for each logit; EXPECT_EQ allows no tolerance
      // against this j-ordered float sum.
      for (size_t j = 0; j < 64; ++j) sum += v2::qwen_tensor_value(data, t.type, i * 64 + j) * hidden[j];
      EXPECT_EQ(logits[i], sum) << i;
    }
    // A capacity one below 96, or a hidden count one below 64, is refused; the message gives the
    // head's shape and both arguments.
    EXPECT_EQ(tembrisol_v2_qwen_lm_head(m.model, hidden.data(), logits.data(), 95, 64), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "LM-head shape or buffer is invalid: the head is 96 x 64; logits_capacity 95, hidden_count 64");
    EXPECT_EQ(tembrisol_v2_qwen_lm_head(m.model, hidden.data(), logits.data(), 96, 63), -1);
    EXPECT_EQ(tembrisol_v2_qwen_lm_head(m.model, nullptr, logits.data(), 96, 64), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "invalid LM-head arguments: hidden is null");
  }
  TinyModelSpec flat = tiny_qwen35_dense();
  // A one-dimensional output tensor has no rows, so the head is refused as misshapen.
  flat.reshape["output.weight"] = {64 * 96};
  OwnedModel f(write_tiny_model(flat, "lm-head-flat.gguf"));
  float h[64] = {}, l[96];
  EXPECT_EQ(tembrisol_v2_qwen_lm_head(f.model, h, l, 96, 64), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "LM-head shape is invalid");
}

TEST_F(RuntimeInfoTest, ImatrixEntries) {
  OwnedModel m(write_tiny_model(tiny_qwen35_moe(), "imatrix.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  // Starts at 9 to show that the call writes 0 when nothing is tracked.
  uint64_t count = 9;
  ASSERT_EQ(tembrisol_v2_qwen_imatrix_count(rt.runtime, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tembrisol_v2_qwen_imatrix_count(rt.runtime, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid Qwen imatrix arguments: count is null");
  // With no entries, index 0 is already out of range, and the message reports the count of 0.
  EXPECT_EQ(tembrisol_v2_qwen_imatrix_entry(rt.runtime, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "Qwen imatrix entry slot out of range: entry 0 of 0");

  // Two tracked tensors: a 2-D one and an expert stack (columns x experts).
  const int64_t gate = v2::find_tensor_index(*m.model, "blk.0.ffn_gate_inp.weight");
  const int64_t experts = v2::find_tensor_index(*m.model, "blk.1.ffn_up_exps.weight");
  const size_t n = m.model->tensors.size();
  // Only these two tensor indices get calls and offsets, which raises the count from 0 to 2; the
  // gate's sums start at 0 and the expert stack's at 64.
  rt->imatrix.calls.assign(n, 0);
  rt->imatrix.offsets.assign(n, -1);
  rt->imatrix.calls[gate] = 5;
  rt->imatrix.calls[experts] = 2;
  rt->imatrix.offsets[gate] = 0;
  rt->imatrix.offsets[experts] = 64;
  // Host sums are all 0.5 and device values equal their index, so each value read back is the
  // device value plus 0.5; for example, entry 1 at position i gives 64 + i + 0.5.
  rt->imatrix.host_sums.assign(64 + 64 * 4, 0.5f);
  std::vector<float> device(64 + 64 * 4);
  for (size_t i = 0; i < device.size(); ++i) device[i] = static_cast<float>(i);
  ASSERT_EQ(tembrisol_gpu_alloc(device.size() * 4, &rt->imatrix.arena), 0);
  ASSERT_EQ(tembrisol_gpu_upload_sync(rt->imatrix.arena, device.data(), device.size() * 4), 0);
  ASSERT_EQ(tembrisol_v2_qwen_imatrix_count(rt.runtime, &count), 0);
  EXPECT_EQ(count, 2u);

  // An 8-byte name buffer holds seven characters and the NUL, so the long tensor name is cut.
  char name[8];
  uint64_t values = 0, calls = 0;
  ASSERT_EQ(tembrisol_v2_qwen_imatrix_entry(rt.runtime, 1, name, sizeof name, nullptr, 0, &values, &calls), 0);
  EXPECT_STREQ(name, "blk.1.f");  // cut to the capacity, NUL-terminated
  // The expert stack holds 64 columns for each of its 4 experts: 256 values.
  EXPECT_EQ(values, 64u * 4);
  EXPECT_EQ(calls, 2u);
  // A one-byte buffer receives only the terminator, while the value count is still reported.
  char one[1] = {'x'};
  ASSERT_EQ(tembrisol_v2_qwen_imatrix_entry(rt.runtime, 0, one, 1, nullptr, 0, &values, nullptr), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(values, 64u);

  std::vector<float> out(256);
  // 255 floats is one short of the 256 values, so the read is refused with both counts in the
  // message.
  EXPECT_EQ(tembrisol_v2_qwen_imatrix_entry(rt.runtime, 1, nullptr, 0, out.data(), 255, nullptr, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "Qwen imatrix entry buffer is too small: blk.1.ffn_up_exps.weight has 256 values, the buffer holds 255");
  ASSERT_EQ(tembrisol_v2_qwen_imatrix_entry(rt.runtime, 1, nullptr, 0, out.data(), 256, nullptr, nullptr), 0)
      << tembrisol_v2_last_error();
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<float>(64 + i) + 0.5f);
}

TEST_F(RuntimeInfoTest, AttentionWindowExport) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.sliding_window = 64;
  spec.window_pattern = {false, false, true, true};
  OwnedModel m(write_tiny_model(spec, "window-export.gguf"));
  int window = -1;
  // Layer 3 is marked windowed and reports 64; layer 1 is not marked and reports 0.
  ASSERT_EQ(tembrisol_v2_model_attention_window(m.model, 3, &window), 0);
  EXPECT_EQ(window, 64);
  ASSERT_EQ(tembrisol_v2_model_attention_window(m.model, 1, &window), 0);
  EXPECT_EQ(window, 0);
  // Index 4 is past the four layers and -1 is below zero; both are out of range.
  EXPECT_EQ(tembrisol_v2_model_attention_window(m.model, 4, &window), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "attention layer index is out of range");
  EXPECT_EQ(tembrisol_v2_model_attention_window(m.model, -1, &window), -1);
  EXPECT_EQ(tembrisol_v2_model_attention_window(nullptr, 0, &window), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid model attention-window handle: the model is null");
}

TEST(RuntimeExecutionMode, Predicates) {
  using v2::ExpertExecMode;
  // Builds a mode from its three fields; every other field keeps its default.
  auto mode = [](uint32_t moe, uint8_t phase, uint8_t hybrid_cpu) {
    ExpertExecMode m;
    m.moe_mode = moe;
    m.phase = phase;
    m.hybrid_prefill_cpu = hybrid_cpu;
    return m;
  };
  // In moe_mode 0 the phase decides batching: phases 1 and 3 allow it, phases 0 and 2 do not.
  // Modes 1 and 2 allow it in phase 0.
  EXPECT_FALSE(v2::exec_mode_allows_batch(mode(0, 0, 0)));
  EXPECT_TRUE(v2::exec_mode_allows_batch(mode(0, 1, 0)));
  EXPECT_TRUE(v2::exec_mode_allows_batch(mode(0, 3, 0)));
  EXPECT_FALSE(v2::exec_mode_allows_batch(mode(0, 2, 0)));
  EXPECT_TRUE(v2::exec_mode_allows_batch(mode(1, 0, 0)));
  EXPECT_TRUE(v2::exec_mode_allows_batch(mode(2, 0, 0)));
  EXPECT_TRUE(v2::exec_mode_uses_gpu_experts(mode(0, 0, 0)));
  // In mode 2, hybrid_prefill_cpu keeps the experts off the GPU only in phase 1; in phase 0 the
  // flag changes nothing.
  EXPECT_FALSE(v2::exec_mode_uses_gpu_experts(mode(2, 1, 1)));
  EXPECT_TRUE(v2::exec_mode_uses_gpu_experts(mode(2, 1, 0)));
  EXPECT_TRUE(v2::exec_mode_uses_gpu_experts(mode(2, 0, 1)));
  // Mode 1 uses no GPU experts in any of the phases tried.
  for (uint8_t phase : {0, 1, 3}) EXPECT_FALSE(v2::exec_mode_uses_gpu_experts(mode(1, phase, 0)));
}

TEST_F(RuntimeInfoTest, ExecModeRecordAndDirectQuantPrefill) {
  OwnedModel m(write_tiny_model(tiny_qwen35_moe(), "exec-mode.gguf"));
  RuntimeOptions o = zero_options();
  o.hybrid_prefill_cpu = 1;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  // Phase 3 is passed in and kept. Created under the CPU backend, the runtime reports mode 1,
  // decode_phase 1 and no latched residency.
  const v2::ExpertExecMode mode = v2::make_expert_exec_mode(*rt, 3);
  EXPECT_EQ(mode.moe_mode, 1u);
  EXPECT_EQ(mode.phase, 3);
  EXPECT_EQ(mode.decode_phase, 1);
  EXPECT_EQ(mode.hybrid_prefill_cpu, 1);
  EXPECT_EQ(mode.residency_latched, 0);
  {
    // Set to 0, the variable turns the path off; set to 1, it turns it on only when the CPU
    // reports AVX2 or AVX-512.
    ScopedEnv off("TEMBRISOL_PREFILL_DIRECT_QUANT", "0");
    EXPECT_FALSE(v2::direct_quant_prefill_enabled(*rt));
  }
  {
    ScopedEnv on("TEMBRISOL_PREFILL_DIRECT_QUANT", "1");
    EXPECT_EQ(v2::direct_quant_prefill_enabled(*rt),
              (v2::cpu_features() & (v2::kCpuAvx2 | v2::kCpuAvx512)) != 0);
  }
  // With the variable removed, the default for this model applies.
  ScopedEnv unset("TEMBRISOL_PREFILL_DIRECT_QUANT", std::nullopt);
  EXPECT_FALSE(v2::direct_quant_prefill_enabled(*rt));  // not Laguna
}

TEST_F(RuntimeInfoTest, TensorTypeQueries) {
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "types.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  const int64_t head = rt->weights.lm_head;
  const auto& record = m.model->tensors[static_cast<size_t>(head)];
  // The LM head of a type 8 model keeps type 8 and its stored size while no overrides exist.
  EXPECT_EQ(v2::effective_tensor_type(*rt, head), 8);
  EXPECT_EQ(v2::effective_tensor_bytes(*rt, head), record.size);
  rt->weights.type_overrides.assign(m.model->tensors.size(), 8);
  rt->weights.type_overrides[head] = 0;  // widened
  EXPECT_EQ(v2::effective_tensor_type(*rt, head), 0);
  // Widened to type 0, the 96 x 64 head takes four bytes a value, and no mapped alias is returned
  // for it.
  EXPECT_EQ(v2::effective_tensor_bytes(*rt, head), 64u * 96 * 4);
  EXPECT_EQ(v2::mapped_tensor_alias(*rt, head), nullptr);
  // Clearing the overrides restores the stored types for the checks below.
  rt->weights.type_overrides.clear();

  EXPECT_STREQ(v2::embedding_kernel_name(8, false), "qwen_q8_embedding");
  // The second argument selects the rows variant, shown here for type 12.
  EXPECT_STREQ(v2::embedding_kernel_name(12, true), "qwen_q4k_embedding_rows");
  // Type 2 has no embedding kernel, so the name lookup throws instead of returning a name.
  try {
    v2::embedding_kernel_name(2, false);
    ADD_FAILURE() << "Q4_0 has no embedding kernel";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "native Qwen embedding table type is unsupported: 2 (Q4_0)");
  }
  // Routed expert kernels exist for types 8 and 17 but not for 11 or 3. Grouped-accumulate kernel
  // names exist for 10 and 13, and type 11 throws.
  EXPECT_TRUE(v2::type_has_routed_expert_kernel(8));
  EXPECT_TRUE(v2::type_has_routed_expert_kernel(17));
  EXPECT_FALSE(v2::type_has_routed_expert_kernel(11));
  EXPECT_FALSE(v2::type_has_routed_expert_kernel(3));
  EXPECT_EQ(v2::grouped_accumulate_rows_kernel(10), "q2k_grouped_accumulate_rows");
  EXPECT_EQ(v2::grouped_accumulate_rows_kernel(13), "q5k_grouped_accumulate_rows");
  try {
    v2::grouped_accumulate_rows_kernel(11);
    ADD_FAILURE() << "Q3_K has no routed kernel";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("weight type 11 (Q3_K);"), std::string::npos);
  }
  EXPECT_TRUE(v2::routed_experts_have_gpu_kernels(*rt));  // Q8_0 experts
  // With -1 as its second argument, the scale is 1.
  EXPECT_EQ(v2::expert_scale(*rt, -1, 3), 1.0f);
  // Layers 0 and 3 give 10 and 7, the same plan positions at which the role test bound
  // post_attention_norm.
  EXPECT_EQ(v2::layer_ffn_base(*rt, rt->layers[0]), 10u);
  EXPECT_EQ(v2::layer_ffn_base(*rt, rt->layers[3]), 7u);
}

TEST_F(RuntimeInfoTest, MappedAliasNeedsAlignmentAndTheCpuBackend) {
  // F32 vectors land at 32-byte aligned file offsets of a page-aligned map.
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "alias.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  const int64_t norm = rt->weights.final_norm;
  const void* alias = v2::mapped_tensor_alias(*rt, norm);
  // Under the CPU backend, an aligned tensor is returned as a pointer into the mapped file.
  EXPECT_EQ(alias, v2::tensor_data(*m.model, m.model->tensors[static_cast<size_t>(norm)]));
  {
    BackendScope gpu(0);
    // Under the GPU backend, no alias is returned even for the same aligned tensor.
    EXPECT_EQ(v2::mapped_tensor_alias(*rt, norm), nullptr);
  }
  // A record whose data sits 8 bytes past an aligned address is copied.
  m.model->tensors[static_cast<size_t>(norm)].offset += 8;
  EXPECT_EQ(v2::mapped_tensor_alias(*rt, norm), nullptr);
  // Restored so the record matches the file again before teardown.
  m.model->tensors[static_cast<size_t>(norm)].offset -= 8;
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// Maps a status to "" on success and to the last error otherwise, so each expectation compares one
// string.
std::string status_text(int status) { return status == 0 ? "" : tembrisol_v2_last_error(); }

TEST(ModelQueries, ValidateAcceptsQwenArchitecturesWithTheirCounts) {
  struct Case {
    const char* architecture;
    uint32_t embedding, blocks, heads;
    const char* text;
  } cases[] = {
      {"qwen35", 64, 4, 2, ""},
      {"qwen3vl", 64, 4, 2, ""},
      {"qwen4exp", 64, 4, 2, ""},
      {"qwe", 64, 4, 2, "model architecture is not Qwen"},
      {"gemma4", 64, 4, 2, "model architecture is not Qwen"},
      {"qwen35", 0, 4, 2, "Qwen config is incomplete"},
      {"qwen35", 64, 0, 2, "Qwen config is incomplete"},
      {"qwen35", 64, 4, 0, "Qwen config is incomplete"},
  };
  for (const Case& c : cases) {
    v2::TembrisolV2Model model;
    // Only the architecture and three counts are set. The name check rejects "qwe" and "gemma4",
    // and a zero in any count makes the config incomplete.
    model.config.architecture = c.architecture;
    model.config.embedding_length = c.embedding;
    model.config.block_count = c.blocks;
    model.config.head_count = c.heads;
    EXPECT_EQ(status_text(tembrisol_v2_qwen_validate(&model)), c.text) << c.architecture;
  }
  EXPECT_EQ(status_text(tembrisol_v2_qwen_validate(nullptr)), "invalid model handle");
}

TEST(ModelQueries, TokenTextNeedsRoomForItsNul) {
  BackendScope cpu(1);
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.token_texts = {"a", "hello"};
  OwnedModel m(write_tiny_model(spec, "token_text.gguf"));
  char buffer[8];
  // Filled with 'x' so that a missing terminator would make STREQ fail.
  std::memset(buffer, 'x', sizeof buffer);
  // "hello" and its NUL take 6 bytes: capacity 6 succeeds and capacity 5 is refused.
  EXPECT_EQ(status_text(tembrisol_v2_qwen_token_text(m.model, 1, buffer, 6)), "");
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_token_text(m.model, 1, buffer, 5)),
            "token text buffer is too small: token 1 and its NUL need 6 bytes, the buffer holds 5");
  // The vocabulary has 96 tokens, so token 96 is one past the end.
  EXPECT_EQ(status_text(tembrisol_v2_qwen_token_text(m.model, 96, buffer, 8)),
            "token is outside the GGUF vocabulary: token 96 is not below the vocabulary size 96");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_token_text(nullptr, 1, buffer, 8)),
            "invalid token text arguments: the model is null");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_token_text(m.model, 1, nullptr, 8)),
            "invalid token text arguments: the buffer is null");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_token_text(m.model, 1, buffer, 0)),
            "invalid token text arguments: capacity is 0");
}

// A table whose first dimension is the embedding length has rows of that
// length; one stored the other way is read with its second dimension as the
// row width.
TEST(ModelQueries, EmbeddingRowsByTheTablesOrientation) {
  BackendScope cpu(1);
  struct Case {
    std::vector<uint64_t> dims;  // empty: as written, {64, 96}
    uint64_t width, rows;
  } cases[] = {{{}, 64, 96}, {{192, 32}, 32, 192}};
  // In the second case the first dimension, 192, is not the embedding length 64, so rows are 32
  // wide and there are 192 of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    TinyModelSpec spec = tiny_qwen35_dense();
    if (!c.dims.empty()) spec.reshape["token_embd.weight"] = c.dims;
    OwnedModel m(write_tiny_model(spec, "embedding_rows.gguf"));
    const auto& t = m.model->tensors[static_cast<size_t>(v2::find_tensor_index(*m.model, "token_embd.weight"))];
    const uint8_t* data = v2::tensor_data(*m.model, t);
    // One float past the row is preset to -7 to show that the call writes exactly width floats.
    std::vector<float> out(c.width + 1, -7.0f);
    // Reading the last row checks the stride: its values start at last * width.
    const uint32_t last = static_cast<uint32_t>(c.rows - 1);
    ASSERT_EQ(status_text(tembrisol_v2_qwen_embedding(m.model, last, out.data(), c.width)), "");
    for (uint64_t i = 0; i < c.width; ++i) EXPECT_EQ(out[i], v2::qwen_tensor_value(data, t.type, last * c.width + i));
    EXPECT_EQ(out[c.width], -7.0f);
    // One past the last row is refused, and so is a buffer one float short of a row.
    EXPECT_EQ(status_text(tembrisol_v2_qwen_embedding(m.model, last + 1, out.data(), c.width)),
              "embedding token or buffer is invalid: token " + std::to_string(c.rows) +
                  " is not below the table's " + std::to_string(c.rows) + " rows");
    EXPECT_EQ(status_text(tembrisol_v2_qwen_embedding(m.model, 0, out.data(), c.width - 1)),
              "embedding token or buffer is invalid: a row needs " + std::to_string(c.width) +
                  " floats, the buffer holds " + std::to_string(c.width - 1));
  }
  TinyModelSpec flat = tiny_qwen35_dense();
  flat.reshape["token_embd.weight"] = {64 * 96};
  OwnedModel f(write_tiny_model(flat, "embedding_flat.gguf"));
  float row[64];
  // A flat table has no row shape, so it is refused.
  EXPECT_EQ(status_text(tembrisol_v2_qwen_embedding(f.model, 0, row, 64)), "embedding shape is invalid");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_embedding(nullptr, 0, row, 64)),
            "invalid embedding arguments: the model is null");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_embedding(f.model, 0, nullptr, 64)), "invalid embedding arguments: out is null");
}

TEST(ModelQueries, SynchronizeNeedsAPreparedRuntime) {
  BackendScope cpu(1);
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "synchronize.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  // Before prepare, both the live runtime and a null one are refused with the same message.
  EXPECT_EQ(status_text(tembrisol_v2_qwen_runtime_synchronize(rt.runtime)), "native Qwen runtime is not prepared");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_runtime_synchronize(nullptr)), "native Qwen runtime is not prepared");
  // Once prepared, the same runtime synchronizes without error.
  ASSERT_EQ(status_text(tembrisol_v2_qwen_runtime_prepare(rt.runtime)), "");
  EXPECT_EQ(status_text(tembrisol_v2_qwen_runtime_synchronize(rt.runtime)), "");
}

// The prefill expert stream is sized for routed MMQ when at least half the
// routed layers have a routed MMQ kernel for all three expert tensors, on a
// device with tensor cores.
TEST(RoutedMmqUsable, HalfTheRoutedLayersAndTensorCores) {
  // The model has just two tensor records: index 0 is Q4_K and index 1 is Q4_0, and the plans
  // below point at these indices.
  v2::TembrisolV2Model model;
  model.config.embedding_length = 256;
  model.config.expert_feed_forward_length = 512;
  v2::TensorRecord with_kernel, without;
  with_kernel.type = v2::GgmlType::Q4_K;
  without.type = v2::GgmlType::Q4_0;  // routed kernels, but no routed MMQ
  model.tensors = {with_kernel, without};
  NativeRuntime rt;
  rt.model = &model;
  rt.device.tensor_cores = 1;
  const auto plan_layers = [&](int usable, int routed) {
    rt.layers.assign(2, v2::LayerPlan{});
    // Two dense layers are always added first and must not count toward the half.
    for (v2::LayerPlan& dense : rt.layers) dense.dense_ffn = 1;  // not counted
    for (int i = 0; i < routed; ++i) {
      v2::LayerPlan plan;
      plan.dense_ffn = 0;
      // Layers below usable point the down projection at the Q4_K record; the rest point it at
      // Q4_0.
      plan.expert_tensors = {0, 0, i < usable ? 0 : 1};  // the down projection decides
      rt.layers.push_back(plan);
    }
  };
  // 24 of 48 routed layers is exactly half and passes; 23 falls below and fails.
  plan_layers(24, 48);
  EXPECT_TRUE(v2::routed_mmq_usable(rt));
  plan_layers(23, 48);
  EXPECT_FALSE(v2::routed_mmq_usable(rt));
  plan_layers(48, 48);
  rt.device.tensor_cores = 0;  // below compute capability 8.0
  EXPECT_FALSE(v2::routed_mmq_usable(rt));
  rt.device.tensor_cores = 1;
  EXPECT_TRUE(v2::routed_mmq_usable(rt));
  model.config.embedding_length = 200;  // no routed MMQ for this row width
  EXPECT_FALSE(v2::routed_mmq_usable(rt));
  model.config.embedding_length = 256;
  // With only the dense layers left, zero usable out of zero routed layers does not count as half.
  plan_layers(0, 0);  // a dense model
  EXPECT_FALSE(v2::routed_mmq_usable(rt));
}

}  // namespace
}  // namespace tembrisol::test
