// Panel products of quantized weights with Q8 activations on AVX-512 VNNI.
//
// A panel is 16 consecutive weight rows repacked group by group (32 values):
// eight 64-byte words whose lane i holds four consecutive codes of row i,
// the 16 rows' float scales, and a 16-lane term per group (Q8_0: -128 x the
// row's code sum, which takes back the bias that makes the activation codes
// unsigned; Q4_K: dmin x the group's minimum). One vpdpbusd with four
// activation codes broadcast then adds a four-term dot to each of 16 rows,
// and the float work (convert, scale, add) is paid once per group per
// token for 16 rows, not once per instruction. A thread repacks one panel
// into its cache (640 bytes per group: 60 KiB for a width of 3072, well
// inside L2) and runs every token row of the launch over it, eight tokens at
// a time in registers.
//
// Signs: vpdpbusd multiplies unsigned by signed bytes. Q8_0 codes are
// signed, so the activation codes (-127..127 from the quantizer) are biased
// to unsigned with x + 128 and the bias returns exactly through the panel's
// -128 x sum term; Q4_K codes are unsigned (0..15), so they take the
// unsigned side and the activation codes stay as they are.
#include "backend/cpu/override_rows_matmul.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_q8_rows.h"
#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr int kPanelRows = 16;
constexpr int kGroupValues = 32;
constexpr int kTokenTile = 8;
// Per group: eight code words, 16 scales, 16 terms.
constexpr int kCodeBytes = 8 * 64;
constexpr int kGroupBytes = kCodeBytes + 64 + 64;
constexpr int kQ80BlockBytes = 34;
constexpr int kQ4kBlockBytes = 144;

// One aligned byte buffer per OS thread, grown on demand.
std::uint8_t* panel_scratch(std::size_t bytes) {
  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ~Buffer() { std::free(data); }
  };
  thread_local Buffer buffer;
  if (buffer.size < bytes) {
    std::free(buffer.data);
    buffer.size = 0;
    buffer.data = static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (buffer.data == nullptr) throw std::bad_alloc();
    buffer.size = bytes;
  }
  return buffer.data;
}

// The activation as the panels read it: the codes (biased for Q8_0) and, per
// token and group, the float scale and (Q4_K) minus the scale times the
// group's code sum.
struct PanelActivation {
  const std::uint8_t* codes = nullptr;
  std::vector<std::uint8_t> biased;
  std::vector<float> scale;
  std::vector<float> negative_sum;
};

PanelActivation prepare_activation(PanelWeights weights, const PanelProduct& p) {
  PanelActivation a;
  const int groups = p.n / kGroupValues;
  const std::size_t count = static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.n);
  if (weights == PanelWeights::Q8_0) {
    a.biased.resize(count);
    const auto* in = reinterpret_cast<const std::uint8_t*>(p.values);
    for (std::size_t i = 0; i < count; ++i) a.biased[i] = static_cast<std::uint8_t>(in[i] ^ 0x80u);
    a.codes = a.biased.data();
  } else {
    a.codes = reinterpret_cast<const std::uint8_t*>(p.values);
  }
  a.scale.resize(static_cast<std::size_t>(p.rows) * groups);
  if (weights == PanelWeights::Q4_K) a.negative_sum.resize(a.scale.size());
  for (int t = 0; t < p.rows; ++t) {
    for (int g = 0; g < groups; ++g) {
      const std::size_t at = static_cast<std::size_t>(t) * groups + g;
      a.scale[at] = qwen_half_value(p.scales[static_cast<std::int64_t>(t) * p.scale_stride + g]);
      if (weights == PanelWeights::Q4_K) {
        const std::int8_t* x = p.values + static_cast<std::int64_t>(t) * p.n + g * kGroupValues;
        int total = 0;
        for (int k = 0; k < kGroupValues; ++k) total += x[k];
        a.negative_sum[at] = -(a.scale[at] * static_cast<float>(total));
      }
    }
  }
  return a;
}

// ---- Repacking. Lanes past the live rows gather nothing and hold zeros.

TEMBRISOL_AVX512_VNNI inline __m512 half_lanes(__m512i words, int shift) {
  return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(words, shift)));
}

