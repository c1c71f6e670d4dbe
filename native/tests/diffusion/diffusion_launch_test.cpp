// The diffusion launcher and its dispatchers, against a recording backend:
// the sync and trace switches, which kernels a GEMM and an attention call
// choose, and the multi-launch wrappers' scratch layout.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "diffusion/diffusion_launch.h"
#include "diffusion/diffusion_ops.h"
#include "diffusion/diffusion_test_support.h"
#include "support/scoped_env.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;
using v2::GgmlType;
using v2::TowerLinear;

// Resetting the launch switches before and after each test keeps a setting read in one test out of
// the next.
class DiffusionLaunch : public ::testing::Test {
 protected:
  void SetUp() override { v2::reset_diffusion_launch_switches_for_testing(); }
  void TearDown() override { v2::reset_diffusion_launch_switches_for_testing(); }

  // Runs one diff_silu_rows launch under the given TEMBRISOL_DIFF_SYNC and TEMBRISOL_DIFF_TRACE
  // values (null for none). It returns the captured stderr, or "error: " plus the thrown text if
  // the launch threw. fault makes the device's stream synchronisation fail.
  std::string launch_with(const char* sync, const char* trace, bool fault) {
    ScopedEnv s("TEMBRISOL_DIFF_SYNC", sync ? std::optional<std::string>(sync) : std::nullopt);
    ScopedEnv t("TEMBRISOL_DIFF_TRACE", trace ? std::optional<std::string>(trace) : std::nullopt);
    // The reset comes after the variables are set, so the launcher reads the new values.
    v2::reset_diffusion_launch_switches_for_testing();
    device.fail_stream_sync = fault;
    DiffusionKernelArgs args;
    args.integer(1);
    ::testing::internal::CaptureStderr();
    // Grid 3x2 and block 256 are what the expected messages name.
    std::string error = thrown_text([&] { v2::launch_diffusion_kernel(rt, "diff_silu_rows", 3, 2, 256, args.data()); });
    std::string printed = ::testing::internal::GetCapturedStderr();
    // Cleared so later launches in the same test synchronise normally.
    device.fail_stream_sync = false;
    // A thrown error takes precedence over anything printed.
    return error.empty() ? printed : "error: " + error;
  }

  using DiffusionKernelArgs = v2::DiffusionKernelArgs;
  // Records every device call. Tests read launches, filter by call name with of, and set
  // fail_launch or fail_stream_sync to make a call fail.
  RecordingDevice device;
  DiffusionRuntime rt;
};

// The launcher must pass the stream, grid, block, shared-memory size and every argument slot
// through unchanged.
TEST_F(DiffusionLaunch, LaunchesOnTheComputeStreamAndNamesRefusedKernels) {
  rt.stream = reinterpret_cast<void*>(0x5);
  v2::DiffusionKernelArgs args;
  // 1 << 40 needs more than 32 bits, so it shows that the long long slot keeps its full width.
  args.pointer(&rt).integer(-7).real(0.25f).integer(int64_t{1} << 40);
  v2::launch_diffusion_kernel(rt, "diff_fill_rows", 9, 4, 128, args.data(), 512);
  const auto launches = device.launches();
  ASSERT_EQ(launches.size(), 1u);
  const DeviceCall& c = launches[0];
  EXPECT_EQ(c.stream, rt.stream);
  EXPECT_EQ(c.grid_x, 9u);
  EXPECT_EQ(c.grid_y, 4u);
  EXPECT_EQ(c.block_x, 128u);
  EXPECT_EQ(c.shared, 512u);
  // An int parameter reads the low half of its slot, a long long the whole.
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_EQ(c.arg_pointer(0), &rt);
  EXPECT_EQ(c.arg_int(1), -7);
  EXPECT_EQ(c.arg_float(2), 0.25f);
  EXPECT_EQ(c.arg_long(3), int64_t{1} << 40);

  // A failing launch becomes an exception that names the kernel.
  device.fail_launch = true;
  EXPECT_EQ(thrown_text([&] { v2::launch_diffusion_kernel(rt, "diff_fill_rows", 1, 1, 256, args.data()); }),
            "diffusion CUDA kernel failed: diff_fill_rows");
}

