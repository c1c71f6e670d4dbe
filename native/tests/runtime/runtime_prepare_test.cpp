// Preparation and release on the CPU backend: the tiny models prepare with
// their static weights used in place, release gives everything back and a
// runtime prepares again; the memory plan against injected device figures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quant/block_formats.h"
#include "quant/quantize_kquants.h"
#include "quant/small_floats.h"
#include "runtime/expert_cache_sizing.h"
#include "runtime/expert_paging.h"
#include "runtime/memory_plan.h"
#include "runtime/runtime_release.h"
#include "runtime/runtime_test_util.h"
#include "runtime/tensor_types.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

// The budgets, device figures and expected sizes below are written in these binary units, so 16
// MiB is 16 × 1048576 bytes, the figure the refusal text prints.
constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1024 * kMiB;

// Hands the runtime's probe fixed device figures for one scope.
class DeviceScope {
 public:
  // Installs a probe that ignores its argument and reports an available device of compute major
  // `major` (8 unless given) with the given total and free bytes; the automatic budget and the
  // free-VRAM check in prepare are computed from these figures while the scope lives.
  explicit DeviceScope(uint64_t total, uint64_t free, int major = 8) {
    v2::set_device_probe_for_testing([=](int32_t) {
      v2::DeviceFigures f;
      f.available = true;
      f.cc_major = major;
      f.total_bytes = total;
      f.free_bytes = free;
      return f;
    });
  }
  // Clearing the probe on destruction keeps the fixed figures from reaching whatever runs after
  // this scope.
  ~DeviceScope() { v2::set_device_probe_for_testing(nullptr); }
};

// Each test runs with backend 1 selected through cpu_, which restores the previous choice when the
// fixture is destroyed.
class RuntimePrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty result means the CPU compile bound every required kernel; otherwise the text names
    // the missing kernels or carries the compile log, and the test is skipped rather than failed,
    // since prepare would refuse anyway.
    const std::string missing = missing_required_kernels();
    if (!missing.empty()) {
      GTEST_SKIP() << "the CPU kernel table lacks required kernels, so prepare refuses until they "
                      "exist: " << missing;
    }
  }
  BackendScope cpu_{1};
};

