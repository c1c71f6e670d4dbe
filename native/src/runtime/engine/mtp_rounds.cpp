/*
 * Runs one speculative decoding round. The drafts come from the MTP head or from prompt lookup.
 * The last token and n drafts are verified together in one rows forward pass, and the longest
 * prefix of drafts that the verifier agrees with is accepted. On a rejection the state is repaired
 * by a fold or a replay from a snapshot saved before verification. Alongside this, an adaptive
 * calibration alternates ordinary decode steps with speculative rounds, times both, and settles
 * once whether MTP stays on.
 */
#include "runtime/engine/mtp_rounds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/engine/lookup_drafter.h"
#include "runtime/engine/mtp_fold.h"
#include "runtime/engine/mtp_snapshots.h"
#include "runtime/engine/sampling.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/forward/qwen4exp_mtp.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/forward/rows_workspace.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The environment is read once per process and cached.
bool lookup_trace() {
  static const bool on = env_switch_set("TEMBRISOL_LOOKUP_TRACE");
  return on;
}

// Drafts from the head: each step takes the previous token and the hidden
// row before it (the carried row first, then the head's own output).
void draft_with_head(NativeRuntime& rt, uint32_t last, uint32_t n, uint32_t* drafts) {
  // Each draft becomes the input token of the next step, so drafts[i] depends on every earlier
  // draft.
  uint32_t token = last;
  const float* hidden = mtp_carry_row(rt);
  for (uint32_t i = 0; i < n; ++i) {
    drafts[i] = rt.family.is_qwen4exp ? qwen4exp_mtp_draft_step(rt, token, hidden) : mtp_draft_step(rt, token, hidden);
    token = drafts[i];
    hidden = mtp_draft_hidden(rt);
  }
}

bool has_recurrent_layers(const NativeRuntime& rt) {
  return std::any_of(rt.layers.begin(), rt.layers.end(), [](const LayerPlan& p) { return !p.is_attention; });
}

// Sparse-attention layers keep the raw index keys of the open block by
// position modulo the block size: a fold would leave the kept rows' entries
// at their restored, older values, so these rounds replay.
bool has_index_rings(const NativeRuntime& rt) {
  return std::any_of(rt.layers.begin(), rt.layers.end(), [](const LayerPlan& p) { return p.state_qsa_block_copy != 0; });
}

// A true result here, like the index rings, makes run_speculative_round choose replay over fold.
bool has_ple_tables(const NativeRuntime& rt) {
  return rt.family.ple_token_embedding >= 0 ||
         std::any_of(rt.layers.begin(), rt.layers.end(),
                     [](const LayerPlan& p) { return p.role(LayerRole::PleConv) >= 0; });
}

void verify(NativeRuntime& rt, const uint32_t* rows, uint32_t count, int32_t* tokens, float** hidden) {
  if (count > kMaxVerifyRows) fail("native MTP verifier batch is unsupported");
  rows_forward(rt, rows, static_cast<int32_t>(count), tokens, hidden);
}

void decide_mtp_calibration(NativeRuntime& rt) {
  MtpCalibration& c = rt.speculative.calibration;
  // A verdict needs at least 4 speculative rounds and 8 ordinary samples, and once reached it
  // never changes. MTP is kept only below 80% of the ordinary cost per token. For example, with
  // ordinary 12 ms, 9 ms keeps it (900 < 960) and 10 ms drops it.
  if (c.verdict_reached || c.speculative_rounds < 4 || c.ordinary_samples < 8 || c.speculative_tokens == 0) return;
  c.verdict_reached = 1;
  const uint64_t s = c.speculative_ns / c.speculative_tokens;
  const uint64_t o = c.ordinary_ns / c.ordinary_samples;
  const uint8_t keep = s * 100 < o * 80 ? 1 : 0;
  if (!keep) c.mtp_rejected = 1;
  c.tokens_since_verdict = 0;
  // The line prints on the first verdict and again only when the verdict differs from the last
  // one.
  if (!c.verdict_printed || keep != c.last_verdict) {
    std::fprintf(stderr, "[tembrisol] MTP calibration: %llu us/token speculative vs %llu us/token ordinary decode -- %s\n",
                 static_cast<unsigned long long>(s / 1000), static_cast<unsigned long long>(o / 1000),
                 keep ? "keeping MTP" : "falling back to ordinary decode");
    c.verdict_printed = 1;
  }
  c.last_verdict = keep;
}

