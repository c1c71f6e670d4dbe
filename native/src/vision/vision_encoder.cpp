/*
 * Runs one image through an attached vision tower on the GPU and leaves its embeddings in a host
 * buffer. encode_image checks the sides and the output capacity, cuts the pixels into window-major
 * patches and resamples the position table on the host, makes sure the tower's workspace is large
 * enough, uploads, and then issues every step as a named kernel through VisionLaunches on one
 * stream. regions_of splits the single workspace into the buffers those steps share, and scratch
 * is reused by the norms, the attention output and the feed-forward in turn. Deepstack blocks and
 * the final merger each download their rows into their own slice of every token.
 */
#include "vision/vision_encoder.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/grid_blocks.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "tembrisol.h"
#include "vision/vision_grid.h"
#include "vision/vision_params.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

constexpr uint64_t kMiB = 1024 * 1024;

// The encoder's launches: 256 threads, no dynamic shared memory, the main
// stream, in order, so each reads what the one before wrote.
struct VisionLaunches {
  // The caller's stream; every launch and copy of one encode goes on it, so their order is the
  // order of the calls.
  void* stream;
  // Held by reference: the launcher must not outlive the params it was built from, here the
  // tower's own.
  const ClipVisionParams& p;

  // args holds the addresses of the kernel's arguments in the kernel's order; any nonzero return
  // becomes an exception whose text names the kernel.
  void kernel(const char* name, uint32_t grid_x, uint32_t grid_y, void** args) const {
    if (tembrisol_gpu_launch_named(name, grid_x, grid_y, 256, 0, stream, args) != 0) {
      fail(launch_failure_text("vision CUDA kernel failed: ", name));
    }
  }

  void gemm(const VisionMatrix& matrix, const float* bias, const float* input, float* output, int32_t input_width,
            int32_t output_width, int32_t rows) const {
    // The matrix pointer is copied into a local so that args can hold its address; the other
    // arguments' addresses are taken from the parameters directly.
    const void* m = matrix.data;
    void* args[] = {&m, &bias, &input, &output, &input_width, &output_width, &rows};
    // The matrix flag picks between the bf16 and f32 kernels, which take the same argument list;
    // the grid counts output columns in x and rows in y, each through blocks_of with 64.
    kernel(matrix.is_bf16 ? "vision_bf16_gemm_rows" : "vision_f32_gemm_rows", blocks_of(output_width, 64),
           blocks_of(rows, 64), args);
  }

  void layer_norm(const float* input, const float* weight, const float* bias, float* output, int32_t width,
                  int32_t rows) const {
    // Copied to a local for the same reason as the matrix pointer: args needs an address.
    float epsilon = p.layer_norm_epsilon;
    void* args[] = {&input, &weight, &bias, &output, &width, &rows, &epsilon};
    // One block per row, so rows is the whole grid.
    kernel("vision_layer_norm_rows", static_cast<uint32_t>(rows), 1, args);
  }

  static uint32_t elementwise_grid(int64_t elements) {
    // Ceiling of elements / 256, capped at 4096 blocks: 1,000 elements give 4 blocks, while
    // 2,000,000 would give 7,813 and launch 4,096.
    return static_cast<uint32_t>(std::min<int64_t>((elements + 255) / 256, 4096));
  }

  void add(float* x, const float* y, int64_t elements) const {
    // Narrowed to 32 bits; encode_image's patch limit keeps every count passed here within
    // INT32_MAX.
    int32_t n = static_cast<int32_t>(elements);
    void* args[] = {&x, &y, &n};
    kernel("vision_add_rows", elementwise_grid(elements), 1, args);
  }

  // Applied in place to the first elements floats of x.
  void gelu(float* x, int64_t elements) const {
    int32_t n = static_cast<int32_t>(elements);
    void* args[] = {&x, &n};
    kernel("vision_gelu_rows", elementwise_grid(elements), 1, args);
  }
};

// The workspace regions of one encode.
struct Regions {
  float* pixels;
  float* positions;
  float* hidden;
  float* scratch;
  float* qkv;
  float* attention;
  float* feed_forward;
  float* merged;
  float* projected;
  // The row and column of each patch in the grid, uploaded for the rotary step.
  int32_t* patch_rows;
  int32_t* patch_columns;
};

