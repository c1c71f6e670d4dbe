// The device state of a Bailing runtime: geometries and weight types the
// kernels cannot run are refused at initialisation, the prefill-rows and
// fused-MLA settings, the fit check's text, the resident-tensor notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bailing_gpu_support.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

// Default spec with the KDA head width raised to 128, the width the refusal message says the
// kernels run; the default width of 32 is itself refused in the first case.
TinyBailingSpec device_spec() {
  TinyBailingSpec s;
  s.kda_head_dim = 128;
  return s;
}

using BailingGpuState = BailingDeviceTest;

}  // namespace

// Each case builds a model the device path must refuse. The creation error must name the case's
// reason, end with the exact suffix for a demanded device, and never mention the host; the same
// model must then still evaluate on the host.
TEST_F(BailingGpuState, InitialisationRefusesWhatItsKernelsCannotRun) {
  struct Case {
    const char* what;
    TinyBailingSpec spec;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"narrow KDA heads", TinyBailingSpec{},
                   "bailingmoe3 geometry with KDA heads of width 32 (the kernels run 128) has no GPU kernels"});
  TinyBailingSpec wide_latent = device_spec();
  wide_latent.layers = 1;
  wide_latent.interval = 1;
  // A latent rank of 520, eight past the 512 the error gives as the limit.
  wide_latent.kv_lora = 520;
  cases.push_back({"wide latents", wide_latent, "kv_lora_rank 520 (the kernels hold at most 512)"});
  TinyBailingSpec many_experts = device_spec();
  many_experts.layers = 2;
  // 257 experts in one group with that group used, so only the expert count is out of range: one
  // past the router's 256.
  many_experts.experts = 257;
  many_experts.groups = 1;
  many_experts.groups_used = 1;
  many_experts.expert_ffn = 8;
  cases.push_back({"257 experts", many_experts, "257 experts (the router holds at most 256)"});
  TinyBailingSpec many_groups = device_spec();
  many_groups.layers = 2;
  // 130 experts in 65 groups is two experts per group, so the grouping divides evenly and only the
  // group count, one past 64, is out of range.
  many_groups.experts = 130;
  many_groups.groups = 65;
  many_groups.expert_ffn = 8;
  cases.push_back({"65 groups", many_groups, "65 expert groups (the router holds at most 64)"});
  TinyBailingSpec wide_top = device_spec();
  wide_top.layers = 2;
  wide_top.experts = 64;
  // 33 of 64 experts chosen per token, one past the router's limit of 32.
  wide_top.experts_used = 33;
  wide_top.groups = 1;
  wide_top.groups_used = 1;
  wide_top.expert_ffn = 8;
  cases.push_back({"top 33", wide_top, "top_k 33 (the router holds at most 32)"});
  TinyBailingSpec q4_0 = device_spec();
  // Only layer 1's expert down matrix is stored as type 2, the type the case name calls Q4_0.
  q4_0.tensor_types["blk.1.ffn_down_exps.weight"] = 2;
  cases.push_back({"Q4_0 experts", q4_0,
                   "bailingmoe3 blk.1.ffn_down_exps.weight is stored as type 2, which has no GPU kernel"});
  // The device was demanded: creation failed, and nothing ran on the host.
  const std::string demanded =
      "; TEMBRISOL_BAILING_GPU=1 requires the GPU path, so creation failed (without the variable, or with \"0\", "
      "the host path runs this model)";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Each case writes its own file, named by its index, so no case opens a model another case
    // wrote.
    const auto model = open_bailing(write_tiny_bailing(cases[i].spec, "gpu_refusal_" + std::to_string(i) + ".gguf"));
    const std::string error = gpu_creation_error(*model);
    EXPECT_NE(error.find(cases[i].error), std::string::npos) << error;
    // Stops the case before the suffix check: with an error shorter than the suffix, error.size()
    // - demanded.size() would wrap and substr would throw.
    ASSERT_GT(error.size(), demanded.size()) << error;
    EXPECT_EQ(error.substr(error.size() - demanded.size()), demanded) << error;
    EXPECT_EQ(error.find("running on the host"), std::string::npos) << error;
    // The host path runs the same model.
    BailingRuntimePtr host = host_runtime(*model, 16);
    EXPECT_EQ(eval_tokens(*host, {1, 2}).size(), model->config.vocab_size);
  }
  // The draft block always runs on the host: its Q4_0 experts are no reason
  // to refuse the device.
  TinyBailingSpec draft = device_spec();
  draft.layers = 2;
  draft.mtp = true;
  // With two main layers, blk.2 is the extra draft block, so its type-2 experts must not cause a
  // refusal, and the error comes back empty.
  draft.tensor_types["blk.2.ffn_down_exps.weight"] = 2;
  const auto model = open_bailing(write_tiny_bailing(draft, "gpu_refusal_draft.gguf"));
  EXPECT_EQ(gpu_creation_error(*model), "");
}

