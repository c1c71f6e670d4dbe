// State geometry, slot layouts and spans, image positions and the workspace
// layouts: the arithmetic of prepare as pure functions and single passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/image_positions.h"
#include "runtime/runtime_test_util.h"
#include "runtime/slot_layouts.h"
#include "runtime/state_geometry.h"
#include "runtime/step_services.h"
#include "runtime/workspace_layouts.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

using v2::KvCacheType;

// Fixture for tests that need a runtime built from a written tiny model; each test makes its own
// model and runtime through make and then changes fields of the runtime directly.
class RuntimeLayouts : public ::testing::Test {
 protected:
  // Held as a member, so the scope lasts from the fixture's construction to its teardown and
  // covers every runtime a test creates.
  BackendScope cpu_{1};

  // A created runtime over a tiny model written from spec.
  struct Made {
    OwnedModel model;
    OwnedRuntime rt;
  };
  // Writes the spec to a fixed file name, opens it, and creates the runtime with the given
  // options; a failed open prints the library's last error.
  static void make(Made& m, const TinyModelSpec& spec, const RuntimeOptions& o) {
    // Cleared before the open call writes the new handle through its address.
    m.model.model = nullptr;
    ASSERT_EQ(tembrisol_v2_model_open(write_tiny_model(spec, "layouts.gguf").c_str(), &m.model.model), 0)
        << tembrisol_v2_last_error();
    ASSERT_EQ(create_runtime(m.model.model, &o, m.rt), "");
  }
};

TEST(RuntimeKvBytes, ByType) {
  // For q8_0, 1000 values make 31 whole blocks of 32 at 34 bytes each; the 8 values left over add
  // nothing.
  EXPECT_EQ(v2::kv_cache_bytes(1000, KvCacheType::Q8_0), 31u * 34);
  EXPECT_EQ(v2::kv_cache_bytes(64, KvCacheType::F32), 256u);
  EXPECT_EQ(v2::kv_cache_bytes(64, KvCacheType::F16), 128u);
  EXPECT_EQ(v2::kv_cache_bytes(64, KvCacheType::BF16), 128u);
  EXPECT_EQ(v2::kv_cache_bytes(64, KvCacheType::Turbo3), 28u);
  EXPECT_EQ(v2::kv_cache_bytes(64, KvCacheType::Turbo4), 36u);
  // With 31 values there is no full q8_0 block, so the size is zero.
  EXPECT_EQ(v2::kv_cache_bytes(31, KvCacheType::Q8_0), 0u);
  // Auto is charged two bytes a value here, the same as f16 and bf16 above.
  EXPECT_EQ(v2::kv_cache_bytes(10, KvCacheType::Auto), 20u);
}

// Builds a model with one attention layer and one delta layer and a window of 1024; the first
// pattern entry lines up with the attention layer.
TinyModelSpec window_model() {
  TinyModelSpec s = tiny_qwen35_dense();
  s.layers = {TinyLayer::Attention, TinyLayer::Delta};
  s.full_attention_interval = 0;
  s.sliding_window = 1024;
  s.window_pattern = {true, false};
  return s;
}

TEST_F(RuntimeLayouts, WindowedCapacity) {
  Made m;
  make(m, window_model(), zero_options());
  NativeRuntime& rt = *m.rt;
  struct Case {
    uint64_t tokens;
    uint32_t prefill_rows;
    uint64_t capacity;
  } cases[] = {{32768, 1024, 2048}, {32768, 256, 1280}, {32768, 0, 1033}, {1500, 1024, 1500}};
  // Passed by reference to every geometry call below, which writes the widest layer matrix into
  // it.
  uint64_t widest = 0;
  for (const Case& c : cases) {
    rt.prefill.prefill_rows = c.prefill_rows;
    v2::layer_state_geometry(rt, c.tokens, KvCacheType::F16, KvCacheType::F16, widest);
    EXPECT_EQ(rt.layers[0].kv_capacity, c.capacity) << c.tokens << " " << c.prefill_rows;
  }
  // With full_window_cache set, the windowed layer gets the whole 32768-token context instead of
  // the window.
  rt.options.full_window_cache = 1;
  v2::layer_state_geometry(rt, 32768, KvCacheType::F16, KvCacheType::F16, widest);
  EXPECT_EQ(rt.layers[0].kv_capacity, 32768u);
  // The widest layer matrix: the 128 rows of attn_q (2 heads x 32, query and gate).
  EXPECT_EQ(widest, 128u);
}

