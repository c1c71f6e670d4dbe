// Where routed experts may run and whether sequences may be batched, decided
// from one packed record of the runtime's placement, the phase of work and a
// few flags; and whether the CPU prefill of routed experts quantises its
// activations directly.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Phase numbers of ExpertExecMode::phase.
inline constexpr uint8_t kPhasePrepare = 0;
inline constexpr uint8_t kPhasePrefill = 1;
inline constexpr uint8_t kPhaseVerify = 3;  // draft-verification rows

struct ExpertExecMode {
  uint32_t moe_mode = 0;
  uint8_t phase = 0;
  uint8_t decode_phase = 0;
  uint8_t hybrid_prefill_cpu = 0;
  uint8_t residency_latched = 0;
};
static_assert(sizeof(ExpertExecMode) == 8);

ExpertExecMode make_expert_exec_mode(const NativeRuntime& rt, uint8_t phase);

// False for GPU placement outside prefill and verification rows.
bool exec_mode_allows_batch(const ExpertExecMode& mode);
// False for CPU placement, and for hybrid prefill with hybrid_prefill_cpu.
bool exec_mode_uses_gpu_experts(const ExpertExecMode& mode);

// AVX2 or AVX-512 is required; TEMBRISOL_PREFILL_DIRECT_QUANT decides when
// set, else only Laguna models whose experts are all IQ2_XS, IQ3_XXS or
// IQ4_XS use it. Evaluated on every call.
bool direct_quant_prefill_enabled(const NativeRuntime& rt);

}  // namespace tembrisol::v2
