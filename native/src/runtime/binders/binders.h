// Tensor binders: one per model family. A binder resolves tensor names to
// indices for every layer (LayerPlan), the draft block and the global
// tensors, checks what the family needs, derives the attention geometry and
// adds up the byte totals the memory plan uses. It never copies weights.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "model/model.h"

struct NativeRuntime;

namespace tembrisol::v2 {

struct LayerPlan;
struct RuntimeFamily;
struct StaticWeights;

using TensorBinder = void (*)(NativeRuntime& rt);

// Qwen3, Qwen3.5 and Qwen3-VL: attention and gated DeltaNet layers, dense or
// mixture-of-experts FFN with a shared expert, an optional MTP draft block.
void bind_qwen_plan(NativeRuntime& rt);

// Laguna: per-layer query heads, per-head output gate, YaRN on the
// full-attention layers, dense or biased-router MoE FFN blocks.
void bind_laguna_plan(NativeRuntime& rt);
// Muse Glimmer: dense attention layers with sandwich norms and a per-channel
// output gate; only the sliding-window layers are rotated.
void bind_muse_glimmer_plan(NativeRuntime& rt);
// V2-Avoziri: leading dense layers, then MoE layers with a shared expert,
// an optional per-channel output gate and optional value experts (MoVA).
void bind_k2_horizon_plan(NativeRuntime& rt);
// Gemma 4: sliding-window and global attention layers with per-kind head
// geometry, a dense GeGLU branch beside routed experts, the embedding as the
// LM head.
void bind_gemma4_plan(NativeRuntime& rt);

// The family's binder: Gemma 4, qwen4exp, Laguna, Muse Glimmer or
// V2-Avoziri by the family flag (one at most is set), otherwise Qwen.
TensorBinder select_binder(const RuntimeFamily& family);
// The family as refusals name it after "native ": "Qwen", "qwen4exp",
// "Gemma 4", "Laguna", "Muse Glimmer" or "V2-Avoziri".
const char* family_name(const RuntimeFamily& family);

// The attention geometry of the Qwen, qwen4exp and V2-Avoziri rule for
// layer `layer`: head counts from the model, head_dim from attn_k's rows,
// rope dimensions and base (default_rope_base when the model gives 0).
void derive_attention_geometry(const NativeRuntime& rt, LayerPlan& plan, int64_t layer, int64_t attn_k,
                               float default_rope_base);
// Refuses an attention layer to which the configuration gives no query
// heads, naming the key, before any width is divided by the count.
void require_query_heads(const TembrisolV2Model& model, uint32_t heads, int64_t layer);
// The configuration against the global tensors, before anything is sized
// from it: the embedding table and the LM head are hidden-wide and hold a
// row per vocabulary entry. Refusals name the tensor, the key and both
// numbers. Every binder runs it once its globals are bound.
void check_global_shapes(const NativeRuntime& rt);
// Refuses a final norm that is not one weight per hidden channel.
void check_final_norm_shape(const NativeRuntime& rt);
// Throws unless the LM head holds one hidden-wide row per vocabulary entry
// (a vocabulary the kernels index with an int).
void check_lm_head_shape(const NativeRuntime& rt);

// Token embedding and final norm by their exact names (token_embd.weight,
// output_norm.weight); the LM head is output.weight, else tied.
void bind_exact_globals(NativeRuntime& rt);
// Token embedding and final norm by the Qwen candidate lists; the LM head is
// output.weight, else lm_head.weight, else tied.
void bind_candidate_globals(NativeRuntime& rt);
// Refuses an attention gate tensor with fewer than two dimensions before any
// of its rows are read.
void require_gate_matrix(const TensorRecord& gate, const char* family);
// The three routed-expert tensors of a layer into expert_tensors; their bytes
// go to counter.
void bind_routed_experts(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer,
                         const char* const (&names)[3], uint64_t& counter);
// The MTP draft block of layer `layer` with its bound plan: eh_proj, enorm
// and hnorm are required, the shared head norm falls back to the final norm
// (bound first); their bytes go to draft_bytes.
void bind_draft_block(NativeRuntime& rt, int64_t layer, LayerPlan plan);
// max_matrix_rows = max(max_matrix_rows, 2 x the largest width).
void raise_matrix_rows(StaticWeights& weights, std::initializer_list<uint64_t> widths);

}  // namespace tembrisol::v2
