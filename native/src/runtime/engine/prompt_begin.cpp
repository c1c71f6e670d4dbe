/*
 * Switches a request from prompt work to decoding. It sets the decode phase and may drop a stale
 * MTP calibration. It plans expert page residency and seeds the prefill and value expert caches.
 * Finally it keeps the whole prompt in one prefix snapshot record, unless that record already
 * holds it. choose_record picks that record. With a snapshot interval and several records, it is
 * the one the prefill chose for its final snapshot. Otherwise it is the first valid record
 * covering the prompt's start, then the first invalid one, then the one with the oldest stamp.
 * Either way, the record is restamped as newest so oldest-first eviction spares it.
 */
#include "runtime/engine/prompt_begin.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/engine/cache_seed.h"
#include "runtime/engine/prefix_reuse.h"
#include "runtime/engine/residency_plan.h"
#include "runtime/image_positions.h"
#include "runtime/native_runtime.h"
#include "runtime/numeric_settings.h"

namespace tembrisol::v2 {

namespace {

bool covers_prompt_start(const PrefixSnapshot& s, const uint32_t* prompt, uint64_t count) {
  return s.tokens.size() <= count && std::equal(s.tokens.begin(), s.tokens.end(), prompt);
}

// The record that keeps this prompt, and whether it already does.
PrefixSnapshot* choose_record(NativeRuntime& rt, const uint32_t* prompt, uint64_t n, uint64_t final_snapshot,
                              bool& already_kept) {
  auto& records = rt.prefill.snapshots;
  const uint64_t m = records.size();
  already_kept = false;
  if (m == 0) return nullptr;
  if (rt.prefill.snapshot_interval != 0 && m > 1) {
    // The index is clamped to the last record.
    PrefixSnapshot& r = records[std::min<uint64_t>(m - 1, final_snapshot)];
    const uint64_t t = r.tokens.size();
    // A valid record already keeps the prompt when it holds n - 1 tokens matching the prompt's
    // start (the prefill's final snapshot), or when its token count equals n.
    already_kept = r.valid && ((n == t + 1 && covers_prompt_start(r, prompt, n)) || n == t);
    return &r;
  }
  PrefixSnapshot* chosen = nullptr;
  for (PrefixSnapshot& r : records) {
    // A matching record may be shorter than the prompt; it is then overwritten with the full
    // prompt.
    if (r.valid && covers_prompt_start(r, prompt, n)) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) {
    for (PrefixSnapshot& r : records) {
      if (!r.valid) {
        chosen = &r;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    chosen = &records.front();
    for (PrefixSnapshot& r : records) {
      if (r.stamp < chosen->stamp) chosen = &r;
    }
  }
  // With the start already matched, an equal length means the record holds exactly this prompt.
  already_kept = chosen->valid && chosen->tokens.size() == n;
  return chosen;
}

// Tokens after a calibration verdict before a prompt begin calibrates
// again (TEMBRISOL_MTP_RECALIBRATE_TOKENS, read once; 0 keeps a verdict).
uint64_t recalibration_window() {
  // A function-local static, so the setting is read on the first call only.
  static const uint64_t window = mtp_recalibrate_tokens_setting();
  return window;
}

// A verdict older than the window is dropped: the next steps warm up and
// measure again. The printed verdict stays, so a line is printed only when
// the verdict changes.
void restart_stale_calibration(NativeRuntime& rt) {
  if (rt.options.mtp_drafts == 0) return;
  MtpCalibration& c = rt.speculative.calibration;
  const uint64_t window = recalibration_window();
  // Resets only when drafts are configured, a verdict exists, the window is nonzero, and at least
  // the window's tokens have passed since the verdict.
  if (!c.verdict_reached || window == 0 || c.tokens_since_verdict < window) return;
  c.verdict_reached = 0;
  c.mtp_rejected = 0;
  c.ordinary_ns = 0;
  c.speculative_ns = 0;
  c.speculative_tokens = 0;
  c.ordinary_samples = 0;
  c.speculative_rounds = 0;
  c.warmup_steps = 0;
  c.alternate = 0;
  c.tokens_since_verdict = 0;
}

}  // namespace

void on_prompt_begin(NativeRuntime& rt, const uint32_t* prompt, uint64_t count, uint32_t pending,
                     uint64_t max_new_tokens, uint64_t final_snapshot) {
  rt.phase.decode_phase = 1;
  restart_stale_calibration(rt);
  plan_expert_residency(rt);
  seed_prefill_expert_cache(rt, max_new_tokens);
  seed_value_expert_cache(rt);
  // Without snapshot buffers nothing is kept.
  if (rt.prefill.snapshot_bytes == 0) return;
  bool already_kept = false;
  PrefixSnapshot* record = choose_record(rt, prompt, count, final_snapshot, already_kept);
  if (record == nullptr) return;
  // The saved record carries the pending token and the live greedy flag. A later identical greedy
  // prompt can then reuse it without prefilling.
  if (!already_kept) {
    copy_prefix_snapshot(rt, record->buffer, SnapshotCopy::Save);
    record->tokens.assign(prompt, prompt + count);
    record->images = image_spans_before(rt.sequence.slot_images, count);
    record->last_token = pending;
    record->greedy = rt.sequence.greedy;
    record->valid = 1;
  }
  rt.sequence.snapshot_clock += 1;
  record->stamp = rt.sequence.snapshot_clock;
}

}  // namespace tembrisol::v2
