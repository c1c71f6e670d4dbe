// AVX-512 row kernels: decode, dot, two/four/eight-vector, Q4_K multi-row and
// gate/up pairs, the IQ1_S and IQ3_S row decoders, and the streaming copy.
// The 16-lane decoders of the K-quants and Q8_0/Q4_0 are native; the others
// join two 8-lane decodes, which form every lane the same way.
#include <cstring>

#include "quant/row_kernels.h"
#include "quant/row_simd.h"

// The 8-lane decoders from simd_decode8.inc are built here for the AVX-512 target inside the
// dec16_halves namespace, which supplies half_scale and the decode8_* calls used by the joined
// block types below.
#define TEMBRISOL_DECODE8_TARGET TEMBRISOL_AVX512
#define TEMBRISOL_DECODE8_NS dec16_halves
#include "quant/simd_decode8.inc"

namespace tembrisol::v2 {
namespace {

using dec16_halves::half_scale;

// Zero-extends 16 bytes into 16 int32 lanes, so later shifts and masks on a lane only ever see
// that one byte's bits.
TEMBRISOL_AVX512 inline __m512i u8x16(const uint8_t* p) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
TEMBRISOL_AVX512 inline __m512 cvt(__m512i v) { return _mm512_cvtepi32_ps(v); }

// Runs of 8 from an 8-lane decoder, paired into runs of 16 (offsets o and o + 8
// arrive one after the other in every increasing walk).
template <class Decode8, class F>
TEMBRISOL_AVX512 inline void join_halves(Decode8&& decode8, F&& f) {
  // Holds the lower eight weights of a 16-run until the decode for offset o + 8 arrives.
  __m256 pending = _mm256_setzero_ps();
  decode8([&](int off, __m256 w) TEMBRISOL_AVX512 {
    // Bit 3 of the offset tells the halves apart. Offsets must be multiples of 8, and o and o + 8
    // must come in that order. For example, off 32 is stored; then off 40 emits a run at 32 with
    // pending in lanes 0-7 and w in lanes 8-15.
    if ((off & 8) == 0) {
      pending = w;
    } else {
      f(off - 8, _mm512_insertf32x8(_mm512_castps256_ps512(pending), w, 1));
    }
  });
}

template <class F>
TEMBRISOL_AVX512 inline void decode16_q80(const uint8_t* p, F&& f) {
  // A Q8_0 block is a half-float scale followed by 32 signed bytes (34 bytes), and each weight is
  // q * d.
  const auto& b = *reinterpret_cast<const BlockQ8_0*>(p);
  const __m512 d = _mm512_set1_ps(half_scale(b.d));
  f(0, _mm512_mul_ps(cvt(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.qs)))), d));
  f(16, _mm512_mul_ps(cvt(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.qs + 16)))), d));
}

template <class F>
TEMBRISOL_AVX512 inline void decode16_q40(const uint8_t* p, F&& f) {
  // The 16 code bytes carry 32 nibbles. The low nibble of byte i is weight i and the high nibble
  // is weight i + 16, each biased by 8. Byte 0x3A gives weight 0 = (10 - 8) * d and weight 16 = (3
  // - 8) * d.
  const auto& b = *reinterpret_cast<const BlockQ4_0*>(p);
  const __m512 d = _mm512_set1_ps(half_scale(b.d));
  const __m512i q = u8x16(b.qs), eight = _mm512_set1_epi32(8);
  f(0, _mm512_mul_ps(cvt(_mm512_sub_epi32(_mm512_and_si512(q, _mm512_set1_epi32(15)), eight)), d));
  f(16, _mm512_mul_ps(cvt(_mm512_sub_epi32(_mm512_srli_epi32(q, 4), eight)), d));
}

