// Quantized matrix-vector and grouped-expert operator exports. Unguarded:
// GpuStatus codes, nothing escapes, the thread's text is left alone.
#include "backend/ops/matvec_ops.h"
#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

// Each expansion defines tembrisol_gpu_<type>_matvec_transposed. It hands
// matvec_transposed_dispatch two kernel names built by pasting strings; for q4k these are
// "q4k_matvec_transposed_warp" and "q4k_matvec_transposed". capi_status returns the dispatcher's
// code, or -1 if anything except a thread cancellation escapes.
#define TEMBRISOL_MATVEC_EXPORT(type)                                                                          \
  TEMBRISOL_API int tembrisol_gpu_##type##_matvec_transposed(const void* packed, const float* vector,         \
                                                              float* output, int input_size, int output_size, \
                                                              void* stream) {                                  \
    return capi_status([&] {                                                                                   \
      return matvec_transposed_dispatch(#type "_matvec_transposed_warp", #type "_matvec_transposed", packed,   \
                                        vector, output, input_size, output_size, stream);                      \
    });                                                                                                        \
  }

// There are thirteen expansions, one per listed format. Adding a line here gives a new export
// whose two kernel names follow the same pasted pattern.
TEMBRISOL_MATVEC_EXPORT(q2k)
TEMBRISOL_MATVEC_EXPORT(q3k)
TEMBRISOL_MATVEC_EXPORT(q4k)
TEMBRISOL_MATVEC_EXPORT(q5k)
TEMBRISOL_MATVEC_EXPORT(q6k)
TEMBRISOL_MATVEC_EXPORT(iq1m)
TEMBRISOL_MATVEC_EXPORT(iq1s)
TEMBRISOL_MATVEC_EXPORT(iq2s)
TEMBRISOL_MATVEC_EXPORT(iq2xs)
TEMBRISOL_MATVEC_EXPORT(iq2xxs)
TEMBRISOL_MATVEC_EXPORT(iq3s)
TEMBRISOL_MATVEC_EXPORT(iq3xxs)
TEMBRISOL_MATVEC_EXPORT(iq4xs)

TEMBRISOL_API int tembrisol_gpu_q8_matvec_transposed(const void* packed, const float* vector, float* output,
                                                     int input_size, int output_size, void* stream) {
  // q8 and bf16 are written out instead of coming from the macro because they call their own
  // functions and pass no kernel names. The lambda captures by reference and runs once inside
  // capi_status.
  return capi_status([&] { return q8_matvec_transposed(packed, vector, output, input_size, output_size, stream); });
}

TEMBRISOL_API int tembrisol_gpu_bf16_matvec_transposed(const void* weights, const float* vector, float* output,
                                                       int input_size, int output_size, void* stream) {
  // bf16 takes unpacked weights, but otherwise the arguments and their order match the quantized
  // transposed exports.
  return capi_status([&] { return bf16_matvec_transposed(weights, vector, output, input_size, output_size, stream); });
}

TEMBRISOL_API int tembrisol_gpu_q4k_matvec_subblock(const void* packed, const float* vector, float* output,
                                                    int input_size, int output_size, void* stream) {
  // q4k also has a macro-built transposed export. This variant skips the dispatcher and calls
  // q4k_matvec_subblock directly.
  return capi_status([&] { return q4k_matvec_subblock(packed, vector, output, input_size, output_size, stream); });
}

// All grouped-accumulate exports share grouped_accumulate, selected by a GroupedAccumulateType
// value. The down weights arrive as tables of 64-bit words, and routing_weights and experts pass
// through unchanged.
#define TEMBRISOL_GROUPED_ACCUMULATE_EXPORT(name, type)                                                         \
  TEMBRISOL_API int tembrisol_gpu_##name##_grouped_accumulate(                                                  \
      const unsigned long long* down, const float* activated, float* output, const float* routing_weights,      \
      int input_size, int output_size, int experts, void* stream) {                                             \
    return capi_status([&] {                                                                                    \
      return grouped_accumulate(GroupedAccumulateType::type, down, activated, output, routing_weights,          \
                                input_size, output_size, experts, stream);                                      \
    });                                                                                                         \
  }

// The first argument names the export and the second picks the enum value, and the two need not
// match: q6 selects Q6K.
TEMBRISOL_GROUPED_ACCUMULATE_EXPORT(q4k, Q4K)
TEMBRISOL_GROUPED_ACCUMULATE_EXPORT(q5k, Q5K)
TEMBRISOL_GROUPED_ACCUMULATE_EXPORT(q6, Q6K)
TEMBRISOL_GROUPED_ACCUMULATE_EXPORT(q8, Q8)

TEMBRISOL_API int tembrisol_gpu_nvfp4_grouped_accumulate(const unsigned long long* down, const float* activated,
                                                         float* output, const float* routing_weights,
                                                         int input_size, int output_size, int experts,
                                                         void* stream) {
  // nvfp4 has its own accumulate function rather than an enum value, so its export is written by
  // hand with the same parameter list.
  return capi_status([&] {
    return nvfp4_grouped_accumulate(down, activated, output, routing_weights, input_size, output_size, experts,
                                    stream);
  });
}

// Gate and up tables are passed separately with the input vector, and the result goes to
// activated. Only q5 and nvfp4 have this export here.
TEMBRISOL_API int tembrisol_gpu_q5_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up,
                                                  const float* vector, float* activated, int input_size,
                                                  int output_size, int experts, void* stream) {
  return capi_status(
      [&] { return q5_grouped_swiglu(gate, up, vector, activated, input_size, output_size, experts, stream); });
}

TEMBRISOL_API int tembrisol_gpu_nvfp4_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up,
                                                     const float* vector, float* activated, int input_size,
                                                     int output_size, int experts, void* stream) {
  return capi_status(
      [&] { return nvfp4_grouped_swiglu(gate, up, vector, activated, input_size, output_size, experts, stream); });
}

// Here the stream comes before rows and columns, unlike the other exports in this file. It is
// forwarded in that same order to planar_q4_matvec.
TEMBRISOL_API int tembrisol_gpu_q4_matvec(const void* nibbles, const uint16_t* scales, const float* vector,
                                          float* output, void* stream, int rows, int columns) {
  return capi_status([&] { return planar_q4_matvec(nibbles, scales, vector, output, stream, rows, columns); });
}

TEMBRISOL_API int tembrisol_gpu_q4_moe(const unsigned long long* gate_up_nibbles,
                                       const unsigned long long* gate_up_scales,
                                       const unsigned long long* down_nibbles, const unsigned long long* down_scales,
                                       const float* routing_weights, const float* vector, const void* reserved,
                                       float* intermediate, float* output, void* stream, int experts, int hidden,
                                       int intermediate_size) {
  // reserved is forwarded untouched. intermediate and output are both caller buffers, and the
  // failure code is capi_status's default of -1.
  return capi_status([&] {
    return planar_q4_moe(gate_up_nibbles, gate_up_scales, down_nibbles, down_scales, routing_weights, vector,
                         reserved, intermediate, output, stream, experts, hidden, intermediate_size);
  });
}
