/*
 * Per-step helpers shared by the forward passes: staging the step's embedding rows on the device,
 * releasing the main stream from a pending expert prefetch, the YaRN correction range, host
 * importance sums of CPU-expert rows, the hybrid residency latch and two environment switches.
 * Embedding staging keeps a pinned host buffer, a device buffer and an event in
 * rt.embedding_staging. Each multi-row call waits on that event before it rewrites the host rows,
 * then records the event again after queuing the upload, so a step never overwrites rows an
 * earlier upload is still reading.
 */
#include "runtime/step_services.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kernels/embedding_tokens.h"
#include "platform/environment.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Shared refusal of a token id outside the host table; it never returns, so callers need no error
// path after it.
[[noreturn]] void token_out_of_range(uint32_t id) {
  throw std::runtime_error("native Qwen embedding token is out of range: " + std::to_string(id));
}

}  // namespace

void* stage_embedding_rows(NativeRuntime& rt, const uint32_t* tokens, uint32_t count) {
  const StaticWeights& w = rt.weights;
  const TensorRecord& table = rt.model->tensors[static_cast<size_t>(w.token_embedding)];
  if (!w.embedding_on_host) {
    // The gather kernels read whatever row an id names, so a device-resident
    // table has its ids checked here as well.
    uint64_t table_rows = table.dims.empty() ? 0 : 1;
    // dims[0] is the row width, so the row count is the product of the other dims: dims {1024,
    // 32000} give 32000 rows, and empty dims give 0.
    for (size_t i = 1; i < table.dims.size(); ++i) table_rows *= table.dims[i];
    check_embedding_tokens(tokens, count, table_rows);
    return rt.weights.device_tensors[static_cast<size_t>(w.token_embedding)];
  }
  const uint64_t row_bytes = w.embedding_row_bytes;
  // A zero row size leaves zero rows, so every token then fails the range check below.
  const uint64_t rows = row_bytes == 0 ? 0 : table.size / row_bytes;
  const uint8_t* data = tensor_data(*rt.model, table);
  EmbeddingStaging& s = rt.embedding_staging;
  // At least one row even when max_step_rows is 0, so a single-token decode step always fits.
  const uint64_t capacity = std::max<uint32_t>(1, rt.prefill.max_step_rows);
  if (count > capacity) {
    throw std::runtime_error("native Qwen embedding row staging exceeds its rows");
  }
  // With a registered staging buffer, a single token's row is uploaded straight from the table on
  // the main stream, skipping the pinned copy and the event wait.
  if (count == 1 && s.registered) {
    if (tokens[0] >= rows) token_out_of_range(tokens[0]);
    if (tembrisol_gpu_upload(s.rows, data + tokens[0] * row_bytes, row_bytes, rt.streams.main_stream) != 0) {
      throw std::runtime_error("native Qwen embedding row staging failed");
    }
    return s.rows;
  }
  // The previous step's upload may still read the pinned rows.
  if (s.event != nullptr) tembrisol_gpu_event_sync(s.event);
  uint8_t* host = static_cast<uint8_t*>(s.host_rows);
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens[i] >= rows) token_out_of_range(tokens[i]);
    std::memcpy(host + i * row_bytes, data + tokens[i] * row_bytes, row_bytes);
  }
  if (count != 0) {
    if (tembrisol_gpu_upload(s.rows, host, count * row_bytes, rt.streams.main_stream) != 0) {
      throw std::runtime_error("native Qwen embedding row staging failed");
    }
    if (s.event != nullptr) tembrisol_gpu_event_record(s.event, rt.streams.main_stream);
  }
  return s.rows;
}

// Has no effect unless a prefetch is pending for exactly this layer. Otherwise it queues a wait of
// the main stream on the prefetch event (skipped when there is no event) and clears the pending
// state, so a repeat call for the same layer does nothing.
void wait_layer_prefetch(NativeRuntime& rt, int32_t layer) {
  PhaseState& p = rt.phase;
  if (!p.prefetch_pending || p.prefetch_layer != layer) return;
  if (rt.streams.prefetch_event != nullptr &&
      tembrisol_gpu_stream_wait_event(rt.streams.main_stream, rt.streams.prefetch_event) != 0) {
    throw std::runtime_error("native Qwen prefetch wait failed");
  }
  p.prefetch_pending = 0;
  p.prefetch_layer = -1;
}

void yarn_correction_range(int32_t dims, uint32_t training_context, float base, float beta_fast,
                           float beta_slow, float* low, float* high) {
  if (dims <= 0 || training_context == 0 || base <= 1.0f) {
    *low = 0.0f;
    *high = 0.0f;
    return;
  }
  constexpr float kPi = 3.1415927f;
  const float ctx = static_cast<float>(training_context);
  const float denominator = 2.0f * std::log(base);
  const float d = static_cast<float>(dims);
  // Each end is log(ctx / (2 pi beta)) x dims / (2 ln base). For example, dims 128, context 4096,
  // base 10000 and beta_fast 32 give about 20.9, floored to 20, and beta_slow 1 gives about 45.0,
  // ceiled to 46. A non-positive beta pins its end at 0.
  const float f = beta_fast <= 0.0f ? 0.0f : std::log(ctx / (2.0f * beta_fast * kPi)) * d / denominator;
  const float h = beta_slow <= 0.0f ? 0.0f : std::log(ctx / (2.0f * beta_slow * kPi)) * d / denominator;
  *low = std::max(std::floor(f), 0.0f);
  *high = std::min(std::ceil(h), d - 1.0f);
  if (*high < *low) *high = *low;
}

void accumulate_expert_imatrix(NativeRuntime& rt, int64_t tensor, uint32_t expert,
                               const float* const* rows, int32_t count, int32_t width) {
  ImatrixState& im = rt.imatrix;
  if (im.offsets.empty() || tensor < 0 || static_cast<uint64_t>(tensor) >= im.offsets.size()) return;
  const int64_t offset = im.offsets[static_cast<size_t>(tensor)];
  if (offset < 0) return;
  // Each expert owns width consecutive floats after the tensor's offset, so offset 1000, width
  // 2048 and expert 3 start at 7144. A negative offset marks an untracked tensor, and an index or
  // slice outside host_sums is dropped silently.
  const uint64_t base = static_cast<uint64_t>(offset) + static_cast<uint64_t>(width) * expert;
  if (width <= 0 || base + static_cast<uint64_t>(width) > im.host_sums.size()) return;
  float* sums = im.host_sums.data() + base;
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = 0; j < width; ++j) sums[j] += rows[i][j] * rows[i][j];
  }
  if (count > 0) im.calls[static_cast<size_t>(tensor)] += static_cast<uint64_t>(count);
}

// True only on the call that sets residency_latched, and false on every later call until that flag
// is cleared. Non-hybrid placement or a zero expert_residency option never latches.
bool latch_hybrid_residency(NativeRuntime& rt) {
  if (rt.options.expert_residency == 0 || rt.moe_mode != kMoeHybrid || rt.phase.residency_latched) {
    return false;
  }
  rt.phase.residency_latched = 1;
  rt.counters.experts.residency_latches += 1;
  return true;
}

bool lm_diag_enabled() {
  // A function-local static, so the environment is read on the first call only and later changes
  // have no effect.
  static const bool on = env_switch_set("TEMBRISOL_LM_DIAG");
  return on;
}

bool timing_enabled() {
  static const bool on = env_starts_with("TEMBRISOL_TIMING", '1');
  return on;
}

}  // namespace tembrisol::v2
