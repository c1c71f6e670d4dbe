// The pieces under the decode: which attention kernels the cache types and
// shapes select, which projection kernel a weight type and shape take (seen
// through the decode's launch profile), the Q8 activation cache, the launch
// wrappers' failure texts and profiles, and what a decode on the CPU backend
// launches.
//
// Switches read once per process (TEMBRISOL_KERNEL_PROFILE,
// TEMBRISOL_CPU_PROFILE) are set by the tests that need them; under ctest
// every test runs in its own process, and a test that finds its switch
// already read off skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backend/cpu/cpu_profile.h"
#include "forward/decode_test_util.h"
#include "kernels/corpus_text.h"
#include "runtime/kernel_program.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/forward/launch_wrappers.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

NativeRuntime& with_caches(NativeRuntime& rt, uint32_t k, uint32_t v, uint64_t context = 4096) {
  rt.options.cache_type_k = k;
  rt.options.cache_type_v = v;
  rt.options.context = context;
  return rt;
}

std::string name_or_none(const char* name) { return name != nullptr ? name : "(none)"; }

TEST(DecodeAttentionNames, ByCacheTypes) {
  NativeRuntime rt;
  // Mixed 16-bit types: only the serial ring, with a kernel per side.
  with_caches(rt, 1, 2);
  for (int width : {128, 256, 512}) EXPECT_EQ(tv::fused_tiles_kernel_name(rt, width), nullptr);
  EXPECT_EQ(tv::gqa_rows_kernel_name(rt, 256, 8, 1, 256), nullptr);
  EXPECT_FALSE(tv::cublas_attention_allowed(rt, 4096, 0, 4096));
  EXPECT_STREQ(tv::ring_scores_kernel_name(rt), "kv_attention_scores_f16_ring");
  EXPECT_STREQ(tv::ring_values_kernel_name(rt), "kv_attention_values_bf16_ring");
  EXPECT_STREQ(tv::indexed_values_kernel_name(rt), "kv_attention_values_bf16_indexed");
  // f32: plain ring kernels, no tiles; an unknown code reads as f32 there.
  with_caches(rt, 0, 0);
  EXPECT_EQ(tv::fused_tiles_kernel_name(rt, 128), nullptr);
  EXPECT_STREQ(tv::ring_scores_kernel_name(rt), "kv_attention_scores_ring");
  with_caches(rt, 9, 9);
  EXPECT_STREQ(tv::ring_values_kernel_name(rt), "kv_attention_values_ring");
  EXPECT_EQ(tv::indexed_scores_kernel_name(rt), nullptr);
  // One type on both sides: tiles of each width, merges of the same width.
  with_caches(rt, 3, 3);
  EXPECT_STREQ(tv::fused_tiles_kernel_name(rt, 128), "kv_attention_fused_q8_tiles");
  EXPECT_STREQ(tv::fused_tiles_kernel_name(rt, 512), "kv_attention_fused_q8_tiles512");
  EXPECT_EQ(tv::fused_tiles_kernel_name(rt, 64), nullptr);
  EXPECT_STREQ(tv::fused_merge_kernel_name(rt, 256), "kv_attention_fused_merge256");
  EXPECT_STREQ(tv::fused_merge_kernel_name(rt, 96), "kv_attention_fused_merge512");
  with_caches(rt, 4, 4);
  EXPECT_STREQ(tv::fused_merge_kernel_name(rt, 128), "kv_attention_fused_turbo_merge");
  EXPECT_STREQ(tv::ring_scores_kernel_name(rt), "kv_attention_scores_turbo3_ring");
  EXPECT_STREQ(tv::ring_values_kernel_name(rt), "kv_attention_values_turbo3_ring");
}

