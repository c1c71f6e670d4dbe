// One token of one slot through every layer on the device. Only routing runs
// on the host: the router logits come down, the host router picks the
// experts, and the experts run grouped (one small table upload) or one after
// another.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/gpu/gpu_launch.h"
#include "bailing/gpu_launch.h"
#include "bailing/gpu_state.h"
#include "bailing/kda_gate.h"
#include "bailing/moe_host.h"
#include "bailing/profile.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing/weight_rows.h"
#include "platform/environment.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Throws a message built by launch_failure_text for the kernel name when the launch status is
// non-zero.
template <typename... Args>
void launch(const char* name, uint32_t gx, uint32_t gy, uint32_t block, Args... values) {
  if (bailing_launch_status(name, gx, gy, block, values...) != 0) fail(launch_failure_text("bailing GPU launch failed: ", name));
}

// The grouped expert kernels report their own name.
template <typename... Args>
void launch_grouped(const char* name, uint32_t gx, uint32_t gy, uint32_t block, Args... values) {
  if (bailing_launch_status(name, gx, gy, block, values...) != 0) fail(std::string(name) + " launch failed");
}

// columns is the input width and rows the output length; the weight holds that many rows of
// columns values in w.type. The product runs on the default stream.
void matvec(const BailingWeightView& w, const float* x, float* y, uint64_t columns, uint64_t rows) {
  const int32_t type = static_cast<int32_t>(w.type);
  if (gpu_matvec_by_type(type, w.data, x, y, bailing_int(columns), bailing_int(rows), nullptr) != 0) {
    fail("bailing GPU matvec failed for type " + std::to_string(type));
  }
}

// A profiling phase: the device is synchronised at both ends so that the
// steady clock measures its work.
class DevicePhase {
 public:
  // The timer is built unstarted and started only after the sync, so work queued earlier is not
  // charged to this bucket.
  explicit DevicePhase(BailingBucket bucket) : timer_(bucket, false) {
    if (bailing_profile_enabled()) tembrisol_gpu_sync();
    timer_.start();
  }
  // The body syncs before the member timer_ is destroyed, so the phase's kernels finish inside the
  // timed span.
  ~DevicePhase() {
    if (bailing_profile_enabled()) tembrisol_gpu_sync();
  }

 private:
  BailingProfileTimer timer_;
};

// Goes through bailing_device(), whose calls set_bailing_device_for_testing can replace.
void check_sync() {
  if (bailing_device().sync() != 0) fail("bailing GPU device synchronisation failed");
}

// One token's work. s holds the shared scratch that every step reads and writes. g is the
// geometry. p is the token's position, which is the slot's token count before this token.
struct Decode {
  BailingGpuState& s;
  const BailingGeometry& g;
  uint64_t p;

  void rms_norm(const float* in, const float* weights, float* out, uint64_t n) const {
    tembrisol_gpu_rms_norm(in, weights, out, bailing_int(n), g.rms_epsilon, 0);
  }

