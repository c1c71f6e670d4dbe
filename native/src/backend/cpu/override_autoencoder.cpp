// Native CPU forms of the autoencoders' normalisation and resampling
// kernels: the group norm's statistics and apply passes
// ("diff_group_norm_stats", "diff_group_norm_apply"), the Qwen-Image channel
// RMS norm ("qi_channel_rms_stats", "qi_channel_rms_apply"), the nearest 2x
// upsample ("diff_upsample_nearest_2x") and the Qwen-Image duplicating
// shortcut ("qi_dup_up_add"). The statistics sum in the order of the
// block's threads (each thread's strided run in double, the warp's
// butterfly, the warps in order), the RMS sums run over channels in order per
// pixel, and every elementwise step is the same rounded operation, the
// channels-last copy the same bf16 rounding and slot order: their twins'
// bits. SiLU takes the library's expf, the twin's bits, while the launching
// thread asks for exact arithmetic; otherwise, with AVX-512, a vector
// exponential (within a few units of 2^-24 of it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/cpu/override_attention_tiles.h"
#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "kernels/diffusion/diff_layout.h"
#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

// One (group, slice) block of diff_group_norm_stats with `threads` threads.
void group_slice_stats(const float* values, long long begin, long long end, int threads, double* out,
                       std::vector<double>& sums, std::vector<double>& squares) {
  // Lanes round the thread count up to a multiple of 32 so the warp sums always read whole
  // 32-entry groups, the extra lanes staying 0. For example, 48 threads give 64 lanes (two warps),
  // with lanes 48 to 63 zero.
  const int lanes = (threads + 31) / 32 * 32;
  sums.assign(static_cast<std::size_t>(lanes), 0.0);
  squares.assign(static_cast<std::size_t>(lanes), 0.0);
  // Thread t adds elements begin + t, begin + t + threads and so on, in double. The last pass may
  // cover fewer than `threads` elements. An empty range (begin >= end) leaves every lane at 0.
  for (long long i = begin; i < end; i += threads) {
    const int count = static_cast<int>(std::min<long long>(threads, end - i));
    const float* x = values + i;
    for (int t = 0; t < count; ++t) {
      const double value = static_cast<double>(x[t]);
      sums[t] += value;
      squares[t] += value * value;
    }
  }
  // Each warp's 32 entries are reduced by warp_tree_sum, and the warps are then added in index
  // order. This fixes the summation order.
  double block_sum = 0.0, block_square = 0.0;
  for (int w = 0; w < lanes / 32; ++w) {
    block_sum += warp_tree_sum(sums.data() + 32 * w);
    block_square += warp_tree_sum(squares.data() + 32 * w);
  }
  // The block writes its two partials as a pair: the sum, then the sum of squares.
  out[0] = block_sum;
  out[1] = block_square;
}

// SiLU as the corpus kernels write it.
inline float silu_of(float value) { return value / (1.0f + std::exp(-value)); }

// SiLU over a row with the vector exponential.
TEMBRISOL_AVX512 void silu_row_avx512(float* row, int n) {
  // The row is walked in steps of 16 lanes.
  for (int i = 0; i < n; i += 16) {
    // The tail step masks off lanes past n. For n = 20, the second step has i = 16 and mask 0xF,
    // so only 4 floats are loaded and stored and nothing past the row is touched.
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(row + i, m, attention_tiles::silu_avx512(_mm512_maskz_loadu_ps(m, row + i)));
  }
}

// This is the number of pixels per work item, and also the row stride of the item's 16-row tile
// buffer.
constexpr int kApplyPixels = 1024;

