/*
 * Picks one of three forms of the attention-value and delta-rule elementwise loops on each call,
 * using q8_dot_level(): level 2 runs the AVX-512 form, level 1 the AVX2 form, and any other level
 * the scalar loop. One macro generates both vector forms from a small lane-operations struct that
 * gives the width, load, half-to-float load, store, broadcast, multiply and add. Each vector loop
 * stops at its last whole vector and passes that index to the scalar tail, which finishes the
 * remaining elements. Every lane multiplies and adds as separate operations, grouped as in the
 * scalar tail. The whole-state row forms use the register-blocked path only when n is a whole
 * number of column blocks; otherwise they call the single-row form once per row.
 */
#include "backend/cpu/override_vector.h"

#include <cstring>

#include "backend/cpu/override_common.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Each loop is written once over a lane type; the scalar tail of the vector
// forms is the scalar form itself.

struct Avx2Ops {
  // L is the number of floats per vector (8 in 256 bits). With kBlock 4, a whole-state pass covers
  // W = 32 columns per block, so at this level the row forms need n to be a multiple of 32.
  static constexpr int L = 8;
  static constexpr int kBlock = 4;  // vectors of columns a whole-state pass keeps in registers
  using V = __m256;
  TEMBRISOL_AVX2 static V load(const float* p) { return _mm256_loadu_ps(p); }
  // Reads 8 halves (128 bits) and widens them with the F16C conversion. Every half value is
  // representable as a float, so the widening itself rounds nothing.
  TEMBRISOL_AVX2 static V load_half(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  TEMBRISOL_AVX2 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  TEMBRISOL_AVX2 static V set1(float x) { return _mm256_set1_ps(x); }
  TEMBRISOL_AVX2 static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  TEMBRISOL_AVX2 static V add(V a, V b) { return _mm256_add_ps(a, b); }
};

// The 512-bit lanes hold 16 floats, and a block is 8 vectors. A whole-state pass therefore covers
// W = 128 columns and needs n to be a multiple of 128. load_half reads 16 halves (256 bits).
struct Avx512Ops {
  static constexpr int L = 16;
  static constexpr int kBlock = 8;
  using V = __m512;
  TEMBRISOL_AVX512 static V load(const float* p) { return _mm512_loadu_ps(p); }
  TEMBRISOL_AVX512 static V load_half(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  TEMBRISOL_AVX512 static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  TEMBRISOL_AVX512 static V set1(float x) { return _mm512_set1_ps(x); }
  TEMBRISOL_AVX512 static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  TEMBRISOL_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
};

// The scalar forms start at `from` so that a vector form can hand over the elements after its last
// whole vector. The dispatchers call them with from 0 when no vector level applies.
void accumulate_tail(float* out, const float* v, float w, int from, int n) {
  for (int d = from; d < n; ++d) out[d] = v[d] * w + out[d];
}

void accumulate_f16_tail(float* out, const std::uint16_t* v, float w, int from, int n) {
  for (int d = from; d < n; ++d) out[d] = qwen_half_value(v[d]) * w + out[d];
}

// The decayed value s is stored back into state and is also what gets multiplied by key. Memory
// therefore accumulates the decayed state, not the old one.
void decay_read_tail(float* state, float decay, float key, float* memory, int from, int n) {
  for (int j = from; j < n; ++j) {
    const float s = decay * state[j];
    state[j] = s;
    memory[j] = s * key + memory[j];
  }
}

// The read is computed as (s * query) first, then times scale. s * (query * scale) can round
// differently, so the vector forms keep this same grouping.
void correct_read_scaled_tail(float* state, float key, const float* delta, float query, float scale, float* core,
                              int from, int n) {
  for (int j = from; j < n; ++j) {
    const float s = key * delta[j] + state[j];
    state[j] = s;
    core[j] = (s * query) * scale + core[j];
  }
}

// This is the unscaled twin of the tail above. The state update is identical; only the read into
// core drops the scale factor.
void correct_read_tail(float* state, float key, const float* delta, float query, float* core, int from, int n) {
  for (int j = from; j < n; ++j) {
    const float s = key * delta[j] + state[j];
    state[j] = s;
    core[j] = s * query + core[j];
  }
}

// For one lane struct, this defines six row loops and two whole-state passes, all under the given
// target attribute. Each row loop runs whole vectors while d + L <= n and then calls the scalar
// tail from d. With AVX2 and n = 21, d takes 0 and 8, the loop stops at 16, and the tail does 16
// to 20. In a whole-state pass, the memory or core sums of W columns (and delta's values) are
// loaded once, updated in registers for rows 0, 1, ..., rows - 1 in that order, and stored once.
// Each element thus goes through the same rounded steps in the same row order as calling the row
// form row by row.
#define TEMBRISOL_VECTOR_FORMS(Ops, TARGET)                                                               \
  TARGET void accumulate_##Ops(float* out, const float* v, float w, int n) {                             \
    const Ops::V wv = Ops::set1(w);                                                                       \
    int d = 0;                                                                                            \
    for (; d + Ops::L <= n; d += Ops::L)                                                                  \
      Ops::store(out + d, Ops::add(Ops::mul(Ops::load(v + d), wv), Ops::load(out + d)));                  \
    accumulate_tail(out, v, w, d, n);                                                                     \
  }                                                                                                       \
  TARGET void widen_##Ops(float* out, const std::uint16_t* v, int n) {                                   \
    int d = 0;                                                                                            \
    for (; d + Ops::L <= n; d += Ops::L) Ops::store(out + d, Ops::load_half(v + d));                      \
    for (; d < n; ++d) out[d] = qwen_half_value(v[d]);                                                    \
  }                                                                                                       \
  TARGET void accumulate_f16_##Ops(float* out, const std::uint16_t* v, float w, int n) {                 \
    const Ops::V wv = Ops::set1(w);                                                                       \
    int d = 0;                                                                                            \
    for (; d + Ops::L <= n; d += Ops::L)                                                                  \
      Ops::store(out + d, Ops::add(Ops::mul(Ops::load_half(v + d), wv), Ops::load(out + d)));             \
    accumulate_f16_tail(out, v, w, d, n);                                                                 \
  }                                                                                                       \
  TARGET void decay_read_##Ops(float* state, float decay, float key, float* memory, int n) {             \
    const Ops::V dv = Ops::set1(decay), kv = Ops::set1(key);                                              \
    int j = 0;                                                                                            \
    for (; j + Ops::L <= n; j += Ops::L) {                                                                \
      const Ops::V s = Ops::mul(dv, Ops::load(state + j));                                                \
      Ops::store(state + j, s);                                                                           \
      Ops::store(memory + j, Ops::add(Ops::mul(s, kv), Ops::load(memory + j)));                           \
    }                                                                                                     \
    decay_read_tail(state, decay, key, memory, j, n);                                                     \
  }                                                                                                       \
  TARGET void correct_read_scaled_##Ops(float* state, float key, const float* delta, float query,        \
                                        float scale, float* core, int n) {                                \
    const Ops::V kv = Ops::set1(key), qv = Ops::set1(query), sv = Ops::set1(scale);                       \
    int j = 0;                                                                                            \
    for (; j + Ops::L <= n; j += Ops::L) {                                                                \
      const Ops::V s = Ops::add(Ops::mul(kv, Ops::load(delta + j)), Ops::load(state + j));                \
      Ops::store(state + j, s);                                                                           \
      Ops::store(core + j, Ops::add(Ops::mul(Ops::mul(s, qv), sv), Ops::load(core + j)));                 \
    }                                                                                                     \
    correct_read_scaled_tail(state, key, delta, query, scale, core, j, n);                                \
  }                                                                                                       \
  TARGET void correct_read_##Ops(float* state, float key, const float* delta, float query, float* core,  \
                                 int n) {                                                                 \
    const Ops::V kv = Ops::set1(key), qv = Ops::set1(query);                                              \
    int j = 0;                                                                                            \
    for (; j + Ops::L <= n; j += Ops::L) {                                                                \
      const Ops::V s = Ops::add(Ops::mul(kv, Ops::load(delta + j)), Ops::load(state + j));                \
      Ops::store(state + j, s);                                                                           \
      Ops::store(core + j, Ops::add(Ops::mul(s, qv), Ops::load(core + j)));                               \
    }                                                                                                     \
    correct_read_tail(state, key, delta, query, core, j, n);                                              \
  }                                                                                                       \
  /* Whole-state passes: blocks of columns with their memory or core sums */                              \
  /* (and delta) in registers down all rows, each element's steps as above. */                             \
  TARGET void decay_read_rows_##Ops(float* state, float decay, const float* keys, float* memory, int rows, \
                                    int n) {                                                              \
    constexpr int B = Ops::kBlock, W = B * Ops::L;                                                        \
    const Ops::V dv = Ops::set1(decay);                                                                   \
    for (int j0 = 0; j0 < n; j0 += W) {                                                                   \
      Ops::V m[B];                                                                                        \
      _Pragma("GCC unroll 8") for (int c = 0; c < B; ++c) m[c] = Ops::load(memory + j0 + c * Ops::L);     \
      for (int i = 0; i < rows; ++i) {                                                                    \
        float* row = state + static_cast<std::int64_t>(i) * n + j0;                                       \
        const Ops::V kv = Ops::set1(keys[i]);                                                             \
        _Pragma("GCC unroll 8") for (int c = 0; c < B; ++c) {                                             \
          const Ops::V s = Ops::mul(dv, Ops::load(row + c * Ops::L));                                     \
          Ops::store(row + c * Ops::L, s);                                                                \
          m[c] = Ops::add(Ops::mul(s, kv), m[c]);                                                         \
        }                                                                                                 \
      }                                                                                                   \
      _Pragma("GCC unroll 8") for (int c = 0; c < B; ++c) Ops::store(memory + j0 + c * Ops::L, m[c]);     \
    }                                                                                                     \
  }                                                                                                       \
  template <bool kScaled>                                                                                 \
  TARGET void correct_read_rows_##Ops(float* state, const float* keys, const float* delta,                \
                                      const float* queries, float scale, float* core, int rows, int n) {  \
    constexpr int B = Ops::kBlock, W = B * Ops::L;                                                        \
    const Ops::V sv = Ops::set1(scale);                                                                   \
    for (int j0 = 0; j0 < n; j0 += W) {                                                                   \
      Ops::V o[B], dl[B];                                                                                 \
      _Pragma("GCC unroll 8") for (int c = 0; c < B; ++c) {                                               \
        o[c] = Ops::load(core + j0 + c * Ops::L);                                                         \
        dl[c] = Ops::load(delta + j0 + c * Ops::L);                                                       \
      }                                                                                                   \
      for (int i = 0; i < rows; ++i) {                                                                    \
        float* row = state + static_cast<std::int64_t>(i) * n + j0;                                       \
        const Ops::V kv = Ops::set1(keys[i]), qv = Ops::set1(queries[i]);                                 \
        _Pragma("GCC unroll 8") for (int c = 0; c < B; ++c) {                                             \
          const Ops::V s = Ops::add(Ops::mul(kv, dl[c]), Ops::load(row + c * Ops::L));                    \
          Ops::store(row + c * Ops::L, s);                                                                \
          o[c] = kScaled ? Ops::add(Ops::mul(Ops::mul(s, qv), sv), o[c]) : Ops::add(Ops::mul(s, qv), o[c]); \
        }                                                                                                 \
      }                                                                                                   \
      _Pragma("GCC unroll 8") for (int c = 0; c < B; ++c) Ops::store(core + j0 + c * Ops::L, o[c]);       \
    }                                                                                                     \
  }

