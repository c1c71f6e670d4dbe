// One evaluation of the Qwen-Image 2.1 diffusion transformer: the caption
// rows first, then one row per latent pixel; caption and image rows carry
// their own adaptive-norm modulation (the caption rows as at timestep 0), and
// attention is block-causal (caption rows causal among themselves, image rows
// see every row). Every kernel runs on the runtime's diffusion stream; block
// weights of a streamed runtime arrive through the staging buffers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "diffusion/qwenimage_tower.h"

namespace tembrisol::v2 {

// The device regions of one evaluation, carved in this order from the
// runtime's workspace, each on a 256-byte boundary.
struct QwenImageDitWorkspace {
  float* x = nullptr;               // sequence state, rows x hidden
  float* normed = nullptr;          // rows x hidden
  float* attention = nullptr;       // rows x hidden
  float* qkv = nullptr;             // rows x 3 hidden
  float* mlp_gate = nullptr;        // rows x mlp
  float* mlp_up = nullptr;          // rows x mlp
  float* caption = nullptr;         // caption rows x caption width, as uploaded
  float* caption_normed = nullptr;  // caption rows x caption width
  int32_t* positions = nullptr;     // rows x 3
  float* image_in = nullptr;        // image rows x in_channels
  float* image_out = nullptr;       // image rows x in_channels
  uint16_t* q_plane = nullptr;      // bf16, rows x hidden each
  uint16_t* k_plane = nullptr;
  uint16_t* v_plane = nullptr;
  float* modulation = nullptr;      // 2 rows x 4 hidden: image row, caption row
  float* sinusoids = nullptr;       // 2 x 256
  float* time_hidden = nullptr;     // 2 x hidden
  float* time_embedding = nullptr;  // 2 x hidden
  float* final_scale = nullptr;     // hidden (room for a whole modulation row)
  void* gemm_pack = nullptr;        // rows x max(hidden, mlp) x 2 bytes
  void* gemm_scale = nullptr;       // rows x floor(max(hidden, mlp) / 32) x 4 bytes
};

// Bytes of the carved layout for `rows` sequence rows of which `caption_rows`
// are caption rows.
uint64_t qwenimage_dit_workspace_bytes(const DiffusionRuntime& rt, int64_t rows, int64_t caption_rows);

// Carves the regions from the start of the runtime's workspace; throws
// "diffusion workspace exhausted: the request is larger than the tower was
// created for" when they do not fit.
QwenImageDitWorkspace carve_qwenimage_dit_workspace(DiffusionRuntime& rt, int64_t rows, int64_t caption_rows);

// Rope positions, three per row: caption row i is (i, i, i); image pixel (y,
// x) of an H x W latent image is (caption_rows, y - ceil(H / 2), x - ceil(W /
// 2)).
std::vector<int32_t> fill_qwenimage_positions(int32_t caption_rows, int32_t height, int32_t width);

// The two timestep sinusoid rows (sigma, then 0), cosines first, each angle
// exp(-ln(10000) j / 128) x (timestep scale x t) in double.
std::array<float, 512> qwenimage_timestep_sinusoids(float sigma, float timestep_scale);

// One transformer block in place on the sequence state.
void run_qwenimage_block(DiffusionRuntime& rt, const QwenImage21Block& block, const QwenImageDitWorkspace& ws,
                         int32_t rows, int32_t caption_rows);

// The velocity for `latents` (in_channels planes of height x width) given
// caption_rows rows of caption features and the step's sigma; `output` has
// the latents' layout and is written only at the end.
void qwenimage_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t height, int32_t width,
                                const float* caption, int64_t caption_rows, float timestep, float* output);

}  // namespace tembrisol::v2
