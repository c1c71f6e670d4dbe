// The MMQ core: block-quantized weights times Q8 activations on int8 tensor
// cores. A block stages a tile of decoded weight groups and activation groups
// in shared memory four 32-value groups (one K step) at a time; each warp
// multiplies 16 x 8 fragments of it with the int8 step and folds the weight
// and activation scales into float accumulators. The kernel skeletons built
// from these pieces are in mmq_skeletons.cuh.
//
// On compute capability 8.0 and above the int8 step is one mma instruction
// (ldmatrix from 7.5); below that, and always in the CPU build, both are
// rebuilt from warp shuffles with the same integer results.

// --- shapes --------------------------------------------------------------------

// The tile shape of the plain kernels. A program text may define these ahead
// of the corpus (the wide shape); the CPU copy always has these defaults.
#ifndef TEMBRISOL_MMQ_ROW_WARPS
#define TEMBRISOL_MMQ_ROW_WARPS 2
#endif
#ifndef TEMBRISOL_MMQ_ROW_FRAGS
#define TEMBRISOL_MMQ_ROW_FRAGS 4
#endif
#ifndef TEMBRISOL_MMQ_TOKEN_WARPS
#define TEMBRISOL_MMQ_TOKEN_WARPS 4
#endif
#ifndef TEMBRISOL_MMQ_TOKEN_FRAGS
#define TEMBRISOL_MMQ_TOKEN_FRAGS 4
#endif
#ifndef TEMBRISOL_MMQ_MIN_BLOCKS
#define TEMBRISOL_MMQ_MIN_BLOCKS 1
#endif

#define TEMBRISOL_MMQ_ROWS (TEMBRISOL_MMQ_ROW_WARPS * TEMBRISOL_MMQ_ROW_FRAGS * 16)
#define TEMBRISOL_MMQ_TOKENS (TEMBRISOL_MMQ_TOKEN_WARPS * TEMBRISOL_MMQ_TOKEN_FRAGS * 8)
#define TEMBRISOL_MMQ_THREADS (TEMBRISOL_MMQ_ROW_WARPS * TEMBRISOL_MMQ_TOKEN_WARPS * 32)
// 32-value groups per K step, and 16-byte units per staged row: two per group
// and one of padding, so that the eight rows of a fragment load fall in eight
// different bank groups.
#define TEMBRISOL_MMQ_GROUPS 4
#define TEMBRISOL_MMQ_ROW_UNITS (2 * TEMBRISOL_MMQ_GROUPS + 1)

static_assert(TEMBRISOL_MMQ_ROW_WARPS > 0 && TEMBRISOL_MMQ_ROW_FRAGS > 0 && TEMBRISOL_MMQ_TOKEN_WARPS > 0 &&
                  TEMBRISOL_MMQ_TOKEN_FRAGS > 0 && TEMBRISOL_MMQ_MIN_BLOCKS > 0,
              "MMQ shape values must be positive");
static_assert(TEMBRISOL_MMQ_ROW_WARPS * TEMBRISOL_MMQ_TOKEN_WARPS <= 32, "an MMQ block has at most 1024 threads");
static_assert(176 * TEMBRISOL_MMQ_ROWS + 160 * TEMBRISOL_MMQ_TOKENS <= 49152,
              "the two-scale MMQ tiles must fit 48 KiB of static shared memory");

// Minimum-corrected kernels (Q2_K, Q4_K, Q5_K): one fragment per warp.
#define TEMBRISOL_MMQ_MIN_ROW_WARPS 2
#define TEMBRISOL_MMQ_MIN_TOKEN_WARPS 8
#define TEMBRISOL_MMQ_MIN_ROWS (TEMBRISOL_MMQ_MIN_ROW_WARPS * 16)
#define TEMBRISOL_MMQ_MIN_TOKENS (TEMBRISOL_MMQ_MIN_TOKEN_WARPS * 8)

