// The diffusion runtime record: create flags, size limits, workspace growth
// and the release of its device side.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diffusion/diffusion_runtime.h"
#include "diffusion/diffusion_test_support.h"
#include "diffusion/qwenimage_tower.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionCreateFlags;
using v2::DiffusionRuntime;

TEST(DiffusionRuntime, FlagsSplitOptionBitsBeforeThePlacementIsTested) {
  struct Case {
    uint32_t flags;
    uint32_t placement;
    bool exact, bf16, reserve;
  };
  // Bit 8 is exact kernels, 16 the bf16 Q8_0 GEMM and 32 full-size reserve; for example 0x3A = 32
  // + 16 + 8 + 2 gives placement 2 with exact and reserve set and bf16 cleared by exact.
  const Case accepted[] = {
      {0, 0, false, false, false},
      {1, 1, false, false, false},
      {2, 2, false, false, false},
      {0x10, 0, false, true, false},
      // Exact kernels switch the bf16 Q8_0 GEMM off.
      {0x3A, 2, true, false, true},
      {0x21, 1, false, false, true},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.flags);
    const DiffusionCreateFlags f = v2::split_diffusion_flags(c.flags);
    EXPECT_EQ(f.placement, c.placement);
    EXPECT_EQ(f.exact_kernels, c.exact);
    EXPECT_EQ(f.bf16_q8_gemm, c.bf16);
    EXPECT_EQ(f.reserve_full_size, c.reserve);
  }
  // Only the bits 8, 16 and 32 are stripped, so any other bit stays in the placement and refuses
  // it: 0x42 leaves 66 and 7 leaves 7, as bit 4 is not an option bit.
  for (const auto& [flags, text] : std::vector<std::pair<uint32_t, const char*>>{
           {3u, "flags 0x3 leave the placement 3"},
           {7u, "flags 0x7 leave the placement 7"},
           {0x40u, "flags 0x40 leave the placement 64"},
           {0x42u, "flags 0x42 leave the placement 66"},
           {0x80000000u, "flags 0x80000000 leave the placement 2147483648"}}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(thrown_text([&] { v2::split_diffusion_flags(flags); }),
              std::string("invalid diffusion weights placement: ") + text +
                  " (0 resident, 1 streamed, 2 automatic; 8, 16 and 32 are the option bits)");
  }
}

// A zero limit takes the family default, 1024 for Z-Image and 2048 for Qwen-Image; a nonzero one
// such as 96 is kept when it is a valid multiple.
TEST(DiffusionRuntime, LimitsTakeFamilyDefaultsAndMultiples) {
  uint32_t w = 0, h = 0;
  v2::resolve_diffusion_limits(false, w, h, 512);
  EXPECT_EQ(w, 1024u);
  EXPECT_EQ(h, 1024u);
  w = 0;
  h = 96;
  v2::resolve_diffusion_limits(true, w, h, 1);
  EXPECT_EQ(w, 2048u);
  EXPECT_EQ(h, 96u);

  struct Refusal {
    bool qwen;
    uint32_t w, h, prompt;
    const char* text;
  };
  const Refusal refusals[] = {
      {false, 1000, 1024, 512, "max_width and max_height must be positive multiples of 16: 1000 x 1024 given"},
      {false, 1024, 1000, 512, "max_width and max_height must be positive multiples of 16: 1024 x 1000 given"},
      // 1040 is a multiple of 16 but not of 32.
      {true, 1040, 1024, 512, "max_width and max_height must be positive multiples of 32: 1040 x 1024 given"},
      {false, 1024, 1024, 0, "max_prompt_tokens must be positive"},
  };
  for (const Refusal& r : refusals) {
    // Copies, because resolve_diffusion_limits takes width and height by reference and the case
    // array is const.
    uint32_t rw = r.w, rh = r.h;
    EXPECT_EQ(thrown_text([&] { v2::resolve_diffusion_limits(r.qwen, rw, rh, r.prompt); }), r.text);
  }
  // 1040, refused for Qwen-Image above, passes for Z-Image, which only needs multiples of 16.
  w = 1040;
  h = 1040;
  EXPECT_NO_THROW(v2::resolve_diffusion_limits(false, w, h, 1));
}

