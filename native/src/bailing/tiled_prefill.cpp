/*
 * Runs prompt prefill on the GPU in chunks of up to prefill_rows tokens, writing each layer's MLA
 * latents and rope keys or KDA state and windows into the slot's device caches. Each chunk is
 * embedded, then passes through every layer: RMS norm, the mixer into rows_mixer, a residual add,
 * norm, the routed-expert or dense FFN, and a second residual add. After that the two residual
 * buffers swap. The scratch rows of BailingGpuState are shared by all steps, so the order of calls
 * decides which buffer holds what. ActivationCache lets consecutive Q6_K projections reuse one
 * quantized copy of their input and must be cleared whenever that input buffer is overwritten.
 * After the last chunk, only its last row goes through the output norm and LM head, and the logits
 * are downloaded.
 */
#include "bailing/tiled_prefill.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/gpu/gpu_launch.h"
#include "bailing/eval.h"
#include "bailing/gpu_launch.h"
#include "bailing/kda_gate.h"
#include "bailing/moe_host.h"
#include "bailing/weight_rows.h"
#include "platform/environment.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// On when the variable is unset; off when its value starts with '0'.
bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || v[0] != '0';
}

template <typename... Args>
void launch(const char* name, uint32_t gx, uint32_t gy, uint32_t block, Args... values) {
  if (bailing_launch_status(name, gx, gy, block, values...) != 0) {
    fail(launch_failure_text("bailing tiled prefill kernel failed: ", name));
  }
}

// Adds source into target in place, with a scale of 1.
void residual_add(float* target, const float* source, uint64_t elements) {
  if (tembrisol_gpu_scaled_add(target, source, 1.0f, bailing_int(elements)) != 0) {
    fail("bailing tiled prefill residual add failed");
  }
}

// The projections a layer runs through the rows products.
template <typename Visit>
void for_each_projection(const BailingGpuLayer& l, const BailingLayer& host, Visit visit) {
  // Only views with data are visited, so a layer contributes just the MLA or KDA weights it
  // actually has.
  for (const BailingWeightView* v : {&l.attn_q, &l.attn_q_a, &l.attn_q_b, &l.attn_kv_a_mqa, &l.attn_gate,
                                     &l.attn_output, &l.ssm_q, &l.ssm_k, &l.ssm_v, &l.ssm_f, &l.ssm_b, &l.ssm_g,
                                     &l.ssm_out, &l.ffn_gate_inp, &l.ffn_gate_shexp, &l.ffn_up_shexp,
                                     &l.ffn_down_shexp}) {
    if (v->data != nullptr) visit(*v);
  }
  if (!host.has_experts) {
    // Dense FFN weights are visited only for layers without experts; expert weights go through the
    // expert kernels instead.
    for (const BailingWeightView* v : {&l.ffn_gate, &l.ffn_up, &l.ffn_down}) visit(*v);
  }
}

// Seconds per phase with TEMBRISOL_BAILING_TILED_PROFILE set: every mark
// synchronises the device and reads the steady clock.
struct TiledProfile {
  bool on = env_switch_set("TEMBRISOL_BAILING_TILED_PROFILE");
  double mla = 0, kda = 0, routed = 0, dense = 0, router = 0, select = 0, gate = 0, down = 0, shared = 0;
  double proj = 0, scores = 0, softmax = 0, accumulate = 0, out = 0;
  // Time of the previous mark; span measures back from it, so call span after mark.
  double last = 0;

  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Adds the time since the previous mark to `bucket` (when given).
  void mark(double* bucket = nullptr) {
    if (!on) return;
    // Syncs so the elapsed time includes the work queued on the device, not just the launch.
    tembrisol_gpu_sync();
    const double t = now();
    if (bucket != nullptr) *bucket += t - last;
    last = t;
  }
  // Adds the time since `since` to `bucket` without moving the mark.
  void span(double since, double* bucket) const {
    if (on) *bucket += last - since;
  }
  void report() const {
    if (!on) return;
    std::fprintf(stderr,
                 "[bailing-tiled-profile] mla=%.3fs kda=%.3fs routed=%.3fs dense=%.3fs router=%.3fs select=%.3fs "
                 "gate=%.3fs down=%.3fs shared=%.3fs\n[bailing-tiled-profile] mla split: proj=%.3fs scores=%.3fs "
                 "softmax=%.3fs accumulate=%.3fs out=%.3fs\n",
                 mla, kda, routed, dense, router, select, gate, down, shared, proj, scores, softmax, accumulate, out);
  }
};