// Each expansion emits suffixed forms such as accumulate_Avx2Ops and accumulate_Avx512Ops, which
// the dispatchers below choose between.
TEMBRISOL_VECTOR_FORMS(Avx2Ops, TEMBRISOL_AVX2)
TEMBRISOL_VECTOR_FORMS(Avx512Ops, TEMBRISOL_AVX512)
#undef TEMBRISOL_VECTOR_FORMS

}  // namespace

// Level 2 takes the 16-lane form, level 1 the 8-lane form, and any other level the scalar tail
// over all of [0, n). When n is 0 or negative, no form writes to out.
void accumulate_scaled(float* out, const float* v, float w, int n) {
  switch (q8_dot_level()) {
    case 2: return accumulate_Avx512Ops(out, v, w, n);
    case 1: return accumulate_Avx2Ops(out, v, w, n);
    default: return accumulate_tail(out, v, w, 0, n);
  }
}

// The scalar default converts each half with qwen_half_value, the same call the vector forms use
// for their last n mod L elements.
void widen_halves(float* out, const std::uint16_t* v, int n) {
  switch (q8_dot_level()) {
    case 2: return widen_Avx512Ops(out, v, n);
    case 1: return widen_Avx2Ops(out, v, n);
    default:
      for (int d = 0; d < n; ++d) out[d] = qwen_half_value(v[d]);
  }
}

