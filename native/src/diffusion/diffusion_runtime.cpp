/*
 * Holds the services every tower stage shares on one DiffusionRuntime: creation checks of flags
 * and size limits, listed and counted device allocations, tensor lookup by name, a workspace that
 * only grows, and teardown. alloc_tower_device and ensure_diffusion_workspace fill the lists and
 * sizes that release_diffusion_device_state empties. The destructor runs that release, which
 * leaves every handle null.
 */
#include "diffusion/diffusion_runtime.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/qwenimage_tower.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"

namespace tembrisol::v2 {

// Defined where QwenImage21Tower is a complete type, so the header's unique_ptr can hold it while
// only declaring it.
void QwenImage21TowerDelete::operator()(QwenImage21Tower* tower) const noexcept { delete tower; }

DiffusionCreateFlags split_diffusion_flags(uint32_t flags) {
  DiffusionCreateFlags out;
  out.exact_kernels = (flags & kExactKernels) != 0;
  // Exact kernels win: with both bits set, the bf16 q8 GEMM is off.
  out.bf16_q8_gemm = (flags & kBf16Q8Gemm) != 0 && !out.exact_kernels;
  out.reserve_full_size = (flags & kReserveFullSize) != 0;
  // Whatever remains after the option bits is the placement: 0x19 leaves 1 (streamed), and 0x43
  // leaves 67 and throws.
  const uint32_t placement = flags & ~(kExactKernels | kBf16Q8Gemm | kReserveFullSize);
  if (placement > kPlacementAutomatic) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", flags);
    throw std::runtime_error(std::string("invalid diffusion weights placement: flags ") + hex +
                             " leave the placement " + std::to_string(placement) +
                             " (0 resident, 1 streamed, 2 automatic; 8, 16 and 32 are the option bits)");
  }
  out.placement = placement;
  return out;
}

void resolve_diffusion_limits(bool qwen_image, uint32_t& max_width, uint32_t& max_height,
                              uint32_t max_prompt_tokens) {
  const uint32_t fallback = qwen_image ? 2048 : 1024;
  const uint32_t multiple = qwen_image ? 32 : 16;
  if (max_width == 0) max_width = fallback;
  if (max_height == 0) max_height = fallback;
  // Zeros were replaced above, so only divisibility is tested: a Z-Image width of 1000 leaves 8
  // and throws.
  if (max_width % multiple != 0 || max_height % multiple != 0) {
    throw std::runtime_error("max_width and max_height must be positive multiples of " + std::to_string(multiple) +
                             ": " + std::to_string(max_width) + " x " + std::to_string(max_height) + " given");
  }
  if (max_prompt_tokens == 0) throw std::runtime_error("max_prompt_tokens must be positive");
}

void* alloc_tower_device(DiffusionRuntime& rt, uint64_t bytes) {
  void* pointer = nullptr;
  // A nonzero status and a null pointer both count as failure; nothing is listed or counted then.
  if (diffusion_device().alloc(bytes, &pointer) != 0 || pointer == nullptr) {
    throw std::runtime_error("diffusion tower device allocation failed (" + std::to_string(bytes >> 20) + " MiB)");
  }
  rt.device_allocations.push_back(pointer);
  rt.resident_bytes += bytes;
  return pointer;
}

const TensorRecord& require_tower_tensor(const TembrisolV2Model& model, const std::string& name) {
  for (const TensorRecord& record : model.tensors) {
    if (record.name == name) return record;
  }
  throw std::runtime_error(model.path + " is missing tensor " + name);
}

void check_workspace_memory(uint64_t bytes, const std::string& what) {
  if (backend_is_cpu()) check_memory_need("diffusion runtime", what, bytes, physical_memory());
}

void ensure_diffusion_workspace(DiffusionRuntime& rt, uint64_t bytes, const char* noun) {
  // The workspace never shrinks: a smaller request keeps the larger buffer.
  if (rt.workspace_bytes >= bytes) return;
  check_workspace_memory(bytes, std::string("the workspace for this ") + noun);
  const DiffusionDeviceCalls& device = diffusion_device();
  // Kernels still queued may read the old buffer.
  if (device.stream_sync(rt.stream) != 0) {
    throw std::runtime_error("diffusion stream sync failed before growing the workspace");
  }
  void* grown = nullptr;
  if (device.alloc(bytes, &grown) != 0 || grown == nullptr) {
    throw std::runtime_error(std::string("not enough free device memory for this ") + noun + ": it needs a " +
                             std::to_string(bytes >> 20) + " MiB workspace (the tower holds " +
                             std::to_string(rt.workspace_bytes >> 20) +
                             " MiB); render smaller, or start with --image-reserve");
  }
  // The old contents are not carried over into the new buffer.
  if (rt.workspace != nullptr) device.free(rt.workspace);
  rt.workspace = grown;
  rt.workspace_bytes = bytes;
}

void release_diffusion_device_state(DiffusionRuntime& rt) noexcept {
  const DiffusionDeviceCalls& device = diffusion_device();
  // The tower's device memory is listed in device_allocations.
  rt.qwen_image.reset();
  // Status is ignored here, since release must not throw. Waiting on both streams lets queued
  // kernels and copies finish before their memory is freed.
  if (rt.stream != nullptr) device.stream_sync(rt.stream);
  if (rt.copy_stream != nullptr) device.stream_sync(rt.copy_stream);
  for (void* pointer : rt.device_allocations) device.free(pointer);
  rt.device_allocations.clear();
  rt.resident_bytes = 0;
  for (void*& buffer : rt.staging) {
    if (buffer != nullptr) device.free(buffer);
    buffer = nullptr;
  }
  for (void* buffer : rt.pinned_buffers) device.host_free(buffer);
  rt.pinned_buffers.clear();
  rt.pinned_bytes = 0;
  // Both event arrays are cleared in one loop, with each slot left null.
  for (auto* events : {&rt.uploaded, &rt.consumed}) {
    for (void*& event : *events) {
      if (event != nullptr) device.event_destroy(event);
      event = nullptr;
    }
  }
  if (rt.workspace != nullptr) device.free(rt.workspace);
  rt.workspace = nullptr;
  rt.workspace_bytes = 0;
  if (rt.copy_stream != nullptr) device.stream_destroy(rt.copy_stream);
  rt.copy_stream = nullptr;
  if (rt.stream != nullptr) device.stream_destroy(rt.stream);
  rt.stream = nullptr;
}

}  // namespace tembrisol::v2

// Because release nulls every handle and empties every list, an earlier explicit release leaves
// nothing for this call to free twice.
DiffusionRuntime::~DiffusionRuntime() { tembrisol::v2::release_diffusion_device_state(*this); }
