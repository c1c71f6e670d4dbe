// The CPU feature word. extra.cmake runs these tests again in processes with
// TEMBRISOL_CPU_BACKEND set, since the variable is read once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quant/cpu_features.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;

// The expected word is built from the compiler's own CPU model: bit 1 needs AVX2, FMA, F16C and
// BMI2, bit 2 needs all four AVX-512 subsets, bit 4 is AVX-VNNI, and bit 8 needs AVX-512 VNNI on
// top of every bit-2 feature.
TEST(CpuFeatures, ProbeAgreesWithTheCompilersCpuModel) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi2");
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  const bool vnni512 = avx512 && __builtin_cpu_supports("avx512vnni");
  const bool avxvnni = __builtin_cpu_supports("avxvnni");
  const uint32_t want = (avx2 ? 1u : 0u) | (avx512 ? 2u : 0u) | (avxvnni ? 4u : 0u) | (vnni512 ? 8u : 0u);
  EXPECT_EQ(tv2::cpu_probed_features(), want);
}

// Each row caps the words 15, 3 and 1. For example, "avx512" on 15 keeps bits 1, 2 and 8 to give
// 11, and "avxvnni" on 3 gives 1. Uppercase, a trailing space, an empty string and "avx512vnni"
// all leave the word as it was, and no row ever adds a bit.
TEST(CpuFeatures, BackendCapLowersNeverRaises) {
  struct Case {
    const char* value;
    uint32_t from15, from3, from1;
  };
  const Case cases[] = {{nullptr, 15, 3, 1},  {"scalar", 0, 0, 0}, {"avx2", 1, 1, 1},
                        {"avx512", 11, 3, 1}, {"AVX2", 15, 3, 1},  {"avx2 ", 15, 3, 1},
                        {"", 15, 3, 1},       {"avx512vnni", 15, 3, 1}, {"avxvnni", 5, 1, 1}};
  for (const Case& c : cases) {
    // The streamed text names the failing row, and prints "(unset)" in place of the null value.
    EXPECT_EQ(tv2::apply_cpu_backend(15, c.value), c.from15) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(tv2::apply_cpu_backend(3, c.value), c.from3) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(tv2::apply_cpu_backend(1, c.value), c.from1) << (c.value ? c.value : "(unset)");
  }
}

TEST(CpuFeatures, ExportedWordIsTheCappedProbe) {
  // The cap is rebuilt here only for "scalar", "avx2" and "avx512". Any other value is expected to
  // leave the probed word unchanged.
  const char* env = std::getenv("TEMBRISOL_CPU_BACKEND");
  const uint32_t probed = tv2::cpu_probed_features();
  uint32_t want = probed;
  if (env && std::strcmp(env, "scalar") == 0) want = 0;
  if (env && std::strcmp(env, "avx2") == 0) want = probed & 1u;
  if (env && std::strcmp(env, "avx512") == 0) want = probed & 11u;
  // The three calls must agree, because the variable is read once per process and the word is
  // fixed after that.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tembrisol_cpu_features(), want);
  // Bit 3 only ever comes with bit 1; the scale search is off only for "scalar".
  EXPECT_TRUE(!(tembrisol_cpu_features() & 8u) || (tembrisol_cpu_features() & 2u));
  // The comparison is with the uncapped probe, so under "avx2" or "avx512" the search still
  // follows the CPU's own bit 1.
  if (env && std::strcmp(env, "scalar") == 0) EXPECT_FALSE(tv2::kquant_avx2_scale_search_allowed());
  else EXPECT_EQ(tv2::kquant_avx2_scale_search_allowed(), (probed & 1u) != 0);
}
