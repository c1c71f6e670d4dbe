// The caption encoder: its loader (geometry, refusals, layers kept, rope
// table, the two names of the feed-forward norm, streamed placement) and the
// forward's checks of the prompt against a recording backend; the forward on
// the CPU backend against the fixture and the plain reference.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "diffusion/caption_encoder.h"
#include "diffusion/cpu_tower_support.h"
#include "diffusion/diffusion_test_support.h"
#include "diffusion/zimage_test_models.h"
#include "support/diffusion_fixture.h"
#include "support/diffusion_reference.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;

// The first value of a device vector the recording backend holds in memory.
float first_value(const float* device) { return device[0]; }

TEST(CaptionEncoderWeights, LoadsEveryLayerButTheDropped) {
  struct Case {
    const char* what;
    uint32_t layers, dropped;
    std::set<uint32_t> absent;
    size_t loaded;
  };
  // The dropped layer's tensors are never read, so they may be missing.
  for (const Case& c : {Case{"Z-Image drops the last of 36", 36, 1, {35}, 35},
                        Case{"Qwen-Image keeps a single layer", 1, 0, {}, 1}}) {
    SCOPED_TRACE(c.what);
    RecordingDevice device;
    TensorBank bank;
    EncoderShape shape;
    shape.layers = c.layers;
    shape.absent = c.absent;
    fill_encoder(bank, shape);
    DiffusionRuntime rt;
    rt.text_encoder = &bank.model;
    v2::load_caption_encoder_weights(rt, c.dropped, 16);
    const v2::CaptionEncoderWeights& w = rt.caption;
    ASSERT_EQ(w.layers.size(), c.loaded);
    EXPECT_EQ(w.width, 16);
    EXPECT_EQ(w.heads, 2);
    EXPECT_EQ(w.kv_heads, 1);
    EXPECT_EQ(w.head_dim, 8);
    EXPECT_EQ(w.ffn_width, 32);
    EXPECT_EQ(w.token_embedding.name, "token_embd.weight");
    const v2::CaptionEncoderLayer& last = w.layers.back();
    EXPECT_EQ(last.q.output_width, 16);
    EXPECT_EQ(last.k.output_width, 8);
    EXPECT_EQ(last.output.input_width, 16);
    EXPECT_EQ(last.down.input_width, 32);
    EXPECT_EQ(last.gate.bias, nullptr);
    // Norms first, then q, k, v, output, gate, up, down: the values of the
    // last layer's first and last tensors show that nothing was mixed up.
    const std::string p = "blk." + std::to_string(c.loaded - 1) + ".";
    float want = 0.0f;
    std::memcpy(&want, bank.bytes_of(p + "attn_norm.weight").data(), 4);
    EXPECT_EQ(first_value(last.attention_norm), want);
    EXPECT_EQ(std::memcmp(last.down.data, bank.bytes_of(p + "ffn_down.weight").data(), 32 * 16 * 4), 0);
  }
}