// Each half is widened before the multiply. The products therefore equal those of widen_halves
// followed by accumulate_scaled on the same values.
void accumulate_scaled_f16(float* out, const std::uint16_t* v, float w, int n) {
  switch (q8_dot_level()) {
    case 2: return accumulate_f16_Avx512Ops(out, v, w, n);
    case 1: return accumulate_f16_Avx2Ops(out, v, w, n);
    default: return accumulate_f16_tail(out, v, w, 0, n);
  }
}

// This handles one key row of the state. The row-by-row fallback of delta_decay_read_rows calls it
// once per row with the same memory, so memory builds up in row order.
void delta_decay_read(float* state, float decay, float key, float* memory, int n) {
  switch (q8_dot_level()) {
    case 2: return decay_read_Avx512Ops(state, decay, key, memory, n);
    case 1: return decay_read_Avx2Ops(state, decay, key, memory, n);
    default: return decay_read_tail(state, decay, key, memory, 0, n);
  }
}

void delta_correct_read_scaled(float* state, float key, const float* delta, float query, float scale, float* core,
                               int n) {
  switch (q8_dot_level()) {
    case 2: return correct_read_scaled_Avx512Ops(state, key, delta, query, scale, core, n);
    case 1: return correct_read_scaled_Avx2Ops(state, key, delta, query, scale, core, n);
    default: return correct_read_scaled_tail(state, key, delta, query, scale, core, 0, n);
  }
}

