// The tiled prefill over a prompt of 300 tokens in the default chunks of
// 128, 128 and 44. Labelled "long": it runs only with TEMBRISOL_LONG_TESTS=1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tiled_prefill_checks.h"

using namespace tembrisol::test;

namespace {

using BailingTiledPrefillLong = BailingDeviceTest;

}  // namespace

TEST_F(BailingTiledPrefillLong, ThreeHundredTokensInDefaultChunks) {
  const char* long_tests = std::getenv("TEMBRISOL_LONG_TESTS");
  if (long_tests == nullptr || long_tests[0] != '1') GTEST_SKIP() << "set TEMBRISOL_LONG_TESTS=1 to run it";
  check_tiled_chunks(128, 300);
}