// Two KV heads of 128 in f16 over 4096 tokens give 2 x 128 x 4096 x 2 = 2,097,152 bytes for K; V
// starts right after it, and the slot holds both, 4,194,304 bytes.
TEST_F(RuntimeLayouts, OneAttentionLayerBlock) {
  TinyModelSpec s = tiny_qwen35_dense();
  s.layers = {TinyLayer::Attention};
  s.full_attention_interval = 0;
  s.kv_heads = 2;
  s.head_dim = 128;
  Made m;
  make(m, s, zero_options());
  uint64_t widest = 0;
  v2::layer_state_geometry(*m.rt, 4096, KvCacheType::F16, KvCacheType::F16, widest);
  EXPECT_EQ(m.rt->slots.slot_state_bytes, 4194304u);
  EXPECT_EQ(m.rt->layers[0].state_k, 0u);
  EXPECT_EQ(m.rt->layers[0].state_v, 2097152u);
}

// Each case builds a fresh model with one head_dim and a K/V cache type pair; an empty text means
// the geometry was accepted.
TEST_F(RuntimeLayouts, HeadWidthRules) {
  struct Case {
    uint32_t head_dim;
    KvCacheType k, v;
    std::string text;
  } cases[] = {
      {96, KvCacheType::Q8_0, KvCacheType::Q8_0, ""},
      {96, KvCacheType::Turbo4, KvCacheType::F16,
       "native Qwen turbo3/turbo4 KV cache needs a head_dim that is a power of two between 32 and "
       "512, but layer 3 has 96"},
      {576, KvCacheType::Q8_0, KvCacheType::F16, ""},
      {576, KvCacheType::F16, KvCacheType::Turbo3,
       "native Qwen turbo3/turbo4 KV cache needs a head_dim that is a power of two between 32 and "
       "512, but layer 3 has 576"},
      {16, KvCacheType::Turbo3, KvCacheType::Turbo3,
       "native Qwen turbo3/turbo4 KV cache needs a head_dim that is a power of two between 32 and "
       "512, but layer 3 has 16"},
      {48, KvCacheType::F16, KvCacheType::Q8_0,
       "native Qwen q8_0 KV cache needs head_dim divisible by 32, but layer 3 has 48"},
      // The turbo rule is tested first.
      {48, KvCacheType::Turbo4, KvCacheType::Q8_0,
       "native Qwen turbo3/turbo4 KV cache needs a head_dim that is a power of two between 32 and "
       "512, but layer 3 has 48"},
  };
  for (const Case& c : cases) {
    TinyModelSpec s = tiny_qwen35_dense();
    s.head_dim = c.head_dim;
    // Kept at 16 for every case, no larger than the smallest head_dim tried.
    s.rope_dims = 16;
    Made m;
    make(m, s, zero_options());
    uint64_t widest = 0;
    std::string text;
    // A rule failure comes out as an exception; its message is what each case compares.
    try {
      v2::layer_state_geometry(*m.rt, 256, c.k, c.v, widest);
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.text) << c.head_dim;
  }
}

