/*
 * Tests opening a safetensors checkpoint folder end to end through the C API. Opening reads the
 * config and tokenizer, renames tensors to GGUF names, quantizes them and writes a "tembrisol-"
 * pack that later opens map instead of quantizing again. The helpers build small random
 * checkpoints and keep each source tensor by its GGUF name. Folders are opened with stderr
 * captured, and each tensor is checked to decode back to its source within its type's step.
 * IsolatedCache pins the cache and quantization variables for each test. The cases cover cache
 * keys, damaged packs and folders, error texts, quantization options, concurrent imports, profile
 * lines and several model families.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "quant/block_formats.h"
#include "quant/small_floats.h"
#include "support/safetensors_writer.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "tembrisol.h"

using tembrisol::test::SafetensorsWriter;
using tembrisol::test::ScopedEnv;
using tembrisol::test::temp_dir;
using tembrisol::test::write_checkpoint_folder;
using tembrisol::test::write_text_file;
using tembrisol::v2::GgmlType;
namespace fs = std::filesystem;

namespace {

// Type ids compared with TensorInfo.type, and the sizes of the tiny model, which match the configs
// written below.
constexpr uint32_t kF32 = 0, kQ8_0 = 8, kQ4_K = 12, kQ5_K = 13, kQ6_K = 14;
constexpr int kHidden = 256, kVocab = 64, kFfn = 512;

// Every test keeps the user cache root inside its own temporary folder.
struct IsolatedCache {
  // root is declared before xdg, so it is already set when xdg is built. Members are destroyed in
  // reverse order, and each ScopedEnv restores its variable.
  std::string root = temp_dir();
  ScopedEnv cache{"TEMBRISOL_HF_CACHE", std::nullopt};
  ScopedEnv xdg{"XDG_CACHE_HOME", root};
  ScopedEnv quant{"TEMBRISOL_HF_QUANT", std::nullopt};
  ScopedEnv imatrix{"TEMBRISOL_HF_IMATRIX", std::nullopt};
  ScopedEnv profile{"TEMBRISOL_HF_PROFILE", std::nullopt};
};

// Source tensors: the values as the checkpoint stores them (already rounded
// to the stored type), keyed by their GGUF name.
struct Source {
  std::vector<uint64_t> shape;  // outermost first
  std::vector<float> values;
  float offset = 0.0f;  // what the import adds (norms stored as offsets from 1)
};

// Serializes values in the given dtype, and rewrites each value in place with the value its half
// or bf16 bits decode to. The caller's copy then equals what the checkpoint stores, so decode
// checks are not thrown off by that rounding. Any dtype other than F32 and F16 is treated as BF16.
std::vector<uint8_t> encode(const std::string& dtype, std::vector<float>& values) {
  std::vector<uint8_t> out;
  for (float& v : values) {
    if (dtype == "F32") {
      uint8_t b[4];
      std::memcpy(b, &v, 4);
      out.insert(out.end(), b, b + 4);
    } else {
      const uint16_t h = dtype == "F16" ? tembrisol::v2::f32_to_half_bits(v)
                                        : tembrisol::v2::f32_to_bf16_bits(v);
      v = dtype == "F16" ? tembrisol::v2::qwen_half_value(h) : tembrisol::v2::bf16_to_f32(h);
      // Low byte first, the byte order safetensors uses.
      out.push_back(uint8_t(h));
      out.push_back(uint8_t(h >> 8));
    }
  }
  return out;
}

struct Checkpoint {
  std::string folder;
  std::vector<std::string> shards;
  std::map<std::string, Source> sources;  // by GGUF name
};

// Fills a tensor of the given shape with normal(0, 0.5) values from a fixed seed, so each run
// writes the same bytes. The element count is the product of the shape; {64, 256} gives 16384.
// encode runs before the Source is stored, so the sources hold rounded values under the GGUF name
// the import should produce.
void add(SafetensorsWriter& shard, Checkpoint& c, const std::string& hf, const std::string& gguf,
         const std::string& dtype, std::vector<uint64_t> shape, uint32_t seed) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.5f);
  std::vector<float> values(n);
  for (float& v : values) v = dist(rng);
  shard.tensor(hf, dtype, shape, encode(dtype, values));
  c.sources[gguf] = Source{shape, values};
}

// Two heads of head_dim 128 give the hidden size of 256. A single key/value head is why k_proj has
// 128 rows. tie_word_embeddings false keeps output.weight a separate tensor.
const char kQwen3Config[] = R"({"model_type":"qwen3","hidden_size":256,"num_hidden_layers":1,
  "num_attention_heads":2,"num_key_value_heads":1,"head_dim":128,"intermediate_size":512,
  "max_position_embeddings":4096,"vocab_size":64,"eos_token_id":3,"tie_word_embeddings":false})";

// A minimal BPE tokenizer: "a", "b" and the merge "a b" giving "ab" = 2, plus special token 3,
// which the config names as eos. extra_added is spliced inside the added_tokens array, so it must
// start with a comma. The split pattern must be one the runtime recognizes, as the "unknown
// splitter" case shows.
std::string tokenizer_json(const std::string& extra_added = "") {
  return std::string(R"j({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},
    "added_tokens":[{"id":3,"content":"<|endoftext|>","special":true})j") +
         extra_added + R"j(],
    "pre_tokenizer":{"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}"}}})j";
}

// A one-layer Qwen3 checkpoint in two shards mixing F32, F16 and BF16.
Checkpoint qwen3_checkpoint(const std::string& folder) {
  Checkpoint c;
  c.folder = folder;
  fs::create_directories(folder);
  SafetensorsWriter one, two;
  add(one, c, "model.embed_tokens.weight", "token_embd.weight", "BF16", {kVocab, kHidden}, 1);
  add(one, c, "model.layers.0.self_attn.q_proj.weight", "blk.0.attn_q.weight", "BF16", {kHidden, kHidden}, 2);
  add(one, c, "model.layers.0.self_attn.k_proj.weight", "blk.0.attn_k.weight", "F16", {128, kHidden}, 3);
  add(one, c, "model.layers.0.input_layernorm.weight", "blk.0.attn_norm.weight", "F32", {kHidden}, 4);
  add(two, c, "model.layers.0.mlp.up_proj.weight", "blk.0.ffn_up.weight", "F32", {kFfn, kHidden}, 5);
  add(two, c, "model.layers.0.mlp.down_proj.weight", "blk.0.ffn_down.weight", "BF16", {kHidden, kFfn}, 6);
  add(two, c, "model.norm.weight", "output_norm.weight", "BF16", {kHidden}, 7);
  add(two, c, "lm_head.weight", "output.weight", "F16", {kVocab, kHidden}, 8);
  // Returns the shard paths in order; shards[1] holds the feed-forward, output norm and output
  // tensors.
  c.shards = write_checkpoint_folder(folder, kQwen3Config, {one, two});
  write_text_file(folder + "/tokenizer.json", tokenizer_json());
  return c;
}

struct Opened {
  // Owns the opened handle and closes it on scope exit; notices keeps what the open printed.
  TembrisolV2Model* model = nullptr;
  std::string notices;
  ~Opened() { tembrisol_v2_model_close(model); }
};

// Opens the folder, keeping what it printed.
int open_folder(const std::string& folder, Opened& o) {
  // Capture must be paired with GetCapturedStderr before any other capture starts.
  testing::internal::CaptureStderr();
  const int status = tembrisol_v2_model_open(folder.c_str(), &o.model);
  o.notices = testing::internal::GetCapturedStderr();
  return status;
}

// Returns "<opened>" on success, so callers can tell that apart from any error text. A failed open
// must also leave the model pointer null.
std::string open_error(const std::string& folder) {
  Opened o;
  if (open_folder(folder, o) == 0) return "<opened>";
  EXPECT_EQ(o.model, nullptr);
  return tembrisol_v2_last_error();
}

std::vector<std::string> packs_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // rfind at position 0 is a starts-with test; packs are recognized only by the "tembrisol-"
    // prefix.
    if (name.rfind("tembrisol-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

const TensorInfo find(const TembrisolV2Model* m, const std::string& name) {
  TensorInfo info{};
  // A failed lookup fails the test and returns a zeroed TensorInfo.
  EXPECT_EQ(tembrisol_v2_tensor_find(m, name.c_str(), &info), 0) << name;
  return info;
}

// Each tensor decodes to its source within the error of its block type:
// half a quantization step of a block, with the step bounded by the range of
// the row over the type's levels.
void expect_decodes_to_source(const TembrisolV2Model* m, const Checkpoint& c) {
  for (const auto& [name, source] : c.sources) {
    const TensorInfo info = find(m, name);
    const void* data = nullptr;
    ASSERT_EQ(tembrisol_v2_tensor_view(m, 0, 0, 0, &data), 0);
    uint64_t index = 0;
    // Linear search by name for the tensor's index; if the name is absent, index equals
    // tensor_count and the view call below is expected to fail.
    for (; index < m->tensor_count(); ++index) {
      if (m->tensor_at(index)->name == name) break;
    }
    ASSERT_EQ(tembrisol_v2_tensor_view(m, index, 0, info.size, &data), 0);
    // The last shape entry is the innermost, so values.size() / cols is the row count.
    const uint64_t cols = source.shape.back();
    // F32 gets zero tolerance. Q8_0, Q6_K and Q5_K get their own level counts, and every other
    // type, here Q4_K, gets 7.
    const double levels = info.type == kF32 ? 0 : info.type == kQ8_0 ? 127 : info.type == kQ6_K ? 31
                        : info.type == kQ5_K ? 15 : 7;
    for (uint64_t r = 0; r < source.values.size() / cols; ++r) {
      float lo = 0, hi = 0;
      for (uint64_t j = 0; j < cols; ++j) {
        lo = std::min(lo, source.values[r * cols + j]);
        hi = std::max(hi, source.values[r * cols + j]);
      }
      // lo and hi start at 0, so the range always spans zero. A Q4_K row from -1.2 to 1.3 allows
      // 2.5 / 7, about 0.357.
      const double tolerance = levels == 0 ? 0.0 : (hi - lo) / levels;
      for (uint64_t j = 0; j < cols; ++j) {
        const float got = tembrisol::v2::qwen_tensor_value(data, static_cast<GgmlType>(info.type), r * cols + j);
        // The expected value adds source.offset, which is nonzero only for norms the import shifts
        // by 1.
        ASSERT_NEAR(got, source.values[r * cols + j] + source.offset, tolerance)
            << name << " row " << r << " col " << j;
      }
    }
  }
}

// Sets both the access and the modification time to whole seconds, changing a shard's cache key
// without touching its bytes.
void set_mtime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

}  // namespace

TEST(HfImport, FolderOpensQuantizedThenMapsItsPackUntilAShardChanges) {
  IsolatedCache env;
  // Under Q4_K the token embedding is also Q4_K, the output is Q5_K, and one-dimensional norms
  // stay F32.
  ScopedEnv quant("TEMBRISOL_HF_QUANT", "Q4_K");
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/Qwen3-Tiny");

  Opened first;
  ASSERT_EQ(open_folder(c.folder, first), 0) << tembrisol_v2_last_error();
  // The count is the eight tensors qwen3_checkpoint writes.
  EXPECT_NE(first.notices.find("[tembrisol] safetensors: 8 tensors, "), std::string::npos) << first.notices;
  EXPECT_NE(first.notices.find("quantized in"), std::string::npos) << first.notices;
  const std::vector<std::string> packs = packs_in(c.folder);
  ASSERT_EQ(packs.size(), 1u);
  // The pack is written into the checkpoint folder, the first candidate, and the notice names its
  // path.
  EXPECT_NE(first.notices.find("; cached to " + packs[0]), std::string::npos) << first.notices;

  ModelInfo info;
  ASSERT_EQ(tembrisol_v2_model_info(first.model, &info), 0);
  EXPECT_STREQ(info.format, "safetensors");
  EXPECT_STREQ(info.architecture, "qwen3");
  // The model name is the last component of the folder path.
  EXPECT_STREQ(info.name, "Qwen3-Tiny");
  EXPECT_EQ(info.tensor_count, 8u);
  EXPECT_EQ(find(first.model, "token_embd.weight").type, kQ4_K);
  EXPECT_EQ(find(first.model, "output.weight").type, kQ5_K);
  EXPECT_EQ(find(first.model, "blk.0.ffn_down.weight").type, kQ4_K);
  EXPECT_EQ(find(first.model, "blk.0.attn_norm.weight").type, kF32);
  const TensorInfo down = find(first.model, "blk.0.ffn_down.weight");
  EXPECT_EQ(down.dimension_count, 2u);
  // dims list the innermost dimension first: source shape {256, 512} is reported as {512, 256}.
  EXPECT_EQ(down.dims[0], uint64_t(kFfn));
  EXPECT_EQ(down.dims[1], uint64_t(kHidden));
  expect_decodes_to_source(first.model, c);
  uint32_t id = 0;
  // The tokenizer is loaded with the model: "ab" is id 2 in the vocab.
  ASSERT_EQ(tembrisol_v2_token_id(first.model, "ab", &id), 0);
  EXPECT_EQ(id, 2u);

  // The second open maps the pack: same tensors, same bytes.
  Opened second;
  ASSERT_EQ(open_folder(c.folder, second), 0) << tembrisol_v2_last_error();
  EXPECT_NE(second.notices.find("mapped from " + packs[0]), std::string::npos) << second.notices;
  // A mapped open prints no quantization notice.
  EXPECT_EQ(second.notices.find("quantized"), std::string::npos);
  ASSERT_EQ(second.model->tensor_count(), first.model->tensor_count());
  for (uint64_t i = 0; i < first.model->tensor_count(); ++i) {
    const auto* a = first.model->tensor_at(i);
    const auto* b = second.model->tensor_at(i);
    ASSERT_EQ(a->name, b->name);
    ASSERT_EQ(a->size, b->size);
    // Byte equality shows the pack holds exactly what the first import produced.
    ASSERT_EQ(std::memcmp(tembrisol::v2::tensor_data(*first.model, *a),
                          tembrisol::v2::tensor_data(*second.model, *b), a->size), 0) << a->name;
  }

  // matvec on an imported tensor equals a double-precision reference over
  // its decoded values.
  std::vector<float> x(kFfn), y(kHidden);
  // Deterministic inputs. The tolerance scales with the sum of |w·x|, so only float accumulation
  // error is allowed and not quantization error.
  for (int i = 0; i < kFfn; ++i) x[i] = std::sin(0.37f * i);
  ASSERT_EQ(tembrisol_v2_matvec(second.model, "blk.0.ffn_down.weight", x.data(), kFfn, y.data(), kHidden), 0);
  const tembrisol::v2::TensorRecord* rec = nullptr;
  for (uint64_t i = 0; i < second.model->tensor_count(); ++i) {
    if (second.model->tensor_at(i)->name == "blk.0.ffn_down.weight") rec = second.model->tensor_at(i);
  }
  ASSERT_NE(rec, nullptr);
  for (int r = 0; r < kHidden; ++r) {
    double want = 0, scale = 0;
    for (int j = 0; j < kFfn; ++j) {
      const double w = tembrisol::v2::qwen_tensor_value(tembrisol::v2::tensor_data(*second.model, *rec),
                                                        GgmlType::Q4_K, uint64_t(r) * kFfn + j);
      want += w * x[j];
      scale += std::fabs(w * x[j]);
    }
    ASSERT_NEAR(y[r], want, 1e-5 * scale + 1e-6) << r;
  }

  // A new modification time of one shard is a new key: quantized again under
  // another name, and the old pack stays.
  set_mtime(c.shards[1], 1000000000);
  Opened third;
  ASSERT_EQ(open_folder(c.folder, third), 0) << tembrisol_v2_last_error();
  EXPECT_NE(third.notices.find("quantized in"), std::string::npos) << third.notices;
  // The pack under the old key is not removed, so two packs now sit in the folder.
  EXPECT_EQ(packs_in(c.folder).size(), 2u);
}

TEST(HfImport, DamagedPackIsReplacedByAFreshImport) {
  IsolatedCache env;
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  {
    Opened o;
    ASSERT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
    // Qwen3 defaults: Q8_0 matrices, Q6_K embeddings and output.
    EXPECT_EQ(find(o.model, "blk.0.attn_q.weight").type, kQ8_0);
    EXPECT_EQ(find(o.model, "token_embd.weight").type, kQ6_K);
    EXPECT_EQ(find(o.model, "output.weight").type, kQ6_K);
  }
  const std::string pack = packs_in(c.folder).at(0);
  // The intact size, used to confirm that each re-import writes a whole pack again.
  const auto full = fs::file_size(pack);
  // Cut inside the data, cut inside the table, and a shape that claims more
  // bytes than the entry holds: each costs one re-import, never a short
  // tensor.
  const std::vector<std::function<void()>> damage = {
      [&] { fs::resize_file(pack, full - 1); },
      [&] { fs::resize_file(pack, 100); },
      [&] {
        FILE* f = std::fopen(pack.c_str(), "r+b");
        // The first entry's name length is at 56; its first dimension sits
        // after the name and the dimension count.
        std::fseek(f, 56, SEEK_SET);
        uint32_t length = 0;
        ASSERT_EQ(std::fread(&length, 4, 1, f), 1u);
        std::fseek(f, 56 + 4 + length + 4 + 8, SEEK_SET);
        // 2^20 rows claims far more bytes than the entry holds.
        const uint64_t rows = 1u << 20;
        std::fwrite(&rows, 8, 1, f);
        std::fclose(f);
      },
  };
  // Each damage hits the pack left by the previous re-import. Each open must quantize again,
  // decode correctly and restore the full size.
  for (size_t i = 0; i < damage.size(); ++i) {
    damage[i]();
    Opened o;
    ASSERT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
    EXPECT_NE(o.notices.find("quantized in"), std::string::npos) << i << o.notices;
    expect_decodes_to_source(o.model, c);
    EXPECT_EQ(fs::file_size(pack), full) << "the pack is whole again";
  }
}

TEST(HfImport, CacheVariablesChooseWhereThePackGoes) {
  IsolatedCache env;
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  {
    ScopedEnv off("TEMBRISOL_HF_CACHE", "off");
    Opened o;
    ASSERT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
    // With caching off, nothing is written and no write failure is reported.
    EXPECT_EQ(o.notices.find("could not write"), std::string::npos);
    EXPECT_TRUE(packs_in(c.folder).empty());
  }
  {
    const std::string absent = env.root + "/absent";
    ScopedEnv only("TEMBRISOL_HF_CACHE", absent);
    Opened o;
    ASSERT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
    // An unwritable explicit path only prints a notice; the open still succeeds.
    EXPECT_NE(o.notices.find("could not write the quantized cache to " + absent + "/tembrisol-"),
              std::string::npos) << o.notices;
  }
  // A folder that refuses the pack leaves it to the user cache root; a
  // corrupt file under the folder's name then does not hide it.
  {
    Opened o;
    ASSERT_EQ(open_folder(c.folder, o), 0);
  }
  const std::string in_folder = packs_in(c.folder).at(0);
  const std::string in_root = env.root + "/tembrisol/" + fs::path(in_folder).filename().string();
  // The same pack under the same name in the user root, followed by a file in the folder that is
  // not a valid pack. The failed first candidate is skipped, and the copy in the root is mapped
  // without a re-import.
  fs::copy_file(in_folder, in_root);
  write_text_file(in_folder, "TEMBRISQ but not a pack");
  Opened o;
  ASSERT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
  EXPECT_NE(o.notices.find("mapped from " + in_root), std::string::npos) << o.notices;
}

TEST(HfImport, FamiliesTheConfigReadersCover) {
  IsolatedCache env;
  {
    // Bailing: Q6_K everywhere by default, experts stacked into one tensor.
    const std::string folder = temp_dir() + "/bailing";
    fs::create_directories(folder);
    Checkpoint c;
    SafetensorsWriter shard;
    add(shard, c, "model.word_embeddings.weight", "token_embd.weight", "BF16", {kVocab, kHidden}, 11);
    // "e0" and "e1" are only labels for the sources. These tensors are stacked under
    // blk.0.ffn_up_exps.weight, so expect_decodes_to_source is not used here.
    add(shard, c, "model.layers.0.mlp.experts.0.up_proj.weight", "e0", "BF16", {32, kHidden}, 12);
    add(shard, c, "model.layers.0.mlp.experts.1.up_proj.weight", "e1", "BF16", {32, kHidden}, 13);
    write_checkpoint_folder(folder, R"({"model_type":"bailing_hybrid","hidden_size":256,
      "num_hidden_layers":1,"num_attention_heads":2,"num_experts":2,"num_experts_per_tok":1,
      "vocab_size":64,"head_dim":128})", {shard});
    write_text_file(folder + "/tokenizer.json", tokenizer_json());
    // The open export checks a Bailing checkpoint after importing it, which
    // this partial one fails; the import road alone gives the tensors.
    EXPECT_EQ(open_error(folder), "bailingmoe3 checkpoint is missing output_norm.weight in " + folder);
    Opened o;
    testing::internal::CaptureStderr();
    // open_model skips the check the C entry point runs after import. release hands the handle to
    // Opened so it is closed, and the captured stderr is discarded.
    o.model = tembrisol::v2::open_model(folder).release();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(find(o.model, "token_embd.weight").type, kQ6_K);
    const TensorInfo experts = find(o.model, "blk.0.ffn_up_exps.weight");
    EXPECT_EQ(experts.type, kQ6_K);
    EXPECT_EQ(experts.dimension_count, 3u);
    // Expert 1's slice is the second expert's source rows.
    std::vector<float> x(kHidden, 0.0f), y(32);
    x[5] = 1.0f;
    // x is one-hot at column 5, so for expert 1 each y[r] is column 5 of row r of e1, that is
    // values[r * 256 + 5]; 0.05 allows for Q6_K error.
    ASSERT_EQ(tembrisol_v2_expert_matvec(o.model, "blk.0.ffn_up_exps.weight", 1, x.data(), kHidden, y.data(), 32), 0)
        << tembrisol_v2_last_error();
    for (int r = 0; r < 32; ++r) EXPECT_NEAR(y[r], c.sources["e1"].values[r * kHidden + 5], 0.05) << r;

    ScopedEnv q3("TEMBRISOL_HF_QUANT", "Q3_K");
    // The refusal text is wrapped in a leading phrase and followed by " in " and the folder.
    EXPECT_EQ(open_error(folder),
              "this checkpoint cannot be quantized as requested: no GPU routed-expert kernel "
              "decodes it, which would leave every routed layer on the CPU; Q4_K is the smallest "
              "a mixture-of-experts checkpoint can be packed to in " + folder);
  }
  {
    // Z-Image transformer: no tokenizer, Q8_0 by default.
    const std::string folder = temp_dir() + "/transformer";
    fs::create_directories(folder);
    Checkpoint c;
    SafetensorsWriter shard;
    add(shard, c, "layers.0.attention.to_out.0.weight", "layers.0.attention.to_out.0.weight", "BF16",
        {kHidden, kHidden}, 21);
    // A one-dimensional bias beside a single matrix: only the matrix type is checked, and both
    // must decode to their sources.
    add(shard, c, "layers.0.attention.to_k.bias", "layers.0.attention.to_k.bias", "F32", {kHidden}, 22);
    write_checkpoint_folder(folder, R"({"_class_name":"ZImageTransformer2DModel","dim":256,
      "n_layers":1,"n_refiner_layers":1,"n_heads":2,"cap_feat_dim":256,"in_channels":16,
      "all_patch_size":[2],"axes_dims":[32,48,48],"axes_lens":[1536,512,512]})", {shard});
    Opened o;
    ASSERT_EQ(open_folder(folder, o), 0) << tembrisol_v2_last_error();
    // This architecture needs no tokenizer, so the open mentions none.
    EXPECT_EQ(o.notices.find("tokenizer"), std::string::npos);
    EXPECT_EQ(find(o.model, "layers.0.attention.to_out.0.weight").type, kQ8_0);
    expect_decodes_to_source(o.model, c);
  }
  {
    // AutoencoderKL: everything F32 whatever TEMBRISOL_HF_QUANT says.
    ScopedEnv q4("TEMBRISOL_HF_QUANT", "Q4_K");
    const std::string folder = temp_dir() + "/vae";
    fs::create_directories(folder);
    Checkpoint c;
    SafetensorsWriter shard;
    add(shard, c, "decoder.conv_in.weight", "decoder.conv_in.weight", "F16", {8, 4, 3, 3}, 31);
    add(shard, c, "decoder.mid.weight", "decoder.mid.weight", "BF16", {kHidden, kHidden}, 32);
    write_checkpoint_folder(folder, R"({"_class_name":"AutoencoderKL","latent_channels":4,
      "out_channels":3,"block_out_channels":[8,8,8,8],"scaling_factor":0.3611,"shift_factor":0.1159,
      "up_block_types":["UpDecoderBlock2D","UpDecoderBlock2D","UpDecoderBlock2D","UpDecoderBlock2D"]})",
                            {shard});
    Opened o;
    ASSERT_EQ(open_folder(folder, o), 0) << tembrisol_v2_last_error();
    // A four-dimensional convolution weight keeps all four dimensions.
    EXPECT_EQ(find(o.model, "decoder.conv_in.weight").dimension_count, 4u);
    expect_decodes_to_source(o.model, c);
    // Every tensor is F32 despite the Q4_K request.
    for (uint64_t i = 0; i < o.model->tensor_count(); ++i) EXPECT_EQ(uint32_t(o.model->tensor_at(i)->type), kF32);
  }
  {
    // A text encoder without tokenizer.json reads its sibling tokenizer
    // folder, and the chat template from tokenizer_config.json.
    const std::string base = temp_dir();
    Checkpoint c = qwen3_checkpoint(base + "/text_encoder");
    fs::remove(c.folder + "/tokenizer.json");
    fs::create_directories(base + "/tokenizer");
    write_text_file(base + "/tokenizer/tokenizer.json", tokenizer_json());
    write_text_file(base + "/tokenizer/tokenizer_config.json",
                    R"({"chat_template":[{"name":"tool","template":"T"},{"name":"default","template":"D"}]})");
    write_text_file(c.folder + "/generation_config.json", R"({"eos_token_id":[1,3]})");
    Opened o;
    // The trailing slash still resolves the sibling folders, but the derived name comes out empty.
    ASSERT_EQ(open_folder(c.folder + "/", o), 0) << tembrisol_v2_last_error();
    uint64_t length = 0;
    char text[8];
    // Of the named templates, the one named "default" is returned; an 8-byte buffer fits "D" and
    // its terminator.
    ASSERT_EQ(tembrisol_v2_model_chat_template(o.model, text, sizeof text, &length), 0);
    EXPECT_STREQ(text, "D");
    ModelInfo info;
    ASSERT_EQ(tembrisol_v2_model_info(o.model, &info), 0);
    EXPECT_STREQ(info.name, "");  // the path ends with a slash
  }
}

TEST(HfImport, DamagedFoldersFailWithATextAndLeaveNothingOpen) {
  IsolatedCache env;
  const std::string base = temp_dir();
  int n = 0;
  // Each call builds a new checkpoint in its own folder, so damage never carries over to the next
  // case.
  auto fresh = [&] { return qwen3_checkpoint(base + "/c" + std::to_string(n++)); };
  struct Case {
    const char* what;
    std::function<void(const Checkpoint&)> damage;
    // An empty prefix only requires some nonempty error text.
    std::string error;  // a prefix of the expected text
  };
  const std::vector<Case> cases = {
      {"empty config", [](const Checkpoint& c) { write_text_file(c.folder + "/config.json", ""); },
       "cannot read config.json"},
      {"config not JSON", [](const Checkpoint& c) { write_text_file(c.folder + "/config.json", "{\"model_type\":"); },
       ""},
      {"unknown architecture",
       [](const Checkpoint& c) { write_text_file(c.folder + "/config.json", R"({"model_type":"llama"})"); },
       "unsupported HF architecture"},
      {"no tokenizer", [](const Checkpoint& c) { fs::remove(c.folder + "/tokenizer.json"); },
       "cannot read tokenizer.json"},
      {"absurd token id",
       [](const Checkpoint& c) {
         // 4294967296 is 2^32, one past the largest 32-bit id.
         write_text_file(c.folder + "/tokenizer.json", tokenizer_json(R"(,{"id":4294967296,"content":"x"})"));
       },
       "token id 4294967296 in tokenizer.json is out of range"},
      {"unknown splitter",
       [](const Checkpoint& c) {
         write_text_file(c.folder + "/tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0}}})");
       },
       "tokenizer.json uses a pre-tokenizer pattern this runtime has not transcribed"},
      {"no shards",
       [](const Checkpoint& c) {
         for (const auto& s : c.shards) fs::remove(s);
       },
       "no .safetensors files in "},
      {"truncated shard", [](const Checkpoint& c) { fs::resize_file(c.shards[1], 100); }, ""},
      {"empty shard", [](const Checkpoint& c) { fs::resize_file(c.shards[0], 0); }, "cannot map GGUF: "},
      {"shard header lies",
       [](const Checkpoint& c) {
         write_text_file(c.shards[1], "");
         // The header claims 64 × 256 BF16 values, that is 32768 bytes, but only 100 bytes of data
         // follow.
         const auto bytes = tembrisol::test::safetensors_bytes(
             R"({"lm_head.weight":{"dtype":"BF16","shape":[64,256],"data_offsets":[0,32768]}})",
             std::vector<uint8_t>(100, 0));
         FILE* f = std::fopen(c.shards[1].c_str(), "wb");
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
       },
       ""},
      {"bad quant name", [](const Checkpoint&) { setenv("TEMBRISOL_HF_QUANT", "q4_k", 1); },
       "TEMBRISOL_HF_QUANT must be one of IQ2_XS, Q2_K, IQ3_XXS, Q3_K, IQ4_XS, Q4_K, Q5_K, Q6_K, Q8_0, F32"},
      {"IQ2_XS without matrix", [](const Checkpoint&) { setenv("TEMBRISOL_HF_QUANT", "IQ2_XS", 1); },
       "IQ2_XS needs an importance matrix"},
      {"matrix missing", [](const Checkpoint&) { setenv("TEMBRISOL_HF_IMATRIX", "/nonexistent/imatrix.dat", 1); },
       "TEMBRISOL_HF_IMATRIX points at /nonexistent/imatrix.dat, which cannot be read"},
  };
  for (const Case& k : cases) {
    const Checkpoint c = fresh();
    k.damage(c);
    const std::string got = open_error(c.folder);
    unsetenv("TEMBRISOL_HF_QUANT");
    unsetenv("TEMBRISOL_HF_IMATRIX");
    EXPECT_NE(got, "<opened>") << k.what;
    EXPECT_FALSE(got.empty()) << k.what;
    EXPECT_EQ(got.rfind(k.error, 0), 0u) << k.what << ": " << got;
    // A failed open must not leave a pack behind.
    EXPECT_TRUE(packs_in(c.folder).empty()) << k.what;
  }
}

// A fault in a checkpoint's file says which file, wherever it was found.
TEST(HfImport, FaultTextsNameTheFile) {
  IsolatedCache env;
  const std::string base = temp_dir();
  int n = 0;
  struct Case {
    const char* what;
    std::function<std::string(const Checkpoint&)> damage;  // returns the expected text
  };
  const std::vector<Case> cases = {
      {"config.json cut short",
       [](const Checkpoint& c) {
         write_text_file(c.folder + "/config.json", "{\"model_type\":");
         return "truncated JSON: " + c.folder + "/config.json";
       }},
      {"config.json that is not a file",
       [](const Checkpoint& c) {
         fs::remove(c.folder + "/config.json");
         fs::create_directory(c.folder + "/config.json");
         return "cannot read config.json: " + c.folder + "/config.json is empty or unreadable";
       }},
      {"generation_config.json damaged",
       [](const Checkpoint& c) {
         write_text_file(c.folder + "/generation_config.json", "{\"eos_token_id\": 2,}");
         // Byte 19 is the closing brace after the trailing comma, where a key's opening quote was
         // expected.
         return "invalid JSON at byte 19: expected '\"': " + c.folder + "/generation_config.json";
       }},
      {"tokenizer_config.json cut short",
       [](const Checkpoint& c) {
         write_text_file(c.folder + "/tokenizer_config.json", "{\"chat_template\": \"{{");
         // The text is 21 bytes long and ends inside the string, so the error is reported at byte
         // 21, its end.
         return "invalid JSON at byte 21: unterminated string: " + c.folder + "/tokenizer_config.json";
       }},
      {"tokenizer.json cut short in the sibling folder",
       [](const Checkpoint& c) {
         fs::remove(c.folder + "/tokenizer.json");
         fs::create_directory(c.folder + "/../tokenizer");
         write_text_file(c.folder + "/../tokenizer/tokenizer.json", tokenizer_json().substr(0, 40));
         // Cut at 40 bytes, inside a string; the error names the sibling path as it was found.
         return "invalid JSON at byte 40: unterminated string: " + c.folder + "/../tokenizer/tokenizer.json";
       }},
      {"no tokenizer.json anywhere",
       [](const Checkpoint& c) {
         fs::remove(c.folder + "/tokenizer.json");
         return "cannot read tokenizer.json: not found (or empty) in " + c.folder + ", " + c.folder +
                "/../tokenizer or " + c.folder + "/../processor";
       }},
      {"shard header cut short",
       [](const Checkpoint& c) {
         // 12 bytes keep the 8-byte header length and 4 header bytes, far fewer than that length
         // claims.
         fs::resize_file(c.shards[1], 12);
         return "safetensors header runs past the end of the file: " + c.shards[1];
       }},
      {"empty shard",
       [](const Checkpoint& c) {
         fs::resize_file(c.shards[0], 0);
         return "cannot map GGUF: " + c.shards[0] + ": the file is empty";
       }},
  };
  for (const Case& k : cases) {
    // Each case in a folder of its own parent, so sibling folders stay apart.
    const Checkpoint c = qwen3_checkpoint(base + "/p" + std::to_string(n++) + "/m");
    const std::string expected = k.damage(c);
    EXPECT_EQ(open_error(c.folder), expected) << k.what;
  }
}

TEST(HfImport, QuantOptionsListTheTenChoicesWithTheirPacks) {
  IsolatedCache env;
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  std::vector<QuantOption> options(10);
  int32_t count = -1;
  // Ten options are listed, so a count of 9 is refused before the folder is read.
  EXPECT_EQ(tembrisol_v2_hf_quant_options(c.folder.c_str(), options.data(), 9, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "quantization option buffer is too small");
  EXPECT_EQ(tembrisol_v2_hf_quant_options(nullptr, options.data(), 10, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "directory, output and count are required");

  ASSERT_EQ(tembrisol_v2_hf_quant_options(c.folder.c_str(), options.data(), 10, &count), 0)
      << tembrisol_v2_last_error();
  ASSERT_EQ(count, 10);
  // A query creates nothing, not even the user cache folder; an import does.
  EXPECT_FALSE(fs::exists(env.root + "/tembrisol"));
  EXPECT_TRUE(packs_in(c.folder).empty());
  const char* names[] = {"IQ2_XS", "Q2_K", "IQ3_XXS", "Q3_K", "IQ4_XS", "Q4_K", "Q5_K", "Q6_K", "Q8_0", "F32"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(options[i].name, names[i]);
  // IQ2_XS without a matrix gets advice instead of an estimate or a cache path.
  EXPECT_EQ(std::string(options[0].advice).rfind("needs an importance matrix", 0), 0u);
  EXPECT_EQ(options[0].estimated_bytes, 0u);
  EXPECT_STREQ(options[0].cache_path, "");
  EXPECT_STREQ(options[2].advice, "");  // IQ3_XXS goes without a matrix
  EXPECT_GT(options[2].estimated_bytes, 0u);
  // Index 5 is Q4_K and index 9 is F32; no pack exists yet, so cache_bytes is 0.
  EXPECT_LT(options[5].estimated_bytes, options[9].estimated_bytes);
  EXPECT_EQ(options[5].cache_bytes, 0u);
  const std::string q4_path = options[5].cache_path;
  EXPECT_EQ(q4_path.rfind(c.folder + "/tembrisol-", 0), 0u) << q4_path;

  // After a Q4_K import the entry points at the written pack and its size,
  // and the estimate is the pack's data size.
  {
    ScopedEnv q4("TEMBRISOL_HF_QUANT", "Q4_K");
    Opened o;
    ASSERT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
    // After the import the Q4_K estimate equals the quantized data size actually produced.
    EXPECT_EQ(o.model->quantized_data.size(), options[5].estimated_bytes);
    EXPECT_TRUE(fs::is_directory(env.root + "/tembrisol"));
  }
  ASSERT_EQ(tembrisol_v2_hf_quant_options(c.folder.c_str(), options.data(), 10, &count), 0);
  EXPECT_EQ(options[5].cache_path, q4_path);
  EXPECT_EQ(options[5].cache_bytes, fs::file_size(q4_path));
  // The query now reports the written Q4_K pack and its size, while Q5_K still has no pack.
  EXPECT_EQ(options[6].cache_bytes, 0u);

  // Mixture of experts: Q2_K and Q3_K carry the advice instead of a size.
  const std::string moe = temp_dir();
  Checkpoint m;
  SafetensorsWriter shard;
  add(shard, m, "model.word_embeddings.weight", "token_embd.weight", "BF16", {kVocab, kHidden}, 41);
  // num_experts 4 is enough to make this an expert model, even though only the embedding is
  // present.
  write_checkpoint_folder(moe, R"({"model_type":"bailing_hybrid","hidden_size":256,"num_hidden_layers":1,
    "num_attention_heads":2,"num_experts":4,"vocab_size":64,"head_dim":128})", {shard});
  ASSERT_EQ(tembrisol_v2_hf_quant_options(moe.c_str(), options.data(), 10, &count), 0) << tembrisol_v2_last_error();
  // Indices 1 and 3 are Q2_K and Q3_K, both smaller than Q4_K, so they carry the refusal text
  // instead of a size or path.
  for (int i : {1, 3}) {
    EXPECT_EQ(std::string(options[i].advice).rfind("no GPU routed-expert kernel decodes it", 0), 0u) << names[i];
    EXPECT_EQ(options[i].estimated_bytes, 0u);
    EXPECT_STREQ(options[i].cache_path, "");
  }
  EXPECT_STREQ(options[5].advice, "");
}

TEST(HfImport, TwoImportersAtOnceEachWriteAWholePack) {
  IsolatedCache env;
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  int status[2] = {-1, -1};
  TembrisolV2Model* models[2] = {nullptr, nullptr};
  // One capture spans both threads, since capture is not per thread.
  testing::internal::CaptureStderr();
  std::thread a([&] { status[0] = tembrisol_v2_model_open(c.folder.c_str(), &models[0]); });
  std::thread b([&] { status[1] = tembrisol_v2_model_open(c.folder.c_str(), &models[1]); });
  a.join();
  b.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  tembrisol_v2_model_close(models[0]);
  tembrisol_v2_model_close(models[1]);
  // One pack, no temporary left behind, and it maps.
  const std::vector<std::string> packs = packs_in(c.folder);
  ASSERT_EQ(packs.size(), 1u);
  // Both opens succeed, one pack results, and no name with ".tmp" is left over.
  EXPECT_EQ(packs[0].find(".tmp"), std::string::npos);
  Opened o;
  ASSERT_EQ(open_folder(c.folder, o), 0);
  EXPECT_NE(o.notices.find("mapped from"), std::string::npos);
  expect_decodes_to_source(o.model, c);
}

TEST(HfImport, ImportanceMatrixIsReadOnlyForTheIqTargets) {
  IsolatedCache env;
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  // A file that is not an importance matrix, to show which targets read it.
  write_text_file(c.folder + "/imatrix.dat", "not an importance matrix");
  {
    ScopedEnv q4("TEMBRISOL_HF_QUANT", "Q4_K");
    Opened o;
    // Q4_K never reads the matrix, so the bad file does not matter.
    EXPECT_EQ(open_folder(c.folder, o), 0) << tembrisol_v2_last_error();
  }
  {
    ScopedEnv iq3("TEMBRISOL_HF_QUANT", "IQ3_XXS");
    // IQ3_XXS reads the matrix when one is present, and the bad file makes the open fail.
    EXPECT_NE(open_error(c.folder), "<opened>");
  }
  {
    ScopedEnv iq2("TEMBRISOL_HF_QUANT", "IQ2_XS");
    ScopedEnv off("TEMBRISOL_HF_IMATRIX", "off");
    // Turning the lookup off leaves IQ2_XS without a matrix, so it is refused.
    EXPECT_EQ(open_error(c.folder).rfind("IQ2_XS needs an importance matrix", 0), 0u);
  }
}

TEST(HfImport, CutOrFlippedShardsAndConfigsNeverCrash) {
  IsolatedCache env;
  // Caching is off, so every open reads the damaged shard instead of mapping a pack.
  ScopedEnv off("TEMBRISOL_HF_CACHE", "off");
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  std::vector<uint8_t> shard(fs::file_size(c.shards[0]));
  {
    FILE* f = std::fopen(c.shards[0].c_str(), "rb");
    ASSERT_EQ(std::fread(shard.data(), 1, shard.size(), f), shard.size());
    std::fclose(f);
  }
  auto write_shard = [&](const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(c.shards[0].c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  uint64_t header = 0;
  // The first 8 bytes give the length of the JSON header.
  std::memcpy(&header, shard.data(), 8);
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> bytes = shard;
    // Even rounds cut the shard to a random shorter length. Odd rounds flip one bit inside the
    // length field or the header, never in tensor data. A failed open must only give a nonempty
    // error.
    if (i % 2 == 0) {
      bytes.resize(rng() % shard.size());
    } else {
      bytes[rng() % (8 + header)] ^= uint8_t(1u << (rng() % 8));
    }
    write_shard(bytes);
    Opened o;
    if (open_folder(c.folder, o) != 0) {
      EXPECT_STRNE(tembrisol_v2_last_error(), "") << i;
    }
  }
  // Restores the intact shard so the config trials damage one thing at a time.
  write_shard(shard);
  const std::string config = kQwen3Config;
  for (int i = 0; i < 40; ++i) {
    std::string text = config;
    if (i % 2 == 0) {
      text.resize(rng() % config.size());
    } else {
      // Swaps one byte for a JSON punctuation or number character.
      text[rng() % text.size()] = "{}[]\":,0x-9e"[rng() % 12];
    }
    write_text_file(c.folder + "/config.json", text);
    Opened o;
    if (open_folder(c.folder, o) != 0) {
      EXPECT_STRNE(tembrisol_v2_last_error(), "") << i;
    }
  }
}

TEST(HfImport, ProfileLinesNameEachPhaseInOrder) {
  IsolatedCache env;
  ScopedEnv profile("TEMBRISOL_HF_PROFILE", "1");
  const Checkpoint c = qwen3_checkpoint(temp_dir() + "/m");
  auto phases = [](const std::string& notices) -> std::vector<std::string> {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = notices.find("[tembrisol]   ", at)) != std::string::npos) {
      // Skips the 14-character prefix, "[tembrisol]" and three spaces.
      at += 14;
      const std::string line = notices.substr(at, notices.find('\n', at) - at);
      EXPECT_EQ(line.size(), 29u) << line;  // the name padded to 20, then "%7.2fs"
      EXPECT_EQ(line.back(), 's');
      std::string name = line.substr(0, 20);
      // Trims the padding to leave the phase name.
      out.push_back(name.erase(name.find_last_not_of(' ') + 1));
    }
    return out;
  };
  std::vector<std::string> got;
  Opened miss;
  ASSERT_EQ(open_folder(c.folder, miss), 0);
  got = phases(miss.notices);
  EXPECT_EQ(got, (std::vector<std::string>{"config.json", "tokenizer.json read", "tokenizer.json parse",
                                           "tokenizer tables", "shard mmap", "build_tensors", "imatrix",
                                           "quantize", "cache write"}));
  Opened hit;
  ASSERT_EQ(open_folder(c.folder, hit), 0);
  got = phases(hit.notices);
  // A cache hit stops after the tokenizer phases and maps the pack instead of the later phases.
  EXPECT_EQ(got, (std::vector<std::string>{"config.json", "tokenizer.json read", "tokenizer.json parse",
                                           "tokenizer tables", "cache map"}));
}

TEST(HfImport, MoreFamiliesOpenWithTheirNamesAndTransforms) {
  IsolatedCache env;
  {
    // Qwen3.5 (multimodal checkpoint layout): norms are stored as offsets
    // from 1, the vision tower is left out.
    const std::string folder = temp_dir();
    Checkpoint c;
    SafetensorsWriter one, two;
    add(one, c, "model.language_model.embed_tokens.weight", "token_embd.weight", "BF16", {kVocab, kHidden}, 51);
    add(one, c, "model.language_model.norm.weight", "output_norm.weight", "BF16", {kHidden}, 52);
    // Only the output norm is stored as an offset from 1, so only it expects 1 to be added on
    // import.
    c.sources["output_norm.weight"].offset = 1.0f;
    add(two, c, "lm_head.weight", "output.weight", "F16", {kVocab, kHidden}, 53);
    // Vision tower tensor, not added to sources: it must be left out, which is why tensor_count is
    // 3.
    two.tensor("model.visual.blocks.0.attn.qkv.weight", "F32", {3, kHidden});
    write_checkpoint_folder(folder, R"({"model_type":"qwen3_5","text_config":{"hidden_size":256,
      "num_hidden_layers":1,"num_attention_heads":2,"num_key_value_heads":1,"head_dim":128,
      "vocab_size":64,"intermediate_size":512}})", {one, two});
    write_text_file(folder + "/tokenizer.json", tokenizer_json());
    Opened o;
    ASSERT_EQ(open_folder(folder, o), 0) << tembrisol_v2_last_error();
    EXPECT_STREQ(o.model->architecture.c_str(), "qwen35");
    EXPECT_EQ(o.model->tensor_count(), 3u);
    EXPECT_EQ(find(o.model, "output_norm.weight").type, kF32);
    expect_decodes_to_source(o.model, c);
  }
  {
    // Qwen3-VL text side: Q8_0 matrices, Q6_K embeddings.
    const std::string folder = temp_dir();
    Checkpoint c;
    SafetensorsWriter shard;
    add(shard, c, "model.language_model.embed_tokens.weight", "token_embd.weight", "BF16", {kVocab, kHidden}, 61);
    add(shard, c, "model.language_model.layers.0.self_attn.o_proj.weight", "blk.0.attn_output.weight", "F32",
        {kHidden, kHidden}, 62);
    shard.tensor("model.visual.merger.mlp.0.weight", "BF16", {4, kHidden});
    write_checkpoint_folder(folder, R"({"model_type":"qwen3_vl","text_config":{"hidden_size":256,
      "num_hidden_layers":1,"num_attention_heads":2,"num_key_value_heads":1,"head_dim":128,
      "vocab_size":64}})", {shard});
    write_text_file(folder + "/tokenizer.json", tokenizer_json());
    Opened o;
    ASSERT_EQ(open_folder(folder, o), 0) << tembrisol_v2_last_error();
    // An F32 source matrix is still quantized to Q8_0.
    EXPECT_EQ(find(o.model, "blk.0.attn_output.weight").type, kQ8_0);
    EXPECT_EQ(find(o.model, "token_embd.weight").type, kQ6_K);
    expect_decodes_to_source(o.model, c);
  }
  {
    // Qwen-Image transformer: q, k and v stacked into one tensor.
    const std::string folder = temp_dir();
    SafetensorsWriter shard;
    for (const char* part : {"q", "k", "v"}) {
      shard.tensor(std::string("blocks.0.attn.to_") + part + ".weight", "BF16", {kHidden, kHidden});
    }
    write_checkpoint_folder(folder, R"({"_class_name":"QwenImage21Transformer2DModel",
      "num_layers":1,"num_attention_heads":2,"attention_head_dim":128,"axes_dims_rope":[16,56,56]})",
                            {shard});
    Opened o;
    ASSERT_EQ(open_folder(folder, o), 0) << tembrisol_v2_last_error();
    // The three stacked projections are found under one qkv name, with the innermost dimension
    // staying 256.
    const TensorInfo qkv = find(o.model, "blocks.0.attn.qkv.weight");
    EXPECT_EQ(qkv.type, kQ8_0);
    EXPECT_EQ(uint64_t(qkv.dims[0]), uint64_t(kHidden));
  }
  {
    // Qwen-Image autoencoder: F32; a five-dimensional tensor does not fit
    // the tensor table and is refused.
    const std::string folder = temp_dir();
    Checkpoint c;
    SafetensorsWriter shard;
    add(shard, c, "decoder.conv_out.weight", "decoder.conv_out.weight", "BF16", {3, 8, 3, 3, 3}, 71);
    // The five-dimensional tensor is refused, so it is not expected to decode; sources then holds
    // only the four-dimensional tensor added below.
    c.sources.clear();  // five dimensions: refused below
    write_checkpoint_folder(folder, R"({"_class_name":"AutoencoderKLQwenImage21","z_dim":4,
      "is_residual":true,"base_dim":8,"dim_mult":[1,2,4,4],"temperal_downsample":[false,true,true],"latents_mean":[0,0,0,0],"latents_std":[1,1,1,1]})", {shard});
    EXPECT_EQ(open_error(folder), "safetensors rank exceeds the v2 ABI: decoder.conv_out.weight in " + folder);
    SafetensorsWriter flat;
    add(flat, c, "decoder.conv_out.weight", "decoder.conv_out.weight", "BF16", {3, 8, 3, 3}, 72);
    // The folder is rewritten with a four-dimensional tensor, which then opens as F32.
    write_checkpoint_folder(folder, R"({"_class_name":"AutoencoderKLQwenImage21","z_dim":4,
      "is_residual":true,"base_dim":8,"dim_mult":[1,2,4,4],"temperal_downsample":[false,true,true],"latents_mean":[0,0,0,0],"latents_std":[1,1,1,1]})", {flat});
    Opened o;
    ASSERT_EQ(open_folder(folder, o), 0) << tembrisol_v2_last_error();
    EXPECT_EQ(find(o.model, "decoder.conv_out.weight").type, kF32);
    expect_decodes_to_source(o.model, c);
  }
}
