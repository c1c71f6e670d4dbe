#include "deepseek4/norm_rope.h"

#include <algorithm>
#include <cmath>

namespace tembrisol::v2 {

void rms_norm_host(const float* source, uint64_t count, float eps, float* output) {
  double sum = 0.0;
  for (uint64_t i = 0; i < count; ++i) {
    const double v = static_cast<double>(source[i]);
    sum += v * v;
  }
  const float mean = static_cast<float>(sum / static_cast<double>(count));
  const float root = std::sqrt(mean + eps);
  const float inverse = 1.0f / root;
  for (uint64_t i = 0; i < count; ++i) output[i] = inverse * source[i];
}

void rope_yarn_host(float* values, uint64_t rotated, int position, float base, float freq_scale,
                    bool inverse, const RopeYarnParams* params) {
  const float n = static_cast<float>(rotated);
  const float pos = static_cast<float>(position);
  const bool yarn = params->ext_factor != 0.0f && params->trained_context != 0;
  float mscale = params->attn_factor;
  float low = 0.0f, high = 0.0f;
  if (yarn) {
    const float pi = 3.1415927f;
    const float context = static_cast<float>(params->trained_context);
    const float log_base = std::log(base);
    low = std::floor(std::log(context / (2.0f * params->beta_fast * pi)) * n / (2.0f * log_base));
    low = std::max(low, 0.0f);
    high = std::ceil(std::log(context / (2.0f * params->beta_slow * pi)) * n / (2.0f * log_base));
    high = std::min(high, n - 1.0f);
    mscale = (0.1f * std::log(1.0f / freq_scale) + 1.0f) * params->attn_factor;
  }
  for (uint64_t i = 0; i + 1 < rotated; i += 2) {
    const float fi = static_cast<float>(i);
    const float theta_extrap = std::pow(base, -fi / n) * pos;
    const float theta_interp = theta_extrap * freq_scale;
    float theta = theta_interp;
    if (yarn) {
      const float y = (0.5f * fi - low) / std::max(high - low, 0.001f);
      const float clipped = std::isnan(y) ? 0.0f : std::min(std::max(y, 0.0f), 1.0f);
      const float mix = (1.0f - clipped) * params->ext_factor;
      theta = theta_interp * (1.0f - mix) + mix * theta_extrap;
    }
    const float c = std::cos(theta) * mscale;
    const float sine = std::sin(theta);
    const float s = (inverse ? -sine : sine) * mscale;
    const float x0 = values[i], x1 = values[i + 1];
    values[i] = x0 * c - x1 * s;
    values[i + 1] = x0 * s + x1 * c;
  }
}

}  // namespace tembrisol::v2
