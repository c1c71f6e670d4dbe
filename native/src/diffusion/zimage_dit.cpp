/*
 * Runs one step of the image transformer. It patchifies host latents into tokens, embeds them with
 * the caption rows in one device workspace, passes them through the refiner and main blocks, and
 * returns the velocity as latents on the host. Each step carves the workspace afresh into slices
 * sized for the sequence: image tokens padded to 32, then caption rows padded to 32. All device
 * work is enqueued on rt.stream, and the blocks' GEMM weights go through one streaming plan built
 * in the same order the blocks run.
 */
#include "diffusion/zimage_dit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_launch.h"
#include "diffusion/diffusion_ops.h"
#include "diffusion/weight_streaming.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

constexpr const char* kExhausted = "diffusion workspace exhausted: the request is larger than the tower was created for";
// The sinusoidal time input and the time embedding are 256 floats each, and the time MLP's hidden
// layer is 1024 floats.
constexpr int32_t kTimeWidth = 256;
constexpr int32_t kTimeHidden = 1024;
// The per-head q and k norms of the blocks use a fixed epsilon; the other
// norms take the checkpoint's.
constexpr float kHeadNormEpsilon = 1e-5f;
constexpr float kFinalNormEpsilon = 1e-6f;

// Rounds up to a multiple of 32: 77 gives 96, 32 stays 32 and 0 stays 0.
int32_t round_up_32(int32_t v) { return (v + 31) / 32 * 32; }

// The slices of the layout, in carving order.
enum DitSlice {
  // kDitSlices counts the entries and sizes the byte array.
  kX, kT1, kT2, kQkv, kFfnA, kFfnB, kCaption, kCaptionNormed, kPositions, kPatchesIn, kPatchesOut, kQPlane, kKPlane,
  kVPlane, kModulation, kTimeFrequencies, kTimeHiddenSlice, kTimeEmbedding, kPack, kScales, kDitSlices
};

// Sizes each slice for r rows. x, t1 and t2 hold d floats a row, qkv holds 3d, the ffn slices hold
// ffn_width, positions hold three int32 (12 bytes), and the q, k and v planes hold d 16-bit
// values. pack and scales take two bytes per value of the wider of ffn_width and width, plus four
// bytes per 32 values. With d = 64 and r = 64, x takes 16384 bytes.
std::array<uint64_t, kDitSlices> dit_slice_bytes(const ZImageDitWeights& g, uint64_t r) {
  const uint64_t d = static_cast<uint64_t>(g.width);
  const uint64_t f = static_cast<uint64_t>(g.ffn_width);
  const uint64_t m = std::max(f, d);
  const uint64_t patch = static_cast<uint64_t>(g.latent_channels) * static_cast<uint64_t>(g.patch) *
                         static_cast<uint64_t>(g.patch);
  std::array<uint64_t, kDitSlices> bytes{};
  bytes[kX] = bytes[kT1] = bytes[kT2] = r * d * 4;
  bytes[kQkv] = r * 3 * d * 4;
  bytes[kFfnA] = bytes[kFfnB] = r * f * 4;
  bytes[kCaption] = bytes[kCaptionNormed] = r * static_cast<uint64_t>(g.caption_dim) * 4;
  bytes[kPositions] = r * 12;
  bytes[kPatchesIn] = bytes[kPatchesOut] = r * patch * 4;
  bytes[kQPlane] = bytes[kKPlane] = bytes[kVPlane] = r * d * 2;
  // Modulation is not per row: it holds four d-wide vectors for the whole sequence.
  bytes[kModulation] = d * 16;
  bytes[kTimeFrequencies] = kTimeWidth * 4;
  bytes[kTimeHiddenSlice] = kTimeHidden * 4;
  bytes[kTimeEmbedding] = kTimeWidth * 4;
  bytes[kPack] = r * m * 2;
  bytes[kScales] = r * (m / 32) * 4;
  return bytes;
}

struct DitWorkspace {
  float *x, *t1, *t2, *qkv, *ffn_a, *ffn_b, *caption, *caption_normed;
  int32_t* positions;
  float *patches_in, *patches_out;
  uint16_t *q_plane, *k_plane, *v_plane;
  float *modulation, *time_frequencies, *time_hidden, *time_embedding;
  void *pack, *scales;
};

