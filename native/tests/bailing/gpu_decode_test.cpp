// The one-token device decode, emulated on the CPU backend, against the host
// token step over the same model: every layer kind and expert path, the MLA
// attention's kernel choices and split counts, failed device statuses, and
// the device router against the host router.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bailing/moe_host.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing_gpu_support.h"
#include "support/tiny_model.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

TinyBailingSpec device_spec() {
  TinyBailingSpec s;
  s.kda_head_dim = 128;
  return s;
}

// Experts of 256 x 256 so that K-quant stacks are whole blocks.
TinyBailingSpec quantized_spec(uint32_t type) {
  TinyBailingSpec s = device_spec();
  s.hidden = 256;
  s.expert_ffn = 256;
  s.matrix_type = type;
  return s;
}

// Single tokens from an empty slot, a two-token prompt (the host path of a
// device runtime: its cache comes down and goes back up), single tokens.
void expect_decode_matches_host(const TembrisolV2Model& model, const std::string& what) {
  SCOPED_TRACE(what);
  BailingRuntimePtr host = host_runtime(model, 32);
  BailingRuntimePtr gpu = gpu_runtime(model, 32);
  const std::vector<std::vector<uint32_t>> steps = {{5}, {17}, {42}, {3, 9}, {60}, {11}};
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::vector<float> want = eval_tokens(*host, steps[i]);
    const std::vector<float> got = eval_tokens(*gpu, steps[i]);
    EXPECT_LT(relative_difference(want, got), kDeviceTolerance) << "step " << i;
  }
  EXPECT_EQ(gpu->slots[0].token_count, 7u);
  EXPECT_EQ(gpu->slots[0].cache_on_gpu, 1);
  // A reset clears the device caches: the first token gives its first logits.
  tv2::reset_bailing_slot(*gpu, 0);
  BailingRuntimePtr fresh = host_runtime(model, 32);
  EXPECT_LT(relative_difference(eval_tokens(*fresh, {5}), eval_tokens(*gpu, {5})), kDeviceTolerance);
}

// Fills slot 0's MLA caches of every layer with the same values in both
// runtimes, as if `positions` tokens had been evaluated.
void seed_latents(BailingRuntime& rt, uint32_t positions) {
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    tv2::BailingLayerCache& c = rt.slots[0].caches[i];
    const std::vector<float> latents = tiny_values("latents", uint64_t{positions} * rt.geometry.kv_lora_rank, 0.0f, 1.0f, 7);
    const std::vector<float> keys = tiny_values("keys", uint64_t{positions} * rt.geometry.qk_rope, 0.0f, 1.0f, 8);
    std::copy(latents.begin(), latents.end(), c.latents.begin());
    std::copy(keys.begin(), keys.end(), c.rope_keys.begin());
    c.length = positions;
  }
  rt.slots[0].token_count = positions;
}

using BailingGpuDecode = BailingDeviceTest;

}  // namespace

TEST_F(BailingGpuDecode, MatchesTheHostTokenStep) {
  struct Case {
    const char* what;
    TinyBailingSpec spec;
  };
  std::vector<Case> cases;
  // KDA, MLA, a dense first layer, F32 experts one by one, a shared expert.
  cases.push_back({"f32 layers, experts one by one", device_spec()});
  TinyBailingSpec low_rank = device_spec();
  low_rank.safe_gate = true;
  low_rank.q_lora = 16;
  low_rank.converter_layout = false;
  low_rank.clamp_exp = {0.0f, 0.5f, 0.3f, 0.5f};
  low_rank.clamp_shexp = {0.0f, 0.2f, 0.0f, 0.4f};
  low_rank.seed = 3;
  cases.push_back({"bounded gate, low-rank query, clamps", low_rank});
  cases.push_back({"Q4_K experts, grouped", quantized_spec(12)});
  cases.push_back({"Q6_K experts, grouped", quantized_spec(14)});
  TinyBailingSpec q8 = quantized_spec(8);
  q8.shared_expert = false;
  cases.push_back({"Q8_0 experts one by one, no shared expert", q8});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto model = open_bailing(write_tiny_bailing(cases[i].spec, "gpu_decode_" + std::to_string(i) + ".gguf"));
    expect_decode_matches_host(*model, cases[i].what);
  }
  const auto q6 = open_bailing(write_tiny_bailing(quantized_spec(14), "gpu_decode_q6_switch.gguf"));
  ScopedEnv off("TEMBRISOL_BAILING_GROUPED_Q6_DECODE", std::string("0"));
  expect_decode_matches_host(*q6, "Q6_K experts one by one (grouped decode off)");
}

