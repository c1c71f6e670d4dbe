// DeepSeek4 exports: runtime creation and release, the forward drivers,
// info, reset and snapshots, and the single host operations of a DeepSeek4
// layer over caller buffers.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "capi/guard.h"
#include "deepseek4/attention_ops.h"
#include "deepseek4/forward.h"
#include "deepseek4/hyper_connection.h"
#include "deepseek4/norm_rope.h"
#include "deepseek4/routing_ops.h"
#include "deepseek4/runtime.h"
#include "deepseek4/runtime_state.h"
#include "errors/arguments.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;
using tembrisol::v2::check_arguments;

namespace {

// Throws a std::runtime_error with the given text. It is used inside guarded bodies for checks
// that compare two arguments or need their values in the message.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Widens an int to uint64_t for sizes and offsets. In this file each call follows a check that the
// value is not negative, since -1 would become 2^64-1. The 64-bit type also keeps products like r
// * width from overflowing int.
uint64_t u(int v) { return static_cast<uint64_t>(v); }

// Why a batch's output buffers cannot take count rows, or "" when they can:
// logits need count x vocabulary floats, features count x hidden per
// captured layer.
std::string batch_output_fault(const Deepseek4Runtime* runtime, uint32_t count, const float* logits,
                               uint64_t logits_capacity, const float* const* features, uint64_t features_capacity) {
  // Checks run in order and stop at the first failure. Example: with count 4 and a vocabulary of
  // 1000, 4000 floats are needed, so a logits_capacity of 3999 returns "logits_capacity 3999 is
  // below 4 rows x the vocabulary of 1000 = 4000".
  if (runtime == nullptr) return "the runtime is null";
  if (logits == nullptr) return "logits is null";
  // count is widened first so the product is formed in 64 bits.
  const uint64_t logits_needed = static_cast<uint64_t>(count) * runtime->vocab;
  if (logits_capacity < logits_needed) {
    return "logits_capacity " + std::to_string(logits_capacity) + " is below " + std::to_string(count) +
           " rows x the vocabulary of " + std::to_string(runtime->vocab) + " = " + std::to_string(logits_needed);
  }
  // A null features argument means no capture was asked for, which is how forward_batch calls
  // this. The capture export always passes the address of its own features pointer, so a null
  // feature buffer is caught on the next line instead.
  if (features == nullptr) return "";
  if (*features == nullptr) return "features is null";
  // Example: hidden 4096 with 2 capture layers and count 3 needs 24576 floats. With no capture
  // layers the need is 0, and any capacity passes.
  const uint64_t features_needed = static_cast<uint64_t>(runtime->hidden) * runtime->capture_layers.size() * count;
  if (features_capacity < features_needed) {
    return "features_capacity " + std::to_string(features_capacity) + " is below " + std::to_string(count) +
           " rows x " + std::to_string(runtime->capture_layers.size()) + " captured layers x the hidden width of " +
           std::to_string(runtime->hidden) + " = " + std::to_string(features_needed);
  }
  return "";
}

}  // namespace

// Only out is checked here. model and context go as given to create_deepseek4_runtime, which
// returns the pointer stored for the caller. tembrisol_v2_deepseek4_runtime_free is the export
// that destroys it.
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_create(const TembrisolV2Model* model, uint32_t context, Deepseek4Runtime** out) {
  return capi_guard([&] {
    check_arguments("model, context limit and output are required", {{out == nullptr, "out is null"}});
    *out = tembrisol::v2::create_deepseek4_runtime(model, context);
    return 0;
  });
}

TEMBRISOL_API void tembrisol_v2_deepseek4_runtime_free(Deepseek4Runtime* runtime) {
  // Void export under capi_swallow, so the host gets no status back.
  tembrisol::v2::capi_swallow([&] { tembrisol::v2::destroy_deepseek4_runtime(runtime); });
}

