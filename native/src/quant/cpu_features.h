// The CPU feature word: which host kernel families may run. Probed once at
// load, lowered (never raised) by TEMBRISOL_CPU_BACKEND.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

inline constexpr uint32_t kCpuAvx2 = 1;        // AVX2, FMA, F16C, BMI2, with YMM state enabled
inline constexpr uint32_t kCpuAvx512 = 2;      // AVX-512 F, BW, DQ, VL, with ZMM state enabled
inline constexpr uint32_t kCpuAvxVnni = 4;     // AVX-VNNI (256-bit encoding)
inline constexpr uint32_t kCpuAvx512Vnni = 8;  // AVX-512 VNNI (only with kCpuAvx512)

// What the processor and operating system offer.
uint32_t probe_cpu_features() noexcept;

// The word after the TEMBRISOL_CPU_BACKEND cap: "scalar" gives 0, "avx2"
// keeps bit 0, "avxvnni" bits 0 and 2 (a 256-bit machine with AVX-VNNI),
// "avx512" keeps bits 0, 1 and 3; anything else keeps all (and the first
// cpu_features() call says so on stderr).
uint32_t apply_cpu_backend(uint32_t probed, const char* backend) noexcept;

// The process's probed and effective words, computed once.
uint32_t cpu_probed_features() noexcept;
uint32_t cpu_features() noexcept;

// Whether the K-quant quantizers may use their AVX2 scale search: its own,
// narrower probe (AVX and AVX2 with YMM state), off only for "scalar".
bool kquant_avx2_scale_search_allowed() noexcept;

}  // namespace tembrisol::v2
