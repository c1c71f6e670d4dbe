/*
 * Runs a multi-token-prediction draft head on the GPU: one decoder block, bound from the model's
 * draft plan, that takes the previous hidden row and a token and proposes the next token by argmax
 * over the LM head. The head keeps its own K/V cache in slot state. Each stepping function first
 * derives the head geometry from the config and plan. It then carves its scratch from the start of
 * the shared device workspace and launches on the main stream, so no scratch survives from one
 * call to the next. rt.speculative.mtp_position is the head's next cache row: the draft and KV
 * steps advance it by one and the pair commit by two. mtp_commit_verified resets it to the
 * verified start, re-feeds the accepted tokens and stores the carry row.
 */
#include "runtime/forward/mtp_draft.h"
#include "backend/gpu/grid_blocks.h"
#include "runtime/forward/mtp_head_parts.h"
#include "runtime/forward/qwen4exp_mtp.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quant/ggml_types.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/cpu_moe_token.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/routed_experts_token.h"
#include "runtime/image_positions.h"
#include "runtime/layer_window.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Prefix of every thrown launch error in the single-token paths; the kernel name is appended by
// launch_main.
constexpr const char* kKernelFailure = "native MTP CUDA kernel failed: ";
// Prefix for the two-row commit path, so its failures can be told apart from single-step ones.
constexpr const char* kPairFailure = "native MTP batch-commit kernel failed: ";

// Positions of the draft block's tensors in its plan.
enum : size_t {
  // Indices into plan.tensors. In a dense block kRouterOrGate, kSharedGateOrUp and kSharedUpOrDown
  // hold the FFN gate, up and down; in a routed block they hold the router and the shared expert's
  // gate and up.
  kAttnNorm = 0, kQuery = 1, kKey = 2, kValue = 3, kOutput = 4, kQueryNorm = 5, kKeyNorm = 6, kPostNorm = 7,
  kRouterOrGate = 8, kSharedGateOrUp = 9, kSharedUpOrDown = 10, kSharedDown = 11, kSharedScale = 12,
};

// Every failure in this file is reported by throwing, so a caller sees either a completed step or
// an exception.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Thin local alias so call sites read shorter; each value must match the kernel parameter's type
// exactly, hence the many explicit casts below.
template <typename... Values>
void launch(NativeRuntime& rt, const char* failure, const char* name, int32_t grid_x, int32_t grid_y, int32_t block,
            Values... values) {
  launch_main(rt, failure, name, grid_x, grid_y, block, values...);
}

// Falls back to the numeric type id when the type has no known name, e.g. an unknown id 99 yields
// "99".
std::string type_name(int32_t type) {
  const char* name = ggml_type_name(static_cast<GgmlType>(type));
  return name != nullptr ? name : std::to_string(type);
}

// Missing dimensions read as 0 rather than throwing, so a malformed tensor shows up as a zero
// width.
uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

using Geometry = MtpHeadGeometry;

// Requires the draft block to exist with at least the attention tensors through the post-norm
// (eight entries); later FFN tensors are checked where they are used.
const LayerPlan& draft_plan(const NativeRuntime& rt) {
  if (!rt.draft.present || rt.draft.plan.tensors.size() <= kPostNorm) {
    fail("native MTP draft head is not bound: the model has no draft block");
  }
  return rt.draft.plan;
}

// Recomputed on every call from config and plan. Zero config values fall back to defaults: theta
// 1e6, epsilon 1e-6, and a rotary width equal to the head size.
Geometry geometry(const NativeRuntime& rt) {
  const ArchConfig& c = rt.model->config;
  const LayerPlan& plan = draft_plan(rt);
  const auto& tensors = rt.model->tensors;
  Geometry g;
  g.hidden = static_cast<int32_t>(c.embedding_length);
  g.heads = static_cast<int32_t>(c.head_count);
  g.kv_heads = static_cast<int32_t>(layer_kv_heads(c, static_cast<uint64_t>(rt.model->mtp_layer)));
  // Checked before the division below, which would otherwise divide by zero.
  if (g.kv_heads <= 0 || g.heads <= 0) fail("native MTP draft head needs attention.head_count and head_count_kv");
  // Head size comes from the key projection's output rows split across KV heads, e.g. 1024 rows
  // over 8 KV heads gives 128.
  g.head_dim = static_cast<int32_t>(dim(tensors[static_cast<size_t>(plan.tensors[kKey])], 1) / g.kv_heads);
  // Creation held the draft block's rotary width within its heads.
  g.rotary = c.rope_dimension_count != 0 ? static_cast<int32_t>(c.rope_dimension_count) : g.head_dim;
  g.theta = c.rope_freq_base != 0.0f ? c.rope_freq_base : 1000000.0f;
  g.epsilon = c.layer_norm_rms_epsilon != 0.0f ? c.layer_norm_rms_epsilon : 1e-6f;
  g.dense = plan.dense_ffn != 0;
  g.experts = static_cast<int32_t>(c.expert_count);
  g.used = static_cast<int32_t>(c.expert_used_count);
  // The FFN width is read from the gate in a dense block, or from the shared expert's gate in a
  // routed block.
  const size_t width_tensor = g.dense ? kRouterOrGate : kSharedGateOrUp;
  if (plan.tensors.size() <= width_tensor) fail("native MTP draft block has no FFN");
  g.ffn = static_cast<int32_t>(dim(tensors[static_cast<size_t>(plan.tensors[width_tensor])], 1));
  // Routed experts take their width from the first expert tensor, which a routed plan must have.
  if (!g.dense) g.expert_ffn = static_cast<int32_t>(dim(tensors[static_cast<size_t>(plan.expert_tensors[0])], 1));
  // Gate and up rows share projection A; queries and gates fill it too.
  g.widest = static_cast<int32_t>(std::max<uint64_t>(
      {rt.weights.max_matrix_rows, 2ull * static_cast<uint64_t>(g.ffn),
       2ull * static_cast<uint64_t>(g.heads) * static_cast<uint64_t>(g.head_dim),
       static_cast<uint64_t>(g.hidden)}));
  // Also the K/V cache capacity in rows; attention scratch is sized heads x context.
  g.context = rt.options.context;
  g.vocabulary = static_cast<int32_t>(c.vocab_size);
  return g;
}

