/*
 * Runs one forward pass of the Qwen-Image transformer at one sigma. The rows of the pass are the
 * caption rows followed by one row per latent pixel, all held in one carved workspace. Two
 * timestep embeddings are made together, one from the sigma for the image rows and one from 0 for
 * the caption rows, and they become two prepared modulation rows that each block reads by quarter.
 * The caption and image rows are embedded into x, and the blocks run in order between
 * begin_staged_layer and end_staged_layer. The final layer projects only the image rows back to
 * latent channels, which are downloaded and put back into planes.
 */
#include "diffusion/qwenimage_step.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_launch.h"
#include "diffusion/diffusion_ops.h"
#include "diffusion/weight_streaming.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The layout of the regions over a carver (a null base only measures).
QwenImageDitWorkspace lay_out(const QwenImage21Tower& tower, DiffusionWorkspaceCarver& carver, int64_t rows,
                              int64_t caption_rows) {
  const uint64_t r = static_cast<uint64_t>(rows);
  const uint64_t hidden = static_cast<uint64_t>(tower.hidden);
  const uint64_t mlp = static_cast<uint64_t>(tower.mlp_width);
  const uint64_t channels = static_cast<uint64_t>(tower.latent_channels);
  const uint64_t caption = static_cast<uint64_t>(caption_rows) * static_cast<uint64_t>(tower.caption_dim);
  const uint64_t widest = std::max(hidden, mlp);
  // Sizes are in bytes, and each per-row region holds every row of the pass. qkv holds 3 x hidden
  // floats per row and positions three int32 per row. modulation holds two rows of 4 x hidden
  // floats, sinusoids two rows of 256 floats, and time_hidden and time_embedding two rows of
  // hidden floats each.
  QwenImageDitWorkspace ws;
  ws.x = carver.take<float>(4 * r * hidden);
  ws.normed = carver.take<float>(4 * r * hidden);
  ws.attention = carver.take<float>(4 * r * hidden);
  ws.qkv = carver.take<float>(12 * r * hidden);
  ws.mlp_gate = carver.take<float>(4 * r * mlp);
  ws.mlp_up = carver.take<float>(4 * r * mlp);
  ws.caption = carver.take<float>(4 * caption);
  ws.caption_normed = carver.take<float>(4 * caption);
  ws.positions = carver.take<int32_t>(12 * r);
  ws.image_in = carver.take<float>(4 * r * channels);
  ws.image_out = carver.take<float>(4 * r * channels);
  ws.q_plane = carver.take<uint16_t>(2 * r * hidden);
  ws.k_plane = carver.take<uint16_t>(2 * r * hidden);
  ws.v_plane = carver.take<uint16_t>(2 * r * hidden);
  ws.modulation = carver.take<float>(32 * hidden);
  ws.sinusoids = carver.take<float>(2048);
  ws.time_hidden = carver.take<float>(8 * hidden);
  ws.time_embedding = carver.take<float>(8 * hidden);
  // The preparation kernel's threads reach into all four quarters of a
  // modulation row when hidden is not a multiple of 256; a whole row keeps
  // them inside this region.
  ws.final_scale = carver.take<float>(16 * hidden);
  // GEMM scratch sized for the wider of hidden and mlp_width over all rows.
  ws.gemm_pack = carver.take<uint8_t>(2 * r * widest);
  ws.gemm_scale = carver.take<uint8_t>(4 * r * (widest / 32));
  return ws;
}

void upload_region(DiffusionRuntime& rt, void* device, const void* host, uint64_t bytes) {
  if (diffusion_device().upload(device, host, bytes, rt.stream) != 0) fail("diffusion workspace upload failed");
}

void copy_region(DiffusionRuntime& rt, void* device, const void* source, uint64_t bytes, const char* message) {
  if (diffusion_device().copy_device(device, source, bytes, rt.stream) != 0) fail(message);
}

