// The qwen4exp tensor binder. select_binder does not hand it out yet: the
// forward passes do not run the hyper-connection, per-layer-embedding and
// sparse-attention steps, and a bound model would decode as if it had none.
#pragma once

struct NativeRuntime;

namespace tembrisol::v2 {

// Fills the globals (the output hyper-connection head standing for the final
// norm), every layer plan with its hyper-connection, indexer and PLE role
// slots, the optional QSA ratios (TEMBRISOL_QSA "1"), the draft block and the
// widths; throws the binding texts on a missing tensor or geometry.
void bind_qwen4exp_plan(NativeRuntime& rt);

}  // namespace tembrisol::v2
