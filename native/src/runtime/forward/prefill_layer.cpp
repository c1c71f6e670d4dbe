/*
 * Runs one transformer layer over a range of prompt rows on the device. prefill_layer_core binds
 * the range's regions, normalises (or for qwen4exp mixes) the hidden rows into normed, runs either
 * the attention mixer or the DeltaNet mixer, then the FFN step, and returns that step's answer on
 * whether routed experts remain. The attention mixer projects queries, keys and values (plus a
 * gate, and MoVA value experts where the layer has them), applies rotary embedding and writes keys
 * and values into the slot's ring cache. It then picks one attention path: sparse QSA, cuBLAS
 * tiles over a 16-bit cache, the fused prefill kernel, f16 copies of a turbo or Q8_0 cache, or the
 * row-by-row ring window. The proj_a to proj_d regions are reused from step to step, so the order
 * of launches decides which rows are still live.
 */
#include "runtime/forward/prefill_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/execution_mode.h"
#include "runtime/experts/value_experts.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/qsa_selection.h"
#include "runtime/forward/qwen4exp_rows.h"
#include "runtime/forward/rows_launch.h"
#include "runtime/forward/rows_projection.h"
#include "runtime/forward/turbo_prefill_attention.h"
#include "runtime/image_positions.h"
#include "runtime/numeric_settings.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Rounds up to a multiple of 256: 300 becomes 512 and 256 stays 256.
uint64_t ceil256(uint64_t v) { return (v + 255) / 256 * 256; }

// Read once per process; the batched rotary path is on unless the variable turns it off.
bool rope_rows_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_ROPE_ROWS", true);
  return on;
}

// Needs a value starting with '2', read once. When on, every phase mark waits for the stream to
// finish.
bool prefill_trace_enabled() {
  static const bool on = env_starts_with("TEMBRISOL_PREFILL_TRACE", '2');
  return on;
}

// `which` picks the profile event: 0 at layer start. The FFN file records 1 at the end of the
// mixer and 2 after the router.
void record_prefill_event(RowsForwardContext& ctx, int which, const char* failure) {
  if (!ctx.profiling) return;
  StreamsAndEvents& s = ctx.rt->streams;
  if (tembrisol_gpu_event_record(s.prefill_profile_events[static_cast<size_t>(which)], s.main_stream) != 0) {
    throw std::runtime_error(failure);
  }
}

// Batched store kernel for a key cache type; any other type stores f32.
const char* k_store_rows_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::F16: return "kv_store_f16_rows";
    case KvCacheType::BF16: return "kv_store_bf16_rows";
    case KvCacheType::Q8_0: return "kv_store_q8_rows";
    case KvCacheType::Turbo3: return "kv_store_turbo3_k_rows";
    case KvCacheType::Turbo4: return "kv_store_turbo4_k_rows";
    default: return "kv_store_f32_rows";
  }
}

// The value store differs from the key store only for the turbo types.
const char* v_store_rows_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::Turbo3: return "kv_store_turbo3_v_rows";
    case KvCacheType::Turbo4: return "kv_store_turbo4_v_rows";
    default: return k_store_rows_kernel(t);
  }
}

// Any other type maps to the f32 kernel; the fused path excludes turbo caches before this is
// asked.
const char* fused_prefill_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::F16: return "kv_attention_prefill_f16";
    case KvCacheType::BF16: return "kv_attention_prefill_bf16";
    case KvCacheType::Q8_0: return "kv_attention_prefill_q8";
    default: return "kv_attention_prefill";
  }
}

bool is_turbo(KvCacheType t) { return t == KvCacheType::Turbo3 || t == KvCacheType::Turbo4; }

// Any non-zero section means multi-axis rotary, which needs per-token positions once images are
// present.
bool has_mrope_sections(const ArchConfig& c) {
  return std::any_of(c.rope_dimension_sections.begin(), c.rope_dimension_sections.end(),
                     [](uint32_t s) { return s != 0; });
}

// The cuBLAS tile attention of the operator exports over a 16-bit cache (or
// its f16 copies): 0 when it ran, non-zero when it declined (always on the
// CPU backend) or failed. Its three scratch pieces sit one after another in
// the attention scratch (16-bit rows, f32 accumulator, row statistics); the
// score tiles use proj_a and proj_b, which the mixer no longer needs.
int prefill_attention_cublas(RowsForwardContext& ctx, int32_t element_type, const float* queries,
                             const float* gates, const void* k_cache, const void* v_cache, float* output,
                             int32_t heads, int32_t kv_heads, int32_t head_dim, int32_t capacity, int32_t start,
                             int32_t tile, int64_t block, float scale, bool gate) {
  RowsDeviceRegions& b = ctx.bound;
  uint8_t* scratch = reinterpret_cast<uint8_t*>(ctx.device.attention_scratch);
  const uint64_t t = static_cast<uint64_t>(tile), h = static_cast<uint64_t>(heads), d = static_cast<uint64_t>(head_dim);
  void* packed = scratch;
  // Scratch layout, each piece rounded to 256 bytes: 16-bit rows (t·h·d·2), then the f32
  // accumulator (t·h·d·4), then the row statistics. For t=64, h=32, d=128: the accumulator starts
  // at 524288 and the statistics at 1572864.
  float* accumulator = reinterpret_cast<float*>(scratch + ceil256(t * h * d * 2));
  float* state = reinterpret_cast<float*>(scratch + ceil256(t * h * d * 2) + ceil256(t * h * d * 4));
  return tembrisol_gpu_attention_prefill_cublas(element_type, queries, gates, k_cache, v_cache, packed, b.proj_a,
                                                b.proj_b, accumulator, state, output, ctx.rt->streams.main_stream,
                                                heads, kv_heads, head_dim, static_cast<int32_t>(ctx.rows), capacity,
                                                start, tile, static_cast<int32_t>(block), scale, gate ? 1 : 0);
}