// Routed kernels: 32 route slots per block (the host's route block).
#define TEMBRISOL_MOE_MMQ_ROW_WARPS 4
#define TEMBRISOL_MOE_MMQ_ROW_FRAGS 2
#define TEMBRISOL_MOE_MMQ_TOKEN_WARPS 2
#define TEMBRISOL_MOE_MMQ_TOKEN_FRAGS 2
#define TEMBRISOL_MOE_MMQ_ROWS (TEMBRISOL_MOE_MMQ_ROW_WARPS * TEMBRISOL_MOE_MMQ_ROW_FRAGS * 16)
#define TEMBRISOL_MOE_MMQ_TOKENS (TEMBRISOL_MOE_MMQ_TOKEN_WARPS * TEMBRISOL_MOE_MMQ_TOKEN_FRAGS * 8)
#define TEMBRISOL_MOE_MMQ_MIN_ROW_WARPS 4
#define TEMBRISOL_MOE_MMQ_MIN_TOKEN_WARPS 4
#define TEMBRISOL_MOE_MMQ_MIN_ROWS (TEMBRISOL_MOE_MMQ_MIN_ROW_WARPS * 16)
#define TEMBRISOL_MOE_MMQ_MIN_TOKENS (TEMBRISOL_MOE_MMQ_MIN_TOKEN_WARPS * 8)

// --- decode hooks ------------------------------------------------------------------
// A weight format fills a staged group through one of these (the two-scale
// form, Q8TwoScaleDecode, is the tiled kernels' decoder type).

// The two-scale form with the block's shared codebook copy as last argument.
typedef void (*Q8CodebookDecode)(const unsigned char*, int, int (&)[8], float*, float*, const unsigned char*);
// Unsigned codes; the weight of a value is scale * code - offset of its half.
typedef void (*Q8MinimumDecode)(const unsigned char*, int, int (&)[8], float*, float*, float*, float*);
// Fills the block's codebook copy; every thread of the block calls it.
typedef void (*Q8TableFill)(unsigned char*);

__device__ __forceinline__ void mmq_decode(Q8TwoScaleDecode decode_fn, const unsigned char* row, int group,
                                           int (&words)[8], float* low, float* high, const unsigned char*) {
  decode_fn(row, group, words, low, high);
}
__device__ __forceinline__ void mmq_decode(Q8CodebookDecode decode_fn, const unsigned char* row, int group,
                                           int (&words)[8], float* low, float* high, const unsigned char* tables) {
  decode_fn(row, group, words, low, high, tables);
}

// --- the int8 step and the fragment load -------------------------------------------
// Fragments of a warp (quad = lane / 4, slot = lane % 4): A (16 rows x 16
// values) a[0] = row quad, a[1] = row quad + 8, values 4 slot .. 4 slot + 3;
// B (16 values x 8 tokens) b = values 4 slot .. + 3 of token quad; D (16 x 8
// int32) d[0], d[1] = row quad, tokens 2 slot and 2 slot + 1, d[2], d[3] the
// same of row quad + 8. All 32 lanes call these together.

// D += A x B over 16 values, exactly in int32.
__device__ __forceinline__ void mma_m16n8k16_s8(int (&d)[4], const int (&a)[2], int b) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  asm("mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32 {%0, %1, %2, %3}, {%4, %5}, {%6}, {%0, %1, %2, %3};\n"
      : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(b));
#else
  // Each lane rebuilds its own four results: row words from the lanes of its
  // quad, token words from the lanes of its two token columns.
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int slot = lane & 3;
  int sum[4] = {0, 0, 0, 0};
#pragma unroll
  for (int word = 0; word < 4; ++word) {
    const int row_low = __shfl_sync(0xffffffffu, a[0], 4 * quad + word);
    const int row_high = __shfl_sync(0xffffffffu, a[1], 4 * quad + word);
    const int token_even = __shfl_sync(0xffffffffu, b, 8 * slot + word);
    const int token_odd = __shfl_sync(0xffffffffu, b, 8 * slot + 4 + word);
    sum[0] = __dp4a(row_low, token_even, sum[0]);
    sum[1] = __dp4a(row_low, token_odd, sum[1]);
    sum[2] = __dp4a(row_high, token_even, sum[2]);
    sum[3] = __dp4a(row_high, token_odd, sum[3]);
  }
#pragma unroll
  for (int item = 0; item < 4; ++item) d[item] += sum[item];
#endif
}