// The apply passes' shape: value(c, p) for channels [0, channels) and
// pixels [0, plane) inside the launch's grid of 32 x 32 tiles, SiLU when
// asked, into CHW f32 or only the channels-last bf16 copy. Work items are 16
// channels by 1024 pixels.
template <typename Value>
void apply_planes(const LaunchGeometry* geometry, float* output, std::uint16_t* output_hwc, int channels, int plane,
                  bool silu, Value&& value_of) {
  // The exact-arithmetic setting is read here on the launching thread, before the pool runs the
  // items.
  const bool exact = cpu_exact_arithmetic();
  // Channels and pixels are clipped to the grid at 32 per grid unit: grid_y covers channels and
  // grid_x covers pixels. With grid_x 3 and plane 100, p_end is 96 and pixels 96 to 99 are left
  // unwritten.
  const int c_end = static_cast<int>(std::min<std::int64_t>(channels, 32LL * geometry->grid_y));
  const int p_end = static_cast<int>(std::min<std::int64_t>(plane, 32LL * geometry->grid_x));
  if (c_end <= 0 || p_end <= 0) return;
  // The item index divided by pixel_blocks picks the channel block, and the remainder picks the
  // pixel block. With c_end 40 and p_end 3000 there are 3 x 3 = 9 items. Item 4 has c0 16, p0 1024
  // and 16 x 1024 values. Item 8 has c0 32, p0 2048 and 8 x 952 values.
  const std::int64_t channel_blocks = (c_end + 15) / 16;
  const std::int64_t pixel_blocks = (p_end + kApplyPixels - 1) / kApplyPixels;
  const std::int64_t items = channel_blocks * pixel_blocks;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    // One tile per chunk is reused by every item of that chunk.
    std::vector<float> tile(16 * kApplyPixels);
    // The vector SiLU is taken only when SiLU is asked for, exact arithmetic is off and
    // q8_dot_level() reports 2. Otherwise silu_of applies.
    const bool vector_silu = silu && !exact && q8_dot_level() == 2;
    for (std::int64_t index = begin; index < end; ++index) {
      const int c0 = static_cast<int>(index / pixel_blocks) * 16;
      const int p0 = static_cast<int>(index % pixel_blocks) * kApplyPixels;
      const int cs = std::min(16, c_end - c0), ps = std::min(kApplyPixels, p_end - p0);
      for (int j = 0; j < cs; ++j) {
        float* row = tile.data() + j * kApplyPixels;
        // value_of fills the row with ps values before SiLU.
        value_of(c0 + j, p0, ps, row);
        if (vector_silu) {
          silu_row_avx512(row, ps);
        } else if (silu) {
          for (int p = 0; p < ps; ++p) row[p] = silu_of(row[p]);
        }
        // The CHW f32 output is written row by row only when there is no channels-last buffer.
        // When output_hwc is given, `output` is not written at all.
        if (output_hwc == nullptr) {
          std::copy(row, row + ps, output + static_cast<std::int64_t>(c0 + j) * plane + p0);
        }
      }
      if (output_hwc == nullptr) continue;
      // The channels-last copy waits until all cs rows of the tile are filled, so each pixel's
      // channels are written together. Slots come from diff_slot_index and rounding from
      // diff_bf16_of.
      for (int p = 0; p < ps; ++p) {
        for (int j = 0; j < cs; ++j) {
          output_hwc[diff_slot_index(p0 + p, channels, c0 + j)] = diff_bf16_of(tile[j * kApplyPixels + p]);
        }
      }
    }
  }, worth_the_pool_exp(static_cast<std::int64_t>(c_end) * p_end));
}

}  // namespace

// Each (group, slice) block writes two doubles at (group x slices + slice) x 2. Groups are clipped
// to grid_x and slices to grid_y, but the stride uses the full slice count.
void native_diff_group_norm_stats(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* partials = launch_arg<double*>(args, 1);
  const int channels = launch_arg<int>(args, 2);
  const int plane = launch_arg<int>(args, 3);
  const int groups = std::min(launch_arg<int>(args, 4), geometry->grid_x);
  const int slices = launch_arg<int>(args, 5);
  const int slices_run = std::min(slices, geometry->grid_y);
  const int threads = geometry->block_x;
  // The unclipped group count is checked as well, because `channels` is divided by it next.
  if (groups <= 0 || slices_run <= 0 || threads <= 0 || launch_arg<int>(args, 4) <= 0) return;
  // A group is channels / groups consecutive channel planes, so its elements are contiguous in the
  // input.
  const long long elements = static_cast<long long>(channels / launch_arg<int>(args, 4)) * plane;
  // Slices take the ceiling share. With 1000 elements and 3 slices, per_slice is 334, giving [0,
  // 334), [334, 668) and [668, 1000). A slice starting past the end sums nothing and writes zeros.
  const long long per_slice = (elements + slices - 1) / slices;
  const std::int64_t items = static_cast<std::int64_t>(groups) * slices_run;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    // These buffers are reused across the chunk's items; group_slice_stats reassigns them for each
    // item.
    std::vector<double> sums, squares;
    for (std::int64_t index = begin; index < end; ++index) {
      const int group = static_cast<int>(index / slices_run);
      const int slice = static_cast<int>(index % slices_run);
      const long long first = static_cast<long long>(slice) * per_slice;
      const long long last = std::min(first + per_slice, elements);
      group_slice_stats(input + static_cast<long long>(group) * elements, first, last, threads,
                        partials + (static_cast<long long>(group) * slices + slice) * 2, sums, squares);
    }
  }, worth_the_pool(static_cast<std::int64_t>(groups) * elements));
}

void native_diff_group_norm_apply(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* stats = launch_arg<const float*>(args, 1);
  const auto* weight = launch_arg<const float*>(args, 2);
  const auto* bias = launch_arg<const float*>(args, 3);
  auto* output = launch_arg<float*>(args, 4);
  auto* output_hwc = launch_arg<std::uint16_t*>(args, 5);
  const int channels = launch_arg<int>(args, 6);
  const int plane = launch_arg<int>(args, 7);
  const int groups = launch_arg<int>(args, 8);
  const int silu = launch_arg<int>(args, 9);
  // A group count of zero, or more groups than channels, writes nothing.
  if (groups <= 0 || channels / groups <= 0) return;
  const int per_group = channels / groups;
  apply_planes(geometry, output, output_hwc, channels, plane, silu != 0, [&](int c, int p0, int count, float* row) {
    // Channel c reads the mean and inverse of group c / per_group. These are two floats per group
    // in `stats`.
    const int g = c / per_group;
    const float mean = stats[2 * g], inverse = stats[2 * g + 1], w = weight[c], b = bias[c];
    const float* x = input + static_cast<std::int64_t>(c) * plane + p0;
    // The operations are rounded in this order: subtract, times inverse, times weight, plus bias.
    for (int p = 0; p < count; ++p) row[p] = (x[p] - mean) * inverse * w + b;
  });
}

