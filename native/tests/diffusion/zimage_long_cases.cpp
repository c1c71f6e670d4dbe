// Z-Image autoencoder cases too slow for the default suite on the CPU
// backend (its group-norm statistics run emulated): every fixture decode,
// planes and bytes, and more decoder shapes against the plain reference.
// They carry the ctest label "long" and skip unless TEMBRISOL_LONG_TESTS is
// "1":
//   TEMBRISOL_LONG_TESTS=1 ctest --test-dir build -L long
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diffusion/zimage_vae_cases.h"
#include "support/long_tests.h"

namespace tembrisol::test {
namespace {

class ZImageVaeLong : public CpuBackendTest {
 protected:
  void SetUp() override {
    if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
    CpuBackendTest::SetUp();
  }
};

TEST_F(ZImageVaeLong, EveryFixtureDecode) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("zimage", &why)) GTEST_SKIP() << why;
  const auto vae = fixture.open("vae");
  v2::DiffusionRuntime rt;
  load_vae_on_cpu(rt, *vae);
  for (const char* name : {"decode-2x2", "decode-4x6"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const int32_t lh = static_cast<int32_t>(fixture.number(c, "latent_h"));
    const int32_t lw = static_cast<int32_t>(fixture.number(c, "latent_w"));
    const std::vector<float> latents = fixture.floats(c, "latents");
    const std::vector<float> want_planes = fixture.floats(c, "planes");
    std::vector<float> planes(want_planes.size(), NAN);
    v2::decode_vae_tile_zimage(rt, latents.data(), lh, lw, planes.data());
    EXPECT_LE(max_abs_diff(planes, want_planes), 1e-4 * std::max(1.0, max_abs(want_planes)));
    const std::vector<uint8_t> want = fixture.bytes(c, "image");
    std::vector<uint8_t> image(want.size(), 77);
    v2::decode_latents_zimage(rt, latents.data(), lh, lw, image.data());
    EXPECT_LE(max_byte_diff(image, want), fixture.tolerance("decode_bytes_max"));
  }
}

// Two ResNets per up block, no mid attention, and a tile of more than 1024
// cells, whose mid attention runs in two query chunks.
TEST_F(ZImageVaeLong, MoreShapesMatchThePlainReference) {
  VaeShape full;
  VaeShape plain;
  plain.attention = false;
  VaeShape narrow;
  narrow.channels = {4, 4, 4, 4};
  narrow.groups = 2;
  narrow.layers_per_block = 0;
  EXPECT_EQ(vae_reference_gap(full, 3, 5), "") << "two resnets per block";
  EXPECT_EQ(vae_reference_gap(plain, 2, 3), "") << "no attention";
  EXPECT_EQ(vae_reference_gap(narrow, 33, 32), "") << "two query chunks";
}

}  // namespace
}  // namespace tembrisol::test
