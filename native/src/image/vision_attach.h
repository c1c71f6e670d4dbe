// Attaching an mmproj vision projector to a Qwen model, and the geometry
// record a host reads back from it.
#pragma once

#include "model/model.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Body of tembrisol_v2_model_attach_vision. Every refusal leaves the model
// as it was; the projector is closed again when any check after its open
// fails.
void attach_vision_tower(TembrisolV2Model* model, const char* path);

// Body of tembrisol_v2_vision_info: all 64 bytes zeroed, then filled when a
// tower is attached.
void fill_vision_info(const TembrisolV2Model* model, VisionInfo* out);

}  // namespace tembrisol::v2
