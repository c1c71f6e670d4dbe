/*
 * Packs the runtime's expert placement, phase flags and hybrid-prefill option into an
 * ExpertExecMode and answers placement and batching questions from that record alone.
 * direct_quant_prefill_enabled instead reads CPU features, the environment and the model's expert
 * tensor types.
 */
#include "runtime/execution_mode.h"

#include "platform/environment.h"
#include "quant/cpu_features.h"

namespace tembrisol::v2 {

ExpertExecMode make_expert_exec_mode(const NativeRuntime& rt, uint8_t phase) {
  ExpertExecMode mode;
  mode.moe_mode = rt.moe_mode;
  mode.phase = phase;
  mode.decode_phase = rt.phase.decode_phase;
  mode.hybrid_prefill_cpu = rt.options.hybrid_prefill_cpu != 0 ? 1 : 0;
  mode.residency_latched = rt.phase.residency_latched;
  return mode;
}

bool exec_mode_allows_batch(const ExpertExecMode& mode) {
  // Example: with GPU placement only the prefill and verify phases batch; CPU and hybrid placement
  // always may.
  return !(mode.moe_mode == kMoeGpu && mode.phase != kPhasePrefill && mode.phase != kPhaseVerify);
}

bool exec_mode_uses_gpu_experts(const ExpertExecMode& mode) {
  if (mode.moe_mode == kMoeCpu) return false;
  if (mode.moe_mode == kMoeHybrid && mode.phase == kPhasePrefill && mode.hybrid_prefill_cpu != 0) {
    return false;
  }
  return true;
}

bool direct_quant_prefill_enabled(const NativeRuntime& rt) {
  if ((cpu_features() & (kCpuAvx2 | kCpuAvx512)) == 0) return false;
  // The variable overrides only once the CPU check has passed; any value not starting with '1'
  // disables.
  if (const char* v = env_value("TEMBRISOL_PREFILL_DIRECT_QUANT")) return v[0] == '1';
  if (!rt.family.is_laguna) return false;
  bool examined = false;
  for (const LayerPlan& plan : rt.layers) {
    // Dense layers and layers whose first expert tensor index is 0 are skipped; with none examined
    // the result is false.
    if (plan.dense_ffn || plan.expert_tensors[0] == 0) continue;
    for (int64_t index : plan.expert_tensors) {
      const GgmlType t = rt.model->tensors[static_cast<size_t>(index)].type;
      if (t != GgmlType::IQ2_XS && t != GgmlType::IQ3_XXS && t != GgmlType::IQ4_XS) return false;
    }
    examined = true;
  }
  return examined;
}

}  // namespace tembrisol::v2
