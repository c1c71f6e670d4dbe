// Test helpers of the Qwen-Image 2.1 tower: tiny in-memory checkpoints for
// the loaders, and runtimes over the shared fixture's models on the CPU
// backend.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "diffusion/caption_encoder.h"
#include "diffusion/diffusion_test_support.h"
#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_weights.h"
#include "support/diffusion_fixture.h"
#include "support/qwenimage_reference.h"
#include "tembrisol.h"

namespace tembrisol::test {

struct DitShape {
  uint32_t layers = 2;
  uint32_t heads = 2;
  uint32_t head_dim = 8;
  uint32_t mlp = 24;
  uint32_t channels = 4;
  uint32_t caption = 6;
  std::array<uint32_t, 3> axes{2, 2, 4};
  bool causal = true;
  // Stored type of txt_in.text_norm.weight (any type the element reader knows).
  v2::GgmlType text_norm_type = v2::GgmlType::F32;
};

// A QwenImage21Transformer2DModel in memory; each tensor's values continue
// where the previous one's ended, so tensors are told apart by their values.
inline void fill_qwenimage_dit(TensorBank& bank, const DitShape& s) {
  v2::ArchConfig& c = bank.model.config;
  c.architecture = "qwenimage21-dit";
  c.block_count = s.layers;
  c.head_count = c.head_count_kv = s.heads;
  c.key_length = c.value_length = s.head_dim;
  c.embedding_length = s.heads * s.head_dim;
  c.feed_forward_length = s.mlp;
  c.image_channels = s.channels;
  c.caption_dim = s.caption;
  c.layer_norm_rms_epsilon = 1e-6f;
  c.rope_freq_base = 10000.0f;
  c.timestep_scale = 1000.0f;
  c.causal_condition = s.causal ? 1 : 0;
  for (size_t a = 0; a < 3; ++a) c.rope_dimension_sections[a] = s.axes[a];
  RampTensors add{bank};
  const uint64_t d = c.embedding_length;
  add("img_in.weight", {s.channels, d});
  if (s.text_norm_type == v2::GgmlType::BF16) {
    // 0.5, -0.25, 1.5, ... as bf16 words.
    std::vector<uint8_t> bytes(2 * s.caption);
    for (uint32_t i = 0; i < s.caption; ++i) {
      const float v = (i % 2 == 0 ? 0.5f : -0.25f) * static_cast<float>(i + 1);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      const uint16_t top = static_cast<uint16_t>(bits >> 16);
      std::memcpy(&bytes[2 * i], &top, 2);
    }
    bank.add("txt_in.text_norm.weight", {s.caption}, v2::GgmlType::BF16, std::move(bytes));
  } else {
    add("txt_in.text_norm.weight", {s.caption});
  }
  add("txt_in.in_layer.weight", {s.caption, d});
  add("txt_in.out_layer.weight", {d, d});
  add("time_text_embed.timestep_embedder.linear_1.weight", {256, d});
  add("time_text_embed.timestep_embedder.linear_2.weight", {d, d});
  add("modulation.1.weight", {d, 4 * d});
  add("norm_out.linear.weight", {d, d});
  add("proj_out.weight", {d, s.channels});
  for (uint32_t l = 0; l < s.layers; ++l) {
    const std::string p = "transformer_blocks." + std::to_string(l);
    add(p + ".attn.norm_q.weight", {s.head_dim});
    add(p + ".attn.norm_k.weight", {s.head_dim});
    add(p + ".attn.qkv.weight", {d, 3 * d});
    add(p + ".attn.to_out.0.weight", {d, d});
    add(p + ".img_mlp.gate_layer.weight", {d, s.mlp});
    add(p + ".img_mlp.proj.weight", {d, s.mlp});
    add(p + ".img_mlp.out.weight", {s.mlp, d});
  }
}

struct VaeShape {
  uint32_t z = 4;
  uint32_t out = 3;
  uint32_t scale = 16;
  std::vector<uint32_t> levels{4, 4, 8, 8, 8};
  uint32_t res_blocks = 1;
  // Per up block below the last: 1 when the level upsamples in time.
  std::array<uint8_t, 4> in_time{1, 1, 1, 0};
};

// An AutoencoderKLQwenImage21 decoder's configuration and tensors, named as
// the import names them: `add(name, dims)` makes each tensor (dims innermost
// first), so the caller picks the values. The decode benchmark lays out its
// full-width decoder with it too.
template <typename Add>
void lay_out_qwenimage_vae(v2::ArchConfig& c, const VaeShape& s, Add&& add) {
  c.architecture = "qwenimage21-vae";
  c.latent_channels = s.z;
  c.image_channels = s.out;
  c.spatial_scale_factor = s.scale;
  c.level_count = static_cast<uint32_t>(s.levels.size());
  for (size_t i = 0; i < s.levels.size(); ++i) c.level_channels[i] = s.levels[i];
  c.layers_per_block = s.res_blocks;
  c.temporal_downsample = s.in_time;
  c.latents_mean.assign(s.z, 0.25f);
  c.latents_std.assign(s.z, 2.0f);
  auto conv = [&](const std::string& p, uint64_t in, uint64_t out, uint64_t k) {
    add(p + ".weight", {k, k, in, out});
    add(p + ".bias", {out});
  };
  auto resnet = [&](const std::string& p, uint64_t in, uint64_t out) {
    add(p + ".norm1.gamma", {1, 1, 1, in});
    conv(p + ".conv1", in, out, 3);
    add(p + ".norm2.gamma", {1, 1, 1, out});
    conv(p + ".conv2", out, out, 3);
    if (in != out) conv(p + ".conv_shortcut", in, out, 1);
  };
  const size_t levels = s.levels.size();
  const uint64_t top = s.levels[levels - 1];
  conv("post_quant_conv", s.z, s.z, 1);
  conv("decoder.conv_in", s.z, top, 3);
  resnet("decoder.mid_block.resnets.0", top, top);
  resnet("decoder.mid_block.resnets.1", top, top);
  add("decoder.mid_block.attentions.0.norm.gamma", {1, 1, top});
  conv("decoder.mid_block.attentions.0.to_qkv", top, 3 * top, 1);
  conv("decoder.mid_block.attentions.0.proj", top, top, 1);
  for (size_t i = 0; i < levels; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    const uint64_t in = i == 0 ? top : s.levels[levels - i];
    const uint64_t out = s.levels[levels - 1 - i];
    for (uint32_t j = 0; j <= s.res_blocks; ++j) resnet(p + ".resnets." + std::to_string(j), j == 0 ? in : out, out);
    if (i + 1 < levels) conv(p + ".upsampler.resample.1", out, out, 3);
  }
  add("decoder.norm_out.gamma", {1, 1, 1, s.levels[0]});
  conv("decoder.conv_out", s.levels[0], s.out, 3);
}

// An AutoencoderKLQwenImage21 decoder in memory, with ramp values.
inline void fill_qwenimage_vae(TensorBank& bank, const VaeShape& s) {
  lay_out_qwenimage_vae(bank.model.config, s, RampTensors{bank});
}

// The fixture's three models and a runtime over them on the CPU backend
// (kernels compiled, streams made; a streamed runtime also gets its copy
// stream, events and staging buffers). Skips without the fixture.
class QwenImageCpuTower {
 public:
  bool open(bool streamed, std::string* why) {
    if (!fixture.load("qwenimage21", why)) return false;
    encoder = fixture.open("text_encoder.gguf");
    dit = fixture.open("transformer");
    vae = fixture.open("vae");
    return build(streamed);
  }
  bool build(bool streamed) {
    if (tembrisol_backend_select(1) != 0) return false;
    if (!built_) ++live_towers();
    built_ = true;
    char error[256] = "";
    if (tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error) != 0) return false;
    rt = std::make_unique<v2::DiffusionRuntime>();
    rt->text_encoder = encoder.get();
    rt->transformer = dit.get();
    rt->autoencoder = vae.get();
    rt->max_width = rt->max_height = 2048;
    rt->max_prompt_tokens = 256;
    if (tembrisol_gpu_stream_create(&rt->stream) != 0) return false;
    if (streamed) {
      rt->streamed = 1;
      if (tembrisol_gpu_stream_create(&rt->copy_stream) != 0) return false;
      for (int s = 0; s < 2; ++s) {
        if (tembrisol_gpu_event_create(&rt->uploaded[s]) != 0) return false;
        if (tembrisol_gpu_event_create(&rt->consumed[s]) != 0) return false;
      }
    }
    v2::load_qwenimage_dit_weights(*rt);
    v2::load_caption_encoder_weights(*rt, 0, rt->qwen_image->caption_dim);
    v2::load_qwenimage_vae_weights(*rt);
    if (streamed) {
      for (void*& buffer : rt->staging) {
        if (tembrisol_gpu_alloc(rt->staging_bytes, &buffer) != 0) return false;
      }
    }
    return true;
  }
  // The backend goes back to the GPU only when the last tower is released:
  // a runtime released on the other backend would free its CPU buffers
  // there (a test holding two towers leaked the other's).
  ~QwenImageCpuTower() {
    rt.reset();
    if (built_ && --live_towers() == 0) tembrisol_backend_select(0);
  }