TEST(DecodeAttentionNames, GroupedQueryTiles) {
  NativeRuntime rt;
  with_caches(rt, 1, 1);
  const struct {
    int head_dim, heads, kv_heads, split;
    const char* expected;
  } cases[] = {
      {256, 8, 1, 256, "kv_attention_gqa_rows_f16_256_s8_t256"},
      {256, 8, 2, 512, "kv_attention_gqa_rows_f16_256_s4_t512"},
      {256, 6, 3, 256, nullptr},  // group of 2
      {128, 4, 1, 256, nullptr},  // head width
      {256, 4, 1, 0, nullptr},    // no split
      {256, 9, 2, 256, nullptr},  // heads no multiple of KV heads
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(name_or_none(tv::gqa_rows_kernel_name(rt, c.head_dim, c.heads, c.kv_heads, c.split)),
              name_or_none(c.expected))
        << i;
  }
  with_caches(rt, 3, 3);
  EXPECT_STREQ(tv::gqa_rows_kernel_name(rt, 256, 4, 1, 512), "kv_attention_gqa_rows_q8_256_s4_t512");
  with_caches(rt, 3, 1);
  EXPECT_EQ(tv::gqa_rows_kernel_name(rt, 256, 4, 1, 512), nullptr);
  // The tensor-core tiles exist only in a GPU program of compute 8.0 and up.
  BackendScope cpu(1);
  with_caches(rt, 1, 1);
  EXPECT_EQ(tv::gqa_mma_kernel_name(rt, 256, 8, 1, 256), nullptr);
}

TEST(DecodeAttentionNames, SplitSizeAndCublasGate) {
  NativeRuntime rt;
  with_caches(rt, 1, 1, 512);
  // 258 floats per tile record must fit the context's score scratch.
  EXPECT_EQ(tv::attention_split_size(rt, 0), 0);
  EXPECT_EQ(tv::attention_split_size(rt, 1), 256);
  EXPECT_EQ(tv::attention_split_size(rt, 256), 256);
  EXPECT_EQ(tv::attention_split_size(rt, 257), 512);
  EXPECT_EQ(tv::attention_split_size(rt, 512), 512);
  EXPECT_EQ(tv::attention_split_size(rt, 513), 0);
  with_caches(rt, 1, 1, 1u << 20);
  EXPECT_EQ(tv::attention_split_size(rt, 256 * 512), 256);
  EXPECT_EQ(tv::attention_split_size(rt, 256 * 512 + 1), 512);
  EXPECT_EQ(tv::attention_split_size(rt, 512 * 512 + 1), 0);

  EXPECT_EQ(tv::cublas_attention_min_tokens(), 128);
  EXPECT_TRUE(tv::cublas_attention_allowed(rt, 128, 0, 128));
  EXPECT_FALSE(tv::cublas_attention_allowed(rt, 127, 0, 128));
  EXPECT_FALSE(tv::cublas_attention_allowed(rt, 128, 1, 128));  // wraps the ring
  EXPECT_FALSE(tv::cublas_attention_allowed(rt, 128, -1, 256));
  {
    ScopedEnv off("TEMBRISOL_CUBLAS_ATTENTION", std::string("0"));
    EXPECT_FALSE(tv::cublas_attention_allowed(rt, 128, 0, 128));
  }
  with_caches(rt, 2, 2);
  EXPECT_TRUE(tv::cublas_attention_allowed(rt, 200, 10, 256));
  with_caches(rt, 3, 3);
  EXPECT_FALSE(tv::cublas_attention_allowed(rt, 200, 10, 256));
}

// A GGUF of f32 matrices named m<cols>x<rows>, and one Q8_0 matrix.
struct ProjectionModel {
  OwnedModel model;
  ProjectionModel() : model(write()) {}
  static std::string write() {
    GgufWriter w;
    w.str("general.architecture", "qwen35");
    const auto f32 = [&](uint64_t cols, uint64_t rows) {
      std::vector<uint8_t> bytes(cols * rows * 4);
      for (size_t i = 0; i < cols * rows; ++i) {
        const float v = static_cast<float>((i * 37) % 19) / 19.0f - 0.5f;
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      }
      w.tensor("m" + std::to_string(cols) + "x" + std::to_string(rows), {cols, rows}, 0, bytes);
    };
    f32(2047, 4);
    f32(2048, 16);
    f32(2048, 17);
    f32(1000, 4);
    std::vector<uint8_t> q8(256 / 32 * 34 * 8, 0);
    w.tensor("q8", {256, 8}, 8, q8);
    const std::string path = temp_dir() + "/projections.gguf";
    w.write(path);
    return path;
  }
};