template <class F>
TEMBRISOL_AVX512 inline void decode16_q2k(const uint8_t* p, F&& f) {
  const auto& b = *reinterpret_cast<const BlockQ2_K*>(p);
  // Each scales byte gives a 4-bit scale (low nibble, times d) and a 4-bit minimum (high nibble,
  // times dmin) for its 16 weights.
  const float d = half_scale(b.d), dmin = half_scale(b.dmin);
  const __m512i m3 = _mm512_set1_epi32(3);
  for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
      // Byte 32h + 16c + i packs four 2-bit codes at shifts 0, 2, 4 and 6, one per plane pl. The
      // code at plane pl becomes weight o + i. For example, h = 1, pl = 2, c = 1 reads qs bytes
      // 48-63 shifted by 4 and gives o = 208 with scales[13].
      const __m512i q = u8x16(b.qs + 32 * h + 16 * c);
#pragma GCC unroll 4
      for (int pl = 0; pl < 4; ++pl) {
        const int o = 128 * h + 32 * pl + 16 * c;
        const int sc = b.scales[o / 16];
        const __m512 code = cvt(_mm512_and_si512(_mm512_srli_epi32(q, 2 * pl), m3));
        f(o, _mm512_sub_ps(_mm512_mul_ps(code, _mm512_set1_ps(static_cast<float>(sc & 15) * d)),
                           _mm512_set1_ps(static_cast<float>(sc >> 4) * dmin)));
      }
    }
  }
}

template <class F>
TEMBRISOL_AVX512 inline void decode16_q3k(const uint8_t* p, F&& f) {
  const auto& b = *reinterpret_cast<const BlockQ3_K*>(p);
  const float d = half_scale(b.d);
  const __m512i m3 = _mm512_set1_epi32(3), one = _mm512_set1_epi32(1), four = _mm512_set1_epi32(4);
  for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
      // The hmask bytes 16c .. 16c + 15 are shared by both halves. Bit 4h + pl supplies the third
      // bit of the weight's code.
      const __m512i q = u8x16(b.qs + 32 * h + 16 * c), hm = u8x16(b.hmask + 16 * c);
#pragma GCC unroll 4
      for (int pl = 0; pl < 4; ++pl) {
        const int o = 128 * h + 32 * pl + 16 * c;
        const __m512i high = _mm512_and_si512(_mm512_srli_epi32(hm, 4 * h + pl), one);
        // The code is low2 + 4 * high - 4, which lies in -4..3. Low 3 with high 1 gives 3, and low
        // 0 with high 0 gives -4.
        const __m512i v = _mm512_sub_epi32(_mm512_add_epi32(_mm512_and_si512(_mm512_srli_epi32(q, 2 * pl), m3),
                                                            _mm512_slli_epi32(high, 2)), four);
        // q3k_scale returns a 6-bit field for sub-block o / 16, and subtracting 32 centres it on
        // zero before it multiplies d.
        f(o, _mm512_mul_ps(cvt(v), _mm512_set1_ps(static_cast<float>(q3k_scale(b.scales, o / 16) - 32) * d)));
      }
    }
  }
}

// Q4_K: the sixteen weights a sub-block can take, (f32)q * ds - dm for q = 0..15,
// are formed once and looked up by nibble with a lane permute, which reads
// only the low four bits of each index. q * ds is exact in f32 (4 + 6 + 11
// significant bits), so one fused multiply-subtract rounds exactly as the
// separate multiply and subtract do.
// The eight sub-block scales and minima of a Q4_K or Q5_K block (whose first
// 16 bytes are d, dmin and the twelve packed 6-bit fields) times d and dmin:
// ds in out[0..7], dm in out[8..15]. The same products as kquant_scales_f32,
// unpacked in vector registers: the scalar unpacking's dozen integer ops per
// block share the ports that the weights' permutes and multiply-adds need.
TEMBRISOL_AVX512 inline void kquant_scales16(const uint8_t* p, float* out) {
  // h holds the 16-byte header: dword 0 is d and dmin as halves, and dwords 1-3 (w0, w1, w2) are
  // the twelve 6-bit field bytes.
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));  // d|dmin, w0, w1, w2
  // Low six bits: w0 and w1 as they are. Fields 4-7: the low nibbles of w2
  // (scales) or its high nibbles (minima), topped by bits 6-7 of w0 or w1.
  const __m128i lows = _mm_srlv_epi32(_mm_shuffle_epi32(h, _MM_SHUFFLE(3, 2, 3, 1)), _mm_setr_epi32(0, 0, 0, 4));
  // This gives [w0, w0 >> 2, w1, w1 >> 2]. The 0x30 mask keeps bits 6-7 of each w0 or w1 byte, now
  // at bits 4-5 of that same byte. The bits shifted in from the next byte land at bits 6-7, where
  // the mask drops them.
  const __m128i tops = _mm_srlv_epi32(_mm_shuffle_epi32(h, _MM_SHUFFLE(2, 2, 1, 1)), _mm_setr_epi32(0, 2, 0, 2));
  const __m128i top_bits = _mm_and_si128(tops, _mm_setr_epi32(0, 0x30303030, 0, 0x30303030));
  // (lows & mask) | top_bits
  const __m128i fields = _mm_ternarylogic_epi32(lows, _mm_setr_epi32(0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F),
                                                top_bits, 0xEA);
  // The conversion widens the low four halves, of which only d (element 0) and dmin (element 1)
  // are used. The permute spreads d over lanes 0-7 and dmin over lanes 8-15 to match the field
  // order.
  const __m512 d_dmin = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
                                              _mm512_castps128_ps512(_mm_cvtph_ps(h)));
  // An aligned store, so out must be 64-byte aligned, as the alignas(64) buffers of the callers
  // are. Example: header byte 4 = 0xC5 gives scale 0 = 5 and puts 3 << 4 = 48 on top of scale 4's
  // low nibble from byte 12.
  _mm512_store_ps(out, _mm512_mul_ps(cvt(_mm512_cvtepu8_epi32(fields)), d_dmin));
}

