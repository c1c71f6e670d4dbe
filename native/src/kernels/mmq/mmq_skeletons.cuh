// MMQ kernel skeletons: each macro makes one kernel of a weight format from
// its decode hook and its bytes per block. Plain kernels take
//   packed, vectors, vector_scales, outputs, input_size, output_size,
//   rows_total, scale_stride
// (grid x over row tiles, grid y over token tiles; outputs token-major);
// routed kernels take
//   expert_ptrs, block_experts, sorted_routes, vectors, vector_scales,
//   outputs, input_size, output_size, top_k, scale_stride, blocks
// (grid x over row tiles, grid y over route blocks; one output row per slot).
// A block past the last row, token or route tile returns before its first
// barrier; the block size must be the skeleton's thread count.

// Two-scale kernels (TEMBRISOL_Q8_MMQ, and _N at one token fragment per warp):
// single-buffered static tiles, the two 16-value halves of a group folded with
// their own scales.
template <Q8TwoScaleDecode decode_fn, int token_frags>
__device__ __forceinline__ void mmq_two_scale_block(const unsigned char* __restrict__ packed,
                                                    const signed char* __restrict__ vectors,
                                                    const __half* __restrict__ vector_scales,
                                                    float* __restrict__ outputs, int input_size, int output_size,
                                                    int rows_total, int scale_stride, int stride) {
  constexpr int rows = TEMBRISOL_MMQ_ROWS;
  constexpr int tokens = TEMBRISOL_MMQ_TOKEN_WARPS * token_frags * 8;
  const MmqTiles tiles = mmq_two_scale_tiles<rows, tokens>();
  const int row_base = (int)blockIdx.x * rows;
  if (row_base >= output_size) return;
  const int token_base = (int)blockIdx.y * tokens;
  if (token_base >= rows_total) return;
  const int valid_tokens = min(tokens, rows_total - token_base);
  vectors += (long long)token_base * input_size;
  vector_scales += (long long)token_base * scale_stride;
  outputs += (long long)token_base * output_size;
  const int blocks_per_row = input_size >> 8;
  const int groups_per_row = blocks_per_row * 8;
  const long long row_bytes = (long long)blocks_per_row * stride;
  const int warp = threadIdx.x >> 5;
  const int warp_row = (warp / TEMBRISOL_MMQ_TOKEN_WARPS) * TEMBRISOL_MMQ_ROW_FRAGS * 16;
  const int warp_token = (warp % TEMBRISOL_MMQ_TOKEN_WARPS) * token_frags * 8;
  float acc[TEMBRISOL_MMQ_ROW_FRAGS][token_frags][4] = {};
  for (int base = 0; base < groups_per_row; base += TEMBRISOL_MMQ_GROUPS) {
    __syncthreads();  // every warp is done with the previous step's tiles
    mmq_stage_weights<decode_fn>(tiles, rows, packed, row_bytes, row_base, output_size, base, groups_per_row,
                                 nullptr);
    mmq_stage_activations(tiles, tokens, vectors, vector_scales, input_size, scale_stride, base, groups_per_row,
                          valid_tokens, nullptr, 0, 0);
    __syncthreads();
    mmq_fragment_step<TEMBRISOL_MMQ_ROW_FRAGS, token_frags, false>(tiles, warp_row, warp_token, acc);
  }
  mmq_store(acc, outputs, output_size, row_base, warp_row, warp_token, valid_tokens);
}