// Compares the slot layout of a model with MTP tensors when no drafts are asked for, with lookup
// drafts, and with MTP drafts.
TEST_F(RuntimeLayouts, SpeculationReservesCopiesAndRows) {
  TinyModelSpec s = tiny_qwen35_dense();
  s.mtp = true;
  Made plain;
  make(plain, s, zero_options());
  uint64_t widest = 0;
  NativeRuntime& p = *plain.rt;
  // A value planted so the next check can show the geometry left the speculative offsets alone.
  p.slots.speculative.state_copy_offset = 77;
  v2::layer_state_geometry(p, 256, KvCacheType::F32, KvCacheType::F32, widest);
  EXPECT_EQ(p.slots.speculative.state_copy_offset, 77u);  // not written without speculation
  EXPECT_EQ(p.slots.speculative.has_gate_rows, 0);
  EXPECT_EQ(p.draft.plan.kv_capacity, 0u);
  EXPECT_EQ(p.layers[0].state_conv_copy, 0u);
  const uint64_t plain_bytes = p.slots.slot_state_bytes;

  {
    // The environment setting holds only inside this block, so the runtime created here sees
    // lookup drafts and the later ones do not.
    ScopedEnv lookup("TEMBRISOL_LOOKUP_DRAFTS", "2");
    Made lk;
    make(lk, s, zero_options());
    NativeRuntime& r = *lk.rt;
    v2::layer_state_geometry(r, 256, KvCacheType::F32, KvCacheType::F32, widest);
    EXPECT_EQ(r.draft.plan.kv_capacity, 0u);  // lookup drafts need no draft cache
    const auto& spec = r.slots.speculative;
    // The two hidden buffers each hold 64 floats, the model's hidden width, and follow one
    // another.
    EXPECT_EQ(spec.draft_hidden_b_offset, spec.draft_hidden_a_offset + 64 * 4);
    EXPECT_EQ(spec.draft_hidden_rows_offset, spec.draft_hidden_b_offset + 64 * 4);
    // The copy area for recurrent states comes after the hidden rows, which take 36 bytes for each
    // of the 64 entries.
    EXPECT_EQ(spec.state_copy_offset, spec.draft_hidden_rows_offset + 64 * 36);
    // Three recurrent layers: conv 4 x 128 and state 32 x 32 x 2 floats each.
    EXPECT_EQ(spec.state_copy_bytes, 3u * (4 * 128 * 4 + 32 * 32 * 2 * 4));
    EXPECT_EQ(r.layers[0].state_conv_copy, spec.state_copy_offset);
    EXPECT_EQ(r.layers[0].state_conv_rows, spec.state_copy_offset + spec.state_copy_bytes);
    // The gate rows follow the conv rows, 128 entries of 36 bytes each.
    EXPECT_EQ(r.layers[0].state_gate_rows, r.layers[0].state_conv_rows + 128 * 36);
    EXPECT_EQ(spec.has_gate_rows, 1);
    EXPECT_GT(r.slots.slot_state_bytes, plain_bytes);
  }

  // With MTP drafts the draft layer gets its own KV cache of the full 256 tokens, placed after the
  // main layers.
  RuntimeOptions o = zero_options();
  o.mtp_drafts = 2;
  Made mtp;
  make(mtp, s, o);
  NativeRuntime& r = *mtp.rt;
  v2::layer_state_geometry(r, 256, KvCacheType::F32, KvCacheType::F16, widest);
  EXPECT_EQ(r.draft.plan.kv_capacity, 256u);
  // One KV head of 32: K in f32, then V in f16, right after the main layers.
  EXPECT_EQ(r.draft.plan.state_v - r.draft.plan.state_k, 32u * 256 * 4);
  EXPECT_EQ(r.slots.speculative.draft_hidden_a_offset - r.draft.plan.state_v, 32u * 256 * 2);
  // The slot size is kept a multiple of 256 bytes.
  EXPECT_EQ(r.slots.slot_state_bytes % 256, 0u);
}