// Each launch records whether exact arithmetic was requested, matching rt.exact_kernels. The loop
// runs 1 before 0, so a request left on by the first pass would show in the second.
TEST_F(DiffusionLaunch, ExactKernelsAskTheCpuKernelsForTheirTwinsArithmetic) {
  v2::DiffusionKernelArgs args;
  args.integer(1);
  for (uint8_t exact : {1, 0}) {
    // Clearing limits launches() to this pass's single call.
    device.calls.clear();
    rt.exact_kernels = exact;
    v2::launch_diffusion_kernel(rt, "vision_f32_gemm_rows", 1, 1, 256, args.data());
    ASSERT_EQ(device.launches().size(), 1u);
    EXPECT_EQ(device.launches()[0].exact_arithmetic, exact != 0);
    // Only for the launch: the thread's request is back as it was.
    EXPECT_FALSE(v2::cpu_exact_arithmetic());
  }
}

TEST_F(DiffusionLaunch, SyncAndTraceSwitches) {
  // Off: no synchronisation, nothing printed.
  EXPECT_EQ(launch_with(nullptr, nullptr, false), "");
  EXPECT_TRUE(device.of("stream_sync").empty());
  // A value that does not start with "1" is off.
  EXPECT_EQ(launch_with("yes", "0", true), "");
  // Sync alone: a fault names the kernel and its grid.
  EXPECT_EQ(launch_with("1", nullptr, false), "");
  // With sync on, the launch performs one synchronisation.
  EXPECT_EQ(device.of("stream_sync").size(), 1u);
  EXPECT_EQ(launch_with("1", nullptr, true), "error: diffusion CUDA kernel faulted: diff_silu_rows grid 3x2");
  // Sync and trace: the milliseconds the synchronisation took.
  const std::string timed = launch_with("1", "1", false);
  // The elapsed time varies, so only the prefix (rfind at position 0) and the " ms\n" ending are
  // checked.
  EXPECT_EQ(timed.rfind("[diff] diff_silu_rows grid 3x2 block 256 ", 0), 0u) << timed;
  EXPECT_EQ(timed.substr(timed.size() - 4), " ms\n") << timed;
  // Trace alone: the first traced launch of the process is at zero seconds.
  EXPECT_EQ(launch_with(nullptr, "1", false), "[diff] diff_silu_rows grid 3x2 block 256 at 0.000 s\n");
}

// One GEMM scenario. The uint8 flags are copied into rt, kernels is the expected launch sequence,
// and the last four values describe the product kernel's launch.
struct GemmCase {
  const char* what;
  GgmlType type;
  int32_t in, out, rows;
  uint8_t mma, flash, bf16_q8, exact;
  bool scratch, bias;
  std::vector<std::string> kernels;
  uint32_t grid_x, grid_y, block, shared;  // of the product kernel
};