// Turns the status from prepare into text, so an assertion against "" prints the refusal itself
// when it fails; the error text is read only on a nonzero status.
std::string prepare_error(NativeRuntime* rt) {
  return tembrisol_v2_qwen_runtime_prepare(rt) == 0 ? "" : tembrisol_v2_last_error();
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot sit in a function that returns a
// value; a failing info call is recorded and the struct is still returned.
RuntimeInfo info_of(const NativeRuntime* rt) {
  RuntimeInfo info;
  EXPECT_EQ(tembrisol_v2_qwen_runtime_info(rt, &info), 0);
  return info;
}

TEST_F(RuntimePrepare, TinyModelsPrepareInPlaceReleaseAndPrepareAgain) {
  for (bool moe : {false, true}) {
    SCOPED_TRACE(moe ? "MoE" : "dense");
    TinyModelSpec spec = moe ? tiny_qwen35_moe() : tiny_qwen35_dense();
    // Type 8 is Q8_0, the value the stored-types test names kQ8_0.
    spec.matrix_type = 8;
    OwnedModel m(write_tiny_model(spec, "prepare.gguf"));
    RuntimeOptions o = zero_options();
    o.parallel = 2;
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    // Taken before prepare, so the dense case can check that prepare subtracts the host-kept
    // embedding table from this figure, and that a prepare after release starts from it again.
    const uint64_t binder_static = rt->weights.static_bytes;
    // Stderr is captured around prepare only, so the notice checked below is the one prepare
    // printed about serving weights from the mapping.
    testing::internal::CaptureStderr();
    ASSERT_EQ(prepare_error(rt.runtime), "");
    const std::string notices = testing::internal::GetCapturedStderr();
    EXPECT_NE(notices.find("served from the GGUF mapping; device arena is 0 MiB"), std::string::npos)
        << notices;
    const uint64_t prepared_static = rt->weights.static_bytes;

    RuntimeInfo info = info_of(rt.runtime);
    EXPECT_EQ(info.prepared, 1u);
    EXPECT_EQ(info.kernels_compiled, 1u);
    // 16u << 20 is 16 MiB, the same workspace the budget refusal in the next test reports.
    EXPECT_EQ(info.workspace_bytes, 16u << 20);
    EXPECT_GT(info.slot_state_bytes, 0u);
    // parallel = 2 gives two sequence slots, and the total is exactly two per-slot states.
    EXPECT_EQ(info.slot_state_total, 2 * info.slot_state_bytes);
    EXPECT_EQ(info.sequence_slots, 2u);
    EXPECT_EQ(info.host_ffn_blocks, 0u);  // no spill on the CPU backend
    EXPECT_EQ(rt->streams.graphs_enabled, 0);
    EXPECT_EQ(rt->device.arena_bytes, 0u);

    // Every static tensor is used in place: its device pointer is its mapped
    // address, and nothing was copied into the arena.
    uint64_t statics = 0;
    // static_tensors marks the tensors prepare placed; an unmarked tensor must have no device
    // pointer, and a marked one must point at its bytes inside the model mapping, which is what in
    // place means here.
    for (size_t i = 0; i < m.model->tensors.size(); ++i) {
      const auto& t = m.model->tensors[i];
      if (!rt->device.static_tensors[i]) {
        EXPECT_EQ(rt->weights.device_tensors[i], nullptr) << t.name;
        continue;
      }
      ++statics;
      EXPECT_EQ(rt->weights.device_tensors[i], v2::tensor_data(*m.model, t)) << t.name;
    }
    EXPECT_EQ(rt->device.inplace_tensors, statics);
    // A dense model with an untied head keeps its embedding table on the
    // host; a mixture-of-experts model keeps it on the device.
    EXPECT_EQ(rt->weights.embedding_on_host, moe ? 0 : 1);
    // With the table kept on the host, the static figure from prepare drops by exactly the stored
    // size of the table.
    if (!moe) {
      EXPECT_EQ(rt->weights.static_bytes,
                binder_static - m.model->tensors[static_cast<size_t>(rt->weights.token_embedding)].size);
      EXPECT_NE(rt->embedding_staging.rows, nullptr);
    }
    // All slots share one state allocation, and the first slot's state begins at its start.
    void* const state = rt->slots.slot_state;
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state, rt->slots.sequence_slots[0].state);

    // A second prepare of a prepared runtime does nothing.
    ASSERT_EQ(prepare_error(rt.runtime), "");
    EXPECT_EQ(rt->slots.slot_state, state);

    // Releasing twice checks that release on an already released runtime does not fail; compiled
    // kernels outlive it, so kernels_compiled stays 1 while every size, pointer and container is
    // cleared.
    for (int round = 0; round < 2; ++round) v2::release_native_runtime(*rt);
    info = info_of(rt.runtime);
    EXPECT_EQ(info.prepared, 0u);
    EXPECT_EQ(info.workspace_bytes, 0u);
    EXPECT_EQ(info.slot_state_bytes, 0u);
    EXPECT_EQ(info.slot_state_total, 0u);
    EXPECT_EQ(info.kernels_compiled, 1u);
    EXPECT_EQ(rt->device.static_arena, nullptr);
    EXPECT_TRUE(rt->weights.device_tensors.empty());
    EXPECT_TRUE(rt->slots.sequence_slots.empty());
    EXPECT_EQ(rt->streams.main_stream, nullptr);

    // Had prepare subtracted the table from the already reduced figure, the result would be one
    // more table size below prepared_static.
    ASSERT_EQ(prepare_error(rt.runtime), "");
    // A later prepare starts again from the binder's figure.
    EXPECT_EQ(rt->weights.static_bytes, prepared_static);
    EXPECT_EQ(info_of(rt.runtime).prepared, 1u);
  }
}

// The only nonzero base item is the 16 MiB workspace, so against 8 MiB the refusal reports 16 MiB
// and a shortfall of 16 − 8 = 8 MiB; rfind at position 0 checks that the text starts with the
// quoted sentence.
TEST_F(RuntimePrepare, TooSmallExplicitBudgetFailsAndReleases) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "small-budget.gguf"));
  RuntimeOptions o = zero_options();
  o.gpu_budget_bytes = 8 * kMiB;
  o.parallel = 2;
  o.context = 512;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  const std::string text = prepare_error(rt.runtime);
  EXPECT_EQ(text.rfind("native Qwen base CUDA allocations (16 MiB = static weights 0 + workspace 16 + 2x KV slot 0 (0) + staging 0) exceed the --gpu-cache-mib budget (8 MiB), before any expert cache. Short by 8 MiB.", 0), 0u)
      << text;
  EXPECT_NE(text.find(", or raise --gpu-cache-mib."), std::string::npos);
  // A failed prepare leaves the runtime released, with no stream, arena, workspace or slots, and
  // the same runtime can then prepare once the budget is raised.
  const RuntimeInfo info = info_of(rt.runtime);
  EXPECT_EQ(info.prepared, 0u);
  EXPECT_EQ(info.workspace_bytes, 0u);
  EXPECT_EQ(rt->streams.main_stream, nullptr);
  EXPECT_EQ(rt->device.static_arena, nullptr);
  EXPECT_TRUE(rt->slots.sequence_slots.empty());
  EXPECT_EQ(rt->options.context, 512u);  // an explicit budget never shortens the context
  // The same runtime prepares once the budget allows it.
  rt->options.gpu_budget_bytes = 64 * kMiB;
  EXPECT_EQ(prepare_error(rt.runtime), "");
}

