#include "backend/cpu/override_q8_rows.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_q8_avx2.h"
#include "quant/cpu_features.h"
#include "quant/logit_order.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

Q8Activation read_activation(const std::int8_t* codes, const std::uint16_t* scales, int n, bool sums) {
  TypeRows plain{};
  plain.sums = sums;
  Q8Activation a;
  size_activation_for(plain, a, codes, n);
  fill_activation_groups(plain, a, scales, 0, n / kQ8BlockValues);
  return a;
}

Q8Activation read_activation_for(const TypeRows& type, const std::int8_t* codes, const std::uint16_t* scales,
                                 int n) {
  Q8Activation a;
  size_activation_for(type, a, codes, n);
  fill_activation_groups(type, a, scales, 0, n / kQ8BlockValues);
  return a;
}

void size_activation_for(const TypeRows& type, Q8Activation& a, const std::int8_t* codes, int n) {
  a.codes = codes;
  const std::size_t groups = static_cast<std::size_t>(n / kQ8BlockValues);
  a.scale.resize(groups);
  if (type.sums) a.scaled_sum.resize(groups);
  if (type.halves) {
    a.half_scale.resize(2 * groups);
    a.half_scaled_sum.resize(2 * groups);
  }
  if (type.code_offset != 0) a.quad_bias.resize(8 * groups);
  if (type.batch_prepared) {
    a.biased.resize(32 * groups);
    a.spread.resize(8 * groups);
  }
}

void fill_activation_groups(const TypeRows& type, Q8Activation& a, const std::uint16_t* scales, int first, int last) {
  const std::int8_t* codes = a.codes;
  if (type.batch_prepared && last > first) {
    // In one run over the groups' codes, eight at a time (whole groups, so
    // no remainder).
    const std::size_t from = static_cast<std::size_t>(first) * kQ8BlockValues;
    const std::size_t to = static_cast<std::size_t>(last) * kQ8BlockValues;
    std::uint8_t* biased = a.biased.data();
    for (std::size_t i = from; i < to; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, codes + i, 8);
      word ^= 0x8080808080808080ull;
      std::memcpy(biased + i, &word, 8);
    }
  }
  for (int g = first; g < last; ++g) {
    const std::size_t gs = static_cast<std::size_t>(g);
    const float scale = qwen_half_value(scales[g]);
    a.scale[gs] = scale;
    const std::int8_t* c = codes + static_cast<std::ptrdiff_t>(g) * kQ8BlockValues;
    if (type.sums) {
      int total = 0;
      for (int k = 0; k < kQ8BlockValues; ++k) total += c[k];
      a.scaled_sum[gs] = scale * static_cast<float>(total);
    }
    if (type.halves) {
      for (int h = 0; h < 2; ++h) {
        int total = 0;
        for (int k = 0; k < 16; ++k) total += c[16 * h + k];
        a.half_scale[2 * gs + static_cast<std::size_t>(h)] = scale;
        a.half_scaled_sum[2 * gs + static_cast<std::size_t>(h)] = scale * static_cast<float>(total);
      }
    }
    if (type.batch_prepared) {
      // Group g fills lanes 0-7 (even g) or 8-15 (odd g) of its pair's 16.
      float* lanes = a.spread.data() + 16 * (gs / 2) + 8 * (gs % 2);
      for (int k = 0; k < 8; ++k) lanes[k] = scale;
    }
    if (type.code_offset != 0) {
      for (int q = 0; q < 8; ++q) {
        const int total = c[4 * q] + c[4 * q + 1] + c[4 * q + 2] + c[4 * q + 3];
        a.quad_bias[8 * gs + static_cast<std::size_t>(q)] = -type.code_offset * total;
      }
    }
  }
}

int q8_matvec_level() {
  static const int level = [] {
    const std::uint32_t f = cpu_features();
    if ((f & kCpuAvx512Vnni) != 0) return 2;
    return (f & kCpuAvx2) != 0 ? 1 : 0;
  }();
  return level;
}

RowsDot level_rows(int type, RowsDot vnni512, RowsDot scalar) {
  switch (q8_matvec_level()) {
    case 2: return vnni512;
    case 1: return q8_rows_avx2(type, (cpu_features() & kCpuAvxVnni) != 0);
    default: return scalar;
  }
}

