// Compiled by ctest with one CASE_ defined: the control must compile, every
// other case must be refused by the CPU prelude instead of compiling to
// something other than its GPU meaning.
#include "backend/cpu/cuda_prelude.h"

namespace tembrisol::v2::corpus {

__global__ void prelude_case_kernel(const float* in, float* out) {
#if defined(CASE_CONTROL)
  TEMBRISOL_SHARED_ARRAY(float, cache, 32);
  cache[threadIdx.x & 31] = in[threadIdx.x];
  __syncthreads();
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, cache[0], 1) + abs(in[0]) + (float)min(1, 2) +
                     (float)__shfl_xor_sync(0xffffffffu, (double)in[1], 1);
#elif defined(CASE_BARE_SHARED)
  __shared__ float cache[32];
  out[0] = cache[0] + in[0];
#elif defined(CASE_UNKNOWN_INTRINSIC)
  out[0] = __ldg(in);
#elif defined(CASE_SHUFFLE_DOWN_DOUBLE)
  out[0] = (float)__shfl_down_sync(0xffffffffu, (double)in[0], 1);
#elif defined(CASE_ABS_DOUBLE)
  out[0] = (float)abs((double)in[0]);
#elif defined(CASE_OTHER_SORT_SHAPE)
  cub::BlockRadixSort<unsigned int, 128, 4, int>::TempStorage* storage = nullptr;
  (void)storage;
  out[0] = in[0];
#elif defined(CASE_IMPLICIT_HALF)
  __half h = __float2half(in[0]);
  out[0] = h;
#endif
}

}  // namespace tembrisol::v2::corpus
