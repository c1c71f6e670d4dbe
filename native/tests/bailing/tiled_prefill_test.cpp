// The tiled device prefill, emulated on the CPU backend, against the host
// rows over the same model: chunks and progress, every switch of its kernel
// choices, later chunks at a base position, the decode continuing from its
// caches, and when it does not apply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tiled_prefill_checks.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

using BailingTiledPrefill = BailingDeviceTest;

}  // namespace

TEST_F(BailingTiledPrefill, ChunksMatchTheHostRowsAndTheDecodeContinues) {
  // Three chunks of 4, 4 and 2 rows; the long program runs 300 tokens in
  // chunks of 128, 128 and 44.
  check_tiled_chunks(4, 10);
}

TEST_F(BailingTiledPrefill, EverySwitchGivesTheHostRows) {
  const auto model = open_bailing(write_tiny_bailing(tiled_spec(), "tiled_switches.gguf"));
  BailingRuntimePtr host = host_runtime(*model, 64);
  const std::vector<uint32_t> first = prompt_of(9, 64), second = prompt_of(3, 59);
  const std::vector<float> want_first = eval_tokens(*host, first);
  const std::vector<float> want_second = eval_tokens(*host, second);
  struct Case {
    const char* variable;
    const char* value;
    bool exact;
  };
  // Each switch against the host rows; the second prompt starts at position
  // 9 (rows of 4: chunks of 4, 4 and 1, then 3).
  const Case cases[] = {{nullptr, nullptr, true},
                        {"TEMBRISOL_BAILING_GROUPED_PREFILL", "0", true},
                        {"TEMBRISOL_BAILING_MLA_FUSED", "0", true},
                        {"TEMBRISOL_BAILING_PREFILL_ROWS", "4", true},
                        {"TEMBRISOL_BAILING_FUSED_MLA", "1", true},
                        {"TEMBRISOL_BAILING_Q8_PREFILL", "1", false},
                        {"TEMBRISOL_BAILING_Q8_EXPERT_PREFILL", "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable ? std::string(c.variable) + "=" + c.value : std::string("exact products"));
    const ExactProducts exact;
    std::optional<ScopedEnv> setting;
    if (c.variable != nullptr) setting.emplace(c.variable, std::string(c.value));
    BailingRuntimePtr gpu = gpu_runtime(*model, 64);
    // The fused-MLA choice stays what initialisation read.
    ScopedEnv later("TEMBRISOL_BAILING_FUSED_MLA", std::string("0"));
    const double tolerance = c.exact ? kDeviceTolerance : 2e-2;
    EXPECT_LT(relative_difference(want_first, eval_tokens(*gpu, first)), tolerance);
    EXPECT_LT(relative_difference(want_second, eval_tokens(*gpu, second)), tolerance);
  }
  // The MMQ and dp4a forms of the 8-bit products compute the same integer
  // dots: they agree far more closely than either with the float rows.
  for (const char* variable : {"TEMBRISOL_BAILING_MMQ_PREFILL", "TEMBRISOL_BAILING_MMQ_EXPERT_PREFILL"}) {
    SCOPED_TRACE(variable);
    BailingRuntimePtr mmq = gpu_runtime(*model, 64);
    const std::vector<float> with_mmq = eval_tokens(*mmq, first);
    ScopedEnv off(variable, std::string("0"));
    BailingRuntimePtr dp4a = gpu_runtime(*model, 64);
    EXPECT_LT(relative_difference(with_mmq, eval_tokens(*dp4a, first)), kDeviceTolerance);
  }
}

TEST_F(BailingTiledPrefill, ProfileReport) {
  const auto model = open_bailing(write_tiny_bailing(tiled_spec(), "tiled_profile.gguf"));
  BailingRuntimePtr gpu = gpu_runtime(*model, 16);
  ScopedEnv profile("TEMBRISOL_BAILING_TILED_PROFILE", std::string("1"));
  testing::internal::CaptureStderr();
  eval_tokens(*gpu, prompt_of(5, 64));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("[bailing-tiled-profile] mla=", 0), 0u) << report;
  EXPECT_NE(report.find("\n[bailing-tiled-profile] mla split: proj="), std::string::npos) << report;
}

TEST_F(BailingTiledPrefill, AppliesOnlyWithQ6ExpertsAndRowsKernelsEverywhere) {
  // An F32 router (as converters write it) has no rows kernel: prompts take
  // the host rows, and the prefill itself names the type.
  TinyBailingSpec f32_router = tiled_spec();
  f32_router.tensor_types.clear();
  // Q4_K experts run only grouped in the decode: prompts never tile.
  TinyBailingSpec q4_experts = tiled_spec();
  for (const char* name : {"blk.1.ffn_gate_exps.weight", "blk.1.ffn_up_exps.weight", "blk.1.ffn_down_exps.weight"}) {
    q4_experts.tensor_types[name] = 12;
  }
  const struct {
    const char* what;
    TinyBailingSpec spec;
  } cases[] = {{"f32 router", f32_router}, {"Q4_K experts", q4_experts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto model = open_bailing(write_tiny_bailing(c.spec, std::string("tiled_refused_") + c.what[0] + ".gguf"));
    BailingRuntimePtr host = host_runtime(*model, 32);
    BailingRuntimePtr gpu = gpu_runtime(*model, 32);
    EXPECT_FALSE(tv2::bailing_tiled_prefill_applies(*gpu));
    const std::vector<uint32_t> prompt = prompt_of(7, 64);
    EXPECT_LT(relative_difference(eval_tokens(*host, prompt), eval_tokens(*gpu, prompt)), kDeviceTolerance);
    EXPECT_EQ(gpu->slots[0].cache_on_gpu, 0);
  }
  const auto model = open_bailing(write_tiny_bailing(f32_router, "tiled_refused_direct.gguf"));
  BailingRuntimePtr gpu = gpu_runtime(*model, 32);
  std::vector<float> logits(64);
  const std::vector<uint32_t> prompt = prompt_of(3, 64);
  std::string error;
  try {
    tv2::bailing_tiled_prefill(*gpu, 0, prompt.data(), 3, logits.data());
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "bailing tiled prefill has no row kernel for type 0");
}
