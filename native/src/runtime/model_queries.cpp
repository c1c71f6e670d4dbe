/*
 * Answers questions about a model handle alone: whether it is a Qwen checkpoint with a usable
 * config, copying a token's vocabulary text into a caller buffer, and decoding one embedding row
 * to floats. Failures throw std::runtime_error, and the range errors name the offending value.
 */
#include "runtime/model_queries.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "errors/arguments.h"
#include "quant/block_formats.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

void validate_qwen_model(const TembrisolV2Model* model) {
  if (model == nullptr) fail("invalid model handle");
  const ArchConfig& c = model->config;
  // Any architecture string beginning with "qwen" passes, e.g. "qwen2" or "qwen35".
  if (c.architecture.size() < 4 || c.architecture.compare(0, 4, "qwen") != 0) fail("model architecture is not Qwen");
  if (c.embedding_length == 0 || c.block_count == 0 || c.head_count == 0) fail("Qwen config is incomplete");
}

void copy_token_text(const TembrisolV2Model* model, uint32_t token, char* buffer, uint64_t capacity) {
  check_arguments("invalid token text arguments", {{model == nullptr, "the model is null"},
                                                   {buffer == nullptr, "the buffer is null"},
                                                   {capacity == 0, "capacity is 0"}});
  if (token >= model->config.vocab_size) {
    throw std::runtime_error("token is outside the GGUF vocabulary: token " + std::to_string(token) +
                             " is not below the vocabulary size " + std::to_string(model->config.vocab_size));
  }
  const std::string& text = vocabulary_token_text(model->vocabulary, token);
  // The capacity must exceed the text length by one for the NUL: a 5-byte token needs capacity 6.
  // A buffer that is too small gets nothing written.
  if (text.size() >= capacity) {
    throw std::runtime_error("token text buffer is too small: token " + std::to_string(token) + " and its NUL need " +
                             std::to_string(text.size() + 1) + " bytes, the buffer holds " + std::to_string(capacity));
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

void read_token_embedding(const TembrisolV2Model* model, uint32_t token, float* out, uint64_t capacity) {
  check_arguments("invalid embedding arguments", {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
  const TensorRecord& t = find_role_tensor(*model, "token_embeddings");
  if (t.dims.size() != 2) fail("embedding shape is invalid");
  // The table may be stored width-first or row-first; the dimension equal to embedding_length is
  // taken as the width. E.g. with embedding_length 4096, both dims [4096, 151936] and [151936,
  // 4096] give 4096 floats and 151936 rows.
  const bool width_first = t.dims[0] == model->config.embedding_length;
  const uint64_t width = width_first ? t.dims[0] : t.dims[1];
  const uint64_t rows = width_first ? t.dims[1] : t.dims[0];
  if (token >= rows || capacity < width) {
    throw std::runtime_error("embedding token or buffer is invalid: " +
                             (token >= rows ? "token " + std::to_string(token) + " is not below the table's " +
                                                  std::to_string(rows) + " rows"
                                            : "a row needs " + std::to_string(width) + " floats, the buffer holds " +
                                                  std::to_string(capacity)));
  }
  const uint8_t* data = tensor_data(*model, t);
  // Elements are read at token * width + i in the tensor's own type and decoded one value at a
  // time, so only out[0 .. width - 1] is written.
  for (uint64_t i = 0; i < width; ++i) out[i] = qwen_tensor_value(data, t.type, token * width + i);
}

}  // namespace tembrisol::v2
