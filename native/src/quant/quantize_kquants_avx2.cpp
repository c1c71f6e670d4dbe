// The K-quant scale-and-minimum searches (Q4_K and Q5_K: 8 sub-blocks of 32;
// Q2_K: 16 sub-blocks of 16, eight at a time) and the Q3_K and Q6_K
// signed-scale searches, with eight sub-blocks in the 8 lanes of AVX2 vectors. Every decision of the scalar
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

// search_scale_min of eight runs of n values at once, run j in lane j of
// v[i] (its value i) and w[i] (that value's weight).
TEMBRISOL_AVX2 void search_scale_min_lanes(int n, int nmax, const __m256* v, const __m256* w,
                                           float rmin, float rdelta, int nstep, bool absolute_error,
                                           float* scales, float* negated_mins) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 sign_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i nmax_i = _mm256_set1_epi32(nmax);

  __m256 min = _mm256_set1_ps(INFINITY);
  __m256 max = _mm256_set1_ps(-INFINITY);
  __m256 sum_w = zero;
  __m256 sum_x = zero;
  for (int i = 0; i < n; ++i) {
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
    for (int i = 0; i < n; ++i) {
      __m256 diff = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(scale, l[i]), offset), v[i]);
      diff = absolute_error ? _mm256_and_ps(diff, sign_mask) : _mm256_mul_ps(diff, diff);
      total = _mm256_add_ps(total, _mm256_mul_ps(diff, w[i]));
    }
    return total;
  };

  __m256 iscale = _mm256_div_ps(_mm256_set1_ps(float(nmax)), _mm256_sub_ps(max, min));
  __m256 scale = _mm256_div_ps(_mm256_set1_ps(1.0f), iscale);
  __m256 l[32];
  for (int i = 0; i < n; ++i) l[i] = codes_at(v[i], min, iscale, nmax_i);
  __m256 best = error_of(scale, min, l);

  for (int k = 0; k <= nstep; ++k) {
    const float numerator = float(k) * rdelta + rmin + float(nmax);
    // A taken trial moves the minimum, and later trials start from it.
    iscale = _mm256_div_ps(_mm256_set1_ps(numerator), _mm256_sub_ps(max, min));
    __m256 sum_l = zero, sum_l2 = zero, sum_xl = zero;
    for (int i = 0; i < n; ++i) {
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

// Loads eight runs of n values (run j starts at x + n * j) into lanes.
TEMBRISOL_AVX2 void transpose_runs(const float* x, int n, __m256* v) {
  alignas(32) float t[32][8];
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < n; ++i) t[i][j] = x[n * j + i];
  }
  for (int i = 0; i < n; ++i) v[i] = _mm256_load_ps(t[i]);
}

}  // namespace

TEMBRISOL_AVX2 void kquant_scale_search_avx2(const float* x, int nmax, float rmin, int nstep,
                                             float* scales, float* negated_mins) {
  __m256 v[32];
  transpose_runs(x, 32, v);
  __m256 sum_x2 = _mm256_setzero_ps();
  for (int i = 0; i < 32; ++i) sum_x2 = _mm256_add_ps(sum_x2, _mm256_mul_ps(v[i], v[i]));
  const __m256 av = _mm256_sqrt_ps(_mm256_mul_ps(sum_x2, _mm256_set1_ps(1.0f / 32.0f)));
  const __m256 sign_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 w[32];
  for (int i = 0; i < 32; ++i) w[i] = _mm256_add_ps(av, _mm256_and_ps(v[i], sign_mask));
  search_scale_min_lanes(32, nmax, v, w, rmin, 0.1f, nstep, false, scales, negated_mins);
}

TEMBRISOL_AVX2 void q2k_scale_search_avx2(const float* x, float* scales, float* negated_mins) {
  const __m256 sign_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (int half = 0; half < 2; ++half) {
    __m256 v[16];
    __m256 w[16];
    transpose_runs(x + 128 * half, 16, v);
    for (int i = 0; i < 16; ++i) w[i] = _mm256_and_ps(v[i], sign_mask);
    search_scale_min_lanes(16, 3, v, w, -0.5f, 0.1f, 15, true, scales + 8 * half,
                           negated_mins + 8 * half);
  }
}