// Text from 1 to 512 passes through as the row count; unset, zero, negative, above 512,
// non-numeric and empty text all fall back to 128.
TEST_F(BailingGpuState, PrefillRowsSetting) {
  const struct {
    const char* text;
    uint32_t rows;
  } cases[] = {{nullptr, 128}, {"512", 512}, {"1", 1}, {"200", 200}, {"513", 128},
               {"0", 128},     {"-4", 128},  {"abc", 128}, {"", 128}};
  for (const auto& c : cases) {
    EXPECT_EQ(tv2::bailing_prefill_rows_setting(c.text), c.rows) << (c.text ? c.text : "(unset)");
  }
}

// Both settings are read from the environment when the runtime is created, so each runtime
// reflects the variables in force at its own creation.
TEST_F(BailingGpuState, ScratchFollowsTheSettingsReadAtInitialisation) {
  const auto model = open_bailing(write_tiny_bailing(device_spec(), "gpu_state_settings.gguf"));
  {
    ScopedEnv rows("TEMBRISOL_BAILING_PREFILL_ROWS", std::string("512"));
    ScopedEnv fused("TEMBRISOL_BAILING_FUSED_MLA", std::string("1"));
    BailingRuntimePtr rt = gpu_runtime(*model, 32);
    EXPECT_EQ(rt->gpu->prefill_rows, 512u);
    EXPECT_EQ(rt->gpu->fused_mla, 1);
    // At 512 rows with fused MLA on, no rows_scores buffer is allocated; the second runtime, at
    // 128 rows with fusion off, gets one.
    EXPECT_EQ(rt->gpu->rows_scores, nullptr);
  }
  ScopedEnv rows("TEMBRISOL_BAILING_PREFILL_ROWS", std::string("abc"));
  ScopedEnv fused("TEMBRISOL_BAILING_FUSED_MLA", std::string("0"));
  BailingRuntimePtr rt = gpu_runtime(*model, 32);
  EXPECT_EQ(rt->gpu->prefill_rows, 128u);
  EXPECT_EQ(rt->gpu->fused_mla, 0);
  EXPECT_NE(rt->gpu->rows_scores, nullptr);
}

