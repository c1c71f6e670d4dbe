// Tiled prompt matmuls: the dp4a tile kernels of the symmetric K-quants and
// Q8_0, and the Q8_0 matmul on float activations with 32 x 32 tiles.

TEMBRISOL_Q8_MATMUL_TILED(q3k_q8_matmul_tiled, q3k_q8_decode, 110)
TEMBRISOL_Q8_MATMUL_TILED(q6k_q8_matmul_tiled, q6k_q8_decode, 210)
TEMBRISOL_Q8_MATMUL_TILED(q80_q8_matmul_tiled, q80_q8_decode, 272)

// Q8_0 weights (34-byte blocks, element addressing) times f32 token rows: a
// block dequantizes a 32-row weight tile and a 32-token input tile once per
// 32 inputs, and each thread computes four rows of one token. Grid
// (ceil(output_size / 32), ceil(rows / 32)), 256 threads; input_size a
// multiple of 32. The 33rd column keeps the column reads conflict-free.
extern "C" __global__ void __launch_bounds__(256)
q8_matmul_tiled(const unsigned char* __restrict__ packed, const float* __restrict__ input,
                float* __restrict__ output, int input_size, int output_size, int rows) {
  TEMBRISOL_SHARED_ARRAY(float, weight_tile, 32 * 33);
  TEMBRISOL_SHARED_ARRAY(float, input_tile, 32 * 33);
  const int row_base = (int)blockIdx.x * 32;
  const int token_base = (int)blockIdx.y * 32;
  const int lane_token = threadIdx.x & 31;
  const int row_group = threadIdx.x >> 5;
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k0 = 0; k0 < input_size; k0 += 32) {
    for (int index = threadIdx.x; index < 1024; index += blockDim.x) {
      const int local = index >> 5;
      const int k = index & 31;
      input_tile[local * 33 + k] =
          token_base + local < rows ? input[(long long)(token_base + local) * input_size + k0 + k] : 0.0f;
      weight_tile[local * 33 + k] =
          row_base + local < output_size
              ? q80_value(packed, (long long)(row_base + local) * input_size + k0 + k)
              : 0.0f;
    }
    __syncthreads();
#pragma unroll 8
    for (int k = 0; k < 32; ++k) {
      const float value = input_tile[lane_token * 33 + k];
#pragma unroll
      for (int j = 0; j < 4; ++j) acc[j] += weight_tile[(4 * row_group + j) * 33 + k] * value;
    }
    __syncthreads();
  }
  const int token = token_base + lane_token;
  if (token >= rows) return;
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    const int row = row_base + 4 * row_group + j;
    if (row < output_size) output[(long long)token * output_size + row] = acc[j];
  }
}
