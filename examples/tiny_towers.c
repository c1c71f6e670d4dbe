/*
 * Builds a small image tower from a Qwen-family caption encoder (GGUF), a diffusion transformer
 * and an autoencoder decoder (diffusers folders: a config.json plus one safetensors file), all
 * filled with random weights whose shapes match the config text beside them. Each writer function
 * creates its own ModelWriter, adds tensors through torch(), and hands the writer to finish(),
 * which writes the file and frees the writer. write_tiny_tower writes the caption encoder first,
 * then the transformer, then the autoencoder, and stops at the first failure. The constants are
 * shared across the three parts: kCaptionWidth is both the encoder width and the transformers'
 * caption input, and kLatentChannels is both the transformer's channel count and the decoder's
 * input.
 */
#include "tiny_towers.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "model_writer.h"
#include "tiny_vocab.h"

enum {
  kCaptionWidth = 64,
  kCaptionHeads = 4,
  kCaptionKvHeads = 2,
  kCaptionHeadDim = 32,
  kCaptionFfn = 128,
  kLatentChannels = 16
};

/* The usual init scale 1/sqrt(n); for n = 64 it gives 0.125, and the callers often multiply it by
   1.7. */
static float fan_in(uint64_t n) { return 1.0f / sqrtf((float)n); }

/* A tensor named `prefix` + `suffix`, its shape listed outermost first as in
 * torch (safetensors order). */
static void torch(ModelWriter* w, const char* prefix, const char* suffix, int type, int ndims, const uint64_t* dims,
                  float centre, float spread) {
  char name[160];
  snprintf(name, sizeof name, "%s%s", prefix, suffix);
  uint64_t reversed[4];
  /* torch lists dimensions outermost first, and the reversal hands writer_random the innermost
     first: WRITER_DIMS(q, d) = (128, 64) becomes {64, 128}. At most four dimensions are copied. */
  for (int d = 0; d < ndims && d < 4; ++d) reversed[d] = dims[ndims - 1 - d];
  writer_random(w, name, type, ndims, reversed, centre, spread);
}

static int finish(ModelWriter* w, const char* folder, const char* file, int gguf) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, file);
  /* The flag picks the format: 1 writes GGUF (the caption encoder), 0 writes safetensors (the
     diffusers folders). */
  const int status = gguf ? writer_write_gguf(w, path) : writer_write_safetensors(w, path);
  /* The writer is freed whether or not the write succeeded, so callers must not touch it after
     finish. */
  writer_free(w);
  return status;
}

static int write_config(const char* folder, const char* text) {
  char path[4096];
  snprintf(path, sizeof path, "%s/config.json", folder);
  return write_text_file(path, text);
}

/* ---- the caption encoder ------------------------------------------------- */