TEMBRISOL_AVX512_VNNI void pack_q80_panel(const std::uint8_t* first_row, std::int64_t row_bytes, int live, int groups,
                                          std::uint8_t* out) {
  const __mmask16 mask = static_cast<__mmask16>((1u << live) - 1u);
  const __m512i offsets =
      _mm512_maskz_mullo_epi32(mask, _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                               _mm512_set1_epi32(static_cast<int>(row_bytes)));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* base = first_row + static_cast<std::int64_t>(g) * kQ80BlockBytes;
    std::uint8_t* group = out + static_cast<std::int64_t>(g) * kGroupBytes;
    __m512i sum = zero;
    for (int k = 0; k < 8; ++k) {
      const __m512i w = _mm512_mask_i32gather_epi32(zero, mask, offsets, base + 2 + 4 * k, 1);
      _mm512_store_si512(group + 64 * k, w);
      sum = _mm512_dpbusd_epi32(sum, bias, w);  // 128 x the codes
    }
    const __m512i d = _mm512_mask_i32gather_epi32(zero, mask, offsets, base, 1);
    _mm512_store_ps(group + kCodeBytes, half_lanes(_mm512_and_si512(d, _mm512_set1_epi32(0xffff)), 0));
    _mm512_store_si512(group + kCodeBytes + 64, _mm512_sub_epi32(zero, sum));
  }
}

TEMBRISOL_AVX512_VNNI void pack_q4k_panel(const std::uint8_t* first_row, std::int64_t row_bytes, int live, int groups,
                                          std::uint8_t* out) {
  const __mmask16 mask = static_cast<__mmask16>((1u << live) - 1u);
  const __m512i offsets =
      _mm512_maskz_mullo_epi32(mask, _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                               _mm512_set1_epi32(static_cast<int>(row_bytes)));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i low6 = _mm512_set1_epi32(0x3f3f3f3f);
  const __m512i byte = _mm512_set1_epi32(0xff);
  for (int s = 0; s < groups / 8; ++s) {
    const std::uint8_t* base = first_row + static_cast<std::int64_t>(s) * kQ4kBlockBytes;
    std::uint8_t* block = out + static_cast<std::int64_t>(s) * 8 * kGroupBytes;
    const __m512i dd = _mm512_mask_i32gather_epi32(zero, mask, offsets, base, 1);
    const __m512 d = half_lanes(_mm512_and_si512(dd, _mm512_set1_epi32(0xffff)), 0);
    const __m512 dmin = half_lanes(dd, 16);
    const __m512i w0 = _mm512_mask_i32gather_epi32(zero, mask, offsets, base + 4, 1);
    const __m512i w1 = _mm512_mask_i32gather_epi32(zero, mask, offsets, base + 8, 1);
    const __m512i w2 = _mm512_mask_i32gather_epi32(zero, mask, offsets, base + 12, 1);
    // Bytes 0..3 of the low words are groups 0..3, of the high words 4..7.
    const __m512i scales[2] = {
        _mm512_and_si512(w0, low6),
        _mm512_or_si512(_mm512_and_si512(w2, _mm512_set1_epi32(0x0f0f0f0f)),
                        _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(w0, 6), _mm512_set1_epi32(0x03030303)), 4))};
    const __m512i minima[2] = {
        _mm512_and_si512(w1, low6),
        _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(w2, 4), _mm512_set1_epi32(0x0f0f0f0f)),
                        _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(w1, 6), _mm512_set1_epi32(0x03030303)), 4))};
    for (int t = 0; t < 8; ++t) {
      std::uint8_t* group = block + static_cast<std::int64_t>(t) * kGroupBytes;
      const int shift = 8 * (t & 3);
      const __m512 sc = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(scales[t >> 2], shift), byte));
      const __m512 mn = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(minima[t >> 2], shift), byte));
      _mm512_store_ps(group + kCodeBytes, _mm512_mul_ps(d, sc));
      _mm512_store_ps(group + kCodeBytes + 64, _mm512_mul_ps(dmin, mn));
    }
    for (int j = 0; j < 4; ++j) {
      std::uint8_t* low = block + static_cast<std::int64_t>(2 * j) * kGroupBytes;
      std::uint8_t* high = low + kGroupBytes;
      for (int k = 0; k < 8; ++k) {
        const __m512i q = _mm512_mask_i32gather_epi32(zero, mask, offsets, base + 16 + 32 * j + 4 * k, 1);
        _mm512_store_si512(low + 64 * k, _mm512_and_si512(q, nibble));
        _mm512_store_si512(high + 64 * k, _mm512_and_si512(_mm512_srli_epi32(q, 4), nibble));
      }
    }
  }
}

// ---- The panel against T tokens: integer dots per group in 16 lanes (one
// per row), then one convert and one scaled add per group and token.