// D += A_lo x B_lo + A_hi x B_hi: one whole 32-value group (values 0..15 in
// the _lo operands, 16..31 in the _hi ones).
__device__ __forceinline__ void mma_m16n8k32_s8(int (&d)[4], const int (&a_lo)[2], const int (&a_hi)[2], int b_lo,
                                                int b_hi) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  asm("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
      "{%0, %1, %2, %3};\n"
      : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
      : "r"(a_lo[0]), "r"(a_lo[1]), "r"(a_hi[0]), "r"(a_hi[1]), "r"(b_lo), "r"(b_hi));
#else
  mma_m16n8k16_s8(d, a_lo, b_lo);
  mma_m16n8k16_s8(d, a_hi, b_hi);
#endif
}

// Two 8 x 8 tiles of 16-bit elements from shared memory: lanes 0..15 give the
// address of row lane % 8 of tile lane / 8 (16 aligned bytes); every lane gets
// in d[m] the bytes 4 (lane % 4) .. + 3 of row lane / 4 of tile m. Lanes
// 16..31 pass addresses too (read by the emulation, never used).
__device__ __forceinline__ void ldmatrix_x2_b16(int (&d)[2], const int4* source) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 750
  const unsigned int address = (unsigned int)__cvta_generic_to_shared(source);
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0, %1}, [%2];\n"
               : "=r"(d[0]), "=r"(d[1])
               : "r"(address));
#else
  const int4 row = *source;
  const int words[4] = {row.x, row.y, row.z, row.w};
  const int lane = threadIdx.x & 31;
#pragma unroll
  for (int m = 0; m < 2; ++m) {
    int kept = 0;
#pragma unroll
    for (int w = 0; w < 4; ++w) {
      const int value = __shfl_sync(0xffffffffu, words[w], 8 * m + (lane >> 2));
      if (w == (lane & 3)) kept = value;
    }
    d[m] = kept;
  }
#endif
}

// --- staged tiles --------------------------------------------------------------------

// Tiles of the unit-staged kernels, for R rows and T tokens: w_units [R][9]
// and a_units [T][9] 16-byte units (units 2g and 2g + 1 are the low and high
// half of group g of the step), w_low, w_high [R][4] and a_scale [T][4]
// floats. The single-scale kernels have no w_high (null).
struct MmqTiles {
  int4* w_units;
  float* w_low;
  float* w_high;
  int4* a_units;
  float* a_scale;
};