// Regions laid out from the workspace base, each rounded up to 256 bytes,
// every end checked against the workspace size.
struct Carver {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;
  const char* failure = nullptr;

  template <typename T = float>
  T* take(uint64_t bytes) {
    // A missing workspace and an overrun both throw the caller's message rather than returning
    // null.
    if (base == nullptr || offset + bytes > size) fail(failure);
    T* p = reinterpret_cast<T*>(base + offset);
    offset += round_up_256(bytes);
    return p;
  }
  // Counts are in floats, four bytes each.
  float* floats(uint64_t n) { return take<float>(4 * n); }
};

// Every carver starts at offset 0 of the same workspace, so regions from different calls alias.
Carver carver(NativeRuntime& rt, const char* failure) {
  Carver c;
  c.base = static_cast<uint8_t*>(rt.device.workspace);
  c.size = rt.device.workspace_bytes;
  c.failure = failure;
  return c;
}

// at() throws on an out-of-range tensor index instead of reading past the table.
const float* weights_of(const NativeRuntime& rt, int64_t tensor) {
  return static_cast<const float*>(rt.weights.device_tensors.at(static_cast<size_t>(tensor)));
}

// One 256-thread block normalises the whole vector.
void rms(NativeRuntime& rt, const float* input, int64_t weights, float* output, int32_t n, float epsilon) {
  launch(rt, kKernelFailure, "rms_norm", 1, 1, 256, input, weights_of(rt, weights), output, n, epsilon, int32_t{0});
}

void copy_vector(NativeRuntime& rt, const char* failure, const float* input, float* output, int64_t n) {
  launch(rt, failure, "qwen_copy_vector", blocks_of(n, 256), 1, 256, input, output, static_cast<int32_t>(n));
}

// When the embedding lives on the host, only this token's row is staged and sits at row 0;
// otherwise the device table is indexed by the token id.
void embed(NativeRuntime& rt, uint32_t token, float* output, int32_t hidden) {
  const void* table = stage_embedding_rows(rt, &token, 1);
  const int32_t row = rt.weights.embedding_on_host ? 0 : static_cast<int32_t>(token);
  const char* kernel = embedding_kernel_name(effective_tensor_type(rt, rt.weights.token_embedding), false);
  launch(rt, kKernelFailure, kernel, blocks_of(hidden, 256), 1, 256, table, output, row, hidden);
}

// Chooses the score kernel that reads the head's K cache in its stored format; unlisted types use
// the plain float kernel.
const char* k_scores_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::Turbo4: return "kv_attention_scores_turbo4";
    case KvCacheType::Turbo3: return "kv_attention_scores_turbo3";
    case KvCacheType::Q8_0: return "kv_attention_scores_q8";
    case KvCacheType::BF16: return "kv_attention_scores_bf16";
    case KvCacheType::F16: return "kv_attention_scores_f16";
    default: return "kv_attention_scores";
  }
}

// Same choice for the V cache, which may use a different type from the K cache.
const char* v_values_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::Turbo4: return "kv_attention_values_turbo4";
    case KvCacheType::Turbo3: return "kv_attention_values_turbo3";
    case KvCacheType::Q8_0: return "kv_attention_values_q8";
    case KvCacheType::BF16: return "kv_attention_values_bf16";
    case KvCacheType::F16: return "kv_attention_values_f16";
    default: return "kv_attention_values";
  }
}

using RotaryArgs = MtpRotary;

// Converts the multimodal rope position for this slot (temporal, row, column and four section
// widths) into the kernel's 32-bit arguments; positions are truncated to 32 bits.
RotaryArgs rotary_at(const NativeRuntime& rt, uint64_t position) {
  const MropePosition m = mrope_positions(rt.model->config.rope_dimension_sections, rt.sequence.slot_images, position);
  RotaryArgs r;
  r.position = static_cast<int32_t>(static_cast<uint32_t>(m.temporal));
  r.row = static_cast<int32_t>(m.row);
  r.column = static_cast<int32_t>(m.column);
  for (int i = 0; i < 4; ++i) r.sections[i] = static_cast<int32_t>(m.sections[static_cast<size_t>(i)]);
  return r;
}

