/*
 * Accumulates each kernel name's launch count and total nanoseconds under a mutex, and reports the
 * totals sorted by time. TEMBRISOL_CPU_PROFILE is read once. cpu_profile_dump copies the table
 * with cpu_profile_snapshot and prints it to standard error.
 */
#include "backend/cpu/cpu_profile.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tembrisol::v2 {
namespace {

struct ProfileEntry {
  std::uint64_t calls = 0;
  std::uint64_t total_ns = 0;
  // The flag of the most recent launch, so a kernel run both ways shows only the last one.
  bool native = false;
};

struct CpuLaunchProfile {
  std::mutex lock;
  std::unordered_map<std::string, ProfileEntry> entries;
};

CpuLaunchProfile& launch_profile() {
  static CpuLaunchProfile profile;
  return profile;
}

const CpuLaunchProfile& g_profile_at_load = launch_profile();

}  // namespace

bool cpu_profile_enabled() noexcept {
  static const bool enabled = [] {
    const char* value = std::getenv("TEMBRISOL_CPU_PROFILE");
    return value != nullptr && value[0] == '1';
  }();
  return enabled;
}

void record_cpu_launch(const char* name, std::uint64_t elapsed_ns, bool native) noexcept {
  try {
    CpuLaunchProfile& profile = launch_profile();
    std::lock_guard<std::mutex> guard(profile.lock);
    // operator[] creates a zeroed entry on a name's first launch; an allocation failure is
    // swallowed below.
    ProfileEntry& entry = profile.entries[name];
    entry.calls += 1;
    entry.total_ns += elapsed_ns;
    entry.native = native;
  } catch (...) {
  }
}

std::vector<CpuProfileRow> cpu_profile_snapshot() {
  std::vector<CpuProfileRow> rows;
  {
    CpuLaunchProfile& profile = launch_profile();
    std::lock_guard<std::mutex> guard(profile.lock);
    // Rows are copied under the lock and sorted after it is released.
    rows.reserve(profile.entries.size());
    for (const auto& [name, entry] : profile.entries) {
      rows.push_back(CpuProfileRow{name, entry.calls, entry.total_ns, entry.native});
    }
  }
  // std::sort is not stable, so rows with equal totals come out in no fixed order.
  std::sort(rows.begin(), rows.end(),
            [](const CpuProfileRow& a, const CpuProfileRow& b) { return a.total_ns > b.total_ns; });
  return rows;
}

void print_cpu_profile(std::FILE* out, const std::vector<CpuProfileRow>& rows) {
  std::uint64_t sum = 0;
  for (const CpuProfileRow& row : rows) sum += row.total_ns;
  // An empty or all-zero profile returns here, before the share is computed by dividing by sum.
  if (sum == 0) return;
  std::fprintf(out, "\n[tembrisol-cpu] launch profile (%.1f ms total)\n", sum / 1e6);
  std::fprintf(out, "  %-38s %8s %10s %7s %8s  %s\n", "kernel", "calls", "total ms", "share",
               "us/call", "impl");
  double running = 0.0;
  for (const CpuProfileRow& row : rows) {
    const double share = static_cast<double>(row.total_ns) * 100.0 / static_cast<double>(sum);
    // Microseconds per call: 3 calls totalling 4,500,000 ns print 1500.0.
    const double per_call = row.calls != 0 ? row.total_ns / 1000.0 / row.calls : 0.0;
    std::fprintf(out, "  %-38s %8llu %10.3f %6.1f%% %8.1f  %s\n", row.name.c_str(),
                 static_cast<unsigned long long>(row.calls), row.total_ns / 1e6, share, per_call,
                 row.native ? "native" : "emulated");
    running += share;
    // The row that crosses 99 % is printed before the loop stops. Example: shares 90, 8 and 1.5
    // give running totals 90, 98 and 99.5, so all three rows print.
    if (running > 99.0) break;
  }
}

void cpu_profile_dump() noexcept {
  if (!cpu_profile_enabled()) return;
  try {
    print_cpu_profile(stderr, cpu_profile_snapshot());
  } catch (...) {
  }
}

}  // namespace tembrisol::v2