template <int T, bool kQ4k>
TEMBRISOL_AVX512_VNNI void panel_tokens(const std::uint8_t* panel, int groups, const std::uint8_t* codes,
                                        std::int64_t code_stride, const float* scale, const float* negative_sum,
                                        float* out, std::int64_t out_stride, __mmask16 mask) {
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* group = panel + static_cast<std::int64_t>(g) * kGroupBytes;
    const __m512i start = kQ4k ? _mm512_setzero_si512() : _mm512_load_si512(group + kCodeBytes + 64);
    __m512i dot[T];
    for (int t = 0; t < T; ++t) dot[t] = start;
    const std::uint8_t* x = codes + static_cast<std::int64_t>(g) * kGroupValues;
    for (int k = 0; k < 8; ++k) {
      const __m512i w = _mm512_load_si512(group + 64 * k);
      for (int t = 0; t < T; ++t) {
        std::int32_t four;
        std::memcpy(&four, x + t * code_stride + 4 * k, 4);
        const __m512i a = _mm512_set1_epi32(four);
        dot[t] = kQ4k ? _mm512_dpbusd_epi32(dot[t], w, a) : _mm512_dpbusd_epi32(dot[t], a, w);
      }
    }
    const __m512 w_scale = _mm512_load_ps(group + kCodeBytes);
    for (int t = 0; t < T; ++t) {
      const __m512 s = _mm512_mul_ps(w_scale, _mm512_set1_ps(scale[static_cast<std::int64_t>(t) * groups + g]));
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[t]), s, acc[t]);
    }
    if constexpr (kQ4k) {
      const __m512 minimum = _mm512_load_ps(group + kCodeBytes + 64);
      for (int t = 0; t < T; ++t) {
        acc[t] = _mm512_fmadd_ps(minimum, _mm512_set1_ps(negative_sum[static_cast<std::int64_t>(t) * groups + g]),
                                 acc[t]);
      }
    }
  }
  for (int t = 0; t < T; ++t) _mm512_mask_storeu_ps(out + t * out_stride, mask, acc[t]);
}

using TokensFn = void (*)(const std::uint8_t*, int, const std::uint8_t*, std::int64_t, const float*, const float*,
                          float*, std::int64_t, __mmask16);

template <bool kQ4k>
constexpr TokensFn kTokensTable[kTokenTile] = {
    &panel_tokens<1, kQ4k>, &panel_tokens<2, kQ4k>, &panel_tokens<3, kQ4k>, &panel_tokens<4, kQ4k>,
    &panel_tokens<5, kQ4k>, &panel_tokens<6, kQ4k>, &panel_tokens<7, kQ4k>, &panel_tokens<8, kQ4k>};

template <bool kQ4k>
void run_panels(const PanelProduct& p, const PanelActivation& a, std::int64_t first_panel, std::int64_t last_panel) {
  const int groups = p.n / kGroupValues;
  const std::int64_t row_bytes =
      kQ4k ? static_cast<std::int64_t>(p.n / 256) * kQ4kBlockBytes : static_cast<std::int64_t>(groups) * kQ80BlockBytes;
  std::uint8_t* panel = panel_scratch(static_cast<std::size_t>(groups) * kGroupBytes);
  for (std::int64_t q = first_panel; q < last_panel; ++q) {
    const std::int64_t row0 = q * kPanelRows;
    const int live = static_cast<int>(std::min<std::int64_t>(kPanelRows, p.m - row0));
    const std::uint8_t* first_row = p.packed + row0 * row_bytes;
    if constexpr (kQ4k) {
      pack_q4k_panel(first_row, row_bytes, live, groups, panel);
    } else {
      pack_q80_panel(first_row, row_bytes, live, groups, panel);
    }
    const __mmask16 mask = static_cast<__mmask16>((1u << live) - 1u);
    for (int t = 0; t < p.rows; t += kTokenTile) {
      const int count = std::min(kTokenTile, p.rows - t);
      const std::int64_t at = static_cast<std::int64_t>(t) * groups;
      kTokensTable<kQ4k>[count - 1](panel, groups, a.codes + static_cast<std::int64_t>(t) * p.n, p.n,
                                    a.scale.data() + at, kQ4k ? a.negative_sum.data() + at : nullptr,
                                    p.outputs + static_cast<std::int64_t>(t) * p.m + row0, p.m, mask);
    }
  }
}

// ---- Without VNNI: each output alone, the exact integer dot of each group
// times its scales, added group by group in the panels' order.

float q4k_scalar_output(const PanelProduct& p, const PanelActivation& a, std::int64_t row, int t) {
  const int groups = p.n / kGroupValues;
  const std::uint8_t* data = p.packed + row * static_cast<std::int64_t>(p.n / 256) * kQ4kBlockBytes;
  const std::int8_t* x = p.values + static_cast<std::int64_t>(t) * p.n;
  float sum = 0.0f;
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* block = data + static_cast<std::int64_t>(g / 8) * kQ4kBlockBytes;
    std::uint16_t d_bits, dmin_bits;
    std::memcpy(&d_bits, block, 2);
    std::memcpy(&dmin_bits, block + 2, 2);
    int sc = 0, mn = 0;
    kquant_scale_min(block + 4, g % 8, &sc, &mn);
    const std::uint8_t* q = block + 16 + 32 * ((g % 8) >> 1);
    const int shift = 4 * (g & 1);
    std::int32_t dot = 0;
    for (int k = 0; k < kGroupValues; ++k) dot += ((q[k] >> shift) & 15) * static_cast<std::int32_t>(x[g * 32 + k]);
    const std::size_t at = static_cast<std::size_t>(t) * groups + g;
    sum = std::fma(static_cast<float>(dot), (qwen_half_value(d_bits) * static_cast<float>(sc)) * a.scale[at], sum);
    sum = std::fma(qwen_half_value(dmin_bits) * static_cast<float>(mn), a.negative_sum[at], sum);
  }
  return sum;
}

}  // namespace