namespace {

TEMBRISOL_AVX2 inline __m256 signed_level(__m256 v, int nmax) {
  const __m256i lo = _mm256_set1_epi32(-nmax);
  const __m256i hi = _mm256_set1_epi32(nmax - 1);
  return _mm256_cvtepi32_ps(_mm256_min_epi32(_mm256_max_epi32(nearest_even_int8(v), lo), hi));
}

// Signed levels of eight 16-value runs at one inverse scale per lane, with
// their x^2-weighted sums (as signed_levels of the scalar form).
TEMBRISOL_AVX2 void signed_levels_lanes(const __m256* v, __m256 iscale, int nmax, __m256& sumlx,
                                        __m256& suml2, __m256* levels = nullptr) {
  sumlx = _mm256_setzero_ps();
  suml2 = _mm256_setzero_ps();
  for (int i = 0; i < 16; ++i) {
    const __m256 l = signed_level(_mm256_mul_ps(iscale, v[i]), nmax);
    if (levels != nullptr) levels[i] = l;
    const __m256 w = _mm256_mul_ps(v[i], v[i]);
    sumlx = _mm256_add_ps(sumlx, _mm256_mul_ps(_mm256_mul_ps(w, v[i]), l));
    suml2 = _mm256_add_ps(suml2, _mm256_mul_ps(w, _mm256_mul_ps(l, l)));
  }
}


// Largest magnitude and the signed value that first reaches it, per lane.
TEMBRISOL_AVX2 void signed_absmax_lanes(const __m256* v, __m256& amax, __m256& max) {
  const __m256 sign_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  amax = _mm256_setzero_ps();
  max = _mm256_setzero_ps();
  for (int i = 0; i < 16; ++i) {
    const __m256 a = _mm256_and_ps(v[i], sign_mask);
    const __m256 larger = _mm256_cmp_ps(a, amax, _CMP_GT_OQ);
    amax = select(larger, a, amax);
    max = select(larger, v[i], max);
  }
}

// The start both signed searches share, for eight 16-value runs from x:
// the lanes in v, the signed value of largest magnitude, the levels at
// -nmax / max and their sums. Returns the lanes at or above the zero
// threshold; the others end with scale 0.
TEMBRISOL_AVX2 __m256 start_signed_search_lanes(const float* x, int nmax, __m256* v, __m256& max,
                                                __m256& sumlx, __m256& suml2, __m256* levels) {
  transpose_runs(x, 16, v);
  __m256 amax;
  signed_absmax_lanes(v, amax, max);
  signed_levels_lanes(v, _mm256_div_ps(_mm256_set1_ps(-float(nmax)), max), nmax, sumlx, suml2, levels);
  return _mm256_cmp_ps(amax, _mm256_set1_ps(1e-30f), _CMP_GE_OQ);
}

}  // namespace

TEMBRISOL_AVX2 void q3k_scale_search_avx2(const float* x, float* scales) {
  constexpr int nmax = 4;
  const __m256 zero = _mm256_setzero_ps();
  for (int half = 0; half < 2; ++half) {
    __m256 v[16], l[16], max, sumlx, suml2;
    const __m256 live = start_signed_search_lanes(x + 128 * half, nmax, v, max, sumlx, suml2, l);
    // A lane whose pass changes nothing would change nothing in later passes
    // either, so running passes until no lane changes matches the scalar form.
    for (int pass = 0; pass < 5; ++pass) {
      __m256 changed = zero;
      for (int i = 0; i < 16; ++i) {
        const __m256 w = _mm256_mul_ps(v[i], v[i]);
        const __m256 wx = _mm256_mul_ps(w, v[i]);
        const __m256 slx = _mm256_sub_ps(sumlx, _mm256_mul_ps(wx, l[i]));
        const __m256 sl2 = _mm256_sub_ps(suml2, _mm256_mul_ps(w, _mm256_mul_ps(l[i], l[i])));
        const __m256 fresh = signed_level(_mm256_div_ps(_mm256_mul_ps(v[i], sl2), slx), nmax);
        const __m256 slx2 = _mm256_add_ps(slx, _mm256_mul_ps(wx, fresh));
        const __m256 sl22 = _mm256_add_ps(sl2, _mm256_mul_ps(w, _mm256_mul_ps(fresh, fresh)));
        const __m256 better = _mm256_cmp_ps(_mm256_mul_ps(_mm256_mul_ps(slx2, slx2), suml2),
                                            _mm256_mul_ps(_mm256_mul_ps(sumlx, sumlx), sl22), _CMP_GT_OQ);
        const __m256 take = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(slx, zero, _CMP_GT_OQ), _mm256_cmp_ps(fresh, l[i], _CMP_NEQ_OQ)),
            better);
        l[i] = select(take, fresh, l[i]);
        sumlx = select(take, slx2, sumlx);
        suml2 = select(take, sl22, suml2);
        changed = _mm256_or_ps(changed, take);
      }
      if (_mm256_movemask_ps(_mm256_and_ps(changed, live)) == 0) break;
    }
    const __m256 scale = select(_mm256_cmp_ps(suml2, zero, _CMP_GT_OQ), _mm256_div_ps(sumlx, suml2), zero);
    _mm256_storeu_ps(scales + 8 * half, select(live, scale, zero));
  }
}

