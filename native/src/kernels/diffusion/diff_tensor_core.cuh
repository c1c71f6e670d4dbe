// Bodies of the diffusion kernels that run on bf16 tensor-core tiles: the
// flash attention, the implicit-GEMM convolution and the Q8_0 GEMM. Their
// products are m16n8k16 steps (kv_mma.cuh: PTX from compute capability 8.0)
// with f32 accumulators; in the CPU build the step does nothing, so there the
// kernels stage their tiles and write zeros (the convolution its bias), and
// the launchers never choose them on that backend. The kernels themselves are
// diff_tensor_core_kernels.cu; a test runs these bodies with emulated steps.
//
// Fragments, with quad = lane / 4 and pair = lane mod 4 (two bf16 per 32-bit
// word, the lower element in bits 0-15): A words (row quad, columns 2 pair,
// +1), (row quad + 8, same), (row quad, columns 2 pair + 8, +9), (row quad +
// 8, same); B words (k rows 2 pair, +1) and (k rows 2 pair + 8, +9) of column
// quad; accumulators (row quad, columns 2 pair, +1) and (row quad + 8, same).
// With 16 channels (or k values) in slot order (diff_layout.cuh) the four
// values a lane pair needs are one 8-byte word.

#define TEMBRISOL_DIFF_FLASH_QUERIES 64
#define TEMBRISOL_DIFF_FLASH_KEYS 64
#define TEMBRISOL_DIFF_MASKED (-1.0e30f)

__device__ __forceinline__ void diff_mma_bf16(float (&d)[4], const unsigned int (&a)[4], const unsigned int (&b)[2]) {
  const __nv_bfloat16* tag = nullptr;
  kv_mma_m16n8k16(d, a, b, tag);
}