// The quantized copy of one input buffer that consecutive Q6_K projections
// share.
struct ActivationCache {
  BailingGpuState& s;
  // Whether Q6_K projections run on a Q8-quantized copy of their input.
  bool q8 = true;
  // Picks the mmq kernel over the row kernel for those projections.
  bool mmq = true;
  // input, width and rows identify what s.q8_values and s.q8_scales currently hold.
  const float* input = nullptr;
  uint64_t width = 0;
  uint64_t rows = 0;

  // Resetting the pointer alone is enough: holds then fails for every input.
  void clear() { input = nullptr; }
  void remember(const float* in, uint64_t w, uint64_t r) {
    input = in;
    width = w;
    rows = r;
  }
  bool holds(const float* in, uint64_t w, uint64_t r) const { return input == in && width == w && rows == r; }
};

// Writes into the shared q8_values and q8_scales buffers, with width / 32 blocks across each row.
// Any caller replaces what ActivationCache describes and must update or clear it.
void quantize_rows(BailingGpuState& s, const float* input, uint64_t width, uint64_t rows) {
  launch("bailing_quantize_q8_rows", static_cast<uint32_t>(width / 32), static_cast<uint32_t>(rows), 32, input,
         reinterpret_cast<signed char*>(s.q8_values), reinterpret_cast<void*>(s.q8_scales), bailing_int(rows),
         bailing_int(width));
}

}  // namespace

// A null result means the type has no prefill row kernel, which makes
// bailing_tiled_prefill_applies return false.
const char* bailing_prefill_rows_kernel(GgmlType type) noexcept {
  switch (type) {
    case GgmlType::Q6_K: return "bailing_q6_matmul_rows_16";
    case GgmlType::Q8_0: return "q8_matmul_tiled";
    case GgmlType::Q2_K: return "q2k_matmul_rows";
    case GgmlType::Q3_K: return "q3k_matmul_rows";
    case GgmlType::Q4_K: return "q4k_matmul_rows";
    case GgmlType::Q5_K: return "q5k_matmul_rows";
    case GgmlType::IQ2_XXS: return "iq2xxs_matmul_rows";
    case GgmlType::IQ2_XS: return "iq2xs_matmul_rows";
    case GgmlType::IQ3_XXS: return "iq3xxs_matmul_rows";
    case GgmlType::IQ1_S: return "iq1s_matmul_rows";
    case GgmlType::IQ3_S: return "iq3s_matmul_rows";
    case GgmlType::IQ2_S: return "iq2s_matmul_rows";
    case GgmlType::IQ4_XS: return "iq4xs_matmul_rows";
    case GgmlType::IQ1_M: return "iq1m_matmul_rows";
    default: return nullptr;
  }
}

// True only if every layer can run on these kernels. Expert weights must all be Q6_K, because
// every expert kernel below takes Q6_K, and every other projection needs a row kernel.
bool bailing_tiled_prefill_applies(const BailingRuntime& rt) {
  if (!bailing_uses_gpu(rt)) return false;
  const BailingGeometry& g = rt.geometry;
  // The chunk's query-rope rows live in rows_normed.
  if (g.heads * g.qk_rope > g.hidden) return false;
  bool all_rows = true;
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const BailingGpuLayer& l = rt.gpu->layers[i];
    if (rt.layers[i].has_experts) {
      for (const BailingWeightView* v : {&l.ffn_gate, &l.ffn_up, &l.ffn_down}) {
        if (v->type != GgmlType::Q6_K) return false;
      }
    }
    for_each_projection(l, rt.layers[i], [&](const BailingWeightView& v) {
      all_rows = all_rows && bailing_prefill_rows_kernel(v.type) != nullptr;
    });
  }
  return all_rows;
}

