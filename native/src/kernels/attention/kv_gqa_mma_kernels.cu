// Grouped-query decode attention on the tensor cores: the job of the
// grouped-query rows kernels (one block per (KV head, tile), one split-K
// record per query head of the group), with both products as m16n8k16
// steps in the operand type and f32 accumulation:
//   scores S[16 positions x 8 query heads] = K[16 x 16 dims] Q[16 dims x 8],
//   output O[16 dims x 8] += V^T[16 dims x 16 positions] P[16 x 8].
// A group of eight query heads fills the eight columns; groups of four leave
// four spare columns of zero queries. K and V are widened into operands on
// their way into shared memory, so f16, bf16 and q8_0 caches share one
// product path; V^T comes from the transposing matrix load, and P from the
// score fragment by a register transpose. The softmax state stays in f32
// registers and the scores never leave them.
//
// Only compute capability 8.0 and above defines these kernels; the CPU build
// and older devices have no kernel of these names, and callers that find
// none take another path. Grid (kv_heads, ceil(tokens / tile)), 256 threads;
// head_dim must equal the member's width and heads = kv_heads x share.
// Records of width + 2 floats, merged by kv_attention_fused_merge256 (width
// 256) or kv_attention_fused_merge (width 128).

// Half the most negative float: the running maximum before any window and
// the value of a masked score; exp(negative - score) is 0 for any score.
#define KV_MMA_NEGATIVE (-1.7014117e+38f)