static int write_caption_encoder(const char* folder, enum TinyTower tower) {
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  /* The Qwen-Image tower pairs with a two-layer qwen3vl encoder, and Z-Image with a three-layer
     qwen3 one; every metadata key below is prefixed with this name. */
  const char* arch = tower == kTinyQwenImage ? "qwen3vl" : "qwen3";
  const int layers = tower == kTinyQwenImage ? 2 : 3;
  char key[96];
/* The macro formats into the single shared key buffer and yields it through the comma operator, so
   each ARCH_KEY use overwrites the name passed by the previous one. */
#define ARCH_KEY(suffix) (snprintf(key, sizeof key, "%s.%s", arch, suffix), key)
  writer_str(w, "general.architecture", arch);
  writer_u32(w, ARCH_KEY("context_length"), 4096);
  writer_u32(w, ARCH_KEY("embedding_length"), kCaptionWidth);
  writer_u32(w, ARCH_KEY("block_count"), (uint32_t)layers);
  writer_u32(w, ARCH_KEY("feed_forward_length"), kCaptionFfn);
  writer_u32(w, ARCH_KEY("attention.head_count"), kCaptionHeads);
  writer_u32(w, ARCH_KEY("attention.head_count_kv"), kCaptionKvHeads);
  writer_u32(w, ARCH_KEY("attention.key_length"), kCaptionHeadDim);
  writer_u32(w, ARCH_KEY("attention.value_length"), kCaptionHeadDim);
  writer_f32(w, ARCH_KEY("rope.freq_base"), tower == kTinyQwenImage ? 5000000.0f : 1000000.0f);
  writer_f32(w, ARCH_KEY("attention.layer_norm_rms_epsilon"), 1e-6f);
  /* Only the qwen3vl encoder gets the rotary sections and the deepstack count. Its 4 + 6 + 6 + 0
     sections add up to kCaptionHeadDim / 2 = 16. */
  if (tower == kTinyQwenImage) {
    static const uint32_t sections[4] = {4, 6, 6, 0}; /* the 16 rotary pairs of a head */
    writer_u32s(w, ARCH_KEY("rope.dimension_sections"), sections, 4);
    writer_u32(w, ARCH_KEY("n_deepstack_layers"), 0);
  }
#undef ARCH_KEY
  tiny_vocab_to_gguf(w);
  /* q = 4 x 32 = 128 is wider than d = 64, so attn_q maps 64 to 128 and attn_output maps 128 back
     to 64; kv = 2 x 32 = 64 covers the two shared KV heads. */
  const uint64_t d = kCaptionWidth, q = (uint64_t)kCaptionHeads * kCaptionHeadDim;
  const uint64_t kv = (uint64_t)kCaptionKvHeads * kCaptionHeadDim, V = (uint64_t)tiny_vocab_size();
  /* The embedding and output tables call writer_random directly, so their dimensions are already
     innermost first: V rows of d values. */
  writer_random(w, "token_embd.weight", kWriterF32, WRITER_DIMS(d, V), 0.0f, 1.0f);
  for (int l = 0; l < layers; ++l) {
    char p[32];
    snprintf(p, sizeof p, "blk.%d.", l);
    torch(w, p, "attn_norm.weight", kWriterF32, WRITER_DIMS(d), 1.0f, 0.1f);
    torch(w, p, "post_attention_norm.weight", kWriterF32, WRITER_DIMS(d), 1.0f, 0.1f);
    /* The q and k norms have one gain per head dimension (32), shared across all heads. */
    torch(w, p, "attn_q_norm.weight", kWriterF32, WRITER_DIMS(kCaptionHeadDim), 1.0f, 0.1f);
    torch(w, p, "attn_k_norm.weight", kWriterF32, WRITER_DIMS(kCaptionHeadDim), 1.0f, 0.1f);
    torch(w, p, "attn_q.weight", kWriterF32, WRITER_DIMS(q, d), 0.0f, fan_in(d));
    torch(w, p, "attn_k.weight", kWriterF32, WRITER_DIMS(kv, d), 0.0f, fan_in(d));
    torch(w, p, "attn_v.weight", kWriterF32, WRITER_DIMS(kv, d), 0.0f, fan_in(d));
    torch(w, p, "attn_output.weight", kWriterF32, WRITER_DIMS(d, q), 0.0f, fan_in(q));
    torch(w, p, "ffn_gate.weight", kWriterF32, WRITER_DIMS(kCaptionFfn, d), 0.0f, fan_in(d));
    torch(w, p, "ffn_up.weight", kWriterF32, WRITER_DIMS(kCaptionFfn, d), 0.0f, fan_in(d));
    torch(w, p, "ffn_down.weight", kWriterF32, WRITER_DIMS(d, kCaptionFfn), 0.0f, fan_in(kCaptionFfn));
  }
  writer_random(w, "output_norm.weight", kWriterF32, WRITER_DIMS(d), 1.0f, 0.1f);
  writer_random(w, "output.weight", kWriterF32, WRITER_DIMS(d, V), 0.0f, fan_in(d));
  return finish(w, folder, "text_encoder.gguf", 1);
}

/* ---- Z-Image ------------------------------------------------------------- */

enum { kZDim = 288, kZHeads = 3, kZFfn = 768, kZLayers = 2 };

/* The numbers here must agree with the constants used for the tensors. dim 288 = kZDim, the
   axes_dims sum 32 + 32 + 32 = 96 = 288 / 3 heads, cap_feat_dim 64 = kCaptionWidth, in_channels 16
   = kLatentChannels, and n_layers 2 = kZLayers. */
