/*
 * Runs the caption encoder's decoder layers over a whole prompt on the device. caption_slice_bytes
 * sizes fifteen buffers for n tokens. caption_workspace_bytes sums them with alignment, and
 * carve_caption_workspace cuts them from rt.workspace in enum order. encode_diffusion_caption
 * first checks the prompt and grows the workspace. It then reads the embedding rows on the host
 * and uploads them with their positions. Each layer runs between begin_staged_layer and
 * end_staged_layer of a plan that lists its seven linears, and the residual rows x are finally
 * downloaded as the features.
 */
#include "diffusion/caption_encoder.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_launch.h"
#include "diffusion/diffusion_ops.h"
#include "diffusion/weight_streaming.h"
#include "quant/block_formats.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Raised when the carved slices need more bytes than rt.workspace_bytes holds.
constexpr const char* kExhausted = "diffusion workspace exhausted: the request is larger than the tower was created for";

// The slices of the layout, in carving order.
enum CaptionSlice {
  // The enum values index the array of slice sizes, and kCaptionSlices is their count.
  kX, kNormed, kBranch, kQ, kAttention, kK, kV, kGate, kUp, kPositions, kQPlane, kKPlane, kVPlane, kPack, kScales,
  kCaptionSlices
};

std::array<uint64_t, kCaptionSlices> caption_slice_bytes(const CaptionEncoderWeights& c, uint64_t n) {
  const uint64_t d = static_cast<uint64_t>(c.width);
  const uint64_t qe = static_cast<uint64_t>(c.heads) * static_cast<uint64_t>(c.head_dim);
  const uint64_t kve = static_cast<uint64_t>(c.kv_heads) * static_cast<uint64_t>(c.head_dim);
  const uint64_t f = static_cast<uint64_t>(c.ffn_width);
  // The GEMM scratch serves every input width: d, f and the attention
  // output's heads x head_dim.
  const uint64_t widest = std::max({f, d, qe});
  std::array<uint64_t, kCaptionSlices> bytes{};
  // All float slices use 4 bytes per value. x holds the residual stream, and normed and branch
  // share its width.
  bytes[kX] = bytes[kNormed] = bytes[kBranch] = n * d * 4;
  bytes[kQ] = bytes[kAttention] = n * qe * 4;
  bytes[kK] = bytes[kV] = n * kve * 4;
  bytes[kGate] = bytes[kUp] = n * f * 4;
  bytes[kPositions] = n * 4;
  // The planes hold 2-byte values (uint16_t) and go to the attention launch next to q, k and v.
  bytes[kQPlane] = n * qe * 2;
  bytes[kKPlane] = bytes[kVPlane] = n * kve * 2;
  // For a widest input of 12,288 values, pack takes n x 24,576 bytes and scales takes n x 384 x 4
  // bytes, one 4-byte scale per 32 inputs.
  bytes[kPack] = n * widest * 2;
  bytes[kScales] = n * (widest / 32) * 4;
  return bytes;
}

struct CaptionWorkspace {
  float *x, *normed, *branch, *q, *attention, *k, *v, *gate, *up;
  int32_t* positions;
  uint16_t *q_plane, *k_plane, *v_plane;
  void *pack, *scales;
};

// The slices must be carved in the enum order, so that carver.used grows exactly as
// caption_workspace_bytes counted.
CaptionWorkspace carve_caption_workspace(DiffusionRuntime& rt, uint64_t n) {
  const auto bytes = caption_slice_bytes(rt.caption, n);
  DiffusionWorkspaceCarver carver{static_cast<uint8_t*>(rt.workspace)};
  CaptionWorkspace w{};
  w.x = carver.take<float>(bytes[kX]);
  w.normed = carver.take<float>(bytes[kNormed]);
  w.branch = carver.take<float>(bytes[kBranch]);
  w.q = carver.take<float>(bytes[kQ]);
  w.attention = carver.take<float>(bytes[kAttention]);
  w.k = carver.take<float>(bytes[kK]);
  w.v = carver.take<float>(bytes[kV]);
  w.gate = carver.take<float>(bytes[kGate]);
  w.up = carver.take<float>(bytes[kUp]);
  w.positions = carver.take<int32_t>(bytes[kPositions]);
  w.q_plane = carver.take<uint16_t>(bytes[kQPlane]);
  w.k_plane = carver.take<uint16_t>(bytes[kKPlane]);
  w.v_plane = carver.take<uint16_t>(bytes[kVPlane]);
  w.pack = carver.take<uint8_t>(bytes[kPack]);
  w.scales = carver.take<uint8_t>(bytes[kScales]);
  // The check runs only after every slice is taken; the pointers are handed back only when they
  // all fit.
  if (carver.used > rt.workspace_bytes) fail(kExhausted);
  return w;
}