template <typename KT, typename VT, typename Operand, int maximum_head_dim, int share, int tokens_per_tile>
__device__ __forceinline__ void kv_attention_gqa_mma_impl(const float* query, const KT* keys, const VT* values,
                                                          float* partial, int heads, int kv_heads, int head_dim,
                                                          int tokens, int capacity, int first, float scale) {
  constexpr int chunks = maximum_head_dim / 64;
  constexpr int fragments = maximum_head_dim / 16;
  constexpr int window_rows = 16;
  constexpr int window_elements = window_rows * KV_MMA_STRIDE;
  const Operand* tag = nullptr;
  const int g = blockIdx.x;
  const int tile = blockIdx.y;
  if (g >= kv_heads || head_dim != maximum_head_dim || heads != kv_heads * share) return;
  const int tile_count = attention_tile_count(tokens, tokens_per_tile);
  if (first < 0 || first >= capacity || tokens > capacity || tile >= tile_count || blockDim.x != 256) return;

  // One 16-position window per warp, in 16-byte words: staging stores and
  // matrix loads move 16 aligned bytes at a time.
  TEMBRISOL_SHARED_ARRAY(uint4, staged_words, 8 * window_elements * sizeof(Operand) / 16);
  TEMBRISOL_SHARED_ARRAY(float, merged, 8 * maximum_head_dim);
  TEMBRISOL_SHARED_ARRAY(float, warp_maximum, 8);
  TEMBRISOL_SHARED_ARRAY(float, warp_denominator, 8);
  TEMBRISOL_SHARED_ARRAY(float, warp_scale, 8);
  TEMBRISOL_SHARED(float, tile_maximum);
  TEMBRISOL_SHARED(float, tile_denominator);

  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  const int group = lane >> 2;
  const int quad = lane & 3;
  const int block = lane >> 3;
  const int tile_begin = tile * tokens_per_tile;
  const int tile_end = min(tokens, tile_begin + tokens_per_tile);
  const int head_base = g * share;
  Operand* staged = reinterpret_cast<Operand*>(staged_words) + warp * window_elements;

  // Query column `group`, scaled before narrowing; spare columns are zero.
  unsigned int query_operand[fragments][2];
  {
    const bool real = group < share;
    const float* q = query + (long long)(head_base + (real ? group : 0)) * head_dim;
    const float column_scale = real ? scale : 0.0f;
#pragma unroll
    for (int f = 0; f < fragments; ++f) {
      const int d = 16 * f + 2 * quad;
      query_operand[f][0] = kv_mma_pack<Operand>(q[d] * column_scale, q[d + 1] * column_scale);
      query_operand[f][1] = kv_mma_pack<Operand>(q[d + 8] * column_scale, q[d + 9] * column_scale);
    }
  }

  float output[fragments][4];
#pragma unroll
  for (int f = 0; f < fragments; ++f) output[f][0] = output[f][1] = output[f][2] = output[f][3] = 0.0f;
  float running_maximum[2] = {KV_MMA_NEGATIVE, KV_MMA_NEGATIVE};
  float running_denominator[2] = {0.0f, 0.0f};

  // The lane's row address within the staged window for the K load (A
  // fragments of positions by dimensions) and for the transposing V load
  // (A fragments of dimensions by positions).
  const int key_row = (block & 1) * 8 + (lane & 7);
  const int key_column = (block >> 1) * 8;
  const int value_row = (block >> 1) * 8 + (lane & 7);
  const int value_column = (block & 1) * 8;

  for (int base = tile_begin + window_rows * warp; base < tile_end; base += 8 * window_rows) {
    const int live = min(window_rows, tile_end - base);

    float score[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
    for (int c = 0; c < chunks; ++c) {
      kv_mma_stage(keys, staged, g, capacity, first, base, live, 64 * c, head_dim, lane);
      __syncwarp();
#pragma unroll
      for (int s = 0; s < 4; ++s) {
        unsigned int a[4];
        kv_mma_ldmatrix(a, staged + key_row * KV_MMA_STRIDE + 16 * s + key_column);
        kv_mma_m16n8k16(score, a, query_operand[4 * c + s], tag);
      }
      __syncwarp();
    }

    // Element e: position base + 8 (e / 2) + group, column 2 quad + e mod 2.
#pragma unroll
    for (int e = 0; e < 4; ++e) {
      if (8 * (e >> 1) + group >= live) score[e] = KV_MMA_NEGATIVE;
    }
    float updated[2] = {fmaxf(score[0], score[2]), fmaxf(score[1], score[3])};
#pragma unroll
    for (int offset = 4; offset <= 16; offset <<= 1) {
      updated[0] = fmaxf(updated[0], __shfl_xor_sync(0xffffffffu, updated[0], offset));
      updated[1] = fmaxf(updated[1], __shfl_xor_sync(0xffffffffu, updated[1], offset));
    }
    // Rescale every window; the first one's factor is exp(negative - score) = 0.
#pragma unroll
    for (int j = 0; j < 2; ++j) {
      const float next = fmaxf(running_maximum[j], updated[j]);
      const float rescale = __expf(running_maximum[j] - next);
      running_maximum[j] = next;
      running_denominator[j] *= rescale;
#pragma unroll
      for (int f = 0; f < fragments; ++f) {
        output[f][j] *= rescale;
        output[f][2 + j] *= rescale;
      }
    }
    float probability[4];
#pragma unroll
    for (int e = 0; e < 4; ++e) probability[e] = __expf(score[e] - running_maximum[e & 1]);
    float window_sum[2] = {probability[0] + probability[2], probability[1] + probability[3]};
#pragma unroll
    for (int offset = 4; offset <= 16; offset <<= 1) {
      window_sum[0] += __shfl_xor_sync(0xffffffffu, window_sum[0], offset);
      window_sum[1] += __shfl_xor_sync(0xffffffffu, window_sum[1], offset);
    }
    running_denominator[0] += window_sum[0];
    running_denominator[1] += window_sum[1];

    // The score fragment is (position, query) pairs; the second product
    // wants (position pair, query group): the same matrix, transposed.
    const unsigned int probability_operand[2] = {
        kv_mma_movmatrix(kv_mma_pack<Operand>(probability[0], probability[1])),
        kv_mma_movmatrix(kv_mma_pack<Operand>(probability[2], probability[3]))};

#pragma unroll
    for (int c = 0; c < chunks; ++c) {
      kv_mma_stage(values, staged, g, capacity, first, base, live, 64 * c, head_dim, lane);
      __syncwarp();
#pragma unroll
      for (int s = 0; s < 4; ++s) {
        unsigned int a[4];
        kv_mma_ldmatrix_trans(a, staged + value_row * KV_MMA_STRIDE + 16 * s + value_column);
        kv_mma_m16n8k16(output[4 * c + s], a, probability_operand, tag);
      }
      __syncwarp();
    }
  }

  // One query head at a time through the shared staging rows: column i
  // lives in the lanes with quad = i / 2, at element parity i mod 2.
  for (int i = 0; i < share; ++i) {
    const int j = i & 1;
    __syncthreads();
    if (quad == (i >> 1)) {
      if (group == 0) {
        warp_maximum[warp] = running_maximum[j];
        warp_denominator[warp] = running_denominator[j];
      }
#pragma unroll
      for (int f = 0; f < fragments; ++f) {
        merged[warp * maximum_head_dim + 16 * f + group] = output[f][j];
        merged[warp * maximum_head_dim + 16 * f + 8 + group] = output[f][2 + j];
      }
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      float maximum = warp_maximum[0];
      for (int w = 1; w < 8; ++w) maximum = fmaxf(maximum, warp_maximum[w]);
      float denominator = 0.0f;
      for (int w = 0; w < 8; ++w) {
        const float factor = warp_denominator[w] == 0.0f ? 0.0f : __expf(warp_maximum[w] - maximum);
        warp_scale[w] = factor;
        denominator += warp_denominator[w] * factor;
      }
      tile_maximum = maximum;
      tile_denominator = denominator;
    }
    __syncthreads();
    float* record = partial + attention_record_offset(head_base + i, tile, tile_count, maximum_head_dim);
    if (threadIdx.x == 0) {
      record[0] = tile_maximum;
      record[1] = tile_denominator;
    }
    for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
      float sum = 0.0f;
      for (int w = 0; w < 8; ++w) sum += merged[w * maximum_head_dim + d] * warp_scale[w];
      record[2 + d] = sum;
    }
  }
}

