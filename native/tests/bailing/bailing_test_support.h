// Shared steps of the Bailing tests: open a tiny model the way the open
// export does (preparation and check included), create a host runtime on it,
// and compare rows.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bailing/creation.h"
#include "bailing/preparation.h"
#include "model/model.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/tiny_bailing.h"

namespace tembrisol::test {

struct BailingRuntimeDeleter {
  void operator()(BailingRuntime* rt) const noexcept { v2::destroy_bailing_runtime(rt); }
};
using BailingRuntimePtr = std::unique_ptr<BailingRuntime, BailingRuntimeDeleter>;

// Opens a model file as the open export does.
inline std::unique_ptr<TembrisolV2Model> open_bailing(const std::string& path) {
  auto model = v2::open_model(path);
  v2::open_bailing_model(*model);
  return model;
}

// A host runtime (TEMBRISOL_BAILING_GPU=0) over an opened model.
inline BailingRuntimePtr host_runtime(const TembrisolV2Model& model, uint32_t capacity = 64, uint32_t slots = 1) {
  ScopedEnv host("TEMBRISOL_BAILING_GPU", std::string("0"));
  return BailingRuntimePtr(v2::create_bailing_runtime(&model, capacity, slots).release());
}

// Largest |a - b| over two rows of equal length.
inline double max_difference(const float* a, const float* b, size_t n) {
  double worst = 0.0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  return worst;
}
inline double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  return max_difference(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace tembrisol::test