TEST(DiffusionRuntime, WorkspaceGrowthKeepsTheOldBufferOnFailure) {
  RecordingDevice device;
  DiffusionRuntime rt;
  // Streams are only tokens to the RecordingDevice, so any non-null value serves and is checked
  // back in the sync call.
  rt.stream = reinterpret_cast<void*>(0x77);
  v2::ensure_diffusion_workspace(rt, 3u << 20, "prompt");
  void* first = rt.workspace;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rt.workspace_bytes, 3u << 20);
  // The stream is drained before the old buffer could go away.
  ASSERT_FALSE(device.of("stream_sync").empty());
  EXPECT_EQ(device.of("stream_sync")[0].stream, rt.stream);

  // A request the workspace covers changes nothing and waits for nothing.
  device.calls.clear();
  v2::ensure_diffusion_workspace(rt, 1u << 20, "image");
  EXPECT_TRUE(device.calls.empty());
  EXPECT_EQ(rt.workspace, first);

  // The failed request must leave the 3 MiB buffer and its size in place and free nothing, so the
  // runtime stays usable afterwards.
  device.alloc_limit = 4u << 20;
  EXPECT_EQ(thrown_text([&] { v2::ensure_diffusion_workspace(rt, 9u << 20, "image"); }),
            "not enough free device memory for this image: it needs a 9 MiB workspace (the tower holds 3 MiB); "
            "render smaller, or start with --image-reserve");
  EXPECT_EQ(rt.workspace, first);
  EXPECT_EQ(rt.workspace_bytes, 3u << 20);
  EXPECT_TRUE(device.of("free").empty());

  // Still usable: a request that fits grows it, and the old buffer goes only
  // after the new one exists.
  device.calls.clear();
  // 4 MiB equals the limit, and only sizes above it fail, so this growth succeeds.
  v2::ensure_diffusion_workspace(rt, 4u << 20, "image");
  EXPECT_EQ(rt.workspace_bytes, 4u << 20);
  const auto& calls = device.calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "stream_sync");
  EXPECT_EQ(calls[1].op, "alloc");
  EXPECT_EQ(calls[2].op, "free");
  EXPECT_EQ(calls[2].pointer, first);

  // A failed drain refuses the growth before any allocation, since the old buffer may still be in
  // use on the stream.
  device.fail_stream_sync = true;
  EXPECT_EQ(thrown_text([&] { v2::ensure_diffusion_workspace(rt, 5u << 20, "image"); }),
            "diffusion stream sync failed before growing the workspace");
  device.fail_stream_sync = false;
}

TEST(DiffusionRuntime, WorkspaceSlicesAre256ByteAligned) {
  alignas(256) static uint8_t buffer[2048];
  v2::DiffusionWorkspaceCarver carver{buffer};
  // Each slice starts on a 256-byte boundary; the expected offsets 0, 256, 768 and 1024 and the
  // final 1280 are what rounding each requested count up to 256 gives (10 → 256, 300 → 512, 256 →
  // 256, 1 → 256).
  EXPECT_EQ(carver.take<float>(10), reinterpret_cast<float*>(buffer));
  EXPECT_EQ(carver.take<uint16_t>(300), reinterpret_cast<uint16_t*>(buffer + 256));
  EXPECT_EQ(carver.take<double>(256), reinterpret_cast<double*>(buffer + 768));
  EXPECT_EQ(carver.take<uint8_t>(1), buffer + 1024);
  EXPECT_EQ(carver.used, 1280u);
}

