// Native CPU forms of the vision encoder's attention, layer norm and GELU.
//
// The attention ("vision_attention_rows", full attention of every patch over
// every patch, per head, from the fused query-key-value rows) is the
// diffusion attention's native walk (override_diffusion.cpp) over the three
// sections of the fused rows, with one key head per query head and no mask;
// it equals the corpus kernel within the rounding of another summation
// order. The layer norm gives the corpus kernel's bits: its sums follow the
// block's threads (each thread's strided run, then the warp and block
// trees), and every other step is the same rounded operation. The GELU
// takes the same steps around its tanh, which with AVX-512 is
// (1 - e) / (1 + e) of the vector exponential e = exp(-2|u|) (within a few
// units of 2^-24 of the library's tanhf, so of GELU's x), and otherwise (or
// when the launching thread asks for exact arithmetic) the library call,
// the corpus kernel's bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/cpu/override_attention_tiles.h"
#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

// GELU in the tanh form over x[0 .. n - 1] in place, 16 values at a time.
TEMBRISOL_AVX512 void gelu_avx512(float* x, std::int64_t n) {
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  const __m512 cubic = _mm512_set1_ps(0.044715f), root = _mm512_set1_ps(0.7978845608028654f);
  const __m512 sign = _mm512_set1_ps(-0.0f);
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    const __m512 inner = _mm512_add_ps(v, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(cubic, v), v), v));
    const __m512 u = _mm512_mul_ps(root, inner);
    const __m512 magnitude = _mm512_andnot_ps(sign, u);
    const __m512 e = attention_tiles::exp_nonpositive(_mm512_mul_ps(_mm512_set1_ps(-2.0f), magnitude));
    const __m512 t = _mm512_div_ps(_mm512_sub_ps(one, e), _mm512_add_ps(one, e));
    const __m512 tanh_u = _mm512_or_ps(t, _mm512_and_ps(sign, u));
    _mm512_mask_storeu_ps(x + i, m, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, tanh_u)));
  }
}

}  // namespace

void native_vision_attention_rows(const LaunchGeometry* geometry, void** args) {
  const auto* qkv = launch_arg<const float*>(args, 0);
  float* output = launch_arg<float*>(args, 1);
  int heads = launch_arg<int>(args, 2);
  int head_dim = launch_arg<int>(args, 3);
  int rows = launch_arg<int>(args, 4);
  float scale = launch_arg<float>(args, 5);
  if (heads <= 0 || head_dim <= 0 || rows <= 0) return;
  const std::int64_t width = static_cast<std::int64_t>(heads) * head_dim;
  const float* q = qkv;
  const float* k = qkv + width;
  const float* v = qkv + 2 * width;
  int kv_heads = heads, q_first = 0, q_rows = rows, kv_rows = rows, causal = 0;
  int stride = static_cast<int>(3 * width);
  void* attention_args[] = {&q,      &k,       &v,      &output, &heads,  &kv_heads, &head_dim,
                            &q_first, &q_rows, &kv_rows, &stride, &stride, &scale,    &causal};
  native_diff_attention_rows(geometry, attention_args);
}

void native_vision_layer_norm_rows(const LaunchGeometry* geometry, void** args) {
  block_layer_norm_rows(geometry, launch_arg<const float*>(args, 0), launch_arg<const float*>(args, 1),
                        launch_arg<const float*>(args, 2), launch_arg<float*>(args, 3), launch_arg<int>(args, 4),
                        launch_arg<int>(args, 5), launch_arg<float>(args, 6));
}

void native_vision_gelu_rows(const LaunchGeometry*, void** args) {
  auto* x = launch_arg<float*>(args, 0);
  const int elements = launch_arg<int>(args, 1);
  if (elements <= 0) return;
  // The diffusion towers' exact kernels keep the library's tanhf.
  const bool wide = q8_dot_level() == 2 && !cpu_exact_arithmetic();
  for_each_chunk(elements, [&](std::int64_t begin, std::int64_t end) {
    if (wide) {
      gelu_avx512(x + begin, end - begin);
      return;
    }
    for (std::int64_t i = begin; i < end; ++i) {
      const float v = x[i];
      x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
    }
  }, worth_the_pool_exp(elements));
}

}  // namespace tembrisol::v2
