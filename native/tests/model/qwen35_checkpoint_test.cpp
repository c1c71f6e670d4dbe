// Qwen3.5 checkpoints as tools save them: the layer kinds listed in
// config.json's "layer_types", tensors named with or without the
// "language_model." level, and the same model opened from a checkpoint folder
// and from a GGUF file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/safetensors.h"
#include "platform/file_mapping.h"
#include "support/safetensors_writer.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "tembrisol.h"
#include "text/json.h"

using tembrisol::test::SafetensorsWriter;
using tembrisol::test::ScopedEnv;
using tembrisol::test::temp_dir;
using tembrisol::test::write_checkpoint_folder;
using tembrisol::test::write_text_file;
namespace fs = std::filesystem;
namespace tv = tembrisol::v2;

namespace {

// Weights kept as stored (F32 packs), packs written to a folder of the test.
struct ImportEnv {
  // Members are initialized in declaration order, so cache holds its fresh folder before where
  // points TEMBRISOL_HF_CACHE at it. Each ScopedEnv lasts as long as the struct, and imatrix gives
  // TEMBRISOL_HF_IMATRIX no value for the test.
  std::string cache = temp_dir();
  ScopedEnv quant{"TEMBRISOL_HF_QUANT", std::string("F32")};
  ScopedEnv where{"TEMBRISOL_HF_CACHE", cache};
  ScopedEnv imatrix{"TEMBRISOL_HF_IMATRIX", std::nullopt};
};

struct Opened {
  // The destructor closes whatever model open_path stored, also when an assertion ends the test
  // early.
  TembrisolV2Model* model = nullptr;
  std::string notices;
  ~Opened() { tembrisol_v2_model_close(model); }
};

void open_path(const std::string& path, Opened& o) {
  // stderr is captured around the open so the import notices can be checked, and capture ends
  // before the assertion. An ASSERT inside a helper only returns from the helper, so callers go on
  // after a failed open.
  testing::internal::CaptureStderr();
  const int status = tembrisol_v2_model_open(path.c_str(), &o.model);
  o.notices = testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0) << path << ": " << tembrisol_v2_last_error();
}

// What a host learns about a tensor: its record and its bytes.
struct TensorView {
  TensorInfo info;
  std::vector<uint8_t> bytes;
};

std::vector<TensorView> tensors_of(const TembrisolV2Model* m) {
  // Reads each tensor's record and copies its bytes out of the view, so two models can be compared
  // after sorting.
  ModelInfo info{};
  EXPECT_EQ(tembrisol_v2_model_info(m, &info), 0);
  std::vector<TensorView> out(info.tensor_count);
  for (uint64_t i = 0; i < info.tensor_count; ++i) {
    EXPECT_EQ(tembrisol_v2_tensor_info(m, i, &out[i].info), 0);
    // GGUF sizes include the alignment padding up to the next tensor: compare
    // the bytes the shape needs.
    uint64_t elements = 1;
    for (uint32_t d = 0; d < out[i].info.dimension_count; ++d) elements *= out[i].info.dims[d];
    // Only type 0 (F32) is trimmed to elements × 4; every other type keeps the size its record
    // reports.
    const uint64_t bytes = out[i].info.type == 0 ? elements * 4 : out[i].info.size;
    const void* data = nullptr;
    EXPECT_EQ(tembrisol_v2_tensor_view(m, i, 0, bytes, &data), 0) << out[i].info.name;
    // A failed view leaves bytes empty; the EXPECT above has already reported it.
    if (data != nullptr) {
      out[i].bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    }
  }
  return out;
}

// Same names, dims, types and bytes; a GGUF conversion may order its
// tensors differently.
void expect_same_tensors(const TembrisolV2Model* a, const TembrisolV2Model* b, const std::string& what) {
  // Both lists are sorted by name with strcmp so tensors pair up whatever order each source uses.
  // The size ASSERT stops the comparison before indexing past the shorter list.
  std::vector<TensorView> x = tensors_of(a), y = tensors_of(b);
  const auto by_name = [](const TensorView& l, const TensorView& r) {
    return std::strcmp(l.info.name, r.info.name) < 0;
  };
  std::sort(x.begin(), x.end(), by_name);
  std::sort(y.begin(), y.end(), by_name);
  ASSERT_EQ(x.size(), y.size()) << what;
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_STREQ(x[i].info.name, y[i].info.name) << what;
    EXPECT_EQ(x[i].info.dimension_count, y[i].info.dimension_count) << what << ": " << x[i].info.name;
    // All four dims slots are compared, including those past dimension_count.
    for (int d = 0; d < 4; ++d) EXPECT_EQ(x[i].info.dims[d], y[i].info.dims[d]) << what << ": " << x[i].info.name;
    EXPECT_EQ(x[i].info.type, y[i].info.type) << what << ": " << x[i].info.name;
    EXPECT_TRUE(x[i].bytes == y[i].bytes) << what << ": bytes of " << x[i].info.name;
  }
}