// Holds a runtime whose device tensors are the mapped matrices (the CPU
// backend reads them in place) and the decode's profiled launch labels.
struct ProjectionBench {
  ProjectionModel m;
  NativeRuntime rt;
  tv::StreamHolder holder;
  tv::ProjectionContext ctx;
  std::vector<float> input = std::vector<float>(2048, 0.25f);
  std::vector<float> normed = std::vector<float>(2048, 0.5f);
  std::vector<float> output = std::vector<float>(64, 0.0f);
  std::vector<int8_t> q8_values = std::vector<int8_t>(2048);
  std::vector<uint16_t> q8_scales = std::vector<uint16_t>(64);

  ProjectionBench() {
    compile_cpu_kernels();
    rt.model = m.model.model;
    for (const tv::TensorRecord& t : rt.model->tensors) {
      rt.weights.device_tensors.push_back(const_cast<uint8_t*>(tv::tensor_data(*rt.model, t)));
      rt.weights.type_overrides.push_back(static_cast<int32_t>(t.type));
    }
    ctx.rt = &rt;
    ctx.holder = &holder;
    ctx.q8.normed = normed.data();
    ctx.q8.values = q8_values.data();
    ctx.q8.scales = q8_scales.data();
  }
  int64_t index(const std::string& name) const { return tv::find_tensor_index(*rt.model, name); }
  // Projects and returns the labels of the launches it made.
  std::vector<std::string> project(const std::string& name, const float* in, int32_t cols, int32_t rows) {
    tv::KernelProfileTable& table = tv::kernel_profile_table();
    const uint64_t before = table.cursor;
    tv::dense_projection(ctx, index(name), in, output.data(), cols, rows);
    return std::vector<std::string>(table.labels.begin() + static_cast<long>(before),
                                    table.labels.begin() + static_cast<long>(table.cursor));
  }
};

bool kernel_profile_on() {
  static ScopedEnv on("TEMBRISOL_KERNEL_PROFILE", std::string("1"));
  return tv::kernel_profile_enabled() && tv::ensure_kernel_profile_events();
}

TEST(DenseProjection, KernelByTypeAndShape) {
  BackendScope cpu(1);
  if (!kernel_profile_on()) GTEST_SKIP() << "TEMBRISOL_KERNEL_PROFILE was read off before; run this test alone";
  ProjectionBench b;
  using Labels = std::vector<std::string>;
  EXPECT_EQ(b.project("m2047x4", b.input.data(), 2047, 4), Labels{"qwen_f32_matvec_warp grid=1"});
  EXPECT_EQ(b.project("m2048x16", b.input.data(), 2048, 16), Labels{"qwen_f32_matvec grid=16"});
  EXPECT_EQ(b.project("m2048x17", b.input.data(), 2048, 17), Labels{"qwen_f32_matvec_warp grid=3"});
  // Long rows of one block each give the same sums as the warp kernel.
  std::vector<float> one(16), other(16);
  b.project("m2048x16", b.input.data(), 2048, 16);
  std::copy_n(b.output.begin(), 16, one.begin());
  b.project("m2048x17", b.input.data(), 2048, 17);
  std::copy_n(b.output.begin(), 16, other.begin());
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(one[i], other[i], 1e-3f) << i;

  // Q8_0 on a whole super-block: the Q8-activation kernel, the input
  // quantised once while the cache names `normed`.
  const std::string q8 = "q80_q8_matvec_transposed_warp grid=8";
  EXPECT_EQ(b.project("q8", b.normed.data(), 256, 8), (Labels{"quantize_q8_blocks grid=8", q8}));
  EXPECT_EQ(b.project("q8", b.normed.data(), 256, 8), Labels{q8});
  // An f32 projection in between leaves the cache alone...
  b.project("m1000x4", b.input.data(), 1000, 4);
  EXPECT_EQ(b.project("q8", b.normed.data(), 256, 8), Labels{q8});
  // ...a Q8 projection of another vector overwrites the buffers.
  EXPECT_EQ(b.project("q8", b.input.data(), 256, 8), (Labels{"quantize_q8_blocks grid=8", q8}));
  EXPECT_EQ(b.project("q8", b.normed.data(), 256, 8), (Labels{"quantize_q8_blocks grid=8", q8}));
  // Without the switch the float-activation kernel runs, unprofiled.
  b.ctx.q8.enabled = false;
  EXPECT_EQ(b.project("q8", b.normed.data(), 256, 8), Labels{});
}

