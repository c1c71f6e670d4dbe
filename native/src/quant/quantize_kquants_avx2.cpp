// The Q4_K / Q5_K scale-and-minimum search with the 8 sub-blocks of a
// super-block in the 8 lanes of AVX2 vectors. Every decision of the scalar
// form becomes a lane select and every sum keeps the scalar element order, so
// the two forms give the same bits.
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quant/cpu_features.h"
#include "quant/quantize_kquants.h"

namespace tembrisol::v2 {

namespace {

#define TEMBRISOL_AVX2 __attribute__((target("avx2")))

TEMBRISOL_AVX2 inline __m256i nearest_even_int8(__m256 v) {
  const __m256 shifted = _mm256_add_ps(v, _mm256_set1_ps(12582912.0f));
  return _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(shifted), _mm256_set1_epi32(0x007fffff)),
                          _mm256_set1_epi32(0x00400000));
}

TEMBRISOL_AVX2 inline __m256 codes_at(__m256 x, __m256 min, __m256 iscale, __m256i nmax) {
  __m256i l = nearest_even_int8(_mm256_mul_ps(_mm256_sub_ps(x, min), iscale));
  l = _mm256_min_epi32(_mm256_max_epi32(l, _mm256_setzero_si256()), nmax);
  return _mm256_cvtepi32_ps(l);
}

TEMBRISOL_AVX2 inline __m256 select(__m256 mask, __m256 if_true, __m256 if_false) {
  return _mm256_blendv_ps(if_false, if_true, mask);
}

}  // namespace

TEMBRISOL_AVX2 void kquant_scale_search_avx2(const float* x, int nmax, float rmin, int nstep,
                                             float* scales, float* negated_mins) {
  // Lane j of t[i] is value i of sub-block j.
  alignas(32) float t[32][8];
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 32; ++i) t[i][j] = x[32 * j + i];
  }
  const __m256 zero = _mm256_setzero_ps();
  const __m256 sign_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i nmax_i = _mm256_set1_epi32(nmax);
  const __m256 nmax_f = _mm256_set1_ps(float(nmax));

  __m256 v[32];
  __m256 sum_x2 = zero;
  for (int i = 0; i < 32; ++i) {
    v[i] = _mm256_load_ps(t[i]);
    sum_x2 = _mm256_add_ps(sum_x2, _mm256_mul_ps(v[i], v[i]));
  }
  const __m256 av = _mm256_sqrt_ps(_mm256_mul_ps(sum_x2, _mm256_set1_ps(1.0f / 32.0f)));

  __m256 w[32];
  __m256 min = _mm256_set1_ps(INFINITY);
  __m256 max = _mm256_set1_ps(-INFINITY);
  __m256 sum_w = zero;
  __m256 sum_x = zero;
  for (int i = 0; i < 32; ++i) {
    w[i] = _mm256_add_ps(av, _mm256_and_ps(v[i], sign_mask));
    // A NaN in the first operand keeps the running extreme.
    min = _mm256_min_ps(v[i], min);
    max = _mm256_max_ps(v[i], max);
    sum_w = _mm256_add_ps(sum_w, w[i]);
    sum_x = _mm256_add_ps(sum_x, _mm256_mul_ps(w[i], v[i]));
  }
  min = select(_mm256_cmp_ps(min, zero, _CMP_GT_OQ), zero, min);
  const __m256 start_min = min;
  const __m256 flat = _mm256_cmp_ps(max, min, _CMP_EQ_OQ);

  const auto error_of = [&](__m256 scale, __m256 offset, const __m256* l) TEMBRISOL_AVX2 {
    __m256 total = zero;
    for (int i = 0; i < 32; ++i) {
      __m256 diff = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(scale, l[i]), offset), v[i]);
      total = _mm256_add_ps(total, _mm256_mul_ps(_mm256_mul_ps(diff, diff), w[i]));
    }
    return total;
  };

  __m256 iscale = _mm256_div_ps(nmax_f, _mm256_sub_ps(max, min));
  __m256 scale = _mm256_div_ps(_mm256_set1_ps(1.0f), iscale);
  __m256 l[32];
  for (int i = 0; i < 32; ++i) l[i] = codes_at(v[i], min, iscale, nmax_i);
  __m256 best = error_of(scale, min, l);

  for (int k = 0; k <= nstep; ++k) {
    const float numerator = float(k) * 0.1f + rmin + float(nmax);
    // A taken trial moves the minimum, and later trials start from it.
    iscale = _mm256_div_ps(_mm256_set1_ps(numerator), _mm256_sub_ps(max, min));
    __m256 sum_l = zero, sum_l2 = zero, sum_xl = zero;
    for (int i = 0; i < 32; ++i) {
      l[i] = codes_at(v[i], min, iscale, nmax_i);
      const __m256 wl = _mm256_mul_ps(w[i], l[i]);
      sum_l = _mm256_add_ps(sum_l, wl);
      sum_l2 = _mm256_add_ps(sum_l2, _mm256_mul_ps(w[i], _mm256_mul_ps(l[i], l[i])));
      sum_xl = _mm256_add_ps(sum_xl, _mm256_mul_ps(wl, v[i]));
    }
    const __m256 det = _mm256_sub_ps(_mm256_mul_ps(sum_w, sum_l2), _mm256_mul_ps(sum_l, sum_l));
    const __m256 det_ok = _mm256_cmp_ps(det, zero, _CMP_GT_OQ);
    if (_mm256_movemask_ps(det_ok) == 0) continue;
    __m256 this_min = _mm256_div_ps(
        _mm256_sub_ps(_mm256_mul_ps(sum_l2, sum_x), _mm256_mul_ps(sum_l, sum_xl)), det);
    const __m256 min_positive = _mm256_cmp_ps(this_min, zero, _CMP_GT_OQ);
    const __m256 free_scale = _mm256_div_ps(
        _mm256_sub_ps(_mm256_mul_ps(sum_w, sum_xl), _mm256_mul_ps(sum_x, sum_l)), det);
    const __m256 pinned_scale = select(_mm256_cmp_ps(sum_l2, zero, _CMP_GT_OQ),
                                       _mm256_div_ps(sum_xl, sum_l2), zero);
    this_min = select(min_positive, zero, this_min);
    const __m256 this_scale = select(min_positive, pinned_scale, free_scale);
    const __m256 error = error_of(this_scale, this_min, l);
    const __m256 take = _mm256_and_ps(det_ok, _mm256_cmp_ps(error, best, _CMP_LT_OQ));
    best = select(take, error, best);
    scale = select(take, this_scale, scale);
    min = select(take, this_min, min);
  }
  // A flat lane ends as the scalar form's early exit does.
  scale = select(flat, zero, scale);
  min = select(flat, start_min, min);
  _mm256_storeu_ps(scales, scale);
  // The scalar form's -min: only the sign bit flips.
  _mm256_storeu_ps(negated_mins, _mm256_xor_ps(min, _mm256_set1_ps(-0.0f)));
}

namespace {

// Installed at library load, before any quantizer can run; never changes.
const KquantScaleSearchFn g_kquant_scale_search =
    kquant_avx2_scale_search_allowed() ? kquant_scale_search_avx2 : kquant_scale_search_scalar;

}  // namespace

KquantScaleSearchFn kquant_scale_search() { return g_kquant_scale_search; }

}  // namespace tembrisol::v2
