// Text exports: tokenize, pre-tokenize and token-id lookup with a model's
// vocabulary. Bodies live in tokenizer/text.cpp.
#include "capi/guard.h"
#include "tembrisol.h"
#include "tokenizer/text.h"

using tembrisol::v2::capi_guard;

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
