// Elementwise and per-row kernels of the diffusion towers: biases, adaLN
// scales and gates, SiLU forms, the modulation vector, pad-row fill, the
// affine-free layer norm, the per-head RMS norm, the DiT's multi-axis rope and
// the text encoder's rotate-half rope, the row softmax and transpose of the
// autoencoder's mid-block attention, and the bf16 row packer of the
// tensor-core GEMM. f32 rows, row-major [rows][width]. Elementwise kernels
// walk a 64-bit grid-stride loop, so any grid covers the elements.

// output = input + bias[column]; may run in place.
extern "C" __global__ void diff_add_bias_rows(const float* input, const float* bias, float* output, int width,
                                              long long elements) {
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) output[i] = input[i] + bias[i % width];
}

// x *= scale[column] (adaLN's 1 + scale, one vector for every row).
extern "C" __global__ void diff_scale_columns(float* __restrict__ x, const float* __restrict__ scale, int width,
                                              long long elements) {
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) x[i] *= scale[i % width];
}

// x += gate[column] x y; a null gate is a plain residual add.
extern "C" __global__ void diff_gated_add_rows(float* __restrict__ x, const float* __restrict__ y,
                                               const float* __restrict__ gate, int width, long long elements) {
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) {
    const float g = gate != nullptr ? gate[i % width] : 1.0f;
    x[i] += g * y[i];
  }
}

// output = silu(gate) x up.
extern "C" __global__ void diff_silu_mul(const float* gate, const float* up, float* output, long long elements) {
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) {
    const float g = gate[i];
    output[i] = g / (1.0f + expf(-g)) * up[i];
  }
}

// x = silu(x) in place.
extern "C" __global__ void diff_silu_rows(float* __restrict__ x, long long elements) {
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) {
    const float v = x[i];
    x[i] = v / (1.0f + expf(-v));
  }
}

// The modulation vector [scale_msa | gate_msa | scale_mlp | gate_mlp] in
// place: gates (odd quarters) through tanh, scales (even quarters) to 1 + m.
// One thread per value, grid ceil(4 x width / 256).
extern "C" __global__ void diff_modulation_prepare(float* __restrict__ modulation, int width) {
  const long long index = diff_grid_first();
  if (index >= 4LL * width) return;
  const long long which = index / width;
  const float m = modulation[index];
  modulation[index] = (which & 1) ? tanhf(m) : 1.0f + m;
}

// Rows first .. first + count - 1 of x = vector (the DiT's pad token).
extern "C" __global__ void diff_fill_rows(float* __restrict__ x, const float* __restrict__ vector, int first,
                                          int count, int width) {
  const long long elements = (long long)count * width;
  const long long base = (long long)first * width;
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) x[base + i] = vector[i % width];
}

// (x - mean) / sqrt(variance + epsilon) per row, no affine parameters. The
// variance is the centred two-pass form. Grid rows, 256 threads.
extern "C" __global__ void diff_layer_norm_rows(const float* __restrict__ input, float* __restrict__ output,
                                                int width, int rows, float epsilon) {
  TEMBRISOL_SHARED(float, mean);
  TEMBRISOL_SHARED(float, inverse_deviation);
  const int row = blockIdx.x;
  if (row >= rows) return;
  const float* in = input + (long long)row * width;
  float* out = output + (long long)row * width;
  float sum = 0.0f;
  for (int i = threadIdx.x; i < width; i += blockDim.x) sum += in[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) mean = sum / (float)width;
  __syncthreads();
  const float m = mean;
  float square = 0.0f;
  for (int i = threadIdx.x; i < width; i += blockDim.x) {
    const float d = in[i] - m;
    square += d * d;
  }
  square = block_reduce_sum(square);
  if (threadIdx.x == 0) inverse_deviation = rsqrtf(square / (float)width + epsilon);
  __syncthreads();
  const float inverse = inverse_deviation;
  for (int i = threadIdx.x; i < width; i += blockDim.x) out[i] = (in[i] - m) * inverse;
}

// RMS norm of each head vector in place, one warp per (row, head); the
// vector of (row, head) starts at row x row_stride + offset + head x
// head_dim, so q/k norms work inside fused qkv rows. Grid ceil(rows x heads
// / 8), 256 threads.
extern "C" __global__ void diff_head_rms_norm(float* __restrict__ x, const float* __restrict__ weight, int heads,
                                              int head_dim, int rows, int row_stride, int offset, float epsilon) {
  const long long warp = ((long long)blockIdx.x * blockDim.x + threadIdx.x) >> 5;
  const int lane = threadIdx.x & 31;
  const long long row = warp / heads;
  const int head = (int)(warp % heads);
  if (row >= rows) return;
  float* v = x + row * row_stride + offset + (long long)head * head_dim;
  float sum = 0.0f;
  for (int d = lane; d < head_dim; d += 32) sum += v[d] * v[d];
  sum = diff_warp_sum_all(sum);
  const float inverse = rsqrtf(sum / (float)head_dim + epsilon);
  for (int d = lane; d < head_dim; d += 32) v[d] = v[d] * inverse * weight[d];
}

