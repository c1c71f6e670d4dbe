// The cached rows of every KV cache type read as floats (the TurboQuant
// ones in the rotated domain) and the TurboQuant rotation, shared by the
// native attention kernels: one copy of each decoder.
#pragma once

#include <cstdint>

#include "kernels/attention/kv_layout.h"

namespace tembrisol::v2 {

enum class KvKind { F32, F16, BF16, Q8, Turbo3, Turbo4 };

bool kv_turbo(KvKind k);
int kv_turbo_bits(KvKind k);
int kv_turbo_block_bytes(int bits);
// The 8 or 16 levels of a turbo codebook, ascending.
const float* kv_turbo_levels(int bits);
// Bytes of one cached row of head_dim values.
std::int64_t kv_row_bytes(KvKind k, int head_dim);
// Whether the turbo codec holds rows of `dim` values: a power of two, 32 .. 512.
bool kv_turbo_dim(int dim);
// +1 or -1: coordinate `index` of sign stream `stream` (0 keys, 1 values).
float kv_turbo_sign(int index, unsigned stream);
// In place, n a power of two: the device transform's butterflies (span 1,
// 2, 4, ..), then every value times 1 / sqrt(n), rounded as the corpus does.
void kv_fwht(float* v, int n);
// head_dim values of a row: each the exact product the corpus kernels form
// (the f16 scale times the code or level), at the best SIMD level.
void kv_decode_row(KvKind k, const std::uint8_t* row, int head_dim, float* out);

}  // namespace tembrisol::v2
