#include "runtime/engine/mtp_fold.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/environment.h"
#include "runtime/engine/mtp_snapshots.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/forward/rows_workspace.h"
#include "runtime/layer_plan.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr uint32_t kMaxVerifierRows = kMaxFoldRows + 1;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

uint64_t dim_of(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

const TensorRecord& layer_tensor(const NativeRuntime& rt, size_t layer, const char* suffix, const char* failure) {
  const int64_t index = find_tensor_index(*rt.model, "blk." + std::to_string(layer) + "." + suffix);
  if (index < 0) fail(failure);
  return rt.model->tensors[static_cast<size_t>(index)];
}

bool has_recurrent_layers(const NativeRuntime& rt) {
  return std::any_of(rt.layers.begin(), rt.layers.end(), [](const LayerPlan& p) { return !p.is_attention; });
}

template <typename... Values>
void launch_fold(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t block, Values... values) {
  launch_main(rt, "native MTP fold kernel failed: ", name, grid_x, 1, block, values...);
}

float* state_at(const NativeRuntime& rt, uint64_t offset) {
  return reinterpret_cast<float*>(static_cast<uint8_t*>(rt.slots.slot_state) + offset);
}

// Width of one final hidden row: qwen4exp keeps hc streams per row.
uint64_t hidden_row_width(const NativeRuntime& rt) {
  const ArchConfig& c = rt.model->config;
  const uint64_t h = c.embedding_length;
  return rt.family.is_qwen4exp ? h * std::max<uint64_t>(c.hyper_connection_count, 1) : h;
}

void run_rows(NativeRuntime& rt, const uint32_t* tokens, uint32_t rows, int32_t* greedy, float** hidden) {
  if (rows > kMaxVerifierRows) fail("native MTP verifier batch is unsupported");
  rows_forward(rt, tokens, static_cast<int32_t>(rows), greedy, hidden);
}

bool fold_check_requested() { return env_switch_set("TEMBRISOL_MTP_FOLD_CHECK"); }
bool reject_trace_requested() { return env_switch_set("TEMBRISOL_MTP_TRACE"); }

// The first hidden-width values of one final hidden row.
std::vector<float> hidden_values(NativeRuntime& rt, const float* rows, uint32_t row, const char* failure) {
  const uint64_t h = rt.model->config.embedding_length;
  std::vector<float> host(h);
  void* stream = rt.streams.main_stream;
  if (rows == nullptr || tembrisol_gpu_download(host.data(), rows + row * hidden_row_width(rt), h * 4, stream) != 0 ||
      tembrisol_gpu_stream_sync(stream) != 0) {
    fail(failure);
  }
  return host;
}

// Largest absolute difference; 0 when every byte agrees.
double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  if (std::memcmp(a.data(), b.data(), a.size() * 4) == 0) return 0.0;
  double diff = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    diff = std::isnan(d) || d > diff ? d : diff;
    if (std::isnan(diff)) break;
  }
  return diff;
}

// The verify pass projects its rows in a batch of all verifier rows, the
// check's replay in a batch of the kept rows only, and the projection
// kernels are chosen by row count (pair and triple kernels, eight-row
// tiles, single-row products), so the two states may differ in the last
// bits. A faulty fold (a row too many or too few, a stale or misplaced
// capture) moves the state by far more: the check fails beyond this share
// of the replayed state's largest magnitude (at least 1).
constexpr double kFoldCheckTolerance = 1e-3;

bool diverges(const std::vector<float>& folded, const std::vector<float>& replayed, double& max_diff) {
  max_diff = max_difference(folded, replayed);
  if (max_diff == 0.0) return false;
  double scale = 1.0;
  for (float v : replayed) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  return !(max_diff <= kFoldCheckTolerance * scale);
}

}  // namespace

void fold_accepted_rows(NativeRuntime& rt, uint32_t kept) {
  if (kept == 0) return;
  if (kept > kMaxFoldRows || rt.speculative.verify_row_count < kept ||
      rt.speculative.verify_row_count > kMaxFoldRows) {
    fail("native MTP verifier batch is unsupported");
  }
  const ArchConfig& config = rt.model->config;
  const float epsilon = config.layer_norm_rms_epsilon != 0.0f ? config.layer_norm_rms_epsilon : 1e-6f;
  RowsForwardContext ctx;
  ctx.rt = &rt;
  resolve_rows_regions(ctx, kept, false);
  const RowsDeviceRegions& r = ctx.device;
  const int32_t rows = static_cast<int32_t>(kept);
  const int32_t gate_sigmoid = 0;  // the output rows are not used
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const LayerPlan& plan = rt.layers[i];
    if (plan.is_attention) continue;
    const DeltaShape s = delta_shape(rt, plan, i);
    const auto& t = plan.tensors;
    const auto weights = [&](size_t position) {
      return static_cast<const float*>(rt.weights.device_tensors.at(static_cast<size_t>(t.at(position))));
    };
    const float* conv_inputs = state_at(rt, plan.state_conv_rows);
    const float* decay_logits = state_at(rt, plan.state_gate_rows);
    const float* beta_logits = decay_logits + static_cast<uint64_t>(s.value_heads) * rt.speculative.verify_row_count;
    float* conv_state = state_at(rt, plan.state_k);
    float* state = state_at(rt, plan.state_v);

    if (s.kernel > 8) {
      launch_fold(rt, "delta_conv_sequence", s.channels, 1, conv_inputs, weights(6), conv_state, r.proj_d, rows,
                  s.channels, s.kernel);
    } else {
      launch_fold(rt, "delta_conv_chunk", (s.channels + 255) / 256, 256, conv_inputs, weights(6), conv_state,
                  r.proj_d, rows, s.channels, s.kernel);
    }
    const char* name = s.head_dim == 128 ? "qwen_delta_recurrent_chunk" : "qwen_delta_recurrent_rows";
    launch_fold(rt, name, s.value_heads, s.head_dim == 128 ? 128 : 256, static_cast<const float*>(r.proj_d),
                static_cast<const float*>(r.proj_b), beta_logits, decay_logits, weights(8), weights(7), weights(9),
                state, r.proj_a, rows, s.key_heads, s.value_heads, s.head_dim, epsilon, gate_sigmoid);
  }
}