// Rotate-half rope of the heads of every row, in place.
void launch_rope_half_rows(DiffusionRuntime& rt, float* x, const int32_t* positions, int32_t heads, int32_t rows,
                           int32_t row_stride) {
  const CaptionEncoderWeights& c = rt.caption;
  DiffusionKernelArgs args;
  args.pointer(x)
      .pointer(positions)
      .pointer(c.rope_table)
      .integer(heads)
      .integer(c.head_dim)
      .integer(rows)
      .integer(row_stride)
      .integer(0);
  // One block of 256 threads for each row.
  launch_diffusion_kernel(rt, "diff_rope_half_rows", static_cast<uint32_t>(rows), 1, 256, args.data());
}

// Each layer is a pre-norm block: attention on the normed rows, added to x, then a gated
// feed-forward on freshly normed rows, also added to x. normed and branch are reused by both
// halves, so each sub-step must finish using them before the next writes them.
void run_caption_layer(DiffusionRuntime& rt, const CaptionEncoderLayer& layer, const CaptionWorkspace& w,
                       int32_t n) {
  const CaptionEncoderWeights& c = rt.caption;
  const int32_t d = c.width;
  const int32_t qe = c.heads * c.head_dim;
  const int32_t kve = c.kv_heads * c.head_dim;
  const float eps = c.rms_epsilon;
  launch_rms_norm_rows(rt, w.x, layer.attention_norm, w.normed, n, d, eps);
  run_diffusion_gemm(rt, layer.q, w.normed, w.q, n, w.pack, w.scales);
  run_diffusion_gemm(rt, layer.k, w.normed, w.k, n, w.pack, w.scales);
  run_diffusion_gemm(rt, layer.v, w.normed, w.v, n, w.pack, w.scales);
  // The per-head q and k norms come before rope, so rope rotates the normed values.
  launch_head_rms_norm(rt, w.q, layer.q_norm, c.heads, c.head_dim, n, qe, 0, eps);
  launch_head_rms_norm(rt, w.k, layer.k_norm, c.kv_heads, c.head_dim, n, kve, 0, eps);
  launch_rope_half_rows(rt, w.q, w.positions, c.heads, n, qe);
  launch_rope_half_rows(rt, w.k, w.positions, c.kv_heads, n, kve);
  launch_diffusion_attention(rt, w.q, w.k, w.v, w.attention, c.heads, c.kv_heads, c.head_dim, n, qe, kve, true,
                             w.q_plane, w.k_plane, w.v_plane, 0, n, n, false);
  run_diffusion_gemm(rt, layer.output, w.attention, w.branch, n, w.pack, w.scales);
  launch_add_rows(rt, w.x, w.branch, static_cast<int64_t>(n) * d);
  launch_rms_norm_rows(rt, w.x, layer.ffn_norm, w.normed, n, d, eps);
  run_diffusion_gemm(rt, layer.gate, w.normed, w.gate, n, w.pack, w.scales);
  run_diffusion_gemm(rt, layer.up, w.normed, w.up, n, w.pack, w.scales);
  // Writes silu(gate) x up back into gate, which down then reads as its input.
  launch_silu_mul(rt, w.gate, w.up, w.gate, static_cast<int64_t>(n) * c.ffn_width);
  run_diffusion_gemm(rt, layer.down, w.gate, w.branch, n, w.pack, w.scales);
  launch_add_rows(rt, w.x, w.branch, static_cast<int64_t>(n) * d);
}

}  // namespace

