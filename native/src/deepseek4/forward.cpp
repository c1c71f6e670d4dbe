/*
 * Drives the DeepSeek4 forward pass over the runtime's layers, one token at a time or as a run of
 * tokens split into chunks, and reads back captured features, LM-head products and compressed
 * indexer keys. Each token is first embedded into every residual copy. Each layer's attention step
 * then writes streams_next, its FFN step updates streams_next, and the two buffers swap so streams
 * always holds the latest state. Every layer keeps its own position and advances it after each
 * token it processes; layer 0's position is read as the count of cached tokens. A capture records
 * the mean of the copies entering a layer, and index layers.size() means the final output.
 */
#include "deepseek4/forward.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek4/hyper_connection.h"
#include "deepseek4/layer_attention.h"
#include "deepseek4/layer_ffn.h"
#include "deepseek4/norm_rope.h"
#include "deepseek4/weight_products.h"
#include "errors/arguments.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/model_queries.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Layer 0's position counts the tokens already cached; with no layers the sequence is treated as
// empty.
uint32_t first_position(const Deepseek4Runtime& rt) { return rt.layers.empty() ? 0 : rt.layers[0].position; }

// A "dflash" checkpoint has no LM head; asking it for logits is refused
// before any work.
void require_lm_head(const Deepseek4Runtime& rt) {
  if (rt.output < 0) fail("this DeepSeek runtime has no LM head");
}

// The mean of the residual copies, into out (hidden floats).
void mean_of_copies(const Deepseek4Runtime& rt, const float* streams, float* out) {
  // Streams hold the copies back to back, with copy c at c x hidden. With 4 copies, element j is
  // the sum of streams[j], streams[hidden + j], streams[2 hidden + j] and streams[3 hidden + j],
  // times 0.25.
  const uint32_t C = rt.hidden;
  const float inverse = 1.0f / static_cast<float>(rt.copies);
  for (uint32_t j = 0; j < C; ++j) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < rt.copies; ++c) sum += streams[static_cast<uint64_t>(c) * C + j];
    out[j] = sum * inverse;
  }
}

// The capture slot of layer L, or -1.
int capture_slot(const Deepseek4Runtime& rt, uint32_t layer) {
  // A linear search: the slot is the layer's index in the list set by
  // set_deepseek4_capture_layers, so slot k fills the k-th hidden-sized block of a capture output.
  for (size_t k = 0; k < rt.capture_layers.size(); ++k) {
    if (rt.capture_layers[k] == layer) return static_cast<int>(k);
  }
  return -1;
}

// Fills act.embedding with the token's row and seeds every residual copy with it. Any exception
// from the read is replaced by the caller's failure text, so each caller reports a single message.
void embed(const Deepseek4Runtime& rt, uint32_t token, Deepseek4Activations& act, const char* failure) {
  try {
    read_token_embedding(rt.model, token, act.embedding.data(), rt.hidden);
  } catch (const std::exception&) {
    fail(failure);
  }
  for (uint32_t c = 0; c < rt.copies; ++c) {
    std::memcpy(act.streams.data() + static_cast<uint64_t>(c) * rt.hidden, act.embedding.data(),
                rt.hidden * sizeof(float));
  }
}

// Output head, final norm and LM head of one token's streams.
void head_logits(Deepseek4Runtime& rt, Deepseek4Activations& act, float* logits) {
  // Mixes the copies into act.mixed with the output_hc_* tensors. It then applies RMS norm and the
  // elementwise output_norm weight before the LM-head product writes vocab floats.
  deepseek4_head_host(act.streams.data(), deepseek4_floats(rt, rt.output_hc_fn), deepseek4_floats(rt, rt.output_hc_scale),
                      deepseek4_floats(rt, rt.output_hc_base), rt.hidden, rt.copies, rt.eps, rt.eps,
                      act.head_weights.data(), act.mixed.data());
  rms_norm_host(act.mixed.data(), rt.hidden, rt.eps, act.normed.data());
  const float* norm = deepseek4_floats(rt, rt.output_norm);
  for (uint32_t j = 0; j < rt.hidden; ++j) act.normed[j] *= norm[j];
  deepseek4_device_matvec(rt, rt.output, act.normed.data(), rt.hidden, logits, static_cast<int>(rt.vocab));
}

}  // namespace

