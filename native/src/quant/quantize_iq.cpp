/*
 * Quantizes float runs into IQ2_XS, IQ3_XXS and IQ4_XS super-blocks of 256 values. quantize_run
 * walks whole blocks and hands each block quantizer an optional importance slice and the block's
 * position in the run. The two grid types share quantize_grid_superblock. It fits 13 trial scales
 * per group, derives one half-precision d from the largest group scale, then searches each group
 * again at its coded scale and stores even-parity signs. The grid search rounds magnitudes to the
 * grid's distinct levels, looks up an 8-entry neighbour list built once on first use, and keeps
 * the entry with the least weighted error. IQ4_XS instead fits 26 signed trial scales against the
 * 16 non-linear levels.
 */
#include "quant/quantize_iq.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/quantize_kquants.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

namespace {

// Values per super-block; any trailing count below a multiple of this is neither read nor written.
constexpr uint64_t kSuperValues = 256;

// Writes little-endian byte by byte, whatever the host byte order.
void store_u16(uint8_t* out, uint16_t v) {
  out[0] = uint8_t(v & 0xff);
  out[1] = uint8_t(v >> 8);
}

void store_u32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}

// Byte k of a packed grid entry, k = 0 being the lowest byte.
uint8_t grid_byte(uint64_t entry, int k) { return uint8_t(entry >> (8 * k)); }

