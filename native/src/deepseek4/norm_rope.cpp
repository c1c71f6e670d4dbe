/*
 * Host versions of RMS normalisation and of YaRN rotary position embedding. YarnRotation computes
 * the constants of one position once, and its pair method gives the scaled cosine and sine for
 * each adjacent pair of values. rope_yarn_host uses those values directly, while rope_yarn_table
 * stores them for rope_apply, so both routes rotate with identical bits.
 */
#include "deepseek4/norm_rope.h"

#include <algorithm>
#include <cmath>

#include "quant/f32_dots.h"

namespace tembrisol::v2 {

void rms_norm_host(const float* source, uint64_t count, float eps, float* output) {
  const double sum = f32_dot_double(source, source, static_cast<int64_t>(count));
  // The mean of squares is taken in double, then rounded to float before eps is added.
  const float mean = static_cast<float>(sum / static_cast<double>(count));
  const float root = std::sqrt(mean + eps);
  const float inverse = 1.0f / root;
  for (uint64_t i = 0; i < count; ++i) output[i] = inverse * source[i];
}

namespace {

// The per-row constants of a YaRN rotation and the scaled cosine and sine of
// pair i; rope_yarn_host and rope_yarn_table share them, so the table gives
// the same bits.
struct YarnRotation {
  // Defaults describe a plain rotation: scale 1 and no YaRN ramp.
  float n = 0.0f, pos = 0.0f, base = 0.0f, freq_scale = 1.0f, ext_factor = 0.0f;
  float mscale = 1.0f, low = 0.0f, high = 0.0f;
  bool yarn = false, inverse = false;

  YarnRotation(uint64_t rotated, int position, float base_in, float freq_scale_in, bool inverse_in,
               const RopeYarnParams* params)
      : n(static_cast<float>(rotated)), pos(static_cast<float>(position)), base(base_in),
        freq_scale(freq_scale_in), ext_factor(params->ext_factor), mscale(params->attn_factor),
        yarn(params->ext_factor != 0.0f && params->trained_context != 0), inverse(inverse_in) {
    // Without YaRN, low and high stay 0, unused, and mscale is attn_factor alone.
    if (!yarn) return;
    const float pi = 3.1415927f;
    const float context = static_cast<float>(params->trained_context);
    const float log_base = std::log(base);
    // low and high bound the pair range over which the ramp moves, clamped to 0 and n - 1.
    low = std::floor(std::log(context / (2.0f * params->beta_fast * pi)) * n / (2.0f * log_base));
    low = std::max(low, 0.0f);
    high = std::ceil(std::log(context / (2.0f * params->beta_slow * pi)) * n / (2.0f * log_base));
    high = std::min(high, n - 1.0f);
    // E.g. freq_scale 0.25 gives 0.1 * ln 4 + 1, about 1.139, times attn_factor.
    mscale = (0.1f * std::log(1.0f / freq_scale) + 1.0f) * params->attn_factor;
  }

  // Pair (i, i + 1), i even.
  void pair(uint64_t i, float& c, float& s) const {
    const float fi = static_cast<float>(i);
    // The unscaled angle is base^(-i / n) times the position; the interpolated angle multiplies it
    // by freq_scale.
    const float theta_extrap = std::pow(base, -fi / n) * pos;
    const float theta_interp = theta_extrap * freq_scale;
    float theta = theta_interp;
    if (yarn) {
      const float y = (0.5f * fi - low) / std::max(high - low, 0.001f);
      // A NaN ramp counts as 0; values are clamped to 0 through 1, so mix is ext_factor below low
      // and 0 above high.
      const float clipped = std::isnan(y) ? 0.0f : std::min(std::max(y, 0.0f), 1.0f);
      const float mix = (1.0f - clipped) * ext_factor;
      theta = theta_interp * (1.0f - mix) + mix * theta_extrap;
    }
    c = std::cos(theta) * mscale;
    const float sine = std::sin(theta);
    s = (inverse ? -sine : sine) * mscale;
  }
};

// Rotates the pair by the angle whose scaled cosine and sine are c and s.
void rotate_pair(float* values, uint64_t i, float c, float s) {
  const float x0 = values[i], x1 = values[i + 1];
  values[i] = x0 * c - x1 * s;
  values[i + 1] = x0 * s + x1 * c;
}

}  // namespace

void rope_yarn_host(float* values, uint64_t rotated, int position, float base, float freq_scale,
                    bool inverse, const RopeYarnParams* params) {
  const YarnRotation rotation(rotated, position, base, freq_scale, inverse, params);
  // Stopping at i + 1 < rotated leaves a final unpaired value unchanged.
  for (uint64_t i = 0; i + 1 < rotated; i += 2) {
    float c, s;
    rotation.pair(i, c, s);
    rotate_pair(values, i, c, s);
  }
}

void rope_yarn_table(uint64_t rotated, int position, float base, float freq_scale, bool inverse,
                     const RopeYarnParams* params, float* cosines, float* sines) {
  const YarnRotation rotation(rotated, position, base, freq_scale, inverse, params);
  // Pair i is stored at index i / 2.
  for (uint64_t i = 0; i + 1 < rotated; i += 2) rotation.pair(i, cosines[i / 2], sines[i / 2]);
}

void rope_apply(float* values, uint64_t rotated, const float* cosines, const float* sines) {
  for (uint64_t i = 0; i + 1 < rotated; i += 2) rotate_pair(values, i, cosines[i / 2], sines[i / 2]);
}

}  // namespace tembrisol::v2
