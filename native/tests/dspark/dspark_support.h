// Helpers of the DSpark tests: a tiny "dflash" sidecar (two window-only
// layers of the DeepSeek4 shape, hidden 64, vocabulary 64, blocks of up to 4
// positions), a drafter runtime over it, pseudo-random rows and reads of the
// sidecar's f32 tensors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deepseek4/dspark_runtime.h"
#include "model/model.h"
#include "support/tiny_deepseek4.h"
#include "tembrisol.h"

namespace dspark_test {

using tembrisol::test::TinyDeepseek4Spec;

inline std::string last_error() { return tembrisol_v2_last_error(); }

inline TinyDeepseek4Spec sidecar_spec() {
  TinyDeepseek4Spec s;
  s.architecture = "dflash";
  s.ratios = {0, 0};
  s.hash_layers = 0;
  s.window = 8;
  s.context = 256;
  s.block_size = 4;
  s.target_layers = {1, 2};
  return s;
}

inline std::unique_ptr<TembrisolV2Model> open_tiny(const TinyDeepseek4Spec& spec, const std::string& file) {
  return tembrisol::v2::open_model(tembrisol::test::write_tiny_deepseek4(spec, file));
}

// A sidecar and a drafter over it.
struct Drafter {
  Drafter(const TinyDeepseek4Spec& spec, uint32_t context, const std::string& file) : spec(spec) {
    model = open_tiny(spec, file);
    EXPECT_EQ(tembrisol_v2_dspark_runtime_create(model.get(), context, &rt), 0) << last_error();
  }
  ~Drafter() { tembrisol_v2_dspark_runtime_free(rt); }
  Drafter(const Drafter&) = delete;
  Drafter& operator=(const Drafter&) = delete;

  uint64_t streams(uint32_t b) const { return static_cast<uint64_t>(b) * spec.copies * spec.hidden; }

  TinyDeepseek4Spec spec;
  std::unique_ptr<TembrisolV2Model> model;
  DsparkRuntime* rt = nullptr;
};

// Values in [-spread, spread) from a small linear congruential sequence.
inline std::vector<float> random_row(uint64_t count, uint32_t seed, float spread = 1.0f) {
  std::vector<float> v(count);
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (float& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = spread * (static_cast<float>(state >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f);
  }
  return v;
}

// The f32 values of a sidecar tensor.
inline std::vector<float> tensor_floats(const TembrisolV2Model& model, const std::string& name) {
  const tembrisol::v2::TensorRecord* t = tembrisol::v2::find_tensor(model, name);
  EXPECT_NE(t, nullptr) << name;
  if (t == nullptr) return {};
  uint64_t n = 1;
  for (uint64_t d : t->dims) n *= d;
  const auto* data = reinterpret_cast<const float*>(tembrisol::v2::tensor_data(model, *t));
  return std::vector<float>(data, data + n);
}

inline float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return a.size() == b.size() ? worst : INFINITY;
}

// Injects `count` pseudo-random fused rows.
inline void inject_rows(Drafter& d, uint32_t count, uint32_t seed = 100) {
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<float> row = random_row(d.spec.hidden, seed + i);
    ASSERT_EQ(tembrisol_v2_dspark_inject(d.rt, row.data(), static_cast<int>(row.size())), 0) << last_error();
  }
}

}  // namespace dspark_test
