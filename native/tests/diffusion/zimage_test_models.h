// Z-Image caption encoders, transformers and autoencoders made in tests:
// held in memory (TensorBank) under the names the GGUF files and the import
// give them, with deterministic weights (of forward-pass-friendly scale for
// the transformer and the autoencoder).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "diffusion/diffusion_test_support.h"
#include "quant/quantize_kquants.h"

namespace tembrisol::test {

struct EncoderShape {
  uint32_t layers = 2;
  uint32_t width = 16;
  uint32_t heads = 2;
  uint32_t kv_heads = 1;
  uint32_t head_dim = 8;
  uint32_t ffn = 32;
  uint32_t vocab = 10;
  // Layers whose tensors are left out.
  std::set<uint32_t> absent;
  // Names the feed-forward norm is stored under (none, one or both).
  std::vector<std::string> ffn_norm_names{"post_attention_norm"};
};

// A Qwen3 text model held in memory; each tensor's values start where the
// previous one's ended, so every tensor is told apart by its values.
inline void fill_encoder(TensorBank& bank, const EncoderShape& s) {
  v2::ArchConfig& c = bank.model.config;
  c.architecture = "qwen3";
  c.embedding_length = s.width;
  c.block_count = s.layers;
  c.head_count = s.heads;
  c.head_count_kv = s.kv_heads;
  c.key_length = s.head_dim;
  c.feed_forward_length = s.ffn;
  c.layer_norm_rms_epsilon = 1e-6f;
  c.rope_freq_base = 1e6f;
  RampTensors add{bank};
  const uint64_t d = s.width, qe = s.heads * s.head_dim, kve = s.kv_heads * s.head_dim;
  add("token_embd.weight", {d, s.vocab});
  for (uint32_t l = 0; l < s.layers; ++l) {
    if (s.absent.count(l) != 0) continue;
    const std::string p = "blk." + std::to_string(l) + ".";
    add(p + "attn_norm.weight", {d});
    for (const std::string& name : s.ffn_norm_names) add(p + name + ".weight", {d});
    add(p + "attn_q_norm.weight", {s.head_dim});
    add(p + "attn_k_norm.weight", {s.head_dim});
    add(p + "attn_q.weight", {d, qe});
    add(p + "attn_k.weight", {d, kve});
    add(p + "attn_v.weight", {d, kve});
    add(p + "attn_output.weight", {qe, d});
    add(p + "ffn_gate.weight", {d, s.ffn});
    add(p + "ffn_up.weight", {d, s.ffn});
    add(p + "ffn_down.weight", {s.ffn, d});
  }
}

struct DitShape {
  uint32_t width = 64;
  uint32_t heads = 2;
  uint32_t kv_heads = 2;
  uint32_t ffn = 128;
  uint32_t channels = 4;
  uint32_t caption = 16;
  std::array<uint32_t, 3> axes{8, 12, 12};
  uint32_t refiners = 1;
  uint32_t layers = 1;
  // Matrices whose rows are whole Q8_0 blocks are stored as Q8_0.
  bool q8 = false;
  // A block tensor left out.
  std::string absent;
};

// Values of forward-pass-friendly scale from a seeded stream.
inline std::vector<float> values(size_t n, uint32_t seed, float centre, float spread) {
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 97u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = centre + spread * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// A ZImageTransformer2DModel's configuration and tensors, named and ordered
// as the import gives them: `vector(name, n, centre, spread)` and
// `matrix(name, in, out)` (spread about 1.7 / sqrt(in)) make each tensor, so
// the caller picks how values are drawn and stored. The step benchmark lays
// out its full-width transformer with it too.
template <typename Vector, typename Matrix>
void lay_out_dit(v2::ArchConfig& c, const DitShape& s, Vector&& vector, Matrix&& matrix) {
  c.architecture = "zimage-dit";
  c.embedding_length = s.width;
  c.head_count = s.heads;
  c.head_count_kv = s.kv_heads;
  c.feed_forward_length = s.ffn;
  c.patch_size = 2;
  c.image_channels = s.channels;
  c.caption_dim = s.caption;
  c.layer_norm_rms_epsilon = 1e-5f;
  c.rope_freq_base = 256.0f;
  c.timestep_scale = 1000.0f;
  for (size_t a = 0; a < 3; ++a) c.rope_dimension_sections[a] = s.axes[a];
  c.refiner_layer_count = s.refiners;
  c.block_count = s.layers;
  const uint64_t d = s.width, e = s.width / s.heads, patch = 4 * s.channels;
  matrix("all_x_embedder.2-1.weight", patch, d);
  vector("all_x_embedder.2-1.bias", d, 0.0f, 0.1f);
  vector("cap_embedder.0.weight", s.caption, 1.0f, 0.2f);
  matrix("cap_embedder.1.weight", s.caption, d);
  vector("cap_embedder.1.bias", d, 0.0f, 0.1f);
  matrix("t_embedder.mlp.0.weight", 256, 1024);
  vector("t_embedder.mlp.0.bias", 1024, 0.0f, 0.1f);
  matrix("t_embedder.mlp.2.weight", 1024, 256);
  vector("t_embedder.mlp.2.bias", 256, 0.0f, 0.1f);
  vector("x_pad_token", d, 0.0f, 1.0f);
  vector("cap_pad_token", d, 0.0f, 1.0f);
  matrix("all_final_layer.2-1.adaLN_modulation.1.weight", 256, d);
  vector("all_final_layer.2-1.adaLN_modulation.1.bias", d, 0.0f, 0.1f);
  matrix("all_final_layer.2-1.linear.weight", d, patch);
  vector("all_final_layer.2-1.linear.bias", patch, 0.0f, 0.1f);
  auto block = [&](const std::string& p, bool modulated) {
    for (const char* norm : {".attention_norm1", ".attention_norm2", ".ffn_norm1", ".ffn_norm2"}) {
      vector(p + norm + ".weight", d, 1.0f, 0.2f);
    }
    vector(p + ".attention.norm_q.weight", e, 1.0f, 0.2f);
    vector(p + ".attention.norm_k.weight", e, 1.0f, 0.2f);
    matrix(p + ".attention.qkv.weight", d, 3 * d);
    matrix(p + ".attention.to_out.0.weight", d, d);
    matrix(p + ".feed_forward.w1.weight", d, s.ffn);
    matrix(p + ".feed_forward.w2.weight", s.ffn, d);
    matrix(p + ".feed_forward.w3.weight", d, s.ffn);
    if (modulated) {
      matrix(p + ".adaLN_modulation.0.weight", 256, 4 * d);
      vector(p + ".adaLN_modulation.0.bias", 4 * d, 0.0f, 0.3f);
    }
  };
  for (uint32_t i = 0; i < s.refiners; ++i) {
    block("noise_refiner." + std::to_string(i), true);
    block("context_refiner." + std::to_string(i), false);
  }
  for (uint32_t i = 0; i < s.layers; ++i) block("layers." + std::to_string(i), true);
}

// A ZImageTransformer2DModel held in memory, named as the import names it.
inline void fill_dit(TensorBank& bank, const DitShape& s) {
  uint32_t seed = 1;
  auto vector = [&](const std::string& name, uint64_t n, float centre, float spread) {
    bank.add_f32(name, {n}, values(n, seed++, centre, spread));
  };
  auto matrix = [&](const std::string& name, uint64_t in, uint64_t out) {
    const std::vector<float> w = values(in * out, seed++, 0.0f, 1.7f / std::sqrt(static_cast<float>(in)));
    if (s.q8 && in % 32 == 0) {
      std::vector<uint8_t> bytes(in * out / 32 * 34);
      v2::quantize_to_q80(w.data(), w.size(), bytes.data());
      bank.add(name, {in, out}, v2::GgmlType::Q8_0, std::move(bytes));
    } else {
      bank.add_f32(name, {in, out}, w);
    }
  };
  lay_out_dit(bank.model.config, s, vector, matrix);
  if (!s.absent.empty()) {
    auto& t = bank.model.tensors;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const v2::TensorRecord& r) { return r.name == s.absent; }),
            t.end());
  }
}