// Normalizes rows independently of each other. The weight is optional: when it is null, the
// normalized rows are left unscaled.
TEMBRISOL_API int tembrisol_v2_deepseek4_rms_norm(const float* source, const float* weight, int width, int rows, float epsilon, float* output) {
  return capi_guard([&] {
    check_arguments("rms-norm arguments are invalid", {{source == nullptr, "source is null"},
                                                       {output == nullptr, "output is null"},
                                                       {width <= 0, "width is not positive"},
                                                       {rows <= 0, "rows is not positive"}});
    for (uint64_t r = 0; r < u(rows); ++r) {
      // Row r starts r * width floats into both source and output.
      float* row = output + r * u(width);
      tembrisol::v2::rms_norm_host(source + r * u(width), u(width), epsilon, row);
      if (weight != nullptr) {
        // The weight is applied after normalization, one factor per column, shared by every row.
        for (uint64_t j = 0; j < u(width); ++j) row[j] *= weight[j];
      }
    }
    return 0;
  });
}

// Only the last rope_dims floats of each row are rotated. Example: head_width 128 and rope_dims 64
// rotate floats 64 to 127 of each row and leave 0 to 63 untouched. Every row uses the same
// position.
TEMBRISOL_API int tembrisol_v2_deepseek4_rope(float* values, int head_width, int rope_dims, int rows, int position, float base, float freq_scale, int inverse, float ext_factor, float attn_factor, float beta_fast, float beta_slow, int trained_context) {
  return capi_guard([&] {
    check_arguments("rope arguments are invalid", {{values == nullptr, "values is null"},
                                                   {head_width <= 0, "head_width is not positive"},
                                                   {rope_dims <= 0, "rope_dims is not positive"},
                                                   {rope_dims > head_width, "rope_dims is greater than head_width"},
                                                   {rows <= 0, "rows is not positive"}});
    tembrisol::v2::RopeYarnParams params;
    params.ext_factor = ext_factor;
    params.attn_factor = attn_factor;
    params.beta_fast = beta_fast;
    params.beta_slow = beta_slow;
    // A negative trained_context is clamped to 0. How 0 is treated is up to rope_yarn_host.
    params.trained_context = trained_context < 0 ? 0u : static_cast<uint32_t>(trained_context);
    for (uint64_t r = 0; r < u(rows); ++r) {
      float* tail = values + r * u(head_width) + u(head_width - rope_dims);
      tembrisol::v2::rope_yarn_host(tail, u(rope_dims), position, base, freq_scale, inverse != 0, &params);
    }
    return 0;
  });
}

// Converts to 16-bit half bits and back, giving the value as it would read after being stored in
// half precision. It returns a float directly, with no guard and no status.
TEMBRISOL_API float tembrisol_v2_deepseek4_half_round_trip(float x) {
  return tembrisol::v2::f16_bits_to_f32(tembrisol::v2::f32_to_f16_bits(x));
}

