/*
 * Runs a chunk of prompt tokens through every layer of a Gemma 4 model on the GPU, leaving their
 * keys and values in the caches and advancing the live sequence. gemma4_prefill_rows checks the
 * chunk and builds a PrefillContext. resolve then splits the device rows workspace and a host
 * staging area into pointers by role. Each token is embedded, and each layer runs attention, the
 * dense feed-forward and routing, either batched over rows (layer_rows) or row by row through the
 * decode blocks (layer_per_row). The expert inputs of every layer then go to the host, wait on a
 * stream event, run on the CPU, and are uploaded and combined into the hidden rows. With profiling
 * on, launch_gemma4_kernel fills the shared Gemma 4 profile table and report_profile empties it
 * after the chunk's final synchronization.
 */
#include "runtime/forward/gemma4_prefill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/experts/gemma4_cpu_experts.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/gemma4_decode.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Every failure in this file throws, and gemma4_prefill_rows changes the live sequence only after
// its last step, so a throw leaves the position and token list as they were.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Ceiling division for grid sizes: 300 elements at 256 per block give 2 blocks, and a count of 0
// gives 0.
int32_t blocks(int64_t count, int64_t per) { return static_cast<int32_t>((count + per - 1) / per); }

// The rows and tile-product switches default to on (second argument true). profile reads the same
// variable that kernel_profile_enabled reads, so launch_gemma4_kernel records exactly when
// report_profile will print.
struct PrefillSwitches {
  bool rows_kernels = env_on_unless_zero("TEMBRISOL_GEMMA_ROWS_KERNELS", true);
  bool mmq = env_on_unless_zero("TEMBRISOL_GEMMA_MMQ", true);
  bool profile = env_starts_with("TEMBRISOL_KERNEL_PROFILE", '1');
};
// A function-local static, so the environment is read once, at the first call, and every later
// chunk sees the same switches.
const PrefillSwitches& prefill_switches() {
  static const PrefillSwitches s;
  return s;
}
// Read once, like PrefillSwitches. It is consulted only through gemma4_chunk_attention_kernel,
// which also requires the rows kernels to be on.
bool chunk_attention_switch() {
  static const bool on = env_on_unless_zero("TEMBRISOL_GEMMA_PREFILL_ATTENTION", true);
  return on;
}

// Per-kernel totals of the profiled chunks (emptied after each report).
struct ProfileTotal {
  double milliseconds = 0.0;
  uint64_t calls = 0;
};
// Keyed by kernel name, so every launch of one kernel within a chunk adds into a single entry.
std::map<std::string, ProfileTotal>& profile_totals() {
  static std::map<std::string, ProfileTotal> totals;
  return totals;
}

// Allocates one start and one end event per traced slot, plus one name slot each. It runs only
// once, because a filled event list returns early. An event that fails to create is left null, and
// report_profile skips that slot.
void ensure_profile_table() {
  Gemma4ProfileTable& t = gemma4_profile_table();
  if (!t.events.empty()) return;
  t.events.assign(2 * kGemma4ProfilePairs, nullptr);
  t.names.assign(kGemma4ProfilePairs, nullptr);
  for (void*& e : t.events) {
    if (tembrisol_gpu_timed_event_create(&e) != 0) e = nullptr;
  }
}

// Must run after the main stream is synchronized, so every recorded event pair has completed. It
// sums each traced pair's elapsed time under its kernel name, skipping slots with a null name or
// event or a failed elapsed query. It then prints the totals per token of the chunk, in descending
// order. Example: 120 ms over 64 rows prints 1.88 ms/tok.
void report_profile(int32_t rows, uint64_t position) {
  Gemma4ProfileTable& t = gemma4_profile_table();
  auto& totals = profile_totals();
  for (uint64_t i = 0; i < t.cursor; ++i) {
    float ms = 0.0f;
    if (t.names[i] == nullptr || t.events[2 * i] == nullptr || t.events[2 * i + 1] == nullptr ||
        tembrisol_gpu_event_elapsed(t.events[2 * i], t.events[2 * i + 1], &ms) != 0) {
      continue;
    }
    ProfileTotal& total = totals[t.names[i]];
    total.milliseconds += ms;
    total.calls += 1;
  }
  double sum = 0.0;
  std::vector<std::pair<std::string, ProfileTotal>> sorted(totals.begin(), totals.end());
  for (const auto& entry : sorted) sum += entry.second.milliseconds;
  // The sort is stable, so kernels with equal time keep the map's alphabetical order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.milliseconds > b.second.milliseconds; });
  // Launches past the table's capacity were counted but not timed. If the table holds P pairs and
  // 40 more launches happened, untraced is 40.
  const uint64_t untraced = t.launches > kGemma4ProfilePairs ? t.launches - kGemma4ProfilePairs : 0;
  std::fprintf(stderr, "[rows-profile] chunk of %d rows at position %llu: %.2f ms/token kernel time (untraced=%zu)\n",
               rows, static_cast<unsigned long long>(position), sum / rows, static_cast<size_t>(untraced));
  for (const auto& [name, total] : sorted) {
    std::fprintf(stderr, "[rows-profile]   %-40s %7.3f ms/tok %5.1f%% %7.1f calls/chunk\n", name.c_str(),
                 total.milliseconds / rows, sum > 0.0 ? total.milliseconds * 100.0 / sum : 0.0,
                 static_cast<double>(total.calls));
  }
  // Resetting the cursor and launch count makes the next chunk start tracing at slot 0 with fresh
  // totals.
  totals.clear();
  t.cursor = 0;
  t.launches = 0;
}

