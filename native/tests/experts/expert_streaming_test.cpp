// Prefill expert streaming planned on the host: which experts of a row block
// are staged (most routes first, within the staging region, never one with a
// per-expert scale other than 1), where each lands, what the gather uploads,
// which routes are handed to the device (their weights zeroed for the CPU),
// the second block's reuse of a layer's plan, the refusals; and the route
// alignment of the routed tiles, the worker switches and admission rules.
//
// On the CPU backend "device" memory is host memory, so the staging regions
// and mirrors are plain buffers and the upload is a copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "experts/expert_test_util.h"
#include "runtime/experts/expert_streaming.h"
#include "runtime/forward/prefill_routed_experts.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// Hidden 64, width 32, Q8_0: an expert's gate, up and down slices take 2176
// bytes each, 6528 together, a stride of 6656 once raised to 256.
constexpr uint64_t kBundle = 3 * 2176;
constexpr uint64_t kStride = 6656;

ExpertModelSpec streaming_spec() {
  ExpertModelSpec s;
  s.hidden = 64;
  s.width = 32;
  s.experts = 6;
  s.used = 2;
  return s;
}

// A runtime with staging regions of `region_bytes` each (two, by parity) and
// their mirrors, as prepare lays them out.
struct StreamRig {
  BackendScope cpu{1};
  ExpertRuntime er;
  std::vector<uint8_t> device, mirror;
  tv::StreamPlan plan;
  std::thread worker;
  std::exception_ptr worker_error;

  StreamRig(const ExpertModelSpec& spec, uint64_t region_bytes, const std::string& name)
      : er(spec, name), device(2 * region_bytes), mirror(4 * region_bytes) {
    NativeRuntime& rt = er.runtime();
    rt.expert_plan.stream_arena = device.data();
    rt.expert_plan.stream_arena_host = mirror.data();
    rt.expert_plan.stream_arena_bytes = 2 * region_bytes;  // M; a region is M / 512 x 256
    for (void*& e : rt.streams.pipeline_route_events) EXPECT_EQ(tembrisol_gpu_event_create(&e), 0);
    for (void*& e : rt.streams.mirror_events) EXPECT_EQ(tembrisol_gpu_event_create(&e), 0);
  }
  ~StreamRig() {
    if (worker.joinable()) worker.join();
    NativeRuntime& rt = er.runtime();
    rt.expert_plan.stream_arena = nullptr;
    rt.expert_plan.stream_arena_host = nullptr;
  }
  NativeRuntime& runtime() { return er.runtime(); }
  tv::RoutedExpertTensors tensors() { return tv::routed_expert_tensors(er.runtime(), er.plan()); }

