// Attaching an mmproj vision projector to a Qwen model, and the geometry
// record a host reads back from it.
#pragma once

#include <memory>

#include "model/model.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// The attach export opens the projector between these two, through the open
// export as a host would, so that its failure text is the attach's. Every
// refusal leaves the model as it was.

// The arguments and the model, before the projector is opened.
void check_vision_attach(const TembrisolV2Model* model, const char* path);

// Checks the opened projector against the model and attaches it; a refusal
// (which names the path) closes the projector again.
void attach_projector(TembrisolV2Model& model, std::unique_ptr<TembrisolV2Model> projector, const char* path);

// Body of tembrisol_v2_vision_info: all 64 bytes zeroed, then filled when a
// tower is attached.
void fill_vision_info(const TembrisolV2Model* model, VisionInfo* out);

}  // namespace tembrisol::v2