// The rows workspace by role.
struct RowsRegions {
  // x holds the residual hidden rows, a the attention or expert output, and n the normalized rows.
  // All three have a row stride of H.
  float* x = nullptr;
  float* a = nullptr;
  float* n = nullptr;
  // Four projection scratch buffers with a row stride of W (see row_context). layer_rows reassigns
  // their roles step by step, so the order of writes within a layer matters.
  float* t[4] = {};
  float* router_logits = nullptr;
  // selected and routing_weights hold K entries per row, and router_logits holds one entry per
  // expert per row.
  int32_t* selected = nullptr;
  float* routing_weights = nullptr;
  // The int8 rows and scales written by quantize. They hold only the most recent quantized input,
  // which every following mmq call reads.
  int8_t* q8_values = nullptr;
  void* q8_scales = nullptr;
  // Not sliced per row. The ring attention path reuses it for every row, which works because all
  // launches go to the main stream in order.
  float* scores = nullptr;
};

// Host buffers for the CPU expert pass: ids and weights hold rows × K entries, and input and
// output hold rows × H floats.
struct RowsStaging {
  int32_t* ids = nullptr;
  float* weights = nullptr;
  float* input = nullptr;
  float* output = nullptr;
};

// Per-chunk state. p0 is the sequence position of row 0. H comes from embedding_length, W from
// max_matrix_rows, D from feed_forward_length, experts from expert_count and K from
// expert_used_count.
struct PrefillContext {
  NativeRuntime* rt = nullptr;
  RowsRegions r;
  RowsStaging staging;
  uint64_t p0 = 0;
  int32_t rows = 0;
  int32_t H = 0;
  int32_t W = 0;
  int32_t D = 0;
  int32_t experts = 0;
  int32_t K = 0;
  float eps = 1e-6f;
  // Set once per chunk after the embeddings. layer_uses_mmq adds per-layer width checks.
  bool mmq_chunk = false;

  // Looks up a device tensor by index. vector::at throws std::out_of_range on an index past the
  // end.
  const void* weights(int64_t tensor) const { return rt->weights.device_tensors.at(static_cast<size_t>(tensor)); }
};

// Packs the address of each by-value parameter into the pointer array that named kernel launches
// take. The parameters live until launch returns. Their C++ types must match the kernel's
// parameter types, which is why callers cast to long long and const pointers.
template <typename... Values>
void launch(PrefillContext& ctx, const char* name, int32_t grid_x, int32_t grid_y, int32_t block, int32_t shared,
            Values... values) {
  void* arguments[] = {static_cast<void*>(&values)...};
  launch_gemma4_kernel(*ctx.rt, name, grid_x, grid_y, block, arguments, shared);
}