// Single-scale kernels (TEMBRISOL_Q8_MMQ_ONE, _ONE_T with a shared codebook
// copy, _ONE_N at one token fragment per warp): formats whose two halves share
// a scale, one 32-value int8 step per group, tiles double-buffered in dynamic
// shared memory so that the next step is staged while this one is multiplied.
template <auto decode_fn, Q8TableFill table_fn, int table_bytes, int token_frags>
__device__ __forceinline__ void mmq_single_scale_block(const unsigned char* __restrict__ packed,
                                                       const signed char* __restrict__ vectors,
                                                       const __half* __restrict__ vector_scales,
                                                       float* __restrict__ outputs, int input_size,
                                                       int output_size, int rows_total, int scale_stride,
                                                       int stride) {
  constexpr int rows = TEMBRISOL_MMQ_ROWS;
  constexpr int tokens = TEMBRISOL_MMQ_TOKEN_WARPS * token_frags * 8;
  TEMBRISOL_DYNAMIC_SHARED(int4, mmq_dynamic);
  unsigned char* tables = nullptr;
  if constexpr (table_fn != nullptr) {
    TEMBRISOL_SHARED_ARRAY(unsigned long long, mmq_table_words, (table_bytes > 0 ? table_bytes : 16) / 8);
    tables = reinterpret_cast<unsigned char*>(mmq_table_words);
  }
  const int row_base = (int)blockIdx.x * rows;
  if (row_base >= output_size) return;
  const int token_base = (int)blockIdx.y * tokens;
  if (token_base >= rows_total) return;
  const int valid_tokens = min(tokens, rows_total - token_base);
  vectors += (long long)token_base * input_size;
  vector_scales += (long long)token_base * scale_stride;
  outputs += (long long)token_base * output_size;
  const int blocks_per_row = input_size >> 8;
  const int groups_per_row = blocks_per_row * 8;
  const long long row_bytes = (long long)blocks_per_row * stride;
  const int warp = threadIdx.x >> 5;
  const int warp_row = (warp / TEMBRISOL_MMQ_TOKEN_WARPS) * TEMBRISOL_MMQ_ROW_FRAGS * 16;
  const int warp_token = (warp % TEMBRISOL_MMQ_TOKEN_WARPS) * token_frags * 8;
  float acc[TEMBRISOL_MMQ_ROW_FRAGS][token_frags][4] = {};
  if constexpr (table_fn != nullptr) {
    table_fn(tables);
    __syncthreads();  // the copy is complete before the first decode
  }
  const MmqTiles first = mmq_single_scale_tiles<rows, tokens>(mmq_dynamic, 0);
  mmq_stage_weights<decode_fn>(first, rows, packed, row_bytes, row_base, output_size, 0, groups_per_row, tables);
  mmq_stage_activations(first, tokens, vectors, vector_scales, input_size, scale_stride, 0, groups_per_row,
                        valid_tokens, nullptr, 0, 0);
  __syncthreads();
  int buffer = 0;
  for (int base = 0; base < groups_per_row; base += TEMBRISOL_MMQ_GROUPS) {
    // The other copy was last read before the previous barrier.
    if (base + TEMBRISOL_MMQ_GROUPS < groups_per_row) {
      const MmqTiles next = mmq_single_scale_tiles<rows, tokens>(mmq_dynamic, buffer ^ 1);
      mmq_stage_weights<decode_fn>(next, rows, packed, row_bytes, row_base, output_size,
                                   base + TEMBRISOL_MMQ_GROUPS, groups_per_row, tables);
      mmq_stage_activations(next, tokens, vectors, vector_scales, input_size, scale_stride,
                            base + TEMBRISOL_MMQ_GROUPS, groups_per_row, valid_tokens, nullptr, 0, 0);
    }
    const MmqTiles current = mmq_single_scale_tiles<rows, tokens>(mmq_dynamic, buffer);
    mmq_fragment_step<TEMBRISOL_MMQ_ROW_FRAGS, token_frags, true>(current, warp_row, warp_token, acc);
    __syncthreads();
    buffer ^= 1;
  }
  mmq_store(acc, outputs, output_size, row_base, warp_row, warp_token, valid_tokens);
}

// Minimum-corrected kernels (Q2_K, Q4_K, Q5_K) on a fixed tile, plain
// (row_warps 2, token_warps 8: 32 rows x 64 tokens) or routed (4 x 4: 64 rows
// x 32 slots, routes non-null). Work-item and tile logic as the plain path.
template <Q8MinimumDecode decode_fn, int row_warps, int token_warps>
__device__ __forceinline__ void mmq_min_tile(const MmqMinTiles& tiles, const unsigned char* packed,
                                             const signed char* vectors, const __half* vector_scales,
                                             int input_size, int output_size, int scale_stride, int stride,
                                             int row_base, int valid_tokens, const int* routes,
                                             long long slot_base, int top_k, float (&acc)[1][1][4]) {
  constexpr int rows = row_warps * 16;
  constexpr int tokens = token_warps * 8;
  const int blocks_per_row = input_size >> 8;
  const int groups_per_row = blocks_per_row * 8;
  const long long row_bytes = (long long)blocks_per_row * stride;
  const int warp = threadIdx.x >> 5;
  const int warp_row = (warp / token_warps) * 16;
  const int warp_token = (warp % token_warps) * 8;
  for (int base = 0; base < groups_per_row; base += TEMBRISOL_MMQ_GROUPS) {
    __syncthreads();
    mmq_min_stage_weights<decode_fn>(tiles, rows, packed, row_bytes, row_base, output_size, base, groups_per_row);
    mmq_min_stage_activations(tiles, tokens, vectors, vector_scales, input_size, scale_stride, base,
                              groups_per_row, valid_tokens, routes, slot_base, top_k);
    __syncthreads();
    mmq_min_fragment_step(tiles, warp_row, warp_token, acc[0][0]);
  }
}

