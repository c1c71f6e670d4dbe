// Normalisation, resampling and layout kernels of the autoencoder decoders:
// the three-pass group norm of the KL autoencoder, the per-pixel channel RMS
// norm and the duplicating up-block shortcut of the Qwen-Image 2.1
// autoencoder, the nearest 2x upsamplers and the CHW to channels-last bf16
// conversion. CHW f32 planes as in diff_conv_kernels.cu; channels-last bf16
// rows keep each block of 16 channels in fragment slot order, the input of
// the tensor-core convolution, which the norms and the upsampler can write
// directly.

// Pass 1 of the group norm: sum and sum of squares, in double, of one slice
// of a group's channels_per_group x plane values. Grid (groups, slices), at
// most 256 threads; writes partials[(group x slices + slice) x 2] and the
// next double. An empty slice writes zeros.
extern "C" __global__ void __launch_bounds__(256)
    diff_group_norm_stats(const float* __restrict__ input, double* __restrict__ partials, int channels,
                          int plane, int groups, int slices) {
  TEMBRISOL_SHARED_ARRAY(double, warp_sum, 8);
  TEMBRISOL_SHARED_ARRAY(double, warp_square, 8);
  const int group = blockIdx.x;
  const int slice = blockIdx.y;
  if (group >= groups || slice >= slices) return;
  const long long elements = (long long)(channels / groups) * plane;
  const float* values = input + (long long)group * elements;
  const long long per_slice = (elements + slices - 1) / slices;
  const long long begin = (long long)slice * per_slice;
  const long long end = begin + per_slice < elements ? begin + per_slice : elements;
  double sum = 0.0;
  double square = 0.0;
  for (long long i = begin + threadIdx.x; i < end; i += blockDim.x) {
    const double value = (double)values[i];
    sum += value;
    square += value * value;
  }
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    square += __shfl_xor_sync(0xffffffffu, square, offset);
  }
  const int warp = threadIdx.x >> 5;
  if ((threadIdx.x & 31) == 0) {
    warp_sum[warp] = sum;
    warp_square[warp] = square;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    double block_sum = 0.0;
    double block_square = 0.0;
    const int warps = (int)((blockDim.x + 31) >> 5);
    for (int w = 0; w < warps; ++w) {
      block_sum += warp_sum[w];
      block_square += warp_square[w];
    }
    double* out = partials + ((long long)group * slices + slice) * 2;
    out[0] = block_sum;
    out[1] = block_square;
  }
}

// Pass 2: each group's slices folded in slice order into (mean, inverse
// deviation) floats, so the apply pass reads two floats per element. count
// is channels_per_group x plane. Grid ceil(groups / 256), 256 threads.
extern "C" __global__ void diff_group_norm_finalize(const double* __restrict__ partials, float* __restrict__ stats,
                                                    int groups, int slices, long long count, float epsilon) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= groups) return;
  double sum = 0.0;
  double square = 0.0;
  const double* group = partials + (long long)g * slices * 2;
  for (int s = 0; s < slices; ++s) {
    sum += group[2 * s];
    square += group[2 * s + 1];
  }
  const double mean = sum / (double)count;
  const double variance = square / (double)count - mean * mean;
  stats[2 * g] = (float)mean;
  stats[2 * g + 1] = (float)(1.0 / sqrt(variance + (double)epsilon));
}

// The transposed half of the apply passes: tile[channel][pixel] of a 32 x 32
// tile at (c0, p0) to channels-last bf16 words, lanes walking channels for
// one pixel (two 32-byte runs per warp thanks to the slot order).
__device__ __forceinline__ void diff_tile_store_hwc(const float* tile, unsigned short* __restrict__ output_hwc,
                                                    int channels, int plane, int c0, int p0) {
  const int tx = threadIdx.x & 31;
  const int ty = threadIdx.x >> 5;
  for (int i = ty; i < 32; i += 8) {
    const int p = p0 + i;
    const int c = c0 + tx;
    if (p < plane && c < channels) output_hwc[diff_slot_index(p, channels, c)] = diff_f32_to_bf16(tile[tx * 33 + i]);
  }
}

// Pass 3: (x - mean) x inverse deviation x weight + bias, then SiLU when
// silu is non-zero; CHW f32 to output, or only the channels-last bf16 copy
// when output_hwc is given. Grid (ceil(plane / 32), ceil(channels / 32)),
// 256 threads as 32 x 8 over a 32-channel x 32-pixel tile.
extern "C" __global__ void diff_group_norm_apply(const float* __restrict__ input, const float* __restrict__ stats,
                                                 const float* __restrict__ weight, const float* __restrict__ bias,
                                                 float* __restrict__ output, unsigned short* __restrict__ output_hwc,
                                                 int channels, int plane, int groups, int silu) {
  TEMBRISOL_SHARED_ARRAY(float, tile, 32 * 33);
  const int tx = threadIdx.x & 31;
  const int ty = threadIdx.x >> 5;
  const int p0 = 32 * blockIdx.x;
  const int c0 = 32 * blockIdx.y;
  const int channels_per_group = channels / groups;
  for (int i = ty; i < 32; i += 8) {
    const int c = c0 + i;
    const int p = p0 + tx;
    if (c >= channels || p >= plane) continue;
    const int g = c / channels_per_group;
    float value = (input[(long long)c * plane + p] - stats[2 * g]) * stats[2 * g + 1] * weight[c] + bias[c];
    if (silu) value = value / (1.0f + expf(-value));
    tile[i * 33 + tx] = value;
    if (output_hwc == nullptr) output[(long long)c * plane + p] = value;
  }
  if (output_hwc == nullptr) return;
  __syncthreads();
  diff_tile_store_hwc(tile, output_hwc, channels, plane, c0, p0);
}