// Read once; zero lets cublas_tile_rows choose from the scratch size.
int32_t tile_rows_setting() {
  static const int32_t rows = cublas_tile_rows_setting();
  return rows;
}

// Shapes of one attention layer.
struct AttentionShape {
  int32_t heads = 0;     // Hq
  int32_t kv_heads = 0;  // Hk
  int32_t head_dim = 0;  // D
  // For example, 32 heads of 128 give a 4096-wide query row.
  int32_t query_width() const { return heads * head_dim; }
  int32_t kv_width() const { return kv_heads * head_dim; }
};

// The attention family of a layer: the Qwen families, or one whose query
// and key preparation and output gate are its own.
enum class MixerFamily { Qwen, Laguna, Muse, K2 };

// If several family flags are set, Laguna wins over Muse, and Muse over K2.
MixerFamily mixer_family(const NativeRuntime& rt) {
  const RuntimeFamily& f = rt.family;
  return f.is_laguna ? MixerFamily::Laguna
         : f.is_muse_glimmer ? MixerFamily::Muse
         : f.is_k2_horizon ? MixerFamily::K2
                           : MixerFamily::Qwen;
}

// The rotation values of a family layer; Laguna's YaRN range when its
// correction is on.
struct FamilyRope {
  // The defaults leave rotation unscaled and unextended, which is what non-Laguna families use.
  float freq_scale = 1.0f, ext_factor = 0.0f, mscale = 1.0f, low = 0.0f, high = 0.0f;
};

FamilyRope family_rope(const LayerPlan& plan, MixerFamily family) {
  FamilyRope r;
  // Only Laguna takes the plan's frequency scale and YaRN values. The correction range is computed
  // only when the extension factor is non-zero; otherwise low and high stay 0.
  if (family != MixerFamily::Laguna) return r;
  r.freq_scale = plan.rope_freq_scale;
  r.ext_factor = plan.yarn_ext_factor;
  r.mscale = plan.yarn_attn_factor;
  if (r.ext_factor != 0.0f) {
    yarn_correction_range(static_cast<int32_t>(plan.rope_dims), plan.yarn_orig_context, plan.rope_base,
                          plan.yarn_beta_fast, plan.yarn_beta_slow, &r.low, &r.high);
  }
  return r;
}

// The output gate of `rows` attended rows into out; false when the layer has
// none (a V2-Avoziri layer without a gate tensor).
bool family_gate(RowsForwardContext& ctx, MixerFamily family, bool has_gate, const AttentionShape& s,
                 const float* attended, const float* gates, float* out, int32_t rows) {
  // The grid covers rows × query width with 256-thread blocks.
  const int64_t elements = static_cast<int64_t>(rows) * s.query_width();
  const int32_t grid = blocks_of(elements, 256);
  switch (family) {
    case MixerFamily::K2:
      // Returning false tells callers to read the ungated attended rows in place of `out`.
      if (!has_gate) return false;
      rows_launch(ctx, "k2_attention_gate", grid, 1, 256, 0, attended, gates, out, static_cast<int32_t>(elements));
      return true;
    case MixerFamily::Laguna:
      // Laguna's gate has one value per head (see its gate projection width), with a separate
      // kernel for a single row.
      if (rows == 1) {
        rows_launch(ctx, "laguna_attention_gate", grid, 1, 256, 0, attended, gates, out, s.heads, s.head_dim);
      } else {
        rows_launch(ctx, "laguna_attention_gate_rows", grid, 1, 256, 0, attended, gates, out, rows, s.heads,
                    s.head_dim);
      }
      return true;
    default:
      // Qwen and Muse gate every element of the rows.
      rows_launch(ctx, "qwen_attention_gate", grid, 1, 256, 0, attended, gates, out, static_cast<int32_t>(elements));
      return true;
  }
}