TEST_F(DiffusionLaunch, GemmChoosesItsKernelByTypeAndAbility) {
  ASSERT_EQ(tembrisol_backend_select(0), 0);  // the wide MMQ shape (4, 2, 4, 4) of a GPU
  // Q8_0 lands on the tiled rows kernel, MMQ or the bf16 GEMM depending on mma, flash, bf16_q8,
  // exact and whether scratch is given. The f32 kernel takes its bias itself, while the Q8_0 rows
  // kernel and the bf16 GEMM are followed by diff_add_bias_rows when a bias is set.
  const std::vector<GemmCase> cases = {
      {"f32 adds its bias itself", GgmlType::F32, 96, 130, 65, 1, 1, 1, 0, true, true,
       {"vision_f32_gemm_rows"}, 3, 2, 256, 0},
      {"bf16", GgmlType::BF16, 96, 64, 64, 0, 0, 0, 0, false, false, {"vision_bf16_gemm_rows"}, 1, 1, 256, 0},
      {"q8_0 2560 wide, bf16 GEMM asked but no flash: rows kernel", GgmlType::Q8_0, 2560, 100, 40, 1, 0, 1, 0, true,
       true, {"q8_matmul_tiled", "diff_add_bias_rows"}, 4, 2, 256, 0},
      {"q8_0 2560 wide on an mma device: MMQ", GgmlType::Q8_0, 2560, 300, 200, 1, 0, 0, 0, true, false,
       {"quantize_q8_blocks_rows", "q80_q8_mmq"}, 3, 2, 512, 81920},
      {"q8_0 with the bf16 GEMM and flash", GgmlType::Q8_0, 2560, 300, 200, 1, 1, 1, 0, true, true,
       {"diff_pack_rows_bf16", "diff_q8_bf16_gemm", "diff_add_bias_rows"}, 3, 2, 256, 0},
      {"exact kernels keep MMQ off", GgmlType::Q8_0, 2560, 300, 200, 1, 0, 0, 1, true, false,
       {"q8_matmul_tiled"}, 10, 7, 256, 0},
      {"no pack scratch: rows kernel", GgmlType::Q8_0, 2560, 300, 200, 1, 1, 1, 0, false, false,
       {"q8_matmul_tiled"}, 10, 7, 256, 0},
      {"k-quant of width 320 is not a multiple of 256", GgmlType::Q4_K, 320, 50, 9, 1, 0, 0, 0, true, false,
       {"q4k_matmul_rows"}, 50, 3, 256, 0},
      {"k-quant fixed-shape MMQ", GgmlType::Q4_K, 512, 50, 70, 1, 0, 0, 0, true, false,
       {"quantize_q8_blocks_rows", "q4k_q8_mmq"}, 2, 2, 512, 0},
      {"no mma: rows kernel", GgmlType::Q6_K, 512, 50, 9, 0, 0, 0, 0, true, false, {"q6k_matmul_rows"}, 50, 3, 256,
       0},
  };
  int pack = 0, scales = 0;
  float input = 0, output = 0;
  for (const GemmCase& c : cases) {
    SCOPED_TRACE(c.what);
    device.calls.clear();
    rt.mma_capable = c.mma;
    rt.flash_attention = c.flash;
    rt.bf16_q8_gemm = c.bf16_q8;
    rt.exact_kernels = c.exact;
    TowerLinear w;
    w.data = reinterpret_cast<void*>(0xD00);
    w.type = static_cast<int32_t>(c.type);
    w.input_width = c.in;
    w.output_width = c.out;
    w.bias = c.bias ? reinterpret_cast<float*>(0xB00) : nullptr;
    v2::run_diffusion_gemm(rt, w, &input, &output, c.rows, c.scratch ? &pack : nullptr, c.scratch ? &scales : nullptr);
    EXPECT_EQ(device.launch_names(), c.kernels);
    const auto launches = device.launches();
    // The product kernel is launch 0 unless a quantize or pack launch comes first. For example,
    // diff_pack_rows_bf16, diff_q8_bf16_gemm, diff_add_bias_rows puts it at 1.
    const size_t product = c.kernels.size() == 1 || c.kernels[1] == "diff_add_bias_rows" ? 0 : 1;
    ASSERT_GT(launches.size(), product);
    const DeviceCall& p = launches[product];
    EXPECT_EQ(p.grid_x, c.grid_x);
    EXPECT_EQ(p.grid_y, c.grid_y);
    EXPECT_EQ(p.block_x, c.block);
    EXPECT_EQ(p.shared, c.shared);
    // In every case the weight pointer is the product kernel's first argument.
    EXPECT_EQ(p.arg_pointer(0), w.data);
  }
  ASSERT_EQ(tembrisol_backend_select(0), 0);
}

// Q8_0 of width 512 with mma and scratch takes quantize, MMQ, then bias: three launches whose
// arguments must agree on the pack, scale and output buffers.
TEST_F(DiffusionLaunch, GemmArgumentsOfTheQuantizedPaths) {
  ASSERT_EQ(tembrisol_backend_select(0), 0);
  int pack = 0, scales = 0;
  float input = 0, output = 0;
  TowerLinear w;
  w.data = reinterpret_cast<void*>(0xD00);
  w.type = static_cast<int32_t>(GgmlType::Q8_0);
  w.input_width = 512;
  w.output_width = 96;
  w.bias = reinterpret_cast<float*>(0xB00);
  rt.mma_capable = 1;
  v2::run_diffusion_gemm(rt, w, &input, &output, 5, &pack, &scales);
  const auto l = device.launches();
  ASSERT_EQ(l.size(), 3u);
  // Activations to int8 with f16 scales, two per 32 values of a row.
  EXPECT_EQ(l[0].grid_x, 2u);
  // One grid row per activation row, 5 here.
  EXPECT_EQ(l[0].grid_y, 5u);
  EXPECT_EQ(l[0].arg_pointer(1), &pack);
  EXPECT_EQ(l[0].arg_pointer(2), &scales);
  EXPECT_EQ(l[0].arg_int(3), 512);
  EXPECT_EQ(l[0].arg_int(4), 32);
  // MMQ reads the packed activations from slot 1 and writes output through slot 3. out (96), rows
  // (5) and 32 fill slots 5 to 7.
  ASSERT_EQ(l[1].args.size(), 8u);
  EXPECT_EQ(l[1].arg_pointer(1), &pack);
  EXPECT_EQ(l[1].arg_pointer(3), &output);
  EXPECT_EQ(l[1].arg_int(5), 96);
  EXPECT_EQ(l[1].arg_int(6), 5);
  EXPECT_EQ(l[1].arg_int(7), 32);
  // The bias is added in place over rows x out values.
  EXPECT_EQ(l[2].arg_pointer(0), &output);
  EXPECT_EQ(l[2].arg_pointer(1), w.bias);
  EXPECT_EQ(l[2].arg_pointer(2), &output);
  EXPECT_EQ(l[2].arg_int(3), 96);
  // 480 is 5 rows times 96 outputs.
  EXPECT_EQ(l[2].arg_long(4), 480);
}