void rope_keys(NativeRuntime& rt, const char* failure, const Geometry& g, const float* projected, float* keys,
               const RotaryArgs& r) {
  // Normalises each KV head with the key norm and rotates the first g.rotary dimensions, one block
  // per KV head.
  const LayerPlan& plan = draft_plan(rt);
  launch(rt, failure, "qwen_attention_key_mrope", g.kv_heads, 1, 256, projected, weights_of(rt, plan.tensors[kKeyNorm]),
         keys, g.kv_heads, g.head_dim, g.rotary, r.position, g.theta, g.epsilon, r.row, r.column, r.sections[0],
         r.sections[1], r.sections[2], r.sections[3]);
}

// K and V of one token into the head's cache row `position`.
void store_kv(NativeRuntime& rt, const char* failure, const Geometry& g, const float* keys, const float* values,
              uint64_t position) {
  const LayerPlan& plan = draft_plan(rt);
  // The head's K and V caches live in the active slot's state at offsets from the plan.
  void* k_cache = slot_state_at(rt, plan.state_k);
  void* v_cache = slot_state_at(rt, plan.state_v);
  const int32_t slot = static_cast<int32_t>(static_cast<uint32_t>(position));
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(g.context));
  // Writes row `slot` of each KV head, converting to the cache type on store; the caller has
  // already checked the position against the capacity.
  launch(rt, failure, k_store_kernel(cache_type_k(rt)), g.kv_heads, 1, 256, keys, k_cache, g.kv_heads, g.head_dim, slot,
         capacity);
  launch(rt, failure, v_store_kernel(cache_type_v(rt)), g.kv_heads, 1, 256, values, v_cache, g.kv_heads, g.head_dim,
         slot, capacity);
}

// The head has room for one entry per context position; a position past it
// would be written outside the cache.
void check_position(const NativeRuntime& rt, uint64_t position) {
  // Called with the highest position about to be written, e.g. position + 1 for a two-row commit.
  if (position >= rt.options.context) fail("native MTP draft head position exceeds the context");
}

// Embedding, the two input norms, their concatenation and eh_proj into x.
void head_input(NativeRuntime& rt, const Geometry& g, uint32_t token, const float* previous, float* embedded,
                float* enormed, float* hnormed, float* joined, float* x) {
  // The enorm, hnorm and eh_proj tensors belong to the draft block itself, not to its layer plan.
  const DraftBlock& d = rt.draft;
  const int32_t h = g.hidden;
  embed(rt, token, embedded, h);
  rms(rt, embedded, d.enorm, enormed, h, g.epsilon);
  rms(rt, previous, d.hnorm, hnormed, h, g.epsilon);
  // joined holds [normalised embedding, normalised previous hidden], 2h floats, which eh_proj maps
  // back to h.
  launch(rt, kKernelFailure, "qwen_concat_pair", blocks_of(h, 256), 1, 256, static_cast<const float*>(enormed),
         static_cast<const float*>(hnormed), joined, h);
  mtp_dense_projection(rt, d.eh_proj, joined, x, 2 * h, h);
}

}  // namespace

// Region A of the slot's speculative state: the hidden row carried into the next draft after a
// commit.
float* mtp_carry_row(const NativeRuntime& rt) {
  return static_cast<float*>(slot_state_at(rt, rt.slots.speculative.draft_hidden_a_offset));
}

// Region B: the block output of the latest draft step, written before the output norm.
float* mtp_draft_hidden(const NativeRuntime& rt) {
  return static_cast<float*>(slot_state_at(rt, rt.slots.speculative.draft_hidden_b_offset));
}

// Contiguous hidden rows of the verified tokens, kept rows of mtp_row_width floats each.
float* mtp_verified_rows(const NativeRuntime& rt) {
  return static_cast<float*>(slot_state_at(rt, rt.slots.speculative.draft_hidden_rows_offset));
}

float* mtp_hidden_history(const NativeRuntime& rt) {
  const WorkspaceLayout& layout = rt.device.rows_layout;
  // Null when the workspace is not allocated, the rows layout has fewer regions than the rows
  // buffers, or the verify-hidden region is empty.
  if (rt.device.workspace == nullptr || layout.regions.size() < static_cast<size_t>(kRowsBufferCount)) return nullptr;
  const WorkspaceRegion& r = layout[RowsBuffer::VerifyHidden];
  if (r.bytes == 0) return nullptr;
  return reinterpret_cast<float*>(static_cast<uint8_t*>(rt.device.workspace) + r.offset);
}

// Puts the head back at cache row 0 with no carried hidden row; cache contents are left as they
// are and are overwritten from row 0.
void reset_mtp_head(NativeRuntime& rt) noexcept {
  rt.speculative.mtp_position = 0;
  rt.speculative.carry_valid = 0;
}

