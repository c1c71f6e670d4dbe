// Configurations refused when a runtime is created, each refusal naming the
// key at fault as the model's files spell it and the value they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_gemma4.h"
#include "support/tiny_qwen4exp.h"

namespace tembrisol::test {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A tiny model's file with its writer edited before it is written (a key
// written again takes the place of the first).
std::string edited(const std::string& name, GgufWriter w, const std::function<void(GgufWriter&)>& edit = nullptr) {
  if (edit) edit(w);
  const std::string path = temp_dir() + "/" + name;
  w.write(path);
  return path;
}

std::string spec_file(const std::string& name, const TinyModelSpec& spec,
                      const std::function<void(GgufWriter&)>& edit = nullptr) {
  return edited(name, tiny_model_writer(spec), edit);
}

// The file with the 4-byte value of `key` stored as another 4-byte type:
// the bytes after the key's name are its type and then its value.
std::string retyped(const std::string& name, const TinyModelSpec& spec, const std::string& key, uint32_t type,
                    uint32_t bits) {
  std::vector<uint8_t> bytes = tiny_model_writer(spec).bytes();
  ByteSink entry;
  entry.str(key);
  entry.u32(kU32);
  const auto at = std::search(bytes.begin(), bytes.end(), entry.bytes.begin(), entry.bytes.end());
  EXPECT_NE(at, bytes.end()) << key;
  if (at != bytes.end()) {
    const size_t type_at = static_cast<size_t>(at - bytes.begin()) + entry.bytes.size() - 4;
    std::memcpy(bytes.data() + type_at, &type, 4);
    std::memcpy(bytes.data() + type_at + 4, &bits, 4);
  }
  const std::string path = temp_dir() + "/" + name;
  write_file(path, bytes);
  return path;
}

uint32_t float_bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The creation refusal of the model at `path` ("(created)" when it creates).
std::string create_text(const std::string& path) {
  OwnedModel m(path);
  if (m.model == nullptr) return "(not opened)";
  return create_error(m.model, zero_options());
}

struct Case {
  const char* what;
  std::string path;
  std::string text;
};

void expect_texts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(create_text(c.path), c.text);
  }
}

// The tokens greedy decoding gives from token 1, one step at a time; empty
// when the model does not create, prepare or decode (the text says why).
std::vector<int> greedy_tokens(const std::string& path, int steps, uint32_t mtp_drafts = 0) {
  OwnedModel m(path);
  OwnedRuntime rt;
  RuntimeOptions options = zero_options();
  options.mtp_drafts = mtp_drafts;
  if (m.model == nullptr) return {};
  const std::string refused = create_runtime(m.model, &options, rt);
  if (!refused.empty()) {
    ADD_FAILURE() << refused;
    return {};
  }
  if (tembrisol_v2_qwen_runtime_prepare(rt.runtime) != 0) {
    ADD_FAILURE() << tembrisol_v2_last_error();
    return {};
  }
  std::vector<int> tokens;
  int token = 1;
  for (int i = 0; i < steps; ++i) {
    if (tembrisol_v2_qwen_runtime_decode(rt.runtime, token, &token) != 0) {
      ADD_FAILURE() << tembrisol_v2_last_error();
      return {};
    }
    tokens.push_back(token);
  }
  return tokens;
}

class ConfigurationRefusals : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  // Checkpoint folders are imported as F32, their packs kept in the test's
  // folder.
  ScopedEnv quant_{"TEMBRISOL_HF_QUANT", std::string("F32")};
  ScopedEnv cache_{"TEMBRISOL_HF_CACHE", temp_dir()};
  ScopedEnv imatrix_{"TEMBRISOL_HF_IMATRIX", std::nullopt};
};