namespace {

struct Prefill {
  BailingRuntime& rt;
  BailingGpuState& s;
  const BailingGeometry& g;
  ActivationCache cache;
  TiledProfile profile;
  // These switches are read once, when each prefill builds its Prefill.
  bool mla_gemm = switch_on("TEMBRISOL_BAILING_MLA_FUSED");
  bool grouped = switch_on("TEMBRISOL_BAILING_GROUPED_PREFILL");
  bool q8_experts = switch_on("TEMBRISOL_BAILING_Q8_EXPERT_PREFILL");
  bool mmq_experts = switch_on("TEMBRISOL_BAILING_MMQ_EXPERT_PREFILL");

  // output[row][o] = sum_i weight[o][i] x input[row][i].
  void matmul(const BailingWeightView& w, const float* input, float* output, uint64_t in_width, uint64_t out_width,
              uint64_t rows) {
    const uint8_t* weights = w.data;
    const int in = bailing_int(in_width), out = bailing_int(out_width), n = bailing_int(rows);
    const char* name = bailing_prefill_rows_kernel(w.type);
    if (name == nullptr) {
      fail("bailing tiled prefill has no row kernel for type " + std::to_string(static_cast<int32_t>(w.type)));
    }
    // 256 is the in-width multiple this quantized path requires. The input is quantized once and
    // reused while the same pointer, width and row count come back. Example: the six KDA
    // projections all read rows_normed at width H, so only the first one quantizes.
    if (w.type == GgmlType::Q6_K && cache.q8 && in_width % 256 == 0) {
      if (!cache.holds(input, in_width, rows)) {
        quantize_rows(s, input, in_width, rows);
        cache.remember(input, in_width, rows);
      }
      const signed char* values = reinterpret_cast<const signed char*>(s.q8_values);
      const void* scales = s.q8_scales;
      if (cache.mmq) {
        launch("bailing_q6_q8_mmq_rows", bailing_blocks(out_width, 32), bailing_blocks(rows, 4), 128, weights, values,
               scales, output, in, out, n);
      } else {
        launch("bailing_q6_q8_matmul_rows", static_cast<uint32_t>(out_width), bailing_blocks(rows, 4), 128, weights,
               values, scales, output, in, out, n);
      }
      // If the output overwrote the cached input, its quantized copy is stale.
      if (output == cache.input) cache.clear();
      return;
    }
    if (output == cache.input) cache.clear();
    // The tile shapes differ by kernel: 16 rows per block for Q6_K, 32 by 32 tiles for Q8_0 and 4
    // rows for the rest.
    if (w.type == GgmlType::Q6_K) {
      launch(name, static_cast<uint32_t>(out_width), bailing_blocks(rows, 16), 256, weights, input, output, in, out, n);
    } else if (w.type == GgmlType::Q8_0) {
      launch(name, bailing_blocks(out_width, 32), bailing_blocks(rows, 32), 256, weights, input, output, in, out, n);
    } else {
      launch(name, static_cast<uint32_t>(out_width), bailing_blocks(rows, 4), 256, weights, input, output, in, out, n);
    }
  }

  void rms_norm_rows(const float* input, const float* weights, float* output, uint64_t n, uint64_t columns) {
    // One block per row.
    launch("rms_norm_rows", static_cast<uint32_t>(n), 1, 256, input, weights, output, bailing_int(n),
           bailing_int(columns), g.rms_epsilon, 0);
  }

  // Reads gate from rows_wide_a and up from rows_wide_b and writes rows_wide_c, so callers must
  // put the projections there first.
  void swiglu(float limit, uint64_t elements) {
    const float* gate = s.rows_wide_a;
    const float* up = s.rows_wide_b;
    launch("bailing_swiglu", bailing_blocks(elements, 256), 1, 256, gate, up, bailing_int(elements), limit,
           s.rows_wide_c);
  }

