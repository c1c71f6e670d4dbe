/*
 * Stages the per-layer-input embedding rows for tokens by hashing each token with up to two
 * predecessors into rows of the PLE token-embedding tensor, decoding those rows to float and
 * uploading them to a device buffer on the main stream. ple_hashing copies the hash parameters
 * from ArchConfig. ple_previous_tokens looks back through the current block and then the history.
 * ple_token_rows turns the three tokens into bigram and trigram hashes and maps each head into its
 * slice of the table through a vocab size and an offset. gather decodes every head's row into a
 * thread_local buffer laid out token by token, with per_token rows of width floats each. The
 * single-token entry takes its history from the caller, and the batch entry takes it from
 * rt.sequence.slot_tokens.
 */
#include "runtime/ple_staging.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "model/model.h"
#include "quant/ggml_types.h"
#include "quant/iq_tables.h"
#include "quant/row_kernels.h"
#include "quant/small_floats.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// A view into the mapped table; rows is bounded by the bytes actually stored.
struct PleTable {
  const uint8_t* data = nullptr;
  GgmlType type = GgmlType::F32;
  uint64_t rows = 0;
  uint64_t row_bytes = 0;
};

PleTable ple_table(const NativeRuntime& rt, int32_t width, const char* failure) {
  const int64_t index = rt.family.ple_token_embedding;
  // A negative or past-the-end tensor index throws the caller's failure message.
  if (index < 0 || static_cast<size_t>(index) >= rt.model->tensors.size()) throw std::runtime_error(failure);
  const TensorRecord& record = rt.model->tensors[static_cast<size_t>(index)];
  PleTable t;
  t.type = record.type;
  t.row_bytes = ple_row_bytes(static_cast<int32_t>(record.type), width);
  // dims[1] is the row count; a one-dimensional tensor gives 0 rows, so ple_token_rows then
  // rejects every row.
  t.rows = record.dims.size() > 1 ? record.dims[1] : 0;
  // Rows past the stored bytes would read outside the mapping.
  if (t.row_bytes != 0 && t.rows > record.size / t.row_bytes) t.rows = record.size / t.row_bytes;
  t.data = tensor_data(*rt.model, record);
  return t;
}

// 32 values per 18-byte block: an f16 scale, then 16 bytes whose low nibbles
// are values 0..15 and high nibbles values 16..31.
void decode_iq4nl_row(const uint8_t* row, int32_t width, float* out) {
  // For example, width 256 gives 8 blocks and 144 bytes per row.
  for (int32_t b = 0; b < width / 32; ++b) {
    const uint8_t* block = row + 18 * b;
    uint16_t bits;
    std::memcpy(&bits, block, 2);
    const float scale = qwen_half_value(bits);
    float* o = out + 32 * b;
    for (int k = 0; k < 16; ++k) {
      // Each nibble indexes kIq4nlValues, and the looked-up value is multiplied by the block's
      // scale.
      o[k] = kIq4nlValues[block[2 + k] & 15] * scale;
      o[k + 16] = kIq4nlValues[block[2 + k] >> 4] * scale;
    }
  }
}

void decode_table_row(const PleTable& t, int32_t width, uint64_t row, float* out) {
  const uint8_t* at = t.data + row * t.row_bytes;
  if (t.type == GgmlType::F32) {
    // F32 rows are copied raw at 4 * width bytes, which matches ple_row_bytes.
    std::memcpy(out, at, static_cast<size_t>(width) * 4);
  } else if (t.type == GgmlType::IQ4_NL) {
    decode_iq4nl_row(at, width, out);
  } else {
    // Other types decode through the shared kernel, which takes the table base and the row index
    // rather than the row pointer.
    decode_row_f32(t.data, t.type, width, row, out);
  }
}

// Decodes the rows of tokens[0 .. count) into staged, history before them.
void gather(const NativeRuntime& rt, const PleHashing& h, const uint32_t* tokens, uint32_t count,
            const uint32_t* history, size_t history_count, std::vector<float>& staged, const char* failure) {
  const int32_t per_token = h.rows_per_token();
  // Every head index r below per_token must have a vocab size and an offset; failing that gives
  // the caller's failure message instead of an .at exception later.
  if (per_token <= 0 || h.width <= 0 || h.vocab_sizes.size() < static_cast<size_t>(per_token) ||
      h.offsets.size() < static_cast<size_t>(per_token)) {
    throw std::runtime_error(failure);
  }
  const PleTable table = ple_table(rt, h.width, failure);
  const size_t token_floats = static_cast<size_t>(per_token) * static_cast<size_t>(h.width);
  // For example, 4 rows per token, width 256 and 3 tokens give 3072 floats. resize keeps the
  // thread_local capacity from earlier calls.
  staged.resize(token_floats * count);
  std::vector<uint64_t> rows(static_cast<size_t>(per_token));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t p1 = 0, p2 = 0;
    ple_previous_tokens(h.eos, tokens, i, history, history_count, &p1, &p2);
    ple_token_rows(h, tokens[i], p1, p2, table.rows, rows.data());
    for (int32_t r = 0; r < per_token; ++r) {
      // Row r of token i lands at i * token_floats + r * width.
      decode_table_row(table, h.width, rows[static_cast<size_t>(r)],
                       staged.data() + i * token_floats + static_cast<size_t>(r) * h.width);
    }
  }
}

}  // namespace

