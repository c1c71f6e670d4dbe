// The device side of a DeepSeek4 runtime: resident weight tensors, the
// matvec buffers and the routed-expert cache. A runtime starts host-only;
// `enable_deepseek4_gpu` gives it a workspace of its own and
// `share_deepseek4_gpu_workspace` lends one to another runtime of the same
// model. The functions below are where the layer forward and the weight
// products hand work to the device; each declines (false) when the runtime
// has no workspace or the tensor is not resident, and the host computes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
  void* arena = nullptr;  // null: the cache is off
  uint64_t arena_bytes = 0;
  uint64_t slot_bytes = 0;  // gate + up + down slices, rounded up to 256
  uint32_t slots_per_layer = 0;
  uint64_t tick = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;
  std::vector<Deepseek4CacheSlot> slots;  // layer L owns L x slots_per_layer onward
  std::map<uint64_t, uint32_t> slot_map;  // key -> slot
  std::map<uint64_t, uint32_t> seen;      // key -> times chosen (saturating)
};

// What a workspace holds on the device, with the expert cache that lives
// there. The runtime that made it and every runtime that borrows it hold a
// reference; the last one to go frees the device memory, so a borrower never
// keeps pointers its owner has freed.
struct Deepseek4DeviceState {
  std::map<int64_t, void*> device_tensors;  // tensor handle -> device copy
  void* input = nullptr;                    // floats fed to matvecs
  void* output = nullptr;                   // floats produced by matvecs
  void* batch_output = nullptr;             // batched outputs; the cache's group block
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t batch_output_bytes = 0;
  uint64_t dense_bytes = 0;  // bytes of the resident tensors
  Deepseek4ExpertCache cache;

  Deepseek4DeviceState() = default;
  Deepseek4DeviceState(const Deepseek4DeviceState&) = delete;
  Deepseek4DeviceState& operator=(const Deepseek4DeviceState&) = delete;
  ~Deepseek4DeviceState();  // frees every device pointer above
};

struct Deepseek4GpuWorkspace {
  uint8_t enabled = 0;  // own or borrowed workspace
  uint8_t owner = 0;    // 1: this runtime made it
  int device = 0;
  uint64_t device_matvecs = 0;
  uint64_t batched_device_calls = 0;
  std::shared_ptr<Deepseek4DeviceState> state;
};

// One product of a batch that shares its input vector.
struct Deepseek4BatchItem {
  int64_t tensor = -1;
  float* output = nullptr;
  uint32_t rows = 0;
  uint8_t download = 1;  // 0: leave the result in the device batch output
};

// TEMBRISOL_DS4_EXPERT_CACHE_MIB as MiB, read at every call: 0 when unset or
// "off", and, with a notice, when it is not a whole number of 0 or more.
uint64_t deepseek4_expert_cache_budget_mib();

// Gives the runtime a workspace of its own on `device`: uploads the dense
// weights the layers multiply most, allocates the matvec buffers and sizes
// the expert cache. Nothing when it already has one (own or borrowed).
// Either completes or leaves the runtime host-only with nothing allocated.
void enable_deepseek4_gpu(Deepseek4Runtime* rt, int device);

// Lends `owner`'s workspace to `borrower` (same model object and geometry).
void share_deepseek4_gpu_workspace(Deepseek4Runtime* borrower, const Deepseek4Runtime* owner);

// Makes the runtime's device context current on the calling thread; nothing
// for a host-only runtime.
void attach_deepseek4_gpu(const Deepseek4Runtime* rt);

// Runs y = W x on the device when W is resident there; false (nothing done)
// otherwise, and the caller multiplies on the host.
bool deepseek4_try_device_matvec(Deepseek4Runtime& rt, int64_t tensor, const float* x,
                                 uint32_t columns, float* y, int rows);

// Runs the whole batch on the device; false (nothing done) when it cannot.
bool deepseek4_try_device_batch(Deepseek4Runtime& rt, const Deepseek4BatchItem* items,
                                uint64_t count, const float* x, uint32_t columns);

// Whether the query's norm and up-projection would stay on the device after
// a device batch: TEMBRISOL_DS4_QUERY_CHAIN not "off", a workspace, and the
// layer's query norm and up-projection resident. The layer forward then
// leaves q_low in the batch output.
bool deepseek4_query_chain_ready(const Deepseek4Runtime& rt, const Deepseek4Layer& layer);

// The chain itself after a device batch left q_low at the start of the batch
// output: query = attn_q_b x rms_norm(q_low) x attn_q_a_norm; the normed
// q_low comes back to the host when the layer has an indexer.
void deepseek4_device_query_chain(Deepseek4Runtime& rt, const Deepseek4Layer& layer, float* query, float* q_low);

// The grouped output projection on the device (Q8_0 weights only); false when
// it does not run.
bool deepseek4_try_device_grouped_output(Deepseek4Runtime& rt, const Deepseek4Layer& layer,
                                         const float* unrotated, float* out_low);

// Clears expert_done; the device expert cache may then serve some chosen
// experts of the token (adding their weighted outputs to ffn_out and marking
// them), at most kDeepseek4CacheGroup of them.
void run_deepseek4_cached_experts(Deepseek4Runtime& rt, uint32_t layer_index,
                                  const Deepseek4Layer& layer, Deepseek4Activations& act);

// Experts one launch of the cached-expert kernels serves (the group block's
// capacity).
inline constexpr uint32_t kDeepseek4CacheGroup = 8;

// Where an expert chosen `count` times (this time included) is admitted
// among a layer's slots [first, first + slots_per_layer): the first unused
// slot; when all are used, the slot whose expert is least seen (then least
// recently used, then the earlier slot), and only when `count` exceeds that
// expert's count. Slots last used after tick `busy_after` (served or filled
// by the token in hand) are never evicted. -1: not admitted (always for a
// first sighting).
int64_t deepseek4_cache_admission_slot(const Deepseek4ExpertCache& cache, uint64_t first, uint32_t count,
                                       uint64_t busy_after);

// Drops the runtime's reference to its workspace (the last reference frees
// the device memory); nothing for a host-only runtime.
void release_deepseek4_workspace(Deepseek4Runtime& rt) noexcept;

}  // namespace tembrisol::v2
