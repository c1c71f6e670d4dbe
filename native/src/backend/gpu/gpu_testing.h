// Test-only: returns the whole GPU backend to its state at library load,
// releasing the buffers, events and plans of its shared state (library
// overrides stay as set).
#pragma once

namespace tembrisol::v2 {

void reset_gpu_backend_for_testing();

}  // namespace tembrisol::v2
