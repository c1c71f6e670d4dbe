/*
 * Builds the CPU feature word that decides which host kernel families may run. CPUID leaves 1 and
 * 7 and XCR0 are checked for the instruction sets and for the register state the operating system
 * saves, and TEMBRISOL_CPU_BACKEND can then mask bits off. The probed and effective words are each
 * computed once in function-local statics, and a namespace-scope initializer touches them while
 * the library loads. The K-quant scale search answers its own, narrower question.
 */
#include "quant/cpu_features.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tembrisol::v2 {
namespace {

struct CpuidRegs {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// A leaf above the maximum returns zeros rather than another leaf's data.
CpuidRegs cpuid(unsigned leaf, unsigned subleaf) noexcept {
  CpuidRegs r;
  if (leaf > __get_cpuid_max(0, nullptr)) return r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t read_xcr0() noexcept {
  unsigned lo, hi;
  // xgetbv with ECX 0 reads XCR0, the register state the OS has enabled. It faults unless OSXSAVE
  // is set, which both callers check first.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline bool bit(unsigned word, int n) noexcept { return (word >> n) & 1u; }

// OSXSAVE and AVX in leaf 1, then SSE and AVX state in XCR0.
bool avx_state_enabled(const CpuidRegs& leaf1, uint64_t* xcr0) noexcept {
  if (!bit(leaf1.ecx, 27) || !bit(leaf1.ecx, 28)) return false;
  *xcr0 = read_xcr0();
  // Bits 1 and 2 of XCR0 mean SSE and AVX (YMM) state are saved.
  return (*xcr0 & 6) == 6;
}

const char* backend_env() noexcept { return std::getenv("TEMBRISOL_CPU_BACKEND"); }

// The values of TEMBRISOL_CPU_BACKEND and the feature bits each keeps.
struct BackendCap {
  const char* name;
  uint32_t keep;
};
constexpr BackendCap kBackendCaps[] = {
    {"scalar", 0},
    {"avx2", kCpuAvx2},
    {"avxvnni", kCpuAvx2 | kCpuAvxVnni},
    {"avx512", kCpuAvx2 | kCpuAvx512 | kCpuAvx512Vnni},
};

const BackendCap* find_backend_cap(const char* backend) noexcept {
  for (const BackendCap& cap : kBackendCaps) {
    if (std::strcmp(backend, cap.name) == 0) return &cap;
  }
  return nullptr;
}

}  // namespace

uint32_t probe_cpu_features() noexcept {
  const CpuidRegs leaf1 = cpuid(1, 0);
  // Leaf 1 ECX bits 27, 28, 29 and 12 are OSXSAVE, AVX, F16C and FMA; if any of them is missing,
  // no kernel family is allowed.
  if (!bit(leaf1.ecx, 27) || !bit(leaf1.ecx, 28) || !bit(leaf1.ecx, 29) || !bit(leaf1.ecx, 12)) return 0;
  uint64_t xcr0 = 0;
  if (!avx_state_enabled(leaf1, &xcr0)) return 0;
  const CpuidRegs leaf7 = cpuid(7, 0);
  uint32_t word = 0;
  // The AVX2 kernels also use BMI2 shifts; the AVX-512 ones DQ and VL.
  if (bit(leaf7.ebx, 5) && bit(leaf7.ebx, 8)) word |= kCpuAvx2;
  // XCR0 bits 5..7 cover the opmask and upper ZMM state, and AVX-512 needs all three.
  const bool zmm_state = (xcr0 & 0xE0) == 0xE0;
  // EBX bits 16, 30, 17 and 31 are AVX-512 F, BW, DQ and VL; ECX bit 11 is AVX-512 VNNI.
  if (bit(leaf7.ebx, 16) && bit(leaf7.ebx, 30) && bit(leaf7.ebx, 17) && bit(leaf7.ebx, 31) && zmm_state) {
    word |= kCpuAvx512;
    if (bit(leaf7.ecx, 11)) word |= kCpuAvx512Vnni;
  }
  // Leaf 7 EAX gives the highest subleaf, so subleaf 1 is read only when it exists; its EAX bit 4
  // is AVX-VNNI.
  if (leaf7.eax >= 1 && bit(cpuid(7, 1).eax, 4)) word |= kCpuAvxVnni;
  return word;
}

uint32_t apply_cpu_backend(uint32_t probed, const char* backend) noexcept {
  const BackendCap* cap = backend != nullptr ? find_backend_cap(backend) : nullptr;
  // Masking can only clear bits: probed 15 with "avx2" gives 1.
  return cap != nullptr ? probed & cap->keep : probed;
}

uint32_t cpu_probed_features() noexcept {
  static const uint32_t probed = probe_cpu_features();
  return probed;
}

uint32_t cpu_features() noexcept {
  static const uint32_t effective = [] {
    const char* backend = backend_env();
    if (backend != nullptr && find_backend_cap(backend) == nullptr) {
      std::fprintf(stderr,
                   "[tembrisol] TEMBRISOL_CPU_BACKEND=\"%s\" ignored (want scalar, avx2, avxvnni or avx512); "
                   "the host kernels keep every instruction set this processor offers\n",
                   backend);
    }
    return apply_cpu_backend(cpu_probed_features(), backend);
  }();
  return effective;
}

bool kquant_avx2_scale_search_allowed() noexcept {
  static const bool allowed = [] {
    const char* env = backend_env();
    if (env != nullptr && std::strcmp(env, "scalar") == 0) return false;
    const CpuidRegs leaf1 = cpuid(1, 0);
    uint64_t xcr0 = 0;
    // Checks only AVX state and AVX2, not FMA, F16C or BMI2, and only the "scalar" backend turns
    // it off.
    return avx_state_enabled(leaf1, &xcr0) && bit(cpuid(7, 0).ebx, 5);
  }();
  return allowed;
}

namespace {
// The word is fixed while the library loads, before any export runs.
[[maybe_unused]] const uint32_t kLoadTimeFeatures = (cpu_features(), kquant_avx2_scale_search_allowed(), 0u);
}  // namespace

}  // namespace tembrisol::v2
