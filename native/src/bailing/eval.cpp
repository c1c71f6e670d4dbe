/*
 * Evaluates tokens into one slot of a Bailing runtime by one of three paths: the tiled device
 * prefill, token-by-token device decode, or the host path, which runs all new rows through each
 * layer in turn. eval_bailing_tokens checks the arguments, the whole call's capacity and every
 * token before any work. It then picks a path from GPU use, the token count and environment
 * variables, moving the slot's caches between host and device with transfer_bailing_slot_cache as
 * the path needs. Progress goes through report_bailing_progress, which passes on only advancing
 * counts and throws when the callback cancels. reset_bailing_slot re-sizes the host caches, zeroes
 * the device caches and empties the slot.
 */
#include "bailing/eval.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bailing/gpu_state.h"
#include "bailing/layer_host.h"
#include "bailing/profile.h"
#include "bailing/tiled_prefill.h"
#include "bailing/weight_rows.h"
#include "errors/arguments.h"
#include "platform/environment.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

[[noreturn]] void refuse_token(uint32_t token, uint32_t index, uint64_t vocab) {
  fail("token id is outside the vocabulary: token " + std::to_string(token) + " at index " + std::to_string(index) +
       " is not below the vocabulary size " + std::to_string(vocab));
}

[[noreturn]] void refuse_capacity(uint64_t cached, uint64_t count, uint32_t capacity) {
  fail("bailing sequence exceeds the runtime capacity: " + std::to_string(cached) + " tokens cached and " +
       std::to_string(count) + " new ones need more than the capacity of " + std::to_string(capacity));
}

// Refuses the first token at or above the vocabulary size, naming its index in the call, so a bad
// prompt is rejected before any slot state changes.
void check_tokens(const BailingRuntime& rt, const uint32_t* tokens, uint32_t count) {
  const uint64_t vocab = bailing_vocabulary(rt);
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens[i] >= vocab) refuse_token(tokens[i], i, vocab);
  }
}

// Moves the slot's caches to the device, then decodes one token at a time. Each step rechecks
// capacity against the tokens still to come: with capacity 100, 100 cached and i at 3 of 10, the
// refusal names 7 new tokens. Progress is reported after every 128 tokens, so i of 127 reports 128
// done.
void eval_gpu_tokens(BailingRuntime& rt, uint32_t index, BailingSlot& slot, const uint32_t* tokens, uint32_t count,
                     float* out, bool progress) {
  if (!slot.cache_on_gpu) transfer_bailing_slot_cache(rt, index, 1);
  const uint64_t vocab = bailing_vocabulary(rt);
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens[i] >= vocab) refuse_token(tokens[i], i, vocab);
    if (slot.token_count >= rt.capacity) refuse_capacity(slot.token_count, count - i, rt.capacity);
    bailing_slot_guarded(slot, [&] { bailing_gpu_decode_token(rt, index, tokens[i], out); });
    if (progress && i % 128 == 127) report_bailing_progress(rt, i + 1, count);
  }
  // Device decode keeps no final hidden row, so the draft block must not reuse one left by an
  // earlier host eval.
  slot.target_hidden_ready = 0;
  if (progress) report_bailing_progress(rt, count, count);
}

