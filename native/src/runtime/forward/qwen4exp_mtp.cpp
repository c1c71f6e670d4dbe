/*
 * Runs the qwen4exp multi-token-prediction head for speculative decoding on the main stream.
 * qwen4exp_mtp_kv_step only writes the head's key and value rows for a token at
 * rt.speculative.mtp_position. qwen4exp_mtp_draft_step runs the whole head block: the stream
 * input, attention through a mixer and inject, an FFN with the shared expert on the device and the
 * routed experts on the CPU, and an output mix fed to an LM-head argmax that yields the proposed
 * token. Both functions carve their scratch from the device workspace starting at offset 0, so the
 * regions of one call hold only until the next call. Both also advance mtp_position by one.
 */
#include "runtime/forward/launch_wrappers.h"
#include "backend/gpu/grid_blocks.h"
#include "runtime/forward/qwen4exp_mtp.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quant/ggml_types.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/cpu_moe_token.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/forward/mtp_head_parts.h"
#include "runtime/forward/routed_experts_token.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr const char* kKernelFailure = "native qwen4exp MTP CUDA kernel failed: ";
constexpr const char* kWorkspaceFailure = "native qwen4exp MTP workspace is too small";

// Positions of the draft block's tensors in its plan.
enum : size_t {
  // Indices into the head plan's tensors; qwen4exp_mtp_draft_step checks that the list reaches
  // kSharedScale before it uses them.
  kAttnMixNorm = 0, kQuery = 1, kKey = 2, kValue = 3, kOutput = 4, kQueryNorm = 5, kKeyNorm = 6, kFfnMixNorm = 7,
  kRouter = 8, kSharedGate = 9, kSharedUp = 10, kSharedDown = 11, kSharedScale = 12,
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

template <typename... Values>
void launch(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y, int32_t block, Values... values) {
  // Every MTP launch reports failure with the same message prefix.
  launch_main(rt, kKernelFailure, name, grid_x, grid_y, block, values...);
}

const float* weights_of(const NativeRuntime& rt, int64_t tensor) {
  return static_cast<const float*>(rt.weights.device_tensors.at(static_cast<size_t>(tensor)));
}

uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

// Regions from the workspace base, each rounded up to 256 bytes, every end
// checked against the workspace size.
struct Carver {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;