static const char kZImageDitConfig[] =
    "{\n  \"_class_name\": \"ZImageTransformer2DModel\",\n  \"all_f_patch_size\": [1],\n"
    "  \"all_patch_size\": [2],\n  \"axes_dims\": [32, 32, 32],\n  \"axes_lens\": [512, 128, 128],\n"
    "  \"cap_feat_dim\": 64,\n  \"dim\": 288,\n  \"in_channels\": 16,\n  \"n_heads\": 3,\n  \"n_kv_heads\": 3,\n"
    "  \"n_layers\": 2,\n  \"n_refiner_layers\": 1,\n  \"norm_eps\": 1e-05,\n  \"qk_norm\": true,\n"
    "  \"rope_theta\": 256.0,\n  \"t_scale\": 1000.0\n}\n";

static void zimage_block(ModelWriter* w, const char* p, int modulated) {
  /* With 288 / 3 heads = 96, the q and k norm gains are 96 wide, and spread = 1.7 / sqrt(288),
     about 0.100. */
  const uint64_t d = kZDim, head = kZDim / kZHeads;
  const float spread = 1.7f * fan_in(d);
  torch(w, p, ".attention_norm1.weight", kWriterBF16, WRITER_DIMS(d), 1.0f, 0.2f);
  torch(w, p, ".attention_norm2.weight", kWriterBF16, WRITER_DIMS(d), 1.0f, 0.2f);
  torch(w, p, ".ffn_norm1.weight", kWriterBF16, WRITER_DIMS(d), 1.0f, 0.2f);
  torch(w, p, ".ffn_norm2.weight", kWriterBF16, WRITER_DIMS(d), 1.0f, 0.2f);
  torch(w, p, ".attention.norm_q.weight", kWriterBF16, WRITER_DIMS(head), 1.0f, 0.2f);
  torch(w, p, ".attention.norm_k.weight", kWriterBF16, WRITER_DIMS(head), 1.0f, 0.2f);
  torch(w, p, ".attention.to_q.weight", kWriterBF16, WRITER_DIMS(d, d), 0.0f, spread);
  torch(w, p, ".attention.to_k.weight", kWriterBF16, WRITER_DIMS(d, d), 0.0f, spread);
  torch(w, p, ".attention.to_v.weight", kWriterBF16, WRITER_DIMS(d, d), 0.0f, spread);
  torch(w, p, ".attention.to_out.0.weight", kWriterBF16, WRITER_DIMS(d, d), 0.0f, spread);
  torch(w, p, ".feed_forward.w1.weight", kWriterBF16, WRITER_DIMS(kZFfn, d), 0.0f, spread);
  torch(w, p, ".feed_forward.w2.weight", kWriterBF16, WRITER_DIMS(d, kZFfn), 0.0f, 1.7f * fan_in(kZFfn));
  torch(w, p, ".feed_forward.w3.weight", kWriterBF16, WRITER_DIMS(kZFfn, d), 0.0f, spread);
  /* Modulated blocks take a 256-wide timestep vector (the output of t_embedder.mlp.2) and produce
     4 x 288 = 1152 values. The context refiner is written without this pair. */
  if (modulated) {
    torch(w, p, ".adaLN_modulation.0.weight", kWriterBF16, WRITER_DIMS(4 * d, 256), 0.0f, 1.7f * fan_in(256));
    torch(w, p, ".adaLN_modulation.0.bias", kWriterBF16, WRITER_DIMS(4 * d), 0.0f, 0.3f);
  }
}

