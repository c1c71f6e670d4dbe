// The tiled prefill over a prompt of 300 tokens in the default chunks of
// 128, 128 and 44. Labelled "long": it runs only with TEMBRISOL_LONG_TESTS=1.
#include <gtest/gtest.h>


#include "tiled_prefill_checks.h"
#include "support/long_tests.h"

using namespace tembrisol::test;

namespace {

using BailingTiledPrefillLong = BailingDeviceTest;

}  // namespace

TEST_F(BailingTiledPrefillLong, ThreeHundredTokensInDefaultChunks) {
  if (!long_tests_enabled()) GTEST_SKIP() << "set TEMBRISOL_LONG_TESTS=1 to run it";
  check_tiled_chunks(128, 300);
}
