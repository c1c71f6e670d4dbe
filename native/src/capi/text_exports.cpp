// Text exports: tokenize, pre-tokenize and token-id lookup with a model's
// vocabulary.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/guard.h"
#include "errors/arguments.h"
#include "model/model.h"
#include "tembrisol.h"
#include "tokenizer/text.h"

namespace tembrisol::v2 {
namespace {

// Encodes the whole text into a local vector first, so the token count is known before the
// caller's buffer is checked or touched.
int tokenize_text(const TembrisolV2Model* model, const char* text, uint32_t* ids, uint64_t capacity,
                  uint64_t* count) {
  check_arguments("invalid tokenize arguments", {{model == nullptr, "the model is null"},
                                                 {text == nullptr, "the text is null"},
                                                 {count == nullptr, "count is null"}});
  std::vector<uint32_t> out;
  encode_text(model->vocabulary, text, out);
  // The count goes out first so that a caller learns the size it needs.
  *count = out.size();
  // A null ids is treated as capacity 0, so it always throws, even though *count is already set.
  // For example, a text giving 5 tokens with capacity 3 throws, and *count is 5.
  if (ids == nullptr || capacity < out.size()) {
    throw std::runtime_error("token output buffer is too small: the text gives " + std::to_string(out.size()) +
                             " tokens, the buffer holds " + std::to_string(ids == nullptr ? 0 : capacity));
  }
  std::copy(out.begin(), out.end(), ids);
  return 0;
}

// Fills the pre-token boundary offsets computed from the model's vocabulary. Unlike tokenize, a
// null offsets buffer is a size query: it returns 0 with only *count written.
int pretokenize_text(const TembrisolV2Model* model, const char* text, uint64_t* offsets, uint64_t capacity,
                     uint64_t* count) {
  check_arguments("invalid pretokenize arguments", {{model == nullptr, "the model is null"},
                                                    {text == nullptr, "the text is null"},
                                                    {count == nullptr, "count is null"}});
  std::vector<uint64_t> bounds;
  pretokenize_bounds(model->vocabulary, text, bounds);
  *count = bounds.size();
  if (offsets == nullptr) return 0;
  // A non-null buffer that is too short throws after *count is set, and nothing is copied.
  if (capacity < bounds.size()) {
    throw std::runtime_error("pretokenize output buffer is too small: the text gives " +
                             std::to_string(bounds.size()) + " offsets, the buffer holds " + std::to_string(capacity));
  }
  std::copy(bounds.begin(), bounds.end(), offsets);
  return 0;
}

// An exact match on the whole string against vocabulary.token_ids, with no encoding; text that
// only tokenizes to one id but is not a key still fails.
int lookup_token_id(const TembrisolV2Model* model, const char* text, uint32_t* id) {
  check_arguments("invalid token lookup arguments", {{model == nullptr, "the model is null"},
                                                     {text == nullptr, "the text is null"},
                                                     {id == nullptr, "id is null"}});
  const auto& ids = model->vocabulary.token_ids;
  const auto it = ids.find(std::string(text));
  if (it == ids.end()) {
    // The message quotes at most the first 64 bytes of the text.
    throw std::runtime_error("token text is not in the GGUF vocabulary: \"" + std::string(text).substr(0, 64) + "\"");
  }
  *id = it->second;
  return 0;
}

}  // namespace
}  // namespace tembrisol::v2

using tembrisol::v2::capi_guard;

// Each export runs its helper inside capi_guard, and the lambda captures the arguments by
// reference.
TEMBRISOL_API int tembrisol_v2_tokenize(const TembrisolV2Model* model, const char* text, uint32_t* ids,
                                        uint64_t capacity, uint64_t* count) {
  return capi_guard([&] { return tembrisol::v2::tokenize_text(model, text, ids, capacity, count); });
}

TEMBRISOL_API int tembrisol_v2_pretokenize(const TembrisolV2Model* model, const char* text, uint64_t* offsets,
                                           uint64_t capacity, uint64_t* count) {
  return capi_guard([&] { return tembrisol::v2::pretokenize_text(model, text, offsets, capacity, count); });
}

TEMBRISOL_API int tembrisol_v2_token_id(const TembrisolV2Model* model, const char* text, uint32_t* id) {
  return capi_guard([&] { return tembrisol::v2::lookup_token_id(model, text, id); });
}
