// Weight streaming: the order of copies and events on the two streams, the
// pointers a pass rewrites, and a streamed runtime on the CPU backend.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diffusion/diffusion_test_support.h"
#include "diffusion/tower_weights.h"
#include "diffusion/weight_streaming.h"
#include "support/gguf_writer.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;
using v2::StagedLayerList;
using v2::TowerLinear;

// Names for the stand-in streams, events and buffers, so that the log reads
// as "wait copy consumed0".
struct StreamedFixture {
  DiffusionRuntime rt;
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(4096), std::vector<uint8_t>(4096)};
  std::vector<uint8_t> host[3];
  TowerLinear weights[3][2];

  StreamedFixture() {
    rt.streamed = 1;
    rt.stream = reinterpret_cast<void*>(0xC0);
    rt.copy_stream = reinterpret_cast<void*>(0xC1);
    rt.uploaded = {reinterpret_cast<void*>(0xE0), reinterpret_cast<void*>(0xE1)};
    rt.consumed = {reinterpret_cast<void*>(0xF0), reinterpret_cast<void*>(0xF1)};
    rt.staging = {buffers[0].data(), buffers[1].data()};
    rt.staging_bytes = 4096;
    for (int l = 0; l < 3; ++l) {
      host[l].assign(1536, static_cast<uint8_t>(0x10 * (l + 1)));
      for (int w = 0; w < 2; ++w) {
        weights[l][w].pinned = host[l].data() + 1024 * w;
        weights[l][w].bytes = w == 0 ? 1000 : 300;
        weights[l][w].staging_offset = 1024u * w;
      }
    }
  }
  ~StreamedFixture() {
    // The stand-ins are not the recording device's to free.
    rt.stream = rt.copy_stream = nullptr;
    rt.uploaded = rt.consumed = {nullptr, nullptr};
    rt.staging = {nullptr, nullptr};
  }

  StagedLayerList plan(int layers) {
    StagedLayerList p;
    p.runtime = &rt;
    p.layers.resize(static_cast<size_t>(layers));
    for (int l = 0; l < layers; ++l) {
      for (TowerLinear& w : weights[l]) v2::add_staged_weight(p.layers[static_cast<size_t>(l)], w);
    }
    return p;
  }

  std::string name(const void* p) const {
    if (p == rt.stream) return "compute";
    if (p == rt.copy_stream) return "copy";
    for (int s = 0; s < 2; ++s) {
      if (p == rt.uploaded[s]) return "uploaded" + std::to_string(s);
      if (p == rt.consumed[s]) return "consumed" + std::to_string(s);
      const auto* base = static_cast<const uint8_t*>(rt.staging[s]);
      const auto* at = static_cast<const uint8_t*>(p);
      if (at >= base && at < base + 4096) return "staging" + std::to_string(s) + "+" + std::to_string(at - base);
    }
    return "?";
  }
  std::vector<std::string> log(const RecordingDevice& device) const {
    std::vector<std::string> out;
    for (const DeviceCall& c : device.calls) {
      if (c.op == "upload") {
        out.push_back("upload " + name(c.pointer) + " " + std::to_string(c.bytes) + " on " + name(c.stream));
      } else if (c.op == "wait") {
        out.push_back("wait " + name(c.stream) + " " + name(c.event));
      } else if (c.op == "record") {
        out.push_back("record " + name(c.event) + " on " + name(c.stream));
      } else {
        out.push_back(c.op);
      }
    }
    return out;
  }
};

// Runs one pass the way the forward passes do, noting each layer's turn.
void run_pass(StagedLayerList& plan, int layers, std::vector<std::string>* marks = nullptr) {
  for (int l = 0; l < layers; ++l) {
    v2::begin_staged_layer(plan, static_cast<size_t>(l));
    if (marks) marks->push_back("layer " + std::to_string(l));
    v2::end_staged_layer(plan, static_cast<size_t>(l));
  }
}

TEST(WeightStreaming, TwoPassesOrderCopiesAndEventsOnBothStreams) {
  RecordingDevice device;
  StreamedFixture f;
  StagedLayerList first = f.plan(3);
  run_pass(first, 3);
  StagedLayerList second = f.plan(1);
  run_pass(second, 1);

  const std::vector<std::string> expected = {
      // layer 0 of the first pass: upload it, wait for it, queue layer 1
      "wait copy consumed0", "upload staging0+0 1000 on copy", "upload staging0+1024 300 on copy",
      "record uploaded0 on copy", "wait compute uploaded0",
      "wait copy consumed1", "upload staging1+0 1000 on copy", "upload staging1+1024 300 on copy",
      "record uploaded1 on copy",
      "record consumed0 on compute",
      // layer 1: already queued; queue layer 2 into buffer 0 once layer 0 is done
      "wait compute uploaded1",
      "wait copy consumed0", "upload staging0+0 1000 on copy", "upload staging0+1024 300 on copy",
      "record uploaded0 on copy",
      "record consumed1 on compute",
      // layer 2: nothing past the end to queue
      "wait compute uploaded0", "record consumed0 on compute",
      // second pass, layer 0: waits for layer 2 of the first pass to free buffer 0
      "wait copy consumed0", "upload staging0+0 1000 on copy", "upload staging0+1024 300 on copy",
      "record uploaded0 on copy", "wait compute uploaded0", "record consumed0 on compute",
  };
  EXPECT_EQ(f.log(device), expected);
  // The copies carried each layer's own bytes; layer 0 of the second pass
  // overwrote what layer 2 left in buffer 0.
  EXPECT_EQ(f.buffers[0][0], 0x10);
  EXPECT_EQ(f.buffers[1][1024], 0x20);
}

