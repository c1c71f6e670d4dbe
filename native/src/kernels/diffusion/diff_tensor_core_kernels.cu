// The bf16 tensor-core kernels of the diffusion towers (bodies in
// diff_tensor_core.cuh). GPU-only in effect: the launchers choose them on
// devices of compute capability 8.0 and above; the CPU copies stage their
// tiles and write zeros (the convolution its bias).

// Grid (ceil(q_rows / 64), heads), 128 threads.
extern "C" __global__ void __launch_bounds__(128)
    diff_flash_attention_bf16(const unsigned short* __restrict__ q, const unsigned short* __restrict__ k,
                              const unsigned short* __restrict__ v, float* __restrict__ output, int heads,
                              int kv_heads, int plane_rows, int q_first, int q_rows, int kv_rows, int causal) {
  diff_flash_attention_bf16_body(q, k, v, output, heads, kv_heads, plane_rows, q_first, q_rows, kv_rows, causal);
}

// Grid (ceil(width / 128), height x out_channels / 64), 128 threads.
extern "C" __global__ void __launch_bounds__(128)
    diff_conv2d_bf16(const unsigned short* __restrict__ input, const unsigned short* __restrict__ weight,
                     const float* __restrict__ bias, float* __restrict__ output, int in_channels, int out_channels,
                     int height, int width, int kernel) {
  diff_conv2d_bf16_body(input, weight, bias, output, in_channels, out_channels, height, width, kernel);
}

// Grid (ceil(output_size / 128), ceil(rows / 128)), 256 threads.
extern "C" __global__ void __launch_bounds__(256)
    diff_q8_bf16_gemm(const unsigned char* __restrict__ packed, const unsigned short* __restrict__ input,
                      float* __restrict__ output, int input_size, int output_size, int rows) {
  diff_q8_bf16_gemm_body(packed, input, output, input_size, output_size, rows);
}