// Index of the level nearest to y; a later level wins only when strictly
// closer, so ties go to the lower index.
template <typename Level>
int nearest_level_scan(const Level* levels, int n, float y) {
  // A NaN y makes every comparison false, so index 0 is returned.
  int best = 0;
  float best_distance = std::fabs(y - float(levels[0]));
  for (int i = 1; i < n; ++i) {
    const float distance = std::fabs(y - float(levels[i]));
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// The same choice for ascending integer levels, by counting the midpoints
// between neighbouring levels that y lies strictly above (midpoints padded
// with +inf to whole vectors). Below 2^20 in magnitude every distance that
// decides the scan is computed exactly, so both agree; larger and non-finite
// y take the scan itself.
template <int n, typename Level>
__attribute__((always_inline)) inline int nearest_level(const Level* levels, const float* midpoints, float y) {
  // NaN also fails the comparison and falls back to the scan.
  if (!(std::fabs(y) < 1048576.0f)) return nearest_level_scan(levels, n, y);
  // Set bits of a 4-bit lane mask (the baseline ISA has no popcnt).
  static constexpr uint8_t kBitCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const __m128 v = _mm_set1_ps(y);
  int index = 0;
  // (n + 2) / 4 vectors hold the n - 1 midpoints: n = 16 gives 4, n = 8 gives 2, n = 3 gives 1,
  // with +inf in the spare lanes.
  for (int i = 0; i < (n + 2) / 4; ++i) {
    // A y exactly on a midpoint is not counted, so the lower level wins as in the scan; with
    // levels 1, 3, 5 (midpoints 2, 4), y = 4 gives index 1.
    index += kBitCount[_mm_movemask_ps(_mm_cmpgt_ps(v, _mm_load_ps(midpoints + 4 * i)))];
  }
  return index;
}

// Midpoints of n ascending levels into padded, whole vectors of floats.
template <typename Level>
void level_midpoints(const Level* levels, int n, float* midpoints) {
  // The buffer needs (n + 2) / 4 * 4 floats, and 16-byte alignment for the aligned loads in
  // nearest_level.
  for (int i = 0; i < (n + 2) / 4 * 4; ++i) {
    midpoints[i] = i < n - 1 ? (float(levels[i]) + float(levels[i + 1])) * 0.5f : INFINITY;
  }
}

// Built by a constructor so the midpoints exist as a 16-byte aligned array before use.
struct Iq4nlMidpoints {
  alignas(16) float values[16];
  Iq4nlMidpoints() { level_midpoints(kIq4nlValues, 16, values); }
};
// The levels are constants, so this is ready before any quantizer runs.
const Iq4nlMidpoints kIq4nlMidpoints;

// Index into kIq4nlValues, not the level itself.
inline int iq4nl_index(float y) { return nearest_level<16>(kIq4nlValues, kIq4nlMidpoints.values, y); }

// Twice the mean square of the block, summed in index order; importance_weights adds it under each
// square root.
float block_sigma2(const float* x) {
  float sum_x2 = 0.0f;
  for (uint64_t i = 0; i < kSuperValues; ++i) sum_x2 += x[i] * x[i];
  return 2.0f * sum_x2 / 256.0f;
}

// Inserts (score, index) into an 8-slot list sorted by score; equal scores
// keep the earlier entry first.
template <typename Index>
void insert_neighbour(int* scores, Index* list, int score, int index) {
  // Scores not below the current eighth are dropped, so a later entry with an equal score never
  // displaces an earlier one.
  if (score >= scores[7]) return;
  int slot = 7;
  // Only strictly greater scores move down, which keeps equal scores in arrival order.
  while (slot > 0 && scores[slot - 1] > score) {
    scores[slot] = scores[slot - 1];
    list[slot] = list[slot - 1];
    --slot;
  }
  scores[slot] = score;
  list[slot] = Index(index);
}

// Distinct byte values of a grid, ascending.
template <typename Entry>
int grid_levels(const Entry* grid, int entries, int width, uint8_t* levels, int capacity) {
  bool seen[256] = {};
  for (int j = 0; j < entries; ++j) {
    for (int k = 0; k < width; ++k) seen[grid_byte(grid[j], k)] = true;
  }
  int n = 0;
  // With more distinct bytes than capacity, only the lowest values are kept.
  for (int v = 0; v < 256 && n < capacity; ++v) {
    if (seen[v]) levels[n++] = uint8_t(v);
  }
  return n;
}

// Eight sign bits of 8 values with even parity: when an odd number are
// negative, the value that costs least to flip (smallest |x| times its grid
// byte) changes sign. Returns the 7 stored bits.
uint32_t even_signs(const float* x, const float* magnitudes, const uint8_t* q) {
  // Bit k is set for each negative value; the eighth bit is never stored because even parity makes
  // it the parity of the other seven.
  uint32_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    if (x[k] < 0.0f) bits |= 1u << k;
  }
  if (__builtin_popcount(bits) & 1) {
    int flip = 0;
    float least = magnitudes[0] * float(q[0]);
    // The strict comparison gives ties to the lower position.
    for (int k = 1; k < 8; ++k) {
      const float cost = magnitudes[k] * float(q[k]);
      if (cost < least) {
        least = cost;
        flip = k;
      }
    }
    bits ^= 1u << flip;
  }
  return bits & 127u;
}

// Weighted fits of the trial scales of one group side by side: lane t of
// q[i] is the level of element i under trial t (kLanes trials, a multiple of
// 4). Each lane sums in element order, as a fit of one trial alone would:
// scale = sum(w a q) / sum(w q^2), error = sum(w (a - scale q)^2).
template <int kLanes>
struct TrialFits {
  // One entry per trial lane; lanes whose sumq2 is not positive hold an infinite or NaN scale and
  // are skipped by callers.
  alignas(16) float sumq2[kLanes];
  alignas(16) float scale[kLanes];
  alignas(16) float error[kLanes];
};

template <int n, int kLanes>
void fit_trials(const float* a, const float* w, const float (*q)[kLanes], TrialFits<kLanes>& out) {
  // Each vector carries four trials through the same element loop, so lane t matches a scalar fit
  // of trial t.
  for (int v = 0; v < kLanes / 4; ++v) {
    __m128 sumq2 = _mm_setzero_ps();
    __m128 sumaq = _mm_setzero_ps();
    for (int i = 0; i < n; ++i) {
      const __m128 qi = _mm_load_ps(q[i] + 4 * v);
      sumq2 = _mm_add_ps(sumq2, _mm_mul_ps(_mm_set1_ps(w[i]), _mm_mul_ps(qi, qi)));
      sumaq = _mm_add_ps(sumaq, _mm_mul_ps(_mm_set1_ps(w[i] * a[i]), qi));
    }
    // The scale is computed before the error pass, which needs it for every element.
    const __m128 scale = _mm_div_ps(sumaq, sumq2);
    __m128 error = _mm_setzero_ps();
    for (int i = 0; i < n; ++i) {
      const __m128 diff = _mm_sub_ps(_mm_set1_ps(a[i]), _mm_mul_ps(scale, _mm_load_ps(q[i] + 4 * v)));
      error = _mm_add_ps(error, _mm_mul_ps(_mm_set1_ps(w[i]), _mm_mul_ps(diff, diff)));
    }
    _mm_store_ps(out.sumq2 + 4 * v, sumq2);
    _mm_store_ps(out.scale + 4 * v, scale);
    _mm_store_ps(out.error + 4 * v, error);
  }
}

// The two grid codebook types differ only in group size, grid, scale
// constants and packing.
struct Iq2xsCodec {
  using Index = uint16_t;
  // Values per scale code; the group holds two 8-value grid entries.
  static constexpr int kGroup = 16;
  static constexpr int kIndices = 2;  // grid entries per group
  // kTopLevel sets the first-pass trial scale as amax / kTopLevel; kDivisor maps the largest group
  // scale to d; kStep is the scale per code step.
  static constexpr float kTopLevel = 43.0f;
  static constexpr float kDivisor = 3.875f;
  static constexpr float kStep = 0.25f;
  // IQ2_XS searches its entries again even at a zero final scale.
  static constexpr bool kKeepAtZeroScale = false;
  static void find(const float* a, const float* w, float t, Index* indices) {
    // Each 8-value half is matched on its own.
    for (int h = 0; h < kIndices; ++h) indices[h] = find_iq2xs_grid_point(a + 8 * h, w + 8 * h, t);
  }
  static void bytes(const Index* indices, uint8_t* q) {
    for (int h = 0; h < kIndices; ++h) {
      for (int k = 0; k < 8; ++k) q[8 * h + k] = grid_byte(kIq2xsGrid[indices[h]], k);
    }
  }
  static const float* values(const Index* indices, int h) {
    // Float magnitudes of the chosen entry, read from the lazily built neighbour table.
    return iq2xs_neighbours().grid_values[indices[h]];
  }
  static constexpr int kValuesPerIndex = 8;
};

struct Iq3xxsCodec {
  using Index = uint8_t;
  // One scale code per 32 values, matched as eight 4-value grid entries.
  static constexpr int kGroup = 32;
  static constexpr int kIndices = 8;
  static constexpr float kTopLevel = 62.0f;
  static constexpr float kDivisor = 7.75f;
  static constexpr float kStep = 0.5f;
  // At a zero coded scale the entries from the first pass are kept rather than searched again.
  static constexpr bool kKeepAtZeroScale = true;
  static void find(const float* a, const float* w, float t, Index* indices) {
    for (int part = 0; part < 4; ++part) {
      // Each 8-value part yields two 4-value indices.
      find_iq3xxs_grid_points(a + 8 * part, w + 8 * part, t, indices + 2 * part);
    }
  }
  static void bytes(const Index* indices, uint8_t* q) {
    for (int h = 0; h < kIndices; ++h) {
      for (int k = 0; k < 4; ++k) q[4 * h + k] = grid_byte(kIq3xxsGrid[indices[h]], k);
    }
  }
  static const float* values(const Index* indices, int h) {
    return iq3xxs_neighbours().grid_values[indices[h]];
  }
  static constexpr int kValuesPerIndex = 4;
};

// The codes of one super-block of a grid type: per group a 4-bit scale code
// and its grid entries, per 8 values the 7 stored sign bits. Stores d and
// returns false when the block stays all zero.
template <typename Codec>
bool quantize_grid_superblock(const float* x, const ImportanceSlice* slice, uint64_t run_position,
                              uint8_t* d_field, int* codes,
                              typename Codec::Index (*indices)[Codec::kIndices], uint32_t* signs) {
  constexpr int kGroup = Codec::kGroup;
  constexpr int kGroups = int(kSuperValues) / kGroup;
  // One sigma2 for the whole super-block feeds every group's importance weights.
  const float sigma2 = block_sigma2(x);
  float magnitudes[kSuperValues];
  float group_scale[kGroups];
  float weights[kGroup];
  uint8_t q[kGroup];
  // 13 trials padded to 16 lanes; the padding stays zero from the memset and is never chosen.
  alignas(16) float trial_values[kGroup][16];
  typename Codec::Index trials[13][Codec::kIndices];
  TrialFits<16> fits;
  for (int g = 0; g < kGroups; ++g) {
    const float* xg = x + kGroup * g;
    float* a = magnitudes + kGroup * g;
    float amax = 0.0f;
    for (int i = 0; i < kGroup; ++i) {
      a[i] = std::fabs(xg[i]);
      if (a[i] > amax) amax = a[i];
    }
    group_scale[g] = 0.0f;
    // Zeroed first, so an all-zero or NaN group keeps entry 0 and scale code 0.
    std::memset(indices[g], 0, sizeof indices[g]);
    if (!(amax > 0.0f)) continue;
    importance_weights(run_position + uint64_t(kGroup * g), xg, kGroup, sigma2, slice, weights);
    const float base = amax / Codec::kTopLevel;
    // The 13 trials find their grid entries first and are fitted together.
    std::memset(trial_values, 0, sizeof trial_values);
    bool tried[13];
    for (int trial = 0; trial < 13; ++trial) {
      // Trial t runs from 0.82 * base to 1.18 * base in steps of 0.03, trial 6 being base itself.
      const float t = (1.0f + 0.03f * float(trial - 6)) * base;
      // Guards against t underflowing to zero when amax is tiny.
      tried[trial] = t > 0.0f;
      if (!tried[trial]) continue;
      Codec::find(a, weights, t, trials[trial]);
      for (int h = 0; h < Codec::kIndices; ++h) {
        const float* values = Codec::values(trials[trial], h);
        for (int k = 0; k < Codec::kValuesPerIndex; ++k) {
          trial_values[Codec::kValuesPerIndex * h + k][trial] = values[k];
        }
      }
    }
    fit_trials<kGroup, 16>(a, weights, trial_values, fits);
    float best_s = 0.0f;
    float best_err = 0.0f;
    for (int trial = 0; trial < 13; ++trial) {
      // A trial whose entries weigh to no energy cannot be fitted and is ignored.
      if (!tried[trial] || !(fits.sumq2[trial] > 0.0f)) continue;
      // best_s == 0 marks that no trial is chosen yet; afterwards only a strictly lower error
      // wins, so ties keep the earlier trial.
      if (best_s == 0.0f || fits.error[trial] < best_err) {
        best_s = fits.scale[trial];
        best_err = fits.error[trial];
        std::memcpy(indices[g], trials[trial], sizeof trials[trial]);
      }
    }
    group_scale[g] = best_s;
  }
  float max_s = 0.0f;
  for (float s : group_scale) {
    if (s > max_s) max_s = s;
  }
  // All groups zero: the caller leaves the block as zeros.
  if (!(max_s > 0.0f)) return false;
  // The codes below are computed from the returned d.
  const float d = store_half_scale(d_field, max_s / Codec::kDivisor);
  // The group holding max_s gets code 15: 4 x 3.875 - 0.5 = 2 x 7.75 - 0.5.
  const float code_factor = 1.0f / Codec::kStep;
  for (int g = 0; g < kGroups; ++g) {
    const float* xg = x + kGroup * g;
    const float* a = magnitudes + kGroup * g;
    int code = 0;
    if (d > 0.0f && group_scale[g] > 0.0f) {
      // Rounded from s / (kStep * d) - 0.5; for IQ2_XS, a group with half of max_s gives 7.75 -
      // 0.5 = 7.25, so code 7.
      code = clamp_code(std::lroundf(group_scale[g] * code_factor / d - 0.5f), 0, 15);
    }
    codes[g] = code;
    // The scale a decoder rebuilds, (code + 0.5) * d * kStep. It equals the row dots' d * 0.125 *
    // (2 code + 1) for IQ2_XS and d * 0.25 * (2 code + 1) for IQ3_XXS.
    const float t = (float(code) + 0.5f) * d * Codec::kStep;
    if (t > 0.0f || !Codec::kKeepAtZeroScale) {
      // The weights are recomputed because the buffer was overwritten by the groups after this one
      // in the first pass.
      importance_weights(run_position + uint64_t(kGroup * g), xg, kGroup, sigma2, slice, weights);
      Codec::find(a, weights, t, indices[g]);
    }
    Codec::bytes(indices[g], q);
    for (int h = 0; h < kGroup / 8; ++h) {
      // Signs are chosen against the bytes of the final entries, so the parity flip falls on the
      // cheapest value of what is stored.
      signs[g * (kGroup / 8) + h] = even_signs(xg + 8 * h, a + 8 * h, q + 8 * h);
    }
  }
  return true;
}

void quantize_iq2xs_block(const float* x, uint8_t* block, const ImportanceSlice* slice,
                          uint64_t run_position) {
  // Zeroing first lets the scale nibbles be ORed in and leaves an all-zero block when nothing is
  // encoded.
  std::memset(block, 0, sizeof(BlockIQ2_XS));
  int codes[16];
  uint16_t indices[16][2];
  uint32_t signs[32];
  if (!quantize_grid_superblock<Iq2xsCodec>(x, slice, run_position, block + offsetof(BlockIQ2_XS, d),
                                            codes, indices, signs)) {
    return;
  }
  uint8_t* words = block + offsetof(BlockIQ2_XS, qs);
  uint8_t* scales = block + offsetof(BlockIQ2_XS, scales);
  for (int g = 0; g < 16; ++g) {
    for (int h = 0; h < 2; ++h) {
      // Each word holds a 9-bit grid index and the 7 sign bits above it, as iq2xs_group reads them
      // with & 511 and >> 9.
      store_u16(words + 2 * (2 * g + h), uint16_t(indices[g][h] | (signs[2 * g + h] << 9)));
    }
    // Two codes per byte, the even group in the low nibble, matching the row dot's 16-value halves
    // of each 32-value group.
    scales[g / 2] |= uint8_t(codes[g] << (4 * (g % 2)));
  }
}

void quantize_iq3xxs_block(const float* x, uint8_t* block, const ImportanceSlice* slice,
                           uint64_t run_position) {
  std::memset(block, 0, sizeof(BlockIQ3_XXS));
  int codes[8];
  uint8_t indices[8][8];
  uint32_t signs[32];
  if (!quantize_grid_superblock<Iq3xxsCodec>(x, slice, run_position, block + offsetof(BlockIQ3_XXS, d),
                                             codes, indices, signs)) {
    return;
  }
  uint8_t* grid_indices = block + offsetof(BlockIQ3_XXS, qs);
  // Per group one 32-bit word after the 64 index bytes.
  uint8_t* words = grid_indices + 64;
  for (int g = 0; g < 8; ++g) {
    // Byte 8g + 2q + r: part q of 8 values, half r of 4.
    std::memcpy(grid_indices + 8 * g, indices[g], 8);
    // Scale code in bits 28-31 and the four 7-bit sign parts at bits 0, 7, 14 and 21, the layout
    // iq3xxs_group unpacks.
    uint32_t word = uint32_t(codes[g]) << 28;
    for (int part = 0; part < 4; ++part) word |= signs[4 * g + part] << (7 * part);
    store_u32(words + 4 * g, word);
  }
}

void quantize_iq4xs_block(const float* x, uint8_t* block, const ImportanceSlice* slice,
                          uint64_t run_position) {
  constexpr int kGroup = 32;
  std::memset(block, 0, sizeof(BlockIQ4_XS));
  const float sigma2 = block_sigma2(x);
  float group_scale[8];
  float weights[kGroup];
  alignas(16) float levels[kGroup][28];
  TrialFits<28> fits;
  for (int g = 0; g < 8; ++g) {
    const float* xg = x + kGroup * g;
    // Tracks the signed value of largest magnitude; the first one wins ties.
    float amax = std::fabs(xg[0]);
    float max = xg[0];
    for (int i = 1; i < kGroup; ++i) {
      const float a = std::fabs(xg[i]);
      if (a > amax) {
        amax = a;
        max = xg[i];
      }
    }
    group_scale[g] = 0.0f;
    if (!(amax > 0.0f)) continue;
    importance_weights(run_position + uint64_t(kGroup * g), xg, kGroup, sigma2, slice, weights);
    // 26 trials: anchors -127 then 113, steps -6 .. 6; fitted side by side.
    std::memset(levels, 0, sizeof levels);
    bool tried[26];
    for (int trial = 0; trial < 26; ++trial) {
      // Two anchors, 13 steps each: t = (1 + 0.03 * (k - 6)) * max / anchor, which may be
      // negative.
      const float anchor = trial < 13 ? -127.0f : 113.0f;
      const float t = (1.0f + 0.03f * float(trial % 13 - 6)) * max / anchor;
      // A negative t is kept; only a zero t is skipped.
      tried[trial] = t != 0.0f;
      if (!tried[trial]) continue;
      const float id = 1.0f / t;
      // Lanes 26 and 27 stay zero from the memset and are never chosen.
      for (int i = 0; i < kGroup; ++i) levels[i][trial] = float(kIq4nlValues[iq4nl_index(xg[i] * id)]);
    }
    // Unlike the grid types, the fit runs on the signed values, so group scales can be negative.
    fit_trials<kGroup, 28>(xg, weights, levels, fits);
    float best_err = -1.0f;
    float best_s = 0.0f;
    for (int trial = 0; trial < 26; ++trial) {
      if (!tried[trial] || !(fits.sumq2[trial] > 0.0f)) continue;
      // best_err < 0 marks that no trial is chosen yet; equal errors keep the earlier trial.
      if (best_err < 0.0f || fits.error[trial] < best_err) {
        best_s = fits.scale[trial];
        best_err = fits.error[trial];
      }
    }
    group_scale[g] = best_s;
  }
  float f = 0.0f;
  for (float s : group_scale) {
    if (std::fabs(s) > f) f = std::fabs(s);
  }
  if (!(f > 0.0f)) return;
  // d = f / 32, so the largest |scale| maps to about 32 steps.
  const float d = store_half_scale(block + offsetof(BlockIQ4_XS, d), f * 0.03125f);
  uint16_t scales_h = 0;
  uint8_t* scales_l = block + offsetof(BlockIQ4_XS, scales_l);
  uint8_t* qs = block + offsetof(BlockIQ4_XS, qs);
  for (int g = 0; g < 8; ++g) {
    const float* xg = x + kGroup * g;
    const float s = group_scale[g];
    int l = 0;
    // Signed code in -32..31: s = -f gives -32, while s = f rounds to 32 and is clamped to 31.
    if (d > 0.0f && s != 0.0f) l = clamp_code(std::lroundf(s / d), -32, 31);
    const float dl = float(l) * d;
    for (int i = 0; i < kGroup; ++i) {
      // A group with zero scale stores index 8 in every position.
      const int index = dl == 0.0f ? 8 : iq4nl_index(xg[i] / dl);
      // Values 0-15 fill the low nibbles of bytes 16g..16g + 15, values 16-31 the high nibbles of
      // the same bytes.
      if (i < 16) {
        qs[16 * g + i] |= uint8_t(index);
      } else {
        qs[16 * g + i - 16] |= uint8_t(index << 4);
      }
    }
    // biased is 0..63: low 4 bits go to scales_l, the top 2 to scales_h at bit 2g; l = -5 gives
    // 27, low 11, high 1.
    const int biased = l + 32;
    scales_l[g / 2] |= uint8_t((biased & 15) << (4 * (g % 2)));
    scales_h |= uint16_t((biased >> 4) << (2 * g));
  }
  store_u16(block + offsetof(BlockIQ4_XS, scales_h), scales_h);
}

using BlockQuantizer = void (*)(const float*, uint8_t*, const ImportanceSlice*, uint64_t);

void quantize_run(BlockQuantizer quantize_block, uint64_t block_bytes, const float* source,
                  uint64_t count, uint8_t* destination, const float* importance, uint64_t columns,
                  uint64_t elements_per_expert, uint64_t first_element) {
  const ImportanceSlice slice{importance, columns, elements_per_expert, first_element};
  // A slice is passed only when importance is present and columns is non-zero, since columns is a
  // divisor in importance_weights.
  const ImportanceSlice* present = importance != nullptr && columns != 0 ? &slice : nullptr;
  for (uint64_t b = 0; b < count / kSuperValues; ++b) {
    // The run position b * 256 locates each block's importance values.
    quantize_block(source + b * kSuperValues, destination + b * block_bytes, present,
                   b * kSuperValues);
  }
}

}  // namespace