// Flash attention over head-major bf16 planes (head_dim 128): q
// [heads][plane_rows][128] already scaled by (1 / sqrt(128)) x log2 e, k and
// v [kv_heads][plane_rows][128]; output f32 [rows][heads x 128] at each
// query's own row. 64 queries per block of 4 warps, each warp owning 16
// query rows with its Q fragments in registers; keys and values stream
// through shared memory 64 at a time (K as rows, V transposed); the online
// softmax runs in base 2 and the scores never leave registers. Row sums add
// the f32 probabilities, the P·V product their bf16 roundings.
__device__ __forceinline__ void diff_flash_attention_bf16_body(const unsigned short* __restrict__ q,
                                                               const unsigned short* __restrict__ k,
                                                               const unsigned short* __restrict__ v,
                                                               float* __restrict__ output, int heads, int kv_heads,
                                                               int plane_rows, int q_first, int q_rows, int kv_rows,
                                                               int causal) {
  TEMBRISOL_SHARED_ARRAY(uint4, k_words, 64 * 17);  // 64 keys x 136 words
  TEMBRISOL_SHARED_ARRAY(uint4, vt_words, 128 * 9);  // 128 dims x 72 words
  const int q_limit = q_first + q_rows;
  const int query_base = q_first + blockIdx.x * TEMBRISOL_DIFF_FLASH_QUERIES;
  if (query_base >= q_limit) return;
  const int head = blockIdx.y;
  const int kv_head = head / (heads / kv_heads);
  const int warp = threadIdx.x >> 5;
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int pair = lane & 3;
  const int row0 = query_base + 16 * warp + quad;
  const int row1 = row0 + 8;
  unsigned short* k_tile = reinterpret_cast<unsigned short*>(k_words);
  unsigned short* vt_tile = reinterpret_cast<unsigned short*>(vt_words);

  const unsigned short* q_plane = q + (long long)head * plane_rows * 128;
  unsigned int q_fragment[8][4];
#pragma unroll
  for (int s = 0; s < 8; ++s) {
    const int column = 16 * s + 2 * pair;
    const unsigned int* r0 = reinterpret_cast<const unsigned int*>(q_plane + (long long)row0 * 128 + column);
    const unsigned int* r1 = reinterpret_cast<const unsigned int*>(q_plane + (long long)row1 * 128 + column);
    const bool live0 = row0 < q_limit;
    const bool live1 = row1 < q_limit;
    q_fragment[s][0] = live0 ? r0[0] : 0u;
    q_fragment[s][1] = live1 ? r1[0] : 0u;
    q_fragment[s][2] = live0 ? r0[4] : 0u;
    q_fragment[s][3] = live1 ? r1[4] : 0u;
  }

  float o[16][4];
#pragma unroll
  for (int d = 0; d < 16; ++d) o[d][0] = o[d][1] = o[d][2] = o[d][3] = 0.0f;
  float m0 = TEMBRISOL_DIFF_MASKED, m1 = TEMBRISOL_DIFF_MASKED;
  float l0 = 0.0f, l1 = 0.0f;
  const int key_limit = causal ? min(kv_rows, query_base + TEMBRISOL_DIFF_FLASH_QUERIES) : kv_rows;
  const unsigned short* k_plane = k + (long long)kv_head * plane_rows * 128;
  const unsigned short* v_plane = v + (long long)kv_head * plane_rows * 128;

  for (int key_base = 0; key_base < key_limit; key_base += TEMBRISOL_DIFF_FLASH_KEYS) {
    for (int load = threadIdx.x; load < 64 * 16; load += 128) {
      const int key = load >> 4;
      const int chunk = (load & 15) * 8;
      uint4 kw = make_uint4(0u, 0u, 0u, 0u);
      uint4 vw = make_uint4(0u, 0u, 0u, 0u);
      if (key_base + key < kv_rows) {
        const long long at = (long long)(key_base + key) * 128 + chunk;
        kw = *reinterpret_cast<const uint4*>(k_plane + at);
        vw = *reinterpret_cast<const uint4*>(v_plane + at);
      }
      k_words[key * 17 + (chunk >> 3)] = kw;
      const unsigned int vs[4] = {vw.x, vw.y, vw.z, vw.w};
#pragma unroll
      for (int i = 0; i < 8; ++i) vt_tile[(chunk + i) * 72 + key] = (unsigned short)(vs[i >> 1] >> (16 * (i & 1)));
    }
    __syncthreads();

    // S = Q K^T for the warp's 16 rows and the 64 keys (n-tile j: keys 8j ..).
    float s[8][4];
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      s[j][0] = s[j][1] = s[j][2] = s[j][3] = 0.0f;
      const unsigned short* key_row = k_tile + (8 * j + quad) * 136 + 2 * pair;
#pragma unroll
      for (int step = 0; step < 8; ++step) {
        const unsigned int b[2] = {*reinterpret_cast<const unsigned int*>(key_row + 16 * step),
                                   *reinterpret_cast<const unsigned int*>(key_row + 16 * step + 8)};
        diff_mma_bf16(s[j], q_fragment[step], b);
      }
    }
    float block_max0 = TEMBRISOL_DIFF_MASKED, block_max1 = TEMBRISOL_DIFF_MASKED;
#pragma unroll
    for (int j = 0; j < 8; ++j) {
#pragma unroll
      for (int i = 0; i < 2; ++i) {
        const int key_index = key_base + 8 * j + 2 * pair + i;
        if (key_index >= kv_rows || (causal && key_index > row0)) s[j][i] = TEMBRISOL_DIFF_MASKED;
        if (key_index >= kv_rows || (causal && key_index > row1)) s[j][2 + i] = TEMBRISOL_DIFF_MASKED;
      }
      block_max0 = fmaxf(block_max0, fmaxf(s[j][0], s[j][1]));
      block_max1 = fmaxf(block_max1, fmaxf(s[j][2], s[j][3]));
    }
#pragma unroll
    for (int offset = 1; offset <= 2; offset <<= 1) {
      block_max0 = fmaxf(block_max0, __shfl_xor_sync(0xffffffffu, block_max0, offset));
      block_max1 = fmaxf(block_max1, __shfl_xor_sync(0xffffffffu, block_max1, offset));
    }
    const float new_m0 = fmaxf(m0, block_max0);
    const float new_m1 = fmaxf(m1, block_max1);
    const float alpha0 = exp2f(m0 - new_m0);
    const float alpha1 = exp2f(m1 - new_m1);

    // Probabilities; n-tiles 2t and 2t + 1 form the A fragment of k-step t.
    unsigned int p_fragment[4][4];
    float sum0 = 0.0f, sum1 = 0.0f;
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      const float p0 = exp2f(s[j][0] - new_m0);
      const float p1 = exp2f(s[j][1] - new_m0);
      const float p2 = exp2f(s[j][2] - new_m1);
      const float p3 = exp2f(s[j][3] - new_m1);
      sum0 += p0 + p1;
      sum1 += p2 + p3;
      p_fragment[j >> 1][(j & 1) * 2] = kv_mma_pack<__nv_bfloat16>(p0, p1);
      p_fragment[j >> 1][(j & 1) * 2 + 1] = kv_mma_pack<__nv_bfloat16>(p2, p3);
    }
