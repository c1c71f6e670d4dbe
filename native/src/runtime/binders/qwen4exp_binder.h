// The qwen4exp tensor binder: hyper-connection mixers on every layer and as
// the output head, per-layer embeddings on the layers the model lists, and
// the sparse-attention indexer on its global attention layers.
#pragma once

struct NativeRuntime;

namespace tembrisol::v2 {

// Fills the globals (the output hyper-connection head standing for the final
// norm), every layer plan with its hyper-connection, indexer and PLE role
// slots, the optional QSA ratios (TEMBRISOL_QSA "1"), the draft block and the
// widths; throws the binding texts on a missing tensor or geometry.
void bind_qwen4exp_plan(NativeRuntime& rt);

}  // namespace tembrisol::v2