  // Gated latent attention for n rows at position p. The query path must run before the gate
  // projection, because q_a uses rows_wide_a as scratch. After that, rows_wide_a keeps the
  // per-head gate logits until the output kernel reads them.
  void mla(const BailingGpuLayer& L, const BailingSlotDeviceCache& C, uint64_t n, uint64_t p) {
    const uint64_t H = g.hidden, heads = g.heads, qk = g.qk_nope + g.qk_rope, lora = g.kv_lora_rank;
    const int nh = bailing_int(heads), nope = bailing_int(g.qk_nope), rope = bailing_int(g.qk_rope);
    const int value = bailing_int(g.v_head_dim), lora_i = bailing_int(lora), rows = bailing_int(n);
    const int base = bailing_int(p), capacity = bailing_int(rt.capacity);
    // A q_lora_rank of 0 means the query is projected directly, without the low-rank norm step.
    if (g.q_lora_rank > 0) {
      matmul(L.attn_q_a, s.rows_normed, s.rows_wide_a, H, g.q_lora_rank, n);
      rms_norm_rows(s.rows_wide_a, L.attn_q_a_norm, s.rows_wide_b, n, g.q_lora_rank);
      matmul(L.attn_q_b, s.rows_wide_b, s.rows_wide_c, g.q_lora_rank, heads * qk, n);
    } else {
      matmul(L.attn_q, s.rows_normed, s.rows_wide_c, H, heads * qk, n);
    }
    matmul(L.attn_kv_a_mqa, s.rows_normed, s.rows_wide_d, H, lora + g.qk_rope, n);
    matmul(L.attn_gate, s.rows_normed, s.rows_wide_a, H, heads, n);
    const float* compressed = s.rows_wide_d;
    const float* query = s.rows_wide_c;
    const float* gain = L.attn_kv_a_norm;
    // Takes the compressed rows and the query, and writes to the cache latents and rope keys at
    // position base, to rows_wide_b and to rows_normed.
    launch("bailing_mla_prepare_rows", static_cast<uint32_t>(n), 1, 256, compressed, query, gain, C.latents,
           C.rope_keys, s.rows_wide_b, s.rows_normed, rows, base, nh, nope, rope, lora_i, g.rms_epsilon,
           g.rope_theta);
    cache.clear();  // rows_normed now holds the query rope rows
    const float* query_nope = s.rows_wide_b;
    const float* kv_b = L.kv_b;
    // One block per (row, head) pair.
    const uint32_t queries = static_cast<uint32_t>(n * heads);
    launch("bailing_mla_project_rows", queries, 1, 128, query_nope, kv_b, s.rows_projected, rows, nh, nope, value,
           lora_i);
    profile.mark(&profile.proj);
    const float* projected = s.rows_projected;
    const float* query_rope = s.rows_normed;
    const float* latents = C.latents;
    const float* rope_keys = C.rope_keys;
    // The fused kernel replaces the separate scores, softmax and accumulate steps. Those steps
    // cover the p cached positions plus the n new ones, with score rows strided by the runtime
    // capacity. Example: p = 1000 and n = 256 give 1256 key positions.
    if (s.fused_mla) {
      launch("bailing_mla_fused_rows", queries, 1, 512, projected, query_rope, latents, rope_keys, s.rows_accumulated,
             rows, base, nh, nope, rope, lora_i);
      profile.mark(&profile.accumulate);
    } else {
      if (mla_gemm) {
        launch("bailing_mla_scores_rows_gemm", bailing_blocks(n * heads, 64), bailing_blocks(p + n, 64), 256,
               projected, query_rope, latents, rope_keys, s.rows_scores, rows, base, capacity, nh, nope, rope, lora_i);
      } else {
        launch("bailing_mla_scores_rows", queries, bailing_blocks(p + n, 8), 256, projected, query_rope, latents,
               rope_keys, s.rows_scores, rows, base, capacity, nh, nope, rope, lora_i);
      }
      profile.mark(&profile.scores);
      launch("bailing_mla_softmax_rows", queries, 1, 128, s.rows_scores, rows, base, capacity, nh);
      profile.mark(&profile.softmax);
      const float* scores = s.rows_scores;
      if (mla_gemm) {
        launch("bailing_mla_accumulate_rows_gemm", bailing_blocks(n * heads, 64), bailing_blocks(lora, 64), 256,
               scores, latents, s.rows_accumulated, rows, base, capacity, nh, lora_i);
      } else {
        launch("bailing_mla_accumulate_rows", queries, bailing_blocks(lora, 128), 128, scores, latents,
               s.rows_accumulated, rows, base, capacity, nh, lora_i);
      }
      profile.mark(&profile.accumulate);
    }
    const float* accumulated = s.rows_accumulated;
    const float* gates = s.rows_wide_a;
    // Turns the accumulated latents back into per-head values through kv_b and applies the gates,
    // writing rows_wide_c for the output projection.
    launch("bailing_mla_output_rows", queries, 1, 128, accumulated, kv_b, gates, s.rows_wide_c, rows, nh, nope, value,
           lora_i);
    matmul(L.attn_output, s.rows_wide_c, s.rows_mixer, heads * g.v_head_dim, H, n);
    profile.mark(&profile.out);
  }