TEST_F(BailingGpuState, NoticeCountsEveryResidentBuffer) {
  const TinyBailingSpec spec = device_spec();
  const auto model = open_bailing(write_tiny_bailing(spec, "gpu_state_notice.gguf"));
  ScopedEnv gpu("TEMBRISOL_BAILING_GPU", std::string("1"));
  testing::internal::CaptureStderr();
  // Capacity of 1000 positions and 2 slots; the owning pointer that create_bailing_runtime returns
  // is handed over to BailingRuntimePtr.
  BailingRuntimePtr rt(tv2::create_bailing_runtime(model.get(), 1000, 2).release());
  const std::string notice = testing::internal::GetCapturedStderr();
  // Two KDA layers (2 x 128 x (128 + 9) floats) and two MLA layers at 1000
  // positions (1000 x (32 + 8) floats): 600,576 bytes, 1 MiB upwards.
  EXPECT_EQ(tv2::bailing_slot_device_bytes(*rt), 2u * 2 * 128 * 137 * 4 + 2u * 1000 * 40 * 4);
  const size_t resident = rt->gpu->allocations.size();
  EXPECT_EQ(notice, "[tembrisol] bailingmoe3: " + std::to_string(resident) +
                        " tensors resident on device, 2 sequence slot(s) at 1 MiB each\n");
  // Weights, the decoded kv_b of both MLA layers, scratch and the eight
  // slot caches are all listed.
  EXPECT_GT(resident, model->tensors.size());
  EXPECT_EQ(rt->gpu->slot_caches.size(), 2u);
  // Layer 3's cache holds latents, while layer 0's holds windows and no latents, so each layer
  // gets only the buffers its own mixer uses.
  EXPECT_NE(rt->gpu->slot_caches[1][3].latents, nullptr);
  EXPECT_NE(rt->gpu->slot_caches[1][0].windows, nullptr);
  EXPECT_EQ(rt->gpu->slot_caches[1][0].latents, nullptr);
}

// The check takes 64 MiB from the probe's free bytes and compares the rest with slots times
// per-slot bytes. The slot count it suggests is the rest divided by one slot's need, rounded down.
TEST_F(BailingGpuState, FitCheckText) {
  constexpr uint64_t MiB = 1048576;
  auto probe = [](uint64_t free) {
    CudaDeviceProbe p{};
    p.available = 1;
    p.free_bytes = free;
    return p;
  };
  // 5064 MiB free leaves 5000 after the 64 MiB; 2 x 3000 = 6000 is 1000 over, and 5000 / 3000
  // rounds down to 1 slot.
  const uint64_t free = 5000 * MiB + 64 * MiB;
  EXPECT_EQ(tv2::bailing_fit_refusal(2, 4096, 3000 * MiB, probe(free)),
            "bailingmoe3 cannot fit 2 sequence slots at a capacity of 4096 tokens: each slot needs 3000 MiB of "
            "device memory, 2 need 6000 MiB, and only 5000 MiB is free after the weights and scratch -- short by "
            "1000 MiB. Ask for 1 slot at this capacity, or reduce the capacity.");
  // 4960 - 64 = 4896 MiB against a 4950 MiB slot: 54 short, and not one slot fits, so it suggests
  // 0.
  EXPECT_EQ(tv2::bailing_fit_refusal(1, 8192, 4950 * MiB, probe(4950 * MiB + 10 * MiB)),
            "bailingmoe3 cannot fit 1 sequence slot at a capacity of 8192 tokens: each slot needs 4950 MiB of "
            "device memory, 1 need 4950 MiB, and only 4896 MiB is free after the weights and scratch -- short by "
            "54 MiB. Ask for 0 slots at this capacity, or reduce the capacity.");
  EXPECT_EQ(tv2::bailing_fit_refusal(1, 8192, 4900 * MiB, probe(free)), "");
  // A single byte over the 4900 MiB left is enough to refuse; only the opening of the text is
  // compared.
  EXPECT_EQ(tv2::bailing_fit_refusal(1, 8192, 4900 * MiB + 1, probe(4900 * MiB + 64 * MiB)).substr(0, 30),
            "bailingmoe3 cannot fit 1 seque");
  // With no device available, or with free bytes reported as zero, the check refuses nothing.
  CudaDeviceProbe absent = probe(MiB);
  absent.available = 0;
  EXPECT_EQ(tv2::bailing_fit_refusal(4, 8192, 4900 * MiB, absent), "");
  EXPECT_EQ(tv2::bailing_fit_refusal(4, 8192, 4900 * MiB, probe(0)), "");
}