#pragma unroll
    for (int offset = 1; offset <= 2; offset <<= 1) {
      sum0 += __shfl_xor_sync(0xffffffffu, sum0, offset);
      sum1 += __shfl_xor_sync(0xffffffffu, sum1, offset);
    }
    l0 = l0 * alpha0 + sum0;
    l1 = l1 * alpha1 + sum1;
    m0 = new_m0;
    m1 = new_m1;
#pragma unroll
    for (int d = 0; d < 16; ++d) {
      o[d][0] *= alpha0;
      o[d][1] *= alpha0;
      o[d][2] *= alpha1;
      o[d][3] *= alpha1;
    }

    // O += P V (n-tile d: dims 8d ..; k-step t: keys 16t ..).
#pragma unroll
    for (int d = 0; d < 16; ++d) {
      const unsigned short* dim_row = vt_tile + (8 * d + quad) * 72 + 2 * pair;
#pragma unroll
      for (int t = 0; t < 4; ++t) {
        const unsigned int b[2] = {*reinterpret_cast<const unsigned int*>(dim_row + 16 * t),
                                   *reinterpret_cast<const unsigned int*>(dim_row + 16 * t + 8)};
        diff_mma_bf16(o[d], p_fragment[t], b);
      }
    }
    __syncthreads();
  }

  const float inverse0 = l0 > 0.0f ? 1.0f / l0 : 0.0f;
  const float inverse1 = l1 > 0.0f ? 1.0f / l1 : 0.0f;
  const long long row_width = (long long)heads * 128;
#pragma unroll
  for (int d = 0; d < 16; ++d) {
    const int column = head * 128 + 8 * d + 2 * pair;
    if (row0 < q_limit) {
      float* out = output + (long long)row0 * row_width + column;
      out[0] = o[d][0] * inverse0;
      out[1] = o[d][1] * inverse0;
    }
    if (row1 < q_limit) {
      float* out = output + (long long)row1 * row_width + column;
      out[0] = o[d][2] * inverse1;
      out[1] = o[d][3] * inverse1;
    }
  }
}

// Registers of one slab of diff_conv2d_bf16: five activation words (130
// pixels x 4 words over 128 threads) and six weight words (3 tap columns x
// 64 channels x 4 words); zeros outside the image and past the kernel.
__device__ __forceinline__ void diff_conv_fetch(const unsigned short* __restrict__ input,
                                                const unsigned short* __restrict__ weight, int in_channels,
                                                int out_channels, int height, int width, int kernel, int y, int x0,
                                                int co0, int radius, int blocks, int slab,
                                                unsigned long long (&a_reg)[5], unsigned long long (&b_reg)[6]) {
  const int ty = slab / blocks;
  const int blk = slab % blocks;
  const int sy = y + ty - radius;
#pragma unroll
  for (int i = 0; i < 5; ++i) {
    const int index = threadIdx.x + 128 * i;
    const int sx = x0 - 1 + index / 4;
    a_reg[i] = 0ull;
    if (index < 520 && sy >= 0 && sy < height && sx >= 0 && sx < width) {
      a_reg[i] = *reinterpret_cast<const unsigned long long*>(
          input + ((long long)sy * width + sx) * in_channels + 16 * blk + 4 * (index & 3));
    }
  }
#pragma unroll
  for (int i = 0; i < 6; ++i) {
    const int index = threadIdx.x + 128 * i;
    const int tx = index / 256;
    const int co = (index / 4) % 64;
    b_reg[i] = 0ull;
    if (tx < kernel) {
      b_reg[i] = *reinterpret_cast<const unsigned long long*>(
          weight + ((long long)(ty * kernel + tx) * out_channels + co0 + co) * in_channels + 16 * blk +
          4 * (index & 3));
    }
  }
}