// Fails unless the device layout has every rows buffer and the workspace covers layout.total. The
// size check uses the layout's total rather than this chunk's row count.
void resolve(NativeRuntime& rt, PrefillContext& ctx) {
  const WorkspaceLayout& layout = rt.device.rows_layout;
  if (layout.regions.size() < static_cast<size_t>(kRowsBufferCount) || rt.device.workspace == nullptr ||
      rt.device.workspace_bytes < layout.total) {
    fail("native Gemma 4 rows workspace is too small");
  }
  uint8_t* base = static_cast<uint8_t*>(rt.device.workspace);
  const auto at = [&](RowsBuffer which) { return base + layout[which].offset; };
  RowsRegions& r = ctx.r;
  r.x = reinterpret_cast<float*>(at(RowsBuffer::Hidden));
  r.a = reinterpret_cast<float*>(at(RowsBuffer::HiddenAlt));
  r.n = reinterpret_cast<float*>(at(RowsBuffer::Normed));
  r.t[0] = reinterpret_cast<float*>(at(RowsBuffer::ProjA));
  r.t[1] = reinterpret_cast<float*>(at(RowsBuffer::ProjB));
  r.t[2] = reinterpret_cast<float*>(at(RowsBuffer::ProjC));
  r.t[3] = reinterpret_cast<float*>(at(RowsBuffer::ProjD));
  r.router_logits = reinterpret_cast<float*>(at(RowsBuffer::RouterLogits));
  r.selected = reinterpret_cast<int32_t*>(at(RowsBuffer::ExpertIds));
  r.routing_weights = reinterpret_cast<float*>(at(RowsBuffer::ExpertWeights));
  r.q8_values = reinterpret_cast<int8_t*>(at(RowsBuffer::Q8Values));
  r.q8_scales = at(RowsBuffer::Q8Scales);
  r.scores = reinterpret_cast<float*>(at(RowsBuffer::AttentionScratch));

  // Staging: ids, weights, expert input rows, expert output rows.
  const uint64_t R = static_cast<uint64_t>(ctx.rows);
  const uint64_t ids = 0;
  const uint64_t weights = round_up_256(R * ctx.K * 4);
  const uint64_t input = weights + round_up_256(R * ctx.K * 4);
  const uint64_t output = input + round_up_256(R * ctx.H * 4);
  const uint64_t end = output + R * ctx.H * 4;
  uint8_t* host = static_cast<uint8_t*>(rt.device.host_workspace);
  if (host == nullptr || end > rt.device.host_workspace_bytes) fail("native Gemma 4 rows workspace is too small");
  ctx.staging.ids = reinterpret_cast<int32_t*>(host + ids);
  ctx.staging.weights = reinterpret_cast<float*>(host + weights);
  ctx.staging.input = reinterpret_cast<float*>(host + input);
  ctx.staging.output = reinterpret_cast<float*>(host + output);
}

// A decode context whose regions are row r's slices of the rows workspace,
// so that the per-token sequence runs on that row.
Gemma4DecodeContext row_context(PrefillContext& p, int32_t r) {
  NativeRuntime& rt = *p.rt;
  Gemma4DecodeContext c;
  c.rt = &rt;
  c.stream = rt.streams.main_stream;
  c.prefill = true;
  // Each row decodes at its own position: row 3 of a chunk starting at 100 runs at position 103.
  c.position = p.p0 + static_cast<uint64_t>(r);
  c.hidden = p.H;
  c.experts = p.experts;
  c.top_k = p.K;
  c.dense_width = p.D;
  c.expert_width = static_cast<int32_t>(rt.weights.ffn_width);
  c.vocab = static_cast<int32_t>(rt.model->config.vocab_size);
  c.eps = p.eps;
  // Hidden-sized slices step by H and projection slices by W. With H=2048, row 3's h0 is x + 6144.
  // The router slices step by experts or K, and scores stays shared.
  const uint64_t h = static_cast<uint64_t>(r) * p.H, w = static_cast<uint64_t>(r) * p.W;
  c.r.h0 = p.r.x + h;
  c.r.h1 = p.r.a + h;
  c.r.h2 = p.r.n + h;
  c.r.s0 = p.r.t[0] + w;
  c.r.s1 = p.r.t[1] + w;
  c.r.s2 = p.r.t[2] + w;
  c.r.s3 = p.r.t[3] + w;
  c.r.router_logits = p.r.router_logits + static_cast<uint64_t>(r) * p.experts;
  c.r.selected = p.r.selected + static_cast<uint64_t>(r) * p.K;
  c.r.routing_weights = p.r.routing_weights + static_cast<uint64_t>(r) * p.K;
  c.r.scores = p.r.scores;
  return c;
}

// The tile product needs the chunk switch, a query width F divisible by 32 that fits in W, and a D
// divisible by 32 for the feed-forward. Example: 16 heads × 256 gives F=4096, which qualifies when
// W ≥ 4096. 8 heads × 90 gives F=720, and 720 % 32 is 16, so that layer uses matvec_rows.
bool layer_uses_mmq(const PrefillContext& ctx, int32_t F) {
  return ctx.mmq_chunk && F % 32 == 0 && F <= ctx.W && ctx.D % 32 == 0;
}