struct VaeShape {
  std::array<uint32_t, 4> channels{16, 16, 32, 32};
  uint32_t groups = 8;
  uint32_t latent = 4;
  uint32_t layers_per_block = 1;
  bool attention = true;
};

// A diffusers AutoencoderKL decoder held in memory, named as the import
// names it.
inline void fill_vae(TensorBank& bank, const VaeShape& s) {
  v2::ArchConfig& c = bank.model.config;
  c.architecture = "autoencoder-kl";
  c.block_out_channels = s.channels;
  c.norm_groups = s.groups;
  c.latent_channels = s.latent;
  c.layers_per_block = s.layers_per_block;
  c.image_channels = 3;
  c.mid_block_attention = s.attention ? 1 : 0;
  c.vae_scaling_factor = 0.5f;
  c.vae_shift_factor = 0.25f;
  uint32_t seed = 1;
  auto conv = [&](const std::string& base, uint64_t in, uint64_t out, uint64_t k) {
    bank.add_f32(base + ".weight", {k, k, in, out},
                 values(in * out * k * k, seed++, 0.0f, 1.7f / std::sqrt(static_cast<float>(in * k * k))));
    bank.add_f32(base + ".bias", {out}, values(out, seed++, 0.0f, 0.1f));
  };
  auto norm = [&](const std::string& base, uint64_t n) {
    bank.add_f32(base + ".weight", {n}, values(n, seed++, 1.0f, 0.2f));
    bank.add_f32(base + ".bias", {n}, values(n, seed++, 0.0f, 0.2f));
  };
  auto resnet = [&](const std::string& p, uint64_t in, uint64_t out) {
    norm(p + ".norm1", in);
    conv(p + ".conv1", in, out, 3);
    norm(p + ".norm2", out);
    conv(p + ".conv2", out, out, 3);
    if (in != out) conv(p + ".conv_shortcut", in, out, 1);
  };
  const uint64_t c3 = s.channels[3];
  conv("decoder.conv_in", s.latent, c3, 3);
  resnet("decoder.mid_block.resnets.0", c3, c3);
  resnet("decoder.mid_block.resnets.1", c3, c3);
  if (s.attention) {
    const std::string p = "decoder.mid_block.attentions.0";
    norm(p + ".group_norm", c3);
    for (const char* name : {".to_q", ".to_k", ".to_v", ".to_out.0"}) {
      bank.add_f32(p + name + ".weight", {c3, c3}, values(c3 * c3, seed++, 0.0f, 2.0f / std::sqrt(float(c3))));
      bank.add_f32(p + name + ".bias", {c3}, values(c3, seed++, 0.0f, 0.1f));
    }
  }
  uint64_t current = c3;
  for (int b = 0; b < 4; ++b) {
    const uint64_t width = s.channels[static_cast<size_t>(3 - b)];
    for (uint32_t j = 0; j <= s.layers_per_block; ++j) {
      resnet("decoder.up_blocks." + std::to_string(b) + ".resnets." + std::to_string(j), j == 0 ? current : width,
             width);
    }
    if (b < 3) conv("decoder.up_blocks." + std::to_string(b) + ".upsamplers.0.conv", width, width, 3);
    current = width;
  }
  norm("decoder.conv_norm_out", s.channels[0]);
  conv("decoder.conv_out", s.channels[0], 3, 3);
}

}  // namespace tembrisol::test