TEST(DiffusionRuntime, TowerAllocationsAreCountedAndRefusalsNamed) {
  RecordingDevice device;
  DiffusionRuntime rt;
  // resident_bytes sums the two tower allocations, 1000 + 24 = 1024.
  v2::alloc_tower_device(rt, 1000);
  v2::alloc_tower_device(rt, 24);
  EXPECT_EQ(rt.device_allocations.size(), 2u);
  EXPECT_EQ(rt.resident_bytes, 1024u);
  device.alloc_limit = 1u << 20;
  // The refused 5 MiB request adds nothing to resident_bytes, and the message gives the size in
  // MiB.
  EXPECT_EQ(thrown_text([&] { v2::alloc_tower_device(rt, 5u << 20); }),
            "diffusion tower device allocation failed (5 MiB)");
  EXPECT_EQ(rt.resident_bytes, 1024u);

  TensorBank bank;
  bank.add_f32("a.weight", {2}, {1, 2});
  bank.add_f32("a.weight", {3}, {1, 2, 3});
  // With two tensors of the same name the first added one wins, read back through its dims of 2.
  EXPECT_EQ(v2::require_tower_tensor(bank.model, "a.weight").dims[0], 2u);  // the first match
  // Names match exactly, so a prefix is missing, and the message names the model's path.
  EXPECT_EQ(thrown_text([&] { v2::require_tower_tensor(bank.model, "a.weigh"); }),
            "tiny-tower.gguf is missing tensor a.weigh");
}

TEST(DiffusionRuntime, ReleaseFreesEverythingInOrderAndLeavesNullHandles) {
  RecordingDevice device;
  {
    DiffusionRuntime rt;
    void* compute = nullptr;
    void* copy = nullptr;
    v2::diffusion_device().stream_create(&compute);
    v2::diffusion_device().stream_create(&copy);
    rt.stream = compute;
    rt.copy_stream = copy;
    for (auto* events : {&rt.uploaded, &rt.consumed}) {
      for (void*& e : *events) v2::diffusion_device().event_create(&e);
    }
    v2::alloc_tower_device(rt, 64);
    v2::diffusion_device().alloc(32, &rt.staging[0]);
    v2::diffusion_device().alloc(32, &rt.staging[1]);
    void* pinned = nullptr;
    v2::diffusion_device().host_alloc(16, &pinned);
    rt.pinned_buffers.push_back(pinned);
    rt.pinned_bytes = 16;
    v2::ensure_diffusion_workspace(rt, 128, "prompt");
    rt.qwen_image.reset(new v2::QwenImage21Tower());
    // Cleared so only the release's own calls are compared below.
    device.calls.clear();

    v2::release_diffusion_device_state(rt);
    std::vector<std::string> ops;
    for (const DeviceCall& c : device.calls) ops.push_back(c.op);
    // Both streams are drained first, device and pinned buffers go before the four events, and the
    // two streams are destroyed last.
    const std::vector<std::string> expected = {
        "stream_sync", "stream_sync", "free",          "free",          "free",          "host_free",
        "event_destroy", "event_destroy", "event_destroy", "event_destroy", "free", "stream_destroy",
        "stream_destroy"};
    EXPECT_EQ(ops, expected);
    EXPECT_EQ(device.calls.back().pointer, compute);  // the copy stream goes first
    EXPECT_EQ(device.live_allocations(), 0u);
    // The Qwen-Image tower is dropped along with the device state.
    EXPECT_EQ(rt.qwen_image, nullptr);
    EXPECT_EQ(rt.stream, nullptr);
    EXPECT_EQ(rt.copy_stream, nullptr);
    EXPECT_EQ(rt.workspace, nullptr);
    EXPECT_TRUE(rt.device_allocations.empty());
    EXPECT_TRUE(rt.pinned_buffers.empty());
    for (void* p : rt.staging) EXPECT_EQ(p, nullptr);
    for (void* e : rt.uploaded) EXPECT_EQ(e, nullptr);
    device.calls.clear();
  }
  // The destructor's second release finds nothing left to free.
  EXPECT_TRUE(device.calls.empty());
}

}  // namespace
}  // namespace tembrisol::test
