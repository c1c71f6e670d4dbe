/*
 * Tests the wrapper around exported C calls. On success the body's value comes back; a thrown
 * exception becomes -1, and its text is stored as the calling thread's last error, which
 * tembrisol_v2_last_error reads. Most tests run inside a fresh std::thread, so each starts with
 * empty text and leaves none for the next test. It also checks the saturating byte arithmetic and
 * the wording of memory refusals, the out-of-memory text from while_allocating, and the version
 * and record sizes. The last test checks that POSIX thread cancellation passes through capi_guard,
 * capi_swallow and capi_status instead of being caught.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "capi/guard.h"
#include "errors/memory_need.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;

namespace {

// Throws from inside the guard, so the caller gets -1 back and the thread's last error becomes
// exactly text.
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
    // Neither success above cleared the text the first failure left.
    EXPECT_STREQ(tembrisol_v2_last_error(), "first failure");
    EXPECT_EQ(fail_with("second failure"), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "second failure");
  }).join();
}

TEST(CapiGuard, ComposedTextIsReturnedWhole) {
  std::thread([] {
    // The text is built at run time and runs past 200 characters, so the comparison shows whether
    // any of it is cut off.
    const std::string text = "unsupported snapshot version " + std::to_string(12345678901LL) +
                             std::string(200, 'x');
    EXPECT_EQ(fail_with(text), -1);
    EXPECT_EQ(std::string(tembrisol_v2_last_error()), text);
  }).join();
}

TEST(CapiGuard, NonStandardExceptionIsUnknownNativeException) {
  std::thread([] {
    // Neither an int nor a type outside std::exception carries text, so both get the same fixed
    // wording.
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
    // The inner thread starts with empty text while A has text set, and B's failure leaves A's
    // text as it was.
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
    // No failure has happened yet on this thread, so the fallback words are used. After fail_with
    // sets "inner text", the same call carries that text instead.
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
  // These pin the numbers the C interface reports, so any change to them fails here.
  EXPECT_EQ(tembrisol_v2_version(), 6);
  EXPECT_EQ(tembrisol_v2_runtime_info_size(), 1360u);
  EXPECT_EQ(tembrisol_v2_runtime_options_size(), 136u);
}

// Sizes from host numbers are counted in 64 bits that saturate instead of
// wrapping, and a refusal says what needed how much of how much.
TEST(CapiGuard, MemoryNeedsSaturateAndNameWhatAndHowMuch) {
  namespace v2 = tembrisol::v2;
  EXPECT_EQ(v2::bytes_product({4096, 1000000, 4}), 16384000000u);
  // 2^40 times 2^30 is 2^70, which does not fit in 64 bits, so the product stops at UINT64_MAX
  // instead of wrapping.
  EXPECT_EQ(v2::bytes_product({1ull << 40, 1ull << 30}), UINT64_MAX);
  // A zero factor still gives 0, even though the first two factors overflowed.
  EXPECT_EQ(v2::bytes_product({1ull << 40, 1ull << 30, 0}), 0u);
  // UINT64_MAX-1 plus 2 would wrap to 0; the sum stops at UINT64_MAX instead.
  EXPECT_EQ(v2::bytes_sum({UINT64_MAX - 1, 2}), UINT64_MAX);
  EXPECT_EQ(v2::bytes_sum({1, 2, 3}), 6u);
  // A need equal to the memory available passes; one byte more, as in refusal(1001), is refused.
  EXPECT_NO_THROW(v2::check_memory_need("family", "a thing", 1000, 1000));
  const auto refusal = [](uint64_t bytes) {
    try {
      v2::check_memory_need("bailing runtime", "the cache of 2 slots", bytes, 1000);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal(1001), "bailing runtime: the cache of 2 slots needs 1001 bytes, more than the machine's 1000 "
                           "bytes of memory");
  // A saturated need is reported as "more than" the maximum, because the true size is no longer
  // known.
  EXPECT_EQ(refusal(UINT64_MAX), "bailing runtime: the cache of 2 slots needs more than 18446744073709551615 bytes, "
                                 "more than the machine's 1000 bytes of memory");
}

// A std::bad_alloc says what was being allocated for: the request's own
// words where it wraps its work, else the guard's.
TEST(CapiGuard, OutOfMemorySaysWhile) {
  std::thread([] {
    EXPECT_EQ(capi_guard([]() -> int {
                return tembrisol::v2::while_allocating("creating a runtime of 3 slots",
                                                       []() -> int { throw std::bad_alloc(); });
              }),
              -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "out of memory while creating a runtime of 3 slots");
    // Without while_allocating around the work, the guard's own words "running the call" are used.
    EXPECT_EQ(capi_guard([]() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "out of memory while running the call");
    // When nothing throws, while_allocating returns the body's value unchanged.
    EXPECT_EQ(tembrisol::v2::while_allocating("x", [] { return 5; }), 5);
  }).join();
}

namespace {

// Runs `body` on a fresh POSIX thread; true when the thread ended cancelled.
bool ends_cancelled(void* (*body)(void*), void* argument = nullptr) {
  pthread_t thread;
  // A thread that could not be started counts as not cancelled.
  if (pthread_create(&thread, nullptr, body, argument) != 0) return false;
  void* result = nullptr;
  pthread_join(thread, &result);
  return result == PTHREAD_CANCELED;
}

}  // namespace

// A thread cancelled at a cancellation point inside a guarded call unwinds
// through the guards to its end instead of aborting the process, and its
// last-error text is left alone.
TEST(CapiGuard, ThreadCancellationUnwindsThroughEveryGuard) {
  using tembrisol::v2::capi_status;
  using tembrisol::v2::capi_swallow;
  EXPECT_TRUE(ends_cancelled([](void*) -> void* {
    // The cancel waits for a cancellation point, so it takes effect at pthread_testcancel inside
    // the guard, and the return after the guard is never reached.
    pthread_cancel(pthread_self());
    capi_guard([]() -> int {
      pthread_testcancel();
      return 0;
    });
    return nullptr;
  }));
  EXPECT_TRUE(ends_cancelled([](void*) -> void* {
    pthread_cancel(pthread_self());
    capi_swallow([] { pthread_testcancel(); });
    return nullptr;
  }));
  EXPECT_TRUE(ends_cancelled([](void*) -> void* {
    pthread_cancel(pthread_self());
    capi_status([]() -> int {
      pthread_testcancel();
      return 0;
    });
    return nullptr;
  }));
  // The guards still catch everything else on such a thread.
  EXPECT_FALSE(ends_cancelled([](void*) -> void* {
    // No cancel is requested here, so the guard catches this exception as usual and the thread
    // ends normally.
    EXPECT_EQ(fail_with("not a cancellation"), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "not a cancellation");
    return nullptr;
  }));
}