// Family layers prepare each row at its own position: the query row into
// row i of the queries, the key row into row i of proj_a, then the stores.
void family_rope_and_store(RowsForwardContext& ctx, const LayerPlan& plan, const AttentionShape& s,
                           MixerFamily family, float* queries, void* k_cache, void* v_cache) {
  NativeRuntime& rt = *ctx.rt;
  const auto& t = plan.tensors;
  RowsDeviceRegions& b = ctx.bound;
  const int32_t wq = s.query_width(), wk = s.kv_width();
  // Absolute position of the range's first row.
  const uint64_t first = ctx.position + ctx.first_row;
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(plan.kv_capacity));
  const int32_t rotary = static_cast<int32_t>(plan.rope_dims);
  const float theta = plan.rope_base;
  const FamilyRope r = family_rope(plan, family);
  // K2 has no query or key norm tensors; its half-split rotation takes no norm.
  const float* q_norm = family == MixerFamily::K2 ? nullptr : static_cast<const float*>(ctx.weights(t.at(5)));
  const float* k_norm = family == MixerFamily::K2 ? nullptr : static_cast<const float*>(ctx.weights(t.at(6)));
  for (int32_t i = 0; i < static_cast<int32_t>(ctx.rows); ++i) {
    const uint64_t p = first + static_cast<uint64_t>(i);
    // The rotary position is truncated to 32 bits.
    const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(p));
    const float* projected_q = b.proj_a + static_cast<int64_t>(i) * wq;
    const float* projected_k = b.proj_b + static_cast<int64_t>(i) * wk;
    float* query = queries + static_cast<int64_t>(i) * wq;
    // Key row i overwrites only projected query rows already prepared (Wk <= Wq).
    float* key = b.proj_a + static_cast<int64_t>(i) * wk;
    // Each family uses its own kernel; Laguna also passes the YaRN values from family_rope.
    const auto prepare = [&](const float* in, const float* norm, float* out, int32_t heads) {
      if (family == MixerFamily::Laguna) {
        rows_launch(ctx, "laguna_head_norm_rope", heads, 1, 256, 0, in, norm, out, heads, s.head_dim, rotary, position,
                    theta, ctx.epsilon, r.freq_scale, r.ext_factor, r.mscale, r.low, r.high);
      } else if (family == MixerFamily::Muse) {
        rows_launch(ctx, "muse_head_norm_rope", heads, 1, 256, 0, in, norm, out, heads, s.head_dim, rotary, position,
                    theta, ctx.epsilon);
      } else {
        rows_launch(ctx, "k2_half_split_rope", heads, 1, 256, 0, in, out, heads, s.head_dim, rotary, position, theta);
      }
    };
    prepare(projected_q, q_norm, query, s.heads);
    prepare(projected_k, k_norm, key, s.kv_heads);
    // Cache slots wrap: with capacity 4096, position 5000 goes to slot 904.
    const int32_t slot = static_cast<int32_t>(p % plan.kv_capacity);
    // Single-row store kernels write the key row just prepared and row i of the value projection
    // in proj_c.
    rows_launch(ctx, k_store_kernel(cache_type_k(rt)), s.kv_heads, 1, 256, 0, static_cast<const float*>(key), k_cache,
                s.kv_heads, s.head_dim, slot, capacity);
    rows_launch(ctx, v_store_kernel(cache_type_v(rt)), s.kv_heads, 1, 256, 0,
                static_cast<const float*>(b.proj_c + static_cast<int64_t>(i) * wk), v_cache, s.kv_heads, s.head_dim,
                slot, capacity);
  }
}