static int write_zimage_dit(const char* folder) {
  if (make_folder(folder) != 0 || write_config(folder, kZImageDitConfig) != 0) return -1;
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  /* patch = 4 x 16 = 64, the channels of one 2 x 2 patch of 16-channel latents, which fits
     all_patch_size 2 in the config. */
  const uint64_t d = kZDim, patch = 4 * kLatentChannels;
  torch(w, "all_x_embedder.2-1.weight", "", kWriterBF16, WRITER_DIMS(d, patch), 0.0f, 1.7f * fan_in(patch));
  torch(w, "all_x_embedder.2-1.bias", "", kWriterBF16, WRITER_DIMS(d), 0.0f, 0.1f);
  torch(w, "cap_embedder.0.weight", "", kWriterBF16, WRITER_DIMS(kCaptionWidth), 1.0f, 0.2f);
  torch(w, "cap_embedder.1.weight", "", kWriterBF16, WRITER_DIMS(d, kCaptionWidth), 0.0f, 1.7f * fan_in(kCaptionWidth));
  torch(w, "cap_embedder.1.bias", "", kWriterBF16, WRITER_DIMS(d), 0.0f, 0.1f);
  /* The timestep MLP widens 256 to 1024 and narrows back to 256, the width every adaLN_modulation
     weight takes as input. */
  torch(w, "t_embedder.mlp.0.weight", "", kWriterBF16, WRITER_DIMS(1024, 256), 0.0f, 1.7f * fan_in(256));
  torch(w, "t_embedder.mlp.0.bias", "", kWriterBF16, WRITER_DIMS(1024), 0.0f, 0.1f);
  torch(w, "t_embedder.mlp.2.weight", "", kWriterBF16, WRITER_DIMS(256, 1024), 0.0f, 1.7f * fan_in(1024));
  torch(w, "t_embedder.mlp.2.bias", "", kWriterBF16, WRITER_DIMS(256), 0.0f, 0.1f);
  torch(w, "x_pad_token", "", kWriterBF16, WRITER_DIMS(1, d), 0.0f, 1.0f);
  torch(w, "cap_pad_token", "", kWriterBF16, WRITER_DIMS(1, d), 0.0f, 1.0f);
  torch(w, "all_final_layer.2-1.adaLN_modulation.1.weight", "", kWriterBF16, WRITER_DIMS(d, 256), 0.0f,
        1.7f * fan_in(256));
  torch(w, "all_final_layer.2-1.adaLN_modulation.1.bias", "", kWriterBF16, WRITER_DIMS(d), 0.0f, 0.1f);
  torch(w, "all_final_layer.2-1.linear.weight", "", kWriterBF16, WRITER_DIMS(patch, d), 0.0f, 1.7f * fan_in(d));
  torch(w, "all_final_layer.2-1.linear.bias", "", kWriterBF16, WRITER_DIMS(patch), 0.0f, 0.1f);
  /* One modulated noise refiner and one unmodulated context refiner match n_refiner_layers 1;
     after them come the kZLayers main layers. */
  zimage_block(w, "noise_refiner.0", 1);
  zimage_block(w, "context_refiner.0", 0);
  for (int l = 0; l < kZLayers; ++l) {
    char p[32];
    snprintf(p, sizeof p, "layers.%d", l);
    zimage_block(w, p, 1);
  }
  return finish(w, folder, "diffusion_pytorch_model.safetensors", 0);
}

/* block_out_channels must equal the channels table in write_zimage_vae, and latent_channels must
   equal kLatentChannels; both 16 and 32 are multiples of norm_num_groups 8. */
static const char kZImageVaeConfig[] =
    "{\n  \"_class_name\": \"AutoencoderKL\",\n  \"act_fn\": \"silu\",\n  \"block_out_channels\": [16, 16, 32, 32],\n"
    "  \"in_channels\": 3,\n  \"latent_channels\": 16,\n  \"layers_per_block\": 1,\n"
    "  \"mid_block_add_attention\": true,\n  \"norm_num_groups\": 8,\n  \"out_channels\": 3,\n"
    "  \"scaling_factor\": 0.3611,\n  \"shift_factor\": 0.1159,\n"
    "  \"up_block_types\": [\"UpDecoderBlock2D\", \"UpDecoderBlock2D\", \"UpDecoderBlock2D\", \"UpDecoderBlock2D\"],\n"
    "  \"use_post_quant_conv\": false,\n  \"use_quant_conv\": false\n}\n";

static void conv(ModelWriter* w, const char* p, uint64_t in, uint64_t out, uint64_t k) {
  /* The weight has shape (out, in, k, k) and spread 1.7 / sqrt(in x k x k); for in = 32 and k = 3
     that is 1.7 / sqrt(288), about 0.100. */
  torch(w, p, ".weight", kWriterF32, WRITER_DIMS(out, in, k, k), 0.0f, 1.7f * fan_in(in * k * k));
  torch(w, p, ".bias", kWriterF32, WRITER_DIMS(out), 0.0f, 0.1f);
}

/* The Z-Image normalisation: a per-channel gain around 1 and a bias around 0. */
static void group_norm(ModelWriter* w, const char* p, uint64_t n) {
  torch(w, p, ".weight", kWriterF32, WRITER_DIMS(n), 1.0f, 0.2f);
  torch(w, p, ".bias", kWriterF32, WRITER_DIMS(n), 0.0f, 0.2f);
}

/* A decoder ResNet block: norm, conv, norm, conv, and a 1 x 1 shortcut when
 * the channel count changes; `norm` writes the family's normalisation. */
