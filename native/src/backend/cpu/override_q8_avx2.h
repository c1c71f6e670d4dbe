// The 256-bit level of the single-token row dots on Q8 activations (Q8_0
// and the K-quants), for CPUs with AVX2 but not AVX-512 VNNI. Byte products
// go through vpmaddubsw and vpmaddwd, or AVX-VNNI's vpdpbusd where the CPU
// has it; both give the same exact integers, and the float steps are the
// same, so the two forms return the same bits.
#pragma once

#include "backend/cpu/override_q8_rows.h"

namespace tembrisol::v2 {

// The row dot of GGML type 8 (Q8_0) or 10 .. 14 (Q2_K .. Q6_K) at this
// level; null for any other type. `vnni`: take AVX-VNNI's byte dot.
RowsDot q8_rows_avx2(int type, bool vnni);

}  // namespace tembrisol::v2