// On the CPU backend the int8 road takes a type's MMQ kernel only where it
// has a native form; the IQ types' MMQ kernels run emulated there, so their
// products keep the rows kernels.
TEST_F(DiffusionLaunch, OnTheCpuBackendTheInt8RoadNeedsANativeMmq) {
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  int pack = 0, scales = 0;
  float input = 0, output = 0;
  rt.mma_capable = 1;
  // Width, rows, scratch and mma are the same for each type, so only the type decides between the
  // int8 route and the rows kernel.
  const std::pair<GgmlType, std::vector<std::string>> cases[] = {
      {GgmlType::Q8_0, {"quantize_q8_blocks_rows", "q80_q8_mmq"}},
      {GgmlType::Q5_K, {"quantize_q8_blocks_rows", "q5k_q8_mmq"}},
      {GgmlType::IQ2_XS, {"iq2xs_matmul_rows"}},
  };
  for (const auto& [type, kernels] : cases) {
    SCOPED_TRACE(v2::ggml_type_id_text(static_cast<int32_t>(type)));
    device.calls.clear();
    TowerLinear w;
    w.data = reinterpret_cast<void*>(0xD00);
    w.type = static_cast<int32_t>(type);
    w.input_width = 512;
    w.output_width = 96;
    // 40 rows with both scratch buffers given.
    v2::run_diffusion_gemm(rt, w, &input, &output, 40, &pack, &scales);
    EXPECT_EQ(device.launch_names(), kernels);
  }
  ASSERT_EQ(tembrisol_backend_select(0), 0);
}

// Both refusals throw before anything is launched, as the empty launch list at the end confirms.
// Each message gives the numeric type id and its name.
TEST_F(DiffusionLaunch, GemmRefusesWeightsNoKernelServes) {
  TowerLinear w;
  w.input_width = 64;
  w.output_width = 8;
  w.type = static_cast<int32_t>(GgmlType::Q5_0);
  float x = 0;
  EXPECT_EQ(thrown_text([&] { v2::run_diffusion_gemm(rt, w, &x, &x, 1, nullptr, nullptr); }),
            "diffusion GEMM: no kernels for weight type 6 (Q5_0)");
  // A row of the table without a float-output rows kernel.
  w.type = static_cast<int32_t>(GgmlType::MXFP4);
  EXPECT_EQ(thrown_text([&] { v2::run_diffusion_gemm(rt, w, &x, &x, 1, nullptr, nullptr); }),
            "diffusion GEMM: weight type 39 (MXFP4) has no rows kernel");
  EXPECT_TRUE(device.launches().empty());
}

