// The host half of the TurboQuant KV codec: decoding one block of 3- or 4-bit
// codes, the orthonormal Walsh-Hadamard transform and the inverse rotation.
// Codebooks and the sign hash come from the kernels' own layout text
// (kernels/attention/kv_layout.h), so rows the device encoded decode here
// without any stored rotation.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// +1 or -1: coordinate `index` of sign stream `stream` (0 keys, 1 values).
float turbo_sign(uint32_t index, uint32_t stream);

// One TurboKvBlock (2 + 4 x bits bytes): out[i] = scale x level(code i).
// bits is 3 or 4; anything else throws.
void turbo_decode_block(const uint8_t* block, int bits, float out[32]);

// In place, n a power of two (anything else throws): the butterflies of the
// device transform, then every element times 1 / sqrt(n).
void turbo_fwht(float* values, int n);

// out = R^-1 rotated = the transform, then the signs of `stream`. rotated and
// out may be the same array.
void turbo_inverse_rotate(const float* rotated, float* out, int n, uint32_t stream);

}  // namespace tembrisol::v2