// Each pointer is the workspace base plus its region's byte offset. The braces fill Regions in
// field order, so reordering the fields without reordering this list would hand each step the
// wrong buffer without any error.
Regions regions_of(void* workspace, const VisionWorkspaceLayout& layout) {
  uint8_t* base = static_cast<uint8_t*>(workspace);
  const auto at = [&](int region) { return base + layout.offsets[region]; };
  return {reinterpret_cast<float*>(at(kVisionPatchPixels)),   reinterpret_cast<float*>(at(kVisionPositionRows)),
          reinterpret_cast<float*>(at(kVisionHidden)),        reinterpret_cast<float*>(at(kVisionScratch)),
          reinterpret_cast<float*>(at(kVisionQkv)),           reinterpret_cast<float*>(at(kVisionAttention)),
          reinterpret_cast<float*>(at(kVisionFeedForward)),   reinterpret_cast<float*>(at(kVisionMerged)),
          reinterpret_cast<float*>(at(kVisionProjected)),     reinterpret_cast<int32_t*>(at(kVisionPatchRowIndex)),
          reinterpret_cast<int32_t*>(at(kVisionPatchColumnIndex))};
}

// A workspace of at least the layout's size: the current one when it is
// large enough, else a fresh one in its place.
void ensure_workspace(VisionTowerState& state, uint64_t total, uint64_t tokens) {
  // The workspace only grows: a smaller image reuses a larger buffer, including the one reserved
  // at load.
  if (state.workspace_bytes >= total && state.workspace != nullptr) return;
  // Kept only for the failure text, since the fields are cleared next.
  const uint64_t held = state.workspace_bytes;
  // The old buffer goes before the new one is asked for, so the two never both take device memory;
  // if the allocation then fails, the state is left with no workspace and size 0, and the next
  // image tries again.
  if (state.workspace != nullptr) tembrisol_gpu_free(state.workspace);
  state.workspace = nullptr;
  state.workspace_bytes = 0;
  void* workspace = nullptr;
  if (tembrisol_gpu_alloc(total, &workspace) != 0 || workspace == nullptr) {
    fail("vision workspace allocation failed (" + std::to_string(total / kMiB) + " MiB for " +
         std::to_string(tokens) + " image tokens; the reservation made at load was " + std::to_string(held / kMiB) +
         " MiB). Lower --image-max-tokens, or free VRAM on this device.");
  }
  state.workspace = workspace;
  state.workspace_bytes = total;
}

// The merged rows of the k-th deepstack block go to slice k + 1 of every
// token.
void run_deepstack_merger(const VisionLaunches& launch, const Regions& r, const VisionBlockWeights& block,
                          uint32_t k, uint64_t tokens, float* out, uint64_t features) {
  const ClipVisionParams& p = launch.p;
  // A token's m^2 patches are consecutive rows in window-major order, so hidden reads as tokens
  // rows of m^2 x w floats: with m 2 and w 1024 that is 4096 per row.
  const int32_t merged = static_cast<int32_t>(p.spatial_merge_size * p.spatial_merge_size * p.embedding_length);
  const int32_t proj = static_cast<int32_t>(p.projection_dim);
  const int32_t t = static_cast<int32_t>(tokens);
  // Unlike the final merger, the deepstack norm runs over the whole merged row rather than per
  // patch.
  launch.layer_norm(r.hidden, block.deepstack_norm_weight, block.deepstack_norm_bias, r.scratch, merged, t);
  launch.gemm(block.deepstack_fc1, block.deepstack_fc1_bias, r.scratch, r.merged, merged, merged, t);
  launch.gelu(r.merged, static_cast<int64_t>(tokens) * merged);
  launch.gemm(block.deepstack_fc2, block.deepstack_fc2_bias, r.merged, r.projected, merged, proj, t);
  std::vector<float> host(tokens * p.projection_dim);
  void* stream = launch.stream;
  // The download is followed by a stream sync so the host vector is complete before it is copied
  // into out.
  if (tembrisol_gpu_download(host.data(), r.projected, host.size() * sizeof(float), stream) != 0 ||
      tembrisol_gpu_stream_sync(stream) != 0) {
    fail("vision deepstack download failed");
  }
  // Slice k + 1 of token j starts at j x features + (k + 1) x projection_dim floats: with
  // projection_dim 2048 and three deepstack layers, features is 8192 and the first deepstack block
  // writes floats 2048 to 4095 of each token.
  for (uint64_t j = 0; j < tokens; ++j) {
    std::memcpy(out + j * features + (k + 1) * p.projection_dim, host.data() + j * p.projection_dim,
                p.projection_dim * sizeof(float));
  }
}

}  // namespace

