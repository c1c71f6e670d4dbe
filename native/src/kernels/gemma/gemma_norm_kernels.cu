// Gemma 4 per-head and per-row arithmetic around the weight products: the RMS
// norm of each query and key head fused with the rotate-half rotary embedding
// of its leading rotary_dim dimensions, the weightless RMS norm of each value
// head, the weighted RMS norm of hidden rows, the router's input scaling, the
// multiplication by a scalar held in device memory and the residual add of
// rows. Each one-token kernel has a rows twin (grid y or grid x picks the row,
// with explicit element strides) that repeats its arithmetic exactly. A block
// whose head or row is out of range returns before its first barrier.

// Dimension d of one head: normalised and weighted, then, below rotary_dim,
// rotated with its partner half a rotary width away. The partner is
// normalised again from the input, so the output may be another buffer than
// the input without races; it must not be the same one.
__device__ __forceinline__ void gemma_norm_rope_head(const float* __restrict__ src, const float* __restrict__ weights,
                                                     float* __restrict__ dst, int head_dim, int rotary_dim,
                                                     int position, float theta, float epsilon,
                                                     const float* __restrict__ freq_factors) {
  const float inverse = gemma_inverse_rms(src, head_dim, epsilon);
  const int half = rotary_dim / 2;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    const float value = src[d] * inverse * weights[d];
    float result = value;
    if (d < rotary_dim) {
      const int pair = d < half ? d : d - half;
      const int other = d < half ? d + half : d - half;
      const float other_value = src[other] * inverse * weights[other];
      const float factor = freq_factors != nullptr ? freq_factors[pair] : 1.0f;
      const float exponent = (2.0f * (float)pair) / (float)rotary_dim;
      const float angle = (float)position / (powf(theta, exponent) * factor);
      const float c = cosf(angle);
      const float s = sinf(angle);
      result = d < half ? value * c - other_value * s : other_value * s + value * c;
    }
    dst[d] = result;
  }
}

extern "C" __global__ void gemma_head_norm_rope(const float* __restrict__ projected, const float* __restrict__ weights,
                                                float* __restrict__ output, int heads, int head_dim, int rotary_dim,
                                                int position, float theta, float epsilon,
                                                const float* __restrict__ freq_factors) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const long long at = (long long)head * head_dim;
  gemma_norm_rope_head(projected + at, weights, output + at, head_dim, rotary_dim, position, theta, epsilon,
                       freq_factors);
}

extern "C" __global__ void gemma_head_norm_rope_rows(const float* __restrict__ projected,
                                                     const float* __restrict__ weights, float* __restrict__ outputs,
                                                     int heads, int head_dim, int rotary_dim, int base_position,
                                                     float theta, float epsilon,
                                                     const float* __restrict__ freq_factors, int rows,
                                                     long long input_stride, long long output_stride) {
  const int head = blockIdx.x;
  const int token = blockIdx.y;
  if (head >= heads || token >= rows) return;
  const long long at = (long long)head * head_dim;
  gemma_norm_rope_head(projected + token * input_stride + at, weights, outputs + token * output_stride + at,
                       head_dim, rotary_dim, base_position + token, theta, epsilon, freq_factors);
}

__device__ __forceinline__ void gemma_rms_head(const float* __restrict__ src, float* __restrict__ dst, int head_dim,
                                               float epsilon) {
  const float inverse = gemma_inverse_rms(src, head_dim, epsilon);
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) dst[d] = src[d] * inverse;
}

extern "C" __global__ void gemma_head_rms(const float* __restrict__ input, float* __restrict__ output, int heads,
                                          int head_dim, float epsilon) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const long long at = (long long)head * head_dim;
  gemma_rms_head(input + at, output + at, head_dim, epsilon);
}