std::vector<DeltaLayerStates> download_delta_states(NativeRuntime& rt) {
  static const char* const kFailure = "native MTP fold check download failed";
  std::vector<DeltaLayerStates> states;
  void* stream = rt.streams.main_stream;
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const LayerPlan& plan = rt.layers[i];
    if (plan.is_attention) continue;
    const TensorRecord& conv = layer_tensor(rt, i, "ssm_conv1d.weight", kFailure);
    const TensorRecord& a = layer_tensor(rt, i, "ssm_a", kFailure);
    const TensorRecord& norm = layer_tensor(rt, i, "ssm_norm.weight", kFailure);
    const uint64_t d = dim_of(norm, 0);
    DeltaLayerStates& s = states.emplace_back();
    s.conv.resize(dim_of(conv, 0) * dim_of(conv, 1));
    s.recurrent.resize(d * d * dim_of(a, 0));
    if (tembrisol_gpu_download(s.conv.data(), state_at(rt, plan.state_k), s.conv.size() * 4, stream) != 0 ||
        tembrisol_gpu_download(s.recurrent.data(), state_at(rt, plan.state_v), s.recurrent.size() * 4, stream) != 0) {
      fail(kFailure);
    }
  }
  if (tembrisol_gpu_stream_sync(stream) != 0) fail("native MTP fold check sync failed");
  return states;
}

void check_mtp_fold(NativeRuntime& rt, const uint32_t* verifier_tokens, uint32_t kept) {
  // Without recurrent layers a fold changes nothing, so there is nothing to
  // compare and no replay is worth running.
  if (!has_recurrent_layers(rt)) return;
  const std::vector<DeltaLayerStates> folded = download_delta_states(rt);
  mtp_state_snapshot(rt, StateSnapshot::Restore);
  run_rows(rt, verifier_tokens, kept, nullptr, nullptr);
  const std::vector<DeltaLayerStates> replayed = download_delta_states(rt);
  for (size_t j = 0; j < folded.size(); ++j) {
    double max_diff = 0.0;
    const char* part = nullptr;
    if (diverges(folded[j].conv, replayed[j].conv, max_diff)) {
      part = "conv";
    } else if (diverges(folded[j].recurrent, replayed[j].recurrent, max_diff)) {
      part = "recurrent";
    }
    if (part != nullptr) {
      std::fprintf(stderr, "mtp fold check failed: delta layer %zu %s state max_diff=%g rows=%u\n", j, part, max_diff,
                   kept);
      fail("native MTP fold state diverged from replay");
    }
  }
}

float* repair_rejected_round(NativeRuntime& rt, const uint32_t* verifier_tokens, uint32_t kept,
                             const int32_t* verify_tokens, float* verify_hidden) {
  if (rt.speculative.fold_chosen) {
    mtp_state_snapshot(rt, StateSnapshot::Restore);
    fold_accepted_rows(rt, kept);
    if (fold_check_requested()) check_mtp_fold(rt, verifier_tokens, kept);
    return verify_hidden;
  }
  // Replay: back to the state before the verify pass, then only the kept
  // rows run again. Their keys and values are rewritten in place; those of
  // the dropped rows stay above the token count and are overwritten later.
  const uint32_t b = kept - 1;
  const bool trace = reject_trace_requested();
  std::vector<float> before;
  if (trace) before = hidden_values(rt, verify_hidden, b, "native MTP trace download failed");
  mtp_state_snapshot(rt, StateSnapshot::Restore);
  int32_t replay_tokens[kMaxVerifierRows] = {};
  float* replay_hidden = nullptr;
  run_rows(rt, verifier_tokens, kept, replay_tokens, &replay_hidden);
  if (trace) {
    const std::vector<float> after = hidden_values(rt, replay_hidden, b, "native MTP replay trace download failed");
    const double max_diff = max_difference(before, after);
    std::fprintf(stderr, "mtp reject position=%llu row=%u draft=%u batch=%u replay=%u hidden_max_diff=%g\n",
                 static_cast<unsigned long long>(rt.sequence.cached_tokens), b, verifier_tokens[kept],
                 static_cast<uint32_t>(verify_tokens[b]), static_cast<uint32_t>(replay_tokens[b]), max_diff);
  }
  return replay_hidden;
}

}  // namespace tembrisol::v2