// Takes the slices in enum order from the start of the workspace; the check after the last take
// fails the step instead of handing out slices past workspace_bytes.
DitWorkspace carve_dit_workspace(DiffusionRuntime& rt, uint64_t rows) {
  const auto bytes = dit_slice_bytes(rt.dit, rows);
  DiffusionWorkspaceCarver carver{static_cast<uint8_t*>(rt.workspace)};
  DitWorkspace w{};
  w.x = carver.take<float>(bytes[kX]);
  w.t1 = carver.take<float>(bytes[kT1]);
  w.t2 = carver.take<float>(bytes[kT2]);
  w.qkv = carver.take<float>(bytes[kQkv]);
  w.ffn_a = carver.take<float>(bytes[kFfnA]);
  w.ffn_b = carver.take<float>(bytes[kFfnB]);
  w.caption = carver.take<float>(bytes[kCaption]);
  w.caption_normed = carver.take<float>(bytes[kCaptionNormed]);
  w.positions = carver.take<int32_t>(bytes[kPositions]);
  w.patches_in = carver.take<float>(bytes[kPatchesIn]);
  w.patches_out = carver.take<float>(bytes[kPatchesOut]);
  w.q_plane = carver.take<uint16_t>(bytes[kQPlane]);
  w.k_plane = carver.take<uint16_t>(bytes[kKPlane]);
  w.v_plane = carver.take<uint16_t>(bytes[kVPlane]);
  w.modulation = carver.take<float>(bytes[kModulation]);
  w.time_frequencies = carver.take<float>(bytes[kTimeFrequencies]);
  w.time_hidden = carver.take<float>(bytes[kTimeHiddenSlice]);
  w.time_embedding = carver.take<float>(bytes[kTimeEmbedding]);
  w.pack = carver.take<uint8_t>(bytes[kPack]);
  w.scales = carver.take<uint8_t>(bytes[kScales]);
  if (carver.used > rt.workspace_bytes) fail(kExhausted);
  return w;
}

void upload_or_fail(DiffusionRuntime& rt, void* device, const void* host, uint64_t bytes) {
  if (diffusion_device().upload(device, host, bytes, rt.stream) != 0) fail("diffusion workspace upload failed");
}

