// The shared fixture's towers created through the C interface, and its whole
// generations run through the generate export: the image bytes against the
// reference within the README's tolerances, and the progress calls.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/diffusion_fixture.h"
#include "tembrisol.h"

namespace tembrisol::test {

// A tower of the fixture (its three models opened with float32 import) and
// the runtime made from them.
class FixtureTower {
 public:
  // False, with the reason, when the fixture is absent.
  bool open(const std::string& tower, std::string* why) {
    if (!fixture_.load(tower, why)) return false;
    encoder_ = fixture_.open("text_encoder.gguf");
    transformer_ = fixture_.open("transformer");
    autoencoder_ = fixture_.open("vae");
    testing::internal::CaptureStderr();
    const int status = tembrisol_v2_diffusion_create(encoder_.get(), transformer_.get(), autoencoder_.get(), 0, 128,
                                                     128, 256, 0, &rt_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << tembrisol_v2_last_error();
    return status == 0;
  }
  ~FixtureTower() { tembrisol_v2_diffusion_destroy(rt_); }

  const DiffusionFixture& fixture() const { return fixture_; }
  DiffusionRuntime* rt() const { return rt_; }

 private:
  DiffusionFixture fixture_;
  std::unique_ptr<TembrisolV2Model> encoder_, transformer_, autoencoder_;
  DiffusionRuntime* rt_ = nullptr;
};

inline int record_progress(void* user, int step, int steps) {
  static_cast<std::vector<int>*>(user)->push_back(step);
  return steps > 0 ? 0 : 1;
}

// One generate case, from its seed or from its stored noise as the initial
// latents: the image within the byte tolerances, progress 0, 1, ..., calls.
inline void check_fixture_generation(const FixtureTower& tower, const std::string& name, bool from_noise) {
  SCOPED_TRACE(name + (from_noise ? " from the stored noise" : " from the seed"));
  const DiffusionFixture& f = tower.fixture();
  const auto& c = f.case_named(name);
  const std::vector<uint32_t> tokens = f.tokens(c);
  const std::vector<float> noise = f.floats(c, "noise");
  const std::vector<uint8_t> want = f.bytes(c, "image");
  std::vector<uint8_t> image(want.size() + 16, 0xEE);
  std::vector<int> steps_seen;
  const int status = tembrisol_v2_diffusion_generate(
      tower.rt(), tokens.data(), tokens.size(), static_cast<uint32_t>(f.number(c, "caption_drop")),
      static_cast<uint32_t>(f.number(c, "width")), static_cast<uint32_t>(f.number(c, "height")),
      static_cast<uint32_t>(f.number(c, "steps")), static_cast<float>(f.number(c, "shift")),
      static_cast<uint64_t>(f.number(c, "seed")), from_noise ? noise.data() : nullptr, record_progress, &steps_seen,
      image.data());
  ASSERT_EQ(status, 0) << tembrisol_v2_last_error();
  double largest = 0.0, total = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::abs(static_cast<double>(image[i]) - static_cast<double>(want[i]));
    largest = std::max(largest, d);
    total += d;
  }
  EXPECT_LE(largest, f.tolerance("generate_bytes_max"));
  EXPECT_LE(total / static_cast<double>(want.size()), f.tolerance("generate_bytes_mean"));
  // Nothing written past width x height x channels.
  for (size_t i = want.size(); i < image.size(); ++i) ASSERT_EQ(image[i], 0xEE) << i;
  std::vector<int> expected;
  for (int j = 0; j <= static_cast<int>(f.number(c, "transformer_calls")); ++j) expected.push_back(j);
  EXPECT_EQ(steps_seen, expected);
}

}  // namespace tembrisol::test
