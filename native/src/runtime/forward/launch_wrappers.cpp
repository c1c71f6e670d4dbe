/*
 * Sends named GPU kernel launches through tembrisol_gpu_launch_named and turns any failure into an
 * exception whose text names the kernel's family. Each wrapper can also time its launches for one
 * diagnostic: per-decode kernel profiling, the Gemma 4 prefill profile table, rows-forward launch
 * counters, or a prefill timeline of event pairs. All of their state lives in function-local
 * statics that fill as launches happen. Each matching report or accumulate function reads the
 * recorded events once the stream work has finished, then resets its state for the next round.
 */
#include "runtime/forward/launch_wrappers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "backend/gpu/gpu_launch.h"
#include "platform/environment.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// The message comes from launch_failure_text with the family prefix and the kernel name.
[[noreturn]] void launch_failed(const char* family, const char* name) {
  throw std::runtime_error(launch_failure_text(family, name));
}

// Converts the signed sizes to the unsigned values the launch call takes. A nonzero return means
// failure, and every caller throws.
int launch(const char* name, int32_t grid_x, int32_t grid_y, int32_t block, int32_t shared_bytes,
           void* stream, void** arguments) {
  return tembrisol_gpu_launch_named(name, static_cast<uint32_t>(grid_x), static_cast<uint32_t>(grid_y),
                                    static_cast<uint32_t>(block), static_cast<uint32_t>(shared_bytes),
                                    stream, arguments);
}

// The failure prefix shared by launch_native_kernel and launch_native_kernel_plain.
constexpr const char* kQwenFailure = "native Qwen CUDA kernel failed: ";

bool launch_timing_enabled() {
  static const bool on = env_starts_with("TEMBRISOL_PREFILL_LAUNCH_TIME", '1');
  return on;
}

// A value starting with '2' widens the timeline report from 8 to 512 kernel names.
// prefill_timeline_enabled accepts either '1' or '2'.
bool timeline_wide() {
  static const bool wide = env_starts_with("TEMBRISOL_PREFILL_TIMELINE", '2');
  return wide;
}

}  // namespace

// ---- wrappers -------------------------------------------------------------

void launch_native_kernel(StreamHolder& holder, const char* name, int32_t grid_x, int32_t grid_y,
                          int32_t block, void** arguments, int32_t shared_bytes) {
  // Traces only while the table has a free slot and ensure_kernel_profile_events has allocated
  // every event. Otherwise a profiled launch only increments untraced.
  const bool profiling = !holder.unprofiled && kernel_profile_enabled();
  KernelProfileTable* table = profiling ? &kernel_profile_table() : nullptr;
  const bool traced = table != nullptr && table->cursor < kKernelProfilePairs &&
                      table->events.size() >= 2 * kKernelProfilePairs;
  if (traced) tembrisol_gpu_event_record(table->events[2 * table->cursor], holder.stream);
  if (launch(name, grid_x, grid_y, block, shared_bytes, holder.stream, arguments) != 0) {
    launch_failed(kQwenFailure, name);
  }
  if (traced) {
    tembrisol_gpu_event_record(table->events[2 * table->cursor + 1], holder.stream);
    char label[192];
    // The grid width is part of the label, so one kernel launched with grids 64 and 128 appears as
    // two entries. snprintf truncates the label to 191 characters.
    std::snprintf(label, sizeof label, "%s grid=%u", name, static_cast<uint32_t>(grid_x));
    table->labels[table->cursor] = label;
    table->cursor += 1;
  } else if (table != nullptr) {
    table->untraced += 1;
  }
}

void launch_native_kernel_plain(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                                int32_t block, void** arguments, int32_t shared_bytes) {
  if (launch(name, grid_x, grid_y, block, shared_bytes, rt.streams.main_stream, arguments) != 0) {
    launch_failed(kQwenFailure, name);
  }
}

void launch_main_kernel(NativeRuntime& rt, const char* failure, const char* name, int32_t grid_x, int32_t grid_y,
                        int32_t block, void** arguments) {
  // Unlike the other wrappers, this one takes the failure prefix from the caller and always
  // launches with no shared memory.
  if (launch(name, grid_x, grid_y, block, 0, rt.streams.main_stream, arguments) != 0) launch_failed(failure, name);
}

