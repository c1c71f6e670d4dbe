#include "runtime/model_queries.h"

#include <cstring>
#include <stdexcept>

#include "quant/block_formats.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

void validate_qwen_model(const TembrisolV2Model* model) {
  if (model == nullptr) fail("invalid model handle");
  const ArchConfig& c = model->config;
  if (c.architecture.size() < 4 || c.architecture.compare(0, 4, "qwen") != 0) fail("model architecture is not Qwen");
  if (c.embedding_length == 0 || c.block_count == 0 || c.head_count == 0) fail("Qwen config is incomplete");
}

void copy_token_text(const TembrisolV2Model* model, uint32_t token, char* buffer, uint64_t capacity) {
  if (model == nullptr || buffer == nullptr || capacity == 0) fail("invalid token text arguments");
  if (token >= model->config.vocab_size) fail("token is outside the GGUF vocabulary");
  const std::string& text = vocabulary_token_text(model->vocabulary, token);
  if (text.size() >= capacity) fail("token text buffer is too small");
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

void read_token_embedding(const TembrisolV2Model* model, uint32_t token, float* out, uint64_t capacity) {
  if (model == nullptr || out == nullptr) fail("invalid embedding arguments");
  const TensorRecord& t = find_role_tensor(*model, "token_embeddings");
  if (t.dims.size() != 2) fail("embedding shape is invalid");
  const bool width_first = t.dims[0] == model->config.embedding_length;
  const uint64_t width = width_first ? t.dims[0] : t.dims[1];
  const uint64_t rows = width_first ? t.dims[1] : t.dims[0];
  if (token >= rows || capacity < width) fail("embedding token or buffer is invalid");
  const uint8_t* data = tensor_data(*model, t);
  for (uint64_t i = 0; i < width; ++i) out[i] = qwen_tensor_value(data, t.type, token * width + i);
}

}  // namespace tembrisol::v2