  // KDA mixer: six projections, in-place short convolutions on q, k and v, the chunked recurrence
  // on the slot state, a gated per-head norm, then ssm_out.
  void kda(const BailingGpuLayer& L, const BailingSlotDeviceCache& C, uint64_t n) {
    const uint64_t H = g.hidden, ch = g.heads * g.kda_head_dim;
    const uint64_t window = (g.conv_width > 0 ? g.conv_width - 1 : 0) * ch;
    matmul(L.ssm_q, s.rows_normed, s.rows_wide_a, H, ch, n);
    matmul(L.ssm_k, s.rows_normed, s.rows_wide_b, H, ch, n);
    matmul(L.ssm_v, s.rows_normed, s.rows_wide_c, H, ch, n);
    matmul(L.ssm_f, s.rows_normed, s.rows_wide_d, H, ch, n);
    // Beta logits, one per head, go into rows_mixer, which ssm_out overwrites only after the
    // recurrence has read them.
    matmul(L.ssm_b, s.rows_normed, s.rows_mixer, H, g.heads, n);
    matmul(L.ssm_g, s.rows_normed, s.rows_wide_e, H, ch, n);
    const int rows = bailing_int(n), channels = bailing_int(ch), width = bailing_int(g.conv_width);
    const float* taps[3] = {L.ssm_q_conv1d, L.ssm_k_conv1d, L.ssm_v_conv1d};
    float* values[3] = {s.rows_wide_a, s.rows_wide_b, s.rows_wide_c};
    for (int i = 0; i < 3; ++i) {
      // Each of q, k and v has its own slice of the window buffer, offset i * window. Example:
      // conv_width 4 and 256 channels give slices of 768 floats.
      launch("bailing_short_conv_rows", 32, 1, 256, values[i], taps[i], C.windows + i * window, rows, channels, width);
    }
    const BailingKdaGate gate = bailing_kda_gate(g);
    const float* q = s.rows_wide_a;
    const float* k = s.rows_wide_b;
    const float* v = s.rows_wide_c;
    const float* f = s.rows_wide_d;
    const float* b = s.rows_mixer;
    const float* a_log = L.ssm_a;
    const float* dt_bias = L.ssm_dt_bias;
    // One block per head; the output goes to rows_wide_a.
    launch("bailing_kda_recurrent_chunk", g.heads, 1, 128, q, k, v, f, b, a_log, dt_bias, C.state, s.rows_wide_a, rows,
           bailing_int(g.heads), bailing_int(g.kda_head_dim), g.rms_epsilon, static_cast<int>(gate.bounded),
           gate.lower_bound);
    const float* norm = L.ssm_norm;
    const float* gate_values = s.rows_wide_e;
    launch("bailing_gated_head_norm_rows", static_cast<uint32_t>(n * g.heads), 1, 128, s.rows_wide_a, norm, gate_values,
           rows, bailing_int(g.heads), bailing_int(g.kda_head_dim), g.rms_epsilon);
    matmul(L.ssm_out, s.rows_wide_a, s.rows_mixer, ch, H, n);
  }

