/*
 * Runs one multi-token-prediction round on the host. The nextn draft block greedily proposes up to
 * d tokens from the last token and the target hidden row, and the main model checks all d inputs
 * in one block pass. Before that pass, the KDA layers' recurrent state and convolution windows are
 * saved. On a partial acceptance they are restored and the captured raw projections of the kept
 * rows are replayed, while MLA caches are simply cut back by length. The draft cache is then
 * rewound and refilled from the main model's verified hidden rows, so the next round starts from
 * the main model's states.
 */
#include "bailing/mtp_round.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "bailing/eval.h"
#include "bailing/gpu_state.h"
#include "bailing/kda_host.h"
#include "bailing/layer_host.h"
#include "bailing/weight_rows.h"
#include "errors/arguments.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Bounds the clamp on drafts and the size of the round's fixed arrays.
constexpr uint32_t kMaxDrafts = 8;

// Greedy choice: the argmax over the full vocabulary of the head logits taken after `norm`.
uint32_t greedy(const BailingRuntime& rt, const float* hidden, const float* norm) {
  std::vector<float> logits(bailing_vocabulary(rt));
  bailing_head_logits(rt, hidden, norm, logits.data());
  return static_cast<uint32_t>(bailing_argmax(logits.data(), logits.size()));
}

}  // namespace

void bailing_mtp_draft_block(BailingRuntime& rt, BailingSlot& slot, uint32_t token, const float* hidden_in,
                             float* hidden_out) {
  const BailingGeometry& g = rt.geometry;
  const uint64_t H = g.hidden;
  std::vector<float> e(H), joint(2 * H), x(H);
  bailing_embed_token(rt, token, e.data());
  // joint is [norm(embedding); norm(hidden)], 2H wide; nextn_eh_proj maps it back to H.
  bailing_rms_norm_host(e.data(), rt.nextn_enorm, H, g.rms_epsilon, joint.data());
  bailing_rms_norm_host(hidden_in, rt.nextn_hnorm, H, g.rms_epsilon, joint.data() + H);
  bailing_matvec_host(rt.nextn_eh_proj, joint.data(), 2 * H, H, x.data());
  // The draft runs at the draft cache's current length, so each call appends one position.
  const uint64_t position = slot.draft_cache.length;
  if (position >= rt.capacity) fail("bailing draft cache exceeds the runtime capacity");
  bailing_layer_token_host(x.data(), rt.nextn_layer, g, position, slot.draft_cache, hidden_out);
}

uint32_t bailing_mtp_draft_token(BailingRuntime& rt, BailingSlot& slot, uint32_t token, const float* hidden_in,
                                 float* hidden_out) {
  bailing_mtp_draft_block(rt, slot, token, hidden_in, hidden_out);
  return greedy(rt, hidden_out, rt.nextn_head_norm);
}