void mtp_dense_projection(NativeRuntime& rt, int64_t tensor, const float* input, float* output, int32_t cols,
                          int32_t rows) {
  // F32 and BF16 weights take dedicated matvec kernels at eight rows per 256-thread block; every
  // other type goes through the shared decode matvec.
  const void* weights = projection_weights(rt, tensor, cols, rows);
  const int32_t type = effective_tensor_type(rt, tensor);
  if (type == static_cast<int32_t>(GgmlType::F32)) {
    launch(rt, "native MTP dense projection failed: ", "qwen_f32_matvec_warp", blocks_of(rows, 8), 1, 256, weights,
           input, output, cols, rows);
    return;
  }
  if (type == static_cast<int32_t>(GgmlType::BF16)) {
    // The BF16 kernel takes rows before columns, unlike the F32 one.
    launch(rt, "native MTP dense projection failed: ", "bf16_matvec_warp", blocks_of(rows, 8), 1, 256, weights, input,
           output, rows, cols);
    return;
  }
  const int status = launch_decode_matvec(type, weights, input, output, cols, rows, rt.streams.main_stream);
  // An unsupported type is reported with its name so the message identifies the tensor format.
  if (status == kDecodeMatvecUnsupported) fail("native MTP dense projection type is unsupported: " + type_name(type));
  if (status != 0) fail("native MTP dense projection failed");
}

void mtp_pair_projection(NativeRuntime& rt, int64_t tensor, const float* input, float* output, int32_t cols,
                         int32_t rows) {
  // Projects two consecutive input rows with the same weights. Q8_0 has a kernel doing both in one
  // launch; other types run two single projections.
  if (effective_tensor_type(rt, tensor) == static_cast<int32_t>(GgmlType::Q8_0)) {
    const void* weights = projection_weights(rt, tensor, cols, rows);
    launch(rt, kPairFailure, "q8_matvec_transposed_pair", blocks_of(rows, 8), 1, 256, weights, input, output, cols,
           rows);
    return;
  }
  mtp_dense_projection(rt, tensor, input, output, cols, rows);
  // The second row's input starts cols floats in and its output rows floats in; e.g. for eh_proj
  // with cols 2h and rows h, the input is joined + 2h and the output x + h.
  mtp_dense_projection(rt, tensor, input + cols, output + rows, cols, rows);
}

// Writes the head's K/V for one token at mtp_position without drafting, then advances the position
// by one.
void mtp_draft_kv_step(NativeRuntime& rt, uint32_t token, const float* previous_hidden) {
  if (rt.family.is_qwen4exp) {
    qwen4exp_mtp_kv_step(rt, token, previous_hidden);
    return;
  }
  const Geometry g = geometry(rt);
  const LayerPlan& plan = draft_plan(rt);
  const uint64_t position = rt.speculative.mtp_position;
  check_position(rt, position);
  const uint64_t h = static_cast<uint64_t>(g.hidden);
  // Width of one row of K or V across all KV heads.
  const uint64_t kv = static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim);
  Carver c = carver(rt, "native MTP workspace is too small");
  float* embedded = c.floats(h);
  float* enormed = c.floats(h);
  float* hnormed = c.floats(h);
  float* joined = c.floats(2 * h);
  float* x = c.floats(h);
  float* normed = c.floats(h);
  float* keys = c.floats(kv);
  float* values = c.floats(kv);
  head_input(rt, g, token, previous_hidden, embedded, enormed, hnormed, joined, x);
  // Only the K and V projections are run; queries, attention and the FFN are not needed to fill
  // the cache.
  rms(rt, x, plan.tensors[kAttnNorm], normed, g.hidden, g.epsilon);
  mtp_dense_projection(rt, plan.tensors[kKey], normed, keys, g.hidden, static_cast<int32_t>(kv));
  mtp_dense_projection(rt, plan.tensors[kValue], normed, values, g.hidden, static_cast<int32_t>(kv));
  // The roped keys go where x was: x is spent once it is normalised.
  rope_keys(rt, kKernelFailure, g, keys, x, rotary_at(rt, position));
  // The V projection is stored without rotation; only keys are roped.
  store_kv(rt, kKernelFailure, g, x, values, position);
  rt.speculative.mtp_position = position + 1;
}