int nearest_iq4nl(float y) { return iq4nl_index(y); }

// n is at most 32, the size of qw.
void importance_weights(uint64_t p0, const float* x, int n, float sigma2,
                        const ImportanceSlice* slice, float* weights) {
  float qw[32];
  float qmax = 0.0f;
  if (slice != nullptr) {
    for (int i = 0; i < n; ++i) {
      const uint64_t e = slice->first_element + p0 + uint64_t(i);
      // Element e maps to column e % columns plus one columns-wide row per expert; with columns
      // 4096 and elements_per_expert 4096 * 1024, element 4096 * 1024 + 5 reads index 4101.
      uint64_t index = e % slice->columns;
      if (slice->elements_per_expert != 0) {
        index += slice->columns * (e / slice->elements_per_expert);
      }
      qw[i] = slice->values[index];
      if (qw[i] > qmax) qmax = qw[i];
    }
  }
  for (int i = 0; i < n; ++i) {
    const float size = std::sqrt(x[i] * x[i] + sigma2);
    // When no importance is positive (or there is no slice), the weight is just sqrt(x^2 +
    // sigma2); qw is then never read.
    weights[i] = qmax > 0.0f ? size * qw[i] : size;
  }
}

// The table keeps, for every pattern of 8 values on the 3 levels, the 8 nearest grid entries by
// squared distance.
void build_iq2xs_neighbours(Iq2xsNeighbours& table) {
  std::memset(&table, 0, sizeof table);
  grid_levels(kIq2xsGrid, 512, 8, table.levels, 3);
  level_midpoints(table.levels, 3, table.midpoints);
  for (int j = 0; j < 512; ++j) {
    for (int k = 0; k < 8; ++k) table.grid_values[j][k] = float(grid_byte(kIq2xsGrid[j], k));
  }
  for (int point = 0; point < 6561; ++point) {
    int value[8];
    // Base-3 digits, value 0 least significant, matching the way find_iq2xs_grid_point builds the
    // point from k = 7 down.
    for (int k = 0, rest = point; k < 8; ++k, rest /= 3) value[k] = table.levels[rest % 3];
    int scores[8];
    // Sentinel scores above any real distance, so the first 8 entries always fill the list.
    for (int& s : scores) s = 1 << 30;
    for (int j = 0; j < 512; ++j) {
      int score = 0;
      for (int k = 0; k < 8; ++k) {
        const int diff = value[k] - int(grid_byte(kIq2xsGrid[j], k));
        score += diff * diff;
      }
      insert_neighbour(scores, table.neighbours[point], score, j);
    }
  }
}

