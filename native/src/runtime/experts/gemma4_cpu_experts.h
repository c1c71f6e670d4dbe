// The routed experts of a Gemma 4 mixture-of-experts layer on the host.
// Expert e computes down_e(gelu(gate_e . x) * (up_e . x)) with the tanh GELU,
// from Q4_0 stacks read straight from the model mapping (a fused gate-up
// stack of 2W rows per expert, gate rows first, and a down stack of H rows),
// and its output is weighted by (its expert scale x its routing weight).
// Activations are quantized to 8 bits per 32 values when the machine has
// AVX-512 VNNI (switch TEMBRISOL_GEMMA_Q8_ACTIVATIONS), so that the Q4_0
// dots run on integer multiply-adds; the rows form may instead run an
// eight-row-interleaved GEMM over weights repacked once per runtime
// (TEMBRISOL_GEMMA_EXPERT_GEMM=1).
//
// Expert ids outside [0, expert count) contribute nothing. Without the GEMM
// the token and the rows forms give the same floats for the same row.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// One token: ids and weights hold `count` entries in rank order, input H
// values, scratch count x W values, output H values (every one written).
// Throws "native Gemma 4 expects Q4_0 experts and f32 expert scales" when the
// stacks have other types, and "native Gemma 4 expert tensors do not match
// the expert width" when their shapes do not hold the experts of this
// layer, before any work.
void gemma4_cpu_moe_token(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights,
                          int32_t count, const float* input, float* scratch, float* output);

// `rows` rows: ids and weights rows x top_k (the model's experts per token),
// input and output rows x H. Same checks as the token form.
void gemma4_cpu_moe_rows(NativeRuntime& rt, const LayerPlan& plan, int32_t rows, const int32_t* ids,
                         const float* weights, const float* input, float* output);

// Whether both forms may quantize activations (AVX-512 VNNI and the switch,
// read once); a call does only when H and W are multiples of 32.
bool gemma4_q8_activations_enabled();

// The repacked bytes (eight-row groups per 32 columns) of an expert stack of
// `experts` slices of rows x columns Q4_0 values, built on first use and
// kept for the runtime's life.
const std::vector<uint8_t>& gemma_repacked_expert(NativeRuntime& rt, int64_t tensor, int32_t rows,
                                                  int32_t columns);

}  // namespace tembrisol::v2