TEST(CaptionEncoderWeights, RefusalsNameTheProblem) {
  struct Case {
    const char* what;
    EncoderShape shape;
    uint32_t dropped;
    int32_t conditioning;
    std::string text;
    v2::GgmlType table_type = v2::GgmlType::F32;
    uint64_t table_row = 0;  // the table's row width when not the encoder's
  };
  EncoderShape wide;
  wide.width = 2560;
  wide.layers = 0;  // refused before any tensor is looked at
  EncoderShape wide_heads;
  wide_heads.head_dim = 136;
  wide_heads.layers = 0;
  EncoderShape single;
  single.layers = 1;
  EncoderShape no_table;
  no_table.layers = 0;
  const Case cases[] = {
      {"width", wide, 1, 2048, "text encoder width 2560 does not match the DiT's conditioning width 2048"},
      {"head width", wide_heads, 1, 16, "text encoder head width above 128 is not supported"},
      {"one layer, one dropped", single, 1, 16, "text encoder has too few layers"},
      {"token table", no_table, 0, 16, "tiny-tower.gguf is missing tensor token_embd.weight"},
      // Its rows are read value by value at every prompt: a type the element
      // reader cannot read is refused here, not at the first prompt.
      {"token table type", single, 0, 16,
       "diffusion tensor token_embd.weight is stored as 2 (Q4_0); it is read only as F32, F16, BF16, Q5_0, Q8_0, "
       "Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ4_NL, IQ3_S, IQ2_S, IQ4_XS, IQ1_M, NVFP4 or Q2_0",
       v2::GgmlType::Q4_0},
      // A prompt reads a whole encoder-wide row per token: narrower rows
      // would run past the table.
      {"token table rows", single, 0, 16, "token_embd.weight does not have rows of the text encoder width 16",
       v2::GgmlType::F32, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDevice device;
    TensorBank bank;
    fill_encoder(bank, c.shape);
    if (c.text.find("missing tensor token_embd") != std::string::npos) bank.model.tensors.clear();
    for (v2::TensorRecord& t : bank.model.tensors) {
      if (t.name != "token_embd.weight") continue;
      t.type = c.table_type;
      if (c.table_row != 0) t.dims[0] = c.table_row;
    }
    DiffusionRuntime rt;
    rt.text_encoder = &bank.model;
    EXPECT_EQ(thrown_text([&] { v2::load_caption_encoder_weights(rt, c.dropped, c.conditioning); }), c.text);
    EXPECT_TRUE(device.of("alloc").empty());
  }
}

TEST(CaptionEncoderWeights, RopeTableCoversHalfAHead) {
  RecordingDevice device;
  TensorBank bank;
  EncoderShape shape;
  shape.layers = 1;
  shape.heads = shape.kv_heads = 1;
  shape.head_dim = 128;
  fill_encoder(bank, shape);
  DiffusionRuntime rt;
  rt.text_encoder = &bank.model;
  v2::load_caption_encoder_weights(rt, 0, 16);
  // One double per rotated pair: 64 for a head of 128.
  const auto uploads = device.of("upload_sync");
  bool found = false;
  for (const DeviceCall& u : uploads) found |= u.pointer == rt.caption.rope_table && u.bytes == 64 * 8;
  EXPECT_TRUE(found);
  EXPECT_EQ(rt.caption.rope_table[0], 1.0);
  EXPECT_DOUBLE_EQ(rt.caption.rope_table[1], 1.0 / std::pow(1e6, 2.0 / 128.0));
  EXPECT_DOUBLE_EQ(rt.caption.rope_table[63], 1.0 / std::pow(1e6, 126.0 / 128.0));
}

// Converters write the feed-forward norm of Qwen3 text models as "ffn_norm";
// the checkpoint's own name is "post_attention_norm". Either loads.
TEST(CaptionEncoderWeights, FeedForwardNormUnderEitherName) {
  struct Case {
    std::vector<std::string> stored;
    std::string taken;  // "" when the load fails
  };
  const Case cases[] = {
      {{"post_attention_norm"}, "post_attention_norm"},
      {{"ffn_norm"}, "ffn_norm"},
      {{"post_attention_norm", "ffn_norm"}, "post_attention_norm"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.size() == 1 ? c.stored[0] : std::to_string(c.stored.size()) + " names");
    RecordingDevice device;
    TensorBank bank;
    EncoderShape shape;
    shape.layers = 1;
    shape.ffn_norm_names = c.stored;
    fill_encoder(bank, shape);
    DiffusionRuntime rt;
    rt.text_encoder = &bank.model;
    if (c.taken.empty()) {
      EXPECT_EQ(thrown_text([&] { v2::load_caption_encoder_weights(rt, 0, 16); }),
                "tiny-tower.gguf is missing tensor blk.0.post_attention_norm.weight");
      continue;
    }
    v2::load_caption_encoder_weights(rt, 0, 16);
    float want = 0.0f;
    std::memcpy(&want, bank.bytes_of("blk.0." + c.taken + ".weight").data(), 4);
    EXPECT_EQ(first_value(rt.caption.layers[0].ffn_norm), want);
  }
}

TEST(CaptionEncoderWeights, StreamedLayersKeepTheirLinearsPinned) {
  RecordingDevice device;
  TensorBank bank;
  EncoderShape shape;
  shape.layers = 3;
  fill_encoder(bank, shape);
  DiffusionRuntime rt;
  rt.text_encoder = &bank.model;
  rt.streamed = 1;
  v2::load_caption_encoder_weights(rt, 1, 16);
  ASSERT_EQ(rt.caption.layers.size(), 2u);
  // q 16x16, k and v 16x8, output 16x16, gate and up 16x32, down 32x16 (f32):
  // staged at 256-byte steps in this order.
  const uint64_t want_offsets[] = {0, 1024, 1536, 2048, 3072, 5120, 7168};
  for (const v2::CaptionEncoderLayer& layer : rt.caption.layers) {
    const v2::TowerLinear* linears[] = {&layer.q, &layer.k, &layer.v, &layer.output, &layer.gate, &layer.up,
                                        &layer.down};
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(linears[i]->data, nullptr);
      EXPECT_NE(linears[i]->pinned, nullptr);
      EXPECT_EQ(linears[i]->staging_offset, want_offsets[i]) << i;
    }
    EXPECT_NE(layer.ffn_norm, nullptr);
  }
  EXPECT_EQ(rt.staging_bytes, 9216u);
  EXPECT_EQ(rt.staging_group_open, 0);
  EXPECT_EQ(rt.pinned_buffers.size(), 14u);
  // On the device: per layer the four norms (16 + 16 + 8 + 8 floats), and
  // the rope table of 4 doubles.
  EXPECT_EQ(rt.resident_bytes, 2u * 48 * 4 + 4 * 8);
}