// Rotary embedding and the K and V stores of every row: one launch each for
// text rows, else row by row with the multi-axis positions of each token.
void rope_and_store(RowsForwardContext& ctx, const LayerPlan& plan, const AttentionShape& s, float* queries,
                    float* gates, void* k_cache, void* v_cache) {
  NativeRuntime& rt = *ctx.rt;
  const ArchConfig& config = rt.model->config;
  const auto& t = plan.tensors;
  RowsDeviceRegions& b = ctx.bound;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t wq = s.query_width(), wk = s.kv_width();
  const uint64_t first = ctx.position + ctx.first_row;
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(plan.kv_capacity));
  const int32_t rotary = static_cast<int32_t>(plan.rope_dims);
  const float theta = plan.rope_base;
  const float* q_norm = static_cast<const float*>(ctx.weights(t.at(5)));
  const float* k_norm = static_cast<const float*>(ctx.weights(t.at(6)));
  // One set of launches covers all rows only when no slot images are present or the config has no
  // multi-axis sections. The rotary positions are then taken from the range's first row alone.
  const bool batched =
      rope_rows_enabled() && (rt.sequence.slot_images.empty() || !has_mrope_sections(config));
  if (batched) {
    const MropePosition m = mrope_positions(config.rope_dimension_sections, rt.sequence.slot_images, first);
    const int32_t position = static_cast<int32_t>(m.temporal);
    const int32_t s0 = static_cast<int32_t>(m.sections[0]), s1 = static_cast<int32_t>(m.sections[1]),
                  s2 = static_cast<int32_t>(m.sections[2]), s3 = static_cast<int32_t>(m.sections[3]);
    const int32_t row_h = static_cast<int32_t>(m.row), row_w = static_cast<int32_t>(m.column);
    // Projected query rows are 2·Wq wide, query then gate. The kernel writes roped queries and
    // gates into separate Wq-wide rows.
    rows_launch(ctx, "qwen_attention_query_mrope_rows", s.heads, rows, 256, 0, static_cast<const float*>(b.proj_a),
                q_norm, queries, gates, s.heads, s.head_dim, rotary, position, theta, ctx.epsilon, row_h, row_w, s0,
                s1, s2, s3, 2 * wq, wq, wq);
    // Roped keys go into proj_a over the projected queries; the query launch ahead of it on the
    // stream has already read them.
    rows_launch(ctx, "qwen_attention_key_mrope_rows", s.kv_heads, rows, 256, 0, static_cast<const float*>(b.proj_b),
                k_norm, b.proj_a, s.kv_heads, s.head_dim, rotary, position, theta, ctx.epsilon, row_h, row_w, s0, s1,
                s2, s3, wk, wk);
    // The batched stores are given the temporal position of the first row and the capacity, with
    // key and value rows Wk apart.
    rows_launch(ctx, k_store_rows_kernel(cache_type_k(rt)), s.kv_heads, rows, 256, 0,
                static_cast<const float*>(b.proj_a), k_cache, s.kv_heads, s.head_dim, position, capacity, wk);
    rows_launch(ctx, v_store_rows_kernel(cache_type_v(rt)), s.kv_heads, rows, 256, 0,
                static_cast<const float*>(b.proj_c), v_cache, s.kv_heads, s.head_dim, position, capacity, wk);
    return;
  }
  // Each row gets its own multi-axis position, so tokens inside images rotate by their row and
  // column.
  for (int32_t i = 0; i < rows; ++i) {
    const uint64_t p = first + static_cast<uint64_t>(i);
    const MropePosition m = mrope_positions(config.rope_dimension_sections, rt.sequence.slot_images, p);
    const int32_t position = static_cast<int32_t>(m.temporal);
    const int32_t s0 = static_cast<int32_t>(m.sections[0]), s1 = static_cast<int32_t>(m.sections[1]),
                  s2 = static_cast<int32_t>(m.sections[2]), s3 = static_cast<int32_t>(m.sections[3]);
    const int32_t row_h = static_cast<int32_t>(m.row), row_w = static_cast<int32_t>(m.column);
    // Query and gate rows are interleaved in proj_a, so row i starts at i·2·Wq.
    const float* projected_q = b.proj_a + static_cast<int64_t>(i) * 2 * wq;
    float* query = queries + static_cast<int64_t>(i) * wq;
    rows_launch(ctx, "qwen_attention_query_mrope", s.heads, 1, 256, 0, projected_q, q_norm, query,
                gates + static_cast<int64_t>(i) * wq, s.heads, s.head_dim, rotary, position, theta, ctx.epsilon, row_h,
                row_w, s0, s1, s2, s3);
    // Key row i overwrites only projected query rows already roped (Wk <= 2 Wq).
    float* key = b.proj_a + static_cast<int64_t>(i) * wk;
    rows_launch(ctx, "qwen_attention_key_mrope", s.kv_heads, 1, 256, 0,
                static_cast<const float*>(b.proj_b + static_cast<int64_t>(i) * wk), k_norm, key, s.kv_heads,
                s.head_dim, rotary, position, theta, ctx.epsilon, row_h, row_w, s0, s1, s2, s3);
    // The cache slot follows the sequence position p, while the rotation uses the temporal
    // position from m.
    const int32_t slot = static_cast<int32_t>(p % plan.kv_capacity);
    rows_launch(ctx, k_store_kernel(cache_type_k(rt)), s.kv_heads, 1, 256, 0, static_cast<const float*>(key), k_cache,
                s.kv_heads, s.head_dim, slot, capacity);
    rows_launch(ctx, v_store_kernel(cache_type_v(rt)), s.kv_heads, 1, 256, 0,
                static_cast<const float*>(b.proj_c + static_cast<int64_t>(i) * wk), v_cache, s.kv_heads, s.head_dim,
                slot, capacity);
  }
}

