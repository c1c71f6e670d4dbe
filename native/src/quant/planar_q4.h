// The library's own 4-bit layout (PlanarQ4) and its matrix-vector product on
// the CPU (the mixture-of-experts feed-forward over it is
// backend/cpu/planar_q4_moe.h).
//
// A matrix is read as one flat row-major sequence cut into blocks of 32
// values; blocks run straight across row ends. Per block: 16 nibble bytes
// (value 2k in the low, value 2k + 1 in the high nibble of byte k) in
// `packed`, one f16 scale in `scales`. A weight is (nibble - 8) * scale.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

inline constexpr int64_t kPlanarQ4BlockValues = 32;
inline constexpr int64_t kPlanarQ4BlockBytes = 16;

// One matrix: its nibble blocks and their scales.
struct PlanarQ4 {
  const uint8_t* packed;
  const uint16_t* scales;
};

// Value of flat element e.
float planar_q4_value(const uint8_t* packed, const uint16_t* scales, uint64_t e) noexcept;

// output[r] = sum over c of weight(r, c) * vector[c]; arguments unchecked.
using Q4MatvecFn = int32_t (*)(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output,
                               int32_t rows, int32_t columns);

int32_t q4_matvec_scalar(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output,
                         int32_t rows, int32_t columns);
// The SIMD kernels defer to the scalar one when columns is not a multiple of 32.
int32_t q4_matvec_avx2(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output,
                       int32_t rows, int32_t columns);
int32_t q4_matvec_avx512(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output,
                         int32_t rows, int32_t columns);

// The kernel a feature word picks: AVX-512, else AVX2, else scalar.
Q4MatvecFn q4_matvec_for_features(uint32_t features) noexcept;

// The kernel fixed at load from the effective feature word.
Q4MatvecFn q4_matvec_kernel() noexcept;

// The body of the matrix-vector export. It never throws: bad arguments give
// -1 and leave the output untouched.
int32_t q4_matvec(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output, int32_t rows,
                  int32_t columns) noexcept;

}  // namespace tembrisol::v2