// The prompt is checked before anything runs; at the limit it runs.
TEST(CaptionEncoder, PromptChecks) {
  RecordingDevice device;
  TensorBank bank;
  EncoderShape shape;
  fill_encoder(bank, shape);
  DiffusionRuntime rt;
  rt.text_encoder = &bank.model;
  rt.max_prompt_tokens = 4;
  v2::load_caption_encoder_weights(rt, 1, 16);
  struct Case {
    std::vector<uint32_t> tokens;
    std::string text;
  };
  const Case cases[] = {
      {{}, "empty prompt"},
      {{1, 2, 3, 4, 5}, "prompt has 5 tokens; the tower allows 4"},
      {{1, 10, 2}, "prompt token 10 is outside the vocabulary"},
      {{9, 0, 3, 9}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<float> out(4 * 16, -7.0f);
    const std::string text =
        thrown_text([&] { v2::encode_diffusion_caption(rt, c.tokens.data(), c.tokens.size(), out.data()); });
    EXPECT_EQ(text, c.text);
    if (!c.text.empty()) {
      // The caller's buffer is written only by the final download.
      EXPECT_EQ(out, std::vector<float>(4 * 16, -7.0f));
      continue;
    }
    // Embedding rows of tokens 9, 0, 3, 9 went up as the residual stream.
    const auto uploads = device.of("upload");
    ASSERT_GE(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].bytes, 4u * 16 * 4);
    EXPECT_EQ(uploads[1].bytes, 4u * 4);
    EXPECT_EQ(device.of("download").size(), 1u);
    EXPECT_EQ(out[0], 0.5f + 9 * 16);
    EXPECT_EQ(out[16], 0.5f);
  }
}