// Row by row over each row's visible ring window: scores, values, gate.
void ring_attention(RowsForwardContext& ctx, const LayerPlan& plan, const AttentionShape& s, MixerFamily family,
                    bool has_gate, const float* queries, const float* gates, const void* k_cache, const void* v_cache,
                    float scale) {
  NativeRuntime& rt = *ctx.rt;
  RowsDeviceRegions& b = ctx.bound;
  const int32_t wq = s.query_width();
  const uint64_t first = ctx.position + ctx.first_row;
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(plan.kv_capacity));
  for (uint32_t i = 0; i < ctx.rows; ++i) {
    const uint64_t p = first + i;
    // Each row sees the last n positions up to itself. With window 128 at p=1000, that is 128 keys
    // from slot (1001−128) mod capacity = 873, for capacities above 1001.
    const uint64_t n = plan.attention_window != 0 ? std::min<uint64_t>(plan.attention_window, p + 1) : p + 1;
    const int32_t count = static_cast<int32_t>(n);
    const int32_t first_slot = static_cast<int32_t>((p + 1 - n) % plan.kv_capacity);
    const float* query = queries + static_cast<int64_t>(i) * wq;
    // Every row reuses the same score scratch; the stream order of the launches keeps the rows
    // from overlapping.
    float* scores = b.attention_scratch;
    rows_launch(ctx, ring_scores_kernel_name(rt), s.heads, blocks_of(count, 256), 256, 0, query, k_cache, scores,
                s.heads, s.kv_heads, s.head_dim, count, capacity, first_slot, scale);
    // Ungated attention for row i goes into proj_b; the gated row goes into proj_c.
    float* attended = b.proj_b + static_cast<int64_t>(i) * wq;
    rows_launch(ctx, ring_values_kernel_name(rt), s.heads, 1, 256, 0, static_cast<const float*>(scores), v_cache,
                attended, s.heads, s.kv_heads, s.head_dim, count, capacity, first_slot);
    // Laguna's gate rows are one value per head; the others are query-width.
    const int64_t gate_width = family == MixerFamily::Laguna ? s.heads : wq;
    family_gate(ctx, family, has_gate, s, attended, gates + static_cast<int64_t>(i) * gate_width,
                b.proj_c + static_cast<int64_t>(i) * wq, 1);
  }
}

void attention_trace(size_t layer, bool cublas, bool wished, int32_t tile, int64_t block, uint32_t rows) {
  // The variable is checked on every call; at most 4 lines are printed per process.
  if (!env_switch_set("TEMBRISOL_ATTN_PREFILL_TRACE")) return;
  static int printed = 0;
  if (printed >= 4) return;
  printed += 1;
  std::fprintf(stderr, "[attn-prefill] layer=%u cublas=%d requested=%d tile=%d block=%d rows=%d\n",
               static_cast<unsigned>(layer), cublas ? 1 : 0, wished ? 1 : 0, tile, static_cast<int>(block),
               static_cast<int>(rows));
}

}  // namespace

// ---- shared steps ---------------------------------------------------------

void rms_rows_norm(RowsForwardContext& ctx, const float* input, int64_t weight, float* output) {
  // The q8 cache is cleared before the normed rows are rewritten.
  ctx.clear_q8_cache();
  if (ctx.rt->family.is_k2_horizon) {
    // V2-Avoziri normalises its hidden rows in groups (4 when unset).
    const uint32_t configured = ctx.rt->model->config.group_norm_groups;
    const int32_t groups = configured != 0 ? static_cast<int32_t>(configured) : 4;
    rows_launch(ctx, "qwen4_group_rms_rows", groups, static_cast<int32_t>(ctx.rows), 256, 0, input,
                static_cast<const float*>(ctx.weights(weight)), output, groups, ctx.hidden_width / groups,
                ctx.epsilon);
    return;
  }
  // One block per row, with ctx.epsilon.
  rows_launch(ctx, "rms_norm_rows", static_cast<int32_t>(ctx.rows), 1, 256, 0, input,
              static_cast<const float*>(ctx.weights(weight)), output, static_cast<int32_t>(ctx.rows),
              ctx.hidden_width, ctx.epsilon, int32_t{0});
}

// Uses a fixed epsilon of 1e-8 instead of ctx.epsilon.
void rms_rows_norm_in_place(RowsForwardContext& ctx, float* data, int64_t weight) {
  ctx.clear_q8_cache();
  rows_launch(ctx, "rms_norm_rows", static_cast<int32_t>(ctx.rows), 1, 256, 0, static_cast<const float*>(data),
              static_cast<const float*>(ctx.weights(weight)), data, static_cast<int32_t>(ctx.rows), ctx.hidden_width,
              1e-8f, int32_t{0});
}

void residual_add(RowsForwardContext& ctx) {
  // qwen4exp keeps its residual in the streams.
  if (ctx.rt->family.is_qwen4exp) {
    qwen4_inject_rows(ctx, ctx.bound.hidden_next);
    return;
  }
  // hidden_next += hidden over every element of the range.
  const int64_t elements = static_cast<int64_t>(ctx.rows) * ctx.hidden_width;
  rows_launch(ctx, "scaled_add", blocks_of(elements, 256), 1, 256, 0, ctx.bound.hidden_next,
              static_cast<const float*>(ctx.bound.hidden), 1.0f, static_cast<int32_t>(elements));
}

// Starts the clock that the next phase mark measures from.
void start_prefill_marks(RowsForwardContext& ctx) { ctx.mark_ns = steady_now_ns(); }

void mark_prefill_phase(RowsForwardContext& ctx, size_t layer, const char* label) {
  if (!prefill_trace_enabled()) return;
  // The wait makes each reported time include that phase's device work. Each mark reports the time
  // since the previous mark and resets it.
  tembrisol_gpu_stream_sync(ctx.rt->streams.main_stream);
  const uint64_t now = steady_now_ns();
  std::fprintf(stderr, "[phase] rows %d layer %2u %-10s %.1fms\n", static_cast<int>(ctx.rows),
               static_cast<unsigned>(layer), label, static_cast<double>(now - ctx.mark_ns) / 1e6);
  ctx.mark_ns = now;
}