// Quantizes n values from each of the rows (rows are stride apart) into the shared q8 buffers. The
// grid has one 32-thread block per 32 values per row. Each mmq reads whatever was quantized last,
// so the query, key and value projections share one call.
void quantize(PrefillContext& ctx, const float* source, int64_t stride, int32_t n) {
  launch(ctx, "gemma_quantize_q8_rows", blocks(n, 32), ctx.rows, 32, 0, source, static_cast<long long>(stride),
         ctx.r.q8_values, ctx.r.q8_scales, n, ctx.rows);
}

// Each block covers 32 outputs by 8 rows. Example: m=4096 and 64 rows launch a grid of 128 × 8
// blocks.
void mmq(PrefillContext& ctx, int64_t weights, int32_t n, int32_t m, float* out, int64_t out_stride) {
  launch(ctx, "gemma_q4_0_q8_mmq_rows", blocks(m, 32), blocks(ctx.rows, 8), 256, 0, ctx.weights(weights),
         static_cast<const int8_t*>(ctx.r.q8_values), static_cast<const void*>(ctx.r.q8_scales), out, n, m, ctx.rows,
         static_cast<long long>(out_stride));
}

// The f32 path: 8 outputs per block, with one grid row per token row. The strides let the input
// and output use H-, F- or W-strided buffers.
void matvec_rows(PrefillContext& ctx, int64_t weights, const float* in, float* out, int32_t n, int32_t m,
                 int64_t in_stride, int64_t out_stride) {
  launch(ctx, "gemma_q4_0_matvec_rows", blocks(m, 8), ctx.rows, 256, 0, ctx.weights(weights), in, out, n, m, ctx.rows,
         static_cast<long long>(in_stride), static_cast<long long>(out_stride));
}

// One block per row normalizes H values with the given weight tensor. The strides let the input or
// output be a W-strided scratch buffer.
void rms_rows(PrefillContext& ctx, const float* in, int64_t weights, float* out, int64_t in_stride,
              int64_t out_stride) {
  launch(ctx, "gemma_rms_rows", ctx.rows, 1, 256, 0, in, static_cast<const float*>(ctx.weights(weights)), out, ctx.H,
         ctx.rows, static_cast<long long>(in_stride), static_cast<long long>(out_stride), ctx.eps);
}

// Launches the add kernel over H values per row, with separate strides for the two operands.
void add_rows(PrefillContext& ctx, float* target, const float* source, int64_t target_stride, int64_t source_stride) {
  launch(ctx, "gemma_scaled_add_rows", blocks(ctx.H, 256), ctx.rows, 256, 0, target, source, ctx.H, ctx.rows,
         static_cast<long long>(target_stride), static_cast<long long>(source_stride));
}