  void experts(const BailingGpuLayer& L, const BailingLayer& B, float* y, uint64_t n) {
    const uint64_t H = g.hidden, E = g.expert_count, k = g.top_k, F = g.expert_ffn_length;
    matmul(L.ffn_gate_inp, s.rows_normed, s.router_logits, H, E, n);
    profile.mark(&profile.router);
    // The per-expert route counts start from zero for each chunk.
    if (tembrisol_gpu_memset(s.expert_counts, 0, E * sizeof(int32_t), nullptr) != 0) {
      fail("bailing tiled prefill route-count reset failed");
    }
    const int max_routes = bailing_int(n * k), rows = bailing_int(n), experts = bailing_int(E);
    const int top_k = bailing_int(k), hidden = bailing_int(H), width = bailing_int(F);
    const float* logits = s.router_logits;
    const float* bias = L.exp_probs_b;
    launch("bailing_route_rows", static_cast<uint32_t>(n), 1, 256, logits, bias, s.route_selected, s.route_weights,
           s.expert_counts, s.expert_routes, max_routes, rows, experts, top_k, bailing_int(g.group_count),
           bailing_int(g.groups_used), g.normalize_top_k != 0 ? 1 : 0, g.routed_scale);
    profile.mark(&profile.select);
    // Byte strides between experts: F rows of width H for gate and up, and H rows of width F for
    // down.
    const unsigned long long gate_stride = F * bailing_row_bytes(GgmlType::Q6_K, H);
    const unsigned long long down_stride = H * bailing_row_bytes(GgmlType::Q6_K, F);
    const uint8_t* gate = L.ffn_gate.data;
    const uint8_t* up = L.ffn_up.data;
    const uint8_t* down = L.ffn_down.data;
    const int* counts = s.expert_counts;
    const int* routes = s.expert_routes;
    const int* selected = s.route_selected;
    const float* weights = s.route_weights;
    const float limit = B.routed_swiglu_limit;
    // The grouped path uses one grid column per expert. Quantized expert input needs H to be a
    // multiple of 256, and it is recorded in the cache so the shared-expert projections on
    // rows_normed can reuse it.
    if (grouped) {
      const bool q8 = q8_experts && H % 256 == 0;
      const bool mmq = q8 && mmq_experts;
      if (q8) {
        quantize_rows(s, s.rows_normed, H, n);
        cache.remember(s.rows_normed, H, n);
        const signed char* values = reinterpret_cast<const signed char*>(s.q8_values);
        const void* scales = s.q8_scales;
        if (mmq) {
          launch("bailing_q6_q8_expert_swiglu_mmq_rows", bailing_blocks(F, 32), static_cast<uint32_t>(E), 128, gate, up,
                 counts, routes, values, scales, s.rows_activated, gate_stride, max_routes, top_k, hidden, width, limit);
        } else {
          launch("bailing_q6_q8_expert_swiglu_grouped_rows", static_cast<uint32_t>(F), static_cast<uint32_t>(E), 256,
                 gate, up, counts, routes, values, scales, s.rows_activated, gate_stride, max_routes, top_k, hidden,
                 width, limit);
        }
      } else {
        const float* input = s.rows_normed;
        launch("bailing_q6_expert_swiglu_grouped_rows", static_cast<uint32_t>(F), static_cast<uint32_t>(E), 256, gate,
               up, counts, routes, input, s.rows_activated, gate_stride, max_routes, top_k, hidden, width, limit);
      }
      profile.mark(&profile.gate);
      // y is cleared before the grouped accumulate writes into it.
      if (tembrisol_gpu_memset(y, 0, n * H * sizeof(float), nullptr) != 0) {
        fail("bailing tiled prefill expert-output reset failed");
      }
      const float* activated = s.rows_activated;
      if (mmq) {
        launch("bailing_q6_f32_expert_accumulate_mmq_rows", bailing_blocks(H, 32), static_cast<uint32_t>(E), 128, down,
               counts, routes, activated, weights, y, down_stride, max_routes, top_k, width, hidden);
      } else {
        launch("bailing_q6_expert_accumulate_grouped_rows", static_cast<uint32_t>(H), static_cast<uint32_t>(E), 256,
               down, counts, routes, activated, weights, y, down_stride, max_routes, top_k, width, hidden);
      }
      profile.mark(&profile.down);
    } else {
      const float* input = s.rows_normed;
      // The ungrouped path has one grid column per (row, route) pair, n * top_k in all, and one
      // per row for the accumulate.
      launch("bailing_q6_expert_swiglu_rows", static_cast<uint32_t>(F), static_cast<uint32_t>(n * k), 256, gate, up,
             selected, input, s.rows_activated, gate_stride, rows, top_k, hidden, width, limit);
      const float* activated = s.rows_activated;
      launch("bailing_q6_expert_accumulate_rows", static_cast<uint32_t>(H), static_cast<uint32_t>(n), 256, down,
             selected, activated, weights, y, down_stride, rows, top_k, width, hidden);
      profile.mark(&profile.down);
    }
    // The shared expert runs only when every one of its three weights is present, and is added
    // onto the routed result in y.
    if (bailing_has_shared_expert(B, g) && L.ffn_gate_shexp.data != nullptr && L.ffn_up_shexp.data != nullptr &&
        L.ffn_down_shexp.data != nullptr) {
      const uint64_t S = g.shared_ffn_length;
      matmul(L.ffn_gate_shexp, s.rows_normed, s.rows_wide_a, H, S, n);
      matmul(L.ffn_up_shexp, s.rows_normed, s.rows_wide_b, H, S, n);
      swiglu(B.shared_swiglu_limit, n * S);
      matmul(L.ffn_down_shexp, s.rows_wide_c, s.rows_wide_a, S, H, n);
      residual_add(y, s.rows_wide_a, n * H);
      profile.mark(&profile.shared);
    }
  }