  // Attention in MLA latent space over n cached positions. The nope query is projected through
  // kv_b into the latent rank, scored against the cached latents and rope keys, and softmaxed. The
  // scores then accumulate the latents, and the result is projected back through kv_b into wide_d.
  void attention_tiled(const BailingGpuLayer& L, const BailingSlotDeviceCache& C, uint64_t n) const {
    const int heads = bailing_int(g.heads), nope = bailing_int(g.qk_nope), rope = bailing_int(g.qk_rope);
    const int value = bailing_int(g.v_head_dim), lora = bailing_int(g.kv_lora_rank), positions = bailing_int(n);
    const uint32_t K = bailing_blocks(g.kv_lora_rank, 128);
    // The variable's first character picks the kernels: '0' runs none fused, 'a' keeps only the
    // fused accumulate, 's' keeps only the fused scores, and any other character keeps both. The
    // projection and output kernels are fused whenever either of the two is.
    const char f = env_first_char("TEMBRISOL_BAILING_MLA_FUSED");
    const bool fused_scores = f != '0' && f != 'a';
    const bool fused_accumulate = f != '0' && f != 's';
    const bool fused_ends = fused_scores || fused_accumulate;
    const float* kv_b = L.kv_b;
    if (fused_ends) {
      // The grid is one block per head by K blocks of 128 latent columns.
      launch("bailing_mla_project_fused", g.heads, K, 128, s.wide_a, kv_b, s.projected, heads, nope, value, lora);
    } else {
      launch("bailing_mla_project", g.heads, 1, 128, s.wide_a, kv_b, s.projected, heads, nope, value, lora);
    }
    const float* projected = s.projected;
    const float* query_rope = s.wide_b;
    const float* latents = C.latents;
    const float* rope_keys = C.rope_keys;
    if (fused_scores) {
      launch("bailing_mla_scores_fused", bailing_blocks(n, 8), 1, 256, projected, query_rope, latents, rope_keys,
             s.scores, positions, heads, nope, rope, lora);
    } else {
      launch("bailing_mla_scores", g.heads, bailing_blocks(n, 8), 256, projected, query_rope, latents, rope_keys,
             s.scores, positions, heads, nope, rope, lora);
    }
    launch("bailing_mla_softmax", g.heads, 1, 128, s.scores, positions, heads);
    const float* scores = s.scores;
    if (fused_accumulate) {
      // The fused accumulate splits positions into parts of about 128, from 1 to 64. With n of 100
      // there is 1 split, written straight to accumulated. With n of 1000 there are 7 partials,
      // which the reduce sums. From n of 8192 on there are 64, the count s.partials is sized for.
      const int splits = static_cast<int>(std::clamp<uint64_t>(n / 128, 1, 64));
      float* target = splits == 1 ? s.accumulated : s.partials;
      launch("bailing_mla_accumulate_fused", static_cast<uint32_t>(splits), K, 128, scores, latents, target, positions,
             heads, lora, splits);
      if (splits > 1) {
        const float* partials = s.partials;
        launch("bailing_mla_accumulate_reduce", g.heads, K, 128, partials, s.accumulated, heads, lora, splits);
      }
    } else {
      launch("bailing_mla_accumulate", g.heads, K, 128, scores, latents, s.accumulated, positions, heads, lora);
    }
    const float* accumulated = s.accumulated;
    if (fused_ends) {
      launch("bailing_mla_output_fused", g.heads, bailing_blocks(g.v_head_dim, 8), 256, accumulated, kv_b, s.wide_d,
             heads, nope, value, lora);
    } else {
      launch("bailing_mla_output", g.heads, 1, 128, accumulated, kv_b, s.wide_d, heads, nope, value, lora);
    }
  }

