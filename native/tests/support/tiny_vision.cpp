/*
 * Builds a tiny vision projector as a GGUF writer. tiny_vision_writer first writes the clip
 * metadata from the spec, then emits every tensor through a local Writer, which applies the spec's
 * omit, reshape and per-name type settings before encoding deterministic values. Matrices are
 * stored with the input width innermost, so their GGUF dims are {cols, rows}. write_tiny_vision
 * serialises the result into the test's temporary folder.
 */
#include "support/tiny_vision.h"

#include <cmath>
#include <string>

#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

namespace {

// Holds references to the spec and the writer, so it must not outlive either of them.
class Writer {
 public:
  Writer(const TinyVisionSpec& s, GgufWriter& w) : s_(s), w_(w) {}

  void tensor(const std::string& name, std::vector<uint64_t> dims, float centre, float spread, bool matrix) {
    // An omitted name writes nothing at all, which lets tests load a projector that lacks one
    // tensor.
    if (s_.omit.count(name) != 0) return;
    const auto reshaped = s_.reshape.find(name);
    // The reshape replaces the dims before the value count is taken, so the number of generated
    // values follows the new shape.
    if (reshaped != s_.reshape.end()) dims = reshaped->second;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    const auto named = s_.types.find(name);
    // A per-name type comes first, then matrix_type for matrices; vectors default to F32 (type 0).
    const uint32_t wanted = named != s_.types.end() ? named->second : matrix ? s_.matrix_type : 0;
    // If the innermost dim is not a whole number of the chosen type's blocks, the tensor falls
    // back to F32 rather than failing to encode.
    const uint32_t type = dims[0] % tiny_type_block(wanted) == 0 ? wanted : 0;
    w_.tensor(name, dims, type, tiny_encode(tiny_values(name, count, centre, spread, s_.seed), type));
  }
  void matrix(const std::string& name, uint64_t rows, uint64_t cols) {
    // Uses a spread of 1/sqrt(cols), so W x stays near unit scale; for example, cols 32 gives
    // about 0.177.
    tensor(name, {cols, rows}, 0.0f, 1.0f / std::sqrt(static_cast<float>(cols)), true);
  }
  void vector(const std::string& name, uint64_t n, float centre, float spread) {
    tensor(name, {n}, centre, spread, false);
  }

 private:
  const TinyVisionSpec& s_;
  GgufWriter& w_;
};

}  // namespace

GgufWriter tiny_vision_writer(const TinyVisionSpec& s) {
  GgufWriter w;
  w.str("general.architecture", s.architecture)
      .str("clip.projector_type", s.projector_type)
      .boolean("clip.has_vision_encoder", s.has_vision_encoder)
      .boolean("clip.use_gelu", true)
      .u32("clip.vision.image_size", s.image_size)
      .u32("clip.vision.patch_size", s.patch_size)
      .u32("clip.vision.embedding_length", s.width)
      .u32("clip.vision.feed_forward_length", s.ffn)
      .u32("clip.vision.block_count", s.blocks)
      .u32("clip.vision.attention.head_count", s.heads)
      .u32("clip.vision.spatial_merge_size", s.merge)
      .u32("clip.vision.projection_dim", s.projection)
      .f32("clip.vision.attention.layer_norm_epsilon", s.epsilon)
      .f32s("clip.vision.image_mean", s.mean)
      .f32s("clip.vision.image_std", s.std_dev);
  if (!s.deepstack.empty()) w.bools("clip.vision.is_deepstack_layers", s.deepstack);

  Writer t(s, w);
  // merged is the width of one token's concatenated m x m patches: with merge 2 and width 32 it is
  // 2·2·32 = 128.
  const uint64_t W = s.width, P = s.patch_size, merged = static_cast<uint64_t>(s.merge) * s.merge * W;
  // With P 4, each output sums 3·4·4 = 48 products, so the spread is 1/sqrt(48), about 0.144.
  const float patch_spread = 1.0f / std::sqrt(static_cast<float>(3 * P * P));
  t.tensor("v.patch_embd.weight", {P, P, 3, W}, 0.0f, patch_spread, false);
  if (s.second_frame) t.tensor("v.patch_embd.weight.1", {P, P, 3, W}, 0.0f, patch_spread, false);
  t.vector("v.patch_embd.bias", W, 0.0f, 0.1f);
  // The guard avoids dividing by a zero patch size. With image 16 and patch 4, side is 4, giving a
  // 16-row position table.
  const uint64_t side = s.patch_size == 0 ? 0 : s.image_size / s.patch_size;
  t.tensor("v.position_embd.weight", {W, side * side}, 0.0f, 0.5f, false);
  for (uint32_t i = 0; i < s.blocks; ++i) {
    const std::string p = "v.blk." + std::to_string(i) + ".";
    t.vector(p + "ln1.weight", W, 1.0f, 0.1f);
    t.vector(p + "ln1.bias", W, 0.0f, 0.1f);
    t.vector(p + "ln2.weight", W, 1.0f, 0.1f);
    t.vector(p + "ln2.bias", W, 0.0f, 0.1f);
    t.matrix(p + "attn_qkv.weight", 3 * W, W);
    t.vector(p + "attn_qkv.bias", 3 * W, 0.0f, 0.1f);
    t.matrix(p + "attn_out.weight", W, W);
    t.vector(p + "attn_out.bias", W, 0.0f, 0.1f);
    t.matrix(p + "ffn_up.weight", s.ffn, W);
    t.vector(p + "ffn_up.bias", s.ffn, 0.0f, 0.1f);
    t.matrix(p + "ffn_down.weight", W, s.ffn);
    t.vector(p + "ffn_down.bias", W, 0.0f, 0.1f);
    // Only blocks that have a true flag get deepstack tensors. Flags past the block count are
    // still written as metadata but produce no tensors.
    if (i < s.deepstack.size() && s.deepstack[i]) {
      const std::string d = "v.deepstack." + std::to_string(i) + ".";
      t.vector(d + "norm.weight", merged, 1.0f, 0.1f);
      t.vector(d + "norm.bias", merged, 0.0f, 0.1f);
      t.matrix(d + "fc1.weight", merged, merged);
      t.vector(d + "fc1.bias", merged, 0.0f, 0.1f);
      t.matrix(d + "fc2.weight", s.projection, merged);
      t.vector(d + "fc2.bias", s.projection, 0.0f, 0.1f);
    }
  }
  t.vector("v.post_ln.weight", W, 1.0f, 0.1f);
  t.vector("v.post_ln.bias", W, 0.0f, 0.1f);
  // The final merger maps merged to merged (mm.0), then merged to the projection width (mm.2).
  t.matrix("mm.0.weight", merged, merged);
  t.vector("mm.0.bias", merged, 0.0f, 0.1f);
  t.matrix("mm.2.weight", s.projection, merged);
  t.vector("mm.2.bias", s.projection, 0.0f, 0.1f);
  return w;
}

std::string write_tiny_vision(const TinyVisionSpec& spec, const std::string& file_name) {
  const std::string path = temp_dir() + "/" + file_name;
  tiny_vision_writer(spec).write(path);
  return path;
}

}  // namespace tembrisol::test