void delta_correct_read(float* state, float key, const float* delta, float query, float* core, int n) {
  switch (q8_dot_level()) {
    case 2: return correct_read_Avx512Ops(state, key, delta, query, core, n);
    case 1: return correct_read_Avx2Ops(state, key, delta, query, core, n);
    default: return correct_read_tail(state, key, delta, query, core, 0, n);
  }
}

// The blocked pass applies only when n splits into whole blocks. At level 2, n = 256 gives two
// blocks of 128 columns. n = 96 falls to the loop below, even though it is a multiple of AVX2's
// 32, and that loop then still uses the AVX-512 row form.
void delta_decay_read_rows(float* state, float decay, const float* keys, float* memory, int rows, int n) {
  const int level = q8_dot_level();
  if (level == 2 && n % (Avx512Ops::kBlock * Avx512Ops::L) == 0) {
    return decay_read_rows_Avx512Ops(state, decay, keys, memory, rows, n);
  }
  if (level == 1 && n % (Avx2Ops::kBlock * Avx2Ops::L) == 0) {
    return decay_read_rows_Avx2Ops(state, decay, keys, memory, rows, n);
  }
  // Row i starts at i * n, computed in 64 bits because the product can pass the int range. Every
  // row adds into the same memory starting with row 0, which is the order the blocked pass keeps.
  for (int i = 0; i < rows; ++i) delta_decay_read(state + static_cast<std::int64_t>(i) * n, decay, keys[i], memory, n);
}

void delta_correct_read_rows(float* state, const float* keys, const float* delta, const float* queries,
                             const float* scale, float* core, int rows, int n) {
  const int level = q8_dot_level();
  // A null scale selects the unscaled correction. s is then 1 only to fill the argument, since the
  // unscaled paths never read it.
  const float s = scale != nullptr ? *scale : 1.0f;
  if (level == 2 && n % (Avx512Ops::kBlock * Avx512Ops::L) == 0) {
    // kScaled is a template argument, so the choice between (s * q) * scale + core and s * q +
    // core is fixed per instantiation rather than tested per element.
    return scale != nullptr ? correct_read_rows_Avx512Ops<true>(state, keys, delta, queries, s, core, rows, n)
                            : correct_read_rows_Avx512Ops<false>(state, keys, delta, queries, s, core, rows, n);
  }
  if (level == 1 && n % (Avx2Ops::kBlock * Avx2Ops::L) == 0) {
    return scale != nullptr ? correct_read_rows_Avx2Ops<true>(state, keys, delta, queries, s, core, rows, n)
                            : correct_read_rows_Avx2Ops<false>(state, keys, delta, queries, s, core, rows, n);
  }
  // This is the same fallback as the decay pass: one row-form call per row, in row order, each
  // updating the shared core.
  for (int i = 0; i < rows; ++i) {
    float* row = state + static_cast<std::int64_t>(i) * n;
    if (scale != nullptr) {
      delta_correct_read_scaled(row, keys[i], delta, queries[i], s, core, n);
    } else {
      delta_correct_read(row, keys[i], delta, queries[i], core, n);
    }
  }
}

}  // namespace tembrisol::v2