void launch_rows_kernel(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                        int32_t block, void** arguments, int32_t shared_bytes) {
  constexpr const char* kFailure = "native Qwen rows forward CUDA kernel failed: ";
  void* stream = rt.streams.main_stream;
  const bool counting = launch_counting_enabled();
  if (counting) count_kernel_launch(name, grid_x, grid_y);
  // Timing mode takes precedence over the timeline. It waits for each launch, so every call blocks
  // the host until that kernel finishes.
  if (launch_timing_enabled()) {
    // The pair is created lazily and kept across calls, and a slot whose creation failed is tried
    // again on the next launch.
    static void* pair[2] = {nullptr, nullptr};
    if (pair[0] == nullptr && tembrisol_gpu_timed_event_create(&pair[0]) != 0) pair[0] = nullptr;
    if (pair[1] == nullptr && tembrisol_gpu_timed_event_create(&pair[1]) != 0) pair[1] = nullptr;
    if (pair[0] != nullptr) tembrisol_gpu_event_record(pair[0], stream);
    if (launch(name, grid_x, grid_y, block, shared_bytes, stream, arguments) != 0) {
      launch_failed(kFailure, name);
    }
    // Counts the launch here only if counting mode did not already, so each launch is counted once
    // and its timed milliseconds have an entry to add to.
    if (!counting) count_kernel_launch(name, grid_x, grid_y);
    if (pair[0] != nullptr && pair[1] != nullptr) {
      tembrisol_gpu_event_record(pair[1], stream);
      tembrisol_gpu_event_sync(pair[1]);
      float ms = 0.0f;
      if (tembrisol_gpu_event_elapsed(pair[0], pair[1], &ms) == 0) launch_counters()[name].milliseconds += ms;
    }
    return;
  }
  if (!prefill_timeline_enabled()) {
    if (launch(name, grid_x, grid_y, block, shared_bytes, stream, arguments) != 0) {
      launch_failed(kFailure, name);
    }
    return;
  }
  std::vector<TimelineLaunch>& records = timeline_launches();
  const uint64_t n = records.size();
  // The events come from the shared pool at indices 2n and 2n+1, one pair per record. If either is
  // missing, the kernel still launches but is not recorded.
  void* start = timed_event_at(2 * n);
  void* end = timed_event_at(2 * n + 1);
  if (start != nullptr) tembrisol_gpu_event_record(start, stream);
  if (launch(name, grid_x, grid_y, block, shared_bytes, stream, arguments) != 0) {
    launch_failed(kFailure, name);
  }
  if (start != nullptr && end != nullptr) {
    tembrisol_gpu_event_record(end, stream);
    records.push_back(TimelineLaunch{name, start, end});
  }
}

void launch_gemma4_kernel(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                          int32_t block, void** arguments, int32_t shared_bytes) {
  void* stream = rt.streams.main_stream;
  const bool profiling = kernel_profile_enabled();
  Gemma4ProfileTable* table = profiling ? &gemma4_profile_table() : nullptr;
  // launches counts every profiled launch, including those past the table, which report_profile
  // prints as untraced.
  if (table != nullptr) table->launches += 1;
  // Tracing also requires the events and names that the prefill allocates through
  // ensure_profile_table.
  const bool traced = table != nullptr && table->cursor < kGemma4ProfilePairs &&
                      table->events.size() >= 2 * kGemma4ProfilePairs &&
                      table->names.size() >= kGemma4ProfilePairs;
  if (traced) tembrisol_gpu_event_record(table->events[2 * table->cursor], stream);
  if (launch(name, grid_x, grid_y, block, shared_bytes, stream, arguments) != 0) {
    launch_failed("native Gemma 4 CUDA kernel failed: ", name);
  }
  if (traced) {
    tembrisol_gpu_event_record(table->events[2 * table->cursor + 1], stream);
    // Stores the name pointer, not a copy, so the string must still exist when report_profile
    // reads it.
    table->names[table->cursor] = name;
    table->cursor += 1;
  }
}

void launch_turbo_prefill_kernel(NativeRuntime& rt, const char* name, int32_t grid_x, int32_t grid_y,
                                 void** arguments) {
  // The turbo wrappers fix 256 threads and no shared memory, and differ only in their failure
  // text.
  if (launch(name, grid_x, grid_y, 256, 0, rt.streams.main_stream, arguments) != 0) {
    launch_failed("native Qwen turbo prefill kernel failed: ", name);
  }
}

void launch_turbo_attention_kernel(NativeRuntime& rt, const char* name, int32_t grid_x,
                                   int32_t grid_y, void** arguments) {
  if (launch(name, grid_x, grid_y, 256, 0, rt.streams.main_stream, arguments) != 0) {
    launch_failed("native Qwen turbo attention kernel failed: ", name);
  }
}

// ---- single-token decode kernel profile ----------------------------------

