#include "backend/cpu/backend_select.h"

#include <atomic>

namespace tembrisol::v2 {
namespace {
// The host selects the backend before work starts; relaxed access suffices.
std::atomic<int> g_backend{kBackendGpu};
}  // namespace

int select_backend(int backend) noexcept {
  if (backend != kBackendGpu && backend != kBackendCpu) return -1;
  g_backend.store(backend, std::memory_order_relaxed);
  return 0;
}

int active_backend() noexcept { return g_backend.load(std::memory_order_relaxed); }

bool backend_is_cpu() noexcept { return active_backend() == kBackendCpu; }

}  // namespace tembrisol::v2