void bailing_mtp_verify(BailingRuntime& rt, BailingSlot& slot, const uint32_t* tokens, uint32_t count,
                        uint32_t* argmax, std::vector<float>& hidden_rows) {
  const BailingGeometry& g = rt.geometry;
  const uint64_t H = g.hidden, channels = g.heads * g.kda_head_dim, first = slot.token_count;
  // Capacity is checked before any cache is written.
  if (first + count > rt.capacity) fail("bailing sequence exceeds the runtime capacity");
  std::vector<float> a(count * H), b(count * H);
  for (uint32_t i = 0; i < count; ++i) bailing_embed_token(rt, tokens[i], a.data() + i * H);
  const size_t layers = rt.layers.size();
  for (auto* v : {&slot.captured_query, &slot.captured_key, &slot.captured_value, &slot.captured_decay_input,
                  &slot.captured_beta_logits}) {
    // The capture vectors get one entry per layer; MLA entries are left untouched.
    v->resize(layers);
  }
  float* input = a.data();
  float* output = b.data();
  for (size_t j = 0; j < layers; ++j) {
    BailingKdaCapture capture;
    const BailingKdaCapture* use = nullptr;
    if (!rt.layers[j].is_mla) {
      // Each KDA layer's capture is reset to `count` zeroed rows, which the layer pass fills.
      slot.captured_query[j].assign(count * channels, 0.0f);
      slot.captured_key[j].assign(count * channels, 0.0f);
      slot.captured_value[j].assign(count * channels, 0.0f);
      slot.captured_decay_input[j].assign(count * channels, 0.0f);
      slot.captured_beta_logits[j].assign(count * g.heads, 0.0f);
      capture = {slot.captured_query[j].data(), slot.captured_key[j].data(), slot.captured_value[j].data(),
                 slot.captured_decay_input[j].data(), slot.captured_beta_logits[j].data()};
      use = &capture;
    }
    bailing_layer_rows_host(input, count, rt.layers[j], g, first, slot.caches[j], output, use);
    // After the swap, `input` holds this layer's output, so it holds the final hidden rows when
    // the loop ends.
    std::swap(input, output);
  }
  slot.token_count += count;
  hidden_rows.assign(input, input + count * H);
  // argmax[j] is the main model's next token after inputs[0..j], to be compared with drafted[j].
  for (uint32_t j = 0; j < count; ++j) argmax[j] = greedy(rt, input + j * H, rt.output_norm);
}

// With restore false, the KDA state and windows are copied into the slot's saved copies; with true
// they are copied back. MLA layers are skipped because cutting their length rewinds them.
void keep_bailing_kda_state(BailingRuntime& rt, BailingSlot& slot, bool restore) {
  const size_t layers = rt.layers.size();
  for (auto* v : {&slot.saved_state, &slot.saved_query_window, &slot.saved_key_window, &slot.saved_value_window}) {
    v->resize(layers);
  }
  for (size_t j = 0; j < layers; ++j) {
    if (rt.layers[j].is_mla) continue;
    BailingLayerCache& c = slot.caches[j];
    if (restore) {
      c.state = slot.saved_state[j];
      c.query_window = slot.saved_query_window[j];
      c.key_window = slot.saved_key_window[j];
      c.value_window = slot.saved_value_window[j];
    } else {
      slot.saved_state[j] = c.state;
      slot.saved_query_window[j] = c.query_window;
      slot.saved_key_window[j] = c.key_window;
      slot.saved_value_window[j] = c.value_window;
    }
  }
}

// Replays the first `count` captured rows of each KDA layer from the restored state.
void replay_bailing_kda_tokens(BailingRuntime& rt, BailingSlot& slot, uint32_t count) {
  for (size_t j = 0; j < rt.layers.size(); ++j) {
    if (rt.layers[j].is_mla) continue;
    bailing_kda_replay_host(slot.captured_query[j].data(), slot.captured_key[j].data(), slot.captured_value[j].data(),
                            slot.captured_decay_input[j].data(), slot.captured_beta_logits[j].data(), count,
                            rt.layers[j], rt.geometry, slot.caches[j]);
  }
}

