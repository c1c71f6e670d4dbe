// Gemma 4 weight kernels over a chunk of prompt rows: the rows twins of the
// one-token products (grid y picks the row, called the token; each row
// repeats its one-token kernel's arithmetic, so a chunk and token-by-token
// decoding agree bit for bit), the f32 router product, and the Q8 path of the
// prefill: a quantizer into tight int8 rows and a Q4_0 x Q8 tile kernel that
// decodes each weight block once for eight tokens. Strides count elements of
// the argument's type; row r of a strided argument starts at base + r x stride.

extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_matvec_rows(const unsigned char* __restrict__ packed, const float* __restrict__ vectors,
                       float* __restrict__ outputs, int input_size, int output_size, int rows,
                       long long input_stride, long long output_stride) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const float sum = warp_reduce_sum(
      gemma_q4_0_row_partial(packed, row, vectors + (long long)token * input_stride, input_size, lane));
  if (lane == 0) outputs[(long long)token * output_stride + row] = sum;
}

extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_geglu_rows(const unsigned char* __restrict__ gate, const unsigned char* __restrict__ up,
                      const float* __restrict__ inputs, float* __restrict__ outputs, int input_size,
                      int intermediate, int rows, long long input_stride, long long output_stride) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= intermediate || token >= rows) return;
  const float value =
      gemma_q4_0_geglu_row(gate, up, row, row, inputs + (long long)token * input_stride, input_size, lane);
  if (lane == 0) outputs[(long long)token * output_stride + row] = value;
}

// The router projection of a chunk in the accumulation order of the one-token
// qwen_f32_matvec_warp, so that a chunk routes exactly as decoding does.
extern "C" __global__ void __launch_bounds__(256)
gemma_f32_matvec_rows(const float* __restrict__ matrix, const float* __restrict__ vectors,
                      float* __restrict__ outputs, int input_size, int output_size, int rows,
                      long long input_stride, long long output_stride) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const float sum = warp_reduce_sum(qwen_f32_row_partial(matrix + (long long)row * input_size,
                                                         vectors + (long long)token * input_stride, input_size,
                                                         lane));
  if (lane == 0) outputs[(long long)token * output_stride + row] = sum;
}

// One warp per 32-value block (block blockIdx.x of row blockIdx.y) into tight
// rows: int8 values [rows][elements] and f16 scales [rows][elements / 32].
// The codes divide by the float scale, not its f16 rounding. elements must be
// a multiple of 32 for the scale rows to line up.
extern "C" __global__ void gemma_quantize_q8_rows(const float* __restrict__ input, long long input_stride,
                                                  signed char* __restrict__ output, __half* __restrict__ scales,
                                                  int elements, int rows) {
  const int lane = threadIdx.x & 31;
  const int block = blockIdx.x;
  const int row = blockIdx.y;
  if (row >= rows || (long long)block * 32 >= elements) return;
  const int index = block * 32 + lane;
  const float value = index < elements ? input[(long long)row * input_stride + index] : 0.0f;
  const float scale = q8_group_scale(value);
  if (lane == 0) scales[(long long)row * (elements / 32) + block] = __float2half(scale);
  if (index < elements) output[(long long)row * elements + index] = q8_code(value, scale);
}

// 32 output rows by 8 tokens per 256-thread block: thread (warp w, lane l)
// sums output row blockIdx.x x 32 + l for token blockIdx.y x 8 + w over the
// input_size / 32 blocks, each block's integer dot scaled by the weight's and
// the activation's scales. Weights are staged as four signed values per word
// (nibble - 8, byte-wise); rows past the matrix and tokens past the chunk
// re-read the last one and are not stored. A remainder of input_size past the
// last whole block is ignored.
extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_q8_mmq_rows(const unsigned char* __restrict__ packed, const signed char* __restrict__ vectors,
                       const __half* __restrict__ vector_scales, float* __restrict__ outputs, int input_size,
                       int output_size, int rows, long long output_stride) {
  TEMBRISOL_SHARED_ARRAY(int, w_vals, 32 * 8);
  TEMBRISOL_SHARED_ARRAY(float, w_scale, 32);
  TEMBRISOL_SHARED_ARRAY(int, a_vals, 8 * 8);
  TEMBRISOL_SHARED_ARRAY(float, a_scale, 8);
  const int t = threadIdx.x;
  const int lane = t & 31;
  const int warp = t >> 5;
  const int output_base = (int)blockIdx.x * 32;
  const int token_base = (int)blockIdx.y * 8;
  if (output_size <= 0 || rows <= 0) return;
  const int kblocks = input_size / 32;
  float total = 0.0f;
  for (int k = 0; k < kblocks; ++k) {
    __syncthreads();
    {
      const int r = t >> 3;
      const int i = t & 7;
      const long long source_row = min(output_base + r, output_size - 1);
      const unsigned char* block = packed + (source_row * kblocks + k) * 18;
      // 18-byte blocks leave the codes 2-byte aligned only.
      const int word = load_word2(block + 2 + 4 * (i & 3));
      const unsigned int nibbles = (unsigned int)(i >= 4 ? (word >> 4) : word) & 0x0F0F0F0Fu;
      w_vals[r * 8 + i] = (int)__vsub4(nibbles, 0x08080808u);
      if (i == 0) w_scale[r] = half_at(block);
    }
    if (t < 64) {
      const int token = t >> 3;
      const int i = t & 7;
      const long long source_token = min(token_base + token, rows - 1);
      a_vals[token * 8 + i] = load_word4(reinterpret_cast<const unsigned char*>(vectors) +
                                         source_token * input_size + 32 * k + 4 * i);
      if (i == 0) a_scale[token] = __half2float(vector_scales[source_token * kblocks + k]);
    }
    __syncthreads();
    int dot = 0;
#pragma unroll
    for (int i = 0; i < 8; ++i) dot = __dp4a(w_vals[lane * 8 + i], a_vals[warp * 8 + i], dot);
    total += w_scale[lane] * a_scale[warp] * (float)dot;
  }
  const int output_row = output_base + lane;
  const int token = token_base + warp;
  if (output_row < output_size && token < rows) outputs[(long long)token * output_stride + output_row] = total;
}

// outputs = gelu(gates) x ups, row blockIdx.y, elements by a grid-stride loop.
extern "C" __global__ void gemma_geglu_combine_rows(const float* __restrict__ gates, const float* __restrict__ ups,
                                                    float* __restrict__ outputs, int intermediate, int rows,
                                                    long long gate_stride, long long up_stride,
                                                    long long output_stride) {
  const long long r = blockIdx.y;
  if (r >= rows) return;
  for (int i = (int)(blockIdx.x * blockDim.x + threadIdx.x); i < intermediate; i += (int)(blockDim.x * gridDim.x)) {
    outputs[r * output_stride + i] = gemma_gelu(gates[r * gate_stride + i]) * ups[r * up_stride + i];
  }
}