template <Q8MinimumDecode decode_fn>
__device__ __forceinline__ void mmq_min_block(const unsigned char* __restrict__ packed,
                                              const signed char* __restrict__ vectors,
                                              const __half* __restrict__ vector_scales, float* __restrict__ outputs,
                                              int input_size, int output_size, int rows_total, int scale_stride,
                                              int stride) {
  const MmqMinTiles tiles = mmq_min_tiles<TEMBRISOL_MMQ_MIN_ROWS, TEMBRISOL_MMQ_MIN_TOKENS>();
  const int row_base = (int)blockIdx.x * TEMBRISOL_MMQ_MIN_ROWS;
  if (row_base >= output_size) return;
  const int token_base = (int)blockIdx.y * TEMBRISOL_MMQ_MIN_TOKENS;
  if (token_base >= rows_total) return;
  const int valid_tokens = min(TEMBRISOL_MMQ_MIN_TOKENS, rows_total - token_base);
  vectors += (long long)token_base * input_size;
  vector_scales += (long long)token_base * scale_stride;
  outputs += (long long)token_base * output_size;
  float acc[1][1][4] = {};
  mmq_min_tile<decode_fn, TEMBRISOL_MMQ_MIN_ROW_WARPS, TEMBRISOL_MMQ_MIN_TOKEN_WARPS>(
      tiles, packed, vectors, vector_scales, input_size, output_size, scale_stride, stride, row_base, valid_tokens,
      nullptr, 0, 0, acc);
  const int warp = threadIdx.x >> 5;
  mmq_store(acc, outputs, output_size, row_base, (warp / TEMBRISOL_MMQ_MIN_TOKEN_WARPS) * 16,
            (warp % TEMBRISOL_MMQ_MIN_TOKEN_WARPS) * 8, valid_tokens);
}

// Routed two-scale kernels: route block blockIdx.y of the table, its expert's
// matrix, activations staged through the slots' routes. Formats block their
// rows by (block_shift, group_shift): input_size >> block_shift blocks of
// `stride` bytes, each of 1 << group_shift groups.
template <Q8TwoScaleDecode decode_fn, int block_shift, int group_shift>
__device__ __forceinline__ void mmq_routed_block(const unsigned long long* __restrict__ expert_ptrs,
                                                 const int* __restrict__ block_experts,
                                                 const int* __restrict__ sorted_routes,
                                                 const signed char* __restrict__ vectors,
                                                 const __half* __restrict__ vector_scales,
                                                 float* __restrict__ outputs, int input_size, int output_size,
                                                 int top_k, int scale_stride, int blocks, int stride) {
  constexpr int rows = TEMBRISOL_MOE_MMQ_ROWS;
  constexpr int tokens = TEMBRISOL_MOE_MMQ_TOKENS;
  const MmqTiles tiles = mmq_two_scale_tiles<rows, tokens>();
  const int row_base = (int)blockIdx.x * rows;
  const int route_block = (int)blockIdx.y;
  if (row_base >= output_size || route_block >= blocks) return;
  const long long slot_base = (long long)route_block * tokens;
  const int* routes = sorted_routes + slot_base;
  const unsigned char* packed = reinterpret_cast<const unsigned char*>(expert_ptrs[block_experts[route_block]]);
  const int blocks_per_row = input_size >> block_shift;
  const int groups_per_row = blocks_per_row << group_shift;
  const long long row_bytes = (long long)blocks_per_row * stride;
  const int warp = threadIdx.x >> 5;
  const int warp_row = (warp / TEMBRISOL_MOE_MMQ_TOKEN_WARPS) * TEMBRISOL_MOE_MMQ_ROW_FRAGS * 16;
  const int warp_token = (warp % TEMBRISOL_MOE_MMQ_TOKEN_WARPS) * TEMBRISOL_MOE_MMQ_TOKEN_FRAGS * 8;
  float acc[TEMBRISOL_MOE_MMQ_ROW_FRAGS][TEMBRISOL_MOE_MMQ_TOKEN_FRAGS][4] = {};
  for (int base = 0; base < groups_per_row; base += TEMBRISOL_MMQ_GROUPS) {
    __syncthreads();
    mmq_stage_weights<decode_fn>(tiles, rows, packed, row_bytes, row_base, output_size, base, groups_per_row,
                                 nullptr);
    mmq_stage_activations(tiles, tokens, vectors, vector_scales, input_size, scale_stride, base, groups_per_row,
                          tokens, routes, slot_base, top_k);
    __syncthreads();
    mmq_fragment_step<TEMBRISOL_MOE_MMQ_ROW_FRAGS, TEMBRISOL_MOE_MMQ_TOKEN_FRAGS, false>(tiles, warp_row,
                                                                                        warp_token, acc);
  }
  mmq_store_routed(acc, outputs, output_size, row_base, warp_row, warp_token, routes, slot_base);
}

