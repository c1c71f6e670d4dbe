/*
 * Host side of the qwen4exp sparse-attention block selection. qsa_layer_eligible and
 * qsa_indexed_available gate the path per layer and then per position. select_qsa_blocks downloads
 * the device block scores on the main stream, waits for them, and passes them to qsa_slot_list. It
 * then uploads the slot list to device memory, where the indexed attention kernels read it. The
 * score and slot buffers are thread_local and reused across calls, and the trace totals accumulate
 * process-wide only while the trace switch is set.
 */
#include "runtime/forward/qsa_selection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/environment.h"
#include "runtime/forward/decode_attention.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

bool qsa_trace_enabled() {
  // Read once per process, so a later change to the environment variable is not seen.
  static const bool on = env_switch_set("TEMBRISOL_QSA_TRACE");
  return on;
}

// Process-wide trace totals; only the trace reads them.
uint64_t g_selections = 0, g_kept = 0, g_attended = 0;
// Keeps the missing-kernel notice to at most one print per process, across all layers and
// positions.
bool g_no_indexed_printed = false;

}  // namespace

bool qsa_layer_eligible(const NativeRuntime& rt, size_t layer) {
  if (!rt.switches.qsa_enabled || !rt.family.is_qwen4exp || layer >= rt.layers.size()) return false;
  const LayerPlan& plan = rt.layers[layer];
  // A nonzero attention_window marks a windowed layer; only full-context attention layers with a
  // compress ratio qualify.
  if (!plan.is_attention || plan.attention_window != 0 || plan.qsa_compress_ratio == 0) return false;
  if (plan.role(LayerRole::IndexerQProj) < 0) return false;
  const ArchConfig& c = rt.model->config;
  return c.indexer_head_count != 0 && c.indexer_key_length != 0 && c.indexer_top_k != 0;
}

bool qsa_indexed_available(const NativeRuntime& rt, size_t layer, uint64_t position) {
  const LayerPlan& plan = rt.layers.at(layer);
  const uint64_t ratio = plan.qsa_compress_ratio;
  // A position past the KV capacity has no cache row to select, and a zero ratio would divide by
  // zero below.
  if (ratio == 0 || position >= plan.kv_capacity) return false;
  // Compares whole block counts. With top_k 2048 and ratio 64 the budget is 32 blocks, so
  // positions up to 2110 (at most 32 complete blocks) keep dense attention and selection starts at
  // position 2111, the first with 33 complete blocks.
  if (rt.model->config.indexer_top_k / ratio >= (position + 1) / ratio) return false;
  // Both the score kernel and the value kernel must exist for the cache type.
  if (indexed_scores_kernel_name(rt) != nullptr && indexed_values_kernel_name(rt) != nullptr) return true;
  if (!g_no_indexed_printed) {
    g_no_indexed_printed = true;
    std::fprintf(stderr,
                 "[tembrisol] QSA selection has no indexed kernel for KV cache type %d; keeping the dense fallback "
                 "(approximate past the indexer budget)\n",
                 static_cast<int>(rt.options.cache_type_k));
  }
  return false;
}

void qsa_slot_list(std::vector<float>& scores, int32_t ratio, int32_t keep, uint64_t tokens,
                   std::vector<int32_t>& slots) {
  const int32_t blocks = static_cast<int32_t>(scores.size());
  // The clamp keeps nth_element and the sort inside the score count; a zero or negative keep
  // selects no block and leaves only the tail.
  keep = std::clamp(keep, 0, blocks);
  for (float& s : scores) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    // All exponent bits set means infinity or NaN. Such a score becomes the lowest finite float,
    // so the comparator below sees only ordered values and those blocks rank at the bottom.
    if ((bits & 0x7F800000u) == 0x7F800000u) {
      const uint32_t lowest = 0xFF7FFFFFu;
      std::memcpy(&s, &lowest, 4);
    }
  }
  // Reused across calls on the same thread, so its capacity is kept between selections.
  thread_local std::vector<int32_t> order;
  order.resize(static_cast<size_t>(blocks));
  std::iota(order.begin(), order.end(), 0);
  // Puts the keep best blocks first: a higher score wins, and on equal scores the lower block
  // index wins, which keeps the choice deterministic.
  std::nth_element(order.begin(), order.begin() + keep, order.end(), [&](int32_t a, int32_t b) {
    return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
  });
  // Ascending block order yields ascending slots, because each block's slots are contiguous.
  std::sort(order.begin(), order.begin() + keep);
  slots.clear();
  for (int32_t k = 0; k < keep; ++k) {
    // Block b covers cache rows b*ratio through b*ratio+ratio-1; with ratio 4, block 3 gives slots
    // 12 to 15.
    const int32_t first = order[static_cast<size_t>(k)] * ratio;
    for (int32_t i = 0; i < ratio; ++i) slots.push_back(first + i);
  }
  // The incomplete last block is always attended. With 10 tokens and ratio 4 this appends 8 and 9;
  // when tokens is a multiple of ratio it appends nothing.
  for (uint64_t p = tokens - tokens % static_cast<uint64_t>(ratio); p < tokens; ++p) {
    slots.push_back(static_cast<int32_t>(p));
  }
}

int32_t select_qsa_blocks(NativeRuntime& rt, size_t layer, const float* device_scores, int32_t* device_slots,
                          uint64_t position) {
  thread_local std::vector<float> scores;
  thread_local std::vector<int32_t> slots;
  const int32_t ratio = static_cast<int32_t>(rt.layers.at(layer).qsa_compress_ratio);
  const uint64_t tokens = position + 1;
  // Only complete blocks have scores; qsa_slot_list adds the tail rows itself.
  const uint64_t blocks = tokens / static_cast<uint64_t>(ratio);
  const int32_t keep = static_cast<int32_t>(rt.model->config.indexer_top_k / static_cast<uint32_t>(ratio));
  scores.resize(static_cast<size_t>(blocks));
  // The download is queued on the main stream, so the sync must finish before the host reads the
  // scores.
  if (blocks != 0 && (tembrisol_gpu_download(scores.data(), device_scores, blocks * sizeof(float),
                                             rt.streams.main_stream) != 0 ||
                      tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0)) {
    throw std::runtime_error("native Qwen QSA score download failed");
  }
  qsa_slot_list(scores, ratio, keep, tokens, slots);
  // Queued on the main stream, so kernels launched after it on that stream see the new slots.
  if (!slots.empty() && tembrisol_gpu_upload(device_slots, slots.data(), slots.size() * sizeof(int32_t),
                                             rt.streams.main_stream) != 0) {
    throw std::runtime_error("native Qwen QSA slot upload failed");
  }
  if (qsa_trace_enabled()) {
    g_selections += 1;
    g_kept += slots.size();
    g_attended += tokens;
    // Prints on the first selection and then on every 4096th.
    if (g_selections == 1 || g_selections % 4096 == 0) {
      const double share = g_attended == 0 ? 0.0 : 100.0 * static_cast<double>(g_kept) / static_cast<double>(g_attended);
      std::fprintf(stderr, "[qsa] selections=%llu kept=%llu/%llu tokens (%.1f%%)\n",
                   static_cast<unsigned long long>(g_selections), static_cast<unsigned long long>(g_kept),
                   static_cast<unsigned long long>(g_attended), share);
    }
  }
  // The count covers both the kept blocks' rows and the tail rows.
  return static_cast<int32_t>(slots.size());
}

}  // namespace tembrisol::v2