static void resnet(ModelWriter* w, const char* p, uint64_t in, uint64_t out,
                   void (*norm)(ModelWriter*, const char*, uint64_t)) {
  char name[128];
  snprintf(name, sizeof name, "%s.norm1", p);
  norm(w, name, in);
  snprintf(name, sizeof name, "%s.conv1", p);
  conv(w, name, in, out, 3);
  snprintf(name, sizeof name, "%s.norm2", p);
  norm(w, name, out);
  snprintf(name, sizeof name, "%s.conv2", p);
  conv(w, name, out, out, 3);
  /* Only a block that changes width gets the 1 x 1 shortcut; a block such as 32 to 32 has none. */
  if (in != out) {
    snprintf(name, sizeof name, "%s.conv_shortcut", p);
    conv(w, name, in, out, 1);
  }
}

static int write_zimage_vae(const char* folder) {
  if (make_folder(folder) != 0 || write_config(folder, kZImageVaeConfig) != 0) return -1;
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  static const uint64_t channels[4] = {16, 16, 32, 32};
  /* The decoder starts at the widest level (32) and walks the table backwards to 16. */
  const uint64_t top = channels[3];
  conv(w, "decoder.conv_in", kLatentChannels, top, 3);
  resnet(w, "decoder.mid_block.resnets.0", top, top, group_norm);
  resnet(w, "decoder.mid_block.resnets.1", top, top, group_norm);
  group_norm(w, "decoder.mid_block.attentions.0.group_norm", top);
  static const char* const kProjections[4] = {".to_q", ".to_k", ".to_v", ".to_out.0"};
  /* The mid-block attention has four separate top x top projections, each with a bias. */
  for (int i = 0; i < 4; ++i) {
    char p[96];
    snprintf(p, sizeof p, "decoder.mid_block.attentions.0%s", kProjections[i]);
    torch(w, p, ".weight", kWriterF32, WRITER_DIMS(top, top), 0.0f, 2.0f * fan_in(top));
    torch(w, p, ".bias", kWriterF32, WRITER_DIMS(top), 0.0f, 0.1f);
  }
  uint64_t current = top;
  /* b = 0 and 1 stay at width 32. At b = 2 the first resnet goes from 32 to 16 and gets a
     shortcut, and b = 3 stays at 16. Upsamplers sit on b = 0..2 only, which gives three doublings. */
  for (int b = 0; b < 4; ++b) {
    const uint64_t width = channels[3 - b];
    for (int j = 0; j < 2; ++j) { /* layers_per_block + 1 */
      char p[96];
      snprintf(p, sizeof p, "decoder.up_blocks.%d.resnets.%d", b, j);
      resnet(w, p, j == 0 ? current : width, width, group_norm);
    }
    if (b < 3) {
      char p[96];
      snprintf(p, sizeof p, "decoder.up_blocks.%d.upsamplers.0.conv", b);
      conv(w, p, width, width, 3);
    }
    current = width;
  }
  group_norm(w, "decoder.conv_norm_out", channels[0]);
  /* conv_out maps the last 16 channels to 3 RGB channels, matching out_channels 3. */
  conv(w, "decoder.conv_out", channels[0], 3, 3);
  return finish(w, folder, "diffusion_pytorch_model.safetensors", 0);
}

/* ---- Qwen-Image 2.1 ------------------------------------------------------ */

enum { kQHeads = 2, kQHeadDim = 64, kQLayers = 2, kQMlp = 3 };

/* In this config, context_in_dim 64 = kCaptionWidth, the axes_dims_rope sum 16 + 24 + 24 = 64 =
   attention_head_dim, and in_channels 16 = kLatentChannels. */
static const char kQwenImageDitConfig[] =
    "{\n  \"_class_name\": \"QwenImage21Transformer2DModel\",\n  \"attention_head_dim\": 64,\n"
    "  \"axes_dims_rope\": [16, 24, 24],\n  \"causal_condition\": true,\n  \"context_in_dim\": 64,\n"
    "  \"eps\": 1e-06,\n  \"in_channels\": 16,\n  \"mlp_ratio\": 3,\n  \"num_attention_heads\": 2,\n"
    "  \"num_layers\": 2,\n  \"out_channels\": 16,\n  \"patch_size\": 1\n}\n";