TEST_F(BailingGpuDecode, LimitedExpertsAreClampedLikeTheHost) {
  // Q6_K experts with a routed SwiGLU limit that bites: the grouped kernels
  // cannot clamp, so the device must run these experts one by one.
  TinyBailingSpec spec = quantized_spec(14);
  spec.clamp_exp = {0.0f, 0.05f, 0.05f, 0.05f};
  const auto model = open_bailing(write_tiny_bailing(spec, "gpu_decode_limit.gguf"));
  expect_decode_matches_host(*model, "limited Q6_K experts");
  // The limit matters for this model: unclamped, the logits move.
  BailingRuntimePtr clamped = host_runtime(*model, 8), unclamped = host_runtime(*model, 8);
  for (auto& layer : unclamped->layers) layer.routed_swiglu_limit = 0.0f;
  EXPECT_GT(relative_difference(eval_tokens(*clamped, {5, 6}), eval_tokens(*unclamped, {5, 6})),
            50 * kDeviceTolerance);
}

TEST_F(BailingGpuDecode, LatentAttentionPathsAndSplits) {
  // One MLA layer (and its dense feed-forward) over cached positions seeded
  // alike on both sides: 0 positions (one split straight into the sum), 300
  // (two splits) under every kernel choice, 8191 (64 splits, the most).
  TinyBailingSpec spec = device_spec();
  spec.layers = 1;
  spec.interval = 1;
  const auto model = open_bailing(write_tiny_bailing(spec, "gpu_decode_mla.gguf"));
  struct Case {
    uint32_t positions;
    const char* tiled;
    const char* fused;
  };
  const Case cases[] = {{0, nullptr, nullptr}, {300, nullptr, nullptr}, {300, nullptr, "0"}, {300, nullptr, "s"},
                        {300, nullptr, "a"},   {300, "0", "s"},         {8191, nullptr, nullptr}};
  BailingRuntimePtr host = host_runtime(*model, 8192);
  BailingRuntimePtr gpu = gpu_runtime(*model, 8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.positions) + " positions, tiled " + (c.tiled ? c.tiled : "unset") + ", fused " +
                 (c.fused ? c.fused : "unset"));
    ScopedEnv tiled("TEMBRISOL_BAILING_MLA_TILED", c.tiled ? std::optional<std::string>(c.tiled) : std::nullopt);
    ScopedEnv fused("TEMBRISOL_BAILING_MLA_FUSED", c.fused ? std::optional<std::string>(c.fused) : std::nullopt);
    tv2::reset_bailing_slot(*host, 0);
    tv2::reset_bailing_slot(*gpu, 0);
    seed_latents(*host, c.positions);
    seed_latents(*gpu, c.positions);
    EXPECT_LT(relative_difference(eval_tokens(*host, {7}), eval_tokens(*gpu, {7})), kDeviceTolerance);
  }
}