// Steps 1 to 14 of a layer with the rows kernels.
void layer_rows(PrefillContext& ctx, const LayerPlan& plan, uint32_t layer) {
  NativeRuntime& rt = *ctx.rt;
  RowsRegions& r = ctx.r;
  const auto& t = plan.tensors;
  const int32_t H = ctx.H, W = ctx.W, D = ctx.D, rows = ctx.rows;
  const int32_t heads = static_cast<int32_t>(plan.head_count), kv = static_cast<int32_t>(plan.kv_head_count);
  const int32_t d = static_cast<int32_t>(plan.head_dim), rotary = static_cast<int32_t>(plan.rope_dims);
  // F is the packed query width and G the key/value width. Example: 16 heads × 256 gives 4096.
  const int32_t F = heads * d, G = kv * d;
  const bool use_mmq = layer_uses_mmq(ctx, F);

  // After the pre-attention norm, t[0] holds queries, t[1] keys and t[2] values. All three read
  // the same normalized rows.
  rms_rows(ctx, r.x, t.at(0), r.n, H, H);
  if (use_mmq) {
    quantize(ctx, r.n, H, H);
    mmq(ctx, t.at(1), H, F, r.t[0], W);
    mmq(ctx, t.at(2), H, G, r.t[1], W);
    mmq(ctx, t.at(3), H, G, r.t[2], W);
  } else {
    matvec_rows(ctx, t.at(1), r.n, r.t[0], H, F, H, W);
    matvec_rows(ctx, t.at(2), r.n, r.t[1], H, G, H, W);
    matvec_rows(ctx, t.at(3), r.n, r.t[2], H, G, H, W);
  }
  const int32_t p0 = static_cast<int32_t>(ctx.p0);
  const float theta = plan.rope_base;
  // The frequency table is passed only for global layers (window 0) and only when the model has
  // one. Sliding layers get null.
  const float* freq = plan.attention_window == 0 && rt.weights.rope_freqs >= 0
                          ? static_cast<const float*>(ctx.weights(rt.weights.rope_freqs))
                          : nullptr;
  // The queries move from t[0] into t[3], packed with stride F. This must happen before the next
  // launch overwrites t[0] with the normalized, rotated keys.
  launch(ctx, "gemma_head_norm_rope_rows", heads, rows, 256, 0, static_cast<const float*>(r.t[0]),
         static_cast<const float*>(ctx.weights(t.at(5))), r.t[3], heads, d, rotary, p0, theta, ctx.eps, freq, rows,
         static_cast<long long>(W), static_cast<long long>(F));
  launch(ctx, "gemma_head_norm_rope_rows", kv, rows, 256, 0, static_cast<const float*>(r.t[1]),
         static_cast<const float*>(ctx.weights(t.at(6))), r.t[0], kv, d, rotary, p0, theta, ctx.eps, freq, rows,
         static_cast<long long>(W), static_cast<long long>(W));
  // The values get a head RMS with no weight tensor, from t[2] into t[1]. That leaves t[2] free
  // for the attention output.
  launch(ctx, "gemma_head_rms_rows", kv, rows, 256, 0, static_cast<const float*>(r.t[2]), r.t[1], kv, d, ctx.eps, rows,
         static_cast<long long>(W), static_cast<long long>(W));

  const uint64_t capacity = plan.kv_capacity;
  // A capacity of zero would make the slot modulo divide by zero, and one above INT32_MAX cannot
  // be passed as the int32 cap.
  if (capacity == 0 || capacity > INT32_MAX) {
    fail("native Gemma 4 attention layer " + std::to_string(layer) + " has no KV capacity");
  }
  const int32_t cap = static_cast<int32_t>(capacity);
  void* k_cache = slot_state_at(rt, plan.state_k);
  void* v_cache = slot_state_at(rt, plan.state_v);
  const char* chunk = gemma4_chunk_attention_kernel(rt, plan);
  // Each row's key and value go to ring slot p % capacity: with capacity 1024, position 1030 uses
  // slot 6. On the ring path, row r attends right after storing its own key and before any later
  // row's key, so attention stays causal.
  for (int32_t row = 0; row < rows; ++row) {
    const uint64_t p = ctx.p0 + static_cast<uint64_t>(row);
    const int32_t slot = static_cast<int32_t>(p % capacity);
    launch(ctx, k_store_kernel(cache_type_k(rt)), kv, 1, 256, 0,
           static_cast<const float*>(r.t[0] + static_cast<uint64_t>(row) * W), k_cache, kv, d, slot, cap);
    launch(ctx, v_store_kernel(cache_type_v(rt)), kv, 1, 256, 0,
           static_cast<const float*>(r.t[1] + static_cast<uint64_t>(row) * W), v_cache, kv, d, slot, cap);
    if (chunk != nullptr) continue;
    // A sliding layer attends min(window, p+1) tokens, and a global layer attends all p+1.
    // Example: window 512, p=1000, capacity 512 gives 512 tokens starting at slot (1001 − 512) %
    // 512 = 489.
    const uint64_t n = plan.attention_window != 0 ? std::min<uint64_t>(plan.attention_window, p + 1) : p + 1;
    const int32_t first = static_cast<int32_t>((p + 1 - n) % capacity);
    const int32_t tokens = static_cast<int32_t>(n);
    const float scale = 1.0f;
    const float* query = r.t[3] + static_cast<uint64_t>(row) * F;
    float* output = r.t[2] + static_cast<uint64_t>(row) * F;
    launch(ctx, ring_scores_kernel_name(rt), heads, blocks(tokens, 256), 256, 0, query,
           static_cast<const void*>(k_cache), r.scores, heads, kv, d, tokens, cap, first, scale);
    launch(ctx, ring_values_kernel_name(rt), heads, 1, 256, 0, static_cast<const float*>(r.scores),
           static_cast<const void*>(v_cache), output, heads, kv, d, tokens, cap, first);
  }
  if (chunk != nullptr) {
    // Heads wider than 256 take 16 rows per block, others 32. Example: 64 rows launch 4 or 2 grid
    // rows per head.
    const int32_t per_block = d > 256 ? 16 : 32;
    // Runs only after the loop above has stored every row's key and value. It receives p0 and the
    // row count, and writes all rows' attention output into t[2] with stride F.
    launch(ctx, chunk, heads, blocks(rows, per_block), 256, 0, static_cast<const float*>(r.t[3]),
           static_cast<const void*>(k_cache), static_cast<const void*>(v_cache), r.t[2], heads, kv, d, p0, rows, cap,
           1.0f);
  }

  // The output projection reads t[2] with stride F and writes a with stride H.
  if (use_mmq) {
    quantize(ctx, r.t[2], F, F);
    mmq(ctx, t.at(4), F, H, r.a, H);
  } else {
    matvec_rows(ctx, t.at(4), r.t[2], r.a, F, H, F, H);
  }
  // The post-attention norm goes from a into n and is added into the residual x. x is then
  // normalized again into n as the feed-forward input.
  rms_rows(ctx, r.a, t.at(7), r.n, H, H);
  add_rows(ctx, r.x, r.n, H, H);
  rms_rows(ctx, r.x, t.at(8), r.n, H, H);

  // On the tile path, gate and up go to t[3] and t[1] (the queries are no longer needed), are
  // combined into t[0], requantized, and projected down into t[1]. The f32 path fuses gate and up
  // into one kernel.
  if (use_mmq) {
    quantize(ctx, r.n, H, H);
    mmq(ctx, t.at(9), H, D, r.t[3], W);
    mmq(ctx, t.at(10), H, D, r.t[1], W);
    launch(ctx, "gemma_geglu_combine_rows", blocks(D, 256), rows, 256, 0, static_cast<const float*>(r.t[3]),
           static_cast<const float*>(r.t[1]), r.t[0], D, rows, static_cast<long long>(W), static_cast<long long>(W),
           static_cast<long long>(W));
    quantize(ctx, r.t[0], W, D);
    mmq(ctx, t.at(11), D, H, r.t[1], W);
  } else {
    launch(ctx, "gemma_q4_0_geglu_rows", blocks(D, 8), rows, 256, 0, ctx.weights(t.at(9)), ctx.weights(t.at(10)),
           static_cast<const float*>(r.n), r.t[0], H, D, rows, static_cast<long long>(H), static_cast<long long>(W));
    matvec_rows(ctx, t.at(11), r.t[0], r.t[1], D, H, W, W);
  }
  // The normalized dense output stays in t[2], with stride W, until experts_and_combine adds the
  // expert output into it.
  rms_rows(ctx, r.t[1], t.at(12), r.t[2], W, W);

  // The router reads the residual x after attention, not the feed-forward norm.
  launch(ctx, "gemma_router_input_rows", rows, 1, 256, 0, static_cast<const float*>(r.x),
         static_cast<const float*>(ctx.weights(t.at(13))), r.n, H, ctx.eps, rows, static_cast<long long>(H),
         static_cast<long long>(H));
  launch(ctx, "gemma_f32_matvec_rows", blocks(ctx.experts, 8), rows, 256, 0,
         static_cast<const float*>(ctx.weights(t.at(14))), static_cast<const float*>(r.n), r.router_logits, H,
         ctx.experts, rows, static_cast<long long>(H), static_cast<long long>(ctx.experts));
  // Shared memory holds one float per expert, so 128 experts use 512 bytes.
  launch(ctx, "route_topk_rows", rows, 1, 256, ctx.experts * 4, static_cast<const float*>(r.router_logits), r.selected,
         r.routing_weights, rows, ctx.experts, ctx.K);
  // The expert input norm of x into n is exactly what download_expert_inputs copies to the host.
  rms_rows(ctx, r.x, t.at(15), r.n, H, H);
}