uint32_t deepseek4_prefill_rows(const char* value) {
  static const WholeRule rule{.first = 1, .last = 8, .clamp = true, .otherwise = "the default 4"};
  // An unset or non-whole value gives 4, and values outside 1..8 are held to the range by the
  // rule, so 12 gives 8.
  return static_cast<uint32_t>(whole_from("TEMBRISOL_DS4_PREFILL_ROWS", value, rule).value_or(4));
}

void deepseek4_forward_token(Deepseek4Runtime* rt, uint32_t token, float* logits) {
  check_arguments("invalid runtime", {{rt == nullptr, "the runtime is null"}});
  const uint64_t start = steady_now_ns();
  if (token >= rt->vocab) {
    fail("token id is outside the vocabulary: token " + std::to_string(token) + " is not below the vocabulary size " +
         std::to_string(rt->vocab));
  }
  // Refuses the token once layer 0's position has reached the context, before any layer state is
  // touched.
  if (first_position(*rt) >= rt->context) {
    fail("sequence is past the context limit: " + std::to_string(first_position(*rt)) +
         " tokens cached fill the context of " + std::to_string(rt->context));
  }
  // Checked before any layer runs, so asking a runtime without an LM head for logits leaves every
  // position unchanged.
  if (logits != nullptr) require_lm_head(*rt);
  Deepseek4Activations& act = rt->activations;
  embed(*rt, token, act, "cannot read the token embedding");
  const uint32_t layers = static_cast<uint32_t>(rt->layers.size());
  // Runs to layers inclusive. The extra pass only records a capture of the final streams, for a
  // capture layer equal to the layer count, and then breaks.
  for (uint32_t L = 0; L <= layers; ++L) {
    const int slot = capture_slot(*rt, L);
    // One-token captures always go to the runtime's capture_buffer, which copy_deepseek4_captured
    // reads back; each call overwrites it.
    if (slot >= 0) mean_of_copies(*rt, act.streams.data(), rt->capture_buffer.data() + static_cast<uint64_t>(slot) * rt->hidden);
    if (L == layers) break;
    Deepseek4Layer& layer = rt->layers[L];
    // Each layer runs at its own position. The attention writes streams_next, the per-token FFN
    // updates streams_next, and the swap makes that the input of the next layer.
    deepseek4_layer_forward(*rt, L, layer.position, token, act.streams.data(), act.streams_next.data(), act);
    deepseek4_layer_ffn(*rt, L, act.streams_next.data(), act, Deepseek4FfnMode::PerToken);
    act.streams.swap(act.streams_next);
    layer.position += 1;
  }
  if (logits != nullptr) {
    const uint64_t head_start = steady_now_ns();
    head_logits(*rt, act, logits);
    rt->lm_head_ns += steady_now_ns() - head_start;
  }
  // These counters advance only when a token completes; a throw from a layer leaves them
  // unchanged.
  rt->tokens += 1;
  rt->total_ns += steady_now_ns() - start;
}

