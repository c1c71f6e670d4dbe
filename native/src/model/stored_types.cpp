/*
 * Builds the readable list of accepted stored types and enforces it. require_stored_type scans the
 * allowed set and, on no match, throws a message naming the tensor, its type id and that list.
 * decoded_tensor_values runs that check against kTensorValueTypes before decoding values one by
 * one. The initializer_list overloads copy into a vector and defer to the vector versions.
 */
#include "model/stored_types.h"

#include <stdexcept>

#include "quant/block_formats.h"

namespace tembrisol::v2 {

std::string stored_types_text(std::initializer_list<GgmlType> taken) {
  return stored_types_text(std::vector<GgmlType>(taken));
}

std::string stored_types_text(const std::vector<GgmlType>& taken) {
  std::string text;
  std::size_t i = 0;
  for (GgmlType type : taken) {
    // Nothing goes before the first name, " or " before the last and ", " elsewhere: three types
    // give "A, B or C", and one type gives just its name.
    if (i > 0) text += i + 1 == taken.size() ? " or " : ", ";
    const char* name = ggml_type_name(type);
    // A type with no name is shown by its numeric id.
    text += name != nullptr ? name : std::to_string(static_cast<int32_t>(type));
    ++i;
  }
  return text;
}

void require_stored_type(const TensorRecord& tensor, const char* prefix, std::initializer_list<GgmlType> taken) {
  require_stored_type(tensor, prefix, std::vector<GgmlType>(taken));
}

void require_stored_type(const TensorRecord& tensor, const char* prefix, const std::vector<GgmlType>& taken) {
  for (GgmlType type : taken) {
    if (tensor.type == type) return;
  }
  throw std::runtime_error(std::string(prefix) + " tensor " + tensor.name + " is stored as " +
                           ggml_type_id_text(static_cast<int32_t>(tensor.type)) + "; it is read only as " +
                           stored_types_text(taken));
}

std::vector<float> decoded_tensor_values(const TembrisolV2Model& model, const TensorRecord& tensor, uint64_t count,
                                         const char* prefix) {
  require_stored_type(tensor, prefix, kTensorValueTypes);
  const uint8_t* data = tensor_data(model, tensor);
  std::vector<float> values(count);
  for (uint64_t i = 0; i < count; ++i) values[i] = qwen_tensor_value(data, tensor.type, i);
  return values;
}

}  // namespace tembrisol::v2