  // Multi-head latent attention for the token at position p. It builds the query, through the
  // low-rank q_a path when q_lora_rank is set, and writes this position's latent and rope key into
  // the slot cache. It then attends over p+1 positions, gates each head and projects back into
  // mixer_out.
  void mla(const BailingGpuLayer& L, const BailingSlotDeviceCache& C) const {
    const uint64_t qk = g.qk_nope + g.qk_rope, lora = g.kv_lora_rank, rope = g.qk_rope;
    if (g.q_lora_rank > 0) {
      matvec(L.attn_q_a, s.normed, s.wide_a, g.hidden, g.q_lora_rank);
      rms_norm(s.wide_a, L.attn_q_a_norm, s.wide_b, g.q_lora_rank);
      matvec(L.attn_q_b, s.wide_b, s.wide_c, g.q_lora_rank, g.heads * qk);
    } else {
      matvec(L.attn_q, s.normed, s.wide_c, g.hidden, g.heads * qk);
    }
    // The kv_a output holds the lora latent values followed by the rope key values.
    matvec(L.attn_kv_a_mqa, s.normed, s.wide_d, g.hidden, lora + rope);
    // The latent is normalised straight into cache row p, so the attention below already sees this
    // token.
    rms_norm(s.wide_d, L.attn_kv_a_norm, C.latents + p * lora, lora);
    float* key = C.rope_keys + p * rope;
    const float* key_source = s.wide_d + lora;
    const int position = bailing_int(p);
    // The rope part is copied into cache row p and rotated there as a single head of width rope.
    launch("bailing_copy", 1, 1, 64, key, key_source, bailing_int(rope));
    launch("bailing_partial_rope", 1, 1, 64, key, 1, bailing_int(rope), bailing_int(rope), position, g.rope_theta);
    // Rotates each head's qk-wide query over rope dimensions at this position.
    launch("bailing_partial_rope", g.heads, 1, 64, s.wide_c, bailing_int(g.heads), bailing_int(qk), bailing_int(rope),
           position, g.rope_theta);
    const float* query = s.wide_c;
    // Splits the rotated query into nope parts in wide_a and rope parts in wide_b, overwriting the
    // q_a output, which is no longer needed.
    launch("bailing_split_query", g.heads, 1, 128, query, s.wide_a, s.wide_b, bailing_int(g.heads),
           bailing_int(g.qk_nope), bailing_int(rope));
    const uint64_t n = p + 1;
    // A variable starting with '0' selects the single unfused attention kernel; otherwise the
    // tiled kernels run.
    if (!env_starts_with("TEMBRISOL_BAILING_MLA_TILED", '0')) {
      attention_tiled(L, C, n);
    } else {
      const float* nope = s.wide_a;
      const float* query_rope = s.wide_b;
      const float* kv_b = L.kv_b;
      const float* latents = C.latents;
      const float* rope_keys = C.rope_keys;
      launch("bailing_mla_attention", g.heads, 1, 128, nope, query_rope, kv_b, latents, rope_keys, s.scores, s.wide_d,
             bailing_int(n), bailing_int(g.heads), bailing_int(g.qk_nope), bailing_int(rope),
             bailing_int(g.v_head_dim), bailing_int(lora));
    }
    // One gate value per head, taken from the normed input, scales that head's v_head_dim outputs
    // in wide_d.
    matvec(L.attn_gate, s.normed, s.wide_e, g.hidden, g.heads);
    const float* gate = s.wide_e;
    launch("bailing_head_gate", g.heads, 1, 128, gate, bailing_int(g.heads), bailing_int(g.v_head_dim), s.wide_d);
    matvec(L.attn_output, s.wide_d, s.mixer_out, g.heads * g.v_head_dim, g.hidden);
  }

  // KDA mixer for one token. The q, k and v projections pass through their short convolutions. The
  // recurrent kernel then advances the slot's state by one step, and the gated head norm and
  // output projection write mixer_out.
  void kda(const BailingGpuLayer& L, const BailingSlotDeviceCache& C) const {
    const uint64_t ch = g.heads * g.kda_head_dim, H = g.hidden;
    // Each of the three conv windows holds conv_width minus 1 past inputs of ch channels; they lie
    // back to back in C.windows in q, k, v order.
    const uint64_t window = (g.conv_width > 0 ? g.conv_width - 1 : 0) * ch;
    matvec(L.ssm_q, s.normed, s.wide_a, H, ch);
    matvec(L.ssm_k, s.normed, s.wide_b, H, ch);
    matvec(L.ssm_v, s.normed, s.wide_c, H, ch);
    const int channels = bailing_int(ch), width = bailing_int(g.conv_width);
    const float* taps[3] = {L.ssm_q_conv1d, L.ssm_k_conv1d, L.ssm_v_conv1d};
    float* values[3] = {s.wide_a, s.wide_b, s.wide_c};
    for (int i = 0; i < 3; ++i) {
      // Convolves each projection in place and updates its window kept in the slot cache.
      launch("bailing_short_conv", 32, 1, 256, values[i], taps[i], C.windows + i * window, channels, width);
    }
    // f holds ch values and b holds one value per head.
    matvec(L.ssm_f, s.normed, s.wide_d, H, ch);
    matvec(L.ssm_b, s.normed, s.wide_e, H, g.heads);
    const BailingKdaGate gate = bailing_kda_gate(g);
    const float* q = s.wide_a;
    const float* k = s.wide_b;
    const float* v = s.wide_c;
    const float* f = s.wide_d;
    const float* b = s.wide_e;
    const float* a_log = L.ssm_a;
    const float* dt_bias = L.ssm_dt_bias;
    // Runs a chunk of length 1, updating C.state and writing the head outputs into wide_a. The
    // gate bound comes from bailing_kda_gate.
    launch("bailing_kda_recurrent_chunk", g.heads, 1, 128, q, k, v, f, b, a_log, dt_bias, C.state, s.wide_a, 1,
           bailing_int(g.heads), bailing_int(g.kda_head_dim), g.rms_epsilon, static_cast<int>(gate.bounded),
           gate.lower_bound);
    // The output gate reuses wide_b once k has been consumed.
    matvec(L.ssm_g, s.normed, s.wide_b, H, ch);
    const float* norm = L.ssm_norm;
    const float* gate_values = s.wide_b;
    launch("bailing_gated_head_norm", g.heads, 1, 128, s.wide_a, norm, gate_values, bailing_int(g.heads),
           bailing_int(g.kda_head_dim), g.rms_epsilon);
    matvec(L.ssm_out, s.wide_a, s.mixer_out, ch, H);
  }