// Each case checks how many slot layouts set_context_tokens builds and how the total state across
// the four parallel slots is summed.
TEST_F(RuntimeLayouts, SlotLayoutsAndTotals) {
  struct Case {
    uint32_t parallel;
    uint64_t context, scratch;
    uint32_t mtp;
    size_t layouts;
  } cases[] = {
      {4, 4096, 0, 0, 1},
      {4, 32768, 8192, 0, 2},
      {4, 4096, 4096, 0, 1},
      {4, 4096, 0, 2, 1},
  };
  for (const Case& c : cases) {
    TinyModelSpec s = tiny_qwen35_dense();
    s.mtp = c.mtp != 0;
    RuntimeOptions o = zero_options();
    o.parallel = c.parallel;
    o.context = c.context;
    o.scratch_context = c.scratch;
    o.mtp_drafts = c.mtp;
    Made m;
    make(m, s, o);
    NativeRuntime& rt = *m.rt;
    // Rebuilds the layouts for the context; afterwards the runtime's layer plans hold the main
    // layout's geometry.
    v2::set_context_tokens(rt, c.context);
    ASSERT_EQ(rt.slots.slot_layouts.size(), c.layouts);
    const auto& main = rt.slots.slot_layouts[0];
    EXPECT_EQ(main.tokens, c.context);
    EXPECT_EQ(rt.slots.slot_state_bytes, main.state_bytes);
    EXPECT_EQ(rt.layers[3].kv_capacity, c.context);  // the plans hold the main geometry
    // With MTP drafts the total is a single main slot, not four.
    if (c.mtp != 0) {
      EXPECT_EQ(rt.slots.slot_state_total, main.state_bytes);
    } else if (c.layouts == 2) {
      EXPECT_EQ(rt.slots.slot_layouts[1].tokens, c.scratch);
      EXPECT_EQ(rt.slots.slot_layouts[1].layers[3].kv_capacity, c.scratch);
      EXPECT_EQ(rt.slots.slot_state_total, main.state_bytes + 3 * rt.slots.slot_layouts[1].state_bytes);
      EXPECT_LT(rt.slots.slot_layouts[1].state_bytes, main.state_bytes);
    } else {
      EXPECT_EQ(rt.slots.slot_state_total, 4 * main.state_bytes);
    }
  }
}

// Checks which layout each slot gets, switching the layer plans between layouts, and the KV usage
// peak taken across slots.
TEST_F(RuntimeLayouts, SelectLayoutContextAndUsagePeak) {
  RuntimeOptions o = zero_options();
  o.parallel = 4;
  o.context = 32768;
  o.scratch_context = 8192;
  Made m;
  make(m, tiny_qwen35_dense(), o);
  NativeRuntime& rt = *m.rt;
  v2::set_context_tokens(rt, 32768);
  rt.slots.sequence_slots.resize(4);
  for (uint64_t i = 0; i < 4; ++i) rt.slots.sequence_slots[i].layout = v2::slot_layout_index(rt, i);
  EXPECT_EQ(rt.slots.sequence_slots[0].layout, 0u);
  EXPECT_EQ(rt.slots.sequence_slots[3].layout, 1u);
  EXPECT_EQ(v2::slot_context_tokens(rt, 0), 32768u);
  EXPECT_EQ(v2::slot_context_tokens(rt, 3), 8192u);
  // A slot index past the slots falls back to the main context.
  EXPECT_EQ(v2::slot_context_tokens(rt, 9), 32768u);

  v2::select_slot_state(rt, 1);
  EXPECT_EQ(rt.layers[3].kv_capacity, 8192u);
  EXPECT_EQ(rt.slots.current_layout, 1u);
  EXPECT_EQ(rt.slots.slot_state_bytes, rt.slots.slot_layouts[1].state_bytes);
  // An index past the layouts is ignored; layout 1 stays selected.
  v2::select_slot_state(rt, 7);  // out of range: nothing changes
  EXPECT_EQ(rt.slots.current_layout, 1u);
  v2::select_slot_state(rt, 0);

  // Three slots holding 100, 0 and 5000 tokens (slot 0 is active).
  rt.slots.sequence_slots.resize(3);
  rt.slots.active_slot = 0;
  rt.sequence.cached_tokens = 100;
  rt.slots.sequence_slots[2].cached_tokens = 5000;
  v2::record_kv_usage_peak(rt);
  const auto& usage = rt.counters.kv_usage;
  EXPECT_EQ(usage.samples, 1u);
  EXPECT_EQ(usage.max_slot_tokens, 5000u);
  EXPECT_EQ(usage.peak_tokens, 5100u);
  // The expected bytes add each slot's spans, measuring slot 2 under layout 1, the scratch layout
  // it was given above.
  uint64_t expected = 0;
  for (const auto& span : v2::kv_state_spans(rt, 100, false)) expected += span.bytes;
  for (const auto& span : v2::kv_state_spans(rt, 0, false)) expected += span.bytes;
  v2::select_slot_state(rt, 1);
  for (const auto& span : v2::kv_state_spans(rt, 5000, false)) expected += span.bytes;
  v2::select_slot_state(rt, 0);
  EXPECT_EQ(usage.peak_bytes, expected);
  EXPECT_EQ(rt.layers[3].kv_capacity, 32768u);  // the active layout is back
  rt.slots.sequence_slots.clear();
}

