// Block-wide reductions shared by the corpus kernels.

// Warps of the largest block (1024 threads): per-warp shared slots are sized
// for it, so a launch wider than a kernel's usual block never writes past them.
#define TEMBRISOL_MAX_BLOCK_WARPS 32

// Sum over the block; valid in thread 0 only. Any block size that is a
// multiple of 32 up to 1024.
__device__ __forceinline__ float block_reduce_sum(float value) {
  TEMBRISOL_SHARED_ARRAY(float, warp_sums, 32);
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    value += __shfl_down_sync(0xffffffffu, value, offset);
  }
  if (lane == 0) warp_sums[warp] = value;
  __syncthreads();
  const int warps = (int)((blockDim.x + 31) >> 5);
  value = (int)threadIdx.x < warps ? warp_sums[lane] : 0.0f;
  // Every reader is done before a following reduction can overwrite the table.
  __syncthreads();
  if (warp == 0) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
      value += __shfl_down_sync(0xffffffffu, value, offset);
    }
  }
  return value;
}

// Maximum over a block of at most 256 threads; valid in thread 0 only. Only
// the slots of warps that exist are read, so a narrower block never folds a
// stale slot. A kernel calling it twice in a row puts a barrier between the
// calls.
__device__ __forceinline__ float block_reduce_max(float value) {
  TEMBRISOL_SHARED_ARRAY(float, warp_maxima, 8);
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    value = fmaxf(value, __shfl_down_sync(0xffffffffu, value, offset));
  }
  if (lane == 0) warp_maxima[warp] = value;
  __syncthreads();
  const int warps = min(8, (int)((blockDim.x + 31) >> 5));
  value = (int)threadIdx.x < warps ? warp_maxima[lane] : -3.402823466e+38f;
  if (warp == 0) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
      value = fmaxf(value, __shfl_down_sync(0xffffffffu, value, offset));
    }
  }
  return value;
}

// Sum over the calling warp by shuffle-down; valid in lane 0 only.
__device__ __forceinline__ float warp_reduce_sum(float value) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    value += __shfl_down_sync(0xffffffffu, value, offset);
  }
  return value;
}