// A rotary base that is not a finite number of 0 or more is refused naming
// its key, for the one base of every family, the windowed layers' base of
// Gemma 4 and Laguna, and config.json's rope_theta where the reader finds it.
TEST_F(ConfigurationRefusals, RotaryBaseIsFiniteAndNotNegative) {
  const std::string lead = " rotary base must be a finite number of 0 or more (0 keeps the family's default): ";
  TinyModelSpec nan = tiny_qwen35_dense(), negative = tiny_qwen35_dense(), infinite = tiny_qwen35_moe();
  nan.rope_base = kNan;
  negative.rope_base = -10000.0f;
  infinite.architecture = "qwen35moe";
  infinite.rope_base = kInf;
  TinyModelSpec laguna = tiny_laguna(), muse = tiny_muse_glimmer(), k2 = tiny_k2_horizon();
  laguna.rope_base_swa = kNan;
  muse.rope_base = -1.0f;
  k2.rope_base = kNan;
  TinyGemma4Spec gemma_swa, gemma_full;
  gemma_swa.swa_rope_base = kInf;
  gemma_full.rope_base = kNan;
  testing::internal::CaptureStderr();  // the import's notices
  expect_texts({
      {"NaN", spec_file("base-nan.gguf", nan), "native Qwen" + lead + "GGUF key qwen35.rope.freq_base is nan"},
      {"negative", spec_file("base-negative.gguf", negative),
       "native Qwen" + lead + "GGUF key qwen35.rope.freq_base is -10000"},
      {"infinite", spec_file("base-inf.gguf", infinite),
       "native Qwen" + lead + "GGUF key qwen35moe.rope.freq_base is inf"},
      {"Laguna windowed", spec_file("laguna-swa.gguf", laguna),
       "native Laguna" + lead + "GGUF key laguna.rope.freq_base_swa is nan"},
      {"Muse Glimmer", spec_file("muse-base.gguf", muse),
       "native Muse Glimmer" + lead + "GGUF key muse-glimmer.rope.freq_base is -1"},
      {"V2-Avoziri", spec_file("k2-base.gguf", k2), "native V2-Avoziri" + lead + "GGUF key v2-avoziri.rope.freq_base is nan"},
      {"Gemma 4 windowed", write_tiny_gemma4(gemma_swa, "gemma-swa.gguf"),
       "native Gemma 4" + lead + "GGUF key gemma4.rope.freq_base_swa is inf"},
      {"Gemma 4 global", write_tiny_gemma4(gemma_full, "gemma-base.gguf"),
       "native Gemma 4" + lead + "GGUF key gemma4.rope.freq_base is nan"},
      {"config.json rope_theta", tiny_qwen35_folder("rope_theta", "-1"),
       "native Qwen" + lead + "config.json text_config.rope_theta is -1"},
      {"config.json rope_parameters", tiny_qwen35_folder("rope_parameters", R"({"rope_theta":1e999})"),
       "native Qwen" + lead + "config.json text_config.rope_parameters.rope_theta is inf"},
      // 0 keeps the default; a base no layer of the family turns at is left
      // alone.
      {"zero", spec_file("base-zero.gguf", tiny_qwen35_dense(),
                         [](GgufWriter& w) { w.f32("qwen35.rope.freq_base", 0.0f); }),
       "(created)"},
      {"unread windowed base", spec_file("unread-swa.gguf", tiny_qwen35_dense(),
                                         [](GgufWriter& w) { w.f32("qwen35.rope.freq_base_swa", kNan); }),
       "(created)"},
  });
  testing::internal::GetCapturedStderr();
}

// The gated attention's query holds twice the rows attn_output takes in; a
// file is gateless only when attn_q holds as many. A gated file whose head
// counts are wrong gets the shape text naming the key instead, and a
// gateless file gets the gate text whatever its head counts say.
TEST_F(ConfigurationRefusals, GatelessOnlyByTheTensors) {
  const auto key = [](const char* name, uint32_t value) {
    return [name, value](GgufWriter& w) { w.u32(std::string("qwen35.") + name, value); };
  };
  TinyModelSpec two_kv = tiny_qwen35_dense(), two_kv_keyless = tiny_qwen35_dense(), gateless = tiny_qwen35_dense();
  two_kv.kv_heads = 2;  // blk.3.attn_k.weight [64, 64]
  two_kv_keyless.kv_heads = 2;
  two_kv_keyless.omit_keys = {"attention.key_length"};
  gateless.architecture = "qwen3";
  gateless.query_gate = false;
  const std::string query = "native Qwen tensor blk.3.attn_q.weight has shape [64, 128], but the configuration gives "
                            "it [64, 256]: dimension 1 is 2 x head_count x head_dim = ";
  expect_texts({
      {"head_count doubled", spec_file("heads-doubled.gguf", tiny_qwen35_dense(), key("attention.head_count", 4)),
       query + "2 x 4 x 32 (head_count from GGUF key qwen35.attention.head_count, head_dim from GGUF key "
               "qwen35.attention.key_length)"},
      {"head_count_kv halved", spec_file("kv-halved.gguf", two_kv, key("attention.head_count_kv", 1)),
       "native Qwen tensor blk.3.attn_k.weight has shape [64, 64], but the configuration gives it [64, 32]: "
       "dimension 1 is head_count_kv x head_dim = 1 x 32 (head_count_kv from GGUF key "
       "qwen35.attention.head_count_kv, head_dim from GGUF key qwen35.attention.key_length)"},
      // Without a key_length the head width comes from attn_k's rows over
      // the key/value heads.
      {"head_count_kv halved, no key_length",
       spec_file("kv-halved-keyless.gguf", two_kv_keyless, key("attention.head_count_kv", 1)),
       query + "2 x 2 x 64 (head_count from GGUF key qwen35.attention.head_count, head_dim from blk.3.attn_k.weight "
               "and GGUF key qwen35.attention.head_count_kv)"},
      {"gateless with head_count doubled",
       spec_file("gateless-heads.gguf", gateless, [](GgufWriter& w) { w.u32("qwen3.attention.head_count", 4); }),
       "native Qwen attention needs a gated query projection: blk.3.attn_q.weight has 64 rows, but query and gate "
       "take 2 x head_count x head_dim = 128 (a plain Qwen3 attention without the gate cannot run here); the text "
       "runtime runs Qwen3.5 (gated) models, and this plain Qwen3 file serves as the Z-Image tower's caption encoder "
       "(tembrisol_v2_diffusion_create)"},
  });
}

