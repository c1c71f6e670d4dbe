#include "tiny_vision.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "model_writer.h"
#include "tiny_checkpoint.h"

/* The tower: 16-pixel patches merged 2 x 2 (a token per 32 x 32 pixels), as
 * Qwen3-VL's, on a narrow encoder; its learned position table covers a
 * 64 x 64 picture and is resampled to every other size. */
enum {
  kPatch = 16,
  kImageSize = 64,
  kWidth = 64,
  kHeads = 2,
  kFfn = 128,
  kBlocks = 2,
  kMerge = 2,
  kProjection = kTinyHidden /* the language model's width */
};

static float fan_in(uint64_t n) { return 1.0f / sqrtf((float)n); }

/* "v.blk.<block>.<suffix>" */
static const char* block_name(int block, const char* suffix) {
  static char name[96];
  snprintf(name, sizeof name, "v.blk.%d.%s", block, suffix);
  return name;
}

/* A weight matrix of `rows` outputs over `cols` inputs, stored F16 as
 * converters write a projector. */
static void matrix(ModelWriter* w, const char* name, uint64_t rows, uint64_t cols) {
  writer_random(w, name, kWriterF16, WRITER_DIMS(cols, rows), 0.0f, fan_in(cols));
}

/* Norm weights around 1 (centre 1) and biases around 0 (centre 0). */
static void vector(ModelWriter* w, const char* name, uint64_t n, float centre) {
  writer_random(w, name, kWriterF32, WRITER_DIMS(n), centre, 0.1f);
}

static int write_projector(const char* path) {
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  static const float mean[3] = {0.5f, 0.5f, 0.5f}, std_dev[3] = {0.5f, 0.5f, 0.5f};
  writer_str(w, "general.architecture", "clip");
  writer_str(w, "clip.projector_type", "qwen3vl_merger");
  writer_bool(w, "clip.has_vision_encoder", 1);
  writer_bool(w, "clip.use_gelu", 1);
  writer_u32(w, "clip.vision.image_size", kImageSize);
  writer_u32(w, "clip.vision.patch_size", kPatch);
  writer_u32(w, "clip.vision.embedding_length", kWidth);
  writer_u32(w, "clip.vision.feed_forward_length", kFfn);
  writer_u32(w, "clip.vision.block_count", kBlocks);
  writer_u32(w, "clip.vision.attention.head_count", kHeads);
  writer_u32(w, "clip.vision.spatial_merge_size", kMerge);
  writer_u32(w, "clip.vision.projection_dim", kProjection);
  writer_f32(w, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  writer_f32s(w, "clip.vision.image_mean", mean, 3);
  writer_f32s(w, "clip.vision.image_std", std_dev, 3);

  const uint64_t W = kWidth, P = kPatch, merged = (uint64_t)kMerge * kMerge * kWidth;
  const uint64_t side = kImageSize / kPatch;
  /* The patch convolution's two temporal frames, both applied to a still
   * image. */
  writer_random(w, "v.patch_embd.weight", kWriterF16, WRITER_DIMS(P, P, 3, W), 0.0f, fan_in(3 * P * P));
  writer_random(w, "v.patch_embd.weight.1", kWriterF16, WRITER_DIMS(P, P, 3, W), 0.0f, fan_in(3 * P * P));
  vector(w, "v.patch_embd.bias", W, 0.0f);
  writer_random(w, "v.position_embd.weight", kWriterF32, WRITER_DIMS(W, side * side), 0.0f, 0.5f);
  for (int b = 0; b < kBlocks; ++b) {
    vector(w, block_name(b, "ln1.weight"), W, 1.0f);
    vector(w, block_name(b, "ln1.bias"), W, 0.0f);
    vector(w, block_name(b, "ln2.weight"), W, 1.0f);
    vector(w, block_name(b, "ln2.bias"), W, 0.0f);
    matrix(w, block_name(b, "attn_qkv.weight"), 3 * W, W);
    vector(w, block_name(b, "attn_qkv.bias"), 3 * W, 0.0f);
    matrix(w, block_name(b, "attn_out.weight"), W, W);
    vector(w, block_name(b, "attn_out.bias"), W, 0.0f);
    matrix(w, block_name(b, "ffn_up.weight"), kFfn, W);
    vector(w, block_name(b, "ffn_up.bias"), kFfn, 0.0f);
    matrix(w, block_name(b, "ffn_down.weight"), W, kFfn);
    vector(w, block_name(b, "ffn_down.bias"), W, 0.0f);
  }
  vector(w, "v.post_ln.weight", W, 1.0f);
  vector(w, "v.post_ln.bias", W, 0.0f);
  matrix(w, "mm.0.weight", merged, merged);
  vector(w, "mm.0.bias", merged, 0.0f);
  matrix(w, "mm.2.weight", kProjection, merged);
  vector(w, "mm.2.bias", kProjection, 0.0f);
  const int status = writer_write_gguf(w, path);
  writer_free(w);
  return status;
}

int write_tiny_vision(const char* folder) {
  if (write_tiny_checkpoint(folder) != 0) return -1;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, TINY_VISION_PROJECTOR);
  return write_projector(path);
}

unsigned char* draw_tiny_picture(uint32_t width, uint32_t height) {
  unsigned char* rgb = malloc((size_t)width * height * 3);
  if (rgb == NULL) return NULL;
  /* A sky that lightens towards the horizon, a sun in the upper right and a
   * green hill whose crest waves across the lower third. */
  const double sun_x = 0.75 * width, sun_y = 0.25 * height, sun_r = 0.12 * (width < height ? width : height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      unsigned char* p = rgb + ((size_t)y * width + x) * 3;
      const double t = (double)y / height;
      const double crest = height * (0.65 + 0.08 * sin(6.2831853 * x / width * 1.5));
      const double dx = x - sun_x, dy = y - sun_y;
      if (y >= crest) {
        p[0] = 40, p[1] = (unsigned char)(150 - 60 * t), p[2] = 50;
      } else if (dx * dx + dy * dy <= sun_r * sun_r) {
        p[0] = 250, p[1] = 210, p[2] = 60;
      } else {
        p[0] = (unsigned char)(90 + 120 * t), p[1] = (unsigned char)(150 + 80 * t), p[2] = 235;
      }
    }
  }
  return rgb;
}
