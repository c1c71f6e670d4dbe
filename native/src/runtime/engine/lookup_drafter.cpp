/*
 * Proposes speculative drafts by finding the most recent earlier occurrence of the history's tail
 * and copying the tokens that followed it. lookup_draft rebuilds that history from the active
 * slot's tokens plus the next token on every call, runs the search, and keeps the match length for
 * the round trace.
 */
#include "runtime/engine/lookup_drafter.h"

#include <algorithm>
#include <cstdio>

#include "platform/environment.h"

namespace tembrisol::v2 {

namespace {

// The environment is read once per process; later changes to the variable are not seen.
bool lookup_trace() {
  static const bool on = env_switch_set("TEMBRISOL_LOOKUP_TRACE");
  return on;
}

}  // namespace

// Worked case: history [5,6,7,8,5,6] with ngram_min 2 and ngram_max 3. Only i = 2 matches, since
// h[1]=6 and h[0]=5 equal the tail 6,5, so best = 2 and best_at = 2. With limit 1, the draft is
// [7].
uint32_t lookup_history_drafts(const std::vector<uint32_t>& h, uint32_t wanted, uint32_t ngram_min,
                               uint32_t ngram_max, uint32_t* out, uint64_t& match) {
  match = 0;
  const size_t d = h.size();
  if (wanted == 0 || out == nullptr || d < static_cast<size_t>(ngram_min) + 1) return 0;
  const size_t n = std::max(ngram_min, ngram_max);
  size_t best = 0, best_at = 0;
  // Most recent first: an equal length found later never replaces it.
  for (size_t i = d - 1; i >= ngram_min && i > 0; --i) {
    size_t m = 0;
    while (m < n && m < i && h[i - 1 - m] == h[d - 1 - m]) ++m;
    if (m >= ngram_min && m > best) {
      best = m;
      best_at = i;
      if (m >= n) break;
    }
  }
  match = best;
  if (best == 0) return 0;
  // At most one draft fewer than the match length, but never fewer than one. A 4-token match
  // yields at most 3 drafts.
  const size_t limit = std::min<size_t>(wanted, std::max<size_t>(1, best - 1));
  uint32_t written = 0;
  for (size_t i = best_at; i < d && written < limit; ++i) out[written++] = h[i];
  return written;
}

uint32_t lookup_draft(NativeRuntime& rt, uint32_t next, uint32_t wanted, uint32_t* out) {
  std::vector<uint32_t>& history = rt.lookup.history;
  history.assign(rt.sequence.slot_tokens.begin(), rt.sequence.slot_tokens.end());
  history.push_back(next);
  uint64_t match = 0;
  const uint32_t drafts =
      lookup_history_drafts(history, wanted, rt.lookup.ngram_min, rt.lookup.ngram_max, out, match);
  // Updated only when the search actually ran, so an early return leaves the previous round's
  // match in place.
  if (wanted != 0 && history.size() >= static_cast<size_t>(rt.lookup.ngram_min) + 1) rt.lookup.last_match = match;
  if (lookup_trace()) {
    std::fprintf(stderr, "lookup history=%zu next=%u n=[%zu,%zu] match_len=%zu drafts=%u\n",
                 rt.sequence.slot_tokens.size(), next, static_cast<size_t>(rt.lookup.ngram_min),
                 static_cast<size_t>(std::max(rt.lookup.ngram_min, rt.lookup.ngram_max)), static_cast<size_t>(match),
                 drafts);
  }
  return drafts;
}

}  // namespace tembrisol::v2