  // Reads the gate from wide_a and up from wide_b, and writes size activations to wide_c; the
  // limit is passed to the kernel.
  void swiglu(float limit, uint64_t size) const {
    const float* gate = s.wide_a;
    const float* up = s.wide_b;
    launch("bailing_swiglu", 32, 1, 256, gate, up, bailing_int(size), limit, s.wide_c);
  }

  // Mixture of experts for the normed row. Router logits are computed on the device and
  // downloaded, and the host picks top_k experts and their weights. The experts then run grouped
  // or one by one into wide_d, the shared expert is added, and the sum is copied to y.
  void experts(const BailingGpuLayer& L, const BailingLayer& B, float* y, bool grouped_q6) const {
    const uint64_t H = g.hidden, E = g.expert_count, k = g.top_k, F = g.expert_ffn_length;
    std::vector<float> logits(E);
    {
      BailingProfileTimer timer(BailingBucket::MoeRouting);
      matvec(L.ffn_gate_inp, s.normed, s.wide_e, H, E);
      // Syncs before the download, so the router matvec has finished writing wide_e.
      check_sync();
      if (bailing_device().download(logits.data(), s.wide_e, E * sizeof(float), nullptr) != 0) {
        fail("bailing GPU router logits download failed");
      }
    }
    std::vector<int32_t> ids(k);
    std::vector<float> weights(k);
    // Routing uses the host layer's exp_probs_b and the group settings; the returned ids index
    // experts within the stacked tensors.
    bailing_route_host(logits.data(), B.exp_probs_b, E, k, g.group_count, g.groups_used, g.routed_scale,
                       g.normalize_top_k != 0, ids.data(), weights.data());
    // In bytes of each tensor's type, an expert's block is F rows of H values for gate and up, and
    // H rows of F values for down.
    const uint64_t gate_stride = F * bailing_row_bytes(L.ffn_gate.type, H);
    const uint64_t up_stride = F * bailing_row_bytes(L.ffn_up.type, H);
    const uint64_t down_stride = H * bailing_row_bytes(L.ffn_down.type, F);
    // wide_d accumulates the weighted expert outputs, so it starts at zero.
    tembrisol_gpu_memset(s.wide_d, 0, H * sizeof(float), nullptr);
    const GgmlType type = L.ffn_gate.type;
    const bool same = L.ffn_up.type == type && L.ffn_down.type == type;
    // The grouped kernels apply no SwiGLU limit: a limited layer runs expert
    // by expert, where bailing_swiglu clamps.
    const bool grouped = same && B.routed_swiglu_limit <= 0.0f &&
                         (type == GgmlType::Q4_K || (type == GgmlType::Q6_K && grouped_q6));
    if (grouped) {
      // The table holds k gate pointers, k up pointers and k down pointers of 8 bytes each, then k
      // float weights. With k of 8, these start at 0, 64, 128 and 192 in 224 bytes, matching the
      // up_ptrs, down_ptrs and expert_weights offsets set at allocation.
      std::vector<uint8_t> table(k * 28);
      for (uint64_t r = 0; r < k; ++r) {
        const uint64_t e = static_cast<uint64_t>(ids[r]);
        // These are addresses inside the device copies of the stacked weights.
        const uint64_t pointers[3] = {reinterpret_cast<uint64_t>(L.ffn_gate.data + e * gate_stride),
                                      reinterpret_cast<uint64_t>(L.ffn_up.data + e * up_stride),
                                      reinterpret_cast<uint64_t>(L.ffn_down.data + e * down_stride)};
        for (int j = 0; j < 3; ++j) std::memcpy(table.data() + (j * k + r) * 8, &pointers[j], 8);
        std::memcpy(table.data() + k * 24 + r * 4, &weights[r], 4);
      }
      // The upload is synchronous, so the table is in place before the kernels read it.
      if (bailing_device().upload_sync(s.expert_table, table.data(), table.size()) != 0) {
        fail("bailing GPU expert table upload failed");
      }
      const auto* gate_ptrs = reinterpret_cast<const unsigned long long*>(s.expert_table);
      const auto* up_ptrs = reinterpret_cast<const unsigned long long*>(s.up_ptrs);
      const auto* down_ptrs = reinterpret_cast<const unsigned long long*>(s.down_ptrs);
      const auto* route_weights = reinterpret_cast<const float*>(s.expert_weights);
      const float* input = s.normed;
      const int hidden = bailing_int(H), width = bailing_int(F), count = bailing_int(k);
      if (type == GgmlType::Q6_K) {
        // The Q6 kernel covers 8 rows per 256-thread block and the Q4 kernel one row per block.
        // Each expert gets one grid row, and its activations land in its F-wide part of
        // s.activated.
        launch_grouped("bailing_q6_grouped_swiglu_warp", bailing_blocks(F, 8), static_cast<uint32_t>(k), 256, gate_ptrs,
                       up_ptrs, input, s.activated, hidden, width, count);
      } else {
        launch_grouped("q4k_grouped_swiglu", static_cast<uint32_t>(F), static_cast<uint32_t>(k), 128, gate_ptrs,
                       up_ptrs, input, s.activated, hidden, width, count);
      }
      const float* activated = s.activated;
      if (type == GgmlType::Q6_K) {
        // Sums each expert's down projection, scaled by its route weight, into wide_d.
        launch_grouped("bailing_q6_grouped_accumulate_warp", bailing_blocks(H, 8), 1, 256, down_ptrs, activated,
                       s.wide_d, route_weights, width, hidden, count);
      } else {
        launch_grouped("q4k_grouped_accumulate", static_cast<uint32_t>(H), 1, 128, down_ptrs, activated, s.wide_d,
                       route_weights, width, hidden, count);
      }
    } else {
      // Runs one expert at a time: gate and up, SwiGLU with the layer's limit into wide_c, down
      // into wide_b, then an add into wide_d at its route weight.
      for (uint64_t r = 0; r < k; ++r) {
        const uint64_t e = static_cast<uint64_t>(ids[r]);
        matvec({L.ffn_gate.data + e * gate_stride, L.ffn_gate.type}, s.normed, s.wide_a, H, F);
        matvec({L.ffn_up.data + e * up_stride, L.ffn_up.type}, s.normed, s.wide_b, H, F);
        swiglu(B.routed_swiglu_limit, F);
        matvec({L.ffn_down.data + e * down_stride, L.ffn_down.type}, s.wide_c, s.wide_b, F, H);
        tembrisol_gpu_scaled_add(s.wide_d, s.wide_b, weights[r], bailing_int(H));
      }
    }
    // The shared-expert weights are optional at binding, so it runs only when all three are
    // present; it is added at weight 1.
    if (bailing_has_shared_expert(B, g) && L.ffn_gate_shexp.data != nullptr && L.ffn_up_shexp.data != nullptr &&
        L.ffn_down_shexp.data != nullptr) {
      const uint64_t S = g.shared_ffn_length;
      matvec(L.ffn_gate_shexp, s.normed, s.wide_a, H, S);
      matvec(L.ffn_up_shexp, s.normed, s.wide_b, H, S);
      swiglu(B.shared_swiglu_limit, S);
      matvec(L.ffn_down_shexp, s.wide_c, s.wide_b, S, H);
      tembrisol_gpu_scaled_add(s.wide_d, s.wide_b, 1.0f, bailing_int(H));
    }
    const float* sum = s.wide_d;
    launch("bailing_copy", 32, 1, 256, y, sum, bailing_int(H));
  }