// Head dim 64 takes diff_attention_rows even with flash on and packed planes supplied. Head dim
// 128 packs to bf16 and runs the flash kernel unless exact kernels are on or flash is off.
TEST_F(DiffusionLaunch, AttentionTakesTheTensorCoreKernelsOnlyForHeadDim128) {
  float q = 0, k = 0, v = 0, out = 0;
  uint16_t qp = 0, kp = 0, vp = 0;
  rt.flash_attention = 1;
  // Head dim 64 always takes the f32 kernel.
  v2::launch_diffusion_attention(rt, &q, &k, &v, &out, 4, 2, 64, 100, 768, 384, true, &qp, &kp, &vp, 30, 0, 0, false);
  auto l = device.launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].name, "diff_attention_rows");
  EXPECT_EQ(l[0].grid_x, 3u);  // 70 query rows in blocks of 32
  EXPECT_EQ(l[0].grid_y, 4u);
  EXPECT_EQ(l[0].arg_int(6), 64);
  // Query start 30 leaves 100 - 30 = 70 query rows (slot 8) against 100 keys (slot 9).
  EXPECT_EQ(l[0].arg_int(7), 30);
  EXPECT_EQ(l[0].arg_int(8), 70);
  EXPECT_EQ(l[0].arg_int(9), 100);
  EXPECT_EQ(l[0].arg_int(10), 768);
  EXPECT_EQ(l[0].arg_int(11), 384);
  // 0.125 is 1 / sqrt(64).
  EXPECT_EQ(l[0].arg_float(12), 0.125f);
  // Slot 13 carries the causal argument, true here.
  EXPECT_EQ(l[0].arg_int(13), 1);

  device.calls.clear();
  v2::launch_diffusion_attention(rt, &q, &k, &v, &out, 4, 2, 128, 100, 1536, 768, false, &qp, &kp, &vp, 0, 64, 0,
                                 false);
  l = device.launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "diff_pack_attention_bf16");
  EXPECT_EQ(l[0].grid_x, 400u);  // (4 + 2 x 2) heads x 100 rows x 128 values / 256
  // The pack kernel receives log2(e) / sqrt(128) as its scale.
  EXPECT_FLOAT_EQ(l[0].arg_float(11), 1.442695f / std::sqrt(128.0f));
  EXPECT_EQ(l[1].name, "diff_flash_attention_bf16");
  EXPECT_EQ(l[1].block_x, 128u);
  // 64 query rows, from the sixteenth argument, give a grid of 1 by 4 heads.
  EXPECT_EQ(l[1].grid_x, 1u);
  EXPECT_EQ(l[1].grid_y, 4u);
  // The flash kernel reads the packed query plane, not q.
  EXPECT_EQ(l[1].arg_pointer(0), &qp);
  EXPECT_EQ(l[1].arg_int(8), 64);
  EXPECT_EQ(l[1].arg_int(9), 100);

  // Planes already packed by an earlier call of the same sequence.
  device.calls.clear();
  // With the last argument true, the pack launch is skipped and only the flash kernel runs.
  v2::launch_diffusion_attention(rt, &q, &k, &v, &out, 4, 2, 128, 100, 1536, 768, true, &qp, &kp, &vp, 64, 0, 64,
                                 true);
  EXPECT_EQ(device.launch_names(), std::vector<std::string>{"diff_flash_attention_bf16"});

  // Flash with exact kernels, and no flash at all, both fall back to the f32 kernel at head dim
  // 128.
  for (auto [flash, exact] : {std::pair{1, 1}, std::pair{0, 0}}) {
    rt.flash_attention = static_cast<uint8_t>(flash);
    rt.exact_kernels = static_cast<uint8_t>(exact);
    device.calls.clear();
    v2::launch_diffusion_attention(rt, &q, &k, &v, &out, 4, 2, 128, 100, 1536, 768, false, &qp, &kp, &vp, 0, 0, 0,
                                   false);
    EXPECT_EQ(device.launch_names(), std::vector<std::string>{"diff_attention_rows"});
  }
}