// One quarter of a prepared modulation row: 0 scale_msa, 1 gate_msa,
// 2 scale_mlp, 3 gate_mlp; row 0 the image rows', row 1 the caption rows'.
const float* modulation_part(const QwenImageDitWorkspace& ws, int32_t hidden, int row, int quarter) {
  // Modulation rows are 4 x hidden floats long. With hidden 3072, row 1 quarter 2 starts 4 x 3072
  // + 2 x 3072 = 18,432 floats in.
  return ws.modulation + static_cast<int64_t>(row) * 4 * hidden + static_cast<int64_t>(quarter) * hidden;
}

// normed rows scaled by the caption and image rows' own scale vectors.
void scale_by_rows(DiffusionRuntime& rt, const QwenImageDitWorkspace& ws, int32_t hidden, int32_t rows,
                   int32_t caption_rows, int quarter) {
  // Caption rows come first in normed and take modulation row 1, built from the sigma-0 embedding.
  // The image rows after them take row 0, built from the step's sigma.
  launch_scale_columns(rt, ws.normed, modulation_part(ws, hidden, 1, quarter), hidden, caption_rows);
  launch_scale_columns(rt, ws.normed + static_cast<int64_t>(caption_rows) * hidden,
                       modulation_part(ws, hidden, 0, quarter), hidden, rows - caption_rows);
}

// x += gate x normed, with the caption and image rows' own gates.
void gated_residual(DiffusionRuntime& rt, const QwenImageDitWorkspace& ws, int32_t hidden, int32_t rows,
                    int32_t caption_rows, int quarter) {
  // Same split as scale_by_rows: the image rows start caption_rows x hidden floats into both x and
  // normed.
  const int64_t image = static_cast<int64_t>(caption_rows) * hidden;
  launch_gated_add_rows(rt, ws.x, ws.normed, modulation_part(ws, hidden, 1, quarter), hidden, caption_rows);
  launch_gated_add_rows(rt, ws.x + image, ws.normed + image, modulation_part(ws, hidden, 0, quarter), hidden,
                        rows - caption_rows);
}

}  // namespace

uint64_t qwenimage_dit_workspace_bytes(const DiffusionRuntime& rt, int64_t rows, int64_t caption_rows) {
  // Measures with a null-based carver, so the size matches what carve_qwenimage_dit_workspace lays
  // out.
  DiffusionWorkspaceCarver carver;
  lay_out(*rt.qwen_image, carver, rows, caption_rows);
  return carver.used;
}

QwenImageDitWorkspace carve_qwenimage_dit_workspace(DiffusionRuntime& rt, int64_t rows, int64_t caption_rows) {
  DiffusionWorkspaceCarver carver;
  carver.base = static_cast<uint8_t*>(rt.workspace);
  const QwenImageDitWorkspace ws = lay_out(*rt.qwen_image, carver, rows, caption_rows);
  // A missing workspace, or one smaller than the layout, throws instead of handing out pointers
  // past its end.
  if (rt.workspace == nullptr || carver.used > rt.workspace_bytes) {
    fail("diffusion workspace exhausted: the request is larger than the tower was created for");
  }
  return ws;
}

std::vector<int32_t> fill_qwenimage_positions(int32_t caption_rows, int32_t height, int32_t width) {
  std::vector<int32_t> positions;
  positions.reserve(3 * (static_cast<size_t>(caption_rows) + static_cast<size_t>(height) * width));
  // Caption row i gets the same index on all three axes.
  for (int32_t i = 0; i < caption_rows; ++i) positions.insert(positions.end(), {i, i, i});
  // Centred on the image: ceil(H / 2) rows above the origin.
  const int32_t top = height - height / 2;
  const int32_t left = width - width / 2;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) positions.insert(positions.end(), {caption_rows, y - top, x - left});
  }
  return positions;
}

