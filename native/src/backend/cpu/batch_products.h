// One weight matrix against several activation vectors on the CPU backend,
// for the multi-sequence decode: each weight row is read from memory once
// for all the vectors and dotted with each while it sits in the cache, with
// the arithmetic of the named kernel's single-vector native form, so every
// output has exactly the bits that kernel gives its vector alone. Each call
// answers false, having done nothing, when the named kernel's launch would
// not run that native form (no batch twin, or TEMBRISOL_CPU_EMULATE names
// it); the caller then launches the kernel once per vector. A failure
// inside throws.
#pragma once

#include <cstdint>

#include "backend/cpu/override_q8_rows.h"

namespace tembrisol::v2 {

// The single-vector products on Q8 activations ("q80_q8_matvec_transposed_warp",
// "iq2xs_q8_matvec_transposed_warp", ...; weight type `type`): codes[v] and
// scales[v] as "quantize_q8_blocks" writes them, m outputs into outputs[v].
bool batch_q8_matvec(const char* kernel, int type, const void* weights, const std::int8_t* const* codes,
                     const void* const* scales, float* const* outputs, int count, int n, int m);
// Several matrices of one type on the same activations, in one pass over
// all their rows: matrix k's m[k] rows into outputs[k][v].
bool batch_q8_matvec_group(const char* kernel, int type, const void* const* weights, const int* m,
                           float* const* const* outputs, int matrix_count, const std::int8_t* const* codes,
                           const void* const* scales, int count, int n);
// Their greedy LM heads ("q80_q8_lm_head_argmax_warp", ...): each winner
// word is raised to its vector's winner as the single launch raises it.
bool batch_q8_lm_head(const char* kernel, int type, const void* weights, const std::int8_t* const* codes,
                      const void* const* scales, unsigned long long* const* winners, int count, int n, int m);
// The products on f32 vectors: "qwen_f32_matvec_warp" (f32 weights) and
// "q8_matvec_transposed_warp" (Q8_0 weights).
bool batch_float_matvec(const char* kernel, const void* weights, const float* const* inputs, float* const* outputs,
                        int count, int n, int m);
// "q8_swiglu_transposed_warp": silu(gate . x) x (up . x) per row.
bool batch_q8_swiglu(const void* gate, const void* up, const float* const* inputs, float* const* outputs, int count,
                     int n, int m);
// "q8_lm_head_argmax_warp": the greedy head of Q8_0 weights on f32 vectors.
bool batch_q8_float_lm_head(const void* weights, const float* const* inputs, unsigned long long* const* winners,
                            int count, int n, int m);

// The bodies of the float forms (override_matvec.cpp), for the checks above.
void f32_matvec_batch(const float* matrix, const float* const* inputs, float* const* outputs, int count, int n, int m);
void q8_float_matvec_batch(const std::uint8_t* matrix, const float* const* inputs, float* const* outputs, int count,
                           int n, int m);
void q8_swiglu_batch(const std::uint8_t* gate, const std::uint8_t* up, const float* const* inputs,
                     float* const* outputs, int count, int n, int m);
void q8_float_lm_head_batch(const std::uint8_t* matrix, const float* const* inputs,
                            unsigned long long* const* winners, int count, int n, int m);

}  // namespace tembrisol::v2