// Rows [first, first + count) of a width-wide buffer get vector; callers pass the whole x and an
// absolute first row, and the element count n sizes the grid.
void launch_fill_rows(DiffusionRuntime& rt, float* x, const float* vector, int32_t first, int32_t count,
                      int32_t width) {
  const int64_t n = static_cast<int64_t>(count) * width;
  DiffusionKernelArgs args;
  args.pointer(x).pointer(vector).integer(first).integer(count).integer(width);
  launch_diffusion_kernel(rt, "diff_fill_rows", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_rope_axes_rows(DiffusionRuntime& rt, float* qkv, const int32_t* positions, int32_t rows) {
  const ZImageDitWeights& g = rt.dit;
  DiffusionKernelArgs args;
  args.pointer(qkv)
      .pointer(positions)
      .pointer(g.rope_table)
      .integer(g.heads)
      .integer(g.head_dim)
      .integer(rows)
      .integer(g.rope_axes[0])
      .integer(g.rope_axes[1]);
  launch_diffusion_kernel(rt, "diff_rope_axes_rows", static_cast<uint32_t>(rows), 2, 256, args.data());
}

// One block over rows [r0, r0 + n) of the row slices.
void zimage_dit_block(DiffusionRuntime& rt, const ZImageDitBlock& block, const DitWorkspace& w, int32_t r0,
                      int32_t n) {
  const ZImageDitWeights& g = rt.dit;
  const int32_t d = g.width;
  // Every row slice starts at r0 times its row width, so the block works on rows [r0, r0 + n) as
  // if they began at zero; qkv rows are 3d wide and positions rows three ints wide.
  const int64_t at = static_cast<int64_t>(r0) * d;
  float* x = w.x + at;
  float* t1 = w.t1 + at;
  float* t2 = w.t2 + at;
  float* qkv = w.qkv + 3 * at;
  float* ffn_a = w.ffn_a + static_cast<int64_t>(r0) * g.ffn_width;
  float* ffn_b = w.ffn_b + static_cast<int64_t>(r0) * g.ffn_width;
  const int32_t* positions = w.positions + 3 * static_cast<int64_t>(r0);
  // A block without modulation passes null scales and gates, so its scale launches are skipped and
  // its gated adds get null gates.
  const bool modulated = block.has_modulation != 0;
  // [scale_msa | gate_msa | scale_mlp | gate_mlp]
  const float* scale_msa = modulated ? w.modulation : nullptr;
  const float* gate_msa = modulated ? w.modulation + d : nullptr;
  const float* scale_mlp = modulated ? w.modulation + 2 * d : nullptr;
  const float* gate_mlp = modulated ? w.modulation + 3 * d : nullptr;
  if (modulated) {
    // Each modulated block computes its own four vectors from the shared time embedding into the
    // one modulation slice, overwriting the previous block's.
    run_diffusion_gemm(rt, block.modulation, w.time_embedding, w.modulation, 1, w.pack, w.scales);
    launch_modulation_prepare(rt, w.modulation, d, 4LL * d);
  }
  launch_rms_norm_rows(rt, x, block.attention_norm1, t1, n, d, g.norm_epsilon);
  if (modulated) launch_scale_columns(rt, t1, scale_msa, d, n);
  // q, k and v of a row sit side by side in one 3d-wide row, at column offsets 0, d and 2d; the
  // head norms and the attention reach them through that stride.
  run_diffusion_gemm(rt, block.qkv, t1, qkv, n, w.pack, w.scales);
  launch_head_rms_norm(rt, qkv, block.norm_q, g.heads, g.head_dim, n, 3 * d, 0, kHeadNormEpsilon);
  launch_head_rms_norm(rt, qkv, block.norm_k, g.heads, g.head_dim, n, 3 * d, d, kHeadNormEpsilon);
  launch_rope_axes_rows(rt, qkv, positions, n);
  // Attention covers only the n rows of this call, so a refiner block over the image rows never
  // sees caption rows, and the reverse.
  launch_diffusion_attention(rt, qkv, qkv + d, qkv + 2 * d, t2, g.heads, g.heads, g.head_dim, n, 3 * d, 3 * d, false,
                             w.q_plane, w.k_plane, w.v_plane, 0, 0, 0, false);
  // t1 can be overwritten here because the qkv GEMM has already consumed its normed input; t1 and
  // t2 alternate as scratch through the block.
  run_diffusion_gemm(rt, block.to_out, t2, t1, n, w.pack, w.scales);
  launch_rms_norm_rows(rt, t1, block.attention_norm2, t2, n, d, g.norm_epsilon);
  // The normed attention output is added into the residual x, weighted per column by gate_msa when
  // the block is modulated.
  launch_gated_add_rows(rt, x, t2, gate_msa, d, n);
  launch_rms_norm_rows(rt, x, block.ffn_norm1, t1, n, d, g.norm_epsilon);
  if (modulated) launch_scale_columns(rt, t1, scale_mlp, d, n);
  run_diffusion_gemm(rt, block.w1, t1, ffn_a, n, w.pack, w.scales);
  run_diffusion_gemm(rt, block.w3, t1, ffn_b, n, w.pack, w.scales);
  // Combines ffn_a and ffn_b element by element over n * ffn_width values into ffn_a, which w2
  // then reads.
  launch_silu_mul(rt, ffn_a, ffn_b, ffn_a, static_cast<int64_t>(n) * g.ffn_width);
  run_diffusion_gemm(rt, block.w2, ffn_a, t1, n, w.pack, w.scales);
  launch_rms_norm_rows(rt, t1, block.ffn_norm2, t2, n, d, g.norm_epsilon);
  launch_gated_add_rows(rt, x, t2, gate_mlp, d, n);
}

// Adds one staged layer per block, holding its five GEMM weights plus the modulation weight when
// there is one, so at most six of the seven slots. Blocks must be added in the order run() visits
// them, since staged layers are matched to blocks by position.
void add_block_to_plan(StagedLayerList& plan, ZImageDitBlock& block) {
  StagedLayer& layer = plan.layers.emplace_back();
  for (TowerLinear* weight : {&block.qkv, &block.to_out, &block.w1, &block.w3, &block.w2}) {
    add_staged_weight(layer, *weight);
  }
  if (block.has_modulation != 0) add_staged_weight(layer, block.modulation);
}

}  // namespace

ZImageSequence zimage_sequence(const DiffusionRuntime& rt, int32_t latent_h, int32_t latent_w, int32_t caption_rows) {
  ZImageSequence s;
  // For example, 128 x 128 latents with patch 2 and 77 caption rows give a 64 x 64 grid, 4096
  // image rows (already a multiple of 32), 96 caption rows and 4192 rows in all.
  s.grid_h = latent_h / rt.dit.patch;
  s.grid_w = latent_w / rt.dit.patch;
  s.image = s.grid_h * s.grid_w;
  s.image_padded = round_up_32(s.image);
  s.caption = caption_rows;
  s.caption_padded = round_up_32(caption_rows);
  s.rows = s.image_padded + s.caption_padded;
  return s;
}

std::vector<int32_t> zimage_positions(const ZImageSequence& s) {
  // Three ints a row, all zero to start, so image pad rows keep the position (0, 0, 0).
  std::vector<int32_t> positions(static_cast<size_t>(s.rows) * 3, 0);
  for (int32_t i = 0; i < s.image; ++i) {
    // All image tokens share caption_padded + 1 on the first axis, one past every caption row, and
    // carry their grid row and column on the other two; with 96 padded caption rows and grid_w 64,
    // token 130 gets (97, 2, 2).
    positions[3 * static_cast<size_t>(i)] = s.caption_padded + 1;
    positions[3 * static_cast<size_t>(i) + 1] = i / s.grid_w;
    positions[3 * static_cast<size_t>(i) + 2] = i % s.grid_w;
  }
  // Caption rows, pads included, count 1, 2, ... on the first axis and stay 0 on the other two.
  for (int32_t j = 0; j < s.caption_padded; ++j) positions[3 * static_cast<size_t>(s.image_padded + j)] = j + 1;
  return positions;
}

std::vector<float> zimage_timestep_frequencies(float timestep_scale, float t) {
  std::vector<float> values(kTimeWidth);
  const double scaled = static_cast<double>(timestep_scale) * static_cast<double>(t);
  for (int i = 0; i < kTimeWidth / 2; ++i) {
    // Frequency i falls geometrically from 1 at i = 0 to 10000^(-127/128) at i = 127; cosines fill
    // the first 128 values and sines the last 128.
    const double angle = scaled * std::exp(-std::log(10000.0) * i / (kTimeWidth / 2));
    values[static_cast<size_t>(i)] = static_cast<float>(std::cos(angle));
    values[static_cast<size_t>(kTimeWidth / 2 + i)] = static_cast<float>(std::sin(angle));
  }
  return values;
}

uint64_t dit_workspace_bytes(const DiffusionRuntime& rt, uint64_t rows) {
  uint64_t total = 0;
  // Each slice is rounded by diffusion_aligned_bytes before summing, and the step asks
  // ensure_diffusion_workspace for this total.
  for (uint64_t bytes : dit_slice_bytes(rt.dit, rows)) total += diffusion_aligned_bytes(bytes);
  return total;
}

void patchify_latents(const DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                      float* tokens) {
  const int64_t p = rt.dit.patch, c = rt.dit.latent_channels, h = latent_h, wd = latent_w;
  // Tokens follow the grid row by row, and inside a token the channel varies fastest, then px,
  // then py. With p = 2 and 16 channels a token has 64 values, and (py 1, px 0, channel 3) lands
  // at 35.
  const int64_t grid_w = wd / p, count = (h / p) * grid_w;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t ty = i / grid_w, tx = i % grid_w;
    float* token = tokens + i * p * p * c;
    for (int64_t py = 0; py < p; ++py) {
      for (int64_t px = 0; px < p; ++px) {
        for (int64_t ch = 0; ch < c; ++ch) {
          token[(py * p + px) * c + ch] = latents[(ch * h + ty * p + py) * wd + tx * p + px];
        }
      }
    }
  }
}

