/*
 * Tests that turn Hugging Face safetensors checkpoint names and layouts into a tensor catalogue.
 * map_hf_tensor_name and parse_layer_prefix are checked on single names, classify_qwen35_tensor on
 * value transforms, and build_hf_catalogue on whole folders. Shards are either written to a temp
 * folder and memory-mapped, or kept as byte vectors; in both cases read_safetensors_header fills
 * each HfShard before the catalogue is built over them. Catalogue entries list source pieces that
 * point into those shard bytes, so the shard holders must outlive the catalogue. Failure cases go
 * through catalogue_error, which compares the exception text exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/hf_catalogue.h"
#include "model/safetensors.h"
#include "platform/file_mapping.h"
#include "support/safetensors_writer.h"
#include "support/test_paths.h"

using namespace tembrisol::v2;
using tembrisol::test::SafetensorsWriter;

namespace {

// Builds a config with only the architecture name set, leaving every other field at its default;
// each test then sets just the counts it needs.
ArchConfig arch(const std::string& name) {
  ArchConfig c;
  c.architecture = name;
  return c;
}

// Shards mapped from a checkpoint folder, kept mapped for the test's life.
struct MappedShards {
  // The mapped files in path order; entry i backs shards[i], whose base and entry offsets point
  // into that mapping.
  std::vector<platform::MappedFile> files;
  std::vector<HfShard> shards;
  // Unmapping here ends every piece pointer, so a catalogue built from these shards must not be
  // read after this object is destroyed.
  ~MappedShards() {
    for (auto& f : files) platform::unmap_file(f);
  }
};

// Maps each path read-only and parses its header into a shard whose base is the mapping's start. A
// failed mapping stops this helper through ASSERT_EQ, with the path in the message, and marks the
// test failed; shards already mapped stay in out and are unmapped by its destructor.
void map_shards(const std::vector<std::string>& paths, MappedShards& out) {
  for (const std::string& path : paths) {
    platform::MappedFile f;
    ASSERT_EQ(platform::map_file_read_only(path, f), platform::MapStatus::Ok) << path;
    // The file is recorded before its header is parsed, so the owning MappedShards still unmaps it
    // if parsing throws.
    out.files.push_back(f);
    HfShard shard;
    shard.base = f.base;
    read_safetensors_header(shard.entries, shard.data_start, f.base, f.bytes);
    out.shards.push_back(std::move(shard));
  }
}

// Shards held in memory, for the many small failure cases.
struct MemoryShards {
  // Owned copies of each writer's serialized file; every shard's base and pieces point into these
  // buffers.
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<HfShard> shards;
  // All buffers are copied first and then parsed in the same order, so shards[i] always describes
  // bytes[i].
  explicit MemoryShards(const std::vector<SafetensorsWriter>& writers) {
    for (const SafetensorsWriter& w : writers) bytes.push_back(w.bytes());
    for (const auto& b : bytes) {
      HfShard shard;
      shard.base = b.data();
      read_safetensors_header(shard.entries, shard.data_start, b.data(), b.size());
      shards.push_back(std::move(shard));
    }
  }
};

// Builds over in-memory shards and returns the runtime_error text, or the fixed string "<no
// error>" when the build succeeds, so a table can hold both outcomes as one string. Exceptions of
// other types are not caught and fail the calling test.
std::string catalogue_error(const std::vector<SafetensorsWriter>& writers, const ArchConfig& config) {
  MemoryShards m(writers);
  try {
    build_hf_catalogue(m.shards, config);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// The tensor's bytes as the quantizer will read them: its pieces in order.
std::vector<uint8_t> gathered(const HfTensorEntry& e) {
  // Example: two 24-byte pieces from different shards give one 48-byte vector, with the first
  // piece's bytes first.
  std::vector<uint8_t> out;
  for (const HfSourcePiece& p : e.pieces) {
    out.insert(out.end(), p.base + p.offset, p.base + p.offset + p.bytes);
  }
  return out;
}

// Joins byte vectors end to end; used to spell out the expected layout of stacked expert or q/k/v
// parts.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies n bytes starting at index at; the caller keeps at + n within v.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

// Source heads of `head` bytes each, after `lead` bytes kept in place, in
// the given order.
std::vector<uint8_t> heads_in_order(const std::vector<uint8_t>& data, size_t lead, size_t head,
                                    const std::vector<size_t>& order) {
  // Example: lead 48, head 12 and order {0, 2, 1, 3} on a 96-byte tensor give bytes 0..47, then
  // 48..59, 72..83, 60..71 and 84..95, that is value heads 0, 2, 1, 3 after the untouched query
  // and key rows.
  std::vector<uint8_t> out(data.begin(), data.begin() + lead);
  for (size_t h : order) {
    const auto more = slice(data, lead + head * h, head);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Linear search by mapped name. A missing name throws instead of returning a reference to nothing,
// so the calling test fails with the name in the message.
const HfTensorEntry& find(const HfTensorCatalogue& c, const std::string& name) {
  for (const HfTensorEntry& e : c) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no catalogue entry " + name);
}

}  // namespace

// Table-driven check of name mapping per architecture, one row per source name with every expected
// result field.
TEST(HfTensorNames, MapsEveryFamily) {
  ArchConfig qwen35 = arch("qwen35");
  // With block_count 64 the mtp.* tensors land in layer 64, one past the last ordinary block, as
  // the mtp rows below expect.
  qwen35.block_count = 64;
  ArchConfig bailing = arch("bailingmoe3");
  // A 1 at index i sends layer i's attention projections to ssm_* names. Only layer 5 is marked
  // here, and layers past the end of the list, such as 6, take attn_* names.
  bailing.sliding_window_layers = {0, 0, 0, 0, 0, 1};
  ArchConfig bailing_short = arch("bailingmoe3");
  // Layers 0 and 1 are marked; layer 2 is past the list, so its g_proj maps to attn_gate rather
  // than ssm_g.
  bailing_short.sliding_window_layers = {1, 1};

  struct Case {
    const ArchConfig* config;
    std::string hf;
    bool mapped;
    bool ignored;
    std::string name;
    uint32_t layer;
    bool stacked;
    uint32_t part;
  };
  // These architectures need nothing beyond their name for the rows below.
  const ArchConfig qwen3 = arch("qwen3"), qwen3vl = arch("qwen3vl"), zimage = arch("zimage-dit"),
                   qwenimage = arch("qwenimage21-dit"), kl = arch("autoencoder-kl"),
                   vae = arch("qwenimage21-vae");
  // Rows with mapped false still report a layer number parsed before the name failed, as with the
  // qwen35 expert tensor in layer 3. Ignored qwen35 and qwen3vl vision tensors carry an empty
  // name, while ignored autoencoder tensors keep theirs. qwen3 rejects the language_model prefix
  // that qwen3vl requires. In the diffusion rows only q/k/v .weight tensors under a layer prefix
  // are stacked, with q, k and v as parts 0, 1 and 2.
  const std::vector<Case> cases = {
      {&qwen35, "model.language_model.layers.12.linear_attn.A_log", true, false, "blk.12.ssm_a", 12, false, 0},
      {&qwen35, "model.language_model.norm.weight", true, false, "output_norm.weight", 0, false, 0},
      {&qwen35, "lm_head.weight", true, false, "output.weight", 0, false, 0},
      // Saved text-only (Qwen3_5ForCausalLM), the names lose "language_model.".
      {&qwen35, "model.layers.0.self_attn.q_proj.weight", true, false, "blk.0.attn_q.weight", 0, false, 0},
      {&qwen35, "model.layers.12.linear_attn.A_log", true, false, "blk.12.ssm_a", 12, false, 0},
      {&qwen35, "model.embed_tokens.weight", true, false, "token_embd.weight", 0, false, 0},
      {&qwen35, "model.norm.weight", true, false, "output_norm.weight", 0, false, 0},
      {&qwen35, "model.layers.0.nothing", false, false, "", 0, false, 0},
      {&qwen3vl, "model.layers.0.self_attn.q_proj.weight", false, false, "", 0, false, 0},
      {&qwen3vl, "model.embed_tokens.weight", false, false, "", 0, false, 0},
      {&qwen35, "model.language_model.layers.3.mlp.experts.0.up_proj.weight", false, false, "", 3, false, 0},
      {&qwen35, "mtp.fc.weight", true, false, "blk.64.nextn.eh_proj.weight", 64, false, 0},
      {&qwen35, "mtp.norm.weight", true, false, "blk.64.nextn.shared_head_norm.weight", 64, false, 0},
      {&qwen35, "mtp.layers.0.mlp.up_proj.weight", true, false, "blk.64.ffn_up.weight", 64, false, 0},
      {&qwen35, "mtp.layers.x.mlp.up_proj.weight", false, false, "", 0, false, 0},
      {&qwen35, "mtp.layers.0.mlp.nothing", false, false, "", 0, false, 0},
      {&qwen35, "model.visual.blocks.0.attn.qkv.weight", true, true, "", 0, false, 0},
      {&qwen3vl, "model.visual.merger.mlp.0.weight", true, true, "", 0, false, 0},
      {&qwen3vl, "model.language_model.layers.7.self_attn.k_norm.weight", true, false,
       "blk.7.attn_k_norm.weight", 7, false, 0},
      {&qwen3, "model.embed_tokens.weight", true, false, "token_embd.weight", 0, false, 0},
      {&qwen3, "model.layers.2.self_attn.o_proj.weight", true, false, "blk.2.attn_output.weight", 2, false, 0},
      {&qwen3, "model.language_model.layers.2.self_attn.o_proj.weight", false, false, "", 0, false, 0},
      {&qwen3, "model.visual.x", false, false, "", 0, false, 0},
      {&bailing, "model.word_embeddings.weight", true, false, "token_embd.weight", 0, false, 0},
      {&bailing, "model.layers.5.attention.q_proj.weight", true, false, "blk.5.ssm_q.weight", 5, false, 0},
      {&bailing, "model.layers.4.attention.q_proj.weight", true, false, "blk.4.attn_q.weight", 4, false, 0},
      {&bailing, "model.layers.6.attention.q_proj.weight", true, false, "blk.6.attn_q.weight", 6, false, 0},
      {&bailing, "model.layers.5.attention.g_proj.weight", true, false, "blk.5.ssm_g.weight", 5, false, 0},
      {&bailing_short, "model.layers.1.attention.g_proj.weight", true, false, "blk.1.ssm_g.weight", 1, false, 0},
      {&bailing_short, "model.layers.2.attention.g_proj.weight", true, false, "blk.2.attn_gate.weight", 2, false, 0},
      {&bailing, "model.layers.3.mlp.experts.17.up_proj.weight", true, false, "blk.3.ffn_up_exps.weight", 3, true, 17},
      {&bailing, "model.layers.2.mlp.experts.x.gate_proj.weight", false, false, "", 2, false, 0},
      {&bailing, "model.layers.2.mlp.experts.1.bias", false, false, "", 2, false, 0},
      {&bailing, "model.layers.2.mlp.gate.expert_bias", true, false, "blk.2.exp_probs_b.bias", 2, false, 0},
      {&bailing, "model.layers.2.mlp.shared_experts.down_proj.weight", true, false,
       "blk.2.ffn_down_shexp.weight", 2, false, 0},
      {&bailing, "model.layers.2.post_attention_layernorm.weight", true, false, "blk.2.ffn_norm.weight", 2, false, 0},
      {&bailing, "model.layers.2", false, false, "", 0, false, 0},
      {&zimage, "layers.0.attention.to_k.weight", true, false, "layers.0.attention.qkv.weight", 0, true, 1},
      {&zimage, "layers.0.attention.to_q.weight", true, false, "layers.0.attention.qkv.weight", 0, true, 0},
      {&zimage, "noise_refiner.1.attention.to_v.weight", true, false, "noise_refiner.1.attention.qkv.weight", 0, true, 2},
      {&zimage, "layers.0.attention.to_out.0.weight", true, false, "layers.0.attention.to_out.0.weight", 0, false, 0},
      {&zimage, "layers.0.attention.to_k.bias", true, false, "layers.0.attention.to_k.bias", 0, false, 0},
      {&zimage, ".attention.to_q.weight", true, false, ".attention.to_q.weight", 0, false, 0},
      {&qwenimage, "blocks.3.attn.to_v.weight", true, false, "blocks.3.attn.qkv.weight", 0, true, 2},
      {&qwenimage, "blocks.3.attention.to_v.weight", true, false, "blocks.3.attention.to_v.weight", 0, false, 0},
      {&kl, "encoder.conv_in.weight", true, true, "encoder.conv_in.weight", 0, false, 0},
      {&kl, "quant_conv.weight", true, true, "quant_conv.weight", 0, false, 0},
      {&kl, "decoder.conv_in.weight", true, false, "decoder.conv_in.weight", 0, false, 0},
      {&kl, "decoder.up.0.time_conv.weight", true, false, "decoder.up.0.time_conv.weight", 0, false, 0},
      {&vae, "decoder.up.0.time_conv.weight", true, true, "decoder.up.0.time_conv.weight", 0, false, 0},
      {&vae, "decoder.conv_out.weight", true, false, "decoder.conv_out.weight", 0, false, 0},
  };
  // Each field is checked on its own and tagged with the source name, so one wrong row reports
  // every field it gets wrong.
  for (const Case& c : cases) {
    const HfNameMapping m = map_hf_tensor_name(c.hf, *c.config);
    EXPECT_EQ(m.mapped, c.mapped) << c.hf;
    EXPECT_EQ(m.ignored, c.ignored) << c.hf;
    EXPECT_EQ(m.name, c.name) << c.hf;
    EXPECT_EQ(m.layer, c.layer) << c.hf;
    EXPECT_EQ(m.stacked, c.stacked) << c.hf;
    EXPECT_EQ(m.part, c.part) << c.hf;
  }
}

TEST(HfTensorNames, LayerPrefixAndValueTransforms) {
  // Sentinel start values show that a successful parse writes both outputs.
  uint32_t index = 99;
  std::string rest = "unchanged";
  EXPECT_TRUE(parse_layer_prefix("model.layers.12.mlp.x", "model.layers.", &index, &rest));
  EXPECT_EQ(index, 12u);
  EXPECT_EQ(rest, "mlp.x");
  // Digits followed by a dot are accepted even when nothing comes after them, leaving an empty
  // remainder.
  EXPECT_TRUE(parse_layer_prefix("model.layers.3.", "model.layers.", &index, &rest));
  EXPECT_EQ(rest, "");
  // Rejected inputs: no digits, digits without a following dot, a non-digit inside the index, a
  // different prefix, a sign, and the bare prefix.
  for (const char* bad : {"model.layers..x", "model.layers.12", "model.layers.1a.x", "model.layer.1.x",
                          "model.layers.-1.x", "model.layers."}) {
    EXPECT_FALSE(parse_layer_prefix(bad, "model.layers.", &index, &rest)) << bad;
  }

  struct Case {
    const char* name;
    uint32_t transform;
  };
  // classify_qwen35_tensor matches whole names. The exact ssm_a name gives 2 and the listed norm
  // names give 1, while ssm_norm, ssm_a with a .weight suffix and the embedding give 0.
  for (const Case& c : std::vector<Case>{{"blk.3.ssm_a", 2},
                                         {"output_norm.weight", 1},
                                         {"blk.0.attn_norm.weight", 1},
                                         {"blk.0.post_attention_norm.weight", 1},
                                         {"blk.64.nextn.enorm.weight", 1},
                                         {"blk.64.nextn.hnorm.weight", 1},
                                         {"blk.64.nextn.shared_head_norm.weight", 1},
                                         {"blk.1.attn_q_norm.weight", 1},
                                         {"blk.1.attn_k_norm.weight", 1},
                                         {"blk.1.ssm_norm.weight", 0},
                                         {"blk.1.ssm_a.weight", 0},
                                         {"token_embd.weight", 0}}) {
    EXPECT_EQ(classify_qwen35_tensor(c.name), c.transform) << c.name;
  }
}

TEST(HfCatalogue, TwoShardQwen35CheckpointWithHeadReorder) {
  // V = 4 value heads over K = 2 key heads of Dv = 2: output heads take
  // source heads 0, 2, 1, 3.
  ArchConfig config = arch("qwen35");
  // block_count 1 places the mtp tensors in layer 1, as the expected names show.
  config.block_count = 1;
  config.linear_value_head_count = 4;
  config.linear_key_head_count = 2;
  config.linear_value_head_dim = 2;
  // Used with heads_in_order to build each reordered tensor's expected bytes, and compared with
  // the output projection's permutation.
  const std::vector<size_t> order = {0, 2, 1, 3};
  const std::string L = "model.language_model.layers.0.";

  SafetensorsWriter one, two;
  // The tensors are split over two shards, so entries must come from both mappings; the vision
  // tensor in shard one must be dropped.
  one.tensor("model.language_model.embed_tokens.weight", "BF16", {8, 3})
      .tensor(L + "input_layernorm.weight", "F32", {3})
      .tensor(L + "linear_attn.A_log", "F32", {4})
      .tensor(L + "linear_attn.in_proj_qkv.weight", "BF16", {16, 3})  // 2*K*Dv + V*Dv rows
      .tensor("model.visual.blocks.0.attn.qkv.weight", "F32", {1, 1, 1, 1, 1, 2});
  two.tensor(L + "linear_attn.conv1d.weight", "F16", {16, 1, 4})
      .tensor(L + "linear_attn.in_proj_z.weight", "F16", {8, 3})
      .tensor(L + "linear_attn.out_proj.weight", "BF16", {3, 8})
      .tensor(L + "linear_attn.dt_bias", "BF16", {4})
      .tensor(L + "linear_attn.in_proj_a.weight", "F16", {4, 3})
      .tensor(L + "linear_attn.norm.weight", "F32", {2})
      .tensor("model.language_model.norm.weight", "F32", {3})
      .tensor("mtp.fc.weight", "BF16", {3, 6})
      .tensor("mtp.layers.0.mlp.up_proj.weight", "BF16", {5, 3})
      .tensor("lm_head.weight", "BF16", {8, 3});
  const std::string folder = tembrisol::test::temp_dir();
  // Writes both shards into the temp folder and returns one path per shard, checked next to be
  // two.
  const auto paths = tembrisol::test::write_checkpoint_folder(folder, "{}", {one, two});
  ASSERT_EQ(paths.size(), 2u);
  MappedShards mapped;
  map_shards(paths, mapped);
  // The catalogue points into mapped, which lives to the end of the test.
  const HfTensorCatalogue c = build_hf_catalogue(mapped.shards, config);

  std::vector<std::string> names;
  for (const auto& e : c) names.push_back(e.name);
  // Shard order, then each shard's entries in name order; the vision tower
  // is left out.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "token_embd.weight", "blk.0.attn_norm.weight", "blk.0.ssm_a",
                       "blk.0.attn_qkv.weight", "output.weight", "blk.0.ssm_conv1d.weight", "blk.0.ssm_dt.bias",
                       "blk.0.ssm_alpha.weight", "blk.0.attn_gate.weight", "blk.0.ssm_norm.weight",
                       "blk.0.ssm_out.weight", "output_norm.weight",
                       "blk.1.nextn.eh_proj.weight", "blk.1.ffn_up.weight"}));

  const uint64_t start_one = mapped.shards[0].data_start;
  const HfTensorEntry& embd = find(c, "token_embd.weight");
  // Dims are the safetensors shape reversed, so {8, 3} becomes {3, 8}; bytes are 8 x 3 BF16 values
  // of 2 bytes, so 48.
  EXPECT_EQ(embd.dims, (std::vector<uint64_t>{3, 8}));
  EXPECT_EQ(embd.source_type, 30u);
  // Entry offsets count from the file start: the shard's data_start plus the tensor's offset
  // within the data section.
  EXPECT_EQ(embd.offset, start_one + one.data_offset("model.language_model.embed_tokens.weight"));
  EXPECT_EQ(embd.bytes, 48u);
  ASSERT_EQ(embd.pieces.size(), 1u);
  EXPECT_EQ(embd.pieces[0].base, mapped.files[0].base);
  EXPECT_EQ(embd.value_transform, 0u);
  EXPECT_EQ(gathered(embd), one.data("model.language_model.embed_tokens.weight"));

  // Language-model norm names get value_transform 1, as classify_qwen35_tensor gave above; the
  // linear-attention norm stays 0.
  EXPECT_EQ(find(c, "blk.0.attn_norm.weight").value_transform, 1u);
  EXPECT_EQ(find(c, "output_norm.weight").value_transform, 1u);
  EXPECT_EQ(find(c, "blk.0.ssm_norm.weight").value_transform, 0u);
  // output_norm comes from shard two, so its piece points into the second mapping.
  EXPECT_EQ(find(c, "output_norm.weight").pieces[0].base, mapped.files[1].base);

  const HfTensorEntry& a = find(c, "blk.0.ssm_a");
  EXPECT_EQ(a.value_transform, 2u);
  // A_log is F32 {4}: one 4-byte value per head and no leading bytes, so each of the four heads is
  // its own piece.
  EXPECT_EQ(a.pieces.size(), 4u);
  EXPECT_EQ(gathered(a), heads_in_order(one.data(L + "linear_attn.A_log"), 0, 4, order));

  // Query and key rows stay; the value rows move by head (Dv rows of 6 bytes).
  const HfTensorEntry& qkv = find(c, "blk.0.attn_qkv.weight");
  EXPECT_EQ(qkv.dims, (std::vector<uint64_t>{3, 16}));
  // in_proj_qkv is BF16 {16, 3}, so a row is 6 bytes. The first 2 x K x Dv = 8 rows (48 bytes)
  // form one piece, and each of the four value heads is Dv = 2 rows = 12 bytes, which gives 5
  // pieces.
  EXPECT_EQ(qkv.pieces.size(), 5u);
  EXPECT_EQ(qkv.pieces[0].bytes, 48u);
  EXPECT_EQ(gathered(qkv), heads_in_order(one.data(L + "linear_attn.in_proj_qkv.weight"), 48, 12, order));

  // The conv weight: kernel rows of 4 halves, channel 1 squeezed out.
  const HfTensorEntry& conv = find(c, "blk.0.ssm_conv1d.weight");
  // In F16 {16, 1, 4} each channel row is 4 x 2 = 8 bytes. The 8 query and key channels therefore
  // lead with 64 bytes, and each value head is 2 channels = 16 bytes.
  EXPECT_EQ(conv.dims, (std::vector<uint64_t>{4, 16}));
  EXPECT_EQ(conv.source_type, 1u);
  EXPECT_EQ(gathered(conv), heads_in_order(two.data(L + "linear_attn.conv1d.weight"), 64, 16, order));

  // in_proj_z F16 {8, 3} holds only value rows, 2 rows x 6 bytes = 12 per head. dt_bias BF16 {4}
  // has one 2-byte value per head, and in_proj_a F16 {4, 3} has one 6-byte row per head.
  EXPECT_EQ(gathered(find(c, "blk.0.attn_gate.weight")),
            heads_in_order(two.data(L + "linear_attn.in_proj_z.weight"), 0, 12, order));
  EXPECT_EQ(gathered(find(c, "blk.0.ssm_dt.bias")),
            heads_in_order(two.data(L + "linear_attn.dt_bias"), 0, 2, order));
  EXPECT_EQ(gathered(find(c, "blk.0.ssm_alpha.weight")),
            heads_in_order(two.data(L + "linear_attn.in_proj_a.weight"), 0, 6, order));

  // The output projection keeps its bytes and permutes column blocks instead.
  const HfTensorEntry& out = find(c, "blk.0.ssm_out.weight");
  EXPECT_EQ(out.pieces.size(), 1u);
  // One permutation entry per value head, with a block of Dv = 2 values; only the stored fields
  // are checked here, not how they are applied.
  EXPECT_EQ(out.permutation, (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(out.permutation_block, 2u);
  EXPECT_EQ(gathered(out), two.data(L + "linear_attn.out_proj.weight"));
  // lm_head matches no linear-attention rule, so it carries no permutation.
  EXPECT_TRUE(find(c, "output.weight").permutation.empty());

  // Everything else is taken whole, with no permutation.
  for (const char* name : {"blk.1.nextn.eh_proj.weight", "blk.1.ffn_up.weight", "blk.0.ssm_norm.weight"}) {
    const HfTensorEntry& e = find(c, name);
    EXPECT_EQ(e.pieces.size(), 1u) << name;
    EXPECT_EQ(e.pieces[0].offset, e.offset) << name;
    EXPECT_EQ(e.pieces[0].bytes, e.bytes) << name;
  }
}

TEST(HfCatalogue, EqualHeadCountsKeepTheStoredOrder) {
  ArchConfig config = arch("qwen35");
  // With V equal to K the head order stays the same, but the value rows are still split off.
  config.linear_value_head_count = config.linear_key_head_count = 2;
  config.linear_value_head_dim = 2;
  SafetensorsWriter w;
  w.tensor("model.language_model.layers.0.linear_attn.in_proj_qkv.weight", "F32", {12, 2});
  MemoryShards m({w});
  const HfTensorCatalogue c = build_hf_catalogue(m.shards, config);
  ASSERT_EQ(c.size(), 1u);
  // F32 {12, 2} holds 2 x 2 x 2 = 8 query and key rows, then 2 value heads of 2 rows each. That
  // gives 3 pieces whose joined bytes equal the stored tensor.
  EXPECT_EQ(c[0].pieces.size(), 3u);
  EXPECT_EQ(gathered(c[0]), w.data("model.language_model.layers.0.linear_attn.in_proj_qkv.weight"));

  // Head counts that do not divide leave the tensor alone.
  config.linear_key_head_count = 3;
  // V = 2 over K = 3 does not divide, so the tensor stays one piece. The same in-memory shards are
  // reused under the changed config.
  const HfTensorCatalogue d = build_hf_catalogue(m.shards, config);
  EXPECT_EQ(d[0].pieces.size(), 1u);
}

TEST(HfCatalogue, TwoShardBailingCheckpointStacksExperts) {
  ArchConfig config = arch("bailingmoe3");
  config.expert_count = 2;
  // Layer 0 is marked, so its q_proj maps to ssm_q while layer 1's maps to attn_q.
  config.sliding_window_layers = {1, 0};
  const std::string E = "model.layers.0.mlp.experts.";
  SafetensorsWriter one, two;
  // Experts 0 and 1 of each projection sit in different shards, in both orders, so stacking cannot
  // depend on shard order.
  one.tensor(E + "1.up_proj.weight", "BF16", {4, 3})
      .tensor("model.layers.0.attention.q_proj.weight", "BF16", {3, 3})
      .tensor("model.word_embeddings.weight", "F32", {5, 3})
      .tensor(E + "0.down_proj.weight", "BF16", {3, 4});
  two.tensor(E + "0.up_proj.weight", "BF16", {4, 3})
      .tensor(E + "1.down_proj.weight", "BF16", {3, 4})
      .tensor("model.layers.1.attention.q_proj.weight", "BF16", {3, 3});
  const std::string folder = tembrisol::test::temp_dir();
  const auto paths = tembrisol::test::write_checkpoint_folder(folder, "{}", {one, two});
  MappedShards mapped;
  map_shards(paths, mapped);
  const HfTensorCatalogue c = build_hf_catalogue(mapped.shards, config);

  std::vector<std::string> names;
  for (const auto& e : c) names.push_back(e.name);
  // Unstacked entries follow shard and name order, and the stacked expert entries come after all
  // of them.
  EXPECT_EQ(names, (std::vector<std::string>{"blk.0.ssm_q.weight", "token_embd.weight",
                                             "blk.1.attn_q.weight", "blk.0.ffn_down_exps.weight",
                                             "blk.0.ffn_up_exps.weight"}));
  const HfTensorEntry& up = find(c, "blk.0.ffn_up_exps.weight");
  // Stacked dims are the reversed part shape {3, 4} with the expert count added last. Bytes are 2
  // experts x 4 x 3 BF16 values x 2 bytes = 48, and the stacked entry reports offset 0.
  EXPECT_EQ(up.dims, (std::vector<uint64_t>{3, 4, 2}));
  EXPECT_EQ(up.source_type, 30u);
  EXPECT_EQ(up.offset, 0u);
  EXPECT_EQ(up.bytes, 48u);
  ASSERT_EQ(up.pieces.size(), 2u);
  // Parts in expert order, whatever shard holds them.
  EXPECT_EQ(up.pieces[0].base, mapped.files[1].base);
  EXPECT_EQ(up.pieces[1].base, mapped.files[0].base);
  EXPECT_EQ(gathered(up), concat({two.data(E + "0.up_proj.weight"), one.data(E + "1.up_proj.weight")}));
  const HfTensorEntry& down = find(c, "blk.0.ffn_down_exps.weight");
  EXPECT_EQ(down.dims, (std::vector<uint64_t>{4, 3, 2}));
  EXPECT_EQ(gathered(down), concat({one.data(E + "0.down_proj.weight"), two.data(E + "1.down_proj.weight")}));
  EXPECT_EQ(find(c, "token_embd.weight").source_type, 0u);
  EXPECT_EQ(find(c, "token_embd.weight").value_transform, 0u);  // only Qwen3.5 norms are offsets
}

TEST(HfCatalogue, DiffusionFoldersStackQkvAndDropTheEncoder) {
  ArchConfig zimage = arch("zimage-dit");
  // For this architecture expert_count sets the number of stacked parts the qkv entry needs, here
  // q, k and v.
  zimage.expert_count = 3;
  SafetensorsWriter w;
  w.tensor("layers.0.attention.to_k.weight", "BF16", {6, 6})
      .tensor("layers.0.attention.to_q.weight", "BF16", {6, 6})
      .tensor("layers.0.attention.to_v.weight", "BF16", {6, 6})
      .tensor("layers.0.attention.to_out.0.weight", "BF16", {6, 6});
  MemoryShards m({w});
  const HfTensorCatalogue c = build_hf_catalogue(m.shards, zimage);
  // The three projections become one stacked entry placed after the unstacked to_out entry, with
  // parts in q, k, v order even though the shard stores k first.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "layers.0.attention.to_out.0.weight");
  EXPECT_EQ(c[1].name, "layers.0.attention.qkv.weight");
  EXPECT_EQ(c[1].dims, (std::vector<uint64_t>{6, 6, 3}));
  EXPECT_EQ(gathered(c[1]), concat({w.data("layers.0.attention.to_q.weight"),
                                    w.data("layers.0.attention.to_k.weight"),
                                    w.data("layers.0.attention.to_v.weight")}));

  // One set of shards is built under two autoencoder architectures to show which decoder tensors
  // each keeps.
  SafetensorsWriter vae;
  vae.tensor("encoder.conv_in.weight", "F32", {1, 1, 1, 1, 1, 1})  // ignored: never checked
      .tensor("decoder.conv_in.weight", "F32", {2, 1, 3, 3})
      .tensor("decoder.up_blocks.0.resnets.0.time_conv.weight", "F32", {2});
  MemoryShards v({vae});
  // autoencoder-kl drops encoder.* and keeps both decoder tensors; shape {2, 1, 3, 3} reverses to
  // {3, 3, 1, 2}.
  const HfTensorCatalogue kl = build_hf_catalogue(v.shards, arch("autoencoder-kl"));
  ASSERT_EQ(kl.size(), 2u);
  EXPECT_EQ(kl[0].name, "decoder.conv_in.weight");
  EXPECT_EQ(kl[0].dims, (std::vector<uint64_t>{3, 3, 1, 2}));
  // qwenimage21-vae also drops the time_conv tensor, leaving only decoder.conv_in.
  const HfTensorCatalogue qi = build_hf_catalogue(v.shards, arch("qwenimage21-vae"));
  ASSERT_EQ(qi.size(), 1u);
  EXPECT_EQ(qi[0].name, "decoder.conv_in.weight");
}

TEST(HfCatalogue, RefusesWhatItCannotDescribe) {
  ArchConfig bailing = arch("bailingmoe3");
  bailing.expert_count = 4;
  ArchConfig huge = bailing;
  // A count near the uint32 limit; the matching case expects the build to stop at the first
  // missing expert.
  huge.expert_count = 4000000000u;
  ArchConfig zimage = arch("zimage-dit");
  zimage.expert_count = 3;
  ArchConfig qwen35 = arch("qwen35");
  qwen35.linear_value_head_count = 4;
  qwen35.linear_key_head_count = 2;
  qwen35.linear_value_head_dim = 2;
  ArchConfig qwen35_wide_keys = qwen35, qwen35_equal_keys = qwen35;
  // Key width 3 differs from value width 2 and must be refused, while key width 2 matches and must
  // build.
  qwen35_wide_keys.linear_key_head_dim = 3;
  qwen35_equal_keys.linear_key_head_dim = 2;
  ArchConfig qwen35_huge = qwen35;
  // At these values the expected row count exceeds 64 bits, so the message must say so rather than
  // print a wrapped product.
  qwen35_huge.linear_value_head_dim = 0xffffffffu;
  qwen35_huge.linear_value_head_count = 0xfffffffeu;

  const std::string E = "model.layers.3.mlp.experts.";
  const std::string L = "model.language_model.layers.0.linear_attn.";
  // Builds one writer whose tensors all share one dtype, BF16 unless another is given.
  auto shard = [](std::initializer_list<std::pair<std::string, std::vector<uint64_t>>> tensors,
                  const char* dtype = "BF16") {
    SafetensorsWriter w;
    for (const auto& [name, shape] : tensors) w.tensor(name, dtype, shape);
    return w;
  };
  struct Case {
    std::vector<SafetensorsWriter> shards;
    const ArchConfig* config;
    std::string error;
  };
  // The rows cover an unmappable name, mixed text-only and full naming in either shard order, and
  // rank limits with and without a stacked dimension. They also cover the expert index range,
  // parts that disagree in shape or dtype, duplicate parts, gaps in the expert list, and head
  // layouts that do not fit the tensor.
  std::vector<Case> cases = {
      {{shard({{"model.layers.0.self_attn.q_proj.weight", {2, 2}}})}, &qwen35,
       "<no error>"},
      {{shard({{"model.layers.0.self_attn.qproj.weight", {2, 2}}})}, &qwen35,
       "unmapped HF tensor: model.layers.0.self_attn.qproj.weight"},
      // Both namings in one folder: two copies of the model, whichever shard
      // holds which.
      {{shard({{"model.language_model.norm.weight", {2}}}), shard({{"model.norm.weight", {2}}})}, &qwen35,
       "HF checkpoint names its tensors both model.language_model.* and model.*: "
       "model.language_model.norm.weight, model.norm.weight"},
      {{shard({{"model.layers.1.mlp.up_proj.weight", {2, 2}},
               {"model.language_model.layers.0.mlp.up_proj.weight", {2, 2}}})},
       &qwen35,
       "HF checkpoint names its tensors both model.language_model.* and model.*: "
       "model.language_model.layers.0.mlp.up_proj.weight, model.layers.1.mlp.up_proj.weight"},
      {{shard({{"model.word_embeddings.weight", {1, 1, 1, 1, 2}}})}, &bailing,
       "safetensors rank exceeds the v2 ABI: model.word_embeddings.weight"},
      // Four dimensions plus the stacked one would not fit a tensor record.
      {{shard({{E + "0.up_proj.weight", {1, 1, 2, 2}}})}, &bailing,
       "safetensors rank exceeds the v2 ABI: " + E + "0.up_proj.weight"},
      {{shard({{E + "4.up_proj.weight", {2, 2}}})}, &bailing,
       "HF expert index is outside num_experts: " + E + "4.up_proj.weight"},
      {{shard({{E + "0.up_proj.weight", {2, 2}}, {E + "1.up_proj.weight", {2, 3}}})}, &bailing,
       "HF experts disagree on shape or dtype: " + E + "1.up_proj.weight"},
      {{shard({{E + "0.up_proj.weight", {2, 2}}}), shard({{E + "1.up_proj.weight", {2, 2}}}, "F16")},
       &bailing, "HF experts disagree on shape or dtype: " + E + "1.up_proj.weight"},
      {{shard({{E + "0.up_proj.weight", {2, 2}}}), shard({{E + "0.up_proj.weight", {2, 2}}})}, &bailing,
       "duplicate HF expert tensor: " + E + "0.up_proj.weight"},
      {{shard({{E + "0.up_proj.weight", {2, 2}}, {E + "1.up_proj.weight", {2, 2}},
               {E + "3.up_proj.weight", {2, 2}}})},
       &bailing, "HF checkpoint is missing expert 2 of blk.3.ffn_up_exps.weight"},
      {{shard({{E + "0.up_proj.weight", {2, 2}}, {E + "1.up_proj.weight", {2, 2}},
               {E + "2.up_proj.weight", {2, 2}}})},
       &bailing, "HF checkpoint is missing expert 3 of blk.3.ffn_up_exps.weight"},
      // A huge expert count from config.json is refused without room for it.
      {{shard({{E + "0.up_proj.weight", {2, 2}}})}, &huge,
       "HF checkpoint is missing expert 1 of blk.3.ffn_up_exps.weight"},
      {{shard({{"layers.0.attention.to_q.weight", {2, 2}}})}, &zimage,
       "HF checkpoint is missing expert 1 of layers.0.attention.qkv.weight"},
      // Head layouts from config.json that the tensor does not hold, with
      // the tensor's rows and what the counts make of them.
      {{shard({{L + "in_proj_qkv.weight", {15, 3}}})}, &qwen35,
       "HF linear-attention heads do not fit tensor: " + L +
           "in_proj_qkv.weight: it holds 15 rows of 3 values, but 2 x linear_num_key_heads x linear_value_head_dim + "
           "linear_num_value_heads x linear_value_head_dim = 2 x 2 x 2 + 4 x 2 = 16 rows (keys of config.json)"},
      {{shard({{L + "in_proj_z.weight", {6, 3}}})}, &qwen35,
       "HF linear-attention heads do not fit tensor: " + L +
           "in_proj_z.weight: it holds 6 rows of 3 values, but linear_num_value_heads x linear_value_head_dim = 4 x "
           "2 = 8 rows (keys of config.json)"},
      {{shard({{L + "A_log", {5}}})}, &qwen35,
       "HF linear-attention heads do not fit tensor: " + L +
           "A_log: it holds 5 values, but linear_num_value_heads gives 4 value heads of one value each (keys of "
           "config.json)"},
      {{shard({{L + "conv1d.weight", {16, 1, 3}}})}, &qwen35_huge,
       "HF linear-attention heads do not fit tensor: " + L +
           "conv1d.weight: it holds 16 rows of 3 values, but 2 x linear_num_key_heads x linear_value_head_dim + "
           "linear_num_value_heads x linear_value_head_dim = 2 x 2 x 4294967295 + 4294967294 x 4294967295 = more "
           "than 2^64 rows (keys of config.json)"},
      // Keys of another width than the values: both keys and widths are
      // named, not a row count that takes the keys at the values' width.
      {{shard({{L + "in_proj_qkv.weight", {20, 3}}})}, &qwen35_wide_keys,
       "HF linear attention needs keys and values of one head width: " + L +
           "in_proj_qkv.weight: config.json linear_key_head_dim is 3, but config.json linear_value_head_dim is 2 (the "
           "runtime reads the keys at the values' width)"},
      {{shard({{L + "conv1d.weight", {20, 1, 4}}}, "F32")}, &qwen35_wide_keys,
       "HF linear attention needs keys and values of one head width: " + L +
           "conv1d.weight: config.json linear_key_head_dim is 3, but config.json linear_value_head_dim is 2 (the "
           "runtime reads the keys at the values' width)"},
      {{shard({{L + "in_proj_qkv.weight", {16, 3}}})}, &qwen35_equal_keys, "<no error>"},
      {{shard({{L + "out_proj.weight", {3, 6}}})}, &qwen35,
       "HF linear-attention heads do not fit tensor: " + L +
           "out_proj.weight: it holds 3 rows of 6 values, and its rows are not whole runs of linear_num_value_heads "
           "x linear_value_head_dim = 4 x 2 = 8 values (keys of config.json)"},
  };
  // Each row builds over its own fresh in-memory shards and compares the full message, so any
  // change in wording must update these strings.
  for (const Case& c : cases) EXPECT_EQ(catalogue_error(c.shards, *c.config), c.error);
}

TEST(HfCatalogue, AnyHeadCountsGiveInTensorPiecesOrAnError) {
  const std::string L = "model.language_model.layers.0.linear_attn.";
  SafetensorsWriter w;
  w.tensor(L + "in_proj_qkv.weight", "BF16", {16, 3})
      .tensor(L + "conv1d.weight", "F32", {16, 1, 4})
      .tensor(L + "in_proj_z.weight", "F16", {8, 3})
      .tensor(L + "out_proj.weight", "BF16", {3, 8})
      .tensor(L + "A_log", "F32", {4})
      .tensor(L + "in_proj_b.weight", "BF16", {4, 3});
  MemoryShards m({w});
  // Ten values per count, from zero to the uint32 limits, crossed over V, K and Dv give 1000
  // configs. Each one must either build or fail with the head-fit error.
  const std::vector<uint32_t> counts = {0, 1, 2, 3, 4, 8, 16, 0x80000000u, 0xfffffffeu, 0xffffffffu};
  size_t built = 0;
  for (uint32_t v : counts) {
    for (uint32_t k : counts) {
      for (uint32_t dv : counts) {
        ArchConfig config = arch("qwen35");
        config.linear_value_head_count = v;
        config.linear_key_head_count = k;
        config.linear_value_head_dim = dv;
        HfTensorCatalogue c;
        // Only runtime_error is caught; any other exception type escapes and fails the test.
        try {
          c = build_hf_catalogue(m.shards, config);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("HF linear-attention heads do not fit tensor: "),
                    std::string::npos);
          continue;
        }
        ++built;
        // For every built entry, each piece must lie inside the entry's byte range and the piece
        // sizes must add up to the entry's size.
        for (const HfTensorEntry& e : c) {
          uint64_t sum = 0;
          for (const HfSourcePiece& p : e.pieces) {
            EXPECT_GE(p.offset, e.offset) << e.name;
            EXPECT_LE(p.offset + p.bytes, e.offset + e.bytes) << e.name;
            sum += p.bytes;
          }
          EXPECT_EQ(sum, e.bytes) << e.name;
          // A permutation must cover dims[0] in whole runs of permutation.size() x
          // permutation_block values. For out_proj {3, 8}, dims[0] is 8, which 4 heads x 2
          // divides.
          if (!e.permutation.empty()) {
            EXPECT_EQ(e.dims[0] % (e.permutation.size() * e.permutation_block), 0u) << e.name;
          }
        }
      }
    }
  }
  EXPECT_GT(built, 0u);  // the fitting counts (4, 2, 2 among them) build
}