namespace {

// Rows [begin, end) into out[0 ..), kDotRows at a time: rows a quarter of
// the range apart, so the core streams kDotRows regions at once (one run of
// consecutive rows leaves it too few lines in flight), each prefetching the
// row after its own.
void dot_rows(const TypeRows& type, const std::uint8_t* packed, std::int64_t row_bytes, const Q8Activation& a, int n,
              std::int64_t begin, std::int64_t end, float* out) {
  const std::int64_t span = end - begin, q = (span + kDotRows - 1) / kDotRows;
  for (std::int64_t g = 0; g < q; ++g) {
    const std::uint8_t* rows[kDotRows];
    float results[kDotRows];
    int count = 0;
    for (std::int64_t i = g; i < span && count < kDotRows; i += q) rows[count++] = packed + (begin + i) * row_bytes;
    type.dot(rows, count, g + 1 < q ? row_bytes : 0, a, n, results);
    for (int k = 0; k < count; ++k) out[g + k * q] = results[k];
  }
}

}  // namespace

void batch_rows_dot(const TypeRows& type, const std::uint8_t* const* rows, int count, std::int64_t ahead,
                    const Q8Activation* const* a, int vectors, int n, float* const* out) {
  for (int v = 0; v < vectors; v += kBatchDotVectors) {
    const int group = std::min(kBatchDotVectors, vectors - v);
    // A lone activation takes the single form itself: nothing to share.
    if (type.batch != nullptr && group > 1) {
      type.batch(rows, count, ahead, a + v, group, n, out + v);
      continue;
    }
    // The first pass brings the rows in; the others find them in the cache.
    for (int k = 0; k < group; ++k) type.dot(rows, count, k == 0 && v == 0 ? ahead : 0, *a[v + k], n, out[v + k]);
  }
}

namespace {

// Rows [begin, end) against every activation, output v at out[v] + (row -
// begin).
void batch_rows(const TypeRows& type, const std::uint8_t* packed, std::int64_t row_bytes, const Q8Activation* const* a,
                int vectors, int n, std::int64_t begin, std::int64_t end, float* const* out) {
  // As dot_rows: rows a quarter of the range apart, each asking for the row
  // after its own.
  const std::int64_t span = end - begin, q = (span + kDotRows - 1) / kDotRows;
  float results[kMaxBatchVectors][kDotRows];
  float* at[kMaxBatchVectors];
  for (int v = 0; v < vectors; ++v) at[v] = results[v];
  for (std::int64_t g = 0; g < q; ++g) {
    const std::uint8_t* rows[kDotRows];
    int count = 0;
    for (std::int64_t i = g; i < span && count < kDotRows; i += q) rows[count++] = packed + (begin + i) * row_bytes;
    batch_rows_dot(type, rows, count, g + 1 < q ? row_bytes : 0, a, vectors, n, at);
    for (int v = 0; v < vectors; ++v) {
      for (int k = 0; k < count; ++k) out[v][g + k * q] = results[v][k];
    }
  }
}

// The batch's activations as the type's dot reads them, in arrays each
// thread keeps and refills: a decode step makes a hundred batch calls, and
// each would otherwise allocate every array anew while the pool waits.
struct BatchActivations {
  const Q8Activation* at[kMaxBatchVectors] = {};
  BatchActivations(const TypeRows& type, const Q8BatchVector* vectors, int count, int n) {
    thread_local Q8Activation kept[kMaxBatchVectors];
    // A lone vector takes the single dot, which reads no batch arrays.
    TypeRows form = type;
    if (count == 1) form.batch_prepared = false;
    for (int v = 0; v < count; ++v) {
      size_activation_for(form, kept[v], vectors[v].codes, n);
      fill_activation_groups(form, kept[v], vectors[v].scales, 0, n / kQ8BlockValues);
      at[v] = &kept[v];
    }
  }
};

// Chunks for rows that each take `vectors` dots: the native 64 for one,
// more for a batch (its chunks are as many times heavier, and the pool waits
// for the last one), while keeping at least 16 rows a chunk for the
// row-apart reads and their prefetches.
std::int64_t batch_chunks(std::int64_t rows, int vectors) {
  const std::int64_t wanted = 64 * std::min(vectors, 4);
  return std::max<std::int64_t>(64, std::min(wanted, rows / 16));
}

// A greedy head's chunks: its rows are many (a vocabulary), so 64 chunks
// would leave the pool waiting on one of a few hundred microseconds.
constexpr std::int64_t kHeadChunks = 512;

// The activation a single-vector launch reads: the batch forms' arrays
// (biased codes, spread scales) are not filled, since its dot never reads
// them.
Q8Activation single_activation(const TypeRows& type, const std::int8_t* codes, const std::uint16_t* scales, int n) {
  TypeRows single = type;
  single.batch_prepared = false;
  return read_activation_for(single, codes, scales, n);
}

}  // namespace

void q8_matvec_batch(const TypeRows& type, const std::uint8_t* packed, const Q8BatchVector* vectors, int count, int n,
                     int m) {
  if (count <= 0 || count > kMaxBatchVectors) return;
  float* outputs[kMaxBatchVectors];
  for (int v = 0; v < count; ++v) outputs[v] = vectors[v].output;
  const Q8BatchMatrix matrix{packed, m, outputs};
  q8_matvec_batch_group(type, &matrix, 1, vectors, count, n);
}