// Steps 1 to 7 of the decode step once per row, then the expert input norm.
void layer_per_row(PrefillContext& ctx, const LayerPlan& plan, uint32_t layer) {
  // Rows run in order, each through slices of the same rows buffers, so download_expert_inputs and
  // the combine step find results where the rows path leaves them.
  for (int32_t row = 0; row < ctx.rows; ++row) {
    Gemma4DecodeContext c = row_context(ctx, row);
    gemma4_attention_block(c, plan, layer, false);
    gemma4_dense_and_router(c, plan);
  }
}

// Queues copies on the main stream of rows × K ids and weights (4 bytes each) and rows × H
// normalized floats. experts_and_combine records and waits on an event after them before the CPU
// reads staging.
void download_expert_inputs(PrefillContext& ctx) {
  NativeRuntime& rt = *ctx.rt;
  void* main = rt.streams.main_stream;
  const uint64_t pairs = static_cast<uint64_t>(ctx.rows) * ctx.K;
  if (tembrisol_gpu_download(ctx.staging.ids, ctx.r.selected, pairs * 4, main) != 0 ||
      tembrisol_gpu_download(ctx.staging.weights, ctx.r.routing_weights, pairs * 4, main) != 0 ||
      tembrisol_gpu_download(ctx.staging.input, ctx.r.n, static_cast<uint64_t>(ctx.rows) * ctx.H * 4, main) != 0) {
    fail("native Gemma 4 rows MoE input transfer failed");
  }
}

