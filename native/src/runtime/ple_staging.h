// Per-layer embedding rows of qwen4exp: for every token, rows of the PLE table
// chosen by hashing the token with the one or two tokens before it (one
// group of rows per n-gram order), decoded to f32 on the host from the mapped
// model file and uploaded for the forward pass. The table never moves to the
// device.
#pragma once

#include <cstdint>
#include <vector>

#include "model/arch_config.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The hashing parameters read from the model configuration.
struct PleHashing {
  int32_t width = 0;            // f32 elements per row
  int32_t heads_per_ngram = 0;  // d
  int32_t ngram_size = 0;       // N
  uint32_t eos = 0;             // stands for a missing earlier token
  uint64_t multipliers[3] = {0, 0, 0};
  std::vector<uint64_t> vocab_sizes;  // per staged row
  std::vector<uint64_t> offsets;      // per staged row
  // d x (N - 1): one group of d rows per order 2 .. N.
  int32_t rows_per_token() const { return ngram_size > 1 ? heads_per_ngram * (ngram_size - 1) : 0; }
};

PleHashing ple_hashing(const ArchConfig& config);

// Bytes of one table row of `width` values: 4 x width for f32, else the
// type's row size. Throws for a type without a block size or a width that is
// not a whole number of blocks.
uint64_t ple_row_bytes(int32_t type, int32_t width);

// The one and two tokens before token `index` of `block` (earlier tokens of
// the block first, then `history`, oldest first). A missing token, or any
// token before an end-of-sequence token, reads as the end-of-sequence id.
void ple_previous_tokens(uint32_t eos, const uint32_t* block, size_t index, const uint32_t* history,
                         size_t history_count, uint32_t* p1, uint32_t* p2);

// The table rows of one token: the bigram hash for the first group, the
// trigram hash for every later one, each reduced to its head's vocabulary and
// moved by its offset. A row at or past `table_rows` throws.
void ple_token_rows(const PleHashing& h, uint32_t token, uint32_t p1, uint32_t p2, uint64_t table_rows,
                    uint64_t* rows);

// Stages the rows of one decode token after `history` into `destination`
// (rows_per_token x width floats) on the main stream.
void stage_ple_rows_token(NativeRuntime& rt, uint32_t token, const std::vector<uint32_t>& history,
                          void* destination);

// Stages the rows of `count` consecutive prompt tokens, the active slot's
// tokens standing before the first.
void stage_ple_rows_batch(NativeRuntime& rt, const uint32_t* tokens, uint32_t count, void* destination);

}  // namespace tembrisol::v2
