// The autoencoder's normalisation, resampling and layout kernels as emulated
// corpus entries against plain loops: the three-pass group norm (double
// partials, short and empty slices, CHW or channels-last bf16 output), the
// channel RMS norm on a 2048 x 2048 plane, the CHW to channels-last
// conversion, both nearest upsamplers and the duplicating up-block shortcut.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diff_test_util.h"

namespace {

using corpus_test::normal_values;
using diff_test::expect_tail;
using diff_test::hwc_index;
using diff_test::kSentinel;
using diff_test::kWordSentinel;
using diff_test::launch;
using diff_test::with_tail;
using tembrisol::v2::diff_bf16_of;

// Reference SiLU in double, x times the logistic of x, applied to the expected values when the
// kernel's silu flag is on.
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Blocks needed to cover n items 32 at a time, rounded up: 35 pixels give 2 tiles and 48 channels
// give 2.
unsigned tiles(int n) { return static_cast<unsigned>((n + 31) / 32); }

TEST(DiffGroupNorm, ThreePassesInDoubleWithShortAndEmptySlices) {
  // 48 channels in 4 groups over a 7 x 5 plane: 420 values a group, so 64
  // slices of 7 fill 60 and leave 4 empty. A mean of 1,000 at unit spread
  // needs the double partials: float sums of squares would lose the variance.
  const int channels = 48, groups = 4, plane = 35, slices = 64;
  // Values in one group, contiguous in CHW because a group's channels are adjacent: 48 / 4 x 35 =
  // 420.
  const int per_group = channels / groups * plane;
  std::vector<float> input = normal_values(static_cast<std::size_t>(channels) * plane, 1);
  // i / per_group is the group index, so group g centres near 1000 + 10 g and each group has its
  // own mean for the finalize step to recover.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] += 1000.0f + 10.0f * static_cast<float>(i / per_group);
  const std::vector<float> weight = normal_values(channels, 2), bias = normal_values(channels, 3);

  // Layout is [group][slice][sum, sum of squares]; the 4 extra entries past groups x slices x 2
  // start at -1.
  std::vector<double> partials(static_cast<std::size_t>(groups) * slices * 2 + 4, -1.0);
  ASSERT_EQ(launch("diff_group_norm_stats", groups, slices, 256, input.data(), partials.data(), channels, plane,
                   groups, slices),
            0);
  // Slice length rounded up: ceil(420 / 64) = 7, so slices 0..59 cover 420 values and slices
  // 60..63 start at or past 420 and sum nothing.
  const int per_slice = (per_group + slices - 1) / slices;
  for (int g = 0; g < groups; ++g) {
    for (int s = 0; s < slices; ++s) {
      double sum = 0, square = 0;
      for (int i = s * per_slice; i < std::min(per_group, (s + 1) * per_slice); ++i) {
        const double v = input[g * per_group + i];
        sum += v;
        square += v * v;
      }
      // Partials for slice s of group g sit at entry (g x slices + s) x 2, sum first and square
      // second.
      const double* got = &partials[(g * slices + s) * 2];
      ASSERT_NEAR(got[0], sum, 1e-9 * (1 + std::fabs(sum))) << g << " " << s;
      ASSERT_NEAR(got[1], square, 1e-9 * (1 + square)) << g << " " << s;
      // An empty slice must report exactly zero, not leftover or uninitialised data; slice 60
      // starts at 60 x 7 = 420 = per_group.
      if (s * per_slice >= per_group) {
        ASSERT_EQ(got[0], 0.0) << "empty slice " << s;
      }
    }
  }

  // Two floats per group, mean then inverse deviation, plus two sentinel entries that show whether
  // finalize writes past 2 x groups.
  std::vector<float> stats(2 * groups + 2, kSentinel);
  // One block folds all 64 slice partials of every group; the element count goes in as long long
  // and the epsilon is 1e-6.
  ASSERT_EQ(launch("diff_group_norm_finalize", 1, 1, 256, (const double*)partials.data(), stats.data(), groups,
                   slices, (long long)per_group, 1e-6f),
            0);
  // The reference takes the mean first and then squares deviations around it in double,
  // independently of the partials, so a kernel using the one-pass sum-of-squares formula must
  // still match it.
  std::vector<double> mean(groups), inverse(groups);
  for (int g = 0; g < groups; ++g) {
    double sum = 0, square = 0;
    for (int i = 0; i < per_group; ++i) sum += input[g * per_group + i];
    mean[g] = sum / per_group;
    for (int i = 0; i < per_group; ++i) square += (input[g * per_group + i] - mean[g]) * (input[g * per_group + i] - mean[g]);
    // Population variance (divided by per_group, not per_group - 1) plus the same 1e-6 epsilon.
    inverse[g] = 1.0 / std::sqrt(square / per_group + 1e-6);
    ASSERT_NEAR(stats[2 * g], mean[g], 1e-4) << g;
    ASSERT_NEAR(stats[2 * g + 1], inverse[g], 1e-5 * inverse[g]) << g;
  }
  // Only the first slot past the 2 x groups statistics is checked here.
  ASSERT_EQ(stats[2 * groups], kSentinel);

  // Apply, CHW (with and without SiLU), then channels-last only: the CHW
  // buffer must stay untouched in that call.
  for (const int silu_on : {0, 1}) {
    // The output buffer carries a guard tail that expect_tail checks after the launch.
    std::vector<float> chw = with_tail(std::vector<float>(input.size(), 0.0f));
    // Grid is tiles(plane) x tiles(channels), 2 x 2 blocks here; a null bf16 pointer asks for CHW
    // float output only.
    ASSERT_EQ(launch("diff_group_norm_apply", tiles(plane), tiles(channels), 256, input.data(),
                     (const float*)stats.data(), weight.data(), bias.data(), chw.data(),
                     static_cast<unsigned short*>(nullptr), channels, plane, groups, silu_on),
              0);
    for (int c = 0; c < channels; ++c) {
      // 48 / 4 = 12 channels per group, so channel 25 belongs to group 2.
      const int g = c / (channels / groups);
      for (int p = 0; p < plane; ++p) {
        // Normalise with the group's statistics, then apply the per-channel affine weight and
        // bias.
        double want = (input[c * plane + p] - mean[g]) * inverse[g] * weight[c] + bias[c];
        if (silu_on) want = silu(want);
        ASSERT_NEAR(chw[c * plane + p], want, 2e-4 * (1 + std::fabs(want))) << c << " " << p << " silu " << silu_on;
      }
    }
    expect_tail(chw, input.size(), "group norm apply");

    // This buffer starts at 5.0 and must still hold 5.0 after the call, which shows that a
    // non-null bf16 pointer makes the kernel write only the channels-last output.
    std::vector<float> untouched = with_tail(std::vector<float>(input.size(), 5.0f));
    std::vector<std::uint16_t> hwc(input.size() + 16, kWordSentinel);
    ASSERT_EQ(launch("diff_group_norm_apply", tiles(plane), tiles(channels), 256, input.data(),
                     (const float*)stats.data(), weight.data(), bias.data(), untouched.data(), hwc.data(), channels,
                     plane, groups, silu_on),
              0);
    for (int c = 0; c < channels; ++c) {
      // Expected words are the bf16 rounding of this iteration's CHW results, so both layouts must
      // compute the same float before rounding.
      for (int p = 0; p < plane; ++p) ASSERT_EQ(hwc[hwc_index(p, channels, c)], diff_bf16_of(chw[c * plane + p])) << c << " " << p;
    }
    // The 16 words past the image must keep their sentinel.
    for (std::size_t i = input.size(); i < hwc.size(); ++i) ASSERT_EQ(hwc[i], kWordSentinel);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(untouched[i], 5.0f) << i;
  }
}

TEST(QiChannelRms, StatsFillEveryPixelOfA2048Plane) {
  // 4,194,304 pixels under the launcher's 4,096-block cap: each thread
  // strides over four pixels.
  const int channels = 2, plane = 2048 * 2048;
  std::vector<float> input = normal_values(static_cast<std::size_t>(channels) * plane, 4);
  std::vector<float> scales = with_tail(std::vector<float>(plane, kSentinel));
  // Launched with exactly the 4,096-block cap so that the strided loop, not the grid, reaches the
  // last pixels.
  ASSERT_EQ(launch("qi_channel_rms_stats", 4096, 1, 256, (const float*)input.data(), scales.data(), channels, plane), 0);
  for (int p = 0; p < plane; ++p) {
    const double a = input[p], b = input[plane + p];
    // Inverse root mean square across the two channels of one pixel, with epsilon 1e-12.
    const double want = 1.0 / std::sqrt((a * a + b * b) / channels + 1e-12);
    ASSERT_NEAR(scales[p], want, 1e-5 * want) << p;
  }
  expect_tail(scales, plane, "channel rms stats");
}

TEST(QiChannelRms, ApplyInEitherLayout) {
  const int channels = 32, plane = 50;
  const std::vector<float> input = normal_values(channels * plane, 5);
  const std::vector<float> gamma = normal_values(channels, 6);
  // Scales are computed by the stats kernel already checked above and feed both apply calls.
  std::vector<float> scales(plane);
  ASSERT_EQ(launch("qi_channel_rms_stats", 1, 1, 256, input.data(), scales.data(), channels, plane), 0);
  for (const int silu_on : {0, 1}) {
    std::vector<float> chw = with_tail(std::vector<float>(channels * plane, 0.0f));
    // The first call asks for CHW floats only, with a null bf16 pointer; the second below asks for
    // channels-last bf16 only, with a null float pointer.
    ASSERT_EQ(launch("qi_channel_rms_apply", tiles(plane), tiles(channels), 256, input.data(),
                     (const float*)scales.data(), gamma.data(), chw.data(), static_cast<unsigned short*>(nullptr),
                     channels, plane, silu_on),
              0);
    std::vector<std::uint16_t> hwc(channels * plane + 16, kWordSentinel);
    ASSERT_EQ(launch("qi_channel_rms_apply", tiles(plane), tiles(channels), 256, input.data(),
                     (const float*)scales.data(), gamma.data(), static_cast<float*>(nullptr), hwc.data(), channels,
                     plane, silu_on),
              0);
    for (int p = 0; p < plane; ++p) {
      double square = 0;
      for (int c = 0; c < channels; ++c) square += double(input[c * plane + p]) * input[c * plane + p];
      for (int c = 0; c < channels; ++c) {
        // Each value is divided by its pixel's RMS over all 32 channels, then multiplied by the
        // channel's gamma.
        double want = input[c * plane + p] / std::sqrt(square / channels + 1e-12) * gamma[c];
        if (silu_on) want = silu(want);
        ASSERT_NEAR(chw[c * plane + p], want, 1e-5 * (1 + std::fabs(want))) << c << " " << p;
        // Channels-last words must equal the bf16 rounding of the CHW result at the same channel
        // and pixel.
        ASSERT_EQ(hwc[hwc_index(p, channels, c)], diff_bf16_of(chw[c * plane + p])) << c << " " << p;
      }
    }
    expect_tail(chw, channels * plane, "channel rms apply");
    for (int i = channels * plane; i < channels * plane + 16; ++i) ASSERT_EQ(hwc[i], kWordSentinel);
  }
}

TEST(DiffLayout, ChwToChannelsLastBf16) {
  // 37 = 32 + 5 pixels and 48 = 32 + 16 channels, so the last tile in each direction is only
  // partly live.
  const int channels = 48, plane = 37;  // partial tiles in both directions
  const std::vector<float> input = normal_values(channels * plane, 7);
  std::vector<std::uint16_t> hwc(channels * plane + 16, kWordSentinel);
  ASSERT_EQ(launch("diff_to_hwc_bf16", tiles(plane), tiles(channels), 256, input.data(), hwc.data(), channels, plane),
            0);
  for (int c = 0; c < channels; ++c) {
    // Conversion must be an exact bf16 rounding, hence ASSERT_EQ rather than a tolerance.
    for (int p = 0; p < plane; ++p) ASSERT_EQ(hwc[hwc_index(p, channels, c)], diff_bf16_of(input[c * plane + p]));
  }
  for (int i = channels * plane; i < channels * plane + 16; ++i) ASSERT_EQ(hwc[i], kWordSentinel);
}

TEST(DiffUpsample, NearestTwoTimesInEitherLayout) {
  struct Case {
    int channels, height, width;
  };
  // A 1 x 1 image gives the smallest output, 2 x 2; 3 x 5 has odd sides in both directions.
  for (const Case t : {Case{16, 1, 1}, Case{32, 3, 5}}) {
    const std::string what = std::to_string(t.channels) + " x " + std::to_string(t.height) + " x " +
                             std::to_string(t.width);
    // Doubling both sides quadruples the plane: 3 x 5 gives 6 x 10 = 60 pixels.
    const int out_plane = 4 * t.height * t.width;
    const long long elements = static_cast<long long>(t.channels) * out_plane;
    const std::vector<float> input = normal_values(t.channels * t.height * t.width, 8);
    std::vector<float> chw = with_tail(std::vector<float>(elements, 0.0f));
    std::vector<std::uint16_t> hwc(elements + 16, kWordSentinel);
    // One block for the whole output: the loops stride.
    ASSERT_EQ(launch("diff_upsample_nearest_2x", 1, 1, 256, input.data(), chw.data(), t.channels, t.height, t.width), 0);
    ASSERT_EQ(launch("diff_upsample_nearest_2x_hwc_bf16", 1, 1, 256, input.data(), hwc.data(), t.channels, t.height,
                     t.width),
              0);
    for (int c = 0; c < t.channels; ++c) {
      for (int y = 0; y < 2 * t.height; ++y) {
        for (int x = 0; x < 2 * t.width; ++x) {
          // Nearest sampling: output (y, x) reads source (y / 2, x / 2), so output (5, 9) reads
          // source (2, 4).
          const float want = input[(c * t.height + y / 2) * t.width + x / 2];
          // Output pixels are row-major in rows of width 2 x width.
          const int pixel = y * 2 * t.width + x;
          ASSERT_EQ(chw[c * out_plane + pixel], want) << what;
          ASSERT_EQ(hwc[hwc_index(pixel, t.channels, c)], diff_bf16_of(want)) << what;
        }
      }
    }
    expect_tail(chw, elements, what);
    for (long long i = elements; i < elements + 16; ++i) ASSERT_EQ(hwc[i], kWordSentinel) << what;
  }
}

TEST(QiDupUpAdd, AddsTheDuplicatedChannelOfEachSlot) {
  // The reference operation: repeat each input channel `repeats` times, read
  // the result as [out_channels][factor], and for output pixel (y, x) take
  // entry t_keep x 4 + (y mod 2) x 2 + (x mod 2) of its channel's row.
  struct Case {
    // The repeat count, the factor and the kept slot index the reference in the comment above; why
    // labels failures.
    int out_channels, factor, repeats, t_keep;
    const char* why;
  };
  const Case cases[] = {
      {3, 4, 4, 0, "repeats = factor: channel oc everywhere"},
      {3, 4, 1, 0, "repeats 1: the 2 x 2 block takes channels 4 oc .. 4 oc + 3"},
      {2, 8, 2, 1, "two temporal slots, the second kept"},
  };
  const int height = 3, width = 2;
  for (const Case& t : cases) {
    // Input channels that repeat into out_channels x factor entries: 3 x 4 / 4 = 3, 3 x 4 / 1 =
    // 12, 2 x 8 / 2 = 8.
    const int in_channels = t.out_channels * t.factor / t.repeats;
    const std::vector<float> input = normal_values(in_channels * height * width, 9);
    std::vector<int> repeated;
    // Channel c appears repeats times in a row, so with repeats 2 the list starts 0, 0, 1, 1, 2,
    // 2.
    for (int c = 0; c < in_channels; ++c) repeated.insert(repeated.end(), t.repeats, c);
    const int out_plane = 4 * height * width;
    // Random starting output: the kernel must add into it, not overwrite it.
    const std::vector<float> start = normal_values(t.out_channels * out_plane, 10);
    std::vector<float> output = with_tail(start);
    ASSERT_EQ(launch("qi_dup_up_add", 1, 1, 256, input.data(), output.data(), t.out_channels, t.factor, t.repeats,
                     t.t_keep, height, width),
              0);
    for (int oc = 0; oc < t.out_channels; ++oc) {
      for (int y = 0; y < 2 * height; ++y) {
        for (int x = 0; x < 2 * width; ++x) {
          // Third case, oc 0, t_keep 1, y 0, x 1: entry 0 x 8 + 4 + 0 + 1 = 5, and repeated[5] =
          // 2.
          const int c = repeated[oc * t.factor + t.t_keep * 4 + (y % 2) * 2 + x % 2];
          if (t.repeats == t.factor) {
            ASSERT_EQ(c, oc);
          }
          if (t.repeats == 1) {
            ASSERT_EQ(c, 4 * oc + (y % 2) * 2 + x % 2);
          }
          const int at = oc * out_plane + y * 2 * width + x;
          // The chosen channel is read at the nearest source pixel (y / 2, x / 2) and added to the
          // starting value.
          ASSERT_EQ(output[at], start[at] + input[(c * height + y / 2) * width + x / 2]) << t.why;
        }
      }
    }
    expect_tail(output, start.size(), t.why);
  }
}

}  // namespace