void experts_and_combine(PrefillContext& ctx, const LayerPlan& plan, bool rows_kernels) {
  NativeRuntime& rt = *ctx.rt;
  void* main = rt.streams.main_stream;
  // The wait for the routing and the copies is charged to route_wait_ns, and the CPU expert pass
  // to decode.cpu_expert_ns.
  const Clock::time_point wait = Clock::now();
  if (tembrisol_gpu_event_record(rt.streams.route_event, main) != 0 ||
      tembrisol_gpu_event_sync(rt.streams.route_event) != 0) {
    fail("native Gemma 4 rows route synchronization failed");
  }
  rt.counters.prefill.route_wait_ns += elapsed_ns(wait);
  const Clock::time_point cpu = Clock::now();
  gemma4_cpu_moe_rows(rt, plan, ctx.rows, ctx.staging.ids, ctx.staging.weights, ctx.staging.input,
                      ctx.staging.output);
  rt.counters.decode.cpu_expert_ns += elapsed_ns(cpu);
  // The expert output lands in a with stride H, replacing the attention output, which is no longer
  // needed.
  if (tembrisol_gpu_upload(ctx.r.a, ctx.staging.output, static_cast<uint64_t>(ctx.rows) * ctx.H * 4, main) != 0) {
    fail("native Gemma 4 rows MoE output upload failed");
  }
  const auto& t = plan.tensors;
  RowsRegions& r = ctx.r;
  const int32_t H = ctx.H, W = ctx.W;
  // The expert output is normalized into t[0] and added to the normalized dense output in t[2].
  // The sum is normalized into n, added into the residual x, and x is scaled by the layer's scale
  // tensor.
  if (rows_kernels) {
    rms_rows(ctx, r.a, t.at(16), r.t[0], H, W);
    add_rows(ctx, r.t[2], r.t[0], W, W);
    rms_rows(ctx, r.t[2], t.at(17), r.n, W, H);
    add_rows(ctx, r.x, r.n, H, H);
    launch(ctx, "gemma_scale_vector_rows", blocks(H, 256), ctx.rows, 256, 0, r.x,
           static_cast<const float*>(ctx.weights(t.at(18))), H, ctx.rows, static_cast<long long>(H));
    return;
  }
  for (int32_t row = 0; row < ctx.rows; ++row) {
    Gemma4DecodeContext c = row_context(ctx, row);
    // row_context would point s3 at t[3] with stride W and h1 at a. The combine instead reads the
    // uploaded expert row from a with stride H, and uses n as h1.
    c.r.s3 = r.a + static_cast<uint64_t>(row) * H;  // the expert output row
    c.r.h1 = r.n + static_cast<uint64_t>(row) * H;
    gemma4_combine(c, plan);
  }
}

}  // namespace

const char* gemma4_chunk_attention_kernel(const NativeRuntime& rt, const LayerPlan& plan) {
  // Returning null selects the per-row ring path. That happens whenever the rows kernels or the
  // chunk switch is off, and for every sliding-window layer.
  if (!prefill_switches().rows_kernels || !chunk_attention_switch() || plan.attention_window != 0) return nullptr;
  const KvCacheType k = cache_type_k(rt), v = cache_type_v(rt);
  // Both caches must share a type, and Turbo3 and Turbo4 have no chunk kernel.
  if (k != v || k == KvCacheType::Turbo3 || k == KvCacheType::Turbo4) return nullptr;
  const uint32_t d = plan.head_dim;
  if (d == 0 || d % 32 != 0) return nullptr;
  // Head dimensions above 256 use only the wide F16 kernel, up to 512. So d=512 with F16 gets it,
  // and d=512 with BF16 gets null.
  if (d > 256) return d <= 512 && k == KvCacheType::F16 ? "gemma_kv_prefill_wide_f16" : nullptr;
  switch (k) {
    case KvCacheType::F32: return "kv_attention_prefill";
    case KvCacheType::F16: return "kv_attention_prefill_f16";
    case KvCacheType::BF16: return "kv_attention_prefill_bf16";
    case KvCacheType::Q8_0: return "kv_attention_prefill_q8";
    default: return nullptr;
  }
}