// The layer list and configuration record a host reads.
void expect_same_layers(const TembrisolV2Model* a, const TembrisolV2Model* b, const std::string& what) {
  // Compares the window flags, interval and block count in the config, then the window each layer
  // reports through the public call, for every layer of a.
  EXPECT_EQ(a->config.sliding_window_layers, b->config.sliding_window_layers) << what;
  EXPECT_EQ(a->config.full_attention_interval, b->config.full_attention_interval) << what;
  EXPECT_EQ(a->config.block_count, b->config.block_count) << what;
  for (uint32_t layer = 0; layer < a->config.block_count; ++layer) {
    int wa = -1, wb = -1;
    ASSERT_EQ(tembrisol_v2_model_attention_window(a, static_cast<int>(layer), &wa), 0);
    ASSERT_EQ(tembrisol_v2_model_attention_window(b, static_cast<int>(layer), &wb), 0);
    EXPECT_EQ(wa, wb) << what << ": layer " << layer;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any type other than 0 and 1 is written as BF16.
const char* dtype_of(uint32_t type) { return type == 0 ? "F32" : type == 1 ? "F16" : "BF16"; }

// Rewrites a safetensors shard: names through rename ("" drops the tensor).
template <typename Rename>
SafetensorsWriter resave(const std::string& path, Rename rename) {
  // Maps the shard read-only and reads its header, then copies each kept tensor's bytes into the
  // writer, because the mapping is released before the writer is returned.
  tv::platform::MappedFile f;
  EXPECT_EQ(tv::platform::map_file_read_only(path, f), tv::platform::MapStatus::Ok) << path;
  std::vector<tv::SafetensorsEntry> entries;
  uint64_t data_start = 0;
  tv::read_safetensors_header(entries, data_start, f.base, f.bytes);
  SafetensorsWriter out;
  for (const tv::SafetensorsEntry& e : entries) {
    const std::string name = rename(e.name);
    if (name.empty()) continue;
    // The entry's shape is reversed before being handed to the writer, which takes dims in the
    // opposite order.
    const std::vector<uint64_t> shape(e.shape.rbegin(), e.shape.rend());
    out.tensor(name, dtype_of(e.type), shape,
               std::vector<uint8_t>(f.base + e.offset, f.base + e.offset + e.size));
  }
  tv::platform::unmap_file(f);
  return out;
}

// The text model's keys at the top level, saved as Qwen3_5ForCausalLM: what
// a text-only save writes.
std::string text_only_config(const std::string& nested_config, bool keep_interval) {
  // Copies every member of text_config to the top level behind a fixed architecture and
  // model_type. It skips the nested model_type and, unless keep_interval is set,
  // full_attention_interval.
  const tv::JsonValue root = tv::parse_json(nested_config.data(), nested_config.size());
  std::string out = R"({"architectures":["Qwen3_5ForCausalLM"],"model_type":"qwen3_5_text")";
  const tv::JsonValue& text = tv::json_member(root, "text_config");
  for (const auto& [key, value] : text.members) {
    if (key == "model_type" || (!keep_interval && key == "full_attention_interval")) continue;
    std::string json;
    // Numbers keep their original text through number_text. Arrays are written as lists of
    // strings, objects one level deep with string or numeric members, and any other kind as null.
    switch (value.kind) {
      case tv::JsonKind::Number: json = value.number_text; break;
      case tv::JsonKind::Bool: json = value.bool_value ? "true" : "false"; break;
      case tv::JsonKind::String: json = "\"" + value.string_value + "\""; break;
      case tv::JsonKind::Array: {
        json = "[";
        for (size_t i = 0; i < value.elements.size(); ++i) {
          json += (i ? ",\"" : "\"") + value.elements[i].string_value + "\"";
        }
        json += "]";
        break;
      }
      case tv::JsonKind::Object: {
        json = "{";
        bool first = true;
        for (const auto& [k, v] : value.members) {
          json += (first ? "\"" : ",\"") + k + "\":" +
                  (v.kind == tv::JsonKind::String ? "\"" + v.string_value + "\"" : v.number_text);
          first = false;
        }
        json += "}";
        break;
      }
      default: json = "null"; break;
    }
    out += ",\"" + key + "\":" + json;
  }
  return out + "}";
}

std::string text_only_name(const std::string& name) {
  // An empty name tells resave to drop the tensor, so vision tensors are left out.
  // model.language_model.norm.weight becomes model.norm.weight, and names outside both prefixes,
  // such as lm_head.weight, pass unchanged.
  if (name.starts_with("model.visual.")) return "";
  const std::string nested = "model.language_model.";
  return name.starts_with(nested) ? "model." + name.substr(nested.size()) : name;
}

// A three-entry BPE vocabulary with one merge and an end-of-text special token, written beside
// each synthetic checkpoint.
const char kTokenizer[] = R"j({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},
  "added_tokens":[{"id":3,"content":"<|endoftext|>","special":true}],
  "pre_tokenizer":{"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}"}}})j";

}  // namespace