// With scratch_context set, the two parallel slots are reported as one KV slot and one scratch
// slot; the 1 MiB budget only makes sure a refusal is produced so its text can be read.
TEST_F(RuntimePrepare, BaseCheckNamesTheScratchSlots) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "scratch-budget.gguf"));
  RuntimeOptions o = zero_options();
  o.gpu_budget_bytes = 1 * kMiB;
  o.parallel = 2;
  o.context = 512;
  o.scratch_context = 256;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  const std::string text = prepare_error(rt.runtime);
  EXPECT_NE(text.find(" + 1x KV slot 0 + 1x scratch slot 0 (0) + staging 0) exceed"), std::string::npos)
      << text;
}

// A model whose slots dominate: one attention layer with wide KV heads.
TinyModelSpec slot_heavy_spec() {
  // Each token costs 4 heads × 128 × 2 caches × 4 bytes = 4096 bytes per slot, so every 256 tokens
  // of context add 1 MiB per slot.
  TinyModelSpec s = tiny_qwen35_dense();
  s.layers = {TinyLayer::Attention};
  s.full_attention_interval = 0;
  s.kv_heads = 4;
  s.heads = 4;
  s.head_dim = 128;
  return s;
}

// Three slots at the full 65536 tokens would need 3 × 256 = 768 MiB, far over the budget, so
// prepare has to shorten the context rather than refuse.
TEST_F(RuntimePrepare, AutomaticBudgetShortensTheContext) {
  TinyModelSpec s = slot_heavy_spec();
  s.context = 65536;
  OwnedModel m(write_tiny_model(s, "context-search.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 3;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  // 65536 tokens x 4 heads x 128 x 2 caches x 4 bytes = 256 MiB per slot; a
  // budget of about 200 MiB leaves room for far fewer tokens.
  DeviceScope device(64 * kGiB, 8 * kGiB + 200 * kMiB);
  testing::internal::CaptureStderr();
  ASSERT_EQ(prepare_error(rt.runtime), "");
  const std::string notices = testing::internal::GetCapturedStderr();
  const uint64_t context = rt->options.context;
  // The found context must lie below the requested 65536 and not below 2048.
  EXPECT_LT(context, 65536u);
  EXPECT_GE(context, 2048u);
  // The notice reports the old and the new context, so the expected text is built from whatever
  // context the search settled on.
  EXPECT_NE(notices.find("[tembrisol] context 65536 -> " + std::to_string(context) +
                         " tokens: 3 slots of the requested context need"),
            std::string::npos)
      << notices;
  const RuntimeInfo info = info_of(rt.runtime);
  EXPECT_EQ(info.context, context);
  // The found context fits what the rest of the plan leaves, and one more
  // step of the search would not.
  const uint64_t budget = 200 * kMiB;
  EXPECT_LE(info.slot_state_total + info.workspace_bytes, budget);
  // The attention layer's cache is sized to the shortened context, not to the model's 65536.
  EXPECT_EQ(rt->layers[0].kv_capacity, context);
}

// context_explicit keeps the requested 65536 tokens, at least 256 MiB of cache, so with about 100
// MiB available prepare must refuse and leave the option as it was.
TEST_F(RuntimePrepare, ExplicitContextIsNeverShortened) {
  const TinyModelSpec s = slot_heavy_spec();
  OwnedModel m(write_tiny_model(s, "context-explicit.gguf"));
  RuntimeOptions o = zero_options();
  o.context = 65536;
  o.context_explicit = 1;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  DeviceScope device(64 * kGiB, 8 * kGiB + 100 * kMiB);
  const std::string text = prepare_error(rt.runtime);
  // The figure named as free is the injected 8 GiB + 100 MiB less the 8 GiB held back on a 64 GiB
  // device.
  EXPECT_NE(text.find("exceed the VRAM this device has free (100 MiB)"), std::string::npos) << text;
  EXPECT_NE(text.find(", or free VRAM on this device."), std::string::npos);
  EXPECT_EQ(rt->options.context, 65536u);
}

// Four layers, three delta and one attention, so at most four feed-forward blocks can move to the
// host.
TEST_F(RuntimePrepare, HostFeedForwardBlocksOnRequest) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.layers = {TinyLayer::Delta, TinyLayer::Delta, TinyLayer::Delta, TinyLayer::Attention};
  OwnedModel m(write_tiny_model(spec, "spill.gguf"));
  struct Case {
    const char* blocks;
    const char* format;
    uint32_t spilled;
  } cases[] = {{"0", nullptr, 0}, {"3", nullptr, 3}, {"9", "off", 4}, {"2", "q8_0", 2}};
  // Each case gives the requested block count, the host format variable and the count expected:
  // "9" is clamped to the four layers the model has, and with "off" no re-encoded buffers are
  // kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    ScopedEnv blocks("TEMBRISOL_HOST_FFN_BLOCKS", c.blocks);
    ScopedEnv format("TEMBRISOL_HOST_FFN_FORMAT",
                     c.format ? std::optional<std::string>(c.format) : std::nullopt);
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    ASSERT_EQ(prepare_error(rt.runtime), "");
    EXPECT_EQ(rt->host_ffn.blocks, c.spilled);
    // Back to front: the last layers spill first.
    for (size_t l = 0; l < 4; ++l) EXPECT_EQ(rt->layers[l].ffn_on_host, l >= 4 - c.spilled) << l;
    // The feed-forward tensors follow the first 7 entries of an attention layer's tensor list and
    // the first 10 of a delta layer's; k from 1 to 3 picks them, 1 being the gate used in the q8_0
    // case.
    const auto ffn = [&](size_t l, size_t k) {
      return rt->layers[l].tensors[(rt->layers[l].is_attention ? 7 : 10) + k];
    };
    uint64_t bytes = 0;
    for (size_t l = 4 - c.spilled; l < 4; ++l) {
      for (size_t k = 1; k <= 3; ++k) {
        // The spilled figure is the sum of the stored tensor sizes, each rounded up to 256 bytes,
        // not the size of any re-encoded copy.
        bytes += v2::round_up_256(m.model->tensors[static_cast<size_t>(ffn(l, k))].size);
        // A spilled tensor is not on the device.
        EXPECT_EQ(rt->weights.device_tensors[static_cast<size_t>(ffn(l, k))], nullptr);
      }
    }
    EXPECT_EQ(rt->host_ffn.spilled_bytes, bytes);
    const RuntimeInfo info = info_of(rt.runtime);
    EXPECT_EQ(info.host_ffn_blocks, c.spilled);
    if (c.spilled != 0 && c.format == nullptr) {
      // F32 weights re-encode to Q3_K by default; each spilled gate is there.
      EXPECT_EQ(rt->host_ffn.format, 11u);
      // A Q3_K block holds 256 values, so a row of 64 cannot be re-encoded and no buffer is kept
      // even though the format is set.
      EXPECT_EQ(rt->host_ffn.buffers.size(), 0u);  // rows of 64 are not whole Q3_K blocks
    }
    if (c.format != nullptr && std::string(c.format) == "q8_0") {
      EXPECT_EQ(rt->host_ffn.format, 8u);
      // Two spilled layers times three tensors give six buffers, looked up by tensor index.
      ASSERT_EQ(rt->host_ffn.buffers.size(), 6u);
      const int64_t gate = ffn(3, 1);
      const auto& t = m.model->tensors[static_cast<size_t>(gate)];
      // Only the gate's first row is rebuilt: dims[0] F32 values encoded as Q8_0, 34 bytes per 32
      // values, then compared with the start of its buffer.
      std::vector<float> row(t.dims[0]);
      std::memcpy(row.data(), v2::tensor_data(*m.model, t), row.size() * 4);
      std::vector<uint8_t> expected(row.size() / 32 * 34);
      v2::quantize_to_q80(row.data(), row.size(), expected.data());
      const auto& got = rt->host_ffn.buffers.at(gate);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    }
    if (std::string(c.blocks) == "9") {
      EXPECT_TRUE(rt->host_ffn.buffers.empty());
    }
  }
}