// A per-layer attention.head_count_kv array gives each attention layer (and
// the draft block) its entry, as it does for Gemma 4: a file whose entries
// agree with its tensors runs as the same file with one count does, and an
// entry that disagrees is named.
TEST_F(ConfigurationRefusals, PerLayerKvHeadArrays) {
  TinyModelSpec scalar = tiny_qwen35_dense(), sparse = scalar, full = scalar, zero = scalar, wide = scalar;
  sparse.kv_heads_per_layer = {0, 0, 0, 1};  // the DeltaNet layers' entries are not read
  full.kv_heads_per_layer = {1, 1, 1, 1};
  zero.kv_heads_per_layer = {1, 1, 1, 0};
  wide.kv_heads_per_layer = {0, 0, 0, 2};
  const std::vector<int> expected = greedy_tokens(spec_file("kv-scalar.gguf", scalar), 6);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(greedy_tokens(spec_file("kv-sparse.gguf", sparse), 6), expected);
  EXPECT_EQ(greedy_tokens(spec_file("kv-full.gguf", full), 6), expected);
  {
    OwnedModel m(spec_file("kv-sparse.gguf", sparse));
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    EXPECT_EQ(rt->layers[3].kv_head_count, 1u);
    EXPECT_EQ(rt->layers[3].head_dim, 32u);
  }
  // The draft block's cache takes its own entry.
  TinyModelSpec draft_scalar = scalar, draft = scalar;
  draft_scalar.mtp = draft.mtp = true;
  draft.kv_heads_per_layer = {0, 0, 0, 1, 1};
  EXPECT_EQ(greedy_tokens(spec_file("kv-draft.gguf", draft), 4, 2),
            greedy_tokens(spec_file("kv-draft-scalar.gguf", draft_scalar), 4, 2));
  TinyModelSpec short_of_draft = draft;
  short_of_draft.kv_heads_per_layer = {0, 0, 0, 1};
  expect_texts({
      {"no entry for the draft block", spec_file("kv-short.gguf", short_of_draft),
       "native Qwen tensor blk.4.attn_k.weight has shape [64, 32], but the configuration gives it [64, 0]: dimension "
       "1 is head_count_kv x head_dim = 0 x 32 (head_count_kv from the missing entry 4 of GGUF key "
       "qwen35.attention.head_count_kv, head_dim from GGUF key qwen35.attention.key_length)"},
      {"entry 0 for an attention layer", spec_file("kv-zero.gguf", zero),
       "GGUF attention geometry is incomplete: attention.head_count_kv is zero or attn_k is not a matrix: entry 3 of "
       "GGUF key qwen35.attention.head_count_kv is 0, so attention layer 3 has no key/value heads"},
      {"entry against attn_k", spec_file("kv-wide.gguf", wide),
       "native Qwen tensor blk.3.attn_k.weight has shape [64, 32], but the configuration gives it [64, 64]: "
       "dimension 1 is head_count_kv x head_dim = 2 x 32 (head_count_kv from entry 3 of GGUF key "
       "qwen35.attention.head_count_kv, head_dim from GGUF key qwen35.attention.key_length)"},
  });
}