  // Plans the block and waits for its upload; "" or the failure text.
  std::string plan_block(size_t layer, const std::vector<int32_t>& ids, std::vector<float>& weights, int32_t rows,
                         tv::StreamedRoutes& routes, uint64_t position = 0) {
    try {
      tv::plan_streamed_experts(runtime(), plan, tensors(), layer, ids.data(), weights.data(), rows, 2, position,
                                worker, worker_error, routes);
      if (worker.joinable()) worker.join();
      if (worker_error) std::rethrow_exception(worker_error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Whether the staged bytes at `offset` of a region are the expert's gate,
  // up and down slices, back to back.
  bool holds_expert(int parity, uint64_t offset, uint32_t expert) {
    const tv::RoutedExpertTensors x = tensors();
    const uint8_t* at = device.data() + static_cast<uint64_t>(parity) * (device.size() / 2) + offset;
    for (int role = 0; role < 3; ++role) {
      if (std::memcmp(at, x.slice(role, expert), x.slice_bytes[role]) != 0) return false;
      at += x.slice_bytes[role];
    }
    return true;
  }
};

// Five rows, two ranks: expert 3 has four routes, experts 1 and 5 three each.
const std::vector<int32_t> kIds = {3, 1, 3, 5, 3, 1, 3, 5, 1, 5};
std::vector<float> block_weights() { return {0.6f, 0.4f, 0.7f, 0.3f, 0.5f, 0.5f, 0.9f, 0.1f, 0.2f, 0.8f}; }

TEST(ExpertStreaming, StagesTheMostRoutedExpertsThatFitAndHandsTheirRoutesToTheDevice) {
  ASSERT_EQ(tv::stream_geometry(StreamRig(streaming_spec(), 2 * kStride + 256, "stream_a.gguf").runtime()).bytes,
            2 * kStride + 256);
  StreamRig rig(streaming_spec(), 2 * kStride + 256, "stream_b.gguf");
  ASSERT_NE(rig.er.model.model, nullptr);
  NativeRuntime& rt = rig.runtime();
  ASSERT_EQ(rig.tensors().bundle_bytes(), kBundle);
  std::vector<float> weights = block_weights();
  tv::StreamedRoutes routes;
  ASSERT_EQ(rig.plan_block(0, kIds, weights, 5, routes), "");

  // Expert 3 (four routes), then 1 (three, ahead of 5 on the tie); 5 finds
  // no room.
  ASSERT_EQ(rig.plan.layer, 0);
  ASSERT_EQ(rig.plan.entries.size(), 2u);
  const uint64_t region = reinterpret_cast<uint64_t>(rig.device.data());
  EXPECT_EQ(rig.plan.entries[0].expert, 3);
  EXPECT_EQ(rig.plan.entries[0].device_address, region);
  EXPECT_EQ(rig.plan.entries[1].expert, 1);
  EXPECT_EQ(rig.plan.entries[1].device_address, region + kStride);
  EXPECT_EQ(rig.plan.entry_of_expert, (std::vector<int32_t>{-1, 1, -1, 0, -1, -1}));
  EXPECT_TRUE(rig.holds_expert(0, 0, 3));
  EXPECT_TRUE(rig.holds_expert(0, kStride, 1));
  EXPECT_EQ(rt.expert_plan.stream_uploads[0], 1u);
  EXPECT_EQ(rt.expert_plan.streamed_expert_bytes, 2 * kBundle);

  // Route lists by entry, rows in block order; the CPU keeps expert 5.
  EXPECT_EQ(rig.plan.entries[0].first_route, 0);
  EXPECT_EQ(rig.plan.entries[0].route_count, 4);
  EXPECT_EQ(rig.plan.entries[1].first_route, 4);
  EXPECT_EQ(rig.plan.entries[1].route_count, 3);
  EXPECT_EQ(routes.rows, (std::vector<int32_t>{0, 1, 2, 3, 0, 2, 4}));
  EXPECT_EQ(routes.weights, (std::vector<float>{0.6f, 0.7f, 0.5f, 0.9f, 0.4f, 0.5f, 0.2f}));
  EXPECT_EQ(routes.weights_before, block_weights());
  EXPECT_EQ(weights, (std::vector<float>{0, 0, 0, 0.3f, 0, 0, 0, 0.1f, 0, 0.8f}));

  // The other half of the block on the same layer reuses the staging: no
  // second upload, its own routes handed over.
  std::vector<int32_t> ids_b = {5, 1, 3, 0};
  std::vector<float> weights_b = {0.5f, 0.5f, 0.25f, 0.75f};
  tv::StreamedRoutes routes_b;
  ASSERT_EQ(rig.plan_block(0, ids_b, weights_b, 2, routes_b), "");
  EXPECT_EQ(rt.expert_plan.stream_uploads[0], 1u);
  EXPECT_EQ(rt.expert_plan.streamed_expert_bytes, 2 * kBundle);
  EXPECT_EQ(rig.plan.entries[0].route_count, 1);
  EXPECT_EQ(rig.plan.entries[1].first_route, 1);
  EXPECT_EQ(routes_b.rows, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(weights_b, (std::vector<float>{0.5f, 0, 0, 0.75f}));

  // The next layer goes to the other region.
  std::vector<float> weights_c = block_weights();
  tv::StreamedRoutes routes_c;
  ASSERT_EQ(rig.plan_block(1, kIds, weights_c, 5, routes_c), "");
  EXPECT_EQ(rig.plan.layer, 1);
  EXPECT_EQ(rig.plan.entries[0].device_address, region + rig.device.size() / 2);
  EXPECT_TRUE(rig.holds_expert(1, 0, 3));
  EXPECT_EQ(rt.expert_plan.stream_uploads[1], 1u);
}

TEST(ExpertStreaming, NothingStagedWhenNoExpertFits) {
  StreamRig rig(streaming_spec(), kStride - 256, "stream_small.gguf");
  ASSERT_NE(rig.er.model.model, nullptr);
  std::vector<float> weights = block_weights();
  tv::StreamedRoutes routes;
  ASSERT_EQ(rig.plan_block(0, kIds, weights, 5, routes), "");
  EXPECT_TRUE(rig.plan.entries.empty());
  EXPECT_TRUE(routes.rows.empty());
  EXPECT_EQ(weights, block_weights());
  EXPECT_EQ(rig.runtime().expert_plan.stream_uploads[0], 0u);
  EXPECT_EQ(rig.runtime().expert_plan.streamed_expert_bytes, 0u);
}

// The staged compute applies no per-expert scales: an expert whose scale is
// not 1 stays on the CPU, and the next one in the order takes its room.
TEST(ExpertStreaming, ExpertsWithScalesStayOnTheHost) {
  ExpertModelSpec spec = streaming_spec();
  spec.down_scale = {1.0f, 1.0f, 1.0f, 0.5f, 1.0f, 1.0f};
  StreamRig rig(spec, kStride + 256, "stream_scaled.gguf");
  ASSERT_NE(rig.er.model.model, nullptr);
  std::vector<float> weights = block_weights();
  tv::StreamedRoutes routes;
  ASSERT_EQ(rig.plan_block(0, kIds, weights, 5, routes), "");
  ASSERT_EQ(rig.plan.entries.size(), 1u);
  EXPECT_EQ(rig.plan.entries[0].expert, 1);
  EXPECT_TRUE(rig.holds_expert(0, 0, 1));
  EXPECT_EQ(weights[0], 0.6f);  // expert 3's routes stay
  EXPECT_EQ(weights[1], 0.0f);
}

TEST(ExpertStreaming, RefusesInvalidAndRepeatedExperts) {
  StreamRig rig(streaming_spec(), 2 * kStride, "stream_refusals.gguf");
  ASSERT_NE(rig.er.model.model, nullptr);
  tv::StreamedRoutes routes;
  std::vector<float> weights = {0.5f, 0.5f};
  EXPECT_EQ(rig.plan_block(0, {2, 6}, weights, 1, routes), "native Qwen rows forward selected an invalid expert");
  // A zero weight is no route: its id is never looked at.
  weights = {0.5f, 0.0f};
  EXPECT_EQ(rig.plan_block(0, {2, 6}, weights, 1, routes), "");
  // One row routed twice to expert 2 (what non-finite router logits give);
  // a NaN weight counts as a route.
  weights = {0.5f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(rig.plan_block(1, {2, 2}, weights, 1, routes, 41),
            "native Qwen rows forward routed one token to the same expert more than once (non-finite router logits "
            "at position 41)");
}

TEST(ExpertStreaming, WorkerThreadCount) {
  EXPECT_EQ(tv::stream_worker_threads_from(nullptr), 4);
  EXPECT_EQ(tv::stream_worker_threads_from("6"), 6);
  EXPECT_EQ(tv::stream_worker_threads_from("40"), 16);
  EXPECT_EQ(tv::stream_worker_threads_from("0"), 1);
  // Not a number: the default, not what atoi made of it.
  EXPECT_EQ(tv::stream_worker_threads_from("many"), 4);
}

TEST(RoutedTiles, AlignRoutesPadsEachExpertToWholeTiles) {
  // 33 routes of expert 0 and two of expert 2 (one with weight 0, skipped),
  // one out of range.
  std::vector<int32_t> experts(33, 0);
  experts.insert(experts.end(), {2, 2, 7});
  std::vector<float> weights(experts.size(), 1.0f);
  weights[34] = 0.0f;
  tv::ExpertTilePlan plan;
  tv::moe_align_routes(experts.data(), weights.data(), static_cast<int32_t>(experts.size()), 3, tv::kMmqBlockSize,
                       plan);
  EXPECT_EQ(plan.padded_rows, 96);
  EXPECT_EQ(plan.tile_experts, (std::vector<int32_t>{0, 0, 2}));
  ASSERT_EQ(plan.row_map.size(), 96u);
  for (int32_t i = 0; i < 33; ++i) EXPECT_EQ(plan.row_map[static_cast<size_t>(i)], i);
  int padding = 0;
  for (int32_t i = 33; i < 64; ++i) padding += plan.row_map[static_cast<size_t>(i)] == -1;
  EXPECT_EQ(padding, 31);
  EXPECT_EQ(plan.row_map[64], 33);
  for (int32_t i = 65; i < 96; ++i) EXPECT_EQ(plan.row_map[static_cast<size_t>(i)], -1);

  tv::moe_align_routes(experts.data(), nullptr, 33, 3, 32, plan);
  EXPECT_EQ(plan.padded_rows, 64);
  tv::moe_align_routes(experts.data(), weights.data(), 0, 3, 32, plan);
  EXPECT_EQ(plan.padded_rows, 0);
  EXPECT_TRUE(plan.row_map.empty());
}

TEST(RoutedTiles, AdmissionOnlyForDecodeAndVerification) {
  struct Case {
    uint32_t placement, phase, admission, frozen;
    bool allowed;
  };
  const Case cases[] = {
      {0, 2, 1, 0, true},  {0, 3, 1, 0, true},  {2, 3, 1, 0, true}, {0, 1, 1, 0, false},
      {1, 3, 1, 0, false}, {0, 3, 0, 0, false}, {0, 3, 1, 1, false},
  };
  for (const Case& c : cases) {
    tv::ExpertExecMode mode{};
    mode.moe_mode = c.placement;
    mode.phase = c.phase;
    mode.decode_phase = c.admission;
    mode.residency_latched = c.frozen;
    EXPECT_EQ(tv::expert_admission_allowed(mode), c.allowed)
        << "placement " << c.placement << " phase " << c.phase << " admission " << c.admission << " frozen "
        << c.frozen;
  }
}

}  // namespace
}  // namespace tembrisol::test
