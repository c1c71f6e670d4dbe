// The evaluation frame of a Bailing runtime: feeding tokens into a slot and
// returning the last token's logits (on the host, or on the device once its
// paths exist), progress reports with cancellation, and slot reset.
#pragma once

#include <cstdint>

#include "bailing/records.h"

namespace tembrisol::v2 {

// Appends `count` tokens to the slot and writes the vocabulary's logits of
// the last one into out.
void eval_bailing_tokens(BailingRuntime& runtime, uint32_t slot, const uint32_t* tokens, uint32_t count, float* out);

// Calls the progress callback with (done, total) unless done does not pass
// the last report; a non-zero answer cancels with "bailing prompt evaluation
// was cancelled".
void report_bailing_progress(BailingRuntime& runtime, uint32_t done, uint32_t total);

// Empties a slot: zero caches, no tokens, no draft entries.
void reset_bailing_slot(BailingRuntime& runtime, uint32_t slot);

// The logits of one final hidden row: the final norm, then the LM head over
// the vocabulary.
void bailing_head_logits(const BailingRuntime& runtime, const float* hidden, const float* norm, float* out);

// Decodes the embedding row of a token below the vocabulary size (else
// "token id is outside the vocabulary").
void bailing_embed_token(const BailingRuntime& runtime, uint32_t token, float* out);

// The model's vocabulary size (the logits a call writes).
uint64_t bailing_vocabulary(const BailingRuntime& runtime) noexcept;

}  // namespace tembrisol::v2
