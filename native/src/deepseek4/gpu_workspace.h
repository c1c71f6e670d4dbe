// The device side of a DeepSeek4 runtime: resident weight tensors, the
// matvec buffers and the routed-expert cache. A runtime starts host-only and
// every product runs on the host until a workspace is made; these records
// stay empty until then, and the functions below are where the layer
// forward and the weight products hand work to the device when it exists.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct Deepseek4Runtime;

namespace tembrisol::v2 {

struct Deepseek4Activations;
struct Deepseek4Layer;

struct Deepseek4CacheSlot {
  uint64_t key = 0;  // layer << 32 | expert
  uint64_t last_use = 0;
  uint8_t used = 0;
};

struct Deepseek4ExpertCache {
  void* arena = nullptr;
  uint64_t arena_bytes = 0;
  uint64_t slot_bytes = 0;
  uint32_t slots_per_layer = 0;
  uint64_t tick = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;
  std::vector<Deepseek4CacheSlot> slots;
  std::map<uint64_t, uint32_t> slot_map;
  std::map<uint64_t, uint32_t> seen;
};

struct Deepseek4GpuWorkspace {
  uint8_t enabled = 0;
  uint8_t owner = 0;
  int device = 0;
  std::map<int64_t, void*> device_tensors;
  void* input = nullptr;
  void* output = nullptr;
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t dense_bytes = 0;
  uint64_t device_matvecs = 0;
  uint64_t batched_device_calls = 0;
  void* batch_output = nullptr;
  uint64_t batch_output_bytes = 0;
  Deepseek4ExpertCache cache;
  Deepseek4Runtime* workspace_owner = nullptr;
};

// One product of a batch that shares its input vector.
struct Deepseek4BatchItem {
  int64_t tensor = -1;
  float* output = nullptr;
  uint32_t rows = 0;
  uint8_t download = 1;  // 0: leave the result in the device batch output
};

// Runs y = W x on the device when W is resident there; false (nothing done)
// otherwise, and the caller multiplies on the host.
bool deepseek4_try_device_matvec(Deepseek4Runtime& rt, int64_t tensor, const float* x,
                                 uint32_t columns, float* y, int rows);

// Runs the whole batch on the device; false (nothing done) when it cannot.
bool deepseek4_try_device_batch(Deepseek4Runtime& rt, const Deepseek4BatchItem* items,
                                uint64_t count, const float* x, uint32_t columns);

// The device form of the query's norm and up-projection after a device batch
// left q_low there; false when the chain does not run.
bool deepseek4_try_device_query_chain(Deepseek4Runtime& rt, const Deepseek4Layer& layer,
                                      float* query, float* q_low);

// The grouped output projection on the device; false when it does not run.
bool deepseek4_try_device_grouped_output(Deepseek4Runtime& rt, const Deepseek4Layer& layer,
                                         const float* unrotated, float* out_low);

// Clears expert_done; a device expert cache may then serve some chosen experts
// of the token (adding their weighted outputs to ffn_out and marking them).
void run_deepseek4_cached_experts(Deepseek4Runtime& rt, uint32_t layer_index,
                                  const Deepseek4Layer& layer, Deepseek4Activations& act);

// Releases the device memory of an owning runtime; nothing for a borrower or
// a host-only runtime.
void release_deepseek4_workspace(Deepseek4Runtime& rt) noexcept;

}  // namespace tembrisol::v2