extern "C" __global__ void gemma_head_rms_rows(const float* __restrict__ inputs, float* __restrict__ outputs,
                                               int heads, int head_dim, float epsilon, int rows,
                                               long long input_stride, long long output_stride) {
  const int head = blockIdx.x;
  const int token = blockIdx.y;
  if (head >= heads || token >= rows) return;
  const long long at = (long long)head * head_dim;
  gemma_rms_head(inputs + token * input_stride + at, outputs + token * output_stride + at, head_dim, epsilon);
}

// output = input x inverse x weight over `columns`, row blockIdx.x (the rows
// twin of rms_norm without the one-centred weights).
extern "C" __global__ void gemma_rms_rows(const float* __restrict__ inputs, const float* __restrict__ weights,
                                          float* __restrict__ outputs, int columns, int rows,
                                          long long input_stride, long long output_stride, float epsilon) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  const float* x = inputs + (long long)row * input_stride;
  float* y = outputs + (long long)row * output_stride;
  const float inverse = gemma_inverse_rms(x, columns, epsilon);
  for (int i = threadIdx.x; i < columns; i += blockDim.x) y[i] = x[i] * inverse * weights[i];
}

// output = input x scale x rsqrt(mean(input^2) + epsilon) x rsqrt(elements):
// the normalised vector, weighted, shrunk by 1 / sqrt(elements).
__device__ __forceinline__ void gemma_router_input_row(const float* __restrict__ x, const float* __restrict__ scale,
                                                       float* __restrict__ y, int elements, float epsilon) {
  const float inverse = gemma_inverse_rms(x, elements, epsilon);
  const float factor = inverse * rsqrtf((float)elements);
  for (int i = threadIdx.x; i < elements; i += blockDim.x) y[i] = x[i] * scale[i] * factor;
}

extern "C" __global__ void gemma_router_input(const float* __restrict__ input, const float* __restrict__ scale,
                                              float* __restrict__ output, int elements, float epsilon) {
  if (blockIdx.x != 0) return;
  gemma_router_input_row(input, scale, output, elements, epsilon);
}

extern "C" __global__ void gemma_router_input_rows(const float* __restrict__ inputs, const float* __restrict__ scale,
                                                   float* __restrict__ outputs, int elements, float epsilon, int rows,
                                                   long long input_stride, long long output_stride) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  gemma_router_input_row(inputs + (long long)row * input_stride, scale, outputs + (long long)row * output_stride,
                         elements, epsilon);
}

// values *= scale[0]; the scalar lives in device memory (a layer's
// layer_output_scale).
extern "C" __global__ void gemma_scale_vector(float* __restrict__ values, const float* __restrict__ scale,
                                              int elements) {
  const float s = scale[0];
  for (int i = (int)(blockIdx.x * blockDim.x + threadIdx.x); i < elements; i += (int)(blockDim.x * gridDim.x)) {
    values[i] *= s;
  }
}

extern "C" __global__ void gemma_scale_vector_rows(float* __restrict__ values, const float* __restrict__ scale,
                                                   int elements, int rows, long long stride) {
  const int row = blockIdx.y;
  if (row >= rows) return;
  const float s = scale[0];
  float* v = values + (long long)row * stride;
  for (int i = (int)(blockIdx.x * blockDim.x + threadIdx.x); i < elements; i += (int)(blockDim.x * gridDim.x)) {
    v[i] *= s;
  }
}

// targets += sources per row: the rows twin of scaled_add with scale 1, whose
// product 1 x source is exact.
extern "C" __global__ void gemma_scaled_add_rows(float* __restrict__ targets, const float* __restrict__ sources,
                                                 int count, int rows, long long target_stride,
                                                 long long source_stride) {
  const int row = blockIdx.y;
  if (row >= rows) return;
  float* t = targets + (long long)row * target_stride;
  const float* s = sources + (long long)row * source_stride;
  for (int i = (int)(blockIdx.x * blockDim.x + threadIdx.x); i < count; i += (int)(blockDim.x * gridDim.x)) {
    t[i] += s[i];
  }
}
