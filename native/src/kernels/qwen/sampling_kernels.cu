// Block top-k of the sampling path: each block sorts 1,024 candidates by a
// 64-bit key and keeps its first top_k in exact order.

typedef cub::BlockRadixSort<unsigned long long, 256, 4, int> SamplingBlockSort;

// The argmax order of logits in the high half (-0 taken as +0), the inverted
// token in the low half so that equal values put the lower token first. NaN
// values and missing tokens get 0, below every real candidate; a consumer of
// the lists skips entries with index -1 or a NaN value, which sort last.
__device__ __forceinline__ unsigned long long sampling_sort_key(float value, int token) {
  if (isnan(value) || token < 0) return 0ull;
  return ((unsigned long long)logit_order_bits(value) << 32) |
         (unsigned long long)(unsigned int)(0x7fffffff - token);
}

// The logit of a key; key 0 gives the NaN with bits 0xFFFFFFFF.
__device__ __forceinline__ float sampling_key_value(unsigned long long key) {
  const unsigned int ordered = (unsigned int)(key >> 32);
  const unsigned int bits = (ordered & 0x80000000u) ? (ordered ^ 0x80000000u) : ~ordered;
  return __uint_as_float(bits);
}

__device__ __forceinline__ void sampling_block_topk_write(unsigned long long (&keys)[4],
                                                          int (&tokens)[4],
                                                          int* __restrict__ output_indices,
                                                          float* __restrict__ output_values,
                                                          int top_k) {
  TEMBRISOL_SHARED(SamplingBlockSort::TempStorage, sort_storage);
  SamplingBlockSort(sort_storage).SortDescending(keys, tokens);
  for (int i = 0; i < 4; ++i) {
    const int rank = (int)threadIdx.x * 4 + i;
    if (rank < top_k) {
      const long long at = (long long)blockIdx.x * top_k + rank;
      output_indices[at] = tokens[i];
      output_values[at] = sampling_key_value(keys[i]);
    }
  }
}

extern "C" __global__ void __launch_bounds__(256)
sampling_block_topk_logits(const float* __restrict__ logits, int* __restrict__ output_indices,
                           float* __restrict__ output_values, int count, int top_k) {
  unsigned long long keys[4];
  int tokens[4];
  for (int i = 0; i < 4; ++i) {
    const int position = (int)blockIdx.x * 1024 + (int)threadIdx.x * 4 + i;
    tokens[i] = position < count ? position : -1;
    keys[i] = position < count ? sampling_sort_key(logits[position], position) : 0ull;
  }
  sampling_block_topk_write(keys, tokens, output_indices, output_values, top_k);
}

extern "C" __global__ void __launch_bounds__(256)
sampling_block_topk_pairs(const int* __restrict__ input_indices, const float* __restrict__ input_values,
                          int* __restrict__ output_indices, float* __restrict__ output_values,
                          int count, int top_k) {
  unsigned long long keys[4];
  int tokens[4];
  for (int i = 0; i < 4; ++i) {
    const int position = (int)blockIdx.x * 1024 + (int)threadIdx.x * 4 + i;
    tokens[i] = position < count ? input_indices[position] : -1;
    keys[i] = position < count ? sampling_sort_key(input_values[position], tokens[i]) : 0ull;
  }
  sampling_block_topk_write(keys, tokens, output_indices, output_values, top_k);
}
