/*
 * Implements the CPU backend's device memory and its event and stream handles. Allocations are
 * aligned host blocks. Events and streams live in two maps under one mutex and draw ids from one
 * counter, so an event id and a stream id never collide. An event holds a steady-clock timestamp
 * taken when it is recorded; a stream holds only the value 0.
 */
#include "backend/cpu/cpu_memory.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tembrisol::v2 {
namespace {

constexpr std::uint64_t kBlockAlignment = 256;

// recorded stays false until cpu_event_record, and cpu_event_elapsed rejects such events.
struct CpuEvent {
  bool timed = false;
  std::int64_t timestamp = 0;
  bool recorded = false;
};

struct CpuEventTables {
  std::mutex lock;
  std::unordered_map<std::uint64_t, CpuEvent> events;
  std::unordered_map<std::uint64_t, std::int32_t> streams;
  // Starts at 1, so 0 is never handed out as an id.
  std::atomic<std::uint64_t> next_id{1};
};

CpuEventTables& tables() {
  static CpuEventTables t;
  return t;
}

const CpuEventTables& g_tables_at_load = tables();

bool poison_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("TEMBRISOL_CPU_POISON");
    return value != nullptr && value[0] == '1';
  }();
  return enabled;
}

std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// If the insert throws, the counter has already advanced, so that id is skipped.
int create_event(std::uint64_t* out, bool timed) noexcept {
  if (out == nullptr) return -1;
  try {
    CpuEventTables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    const std::uint64_t id = t.next_id.fetch_add(1);
    t.events.emplace(id, CpuEvent{timed, 0, false});
    *out = id;
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace

void* cpu_device_alloc(std::uint64_t bytes) noexcept {
  // Below this limit, bytes + 255 fits in 64 bits. Example: 300 bytes rounds to (300 + 255) / 256
  // * 256 = 512, and 0 bytes gives 256. The rounding also gives aligned_alloc a size that is a
  // multiple of the alignment.
  if ((bytes == 0 ? 1 : bytes) >= 0xFFFFFFFFFFFFFF00ULL) return nullptr;
  const std::uint64_t size = bytes == 0 ? kBlockAlignment : (bytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  void* block = std::aligned_alloc(kBlockAlignment, size);
  // The poison covers the whole rounded size, padding included.
  if (block != nullptr && poison_enabled()) std::memset(block, 0xAB, size);
  return block;
}

void cpu_device_free(void* block) noexcept { std::free(block); }

int cpu_copy(void* destination, const void* source, std::uint64_t bytes) noexcept {
  if (destination == nullptr || source == nullptr) return -1;
  std::memmove(destination, source, bytes);
  return 0;
}

int cpu_fill(void* block, int value, std::uint64_t bytes) noexcept {
  if (block == nullptr) return -1;
  std::memset(block, value & 0xFF, bytes);
  return 0;
}

int cpu_event_create(std::uint64_t* out) noexcept { return create_event(out, false); }

int cpu_timed_event_create(std::uint64_t* out) noexcept { return create_event(out, true); }

// Recording again overwrites the timestamp.
int cpu_event_record(std::uint64_t event) noexcept {
  CpuEventTables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.events.find(event);
  if (it == t.events.end()) return -1;
  it->second.timestamp = steady_nanoseconds();
  it->second.recorded = true;
  return 0;
}

int cpu_event_elapsed(std::uint64_t start, std::uint64_t end, float* out) noexcept {
  if (out == nullptr) return -1;
  CpuEventTables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  auto a = t.events.find(start);
  auto b = t.events.find(end);
  if (a == t.events.end() || b == t.events.end() || !a->second.recorded || !b->second.recorded) return -1;
  *out = static_cast<float>(b->second.timestamp - a->second.timestamp) / 1000000.0f;
  return 0;
}

int cpu_event_destroy(std::uint64_t event) noexcept {
  CpuEventTables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  t.events.erase(event);
  return 0;
}

int cpu_stream_create(std::uint64_t* out) noexcept {
  if (out == nullptr) return -1;
  try {
    CpuEventTables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    const std::uint64_t id = t.next_id.fetch_add(1);
    t.streams.emplace(id, 0);
    *out = id;
    return 0;
  } catch (...) {
    return -1;
  }
}

int cpu_stream_destroy(std::uint64_t stream) noexcept {
  CpuEventTables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  t.streams.erase(stream);
  return 0;
}

}  // namespace tembrisol::v2
