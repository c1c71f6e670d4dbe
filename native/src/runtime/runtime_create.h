// Creation of a Qwen-family runtime (the body of
// tembrisol_v2_qwen_runtime_create).
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Releases (release_native_runtime) and frees a runtime.
struct RuntimeDeleter {
  void operator()(NativeRuntime* rt) const noexcept;
};
using RuntimeHandle = std::unique_ptr<NativeRuntime, RuntimeDeleter>;

// Checks the model and the options (null: all zeros) in a fixed order, binds
// the layers and resolves the automatic KV cache types. Throws the refusal's
// text; nothing is left behind on failure.
RuntimeHandle create_native_runtime(const TembrisolV2Model* model, const RuntimeOptions* options);

// The automatic KV cache type: turbo4 for a mixture-of-experts model above
// 32768 tokens whose attention head widths are powers of two in [32, 512],
// else f16.
uint32_t resolve_auto_kv_type(const NativeRuntime& rt);

// The automatic host budget of spilled prompt prefixes for the available
// physical memory: one eighth in whole MiB, at most 8 GiB.
uint64_t automatic_host_spill_budget(uint64_t available_bytes);

}  // namespace tembrisol::v2
