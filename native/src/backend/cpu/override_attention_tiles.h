// Pieces of the native CPU attention kernels shared by the chunked-prefill
// attention and the diffusion attention: a dot and a weighted sum at the
// scalar and AVX2 levels, and the AVX-512 tile steps over queries held in
// lanes (scores of a few keys against 16-query blocks, weighted value rows of
// a few queries) with the vector exponential of the online softmax, which
// the diffusion kernels' SiLU takes too.
#pragma once

#include <cstdint>

#include "quant/simd_common.h"

namespace tembrisol::v2::attention_tiles {

// ---- the dot and the weighted sum at two levels ------------------------------

inline float dot_scalar(const float* a, const float* b, int n) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < n; i += 4) {
    for (int k = 0; k < 4; ++k) s[k] += a[i + k] * b[i + k];
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline void axpy_scalar(float w, const float* v, float* acc, int n) {
  for (int i = 0; i < n; ++i) acc[i] += w * v[i];
}

TEMBRISOL_AVX2 inline float dot_avx2(const float* a, const float* b, int n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  for (int i = 0; i < n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  return hsum8(_mm256_add_ps(s0, s1));
}

TEMBRISOL_AVX2 inline void axpy_avx2(float w, const float* v, float* acc, int n) {
  const __m256 ww = _mm256_set1_ps(w);
  for (int i = 0; i < n; i += 8) {
    _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(ww, _mm256_loadu_ps(v + i), _mm256_loadu_ps(acc + i)));
  }
}

TEMBRISOL_AVX2 inline void scale_avx2(float s, float* acc, int n) {
  const __m256 ss = _mm256_set1_ps(s);
  for (int i = 0; i < n; i += 8) _mm256_storeu_ps(acc + i, _mm256_mul_ps(ss, _mm256_loadu_ps(acc + i)));
}

// ---- AVX-512: queries in lanes -----------------------------------------------

// e^x for x <= 0 (a score less its running maximum; -inf and anything
// below -104 give 0): x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its Taylor
// series to r^7 (relative error below 3e-9), scaled by 2^n.
TEMBRISOL_AVX512 inline __m512 exp_nonpositive(__m512 x) {
  const __m512 clamped = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(clamped, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), clamped);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  const __m512 e = _mm512_scalef_ps(p, n);
  return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(-104.0f), _CMP_GE_OQ), e);
}

