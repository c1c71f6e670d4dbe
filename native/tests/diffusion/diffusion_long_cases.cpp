// Every generate case of the shared fixture through the generate export, from
// the seed and from the stored noise. Too slow for the default suite on the
// CPU backend; labelled "long" and skipped unless TEMBRISOL_LONG_TESTS is
// "1":
//   TEMBRISOL_LONG_TESTS=1 ctest --test-dir build -L long
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diffusion/diffusion_export_support.h"
#include "diffusion/diffusion_fixture_runs.h"
#include "support/long_tests.h"

namespace tembrisol::test {
namespace {

class DiffusionGenerationsLong : public DiffusionExportTest {
 protected:
  void SetUp() override {
    if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
    DiffusionExportTest::SetUp();
  }
};

TEST_F(DiffusionGenerationsLong, EveryZImageGeneration) {
  FixtureTower tower;
  std::string why;
  if (!tower.open("zimage", &why)) GTEST_SKIP() << why;
  for (const char* name : {"generate-32x32-s3-seed42", "generate-48x32-s2-seed7"}) {
    for (bool from_noise : {false, true}) check_fixture_generation(tower, name, from_noise);
  }
}

TEST_F(DiffusionGenerationsLong, EveryQwenImageGeneration) {
  FixtureTower tower;
  std::string why;
  if (!tower.open("qwenimage21", &why)) GTEST_SKIP() << why;
  for (const char* name : {"generate-32x32-s3-seed42", "generate-64x32-s2-seed5"}) {
    for (bool from_noise : {false, true}) check_fixture_generation(tower, name, from_noise);
  }
}

}  // namespace
}  // namespace tembrisol::test