// The DiT's multi-axis rope on adjacent pairs (2p, 2p + 1) of the q
// (blockIdx.y 0) and k (1) sections of fused [3][heads][head_dim] rows. Pair
// p takes axis 0 below axis_dim0 / 2, axis 1 below (axis_dim0 + axis_dim1) /
// 2, else axis 2; frequencies hold one host-computed double per pair. Grid
// (rows, 2), 256 threads.
extern "C" __global__ void diff_rope_axes_rows(float* __restrict__ qkv, const int* __restrict__ positions,
                                               const double* __restrict__ frequencies, int heads, int head_dim,
                                               int rows, int axis_dim0, int axis_dim1) {
  const int row = blockIdx.x;
  const int section = blockIdx.y;
  if (section > 1 || row >= rows) return;
  float* base = qkv + (long long)row * 3 * heads * head_dim + (long long)section * heads * head_dim;
  const int pairs = head_dim / 2;
  const int pairs0 = axis_dim0 / 2;
  const int pairs1 = axis_dim1 / 2;
  for (int index = threadIdx.x; index < heads * pairs; index += blockDim.x) {
    const int head = index / pairs;
    const int pair = index % pairs;
    const int axis = pair < pairs0 ? 0 : (pair < pairs0 + pairs1 ? 1 : 2);
    const float angle = (float)((double)positions[(long long)row * 3 + axis] * frequencies[pair]);
    const float s = sinf(angle);
    const float c = cosf(angle);
    float* v = base + (long long)head * head_dim + 2 * pair;
    const float re = v[0];
    const float im = v[1];
    v[0] = re * c - im * s;
    v[1] = re * s + im * c;
  }
}

// Rotate-half rope (Qwen3 text encoder): pairs (j, j + head_dim / 2) of every
// head of the rows' vectors at row x row_stride + offset. Grid rows, 256
// threads.
extern "C" __global__ void diff_rope_half_rows(float* __restrict__ x, const int* __restrict__ positions,
                                               const double* __restrict__ frequencies, int heads, int head_dim,
                                               int rows, int row_stride, int offset) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  float* base = x + (long long)row * row_stride + offset;
  const int half = head_dim / 2;
  const double position = (double)positions[row];
  for (int index = threadIdx.x; index < heads * half; index += blockDim.x) {
    const int head = index / half;
    const int j = index % half;
    const float angle = (float)(position * frequencies[j]);
    const float s = sinf(angle);
    const float c = cosf(angle);
    float* v = base + (long long)head * head_dim;
    const float first = v[j];
    const float second = v[j + half];
    v[j] = first * c - second * s;
    v[j + half] = second * c + first * s;
  }
}

// Softmax of each row in place (the autoencoder's mid-block attention
// scores, one 512-wide head). Grid rows, 256 threads.
extern "C" __global__ void diff_softmax_rows(float* __restrict__ x, int width, int rows) {
  TEMBRISOL_SHARED_ARRAY(float, partial, 32);
  TEMBRISOL_SHARED(float, total);
  const int row = blockIdx.x;
  if (row >= rows) return;
  float* v = x + (long long)row * width;
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  float row_max = -3.0e38f;
  for (int i = threadIdx.x; i < width; i += blockDim.x) row_max = fmaxf(row_max, v[i]);
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    row_max = fmaxf(row_max, __shfl_xor_sync(0xffffffffu, row_max, offset));
  }
  if (lane == 0) partial[warp] = row_max;
  __syncthreads();
  const int warps = (int)(blockDim.x >> 5);
  for (int w = 0; w < warps; ++w) row_max = fmaxf(row_max, partial[w]);
  __syncthreads();
  float sum = 0.0f;
  for (int i = threadIdx.x; i < width; i += blockDim.x) {
    const float e = expf(v[i] - row_max);
    v[i] = e;
    sum += e;
  }
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) total = sum;
  __syncthreads();
  const float inverse = 1.0f / total;
  for (int i = threadIdx.x; i < width; i += blockDim.x) v[i] *= inverse;
}

// output[c][r] = input[r][c] through a padded 32 x 32 tile. Grid
// (ceil(columns / 32), ceil(rows / 32)), 256 threads as 32 x 8.
extern "C" __global__ void diff_transpose(const float* __restrict__ input, float* __restrict__ output, int rows,
                                          int columns) {
  TEMBRISOL_SHARED_ARRAY(float, tile, 32 * 33);
  const int tx = threadIdx.x & 31;
  const int ty = threadIdx.x >> 5;
  const int c0 = blockIdx.x * 32;
  const int r0 = blockIdx.y * 32;
  for (int i = ty; i < 32; i += 8) {
    if (r0 + i < rows && c0 + tx < columns) tile[i * 33 + tx] = input[(long long)(r0 + i) * columns + c0 + tx];
  }
  __syncthreads();
  for (int i = ty; i < 32; i += 8) {
    if (c0 + i < columns && r0 + tx < rows) output[(long long)(c0 + i) * rows + r0 + tx] = tile[tx * 33 + i];
  }
}

// f32 rows to bf16 words with each block of 16 columns in fragment slot
// order, the activation layout of the tensor-core GEMM; width a multiple of
// 16.
extern "C" __global__ void diff_pack_rows_bf16(const float* __restrict__ input, unsigned short* __restrict__ output,
                                               int width, long long elements) {
  for (long long i = diff_grid_first(); i < elements; i += diff_grid_step()) {
    const long long row = i / width;
    const int column = (int)(i % width);
    output[diff_slot_index(row, width, column)] = diff_f32_to_bf16(input[i]);
  }
}