// A folder written here in both forms: multimodal names with the text keys
// under text_config, and a text-only save with model.* names; the layer kinds
// come from layer_types (full attention at layers 1 and 3, no interval key).
TEST(Qwen35Checkpoint, TextOnlySaveOpensLikeTheMultimodalOne) {
  // kText declares four layers whose layer_types put full attention at 1 and 3. The tensor list is
  // a small subset, written once under each prefix, with lm_head.weight at the top level both
  // times.
  ImportEnv env;
  const char* kText = R"("hidden_size":64,"num_hidden_layers":4,"num_attention_heads":2,
    "num_key_value_heads":1,"head_dim":32,"vocab_size":4,"intermediate_size":64,
    "layer_types":["linear_attention","full_attention","linear_attention","full_attention"])";
  struct Tensor {
    const char* name;  // after "model." or "model.language_model."
    const char* dtype;
    std::vector<uint64_t> shape;
  };
  const Tensor tensors[] = {
      {"embed_tokens.weight", "BF16", {4, 64}},
      {"norm.weight", "F32", {64}},
      {"layers.0.input_layernorm.weight", "F32", {64}},
      {"layers.1.self_attn.q_proj.weight", "BF16", {64, 64}},
      {"layers.3.mlp.up_proj.weight", "BF16", {64, 64}},
  };
  auto write = [&](const std::string& prefix, const std::string& config) {
    SafetensorsWriter shard;
    for (const Tensor& t : tensors) shard.tensor(prefix + t.name, t.dtype, t.shape);
    shard.tensor("lm_head.weight", "BF16", {4, 64});
    const std::string folder = temp_dir();
    write_checkpoint_folder(folder, config, {shard});
    write_text_file(folder + "/tokenizer.json", kTokenizer);
    return folder;
  };
  // The multimodal form nests kText under text_config; the text-only form below puts the same keys
  // at the top level.
  const std::string nested = write("model.language_model.",
      std::string(R"({"architectures":["Qwen3_5ForConditionalGeneration"],"model_type":"qwen3_5",
        "text_config":{)") + kText + "}}");
  const std::string text_only =
      write("model.", std::string(R"({"architectures":["Qwen3_5ForCausalLM"],)") + kText + "}");

  Opened a, b;
  open_path(nested, a);
  open_path(text_only, b);
  // Linear-attention layers are marked 1 and full-attention layers 0. Full attention at layers 1
  // and 3 gives an interval of 2, although no interval key is written.
  EXPECT_EQ(a.model->config.sliding_window_layers, (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(a.model->config.full_attention_interval, 2u);
  expect_same_layers(a.model, b.model, "text-only save");
  expect_same_tensors(a.model, b.model, "text-only save");
  // The notice names the sources' own types.
  EXPECT_NE(a.notices.find(" MiB bf16+f32 -> "), std::string::npos) << a.notices;

  // A folder holding both namings holds the model twice: refused.
  SafetensorsWriter both;
  // The same norm tensor under both spellings makes the open return -1 and leave the model pointer
  // null. The error names both tensors and the folder.
  both.tensor("model.language_model.norm.weight", "F32", {64});
  both.tensor("model.norm.weight", "F32", {64});
  const std::string mixed = temp_dir();
  write_checkpoint_folder(mixed, std::string(R"({"model_type":"qwen3_5_text",)") + kText + "}", {both});
  write_text_file(mixed + "/tokenizer.json", kTokenizer);
  TembrisolV2Model* m = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tembrisol_v2_model_open(mixed.c_str(), &m), -1);
  // The captured text is discarded; the capture only needs ending.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(std::string(tembrisol_v2_last_error()),
            "HF checkpoint names its tensors both model.language_model.* and model.*: "
            "model.language_model.norm.weight, model.norm.weight in " + mixed);
}

