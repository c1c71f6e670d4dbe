#include "bailing/gpu_state.h"

#include <stdexcept>

#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

void BailingGpuStateDeleter::operator()(BailingGpuState* state) const noexcept {
  if (state == nullptr) return;
  release_bailing_gpu(*state);
  delete state;
}

void init_bailing_gpu(BailingRuntime&) {
  // The device paths of this runtime (weights, scratch and slot caches on the
  // device, the one-token decode and the tiled prefill) come with their own
  // kernels; until then every runtime evaluates on the host.
  fail("the bailing GPU path is not available in this build");
}

void release_bailing_gpu(BailingGpuState& state) noexcept {
  for (void* pointer : state.allocations) tembrisol_gpu_free(pointer);
  state.allocations.clear();
  if (state.stream != nullptr) {
    tembrisol_gpu_stream_destroy(state.stream);
    state.stream = nullptr;
  }
}

bool bailing_uses_gpu(const BailingRuntime& runtime) noexcept {
  return runtime.gpu != nullptr && runtime.gpu->enabled != 0;
}

void bind_bailing_cuda_context() {
  thread_local bool bound = false;
  if (bound) return;
  if (tembrisol_gpu_init(0) != 0) fail("failed to bind CUDA context to this thread");
  bound = true;
}

void bailing_gpu_decode_token(BailingRuntime&, uint32_t, uint32_t, float*) {
  fail("the bailing GPU decode is not available in this build");
}

void bailing_tiled_prefill(BailingRuntime&, uint32_t, const uint32_t*, uint32_t, float*) {
  fail("the bailing tiled prefill is not available in this build");
}

}  // namespace tembrisol::v2
