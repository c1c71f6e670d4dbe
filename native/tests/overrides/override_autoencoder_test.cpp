// The native group norm (statistics and apply), channel RMS norm (scales and
// apply), nearest upsample and duplicating shortcut of the autoencoders
// against their emulated twins: slices that are short or empty, blocks of
// 128 and 256 threads, planes and channel counts off the 32 x 32 tiles, SiLU
// on and off, CHW and channels-last bf16 output. Everything gives the twins'
// bits but SiLU with AVX-512, whose vector exponential stays within a few
// units of 2^-24 of the value (its exact form, asked for by the launching
// thread, gives the twin's bits too).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/cpu/override_common.h"
#include "override_test_util.h"

namespace override_test {
namespace {

using Launch = int (*)(const char*, unsigned, unsigned, unsigned, unsigned, std::vector<void*>);

int launch_native_exact(const char* name, unsigned gx, unsigned gy, unsigned block, unsigned shared,
                        std::vector<void*> args) {
  const tv::CpuExactArithmeticScope exact(true);
  return launch_native(name, gx, gy, block, shared, std::move(args));
}

// An apply pass natively, natively with exact arithmetic and emulated, over
// planes of `values` floats: the same bits where SiLU is off or below
// AVX-512 (and always in the exact form), else within a few units of 2^-24
// of each value. run(launch, planes) returns the channels-last copy.
template <typename Run>
void expect_apply_meets_twin(Run&& run, std::size_t values, bool silu, const std::string& what) {
  std::vector<float> native(values + 4, -3.0f), twin(values + 4, -3.0f), exact(values + 4, -3.0f);
  const std::vector<std::uint16_t> native_hwc = run(launch_native, native);
  const std::vector<std::uint16_t> twin_hwc = run(launch_twin, twin);
  const std::vector<std::uint16_t> exact_hwc = run(launch_native_exact, exact);
  EXPECT_TRUE(same_bits(exact, twin)) << what;
  EXPECT_TRUE(same_bits(exact_hwc, twin_hwc)) << what;
  if (!silu || tv::q8_dot_level() < 2) {
    EXPECT_TRUE(same_bits(native, twin)) << what;
    EXPECT_TRUE(same_bits(native_hwc, twin_hwc)) << what;
    return;
  }
  for (std::size_t i = 0; i < values; ++i) EXPECT_WITHIN(native[i], twin[i], 8 * kUnit * std::fabs(twin[i]), what);
}

TEST(OverrideAutoencoder, GroupNormStatisticsGiveTheTwinsBits) {
  struct Case {
    int channels, plane, groups, slices;
    unsigned block;
  };
  for (const Case& c : {Case{32, 1000, 8, 64, 256}, Case{12, 37, 3, 64, 256}, Case{64, 4096, 32, 64, 128},
                        Case{6, 5, 2, 4, 256}}) {
    const std::string what = std::to_string(c.channels) + " channels of " + std::to_string(c.plane) + ", " +
                             std::to_string(c.groups) + " groups, " + std::to_string(c.slices) + " slices, block " +
                             std::to_string(c.block);
    const std::vector<float> input = normal_values(static_cast<std::size_t>(c.channels) * c.plane, c.plane, 1.5f, 0.3f);
    auto run = [&](Launch launch) {
      std::vector<double> partials(static_cast<std::size_t>(c.groups) * c.slices * 2 + 2, -7.0);
      const float* in = input.data();
      double* out = partials.data();
      int channels = c.channels, plane = c.plane, groups = c.groups, slices = c.slices;
      std::vector<void*> args = {&in, &out, &channels, &plane, &groups, &slices};
      EXPECT_EQ(launch("diff_group_norm_stats", c.groups, c.slices, c.block, 0, args), 0);
      return partials;
    };
    EXPECT_TRUE(same_bits(run(launch_native), run(launch_twin))) << what;
  }
}

// The apply passes of both norms over CHW planes or into channels-last bf16.
struct ApplyCase {
  int channels, plane;
  bool silu, hwc;
};

template <typename Args>
std::vector<std::uint16_t> run_apply(Launch launch, const char* name, const ApplyCase& c, std::vector<float>& planes,
                                     Args&& args_with) {
  const int channels = c.channels;
  std::vector<std::uint16_t> hwc(c.hwc ? static_cast<std::size_t>(c.channels) * c.plane + 4 : 0, 0xBEEF);
  float* out = planes.data();
  std::uint16_t* out_hwc = c.hwc ? hwc.data() : nullptr;
  std::vector<void*> args = args_with(&out, &out_hwc);
  EXPECT_EQ(launch(name, static_cast<unsigned>((c.plane + 31) / 32), static_cast<unsigned>((channels + 31) / 32), 256,
                   0, args),
            0)
      << name;
  return hwc;
}

const ApplyCase kApplyCases[] = {
    {48, 70, false, false}, {48, 70, true, false}, {48, 1100, true, true}, {20, 33, true, false}};

TEST(OverrideAutoencoder, GroupNormApplyGivesTheTwinsBits) {
  for (const ApplyCase& c : kApplyCases) {
    const std::string what = std::to_string(c.channels) + " x " + std::to_string(c.plane) +
                             (c.silu ? " silu" : "") + (c.hwc ? " hwc" : "");
    const int groups = 4;
    const std::vector<float> input = normal_values(static_cast<std::size_t>(c.channels) * c.plane, 11, 2.0f, 0.5f);
    const std::vector<float> stats = normal_values(2 * groups, 12, 0.3f, 1.0f);
    const std::vector<float> weight = normal_values(c.channels, 13, 0.2f, 1.0f);
    const std::vector<float> bias = normal_values(c.channels, 14, 0.3f);
    auto run = [&](Launch launch, std::vector<float>& planes) {
      const float* in = input.data();
      const float* st = stats.data();
      const float* w = weight.data();
      const float* b = bias.data();
      int channels = c.channels, plane = c.plane, g = groups, silu = c.silu ? 1 : 0;
      return run_apply(launch, "diff_group_norm_apply", c, planes, [&](float** out, std::uint16_t** out_hwc) {
        return std::vector<void*>{&in, &st, &w, &b, out, out_hwc, &channels, &plane, &g, &silu};
      });
    };
    expect_apply_meets_twin(run, input.size(), c.silu, what);
  }
}

TEST(OverrideAutoencoder, ChannelRmsNormGivesTheTwinsBits) {
  for (const ApplyCase& c : kApplyCases) {
    const std::string what = std::to_string(c.channels) + " x " + std::to_string(c.plane) +
                             (c.silu ? " silu" : "") + (c.hwc ? " hwc" : "");
    const std::vector<float> input = normal_values(static_cast<std::size_t>(c.channels) * c.plane, 21, 2.0f, 0.5f);
    const std::vector<float> gamma = normal_values(c.channels, 22, 0.2f, 1.0f);
    auto scales_of = [&](Launch launch) {
      std::vector<float> scales(c.plane + 3, -5.0f);
      const float* in = input.data();
      float* s = scales.data();
      int channels = c.channels, plane = c.plane;
      std::vector<void*> args = {&in, &s, &channels, &plane};
      EXPECT_EQ(launch("qi_channel_rms_stats", static_cast<unsigned>((c.plane + 255) / 256), 1, 256, 0, args), 0);
      return scales;
    };
    const std::vector<float> scales = scales_of(launch_native);
    EXPECT_TRUE(same_bits(scales, scales_of(launch_twin))) << what;
    auto run = [&](Launch launch, std::vector<float>& planes) {
      const float* in = input.data();
      const float* s = scales.data();
      const float* g = gamma.data();
      int channels = c.channels, plane = c.plane, silu = c.silu ? 1 : 0;
      return run_apply(launch, "qi_channel_rms_apply", c, planes, [&](float** out, std::uint16_t** out_hwc) {
        return std::vector<void*>{&in, &s, &g, out, out_hwc, &channels, &plane, &silu};
      });
    };
    expect_apply_meets_twin(run, input.size(), c.silu, what);
  }
}

TEST(OverrideAutoencoder, UpsampleAndDuplicatingShortcutGiveTheTwinsBits) {
  struct Case {
    int channels, height, width;
  };
  for (const Case& c : {Case{3, 5, 7}, Case{8, 32, 33}, Case{2, 1, 1}}) {
    const std::string what = std::to_string(c.channels) + " x " + std::to_string(c.height) + " x " +
                              std::to_string(c.width);
    const std::vector<float> input = normal_values(static_cast<std::size_t>(c.channels) * c.height * c.width, 31);
    const std::size_t out = static_cast<std::size_t>(c.channels) * 4 * c.height * c.width;
    auto upsample = [&](Launch launch) {
      std::vector<float> output(out + 3, -9.0f);
      const float* in = input.data();
      float* o = output.data();
      int channels = c.channels, height = c.height, width = c.width;
      std::vector<void*> args = {&in, &o, &channels, &height, &width};
      EXPECT_EQ(launch("diff_upsample_nearest_2x", 7, 1, 256, 0, args), 0);
      return output;
    };
    EXPECT_TRUE(same_bits(upsample(launch_native), upsample(launch_twin))) << what;
    // Shortcuts of a time-upsampling level (factor 8, kept slot 1) and of a
    // plain one (factor 4, kept slot 0), onto an output already written.
    for (const auto& [factor, repeats, t_keep] : {std::array<int, 3>{8, 4, 1}, std::array<int, 3>{4, 2, 0}}) {
      const int out_channels = c.channels * repeats / factor;
      if (out_channels < 1) continue;
      auto shortcut = [&](Launch launch) {
        std::vector<float> output = normal_values(static_cast<std::size_t>(out_channels) * 4 * c.height * c.width + 3, 32);
        const float* in = input.data();
        float* o = output.data();
        int oc = out_channels, f = factor, r = repeats, t = t_keep, height = c.height, width = c.width;
        std::vector<void*> args = {&in, &o, &oc, &f, &r, &t, &height, &width};
        EXPECT_EQ(launch("qi_dup_up_add", 5, 1, 256, 0, args), 0);
        return output;
      };
      EXPECT_TRUE(same_bits(shortcut(launch_native), shortcut(launch_twin))) << what << " factor " << factor;
    }
  }
}

}  // namespace
}  // namespace override_test
