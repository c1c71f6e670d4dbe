// The mixture-of-experts FFN of the single-token decode: routing, the shared
// expert, and the routed-expert stage, whose road the runtime's expert
// placement chooses:
//   CPU (1):    every routed expert on the host from the mapped model file;
//   hybrid (2): experts resident in the device expert cache on the device,
//               the others on the host in this step and admitted into the
//               cache for later steps;
//   GPU (0):    every routed expert on the device, from its cache slot or
//               from bytes staged for this step.
// The routed sum is added into ffn_out, which the shared expert wrote first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/forward/decode_blocks.h"

namespace tembrisol::v2 {

// The pinned host staging of one routed layer and its device twin: the
// routed ids, their weights, the normalised input, the CPU expert scratch
// and the CPU output, each at a 256-byte boundary; the roads stage expert
// bytes and pointer tables behind them.
struct TokenStaging {
  uint8_t* host = nullptr;
  uint8_t* device = nullptr;
  uint64_t capacity = 0;
  uint64_t ids = 0, weights = 0, input = 0, scratch = 0, output = 0;
  uint64_t end = 0;  // the CPU output's end

  int32_t* host_ids() const { return reinterpret_cast<int32_t*>(host + ids); }
  float* host_weights() const { return reinterpret_cast<float*>(host + weights); }
  float* host_input() const { return reinterpret_cast<float*>(host + input); }
  float* host_scratch() const { return reinterpret_cast<float*>(host + scratch); }
  float* host_output() const { return reinterpret_cast<float*>(host + output); }
};

// For k routed experts of width F over hidden width H.
TokenStaging token_staging(const NativeRuntime& rt, int32_t k, int32_t hidden, int32_t width);

// The routed count of a step: the model's, cut to the options' top-k when
// that is set and smaller.
int32_t routed_count(const NativeRuntime& rt);

// Router projection and top-k routing of `normed`, then the route downloads
// and the route event.
void route_token_experts(DecodeContext& ctx, size_t layer, size_t n);
// The router projection (once for the batch) and each sequence's top-k
// routing into its routed ids and weights on the device.
void route_step(DecodeBatch batch, size_t layer, size_t n);
// Its two halves: the device routing alone (which a captured block may hold),
// and the route downloads with the route event.
void route_token_launch(DecodeContext& ctx, size_t layer, size_t n);
void route_token_downloads(DecodeContext& ctx, size_t layer);
// The shared expert into ffn_out (scaled by the sigmoid of its gate).
void shared_expert_token(DecodeContext& ctx, size_t layer, size_t n);
// The same for every sequence of a batch, each weight read once for all.
void shared_expert_step(DecodeBatch batch, size_t layer, size_t n);
// Waits for the routes, prunes them by the options' top-k and top-p, and runs
// the placement's road, adding the routed sum into ffn_out.
void routed_experts_token(DecodeContext& ctx, size_t layer);
// The placement's road alone, for a token whose routes, weights and
// normalised input already sit in `s` (kept routes), adding the routed sum
// into ffn_out. The multi-sequence decode runs it per sequence (batch set:
// its NVFP4 fallbacks are traced as the batch's).
void run_routed_road(DecodeContext& ctx, size_t layer, const TokenStaging& s, int32_t kept, bool batch = false);
// A dense FFN kept in host memory: normed down, host_ffn_token, ffn_out up.
void host_ffn_decode(DecodeContext& ctx, size_t layer);

// Prunes routed experts to the first top_k (when 0 < top_k < count), sorts
// them by weight, keeps the shortest prefix whose weight reaches top_p of
// the total (when 0 < top_p < 1; at least one) and renormalises the kept
// weights. Returns the kept count; count <= 0 is returned unchanged.
int32_t filter_top_k_top_p(int32_t* ids, float* weights, int32_t count, int32_t top_k, float top_p);

// ---- the device roads' host logic, exposed for tests ----------------------

// One device entry of the hybrid road's table, or one column row of the GPU
// road's.
struct DeviceExpertEntry {
  uint64_t gate = 0, up = 0, down = 0;
  uint64_t persistent = 0;  // NVFP4 persistent layout, 0 when none
  float weight = 0.0f;
  float gate_scale = 1.0f, up_down_scale = 1.0f, down_scale = 1.0f;
};

// A slot upload queued by the hybrid road for after the step's kernels.
struct QueuedSlotUpload {
  uint64_t device = 0;
  uint64_t staging = 0;
  uint64_t bytes = 0;
  uint64_t slot = 0;
  uint32_t expert = 0;
};

// The hybrid road's split of one step: device entries for the cache hits,
// host entries (ids and weights, the weight times the down scale) for the
// misses, and the slot uploads of the admitted misses. Admissions are made
// here; keys are published by the caller once the uploads are queued.
struct HybridPlan {
  std::vector<DeviceExpertEntry> device;
  std::vector<int32_t> host_ids;
  std::vector<float> host_weights;
  std::vector<QueuedSlotUpload> uploads;
  uint64_t cursor = 0;  // staging bytes in use after the copies
};
HybridPlan plan_hybrid_step(NativeRuntime& rt, size_t layer, const int32_t* ids, const float* weights, int32_t kept,
                            const TokenStaging& staging);

// The packed device tables: 40 bytes per hybrid entry (three pointers, the
// weight, three scales) and 36 bytes per GPU entry in columns (the three
// pointer columns, then the three scale columns).
std::vector<uint8_t> pack_hybrid_table(const std::vector<DeviceExpertEntry>& entries);
std::vector<uint8_t> pack_gpu_columns(const std::vector<DeviceExpertEntry>& entries);

}  // namespace tembrisol::v2