void unpatchify_tokens(const DiffusionRuntime& rt, const float* tokens, int32_t latent_h, int32_t latent_w,
                       float* latents) {
  const int64_t p = rt.dit.patch, c = rt.dit.latent_channels, h = latent_h, wd = latent_w;
  // Writes back with exactly the layout patchify_latents reads, token by token over the grid_h x
  // grid_w grid.
  const int64_t grid_w = wd / p, count = (h / p) * grid_w;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t ty = i / grid_w, tx = i % grid_w;
    const float* token = tokens + i * p * p * c;
    for (int64_t py = 0; py < p; ++py) {
      for (int64_t px = 0; px < p; ++px) {
        for (int64_t ch = 0; ch < c; ++ch) {
          latents[(ch * h + ty * p + py) * wd + tx * p + px] = token[(py * p + px) * c + ch];
        }
      }
    }
  }
}

void zimage_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                             const float* caption, uint64_t caption_rows, float t, float* velocity) {
  ZImageDitWeights& g = rt.dit;
  // A side of zero or below is no latent either.
  if (latent_h <= 0 || latent_w <= 0 || latent_h % g.patch != 0 || latent_w % g.patch != 0) {
    fail("latent sides must be multiples of the patch size");
  }
  if (caption_rows == 0) fail("empty caption");
  // caption_rows is narrowed to int32 for the sequence layout.
  const ZImageSequence s = zimage_sequence(rt, latent_h, latent_w, static_cast<int32_t>(caption_rows));
  // The workspace is sized for s.rows before any slice is carved, since every row slice scales
  // with it.
  ensure_diffusion_workspace(rt, dit_workspace_bytes(rt, static_cast<uint64_t>(s.rows)), "image");
  const DitWorkspace w = carve_dit_workspace(rt, static_cast<uint64_t>(s.rows));
  const int32_t d = g.width;
  const int64_t patch_values = static_cast<int64_t>(g.latent_channels) * g.patch * g.patch;

  // Time embedding: frequencies on the host, the MLP on the device.
  const std::vector<float> frequencies = zimage_timestep_frequencies(g.timestep_scale, t);
  upload_or_fail(rt, w.time_frequencies, frequencies.data(), frequencies.size() * sizeof(float));
  // The 256 frequencies go through time_mlp0 into 1024 hidden values, and time_mlp2 turns those
  // into the 256-value embedding that the modulated blocks and the final layer read.
  run_diffusion_gemm(rt, g.time_mlp0, w.time_frequencies, w.time_hidden, 1, w.pack, w.scales);
  launch_silu_rows(rt, w.time_hidden, kTimeHidden);
  run_diffusion_gemm(rt, g.time_mlp2, w.time_hidden, w.time_embedding, 1, w.pack, w.scales);

  const std::vector<int32_t> positions = zimage_positions(s);
  upload_or_fail(rt, w.positions, positions.data(), positions.size() * sizeof(int32_t));
  // The host buffer covers image_padded tokens and starts at zero; patchify fills only the first
  // s.image, so the pad tokens are uploaded as zeros.
  std::vector<float> patches(static_cast<size_t>(s.image_padded * patch_values), 0.0f);
  patchify_latents(rt, latents, latent_h, latent_w, patches.data());
  upload_or_fail(rt, w.patches_in, patches.data(), patches.size() * sizeof(float));

  // Image rows, then their pads.
  run_diffusion_gemm(rt, g.patch_embedder, w.patches_in, w.x, s.image_padded, w.pack, w.scales);
  // The embedder also runs over the pad rows, and their result is then overwritten with image_pad.
  if (s.image < s.image_padded) launch_fill_rows(rt, w.x, g.image_pad, s.image, s.image_padded - s.image, d);

  // Caption rows: the last row repeated up to Tp, normalised, embedded; then
  // the pad token over the rows past the caption.
  const size_t cc = static_cast<size_t>(g.caption_dim);
  std::vector<float> rows(static_cast<size_t>(s.caption_padded) * cc);
  for (size_t r = 0; r < static_cast<size_t>(s.caption_padded); ++r) {
    // Rows past the caption repeat its last row; caption_rows is at least 1 here, so the
    // subtraction cannot wrap. With 77 rows padded to 96, rows 77 to 95 copy row 76.
    const size_t from = std::min(r, static_cast<size_t>(caption_rows) - 1);
    std::copy(caption + from * cc, caption + (from + 1) * cc, rows.begin() + static_cast<std::ptrdiff_t>(r * cc));
  }
  upload_or_fail(rt, w.caption, rows.data(), rows.size() * sizeof(float));
  launch_rms_norm_rows(rt, w.caption, g.caption_norm, w.caption_normed, s.caption_padded, g.caption_dim,
                       g.norm_epsilon);
  // Caption rows start at row image_padded of x, right after the image rows and their pads.
  float* caption_x = w.x + static_cast<int64_t>(s.image_padded) * d;
  run_diffusion_gemm(rt, g.caption_embedder, w.caption_normed, caption_x, s.caption_padded, w.pack, w.scales);
  if (s.caption < s.caption_padded) {
    // launch_fill_rows takes the whole x and an absolute row, so the first caption pad row is
    // image_padded + caption.
    launch_fill_rows(rt, w.x, g.caption_pad, s.image_padded + s.caption, s.caption_padded - s.caption, d);
  }

  // Noise refiner over the image rows, context refiner over the caption
  // rows, main layers over all rows, as one streamed pass.
  StagedLayerList plan{&rt, {}, 0};
  for (ZImageDitBlock& block : g.noise_refiner) add_block_to_plan(plan, block);
  for (ZImageDitBlock& block : g.context_refiner) add_block_to_plan(plan, block);
  for (ZImageDitBlock& block : g.layers) add_block_to_plan(plan, block);
  // layer counts the blocks run so far and so selects each block's staged layer; it advances in
  // the order the plan was built.
  size_t layer = 0;
  auto run = [&](const ZImageDitBlock& block, int32_t r0, int32_t n) {
    begin_staged_layer(plan, layer);
    zimage_dit_block(rt, block, w, r0, n);
    end_staged_layer(plan, layer);
    ++layer;
  };
  // These row ranges follow the layout: image rows with their pads first, then the caption rows.
  for (const ZImageDitBlock& block : g.noise_refiner) run(block, 0, s.image_padded);
  for (const ZImageDitBlock& block : g.context_refiner) run(block, s.image_padded, s.caption_padded);
  for (const ZImageDitBlock& block : g.layers) run(block, 0, s.rows);

  // Final layer over the image rows: scale = 1 + adaLN(silu(time)).
  if (diffusion_device().copy_device(w.time_hidden, w.time_embedding, kTimeWidth * sizeof(float), rt.stream) != 0) {
    fail("diffusion final-layer copy failed");
  }
  launch_silu_rows(rt, w.time_hidden, kTimeWidth);
  run_diffusion_gemm(rt, g.final_adaln, w.time_hidden, w.modulation, 1, w.pack, w.scales);
  // Only d values are prepared here, one vector instead of the blocks' four.
  launch_modulation_prepare(rt, w.modulation, d, d);
  // The final norm has its own epsilon and no learned weight; only the adaLN scale follows it.
  launch_layer_norm_rows(rt, w.x, w.t1, d, s.image_padded, kFinalNormEpsilon);
  launch_scale_columns(rt, w.t1, w.modulation, d, s.image_padded);
  run_diffusion_gemm(rt, g.final_linear, w.t1, w.patches_out, s.image_padded, w.pack, w.scales);

  std::vector<float> out(static_cast<size_t>(s.image_padded * patch_values));
  // The download is enqueued on rt.stream after the rest of the step, and the sync makes sure out
  // is filled before the host reads it.
  if (diffusion_device().download(out.data(), w.patches_out, out.size() * sizeof(float), rt.stream) != 0 ||
      diffusion_device().stream_sync(rt.stream) != 0) {
    fail("diffusion workspace download failed");
  }
  // Pad rows are never copied back.
  unpatchify_tokens(rt, out.data(), latent_h, latent_w, velocity);
}

}  // namespace tembrisol::v2