std::array<float, 512> qwenimage_timestep_sinusoids(float sigma, float timestep_scale) {
  std::array<float, 512> values{};
  // Two rows of 256 values: row 0 for timestep_scale x sigma, row 1 for time 0. Each row holds 128
  // cosines then 128 sines of the angle time x 10000^(-j / 128). Row 1 is therefore 128 ones then
  // 128 zeros. At j = 0 the frequency is 1, so the angle is the time itself.
  const double times[2] = {static_cast<double>(timestep_scale) * static_cast<double>(sigma), 0.0};
  for (int r = 0; r < 2; ++r) {
    for (int j = 0; j < 128; ++j) {
      const double angle = std::exp(-std::log(10000.0) * j / 128.0) * times[r];
      values[static_cast<size_t>(r * 256 + j)] = static_cast<float>(std::cos(angle));
      values[static_cast<size_t>(r * 256 + 128 + j)] = static_cast<float>(std::sin(angle));
    }
  }
  return values;
}

void run_qwenimage_block(DiffusionRuntime& rt, const QwenImage21Block& block, const QwenImageDitWorkspace& ws,
                         int32_t rows, int32_t caption_rows) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  const int32_t hidden = tower.hidden;
  const int32_t stride = 3 * hidden;
  const float epsilon = tower.norm_epsilon;

  // Attention half: a layer norm, then the per-row scale from quarter 0; no shift is added here.
  launch_layer_norm_rows(rt, ws.x, ws.normed, hidden, rows, epsilon);
  scale_by_rows(rt, ws, hidden, rows, caption_rows, 0);
  run_diffusion_gemm(rt, block.qkv, ws.normed, ws.qkv, rows, ws.gemm_pack, ws.gemm_scale);
  // q and k are RMS-normed per head inside the fused rows: q at column offset 0, k at offset
  // hidden, both with the row stride of 3 x hidden.
  launch_head_rms_norm(rt, ws.qkv, block.q_norm, tower.heads, tower.head_dim, rows, stride, 0, epsilon);
  launch_head_rms_norm(rt, ws.qkv, block.k_norm, tower.heads, tower.head_dim, rows, stride, hidden, epsilon);
  DiffusionKernelArgs rope;
  rope.pointer(ws.qkv)
      .pointer(ws.positions)
      .pointer(tower.rope_table)
      .integer(tower.heads)
      .integer(tower.head_dim)
      .integer(rows)
      .integer(tower.rope_axes[0])
      .integer(tower.rope_axes[1]);
  // RoPE is applied in place on the fused rows, using the three-axis positions uploaded earlier
  // and the tower's frequency table.
  launch_diffusion_kernel(rt, "diff_rope_axes_rows", static_cast<uint32_t>(rows), 2, 256, rope.data());

  // Block-causal: the caption rows attend causally among themselves, then
  // the image rows attend to every row (reusing the planes the first call
  // packed for all rows).
  const float* q = ws.qkv;
  const float* k = ws.qkv + hidden;
  const float* v = ws.qkv + 2 * hidden;
  launch_diffusion_attention(rt, q, k, v, ws.attention, tower.heads, tower.heads, tower.head_dim, rows, stride, stride,
                             true, ws.q_plane, ws.k_plane, ws.v_plane, 0, caption_rows, caption_rows, false);
  launch_diffusion_attention(rt, q, k, v, ws.attention, tower.heads, tower.heads, tower.head_dim, rows, stride, stride,
                             false, ws.q_plane, ws.k_plane, ws.v_plane, caption_rows, rows - caption_rows, rows, true);
  // The output projection writes into normed, whose input is no longer read. The quarter-1 gate
  // then adds it into x.
  run_diffusion_gemm(rt, block.to_out, ws.attention, ws.normed, rows, nullptr, nullptr);
  gated_residual(rt, ws, hidden, rows, caption_rows, 1);

  // MLP half: the same norm and the quarter-2 scale. silu(gate) x up is written over mlp_gate, the
  // down projection goes into normed, and the quarter-3 gated add follows.
  launch_layer_norm_rows(rt, ws.x, ws.normed, hidden, rows, epsilon);
  scale_by_rows(rt, ws, hidden, rows, caption_rows, 2);
  run_diffusion_gemm(rt, block.mlp_gate, ws.normed, ws.mlp_gate, rows, nullptr, nullptr);
  run_diffusion_gemm(rt, block.mlp_up, ws.normed, ws.mlp_up, rows, nullptr, nullptr);
  launch_silu_mul(rt, ws.mlp_gate, ws.mlp_up, ws.mlp_gate, static_cast<int64_t>(rows) * tower.mlp_width);
  run_diffusion_gemm(rt, block.mlp_down, ws.mlp_gate, ws.normed, rows, nullptr, nullptr);
  gated_residual(rt, ws, hidden, rows, caption_rows, 3);
}