// ---- attention path choices ------------------------------------------------

bool cublas_prefill_wished(uint64_t end_position) {
  // A leading '1' forces the cuBLAS path and a leading '0' disables it. Otherwise it is wished
  // once the range ends at position 512 or later.
  const char* text = env_value("TEMBRISOL_CUBLAS_PREFILL_ATTENTION");
  if (text != nullptr && text[0] == '1') return true;
  if (text != nullptr && text[0] == '0') return false;
  return end_position >= 512;
}

uint64_t cublas_tile_need(int64_t tile_rows, int64_t heads, int64_t head_dim) {
  const uint64_t t = static_cast<uint64_t>(tile_rows), h = static_cast<uint64_t>(heads),
                 d = static_cast<uint64_t>(head_dim);
  // Same three pieces as the scratch layout in prefill_attention_cublas: accumulator, 16-bit rows,
  // and 12 bytes of statistics per tile row and head, each rounded to 256.
  return ceil256(t * h * d * 4) + ceil256(t * h * d * 2) + ceil256(t * h * 12);
}

int32_t cublas_tile_rows(uint64_t scratch_bytes, int64_t heads, int64_t head_dim) {
  // A forced tile size is returned unchecked. Otherwise 64 or 32 is taken if it fits, and 16 is
  // returned even when it does not; the caller's fit test catches that.
  if (const int32_t forced = tile_rows_setting()) return forced;
  for (int32_t t : {64, 32}) {
    if (cublas_tile_need(t, heads, head_dim) <= scratch_bytes) return t;
  }
  return 16;
}

int64_t cublas_block_positions(uint64_t end_position, int64_t stride, int64_t rows, int64_t heads, int64_t kv_heads,
                               int64_t tile_rows) {
  // Returns 0 for no key heads, fewer heads than key heads, or no tile rows.
  if (kv_heads <= 0 || heads / kv_heads == 0 || tile_rows <= 0) return 0;
  // Positions per block that the projection regions can hold. Stride 8192 × 512 rows / (32 heads ×
  // 64) = 2048, capped below at a range end of 1000.
  const int64_t fit = stride * rows / (heads * tile_rows);
  return std::min<int64_t>(static_cast<int64_t>(end_position), fit);
}

// ---- the attention mixer ------------------------------------------------------