template <class F>
TEMBRISOL_AVX512 inline void decode16_q4k(const uint8_t* p, F&& f) {
  const auto& b = *reinterpret_cast<const BlockQ4_K*>(p);
  alignas(64) float scales[16];
  kquant_scales16(p, scales);
  const float* dsv = scales;
  const float* dmv = scales + 8;
  // Broadcast the scales from memory (a load) rather than by register shuffles,
  // which would compete with the permutes for the same execution port.
  __asm__("" : "+m"(scales));
  // Lane j holds j, so t0 lane j is j * ds - dm, the weight that code j takes in sub-block 2k.
  const __m512 iota = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512 t0 = _mm512_fmsub_ps(iota, _mm512_set1_ps(dsv[2 * k]), _mm512_set1_ps(dmv[2 * k]));
    const __m512 t1 = _mm512_fmsub_ps(iota, _mm512_set1_ps(dsv[2 * k + 1]), _mm512_set1_ps(dmv[2 * k + 1]));
    // The 32 bytes at qs + 32k hold sub-block 2k in their low nibbles (weights 64k..64k+31) and
    // sub-block 2k + 1 in their high nibbles (weights 64k+32..64k+63).
    const __m512i q0 = u8x16(b.qs + 32 * k), q1 = u8x16(b.qs + 32 * k + 16);
    // No mask is needed, because the permute ignores the high nibble of each index. Byte 0x7B at
    // qs[32k + 3] yields weight 64k + 3 = 11 * ds - dm here, and 7 * ds1 - dm1 at weight 64k + 35
    // below.
    f(64 * k, _mm512_permutexvar_ps(q0, t0));
    f(64 * k + 16, _mm512_permutexvar_ps(q1, t0));
    f(64 * k + 32, _mm512_permutexvar_ps(_mm512_srli_epi32(q0, 4), t1));
    f(64 * k + 48, _mm512_permutexvar_ps(_mm512_srli_epi32(q1, 4), t1));
  }
}