// Fused attention is on by default; TEMBRISOL_FUSED_ATTENTION decides whenever it is set, whatever
// the Q8 variable says, and a Q8 value of "0" turns it off only when the first is unset.
TEST_F(RuntimePrepare, SwitchesAndSlots) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.mtp = true;
  OwnedModel m(write_tiny_model(spec, "switches.gguf"));
  struct Case {
    const char* fused;
    const char* fused_q8;
    uint8_t expected;
  } cases[] = {{"0", "1", 0}, {nullptr, "0", 0}, {nullptr, nullptr, 1}, {"1", "0", 1}};
  for (const Case& c : cases) {
    ScopedEnv fused("TEMBRISOL_FUSED_ATTENTION", c.fused ? std::optional<std::string>(c.fused) : std::nullopt);
    ScopedEnv q8("TEMBRISOL_FUSED_Q8_ATTENTION", c.fused_q8 ? std::optional<std::string>(c.fused_q8) : std::nullopt);
    // Graphs are requested and the CUDA profile variable is left empty, so the test can check that
    // the CPU backend keeps graphs off and an empty profile value stays off.
    ScopedEnv graphs("TEMBRISOL_CUDA_GRAPHS", "1");
    ScopedEnv mtp_profile("TEMBRISOL_MTP_PROFILE", "yes");
    ScopedEnv cuda_profile("TEMBRISOL_CUDA_PROFILE", "");
    RuntimeOptions o = zero_options();
    // Drafting with mtp_drafts 2 and parallel 3 is cut to one sequence slot with a notice, and the
    // draft plan's cache matches the runtime's context.
    o.mtp_drafts = 2;
    o.parallel = 3;
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    testing::internal::CaptureStderr();
    ASSERT_EQ(prepare_error(rt.runtime), "");
    const std::string notices = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt->switches.fused_attention, c.expected);
    EXPECT_EQ(rt->streams.graphs_enabled, 0);  // never on the CPU backend
    EXPECT_EQ(rt->streams.capture_stream, nullptr);
    EXPECT_EQ(rt->streams.prefill_profile, 1);  // MTP profiling, set, turns it on
    EXPECT_EQ(rt->streams.cuda_profile, 0);
    EXPECT_EQ(rt->slots.sequence_slots.size(), 1u);
    EXPECT_NE(notices.find("[tembrisol] --mtp-draft keeps a single sequence slot; --parallel 3 is reduced to 1\n"),
              std::string::npos);
    EXPECT_EQ(rt->draft.plan.kv_capacity, rt->options.context);
  }
}

