#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/cpu_memory.h"
#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/cpu_launch.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;

namespace {

TEST(CpuMemory, BlocksAreAlignedAndRoundedAndCopiesMayOverlap) {
  for (std::uint64_t bytes : {0ull, 1ull, 255ull, 256ull, 257ull, 100000ull}) {
    auto* block = static_cast<unsigned char*>(tv::cpu_device_alloc(bytes));
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 256, 0u);
    // A zero-byte request still gets one 256-byte granule. Otherwise the size rounds up, for
    // example 257 becomes (257 + 255) / 256 * 256 = 512.
    const std::uint64_t rounded = bytes == 0 ? 256 : (bytes + 255) / 256 * 256;
    std::memset(block, 1, rounded);  // the whole rounded size is usable
    tv::cpu_device_free(block);
  }
  EXPECT_EQ(tv::cpu_device_alloc(0xFFFFFFFFFFFFFF00ULL), nullptr);
  // Rounding this size up by adding 255 would wrap past 64 bits, and the test expects null rather
  // than a small block.
  EXPECT_EQ(tv::cpu_device_alloc(0xFFFFFFFFFFFFFFFFULL), nullptr);
  tv::cpu_device_free(nullptr);

  std::vector<unsigned char> buffer(64);
  std::iota(buffer.begin(), buffer.end(), 0);
  // Overlapping device-to-device copy within one buffer, both directions.
  EXPECT_EQ(tv::cpu_copy(buffer.data() + 8, buffer.data(), 32), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer[8 + i], i);
  EXPECT_EQ(tv::cpu_copy(buffer.data(), buffer.data() + 8, 32), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer[i], i);
  EXPECT_EQ(tv::cpu_copy(nullptr, buffer.data(), 4), -1);
  EXPECT_EQ(tv::cpu_copy(buffer.data(), nullptr, 4), -1);
  // Only the low byte of 0x1FF, which is 0xFF, is written.
  EXPECT_EQ(tv::cpu_fill(buffer.data(), 0x1FF, 16), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0xFF);
  EXPECT_EQ(tv::cpu_fill(nullptr, 0, 16), -1);
}

// Run by ctest with TEMBRISOL_CPU_POISON=1 (extra.cmake).
TEST(CpuMemoryPoison, NewBlocksAreFilledWithAB) {
  const char* poison = std::getenv("TEMBRISOL_CPU_POISON");
  if (poison == nullptr || poison[0] != '1') GTEST_SKIP() << "needs TEMBRISOL_CPU_POISON=1";
  auto* block = static_cast<unsigned char*>(tv::cpu_device_alloc(1000));
  ASSERT_NE(block, nullptr);
  // Reading 1024 bytes from a 1000-byte request relies on the rounding up to 1024.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  tv::cpu_device_free(block);
}

TEST(CpuEvents, IdsOrderRecordingAndElapsed) {
  std::uint64_t first = 0, stream = 0, second = 0, timed = 0;
  ASSERT_EQ(tv::cpu_event_create(&first), 0);
  ASSERT_EQ(tv::cpu_stream_create(&stream), 0);
  ASSERT_EQ(tv::cpu_event_create(&second), 0);
  ASSERT_EQ(tv::cpu_timed_event_create(&timed), 0);
  EXPECT_NE(first, 0u);
  // Streams and events share one counter: the stream created between two events takes the id in
  // between.
  EXPECT_EQ(stream, first + 1);
  EXPECT_EQ(second, first + 2);
  EXPECT_EQ(timed, first + 3);
  EXPECT_EQ(tv::cpu_event_create(nullptr), -1);
  EXPECT_EQ(tv::cpu_stream_create(nullptr), -1);

  float ms = -5.0f;
  EXPECT_EQ(tv::cpu_event_elapsed(first, second, &ms), -1);  // nothing recorded yet
  ASSERT_EQ(tv::cpu_event_record(first), 0);
  EXPECT_EQ(tv::cpu_event_elapsed(first, second, &ms), -1);  // end not recorded
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(tv::cpu_event_record(second), 0);
  ASSERT_EQ(tv::cpu_event_elapsed(first, second, &ms), 0);
  // The bound sits below the 2 ms sleep to leave room for timer granularity.
  EXPECT_GE(ms, 1.5f);
  ASSERT_EQ(tv::cpu_event_elapsed(second, first, &ms), 0);
  EXPECT_LT(ms, 0.0f);  // end before start
  ASSERT_EQ(tv::cpu_event_record(timed), 0);
  ASSERT_EQ(tv::cpu_event_elapsed(first, timed, &ms), 0);  // timed and untimed mix
  EXPECT_EQ(tv::cpu_event_elapsed(first, second, nullptr), -1);
  EXPECT_EQ(tv::cpu_event_record(stream), -1);  // a stream id is not an event

  EXPECT_EQ(tv::cpu_event_destroy(second), 0);
  EXPECT_EQ(tv::cpu_event_record(second), -1);
  EXPECT_EQ(tv::cpu_event_elapsed(first, second, &ms), -1);
  // Destroying an id a second time still returns 0.
  EXPECT_EQ(tv::cpu_event_destroy(second), 0);  // unknown ids are ignored
  EXPECT_EQ(tv::cpu_stream_destroy(stream), 0);
  EXPECT_EQ(tv::cpu_stream_destroy(stream), 0);
  std::uint64_t later = 0;
  ASSERT_EQ(tv::cpu_event_create(&later), 0);
  EXPECT_GT(later, timed);  // ids are never reused
}