void run_bailing_mtp_round(BailingRuntime& rt, uint32_t index, uint32_t last, uint32_t drafts, int32_t* tokens,
                           uint32_t* count) {
  check_arguments("invalid bailing MTP round arguments",
                  {{tokens == nullptr, "tokens is null"}, {count == nullptr, "count is null"}});
  if (!rt.has_nextn) fail("this checkpoint has no nextn draft block");
  BailingSlot& slot = bailing_slot(rt, index);
  if (!slot.target_hidden_ready) fail("bailing MTP needs a host-path eval first to seed the draft's target hidden");
  require_consistent_bailing_slot(slot, index);
  if (last >= bailing_vocabulary(rt)) {
    fail("token id is outside the vocabulary: last_token " + std::to_string(last) +
         " is not below the vocabulary size " + std::to_string(bailing_vocabulary(rt)));
  }
  if (slot.cache_on_gpu) transfer_bailing_slot_cache(rt, index, 0);
  // For example, 0 drafts become 1 and 20 become 8.
  const uint32_t d = std::clamp<uint32_t>(drafts, 1, kMaxDrafts);
  // Refused before anything moves, so that the verification cannot fail
  // half-way on the capacity.
  if (uint64_t{slot.token_count} + d > rt.capacity) {
    fail("bailing sequence exceeds the runtime capacity: " + std::to_string(slot.token_count) + " tokens cached and " +
         std::to_string(d) + " drafts need more than the capacity of " + std::to_string(rt.capacity));
  }
  const uint64_t H = rt.geometry.hidden;
  bailing_slot_guarded(slot, [&] {
    // When the draft cache lacks room for d + 1 more positions, it is sized again for the runtime
    // capacity before drafting.
    if (slot.draft_cache.length + d + 1 > rt.capacity) {
      size_bailing_layer_cache(slot.draft_cache, rt.nextn_layer, rt.geometry, rt.capacity);
    }
    const uint64_t g0 = slot.draft_cache.length;
    uint32_t drafted[kMaxDrafts];
    std::vector<float> hidden(slot.target_hidden);
    hidden.resize(H);
    // Each draft step reads and overwrites the same hidden buffer, carrying the draft block's
    // output forward.
    drafted[0] = bailing_mtp_draft_token(rt, slot, last, hidden.data(), hidden.data());
    for (uint32_t i = 1; i < d; ++i) drafted[i] = bailing_mtp_draft_token(rt, slot, drafted[i - 1], hidden.data(), hidden.data());
    rt.mtp_proposed += d;

    uint32_t inputs[kMaxDrafts];
    inputs[0] = last;
    // The inputs are `last` followed by the first d - 1 drafts; the last draft is only checked,
    // never fed in.
    for (uint32_t i = 1; i < d; ++i) inputs[i] = drafted[i - 1];
    keep_bailing_kda_state(rt, slot, false);
    const uint32_t c0 = slot.token_count;
    uint32_t verified[kMaxDrafts];
    std::vector<float> rows;
    bailing_mtp_verify(rt, slot, inputs, d, verified, rows);

    // The first draft the main model disagrees with, or d.
    uint32_t agreed = 0;
    while (agreed < d && verified[agreed] == drafted[agreed]) ++agreed;
    // Emits the agreed drafts plus the main model's token at the first mismatch. For example, d =
    // 4 and agreed = 2 give m = 3.
    const uint32_t m = agreed == d ? d : agreed + 1;
    rt.mtp_accepted += agreed;
    if (agreed < d) rt.mtp_rejected_rounds += 1;
    // When m equals d, the verified pass already holds exactly the kept rows. Otherwise the KDA
    // layers rewind and replay m rows, and the MLA layers are cut back to c0 + m.
    if (m < d) {
      keep_bailing_kda_state(rt, slot, true);
      replay_bailing_kda_tokens(rt, slot, m);
      for (size_t j = 0; j < rt.layers.size(); ++j) {
        if (rt.layers[j].is_mla) slot.caches[j].length = c0 + m;
      }
      slot.token_count = c0 + m;
    }
    // Position g0 is kept, since it came from `last` and the true target hidden. The later draft
    // positions are rebuilt from inputs[j] with verified row j - 1.
    slot.draft_cache.length = g0 + 1;
    std::vector<float> scratch(H);
    for (uint32_t j = 1; j < m; ++j) bailing_mtp_draft_block(rt, slot, inputs[j], rows.data() + (j - 1) * H, scratch.data());
    // The new target hidden is verified row m - 1, the state whose argmax is tokens[m - 1], the
    // next round's last token.
    slot.target_hidden.assign(rows.begin() + (m - 1) * H, rows.begin() + m * H);
    slot.target_hidden_ready = 1;
    for (uint32_t j = 0; j < m; ++j) tokens[j] = static_cast<int32_t>(verified[j]);
    *count = m;
  });
}

}  // namespace tembrisol::v2