// Uses one attention layer, layer 3, with head_dim 128, after three recurrent layers; the byte
// counts below show K stored as q8_0 and V as f16.
TEST_F(RuntimeLayouts, StateSpans) {
  TinyModelSpec s = tiny_qwen35_dense();
  s.head_dim = 128;
  s.rope_dims = 16;
  RuntimeOptions o = zero_options();
  o.cache_type_k = 3;
  o.cache_type_v = 1;
  o.context = 4096;
  Made m;
  make(m, s, o);
  NativeRuntime& rt = *m.rt;
  v2::set_context_tokens(rt, 4096);
  const auto& attention = rt.layers[3];
  std::vector<v2::DeviceSpan> spans = v2::kv_state_spans(rt, 100, true);
  ASSERT_EQ(spans.size(), 2u);  // one KV head, K then V
  EXPECT_EQ(spans[0].offset, attention.state_k);
  // 100 tokens x 128 = 12,800 values, or 400 blocks of 34 bytes.
  EXPECT_EQ(spans[0].bytes, 13600u);  // 12,800 q8_0 values
  EXPECT_EQ(spans[1].offset, attention.state_v);
  EXPECT_EQ(spans[1].bytes, 100u * 128 * 2);
  // The per-head stride of a q8_0 cache of 4096 rows is 557,056 bytes: the
  // V cache starts right after one head's K rows.
  EXPECT_EQ(attention.state_v - attention.state_k, 557056u);

  // Without kv_only the recurrent states come first, in layer order.
  spans = v2::kv_state_spans(rt, 0, false);
  ASSERT_EQ(spans.size(), 6u);
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(spans[2 * l].offset, rt.layers[l].state_k);
    EXPECT_EQ(spans[2 * l].bytes, 4u * 128 * 4);
    EXPECT_EQ(spans[2 * l + 1].bytes, 32u * 32 * 2 * 4);
  }
  // A model of recurrent layers only has no spans with kv_only.
  TinyModelSpec r = tiny_qwen35_dense();
  r.layers = {TinyLayer::Delta, TinyLayer::Delta};
  r.full_attention_interval = 0;
  Made recurrent;
  make(recurrent, r, zero_options());
  v2::set_context_tokens(*recurrent.rt, 512);
  EXPECT_TRUE(v2::kv_state_spans(*recurrent.rt, 100, true).empty());
}