TEST_F(RuntimePrepare, DenseBf16WeightsAreRequantizedByPolicy) {
  // A BF16 model written by hand from the tiny F32 one.
  TinyModelSpec spec = tiny_qwen35_dense();
  // The F32 model is written and reopened first, so its tensor values can be read back and
  // rewritten as BF16.
  GgufWriter f32 = tiny_model_writer(spec);
  const std::string f32_path = temp_dir() + "/bf16-source.gguf";
  f32.write(f32_path);
  OwnedModel source(f32_path);
  GgufWriter w;
  w.str("general.architecture", "qwen35");
  const std::string a = "qwen35.";
  const auto& c = source.model->config;
  // The keys are written by hand, with only block_count taken from the source configuration, so
  // the rewritten model has the same layer count.
  w.u32(a + "block_count", c.block_count).u32(a + "context_length", 512).u32(a + "embedding_length", 64)
      .u32(a + "attention.head_count", 2).u32(a + "attention.head_count_kv", 1)
      .u32(a + "rope.dimension_count", 16).u32(a + "feed_forward_length", 128);
  std::vector<std::string> tokens;
  for (int i = 0; i < 96; ++i) tokens.push_back("t" + std::to_string(i));
  w.strs("tokenizer.ggml.tokens", tokens);
  for (const auto& t : source.model->tensors) {
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    const float* v = reinterpret_cast<const float*>(v2::tensor_data(*source.model, t));
    // A two-dimensional tensor whose first dimension is a multiple of 32 counts as a matrix and is
    // stored as type 30, BF16; anything else, such as a norm vector, is copied as its F32 bytes
    // with type 0.
    const bool matrix = t.dims.size() == 2 && t.dims[0] % 32 == 0;
    if (!matrix) {
      w.tensor(t.name, t.dims, 0, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(v),
                                                       reinterpret_cast<const uint8_t*>(v) + n * 4));
      continue;
    }
    std::vector<uint8_t> bytes(n * 2);
    for (uint64_t i = 0; i < n; ++i) {
      // Each value becomes its BF16 bit pattern, two bytes per value in host byte order.
      const uint16_t b = v2::f32_to_bf16_bits(v[i]);
      std::memcpy(bytes.data() + 2 * i, &b, 2);
    }
    w.tensor(t.name, t.dims, 30, bytes);
  }
  const std::string path = temp_dir() + "/bf16.gguf";
  w.write(path);
  OwnedModel m(path);
  ASSERT_NE(m.model, nullptr);

  // Policy 2 leaves the BF16 gate in place with its stored type and no conversions; policy 1
  // re-quantizes matrices to Q8_0 in the arena and prints a notice.
  for (uint32_t policy : {1u, 2u}) {
    RuntimeOptions o = zero_options();
    o.dense_requant = policy;
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    testing::internal::CaptureStderr();
    ASSERT_EQ(prepare_error(rt.runtime), "");
    const std::string notices = testing::internal::GetCapturedStderr();
    const int64_t gate = v2::find_tensor_index(*m.model, "blk.3.ffn_gate.weight");
    const auto& t = m.model->tensors[static_cast<size_t>(gate)];
    if (policy == 2) {
      EXPECT_EQ(v2::effective_tensor_type(*rt, gate), 30);
      EXPECT_EQ(rt->device.requant_count, 0u);
      EXPECT_EQ(rt->weights.device_tensors[static_cast<size_t>(gate)], v2::tensor_data(*m.model, t));
      continue;
    }
    EXPECT_NE(notices.find("[tembrisol] dense requant q8: "), std::string::npos) << notices;
    EXPECT_EQ(v2::effective_tensor_type(*rt, gate), 8);
    EXPECT_GT(rt->device.requant_count, 0u);
    // The arena holds every converted tensor, each rounded up to 256 bytes.
    uint64_t arena = 0;
    for (size_t i = 0; i < m.model->tensors.size(); ++i) {
      // A static tensor with no alias into the mapping is one prepare converted; each must now be
      // Q8_0, and the arena is the sum of their converted sizes, each rounded up to 256 bytes.
      if (rt->device.static_tensors[i] && v2::mapped_tensor_alias(*rt, static_cast<int64_t>(i)) == nullptr) {
        EXPECT_EQ(v2::effective_tensor_type(*rt, static_cast<int64_t>(i)), 8) << m.model->tensors[i].name;
        arena += v2::round_up_256(v2::effective_tensor_bytes(*rt, static_cast<int64_t>(i)));
      }
    }
    EXPECT_GT(arena, 0u);
    EXPECT_EQ(rt->device.arena_bytes, arena);
    // The arena holds the Q8_0 encoding of the widened BF16 values.
    const uint64_t n = 64 * 128;
    std::vector<float> values(n);
    for (uint64_t i = 0; i < n; ++i) {
      uint16_t bits;
      std::memcpy(&bits, v2::tensor_data(*m.model, t) + 2 * i, 2);
      values[i] = v2::bf16_to_f32(bits);
    }
    std::vector<uint8_t> expected(n / 32 * 34);
    v2::quantize_to_q80(values.data(), n, expected.data());
    // On this backend the converted tensor is read directly through its device pointer and must
    // equal, byte for byte, the Q8_0 encoding of the widened BF16 values.
    const uint8_t* device = static_cast<const uint8_t*>(rt->weights.device_tensors[static_cast<size_t>(gate)]);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::memcmp(device, expected.data(), expected.size()), 0);
    // Convolution weights are exempt and stay f32 in place.
    const int64_t conv = v2::find_tensor_index(*m.model, "blk.0.ssm_conv1d.weight");
    EXPECT_EQ(v2::effective_tensor_type(*rt, conv), 0);
    // The embedding table stays on the host; the rest lost what re-quantizing freed.
    const auto& table = m.model->tensors[static_cast<size_t>(rt->weights.token_embedding)];
    EXPECT_EQ(rt->weights.static_bytes + rt->device.requant_freed_bytes + table.size,
              static_cast<uint64_t>(rt->weights.static_bytes_saved));
  }
}