std::string dump_text() {
  testing::internal::CaptureStderr();
  tembrisol_cpu_profile_dump();
  return testing::internal::GetCapturedStderr();
}

// Nine light rows of 5'000'000 / 9 = 555'555 ns each add to about 5 ms, so the total prints as
// 1000.0 ms. The heavy row alone holds 99.5 %, past the 99 % cutoff, so no light row follows it.
TEST(CpuProfile, RowsStopAfterNinetyNinePercent) {
  std::vector<tv::CpuProfileRow> rows;
  rows.push_back({"heavy_kernel", 4, 995'000'000, false});
  for (int i = 0; i < 9; ++i) rows.push_back({"light_" + std::to_string(i), 1, 5'000'000 / 9, true});
  char* text = nullptr;
  std::size_t size = 0;
  // open_memstream sets text and size when the stream is closed, which is why they are read only
  // after fclose.
  FILE* out = open_memstream(&text, &size);
  tv::print_cpu_profile(out, rows);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("[tembrisol-cpu] launch profile (1000.0 ms total)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("heavy_kernel"), std::string::npos);
  EXPECT_NE(printed.find("emulated"), std::string::npos);
  EXPECT_EQ(printed.find("light_0"), std::string::npos);  // stops after the 99.5 % row
  out = open_memstream(&text, &size);
  tv::print_cpu_profile(out, {});
  std::fclose(out);
  EXPECT_EQ(size, 0u);  // no time recorded, nothing printed
  std::free(text);
}

// Profiling is switched per process: CpuProfileOn runs with
// TEMBRISOL_CPU_PROFILE=1 (extra.cmake), CpuProfileOff without it.
TEST(CpuProfileOff, DumpPrintsNothing) {
  const char* profile = std::getenv("TEMBRISOL_CPU_PROFILE");
  if (profile != nullptr && profile[0] == '1') GTEST_SKIP() << "runs without TEMBRISOL_CPU_PROFILE";
  std::vector<float> target(256, 0.0f), source(256, 1.0f);
  float* t = target.data();
  const float* s = source.data();
  float scale = 1.0f;
  int n = 256;
  void* args[] = {&t, &s, &scale, &n};
  ASSERT_EQ(tv::launch_cpu_kernel("scaled_add", 1, 1, 256, 0, nullptr, args), 0);
  EXPECT_EQ(dump_text(), "");
}

TEST(CpuProfileOn, DumpListsLaunchedKernelsSlowestFirst) {
  const char* profile = std::getenv("TEMBRISOL_CPU_PROFILE");
  if (profile == nullptr || profile[0] != '1') GTEST_SKIP() << "needs TEMBRISOL_CPU_PROFILE=1";
  EXPECT_EQ(dump_text(), "");  // nothing launched yet
  std::vector<float> x(4096, 1.0f), w(4096, 1.0f), out(4096);
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int n = 4096, oc = 0;
  float eps = 1e-6f;
  void* norm[] = {&xp, &wp, &op, &n, &eps, &oc};
  // rms_norm runs three times as one 1024-thread block, and scaled_add runs once as 16 blocks of
  // 256 over all 4096 elements.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tv::launch_cpu_kernel("rms_norm", 1, 1, 1024, 0, nullptr, norm), 0);
  float scale = 1.0f;
  void* add[] = {&op, &xp, &scale, &n};
  ASSERT_EQ(tv::launch_cpu_kernel("scaled_add", 16, 1, 256, 0, nullptr, add), 0);
  const std::string text = dump_text();
  ASSERT_EQ(text.rfind("\n[tembrisol-cpu] launch profile (", 0), 0u) << text;
  // Rows after the column line: name, calls, total ms, share, us/call, impl;
  // slowest first. Which kernel is slower depends on the machine's load.
  std::istringstream lines(text);
  std::string line;
  // The dump starts with a newline, so these three reads pass the empty line and the header and
  // stop on the column line.
  std::getline(lines, line);
  std::getline(lines, line);
  std::getline(lines, line);
  EXPECT_NE(line.find("kernel"), std::string::npos) << text;
  double previous = 1e300;
  int rows = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, share, impl;
    unsigned long long calls = 0;
    double total = 0.0, per_call = 0.0;
    fields >> name >> calls >> total >> share >> per_call >> impl;
    ASSERT_TRUE(name == "rms_norm" || name == "scaled_add") << line;
    EXPECT_EQ(calls, name == "rms_norm" ? 3u : 1u);
    EXPECT_EQ(impl, "native");  // both names have hand-written CPU kernels
    EXPECT_LE(total, previous);
    previous = total;
    ++rows;
  }
  // Only one row is required because the 99 % cutoff may drop the faster kernel.
  EXPECT_GE(rows, 1);
}

}  // namespace
