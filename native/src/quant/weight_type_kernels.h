// Per weight type, the names of its GPU kernels, and the choosers that add
// the rules the table does not hold.
#pragma once

#include <cstdint>
#include <string>

#include "quant/ggml_types.h"

namespace tembrisol::v2 {

struct WeightTypeKernels {
  int32_t type;
  const char* name;
  const char* q8_matvec_warp;
  uint8_t q8_decode;
  const char* q8_matvec_rows;
  const char* q8_matmul_tiled;
  const char* q8_mmq;
  uint8_t mmq_min_shape;
  uint8_t mmq_single_scale;
  const char* matmul;
  int32_t matmul_kind;  // 0 none, 1 block per (row, token), 2 32x32 tiles, 3 block per row and four tokens
  const char* lm_head_argmax;
  const char* q8_lm_head_argmax;
  const char* embedding;
  const char* embedding_rows;
  const char* routed_prefix;
  uint8_t supported;
};

inline constexpr int kWeightTypeKernelCount = 22;
extern const WeightTypeKernels kWeightTypeKernels[kWeightTypeKernelCount];

// The first row of the table for the type, or null.
const WeightTypeKernels* weight_type_kernels(GgmlType type) noexcept;

bool weight_type_host_decodable(GgmlType type) noexcept;
const char* routed_expert_prefix(GgmlType type) noexcept;
std::string routed_expert_kernel_name(GgmlType type, const char* suffix);
// Throws "native Qwen LM-head type is unsupported: <id>" when there is none.
const char* lm_head_argmax_kernel(GgmlType type);
const char* q8_lm_head_argmax_kernel(GgmlType type) noexcept;

std::string routed_expert_type_error(GgmlType type);
// Throws routed_expert_type_error for a type without routed gate/up kernels.
std::string routed_swiglu_kernel_name(GgmlType type, uint8_t tiled, bool rows);

// Threads per block of the Q8-activation matrix-vector kernels for width n
// (TEMBRISOL_Q8_MATVEC_BLOCK, 32..128 in steps of 32, overrides; read once).
int32_t q8_matvec_block_size(int32_t n);
// The override of a TEMBRISOL_Q8_MATVEC_BLOCK text: 32, 64, 96 or 128, else 0
// (the width picks), with a notice for a value that is none of them.
int32_t q8_matvec_block_setting(const char* text);
// False when TEMBRISOL_IQ2_Q8_DECODE starts with "0"; read on every call.
bool iq2_q8_decode_enabled() noexcept;
// "<name>_q8_mmq_routed" when the type has a routed MMQ kernel for the width, else "".
std::string routed_mmq_kernel_name(GgmlType type, int32_t width);
bool is_q8_or_kquant(GgmlType type) noexcept;

}  // namespace tembrisol::v2