// The static tiles of the two-scale kernels: 176 R + 160 T bytes. Kernels of
// one tile size share them (one per-thread copy in the CPU build).
template <int rows, int tokens>
__device__ __forceinline__ MmqTiles mmq_two_scale_tiles() {
  TEMBRISOL_SHARED_ARRAY(int4, mmq_w_units, rows * TEMBRISOL_MMQ_ROW_UNITS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_w_low, rows * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_w_high, rows * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(int4, mmq_a_units, tokens * TEMBRISOL_MMQ_ROW_UNITS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_a_scale, tokens * TEMBRISOL_MMQ_GROUPS);
  MmqTiles tiles;
  tiles.w_units = mmq_w_units;
  tiles.w_low = mmq_w_low;
  tiles.w_high = mmq_w_high;
  tiles.a_units = mmq_a_units;
  tiles.a_scale = mmq_a_scale;
  return tiles;
}

// Copy `copy` of the double-buffered single-scale tiles in the dynamic array:
// w_units [2][R][9], a_units [2][T][9], w_low [2][R][4], a_scale [2][T][4],
// 320 (R + T) bytes in all.
template <int rows, int tokens>
__device__ __forceinline__ MmqTiles mmq_single_scale_tiles(int4* dynamic, int copy) {
  int4* a_units = dynamic + 2 * rows * TEMBRISOL_MMQ_ROW_UNITS;
  float* w_low = reinterpret_cast<float*>(a_units + 2 * tokens * TEMBRISOL_MMQ_ROW_UNITS);
  float* a_scale = w_low + 2 * rows * TEMBRISOL_MMQ_GROUPS;
  MmqTiles tiles;
  tiles.w_units = dynamic + copy * rows * TEMBRISOL_MMQ_ROW_UNITS;
  tiles.w_low = w_low + copy * rows * TEMBRISOL_MMQ_GROUPS;
  tiles.w_high = nullptr;
  tiles.a_units = a_units + copy * tokens * TEMBRISOL_MMQ_ROW_UNITS;
  tiles.a_scale = a_scale + copy * tokens * TEMBRISOL_MMQ_GROUPS;
  return tiles;
}

// Tiles of the minimum-corrected kernels, staged as words: w_words [R][4][9]
// and a_words [T][4][9] ints (eight words and a spacer per group), scales and
// offsets [R][4], activation scales and half sums [T][4]: 208 R + 192 T bytes.
struct MmqMinTiles {
  int* w_words;
  float* w_low;
  float* w_high;
  float* w_off_low;
  float* w_off_high;
  int* a_words;
  float* a_scale;
  float* a_sum_low;
  float* a_sum_high;
};

template <int rows, int tokens>
__device__ __forceinline__ MmqMinTiles mmq_min_tiles() {
  TEMBRISOL_SHARED_ARRAY(int, mmq_w_words, rows * TEMBRISOL_MMQ_GROUPS * 9);
  TEMBRISOL_SHARED_ARRAY(float, mmq_w_low, rows * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_w_high, rows * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_w_off_low, rows * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_w_off_high, rows * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(int, mmq_a_words, tokens * TEMBRISOL_MMQ_GROUPS * 9);
  TEMBRISOL_SHARED_ARRAY(float, mmq_a_scale, tokens * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_a_sum_low, tokens * TEMBRISOL_MMQ_GROUPS);
  TEMBRISOL_SHARED_ARRAY(float, mmq_a_sum_high, tokens * TEMBRISOL_MMQ_GROUPS);
  MmqMinTiles tiles;
  tiles.w_words = mmq_w_words;
  tiles.w_low = mmq_w_low;
  tiles.w_high = mmq_w_high;
  tiles.w_off_low = mmq_w_off_low;
  tiles.w_off_high = mmq_w_off_high;
  tiles.a_words = mmq_a_words;
  tiles.a_scale = mmq_a_scale;
  tiles.a_sum_low = mmq_a_sum_low;
  tiles.a_sum_high = mmq_a_sum_high;
  return tiles;
}

// --- staging of one K step -----------------------------------------------------------
// Every thread takes items thread, thread + block size, ...; an item whose row,
// token or group lies outside the problem stages zero words and zero scales.

// Weights: item (row r, group g) of the tile; the hook decodes group base + g
// of weight row row_base + r.
template <auto decode_fn>
__device__ __forceinline__ void mmq_stage_weights(const MmqTiles& tiles, int rows, const unsigned char* packed,
                                                  long long row_bytes, int row_base, int output_size, int base,
                                                  int groups_per_row, const unsigned char* tables) {
  for (int i = threadIdx.x; i < rows * TEMBRISOL_MMQ_GROUPS; i += blockDim.x) {
    const int r = i / TEMBRISOL_MMQ_GROUPS;
    const int g = i % TEMBRISOL_MMQ_GROUPS;
    int words[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float low = 0.0f, high = 0.0f;
    if (row_base + r < output_size && base + g < groups_per_row) {
      mmq_decode(decode_fn, packed + (long long)(row_base + r) * row_bytes, base + g, words, &low, &high, tables);
    }
    int4* unit = tiles.w_units + r * TEMBRISOL_MMQ_ROW_UNITS + 2 * g;
    unit[0] = int4{words[0], words[1], words[2], words[3]};
    unit[1] = int4{words[4], words[5], words[6], words[7]};
    tiles.w_low[r * TEMBRISOL_MMQ_GROUPS + g] = low;
    if (tiles.w_high != nullptr) tiles.w_high[r * TEMBRISOL_MMQ_GROUPS + g] = high;
  }
}

// The activation row that tile token t reads, or -1 for zeros. Plain tiles
// (routes null) take row t below the valid count; routed tiles take the
// slot's route: token route / top_k, or with top_k not above 0 (slot-major
// activations) the slot's own row slot_base + t; a padding slot (negative
// route) reads nothing.
__device__ __forceinline__ long long mmq_activation_row(int t, int valid_tokens, const int* routes,
                                                        long long slot_base, int top_k) {
  if (routes == nullptr) return t < valid_tokens ? t : -1;
  const int route = routes[t];
  if (route < 0) return -1;
  return top_k > 0 ? (long long)(route / top_k) : slot_base + t;
}

// Activations: item (token t, group g); the 32 codes of group base + g of the
// token's row as two 16-byte units, and its scale.
__device__ __forceinline__ void mmq_stage_activations(const MmqTiles& tiles, int tokens,
                                                      const signed char* vectors,
                                                      const __half* vector_scales, int input_size,
                                                      int scale_stride, int base, int groups_per_row,
                                                      int valid_tokens, const int* routes, long long slot_base,
                                                      int top_k) {
  for (int i = threadIdx.x; i < tokens * TEMBRISOL_MMQ_GROUPS; i += blockDim.x) {
    const int t = i / TEMBRISOL_MMQ_GROUPS;
    const int g = i % TEMBRISOL_MMQ_GROUPS;
    const long long row =
        base + g < groups_per_row ? mmq_activation_row(t, valid_tokens, routes, slot_base, top_k) : -1;
    int4* unit = tiles.a_units + t * TEMBRISOL_MMQ_ROW_UNITS + 2 * g;
    if (row >= 0) {
      const int4* codes = reinterpret_cast<const int4*>(vectors + row * input_size + (long long)(base + g) * 32);
      unit[0] = codes[0];
      unit[1] = codes[1];
      tiles.a_scale[t * TEMBRISOL_MMQ_GROUPS + g] = __half2float(vector_scales[row * scale_stride + base + g]);
    } else {
      unit[0] = int4{0, 0, 0, 0};
      unit[1] = int4{0, 0, 0, 0};
      tiles.a_scale[t * TEMBRISOL_MMQ_GROUPS + g] = 0.0f;
    }
  }
}

// Minimum-corrected weights: unsigned codes with a scale and an offset per half.
template <Q8MinimumDecode decode_fn>
__device__ __forceinline__ void mmq_min_stage_weights(const MmqMinTiles& tiles, int rows, const unsigned char* packed,
                                                      long long row_bytes, int row_base, int output_size, int base,
                                                      int groups_per_row) {
  for (int i = threadIdx.x; i < rows * TEMBRISOL_MMQ_GROUPS; i += blockDim.x) {
    const int r = i / TEMBRISOL_MMQ_GROUPS;
    const int g = i % TEMBRISOL_MMQ_GROUPS;
    int words[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float low = 0.0f, high = 0.0f, offset_low = 0.0f, offset_high = 0.0f;
    if (row_base + r < output_size && base + g < groups_per_row) {
      decode_fn(packed + (long long)(row_base + r) * row_bytes, base + g, words, &low, &high, &offset_low,
                &offset_high);
    }
    int* entry = tiles.w_words + i * 9;
#pragma unroll
    for (int k = 0; k < 8; ++k) entry[k] = words[k];
    tiles.w_low[i] = low;
    tiles.w_high[i] = high;
    tiles.w_off_low[i] = offset_low;
    tiles.w_off_high[i] = offset_high;
  }
}

// Minimum-corrected activations: the eight words, the scale and the int32
// sums of each half's 16 codes (as floats), which the offsets multiply.
__device__ __forceinline__ void mmq_min_stage_activations(const MmqMinTiles& tiles, int tokens,
                                                          const signed char* vectors,
                                                          const __half* vector_scales, int input_size,
                                                          int scale_stride, int base, int groups_per_row,
                                                          int valid_tokens, const int* routes,
                                                          long long slot_base, int top_k) {
  for (int i = threadIdx.x; i < tokens * TEMBRISOL_MMQ_GROUPS; i += blockDim.x) {
    const int t = i / TEMBRISOL_MMQ_GROUPS;
    const int g = i % TEMBRISOL_MMQ_GROUPS;
    const long long row =
        base + g < groups_per_row ? mmq_activation_row(t, valid_tokens, routes, slot_base, top_k) : -1;
    int words[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float scale = 0.0f;
    if (row >= 0) {
      load_words16(vectors + row * input_size + (long long)(base + g) * 32, words);
      scale = __half2float(vector_scales[row * scale_stride + base + g]);
    }
    int sum_low = 0, sum_high = 0;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      sum_low = __dp4a(words[k], 0x01010101, sum_low);
      sum_high = __dp4a(words[4 + k], 0x01010101, sum_high);
    }
    int* entry = tiles.a_words + i * 9;
#pragma unroll
    for (int k = 0; k < 8; ++k) entry[k] = words[k];
    tiles.a_scale[i] = scale;
    tiles.a_sum_low[i] = (float)sum_low;
    tiles.a_sum_high[i] = (float)sum_high;
  }
}

// --- the MMA phase of one K step -------------------------------------------------------

// Multi-fragment warps (two-scale, single-scale and routed kernels): groups 0..3
// of the staged step. Activation fragments are loaded once per group, weight
// fragments and their scales once per row fragment.
template <int row_frags, int token_frags, bool single_scale>
__device__ __forceinline__ void mmq_fragment_step(const MmqTiles& tiles, int warp_row, int warp_token,
                                                  float (&acc)[row_frags][token_frags][4]) {
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int slot = lane & 3;
#pragma unroll
  for (int g = 0; g < TEMBRISOL_MMQ_GROUPS; ++g) {
    int a_low[token_frags], a_high[token_frags];
    float a_s0[token_frags], a_s1[token_frags];
#pragma unroll
    for (int tf = 0; tf < token_frags; ++tf) {
      const int tb = warp_token + 8 * tf;
      const int* units = reinterpret_cast<const int*>(tiles.a_units + (tb + quad) * TEMBRISOL_MMQ_ROW_UNITS + 2 * g);
      a_low[tf] = units[slot];
      a_high[tf] = units[4 + slot];
      a_s0[tf] = tiles.a_scale[(tb + 2 * slot) * TEMBRISOL_MMQ_GROUPS + g];
      a_s1[tf] = tiles.a_scale[(tb + 2 * slot + 1) * TEMBRISOL_MMQ_GROUPS + g];
    }
#pragma unroll
    for (int rf = 0; rf < row_frags; ++rf) {
      const int rb = warp_row + 16 * rf;
      const int4* source = tiles.w_units + (rb + (lane & 15)) * TEMBRISOL_MMQ_ROW_UNITS + 2 * g;
      int frag_low[2], frag_high[2];
      ldmatrix_x2_b16(frag_low, source);
      ldmatrix_x2_b16(frag_high, source + 1);
      const float wl0 = tiles.w_low[(rb + quad) * TEMBRISOL_MMQ_GROUPS + g];
      const float wl1 = tiles.w_low[(rb + quad + 8) * TEMBRISOL_MMQ_GROUPS + g];
      if (single_scale) {
#pragma unroll
        for (int tf = 0; tf < token_frags; ++tf) {
          int dot[4] = {0, 0, 0, 0};
          mma_m16n8k32_s8(dot, frag_low, frag_high, a_low[tf], a_high[tf]);
          acc[rf][tf][0] += (float)dot[0] * (wl0 * a_s0[tf]);
          acc[rf][tf][1] += (float)dot[1] * (wl0 * a_s1[tf]);
          acc[rf][tf][2] += (float)dot[2] * (wl1 * a_s0[tf]);
          acc[rf][tf][3] += (float)dot[3] * (wl1 * a_s1[tf]);
        }
      } else {
        const float wh0 = tiles.w_high[(rb + quad) * TEMBRISOL_MMQ_GROUPS + g];
        const float wh1 = tiles.w_high[(rb + quad + 8) * TEMBRISOL_MMQ_GROUPS + g];
#pragma unroll
        for (int tf = 0; tf < token_frags; ++tf) {
          int low_dot[4] = {0, 0, 0, 0};
          int high_dot[4] = {0, 0, 0, 0};
          mma_m16n8k16_s8(low_dot, frag_low, a_low[tf]);
          mma_m16n8k16_s8(high_dot, frag_high, a_high[tf]);
          acc[rf][tf][0] += ((float)low_dot[0] * wl0 + (float)high_dot[0] * wh0) * a_s0[tf];
          acc[rf][tf][1] += ((float)low_dot[1] * wl0 + (float)high_dot[1] * wh0) * a_s1[tf];
          acc[rf][tf][2] += ((float)low_dot[2] * wl1 + (float)high_dot[2] * wh1) * a_s0[tf];
          acc[rf][tf][3] += ((float)low_dot[3] * wl1 + (float)high_dot[3] * wh1) * a_s1[tf];
        }
      }
    }
  }
}

// One fragment per warp, minimum-corrected: the integer sums hold raw codes,
// and each half's offset times the activation half sum is taken off in float:
// (low_dot wl - sum_low ol + high_dot wh - sum_high oh) x activation scale.
__device__ __forceinline__ void mmq_min_fragment_step(const MmqMinTiles& tiles, int warp_row, int warp_token,
                                                      float (&acc)[4]) {
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int slot = lane & 3;
#pragma unroll
  for (int g = 0; g < TEMBRISOL_MMQ_GROUPS; ++g) {
    const int* row_top = tiles.w_words + ((warp_row + quad) * TEMBRISOL_MMQ_GROUPS + g) * 9;
    const int* row_bottom = tiles.w_words + ((warp_row + quad + 8) * TEMBRISOL_MMQ_GROUPS + g) * 9;
    const int* token = tiles.a_words + ((warp_token + quad) * TEMBRISOL_MMQ_GROUPS + g) * 9;
    const int frag_low[2] = {row_top[slot], row_bottom[slot]};
    const int frag_high[2] = {row_top[4 + slot], row_bottom[4 + slot]};
    int low_dot[4] = {0, 0, 0, 0};
    int high_dot[4] = {0, 0, 0, 0};
    mma_m16n8k16_s8(low_dot, frag_low, token[slot]);
    mma_m16n8k16_s8(high_dot, frag_high, token[4 + slot]);
#pragma unroll
    for (int item = 0; item < 4; ++item) {
      const int w = (warp_row + quad + (item >= 2 ? 8 : 0)) * TEMBRISOL_MMQ_GROUPS + g;
      const int a = (warp_token + 2 * slot + (item & 1)) * TEMBRISOL_MMQ_GROUPS + g;
      acc[item] += ((float)low_dot[item] * tiles.w_low[w] - tiles.a_sum_low[a] * tiles.w_off_low[w] +
                    (float)high_dot[item] * tiles.w_high[w] - tiles.a_sum_high[a] * tiles.w_off_high[w]) *
                   tiles.a_scale[a];
    }
  }
}

// --- stores -------------------------------------------------------------------------------

// Fragment item (rf, tf, item) of a lane is tile row warp_row + 16 rf + quad
// (+ 8 for items 2, 3) and tile token warp_token + 8 tf + 2 slot + item % 2.
// Plain tiles store the rows below output_size of the valid tokens.
template <int row_frags, int token_frags>
__device__ __forceinline__ void mmq_store(const float (&acc)[row_frags][token_frags][4], float* outputs,
                                          int output_size, int row_base, int warp_row, int warp_token,
                                          int valid_tokens) {
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int slot = lane & 3;
#pragma unroll
  for (int rf = 0; rf < row_frags; ++rf) {
#pragma unroll
    for (int tf = 0; tf < token_frags; ++tf) {
#pragma unroll
      for (int item = 0; item < 4; ++item) {
        const int r = row_base + warp_row + 16 * rf + quad + (item >= 2 ? 8 : 0);
        const int t = warp_token + 8 * tf + 2 * slot + (item & 1);
        if (r < output_size && t < valid_tokens) outputs[(long long)t * output_size + r] = acc[rf][tf][item];
      }
    }
  }
}

// Routed tiles store every slot of the route block: the result for a route,
// 0.0 for a padding slot.
template <int row_frags, int token_frags>
__device__ __forceinline__ void mmq_store_routed(const float (&acc)[row_frags][token_frags][4], float* outputs,
                                                 int output_size, int row_base, int warp_row, int warp_token,
                                                 const int* routes, long long slot_base) {
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int slot = lane & 3;
#pragma unroll
  for (int rf = 0; rf < row_frags; ++rf) {
#pragma unroll
    for (int tf = 0; tf < token_frags; ++tf) {
#pragma unroll
      for (int item = 0; item < 4; ++item) {
        const int r = row_base + warp_row + 16 * rf + quad + (item >= 2 ? 8 : 0);
        const int t = warp_token + 8 * tf + 2 * slot + (item & 1);
        if (r < output_size) {
          outputs[(slot_base + t) * output_size + r] = routes[t] >= 0 ? acc[rf][tf][item] : 0.0f;
        }
      }
    }
  }
}
