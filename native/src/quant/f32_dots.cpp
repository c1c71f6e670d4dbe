/*
 * Computes float dot products for the host kernels: single-precision dots of one vector or row
 * against several vectors, double-accumulated dots of float or f16 data, and ordered float chains
 * whose sums follow plain index order. The double and ordered entry points choose AVX-512, AVX2 or
 * scalar code from the tembrisol_cpu_features() word. The _avx2 and _avx512 entry points run their
 * instruction set unconditionally, so they may only be called when that word allows it. Paths can
 * differ in rounding because each keeps its own accumulator layout and reduction order.
 */
#include "quant/f32_dots.h"

#include <cstddef>

#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"
#include "tembrisol.h"

namespace tembrisol::v2 {
namespace {

// Uses two 8-lane accumulators over 16 floats a step with no tail loop, so n must be a multiple of
// 16 for the loads to stay inside a and b.
TEMBRISOL_AVX2 float dot_avx2(const float* a, const float* b, int32_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  for (int32_t k = 0; k < n; k += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), acc1);
  }
  return hsum8(_mm256_add_ps(acc1, acc0));
}

// Same shape with 16-lane accumulators and 32 floats a step, so n must be a multiple of 32.
TEMBRISOL_AVX512 float dot_avx512(const float* a, const float* b, int32_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  for (int32_t k = 0; k < n; k += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k + 16), _mm512_loadu_ps(b + k + 16), acc1);
  }
  return hsum16(_mm512_add_ps(acc0, acc1));
}

// Double dots: 16 values a step into two (AVX-512) or four (AVX2) double
// accumulators. Load16 gives the step's b values as two 8-float halves.
struct FloatSource {
  const float* p;
  TEMBRISOL_AVX2 __m256 half(int64_t i) const { return _mm256_loadu_ps(p + i); }
  float at(int64_t i) const { return p[i]; }
};
// f16 bits are widened with F16C 8 at a time, or one at a time through qwen_half_value in the
// tail.
struct HalfSource {
  const uint16_t* p;
  TEMBRISOL_AVX2 __m256 half(int64_t i) const {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  float at(int64_t i) const { return qwen_half_value(p[i]); }
};

template <class Source>
double dot_double_tail(const float* a, const Source& b, int64_t from, int64_t n, double sum) {
  for (int64_t i = from; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b.at(i));
  return sum;
}

template <class Source>
TEMBRISOL_AVX512 double dot_double_avx512(const float* a, const Source& b, int64_t n) {
  __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
  int64_t i = 0;
  // Leftovers go to the scalar tail: n = 37 runs two vector steps over 32 values, then adds the
  // last 5 one by one onto the reduced sum.
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i)), _mm512_cvtps_pd(b.half(i)), acc0);
    acc1 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i + 8)), _mm512_cvtps_pd(b.half(i + 8)), acc1);
  }
  return dot_double_tail(a, b, i, n, _mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1)));
}

// C rows a against one b: each row's accumulators, order and reduction
// those of dot_double_avx512, b's widening shared; each row prefetches its
// values 1 KiB ahead (one stream per row keeps too few lines in flight).
template <int C>
TEMBRISOL_AVX512 void rows_dot_double_avx512(const float* const* a, const float* b, int64_t n, double* out) {
  __m512d acc0[C], acc1[C];
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) acc0[c] = acc1[c] = _mm512_setzero_pd();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512d b0 = _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), b1 = _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 8));
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      // 256 floats ahead is 1 KiB.
      _mm_prefetch(reinterpret_cast<const char*>(a[c] + i + 256), _MM_HINT_T0);
      acc0[c] = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a[c] + i)), b0, acc0[c]);
      acc1[c] = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a[c] + i + 8)), b1, acc1[c]);
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) {
    out[c] = dot_double_tail(a[c], FloatSource{b}, i, n, _mm512_reduce_add_pd(_mm512_add_pd(acc0[c], acc1[c])));
  }
}