// Stride-1 convolution as an implicit GEMM: M = 128 pixels of one output
// row (32 per warp), N = 64 output channels, K = in_channels per tap. The
// input is channels-last bf16 in slot order, the weights bf16 packed
// [tap][out_channels][in_channels / 16][16] in slot order; output CHW f32
// with bias. A slab is one (tap row, 16-channel block): the activations of
// 130 pixels (the row and its halo) and the weights of every tap column; the
// next slab is fetched into registers while the current one is multiplied.
// Grid (ceil(width / 128), height x out_channels / 64), the channel group
// varying fastest; 128 threads; in_channels a multiple of 16, out_channels
// of 64; kernel 3 (padding 1) or 1.
__device__ __forceinline__ void diff_conv2d_bf16_body(const unsigned short* __restrict__ input,
                                                      const unsigned short* __restrict__ weight,
                                                      const float* __restrict__ bias, float* __restrict__ output,
                                                      int in_channels, int out_channels, int height, int width,
                                                      int kernel) {
  TEMBRISOL_SHARED_ARRAY(unsigned long long, a_s, 130 * 4);
  TEMBRISOL_SHARED_ARRAY(unsigned long long, b_s, 3 * 64 * 4);
  const int co_groups = out_channels / 64;
  const int y = blockIdx.y / co_groups;
  const int co0 = 64 * (blockIdx.y % co_groups);
  const int x0 = 128 * blockIdx.x;
  const int radius = kernel == 3 ? 1 : 0;
  const int blocks = in_channels / 16;
  const int slabs = kernel * blocks;
  const int warp = threadIdx.x >> 5;
  const int lane = threadIdx.x & 31;
  const int quad = lane >> 2;
  const int pair = lane & 3;
  float acc[2][8][4];
#pragma unroll
  for (int m = 0; m < 2; ++m) {
#pragma unroll
    for (int n = 0; n < 8; ++n) acc[m][n][0] = acc[m][n][1] = acc[m][n][2] = acc[m][n][3] = 0.0f;
  }

  unsigned long long a_reg[5];
  unsigned long long b_reg[6];
  diff_conv_fetch(input, weight, in_channels, out_channels, height, width, kernel, y, x0, co0, radius, blocks, 0, a_reg,
                  b_reg);
  for (int slab = 0; slab < slabs; ++slab) {
#pragma unroll
    for (int i = 0; i < 5; ++i) {
      const int index = threadIdx.x + 128 * i;
      if (index < 520) a_s[index] = a_reg[i];
    }
#pragma unroll
    for (int i = 0; i < 6; ++i) {
      const int index = threadIdx.x + 128 * i;
      if (index / 256 < kernel) b_s[index] = b_reg[i];
    }
    __syncthreads();
    if (slab + 1 < slabs) {
      diff_conv_fetch(input, weight, in_channels, out_channels, height, width, kernel, y, x0, co0, radius, blocks,
                      slab + 1, a_reg, b_reg);
    }
    for (int tx = 0; tx < kernel; ++tx) {
      unsigned int a[2][4];
#pragma unroll
      for (int r = 0; r < 4; ++r) {
        const int px = 32 * warp + 8 * r + quad + tx + (1 - radius);
        const unsigned long long word = a_s[px * 4 + pair];
        a[r >> 1][r & 1] = (unsigned int)word;
        a[r >> 1][(r & 1) + 2] = (unsigned int)(word >> 32);
      }
#pragma unroll
      for (int n = 0; n < 8; ++n) {
        const unsigned long long word = b_s[(tx * 64 + 8 * n + quad) * 4 + pair];
        const unsigned int b[2] = {(unsigned int)word, (unsigned int)(word >> 32)};
        diff_mma_bf16(acc[0][n], a[0], b);
        diff_mma_bf16(acc[1][n], a[1], b);
      }
    }
    __syncthreads();
  }

  const long long plane = (long long)height * width;
#pragma unroll
  for (int n = 0; n < 8; ++n) {
    const int co = co0 + 8 * n + 2 * pair;
    const float b0 = bias != nullptr ? bias[co] : 0.0f;
    const float b1 = bias != nullptr ? bias[co + 1] : 0.0f;
#pragma unroll
    for (int m = 0; m < 2; ++m) {
#pragma unroll
      for (int half = 0; half < 2; ++half) {
        const int px = x0 + 32 * warp + 16 * m + 8 * half + quad;
        if (px >= width) continue;
        const long long at = (long long)y * width + px;
        output[(long long)co * plane + at] = acc[m][n][2 * half] + b0;
        output[(long long)(co + 1) * plane + at] = acc[m][n][2 * half + 1] + b1;
      }
    }
  }
}