// Per-pixel reciprocal RMS over the channel axis (epsilon 1e-12): threads
// walk pixels and the loop walks channels, so loads are coalesced. The
// grid-stride loop covers planes larger than the launcher's 4,096 blocks.
extern "C" __global__ void qi_channel_rms_stats(const float* __restrict__ input, float* __restrict__ scales,
                                                int channels, int plane) {
  for (long long pixel = diff_grid_first(); pixel < plane; pixel += diff_grid_step()) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const float value = input[(long long)c * plane + pixel];
      sum += value * value;
    }
    scales[pixel] = rsqrtf(sum / (float)channels + 1.0e-12f);
  }
}

// x x scales[pixel] x gamma[channel], then SiLU when silu is non-zero; the
// layouts and tile of diff_group_norm_apply.
extern "C" __global__ void qi_channel_rms_apply(const float* __restrict__ input, const float* __restrict__ scales,
                                                const float* __restrict__ gamma, float* __restrict__ output,
                                                unsigned short* __restrict__ output_hwc, int channels, int plane,
                                                int silu) {
  TEMBRISOL_SHARED_ARRAY(float, tile, 32 * 33);
  const int tx = threadIdx.x & 31;
  const int ty = threadIdx.x >> 5;
  const int p0 = 32 * blockIdx.x;
  const int c0 = 32 * blockIdx.y;
  for (int i = ty; i < 32; i += 8) {
    const int c = c0 + i;
    const int p = p0 + tx;
    if (c >= channels || p >= plane) continue;
    float value = input[(long long)c * plane + p] * scales[p] * gamma[c];
    if (silu) value = value / (1.0f + expf(-value));
    tile[i * 33 + tx] = value;
    if (output_hwc == nullptr) output[(long long)c * plane + p] = value;
  }
  if (output_hwc == nullptr) return;
  __syncthreads();
  diff_tile_store_hwc(tile, output_hwc, channels, plane, c0, p0);
}

// CHW f32 planes to channels-last bf16 words in slot order (the input of a
// tensor-core convolution that no norm or upsample wrote). Grid
// (ceil(plane / 32), ceil(channels / 32)), 256 threads.
extern "C" __global__ void diff_to_hwc_bf16(const float* __restrict__ input, unsigned short* __restrict__ output,
                                            int channels, int plane) {
  TEMBRISOL_SHARED_ARRAY(float, tile, 32 * 33);
  const int tx = threadIdx.x & 31;
  const int ty = threadIdx.x >> 5;
  const int p0 = 32 * blockIdx.x;
  const int c0 = 32 * blockIdx.y;
  for (int i = ty; i < 32; i += 8) {
    const int c = c0 + i;
    const int p = p0 + tx;
    if (c < channels && p < plane) tile[i * 33 + tx] = input[(long long)c * plane + p];
  }
  __syncthreads();
  diff_tile_store_hwc(tile, output, channels, plane, c0, p0);
}

// Nearest 2x upsample of CHW planes (height and width are the input's).
extern "C" __global__ void diff_upsample_nearest_2x(const float* __restrict__ input, float* __restrict__ output,
                                                    int channels, int height, int width) {
  const long long wide = 2LL * width;
  const long long tall = 2LL * height;
  const long long elements = (long long)channels * tall * wide;
  for (long long index = diff_grid_first(); index < elements; index += diff_grid_step()) {
    const long long x = index % wide;
    const long long y = (index / wide) % tall;
    const long long c = index / (wide * tall);
    output[index] = input[(c * height + y / 2) * width + x / 2];
  }
}

// The same upsample written channels-last in bf16 (channel fastest), straight
// into the layout the tensor-core convolution reads.
extern "C" __global__ void diff_upsample_nearest_2x_hwc_bf16(const float* __restrict__ input,
                                                             unsigned short* __restrict__ output, int channels,
                                                             int height, int width) {
  const long long wide = 2LL * width;
  const long long elements = (long long)channels * 2 * height * wide;
  for (long long index = diff_grid_first(); index < elements; index += diff_grid_step()) {
    const int c = (int)(index % channels);
    const long long pixel = index / channels;
    const long long x = pixel % wide;
    const long long y = pixel / wide;
    output[diff_slot_index(pixel, channels, c)] =
        diff_f32_to_bf16(input[((long long)c * height + y / 2) * width + x / 2]);
  }
}

// The duplicating shortcut of a residual up block, added into an output that
// was already upsampled: output channel oc at (y, x) takes input channel
// (oc x factor + t_keep x 4 + (y mod 2) x 2 + (x mod 2)) / repeats at
// (y / 2, x / 2), i.e. each input channel repeated `repeats` times, read as
// [out_channels][factor] and scattered over the temporal slot t_keep and the
// 2 x 2 pixel block.
extern "C" __global__ void qi_dup_up_add(const float* __restrict__ input, float* __restrict__ output,
                                         int out_channels, int factor, int repeats, int t_keep, int height,
                                         int width) {
  const long long wide = 2LL * width;
  const long long tall = 2LL * height;
  const long long elements = (long long)out_channels * tall * wide;
  for (long long index = diff_grid_first(); index < elements; index += diff_grid_step()) {
    const long long x = index % wide;
    const long long y = (index / wide) % tall;
    const long long oc = index / (wide * tall);
    const long long slot = (long long)t_keep * 4 + (y & 1) * 2 + (x & 1);
    const long long c = (oc * factor + slot) / repeats;
    output[index] += input[(c * height + y / 2) * width + x / 2];
  }
}