void deepseek4_forward_rows(Deepseek4Runtime* rt, const uint32_t* tokens, uint32_t count, float* features,
                            float* logits) {
  check_arguments("invalid prefill arguments",
                  {{rt == nullptr, "the runtime is null"}, {tokens == nullptr && count != 0, "tokens is null"}});
  if (count == 0) return;
  const uint64_t start = steady_now_ns();
  // The chunk size is the setting, but never more than count or 8. For example, count 10 with the
  // default 4 runs chunks of 4, 4 and 2.
  const uint32_t chunk = std::min({deepseek4_prefill_rows(std::getenv("TEMBRISOL_DS4_PREFILL_ROWS")), count, 8u});
  // Widened to 64 bits so position plus count cannot wrap. For example, 4000 cached plus 200 new
  // against a context of 4096 is refused before any work.
  if (static_cast<uint64_t>(first_position(*rt)) + count > rt->context) {
    fail("prefill exceeds the DeepSeek context limit: " + std::to_string(first_position(*rt)) +
         " tokens cached and " + std::to_string(count) + " new ones need more than the context of " +
         std::to_string(rt->context));
  }
  // Every token is checked before the first one runs, so a bad id anywhere refuses the whole call
  // with positions untouched.
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens[i] >= rt->vocab) {
      fail("prefill token id is outside the vocabulary: token " + std::to_string(tokens[i]) + " at index " +
           std::to_string(i) + " is not below the vocabulary size " + std::to_string(rt->vocab));
    }
  }
  if (logits != nullptr) require_lm_head(*rt);

  const uint32_t layers = static_cast<uint32_t>(rt->layers.size());
  const uint64_t C = rt->hidden;
  const uint64_t captures = rt->capture_layers.size();
  // Each chunk row gets its own copy of the runtime's activation buffers, so the rows keep
  // separate streams while they move through the layers together.
  std::vector<Deepseek4Activations> rows(chunk, rt->activations);
  // Writes row i's copy mean into features in token-major order: token h + i, slot k starts at ((h
  // + i) x captures + k) x hidden. With 2 capture layers, token 5 slot 1 starts at 11 x hidden.
  // Does nothing when there is no features buffer or when L is not a capture layer.
  auto capture = [&](uint32_t L, uint32_t h, uint32_t i) {
    if (features == nullptr) return;
    const int slot = capture_slot(*rt, L);
    if (slot < 0) return;
    mean_of_copies(*rt, rows[i].streams.data(), features + ((static_cast<uint64_t>(h) + i) * captures + slot) * C);
  };

  // A chunk runs through all layers before the next chunk starts, so a later chunk begins at the
  // positions the earlier ones advanced to.
  for (uint32_t h = 0; h < count; h += chunk) {
    const uint32_t size = std::min(chunk, count - h);
    for (uint32_t i = 0; i < size; ++i) embed(*rt, tokens[h + i], rows[i], "cannot read a prefill token embedding");
    for (uint32_t L = 0; L < layers; ++L) {
      Deepseek4Layer& layer = rt->layers[L];
      // t is the layer's position before this chunk. Row i runs at t + i, and the position moves
      // by size only after the whole chunk has passed the layer.
      const uint32_t t = layer.position;
      for (uint32_t i = 0; i < size; ++i) {
        // Captured before the layer runs, so capture layer L records the streams entering layer L.
        capture(L, h, i);
        deepseek4_layer_forward(*rt, L, t + i, tokens[h + i], rows[i].streams.data(), rows[i].streams_next.data(),
                                rows[i]);
      }
      const uint64_t routed_start = steady_now_ns();
      // Routed experts run once for all rows of the chunk, between the attention pass and the FFN
      // pass. The bytes counter charges top_k expert slices per row.
      deepseek4_group_prefill_experts(*rt, L, rows, size);
      rt->routed_ns += steady_now_ns() - routed_start;
      rt->routed_bytes += static_cast<uint64_t>(size) * rt->top_k * deepseek4_expert_bytes(*rt, layer);
      for (uint32_t i = 0; i < size; ++i) {
        // Batched mode, because the routed part was already done for the group above; the swap
        // leaves the layer's output in streams.
        deepseek4_layer_ffn(*rt, L, rows[i].streams_next.data(), rows[i], Deepseek4FfnMode::Batched);
        rows[i].streams.swap(rows[i].streams_next);
      }
      layer.position += size;
    }
    if (features != nullptr) {
      // L = layers records the final streams after the last layer.
      for (uint32_t i = 0; i < size; ++i) capture(layers, h, i);
    }
    if (logits != nullptr) {
      for (uint32_t i = 0; i < size; ++i) {
        // The logits of token h + i go to row h + i, vocab floats apart.
        head_logits(*rt, rows[i], logits + (static_cast<uint64_t>(h) + i) * rt->vocab);
      }
    }
    rt->tokens += size;
  }
  // The batch counters count the call once and all of its tokens; tokens was already raised chunk
  // by chunk above.
  const uint64_t elapsed = steady_now_ns() - start;
  rt->batch_calls += 1;
  rt->batch_tokens += count;
  rt->batch_ns += elapsed;
  rt->total_ns += elapsed;
}

void set_deepseek4_capture_layers(Deepseek4Runtime* rt, const uint32_t* layers, int count) {
  check_arguments("invalid capture-layer arguments", {{rt == nullptr, "the runtime is null"},
                                                      {count < 0, "count is negative"},
                                                      {layers == nullptr && count != 0, "layers is null"}});
  // Duplicates are found by searching the entries before each one. A layer equal to the layer
  // count is allowed and names the final output.
  std::vector<uint32_t> list(layers, layers + count);
  for (size_t i = 0; i < list.size(); ++i) {
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) !=
        list.begin() + static_cast<std::ptrdiff_t>(i)) {
      fail("capture layers must be unique: layer " + std::to_string(list[i]) + " is listed twice");
    }
    if (list[i] > rt->layers.size()) {
      fail("capture layer is outside the target model: layer " + std::to_string(list[i]) + " of a model with " +
           std::to_string(rt->layers.size()) + " layers (at most " + std::to_string(rt->layers.size()) +
           ", its output)");
    }
  }
  rt->capture_layers = std::move(list);
  // The buffer holds hidden floats per capture layer, slot-major. resize keeps the leading floats
  // and zeroes any added ones, so the buffer may hold values from an earlier list until the next
  // one-token forward.
  rt->capture_buffer.resize(static_cast<uint64_t>(count) * rt->hidden, 0.0f);
}