// Full draft pass: head input, attention over the head's cache including this token, FFN (dense,
// or shared plus routed experts), output norm and LM-head argmax. It returns the proposed token
// and advances mtp_position by one.
uint32_t mtp_draft_step(NativeRuntime& rt, uint32_t token, const float* previous_hidden) {
  const Geometry g = geometry(rt);
  const LayerPlan& plan = draft_plan(rt);
  const auto& t = plan.tensors;
  const uint64_t position = rt.speculative.mtp_position;
  check_position(rt, position);
  const uint64_t h = static_cast<uint64_t>(g.hidden);
  const uint64_t w = static_cast<uint64_t>(g.widest);
  const uint64_t q_width = static_cast<uint64_t>(g.heads) * static_cast<uint64_t>(g.head_dim);
  const int32_t kv = g.kv_heads * g.head_dim;
  // A negative expert count sizes routing regions as empty instead of wrapping.
  const uint64_t used = static_cast<uint64_t>(std::max(g.used, 0));
  Carver c = carver(rt, "native MTP workspace is too small");
  float* embedded = c.floats(h);                          // 1
  float* enormed = c.floats(h);                           // 2
  float* hnormed = c.floats(h);                           // 3
  float* joined = c.floats(2 * h);                        // 4
  float* x = c.floats(h);                                 // 5
  float* block = c.floats(h);                             // 6
  float* normed = c.floats(h);                            // 7
  // proj_a, proj_b and proj_c are reused across stages; widest covers their largest use, such as
  // the query-plus-gate projection of 2 x heads x head_dim.
  float* proj_a = c.floats(w);                            // 8
  float* proj_b = c.floats(w);                            // 9
  float* proj_c = c.floats(w);                            // 10
  float* queries = c.floats(w);                           // 11
  c.floats(used * static_cast<uint64_t>(std::max(g.expert_ffn, g.ffn)));  // 12, reserved
  float* router = c.floats(static_cast<uint64_t>(std::max(g.experts, 0)));  // 13
  // Four bytes per selected expert id.
  int32_t* ids = c.take<int32_t>(4 * used);               // 14
  float* route_weights = c.floats(used);                  // 15
  // Only the first 8 bytes are reset and read back; the rest of the region is reserved.
  uint64_t* argmax = c.take<uint64_t>(256);               // 16
  // One score per head per cache row, up to the full context.
  float* scores = c.floats(static_cast<uint64_t>(g.heads) * g.context);  // 17
  void* q8_values = c.take<uint8_t>(h);                   // 18
  // One byte per activation plus four bytes of scale per 32-value block, with a spare block; e.g.
  // h 2048 gives 2048 bytes and 65 x 4 = 260 bytes.
  void* q8_scales = c.take<uint8_t>((h / 32 + 1) * 4);    // 19

  head_input(rt, g, token, previous_hidden, embedded, enormed, hnormed, joined, x);
  rms(rt, x, t[kAttnNorm], normed, g.hidden, g.epsilon);
  // The query tensor yields 2 x q_width rows: per-head queries followed by their output gates.
  mtp_dense_projection(rt, t[kQuery], normed, proj_a, g.hidden, static_cast<int32_t>(2 * q_width));
  mtp_dense_projection(rt, t[kKey], normed, proj_b, g.hidden, kv);
  mtp_dense_projection(rt, t[kValue], normed, proj_c, g.hidden, kv);

  const RotaryArgs r = rotary_at(rt, position);
  // The query kernel splits proj_a into normed, roped queries and their gates, both inside the
  // queries region.
  float* gates = queries + q_width;
  launch(rt, kKernelFailure, "qwen_attention_query_mrope", g.heads, 1, 256, static_cast<const float*>(proj_a),
         weights_of(rt, t[kQueryNorm]), queries, gates, g.heads, g.head_dim, g.rotary, r.position, g.theta, g.epsilon,
         r.row, r.column, r.sections[0], r.sections[1], r.sections[2], r.sections[3]);
  // proj_a is free once the query kernel has read it, so the roped keys go there.
  rope_keys(rt, kKernelFailure, g, proj_b, proj_a, r);
  store_kv(rt, kKernelFailure, g, proj_a, proj_c, position);

  // Attention over every cached entry of the head, this one included.
  const int32_t tokens = static_cast<int32_t>(static_cast<uint32_t>(position + 1));
  // tokens counts rows 0 through this position; capacity is the per-head row stride of the cache.
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(g.context));
  const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
  const void* k_cache = slot_state_at(rt, plan.state_k);
  const void* v_cache = slot_state_at(rt, plan.state_v);
  // The score grid is heads by 256-row chunks of the cache; the values kernel then writes each
  // head's attention output into proj_b.
  launch(rt, kKernelFailure, k_scores_kernel(cache_type_k(rt)), g.heads, blocks_of(tokens, 256), 256,
         static_cast<const float*>(queries), k_cache, scores, g.heads, g.kv_heads, g.head_dim, tokens, capacity, scale);
  launch(rt, kKernelFailure, v_values_kernel(cache_type_v(rt)), g.heads, 1, 256, scores, v_cache, proj_b, g.heads,
         g.kv_heads, g.head_dim, tokens, capacity);
  // The attention output is multiplied by the gates into proj_c before the output projection.
  launch(rt, kKernelFailure, "qwen_attention_gate", blocks_of(static_cast<int64_t>(q_width), 256), 1, 256,
         static_cast<const float*>(proj_b), static_cast<const float*>(gates), proj_c, static_cast<int32_t>(q_width));
  mtp_dense_projection(rt, t[kOutput], proj_c, block, static_cast<int32_t>(q_width), g.hidden);
  // Adds the block input x as the residual, giving the attention sublayer's output in `block`.
  launch(rt, kKernelFailure, "scaled_add", blocks_of(g.hidden, 256), 1, 256, block, static_cast<const float*>(x), 1.0f,
         g.hidden);
  rms(rt, block, t[kPostNorm], normed, g.hidden, g.epsilon);

  if (g.dense) {
    // Dense FFN: gate and up fill the two halves of proj_a, silu_mul combines them into proj_b,
    // and the down projection writes proj_c.
    mtp_dense_projection(rt, t[kRouterOrGate], normed, proj_a, g.hidden, g.ffn);
    mtp_dense_projection(rt, t[kSharedGateOrUp], normed, proj_a + g.ffn, g.hidden, g.ffn);
    launch(rt, kKernelFailure, "silu_mul", blocks_of(g.ffn, 256), 1, 256, static_cast<const float*>(proj_a), proj_b,
           g.ffn);
    mtp_dense_projection(rt, t[kSharedUpOrDown], proj_b, proj_c, g.ffn, g.hidden);
  } else {
    // Routing needs at least one expert chosen and no more than exist, or top-k would be
    // meaningless.
    if (g.experts <= 0 || g.used <= 0 || g.used > g.experts) fail("native MTP routing failed");
    if (t.size() <= kSharedScale) fail("native MTP draft block has no shared expert");
    mtp_dense_projection(rt, t[kRouterOrGate], normed, router, g.hidden, g.experts);
    void* stream = rt.streams.main_stream;
    if (tembrisol_gpu_route_topk(router, ids, route_weights, g.experts, g.used, stream) != 0) {
      fail("native MTP routing failed");
    }
    // Host staging buffers sized for this token's routes, input and expert output; their end must
    // fit the host workspace.
    const TokenStaging s = token_staging(rt, g.used, g.hidden, g.expert_ffn);
    if (s.host == nullptr || s.end > rt.device.host_workspace_bytes) fail("native MTP route transfer failed");
    // These downloads are queued on the stream and are only complete after the synchronisation
    // further down.
    if (tembrisol_gpu_download(s.host_ids(), ids, used * 4, stream) != 0 ||
        tembrisol_gpu_download(s.host_weights(), route_weights, used * 4, stream) != 0 ||
        tembrisol_gpu_download(s.host_input(), normed, h * 4, stream) != 0) {
      fail("native MTP route transfer failed");
    }
    // The shared expert is queued before the host waits for the routes.
    const int32_t shared_type = effective_tensor_type(rt, t[kSharedGateOrUp]);
    const int32_t f = g.ffn;
    // NVFP4 and Q8_0 shared experts have fused gate-up-SiLU kernels; other types run gate and up
    // separately and combine them with silu_mul.
    if (shared_type == static_cast<int32_t>(GgmlType::NVFP4)) {
      launch(rt, kKernelFailure, "nvfp4_swiglu_transposed", f, 1, 256,
             static_cast<const void*>(weights_of(rt, t[kSharedGateOrUp])),
             static_cast<const void*>(weights_of(rt, t[kSharedUpOrDown])), static_cast<const float*>(normed), proj_b,
             g.hidden, f, plan.shared_gate_scale, plan.shared_up_scale);
      launch(rt, kKernelFailure, "nvfp4_matvec_transposed", g.hidden, 1, 256,
             static_cast<const void*>(weights_of(rt, t[kSharedDown])), static_cast<const float*>(proj_b), proj_c, f,
             g.hidden, plan.shared_down_scale);
    } else if (shared_type == static_cast<int32_t>(GgmlType::Q8_0)) {
      launch(rt, kKernelFailure, "q8_swiglu_transposed_warp", blocks_of(f, 8), 1, 256,
             static_cast<const void*>(weights_of(rt, t[kSharedGateOrUp])),
             static_cast<const void*>(weights_of(rt, t[kSharedUpOrDown])), static_cast<const float*>(normed), proj_b,
             g.hidden, f);
      mtp_dense_projection(rt, t[kSharedDown], proj_b, proj_c, f, g.hidden);
    } else {
      mtp_dense_projection(rt, t[kSharedGateOrUp], normed, proj_a, g.hidden, f);
      mtp_dense_projection(rt, t[kSharedUpOrDown], normed, proj_a + f, g.hidden, f);
      launch(rt, kKernelFailure, "silu_mul", blocks_of(f, 256), 1, 256, static_cast<const float*>(proj_a), proj_b, f);
      mtp_dense_projection(rt, t[kSharedDown], proj_b, proj_c, f, g.hidden);
    }
    // The shared expert's output in proj_c is scaled by a gate computed from the normalised input;
    // the BF16 kernel is picked by the tensor's stored type.
    const int64_t gate = t[kSharedScale];
    const bool bf16_gate = rt.model->tensors[static_cast<size_t>(gate)].type == GgmlType::BF16;
    launch(rt, kKernelFailure, bf16_gate ? "qwen_shared_scale_bf16" : "qwen_shared_scale", 1, 1, 256,
           static_cast<const float*>(normed), static_cast<const void*>(weights_of(rt, gate)), proj_c, g.hidden);
    // Waits for the routes, weights and input to arrive on the host, and for the shared expert.
    if (tembrisol_gpu_stream_sync(stream) != 0) fail("native MTP route synchronization failed");
    int32_t* host_ids = s.host_ids();
    float* host_weights = s.host_weights();
    // Expert ids come from the device and are range-checked before they index host tensors.
    for (int32_t i = 0; i < g.used; ++i) {
      if (host_ids[i] < 0 || host_ids[i] >= g.experts) fail("native MTP routing selected an invalid expert");
    }
    fold_down_scales(rt, plan, host_ids, host_weights, g.used);
    // The head's routed experts always run on the host, from the mapping.
    cpu_moe_token(rt, plan, host_ids, host_weights, g.used, s.host_input(), s.host_scratch(), s.host_output());
    // queries is no longer needed after attention, so it receives the routed experts' sum, which
    // is then added to the shared expert's output.
    if (tembrisol_gpu_upload(queries, s.host_output(), h * 4, stream) != 0) fail("native MTP expert upload failed");
    launch(rt, kKernelFailure, "scaled_add", blocks_of(g.hidden, 256), 1, 256, proj_c,
           static_cast<const float*>(queries), 1.0f, g.hidden);
  }
  // Second residual: block becomes the draft block's output hidden row.
  launch(rt, kKernelFailure, "scaled_add", blocks_of(g.hidden, 256), 1, 256, block, static_cast<const float*>(proj_c),
         1.0f, g.hidden);
  // Saved before the output norm so later steps can use the raw block output.
  copy_vector(rt, kKernelFailure, block, mtp_draft_hidden(rt), g.hidden);

  rms(rt, block, rt.draft.output_norm, normed, g.hidden, g.epsilon);
  void* stream = rt.streams.main_stream;
  // The 8-byte word receives the argmax result, so it is cleared before each head launch.
  if (tembrisol_gpu_memset(argmax, 0, 8, stream) != 0) fail("native MTP argmax reset failed");
  const int64_t head = rt.weights.lm_head;
  const int32_t head_type = effective_tensor_type(rt, head);
  const void* head_weights = rt.weights.device_tensors.at(static_cast<size_t>(head));
  const int32_t grid = blocks_of(g.vocabulary, 8);
  const char* q8 = q8_lm_head_argmax_kernel(static_cast<GgmlType>(head_type));
  // The quantised head path needs a Q8 argmax kernel for this head type, the decode switch on, and
  // a hidden size that is a multiple of 256.
  if (q8 != nullptr && iq2_q8_decode_enabled() && g.hidden % 256 == 0) {
    const float* input = normed;
    int32_t width = g.hidden;
    void* arguments[] = {&input, &q8_values, &q8_scales, &width};
    // Launched directly rather than through launch_main, with one 32-thread block per 32
    // activations.
    if (tembrisol_gpu_launch_named("quantize_q8_blocks", static_cast<uint32_t>(blocks_of(g.hidden, 32)), 1, 32, 0,
                                   stream, arguments) != 0) {
      fail("native MTP activation quantization failed");
    }
    launch(rt, kKernelFailure, q8, grid, 1, 256, head_weights, static_cast<const void*>(q8_values),
           static_cast<const void*>(q8_scales), argmax, g.hidden, g.vocabulary);
  } else {
    launch(rt, kKernelFailure, lm_head_argmax_kernel(static_cast<GgmlType>(head_type)), grid, 1, 256, head_weights,
           static_cast<const float*>(normed), argmax, g.hidden, g.vocabulary);
  }
  uint64_t word = 0;
  // The download is asynchronous; the sync makes `word` valid before it is read.
  if (tembrisol_gpu_download(&word, argmax, 8, stream) != 0 || tembrisol_gpu_stream_sync(stream) != 0) {
    fail("native MTP output synchronization failed");
  }
  rt.speculative.mtp_position = position + 1;
  rt.counters.speculation.proposed += 1;
  // The token is the bitwise complement of the word's low 32 bits.
  return ~static_cast<uint32_t>(word & 0xFFFFFFFFull);
}