// A block count past the blocks the file holds names the first missing block
// and the block-count key, not what a binder makes of the missing tensors.
TEST_F(ConfigurationRefusals, BlockCountPastTheBlocksHeld) {
  const std::string disagree = ": the block count and the blocks the file holds disagree";
  TinyModelSpec interval2 = tiny_qwen35_dense();
  interval2.layers = {TinyLayer::Delta, TinyLayer::Attention, TinyLayer::Delta, TinyLayer::Attention};
  interval2.full_attention_interval = 2;
  TinyModelSpec draft = tiny_qwen35_dense();
  draft.mtp = true;
  TinyQwen4expSpec q4;
  q4.compress_ratio = 0;  // its ratio list would be short of the count
  expect_texts({
      {"qwen35", spec_file("blocks-6.gguf", tiny_qwen35_dense(), [](GgufWriter& w) { w.u32("qwen35.block_count", 6); }),
       "native Qwen model holds no tensor of block 4, but it has 6 blocks by GGUF key qwen35.block_count" + disagree},
      {"qwen35, interval 2",
       spec_file("blocks-interval.gguf", interval2, [](GgufWriter& w) { w.u32("qwen35.block_count", 6); }),
       "native Qwen model holds no tensor of block 4, but it has 6 blocks by GGUF key qwen35.block_count" + disagree},
      {"qwen4exp", edited("blocks-q4.gguf", tiny_qwen4exp_writer(q4),
                          [](GgufWriter& w) { w.u32("qwen4exp.block_count", 5); }),
       "native qwen4exp model holds no tensor of block 3, but it has 5 blocks by GGUF key qwen4exp.block_count" +
           disagree},
      // The draft block past the count lowers it to the draft block's number.
      {"with a draft block", spec_file("blocks-draft.gguf", draft, [](GgufWriter& w) { w.u32("qwen35.block_count", 7); }),
       "(created)"},
  });
}

// A key the file stores with a type the reader does not take reads as its
// default; creation names the key, the type and the value the file holds
// instead of blaming the default ("the block count is 0", "gives it 0").
TEST_F(ConfigurationRefusals, KeysStoredWithAnotherType) {
  const TinyModelSpec dense = tiny_qwen35_dense();
  const std::string lead = "native Qwen configuration cannot be read: GGUF key ";
  const std::string uint = ", where an unsigned integer (UINT32 or UINT64) is read";
  expect_texts({
      {"float32 block_count", retyped("float-blocks.gguf", dense, "qwen35.block_count", kF32, float_bits(4.0f)),
       lead + "qwen35.block_count is stored as FLOAT32 (4)" + uint},
      {"int32 head_count of -4", retyped("negative-heads.gguf", dense, "qwen35.attention.head_count", kI32,
                                                   static_cast<uint32_t>(-4)),
       lead + "qwen35.attention.head_count is stored as INT32 (-4), where an unsigned integer (UINT32 or UINT64) or "
              "an ARRAY is read"},
      {"int32 head_count_kv of 1", retyped("int-kv.gguf", dense, "qwen35.attention.head_count_kv", kI32, 1),
       lead + "qwen35.attention.head_count_kv is stored as INT32 (1), where an unsigned integer (UINT32 or UINT64) or "
              "an ARRAY is read"},
      // Read as a default, this one would have run with another rotation.
      {"uint32 rope.freq_base",
       spec_file("uint-base.gguf", dense, [](GgufWriter& w) { w.u32("qwen35.rope.freq_base", 10000); }),
       lead + "qwen35.rope.freq_base is stored as UINT32 (10000), where a float (FLOAT32 or FLOAT64) is read"},
      // The later writing of a key counts; keys the reader does not know by
      // name, and other prefixes, are left alone.
      {"written again as read", spec_file("rewritten.gguf", dense,
                                          [](GgufWriter& w) {
                                            w.f32("qwen35.block_count", 4.0f).u32("qwen35.block_count", 4);
                                          }),
       "(created)"},
      {"other names", spec_file("other-names.gguf", dense,
                                [](GgufWriter& w) {
                                  w.f32("qwen35.unknown_count", 4.0f).str("clip.vision.block_count", "4");
                                }),
       "(created)"},
  });
}

}  // namespace
}  // namespace tembrisol::test