template <class F>
TEMBRISOL_AVX512 inline void decode16_q5k(const uint8_t* p, F&& f) {
  const auto& b = *reinterpret_cast<const BlockQ5_K*>(p);
  alignas(64) float scales[16];
  kquant_scales16(p, scales);
  const float* dsv = scales;
  const float* dmv = scales + 8;
  __asm__("" : "+m"(scales));  // broadcast from memory, not by shuffles
  const __m512i m15 = _mm512_set1_epi32(15), one = _mm512_set1_epi32(1);
  // The 32 qh bytes serve all four pairs of sub-blocks. Bit 2k of qh[i] tops weight 64k + i, and
  // bit 2k + 1 tops weight 64k + 32 + i.
  const __m512i h0 = u8x16(b.qh), h1 = u8x16(b.qh + 16);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512 ds0 = _mm512_set1_ps(dsv[2 * k]), dm0 = _mm512_set1_ps(dmv[2 * k]);
    const __m512 ds1 = _mm512_set1_ps(dsv[2 * k + 1]), dm1 = _mm512_set1_ps(dmv[2 * k + 1]);
    const __m512i q0 = u8x16(b.qs + 32 * k), q1 = u8x16(b.qs + 32 * k + 16);
    // Moves bit s of each byte to bit 4, giving a fifth code bit. Nibble 9 with the bit set
    // becomes code 25, so the weight is 25 * ds - dm.
    auto hbit = [&](__m512i h, int s) TEMBRISOL_AVX512 {
      return _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(h, s), one), 4);
    };
    f(64 * k, _mm512_sub_ps(_mm512_mul_ps(cvt(_mm512_or_si512(_mm512_and_si512(q0, m15), hbit(h0, 2 * k))), ds0), dm0));
    f(64 * k + 16, _mm512_sub_ps(_mm512_mul_ps(cvt(_mm512_or_si512(_mm512_and_si512(q1, m15), hbit(h1, 2 * k))), ds0), dm0));
    f(64 * k + 32, _mm512_sub_ps(_mm512_mul_ps(cvt(_mm512_or_si512(_mm512_srli_epi32(q0, 4), hbit(h0, 2 * k + 1))), ds1), dm1));
    f(64 * k + 48, _mm512_sub_ps(_mm512_mul_ps(cvt(_mm512_or_si512(_mm512_srli_epi32(q1, 4), hbit(h1, 2 * k + 1))), ds1), dm1));
  }
}

// Q6_K: each run of 16 code bytes is widened once and serves its two nibble
// planes (ql) or four 2-bit planes (qh); the high bits are moved to bits 4-5
// and merged with one ternary-logic op. Values leave in increasing order.
template <class F>
TEMBRISOL_AVX512 inline void decode16_q6k(const uint8_t* p, F&& f) {
  const auto& b = *reinterpret_cast<const BlockQ6_K*>(p);
  const float d = half_scale(b.d);
  const __m512i m15 = _mm512_set1_epi32(15), bits45 = _mm512_set1_epi32(0x30), off = _mm512_set1_epi32(32);
  for (int h = 0; h < 2; ++h) {
    // For half h, plane g takes the low nibbles (g < 2) or high nibbles (g >= 2) of ql bytes
    // 64h..64h+31 (even g) or 64h+32..64h+63 (odd g).
    const __m512i ql0[2] = {u8x16(b.ql + 64 * h), u8x16(b.ql + 64 * h + 16)};
    const __m512i ql1[2] = {u8x16(b.ql + 64 * h + 32), u8x16(b.ql + 64 * h + 48)};
    const __m512i qh[2] = {u8x16(b.qh + 32 * h), u8x16(b.qh + 32 * h + 16)};
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
#pragma GCC unroll 2
      for (int r = 0; r < 2; ++r) {
        const int o = 128 * h + 32 * g + 16 * r;
        const __m512i src = g % 2 ? ql1[r] : ql0[r];
        const __m512i low = g < 2 ? _mm512_and_si512(src, m15) : _mm512_srli_epi32(src, 4);
        // Each shift brings qh bits 2g and 2g + 1 to bits 4-5: left 4 for g = 0, left 2 for g = 1,
        // none for g = 2 and right 2 for g = 3.
        const __m512i high = g == 0 ? _mm512_slli_epi32(qh[r], 4)
                             : g == 1 ? _mm512_slli_epi32(qh[r], 2)
                             : g == 2 ? qh[r]
                                      : _mm512_srli_epi32(qh[r], 2);
        // low | (high & 0x30)
        const __m512i q = _mm512_ternarylogic_epi32(low, high, bits45, 0xF8);
        // The 6-bit code minus 32 lies in -32..31. For example, h = 1, g = 3, r = 1 gives o = 240
        // and scale 15.
        f(o, _mm512_mul_ps(cvt(_mm512_sub_epi32(q, off)), _mm512_set1_ps(static_cast<float>(b.scales[o / 16]) * d)));
      }
    }
  }
}