#define KV_ATTENTION_GQA_MMA(name, KT, VT, OPERAND, DIM, SHARE, TILE)                                        \
  extern "C" __global__ void __launch_bounds__(256, 1)                                                       \
  name(const float* __restrict__ query, const KT* __restrict__ keys, const VT* __restrict__ values,         \
       float* __restrict__ partial, const int heads, const int kv_heads, const int head_dim,                \
       const int tokens, const int capacity, const int first, const float scale) {                          \
    kv_attention_gqa_mma_impl<KT, VT, OPERAND, DIM, SHARE, TILE>(query, keys, values, partial, heads,        \
                                                                 kv_heads, head_dim, tokens, capacity,       \
                                                                 first, scale);                              \
  }

#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_f16_256_s8_t512, __half, __half, __half, 256, 8, 512)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_f16_256_s8_t256, __half, __half, __half, 256, 8, 256)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_q8_256_s8_t512, unsigned char, unsigned char, __half, 256, 8, 512)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_q8_256_s8_t256, unsigned char, unsigned char, __half, 256, 8, 256)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_f16_128_s4_t512, __half, __half, __half, 128, 4, 512)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_f16_128_s4_t256, __half, __half, __half, 128, 4, 256)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_q8_128_s4_t512, unsigned char, unsigned char, __half, 128, 4, 512)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_q8_128_s4_t256, unsigned char, unsigned char, __half, 128, 4, 256)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_bf16_256_s8_t512, __nv_bfloat16, __nv_bfloat16, __nv_bfloat16, 256, 8,
                     512)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_bf16_256_s8_t256, __nv_bfloat16, __nv_bfloat16, __nv_bfloat16, 256, 8,
                     256)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_bf16_128_s4_t512, __nv_bfloat16, __nv_bfloat16, __nv_bfloat16, 128, 4,
                     512)
KV_ATTENTION_GQA_MMA(kv_attention_gqa_mma_bf16_128_s4_t256, __nv_bfloat16, __nv_bfloat16, __nv_bfloat16, 128, 4,
                     256)
#endif
