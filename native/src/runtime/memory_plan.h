// The device memory plan of a prepare: the figures it adds up, the budget it
// compares them with, the prefill expert streaming arena it may shrink, the
// context it may shorten, the base check that refuses, and the allocations
// in their fixed order. The device probe has a seam so that tests can hand
// in device figures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// What a device probe answered.
struct DeviceFigures {
  bool available = false;
  int32_t cc_major = 0;
  int32_t cc_minor = 0;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};

// The runtime's probe: the test hook when one is set; on the CPU backend no
// device answers; else the driver's device probe.
DeviceFigures probe_device(int32_t device);
using DeviceProbeHook = std::function<DeviceFigures(int32_t device)>;
// An empty hook removes it.
void set_device_probe_for_testing(DeviceProbeHook hook);

// free - max(2 GiB, total / 8) when free is larger, else 0 (no budget known).
uint64_t automatic_device_budget(const DeviceFigures& device);

// Bytes in whole MiB, rounded down or up, as decimal text.
std::string mib_floor_text(uint64_t bytes);
std::string mib_round_up_text(uint64_t bytes);

// One half of the prefill expert streaming workspace for n rows, hidden
// width h, expert width F, k experts used per token and E experts.
uint64_t stream_workspace_half(uint64_t n, uint64_t h, uint64_t F, uint64_t k, uint64_t E);

// The plan's figures (all bytes, already rounded by their producers).
struct PlanFigures {
  uint64_t static_bytes = 0;
  uint64_t workspace = 0;
  uint64_t slots = 0;
  uint64_t staging = 0;
  uint64_t snapshots = 0;
  uint64_t host_ffn_stage = 0;
  uint64_t stream = 0;  // arena + its workspace
  uint64_t mova = 0;
  uint64_t vision = 0;
  uint64_t total() const {
    return static_bytes + workspace + slots + staging + snapshots + host_ffn_stage + stream + mova +
           vision;
  }
};

// Shrinks an automatic streaming arena of `arena` bytes (with its workspace)
// toward a budget the total exceeds: the first of 128, 64 and 48 MiB below
// the arena whose saving covers the shortfall, else no arena. Returns the new
// arena bytes (0: disabled); total is lowered by what was given up.
// Nothing changes when leaving the arena out would not reach the budget.
uint64_t fit_stream_arena(uint64_t arena, uint64_t workspace, uint64_t budget, uint64_t& total,
                          bool& disabled);

// Prepare step: the prefill expert streaming arena and its workspace.
void plan_stream_arena(NativeRuntime& rt);

// Prepare step: budget, arena fitting, plan line, context search and base
// check. Leaves the budget and the planned total in rt.expert_plan.
void plan_device_memory(NativeRuntime& rt, uint64_t mova_scratch_bytes);

// Prepare step: the allocations in order, each with its failure text.
void allocate_device_memory(NativeRuntime& rt);

}  // namespace tembrisol::v2
