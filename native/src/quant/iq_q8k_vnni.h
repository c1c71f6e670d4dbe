// IQ1_S and IQ3_S weight rows dotted with Q8_K activation blocks in integer
// arithmetic (AVX-512 VNNI). Entered only when the feature word has
// kCpuAvx512Vnni; n / 256 weight blocks and activation blocks are read.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

struct BlockQ8K;

float iq1s_row_dot_q8k_vnni(const void* matrix, const BlockQ8K* activations, int n, uint64_t row);
float iq3s_row_dot_q8k_vnni(const void* matrix, const BlockQ8K* activations, int n, uint64_t row);

}  // namespace tembrisol::v2
