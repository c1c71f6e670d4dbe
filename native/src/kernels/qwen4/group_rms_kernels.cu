// Grouped RMS norms: a vector is cut into groups of group_size consecutive
// values, each normalised by its own RMS, then weighted; the weights span the
// whole width (group g reads its own slice). qwen4exp normalises its
// residual streams this way and V2-Avoziri its hidden state (the model's
// group count, 4 when unset). One block per group.

__device__ __forceinline__ void qwen4_group_rms_block(const float* __restrict__ input,
                                                      const float* __restrict__ weights, float* __restrict__ output,
                                                      int group_size, float epsilon) {
  TEMBRISOL_SHARED(float, qwen4_group_scale);
  float sum = 0.0f;
  for (int i = threadIdx.x; i < group_size; i += blockDim.x) sum += input[i] * input[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) qwen4_group_scale = rsqrtf(sum / (float)group_size + epsilon);
  __syncthreads();
  const float scale = qwen4_group_scale;
  for (int i = threadIdx.x; i < group_size; i += blockDim.x) output[i] = input[i] * scale * weights[i];
}

// Grid = groups: group g at g x group_size.
extern "C" __global__ void qwen4_group_rms(const float* __restrict__ input, const float* __restrict__ weights,
                                           float* __restrict__ output, int group_size, float epsilon) {
  const long long at = (long long)blockIdx.x * group_size;
  qwen4_group_rms_block(input + at, weights + at, output + at, group_size, epsilon);
}

// Grid (groups, rows): group g of row r at (r x groups + g) x group_size.
extern "C" __global__ void qwen4_group_rms_rows(const float* __restrict__ input, const float* __restrict__ weights,
                                                float* __restrict__ output, int groups, int group_size,
                                                float epsilon) {
  const int group = blockIdx.x;
  if (group >= groups) return;
  const long long at = ((long long)blockIdx.y * groups + group) * group_size;
  qwen4_group_rms_block(input + at, weights + (long long)group * group_size, output + at, group_size, epsilon);
}
