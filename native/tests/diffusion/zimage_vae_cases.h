// Autoencoder cases on the CPU backend shared by the default and the long
// tests: a decoder loaded on the CPU backend, and one tile of a decoder made
// in the test against the plain reference.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "diffusion/cpu_tower_support.h"
#include "diffusion/zimage_test_models.h"
#include "diffusion/zimage_vae.h"
#include "support/diffusion_fixture.h"
#include "support/diffusion_reference.h"

namespace tembrisol::test {

// The autoencoder of `model` on a resident runtime of the CPU backend.
inline void load_vae_on_cpu(v2::DiffusionRuntime& rt, const TembrisolV2Model& model) {
  rt.autoencoder = &model;
  rt.dit.latent_channels = static_cast<int32_t>(model.config.latent_channels);
  prepare_cpu_runtime(rt, false);
  v2::load_zimage_vae_weights(rt);
}

inline int max_byte_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// One tile of h x w latents through the decoder of `shape` and through the
// plain reference; "" when they agree, else what differs.
inline std::string vae_reference_gap(const VaeShape& shape, int32_t h, int32_t w) {
  TensorBank bank;
  fill_vae(bank, shape);
  v2::DiffusionRuntime rt;
  load_vae_on_cpu(rt, bank.model);
  std::vector<float> latents = values(shape.latent * static_cast<size_t>(h * w), 7, 0.0f, 1.5f);
  std::vector<float> planes(3 * 64 * static_cast<size_t>(h * w), NAN);
  v2::decode_vae_tile_zimage(rt, latents.data(), h, w, planes.data());
  for (float& z : latents) z = z / bank.model.config.vae_scaling_factor + bank.model.config.vae_shift_factor;
  const std::vector<float> want = reference_vae_decode(bank.model, latents, h, w);
  const double gap = max_abs_diff(planes, want), bound = 1e-4 * std::max(1.0, max_abs(want));
  if (gap <= bound) return "";
  std::ostringstream text;
  text << "largest difference " << gap << " above " << bound;
  return text.str();
}

}  // namespace tembrisol::test