// The emitted rows of a sampling task: each row's final-norm output is
// copied aside (the logits projection reuses the workspace), then rows are
// drawn in order until one differs from its draft.
uint8_t sample_rows(NativeRuntime& rt, SamplerState& sampler, const uint32_t* drafts, uint32_t n, uint32_t rows,
                    int32_t* greedy) {
  SpeculativeRounds& s = rt.speculative;
  const uint64_t h = rt.model->config.embedding_length;
  // The buffer is allocated lazily for kMaxVerifyRows rows and reused by later rounds.
  if (s.sampling_rows == nullptr) {
    void* p = nullptr;
    if (tembrisol_gpu_alloc(kMaxVerifyRows * h * 4, &p) != 0 || p == nullptr) {
      fail("native MTP sampling rows allocation failed");
    }
    s.sampling_rows = static_cast<float*>(p);
  }
  RowsForwardContext ctx;
  ctx.rt = &rt;
  resolve_rows_regions(ctx, rows, false);
  // The normed rows must be copied out before the first draw, because the logits projection
  // overwrites that workspace.
  if (ctx.device.normed == nullptr ||
      tembrisol_gpu_copy_device(s.sampling_rows, ctx.device.normed, rows * h * 4, rt.streams.main_stream) != 0) {
    fail("native MTP sampling rows copy failed");
  }
  const WorkspaceLayout& layout = rt.device.decode_layout;
  float* logits = reinterpret_cast<float*>(static_cast<uint8_t*>(rt.device.workspace) +
                                           layout[DecodeBuffer::Logits].offset);
  for (uint32_t i = 0; i < rows; ++i) {
    rt.decode_outputs.final_hidden = s.sampling_rows + i * h;
    rt.decode_outputs.logits = logits;
    rt.sequence.last_token = static_cast<uint32_t>(greedy[i]);
    rt.sequence.greedy = 1;
    greedy[i] = static_cast<int32_t>(sample_next_token(rt, sampler, static_cast<uint32_t>(greedy[i])));
    // The loop stops at the bonus row (i == n) or at the first draw that disagrees with its draft.
    // Rows after that keep their greedy tokens, but the caller's prefix scan stops at the same
    // row, so those tokens are never emitted.
    if (i == n || static_cast<uint32_t>(greedy[i]) != drafts[i]) break;
  }
  return rt.sequence.greedy;
}

}  // namespace

// Adaptive unless TEMBRISOL_MTP_ADAPTIVE starts with '0'.
bool mtp_adaptive() { return !env_starts_with("TEMBRISOL_MTP_ADAPTIVE", '0'); }

bool mtp_enabled_this_step(NativeRuntime& rt) {
  const uint32_t mtp = rt.options.mtp_drafts;
  if (mtp == 0) return rt.lookup.drafts != 0;
  if (!mtp_adaptive()) return true;
  const MtpCalibration& c = rt.speculative.calibration;
  if (mtp < 2 || c.mtp_rejected) return false;
  if (c.verdict_reached) return true;
  // The first 8 ordinary steps are warmup and are not timed. After that, steps alternate until
  // both samples are complete, then rounds continue until 4 have been collected.
  if (c.warmup_steps < 8) return false;
  if (c.ordinary_samples < 8 && c.speculative_rounds < 4) return c.alternate != 0;
  return c.speculative_rounds < 4;
}

void record_ordinary_decode(NativeRuntime& rt, uint64_t ns) {
  if (!mtp_adaptive()) return;
  MtpCalibration& c = rt.speculative.calibration;
  if (c.verdict_reached || c.mtp_rejected) {
    c.tokens_since_verdict += 1;
    return;
  }
  if (c.warmup_steps < 8) {
    c.warmup_steps += 1;
    return;
  }
  // Makes the next step speculative; record_speculative_round sets it back to 0, giving the
  // alternation.
  c.alternate = 1;
  if (c.ordinary_samples < 8) {
    c.ordinary_ns += ns;
    c.ordinary_samples += 1;
  }
  decide_mtp_calibration(rt);
}

void record_speculative_round(NativeRuntime& rt, uint64_t ns, uint64_t tokens) {
  if (!mtp_adaptive()) return;
  MtpCalibration& c = rt.speculative.calibration;
  if (c.verdict_reached || c.mtp_rejected) {
    c.tokens_since_verdict += tokens;
    return;
  }
  c.speculative_ns += ns;
  c.speculative_tokens += tokens;
  c.speculative_rounds += 1;
  c.alternate = 0;
  decide_mtp_calibration(rt);
}