// Runs every row through one layer before the next, alternating between the two buffers; after
// each swap, input holds the latest layer's output. Each layer call gets the slot's current token
// count as the position of the first new row.
void eval_host_tokens(BailingRuntime& rt, BailingSlot& slot, const uint32_t* tokens, uint32_t count, float* out,
                      bool progress) {
  const BailingGeometry& g = rt.geometry;
  const uint64_t H = g.hidden;
  std::vector<float> a(static_cast<size_t>(count) * H), b(static_cast<size_t>(count) * H);
  bailing_profile_count(count, 0);
  {
    BailingProfileTimer timer(BailingBucket::EmbeddingGather);
    for (uint32_t i = 0; i < count; ++i) bailing_embed_token(rt, tokens[i], a.data() + static_cast<size_t>(i) * H);
  }
  float* input = a.data();
  float* output = b.data();
  const uint64_t layers = rt.layers.size();
  bailing_slot_guarded(slot, [&] {
    for (uint64_t j = 0; j < layers; ++j) {
      bailing_layer_rows_host(input, count, rt.layers[j], g, slot.token_count, slot.caches[j], output, nullptr);
      std::swap(input, output);
      // Progress scales with layers finished: 10 tokens over 4 layers reports 2 after the first
      // layer. The last layer is skipped because the final report follows the LM head.
      if (progress && j + 1 < layers) {
        report_bailing_progress(rt, static_cast<uint32_t>(uint64_t{count} * (j + 1) / layers), count);
      }
    }
  });
  // The count advances only after every layer has run, so a throw inside the guarded block leaves
  // it at its old value.
  slot.token_count += count;
  const float* last = input + static_cast<size_t>(count - 1) * H;
  // The final hidden state of the last row is kept as the nextn draft block's input.
  if (rt.has_nextn) {
    slot.target_hidden.assign(last, last + H);
    slot.target_hidden_ready = 1;
  }
  {
    BailingProfileTimer timer(BailingBucket::LmHead);
    bailing_head_logits(rt, last, rt.output_norm, out);
  }
  if (progress) report_bailing_progress(rt, count, count);
}

}  // namespace

uint64_t bailing_vocabulary(const BailingRuntime& runtime) noexcept { return runtime.model->config.vocab_size; }

// Each embedding row holds H values in the embedding's type, so the row starts at the token times
// the type's row bytes for H.
void bailing_embed_token(const BailingRuntime& rt, uint32_t token, float* out) {
  if (token >= bailing_vocabulary(rt)) {
    fail("token id is outside the vocabulary: token " + std::to_string(token) + " is not below the vocabulary size " +
         std::to_string(bailing_vocabulary(rt)));
  }
  const uint64_t H = rt.geometry.hidden;
  bailing_dequantize_row(rt.token_embd.data + token * bailing_row_bytes(rt.token_embd.type, H), rt.token_embd.type,
                         H, out);
}

void bailing_head_logits(const BailingRuntime& rt, const float* hidden, const float* norm, float* out) {
  const uint64_t H = rt.geometry.hidden;
  std::vector<float> normed(H, 0.0f);
  bailing_rms_norm_host(hidden, norm, H, rt.geometry.rms_epsilon, normed.data());
  bailing_matvec_host(rt.output, normed.data(), H, bailing_vocabulary(rt), out);
}

// Once one report has been made, only strictly larger done counts reach the callback; eval clears
// progress_reported so that its opening 0 always goes through.
void report_bailing_progress(BailingRuntime& rt, uint32_t done, uint32_t total) {
  if (rt.progress_callback == nullptr) return;
  if (rt.progress_reported && done <= rt.progress_last) return;
  rt.progress_last = done;
  rt.progress_reported = 1;
  if (rt.progress_callback(rt.progress_user, done, total) != 0) fail("bailing prompt evaluation was cancelled");
}