// For each pixel, the squares are summed over channels in channel order in float, and the scale is
// 1 / sqrt(mean square + 1e-12). An all-zero pixel therefore gets 1e6 rather than infinity.
void native_qi_channel_rms_stats(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* scales = launch_arg<float*>(args, 1);
  const int channels = launch_arg<int>(args, 2);
  const int plane = launch_arg<int>(args, 3);
  if (plane <= 0) return;
  constexpr int kPixels = 256;
  // Items are blocks of 256 pixels, so each channel's run of pixels is read contiguously into
  // `sums`.
  for_each_chunk((plane + kPixels - 1) / kPixels, [&](std::int64_t begin, std::int64_t end) {
    float sums[kPixels];
    for (std::int64_t block = begin; block < end; ++block) {
      const std::int64_t p0 = block * kPixels;
      const int count = static_cast<int>(std::min<std::int64_t>(kPixels, plane - p0));
      std::fill(sums, sums + count, 0.0f);
      for (int c = 0; c < channels; ++c) {
        const float* x = input + static_cast<std::int64_t>(c) * plane + p0;
        for (int p = 0; p < count; ++p) sums[p] += x[p] * x[p];
      }
      for (int p = 0; p < count; ++p) scales[p0 + p] = 1.0f / std::sqrt(sums[p] / static_cast<float>(channels) + 1.0e-12f);
    }
  }, worth_the_pool(static_cast<std::int64_t>(channels) * plane));
}

void native_qi_channel_rms_apply(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* scales = launch_arg<const float*>(args, 1);
  const auto* gamma = launch_arg<const float*>(args, 2);
  auto* output = launch_arg<float*>(args, 3);
  auto* output_hwc = launch_arg<std::uint16_t*>(args, 4);
  const int channels = launch_arg<int>(args, 5);
  const int plane = launch_arg<int>(args, 6);
  const int silu = launch_arg<int>(args, 7);
  // Each value is input x pixel scale x channel gamma, with no mean subtracted.
  apply_planes(geometry, output, output_hwc, channels, plane, silu != 0, [&](int c, int p0, int count, float* row) {
    const float g = gamma[c];
    const float* x = input + static_cast<std::int64_t>(c) * plane + p0;
    const float* s = scales + p0;
    for (int p = 0; p < count; ++p) row[p] = x[p] * s[p] * g;
  });
}

void native_diff_upsample_nearest_2x(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int channels = launch_arg<int>(args, 2);
  const int height = launch_arg<int>(args, 3);
  const int width = launch_arg<int>(args, 4);
  if (channels <= 0 || height <= 0 || width <= 0) return;
  // Each output row is twice the input width, and each input pixel appears twice in a row. Width 3
  // turns [a b c] into [a a b b c c].
  const std::int64_t wide = 2LL * width;
  // An item is one output row: channel c, row y.
  const std::int64_t rows = static_cast<std::int64_t>(channels) * 2 * height;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      // Output row y of channel c reads input row y / 2, so each input row appears twice.
      const std::int64_t c = r / (2LL * height), y = r % (2LL * height);
      const float* in = input + (c * height + y / 2) * width;
      float* out = output + r * wide;
      for (std::int64_t x = 0; x < wide; ++x) out[x] = in[x / 2];
    }
  }, worth_the_pool(rows * wide));
}

// The result is added into `output`, so `output` must already hold the other branch's values.
void native_qi_dup_up_add(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int out_channels = launch_arg<int>(args, 2);
  const int factor = launch_arg<int>(args, 3);
  const int repeats = launch_arg<int>(args, 4);
  const int t_keep = launch_arg<int>(args, 5);
  const int height = launch_arg<int>(args, 6);
  const int width = launch_arg<int>(args, 7);
  // A zero `repeats` returns early, because the source channel is divided by it.
  if (out_channels <= 0 || height <= 0 || width <= 0 || repeats == 0) return;
  const std::int64_t wide = 2LL * width;
  const std::int64_t rows = static_cast<std::int64_t>(out_channels) * 2 * height;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t oc = r / (2LL * height), y = r % (2LL * height);
      // Even and odd columns take the two source channels of their slot.
      const std::int64_t slot = static_cast<std::int64_t>(t_keep) * 4 + (y & 1) * 2;
      const float* even = input + (((oc * factor + slot) / repeats) * height + y / 2) * width;
      const float* odd = input + (((oc * factor + slot + 1) / repeats) * height + y / 2) * width;
      float* out = output + r * wide;
      for (std::int64_t x = 0; x < wide; ++x) out[x] += (x & 1) != 0 ? odd[x / 2] : even[x / 2];
    }
  }, worth_the_pool(rows * wide));
}

}  // namespace tembrisol::v2
