/*
 * Holds the process-wide name-to-handle map and a fixed array of atomic slots for the required
 * kernels. The slots are indexed by RequiredKernel rows, whose names sit in kRequiredKernels in
 * the same order. Lookups take a shared lock and writers an exclusive one. The slots use acquire
 * loads and release stores, so launch paths read a required handle without locking. The
 * optional-name list is built once: the CPU emulator's kernel names, minus the required and
 * GPU-unbound ones, followed by the GPU-only attention variants.
 */
#include "backend/gpu/kernel_map.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "backend/cpu/cpu_launch.h"

namespace tembrisol::v2 {

// Entry order must match the RequiredKernel enum, since a row number indexes both this array and
// the slots.
const char* const kRequiredKernels[kRequiredKernelCount] = {
    "rms_norm",
    "q4_matvec",
    "bf16_matvec",
    "delta_conv_sequence",
    "delta_conv_step",
    "delta_recurrent_sequence",
    "scaled_add",
    "q4_batched_matvec",
    "q4_silu_batched",
    "q4_batched_weighted_matvec",
    "kv_attention",
    "kv_append",
    "q8_matvec_transposed_warp",
    "route_topk",
    "sampling_block_topk_logits",
    "sampling_block_topk_pairs",
    "q5k_grouped_swiglu",
    "q4k_grouped_swiglu",
    "q4k_grouped_accumulate",
    "q5k_grouped_accumulate",
    "q6k_grouped_accumulate",
    "q8_grouped_accumulate",
    "nvfp4_grouped_swiglu",
    "nvfp4_grouped_accumulate",
    "nvfp4_grouped_swiglu_tiled",
    "nvfp4_grouped_accumulate_tiled",
};

namespace {

// Corpus kernels the GPU map never holds: the operators that would use them
// reach them by other names on the GPU.
constexpr const char* kGpuUnboundKernels[] = {
    "bf16_matmul",
    "bf16_matmul_small",
    "q4_matmul",
    "q4_matmul_small",
    "q4_q8_batched_matvec",
    "q4_q8_batched_weighted_matvec",
    "q4_selected_batched_matvec",
    "q4_selected_weighted_matvec",
    "q5k_swiglu_transposed",
    "q6k_accumulate_transposed",
    "q8_lm_head_argmax_reduce",
    "q8_matvec_transposed",
    "silu_mul_batched",
};

// Kernels only the GPU has: the tensor-core GQA attention kernels defined
// for compute capability 8.0 and above.
constexpr const char* kGpuOnlyKernels[] = {
    "kv_attention_gqa_mma_f16_128_s4_t256",
    "kv_attention_gqa_mma_f16_128_s4_t512",
    "kv_attention_gqa_mma_f16_256_s8_t256",
    "kv_attention_gqa_mma_f16_256_s8_t512",
    "kv_attention_gqa_mma_bf16_128_s4_t256",
    "kv_attention_gqa_mma_bf16_128_s4_t512",
    "kv_attention_gqa_mma_bf16_256_s8_t256",
    "kv_attention_gqa_mma_bf16_256_s8_t512",
    "kv_attention_gqa_mma_q8_128_s4_t256",
    "kv_attention_gqa_mma_q8_128_s4_t512",
    "kv_attention_gqa_mma_q8_256_s8_t256",
    "kv_attention_gqa_mma_q8_256_s8_t512",
};

struct NameHash {
  using is_transparent = void;
  // Transparent hashing, paired with std::equal_to<> in the map, lets find take a string_view
  // without building a std::string.
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct KernelMap {
  std::shared_mutex lock;
  std::unordered_map<std::string, KernelHandle, NameHash, std::equal_to<>> entries;
  // Value-initialised to 0; a 0 handle means the row was never bound, which callers test before
  // launching.
  std::array<std::atomic<KernelHandle>, kRequiredKernelCount> slots{};
};

KernelMap& kernel_map() {
  // Heap-allocated and never deleted, so the map outlives static destruction at exit.
  static KernelMap* map = new KernelMap();
  return *map;
}

}  // namespace

KernelHandle required_kernel(RequiredKernel row) {
  return kernel_map().slots[static_cast<int>(row)].load(std::memory_order_acquire);
}

void set_required_kernel(int row, KernelHandle handle) {
  // Out-of-range rows are ignored, so an int from outside cannot write past the slot array.
  if (row < 0 || row >= kRequiredKernelCount) return;
  kernel_map().slots[row].store(handle, std::memory_order_release);
}

const std::vector<std::string>& optional_kernel_names() {
  // Built on the first call by a thread-safe static initialiser and never rebuilt afterwards.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    std::unordered_set<std::string_view> skipped(std::begin(kGpuUnboundKernels),
                                                 std::end(kGpuUnboundKernels));
    for (const char* name : kRequiredKernels) skipped.insert(name);
    for (size_t i = 0; i < emulated_kernel_count(); ++i) {
      const char* name = emulated_kernel_name(i);
      // Emulator order is kept; null names and names that are required or GPU-unbound are dropped.
      if (name && !skipped.count(name)) list.emplace_back(name);
    }
    for (const char* name : kGpuOnlyKernels)
      if (!skipped.count(name)) list.emplace_back(name);
    return list;
  }();
  return names;
}

bool kernel_map_find(const char* name, KernelHandle* handle) {
  if (!name) return false;
  KernelMap& map = kernel_map();
  std::shared_lock<std::shared_mutex> lock(map.lock);
  auto it = map.entries.find(std::string_view(name));
  if (it == map.entries.end()) return false;
  // With a null handle pointer the call only reports membership.
  if (handle) *handle = it->second;
  return true;
}

void kernel_map_store(const std::vector<std::pair<std::string, KernelHandle>>& entries) {
  KernelMap& map = kernel_map();
  std::unique_lock<std::shared_mutex> lock(map.lock);
  // operator[] overwrites the handle of a name already present; names absent from entries keep
  // their old handles.
  for (const auto& [name, handle] : entries) map.entries[name] = handle;
}

void kernel_map_replace(const std::vector<std::pair<std::string, KernelHandle>>& entries) {
  KernelMap& map = kernel_map();
  std::unique_lock<std::shared_mutex> lock(map.lock);
  // Cleared and refilled under one exclusive lock, so a reader sees either the old map or the new
  // one, never a mix.
  map.entries.clear();
  for (const auto& [name, handle] : entries) map.entries[name] = handle;
}

size_t kernel_map_size() {
  KernelMap& map = kernel_map();
  std::shared_lock<std::shared_mutex> lock(map.lock);
  return map.entries.size();
}

void reset_kernel_map_for_testing() {
  KernelMap& map = kernel_map();
  std::unique_lock<std::shared_mutex> lock(map.lock);
  map.entries.clear();
  // The slots are reset under the map's lock, but their readers take no lock; they go through the
  // atomics only.
  for (auto& slot : map.slots) slot.store(0);
}

}  // namespace tembrisol::v2
