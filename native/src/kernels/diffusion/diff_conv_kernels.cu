// Portable f32 direct convolution of the autoencoder decoders: stride 1,
// kernel 3 with a one-pixel zero border or kernel 1, CHW planes in and out
// (element (c, y, x) at (c x height + y) x width + x), weights
// [out_channels][in_channels][k][k], optional bias. The tensor-core form on
// channels-last bf16 input is diff_conv2d_bf16 (diff_tensor_core.cuh).

// A block owns a 32 x 32 output tile of four output channels; its 256
// threads (16 x 16) each compute 2 x 2 pixels x 4 channels. Per input
// channel the block stages the 34 x 34 window and the 4 x 9 taps, so every
// staged pixel serves up to 9 taps x 4 channels. Grid (ceil(width / 32),
// ceil(height / 32) x ceil(out_channels / 4)), the tile row varying fastest
// in y; 256 threads.
extern "C" __global__ void __launch_bounds__(256)
    diff_conv2d(const float* __restrict__ input, const float* __restrict__ weight, const float* __restrict__ bias,
                float* __restrict__ output, int in_channels, int out_channels, int height, int width, int kernel) {
  TEMBRISOL_SHARED_ARRAY(float, window, 34 * 34);
  TEMBRISOL_SHARED_ARRAY(float, taps, 4 * 9);
  const int tx = threadIdx.x & 15;
  const int ty = threadIdx.x >> 4;
  const int tile_rows = (height + 31) / 32;
  const int x0 = 32 * blockIdx.x;
  const int y0 = 32 * (blockIdx.y % tile_rows);
  const int co0 = 4 * (blockIdx.y / tile_rows);
  const long long plane = (long long)height * width;
  float acc[4][2][2];
#pragma unroll
  for (int c = 0; c < 4; ++c) acc[c][0][0] = acc[c][0][1] = acc[c][1][0] = acc[c][1][1] = 0.0f;

  for (int ci = 0; ci < in_channels; ++ci) {
    const float* source = input + (long long)ci * plane;
    for (int index = threadIdx.x; index < 34 * 34; index += 256) {
      const int gy = y0 - 1 + index / 34;
      const int gx = x0 - 1 + index % 34;
      window[index] = (gy >= 0 && gy < height && gx >= 0 && gx < width) ? source[(long long)gy * width + gx] : 0.0f;
    }
    if (threadIdx.x < 36) {
      const int c = threadIdx.x / 9;
      const int t = threadIdx.x % 9;
      const int co = co0 + c;
      float tap = 0.0f;
      if (co < out_channels) {
        if (kernel == 3) {
          tap = weight[((long long)co * in_channels + ci) * 9 + t];
        } else if (t == 4) {
          tap = weight[(long long)co * in_channels + ci];
        }
      }
      taps[threadIdx.x] = tap;
    }
    __syncthreads();
#pragma unroll
    for (int i = 0; i < 2; ++i) {
#pragma unroll
      for (int j = 0; j < 2; ++j) {
        const int wy = 2 * ty + i + 1;
        const int wx = 2 * tx + j + 1;
        float pixels[9];
        if (kernel == 3) {
#pragma unroll
          for (int t = 0; t < 9; ++t) pixels[t] = window[(wy + t / 3 - 1) * 34 + wx + t % 3 - 1];
        } else {
#pragma unroll
          for (int t = 0; t < 9; ++t) pixels[t] = 0.0f;
          pixels[4] = window[wy * 34 + wx];
        }
#pragma unroll
        for (int c = 0; c < 4; ++c) {
          float sum = 0.0f;
#pragma unroll
          for (int t = 0; t < 9; ++t) sum += pixels[t] * taps[c * 9 + t];
          acc[c][i][j] += sum;
        }
      }
    }
    __syncthreads();
  }

#pragma unroll
  for (int c = 0; c < 4; ++c) {
    const int co = co0 + c;
    if (co >= out_channels) continue;
    const float b = bias != nullptr ? bias[co] : 0.0f;
#pragma unroll
    for (int i = 0; i < 2; ++i) {
      const int y = y0 + 2 * ty + i;
      if (y >= height) continue;
#pragma unroll
      for (int j = 0; j < 2; ++j) {
        const int x = x0 + 2 * tx + j;
        if (x < width) output[(long long)co * plane + (long long)y * width + x] = acc[c][i][j] + b;
      }
    }
  }
}