void prefill_attention_mixer(RowsForwardContext& ctx, size_t layer, void* route_event) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  RowsDeviceRegions& b = ctx.bound;
  AttentionShape s;
  s.heads = static_cast<int32_t>(plan.head_count);
  s.kv_heads = static_cast<int32_t>(plan.kv_head_count);
  s.head_dim = static_cast<int32_t>(plan.head_dim);
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;
  const int32_t wq = s.query_width(), wk = s.kv_width();
  // The capacity is passed to kernels as int32, so it must be between 1 and INT32_MAX.
  if (plan.kv_capacity == 0 || plan.kv_capacity > INT32_MAX) {
    throw std::runtime_error("native Qwen attention layer " + std::to_string(layer) + " has no KV capacity");
  }

  const MixerFamily family = mixer_family(rt);
  const bool own_family = family != MixerFamily::Qwen;
  // Family query projections hold queries only; their gate has its tensor.
  rows_dense_projection(ctx, t.at(1), b.normed, b.proj_a, h, own_family ? wq : 2 * wq);
  rows_dense_projection(ctx, t.at(2), b.normed, b.proj_b, h, wk);
  // Queries and gates share proj_d; the gates start rows·Wq floats in.
  float* queries = b.proj_d;
  float* gates = b.proj_d + static_cast<int64_t>(wq) * rows;
  if (plan.role(LayerRole::ValueExperts) >= 0) {
    ValueExperts& v = rt.value_experts;
    const WorkspaceLayout& layout = rt.device.value_expert_layout;
    if (v.device_scratch == nullptr || layout.regions.empty()) {
      throw std::runtime_error("native V2-Avoziri MoVA row batch exceeds its workspace");
    }
    const uint64_t experts = rt.model->config.value_expert_count;
    // The expert logits must fit the value-expert scratch's first region: rows × experts × 4
    // bytes.
    if (static_cast<uint64_t>(rows) * experts * sizeof(float) > layout.regions.at(0).bytes) {
      throw std::runtime_error("native V2-Avoziri MoVA row batch exceeds its workspace");
    }
    float* logits = reinterpret_cast<float*>(static_cast<uint8_t*>(v.device_scratch) + layout.regions.at(0).offset);
    rows_dense_projection(ctx, plan.role(LayerRole::ValueGate), b.normed, logits, h, static_cast<int32_t>(experts));
    // Experts are admitted to the GPU only in a GPU-experts mode and while residency is not
    // latched.
    const bool admit = exec_mode_uses_gpu_experts(ctx.mode) && !rt.phase.residency_latched;
    // The MoVA value experts write the value rows into proj_c, where the stores read them. They
    // use the caller's route event, or the runtime's when none is given.
    mova_value_experts_gpu(rt, plan, static_cast<int32_t>(layer), b.normed, b.proj_c, rows,
                           route_event != nullptr ? route_event : rt.streams.route_event, admit, true);
  } else {
    rows_dense_projection(ctx, t.at(3), b.normed, b.proj_c, h, wk);
  }
  // K2's gate is an optional role, the other families' is tensor 7, and Qwen's (-1) comes out of
  // its query projection.
  const int64_t gate_tensor = family == MixerFamily::K2 ? plan.role(LayerRole::AttnGate)
                              : own_family            ? t.at(7)
                                                      : -1;
  // Only a K2 layer without a gate tensor is gateless.
  const bool has_gate = family != MixerFamily::K2 || gate_tensor >= 0;
  if (gate_tensor >= 0) {
    rows_dense_projection(ctx, gate_tensor, b.normed, gates, h, family == MixerFamily::Laguna ? s.heads : wq);
  }
  void* k_cache = slot_state_at(rt, plan.state_k);
  void* v_cache = slot_state_at(rt, plan.state_v);
  mark_prefill_phase(ctx, layer, "qkvproj");
  if (own_family) {
    family_rope_and_store(ctx, plan, s, family, queries, k_cache, v_cache);
  } else {
    rope_and_store(ctx, plan, s, queries, gates, k_cache, v_cache);
  }
  mark_prefill_phase(ctx, layer, "ropestore");
  // QSA runs only for eligible layers and only when qsa_rows_keys returns true; this happens after
  // the keys are stored.
  const bool sparse = qsa_layer_eligible(rt, layer) && qsa_rows_keys(ctx, layer);

  // For example, head_dim 128 gives about 0.0884.
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  const uint64_t start = ctx.position + ctx.first_row;
  const uint64_t end = start + ctx.rows;
  const uint64_t scratch = b.attention_scratch_bytes;
  const bool wished = cublas_prefill_wished(end);
  int32_t tile = cublas_tile_rows(scratch, s.heads, s.head_dim);
  const int64_t block = cublas_block_positions(end, ctx.projection_stride, rows, s.heads, s.kv_heads, tile);
  // Blocks under 256 positions disable tiling, which leaves tile_fits false.
  if (block < 256) tile = 0;
  const bool tile_fits = tile != 0 && cublas_tile_need(tile, s.heads, s.head_dim) <= scratch;
  const KvCacheType k_type = cache_type_k(rt), v_type = cache_type_v(rt);
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(plan.kv_capacity));
  const int32_t start_position = static_cast<int32_t>(start);

  // Where the attention output sits for the output projection: the gated
  // rows in proj_c, or a gateless layer's own rows.
  const float* attended = b.proj_c;
  bool cublas_done = false;
  if (sparse) {
    QsaRowsAttention q;
    q.queries = queries;
    q.gates = gates;
    q.k_cache = k_cache;
    q.v_cache = v_cache;
    q.heads = s.heads;
    q.kv_heads = s.kv_heads;
    q.head_dim = s.head_dim;
    q.scale = scale;
    qsa_rows_attention(ctx, layer, q);
  } else if (wished && family != MixerFamily::Laguna && plan.attention_window == 0 && k_type == v_type &&
      (k_type == KvCacheType::F16 || k_type == KvCacheType::BF16) && tile_fits && cublas_attention_available()) {
    // cuBLAS needs no window, matching F16 or BF16 key and value caches, a fitting tile, and
    // availability. It applies the gate itself except for K2, which is gated in place afterwards.
    // A non-zero return falls through to the paths below.
    cublas_done = prefill_attention_cublas(ctx, static_cast<int32_t>(k_type), queries, gates, k_cache, v_cache,
                                           b.proj_c, s.heads, s.kv_heads, s.head_dim, capacity, start_position, tile,
                                           block, scale, family != MixerFamily::K2) == 0;
    if (cublas_done && family == MixerFamily::K2) family_gate(ctx, family, has_gate, s, b.proj_c, gates, b.proj_c, rows);
  }
  // Traced only when QSA did not run.
  if (!sparse) attention_trace(layer, cublas_done, wished, tile, block, ctx.rows);

  if (!cublas_done && !sparse) {
    // The fused kernel needs no window, head_dim a multiple of 32 up to 256, and matching
    // non-turbo caches. A Q8_0 cache that cuBLAS could tile goes to turbo_prefill_attention
    // instead.
    const bool fused = plan.attention_window == 0 && s.head_dim % 32 == 0 && s.head_dim <= 256 && k_type == v_type &&
                       !is_turbo(k_type) && !(k_type == KvCacheType::Q8_0 && wished && tile_fits);
    int copies = 0;
    void* k_copy = nullptr;
    void* v_copy = nullptr;
    if (fused) {
      rows_launch(ctx, fused_prefill_kernel(k_type), s.heads, blocks_of(rows, 32), 256, 0,
                  static_cast<const float*>(queries), static_cast<const void*>(k_cache),
                  static_cast<const void*>(v_cache), b.proj_b, s.heads, s.kv_heads, s.head_dim, start_position, rows,
                  capacity, scale);
      // The fused kernel leaves ungated rows in proj_b. A gateless layer reads them from there;
      // the others gate them into proj_c.
      if (!family_gate(ctx, family, has_gate, s, b.proj_b, gates, b.proj_c, rows)) attended = b.proj_b;
    } else if (family != MixerFamily::Laguna &&
               (copies = turbo_prefill_attention(rt, plan, queries, k_cache, v_cache, s.heads, s.kv_heads,
                                                 s.head_dim, rows, start, wished && tile_fits, &k_copy,
                                                 &v_copy)) != 0) {
      // Without cuBLAS the f16 prefill kernel reads the copies.
      const bool cublas_usable = wished && tile_fits && cublas_attention_available();
      // With one copy, cuBLAS may apply the gate itself. With two, the output must be unrotated
      // first, so gating waits until after that.
      const bool gated = copies == 1;
      const int32_t end_position = static_cast<int32_t>(end);
      const bool copied_by_cublas =
          cublas_usable && prefill_attention_cublas(ctx, static_cast<int32_t>(KvCacheType::F16), queries, gates, k_copy,
                                                    v_copy, b.proj_c, s.heads, s.kv_heads, s.head_dim, end_position,
                                                    start_position, tile, block, scale,
                                                    gated && family != MixerFamily::K2) == 0;
      if (!copied_by_cublas) {
        // The fallback reads the copies with the range end as its capacity, since they hold
        // positions from 0 up to it.
        rows_launch(ctx, "kv_attention_prefill_f16", s.heads, blocks_of(rows, 32), 256, 0,
                    static_cast<const float*>(queries), static_cast<const void*>(k_copy),
                    static_cast<const void*>(v_copy), b.proj_c, s.heads, s.kv_heads, s.head_dim, start_position, rows,
                    end_position, scale);
      }
      if (copies == 2) {
        // Undoes the rotation on every head row of proj_c in place.
        rows_launch(ctx, "turbo_unrotate_rows", rows * s.heads, 1, 256, 0, b.proj_c, rows * s.heads, s.head_dim,
                    int32_t{1});
      }
      // Gates in place unless cuBLAS already applied the gate to unrotated output. K2 is always
      // gated here, since cuBLAS never gates it.
      if (copies == 2 || !copied_by_cublas || family == MixerFamily::K2) {
        family_gate(ctx, family, has_gate, s, b.proj_c, gates, b.proj_c, rows);
      }
    } else {
      ring_attention(ctx, plan, s, family, has_gate, queries, gates, k_cache, v_cache, scale);
      // A gateless ring layer leaves its attended rows in proj_b.
      if (!has_gate) attended = b.proj_b;
    }
  }
  mark_prefill_phase(ctx, layer, "attention");

  // The output projection reads whichever region holds the final attention rows and maps Wq back
  // to the hidden width.
  rows_dense_projection(ctx, t.at(4), attended, b.hidden_next, wq, h);
  // Muse normalises the projected rows before the residual add.
  if (family == MixerFamily::Muse) rms_rows_norm_in_place(ctx, b.hidden_next, t.at(8));
  residual_add(ctx);
  mark_prefill_phase(ctx, layer, "outproj");
}