int copy_deepseek4_captured(const Deepseek4Runtime* rt, float* output, uint64_t capacity) {
  check_arguments("invalid captured-feature arguments",
                  {{rt == nullptr, "the runtime is null"}, {output == nullptr && capacity != 0, "output is null"}});
  // capacity counts floats, not bytes.
  if (capacity < rt->capture_buffer.size()) {
    fail("captured-feature output is too small: capacity " + std::to_string(capacity) + ", needed " +
         std::to_string(rt->capture_buffer.size()));
  }
  // With no capture layers nothing is copied, so a null output with zero capacity is accepted.
  if (!rt->capture_buffer.empty()) {
    std::memcpy(output, rt->capture_buffer.data(), rt->capture_buffer.size() * sizeof(float));
  }
  return static_cast<int>(rt->capture_layers.size());
}

void deepseek4_lm_head_rows(Deepseek4Runtime* rt, const float* hidden, int rows, float* logits, uint64_t capacity) {
  // A negative row count is refused like zero rows.
  const std::string rows_text = "rows is " + std::to_string(rows);
  // The last condition guards rt itself because every condition is evaluated when the list is
  // built, before any of them is tested.
  check_arguments("invalid DeepSeek LM-head arguments",
                  {{rt == nullptr, "the runtime is null"},
                   {hidden == nullptr, "hidden is null"},
                   {logits == nullptr, "logits is null"},
                   {rows <= 0, rows_text.c_str()},
                   {rt != nullptr && rt->output < 0, "this DeepSeek runtime has no LM head"}});
  // The product is taken in 64 bits so rows x vocab cannot wrap the comparison.
  if (capacity < static_cast<uint64_t>(rows) * rt->vocab) {
    fail("DeepSeek LM-head output is too small: capacity " + std::to_string(capacity) + ", needed " +
         std::to_string(rows) + " rows x " + std::to_string(rt->vocab) + " = " +
         std::to_string(static_cast<uint64_t>(rows) * rt->vocab));
  }
  // Each row is a plain LM-head product of caller floats, with no copy mix and no norm, unlike
  // head_logits.
  for (int r = 0; r < rows; ++r) {
    deepseek4_device_matvec(*rt, rt->output, hidden + static_cast<uint64_t>(r) * rt->hidden, rt->hidden,
                            logits + static_cast<uint64_t>(r) * rt->vocab, static_cast<int>(rt->vocab));
  }
}

void read_deepseek4_indexer_key(const Deepseek4Runtime* rt, int layer, int block, float* output, int count) {
  check_arguments("invalid indexer key request",
                  {{rt == nullptr, "the runtime is null"}, {output == nullptr, "output is null"}});
  // Negative numbers are refused with the texts of the upper bounds.
  if (layer < 0 || static_cast<uint64_t>(layer) >= rt->layers.size()) {
    fail("layer is out of range: layer " + std::to_string(layer) + " of " + std::to_string(rt->layers.size()));
  }
  const Deepseek4Layer& l = rt->layers[static_cast<size_t>(layer)];
  // A zero indexer width marks a layer without an indexer. Only blocks below blocks, the ones
  // already compressed, can be read.
  if (l.indexer_dim == 0) fail("this layer carries no indexer");
  if (block < 0 || static_cast<uint32_t>(block) >= l.blocks) {
    fail("that block has not been compressed yet: block " + std::to_string(block) + ", " + std::to_string(l.blocks) +
         " compressed so far");
  }
  // count must equal the key length exactly; a larger buffer is refused too.
  if (count < 0 || static_cast<uint32_t>(count) != l.indexer_dim) {
    fail("output size does not match the indexer key length: count " + std::to_string(count) + ", key length " +
         std::to_string(l.indexer_dim));
  }
  // Keys are stored as half-precision bits, block after block, indexer_dim values each.
  const uint16_t* key = l.indexer_keys.data() + static_cast<uint64_t>(block) * l.indexer_dim;
  for (uint32_t i = 0; i < l.indexer_dim; ++i) output[i] = f16_bits_to_f32(key[i]);
}

}  // namespace tembrisol::v2