// The scratch is 64 KiB plus 128 bytes. The stats kernel writes at its start, finalize writes
// statistics from 8 KiB on, and apply reads them there.
TEST_F(DiffusionLaunch, NormWrappersCarveTheirScratch) {
  alignas(8) uint8_t scratch[64 * 1024 + 8 * 16];
  uint16_t hwc[4];
  v2::VaeLaunchContext ctx{&rt, scratch, hwc};
  rt.vae.norm_groups = 8;
  v2::TowerNorm norm;
  norm.weight = reinterpret_cast<float*>(0xA0);
  norm.bias = reinterpret_cast<float*>(0xB0);
  norm.channels = 48;
  float in = 0, out = 0;
  v2::launch_group_norm(ctx, norm, &in, &out, hwc, 48, 1000, true);
  auto l = device.launches();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "diff_group_norm_stats");
  // One grid column per group (8), with 64 in y.
  EXPECT_EQ(l[0].grid_x, 8u);
  EXPECT_EQ(l[0].grid_y, 64u);
  EXPECT_EQ(l[0].arg_pointer(1), scratch);
  EXPECT_EQ(l[1].name, "diff_group_norm_finalize");
  EXPECT_EQ(l[1].arg_pointer(1), scratch + 8 * 1024);  // statistics after the partial sums
  // 48 / 8 = 6 channels times 1000 pixels gives 6000.
  EXPECT_EQ(l[1].arg_long(4), 6000);                  // values per group
  EXPECT_EQ(l[1].arg_float(5), 1e-6f);
  EXPECT_EQ(l[2].name, "diff_group_norm_apply");
  EXPECT_EQ(l[2].arg_pointer(1), scratch + 8 * 1024);
  EXPECT_EQ(l[2].arg_pointer(5), hwc);
  // Slot 9 carries the SiLU argument passed as true.
  EXPECT_EQ(l[2].arg_int(9), 1);
  EXPECT_EQ(l[2].grid_x, 32u);
  EXPECT_EQ(l[2].grid_y, 2u);
  // 48 is not a multiple of 7, so the wrapper throws.
  rt.vae.norm_groups = 7;
  EXPECT_EQ(thrown_text([&] { v2::launch_group_norm(ctx, norm, &in, &out, nullptr, 48, 1000, false); }),
            "diffusion group norm: 48 channels do not split into 7 groups");

  device.calls.clear();
  // 2000000 pixels with no channels-last output take two launches: stats, then apply.
  v2::launch_channel_rms_norm(ctx, norm, &in, &out, nullptr, 2000000, false);
  l = device.launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "qi_channel_rms_stats");
  EXPECT_EQ(l[0].grid_x, 4096u);  // capped
  EXPECT_EQ(l[0].arg_int(2), 48);
  EXPECT_EQ(l[1].name, "qi_channel_rms_apply");
  // Apply reads the statistics from the start of scratch, unlike group norm's 8 KiB offset.
  EXPECT_EQ(l[1].arg_pointer(1), scratch);
  EXPECT_EQ(l[1].arg_pointer(2), norm.weight);
}

// Unpacked weights launch diff_conv2d directly on the planes. Once conv.packed is set, the planes
// are first converted to channels-last bf16 in ctx's scratch, and the bf16 convolution reads that.
TEST_F(DiffusionLaunch, PackedConvolutionFromPlanesGoesThroughTheChannelsLastScratch) {
  uint16_t hwc[4];
  v2::VaeLaunchContext ctx{&rt, nullptr, hwc};
  v2::TowerConv conv;
  conv.input_channels = 32;
  conv.output_channels = 128;
  conv.kernel = 3;
  conv.weights = reinterpret_cast<float*>(0xC0);
  conv.bias = reinterpret_cast<float*>(0xC8);
  float in = 0, out = 0;
  v2::launch_vae_conv2d_from_planes(ctx, conv, &in, &out, 20, 300);
  EXPECT_EQ(device.launch_names(), std::vector<std::string>{"diff_conv2d"});
  EXPECT_EQ(device.launches()[0].arg_pointer(0), &in);
  EXPECT_EQ(device.launches()[0].grid_x, 10u);
  EXPECT_EQ(device.launches()[0].grid_y, 32u);  // 128 / 4 channel quads x 1 row band

  conv.packed = reinterpret_cast<uint16_t*>(0xE0);
  device.calls.clear();
  v2::launch_vae_conv2d_from_planes(ctx, conv, &in, &out, 20, 300);
  const auto l = device.launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "diff_to_hwc_bf16");
  EXPECT_EQ(l[0].arg_pointer(1), hwc);
  // 6000 is 20 rows times 300 columns, the number of pixels converted.
  EXPECT_EQ(l[0].arg_long(3), 6000);
  EXPECT_EQ(l[1].name, "diff_conv2d_bf16");
  // The bf16 convolution reads hwc instead of the input planes, and conv.packed instead of
  // conv.weights.
  EXPECT_EQ(l[1].arg_pointer(0), hwc);
  EXPECT_EQ(l[1].arg_pointer(1), conv.packed);
  EXPECT_EQ(l[1].grid_x, 3u);
  EXPECT_EQ(l[1].grid_y, 40u);  // 20 rows x 128 / 64
  EXPECT_EQ(l[1].block_x, 128u);
}

}  // namespace
}  // namespace tembrisol::test
