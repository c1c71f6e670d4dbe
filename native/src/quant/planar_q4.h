// The library's own 4-bit layout (PlanarQ4) and its CPU operations: a
// matrix-vector product and the mixture-of-experts feed-forward for one token
// or for many (token, expert) pairs.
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

// OpenMP team size of the MoE operations: omp_get_max_threads(), capped at
// the physical cores of the processor topology unless OMP_NUM_THREADS is set
// (at least 1); computed once.
int32_t q4_moe_worker_count();

// The bodies of the three exports. They never throw: bad arguments, a failed
// allocation or a failure inside the parallel region give -1 and leave the
// output untouched.
int32_t q4_matvec(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output, int32_t rows,
                  int32_t columns) noexcept;

int32_t q4_moe(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
               const uint8_t* const* down_packed, const uint16_t* const* down_scales, const float* routing_weights,
               const float* vector, float* output, int32_t expert_count, int32_t hidden_size,
               int32_t intermediate_size) noexcept;

int32_t q4_moe_grouped(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
                       const uint8_t* const* down_packed, const uint16_t* const* down_scales,
                       const int32_t* pair_experts, const int32_t* pair_tokens, const float* pair_weights,
                       const float* vectors, float* output, int32_t pair_count, int32_t token_count,
                       int32_t expert_count, int32_t hidden_size, int32_t intermediate_size) noexcept;

}  // namespace tembrisol::v2