void q8_matvec_batch_group(const TypeRows& type, const Q8BatchMatrix* matrices, int matrix_count,
                           const Q8BatchVector* vectors, int count, int n) {
  if (n <= 0 || n % kSuperValues != 0 || count <= 0 || count > kMaxBatchVectors || matrix_count <= 0) return;
  std::int64_t total = 0;
  for (int k = 0; k < matrix_count; ++k) total += std::max(matrices[k].m, 0);
  if (total == 0) return;
  const BatchActivations a(type, vectors, count, n);
  const std::int64_t row_bytes = type.bytes_per_256 * (n / kSuperValues);
  // The matrices' rows one after another; a chunk may span two of them.
  for_each_chunk(total, [&](std::int64_t begin, std::int64_t end) {
    std::int64_t first = 0;
    for (int k = 0; k < matrix_count && first < end; first += std::max(matrices[k].m, 0), ++k) {
      const Q8BatchMatrix& matrix = matrices[k];
      const std::int64_t from = std::max(begin, first), to = std::min(end, first + std::max(matrix.m, 0));
      if (from >= to) continue;
      float* out[kMaxBatchVectors];
      for (int v = 0; v < count; ++v) out[v] = matrix.outputs[v] + (from - first);
      batch_rows(type, matrix.packed, row_bytes, a.at, count, n, from - first, to - first, out);
    }
  }, worth_the_pool_macs(total * n * count), batch_chunks(total, count));
}

void q8_lm_head_batch(const TypeRows& type, const std::uint8_t* packed, const Q8BatchVector* vectors, int count, int n,
                      int m) {
  if (n <= 0 || n % kSuperValues != 0 || m <= 0 || count <= 0 || count > kMaxBatchVectors) return;
  const BatchActivations a(type, vectors, count, n);
  const std::int64_t row_bytes = type.bytes_per_256 * (n / kSuperValues);
  std::atomic<std::uint64_t> best[kMaxBatchVectors];
  for (int v = 0; v < count; ++v) best[v].store(0, std::memory_order_relaxed);
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t local[kMaxBatchVectors] = {};
    float logits[kMaxBatchVectors][64];
    float* out[kMaxBatchVectors];
    for (int v = 0; v < count; ++v) out[v] = logits[v];
    for (std::int64_t r = begin; r < end; r += 64) {
      const std::int64_t stop = std::min<std::int64_t>(r + 64, end);
      batch_rows(type, packed, row_bytes, a.at, count, n, r, stop, out);
      for (int v = 0; v < count; ++v) {
        for (std::int64_t k = r; k < stop; ++k) {
          local[v] = std::max(local[v], argmax_winner(logits[v][k - r], static_cast<std::uint32_t>(k)));
        }
      }
    }
    for (int v = 0; v < count; ++v) raise_winner(best[v], local[v]);
  }, true, kHeadChunks);
  for (int v = 0; v < count; ++v) {
    const std::uint64_t found = best[v].load(std::memory_order_relaxed);
    if (found > *vectors[v].winner) *vectors[v].winner = found;
  }
}

const TypeRows* decode_type_rows(int type) {
  if (const TypeRows* rows = q8_type_rows(type)) return rows;
  return iq_type_rows(type);
}

void q8_matvec_launch(const TypeRows& type, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* output = launch_arg<float*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  if (n <= 0 || n % kSuperValues != 0 || m <= 0) return;
  const Q8Activation a = single_activation(type, codes, scales, n);
  const std::int64_t row_bytes = type.bytes_per_256 * (n / kSuperValues);
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    dot_rows(type, packed, row_bytes, a, n, begin, end, output + begin);
  });
}

void q8_lm_head_launch(const TypeRows& type, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* winners = launch_arg<unsigned long long*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  if (n <= 0 || n % kSuperValues != 0 || m <= 0) return;
  const Q8Activation a = single_activation(type, codes, scales, n);
  const std::int64_t row_bytes = type.bytes_per_256 * (n / kSuperValues);
  std::atomic<std::uint64_t> best{0};
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t local = 0;
    float logits[64];
    for (std::int64_t r = begin; r < end; r += 64) {
      const std::int64_t stop = std::min<std::int64_t>(r + 64, end);
      dot_rows(type, packed, row_bytes, a, n, r, stop, logits);
      for (std::int64_t k = r; k < stop; ++k) {
        local = std::max(local, argmax_winner(logits[k - r], static_cast<std::uint32_t>(k)));
      }
    }
    raise_winner(best, local);
  }, true, kHeadChunks);
  const std::uint64_t found = best.load(std::memory_order_relaxed);
  if (found > *winners) *winners = found;
}

}  // namespace tembrisol::v2
