// Tensor binders: one per model family. A binder resolves tensor names to
// indices for every layer (LayerPlan), the draft block and the global
// tensors, checks what the family needs, derives the attention geometry and
// adds up the byte totals the memory plan uses. It never copies weights.
#pragma once

#include <cstdint>

struct NativeRuntime;

namespace tembrisol::v2 {

struct LayerPlan;
struct RuntimeFamily;

using TensorBinder = void (*)(NativeRuntime& rt);

// Qwen3, Qwen3.5 and Qwen3-VL: attention and gated DeltaNet layers, dense or
// mixture-of-experts FFN with a shared expert, an optional MTP draft block.
void bind_qwen_plan(NativeRuntime& rt);

// The family's binder, in the order Gemma 4, Laguna, Muse Glimmer, qwen4exp,
// V2-Avoziri, otherwise Qwen; null when the family's binder is not built.
TensorBinder select_binder(const RuntimeFamily& family);

// The family's name for refusals ("Gemma 4", "qwen4exp", ...).
const char* binder_family_name(const RuntimeFamily& family);

// The attention geometry of the Qwen, qwen4exp and V2-Avoziri rule:
// head counts from the model, head_dim from attn_k's rows, rope dimensions
// and base (default_rope_base when the model gives 0).
void derive_attention_geometry(const NativeRuntime& rt, LayerPlan& plan, int64_t attn_k,
                               float default_rope_base);

}  // namespace tembrisol::v2