void encode_image(VisionTowerState& state, const TembrisolV2Model* tower, void* stream, const float* pixels,
                  uint32_t width, uint32_t height, float* out, uint64_t capacity) {
  // ready is set only at the end of a successful load, so a half-loaded tower is refused here.
  if (!state.ready || tower == nullptr) fail("no vision tower is attached to this runtime");
  if (stream == nullptr) fail("native Qwen runtime is not prepared");
  // Timed only for the trace line at the end.
  const auto start = std::chrono::steady_clock::now();
  const ClipVisionParams& p = tower->vision;
  const uint32_t P = p.patch_size, m = p.spatial_merge_size;
  const uint64_t w = p.embedding_length, ff = p.feed_forward_length, proj = p.projection_dim;
  const uint32_t heads = p.head_count, head_width = vision_head_width(p);

  check_image_sides(p, width, height);
  const uint64_t patches = static_cast<uint64_t>(width / P) * (height / P);
  // Exact, because check_image_sides makes both sides multiples of patch_size x merge: a 448 x 448
  // image with patch 16 and merge 2 has 28 x 28 = 784 patches and 196 tokens.
  const uint64_t tokens = patches / (static_cast<uint64_t>(m) * m);
  // The kernels count elements in 32 bits; the widest activation is the
  // feed-forward rows (or the fused query-key-value rows).
  if (patches > static_cast<uint64_t>(INT32_MAX) / std::max(3 * w, ff)) {
    // With w 1024 and ff 4096 the wider is 4096 (3 x 1024 is 3072), so at most 2,147,483,647 /
    // 4096 = 524,287 patches are taken.
    fail("image is too large for the vision encoder: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels are " + std::to_string(patches) + " patches, and the encoder takes at most " +
         std::to_string(static_cast<uint64_t>(INT32_MAX) / std::max(3 * w, ff)));
  }
  const uint64_t features = features_per_token(p);
  // Dividing capacity instead of multiplying tokens by features keeps the test from overflowing;
  // capacity counts floats, and features is never zero here since the load validated
  // projection_dim before setting ready.
  if (capacity / features < tokens) {
    fail("vision output buffer is too small: " + std::to_string(tokens) + " tokens of " + std::to_string(features) +
         " floats, the buffer holds " + std::to_string(capacity));
  }
  // Laid out for this image's own patch and token counts, not for the load reservation.
  const VisionWorkspaceLayout layout = layout_vision_workspace(p, patches, tokens);
  // The patch values, positions and patch rows and columns on the host, and
  // on the CPU backend the workspace too.
  const uint64_t host_bytes = bytes_sum({bytes_product({patches, 3ull * P * P + w, sizeof(float)}),
                                   bytes_product({patches, 2 * sizeof(int32_t)}),
                                   backend_is_cpu() ? uint64_t{layout.offsets[kVisionWorkspaceEnd]} : 0});
  // The host need is checked against physical memory before any of the host vectors are built, so
  // an oversized image is refused before it allocates.
  check_memory_need("vision encoder", "an image of " + std::to_string(width) + " x " + std::to_string(height), host_bytes,
                    physical_memory());

  // Patch values and their grid coordinates come back in window-major order.
  const PatchGrid grid = patchify_image(p, pixels, width, height);
  // Resampled in the same window-major order, so the add after the patch embedding pairs each
  // patch with its own position row.
  const std::vector<float> positions = resample_position_table(p, state.position_table, width / P, height / P);
  ensure_workspace(state, layout.offsets[kVisionWorkspaceEnd], tokens);
  // Taken after ensure_workspace, whose reallocation can move the base.
  const Regions r = regions_of(state.workspace, layout);
  // grid and positions stay alive until the stream sync after the final download, so these uploads
  // need not have finished when the calls return.
  if (tembrisol_gpu_upload(r.pixels, grid.values.data(), grid.values.size() * sizeof(float), stream) != 0 ||
      tembrisol_gpu_upload(r.positions, positions.data(), positions.size() * sizeof(float), stream) != 0 ||
      tembrisol_gpu_upload(r.patch_rows, grid.rows.data(), patches * sizeof(int32_t), stream) != 0 ||
      tembrisol_gpu_upload(r.patch_columns, grid.columns.data(), patches * sizeof(int32_t), stream) != 0) {
    fail("vision workspace upload failed");
  }

  const VisionLaunches launch{stream, p};
  // The narrowing is covered by the patch limit above.
  const int32_t n = static_cast<int32_t>(patches), W = static_cast<int32_t>(w), FF = static_cast<int32_t>(ff);
  const int64_t hidden_values = static_cast<int64_t>(patches) * w;
  // Patch embedding: each patch row of 3 x P^2 values becomes a hidden row of w values, and the
  // position rows are then added in place.
  launch.gemm(state.patch_embedding, state.patch_bias, r.pixels, r.hidden, static_cast<int32_t>(3 * P * P), W, n);
  launch.add(r.hidden, r.positions, hidden_values);

  // Counts the deepstack blocks met so far in block order; the k-th one fills slice k + 1.
  uint32_t deepstack = 0;
  for (const VisionBlockWeights& b : state.blocks) {
    // Pre-norm: the block reads a normalised copy in scratch, while hidden keeps the residual
    // stream that the two adds below update.
    launch.layer_norm(r.hidden, b.ln1_weight, b.ln1_bias, r.scratch, W, n);
    launch.gemm(b.qkv, b.qkv_bias, r.scratch, r.qkv, W, 3 * W, n);
    {
      // Rotary step, in place on the fused query-key-value rows, using each patch's row and column
      // with base 10000; the grid is one block per patch in x and 2 in y.
      float* qkv = r.qkv;
      const int32_t* rows_y = r.patch_rows;
      const int32_t* rows_x = r.patch_columns;
      int32_t h = static_cast<int32_t>(heads), d = static_cast<int32_t>(head_width), rows = n;
      float theta = 10000.0f;
      void* args[] = {&qkv, &rows_y, &rows_x, &h, &d, &rows, &theta};
      launch.kernel("vision_rope_rows", static_cast<uint32_t>(patches), 2, args);
    }
    {
      const float* qkv = r.qkv;
      float* attention = r.attention;
      int32_t h = static_cast<int32_t>(heads), d = static_cast<int32_t>(head_width), rows = n;
      // For a head width of 64 the scale is 0.125.
      float scale = 1.0f / std::sqrt(static_cast<float>(head_width));
      void* args[] = {&qkv, &attention, &h, &d, &rows, &scale};
      // blocks_of(patches, 32) blocks in x, and one row of them per head in y.
      launch.kernel("vision_attention_rows", blocks_of(patches, 32), heads, args);
    }
    // Attention output projection into scratch, then added to the residual.
    launch.gemm(b.attn_out, b.attn_out_bias, r.attention, r.scratch, W, W, n);
    launch.add(r.hidden, r.scratch, hidden_values);
    // The feed-forward half repeats the pattern: norm into scratch, widen to ff, GELU, narrow back
    // into scratch, add to hidden.
    launch.layer_norm(r.hidden, b.ln2_weight, b.ln2_bias, r.scratch, W, n);
    launch.gemm(b.ffn_up, b.ffn_up_bias, r.scratch, r.feed_forward, W, FF, n);
    launch.gelu(r.feed_forward, static_cast<int64_t>(patches) * ff);
    launch.gemm(b.ffn_down, b.ffn_down_bias, r.feed_forward, r.scratch, FF, W, n);
    launch.add(r.hidden, r.scratch, hidden_values);
    // Runs after the block's second residual add, so the deepstack merger sees this block's
    // output; deepstack++ hands it the count before the increment.
    if (b.is_deepstack) run_deepstack_merger(launch, r, b, deepstack++, tokens, out, features);
  }

  // Final merger: one norm per patch, then each token's m^2 consecutive
  // patches read as one row.
  const int32_t merged = static_cast<int32_t>(m * m * w), t = static_cast<int32_t>(tokens);
  // With w 1024 and 784 patches, the norm works on 784 rows of 1024, and fc1 then reads the same
  // floats as 196 rows of 4096.
  launch.layer_norm(r.hidden, state.post_norm_weight, state.post_norm_bias, r.scratch, W, n);
  launch.gemm(state.merger_fc1, state.merger_fc1_bias, r.scratch, r.merged, merged, merged, t);
  launch.gelu(r.merged, static_cast<int64_t>(tokens) * merged);
  launch.gemm(state.merger_fc2, state.merger_fc2_bias, r.merged, r.projected, merged, static_cast<int32_t>(proj), t);
  // Only the first projection_dim floats of each token are written here; the deepstack slices were
  // filled during the blocks.
  std::vector<float> host(tokens * proj);
  // The sync is what makes the host vector complete before the copy into out.
  if (tembrisol_gpu_download(host.data(), r.projected, host.size() * sizeof(float), stream) != 0 ||
      tembrisol_gpu_stream_sync(stream) != 0) {
    fail("vision output download failed");
  }
  for (uint64_t j = 0; j < tokens; ++j) {
    std::memcpy(out + j * features, host.data() + j * proj, proj * sizeof(float));
  }
  // Printed only when the switch is set; the time covers host preparation, uploads, kernels and
  // downloads.
  if (env_switch_set("TEMBRISOL_VISION_TRACE")) {
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()) /
                      1e6;
    std::fprintf(stderr, "[vision] %ux%u -> %d patches, %d tokens in %.1f ms\n", width, height, n, t, ms);
  }
}

}  // namespace tembrisol::v2
