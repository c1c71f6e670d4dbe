// The dp4a tiled prompt matmul: a block decodes 16 weight rows x 32 groups of
// a K tile into shared memory once, and its eight warps dot that tile with up
// to 32 token rows of Q8 activations, four token slots per thread. Instances
// name a two-scale group decoder (*_q8_decode) and the bytes per 256 values.

#define TEMBRISOL_Q8_TILE_GROUPS 32
#define TEMBRISOL_Q8_TILE_WARPS 8
#define TEMBRISOL_Q8_TILE_TOKENS 32
#define TEMBRISOL_Q8_TILE_ROWS 16
#define TEMBRISOL_Q8_TILE_SLOTS (TEMBRISOL_Q8_TILE_TOKENS / TEMBRISOL_Q8_TILE_WARPS)
// Ints per decoded (row, group) entry: eight words and a spacer, so that the
// eight reads of one lane fall in distinct banks (9 is coprime with 32).
#define TEMBRISOL_Q8_TILE_PITCH 9

// A group decoder with a scale per 16-value half (the *_q8_decode form).
typedef void (*Q8TwoScaleDecode)(const unsigned char*, int, int (&)[8], float*, float*);

struct Q8TileArrays {
  int* words;   // [ROWS][GROUPS][PITCH]
  float* low;   // [ROWS][GROUPS]
  float* high;  // [ROWS][GROUPS]
};

// The block's decoded tile, 22,528 bytes. One set for every instance, so the
// CPU build keeps a single per-thread copy.
__device__ __forceinline__ Q8TileArrays q8_tile_arrays() {
  TEMBRISOL_SHARED_ARRAY(int, tile_words,
                         TEMBRISOL_Q8_TILE_ROWS * TEMBRISOL_Q8_TILE_GROUPS * TEMBRISOL_Q8_TILE_PITCH);
  TEMBRISOL_SHARED_ARRAY(float, tile_low, TEMBRISOL_Q8_TILE_ROWS * TEMBRISOL_Q8_TILE_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, tile_high, TEMBRISOL_Q8_TILE_ROWS * TEMBRISOL_Q8_TILE_GROUPS);
  Q8TileArrays arrays;
  arrays.words = tile_words;
  arrays.low = tile_low;
  arrays.high = tile_high;
  return arrays;
}