uint32_t run_speculative_round(NativeRuntime& rt, uint32_t last, uint32_t wanted, uint32_t* out,
                               SamplerState* sampler, const uint32_t* lookup_drafts) {
  if (out == nullptr) fail("invalid native MTP round arguments");
  const bool head = lookup_drafts == nullptr;
  if (head && !mtp_head_active(rt)) fail("native MTP draft head is not configured; use prompt-lookup drafts");
  SpeculativeRounds& s = rt.speculative;
  RuntimeCounters::Speculation& stats = rt.counters.speculation;
  // There are d = n + 1 verifier rows: the last token followed by the n drafts.
  const uint32_t n = std::clamp<uint32_t>(wanted, 1, kMaxDrafts);
  const uint32_t d = n + 1;
  // The head's cache has one entry per context position: a round that
  // would pass it starts the head over.
  if (head && s.mtp_position + d + 1 > rt.options.context) s.mtp_position = 0;
  const uint64_t start = s.mtp_position;

  const Clock::time_point draft_start = Clock::now();
  uint32_t rows[kMaxVerifyRows];
  rows[0] = last;
  if (head) {
    draft_with_head(rt, last, n, rows + 1);
  } else {
    std::copy(lookup_drafts, lookup_drafts + n, rows + 1);
    stats.proposed += n;
    stats.lookup_rounds += 1;
  }
  stats.draft_ns += elapsed_ns(draft_start);

  // Repair choice. Folding needs the verify pass's captured DeltaNet inputs
  // (the pass clears fold_chosen when it cannot capture them); without
  // recurrent layers there is nothing to fold, so keeping the kept rows is
  // exact and no second pass runs.
  s.fold_capture_request = 0;
  const bool recurrent = has_recurrent_layers(rt);
  // Setting TEMBRISOL_MTP_FOLD to '0', having PLE tables, or having index rings all force a
  // replay.
  if (env_starts_with("TEMBRISOL_MTP_FOLD", '0') || has_ple_tables(rt) || has_index_rings(rt)) {
    s.fold_chosen = 0;
  } else {
    s.fold_capture_request = recurrent && s.fold_capture_ready ? 1 : 0;
    // With recurrent layers, a fold happens only if capture is ready. Without them,
    // fold_accepted_rows launches nothing, so choosing fold costs nothing.
    s.fold_chosen = !recurrent || s.fold_capture_request ? 1 : 0;
  }
  s.verify_row_count = d;

  // This must be saved before the verify pass, because both repair paths restore it.
  mtp_state_snapshot(rt, StateSnapshot::Save);
  const Clock::time_point verify_start = Clock::now();
  int32_t greedy[kMaxVerifyRows] = {};
  float* hidden = nullptr;
  try {
    verify(rt, rows, d, greedy, &hidden);
  } catch (...) {
    // The capture request is cleared on both paths, so a failed pass does not leave it set for the
    // next forward.
    s.fold_capture_request = 0;
    throw;
  }
  s.fold_capture_request = 0;
  stats.verify_ns += elapsed_ns(verify_start);

  uint8_t g = 1;
  if (sampler != nullptr && task_needs_sampling(*sampler)) {
    if (head) {
      // Sampling reuses the workspace that holds the verified rows.
      const uint64_t bytes = static_cast<uint64_t>(d) * mtp_row_width(rt) * 4;
      if (tembrisol_gpu_copy_device(mtp_verified_rows(rt), hidden, bytes, rt.streams.main_stream) != 0) {
        fail("native MTP hand-over rows copy failed");
      }
      hidden = mtp_verified_rows(rt);
    }
    g = sample_rows(rt, *sampler, rows + 1, n, d, greedy);
  }

  uint32_t b = 0;
  while (b < n && static_cast<uint32_t>(greedy[b]) == rows[b + 1]) ++b;

  ActiveSequence& live = rt.sequence;
  uint32_t emitted = d;
  if (b == n) {
    if (head) mtp_commit_verified(rt, start, rows, d, hidden);
    live.slot_tokens.insert(live.slot_tokens.end(), rows, rows + d);
    live.cached_tokens += d;
    // When every draft is accepted, greedy[n] is the extra token predicted after the last draft.
    live.last_token = static_cast<uint32_t>(greedy[n]);
    live.greedy = g;
    rt.counters.decode.forward_tokens += d;
    rt.counters.decode.forward_ns += elapsed_ns(verify_start);
    stats.accepted += n;
  } else {
    // The kept rows are the last token plus the b accepted drafts. greedy[b] is the verifier's
    // correction and becomes the next token.
    const uint32_t k = b + 1;
    const Clock::time_point repair_start = Clock::now();
    // From here `hidden` holds the kept rows' final hidden rows.
    hidden = repair_rejected_round(rt, rows, k, greedy, hidden);
    if (head) mtp_commit_verified(rt, start, rows, k, hidden);
    live.slot_tokens.insert(live.slot_tokens.end(), rows, rows + k);
    live.cached_tokens += k;
    live.last_token = static_cast<uint32_t>(greedy[b]);
    live.greedy = g;
    const uint64_t repair = elapsed_ns(repair_start);
    rt.counters.decode.forward_tokens += k;
    rt.counters.decode.forward_ns += repair;
    stats.accepted += b;
    stats.rejected_rounds += 1;
    stats.rejected_round_ns += repair;
    emitted = k;
  }
  // out must have room for n + 1 tokens.
  for (uint32_t i = 0; i < emitted; ++i) out[i] = static_cast<uint32_t>(greedy[i]);
  if (!head && lookup_trace()) {
    std::fprintf(stderr, "lookup round match=%zu wanted=%u valid=%u rejected=%d\n",
                 static_cast<size_t>(rt.lookup.last_match), n, emitted, b < n ? 1 : 0);
  }
  return emitted;
}

}  // namespace tembrisol::v2