bool kernel_profile_enabled() {
  // Read once. The prefill's profile switch reads the same variable.
  static const bool on = env_starts_with("TEMBRISOL_KERNEL_PROFILE", '1');
  return on;
}

KernelProfileTable& kernel_profile_table() {
  static KernelProfileTable table;
  return table;
}

// Labels are sized before any event is created. If creation fails, the events made so far are kept
// and a later call resumes from that count.
bool ensure_kernel_profile_events() {
  KernelProfileTable& t = kernel_profile_table();
  if (t.events.size() >= 2 * kKernelProfilePairs) return true;
  t.labels.resize(kKernelProfilePairs);
  while (t.events.size() < 2 * kKernelProfilePairs) {
    void* event = nullptr;
    if (tembrisol_gpu_timed_event_create(&event) != 0) return false;
    t.events.push_back(event);
  }
  return true;
}

// Adds each traced pair's time under its label and counts one more decode, which the report
// divides by. Resetting the cursor lets the next decode reuse the slots.
void accumulate_kernel_profile() {
  KernelProfileTable& t = kernel_profile_table();
  for (uint64_t i = 0; i < t.cursor; ++i) {
    float ms = 0.0f;
    if (tembrisol_gpu_event_elapsed(t.events[2 * i], t.events[2 * i + 1], &ms) != 0) continue;
    KernelProfileTotal& total = t.totals[t.labels[i]];
    total.milliseconds += ms;
    total.calls += 1;
  }
  t.cursor = 0;
  t.decodes += 1;
}

void report_kernel_profile() {
  if (!kernel_profile_enabled()) return;
  KernelProfileTable& t = kernel_profile_table();
  double total = 0.0, calls = 0.0;
  for (const auto& [label, entry] : t.totals) {
    total += entry.milliseconds;
    calls += static_cast<double>(entry.calls);
  }
  // With no decodes recorded, d is 1, which avoids dividing by zero.
  const double d = t.decodes == 0 ? 1.0 : static_cast<double>(t.decodes);
  std::vector<std::pair<std::string, KernelProfileTotal>> rows(t.totals.begin(), t.totals.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.milliseconds > b.second.milliseconds;
  });
  std::fprintf(stderr,
               "[kernel-profile] %.2f ms/token of kernel time over %.0f decodes, %.0f launches/token "
               "across %zu distinct kernels (untraced=%llu)\n",
               total / d, d, calls / d, rows.size(), static_cast<unsigned long long>(t.untraced));
  for (const auto& [label, entry] : rows) {
    const double share = total > 0.0 ? entry.milliseconds * 100.0 / total : 0.0;
    // Time per call in microseconds: 3 ms over 1000 calls is 3 us.
    const double per_call = entry.calls != 0 ? entry.milliseconds * 1000.0 / static_cast<double>(entry.calls) : 0.0;
    std::fprintf(stderr, "[kernel-profile]   %-52s %7.3f ms/tok %6.1f%%  %5.1f calls/tok %7.1f us\n",
                 label.c_str(), entry.milliseconds / d, share, static_cast<double>(entry.calls) / d, per_call);
  }
  t.totals.clear();
  t.untraced = 0;
  t.decodes = 0;
}

Gemma4ProfileTable& gemma4_profile_table() {
  static Gemma4ProfileTable table;
  return table;
}

// ---- rows-forward launch counters ----------------------------------------

std::map<std::string, LaunchCounter>& launch_counters() {
  static std::map<std::string, LaunchCounter> counters;
  return counters;
}

// Blocks are grid_x × grid_y, computed in 64 bits after an unsigned cast: a 128 × 8 grid adds
// 1024.
void count_kernel_launch(const char* name, int32_t grid_x, int32_t grid_y) {
  LaunchCounter& c = launch_counters()[name];
  c.calls += 1;
  c.blocks += static_cast<uint64_t>(static_cast<uint32_t>(grid_x)) * static_cast<uint32_t>(grid_y);
}

bool launch_counting_enabled() {
  static const bool on = env_switch_set("TEMBRISOL_PREFILL_LAUNCHES");
  return on;
}