PleHashing ple_hashing(const ArchConfig& config) {
  PleHashing h;
  h.width = static_cast<int32_t>(config.embedding_length_per_layer_input);
  h.heads_per_ngram = static_cast<int32_t>(config.ple_heads_per_ngram);
  h.ngram_size = static_cast<int32_t>(config.ple_ngram_size);
  h.eos = static_cast<uint32_t>(config.ple_eos_token_id);
  // Only the first three multipliers are read, and any further entries are ignored.
  for (size_t i = 0; i < 3 && i < config.ple_layer_multipliers.size(); ++i) {
    h.multipliers[i] = config.ple_layer_multipliers[i];
  }
  h.vocab_sizes = config.ple_head_vocab_sizes;
  h.offsets = config.ple_head_offsets;
  return h;
}

uint64_t ple_row_bytes(int32_t type, int32_t width) {
  if (type == static_cast<int32_t>(GgmlType::F32)) return 4ull * static_cast<uint64_t>(width);
  const GgmlTypeTraits* traits = ggml_type_traits(type);
  if (traits == nullptr || traits->block_values == 0) {
    throw std::runtime_error("native qwen4exp PLE table type is not implemented yet: " + ggml_type_id_text(type));
  }
  if (width < 0 || static_cast<uint32_t>(width) % traits->block_values != 0) {
    throw std::runtime_error("native qwen4exp PLE rows must be a multiple of " +
                             std::to_string(traits->block_values) + " wide for type " + ggml_type_id_text(type));
  }
  // For a type with 32 values per 18-byte block at width 256, this gives 256 / 32 * 18 = 144
  // bytes.
  return static_cast<uint64_t>(width) / traits->block_values * traits->block_bytes;
}

void ple_previous_tokens(uint32_t eos, const uint32_t* block, size_t index, const uint32_t* history,
                         size_t history_count, uint32_t* p1, uint32_t* p2) {
  // Position k back from the token: the block's earlier tokens, then history.
  const auto before = [&](size_t k, uint32_t* out) {
    // For example, index 0 with k 1 gives back 1, the last history token, while index 2 with k 1
    // gives block[1].
    if (k <= index) {
      *out = block[index - k];
      return true;
    }
    const size_t back = k - index;  // 1: the last history token
    if (back > history_count) return false;
    *out = history[history_count - back];
    return true;
  };
  // With no predecessor at all, both predecessors are eos.
  if (!before(1, p1)) {
    *p1 = eos;
    *p2 = eos;
    return;
  }
  // When p1 is eos, p2 is forced to eos, so nothing before an eos enters the hash.
  if (*p1 == eos || !before(2, p2)) *p2 = eos;
}

void ple_token_rows(const PleHashing& h, uint32_t token, uint32_t p1, uint32_t p2, uint64_t table_rows,
                    uint64_t* rows) {
  // The products wrap modulo 2^64. The bigram mixes only the token and p1, and the trigram XORs in
  // p2 on top of it.
  const uint64_t bigram = (static_cast<uint64_t>(token) * h.multipliers[0]) ^ (static_cast<uint64_t>(p1) * h.multipliers[1]);
  const uint64_t trigram = bigram ^ (static_cast<uint64_t>(p2) * h.multipliers[2]);
  const int32_t count = h.rows_per_token();
  for (int32_t r = 0; r < count; ++r) {
    const uint64_t size = h.vocab_sizes.at(static_cast<size_t>(r));
    if (size == 0) throw std::runtime_error("native qwen4exp PLE row is out of range");
    // The first heads_per_ngram heads use the bigram and the rest use the trigram. For example,
    // hash 123456 with size 1000 and offset 5000 gives row 5456.
    const uint64_t row = (r < h.heads_per_ngram ? bigram : trigram) % size + h.offsets.at(static_cast<size_t>(r));
    // The offset may wrap past 2^64 only in a broken file; it is out of range then too.
    if (row >= table_rows || row < h.offsets[static_cast<size_t>(r)]) {
      throw std::runtime_error("native qwen4exp PLE row is out of range");
    }
    rows[r] = row;
  }
}

void stage_ple_rows_token(NativeRuntime& rt, uint32_t token, const std::vector<uint32_t>& history,
                          void* destination) {
  // One buffer per thread is reused across calls, so steady decoding does not reallocate.
  thread_local std::vector<float> staged;
  const PleHashing h = ple_hashing(rt.model->config);
  const char* failure = "native qwen4exp PLE staging failed";
  // The single token is treated as a block of one, so all of its predecessors come from the
  // caller's history.
  gather(rt, h, &token, 1, history.data(), history.size(), staged, failure);
  // A nonzero upload status is turned into the failure exception.
  if (tembrisol_gpu_upload(destination, staged.data(), staged.size() * sizeof(float), rt.streams.main_stream) != 0) {
    throw std::runtime_error(failure);
  }
}

void stage_ple_rows_batch(NativeRuntime& rt, const uint32_t* tokens, uint32_t count, void* destination) {
  thread_local std::vector<float> staged;
  // An empty batch returns before any hashing or upload.
  if (count == 0) return;
  const PleHashing h = ple_hashing(rt.model->config);
  const std::vector<uint32_t>& history = rt.sequence.slot_tokens;
  const char* failure = "native qwen4exp PLE rows staging failed";
  gather(rt, h, tokens, count, history.data(), history.size(), staged, failure);
  if (tembrisol_gpu_upload(destination, staged.data(), staged.size() * sizeof(float), rt.streams.main_stream) != 0) {
    throw std::runtime_error(failure);
  }
}

}  // namespace tembrisol::v2