template <class Source>
TEMBRISOL_AVX2 double dot_double_avx2(const float* a, const Source& b, int64_t n) {
  // Keeps four 4-lane double accumulators: acc[0] and acc[1] take the low and high four floats of
  // the first 8, and acc[2] and acc[3] those of the second 8.
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m256 av = _mm256_loadu_ps(a + i + 8 * h), bv = b.half(i + 8 * h);
      acc[2 * h] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(av)),
                                   _mm256_cvtps_pd(_mm256_castps256_ps128(bv)), acc[2 * h]);
      acc[2 * h + 1] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(av, 1)),
                                       _mm256_cvtps_pd(_mm256_extractf128_ps(bv, 1)), acc[2 * h + 1]);
    }
  }
  // Reduces as (acc0 + acc1) + (acc2 + acc3), then the two 128-bit halves, then the two lanes,
  // before the scalar tail.
  const __m256d s = _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3]));
  const __m128d t = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  return dot_double_tail(a, b, i, n, _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t))));
}

template <class Source>
double dot_double(const float* a, const Source& b, int64_t n) {
  const uint32_t features = tembrisol_cpu_features();
  if (features & kCpuAvx512) return dot_double_avx512(a, b, n);
  if (features & kCpuAvx2) return dot_double_avx2(a, b, n);
  return dot_double_tail(a, b, 0, n, 0.0);
}

}  // namespace

namespace {

// Each row keeps one float chain that starts from its current sums entry and adds rows[c][i] *
// x[i] for i = 0, 1, ... in turn. The result therefore matches a plain sequential loop whatever C
// is; batching only shares each x[i] across C rows.
template <int C>
void ordered_chains(const float* const* rows, const float* x, int64_t n, float* sums) {
  float s[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) s[c] = sums[c];
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) s[c] += rows[c][i] * v;
  }
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) sums[c] = s[c];
}

}  // namespace

void f32_ordered_dots(const float* const* rows, int32_t count, const float* x, int64_t n, float* sums) {
  int32_t r = 0;
  // Runs groups of 8, then at most one group of 4, then singles, so count 15 runs 8, 4, 1, 1, 1.
  // The sums are added to, not reset.
  for (; r + 8 <= count; r += 8) ordered_chains<8>(rows + r, x, n, sums + r);
  if (r + 4 <= count) {
    ordered_chains<4>(rows + r, x, n, sums + r);
    r += 4;
  }
  for (; r < count; ++r) ordered_chains<1>(rows + r, x, n, sums + r);
}

double f32_dot_double(const float* a, const float* b, int64_t n) { return dot_double(a, FloatSource{b}, n); }

void f32_rows_dot_double(const float* const* a, int32_t count, const float* b, int64_t n, double* out) {
  // Only counts 1 to 4 have a batched kernel. Other counts, and machines without AVX-512, dot each
  // row separately, and each of those calls still dispatches on its own.
  if (tembrisol_cpu_features() & kCpuAvx512) {
    switch (count) {
      case 1: return rows_dot_double_avx512<1>(a, b, n, out);
      case 2: return rows_dot_double_avx512<2>(a, b, n, out);
      case 3: return rows_dot_double_avx512<3>(a, b, n, out);
      case 4: return rows_dot_double_avx512<4>(a, b, n, out);
      default: break;
    }
  }
  for (int32_t c = 0; c < count; ++c) out[c] = f32_dot_double(a[c], b, n);
}

double f32_half_dot_double(const float* a, const uint16_t* b, int64_t n) {
  return dot_double(a, HalfSource{b}, n);
}

TEMBRISOL_AVX2 void f32_dot_vectors_avx2(const float* x, const float* const* v, int32_t count, int32_t n,
                                         float* out) {
  for (int32_t i = 0; i < count; ++i) out[i] = dot_avx2(x, v[i], n);
}

