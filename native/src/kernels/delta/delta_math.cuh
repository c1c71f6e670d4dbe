// Scalars and reductions shared by the gated DeltaNet kernels: the per-token
// beta and decay, the output gate, the block sum of the split recurrence and
// the fixed geometry of the chunked WY form.

// Chunked WY form: tokens per chunk, key and value head width, depth of a
// staged slab of the reduction dimension, value columns per state-pass block.
#define DELTA_CHUNK 64
#define DELTA_DIM 128
#define DELTA_SLAB 32
#define DELTA_TILE 32

// Added to the squared norms of query and key before the inverse root.
#define DELTA_NORM_EPSILON 1e-6f

__device__ __forceinline__ float delta_beta(float logit) { return 1.0f / (1.0f + expf(-logit)); }

// softplus(logit + bias), linear above 20 where exp would only add rounding
// (and overflow further up).
__device__ __forceinline__ float delta_softplus(float logit, float bias) {
  const float s = logit + bias;
  return s > 20.0f ? s : log1pf(expf(s));
}

// The factor the normalized read-out is multiplied by: sigmoid(z), or
// z * sigmoid(z) (SiLU). z is clamped to +-80 so exp never overflows.
__device__ __forceinline__ float delta_gate(float z, int gate_sigmoid) {
  const float logistic = 1.0f / (1.0f + expf(-fminf(fmaxf(z, -80.0f), 80.0f)));
  return gate_sigmoid ? logistic : z * logistic;
}

// The smallest power of two >= count.
__device__ __forceinline__ int delta_block_width(int count) {
  int width = 1;
  while (width < count) width <<= 1;
  return width;
}

// Sum of partials[0 .. count - 1] by a pairwise tree over the next power of
// two, reached by the whole block; every thread gets the total. `partials`
// holds one float per thread of the block and count <= blockDim.x. The tree
// is padded with zeros up to its width; where the width passes the array
// (counts above 512 that are not powers of two, one key slice per head) the
// slots past the array stand for that padding and are never touched.
__device__ __forceinline__ float delta_block_sum(float* partials, int count) {
  const int length = (int)blockDim.x;
  const int width = delta_block_width(count);
  const int filled = min(width, length);
  for (int i = (int)threadIdx.x + count; i < filled; i += (int)blockDim.x) partials[i] = 0.0f;
  for (int stride = width >> 1; stride >= 1; stride >>= 1) {
    __syncthreads();
    const int t = (int)threadIdx.x;
    if (t < stride && t + stride < length) partials[t] += partials[t + stride];
  }
  __syncthreads();
  const float total = partials[0];
  // The caller may refill partials as soon as this returns.
  __syncthreads();
  return total;
}

// Sum of four warp sums in the fixed order ((0 + 1) + 2) + 3.
__device__ __forceinline__ float delta_four_sums(const float* sums) {
  return ((sums[0] + sums[1]) + sums[2]) + sums[3];
}