static int write_qwenimage_dit(const char* folder) {
  if (make_folder(folder) != 0 || write_config(folder, kQwenImageDitConfig) != 0) return -1;
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  /* h = 2 x 64 = 128, mlp = 3 x 128 = 384, c = 16. With patch_size 1, img_in takes the 16 latent
     channels of a single position. */
  const uint64_t h = (uint64_t)kQHeads * kQHeadDim, mlp = kQMlp * h, c = kLatentChannels;
  torch(w, "img_in.weight", "", kWriterBF16, WRITER_DIMS(h, c), 0.0f, 1.7f * fan_in(c));
  torch(w, "txt_in.text_norm.weight", "", kWriterBF16, WRITER_DIMS(kCaptionWidth), 0.0f, 0.1f); /* stored as scale - 1 */
  torch(w, "txt_in.in_layer.weight", "", kWriterBF16, WRITER_DIMS(h, kCaptionWidth), 0.0f, 1.7f * fan_in(kCaptionWidth));
  torch(w, "txt_in.out_layer.weight", "", kWriterBF16, WRITER_DIMS(h, h), 0.0f, 1.7f * fan_in(h));
  torch(w, "time_text_embed.timestep_embedder.linear_1.weight", "", kWriterBF16, WRITER_DIMS(h, 256), 0.0f,
        1.7f * fan_in(256));
  torch(w, "time_text_embed.timestep_embedder.linear_2.weight", "", kWriterBF16, WRITER_DIMS(h, h), 0.0f,
        1.7f * fan_in(h));
  /* A single shared modulation layer outputs 4 x h = 512 values from h. */
  torch(w, "modulation.1.weight", "", kWriterBF16, WRITER_DIMS(4 * h, h), 0.0f, 1.7f * fan_in(h));
  torch(w, "norm_out.linear.weight", "", kWriterBF16, WRITER_DIMS(h, h), 0.0f, 1.7f * fan_in(h));
  torch(w, "proj_out.weight", "", kWriterBF16, WRITER_DIMS(c, h), 0.0f, 1.7f * fan_in(h));
  for (int l = 0; l < kQLayers; ++l) {
    char p[48];
    snprintf(p, sizeof p, "transformer_blocks.%d", l);
    torch(w, p, ".attn.norm_q.weight", kWriterBF16, WRITER_DIMS(kQHeadDim), 1.0f, 0.1f);
    torch(w, p, ".attn.norm_k.weight", kWriterBF16, WRITER_DIMS(kQHeadDim), 1.0f, 0.1f);
    torch(w, p, ".attn.to_q.weight", kWriterBF16, WRITER_DIMS(h, h), 0.0f, 1.7f * fan_in(h));
    torch(w, p, ".attn.to_k.weight", kWriterBF16, WRITER_DIMS(h, h), 0.0f, 1.7f * fan_in(h));
    torch(w, p, ".attn.to_v.weight", kWriterBF16, WRITER_DIMS(h, h), 0.0f, 1.7f * fan_in(h));
    torch(w, p, ".attn.to_out.0.weight", kWriterBF16, WRITER_DIMS(h, h), 0.0f, 1.7f * fan_in(h));
    torch(w, p, ".img_mlp.gate_layer.weight", kWriterBF16, WRITER_DIMS(mlp, h), 0.0f, 1.7f * fan_in(h));
    torch(w, p, ".img_mlp.proj.weight", kWriterBF16, WRITER_DIMS(mlp, h), 0.0f, 1.7f * fan_in(h));
    torch(w, p, ".img_mlp.out.weight", kWriterBF16, WRITER_DIMS(h, mlp), 0.0f, 1.7f * fan_in(mlp));
  }
  return finish(w, folder, "diffusion_pytorch_model.safetensors", 0);
}

/* z_dim must equal kLatentChannels, out_channels 4 must match the channels of decoder.conv_out,
   and base_dim x dim_mult gives the levels table in write_qwenimage_vae. */
