// A tiny Z-Image tower held in memory (a two-layer Qwen3 caption encoder, a
// one-block transformer, a four-level autoencoder) and its creation through
// the C interface on the CPU backend.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "diffusion/diffusion_runtime.h"
#include "diffusion/zimage_test_models.h"
#include "tembrisol.h"

namespace tembrisol::test {

struct TinyZImageTower {
  TensorBank encoder, transformer, autoencoder;
  TinyZImageTower() {
    fill_encoder(encoder, EncoderShape{});  // width 16, vocabulary 10
    fill_dit(transformer, DitShape{});      // caption width 16, 4 latent channels
    fill_vae(autoencoder, VaeShape{});      // 4 latent channels
  }
};

struct CreateArgs {
  uint32_t flags = 0;
  uint32_t max_width = 256;
  uint32_t max_height = 256;
  uint32_t max_prompt_tokens = 64;
};

// The export's status, with *out as it left it.
inline int create_tower(const TinyZImageTower& t, const CreateArgs& a, DiffusionRuntime** out) {
  return tembrisol_v2_diffusion_create(&t.encoder.model, &t.transformer.model, &t.autoencoder.model, 0, a.max_width,
                                       a.max_height, a.max_prompt_tokens, a.flags, out);
}

// The CPU backend with the corpus kernels; back to the GPU backend after.
class DiffusionExportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tembrisol_backend_select(1), 0); }
  void TearDown() override { tembrisol_backend_select(0); }
};

}  // namespace tembrisol::test