// Each slice is padded by diffusion_aligned_bytes before summing, so the total covers what the
// carver will use.
uint64_t caption_workspace_bytes(const DiffusionRuntime& rt, uint64_t tokens) {
  uint64_t total = 0;
  for (uint64_t bytes : caption_slice_bytes(rt.caption, tokens)) total += diffusion_aligned_bytes(bytes);
  return total;
}

void encode_diffusion_caption(DiffusionRuntime& rt, const uint32_t* tokens, uint64_t count, float* output) {
  CaptionEncoderWeights& c = rt.caption;
  if (count == 0) fail("empty prompt");
  // Creation sized the workspace with max_prompt_tokens, which makes it the upper bound on a
  // prompt.
  if (count > rt.max_prompt_tokens) {
    fail("prompt has " + std::to_string(count) + " tokens; the tower allows " + std::to_string(rt.max_prompt_tokens));
  }
  const int32_t n = static_cast<int32_t>(count);
  // Must run before the carve, which reads rt.workspace and checks rt.workspace_bytes.
  ensure_diffusion_workspace(rt, caption_workspace_bytes(rt, count), "prompt");
  const CaptionWorkspace w = carve_caption_workspace(rt, count);

  // The embedding rows are read on the host, straight from the model's
  // mapping.
  const TensorRecord& table = c.token_embedding;
  // dims[0] is the row width, checked at load, and dims[1] counts the rows. A table that is not
  // 2-D gives a vocabulary of 0, so every token is refused.
  const uint64_t vocabulary = table.dims.size() >= 2 ? table.dims[1] : 0;
  for (uint64_t t = 0; t < count; ++t) {
    if (tokens[t] >= vocabulary) fail("prompt token " + std::to_string(tokens[t]) + " is outside the vocabulary");
  }
  const uint64_t d = static_cast<uint64_t>(c.width);
  const uint8_t* data = tensor_data(*rt.text_encoder, table);
  std::vector<float> rows(count * d);
  for (uint64_t t = 0; t < count; ++t) {
    // Token 5 with d = 2560 reads values 12,800 to 15,359. The product is taken in 64 bits,
    // because d is uint64_t.
    for (uint64_t j = 0; j < d; ++j) rows[t * d + j] = qwen_tensor_value(data, table.type, tokens[t] * d + j);
  }
  std::vector<int32_t> positions(count);
  for (uint64_t t = 0; t < count; ++t) positions[t] = static_cast<int32_t>(t);
  const DiffusionDeviceCalls& device = diffusion_device();
  if (device.upload(w.x, rows.data(), rows.size() * sizeof(float), rt.stream) != 0 ||
      device.upload(w.positions, positions.data(), positions.size() * sizeof(int32_t), rt.stream) != 0) {
    fail("diffusion workspace upload failed");
  }

  StagedLayerList plan{&rt, {}, 0};
  plan.layers.resize(c.layers.size());
  for (size_t l = 0; l < c.layers.size(); ++l) {
    CaptionEncoderLayer& layer = c.layers[l];
    // The seven linears of every layer are registered in the plan before any layer runs.
    for (TowerLinear* weight : {&layer.q, &layer.k, &layer.v, &layer.output, &layer.gate, &layer.up, &layer.down}) {
      add_staged_weight(plan.layers[l], *weight);
    }
  }
  for (size_t l = 0; l < c.layers.size(); ++l) {
    begin_staged_layer(plan, l);
    run_caption_layer(rt, c.layers[l], w, n);
    end_staged_layer(plan, l);
  }

  // The download is queued on rt.stream, and output holds the features only once stream_sync
  // returns 0.
  if (device.download(output, w.x, count * d * sizeof(float), rt.stream) != 0 || device.stream_sync(rt.stream) != 0) {
    fail("diffusion workspace download failed");
  }
}

}  // namespace tembrisol::v2
