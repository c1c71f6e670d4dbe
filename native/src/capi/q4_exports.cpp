// Planar Q4 CPU operations. Not guarded: they return 0 or -1, never throw and
// leave the thread's last-error text alone.
#include "backend/cpu/planar_q4_moe.h"
#include "quant/planar_q4.h"
#include "tembrisol.h"

namespace v2 = tembrisol::v2;

TEMBRISOL_API int tembrisol_q4_matvec(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output, int32_t rows, int32_t columns) {
  // Returns q4_matvec's status directly. There is no capi_guard, so this export never touches the
  // thread's last-error text.
  return v2::q4_matvec(packed, scales, vector, output, rows, columns);
}

TEMBRISOL_API int tembrisol_q4_moe(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales, const uint8_t* const* down_packed, const uint16_t* const* down_scales, const float* routing_weights, const float* vector, float* output, int32_t expert_count, int32_t hidden_size, int32_t intermediate_size) {
  // The weights come as arrays of pointers of type const* const*, passed with expert_count and the
  // two sizes. The status of q4_moe is returned unchanged.
  return v2::q4_moe(gate_up_packed, gate_up_scales, down_packed, down_scales, routing_weights, vector, output,
                    expert_count, hidden_size, intermediate_size);
}

TEMBRISOL_API int tembrisol_q4_moe_grouped(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales, const uint8_t* const* down_packed, const uint16_t* const* down_scales, const int32_t* pair_experts, const int32_t* pair_tokens, const float* pair_weights, const float* vectors, float* output, int32_t pair_count, int32_t token_count, int32_t expert_count, int32_t hidden_size, int32_t intermediate_size) {
  // The three pair arrays are passed with pair_count, and vectors and output with token_count.
  // Everything is forwarded unchanged to q4_moe_grouped, whose status is returned.
  return v2::q4_moe_grouped(gate_up_packed, gate_up_scales, down_packed, down_scales, pair_experts, pair_tokens,
                            pair_weights, vectors, output, pair_count, token_count, expert_count, hidden_size,
                            intermediate_size);
}