TEST(DenseProjection, RefusalTexts) {
  BackendScope cpu(1);
  ProjectionBench b;
  const int64_t q8 = b.index("q8");
  b.rt.weights.type_overrides[static_cast<size_t>(q8)] = static_cast<int32_t>(tv::GgmlType::MXFP4);
  try {
    tv::dense_projection(b.ctx, q8, b.normed.data(), b.output.data(), 256, 8);
    ADD_FAILURE() << "an MXFP4 projection ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "native Qwen dense projection type is unsupported: 39 (MXFP4)");
  }
  EXPECT_EQ(tv::launch_decode_matvec(static_cast<int32_t>(tv::GgmlType::Q2_0), nullptr, nullptr, nullptr, 32, 1,
                                     nullptr),
            tv::kDecodeMatvecUnsupported);
  // A projection wider or taller than its tensor is refused before a launch.
  try {
    tv::dense_projection(b.ctx, b.index("m2047x4"), b.input.data(), b.output.data(), 2047, 5);
    ADD_FAILURE() << "a projection past its tensor ran";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("m2047x4 (2047 x 4) needs 2047 columns and 5 rows"), std::string::npos)
        << e.what();
  }
}

TEST(LaunchWrappers, FailureTextsNameFamilyAndKernel) {
  BackendScope cpu(1);
  NativeRuntime rt;
  tv::StreamHolder holder;
  const auto text = [](auto&& launch) {
    try {
      launch();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(launched)");
  };
  void* args[1] = {nullptr};
  EXPECT_EQ(text([&] { tv::launch_native_kernel(holder, "no_such_kernel", 1, 1, 32, args, 0); }),
            "native Qwen CUDA kernel failed: no_such_kernel");
  EXPECT_EQ(text([&] { tv::launch_native_kernel_plain(rt, "no_such_kernel", 1, 1, 32, args, 0); }),
            "native Qwen CUDA kernel failed: no_such_kernel");
  EXPECT_EQ(text([&] { tv::launch_rows_kernel(rt, "q4k_q8_mmq_missing", 1, 1, 32, args, 0); }),
            "native Qwen rows forward CUDA kernel failed: q4k_q8_mmq_missing");
  EXPECT_EQ(text([&] { tv::launch_gemma4_kernel(rt, "gemma_missing", 1, 1, 32, args, 0); }),
            "native Gemma 4 CUDA kernel failed: gemma_missing");
  EXPECT_EQ(text([&] { tv::launch_turbo_prefill_kernel(rt, "turbo_missing", 1, 1, args); }),
            "native Qwen turbo prefill kernel failed: turbo_missing");
  EXPECT_EQ(text([&] { tv::launch_turbo_attention_kernel(rt, "turbo_missing", 1, 1, args); }),
            "native Qwen turbo attention kernel failed: turbo_missing");
}

TEST(LaunchWrappers, CountersReportAndClear) {
  tv::count_kernel_launch("b_kernel", 4, 2);
  tv::count_kernel_launch("a_kernel", 1, 1);
  tv::count_kernel_launch("b_kernel", 2, 1);
  const tv::LaunchCounter b = tv::launch_counters()["b_kernel"];
  EXPECT_EQ(b.calls, 2u);
  EXPECT_EQ(b.blocks, 10u);
  testing::internal::CaptureStderr();
  tv::report_launches();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("[launches] 3 total, 0.0 s of measured kernel time\n[launches] b_kernel ", 0), 0u) << report;
  EXPECT_NE(report.find("2 calls  66.7%"), std::string::npos) << report;
  EXPECT_NE(report.find("10 blocks     5.0 blocks/call"), std::string::npos) << report;
  EXPECT_TRUE(tv::launch_counters().empty());
  testing::internal::CaptureStderr();
  tv::report_launches();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The rows forward's launches: counted by name and blocks with
// TEMBRISOL_PREFILL_LAUNCHES, and on the prefill timeline with
// TEMBRISOL_PREFILL_TIMELINE "1"; the first timeline report has no host time
// before it, and every report clears its records.
TEST(LaunchWrappers, RowsLaunchCountersAndTimeline) {
  BackendScope cpu(1);
  static ScopedEnv counting("TEMBRISOL_PREFILL_LAUNCHES", std::string("1"));
  static ScopedEnv timeline("TEMBRISOL_PREFILL_TIMELINE", std::string("1"));
  if (!tv::launch_counting_enabled() || !tv::prefill_timeline_enabled()) {
    GTEST_SKIP() << "the prefill launch switches were read off before; run this test alone";
  }
  compile_cpu_kernels();
  NativeRuntime rt;
  float value = 1.0f;
  float* target = &value;
  const float* source = &value;
  float scale = 0.0f;
  int32_t elements = 1;
  void* args[] = {&target, &source, &scale, &elements};
  tv::launch_counters().clear();
  for (int i = 0; i < 3; ++i) tv::launch_rows_kernel(rt, "scaled_add", 2, 3, 32, args, 0);
  EXPECT_EQ(tv::launch_counters()["scaled_add"].calls, 3u);
  EXPECT_EQ(tv::launch_counters()["scaled_add"].blocks, 18u);
  EXPECT_EQ(tv::timeline_launches().size(), 3u);
  testing::internal::CaptureStderr();
  tv::report_prefill_timeline(nullptr);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.rfind("[timeline] 3 launches: wall ", 0), 0u) << first;
  EXPECT_NE(first.find("host before chunk 0.0 ms\n[timeline]   scaled_add "), std::string::npos) << first;
  EXPECT_TRUE(tv::timeline_launches().empty());
  tv::launch_rows_kernel(rt, "scaled_add", 1, 1, 32, args, 0);
  testing::internal::CaptureStderr();
  tv::report_prefill_timeline(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[timeline] 1 launches: wall ", 0), 0u);
  tv::launch_counters().clear();
}

// Beyond 4,096 timed launches a token's launches are only counted; a report
// without a decode divides by one and clears what it printed.
TEST(LaunchWrappers, KernelProfileBoundsAndReport) {
  BackendScope cpu(1);
  if (!kernel_profile_on()) GTEST_SKIP() << "TEMBRISOL_KERNEL_PROFILE was read off before; run this test alone";
  compile_cpu_kernels();
  tv::KernelProfileTable& table = tv::kernel_profile_table();
  table.cursor = 0;
  table.untraced = 0;
  table.totals.clear();
  table.decodes = 0;
  tv::StreamHolder holder;
  float value = 1.0f;
  float* target = &value;
  const float* source = &value;
  float scale = 0.0f;
  int32_t elements = 1;
  void* args[] = {&target, &source, &scale, &elements};
  for (int i = 0; i < 4097; ++i) tv::launch_native_kernel(holder, "scaled_add", i % 2 == 0 ? 1 : 4, 1, 32, args, 0);
  EXPECT_EQ(table.cursor, 4096u);
  EXPECT_EQ(table.untraced, 1u);
  tv::accumulate_kernel_profile();
  EXPECT_EQ(table.cursor, 0u);
  EXPECT_EQ(table.totals.size(), 2u);  // "scaled_add grid=1" and "scaled_add grid=4"
  EXPECT_EQ(table.totals["scaled_add grid=1"].calls, 2048u);
  testing::internal::CaptureStderr();
  tv::report_kernel_profile();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("over 1 decodes, 4096 launches/token across 2 distinct kernels (untraced=1)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("[kernel-profile]   scaled_add grid="), std::string::npos) << report;
  EXPECT_TRUE(table.totals.empty());
  testing::internal::CaptureStderr();
  tv::report_kernel_profile();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("over 1 decodes, 0 launches/token across 0 distinct"),
            std::string::npos);
}

// On the CPU backend nothing is captured into a graph, and the launch profile
// lists the kernels one decoded token ran.
TEST(DecodeOnCpu, NoGraphsAndTheProfileListsTheDecodeKernels) {
  BackendScope cpu(1);
  static ScopedEnv on("TEMBRISOL_CPU_PROFILE", std::string("1"));
  if (!tv::cpu_profile_enabled()) GTEST_SKIP() << "TEMBRISOL_CPU_PROFILE was read off before; run this test alone";
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "profile.gguf"));
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  int next = -1;
  for (int token : {3, 4}) ASSERT_EQ(run.decode(token, &next), "");
  const NativeRuntime& rt = run.runtime();
  EXPECT_EQ(rt.streams.graphs_enabled, 0);
  EXPECT_EQ(rt.streams.graph_builds + rt.streams.graph_replays + rt.streams.graph_fallbacks, 0u);
  for (const tv::LayerPlan& plan : rt.layers) {
    EXPECT_EQ(plan.dense_ffn_graph, 0u);
    EXPECT_TRUE(std::all_of(plan.delta_graphs.begin(), plan.delta_graphs.end(), [](uint64_t g) { return g == 0; }));
  }
  std::vector<std::string> names;
  for (const tv::CpuProfileRow& row : tv::cpu_profile_snapshot()) names.push_back(row.name);
  for (const char* kernel :
       {"qwen_q8_embedding", "rms_norm", "q8_matvec_transposed_warp", "delta_conv_step", "qwen_delta_recurrent_split",
        "scaled_add", "qwen_attention_query_mrope", "qwen_attention_key_mrope", "kv_store_f32",
        "kv_attention_scores_ring", "kv_attention_values_ring", "qwen_attention_gate", "silu_mul",
        "q8_lm_head_argmax_warp"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), kernel), names.end()) << kernel;
  }
}

