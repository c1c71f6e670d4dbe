/*
 * Advances the active slot's prompt through the cache, one engine step per call. prefill_prompt
 * first runs at most one chunk through the rows forward, or Gemma 4's own row prefill. For the
 * non-Gemma path it does the live-sequence bookkeeping, counters and MTP draft KV steps itself. It
 * then runs up to 64 single tokens through decode_guarded. After every advance it calls
 * save_prefill_snapshots, which compares the planned positions against the sequence's cached
 * tokens. `done` and the caller's `cached` both track prompt tokens in cache and move together.
 */
#include "runtime/engine/prefill_driver.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/engine/prefix_reuse.h"
#include "runtime/engine/sampling.h"
#include "runtime/forward/decode_token.h"
#include "runtime/forward/gemma4_prefill.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Single tokens one call runs through the decode.
constexpr uint64_t kTailTokensPerCall = 64;

}  // namespace

// Turns any exception from the decode into -1 with its text, so callers get a status code; `next`
// is written only on success.
int decode_guarded(NativeRuntime& rt, uint32_t token, uint32_t& next, std::string& error) {
  try {
    int32_t out = 0;
    decode_token(&rt, token, &out);
    next = static_cast<uint32_t>(out);
    return 0;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown native exception";
  }
  return -1;
}

int prefill_prompt(NativeRuntime& rt, const uint32_t* prompt, uint64_t count, PrefillProgress& progress,
                   uint64_t& cached, uint32_t& current, bool& finished, SamplerState* sampler,
                   std::string& error) {
  finished = false;
  uint64_t done = cached;
  const uint64_t chunk_rows = rt.prefill.prefill_rows;
  // A chunk is due only when chunk rows and the prompt exceed 1, at least three tokens remain, and
  // the runtime is not cancelled. With count 10, done 7 is due (7 + 3 <= 10) but done 8 is not.
  const auto chunk_due = [&] { return chunk_rows > 1 && count > 1 && done + 3 <= count && !rt.phase.cancelled.load(); };
  if (chunk_due()) {
    // A chunk leaves at least the last token for the decode, which produces its logits. With count
    // 100, done 0 and 64 rows, n is 64.
    uint64_t n = std::min<uint64_t>(count - done - 1, chunk_rows);
    const auto& positions = progress.snapshot_positions;
    if (progress.next_snapshot < positions.size()) {
      const uint64_t s = positions[progress.next_snapshot];
      // The chunk stops exactly at the next planned snapshot position. With done 0, n 64 and a
      // position at 40, n becomes 40, so save_prefill_snapshots sees the cache reach 40.
      if (s > done && s - done < n) n = s - done;
    }
    if (n >= 1) {
      if (rt.family.is_gemma4) {
        // Its own chunk keeps the live sequence and the prefill counters.
        gemma4_prefill_rows(rt, prompt + done, static_cast<int32_t>(n));
      } else {
        const Clock::time_point start = Clock::now();
        // Read before the rows forward runs. When a hidden row was carried over, the chunk's first
        // token gets a draft KV step as well.
        const bool carried = rt.speculative.carry_valid != 0;
        rows_forward(rt, prompt + done, static_cast<int32_t>(n));
        const float* history = mtp_head_active(rt) ? mtp_hidden_history(rt) : nullptr;
        if (history != nullptr) {
          // Each prompt token with the hidden row before it; the first token
          // of a sequence has none.
          const uint64_t h = mtp_row_width(rt);
          // Starting at 1 skips the chunk's first token when no row precedes it.
          for (uint64_t i = carried ? 0 : 1; i < n; ++i) mtp_draft_kv_step(rt, prompt[done + i], history + i * h);
        }
        ActiveSequence& live = rt.sequence;
        live.slot_tokens.insert(live.slot_tokens.end(), prompt + done, prompt + done + n);
        live.cached_tokens += n;
        live.slot_empty = 0;
        RuntimeCounters::Prefill& k = rt.counters.prefill;
        k.rows += n;
        k.chunks += 1;
        k.ns += elapsed_ns(start);
      }
      if (env_switch_set("TEMBRISOL_PREFILL_LAUNCHES")) report_launches();
      if (prefill_timeline_enabled()) report_prefill_timeline(rt.streams.main_stream);
      done += n;
      cached = done;
      save_prefill_snapshots(rt, prompt, progress);
      // Returns only if another chunk is still due; otherwise the same call continues into the
      // single-token tail.
      if (chunk_due()) return 0;
    }
  }
  // At most kTailTokensPerCall (64) decodes per call; `finished` reports whether the prompt ran
  // out.
  for (uint64_t step = 0; done < count && step < kTailTokensPerCall; ++step) {
    uint32_t next = 0;
    // On failure, `done` and `cached` stay at the failed token, so it is not counted.
    if (decode_guarded(rt, prompt[done], next, error) != 0) return -1;
    current = next;
    // Only the final prompt token's output is sampled; earlier decode results are overwritten by
    // the next step.
    if (sampler != nullptr && done + 1 == count && task_needs_sampling(*sampler)) {
      current = sample_next_token(rt, *sampler, current);
    }
    save_prefill_snapshots(rt, prompt, progress);
    done += 1;
    cached = done;
  }
  finished = done >= count;
  return 0;
}

}  // namespace tembrisol::v2