TEMBRISOL_AVX2 void q6k_scale_search_avx2(const float* x, float* scales) {
  constexpr int nmax = 32;
  const __m256 zero = _mm256_setzero_ps();
  for (int half = 0; half < 2; ++half) {
    __m256 v[16], max, sumlx, suml2;
    const __m256 live = start_signed_search_lanes(x + 128 * half, nmax, v, max, sumlx, suml2, nullptr);
    __m256 scale = select(_mm256_cmp_ps(suml2, zero, _CMP_GT_OQ), _mm256_div_ps(sumlx, suml2), zero);
    __m256 best = _mm256_mul_ps(scale, sumlx);
    for (int k = -9; k <= 9; ++k) {
      if (k == 0) continue;
      const float numerator = -(0.1f * float(k) + float(nmax));
      signed_levels_lanes(v, _mm256_div_ps(_mm256_set1_ps(numerator), max), nmax, sumlx, suml2);
      const __m256 take = _mm256_and_ps(
          _mm256_cmp_ps(suml2, zero, _CMP_GT_OQ),
          _mm256_cmp_ps(_mm256_mul_ps(sumlx, sumlx), _mm256_mul_ps(best, suml2), _CMP_GT_OQ));
      const __m256 taken_scale = _mm256_div_ps(sumlx, suml2);
      scale = select(take, taken_scale, scale);
      best = select(take, _mm256_mul_ps(taken_scale, sumlx), best);
    }
    _mm256_storeu_ps(scales + 8 * half, select(live, scale, zero));
  }
}

namespace {

struct KquantSearches {
  KquantScaleSearchFn kquant;
  Q2kScaleSearchFn q2k;
  SubBlockScalesFn q3k;
  SubBlockScalesFn q6k;
};

// Chooses the search forms at library load, before any quantizer can run;
// the choice never changes afterwards.
KquantSearches install_kquant_scale_search() {
  if (kquant_avx2_scale_search_allowed()) {
    return {kquant_scale_search_avx2, q2k_scale_search_avx2, q3k_scale_search_avx2,
            q6k_scale_search_avx2};
  }
  return {kquant_scale_search_scalar, q2k_scale_search_scalar, q3k_scale_search_scalar,
          q6k_scale_search_scalar};
}

// A function-local static also serves a quantizer that another static
// initializer might run before this file's own initializers.
const KquantSearches& searches() {
  static const KquantSearches chosen = install_kquant_scale_search();
  return chosen;
}

[[maybe_unused]] const KquantSearches& g_chosen_at_load = searches();

}  // namespace

KquantScaleSearchFn kquant_scale_search() { return searches().kquant; }
Q2kScaleSearchFn q2k_scale_search() { return searches().q2k; }
SubBlockScalesFn q3k_scale_search() { return searches().q3k; }
SubBlockScalesFn q6k_scale_search() { return searches().q6k; }

}  // namespace tembrisol::v2
