// The DeepSeek4 forward drivers: one token, a run of tokens (batched prefill
// with optional logits and captured features), the capture-layer list and
// its read-back, the LM head over caller rows, and the read-back of one
// compressed indexer key.
#pragma once

#include <cstdint>

#include "deepseek4/runtime.h"

namespace tembrisol::v2 {

// Runs token at the next position; with logits (vocab floats) also the
// output head and the LM head.
void deepseek4_forward_token(Deepseek4Runtime* rt, uint32_t token, float* logits);

// Runs count tokens in chunks of up to TEMBRISOL_DS4_PREFILL_ROWS (default 4,
// at most 8) rows. logits: count x vocab floats, token r at r x vocab;
// features: count x capture layers x hidden floats, token-major. Either may
// be null.
void deepseek4_forward_rows(Deepseek4Runtime* rt, const uint32_t* tokens, uint32_t count, float* features,
                            float* logits);

// Rows per prefill chunk from the value of TEMBRISOL_DS4_PREFILL_ROWS (null
// when unset): a whole number from 1 to 8, default 4; one outside is held to
// them and one that is not a whole number gives 4, each with a notice.
uint32_t deepseek4_prefill_rows(const char* value);

void set_deepseek4_capture_layers(Deepseek4Runtime* rt, const uint32_t* layers, int count);
// Copies the captured features of the last one-token forward; returns the
// number of capture layers.
int copy_deepseek4_captured(const Deepseek4Runtime* rt, float* output, uint64_t capacity);

// logits[r x vocab ..] = output.weight x hidden row r (no head, no norm).
void deepseek4_lm_head_rows(Deepseek4Runtime* rt, const float* hidden, int rows, float* logits, uint64_t capacity);

// The indexer key of a compressed block, widened to floats.
void read_deepseek4_indexer_key(const Deepseek4Runtime* rt, int layer, int block, float* output, int count);

}  // namespace tembrisol::v2