// Sixteen f32 lanes per vector, with the load, store, multiply-add and horizontal sum used on
// them.
struct Lanes {
  using V = __m512;
  static constexpr int L = 16;
  // Bytes ahead of each row's reads that the several-rows pass prefetches.
  static constexpr int kRowPrefetch = 1024;
  TEMBRISOL_AVX512 static V zero() { return _mm512_setzero_ps(); }
  TEMBRISOL_AVX512 static V load(const float* p) { return _mm512_loadu_ps(p); }
  TEMBRISOL_AVX512 static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  TEMBRISOL_AVX512 static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  TEMBRISOL_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
  TEMBRISOL_AVX512 static float hsum(V v) { return hsum16(v); }
  template <bool kBf16>
  TEMBRISOL_AVX512 static V widen_half(const uint8_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // A bf16 value is the upper 16 bits of an f32, so widening and shifting left by 16 is exact
    // (0x3F80 becomes 0x3F800000, which is 1.0). F16 goes through the hardware half conversion
    // instead.
    if constexpr (kBf16) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    else return _mm512_cvtph_ps(h);
  }
};

#define TEMBRISOL_PASS_TARGET TEMBRISOL_AVX512
#include "quant/simd_row_passes.inc"

// Wraps an 8-lane dec16_halves decoder, whose runs go to g, so that join_halves hands f runs of
// 16.
#define TEMBRISOL_JOINED(call) join_halves([&](auto&& g) TEMBRISOL_AVX512 { dec16_halves::call; }, f)
// Each entry gives the type, weights per block, bytes per block and the decode expression. For
// example, Q4_K is 256 weights in 144 bytes (a 16-byte header plus 128 nibble bytes). The IQ2_XS
// and IQ3_S decoders get the block's leading 16 bits read as a half-float scale.
TEMBRISOL_BLOCK_TYPE(Q40, 32, 18, decode16_q40(p, f))
TEMBRISOL_BLOCK_TYPE(Q80, 32, 34, decode16_q80(p, f))
TEMBRISOL_BLOCK_TYPE(Q2K, 256, 84, decode16_q2k(p, f))
TEMBRISOL_BLOCK_TYPE(Q3K, 256, 110, decode16_q3k(p, f))
TEMBRISOL_BLOCK_TYPE(Q4K, 256, 144, decode16_q4k(p, f))
TEMBRISOL_BLOCK_TYPE(Q5K, 256, 176, decode16_q5k(p, f))
TEMBRISOL_BLOCK_TYPE(Q6K, 256, 210, decode16_q6k(p, f))
TEMBRISOL_BLOCK_TYPE(IQ2XS, 256, 74, TEMBRISOL_JOINED(decode8_iq2xs(p, half_scale(load_u16(p)), g)))
TEMBRISOL_BLOCK_TYPE(IQ3S, 256, 110, TEMBRISOL_JOINED(decode8_iq3s(p, half_scale(load_u16(p)), g)))
TEMBRISOL_BLOCK_TYPE(IQ1S, 256, 50, TEMBRISOL_JOINED(decode8_iq1s(p, g)))
TEMBRISOL_BLOCK_TYPE(IQ4NL, 32, 18, TEMBRISOL_JOINED(decode8_iq4nl(p, g)))
TEMBRISOL_BLOCK_TYPE(NVFP4, 64, 36, TEMBRISOL_JOINED(decode8_nvfp4(p, g)))
TEMBRISOL_BLOCK_TYPE(Q20, 64, 18, TEMBRISOL_JOINED(decode8_q20(p, g)))
#undef TEMBRISOL_JOINED
#undef TEMBRISOL_BLOCK_TYPE

// The accumulator count of each type's AVX-512 dots.
template <class T> constexpr int kAccumulators = 2;
// IQ2_XS and NVFP4 pass one accumulator to dot_pass and rows_pass instead of the default two.
template <> constexpr int kAccumulators<IQ2XS> = 1;
template <> constexpr int kAccumulators<NVFP4> = 1;

template <class T, int K>
TEMBRISOL_AVX512 void dot_k(const void* data, const float* const* x, int n, uint64_t r, float* out) {
  // row_start locates row r of an n-wide matrix. K vectors are dotted against that row and out
  // receives K sums.
  dot_pass<T, K, kAccumulators<T>>(row_start<T>(data, n, r), x, n, out);
}

template <class T>
TEMBRISOL_AVX512 float dot1(const void* data, const float* x, int n, uint64_t r) {
  float out;
  dot_k<T, 1>(data, &x, n, r, &out);
  return out;
}

template <int K>
TEMBRISOL_AVX512 void half_dot_k(const void* data, bool bf16, const float* const* x, int n, uint64_t r, float* out) {
  // Turns the run-time bf16 flag into a template argument, so the widen_half branch is chosen at
  // compile time.
  if (bf16) half_dot<true, K>(data, x, n, r, out);
  else half_dot<false, K>(data, x, n, r, out);
}