  // A dense SwiGLU FFN of ffn_length, whose down projection writes straight into y.
  void dense(const BailingGpuLayer& L, const BailingLayer& B, float* y) const {
    matvec(L.ffn_gate, s.normed, s.wide_a, g.hidden, g.ffn_length);
    matvec(L.ffn_up, s.normed, s.wide_b, g.hidden, g.ffn_length);
    swiglu(B.routed_swiglu_limit, g.ffn_length);
    matvec(L.ffn_down, s.wide_c, y, g.ffn_length, g.hidden);
  }
};

}  // namespace

// Decodes one token at the slot's current position and writes the vocabulary's logits into out.
// Each layer runs attn_norm, the mixer into mixer_out, the residual from x, ffn_norm, the FFN into
// y and the residual from mixer_out. x and y then swap, so x holds the layer output.
void bailing_gpu_decode_token(BailingRuntime& rt, uint32_t index, uint32_t token, float* out) {
  // Binds the device context once per calling thread, before any launch.
  bind_bailing_cuda_context();
  BailingSlot& slot = bailing_slot(rt, index);
  BailingGpuState& s = *rt.gpu;
  const BailingGeometry& g = rt.geometry;
  // Grouped Q6 experts are used unless the variable starts with '0'.
  const bool grouped_q6 = !env_starts_with("TEMBRISOL_BAILING_GROUPED_Q6_DECODE", '0');
  const std::vector<BailingSlotDeviceCache>& caches = s.slot_caches.at(index);
  const Decode d{s, g, slot.token_count};
  const uint64_t H = g.hidden;
  float* x = s.hidden_a;
  float* y = s.hidden_b;
  bailing_profile_count(0, rt.layers.size());
  {
    DevicePhase phase(BailingBucket::EmbeddingGather);
    const uint8_t* table = s.token_embd.data;
    // The embedding kernel chosen for the table's type gathers the token's row into x.
    launch(embedding_kernel_name(static_cast<int32_t>(s.token_embd.type), false), 32, 1, 256, table, x,
           static_cast<int>(token), bailing_int(H));
  }
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const BailingLayer& B = rt.layers[i];
    const BailingGpuLayer& L = s.layers[i];
    const BailingSlotDeviceCache& C = caches.at(i);
    {
      DevicePhase phase(B.is_mla ? BailingBucket::MlaSequential : BailingBucket::KdaSequential);
      d.rms_norm(x, L.attn_norm, s.normed, H);
      if (B.is_mla) {
        d.mla(L, C);
      } else {
        d.kda(L, C);
      }
    }
    // This phase lasts to the end of the iteration, so the residual adds and the swap are timed
    // with the FFN.
    DevicePhase phase(BailingBucket::MoeTotal);
    // mixer_out becomes the residual stream after attention: the mixer output plus the layer
    // input.
    tembrisol_gpu_scaled_add(s.mixer_out, x, 1.0f, bailing_int(H));
    d.rms_norm(s.mixer_out, L.ffn_norm, s.normed, H);
    if (B.has_experts) {
      d.experts(L, B, y, grouped_q6);
    } else {
      d.dense(L, B, y);
    }
    tembrisol_gpu_scaled_add(y, s.mixer_out, 1.0f, bailing_int(H));
    std::swap(x, y);
  }
  {
    DevicePhase phase(BailingBucket::LmHead);
    d.rms_norm(x, s.output_norm, s.normed, H);
    matvec(s.output, s.normed, s.logits, H, rt.model->config.vocab_size);
  }
  // Syncs before the download, so the LM head matvec has finished.
  check_sync();
  if (bailing_device().download(out, s.logits, rt.model->config.vocab_size * sizeof(float), nullptr) != 0) {
    fail("bailing GPU logits download failed");
  }
  // The count advances only after the logits have reached out; a throw earlier leaves it
  // unchanged.
  slot.token_count += 1;
}

}  // namespace tembrisol::v2