// Registers of one 64-wide slab of diff_q8_bf16_gemm: four 16-byte words of
// activations (128 rows x 8 words over 256 threads) and two 16-value runs of
// dequantized weights in slot order (128 columns x 4 parts); zeros past rows
// and output_size.
__device__ __forceinline__ void diff_q8_fetch(const unsigned char* __restrict__ packed,
                                              const unsigned short* __restrict__ input, int input_size,
                                              int output_size, int rows, int row_base, int column_base, int slab,
                                              uint4 (&a_reg)[4], unsigned short (&b_reg)[2][16]) {
  const long long blocks_per_row = input_size / 32;
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const int index = threadIdx.x + 256 * i;
    const int r = index >> 3;
    const int c = 8 * (index & 7);
    a_reg[i] = make_uint4(0u, 0u, 0u, 0u);
    if (row_base + r < rows) {
      a_reg[i] = *reinterpret_cast<const uint4*>(input + (long long)(row_base + r) * input_size + 64 * slab + c);
    }
  }
#pragma unroll
  for (int i = 0; i < 2; ++i) {
    const int index = threadIdx.x + 256 * i;
    const int n = column_base + (index >> 2);
    const int part = index & 3;
    if (n < output_size) {
      const unsigned char* block = packed + ((long long)n * blocks_per_row + 2 * slab + part / 2) * 34;
      const float scale = half_at(block);
      const signed char* values = reinterpret_cast<const signed char*>(block + 2 + 16 * (part & 1));
#pragma unroll
      for (int j = 0; j < 16; ++j) b_reg[i][diff_channel_slot(j)] = diff_f32_to_bf16(scale * (float)values[j]);
    } else {
#pragma unroll
      for (int j = 0; j < 16; ++j) b_reg[i][j] = 0;
    }
  }
}