TEST(WeightStreaming, APassPointsWeightsIntoTheLayersBuffer) {
  RecordingDevice device;
  StreamedFixture f;
  StagedLayerList plan = f.plan(2);
  v2::begin_staged_layer(plan, 0);
  EXPECT_EQ(f.weights[0][0].data, f.buffers[0].data());
  EXPECT_EQ(f.weights[0][1].data, f.buffers[0].data() + 1024);
  // Layer 1 is copied already but not yet pointed at.
  EXPECT_EQ(f.weights[1][0].data, nullptr);
  EXPECT_EQ(plan.next, 2u);
  v2::end_staged_layer(plan, 0);
  v2::begin_staged_layer(plan, 1);
  EXPECT_EQ(f.weights[1][1].data, f.buffers[1].data() + 1024);
  // A weight without a pinned copy keeps its pointer and is never copied,
  // but its layer's events still run.
  TowerLinear resident;
  int marker = 0;
  resident.data = &marker;
  StagedLayerList lone;
  lone.runtime = &f.rt;
  lone.layers.resize(1);
  v2::add_staged_weight(lone.layers[0], resident);
  device.calls.clear();
  run_pass(lone, 1);
  EXPECT_EQ(resident.data, &marker);
  const std::vector<std::string> expected = {"wait copy consumed0", "record uploaded0 on copy",
                                             "wait compute uploaded0", "record consumed0 on compute"};
  EXPECT_EQ(f.log(device), expected);
}

TEST(WeightStreaming, AResidentRuntimeStreamsNothing) {
  RecordingDevice device;
  StreamedFixture f;
  f.rt.streamed = 0;
  StagedLayerList plan = f.plan(3);
  run_pass(plan, 3);
  EXPECT_TRUE(device.calls.empty());
  EXPECT_EQ(f.weights[0][0].data, nullptr);
}

// Placement 1 on the CPU backend: weights pinned by the loaders, staged per
// layer through real buffers, streams and events of the backend.
TEST(WeightStreaming, StreamedPlacementRunsOnTheCpuBackend) {
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  TensorBank bank;
  constexpr int kLayers = 3;
  for (int l = 0; l < kLayers; ++l) {
    bank.add_f32("blk." + std::to_string(l) + ".a", {40, 3}, ramp(120, 100.0f * l));
    bank.add("blk." + std::to_string(l) + ".b", {32, 2}, v2::GgmlType::Q8_0,
             pattern_bytes(68, static_cast<uint32_t>(l)));
  }
  {
    DiffusionRuntime rt;
    rt.streamed = 1;
    ASSERT_EQ(tembrisol_gpu_stream_create(&rt.stream), 0);
    ASSERT_EQ(tembrisol_gpu_stream_create(&rt.copy_stream), 0);
    for (int s = 0; s < 2; ++s) {
      ASSERT_EQ(tembrisol_gpu_event_create(&rt.uploaded[s]), 0);
      ASSERT_EQ(tembrisol_gpu_event_create(&rt.consumed[s]), 0);
    }
    std::vector<std::array<TowerLinear, 2>> layers(kLayers);
    for (int l = 0; l < kLayers; ++l) {
      v2::StagingGroupScope group(rt);
      const std::string prefix = "blk." + std::to_string(l) + ".";
      layers[l][0] = v2::load_tower_linear(rt, bank.model, prefix + "a", 40, 3, "");
      layers[l][1] = v2::load_tower_linear(rt, bank.model, prefix + "b", 32, 2, "");
    }
    EXPECT_EQ(rt.resident_bytes, 0u);
    EXPECT_EQ(rt.staging_bytes, 512u + 256u);
    EXPECT_EQ(rt.pinned_bytes, static_cast<uint64_t>(kLayers) * (480 + 68));
    for (void*& buffer : rt.staging) ASSERT_EQ(tembrisol_gpu_alloc(rt.staging_bytes, &buffer), 0);

    for (int pass = 0; pass < 2; ++pass) {
      StagedLayerList plan;
      plan.runtime = &rt;
      plan.layers.resize(kLayers);
      for (int l = 0; l < kLayers; ++l) {
        for (TowerLinear& w : layers[l]) v2::add_staged_weight(plan.layers[l], w);
      }
      for (int l = 0; l < kLayers; ++l) {
        v2::begin_staged_layer(plan, l);
        for (int w = 0; w < 2; ++w) {
          const std::string name = "blk." + std::to_string(l) + (w == 0 ? ".a" : ".b");
          const auto& stored = bank.bytes_of(name);
          std::vector<uint8_t> seen(stored.size());
          ASSERT_EQ(tembrisol_gpu_download(seen.data(), layers[l][w].data, seen.size(), rt.stream), 0);
          EXPECT_EQ(seen, stored) << "pass " << pass << " " << name;
          EXPECT_EQ(layers[l][w].data, static_cast<uint8_t*>(rt.staging[l % 2]) + layers[l][w].staging_offset);
        }
        v2::end_staged_layer(plan, l);
      }
    }
  }  // the runtime's release frees buffers, pinned copies, events and streams
  ASSERT_EQ(tembrisol_backend_select(0), 0);
}

}  // namespace
}  // namespace tembrisol::test