// The multi-vector dispatchers share one switch.
template <int K>
TEMBRISOL_AVX512 void row_dot_k(const void* data, GgmlType type, const float* const* x, int n, uint64_t r, float* out) {
  // Types without a K-vector kernel here get K zeros rather than a result.
  switch (type) {
    case GgmlType::F16: return half_dot_k<K>(data, false, x, n, r, out);
    case GgmlType::BF16: return half_dot_k<K>(data, true, x, n, r, out);
    case GgmlType::Q8_0: return dot_k<Q80, K>(data, x, n, r, out);
    case GgmlType::Q4_K: return dot_k<Q4K, K>(data, x, n, r, out);
    case GgmlType::Q5_K: return dot_k<Q5K, K>(data, x, n, r, out);
    case GgmlType::Q6_K: return dot_k<Q6K, K>(data, x, n, r, out);
    case GgmlType::NVFP4: return dot_k<NVFP4, K>(data, x, n, r, out);
    case GgmlType::IQ2_XS:
      // IQ2_XS has a multi-vector dot only for K == 2. With 4 or 8 vectors it falls through to
      // zeroing.
      if constexpr (K == 2) return dot_k<IQ2XS, 2>(data, x, n, r, out);
      [[fallthrough]];
    default:
      for (int j = 0; j < K; ++j) out[j] = 0.0f;
  }
}

template <class T>
TEMBRISOL_AVX512 void pair(const void* gate, const void* up, const float* x, int n, float* og, float* ou) {
  // The gate row and up row go to rows_pass as two rows over the same x. out[0] becomes the gate
  // result and out[1] the up result.
  const uint8_t* rows[2] = {static_cast<const uint8_t*>(gate), static_cast<const uint8_t*>(up)};
  float out[2];
  rows_pass<T, 2, kAccumulators<T>>(rows, x, n, out);
  *og = out[0];
  *ou = out[1];
}

}  // namespace

// Only the types listed decode. Any other type zero-fills out.
TEMBRISOL_AVX512 void dequantize_row_avx512(const void* data, GgmlType type, int n, uint64_t row, float* out) {
  switch (type) {
    case GgmlType::Q8_0: return dequantize<Q80>(data, n, row, out);
    case GgmlType::Q2_K: return dequantize<Q2K>(data, n, row, out);
    case GgmlType::Q3_K: return dequantize<Q3K>(data, n, row, out);
    case GgmlType::Q4_K: return dequantize<Q4K>(data, n, row, out);
    case GgmlType::Q5_K: return dequantize<Q5K>(data, n, row, out);
    case GgmlType::Q6_K: return dequantize<Q6K>(data, n, row, out);
    case GgmlType::NVFP4: return dequantize<NVFP4>(data, n, row, out);
    default:
      // The n > 0 guard stops a zero or negative n from becoming a size_t byte count.
      if (n > 0) std::memset(out, 0, sizeof(float) * static_cast<size_t>(n));
  }
}

TEMBRISOL_AVX512 void iq1s_dequantize_row_avx512(const void* matrix, int n, uint64_t row, float* out) {
  dequantize<IQ1S>(matrix, n, row, out);
}

TEMBRISOL_AVX512 void iq3s_dequantize_row_avx512(const void* matrix, int n, uint64_t row, float* out) {
  dequantize<IQ3S>(matrix, n, row, out);
}

TEMBRISOL_AVX512 float row_dot_avx512(const void* data, GgmlType type, const float* x, int n, uint64_t row) {
  switch (type) {
    case GgmlType::F16:
    case GgmlType::BF16: {
      float out;
      // F16 and BF16 share one path, and the type only sets the bf16 flag.
      half_dot_k<1>(data, type == GgmlType::BF16, &x, n, row, &out);
      return out;
    }
    case GgmlType::Q4_0: return dot1<Q40>(data, x, n, row);
    case GgmlType::Q8_0: return dot1<Q80>(data, x, n, row);
    case GgmlType::Q2_K: return dot1<Q2K>(data, x, n, row);
    case GgmlType::Q3_K: return dot1<Q3K>(data, x, n, row);
    case GgmlType::Q4_K: return dot1<Q4K>(data, x, n, row);
    case GgmlType::Q5_K: return dot1<Q5K>(data, x, n, row);
    case GgmlType::Q6_K: return dot1<Q6K>(data, x, n, row);
    case GgmlType::IQ2_XS: return dot1<IQ2XS>(data, x, n, row);
    case GgmlType::IQ4_NL: return dot1<IQ4NL>(data, x, n, row);
    case GgmlType::NVFP4: return dot1<NVFP4>(data, x, n, row);
    case GgmlType::Q2_0: return dot1<Q20>(data, x, n, row);
    // Unlisted types return 0, including Q4_0's neighbours IQ1_S and IQ3_S, which only dequantize.
    default: return 0.0f;
  }
}