// output[rows][output_size] = input x W^T for Q8_0 weights (output_size rows
// of input_size / 32 blocks of an f16 scale and 32 int8 values). The
// activations arrive as bf16 in slot order (diff_pack_rows_bf16); each weight
// value is dequantized and rounded to bf16 once per 128 x 128 tile while it
// is staged. 8 warps as 4 x 2 over the tile, each 32 rows x 64 columns; K in
// slabs of 64 (two Q8_0 blocks) with the next slab fetched into registers
// while the current one is multiplied. Grid (ceil(output_size / 128),
// ceil(rows / 128)), 256 threads; input_size a multiple of 64, output_size
// even.
__device__ __forceinline__ void diff_q8_bf16_gemm_body(const unsigned char* __restrict__ packed,
                                                       const unsigned short* __restrict__ input,
                                                       float* __restrict__ output, int input_size,
                                                       int output_size, int rows) {
  TEMBRISOL_SHARED_ARRAY(uint4, a_words, 128 * 9);  // 128 rows x 72 words
  TEMBRISOL_SHARED_ARRAY(uint4, b_words, 128 * 9);  // 128 columns x 72 words
  const int row_base = 128 * blockIdx.y;
  const int column_base = 128 * blockIdx.x;
  const int warp = threadIdx.x >> 5;
  const int lane = threadIdx.x & 31;
  const int wm = warp >> 1;
  const int wn = warp & 1;
  const int quad = lane >> 2;
  const int pair = lane & 3;
  const int slabs = input_size / 64;
  float acc[2][8][4];
#pragma unroll
  for (int m = 0; m < 2; ++m) {
#pragma unroll
    for (int n = 0; n < 8; ++n) acc[m][n][0] = acc[m][n][1] = acc[m][n][2] = acc[m][n][3] = 0.0f;
  }

  uint4 a_reg[4];
  unsigned short b_reg[2][16];
  unsigned short* a_tile = reinterpret_cast<unsigned short*>(a_words);
  unsigned short* b_tile = reinterpret_cast<unsigned short*>(b_words);
  diff_q8_fetch(packed, input, input_size, output_size, rows, row_base, column_base, 0, a_reg, b_reg);
  for (int slab = 0; slab < slabs; ++slab) {
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      const int index = threadIdx.x + 256 * i;
      a_words[(index >> 3) * 9 + (index & 7)] = a_reg[i];
    }
#pragma unroll
    for (int i = 0; i < 2; ++i) {
      const int index = threadIdx.x + 256 * i;
      unsigned short* target = b_tile + (index >> 2) * 72 + 16 * (index & 3);
#pragma unroll
      for (int j = 0; j < 16; ++j) target[j] = b_reg[i][j];
    }
    __syncthreads();
    if (slab + 1 < slabs) {
      diff_q8_fetch(packed, input, input_size, output_size, rows, row_base, column_base, slab + 1, a_reg, b_reg);
    }
#pragma unroll
    for (int ks = 0; ks < 4; ++ks) {
      unsigned int a[2][4];
#pragma unroll
      for (int m = 0; m < 2; ++m) {
        const int r = wm * 32 + 16 * m + quad;
        const unsigned long long top = *reinterpret_cast<const unsigned long long*>(a_tile + r * 72 + 16 * ks + 4 * pair);
        const unsigned long long bottom =
            *reinterpret_cast<const unsigned long long*>(a_tile + (r + 8) * 72 + 16 * ks + 4 * pair);
        a[m][0] = (unsigned int)top;
        a[m][2] = (unsigned int)(top >> 32);
        a[m][1] = (unsigned int)bottom;
        a[m][3] = (unsigned int)(bottom >> 32);
      }
#pragma unroll
      for (int n = 0; n < 8; ++n) {
        const int c = wn * 64 + 8 * n + quad;
        const unsigned long long word = *reinterpret_cast<const unsigned long long*>(b_tile + c * 72 + 16 * ks + 4 * pair);
        const unsigned int b[2] = {(unsigned int)word, (unsigned int)(word >> 32)};
        diff_mma_bf16(acc[0][n], a[0], b);
        diff_mma_bf16(acc[1][n], a[1], b);
      }
    }
    __syncthreads();
  }

#pragma unroll
  for (int m = 0; m < 2; ++m) {
#pragma unroll
    for (int n = 0; n < 8; ++n) {
      const int column = column_base + wn * 64 + 8 * n + 2 * pair;
      if (column >= output_size) continue;
      const int row0 = row_base + wm * 32 + 16 * m + quad;
      const int row1 = row0 + 8;
      if (row0 < rows) {
        output[(long long)row0 * output_size + column] = acc[m][n][0];
        output[(long long)row0 * output_size + column + 1] = acc[m][n][1];
      }
      if (row1 < rows) {
        output[(long long)row1 * output_size + column] = acc[m][n][2];
        output[(long long)row1 * output_size + column + 1] = acc[m][n][3];
      }
    }
  }
}
