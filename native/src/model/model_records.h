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

// The ten quantization choices of a checkpoint folder: estimated size, pack
// cache path and size, or advice against the choice. Reads the shard headers
// only. Requires capacity >= 10; *count is 0 until all ten are written.
void list_hf_quant_options(const char* folder, QuantOption* out, uint32_t capacity, int32_t* count);

}  // namespace tembrisol::v2