  void dense(const BailingGpuLayer& L, const BailingLayer& B, float* y, uint64_t n) {
    // gate and up land in rows_wide_a and rows_wide_b, where swiglu reads them; down writes y
    // directly.
    matmul(L.ffn_gate, s.rows_normed, s.rows_wide_a, g.hidden, g.ffn_length, n);
    matmul(L.ffn_up, s.rows_normed, s.rows_wide_b, g.hidden, g.ffn_length, n);
    swiglu(B.routed_swiglu_limit, n * g.ffn_length);
    matmul(L.ffn_down, s.rows_wide_c, y, g.ffn_length, g.hidden, n);
  }

  // One chunk of n tokens at position p through every layer; the residual
  // rows end in the returned buffer.
  float* chunk(uint32_t index, const uint32_t* tokens, uint64_t n, uint64_t p) {
    const uint64_t H = g.hidden;
    // The token ids are uploaded synchronously before the embedding kernel reads them.
    if (bailing_device().upload_sync(s.row_tokens, tokens, n * sizeof(uint32_t)) != 0) {
      fail("bailing tiled prefill token upload failed");
    }
    const int32_t table_type = static_cast<int32_t>(s.token_embd.type);
    embedding_kernel_name(table_type, false);  // the table needs a single-token kernel too
    float* x = s.rows_a;
    float* y = s.rows_b;
    const uint8_t* table = s.token_embd.data;
    const uint32_t* row_tokens = s.row_tokens;
    launch(embedding_kernel_name(table_type, true), bailing_blocks(H, 256), static_cast<uint32_t>(n), 256, table,
           row_tokens, x, bailing_int(n), bailing_int(H));
    // at() throws if the slot has no device caches.
    const std::vector<BailingSlotDeviceCache>& caches = s.slot_caches.at(index);
    for (size_t i = 0; i < rt.layers.size(); ++i) {
      const BailingLayer& B = rt.layers[i];
      const BailingGpuLayer& L = s.layers[i];
      profile.mark();
      const double attention_start = profile.last;
      rms_norm_rows(x, L.attn_norm, s.rows_normed, n, H);
      // rms_norm_rows bypasses matmul, so the cache has to be told that rows_normed changed.
      cache.clear();
      if (B.is_mla) {
        mla(L, caches.at(i), n, p);
      } else {
        kda(L, caches.at(i), n);
      }
      // rows_mixer becomes the residual stream after attention.
      residual_add(s.rows_mixer, x, n * H);
      profile.mark();
      profile.span(attention_start, B.is_mla ? &profile.mla : &profile.kda);
      const double ffn_start = profile.last;
      rms_norm_rows(s.rows_mixer, L.ffn_norm, s.rows_normed, n, H);
      cache.clear();
      if (B.has_experts) {
        experts(L, B, y, n);
      } else {
        dense(L, B, y, n);
      }
      // y now holds the layer output, and the swap makes it the next layer's input.
      residual_add(y, s.rows_mixer, n * H);
      profile.mark();
      profile.span(ffn_start, B.has_experts ? &profile.routed : &profile.dense);
      std::swap(x, y);
    }
    return x;
  }
};

}  // namespace