// The shared Qwen3.5 checkpoint as saved by an independent implementation,
// the same checkpoint re-saved text-only without an interval, and its GGUF
// conversion: one model, whichever way it is opened.
TEST(Qwen35Checkpoint, FixtureFolderTextOnlySaveAndGgufDescribeOneModel) {
  const std::string shared = tembrisol::test::shared_dir();
  const std::string folder = shared + "/fixtures/forward/qwen35-dense";
  // The test is skipped, not failed, when the shared fixtures are absent.
  if (shared.empty() || !fs::exists(folder + "/config.json")) {
    GTEST_SKIP() << tembrisol::test::shared_fixture_absent("fixtures/forward/qwen35-dense");
  }
  ImportEnv env;
  const std::string config = read_file(folder + "/config.json");
  // Checks the premise: with no interval key, the layer kinds must come from layer_types alone.
  ASSERT_EQ(config.find("full_attention_interval"), std::string::npos)
      << "the fixture is expected to give its layer kinds by layer_types alone";

  // The copy gets a text-only config without the interval, the shard resaved under text-only
  // names, and the fixture's tokenizer and generation files.
  const std::string copy = temp_dir();
  write_checkpoint_folder(copy, text_only_config(config, false),
                          {resave(folder + "/model.safetensors", text_only_name)});
  for (const char* file : {"tokenizer.json", "tokenizer_config.json", "generation_config.json"}) {
    write_text_file(copy + "/" + file, read_file(folder + "/" + file));
  }

  Opened saved, text_only, gguf;
  open_path(folder, saved);
  open_path(copy, text_only);
  open_path(shared + "/fixtures/forward/qwen35-dense.gguf", gguf);
  EXPECT_NE(saved.notices.find(" MiB f32 -> "), std::string::npos) << saved.notices;
  // Three linear-attention layers, then one full-attention layer: interval 4.
  EXPECT_EQ(saved.model->config.sliding_window_layers, (std::vector<uint8_t>{1, 1, 1, 0}));
  EXPECT_EQ(saved.model->config.full_attention_interval, 4u);

  expect_same_layers(saved.model, text_only.model, "text-only save");
  expect_same_tensors(saved.model, text_only.model, "text-only save");
  expect_same_layers(saved.model, gguf.model, "GGUF");
  expect_same_tensors(saved.model, gguf.model, "GGUF");

  // The configuration record agrees value for value.
  ModelConfig from_folder{}, from_gguf{};
  ASSERT_EQ(tembrisol_v2_model_config(saved.model, &from_folder), 0);
  ASSERT_EQ(tembrisol_v2_model_config(gguf.model, &from_gguf), 0);
  // A byte comparison of the whole record, so every field must match between the folder and the
  // GGUF.
  EXPECT_EQ(std::memcmp(&from_folder, &from_gguf, sizeof from_folder), 0);
}

// The mixture-of-experts family is imported from GGUF only: its checkpoint
// folder is refused by name, its GGUF file opens with the same layer list.
TEST(Qwen35Checkpoint, MoeFolderIsRefusedAndItsGgufOpens) {
  const std::string shared = tembrisol::test::shared_dir();
  const std::string base = shared + "/fixtures/forward/qwen35-moe";
  if (shared.empty() || !fs::exists(base + "/config.json") || !fs::exists(base + ".gguf")) {
    GTEST_SKIP() << tembrisol::test::shared_fixture_absent("fixtures/forward/qwen35-moe");
  }
  ImportEnv env;
  TembrisolV2Model* m = nullptr;
  // The MoE folder is refused by its model type. The message points to the GGUF form and names
  // config.json.
  EXPECT_EQ(tembrisol_v2_model_open(base.c_str(), &m), -1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(std::string(tembrisol_v2_last_error()),
            "unsupported HF architecture \"qwen3_5_moe\" (Qwen3.5 mixture-of-experts folders are not imported: "
            "the model's GGUF form, architecture qwen35moe, runs) in " +
                base + "/config.json");

  Opened gguf;
  open_path(base + ".gguf", gguf);
  // The GGUF opens under architecture qwen35moe with three linear-attention layers followed by one
  // full-attention layer.
  EXPECT_EQ(gguf.model->config.architecture, "qwen35moe");
  EXPECT_EQ(gguf.model->config.sliding_window_layers, (std::vector<uint8_t>{1, 1, 1, 0}));
}
