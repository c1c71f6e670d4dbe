#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "capi/guard.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;

namespace {

int fail_with(const std::string& text) {
  return capi_guard([&]() -> int { throw std::runtime_error(text); });
}

}  // namespace

TEST(CapiGuard, FreshThreadReadsEmptyNonNullText) {
  std::thread([] {
    const char* text = tembrisol_v2_last_error();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }).join();
}

TEST(CapiGuard, SuccessReturnsBodyValueAndKeepsEarlierText) {
  std::thread([] {
    EXPECT_EQ(fail_with("first failure"), -1);
    EXPECT_EQ(capi_guard([] { return 0; }), 0);
    EXPECT_EQ(capi_guard([] { return 7; }), 7);  // count-returning exports
    EXPECT_STREQ(tembrisol_v2_last_error(), "first failure");
    EXPECT_EQ(fail_with("second failure"), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "second failure");
  }).join();
}

TEST(CapiGuard, ComposedTextIsReturnedWhole) {
  std::thread([] {
    const std::string text = "unsupported snapshot version " + std::to_string(12345678901LL) +
                             std::string(200, 'x');
    EXPECT_EQ(fail_with(text), -1);
    EXPECT_EQ(std::string(tembrisol_v2_last_error()), text);
  }).join();
}

TEST(CapiGuard, NonStandardExceptionIsUnknownNativeException) {
  std::thread([] {
    EXPECT_EQ(capi_guard([]() -> int { throw 42; }), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "unknown native exception");
    struct NotAnException {};
    EXPECT_EQ(capi_guard([]() -> int { throw NotAnException{}; }), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "unknown native exception");
  }).join();
}

TEST(CapiGuard, EachThreadHasItsOwnText) {
  std::thread([] {
    EXPECT_EQ(fail_with("failure on A"), -1);
    std::thread([] {
      EXPECT_STREQ(tembrisol_v2_last_error(), "");
      EXPECT_EQ(fail_with("failure on B"), -1);
      EXPECT_STREQ(tembrisol_v2_last_error(), "failure on B");
    }).join();
    EXPECT_STREQ(tembrisol_v2_last_error(), "failure on A");
  }).join();
}

TEST(CapiGuard, RethrowCarriesInnerTextOrFallback) {
  std::thread([] {
    EXPECT_EQ(capi_guard([]() -> int {
                tembrisol::v2::rethrow_last_error("failed to open MTP sidecar");
              }),
              -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "failed to open MTP sidecar");
    EXPECT_EQ(fail_with("inner text"), -1);
    EXPECT_EQ(capi_guard([]() -> int {
                tembrisol::v2::rethrow_last_error("failed to open MTP sidecar");
              }),
              -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "inner text");
  }).join();
}

TEST(CapiFrame, VersionAndRecordSizes) {
  EXPECT_EQ(tembrisol_v2_version(), 6);
  EXPECT_EQ(tembrisol_v2_runtime_info_size(), 1360u);
  EXPECT_EQ(tembrisol_v2_runtime_options_size(), 136u);
}