  template <typename T = float>
  T* take(uint64_t bytes) {
    // Fails on a null workspace or when the requested bytes would pass the end; the rounding added
    // after the last region is not checked.
    if (base == nullptr || offset + bytes > size) fail(kWorkspaceFailure);
    T* p = reinterpret_cast<T*>(base + offset);
    // Example: a 10-float request takes 40 bytes but moves the offset by 256, so every region
    // starts on a 256-byte step from the base.
    offset += round_up_256(bytes);
    return p;
  }
  float* floats(uint64_t n) { return take<float>(4 * n); }
};

Carver carver(NativeRuntime& rt) {
  Carver c;
  // Each carver starts at offset 0 of the shared workspace.
  c.base = static_cast<uint8_t*>(rt.device.workspace);
  c.size = rt.device.workspace_bytes;
  return c;
}

// The generic geometry plus the stream count and mixer rank.
struct Geometry {
  MtpHeadGeometry head;
  int32_t streams = 0;  // hc
  int32_t rank = 0;     // Lr
  int32_t wide = 0;     // hc x H
};

Geometry geometry(const NativeRuntime& rt) {
  Geometry g;
  g.head = mtp_head_geometry(rt);
  const ArchConfig& c = rt.model->config;
  g.streams = static_cast<int32_t>(c.hyper_connection_count);
  g.rank = static_cast<int32_t>(c.hyper_connection_low_rank);
  if (g.streams <= 0 || g.rank <= 0) fail("native qwen4exp model has no hyper-connection stream count or mixer rank");
  g.wide = g.streams * g.head.hidden;
  // The stream norm reads hc x H weights: a narrower tensor would be read
  // past its end.
  const TensorRecord& hnorm = rt.model->tensors.at(static_cast<size_t>(rt.draft.hnorm));
  if (dim(hnorm, 0) != static_cast<uint64_t>(g.wide)) {
    fail("native qwen4exp MTP tensor " + hnorm.name + " does not have the shape " + std::to_string(g.wide));
  }
  return g;
}

void rms(NativeRuntime& rt, const float* input, int64_t weights, float* output, int32_t n, float epsilon) {
  // A single block normalises the whole n-wide vector.
  launch(rt, "rms_norm", 1, 1, 256, input, weights_of(rt, weights), output, n, epsilon, int32_t{0});
}

// One mixer: its tensors and where the mix writes.
struct Mixer {
  int64_t norm = -1, down = -1, up = -1, inject = -1;
};

Mixer block_mixer(const LayerPlan& plan, bool ffn) {
  Mixer m;
  // The two mix norms come from fixed positions in the head plan; the other mixer tensors are
  // looked up by role.
  m.norm = plan.tensors.at(ffn ? kFfnMixNorm : kAttnMixNorm);
  m.down = plan.role(ffn ? LayerRole::HcFfnDown : LayerRole::HcAttnDown);
  m.up = plan.role(ffn ? LayerRole::HcFfnUp : LayerRole::HcAttnUp);
  m.inject = plan.role(ffn ? LayerRole::HcFfnInject : LayerRole::HcAttnInject);
  return m;
}

Mixer output_mixer(const NativeRuntime& rt) {
  Mixer m;
  m.norm = rt.family.hc_output_norm;
  // inject stays -1, so the output mix writes no inject logits.
  m.down = rt.family.hc_output_down;
  m.up = rt.family.hc_output_up;
  return m;
}

// The carved regions the stream input and the mixes work in.
struct StreamRegions {
  float* embedded = nullptr;  // H
  float* enormed = nullptr;   // H
  float* hnormed = nullptr;   // hc x H
  float* joined = nullptr;    // 2H
  float* streams = nullptr;   // hc x H
  float* normed = nullptr;    // hc x H
  float* up = nullptr;        // hc x H
  float* low = nullptr;       // Lr
  float* inject = nullptr;    // hc (draft step only)
};

StreamRegions carve_streams(Carver& c, const Geometry& g, bool inject) {
  const uint64_t h = static_cast<uint64_t>(g.head.hidden), wide = static_cast<uint64_t>(g.wide);
  StreamRegions r;
  r.embedded = c.floats(h);
  r.enormed = c.floats(h);
  r.hnormed = c.floats(wide);
  r.joined = c.floats(2 * h);
  r.streams = c.floats(wide);
  r.normed = c.floats(wide);
  r.up = c.floats(wide);
  r.low = c.floats(static_cast<uint64_t>(g.rank));
  // The inject region exists only when asked for, so the KV step carves one region fewer.
  if (inject) r.inject = c.floats(static_cast<uint64_t>(g.streams));
  return r;
}

// The head's streams: the token's normalised embedding joined with each
// normalised previous stream, projected back to H.
void stream_input(NativeRuntime& rt, const Geometry& g, uint32_t token, const float* previous,
                  const StreamRegions& r) {
  const DraftBlock& d = rt.draft;
  const int32_t h = g.head.hidden;
  const void* table = stage_embedding_rows(rt, &token, 1);
  // A host-placed table is staged as just this token's row, so row 0 is read; otherwise the
  // token's row of the device table is read.
  const int32_t row = rt.weights.embedding_on_host ? 0 : static_cast<int32_t>(token);
  launch(rt, embedding_kernel_name(effective_tensor_type(rt, rt.weights.token_embedding), false), blocks_of(h, 256), 1,
         256, table, r.embedded, row, h);
  rms(rt, r.embedded, d.enorm, r.enormed, h, g.head.epsilon);
  // The previous streams are normalised as one hc x H vector, with the hnorm width that geometry()
  // checked.
  rms(rt, previous, d.hnorm, r.hnormed, g.wide, g.head.epsilon);
  for (int32_t i = 0; i < g.streams; ++i) {
    launch(rt, "qwen_concat_pair", blocks_of(h, 256), 1, 256, static_cast<const float*>(r.enormed),
           static_cast<const float*>(r.hnormed + static_cast<int64_t>(i) * h), r.joined, h);
    // Stream i is eh_proj applied to [enormed, normalised stream i]. With H 2048 it reads 4096
    // values and writes 2048 into stream i.
    mtp_dense_projection(rt, d.eh_proj, r.joined, r.streams + static_cast<int64_t>(i) * h, 2 * h, h);
  }
}

// The block input mixed down from the streams; with an inject tensor also
// the weights the following inject uses.
void hc_mix_step(NativeRuntime& rt, const Geometry& g, const StreamRegions& r, const Mixer& m, float* block_input) {
  const int32_t h = g.head.hidden;
  // One block per stream normalises that stream's slice into r.normed.
  launch(rt, "qwen4_group_rms", g.streams, 1, 256, static_cast<const float*>(r.streams), weights_of(rt, m.norm),
         r.normed, h, g.head.epsilon);
  mtp_dense_projection(rt, m.down, r.normed, r.low, g.wide, g.rank);
  // The SiLU scaling runs in place on the rank coefficients.
  launch(rt, "qwen4_silu_scale", blocks_of(g.rank, 256), 1, 256, r.low, g.rank, static_cast<float>(g.streams));
  mtp_dense_projection(rt, m.up, r.low, r.up, g.rank, g.wide);
  // The inject logits read the normalised streams. Without an inject tensor r.inject is left
  // untouched.
  if (m.inject >= 0) mtp_dense_projection(rt, m.inject, r.normed, r.inject, g.wide, g.streams);
  launch(rt, "qwen4_hc_mix", blocks_of(h, 256), 1, 256, static_cast<const float*>(r.normed),
         static_cast<const float*>(r.up), block_input, g.streams, h);
}

// The block output folded back into every stream with the inject weights
// of the mix right before it.
void hc_inject_step(NativeRuntime& rt, const Geometry& g, const StreamRegions& r, const float* block_output) {
  // Reads the r.inject values written by the hc_mix_step just before it.
  launch(rt, "qwen4_hc_inject", blocks_of(g.wide, 256), 1, 256, r.streams, block_output,
         static_cast<const float*>(r.inject), g.streams, g.head.hidden);
}

}  // namespace