// Routed minimum-corrected kernels: 64 rows x 32 slots on 512 threads.
template <Q8MinimumDecode decode_fn>
__device__ __forceinline__ void mmq_min_routed_block(const unsigned long long* __restrict__ expert_ptrs,
                                                     const int* __restrict__ block_experts,
                                                     const int* __restrict__ sorted_routes,
                                                     const signed char* __restrict__ vectors,
                                                     const __half* __restrict__ vector_scales,
                                                     float* __restrict__ outputs, int input_size, int output_size,
                                                     int top_k, int scale_stride, int blocks, int stride) {
  const MmqMinTiles tiles = mmq_min_tiles<TEMBRISOL_MOE_MMQ_MIN_ROWS, TEMBRISOL_MOE_MMQ_MIN_TOKENS>();
  const int row_base = (int)blockIdx.x * TEMBRISOL_MOE_MMQ_MIN_ROWS;
  const int route_block = (int)blockIdx.y;
  if (row_base >= output_size || route_block >= blocks) return;
  const long long slot_base = (long long)route_block * TEMBRISOL_MOE_MMQ_MIN_TOKENS;
  const int* routes = sorted_routes + slot_base;
  const unsigned char* packed = reinterpret_cast<const unsigned char*>(expert_ptrs[block_experts[route_block]]);
  float acc[1][1][4] = {};
  mmq_min_tile<decode_fn, TEMBRISOL_MOE_MMQ_MIN_ROW_WARPS, TEMBRISOL_MOE_MMQ_MIN_TOKEN_WARPS>(
      tiles, packed, vectors, vector_scales, input_size, output_size, scale_stride, stride, row_base,
      TEMBRISOL_MOE_MMQ_MIN_TOKENS, routes, slot_base, top_k, acc);
  const int warp = threadIdx.x >> 5;
  mmq_store_routed(acc, outputs, output_size, row_base, (warp / TEMBRISOL_MOE_MMQ_MIN_TOKEN_WARPS) * 16,
                   (warp % TEMBRISOL_MOE_MMQ_MIN_TOKEN_WARPS) * 8, routes, slot_base);
}

// --- the skeletons ---------------------------------------------------------------

#define TEMBRISOL_MMQ_PLAIN_PARAMETERS                                                             \
  const unsigned char* __restrict__ packed, const signed char* __restrict__ vectors,              \
      const __half* __restrict__ vector_scales, float* __restrict__ outputs, int input_size,      \
      int output_size, int rows_total, int scale_stride
#define TEMBRISOL_MMQ_PLAIN_ARGUMENTS \
  packed, vectors, vector_scales, outputs, input_size, output_size, rows_total, scale_stride
#define TEMBRISOL_MMQ_ROUTED_PARAMETERS                                                              \
  const unsigned long long* __restrict__ expert_ptrs, const int* __restrict__ block_experts,        \
      const int* __restrict__ sorted_routes, const signed char* __restrict__ vectors,               \
      const __half* __restrict__ vector_scales, float* __restrict__ outputs, int input_size,        \
      int output_size, int top_k, int scale_stride, int blocks
#define TEMBRISOL_MMQ_ROUTED_ARGUMENTS                                                                \
  expert_ptrs, block_experts, sorted_routes, vectors, vector_scales, outputs, input_size, output_size, \
      top_k, scale_stride, blocks

