// Emulations of the warp matrix steps of kernels/attention/kv_mma.cuh,
// written from the PTX fragment definitions (ldmatrix .x4, movmatrix .trans,
// mma m16n8k16 on f16 or bf16 operands with f32 accumulators). A test that
// wants to run a tensor-core kernel body on the CPU includes this header,
// defines TEMBRISOL_KV_MMA_EMULATION and then includes the corpus headers
// inside namespace tembrisol::v2::corpus: the steps then call these instead
// of doing nothing. Every lane of a warp calls each step together, as on the
// GPU (the emulations exchange operands through warp shuffles).
#pragma once

#include <cstdint>

#include "backend/cpu/cuda_prelude.h"

namespace tembrisol::v2::corpus {

namespace mma_emulation {

// A lane's pointer as another lane sees it (two 32-bit exchanges).
inline const unsigned short* pointer_of_lane(const void* mine, int source) {
  const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(mine);
  const unsigned int low = __shfl_sync(0xffffffffu, static_cast<unsigned int>(bits), source);
  const unsigned int high = __shfl_sync(0xffffffffu, static_cast<unsigned int>(bits >> 32), source);
  return reinterpret_cast<const unsigned short*>((static_cast<std::uintptr_t>(high) << 32) | low);
}

inline unsigned int half_of(unsigned int word, int which) { return (word >> (16 * which)) & 0xffffu; }

inline float operand_value(unsigned int bits, bool bf16) {
  return bf16 ? bf16_to_f32(static_cast<std::uint16_t>(bits)) : qwen_half_value(static_cast<std::uint16_t>(bits));
}

}  // namespace mma_emulation

// ldmatrix .x4: lanes 8 m .. 8 m + 7 address rows 0..7 of matrix m. Lane l
// gets elements 2 (l & 3), +1 of row l >> 2 of matrix m; transposed, the
// elements (2 (l & 3), l >> 2) and (2 (l & 3) + 1, l >> 2) instead.
inline void kv_mma_emulated_ldmatrix(unsigned int (&d)[4], const void* row, bool transposed) {
  using namespace mma_emulation;
  const int lane = threadIdx.x & 31;
  for (int m = 0; m < 4; ++m) {
    if (!transposed) {
      const unsigned short* r = pointer_of_lane(row, 8 * m + (lane >> 2));
      d[m] = r[2 * (lane & 3)] | (static_cast<unsigned int>(r[2 * (lane & 3) + 1]) << 16);
    } else {
      const unsigned short* r0 = pointer_of_lane(row, 8 * m + 2 * (lane & 3));
      const unsigned short* r1 = pointer_of_lane(row, 8 * m + 2 * (lane & 3) + 1);
      d[m] = r0[lane >> 2] | (static_cast<unsigned int>(r1[lane >> 2]) << 16);
    }
  }
}

// movmatrix .trans: element (r, c) of the 8 x 8 matrix sits in lane
// 4 r + c / 2, half c mod 2; lane l receives (l >> 2, 2 (l & 3) + k) of the
// transpose, which is element (2 (l & 3) + k, l >> 2).
inline unsigned int kv_mma_emulated_movmatrix(unsigned int word) {
  using namespace mma_emulation;
  const int lane = threadIdx.x & 31;
  const int column = lane >> 2;
  unsigned int result = 0;
  for (int k = 0; k < 2; ++k) {
    const int r = 2 * (lane & 3) + k;
    const unsigned int source = __shfl_sync(0xffffffffu, word, 4 * r + column / 2);
    result |= half_of(source, column & 1) << (16 * k);
  }
  return result;
}

// m16n8k16, A row-major and B column-major: lane l computes its four D
// elements from A rows group and group + 8 (lanes 4 group .. + 3, words 0-3)
// and B columns 2 quad and 2 quad + 1 (lanes 8 quad + w and 8 quad + 4 + w).
// Products of 16-bit operands are exact; the sum is formed in double.
inline void kv_mma_emulated_m16n8k16(float (&d)[4], const unsigned int (&a)[4], const unsigned int (&b)[2],
                                     bool bf16) {
  using namespace mma_emulation;
  const int lane = threadIdx.x & 31;
  const int group = lane >> 2;
  const int quad = lane & 3;
  float a_rows[2][16];
  float b_columns[2][16];
  for (int w = 0; w < 4; ++w) {
    for (int reg = 0; reg < 4; ++reg) {
      const unsigned int word = __shfl_sync(0xffffffffu, a[reg], 4 * group + w);
      const int row = reg & 1;               // regs 1 and 3 hold row group + 8
      const int k = 2 * w + 8 * (reg >> 1);  // regs 2 and 3 hold K + 8
      a_rows[row][k] = operand_value(half_of(word, 0), bf16);
      a_rows[row][k + 1] = operand_value(half_of(word, 1), bf16);
    }
    for (int column = 0; column < 2; ++column) {
      for (int reg = 0; reg < 2; ++reg) {
        const unsigned int word = __shfl_sync(0xffffffffu, b[reg], 4 * (2 * quad + column) + w);
        const int k = 2 * w + 8 * reg;
        b_columns[column][k] = operand_value(half_of(word, 0), bf16);
        b_columns[column][k + 1] = operand_value(half_of(word, 1), bf16);
      }
    }
  }
  for (int e = 0; e < 4; ++e) {
    double sum = d[e];
    for (int k = 0; k < 16; ++k) sum += static_cast<double>(a_rows[e >> 1][k]) * b_columns[e & 1][k];
    d[e] = static_cast<float>(sum);
  }
}

}  // namespace tembrisol::v2::corpus