// The program a GPU compiles: the wide MMQ shape's defines (unless
// TEMBRISOL_MMQ_WIDE is "0"), then the qwen, architecture and diffusion
// texts; the CPU backend's corpus keeps the narrow defaults, so no prefix.
TEST(KernelProgram, ShapePrefixThenTheThreeTexts) {
  const std::string body = std::string(tv::qwen_cuda_source) + tv::architecture_cuda_source + tv::diffusion_cuda_source;
  {
    BackendScope cpu(1);
    EXPECT_FALSE(tv::qwen_mmq_wide());
    EXPECT_EQ(tv::qwen_mmq_shape().row_warps, 2);
    EXPECT_TRUE(tv::kernel_program_source() == body);
    EXPECT_EQ(std::string(tv::qwen_cuda_source).rfind("\n\n", 0), 0u);
  }
  if (std::getenv("TEMBRISOL_MMQ_WIDE") != nullptr || std::getenv("TEMBRISOL_MMQ_SHAPE") != nullptr) {
    GTEST_SKIP() << "the MMQ shape variables are set";
  }
  BackendScope gpu(0);
  const std::string program = tv::kernel_program_source();
  const std::string prefix =
      "#define TEMBRISOL_MMQ_ROW_WARPS 4\n#define TEMBRISOL_MMQ_ROW_FRAGS 2\n#define TEMBRISOL_MMQ_TOKEN_WARPS 4\n"
      "#define TEMBRISOL_MMQ_TOKEN_FRAGS 4\n#define TEMBRISOL_MMQ_MIN_BLOCKS 1\n";
  EXPECT_TRUE(program == prefix + body) << program.substr(0, 300);
  const std::string ds4 = tv::ds4_cuda_source;
  const size_t marker = ds4.find("__global__");
  if (marker != std::string::npos) {
    EXPECT_EQ(program.find(ds4.substr(marker, 80)), std::string::npos);
  }
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// A shape is taken only when the program text compiles it: the two-scale
// kernels' static tiles (176 bytes a row, 160 a token) within 48 KiB.
TEST(KernelProgram, ShapesThatDoNotFitAreRefused) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"4,2,4,4", true},    {"2,4,4,4,2", true},  {"1,1,1,1", true},
      {"2,4,4,5", true},    // 128 rows, 160 tokens: 48,128 bytes
      {"4,4,4,4", false},   // 256 rows, 128 tokens: 65,536 bytes
      {"4,3,4,4", false},   // 192 rows: 54,272 bytes
      {"2,4,4,6", false},   // 192 tokens: 53,248 bytes
      {"8,2,8,4", false},   // 64 warps
      {"2,4,4,4,0", false}, {"0,4,4,4", false}, {"2,4,4", false}, {"wide", false},
      {"1000000,1000000,1,1", false},
  };
  for (const Case& c : cases) {
    const std::optional<tv::MmqShape> shape = tv::parse_mmq_shape(c.text);
    EXPECT_EQ(shape.has_value(), c.taken) << c.text;
  }
  const tv::MmqShape s = *tv::parse_mmq_shape("2,4,4,4,2");
  EXPECT_EQ(std::vector<int>({s.row_warps, s.row_fragments, s.token_warps, s.token_fragments, s.min_blocks}),
            std::vector<int>({2, 4, 4, 4, 2}));
  EXPECT_EQ(tv::parse_mmq_shape("2,4,4,4")->min_blocks, 1);
}

