// Native CPU forms of the K-quant products on one f32 activation vector: the
// warp matrix-vector kernels (a decode's projections when the Q8 activations
// are switched off) and the greedy LM heads (the head when they are off or
// the hidden width is not whole 256-value units), through the launch bodies
// of override_float_rows: the host's row dots for whole super-blocks, the
// corpus's flat run of elements otherwise.
#include <cstdint>

#include "backend/cpu/override_float_rows.h"
#include "backend/cpu/override_kernels.h"
#include "quant/block_formats.h"

namespace tembrisol::v2 {
namespace {

constexpr FloatType kQ2k{GgmlType::Q2_K, &qwen_q2k_value};
constexpr FloatType kQ3k{GgmlType::Q3_K, &qwen_q3k_value};
constexpr FloatType kQ4k{GgmlType::Q4_K, &qwen_q4k_value};
constexpr FloatType kQ5k{GgmlType::Q5_K, &qwen_q5k_value};
constexpr FloatType kQ6k{GgmlType::Q6_K, &qwen_q6k_value};

}  // namespace

// The Q5_K matrix-vector kernel reads rows of whole super-blocks only (row r
// starts at super-block r x (n / 256)) and leaves a width's tail out.
void native_q5k_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  int whole = (*static_cast<int*>(args[3]) / 256) * 256;
  void* trimmed[] = {args[0], args[1], args[2], &whole, args[4]};
  float_matvec(kQ5k, trimmed);
}
void native_q2k_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kQ2k, args); }
void native_q3k_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kQ3k, args); }
void native_q4k_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kQ4k, args); }
void native_q6k_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kQ6k, args); }
void native_q2k_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kQ2k, args); }
void native_q3k_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kQ3k, args); }
void native_q4k_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kQ4k, args); }
void native_q5k_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kQ5k, args); }
void native_q6k_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kQ6k, args); }

}  // namespace tembrisol::v2