// Two-token form of mtp_draft_kv_step: rows 0 and 1 go through every stage together and land at
// mtp_position and mtp_position + 1.
void mtp_commit_kv_pair(NativeRuntime& rt, uint32_t first, uint32_t second, const float* h0, const float* h1) {
  const Geometry g = geometry(rt);
  const LayerPlan& plan = draft_plan(rt);
  const DraftBlock& d = rt.draft;
  const uint64_t position = rt.speculative.mtp_position;
  // The second row is the higher position, so it is the one checked.
  check_position(rt, position + 1);
  const uint64_t h = static_cast<uint64_t>(g.hidden);
  const uint64_t kv = static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim);
  Carver c = carver(rt, "native MTP batch-commit workspace is too small");
  // Each region holds two rows back to back: row i of width h starts at i x h.
  float* embedded = c.floats(2 * h);  // 1
  float* enormed = c.floats(2 * h);   // 2
  float* hidden = c.floats(2 * h);    // 3
  float* hnormed = c.floats(2 * h);   // 4
  float* joined = c.floats(4 * h);    // 5
  float* x = c.floats(2 * h);         // 6
  float* normed = c.floats(2 * h);    // 7
  float* keys = c.floats(2 * kv);     // 8
  float* values = c.floats(2 * kv);   // 9
  // Device copy of the two token ids, used when the embedding table is on the device.
  uint32_t* token_ids = c.take<uint32_t>(256);  // 10

  // The two hidden rows are copied next to each other so one row norm covers both.
  copy_vector(rt, kPairFailure, h0, hidden, g.hidden);
  copy_vector(rt, kPairFailure, h1, hidden + h, g.hidden);
  const uint32_t tokens[2] = {first, second};
  const void* table = stage_embedding_rows(rt, tokens, 2);
  const uint32_t* index = static_cast<const uint32_t*>(rt.embedding_staging.row_index);
  // A host-side table is staged with its own row index; a device table is indexed by the uploaded
  // token ids.
  if (!rt.weights.embedding_on_host) {
    if (tembrisol_gpu_upload(token_ids, tokens, sizeof tokens, rt.streams.main_stream) != 0) {
      fail("native MTP batch-commit token upload failed");
    }
    index = token_ids;
  }
  const char* kernel = embedding_kernel_name(effective_tensor_type(rt, rt.weights.token_embedding), true);
  // Grid y of 2 gives one row of blocks per token.
  launch(rt, kPairFailure, kernel, blocks_of(g.hidden, 256), 2, 256, table, index, embedded, int32_t{2}, g.hidden);
  launch(rt, kPairFailure, "rms_norm_rows", 2, 1, 256, static_cast<const float*>(embedded), weights_of(rt, d.enorm),
         enormed, int32_t{2}, g.hidden, g.epsilon, int32_t{0});
  launch(rt, kPairFailure, "rms_norm_rows", 2, 1, 256, static_cast<const float*>(hidden), weights_of(rt, d.hnorm),
         hnormed, int32_t{2}, g.hidden, g.epsilon, int32_t{0});
  for (uint64_t i = 0; i < 2; ++i) {
    // Each joined row is 2h wide, so row i starts at 2 x i x h.
    launch(rt, kPairFailure, "qwen_concat_pair", blocks_of(g.hidden, 256), 1, 256,
           static_cast<const float*>(enormed + i * h), static_cast<const float*>(hnormed + i * h), joined + 2 * i * h,
           g.hidden);
  }
  mtp_pair_projection(rt, d.eh_proj, joined, x, 2 * g.hidden, g.hidden);
  launch(rt, kPairFailure, "rms_norm_rows", 2, 1, 256, static_cast<const float*>(x),
         weights_of(rt, plan.tensors[kAttnNorm]), normed, int32_t{2}, g.hidden, g.epsilon, int32_t{0});
  mtp_pair_projection(rt, plan.tensors[kKey], normed, keys, g.hidden, static_cast<int32_t>(kv));
  mtp_pair_projection(rt, plan.tensors[kValue], normed, values, g.hidden, static_cast<int32_t>(kv));
  for (uint64_t i = 0; i < 2; ++i) {
    const RotaryArgs r = rotary_at(rt, position + i);
    // As in the single step, x is free after the norm, so each roped key row goes into x's row i.
    rope_keys(rt, kPairFailure, g, keys + i * kv, x + i * h, r);
    store_kv(rt, kPairFailure, g, x + i * h, values + i * kv, position + i);
  }
  rt.speculative.mtp_position = position + 2;
}