void build_iq3xxs_neighbours(Iq3xxsNeighbours& table) {
  std::memset(&table, 0, sizeof table);
  grid_levels(kIq3xxsGrid, 256, 4, table.levels, 8);
  level_midpoints(table.levels, 8, table.midpoints);
  for (int j = 0; j < 256; ++j) {
    for (int k = 0; k < 4; ++k) table.grid_values[j][k] = float(grid_byte(kIq3xxsGrid[j], k));
  }
  // 8 levels, 3 bits per value, 4 values: 4096 patterns.
  for (int point = 0; point < 4096; ++point) {
    int value[4];
    for (int k = 0; k < 4; ++k) value[k] = table.levels[(point >> (3 * k)) & 7];
    int scores[8];
    for (int& s : scores) s = 1 << 30;
    for (int j = 0; j < 256; ++j) {
      int score = 0;
      for (int k = 0; k < 4; ++k) {
        const int diff = value[k] - int(grid_byte(kIq3xxsGrid[j], k));
        score += diff * diff;
      }
      insert_neighbour(scores, table.neighbours[point], score, j);
    }
  }
}

const Iq2xsNeighbours& iq2xs_neighbours() {
  // Built on the first call; the function-local static makes the build happen once, even with
  // concurrent callers, and the large table lives on the heap.
  static const std::unique_ptr<Iq2xsNeighbours> table = [] {
    auto built = std::make_unique<Iq2xsNeighbours>();
    build_iq2xs_neighbours(*built);
    return built;
  }();
  return *table;
}