// The checks run in this order, all before any work: arguments, slot consistency, capacity for the
// whole call, then every token.
void eval_bailing_tokens(BailingRuntime& rt, uint32_t index, const uint32_t* tokens, uint32_t count, float* out) {
  check_arguments("invalid bailing eval arguments",
                  {{tokens == nullptr, "tokens is null"}, {out == nullptr, "logits is null"}, {count == 0, "count is 0"}});
  BailingSlot& slot = bailing_slot(rt, index);
  require_consistent_bailing_slot(slot, index);
  // Summing in 64 bits keeps a large count from wrapping past the capacity check.
  if (uint64_t{slot.token_count} + count > rt.capacity) refuse_capacity(slot.token_count, count, rt.capacity);
  // Every path refuses a token past the vocabulary before any work, by its
  // index in the call.
  check_tokens(rt, tokens, count);
  // A single-token call never reports progress.
  const bool progress = rt.progress_callback != nullptr && count > 1;
  if (progress) {
    rt.progress_reported = 0;
    report_bailing_progress(rt, 0, count);
  }
  if (bailing_uses_gpu(rt)) {
    // Several tokens take the tiled prefill unless the variable starts with '0' or
    // bailing_tiled_prefill_applies declines.
    if (count > 1 && !env_starts_with("TEMBRISOL_BAILING_TILED_PREFILL", '0') && bailing_tiled_prefill_applies(rt)) {
      if (!slot.cache_on_gpu) transfer_bailing_slot_cache(rt, index, 1);
      bailing_slot_guarded(slot, [&] { bailing_tiled_prefill(rt, index, tokens, count, out); });
      slot.target_hidden_ready = 0;
      if (progress) report_bailing_progress(rt, count, count);
      return;
    }
    const char* gpu_prefill = std::getenv("TEMBRISOL_BAILING_GPU_PREFILL");
    // When the variable is set, only a first character of '1' selects token-by-token device
    // decode. When it is unset, 4096 or more tokens do. Other multi-token calls move the caches
    // back to the host and take the host path.
    const bool prefill_wanted = gpu_prefill != nullptr ? gpu_prefill[0] == '1' : count > 4095;
    if (count == 1 || prefill_wanted) return eval_gpu_tokens(rt, index, slot, tokens, count, out, progress);
    if (slot.cache_on_gpu) transfer_bailing_slot_cache(rt, index, 0);
  }
  eval_host_tokens(rt, slot, tokens, count, out, progress);
}

// Re-sizes each layer's host cache, and the draft cache, to the full capacity. It then zeroes
// every device cache of the slot and marks the slot empty.
void reset_bailing_slot(BailingRuntime& rt, uint32_t index) {
  BailingSlot& slot = bailing_slot(rt, index);
  const BailingGeometry& g = rt.geometry;
  for (size_t i = 0; i < rt.layers.size(); ++i) size_bailing_layer_cache(slot.caches[i], rt.layers[i], g, rt.capacity);
  if (rt.has_nextn) {
    size_bailing_layer_cache(slot.draft_cache, rt.nextn_layer, g, rt.capacity);
    slot.target_hidden_ready = 0;
  }
  if (bailing_uses_gpu(rt)) {
    // A conv window keeps conv_width minus 1 past inputs; a width of 4 gives 3.
    const uint64_t window = g.conv_width > 0 ? g.conv_width - 1 : 0;
    for (const BailingSlotDeviceCache& c : rt.gpu->slot_caches.at(index)) {
      if (c.state != nullptr) tembrisol_gpu_memset(c.state, 0, g.heads * g.kda_head_dim * g.kda_head_dim * 4, nullptr);
      // 12 bytes per window value covers the three 4-byte float windows (q, k and v), matching
      // their allocation.
      if (c.windows != nullptr) tembrisol_gpu_memset(c.windows, 0, g.heads * g.kda_head_dim * 12 * window, nullptr);
      if (c.latents != nullptr) tembrisol_gpu_memset(c.latents, 0, uint64_t{rt.capacity} * g.kv_lora_rank * 4, nullptr);
      if (c.rope_keys != nullptr) tembrisol_gpu_memset(c.rope_keys, 0, uint64_t{rt.capacity} * g.qk_rope * 4, nullptr);
    }
    // Waits for the memsets, so the zeroed caches are in place before the next launch.
    tembrisol_gpu_sync();
  }
  // Marks the host copy as the current one, so the next device eval transfers it up again.
  slot.cache_on_gpu = 0;
  slot.token_count = 0;
  slot.needs_reset = 0;
}

}  // namespace tembrisol::v2