void qwenimage_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t height, int32_t width,
                                const float* caption, int64_t caption_rows, float timestep, float* output) {
  if (!rt.qwen_image) throw std::logic_error("the runtime has no Qwen-Image tower");
  QwenImage21Tower& tower = *rt.qwen_image;
  if (caption_rows == 0) fail("empty caption");
  if (height <= 0 || width <= 0) fail("latent height and width must be positive");
  const int64_t image_rows = static_cast<int64_t>(height) * width;
  // Every kernel below takes int32 row counts, so caption plus image rows must fit in int32; a 128
  // x 128 latent grid alone is 16,384 image rows.
  if (caption_rows < 0 || caption_rows + image_rows > std::numeric_limits<int32_t>::max()) {
    fail("the transformer step has too many rows");
  }
  const int32_t captions = static_cast<int32_t>(caption_rows);
  const int32_t pixels = static_cast<int32_t>(image_rows);
  const int32_t rows = captions + pixels;
  const int32_t hidden = tower.hidden;
  const int32_t channels = tower.latent_channels;
  const int32_t caption_width = tower.caption_dim;

  // The workspace is sized for this exact row count before it is carved.
  ensure_diffusion_workspace(rt, qwenimage_dit_workspace_bytes(rt, rows, captions), "image");
  const QwenImageDitWorkspace ws = carve_qwenimage_dit_workspace(rt, rows, captions);

  // Timestep embeddings of the step's sigma (image rows) and of 0 (caption
  // rows), both through each GEMM at once.
  const std::array<float, 512> sinusoids = qwenimage_timestep_sinusoids(timestep, tower.timestep_scale);
  upload_region(rt, ws.sinusoids, sinusoids.data(), sizeof sinusoids);
  // Both sinusoid rows go through each timestep GEMM together, giving two embeddings of hidden
  // floats.
  run_diffusion_gemm(rt, tower.time_linear1, ws.sinusoids, ws.time_hidden, 2, nullptr, nullptr);
  launch_silu_rows(rt, ws.time_hidden, 2LL * hidden);
  run_diffusion_gemm(rt, tower.time_linear2, ws.time_hidden, ws.time_embedding, 2, nullptr, nullptr);

  // 8 x hidden bytes is both embedding rows. SiLU is applied to the copy, so time_embedding stays
  // intact for the final layer.
  copy_region(rt, ws.time_hidden, ws.time_embedding, 8ULL * hidden, "diffusion modulation copy failed");
  launch_silu_rows(rt, ws.time_hidden, 2LL * hidden);
  run_diffusion_gemm(rt, tower.modulation, ws.time_hidden, ws.modulation, 2, nullptr, nullptr);
  // Prepared in place, one 4 x hidden row at a time: row 0 from the sigma, row 1 from 0.
  for (int row = 0; row < 2; ++row) {
    launch_modulation_prepare(rt, ws.modulation + static_cast<int64_t>(row) * 4 * hidden, hidden, 4LL * hidden);
  }

  const std::vector<int32_t> positions = fill_qwenimage_positions(captions, height, width);
  upload_region(rt, ws.positions, positions.data(), positions.size() * sizeof(int32_t));

  // Caption rows: RMS norm (the stored weight already holds 1 + w), in
  // layer, tanh GELU, out layer.
  upload_region(rt, ws.caption, caption, static_cast<uint64_t>(captions) * caption_width * sizeof(float));
  // Caption rows pass through txt_in into the caption rows of x, then GELU in place. txt_out
  // writes into normed rather than over its own input, and the copy puts the result back into x.
  launch_rms_norm_rows(rt, ws.caption, tower.caption_norm, ws.caption_normed, captions, caption_width,
                       tower.norm_epsilon);
  run_diffusion_gemm(rt, tower.txt_in, ws.caption_normed, ws.x, captions, ws.gemm_pack, ws.gemm_scale);
  launch_gelu_rows(rt, ws.x, static_cast<int64_t>(captions) * hidden);
  run_diffusion_gemm(rt, tower.txt_out, ws.x, ws.normed, captions, nullptr, nullptr);
  copy_region(rt, ws.x, ws.normed, static_cast<uint64_t>(captions) * hidden * sizeof(float),
              "diffusion caption copy failed");

  // Image rows: one row of in_channels values per latent pixel.
  std::vector<float> pixel_rows(static_cast<size_t>(image_rows) * channels);
  // The latents arrive as planes (channel x pixel), but the embedding needs one row of channels
  // per pixel. With 16 channels, pixel p's values land at p x 16 to p x 16 + 15.
  for (int32_t c = 0; c < channels; ++c) {
    for (int64_t p = 0; p < image_rows; ++p) pixel_rows[static_cast<size_t>(p * channels + c)] = latents[c * image_rows + p];
  }
  upload_region(rt, ws.image_in, pixel_rows.data(), pixel_rows.size() * sizeof(float));
  // Image rows start right after the caption rows in x.
  float* image_x = ws.x + static_cast<int64_t>(captions) * hidden;
  run_diffusion_gemm(rt, tower.img_in, ws.image_in, image_x, pixels, ws.gemm_pack, ws.gemm_scale);

  StagedLayerList plan;
  plan.runtime = &rt;
  plan.layers.resize(tower.blocks.size());
  // Each block's five linears are registered in its layer of the plan, and the block's run is
  // bracketed by begin and end calls for that layer. The head norms are not in the plan.
  for (size_t j = 0; j < tower.blocks.size(); ++j) {
    QwenImage21Block& block = tower.blocks[j];
    for (TowerLinear* weight : {&block.qkv, &block.to_out, &block.mlp_gate, &block.mlp_up, &block.mlp_down}) {
      add_staged_weight(plan.layers[j], *weight);
    }
  }
  for (size_t j = 0; j < tower.blocks.size(); ++j) {
    begin_staged_layer(plan, j);
    run_qwenimage_block(rt, tower.blocks[j], ws, rows, captions);
    end_staged_layer(plan, j);
  }

  // Final layer over the image rows only, from the sigma row's embedding.
  copy_region(rt, ws.time_hidden, ws.time_embedding, 4ULL * hidden, "diffusion final-layer copy failed");
  launch_silu_rows(rt, ws.time_hidden, hidden);
  run_diffusion_gemm(rt, tower.norm_out, ws.time_hidden, ws.final_scale, 1, nullptr, nullptr);
  launch_modulation_prepare(rt, ws.final_scale, hidden, hidden);
  // Only the image rows are normed, scaled and projected; the caption rows of x play no part in
  // the output.
  launch_layer_norm_rows(rt, image_x, ws.normed, hidden, pixels, tower.norm_epsilon);
  launch_scale_columns(rt, ws.normed, ws.final_scale, hidden, pixels);
  run_diffusion_gemm(rt, tower.proj_out, ws.normed, ws.image_out, pixels, ws.gemm_pack, ws.gemm_scale);

  const DiffusionDeviceCalls& device = diffusion_device();
  // The sync makes the download finish before pixel_rows, reused as the host buffer, is read.
  if (device.download(pixel_rows.data(), ws.image_out, pixel_rows.size() * sizeof(float), rt.stream) != 0 ||
      device.stream_sync(rt.stream) != 0) {
    fail("diffusion workspace download failed");
  }
  // Back from rows to planes: output[c x image_rows + p] takes channel c of pixel p.
  for (int32_t c = 0; c < channels; ++c) {
    for (int64_t p = 0; p < image_rows; ++p) output[c * image_rows + p] = pixel_rows[static_cast<size_t>(p * channels + c)];
  }
}

}  // namespace tembrisol::v2
