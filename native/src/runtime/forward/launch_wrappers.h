// The launch wrappers every forward pass goes through, one per calling
// family: each fixes the stream, turns a failed launch into a thrown error
// naming the family and the kernel, and feeds the family's profile. The
// profiles live here too: the per-token kernel profile of the single-token
// decode (TEMBRISOL_KERNEL_PROFILE), the per-name launch counters of the rows
// forward (TEMBRISOL_PREFILL_LAUNCHES, TEMBRISOL_PREFILL_LAUNCH_TIME) and the
// prefill timeline (TEMBRISOL_PREFILL_TIMELINE). All profile state is
// process-wide and unlocked: one thread drives the forward passes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The stream the decode's next launch goes to: the main stream, or the
// capture stream while a block is recorded into a graph.
struct StreamHolder {
  void* stream = nullptr;
  // The multi-sequence decode's launches stay out of the kernel profile.
  bool unprofiled = false;
};

// Single-token decode and its blocks: the holder's stream, profiled (plain
// when the holder is unprofiled).
void launch_native_kernel(StreamHolder& holder, const char* name, int32_t grid_x, int32_t grid_y,
                          int32_t block, void** arguments, int32_t shared_bytes);
// Multi-sequence decode: the main stream, unprofiled.
void launch_native_kernel_plain(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                                int32_t block, void** arguments, int32_t shared_bytes);
// Rows (prefill) forward: the main stream, counted, timed or on the timeline.
void launch_rows_kernel(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                        int32_t block, void** arguments, int32_t shared_bytes);
// Gemma 4 prefill: the main stream, into the Gemma 4 profile table.
void launch_gemma4_kernel(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                          int32_t block, void** arguments, int32_t shared_bytes);
// TurboQuant prefill and cuBLAS-path attention: 256 threads, no shared memory.
void launch_turbo_prefill_kernel(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                                 void** arguments);
void launch_turbo_attention_kernel(NativeRuntime& rt, const char* name, int32_t grid_x,
                                   int32_t grid_y, void** arguments);

// Engine-side steps (the MTP heads, the fold repair): the main stream,
// unprofiled; a failed launch throws `failure` followed by the kernel name.
void launch_main_kernel(NativeRuntime& rt, const char* failure, const char* name, int32_t grid_x, int32_t grid_y,
                        int32_t block, void** arguments);

// Launches with the argument pointers built from the values given; each value
// must have exactly the type of the kernel's parameter at its place.
template <typename... Values>
void launch_main(NativeRuntime& rt, const char* failure, const char* name, int32_t grid_x, int32_t grid_y,
                 int32_t block, Values... values) {
  void* arguments[] = {static_cast<void*>(&values)...};
  launch_main_kernel(rt, failure, name, grid_x, grid_y, block, arguments);
}

template <typename... Values>
void launch_decode(StreamHolder& holder, const char* name, int32_t grid_x, int32_t grid_y,
                   int32_t block, int32_t shared_bytes, Values... values) {
  void* arguments[] = {static_cast<void*>(&values)...};
  launch_native_kernel(holder, name, grid_x, grid_y, block, arguments, shared_bytes);
}

// ---- single-token decode kernel profile --------------------------------

inline constexpr uint64_t kKernelProfilePairs = 4096;

struct KernelProfileTotal {
  double milliseconds = 0.0;
  uint64_t calls = 0;
};

struct KernelProfileTable {
  std::vector<void*> events;  // before/after pairs, 2 x kKernelProfilePairs once sized
  std::vector<std::string> labels;
  uint64_t cursor = 0;
  uint64_t untraced = 0;
  std::map<std::string, KernelProfileTotal> totals;
  uint64_t decodes = 0;
};

// TEMBRISOL_KERNEL_PROFILE starting with "1", read once.
bool kernel_profile_enabled();
KernelProfileTable& kernel_profile_table();
// Creates the timing events and labels on first use; false when events
// cannot be made (the profile then only counts untraced launches).
bool ensure_kernel_profile_events();
// After a token's final synchronisation: adds each recorded pair's time to its
// label, rewinds the cursor and counts the token.
void accumulate_kernel_profile();
// Prints and clears the totals (only with the profile on).
void report_kernel_profile();

// ---- Gemma 4 prefill profile --------------------------------------------

inline constexpr uint64_t kGemma4ProfilePairs = 0xC000;

// Created, sized and read by the Gemma 4 prefill; launches record only while
// the cursor has a pair left.
struct Gemma4ProfileTable {
  std::vector<void*> events;  // 2 x kGemma4ProfilePairs once sized
  std::vector<const char*> names;
  uint64_t cursor = 0;
  uint64_t launches = 0;  // every launch of the chunk while profiling
};
Gemma4ProfileTable& gemma4_profile_table();

// ---- rows-forward launch counters ----------------------------------------

struct LaunchCounter {
  uint64_t calls = 0;
  uint64_t blocks = 0;
  double milliseconds = 0.0;
};

std::map<std::string, LaunchCounter>& launch_counters();
void count_kernel_launch(const char* name, int32_t grid_x, int32_t grid_y);
// TEMBRISOL_PREFILL_LAUNCHES present, read once.
bool launch_counting_enabled();
// Prints and clears the counters (when there are any).
void report_launches();

// ---- prefill timeline ----------------------------------------------------

struct TimelineLaunch {
  const char* name = nullptr;
  void* start = nullptr;
  void* end = nullptr;
};

std::vector<TimelineLaunch>& timeline_launches();
bool prefill_timeline_enabled();
// The index-th event of the pool, created on demand; null when an event
// cannot be made.
void* timed_event_at(uint64_t index);
// Prints and clears the records; the event pool stays.
void report_prefill_timeline(void* stream);

}  // namespace tembrisol::v2
