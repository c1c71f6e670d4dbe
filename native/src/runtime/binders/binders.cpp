#include "runtime/binders/binders.h"

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

TensorBinder select_binder(const RuntimeFamily& f) {
  // The other families' binders join here as they are built.
  if (f.is_gemma4 || f.is_laguna || f.is_muse_glimmer || f.is_qwen4exp || f.is_k2_horizon) {
    return nullptr;
  }
  return bind_qwen_plan;
}

const char* binder_family_name(const RuntimeFamily& f) {
  if (f.is_gemma4) return "Gemma 4";
  if (f.is_laguna) return "Laguna";
  if (f.is_muse_glimmer) return "Muse Glimmer";
  if (f.is_qwen4exp) return "qwen4exp";
  if (f.is_k2_horizon) return "V2-Avoziri";
  return "Qwen";
}

}  // namespace tembrisol::v2