TEMBRISOL_AVX512 void row_dot_x2_avx512(const void* data, GgmlType type, const float* x0, const float* x1, int n,
                                        uint64_t r, float* out0, float* out1) {
  const float* x[2] = {x0, x1};
  float out[2] = {0.0f, 0.0f};
  row_dot_k<2>(data, type, x, n, r, out);
  *out0 = out[0];
  *out1 = out[1];
}

TEMBRISOL_AVX512 void row_dot_x4_avx512(const void* data, GgmlType type, const float* const* x, int n, uint64_t r,
                                        float* out) {
  row_dot_k<4>(data, type, x, n, r, out);
}

TEMBRISOL_AVX512 void row_dot_x8_avx512(const void* data, GgmlType type, const float* const* x, int n, uint64_t r,
                                        float* out) {
  row_dot_k<8>(data, type, x, n, r, out);
}

TEMBRISOL_AVX512 void rows_at_dot_avx512(const uint8_t* const* rows, GgmlType type, const float* x, int n, int count,
                                        float* out) {
  // typed_rows_upto4 handles the four listed types when it can and reports whether it did.
  // Otherwise each row is dotted alone, with row index 0 because rows[i] already points at the
  // start of its row.
  if (typed_rows_upto4<Q80, Q4K, Q5K, Q6K>(rows, type, x, n, count, out)) return;
  for (int i = 0; i < count; ++i) out[i] = row_dot_avx512(rows[i], type, x, n, 0);
}

TEMBRISOL_AVX512 void row_pair_dot_avx512(const void* gate_row, const void* up_row, GgmlType type, const float* x,
                                          int n, float* out_gate, float* out_up) {
  switch (type) {
    case GgmlType::Q8_0: return pair<Q80>(gate_row, up_row, x, n, out_gate, out_up);
    case GgmlType::Q4_K: return pair<Q4K>(gate_row, up_row, x, n, out_gate, out_up);
    case GgmlType::Q5_K: return pair<Q5K>(gate_row, up_row, x, n, out_gate, out_up);
    case GgmlType::Q6_K: return pair<Q6K>(gate_row, up_row, x, n, out_gate, out_up);
    case GgmlType::IQ2_XS: return pair<IQ2XS>(gate_row, up_row, x, n, out_gate, out_up);
    case GgmlType::NVFP4: return pair<NVFP4>(gate_row, up_row, x, n, out_gate, out_up);
    default: *out_gate = *out_up = 0.0f;
  }
}

// Copies whole 64-byte chunks with streaming stores and returns how many bytes it copied, always a
// multiple of 64. The tail is left to the caller: 1000 bytes copies 768 + 192 = 960 and leaves 40.
// The streaming stores need d + done to be 64-byte aligned, so dst must be 64-byte aligned, while
// src may be unaligned.
TEMBRISOL_AVX512 uint64_t copy_nontemporal(void* dst, const void* src, uint64_t bytes) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  uint64_t done = 0;
  // done never exceeds bytes, so the unsigned difference cannot wrap.
  for (; bytes - done >= 256; done += 256) {
    const __m512i a = _mm512_loadu_si512(s + done), b = _mm512_loadu_si512(s + done + 64);
    const __m512i c = _mm512_loadu_si512(s + done + 128), e = _mm512_loadu_si512(s + done + 192);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + done), a);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + done + 64), b);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + done + 128), c);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + done + 192), e);
  }
  for (; bytes - done >= 64; done += 64)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + done), _mm512_loadu_si512(s + done));
  // The streaming stores are weakly ordered, and the fence orders them before any store that
  // follows.
  _mm_sfence();
  return done;
}

}  // namespace tembrisol::v2