void qwen4exp_mtp_kv_step(NativeRuntime& rt, uint32_t token, const float* previous_streams) {
  const Geometry g = geometry(rt);
  const MtpHeadGeometry& head = g.head;
  const LayerPlan& plan = mtp_head_plan(rt);
  const uint64_t position = rt.speculative.mtp_position;
  mtp_check_head_position(rt, position);
  const uint64_t kv = static_cast<uint64_t>(head.kv_heads) * static_cast<uint64_t>(head.head_dim);
  Carver c = carver(rt);
  const StreamRegions r = carve_streams(c, g, false);  // 1-8
  float* block_input = c.floats(static_cast<uint64_t>(head.hidden));  // 9
  float* keys = c.floats(kv);                                          // 10
  float* values = c.floats(kv);                                        // 11
  float* roped = c.floats(kv);                                         // 12

  stream_input(rt, g, token, previous_streams, r);
  // Only the attention input is needed: no inject weights.
  Mixer mix = block_mixer(plan, false);
  // Clearing inject is required here: carve_streams was called with false, so r.inject is null.
  mix.inject = -1;
  hc_mix_step(rt, g, r, mix, block_input);
  // No query is projected, because filling the head's cache rows needs only keys and values.
  mtp_dense_projection(rt, plan.tensors[kKey], block_input, keys, head.hidden, static_cast<int32_t>(kv));
  mtp_dense_projection(rt, plan.tensors[kValue], block_input, values, head.hidden, static_cast<int32_t>(kv));
  mtp_rope_head_keys(rt, kKernelFailure, head, keys, roped, mtp_rotary_at(rt, position));
  mtp_store_head_kv(rt, kKernelFailure, head, roped, values, position);
  // The next KV or draft step writes the following cache row.
  rt.speculative.mtp_position = position + 1;
}

