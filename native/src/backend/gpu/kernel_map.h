// The process-wide kernel map (kernel name -> KernelHandle), the required-
// kernel slots the operator exports launch through, and the optional names a
// GPU compile binds. Launches read the map while another runtime may be
// compiling, so the map sits behind a reader-writer lock and the slots are
// atomic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tembrisol::v2 {

using KernelHandle = uint64_t;

constexpr int kRequiredKernelCount = 26;

// Rows of kRequiredKernels, in order.
enum class RequiredKernel : int {
  RmsNorm,
  Q4Matvec,
  Bf16Matvec,
  DeltaConvSequence,
  DeltaConvStep,
  DeltaRecurrentSequence,
  ScaledAdd,
  Q4BatchedMatvec,
  Q4SiluBatched,
  Q4BatchedWeightedMatvec,
  KvAttention,
  KvAppend,
  Q8MatvecTransposedWarp,
  RouteTopk,
  SamplingBlockTopkLogits,
  SamplingBlockTopkPairs,
  Q5kGroupedSwiglu,
  Q4kGroupedSwiglu,
  Q4kGroupedAccumulate,
  Q5kGroupedAccumulate,
  Q6kGroupedAccumulate,
  Q8GroupedAccumulate,
  Nvfp4GroupedSwiglu,
  Nvfp4GroupedAccumulate,
  Nvfp4GroupedSwigluTiled,
  Nvfp4GroupedAccumulateTiled,
};

// The kernel name of each required row, in row order.
extern const char* const kRequiredKernels[kRequiredKernelCount];

// The slot of a required kernel: 0 until a compile bound it.
KernelHandle required_kernel(RequiredKernel row);
void set_required_kernel(int row, KernelHandle handle);

// Names a GPU compile binds when the module defines them.
const std::vector<std::string>& optional_kernel_names();

// Map access. find returns false for a null name or one not in the map.
bool kernel_map_find(const char* name, KernelHandle* handle);
// Adds or replaces entries under one exclusive lock.
void kernel_map_store(const std::vector<std::pair<std::string, KernelHandle>>& entries);
// Replaces the whole map (the CPU compile empties it first).
void kernel_map_replace(const std::vector<std::pair<std::string, KernelHandle>>& entries);
size_t kernel_map_size();

// Empties the map and the slots (tests only).
void reset_kernel_map_for_testing();

}  // namespace tembrisol::v2