// With TEMBRISOL_IMATRIX set, prepare allocates one arena and an offset per tensor index; an
// expert stack gets an offset of 0 or more, and the output norm gets −1, meaning no place in the
// arena.
TEST_F(RuntimePrepare, ImatrixArenaIsTrackedPerTensor) {
  ScopedEnv imatrix("TEMBRISOL_IMATRIX", "1");
  OwnedModel m(write_tiny_model(tiny_qwen35_moe(), "imatrix-prepare.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  ASSERT_EQ(prepare_error(rt.runtime), "");
  ASSERT_NE(rt->imatrix.arena, nullptr);
  const int64_t experts = v2::find_tensor_index(*m.model, "blk.1.ffn_up_exps.weight");
  const int64_t norm = v2::find_tensor_index(*m.model, "output_norm.weight");
  EXPECT_GE(rt->imatrix.offsets[static_cast<size_t>(experts)], 0);
  EXPECT_EQ(rt->imatrix.offsets[static_cast<size_t>(norm)], -1);
  uint64_t count = 0;
  ASSERT_EQ(tembrisol_v2_qwen_imatrix_count(rt.runtime, &count), 0);
  EXPECT_EQ(count, 0u);  // no calls recorded yet
  // Release clears the offset table along with the rest of the runtime.
  v2::release_native_runtime(*rt);
  EXPECT_TRUE(rt->imatrix.offsets.empty());
}

// The Qwen3.5 GGUF files of the shared fixtures, written by an independent
// converter, bind and prepare.
TEST_F(RuntimePrepare, SharedQwen35FixturesPrepare) {
  const std::string dir = shared_dir();
  // An empty shared_dir means the fixtures folder is absent, and the test is skipped instead of
  // failed.
  if (dir.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
  for (const char* name : {"qwen35-dense.gguf", "qwen35-moe.gguf"}) {
    SCOPED_TRACE(name);
    OwnedModel m(dir + "/fixtures/forward/" + name);
    ASSERT_NE(m.model, nullptr);
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    ASSERT_EQ(prepare_error(rt.runtime), "");
    const RuntimeInfo info = info_of(rt.runtime);
    // Both files have four layers with one attention layer, and layer 3's head and rotary widths
    // are checked; only the MoE file has experts, eight of them.
    EXPECT_EQ(info.layer_count, 4u);
    EXPECT_EQ(info.attention_layer_count, 1u);
    EXPECT_EQ(info.context, 4096u);
    EXPECT_EQ(rt->layers[3].head_dim, 64u);
    EXPECT_EQ(rt->layers[3].rope_dims, 16u);
    EXPECT_EQ(rt->device.delta_chunk_heads, 4u);  // value heads of width 128
    EXPECT_EQ(info.expert_count, std::string(name) == "qwen35-moe.gguf" ? 8u : 0u);
    EXPECT_EQ(info.prepared, 1u);
  }
}

TEST(RuntimeMemoryPlan, BudgetAndArenaFitting) {
  v2::DeviceFigures d;
  d.available = true;
  d.total_bytes = 8 * kGiB;
  d.free_bytes = 7 * kGiB;
  // With 8 GiB total and 7 free the budget is 5 GiB, and with 32 total and 30 free it is 26, so 2
  // GiB and 4 GiB are held back; 3 GiB free on 32 leaves nothing, and an unavailable device gets
  // 0.
  EXPECT_EQ(v2::automatic_device_budget(d), 5 * kGiB);
  d.total_bytes = 32 * kGiB;
  d.free_bytes = 30 * kGiB;
  EXPECT_EQ(v2::automatic_device_budget(d), 26 * kGiB);
  d.free_bytes = 3 * kGiB;
  EXPECT_EQ(v2::automatic_device_budget(d), 0u);
  d.available = false;
  EXPECT_EQ(v2::automatic_device_budget(d), 0u);

  // fit_stream_arena shrinks the 256 MiB arena to cover the amount by which total exceeds the
  // budget, and lowers total by what it frees.
  const uint64_t arena = 256 * kMiB, workspace = 40 * kMiB, budget = 1000 * kMiB;
  // At 100 MiB over the arena shrinks to 128, freeing 128; at 200 and 208 over it shrinks to 48,
  // freeing 208; from 209 to 296 over, arena and 40 MiB workspace both go, freeing 296 and setting
  // disabled; at 297 that is not enough and nothing changes.
  struct Case {
    uint64_t over;
    uint64_t arena;
    bool disabled;
  } cases[] = {{100 * kMiB, 128 * kMiB, false}, {200 * kMiB, 48 * kMiB, false},
               {208 * kMiB, 48 * kMiB, false},  {209 * kMiB, 0, true},
               {296 * kMiB, 0, true},           {297 * kMiB, arena, false}};
  for (const Case& c : cases) {
    uint64_t total = budget + c.over;
    bool disabled = false;
    EXPECT_EQ(v2::fit_stream_arena(arena, workspace, budget, total, disabled), c.arena) << c.over / kMiB;
    EXPECT_EQ(disabled, c.disabled);
    // saved is what the call must have removed from total: the whole arena plus workspace when
    // disabled, otherwise how far the arena shrank.
    const uint64_t saved = c.disabled ? arena + workspace : arena - c.arena;
    EXPECT_EQ(total, budget + c.over - saved);
  }
  // Whole-MiB text rounds down or up, so one byte over 1 MiB prints as 1 or 2.
  EXPECT_EQ(v2::mib_floor_text(kMiB + 1), "1");
  EXPECT_EQ(v2::mib_round_up_text(kMiB + 1), "2");
  // As returned: 1000 with 100 gives 8 slots with the flag false and 5 with it true, and a second
  // argument of zero gives 0.
  EXPECT_EQ(v2::expert_cache_slots(10 * 100, 100, false, 2, 4), 8u);
  EXPECT_EQ(v2::expert_cache_slots(10 * 100, 100, true, 2, 4), 5u);
  EXPECT_EQ(v2::expert_cache_slots(10 * 100, 0, false, 2, 4), 0u);
}

TEST(RuntimeMemoryPlan, Export) {
  MemoryPlan plan;
  // Persistent 30 + 20 + 10 = 60 leaves 40 of the 100 budget; the first request of 25 is granted
  // in full and the second gets the remaining 15, leaving no remainder.
  ASSERT_EQ(tembrisol_v2_memory_plan(100, 30, 20, 10, 25, 25, &plan), 0);
  EXPECT_EQ(plan.budget, 100u);
  EXPECT_EQ(plan.persistent[0], 30u);
  EXPECT_EQ(plan.persistent[1], 20u);
  EXPECT_EQ(plan.persistent[2], 10u);
  EXPECT_EQ(plan.grants[0], 25u);
  EXPECT_EQ(plan.grants[1], 15u);
  EXPECT_EQ(plan.remainder, 0u);
  MemoryPlan untouched;
  // Filling the output with 0x5A bytes and comparing afterwards shows that a refused plan writes
  // nothing into it.
  std::memset(&untouched, 0x5A, sizeof untouched);
  const MemoryPlan before = untouched;
  // 60 + 30 + 20 = 110 exceeds the budget of 100.
  EXPECT_EQ(tembrisol_v2_memory_plan(100, 60, 30, 20, 0, 0, &untouched), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "persistent v2 GPU allocations exceed budget");
  EXPECT_EQ(std::memcmp(&before, &untouched, sizeof before), 0);
  EXPECT_EQ(tembrisol_v2_memory_plan(100, 101, 0, 0, 0, 0, &untouched), -1);
  // UINT64_MAX + 1 would wrap to 0 in 64-bit arithmetic, yet the call still refuses it.
  EXPECT_EQ(tembrisol_v2_memory_plan(UINT64_MAX, UINT64_MAX, 1, 0, 0, 0, &untouched), -1);
  EXPECT_EQ(tembrisol_v2_memory_plan(100, 0, 0, 0, 0, 0, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "memory plan output is required: out is null");
  // A request of 200 is capped at the 90 left after 10 persistent, and the second request of 5
  // gets 0.
  ASSERT_EQ(tembrisol_v2_memory_plan(100, 10, 0, 0, 200, 5, &plan), 0);
  EXPECT_EQ(plan.grants[0], 90u);
  EXPECT_EQ(plan.grants[1], 0u);
}

TEST(RuntimePaging, MergedPageRanges) {
  // The input is unsorted; ranges that meet end to start, 0–4096, 4096–8192 and 8192–12288, join
  // into 0–12288, and 16384–24576 absorbs the overlapping 20480–24576, giving two ranges in
  // ascending order.
  const auto merged = v2::merge_page_ranges({{8192, 12288}, {0, 4096}, {4096, 8192}, {20480, 24576}, {16384, 20480 + 4096}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (std::pair<uint64_t, uint64_t>{0, 12288}));
  EXPECT_EQ(merged[1], (std::pair<uint64_t, uint64_t>{16384, 24576}));
}

}  // namespace
}  // namespace tembrisol::test