// One image span starting at token 10; the expected positions show its 256 tokens laid out on a
// 16-wide grid, taking 16 positions instead of 256.
TEST(RuntimeImagePositions, MropeAndSpanDifferences) {
  const std::array<uint32_t, 4> sections{11, 11, 10, 0};
  const std::vector<v2::ImageSpan> spans{{10, 256, 16, 16, 42}};
  auto at = [&](uint64_t t) {
    const v2::MropePosition p = v2::mrope_positions(sections, spans, t);
    return std::vector<uint32_t>{p.temporal, p.row, p.column};
  };
  EXPECT_EQ(at(10), (std::vector<uint32_t>{10, 10, 10}));
  // Token 27 is 17 past the span start, row 1 and column 1 of the grid, so row and column are 10 +
  // 1.
  EXPECT_EQ(at(27), (std::vector<uint32_t>{10, 11, 11}));
  // After the span ends at 266, positions resume from 10 + 16 = 26, so token 300 maps to 26 + 34 =
  // 60.
  EXPECT_EQ(at(300), (std::vector<uint32_t>{60, 60, 60}));
  EXPECT_EQ(at(5), (std::vector<uint32_t>{5, 5, 5}));
  // With all sections zero, every axis just takes the token position.
  EXPECT_EQ(v2::mrope_positions({0, 0, 0, 0}, spans, 27).row, 27u);

  std::vector<v2::ImageSpan> a{{10, 4, 2, 2, 1}, {50, 4, 2, 2, 7}};
  std::vector<v2::ImageSpan> b = a;
  // Matching span lists report the limit passed in; a changed image id reports the start of that
  // span, 50, unless the limit is smaller.
  EXPECT_EQ(v2::first_image_span_difference(a, b, 100), 100u);
  b[1].image_id = 8;
  EXPECT_EQ(v2::first_image_span_difference(a, b, 100), 50u);
  EXPECT_EQ(v2::first_image_span_difference(a, b, 40), 40u);
  // Only the span starting before token 50 is returned; the one starting at 50 is not.
  EXPECT_EQ(v2::image_spans_before(a, 50).size(), 1u);
}

// Every region starts where the previous one ends, rounded up to 256 bytes, so even empty regions
// keep their places in the order.
TEST(RuntimeWorkspace, DecodeLayoutOfADenseModel) {
  v2::WorkspaceInputs in;
  in.hidden = 64;
  in.widest = 256;
  in.ffn = 128;
  in.vocabulary = 96;
  in.heads = 2;
  in.context = 512;
  const v2::WorkspaceLayout d = v2::plan_decode_workspace(in);
  ASSERT_EQ(d.regions.size(), static_cast<size_t>(v2::kDecodeBufferCount));
  using B = v2::DecodeBuffer;
  // The hidden buffer holds 64 floats, 256 bytes, so the next buffer starts at 256.
  EXPECT_EQ(d[B::Hidden].offset, 0u);
  EXPECT_EQ(d[B::HiddenAlt].offset, 256u);
  EXPECT_EQ(d[B::ProjA].offset, 768u);
  EXPECT_EQ(d[B::Q8Values].bytes, 256u);
  EXPECT_EQ(d[B::Q8Scales].bytes, 16u);
  // Empty expert buffers keep their places.
  EXPECT_EQ(d[B::ExpertHidden].bytes, 0u);
  EXPECT_EQ(d[B::RouterLogits].offset, d[B::ExpertHidden].offset);
  // 96 logits of 4 bytes each.
  EXPECT_EQ(d[B::Logits].bytes, 384u);
  EXPECT_EQ(d[B::TopkIndices].bytes, 1024u);
  EXPECT_EQ(d[B::TopkScratchValuesB].bytes, 262144u);
  // Four bytes for each head and each context position: 4 x 2 x 512.
  EXPECT_EQ(d[B::Scores].bytes, 4u * 2 * 512);
  for (size_t i = 1; i < d.regions.size(); ++i) {
    EXPECT_EQ(d.regions[i].offset, d.regions[i - 1].offset + v2::round_up_256(d.regions[i - 1].bytes));
    EXPECT_EQ(d.regions[i].offset % 256, 0u);
  }
  // Without block selection the last three are empty and the total ends at
  // the first of them.
  EXPECT_EQ(d.total, d[B::QsaScores].offset);
  EXPECT_EQ(d[B::QsaPositions].bytes, 0u);
}

