// Opening of the kernel program: the CUDA headers the corpus uses and the
// corpus macros for shared memory. The CPU build provides all of this in its
// prelude instead (backend/cpu/cuda_prelude.h).
#ifndef TEMBRISOL_CPU_BUILD
#include <cuda_fp16.h>
#include <cuda_bf16.h>
#include <cuda_fp8.h>
#include <cub/block/block_radix_sort.cuh>

// Static shared memory of a block. The CPU build gives each OS thread its own
// storage, zeroed once per block.
#define TEMBRISOL_SHARED(type, name) __shared__ type name
#define TEMBRISOL_SHARED_ARRAY(type, name, count) __shared__ type name[count]
// Dynamic shared memory, sized by the launch.
#define TEMBRISOL_DYNAMIC_SHARED(type, name)                                   \
  extern __shared__ __align__(16) unsigned char tembrisol_dynamic_shared[];     \
  type* name = reinterpret_cast<type*>(tembrisol_dynamic_shared)
#endif