void gemma4_prefill_rows(NativeRuntime& rt, const uint32_t* tokens, int32_t rows) {
  const Clock::time_point start = Clock::now();
  // The chunk must have 1 to max_step_rows tokens and a non-null token array.
  if (rows < 1 || static_cast<uint32_t>(rows) > rt.prefill.max_step_rows || tokens == nullptr) {
    fail("native Gemma 4 prefill chunk exceeds the rows capacity");
  }
  const ArchConfig& c = rt.model->config;
  PrefillContext ctx;
  ctx.rt = &rt;
  ctx.p0 = rt.sequence.cached_tokens;
  ctx.rows = rows;
  ctx.H = static_cast<int32_t>(c.embedding_length);
  ctx.W = static_cast<int32_t>(rt.weights.max_matrix_rows);
  ctx.D = static_cast<int32_t>(c.feed_forward_length);
  ctx.experts = static_cast<int32_t>(c.expert_count);
  ctx.K = static_cast<int32_t>(c.expert_used_count);
  // An epsilon of zero in the config falls back to 1e-6.
  ctx.eps = c.layer_norm_rms_epsilon != 0.0f ? c.layer_norm_rms_epsilon : 1e-6f;
  // Rows past the context would wrap over the oldest keys of a global cache.
  if (ctx.p0 + static_cast<uint64_t>(rows) > rt.options.context) fail("native Gemma 4 context limit exceeded");
  check_gemma4_weight_types(rt);
  resolve(rt, ctx);
  const PrefillSwitches& sw = prefill_switches();
  if (sw.profile) ensure_profile_table();

  // Each token is range-checked and embedded into its own x row, scaled by sqrt(H): about 45.25
  // for H=2048. A bad token throws after earlier rows launched, but the sequence state is
  // untouched.
  for (int32_t row = 0; row < rows; ++row) {
    if (tokens[row] >= c.vocab_size) fail("native Gemma 4 prompt token is out of range");
    launch(ctx, "gemma_q4_0_embedding", blocks(ctx.H, 256), 1, 256, 0, ctx.weights(rt.weights.token_embedding),
           ctx.r.x + static_cast<uint64_t>(row) * ctx.H, static_cast<int32_t>(tokens[row]), ctx.H,
           std::sqrt(static_cast<float>(ctx.H)));
  }
  ctx.mmq_chunk = sw.rows_kernels && sw.mmq && ctx.H % 32 == 0 && ctx.H <= ctx.W;
  (void)chunk_attention_switch();

  // Each layer's GPU work is followed by a host wait and the CPU experts, so the stream and the
  // CPU take turns layer by layer.
  for (size_t l = 0; l < rt.layers.size(); ++l) {
    const LayerPlan& plan = rt.layers[l];
    if (sw.rows_kernels) {
      layer_rows(ctx, plan, static_cast<uint32_t>(l));
    } else {
      layer_per_row(ctx, plan, static_cast<uint32_t>(l));
    }
    download_expert_inputs(ctx);
    experts_and_combine(ctx, plan, sw.rows_kernels);
  }

  // The final synchronization comes before the profile report and before any sequence update, so
  // both see only completed work.
  if (tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0) fail("native Gemma 4 rows synchronization failed");
  if (sw.profile) report_profile(rows, ctx.p0);

  // The sequence and counters change only here, after every step succeeded.
  ActiveSequence& live = rt.sequence;
  live.slot_tokens.insert(live.slot_tokens.end(), tokens, tokens + rows);
  live.cached_tokens = ctx.p0 + static_cast<uint64_t>(rows);
  live.slot_empty = 0;
  const uint64_t ns = elapsed_ns(start);
  rt.counters.decode.forward_tokens += static_cast<uint64_t>(rows);
  rt.counters.decode.forward_ns += ns;
  RuntimeCounters::Prefill& k = rt.counters.prefill;
  k.chunks += 1;
  k.rows += static_cast<uint64_t>(rows);
  k.ns += ns;
}

}  // namespace tembrisol::v2