// Lays out the multi-row buffers for 9 rows with speculation on, then checks the rule that sizes
// the whole workspace.
TEST(RuntimeWorkspace, RowsLayoutAndSizeRule) {
  v2::WorkspaceInputs in;
  in.hidden = 64;
  in.widest = 256;
  in.rows = 9;
  in.heads = 2;
  in.context = 100;
  in.max_head_dim = 32;
  in.delta_heads = 2;
  in.speculation = 1;
  const v2::WorkspaceLayout r = v2::plan_rows_workspace(in);
  ASSERT_EQ(r.regions.size(), static_cast<size_t>(v2::kRowsBufferCount));
  using B = v2::RowsBuffer;
  EXPECT_EQ(r[B::Q8Scales].bytes, 9u * (4 * 8 + 4));
  // The tile scratch of the cuBLAS prefill beats the scores of 100 tokens.
  EXPECT_EQ(r[B::AttentionScratch].bytes, 2u * (256 * 32 + 768) + v2::round_up_256(128 * 2 * 32));
  EXPECT_EQ(r[B::DeltaChunkA].bytes, 16384u * 1 * 2);
  EXPECT_EQ(r[B::DeltaVectorsB].bytes, 512u * 9 * 2);
  EXPECT_EQ(r[B::VerifyHidden].bytes, 64u * 1 * (4 * 9 + 4));
  EXPECT_EQ(r.total, r[B::QsaKeys].offset);

  // The size never falls below 16 MiB, 16,777,216 bytes.
  EXPECT_EQ(v2::workspace_size(100, 1000, 2000), 16777216u);
  EXPECT_EQ(v2::workspace_size(0, 16777216, 0), 16777216u);
  // One byte over 16 MiB rounds up to the next multiple of 256.
  EXPECT_EQ(v2::workspace_size(0, 16777217, 0), 16777472u);
  EXPECT_EQ(v2::workspace_size(151936, 0, 0), 16777216u);
  // The first argument is charged 32 bytes each: 1,000,000 gives 32,000,000, while 151,936 stays
  // under the floor.
  EXPECT_EQ(v2::workspace_size(1000000, 0, 0), 32000000u);
}

// Host-side and value-expert layouts follow the same rule of packing regions in order at 256-byte
// boundaries.
TEST(RuntimeWorkspace, HostAndValueExpertLayouts) {
  const v2::WorkspaceLayout seq = v2::plan_host_sequence_workspace(4096, 8, 1536);
  ASSERT_EQ(seq.regions.size(), 6u);
  EXPECT_EQ(seq.regions[0].offset, 0u);
  EXPECT_EQ(seq.regions[1].offset, 256u);
  EXPECT_EQ(seq.regions[2].offset, 512u);
  EXPECT_EQ(seq.regions[3].offset, 512u + 16384);
  EXPECT_EQ(seq.total, seq.regions[5].offset + 256);
  const v2::WorkspaceLayout rows = v2::plan_host_rows_workspace(9, 64, 0, 32);
  EXPECT_EQ(rows.regions[0].bytes, 0u);
  EXPECT_EQ(rows[v2::HostRowsBuffer::RowsA].bytes, 9u * 64 * 4);
  EXPECT_EQ(rows[v2::HostRowsBuffer::RowMarks].bytes, 36u);
  // With a zero count, both value-expert layouts keep their seven regions but every offset and
  // size is zero.
  for (const auto& layout : {v2::plan_value_expert_workspace(9, 0, 2, 64),
                             v2::plan_value_expert_host_workspace(9, 64, 0, 2, 64)}) {
    EXPECT_EQ(layout.regions.size(), 7u);
    EXPECT_EQ(layout.total, 0u);
    for (const auto& region : layout.regions) EXPECT_EQ(region.offset + region.bytes, 0u);
  }
  const v2::WorkspaceLayout value = v2::plan_value_expert_workspace(9, 16, 2, 64);
  EXPECT_EQ(value[v2::ValueExpertBuffer::Rows].bytes, 4u * 9 * 64);
}

