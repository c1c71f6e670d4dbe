// The launch driver shared by the native single-token products on Q8
// activations (int8 codes with one f16 scale per 32 values) of every weight
// type: the activation read once per launch, output rows chunked over the
// worker pool and handed to the type's row dot a few at a time, and the
// greedy LM head's winner fold. A weight type supplies only its row dot.
#pragma once

#include <cstdint>
#include <vector>

namespace tembrisol::v2 {

// Values per 256-value super-block, the unit every Q8-activation kernel reads.
inline constexpr int kSuperValues = 256;

// The activation as the row dots read it.
struct Q8Activation {
  const std::int8_t* codes = nullptr;
  std::vector<float> scale;         // per 32-value group
  std::vector<float> scaled_sum;    // scale x the group's code sum (types with block minima)
  // Types with a scale per 16 values: each 16-value half's group scale, and
  // that scale times the half's code sum (types with minima per half).
  std::vector<float> half_scale;
  std::vector<float> half_scaled_sum;
  // Types whose codes are stored with an offset (value = code - offset): per
  // four consecutive codes, -offset x their sum, which a byte dot of the
  // stored codes starts from to give the exact dot of the values.
  std::vector<std::int32_t> quad_bias;
  // For batch forms that share the work on the weights (TypeRows::
  // batch_prepared): the codes biased to unsigned (code + 128, as bytes)
  // and each pair of groups' scales spread over 16 lanes (8 of each).
  std::vector<std::uint8_t> biased;
  std::vector<float> spread;
};

Q8Activation read_activation(const std::int8_t* codes, const std::uint16_t* scales, int n, bool sums);

// 2 with AVX-512 VNNI, 1 with AVX2 (AVX-VNNI's byte dot where present),
// else 0 (scalar); from the capped feature word.
int q8_matvec_level();

// Rows dotted side by side: enough to share each activation load several
// times, few enough to keep every row's sums in registers.
inline constexpr int kDotRows = 4;

// rows[0 .. count - 1] (count 1 .. kDotRows) against the activation.
// `ahead`: bytes from each row to the one whose same bytes to prefetch (the
// row a later call reads; 0 for none). A single core's demand misses alone
// do not keep enough lines in flight to stream at memory speed.
using RowsDot = void (*)(const std::uint8_t* const*, int, std::int64_t, const Q8Activation&, int, float*);

// The same rows against several activations: out[v][r] is exactly what the
// type's dot gives rows[r] against *a[v] (v < vectors <= kBatchDotVectors).
// A type sets one where sharing the work on the weights across the vectors
// pays; the others run their dot once per vector while the rows sit in the
// cache.
inline constexpr int kBatchDotVectors = 8;
using RowsBatchDot = void (*)(const std::uint8_t* const*, int, std::int64_t, const Q8Activation* const*, int, int,
                              float* const*);

struct TypeRows {
  RowsDot dot;
  std::int64_t bytes_per_256;  // row bytes per 256 values
  bool sums;                   // whether the dot reads the group code sums
  bool halves = false;         // whether it reads half_scale and half_scaled_sum
  int code_offset = 0;         // non-zero: the dot reads quad_bias for this offset
  RowsBatchDot batch = nullptr;
  bool batch_prepared = false;  // whether the batch form reads biased and spread
};

// The activation with what the type's dot reads (read_activation's parts
// plus the per-half and offset arrays the type asks for).
Q8Activation read_activation_for(const TypeRows& type, const std::int8_t* codes, const std::uint16_t* scales, int n);

// The type's row dot at the current level: `vnni512` at level 2, the
// 256-bit form of GGML type `type` at level 1, `scalar` at level 0.
RowsDot level_rows(int type, RowsDot vnni512, RowsDot scalar);

// A row dot that takes its rows one at a time.
template <float (*Row)(const std::uint8_t*, const Q8Activation&, int)>
void scalar_rows(const std::uint8_t* const* rows, int count, std::int64_t, const Q8Activation& a, int n, float* out) {
  for (int r = 0; r < count; ++r) out[r] = Row(rows[r], a, n);
}

// A row dot compiled for each row count: Rows<R>::run(rows, ahead, a, n, out).
template <template <int> class Rows>
void vnni_rows(const std::uint8_t* const* rows, int count, std::int64_t ahead, const Q8Activation& a, int n, float* out) {
  switch (count) {
    case 1: Rows<1>::run(rows, ahead, a, n, out); break;
    case 2: Rows<2>::run(rows, ahead, a, n, out); break;
    case 3: Rows<3>::run(rows, ahead, a, n, out); break;
    default: Rows<4>::run(rows, ahead, a, n, out); break;
  }
}

// The bodies of a matrix-vector launch (weights, codes, scales, output,
// input_size, output_size) and of a greedy LM-head launch (weights, codes,
// scales, winner word, input_size, output_size). Whole 256-value units only,
// as the corpus kernels read them: a launch of any other width writes
// nothing.
void q8_matvec_launch(const TypeRows& type, void** args);
void q8_lm_head_launch(const TypeRows& type, void** args);

// rows[0 .. count - 1] against `vectors` activations: out[v][r] is exactly
// what type.dot gives rows[r] against *a[v]; the type's batch form where it
// has one (and there are several activations to share it), else its dot once
// per activation while the rows sit in the cache.
void batch_rows_dot(const TypeRows& type, const std::uint8_t* const* rows, int count, std::int64_t ahead,
                    const Q8Activation* const* a, int vectors, int n, float* const* out);

// One activation of a batch product: its codes and f16 scales as the
// quantizer writes them, and where its product goes (m floats, or for a
// greedy LM head one winner word it raises).
struct Q8BatchVector {
  const std::int8_t* codes = nullptr;
  const std::uint16_t* scales = nullptr;
  float* output = nullptr;
  unsigned long long* winner = nullptr;
};

// The products of q8_matvec_launch and q8_lm_head_launch for several
// activations at once (count <= kMaxBatchVectors): each weight row is read
// from memory once and dotted with every activation while it sits in the
// cache, so each output (each winner) has exactly the bits the
// single-activation launch gives it.
inline constexpr int kMaxBatchVectors = 16;
void q8_matvec_batch(const TypeRows& type, const std::uint8_t* packed, const Q8BatchVector* vectors, int count, int n,
                     int m);
// The same for several matrices on the same activations (their outputs
// outputs[v] per matrix; the vectors' own output unread): one pass over the
// rows of all of them, each activation prepared once.
struct Q8BatchMatrix {
  const std::uint8_t* packed = nullptr;
  int m = 0;
  float* const* outputs = nullptr;
};
void q8_matvec_batch_group(const TypeRows& type, const Q8BatchMatrix* matrices, int matrix_count,
                           const Q8BatchVector* vectors, int count, int n);
void q8_lm_head_batch(const TypeRows& type, const std::uint8_t* packed, const Q8BatchVector* vectors, int count, int n,
                      int m);

// The row dots of the native Q8-activation matrix-vector kernel of GGML type
// `type` (Q8_0, Q4_K, the other K-quants and the IQ types), null for a type
// without one.
const TypeRows* decode_type_rows(int type);
const TypeRows* iq_type_rows(int type);

// The row dots of the K-quant types with a scale per 16 values or a fifth
// code bit (GGML type 10 Q2_K, 11 Q3_K, 13 Q5_K, 14 Q6_K; null otherwise),
// for the prompt products that run them once per token row.
const TypeRows* kquant_type_rows(int type);

// The row dots of Q8_0 and every K-quant type (GGML 8, 10 .. 14) at the
// current level; null for any other type. For host callers that run the
// decode's products on weights they address themselves (the routed experts).
const TypeRows* q8_type_rows(int type);

// An activation of n values built piece by piece: size_activation_for sizes
// every array `type` reads; fill_activation_groups fills the entries of
// 32-value groups [first, last) from the codes and f16 scales of those
// groups (arrays indexed from the activation's start). Filled whole, the
// result equals read_activation_for's.
void size_activation_for(const TypeRows& type, Q8Activation& a, const std::int8_t* codes, int n);
void fill_activation_groups(const TypeRows& type, Q8Activation& a, const std::uint16_t* scales, int first, int last);

// The activation quantizer of the decode ("quantize_q8_blocks"), code for
// code: groups [first, last) of 32 values of x (zeros past `elements`) into
// codes and f16 scales, at the current level.
void quantize_q8_groups(const float* x, int elements, std::int8_t* codes, std::uint16_t* scales, std::int64_t first,
                        std::int64_t last);

}  // namespace tembrisol::v2
