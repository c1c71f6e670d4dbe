// The stored types a reader of a bound tensor takes. Binders hold every tensor
// they bind to its reader's types at creation, so that a tensor of another
// type is refused by name instead of being read as the wrong words (or past
// its end).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "model/model.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

// "F32", "F32 or F16", "F32, F16 or BF16".
std::string stored_types_text(std::initializer_list<GgmlType> taken);
std::string stored_types_text(const std::vector<GgmlType>& taken);

// Throws "<prefix> tensor <name> is stored as <id> (<type>); it is read only
// as <types>" unless the tensor's type is one of `taken`. `prefix` is the
// family's refusal prefix ("native Qwen", "Bailing", "vision", ...).
void require_stored_type(const TensorRecord& tensor, const char* prefix, std::initializer_list<GgmlType> taken);
// The same for a set its reader's kernels give at run time.
void require_stored_type(const TensorRecord& tensor, const char* prefix, const std::vector<GgmlType>& taken);

// The first `count` values of a tensor as f32, decoded by the element reader
// (qwen_tensor_value) once the tensor is held to the types it reads
// (kTensorValueTypes). The caller has checked that the tensor holds `count`
// values.
std::vector<float> decoded_tensor_values(const TembrisolV2Model& model, const TensorRecord& tensor, uint64_t count,
                                         const char* prefix);

}  // namespace tembrisol::v2