// sinks and mask are not checked and go as given to deepseek4_attention_host. How a null value for
// either is handled is decided there.
TEMBRISOL_API int tembrisol_v2_deepseek4_attention(const float* query, const float* kv, const float* sinks, const uint8_t* mask, int rows, int dim, int keys, float scale, float* output) {
  return capi_guard([&] {
    check_arguments("attention arguments are invalid", {{query == nullptr, "query is null"},
                                                        {kv == nullptr, "kv is null"},
                                                        {output == nullptr, "output is null"},
                                                        {rows <= 0, "rows is not positive"},
                                                        {dim <= 0, "dim is not positive"},
                                                        {keys <= 0, "keys is not positive"}});
    tembrisol::v2::deepseek4_attention_host(query, kv, sinks, mask, u(rows), u(dim), u(keys), scale, output);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_compress(const float* values, const float* scores, int rows, int width, float* output) {
  return capi_guard([&] {
    check_arguments("compress arguments are invalid", {{values == nullptr, "values is null"},
                                                       {scores == nullptr, "scores is null"},
                                                       {output == nullptr, "output is null"},
                                                       {rows <= 0, "rows is not positive"},
                                                       {width <= 0, "width is not positive"}});
    // Every pointer and both sizes are checked positive before the host call, so the casts only
    // see valid values.
    tembrisol::v2::deepseek4_compress_host(values, scores, u(rows), u(width), output);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_gather_block(const float* kv_state, const float* score_state, int state_width, int width, int ratio, int block, int overlap, float* kv_out, float* score_out, int* rows_out) {
  return capi_guard([&] {
    check_arguments("gather-block arguments are invalid", {{kv_state == nullptr, "kv_state is null"},
                                                           {score_state == nullptr, "score_state is null"},
                                                           {kv_out == nullptr, "kv_out is null"},
                                                           {score_out == nullptr, "score_out is null"},
                                                           {state_width <= 0, "state_width is not positive"},
                                                           {width <= 0, "width is not positive"},
                                                           {ratio <= 0, "ratio is not positive"},
                                                           {block < 0, "block is negative"}});
    // The state width must match the block kind: twice the width when overlapping, the width
    // itself otherwise. Example: width 64 needs state_width 128 when overlap is non-zero and 64
    // when it is zero. Any other value fails with both numbers in the text.
    if (u(state_width) != (overlap != 0 ? 2 * u(width) : u(width))) {
      fail("state width does not match the block kind: state_width " + std::to_string(state_width) + ", width " +
           std::to_string(width) + (overlap != 0 ? ", overlapping (twice the width)" : ", plain (the width)"));
    }
    const uint64_t rows = tembrisol::v2::deepseek4_gather_block_host(
        kv_state, score_state, u(state_width), u(width), u(ratio), u(block), overlap != 0, kv_out, score_out);
    // rows_out is optional. When given, it receives the row count returned by the host function,
    // narrowed to int.
    if (rows_out != nullptr) *rows_out = static_cast<int>(rows);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_visible_keys(int position, int raw_keys, int blocks, int ratio, int window, uint8_t* mask, int* visible_count) {
  return capi_guard([&] {
    check_arguments("visible-key arguments are invalid", {{mask == nullptr, "mask is null"},
                                                          {position < 0, "position is negative"},
                                                          {raw_keys < 0, "raw_keys is negative"},
                                                          {blocks < 0, "blocks is negative"},
                                                          {ratio < 0, "ratio is negative"},
                                                          {window < 0, "window is negative"}});
    // Zero counts are allowed, but a ratio of 0 only passes when there are no compressed blocks.
    // blocks 0 with ratio 0 passes, while blocks 2 with ratio 0 fails here.
    if (blocks > 0 && ratio == 0) {
      fail("compressed blocks need a non-zero ratio: blocks is " + std::to_string(blocks) + " and ratio is 0");
    }
    const uint64_t visible =
        tembrisol::v2::deepseek4_visible_keys(u(position), u(raw_keys), u(blocks), u(ratio), u(window), mask);
    // visible_count is optional. The mask is written either way.
    if (visible_count != nullptr) *visible_count = static_cast<int>(visible);
    return 0;
  });
}

// heads and dim must be positive, while a key_count of 0 is accepted.
TEMBRISOL_API int tembrisol_v2_deepseek4_indexer_scores(const float* queries, const float* keys, const float* weights, int heads, int dim, int key_count, float* scores) {
  return capi_guard([&] {
    check_arguments("indexer score arguments are invalid", {{queries == nullptr, "queries is null"},
                                                            {keys == nullptr, "keys is null"},
                                                            {weights == nullptr, "weights is null"},
                                                            {scores == nullptr, "scores is null"},
                                                            {heads <= 0, "heads is not positive"},
                                                            {dim <= 0, "dim is not positive"},
                                                            {key_count < 0, "key_count is negative"}});
    tembrisol::v2::deepseek4_indexer_scores_host(queries, keys, weights, u(heads), u(dim), u(key_count), scores);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_hyper_connection(const float* x, const float* fn, const float* scale, const float* base, int dim, int copies, int iterations, float norm_epsilon, float hc_epsilon, const float* layer_output, float* mixes, float* pre, float* post, float* comb, float* collapsed, float* expanded) {
  return capi_guard([&] {
    check_arguments("hyper-connection inputs are required", {{x == nullptr, "x is null"},
                                                             {fn == nullptr, "fn is null"},
                                                             {scale == nullptr, "scale is null"},
                                                             {base == nullptr, "base is null"},
                                                             {pre == nullptr, "pre is null"},
                                                             {post == nullptr, "post is null"},
                                                             {comb == nullptr, "comb is null"}});
    // Pointers are checked first, then geometry, each under its own heading. mixes is not in
    // either list and goes to the host call as given.
    check_arguments("hyper-connection geometry is invalid", {{dim <= 0, "dim is not positive"},
                                                             {copies <= 0, "copies is not positive"},
                                                             {iterations <= 0, "iterations is not positive"}});
    tembrisol::v2::deepseek4_hc_weights_host(x, fn, scale, base, u(dim), u(copies), static_cast<uint32_t>(iterations),
                                             norm_epsilon, hc_epsilon, pre, post, comb, mixes);
    // The collapse and expand steps read the pre, post and comb weights that
    // deepseek4_hc_weights_host has just filled, so they must follow it. Collapse runs only when
    // collapsed is given.
    if (collapsed != nullptr) tembrisol::v2::deepseek4_hc_collapse_host(x, pre, u(dim), u(copies), collapsed);
    // Expand needs both layer_output and expanded. If either is null the step is skipped without
    // an error.
    if (layer_output != nullptr && expanded != nullptr) {
      tembrisol::v2::deepseek4_hc_expand_host(layer_output, x, post, comb, u(dim), u(copies), expanded);
    }
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_head(const float* x, const float* fn, const float* scale, const float* base, int dim, int copies, float norm_epsilon, float offset, float* weights, float* output) {
  return capi_guard([&] {
    check_arguments("head arguments are invalid", {{x == nullptr, "x is null"},
                                                   {fn == nullptr, "fn is null"},
                                                   {scale == nullptr, "scale is null"},
                                                   {base == nullptr, "base is null"},
                                                   {weights == nullptr, "weights is null"},
                                                   {output == nullptr, "output is null"},
                                                   {dim <= 0, "dim is not positive"},
                                                   {copies <= 0, "copies is not positive"}});
    tembrisol::v2::deepseek4_head_host(x, fn, scale, base, u(dim), u(copies), norm_epsilon, offset, weights, output);
    return 0;
  });
}

// When select is non-zero, the ids are passed to the host call to be written. When select is 0,
// the caller supplies the k ids and this export checks that each lies in [0, experts) first.
TEMBRISOL_API int tembrisol_v2_deepseek4_router(const float* logits, const float* bias, int experts, int k, float route_scale, float min_denominator, int select, int32_t* ids, float* weights) {
  return capi_guard([&] {
    check_arguments("router arguments are invalid", {{logits == nullptr, "logits is null"},
                                                     {ids == nullptr, "ids is null"},
                                                     {weights == nullptr, "weights is null"},
                                                     {experts <= 0, "experts is not positive"},
                                                     {k <= 0, "k is not positive"},
                                                     {k > experts, "k is greater than experts"}});
    if (select == 0) {
      for (int j = 0; j < k; ++j) {
        if (ids[j] < 0 || ids[j] >= experts) {
          // Example: with experts 8, k 2 and ids {3, 8}, the check fails on ids[1] with "ids[1] is
          // 8, experts 8". bias is not checked and goes as given.
          fail("routed expert id is out of range: ids[" + std::to_string(j) + "] is " + std::to_string(ids[j]) +
               ", experts " + std::to_string(experts));
        }
      }
    }
    tembrisol::v2::deepseek4_router_host(logits, bias, u(experts), u(k), route_scale, min_denominator, select != 0,
                                         ids, weights);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_swiglu(const float* gate, const float* up, int count, float limit, float* output) {
  return capi_guard([&] {
    check_arguments("swiglu arguments are invalid", {{gate == nullptr, "gate is null"},
                                                     {up == nullptr, "up is null"},
                                                     {output == nullptr, "output is null"},
                                                     {count <= 0, "count is not positive"}});
    // limit goes to the host function unchecked.
    tembrisol::v2::deepseek4_swiglu_host(gate, up, u(count), limit, output);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_top_k(const float* scores, int n, int k, uint8_t* mask) {
  return capi_guard([&] {
    check_arguments("top-k arguments are invalid", {{scores == nullptr, "scores is null"},
                                                    {mask == nullptr, "mask is null"},
                                                    {n < 0, "n is negative"},
                                                    {k < 0, "k is negative"}});
    // n or k of 0 is accepted, and k above n is not refused in this export. Both go unchanged to
    // mark_top_k.
    tembrisol::v2::mark_top_k(scores, u(n), u(k), mask);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_forward(Deepseek4Runtime* runtime, uint32_t token, float* logits) {
  return capi_guard([&] {
    // Nothing is checked in this export. runtime, token and logits all go to
    // deepseek4_forward_token.
    tembrisol::v2::deepseek4_forward_token(runtime, token, logits);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_forward_batch(Deepseek4Runtime* runtime, const uint32_t* tokens, uint32_t count, float* logits, uint64_t logits_capacity) {
  // The output check runs before the guard. On a fault this export sets the last-error text
  // itself, with its own prefix, and returns -1 without entering capi_guard. tokens and count are
  // not checked here.
  if (const std::string fault = batch_output_fault(runtime, count, logits, logits_capacity, nullptr, 0);
      !fault.empty()) {
    tembrisol::v2::set_last_error("invalid DeepSeek forward-batch output: " + fault);
    return -1;
  }
  return capi_guard([&] {
    tembrisol::v2::deepseek4_forward_rows(runtime, tokens, count, nullptr, logits);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_prefill(Deepseek4Runtime* runtime, const uint32_t* tokens, uint32_t count) {
  return capi_guard([&] {
    // Uses the same row path as forward_batch, but with neither features nor logits. Since nothing
    // is written to a caller buffer, no output check comes first.
    tembrisol::v2::deepseek4_forward_rows(runtime, tokens, count, nullptr, nullptr);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_forward_batch_capture(Deepseek4Runtime* runtime, const uint32_t* tokens, uint32_t count, float* logits, uint64_t logits_capacity, float* features, uint64_t features_capacity) {
  // features is passed by address, so the helper always sees a non-null outer pointer. It checks
  // the buffer against hidden x the capture layers set earlier x count.
  if (const std::string fault =
          batch_output_fault(runtime, count, logits, logits_capacity, &features, features_capacity);
      !fault.empty()) {
    tembrisol::v2::set_last_error("invalid DeepSeek batch-capture output: " + fault);
    return -1;
  }
  return capi_guard([&] {
    tembrisol::v2::deepseek4_forward_rows(runtime, tokens, count, features, logits);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_capture_layers(Deepseek4Runtime* runtime, const uint32_t* layers, int count) {
  return capi_guard([&] {
    // The captured layer list set here is what the batch-capture size check counts with
    // capture_layers.size(). It has to be set before a capture batch for the feature buffer to be
    // sized correctly.
    tembrisol::v2::set_deepseek4_capture_layers(runtime, layers, count);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_captured(const Deepseek4Runtime* runtime, float* output, uint64_t capacity) {
  // Unlike most exports here, this one returns the callee's int result rather than a fixed 0.
  return capi_guard([&] { return tembrisol::v2::copy_deepseek4_captured(runtime, output, capacity); });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_lm_head(Deepseek4Runtime* runtime, const float* hidden, int rows, float* logits, uint64_t capacity) {
  return capi_guard([&] {
    // rows and capacity go unchecked to deepseek4_lm_head_rows, which is where any row or capacity
    // check for logits lies.
    tembrisol::v2::deepseek4_lm_head_rows(runtime, hidden, rows, logits, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_indexer_key(const Deepseek4Runtime* runtime, int layer, int block, float* output, int count) {
  return capi_guard([&] {
    tembrisol::v2::read_deepseek4_indexer_key(runtime, layer, block, output, count);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_info(const Deepseek4Runtime* runtime, Deepseek4RuntimeInfo* out) {
  return capi_guard([&] {
    tembrisol::v2::fill_deepseek4_runtime_info(runtime, out);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_reset(Deepseek4Runtime* runtime) {
  return capi_guard([&] {
    tembrisol::v2::reset_deepseek4_runtime(runtime);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_snapshot(const Deepseek4Runtime* runtime, Deepseek4Snapshot** out) {
  return capi_guard([&] {
    check_arguments("invalid DeepSeek snapshot arguments",
                    {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
    *out = tembrisol::v2::snapshot_deepseek4_runtime(runtime);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_restore(Deepseek4Runtime* runtime, const Deepseek4Snapshot* snapshot) {
  return capi_guard([&] {
    // Neither pointer is checked here. Both go to restore_deepseek4_runtime as given.
    tembrisol::v2::restore_deepseek4_runtime(runtime, snapshot);
    return 0;
  });
}

TEMBRISOL_API void tembrisol_v2_deepseek4_snapshot_free(Deepseek4Snapshot* snapshot) {
  // Deleting a null snapshot is a no-op by the language rules, so passing null here is harmless.
  tembrisol::v2::capi_swallow([&] { delete snapshot; });
}