// ---- the layer frame ----------------------------------------------------------

bool prefill_layer_core(RowsForwardContext& ctx, RowRange& range, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  // Binds the range's regions before anything reads ctx.bound.
  bind_rows_range(ctx, range);
  // Cancellation is checked at the start of every layer and throws out of the prefill.
  if (rt.phase.cancelled.load()) throw std::runtime_error("native Qwen runtime is cancelled");
  ctx.clear_q8_cache();
  record_prefill_event(ctx, 0, "native Qwen prefill layer-start profiling event failed");
  mark_prefill_phase(ctx, layer, "pre");
  const LayerPlan& plan = rt.layers.at(layer);
  // qwen4exp runs its optional PLE step, then mixes its streams into normed; the other families
  // normalise hidden with the layer's tensor 0.
  if (rt.family.is_qwen4exp) {
    if (plan.role(LayerRole::PleConv) >= 0) qwen4_ple_rows(ctx, layer);
    qwen4_mix_rows(ctx, layer_mix_tensors(rt, plan, false));
  } else {
    rms_rows_norm(ctx, ctx.bound.hidden, plan.tensors.at(0), ctx.bound.normed);
  }
  if (plan.is_attention) {
    prefill_attention_mixer(ctx, layer, range.event);
  } else {
    prefill_deltanet_mixer(ctx, layer);
  }
  // True means the FFN step left routed experts to run on the downloaded routes.
  return prefill_ffn_step(ctx, range, layer);
}

}  // namespace tembrisol::v2
