/*
 * Decodes TurboQuant KV blocks on the host. Each block's codes index a 3- or 4-bit codebook,
 * scaled by the block's half-precision scale. turbo_inverse_rotate then undoes the device rotation
 * by applying the normalized Walsh-Hadamard transform and then the per-coordinate signs of the
 * chosen stream.
 */
#include "runtime/turboquant.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kernels/attention/kv_layout.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr float kTurboCb3[8] = {TEMBRISOL_TURBO_CB3_LEVELS};
constexpr float kTurboCb4[16] = {TEMBRISOL_TURBO_CB4_LEVELS};

}  // namespace

float turbo_sign(uint32_t index, uint32_t stream) { return (turbo_sign_hash(index, stream) & 1u) ? -1.0f : 1.0f; }

void turbo_decode_block(const uint8_t* block, int bits, float out[32]) {
  if (bits != 3 && bits != 4) throw std::invalid_argument("TurboQuant blocks hold 3- or 4-bit codes");
  const float* levels = bits == 3 ? kTurboCb3 : kTurboCb4;
  uint16_t scale_bits;
  std::memcpy(&scale_bits, block, 2);
  const float scale = qwen_half_value(scale_bits);
  const uint8_t* codes = block + 2;
  for (int i = 0; i < 32; ++i) {
    const int bit = i * bits;
    const int shift = bit % 8;
    int code = codes[bit / 8] >> shift;
    // Codes are packed least significant bit first and may cross a byte boundary. With 3 bits,
    // code 2 starts at bit 6 of byte 0 and takes its third bit from byte 1, shifted left by 2.
    if (shift + bits > 8) code |= codes[bit / 8 + 1] << (8 - shift);
    out[i] = scale * levels[code & ((1 << bits) - 1)];
  }
}

void turbo_fwht(float* values, int n) {
  if (n < 1 || (n & (n - 1)) != 0) throw std::invalid_argument("the Walsh-Hadamard transform needs a power of two");
  for (int span = 1; span < n; span *= 2) {
    for (int start = 0; start < n; start += 2 * span) {
      for (int i = start; i < start + span; ++i) {
        const float a = values[i];
        const float b = values[i + span];
        values[i] = a + b;
        values[i + span] = a - b;
      }
    }
  }
  // Scaling by 1 / sqrt(n) makes the transform its own inverse: for n 2, [a, b] maps to
  // [(a+b)/sqrt 2, (a-b)/sqrt 2].
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  for (int i = 0; i < n; ++i) values[i] *= norm;
}

void turbo_inverse_rotate(const float* rotated, float* out, int n, uint32_t stream) {
  // memmove tolerates overlapping arrays, and identical pointers skip the copy.
  if (out != rotated) std::memmove(out, rotated, static_cast<size_t>(n) * sizeof(float));
  turbo_fwht(out, n);
  for (int i = 0; i < n; ++i) out[i] *= turbo_sign(static_cast<uint32_t>(i), stream);
}

}  // namespace tembrisol::v2