// One block: output rows 16 * blockIdx.x .. + 15 for tokens 0 .. rows - 1
// (at most 32; warp w serves tokens w, w + 8, w + 16, w + 24). Lane l sums
// groups l, l + 32, ... of each row; the warp then sums its lanes.
template <Q8TwoScaleDecode decode_fn, int stride>
__device__ __forceinline__ void q8_matmul_tiled_block(const unsigned char* __restrict__ packed,
                                                      const signed char* __restrict__ vectors,
                                                      const __half* __restrict__ vector_scales,
                                                      float* __restrict__ outputs, int input_size,
                                                      int output_size, int rows, int scale_stride) {
  const Q8TileArrays tile = q8_tile_arrays();
  const int row_base = (int)blockIdx.x * TEMBRISOL_Q8_TILE_ROWS;
  if (row_base >= output_size) return;
  const int blocks_per_row = input_size >> 8;
  const int groups_per_row = blocks_per_row << 3;
  const long long row_bytes = (long long)blocks_per_row * stride;
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  float acc[TEMBRISOL_Q8_TILE_SLOTS][TEMBRISOL_Q8_TILE_ROWS];
#pragma unroll
  for (int s = 0; s < TEMBRISOL_Q8_TILE_SLOTS; ++s) {
#pragma unroll
    for (int r = 0; r < TEMBRISOL_Q8_TILE_ROWS; ++r) acc[s][r] = 0.0f;
  }
  for (int base = 0; base < groups_per_row; base += TEMBRISOL_Q8_TILE_GROUPS) {
    const int count = min(TEMBRISOL_Q8_TILE_GROUPS, groups_per_row - base);
    __syncthreads();  // the previous tile's readers are done
    for (int i = threadIdx.x; i < TEMBRISOL_Q8_TILE_ROWS * count; i += blockDim.x) {
      const int r = i / count;
      const int g = i - r * count;
      if (row_base + r >= output_size) continue;  // never stored; the entry keeps older words
      int words[8];
      float low = 0.0f, high = 0.0f;
      decode_fn(packed + (long long)(row_base + r) * row_bytes, base + g, words, &low, &high);
      int* entry = tile.words + (r * TEMBRISOL_Q8_TILE_GROUPS + g) * TEMBRISOL_Q8_TILE_PITCH;
#pragma unroll
      for (int k = 0; k < 8; ++k) entry[k] = words[k];
      tile.low[r * TEMBRISOL_Q8_TILE_GROUPS + g] = low;
      tile.high[r * TEMBRISOL_Q8_TILE_GROUPS + g] = high;
    }
    __syncthreads();
    if (lane >= count) continue;
    const int group = base + lane;
    // Inactive token slots get zero words and scale, keeping the row loop
    // straight-line.
    int acts[TEMBRISOL_Q8_TILE_SLOTS][8];
    float activation_scale[TEMBRISOL_Q8_TILE_SLOTS];
#pragma unroll
    for (int s = 0; s < TEMBRISOL_Q8_TILE_SLOTS; ++s) {
      const int token = warp + TEMBRISOL_Q8_TILE_WARPS * s;
      if (token < rows) {
        q8_activation_words(vectors + (long long)token * input_size, group, acts[s]);
        activation_scale[s] = __half2float(vector_scales[(long long)token * scale_stride + group]);
      } else {
#pragma unroll
        for (int k = 0; k < 8; ++k) acts[s][k] = 0;
        activation_scale[s] = 0.0f;
      }
    }
#pragma unroll
    for (int r = 0; r < TEMBRISOL_Q8_TILE_ROWS; ++r) {
      const int* entry = tile.words + (r * TEMBRISOL_Q8_TILE_GROUPS + lane) * TEMBRISOL_Q8_TILE_PITCH;
      int weights[8];
#pragma unroll
      for (int k = 0; k < 8; ++k) weights[k] = entry[k];
      const float weight_low = tile.low[r * TEMBRISOL_Q8_TILE_GROUPS + lane];
      const float weight_high = tile.high[r * TEMBRISOL_Q8_TILE_GROUPS + lane];
#pragma unroll
      for (int s = 0; s < TEMBRISOL_Q8_TILE_SLOTS; ++s) {
        acc[s][r] += q8_group_symmetric(weights, acts[s], weight_low, weight_high, activation_scale[s]);
      }
    }
  }
#pragma unroll
  for (int s = 0; s < TEMBRISOL_Q8_TILE_SLOTS; ++s) {
    const int token = warp + TEMBRISOL_Q8_TILE_WARPS * s;
#pragma unroll
    for (int r = 0; r < TEMBRISOL_Q8_TILE_ROWS; ++r) {
      const float sum = warp_reduce_sum(acc[s][r]);
      if (lane == 0 && token < rows && row_base + r < output_size) {
        outputs[(long long)token * output_size + row_base + r] = sum;
      }
    }
  }
}

// Exactly 256 threads, grid ceil(output_size / 16); rows at most 32 and
// input_size a multiple of 256.
#define TEMBRISOL_Q8_MATMUL_TILED(name, decode_fn, stride)                                          \
  extern "C" __global__ void __launch_bounds__(256) name(                                          \
      const unsigned char* __restrict__ packed, const signed char* __restrict__ vectors,           \
      const __half* __restrict__ vector_scales, float* __restrict__ outputs, int input_size,       \
      int output_size, int rows, int scale_stride) {                                               \
    q8_matmul_tiled_block<decode_fn, stride>(packed, vectors, vector_scales, outputs, input_size,  \
                                             output_size, rows, scale_stride);                     \
  }