// Example: 1000 tokens with prefill_rows 256 run as chunks of 256, 256, 256 and 232, each placed
// at the slot's current token_count. token_count is advanced after each chunk, so a failure in a
// later chunk leaves the earlier chunks counted. With a count of 0 no logits are written, but
// cache_on_gpu is still set.
void bailing_tiled_prefill(BailingRuntime& rt, uint32_t index, const uint32_t* tokens, uint32_t count, float* out) {
  bind_bailing_cuda_context();
  BailingSlot& slot = bailing_slot(rt, index);
  BailingGpuState& s = *rt.gpu;
  Prefill f{rt, s, rt.geometry, ActivationCache{s}, TiledProfile{}};
  f.cache.q8 = switch_on("TEMBRISOL_BAILING_Q8_PREFILL");
  f.cache.mmq = switch_on("TEMBRISOL_BAILING_MMQ_PREFILL");
  const uint64_t H = rt.geometry.hidden, vocab = rt.model->config.vocab_size;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = std::min<uint32_t>(s.prefill_rows, count - done);
    const float* x = f.chunk(index, tokens + done, n, slot.token_count);
    slot.token_count += n;
    done += n;
    if (done == count) {
      // Only the chunk's last row is normed. Example: n = 232 and H = 2048 give an offset of 231 *
      // 2048.
      if (tembrisol_gpu_rms_norm(x + uint64_t{n - 1} * H, s.output_norm, s.normed, bailing_int(H),
                                 rt.geometry.rms_epsilon, 0) != 0) {
        fail("bailing tiled prefill output norm failed");
      }
      if (gpu_matvec_by_type(static_cast<int32_t>(s.output.type), s.output.data, s.normed, s.logits, bailing_int(H),
                             bailing_int(vocab), nullptr) != 0) {
        fail("bailing tiled prefill LM head failed");
      }
      // The sync comes before the download so that the LM head has finished writing the logits.
      if (bailing_device().sync() != 0 ||
          bailing_device().download(out, s.logits, vocab * sizeof(float), nullptr) != 0) {
        fail("bailing tiled prefill logits download failed");
      }
    } else {
      report_bailing_progress(rt, done, count);
    }
  }
  slot.cache_on_gpu = 1;
  f.profile.report();
}

}  // namespace tembrisol::v2