// The CTest variant KernelProgram.OversizedShapeFallsBack sets
// TEMBRISOL_MMQ_SHAPE=4,4,4,4: on a GPU backend the first read prints the
// notice and the program keeps the wide shape instead of a text whose
// compile would fail.
TEST(KernelProgram, OversizedShapeGivesTheNoticeAndTheWideShape) {
  const char* text = std::getenv("TEMBRISOL_MMQ_SHAPE");
  if (text == nullptr || std::string(text) != "4,4,4,4" || std::getenv("TEMBRISOL_MMQ_WIDE") != nullptr) {
    GTEST_SKIP() << "run by the CTest variant with TEMBRISOL_MMQ_SHAPE=4,4,4,4";
  }
  BackendScope gpu(0);
  testing::internal::CaptureStderr();
  const tv::MmqShape s = tv::qwen_mmq_shape();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tembrisol] TEMBRISOL_MMQ_SHAPE=4,4,4,4 ignored (want rw,rf,tw,tf)\n");
  EXPECT_EQ(std::vector<int>({s.row_warps, s.row_fragments, s.token_warps, s.token_fragments, s.min_blocks}),
            std::vector<int>({4, 2, 4, 4, 1}));
  EXPECT_EQ(tv::kernel_program_source().rfind("#define TEMBRISOL_MMQ_ROW_WARPS 4\n#define TEMBRISOL_MMQ_ROW_FRAGS 2\n", 0),
            0u);
}

}  // namespace
}  // namespace tembrisol::test