  DiffusionFixture fixture;
  std::unique_ptr<TembrisolV2Model> encoder, dit, vae;
  std::unique_ptr<v2::DiffusionRuntime> rt;

 private:
  static int& live_towers() {
    static int count = 0;
    return count;
  }
  bool built_ = false;
};

// The worst byte difference between the library's decode of 16 x h x w
// latents (cos(0.91 i)) and the reference decoding each tile's window. The
// reference de-normalises the window itself: it is handed the normalised
// latents, tiled and assembled the library's way.
inline int tiled_decode_worst_byte(QwenImageCpuTower& tower, int h, int w) {
  std::vector<float> latents(16 * h * w);
  for (size_t i = 0; i < latents.size(); ++i) latents[i] = std::cos(0.91f * static_cast<float>(i));
  std::vector<float> want(4 * 16 * h * 16 * w);
  v2::decode_vae_tiles(v2::qwenimage_vae_tiling(*tower.rt), latents.data(), 16, h, w,
                       [&](const float* tile, int32_t th, int32_t tw, float* planes) {
                         const std::vector<float> window(tile, tile + 16 * th * tw);
                         const std::vector<float> decoded = reference_qwenimage_decode(*tower.vae, window, th, tw);
                         std::copy(decoded.begin(), decoded.end(), planes);
                       },
                       want.data());
  std::vector<uint8_t> want_bytes(want.size());
  v2::qwenimage_planes_to_bytes(want.data(), 4, 16LL * h * 16 * w, want_bytes.data());
  std::vector<uint8_t> image(want_bytes.size());
  v2::decode_latents_qwenimage(*tower.rt, latents.data(), h, w, image.data());
  int worst = 0;
  for (size_t i = 0; i < image.size(); ++i) worst = std::max(worst, std::abs(image[i] - want_bytes[i]));
  return worst;
}

}  // namespace tembrisol::test
