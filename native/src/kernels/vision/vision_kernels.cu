// Row kernels of the vision tower: layer norm with weight and bias, the tiled
// GEMM over bf16 or f32 weights, the elementwise add and tanh GELU, and the
// 2-D rotary embedding of the fused query-key-value rows. Activations are f32
// [rows][width], one row per patch in window-major order, so the merger's
// step from four patches to one token reads the same buffer as
// [rows / 4][4 x width]. The diffusion towers launch the GEMMs, the add and
// the GELU by name as plain kernels too.

// A bf16 weight is the upper half of an f32.
__device__ __forceinline__ float vision_weight_value(const unsigned short* matrix, long long index) {
  return __uint_as_float((unsigned int)matrix[index] << 16);
}

__device__ __forceinline__ float vision_weight_value(const float* matrix, long long index) { return matrix[index]; }

// One block per row: two passes (mean, then the centred variance), each
// published by thread 0 behind a barrier.
extern "C" __global__ void vision_layer_norm_rows(const float* __restrict__ input, const float* __restrict__ weights,
                                                  const float* __restrict__ bias, float* __restrict__ output,
                                                  int width, int rows, float epsilon) {
  TEMBRISOL_SHARED(float, vision_mean);
  TEMBRISOL_SHARED(float, vision_inverse_deviation);
  const int row = blockIdx.x;
  if (row >= rows) return;
  const float* x = input + (long long)row * width;
  float* y = output + (long long)row * width;
  float sum = 0.0f;
  for (int i = threadIdx.x; i < width; i += blockDim.x) sum += x[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) vision_mean = sum / (float)width;
  __syncthreads();
  const float mean = vision_mean;
  float square = 0.0f;
  for (int i = threadIdx.x; i < width; i += blockDim.x) {
    const float d = x[i] - mean;
    square += d * d;
  }
  square = block_reduce_sum(square);
  if (threadIdx.x == 0) vision_inverse_deviation = rsqrtf(square / (float)width + epsilon);
  __syncthreads();
  const float inverse = vision_inverse_deviation;
  for (int i = threadIdx.x; i < width; i += blockDim.x) y[i] = (x[i] - mean) * inverse * weights[i] + bias[i];
}

// output[m][n] = sum over k of input[m][k] x matrix[n][k] (+ bias[n]): a
// 64 x 64 output tile per 256-thread block, each thread 4 x 4 outputs, K in
// slabs of 16 staged in shared memory (pitch 17 against bank conflicts).
// Every output sums its products in k order.
template <typename Weight>
__device__ __forceinline__ void vision_gemm_impl(const Weight* __restrict__ matrix, const float* __restrict__ bias,
                                                 const float* __restrict__ input, float* __restrict__ output,
                                                 int input_size, int output_size, int rows) {
  TEMBRISOL_SHARED_ARRAY(float, vision_a_tile, 64 * 17);
  TEMBRISOL_SHARED_ARRAY(float, vision_b_tile, 64 * 17);
  const int tx = threadIdx.x % 16;
  const int ty = threadIdx.x / 16;
  const int row_base = 64 * (int)blockIdx.y;
  const int column_base = 64 * (int)blockIdx.x;
  float acc[4][4];
#pragma unroll
  for (int i = 0; i < 4; ++i) {
#pragma unroll
    for (int j = 0; j < 4; ++j) acc[i][j] = 0.0f;
  }
  for (int k0 = 0; k0 < input_size; k0 += 16) {
    for (int load = threadIdx.x; load < 64 * 16; load += blockDim.x) {
      const int r = load / 16;
      const int k = load % 16;
      const int m = row_base + r;
      const int n = column_base + r;
      const bool inside_k = k0 + k < input_size;
      vision_a_tile[r * 17 + k] =
          (m < rows && inside_k) ? input[(long long)m * input_size + k0 + k] : 0.0f;
      vision_b_tile[r * 17 + k] =
          (n < output_size && inside_k) ? vision_weight_value(matrix, (long long)n * input_size + k0 + k) : 0.0f;
    }
    __syncthreads();
#pragma unroll
    for (int k = 0; k < 16; ++k) {
      float a[4], b[4];
#pragma unroll
      for (int i = 0; i < 4; ++i) a[i] = vision_a_tile[(4 * ty + i) * 17 + k];
#pragma unroll
      for (int j = 0; j < 4; ++j) b[j] = vision_b_tile[(4 * tx + j) * 17 + k];
#pragma unroll
      for (int i = 0; i < 4; ++i) {
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[i][j] += a[i] * b[j];
      }
    }
    __syncthreads();
  }
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const int m = row_base + 4 * ty + i;
    if (m >= rows) continue;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      const int n = column_base + 4 * tx + j;
      if (n >= output_size) continue;
      output[(long long)m * output_size + n] = acc[i][j] + (bias != nullptr ? bias[n] : 0.0f);
    }
  }
}

extern "C" __global__ void __launch_bounds__(256)
    vision_bf16_gemm_rows(const unsigned short* __restrict__ matrix, const float* __restrict__ bias,
                          const float* __restrict__ input, float* __restrict__ output, int input_size,
                          int output_size, int rows) {
  vision_gemm_impl(matrix, bias, input, output, input_size, output_size, rows);
}

extern "C" __global__ void __launch_bounds__(256)
    vision_f32_gemm_rows(const float* __restrict__ matrix, const float* __restrict__ bias,
                         const float* __restrict__ input, float* __restrict__ output, int input_size,
                         int output_size, int rows) {
  vision_gemm_impl(matrix, bias, input, output, input_size, output_size, rows);
}

extern "C" __global__ void vision_add_rows(float* __restrict__ x, const float* __restrict__ y, int elements) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < elements; i += blockDim.x * gridDim.x) x[i] += y[i];
}

extern "C" __global__ void vision_gelu_rows(float* __restrict__ x, int elements) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < elements; i += blockDim.x * gridDim.x) {
    x[i] = gemma_gelu(x[i]);
  }
}

// Block (row, section): section 0 rotates the row's queries, 1 its keys. In
// every head, pair (j, j + half) turns by the patch row for j below a
// quarter of the head and by the patch column above, each quarter with its
// own frequency ramp over half the head.
extern "C" __global__ void vision_rope_rows(float* __restrict__ qkv, const int* __restrict__ rows_y,
                                            const int* __restrict__ rows_x, int heads, int head_dim, int rows,
                                            float theta) {
  const int row = blockIdx.x;
  const int section = blockIdx.y;
  if (row >= rows || section > 1) return;
  float* base = qkv + (long long)row * 3 * heads * head_dim + (long long)section * heads * head_dim;
  const int half = head_dim / 2;
  const int quarter = head_dim / 4;
  const float y = (float)rows_y[row];
  const float x = (float)rows_x[row];
  for (int index = threadIdx.x; index < heads * half; index += blockDim.x) {
    const int head = index / half;
    const int j = index % half;
    const int f = j < quarter ? j : j - quarter;
    const float position = j < quarter ? y : x;
    const float angle = position / powf(theta, (2.0f * (float)f) / (float)half);
    const float c = cosf(angle);
    const float s = sinf(angle);
    float* v = base + (long long)head * head_dim;
    const float first = v[j];
    const float second = v[j + half];
    v[j] = first * c - second * s;
    v[j + half] = second * c + first * s;
  }
}