// The MmqShape tile, static shared 176 x rows + 160 x tokens bytes.
#define TEMBRISOL_Q8_MMQ(name, decode_fn, stride)                                                  \
  extern "C" __global__ void __launch_bounds__(TEMBRISOL_MMQ_THREADS, TEMBRISOL_MMQ_MIN_BLOCKS)    \
      name(TEMBRISOL_MMQ_PLAIN_PARAMETERS) {                                                      \
    mmq_two_scale_block<decode_fn, TEMBRISOL_MMQ_TOKEN_FRAGS>(TEMBRISOL_MMQ_PLAIN_ARGUMENTS, stride); \
  }

// Token tile of token warps x 8 (32): a remainder past the last full tile.
#define TEMBRISOL_Q8_MMQ_N(name, decode_fn, stride)                                                \
  extern "C" __global__ void __launch_bounds__(TEMBRISOL_MMQ_THREADS, TEMBRISOL_MMQ_MIN_BLOCKS)    \
      name(TEMBRISOL_MMQ_PLAIN_PARAMETERS) {                                                      \
    mmq_two_scale_block<decode_fn, 1>(TEMBRISOL_MMQ_PLAIN_ARGUMENTS, stride);                      \
  }

// Dynamic shared 320 x (rows + tokens) bytes.
#define TEMBRISOL_Q8_MMQ_ONE(name, decode_fn, stride)                                              \
  extern "C" __global__ void __launch_bounds__(TEMBRISOL_MMQ_THREADS, TEMBRISOL_MMQ_MIN_BLOCKS)    \
      name(TEMBRISOL_MMQ_PLAIN_PARAMETERS) {                                                      \
    mmq_single_scale_block<decode_fn, nullptr, 0, TEMBRISOL_MMQ_TOKEN_FRAGS>(                       \
        TEMBRISOL_MMQ_PLAIN_ARGUMENTS, stride);                                                     \
  }

// With a codebook decoder (Q8CodebookDecode) and its table fill; static shared
// table_bytes (16 when 0) besides the dynamic tiles.
#define TEMBRISOL_Q8_MMQ_ONE_T(name, decode_fn, stride, table_fn, table_bytes)                     \
  extern "C" __global__ void __launch_bounds__(TEMBRISOL_MMQ_THREADS, TEMBRISOL_MMQ_MIN_BLOCKS)    \
      name(TEMBRISOL_MMQ_PLAIN_PARAMETERS) {                                                      \
    mmq_single_scale_block<decode_fn, table_fn, table_bytes, TEMBRISOL_MMQ_TOKEN_FRAGS>(            \
        TEMBRISOL_MMQ_PLAIN_ARGUMENTS, stride);                                                     \
  }

// Dynamic shared 320 x (rows + token warps x 8) bytes.
#define TEMBRISOL_Q8_MMQ_ONE_N(name, decode_fn, stride, table_fn, table_bytes)                     \
  extern "C" __global__ void __launch_bounds__(TEMBRISOL_MMQ_THREADS, TEMBRISOL_MMQ_MIN_BLOCKS)    \
      name(TEMBRISOL_MMQ_PLAIN_PARAMETERS) {                                                      \
    mmq_single_scale_block<decode_fn, table_fn, table_bytes, 1>(TEMBRISOL_MMQ_PLAIN_ARGUMENTS, stride); \
  }

// 512 threads, 32 rows x 64 tokens per block, static shared 18,944 bytes.
#define TEMBRISOL_Q8_MMQ_MIN(name, decode_fn, stride)                                              \
  extern "C" __global__ void name(TEMBRISOL_MMQ_PLAIN_PARAMETERS) {                               \
    mmq_min_block<decode_fn>(TEMBRISOL_MMQ_PLAIN_ARGUMENTS, stride);                               \
  }

// 256 threads, 128 rows x 32 slots per block, static shared 27,648 bytes.
#define TEMBRISOL_Q8_MMQ_ROUTED(name, decode_fn, stride, block_shift, group_shift)                 \
  extern "C" __global__ void __launch_bounds__(256, 1) name(TEMBRISOL_MMQ_ROUTED_PARAMETERS) {     \
    mmq_routed_block<decode_fn, block_shift, group_shift>(TEMBRISOL_MMQ_ROUTED_ARGUMENTS, stride); \
  }

// 512 threads, 64 rows x 32 slots per block, static shared 19,456 bytes.
#define TEMBRISOL_Q8_MMQ_MIN_ROUTED(name, decode_fn, stride)                                       \
  extern "C" __global__ void name(TEMBRISOL_MMQ_ROUTED_PARAMETERS) {                              \
    mmq_min_routed_block<decode_fn>(TEMBRISOL_MMQ_ROUTED_ARGUMENTS, stride);                       \
  }