// SiLU, v / (1 + e^-v), on the exponential above: e = e^-|v| never
// overflows, and the value is v / (1 + e) for v >= 0, v e / (1 + e) below
// (within a few units of 2^-24 of the library's form).
TEMBRISOL_AVX512 inline __m512 silu_avx512(__m512 v) {
  const __m512 e = exp_nonpositive(_mm512_or_ps(v, _mm512_set1_ps(-0.0f)));
  const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
  return _mm512_div_ps(_mm512_mask_mov_ps(v, negative, _mm512_mul_ps(v, e)), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

// Scores of keys [p, p + K) of the tile against QB blocks of 16 queries.
template <int K, int QB>
TEMBRISOL_AVX512 inline void tile_scores(const float* qt, int width, const float* keys, int d, int p, float scale,
                                         float* scores) {
  __m512 acc[K][QB];
  for (int k = 0; k < K; ++k)
    for (int b = 0; b < QB; ++b) acc[k][b] = _mm512_setzero_ps();
  for (int i = 0; i < d; ++i) {
    __m512 q[QB];
    for (int b = 0; b < QB; ++b) q[b] = _mm512_loadu_ps(qt + static_cast<std::int64_t>(i) * width + 16 * b);
    for (int k = 0; k < K; ++k) {
      const __m512 key = _mm512_set1_ps(keys[static_cast<std::int64_t>(p + k) * d + i]);
      for (int b = 0; b < QB; ++b) acc[k][b] = _mm512_fmadd_ps(q[b], key, acc[k][b]);
    }
  }
  const __m512 s = _mm512_set1_ps(scale);
  for (int k = 0; k < K; ++k)
    for (int b = 0; b < QB; ++b)
      _mm512_storeu_ps(scores + static_cast<std::int64_t>(p + k) * width + 16 * b, _mm512_mul_ps(acc[k][b], s));
}

// acc rows of queries [j, j + NQ) over columns [c, c + 16 Z): rescaled, then
// the tile's weighted values added.
template <int NQ, int Z>
TEMBRISOL_AVX512 inline void tile_values(float* acc, const float* rescale, const float* weights, int width,
                                         const float* values, int d, int tile, int j, int c) {
  __m512 a[NQ][Z];
  for (int q = 0; q < NQ; ++q) {
    const __m512 r = _mm512_set1_ps(rescale[j + q]);
    for (int z = 0; z < Z; ++z)
      a[q][z] = _mm512_mul_ps(r, _mm512_loadu_ps(acc + static_cast<std::int64_t>(j + q) * d + c + 16 * z));
  }
  for (int p = 0; p < tile; ++p) {
    __m512 v[Z];
    for (int z = 0; z < Z; ++z) v[z] = _mm512_loadu_ps(values + static_cast<std::int64_t>(p) * d + c + 16 * z);
    for (int q = 0; q < NQ; ++q) {
      const __m512 w = _mm512_set1_ps(weights[static_cast<std::int64_t>(p) * width + j + q]);
      for (int z = 0; z < Z; ++z) a[q][z] = _mm512_fmadd_ps(w, v[z], a[q][z]);
    }
  }
  for (int q = 0; q < NQ; ++q)
    for (int z = 0; z < Z; ++z) _mm512_storeu_ps(acc + static_cast<std::int64_t>(j + q) * d + c + 16 * z, a[q][z]);
}

// The softmax half of one key tile of the lane-transposed online softmax:
// per block of 16 query lanes, the new running maximum over the keys each
// lane sees (key t0 + k is seen while t0 + k <= limit[lane]), the scores
// turned into weights in place, the running sums and the factor the earlier
// accumulation is rescaled by (in `rescale`, one per lane).
template <int QB>
TEMBRISOL_AVX512 inline void tile_softmax(int t0, int tile, const int* limit, __m512* maxima, __m512* sums,
                                          float* rescale, float* scores) {
  constexpr int width = 16 * QB;
  for (int b = 0; b < QB; ++b) {
    const __m512i lim = _mm512_load_si512(limit + 16 * b);
    __m512 peak = maxima[b];
    for (int k = 0; k < tile; ++k) {
      const __mmask16 seen = _mm512_cmple_epi32_mask(_mm512_set1_epi32(t0 + k), lim);
      peak = _mm512_mask_max_ps(peak, seen, peak, _mm512_loadu_ps(scores + static_cast<std::size_t>(k) * width + 16 * b));
    }
    // Every lane sees key 0, so the maxima are finite after the first tile;
    // before it the sums are 0 and the factor is 0.
    const __m512 factor = exp_nonpositive(_mm512_sub_ps(maxima[b], peak));
    __m512 total = _mm512_mul_ps(sums[b], factor);
    for (int k = 0; k < tile; ++k) {
      const __mmask16 seen = _mm512_cmple_epi32_mask(_mm512_set1_epi32(t0 + k), lim);
      float* score = scores + static_cast<std::size_t>(k) * width + 16 * b;
      const __m512 weight = _mm512_maskz_mov_ps(seen, exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(score), peak)));
      _mm512_storeu_ps(score, weight);
      total = _mm512_add_ps(total, weight);
    }
    sums[b] = total;
    maxima[b] = peak;
    _mm512_store_ps(rescale + 16 * b, factor);
  }
}

// One key tile of the lane-transposed online softmax: tile_softmax, then
// every query's accumulator row rescaled and the tile's weighted values
// added, in column slabs of 64 (32 for the tail).
template <int QB>
TEMBRISOL_AVX512 inline void tile_softmax_values(int t0, int tile, const int* limit, __m512* maxima, __m512* sums,
                                                 float* rescale, float* scores, const float* values, float* acc,
                                                 int d, int queries) {
  constexpr int width = 16 * QB;
  tile_softmax<QB>(t0, tile, limit, maxima, sums, rescale, scores);
  for (int c = 0; c < d; c += (d - c >= 64 ? 64 : 32)) {
    const bool wide = d - c >= 64;
    int j = 0;
    for (; j + 4 <= queries; j += 4) {
      if (wide) {
        tile_values<4, 4>(acc, rescale, scores, width, values, d, tile, j, c);
      } else {
        tile_values<4, 2>(acc, rescale, scores, width, values, d, tile, j, c);
      }
    }
    for (; j < queries; ++j) {
      if (wide) {
        tile_values<1, 4>(acc, rescale, scores, width, values, d, tile, j, c);
      } else {
        tile_values<1, 2>(acc, rescale, scores, width, values, d, tile, j, c);
      }
    }
  }
}

}  // namespace tembrisol::v2::attention_tiles
