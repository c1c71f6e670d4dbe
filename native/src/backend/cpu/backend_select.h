// The process-wide backend choice: 0 GPU (the value at load), 1 CPU.
#pragma once

namespace tembrisol::v2 {

inline constexpr int kBackendGpu = 0;
inline constexpr int kBackendCpu = 1;

// Stores 0 or 1 and returns 0; any other value returns -1 and changes nothing.
int select_backend(int backend) noexcept;
int active_backend() noexcept;
bool backend_is_cpu() noexcept;

}  // namespace tembrisol::v2