uint32_t qwen4exp_mtp_draft_step(NativeRuntime& rt, uint32_t token, const float* previous_streams) {
  const Geometry g = geometry(rt);
  const MtpHeadGeometry& head = g.head;
  const LayerPlan& plan = mtp_head_plan(rt);
  const auto& t = plan.tensors;
  // A dense head, or a plan without a kSharedScale entry, has no shared expert for the FFN below.
  if (head.dense || t.size() <= kSharedScale) fail("native qwen4exp MTP draft block has no shared expert");
  const uint64_t position = rt.speculative.mtp_position;
  mtp_check_head_position(rt, position);
  const uint64_t h = static_cast<uint64_t>(head.hidden);
  const uint64_t w = static_cast<uint64_t>(head.widest);
  const uint64_t q_width = static_cast<uint64_t>(head.heads) * static_cast<uint64_t>(head.head_dim);
  const int32_t kv = head.kv_heads * head.head_dim;
  // A negative used count sizes the regions as 0; the routing check below then rejects it.
  const uint64_t used = static_cast<uint64_t>(std::max(head.used, 0));
  Carver c = carver(rt);
  const StreamRegions r = carve_streams(c, g, true);  // 1-9
  float* block_input = c.floats(h);                   // 10
  float* block_output = c.floats(h);                  // 11
  float* proj_a = c.floats(w);                        // 12
  float* proj_b = c.floats(w);                        // 13
  float* proj_c = c.floats(w);                        // 14
  float* queries = c.floats(w);                       // 15
  c.floats(used * static_cast<uint64_t>(std::max(head.expert_ffn, head.ffn)));  // 16, reserved
  float* router = c.floats(static_cast<uint64_t>(std::max(head.experts, 0)));   // 17
  int32_t* ids = c.take<int32_t>(4 * used);                                     // 18
  float* route_weights = c.floats(used);                                        // 19
  void* q8_values = c.take<uint8_t>(h);                                         // 20
  // The Q8 LM-head input takes one byte per value, plus 4 scale bytes per 32-value group with one
  // spare group.
  void* q8_scales = c.take<uint8_t>((h / 32 + 1) * 4);                          // 21
  uint64_t* argmax = c.take<uint64_t>(256);                                     // 22
  // One score per head for each context row, enough for any token count up to capacity.
  float* scores = c.floats(static_cast<uint64_t>(head.heads) * head.context);   // 23

  stream_input(rt, g, token, previous_streams, r);

  // Attention.
  hc_mix_step(rt, g, r, block_mixer(plan, false), block_input);
  // The projection is 2 x q_width wide: queries and their gates, which qwen_attention_query_mrope
  // splits below.
  mtp_dense_projection(rt, t[kQuery], block_input, proj_a, head.hidden, static_cast<int32_t>(2 * q_width));
  mtp_dense_projection(rt, t[kKey], block_input, proj_b, head.hidden, kv);
  mtp_dense_projection(rt, t[kValue], block_input, proj_c, head.hidden, kv);
  const MtpRotary rot = mtp_rotary_at(rt, position);
  // The gates follow the queries in the same region.
  float* gates = queries + q_width;
  launch(rt, "qwen_attention_query_mrope", head.heads, 1, 256, static_cast<const float*>(proj_a),
         weights_of(rt, t[kQueryNorm]), queries, gates, head.heads, head.head_dim, head.rotary, rot.position,
         head.theta, head.epsilon, rot.row, rot.column, rot.sections[0], rot.sections[1], rot.sections[2],
         rot.sections[3]);
  // proj_a is free after the query kernel, so it holds the rotated keys until they are stored with
  // the values in proj_c.
  mtp_rope_head_keys(rt, kKernelFailure, head, proj_b, proj_a, rot);
  mtp_store_head_kv(rt, kKernelFailure, head, proj_a, proj_c, position);
  // The count includes the row just stored for this token.
  const int32_t tokens = static_cast<int32_t>(static_cast<uint32_t>(position + 1));
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(head.context));
  const float scale = 1.0f / std::sqrt(static_cast<float>(head.head_dim));
  const void* k_cache = slot_state_at(rt, plan.state_k);
  const void* v_cache = slot_state_at(rt, plan.state_v);
  // The grid is heads by 256-token blocks.
  launch(rt, mtp_scores_kernel(cache_type_k(rt)), head.heads, blocks_of(tokens, 256), 256,
         static_cast<const float*>(queries), k_cache, scores, head.heads, head.kv_heads, head.head_dim, tokens,
         capacity, scale);
  // The attention values are written into proj_b.
  launch(rt, mtp_values_kernel(cache_type_v(rt)), head.heads, 1, 256, static_cast<const float*>(scores), v_cache,
         proj_b, head.heads, head.kv_heads, head.head_dim, tokens, capacity);
  // The gated attention output is written into proj_c.
  launch(rt, "qwen_attention_gate", blocks_of(static_cast<int64_t>(q_width), 256), 1, 256,
         static_cast<const float*>(proj_b), static_cast<const float*>(gates), proj_c, static_cast<int32_t>(q_width));
  mtp_dense_projection(rt, t[kOutput], proj_c, block_output, static_cast<int32_t>(q_width), head.hidden);
  hc_inject_step(rt, g, r, block_output);

  // FFN: the shared expert on the device, the routed experts on the host.
  hc_mix_step(rt, g, r, block_mixer(plan, true), block_input);
  // These are also the bounds that the host expert id check and the region sizes rely on.
  if (head.experts <= 0 || head.used <= 0 || head.used > head.experts) fail("native qwen4exp MTP routing failed");
  mtp_dense_projection(rt, t[kRouter], block_input, router, head.hidden, head.experts);
  void* stream = rt.streams.main_stream;
  if (tembrisol_gpu_route_topk(router, ids, route_weights, head.experts, head.used, stream) != 0) {
    fail("native qwen4exp MTP routing failed");
  }
  const TokenStaging s = token_staging(rt, head.used, head.hidden, head.expert_ffn);
  // The host staging for ids, weights, input and output must fit in the host workspace.
  if (s.host == nullptr || s.end > rt.device.host_workspace_bytes) fail("native qwen4exp MTP route transfer failed");
  // The downloads are only queued here; the host reads them after the stream sync below, which
  // also waits for the shared-expert launches.
  if (tembrisol_gpu_download(s.host_ids(), ids, used * 4, stream) != 0 ||
      tembrisol_gpu_download(s.host_weights(), route_weights, used * 4, stream) != 0 ||
      tembrisol_gpu_download(s.host_input(), block_input, h * 4, stream) != 0) {
    fail("native qwen4exp MTP route transfer failed");
  }
  const int32_t f = head.ffn;
  mtp_dense_projection(rt, t[kSharedGate], block_input, proj_a, head.hidden, f);
  // Gate and up sit side by side in proj_a, the layout silu_mul reads to write f values into
  // proj_b.
  mtp_dense_projection(rt, t[kSharedUp], block_input, proj_a + f, head.hidden, f);
  launch(rt, "silu_mul", blocks_of(f, 256), 1, 256, static_cast<const float*>(proj_a), proj_b, f);
  mtp_dense_projection(rt, t[kSharedDown], proj_b, proj_c, f, head.hidden);
  const int64_t gate = t[kSharedScale];
  const bool bf16_gate = rt.model->tensors[static_cast<size_t>(gate)].type == GgmlType::BF16;
  // The shared-expert output in proj_c is scaled using the block input and the scale tensor; the
  // BF16 variant is chosen when that tensor is stored as BF16.
  launch(rt, bf16_gate ? "qwen_shared_scale_bf16" : "qwen_shared_scale", 1, 1, 256,
         static_cast<const float*>(block_input), static_cast<const void*>(weights_of(rt, gate)), proj_c, head.hidden);
  // The host may touch the downloaded ids, weights and input only after this sync.
  if (tembrisol_gpu_stream_sync(stream) != 0) fail("native qwen4exp MTP route synchronization failed");
  int32_t* host_ids = s.host_ids();
  float* host_weights = s.host_weights();
  for (int32_t i = 0; i < head.used; ++i) {
    // Every id is checked before fold_down_scales or the CPU MoE indexes expert tables with it.
    if (host_ids[i] < 0 || host_ids[i] >= head.experts) {
      fail("native qwen4exp MTP routing selected an invalid expert");
    }
  }
  fold_down_scales(rt, plan, host_ids, host_weights, head.used);
  cpu_moe_token(rt, plan, host_ids, host_weights, head.used, s.host_input(), s.host_scratch(), s.host_output());
  // queries is free after the attention output projection, so it receives the routed experts' sum.
  if (tembrisol_gpu_upload(queries, s.host_output(), h * 4, stream) != 0) {
    fail("native qwen4exp MTP expert upload failed");
  }
  // The shared-expert output plus the routed sum gives the FFN output in proj_c.
  launch(rt, "scaled_add", blocks_of(head.hidden, 256), 1, 256, proj_c, static_cast<const float*>(queries), 1.0f,
         head.hidden);
  hc_inject_step(rt, g, r, proj_c);
  // The next draft step starts from these streams.
  launch(rt, "qwen_copy_vector", blocks_of(g.wide, 256), 1, 256, static_cast<const float*>(r.streams),
         mtp_draft_hidden(rt), g.wide);

  // The output mix stands for the final norm: its row is the LM-head input.
  hc_mix_step(rt, g, r, output_mixer(rt), block_input);
  // Zeroes the 8-byte argmax word before the LM-head kernel writes it.
  if (tembrisol_gpu_memset(argmax, 0, 8, stream) != 0) fail("native qwen4exp MTP argmax reset failed");
  const int64_t lm = rt.weights.lm_head;
  const int32_t lm_type = effective_tensor_type(rt, lm);
  const void* lm_weights = rt.weights.device_tensors.at(static_cast<size_t>(lm));
  // Eight vocabulary rows per block: a 32,000-token vocabulary gives 4,000 blocks.
  const int32_t grid = blocks_of(head.vocabulary, 8);
  const char* q8 = q8_lm_head_argmax_kernel(static_cast<GgmlType>(lm_type));
  // The Q8 path needs a kernel for the LM-head type, the decode switch on, and a hidden width that
  // is a multiple of 256.
  if (q8 != nullptr && iq2_q8_decode_enabled() && head.hidden % 256 == 0) {
    const float* input = block_input;
    int32_t width = head.hidden;
    void* arguments[] = {&input, &q8_values, &q8_scales, &width};
    // One block of 32 threads per 32-value group quantises the LM-head input.
    if (tembrisol_gpu_launch_named("quantize_q8_blocks", static_cast<uint32_t>(blocks_of(head.hidden, 32)), 1, 32, 0,
                                   stream, arguments) != 0) {
      fail("native qwen4exp MTP activation quantization failed");
    }
    launch(rt, q8, grid, 1, 256, lm_weights, static_cast<const void*>(q8_values), static_cast<const void*>(q8_scales),
           argmax, head.hidden, head.vocabulary);
  } else {
    launch(rt, lm_head_argmax_kernel(static_cast<GgmlType>(lm_type)), grid, 1, 256, lm_weights,
           static_cast<const float*>(block_input), argmax, head.hidden, head.vocabulary);
  }
  uint64_t word = 0;
  // The host may read the word only after the stream finishes.
  if (tembrisol_gpu_download(&word, argmax, 8, stream) != 0 || tembrisol_gpu_stream_sync(stream) != 0) {
    fail("native qwen4exp MTP output synchronization failed");
  }
  rt.speculative.mtp_position = position + 1;
  // Counts one proposed draft token per completed draft step.
  rt.counters.speculation.proposed += 1;
  // The token is returned as the bitwise complement of the argmax word's low 32 bits.
  return ~static_cast<uint32_t>(word & 0xFFFFFFFFull);
}

}  // namespace tembrisol::v2