static const char kQwenImageVaeConfig[] =
    "{\n  \"_class_name\": \"AutoencoderKLQwenImage21\",\n  \"attn_scales\": [],\n  \"base_dim\": 8,\n"
    "  \"decoder_base_dim\": 8,\n  \"dim_mult\": [1, 1, 2, 2, 2],\n  \"in_channels\": 4,\n  \"is_residual\": true,\n"
    "  \"latents_mean\": [-0.72, 0.28, -1.18, 0.37, -0.64, 0.09, 1.1, 0.84, 0.53, -1.2, -0.48, 0.64, -0.92, 1.95, 1.23, "
    "0.83],\n"
    "  \"latents_std\": [0.64, 0.69, 1.05, 1.62, 1.01, 1.1, 0.78, 1.61, 1.06, 0.67, 1.05, 1.13, 0.85, 0.76, 0.86, "
    "0.96],\n"
    "  \"num_res_blocks\": 1,\n  \"out_channels\": 4,\n  \"patch_size\": null,\n  \"scale_factor_spatial\": 16,\n"
    "  \"scale_factor_temporal\": 8,\n  \"temperal_downsample\": [false, true, true, true],\n  \"z_dim\": 16\n}\n";

/* The RMS norms keep one gain per channel, shaped to broadcast over a
 * video's frames, rows and columns. */
static void rms_gamma(ModelWriter* w, const char* p, uint64_t n) {
  torch(w, p, ".gamma", kWriterF32, WRITER_DIMS(n, 1, 1, 1), 1.0f, 0.2f);
}

static int write_qwenimage_vae(const char* folder) {
  if (make_folder(folder) != 0 || write_config(folder, kQwenImageVaeConfig) != 0) return -1;
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  /* 8 x {1, 1, 2, 2, 2} = {8, 8, 16, 16, 16}; the decoder reads this table from index 4 down to 0. */
  static const uint64_t levels[5] = {8, 8, 16, 16, 16}; /* decoder_base_dim x dim_mult */
  const uint64_t top = levels[4], z = kLatentChannels;
  conv(w, "post_quant_conv", z, z, 1);
  conv(w, "decoder.conv_in", z, top, 3);
  resnet(w, "decoder.mid_block.resnets.0", top, top, rms_gamma);
  resnet(w, "decoder.mid_block.resnets.1", top, top, rms_gamma);
  /* The attention norm works on single frames: one axis fewer. */
  torch(w, "decoder.mid_block.attentions.0.norm", ".gamma", kWriterF32, WRITER_DIMS(top, 1, 1), 1.0f, 0.2f);
  /* Queries, keys and values come from one 1 x 1 conv that outputs 3 x 16 = 48 channels. */
  conv(w, "decoder.mid_block.attentions.0.to_qkv", top, 3 * top, 1);
  conv(w, "decoder.mid_block.attentions.0.proj", top, top, 1);
  for (int i = 0; i < 5; ++i) {
    /* Trace: i = 0..2 each run 16 to 16. At i = 3 the first resnet goes from levels[2] = 16 to
       levels[1] = 8 and gets a shortcut, and i = 4 runs 8 to 8. */
    const uint64_t in = i == 0 ? top : levels[5 - i], out = levels[4 - i];
    for (int j = 0; j < 2; ++j) { /* num_res_blocks + 1 */
      char p[96];
      snprintf(p, sizeof p, "decoder.up_blocks.%d.resnets.%d", i, j);
      resnet(w, p, j == 0 ? in : out, out, rms_gamma);
    }
    /* Four upsamplers, one on each of i = 0..3, give 2^4 = 16, matching scale_factor_spatial. */
    if (i < 4) {
      char p[96];
      snprintf(p, sizeof p, "decoder.up_blocks.%d.upsampler.resample.1", i);
      conv(w, p, out, out, 3);
    }
  }
  rms_gamma(w, "decoder.norm_out", levels[0]);
  conv(w, "decoder.conv_out", levels[0], 4, 3);
  return finish(w, folder, "diffusion_pytorch_model.safetensors", 0);
}

int write_tiny_tower(const char* folder, enum TinyTower tower) {
  char transformer[4096], autoencoder[4096];
  snprintf(transformer, sizeof transformer, "%s/transformer", folder);
  snprintf(autoencoder, sizeof autoencoder, "%s/vae", folder);
  /* The folder is created before the caption encoder is written into its root; each part writer
     then creates its own transformer or vae subfolder. */
  if (make_folder(folder) != 0 || write_caption_encoder(folder, tower) != 0) return -1;
  /* The || stops at the first failure, so the autoencoder is not written when the transformer
     fails. */
  if (tower == kTinyQwenImage) return write_qwenimage_dit(transformer) != 0 || write_qwenimage_vae(autoencoder) != 0 ? -1 : 0;
  return write_zimage_dit(transformer) != 0 || write_zimage_vae(autoencoder) != 0 ? -1 : 0;
}
