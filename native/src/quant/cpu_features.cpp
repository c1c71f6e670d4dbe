#include "quant/cpu_features.h"

#include <cpuid.h>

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
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline bool bit(unsigned word, int n) noexcept { return (word >> n) & 1u; }

// OSXSAVE and AVX in leaf 1, then SSE and AVX state in XCR0.
bool avx_state_enabled(const CpuidRegs& leaf1, uint64_t* xcr0) noexcept {
  if (!bit(leaf1.ecx, 27) || !bit(leaf1.ecx, 28)) return false;
  *xcr0 = read_xcr0();
  return (*xcr0 & 6) == 6;
}

const char* backend_env() noexcept { return std::getenv("TEMBRISOL_CPU_BACKEND"); }

}  // namespace

uint32_t probe_cpu_features() noexcept {
  const CpuidRegs leaf1 = cpuid(1, 0);
  if (!bit(leaf1.ecx, 27) || !bit(leaf1.ecx, 28) || !bit(leaf1.ecx, 29) || !bit(leaf1.ecx, 12)) return 0;
  uint64_t xcr0 = 0;
  if (!avx_state_enabled(leaf1, &xcr0)) return 0;
  const CpuidRegs leaf7 = cpuid(7, 0);
  uint32_t word = 0;
  // The AVX2 kernels also use BMI2 shifts; the AVX-512 ones DQ and VL.
  if (bit(leaf7.ebx, 5) && bit(leaf7.ebx, 8)) word |= kCpuAvx2;
  const bool zmm_state = (xcr0 & 0xE0) == 0xE0;
  if (bit(leaf7.ebx, 16) && bit(leaf7.ebx, 30) && bit(leaf7.ebx, 17) && bit(leaf7.ebx, 31) && zmm_state) {
    word |= kCpuAvx512;
    if (bit(leaf7.ecx, 11)) word |= kCpuAvx512Vnni;
  }
  if (leaf7.eax >= 1 && bit(cpuid(7, 1).eax, 4)) word |= kCpuAvxVnni;
  return word;
}

uint32_t apply_cpu_backend(uint32_t probed, const char* backend) noexcept {
  if (backend == nullptr) return probed;
  if (std::strcmp(backend, "scalar") == 0) return 0;
  if (std::strcmp(backend, "avx2") == 0) return probed & kCpuAvx2;
  if (std::strcmp(backend, "avxvnni") == 0) return probed & (kCpuAvx2 | kCpuAvxVnni);
  if (std::strcmp(backend, "avx512") == 0) return probed & (kCpuAvx2 | kCpuAvx512 | kCpuAvx512Vnni);
  return probed;
}

uint32_t cpu_probed_features() noexcept {
  static const uint32_t probed = probe_cpu_features();
  return probed;
}

uint32_t cpu_features() noexcept {
  static const uint32_t effective = apply_cpu_backend(cpu_probed_features(), backend_env());
  return effective;
}

bool kquant_avx2_scale_search_allowed() noexcept {
  static const bool allowed = [] {
    const char* env = backend_env();
    if (env != nullptr && std::strcmp(env, "scalar") == 0) return false;
    const CpuidRegs leaf1 = cpuid(1, 0);
    uint64_t xcr0 = 0;
    return avx_state_enabled(leaf1, &xcr0) && bit(cpuid(7, 0).ebx, 5);
  }();
  return allowed;
}

namespace {
// The word is fixed while the library loads, before any export runs.
[[maybe_unused]] const uint32_t kLoadTimeFeatures = (cpu_features(), kquant_avx2_scale_search_allowed(), 0u);
}  // namespace

}  // namespace tembrisol::v2
