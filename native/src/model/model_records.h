// The information records a host reads about a model and its tensors.
#pragma once

#include "model/model.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Both required, else "invalid model info handle".
void fill_model_info(const TembrisolV2Model* model, ModelInfo* out);
// Both required, else "invalid model config handle".
void fill_model_config(const TembrisolV2Model* model, ModelConfig* out);
// Zeroes the record and fills it from one tensor record.
int fill_tensor_info(const TensorRecord& record, TensorInfo* out);

}  // namespace tembrisol::v2
