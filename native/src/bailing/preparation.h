// Bringing an opened "bailingmoe3" model into the one form the runtime binds:
// KDA tensors under their runtime names, A_log in place of exp(A_log), one
// joint attn_kv_b in place of attn_k_b / attn_v_b; then the check that every
// tensor a layer binds exists, and a one-line summary on standard error.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"

namespace tembrisol::v2 {

// Renames and converts tensors of a GGUF model (nothing for 0 layers).
void prepare_bailing_tensors(TembrisolV2Model& model);

// The per-layer tensor suffixes that must exist, in test order.
std::vector<std::string> bailing_layer_tensor_names(bool is_mla, bool has_experts, bool has_shared,
                                                    bool low_rank_query);

// Existence of every bound tensor, the layer cadence, the geometry the host
// path can run; prints the summary line.
void check_bailing_checkpoint(const TembrisolV2Model& model);

// What the model-open export runs for a "bailingmoe3" model: preparation
// and check for a GGUF file, the check alone for an imported checkpoint
// folder. Other architectures are left alone.
void open_bailing_model(TembrisolV2Model& model);

}  // namespace tembrisol::v2