// Sorts by call count and prints each kernel's share of calls and of measured time, plus its
// blocks per call. It then clears the counters.
void report_launches() {
  auto& counters = launch_counters();
  if (counters.empty()) return;
  uint64_t total_calls = 0;
  double total_ms = 0.0;
  for (const auto& [name, c] : counters) {
    total_calls += c.calls;
    total_ms += c.milliseconds;
  }
  std::vector<std::pair<std::string, LaunchCounter>> rows(counters.begin(), counters.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.calls > b.second.calls; });
  std::fprintf(stderr, "[launches] %llu total, %.1f s of measured kernel time\n",
               static_cast<unsigned long long>(total_calls), total_ms / 1000.0);
  for (const auto& [name, c] : rows) {
    const double call_share = total_calls != 0 ? static_cast<double>(c.calls) * 100.0 / static_cast<double>(total_calls) : 0.0;
    const double time_share = total_ms != 0.0 ? c.milliseconds * 100.0 / total_ms : 0.0;
    const double per_call = c.calls != 0 ? static_cast<double>(c.blocks) / static_cast<double>(c.calls) : 0.0;
    std::fprintf(stderr,
                 "[launches] %-34s %8llu calls %5.1f%%  %8.2f s %5.1f%%  %10llu blocks  %6.1f blocks/call\n",
                 name.c_str(), static_cast<unsigned long long>(c.calls), call_share, c.milliseconds / 1000.0,
                 time_share, static_cast<unsigned long long>(c.blocks), per_call);
  }
  counters.clear();
}

// ---- prefill timeline ----------------------------------------------------

std::vector<TimelineLaunch>& timeline_launches() {
  static std::vector<TimelineLaunch> records;
  return records;
}

bool prefill_timeline_enabled() {
  static const bool on = env_starts_with("TEMBRISOL_PREFILL_TIMELINE", '1') ||
                         env_starts_with("TEMBRISOL_PREFILL_TIMELINE", '2');
  return on;
}

// The pool grows on demand up to the index and keeps its events across chunks, since
// report_prefill_timeline clears only the records. If creation fails it returns null, and a later
// call retries.
void* timed_event_at(uint64_t index) {
  static std::vector<void*> pool;
  while (pool.size() <= index) {
    void* event = nullptr;
    if (tembrisol_gpu_timed_event_create(&event) != 0) return nullptr;
    pool.push_back(event);
  }
  return pool[index];
}

void report_prefill_timeline(void* stream) {
  std::vector<TimelineLaunch>& records = timeline_launches();
  if (records.empty()) return;
  // Synchronizing first ensures every recorded event has completed before any elapsed time is
  // read.
  tembrisol_gpu_stream_sync(stream);
  double kernels = 0.0, gaps = 0.0, large_gaps = 0.0;
  size_t large_count = 0;
  std::map<std::string, double> per_name;
  for (size_t i = 0; i < records.size(); ++i) {
    float ms = 0.0f;
    if (tembrisol_gpu_event_elapsed(records[i].start, records[i].end, &ms) == 0) {
      kernels += ms;
      per_name[records[i].name] += ms;
    }
    // A gap is the time from one launch's end to the next launch's start. Gaps over 0.02 ms (20
    // us) are also counted as large.
    if (i > 0 && tembrisol_gpu_event_elapsed(records[i - 1].end, records[i].start, &ms) == 0 && ms > 0.0f) {
      gaps += ms;
      if (ms > 0.02f) {
        large_count += 1;
        large_gaps += ms;
      }
    }
  }
  float wall_ms = 0.0f;
  if (tembrisol_gpu_event_elapsed(records.front().start, records.back().end, &wall_ms) != 0) wall_ms = 0.0f;
  const double wall = wall_ms;
  using Clock = std::chrono::steady_clock;
  // Host time is the real time since the previous report minus this chunk's GPU wall time, clamped
  // at zero. Example: 150 ms since the last report with a 120 ms wall gives 30 ms. The first
  // report shows 0.
  static bool seen = false;
  static Clock::time_point previous;
  const Clock::time_point now = Clock::now();
  double host = 0.0;
  if (seen) {
    const double since = std::chrono::duration<double, std::milli>(now - previous).count() - wall;
    host = since > 0.0 ? since : 0.0;
  }
  seen = true;
  previous = now;
  std::fprintf(stderr,
               "[timeline] %zu launches: wall %.1f ms, kernels %.1f ms, gaps %.1f ms (%zu gaps >20us: "
               "%.1f ms); host before chunk %.1f ms\n",
               records.size(), wall, kernels, gaps, large_count, large_gaps, host);
  std::vector<std::pair<std::string, double>> rows(per_name.begin(), per_name.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const size_t shown = std::min<size_t>(rows.size(), timeline_wide() ? 512 : 8);
  for (size_t i = 0; i < shown; ++i) {
    std::fprintf(stderr, "[timeline]   %-34s %7.2f ms\n", rows[i].first.c_str(), rows[i].second);
  }
  records.clear();
}

}  // namespace tembrisol::v2
