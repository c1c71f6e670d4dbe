// DeepSeek4 attention building blocks: attention of query rows over shared
// key-value rows with a per-row sink, softmax pooling of a compressed block,
// the row layout of one compressor block, the visible-key mask, and the
// indexer's block scores. Plain functions over caller buffers.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// For every query row r (rows x dim) over `keys` rows of kv (each row is both
// key and value): scores = dot x scale (masked keys excluded), softmax whose
// maximum and denominator include sinks[r], output = weighted sum of kv rows.
// A row that sees no key and has no sink is written as zeros. Rows are spread
// over a team of the worker pool; each row is computed by one thread.
void deepseek4_attention_host(const float* query, const float* kv, const float* sinks,
                              const uint8_t* mask, uint64_t rows, uint64_t dim, uint64_t keys,
                              float scale, float* output);

// Per column: softmax of the scores over the rows, weighted sum of the values.
// A column whose scores are all minus infinity pools to 0.
void deepseek4_compress_host(const float* values, const float* scores, uint64_t rows,
                             uint64_t width, float* output);

// Lays out the rows of compressed block `block` (ratio state rows per block).
// Without overlap: ratio rows, columns [0, width) of this block's state rows.
// With overlap: 2 x ratio rows, first the previous block's first halves
// (value 0, score -inf for block 0), then this block's second halves.
// Returns the rows written.
uint64_t deepseek4_gather_block_host(const float* kv_state, const float* score_state,
                                     uint64_t state_width, uint64_t width, uint64_t ratio,
                                     uint64_t block, bool overlap, float* kv_out,
                                     float* score_out);

// Which keys a query at `position` sees: raw keys inside the window (0 = no
// window) up to the position, and compressed blocks complete at it. Writes
// raw_keys + blocks bytes; returns the number of ones.
uint64_t deepseek4_visible_keys(uint64_t position, uint64_t raw_keys, uint64_t blocks,
                                uint64_t ratio, uint64_t window, uint8_t* mask);

// scores[t] = sum over heads of weights[h] x max(0, query_h . key_t), summed in
// double. Keys are spread over a team of the worker pool.
void deepseek4_indexer_scores_host(const float* queries, const float* keys, const float* weights,
                                   uint64_t heads, uint64_t dim, uint64_t key_count,
                                   float* scores);

// The same over keys stored as IEEE halves (widened exactly).
void deepseek4_indexer_scores_halves(const float* queries, const uint16_t* keys, const float* weights,
                                     uint64_t heads, uint64_t dim, uint64_t key_count, float* scores);

}  // namespace tembrisol::v2