class CaptionEncoderCpu : public CpuBackendTest {
 protected:
  // Loads the encoder into a fresh runtime and encodes each prompt.
  std::vector<std::vector<float>> encode(const TembrisolV2Model& model, uint32_t dropped, bool streamed,
                                         const std::vector<std::vector<uint32_t>>& prompts) {
    DiffusionRuntime rt;
    rt.text_encoder = &model;
    prepare_cpu_runtime(rt, streamed);
    v2::load_caption_encoder_weights(rt, dropped, static_cast<int32_t>(model.config.embedding_length));
    finish_cpu_runtime(rt);
    std::vector<std::vector<float>> out;
    for (const std::vector<uint32_t>& tokens : prompts) {
      out.emplace_back(tokens.size() * model.config.embedding_length, NAN);
      v2::encode_diffusion_caption(rt, tokens.data(), tokens.size(), out.back().data());
    }
    return out;
  }
};

// The fixture's Qwen3 encoder (3 layers, the last dropped), also as a copy
// whose feed-forward norms carry the converters' name "ffn_norm".
TEST_F(CaptionEncoderCpu, FixtureFeatures) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("zimage", &why)) GTEST_SKIP() << why;
  const auto encoder = fixture.open("text_encoder.gguf");
  const auto renamed = fixture.open("text_encoder.gguf");
  for (v2::TensorRecord& r : renamed->tensors) {
    const size_t at = r.name.find("post_attention_norm");
    if (at != std::string::npos) r.name.replace(at, 19, "ffn_norm");
  }
  std::vector<std::vector<uint32_t>> prompts;
  std::vector<std::vector<float>> want;
  for (const char* name : {"encode-1", "encode-7", "encode-33"}) {
    const auto& c = fixture.case_named(name);
    prompts.push_back(fixture.tokens(c));
    want.push_back(fixture.floats(c, "features"));
  }
  const auto got = encode(*encoder, 1, false, prompts);
  const auto got_renamed = encode(*renamed, 1, false, prompts);
  const double rel = fixture.tolerance("encode_rel");
  for (size_t i = 0; i < prompts.size(); ++i) {
    SCOPED_TRACE(prompts[i].size());
    EXPECT_LE(max_abs_diff(got[i], want[i]), rel * std::max(1.0, max_abs(want[i])));
    EXPECT_EQ(got_renamed[i], got[i]);
  }
}

// A Qwen3 model made here (grouped heads, f32 and Q8_0 matrices) against the
// plain reference, with one and with no layer dropped; streamed placement
// gives the resident result bit for bit.
TEST_F(CaptionEncoderCpu, MatchesThePlainReference) {
  TinyModelSpec spec;
  spec.architecture = "qwen3";
  spec.layers = {TinyLayer::Attention, TinyLayer::Attention, TinyLayer::Attention};
  spec.full_attention_interval = 0;
  spec.query_gate = false;
  spec.heads = 4;
  spec.kv_heads = 2;
  spec.head_dim = 32;
  spec.rope_dims = 32;
  spec.hidden = 64;
  spec.ffn = 96;
  spec.vocab = 80;
  const std::vector<std::vector<uint32_t>> prompts = {{5}, {1, 79, 33, 2, 2, 40, 17, 60, 3, 0, 11, 12, 13, 14, 15, 16,
                                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                                            31, 32, 33, 34, 35, 36, 37}};
  for (uint32_t type : {0u, 8u}) {
    spec.matrix_type = type;
    const auto model = v2::open_model(write_tiny_model(spec, "encoder-" + std::to_string(type) + ".gguf"));
    for (uint32_t dropped : {1u, 0u}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", dropped " + std::to_string(dropped));
      const auto got = encode(*model, dropped, false, prompts);
      for (size_t i = 0; i < prompts.size(); ++i) {
        const std::vector<float> want = reference_caption_features(*model, prompts[i], 3 - dropped);
        EXPECT_LE(max_abs_diff(got[i], want), 2e-4 * std::max(1.0, max_abs(want))) << prompts[i].size() << " tokens";
      }
      if (type == 8 && dropped == 0) {
        EXPECT_EQ(encode(*model, dropped, true, prompts), got);
      }
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