const Iq3xxsNeighbours& iq3xxs_neighbours() {
  static const std::unique_ptr<Iq3xxsNeighbours> table = [] {
    auto built = std::make_unique<Iq3xxsNeighbours>();
    build_iq3xxs_neighbours(*built);
    return built;
  }();
  return *table;
}

namespace {

// Index of the best of 8 listed grid entries for n (4 or 8) magnitudes at
// scale s by the weighted squared error; the earlier entry wins ties. The 8
// candidates sit in the lanes of two vectors, so each error is still summed
// in element order with the scalar operations.
template <int n, typename Index>
Index best_listed_entry(const float (*grid_values)[n], const Index* list, const float* a,
                        const float* w, float scale) {
  // q[k][h] holds value k of candidates 4h .. 4h + 3.
  __m128 q[n][2];
  // grid_values rows are read with aligned loads and must be 16-byte aligned.
  for (int h = 0; h < 2; ++h) {
    for (int part = 0; part < n / 4; ++part) {
      __m128 r0 = _mm_load_ps(grid_values[list[4 * h + 0]] + 4 * part);
      __m128 r1 = _mm_load_ps(grid_values[list[4 * h + 1]] + 4 * part);
      __m128 r2 = _mm_load_ps(grid_values[list[4 * h + 2]] + 4 * part);
      __m128 r3 = _mm_load_ps(grid_values[list[4 * h + 3]] + 4 * part);
      // After the transpose, each vector holds one value position of four candidates.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      q[4 * part + 0][h] = r0;
      q[4 * part + 1][h] = r1;
      q[4 * part + 2][h] = r2;
      q[4 * part + 3][h] = r3;
    }
  }
  const __m128 s = _mm_set1_ps(scale);
  __m128 err[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  // Each lane adds its terms in element order, so its error equals a scalar loop over that
  // candidate.
  for (int k = 0; k < n; ++k) {
    const __m128 ak = _mm_set1_ps(a[k]);
    const __m128 wk = _mm_set1_ps(w[k]);
    for (int h = 0; h < 2; ++h) {
      const __m128 diff = _mm_sub_ps(ak, _mm_mul_ps(s, q[k][h]));
      err[h] = _mm_add_ps(err[h], _mm_mul_ps(wk, _mm_mul_ps(diff, diff)));
    }
  }
  alignas(16) float e[8];
  _mm_store_ps(e, err[0]);
  _mm_store_ps(e + 4, err[1]);
  // Selects without branches: the winner is hard to predict.
  int best = 0;
  float best_error = e[0];
  // Strict less-than keeps the earliest candidate on ties, matching the neighbour list order.
  for (int c = 1; c < 8; ++c) {
    const bool smaller = e[c] < best_error;
    best = smaller ? c : best;
    best_error = smaller ? e[c] : best_error;
  }
  return list[best];
}

}  // namespace

uint16_t find_iq2xs_grid_point(const float* magnitudes, const float* weights, float scale) {
  const Iq2xsNeighbours& table = iq2xs_neighbours();
  // At scale 0 every magnitude rounds as 0, and all eight errors are equal, so the first listed
  // entry wins.
  const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
  int point = 0;
  for (int k = 7; k >= 0; --k) {
    point = point * 3 + nearest_level<3>(table.levels, table.midpoints, magnitudes[k] * inv);
  }
  return best_listed_entry<8>(table.grid_values, table.neighbours[point], magnitudes, weights, scale);
}

void find_iq3xxs_grid_points(const float* magnitudes, const float* weights, float scale,
                             uint8_t* indices) {
  const Iq3xxsNeighbours& table = iq3xxs_neighbours();
  const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
  // Each 4-value half gets its own pattern and neighbour list.
  for (int r = 0; r < 2; ++r) {
    const float* a = magnitudes + 4 * r;
    int point = 0;
    for (int k = 0; k < 4; ++k) {
      point |= nearest_level<8>(table.levels, table.midpoints, a[k] * inv) << (3 * k);
    }
    indices[r] = best_listed_entry<4>(table.grid_values, table.neighbours[point], a, weights + 4 * r, scale);
  }
}

void quantize_to_iq2xs(const float* source, uint64_t count, uint8_t* destination,
                       const float* importance, uint64_t columns, uint64_t elements_per_expert,
                       uint64_t first_element) {
  // Each public entry point passes its block quantizer and block size to the shared run loop.
  quantize_run(quantize_iq2xs_block, sizeof(BlockIQ2_XS), source, count, destination, importance,
               columns, elements_per_expert, first_element);
}

void quantize_to_iq3xxs(const float* source, uint64_t count, uint8_t* destination,
                        const float* importance, uint64_t columns, uint64_t elements_per_expert,
                        uint64_t first_element) {
  quantize_run(quantize_iq3xxs_block, sizeof(BlockIQ3_XXS), source, count, destination, importance,
               columns, elements_per_expert, first_element);
}

void quantize_to_iq4xs(const float* source, uint64_t count, uint8_t* destination,
                       const float* importance, uint64_t columns, uint64_t elements_per_expert,
                       uint64_t first_element) {
  quantize_run(quantize_iq4xs_block, sizeof(BlockIQ4_XS), source, count, destination, importance,
               columns, elements_per_expert, first_element);
}

}  // namespace tembrisol::v2
