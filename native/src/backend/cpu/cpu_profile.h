// Per-kernel launch profile of the CPU backend (TEMBRISOL_CPU_PROFILE).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tembrisol::v2 {

struct CpuProfileRow {
  std::string name;
  std::uint64_t calls = 0;
  std::uint64_t total_ns = 0;
  bool native = false;
};

// TEMBRISOL_CPU_PROFILE begins with "1"; read once.
bool cpu_profile_enabled() noexcept;

// Adds one launch to the profile (calls + 1, time added, native flag of this
// launch). Never throws; a launch that cannot be recorded is dropped.
void record_cpu_launch(const char* name, std::uint64_t elapsed_ns, bool native) noexcept;

// Copy of the profile, slowest total first.
std::vector<CpuProfileRow> cpu_profile_snapshot();

// Prints the rows of a profile until the running share passes 99 %; nothing
// when the total time is 0.
void print_cpu_profile(std::FILE* out, const std::vector<CpuProfileRow>& rows);

// The export's body: prints the profile to standard error when profiling is on.
void cpu_profile_dump() noexcept;

}  // namespace tembrisol::v2