bool panel_products_available() noexcept { return (cpu_features() & kCpuAvx512Vnni) != 0; }

void panel_products(PanelWeights weights, const PanelProduct& p) {
  const PanelActivation a = prepare_activation(weights, p);
  const std::int64_t panels = (static_cast<std::int64_t>(p.m) + kPanelRows - 1) / kPanelRows;
  for_each_chunk(panels, [&](std::int64_t begin, std::int64_t end) {
    if (weights == PanelWeights::Q4_K) {
      run_panels<true>(p, a, begin, end);
    } else {
      run_panels<false>(p, a, begin, end);
    }
  });
}

}  // namespace tembrisol::v2

namespace tembrisol::v2 {

// The eight-row product of Q4_K weights with Q8 activations: rows past 8
// are neither computed nor stored, as in the corpus kernel.
void native_q4k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  PanelProduct p;
  p.packed = launch_arg<const std::uint8_t*>(args, 0);
  p.values = launch_arg<const std::int8_t*>(args, 1);
  p.scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  p.outputs = launch_arg<float*>(args, 3);
  p.n = launch_arg<int>(args, 4);
  p.m = launch_arg<int>(args, 5);
  p.rows = std::min(launch_arg<int>(args, 6), 8);
  p.scale_stride = launch_arg<int>(args, 7);
  // Whole 256-value rows are the kernel's contract; nothing else is written.
  if (p.n <= 0 || p.n % 256 != 0 || p.m <= 0 || p.rows <= 0) return;
  if (panel_products_available()) {
    panel_products(PanelWeights::Q4_K, p);
    return;
  }
  const PanelActivation a = prepare_activation(PanelWeights::Q4_K, p);
  for_each_chunk(p.m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      for (int t = 0; t < p.rows; ++t) p.outputs[static_cast<std::int64_t>(t) * p.m + r] = q4k_scalar_output(p, a, r, t);
    }
  });
}

}  // namespace tembrisol::v2

namespace tembrisol::v2 {
namespace {

// The other K-quant prompt products: a run of kDotRows weight rows, small
// enough to stay in L1, is dotted with every token row of the launch by the
// type's single-token row dot, so each output has exactly the bits a decode
// of that token gets. Token rows past `limit` are neither computed nor
// stored, as in the corpus kernels; whole 256-value units only.
void type_rows_products(int type, void** args, int limit) {
  const TypeRows* rows_of = kquant_type_rows(type);
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* outputs = launch_arg<float*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  const int tokens = std::min(launch_arg<int>(args, 6), limit);
  const std::int64_t scale_stride = launch_arg<int>(args, 7);
  if (rows_of == nullptr || n <= 0 || n % 256 != 0 || m <= 0 || tokens <= 0) return;
  std::vector<Q8Activation> acts;
  acts.reserve(static_cast<std::size_t>(tokens));
  for (int t = 0; t < tokens; ++t) {
    acts.push_back(read_activation_for(*rows_of, codes + static_cast<std::int64_t>(t) * n, scales + t * scale_stride, n));
  }
  const std::int64_t row_bytes = rows_of->bytes_per_256 * (n / 256);
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; r += kDotRows) {
      const int count = static_cast<int>(std::min<std::int64_t>(kDotRows, end - r));
      const std::uint8_t* rows[kDotRows];
      for (int k = 0; k < count; ++k) rows[k] = packed + (r + k) * row_bytes;
      for (int t = 0; t < tokens; ++t) {
        float out[kDotRows];
        rows_of->dot(rows, count, 0, acts[static_cast<std::size_t>(t)], n, out);
        for (int k = 0; k < count; ++k) outputs[static_cast<std::int64_t>(t) * m + r + k] = out[k];
      }
    }
  });
}

}  // namespace

void native_q2k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(10, args, 8); }
void native_q3k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(11, args, 8); }
void native_q5k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(13, args, 8); }
void native_q6k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(14, args, 8); }
void native_q3k_q8_matmul_tiled(const LaunchGeometry*, void** args) { type_rows_products(11, args, 32); }
void native_q6k_q8_matmul_tiled(const LaunchGeometry*, void** args) { type_rows_products(14, args, 32); }

}  // namespace tembrisol::v2