// For 4096 tokens with a base of 10000 over 128 dims, the fast and slow settings 32 and 1 give
// dimension 20 and 46.
TEST(RuntimeStepServices, YarnRange) {
  float low = -1, high = -1;
  v2::yarn_correction_range(128, 4096, 10000.0f, 32.0f, 1.0f, &low, &high);
  EXPECT_EQ(low, 20.0f);
  EXPECT_EQ(high, 46.0f);
  v2::yarn_correction_range(128, 4096, 10000.0f, 0.0f, 1.0f, &low, &high);
  EXPECT_EQ(low, 0.0f);
  // A zero slow setting would put the high end below the low end, so it is raised to 20.
  v2::yarn_correction_range(128, 4096, 10000.0f, 32.0f, 0.0f, &low, &high);
  EXPECT_EQ(low, 20.0f);
  EXPECT_EQ(high, 20.0f);  // raised to the low end
  // A zero context or a base of 1 makes both ends sum to zero.
  v2::yarn_correction_range(128, 0, 10000.0f, 32.0f, 1.0f, &low, &high);
  EXPECT_EQ(low + high, 0.0f);
  v2::yarn_correction_range(128, 4096, 1.0f, 32.0f, 1.0f, &low, &high);
  EXPECT_EQ(low + high, 0.0f);
}

// Covers three per-step services: waiting on a pending layer prefetch, latching hybrid expert
// residency once, and adding expert activation squares into importance sums.
TEST_F(RuntimeLayouts, PrefetchWaitLatchAndImatrixSums) {
  Made m;
  RuntimeOptions o = zero_options();
  o.expert_residency = 1;
  make(m, tiny_qwen35_moe(), o);
  NativeRuntime& rt = *m.rt;
  rt.phase.prefetch_pending = 1;
  rt.phase.prefetch_layer = 2;
  // A wait for a layer other than the pending one leaves the prefetch pending; waiting on layer 2
  // clears it and resets the layer to -1.
  v2::wait_layer_prefetch(rt, 1);
  EXPECT_EQ(rt.phase.prefetch_pending, 1);
  v2::wait_layer_prefetch(rt, 2);
  EXPECT_EQ(rt.phase.prefetch_pending, 0);
  EXPECT_EQ(rt.phase.prefetch_layer, -1);

  EXPECT_FALSE(v2::latch_hybrid_residency(rt));  // CPU placement
  rt.moe_mode = v2::kMoeHybrid;
  // The latch succeeds once in hybrid mode and then reports false, counting a single latch.
  EXPECT_TRUE(v2::latch_hybrid_residency(rt));
  EXPECT_FALSE(v2::latch_hybrid_residency(rt));
  EXPECT_EQ(rt.counters.experts.residency_latches, 1u);

  const float row0[3] = {1, 2, 3}, row1[3] = {-1, 0, 2};
  const float* rows[2] = {row0, row1};
  // Expert 5 has no offset entries yet, so nothing is recorded.
  v2::accumulate_expert_imatrix(rt, 5, 1, rows, 2, 3);  // untracked: nothing
  rt.imatrix.offsets.assign(10, -1);
  rt.imatrix.calls.assign(10, 0);
  rt.imatrix.offsets[5] = 4;
  rt.imatrix.host_sums.assign(4 + 3 * 3, 0.0f);
  // Expert 2 of block 5 starts at 4 + 2 x 3 = 10; the squared columns of both rows add to 1 + 1 =
  // 2, 4 + 0 = 4 and 9 + 4 = 13, and the call count rises by the 2 rows.
  v2::accumulate_expert_imatrix(rt, 5, 2, rows, 2, 3);
  EXPECT_EQ(rt.imatrix.host_sums[4 + 6], 2.0f);
  EXPECT_EQ(rt.imatrix.host_sums[4 + 7], 4.0f);
  EXPECT_EQ(rt.imatrix.host_sums[4 + 8], 13.0f);
  EXPECT_EQ(rt.imatrix.calls[5], 2u);
  // An expert past the sums is ignored rather than written out of bounds.
  v2::accumulate_expert_imatrix(rt, 5, 9, rows, 2, 3);
  EXPECT_EQ(rt.imatrix.calls[5], 2u);
}

}  // namespace
}  // namespace tembrisol::test