TEST_F(BailingGpuDecode, FailedDeviceStatusesThrowAndKeepTheTokenCount) {
  struct Failure {
    const char* what;
    TinyBailingSpec spec;
    std::function<bool(uint64_t bytes)> fail_upload, fail_download;
    bool fail_sync;
    std::string error;
  };
  TinyBailingSpec dense = device_spec();
  dense.experts = 0;
  const uint64_t vocab_bytes = 96 * 4;
  const Failure failures[] = {
      {"expert table", quantized_spec(12), [](uint64_t b) { return b == 2 * 28; }, [](uint64_t) { return false; },
       false, "bailing GPU expert table upload failed"},
      {"router logits", device_spec(), [](uint64_t) { return false; }, [](uint64_t b) { return b == 8 * 4; }, false,
       "bailing GPU router logits download failed"},
      {"logits", device_spec(), [](uint64_t) { return false; }, [&](uint64_t b) { return b == vocab_bytes; }, false,
       "bailing GPU logits download failed"},
      {"final sync", dense, [](uint64_t) { return false; }, [](uint64_t) { return false; }, true,
       "bailing GPU device synchronisation failed"},
  };
  static const Failure* active = nullptr;
  const tv2::BailingDeviceCalls failing = {
      [](void* d, const void* s, uint64_t b) { return active->fail_upload(b) ? -1 : tembrisol_gpu_upload_sync(d, s, b); },
      [](void* d, const void* s, uint64_t b, void* st) {
        return active->fail_download(b) ? -1 : tembrisol_gpu_download(d, s, b, st);
      },
      [] { return active->fail_sync ? -1 : tembrisol_gpu_sync(); }};
  for (size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(failures[i].what);
    const auto model = open_bailing(write_tiny_bailing(failures[i].spec, "gpu_decode_fail_" + std::to_string(i) + ".gguf"));
    BailingRuntimePtr gpu = gpu_runtime(*model, 16);
    eval_tokens(*gpu, {4});
    active = &failures[i];
    tv2::set_bailing_device_for_testing(&failing);
    std::string error;
    try {
      eval_tokens(*gpu, {5});
    } catch (const std::exception& e) {
      error = e.what();
    }
    tv2::set_bailing_device_for_testing(nullptr);
    EXPECT_EQ(error, failures[i].error);
    EXPECT_EQ(gpu->slots[0].token_count, 1u);
  }
}

TEST_F(BailingGpuDecode, DeviceRouterFollowsTheHostRouter) {
  // The tiled prefill routes on the device, the decode on the host: both
  // give the same experts and weights, also for top 1 (never renormalised).
  struct Config {
    int experts, top_k, groups, groups_used, normalize;
    float scale;
  };
  const Config configs[] = {{16, 1, 4, 2, 1, 2.5f}, {16, 1, 1, 1, 0, 1.5f}, {64, 6, 8, 3, 1, 2.5f}, {32, 4, 4, 2, 0, 1.0f}};
  const int rows = 5;
  const std::string program = tv2::bailing_program_text();
  char log[256] = {};
  ASSERT_EQ(tembrisol_gpu_compile(program.c_str(), nullptr, 0, 0, log, sizeof log), 0) << log;
  for (const Config& c : configs) {
    SCOPED_TRACE("experts " + std::to_string(c.experts) + " top " + std::to_string(c.top_k));
    const std::vector<float> logits = tiny_values("router logits", size_t(rows) * c.experts, 0.0f, 2.0f, 31);
    const std::vector<float> bias = tiny_values("router bias", c.experts, 0.0f, 0.2f, 32);
    std::vector<int32_t> selected(rows * c.top_k, -1);
    std::vector<float> weights(rows * c.top_k, -1.0f);
    const float* l = logits.data();
    const float* b = bias.data();
    int32_t* sel = selected.data();
    float* w = weights.data();
    int32_t* none = nullptr;
    int max_routes = rows * c.top_k, row_count = rows;
    float scale = c.scale;
    Config k = c;
    void* args[] = {&l, &b, &sel, &w, &none, &none, &max_routes, &row_count, &k.experts, &k.top_k, &k.groups,
                    &k.groups_used, &k.normalize, &scale};
    ASSERT_EQ(tembrisol_gpu_launch_named("bailing_route_rows", rows, 1, 256, 0, nullptr, args), 0);
    for (int r = 0; r < rows; ++r) {
      std::vector<int32_t> ids(c.top_k);
      std::vector<float> want(c.top_k);
      tv2::bailing_route_host(l + r * c.experts, b, c.experts, c.top_k, c.groups, c.groups_used, c.scale,
                              c.normalize != 0, ids.data(), want.data());
      for (int j = 0; j < c.top_k; ++j) {
        EXPECT_EQ(selected[r * c.top_k + j], ids[j]) << "row " << r;
        EXPECT_EQ(weights[r * c.top_k + j], want[j]) << "row " << r;
      }
    }
  }
}