// After verification, rewrites the head's cache from start + 1 with the accepted tokens and leaves
// the last verified hidden row as the carry. Nothing is done when no token was kept or MTP
// drafting is off.
void mtp_commit_verified(NativeRuntime& rt, uint64_t start, const uint32_t* tokens, uint32_t kept,
                         const float* hidden_rows) {
  if (kept == 0 || rt.options.mtp_drafts == 0) return;
  const uint64_t h = mtp_row_width(rt);
  float* verified = mtp_verified_rows(rt);
  // The rows are copied into the verified region unless the caller already passed that region.
  if (hidden_rows != verified) {
    const int64_t n = static_cast<int64_t>(kept) * static_cast<int64_t>(h);
    void* stream = rt.streams.main_stream;
    if (tembrisol_gpu_copy_device(verified, hidden_rows, static_cast<uint64_t>(n) * 4, stream) != 0) {
      fail("native MTP verified-hidden snapshot failed");
    }
  }
  // Rows from start + 1 onward are rewritten, discarding whatever the drafts had stored there.
  rt.speculative.mtp_position = start + 1;
  // Token i is paired with the hidden row of token i - 1. With kept 3, tokens 1 and 2 take rows 0
  // and 1 in one pair commit; other counts, and all Qwen4exp models, take one KV step per token.
  if (kept == 3 && !rt.family.is_qwen4exp) {
    mtp_commit_kv_pair(rt, tokens[1], tokens[2], verified, verified + h);
  } else {
    for (uint32_t i = 1; i < kept; ++i) mtp_draft_kv_step(rt, tokens[i], verified + (i - 1) * h);
  }
  // The last kept row becomes the carry; e.g. kept 3 copies row 2.
  copy_vector(rt, kKernelFailure, verified + (kept - 1) * h, mtp_carry_row(rt), static_cast<int64_t>(h));
  // Synchronised before carry_valid is set, so the flag is only raised once the cache and carry
  // writes have completed.
  if (tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0) fail("native MTP true-cache commit failed");
  rt.speculative.carry_valid = 1;
}

// Header-declared forms of the helpers above, with the same behaviour, for other MTP head code.
MtpHeadGeometry mtp_head_geometry(const NativeRuntime& rt) { return geometry(rt); }

const LayerPlan& mtp_head_plan(const NativeRuntime& rt) { return draft_plan(rt); }

void mtp_check_head_position(const NativeRuntime& rt, uint64_t position) { check_position(rt, position); }

MtpRotary mtp_rotary_at(const NativeRuntime& rt, uint64_t position) { return rotary_at(rt, position); }

void mtp_rope_head_keys(NativeRuntime& rt, const char* failure, const MtpHeadGeometry& g, const float* projected,
                        float* keys, const MtpRotary& r) {
  rope_keys(rt, failure, g, projected, keys, r);
}

void mtp_store_head_kv(NativeRuntime& rt, const char* failure, const MtpHeadGeometry& g, const float* keys,
                       const float* values, uint64_t position) {
  store_kv(rt, failure, g, keys, values, position);
}

const char* mtp_scores_kernel(KvCacheType type) { return k_scores_kernel(type); }
const char* mtp_values_kernel(KvCacheType type) { return v_values_kernel(type); }

}  // namespace tembrisol::v2