TEMBRISOL_AVX2 void f32_rows_dot_vectors_avx2(const float* rows, int32_t row_count, const float* const* v,
                                              int32_t count, int32_t n, float* out) {
  for (int32_t r = 0; r < row_count; ++r) {
    // rows holds row_count contiguous rows of n floats, and out is row-major with count entries
    // per row.
    const float* row = rows + static_cast<ptrdiff_t>(r) * n;
    for (int32_t j = 0; j < count; ++j) out[static_cast<ptrdiff_t>(r) * count + j] = dot_avx2(row, v[j], n);
  }
}

TEMBRISOL_AVX512 void f32_dot_vectors_avx512(const float* x, const float* const* v, int32_t count, int32_t n,
                                             float* out) {
  int32_t i = 0;
  // Four vectors share each load of x.
  for (; i + 4 <= count; i += 4) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    const float *v0 = v[i], *v1 = v[i + 1], *v2 = v[i + 2], *v3 = v[i + 3];
    // Keeps one accumulator per vector at 16 floats a step, unlike dot_avx512's two. The leftover
    // vectors below, computed by dot_avx512, can therefore round differently from the grouped
    // ones.
    for (int32_t k = 0; k < n; k += 16) {
      const __m512 xv = _mm512_loadu_ps(x + k);
      a0 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(v0 + k), a0);
      a1 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(v1 + k), a1);
      a2 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(v2 + k), a2);
      a3 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(v3 + k), a3);
    }
    out[i] = hsum16(a0);
    out[i + 1] = hsum16(a1);
    out[i + 2] = hsum16(a2);
    out[i + 3] = hsum16(a3);
  }
  for (; i < count; ++i) out[i] = dot_avx512(x, v[i], n);
}

TEMBRISOL_AVX512 void f32_rows_dot_vectors_avx512(const float* rows, int32_t row_count, const float* const* v,
                                                  int32_t count, int32_t n, float* out) {
  // Only exactly four rows use the tile; any other row count runs each row through
  // f32_dot_vectors_avx512.
  if (row_count != 4) {
    for (int32_t r = 0; r < row_count; ++r)
      f32_dot_vectors_avx512(rows + static_cast<ptrdiff_t>(r) * n, v, count, n, out + static_cast<ptrdiff_t>(r) * count);
    return;
  }
  const float* row[4] = {rows, rows + n, rows + 2 * static_cast<ptrdiff_t>(n), rows + 3 * static_cast<ptrdiff_t>(n)};
  int32_t i = 0;
  // A 4 x 5 tile: 20 accumulators, each row and vector slice loaded once per step.
  for (; i + 5 <= count; i += 5) {
    // The 20 accumulators, 5 vector loads and one row load fit within the 32 ZMM registers.
    __m512 acc[4][5];
    for (auto& r : acc)
      for (auto& a : r) a = _mm512_setzero_ps();
    for (int32_t k = 0; k < n; k += 16) {
      __m512 vv[5];
      for (int j = 0; j < 5; ++j) vv[j] = _mm512_loadu_ps(v[i + j] + k);
      for (int r = 0; r < 4; ++r) {
        const __m512 rv = _mm512_loadu_ps(row[r] + k);
        for (int j = 0; j < 5; ++j) acc[r][j] = _mm512_fmadd_ps(rv, vv[j], acc[r][j]);
      }
    }
    for (int r = 0; r < 4; ++r)
      for (int j = 0; j < 5; ++j) out[r * count + i + j] = hsum16(acc[r][j]);
  }
  // Columns left after the 5-wide tiles take one vector at a time against all four rows: count 12
  // runs two tiles, then columns 10 and 11.
  for (; i < count; ++i) {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int32_t k = 0; k < n; k += 16) {
      const __m512 vv = _mm512_loadu_ps(v[i] + k);
      for (int r = 0; r < 4; ++r) acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(row[r] + k), vv, acc[r]);
    }
    for (int r = 0; r < 4; ++r) out[r * count + i] = hsum16(acc[r]);
  }
}

}  // namespace tembrisol::v2
