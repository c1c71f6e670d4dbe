// The test process's own address space, for tests that limit it
// (RLIMIT_AS) to make a later mapping fail.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tembrisol::test {

// The address space the process has mapped (VmSize), in bytes; 0 when it
// cannot be read.
inline uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace tembrisol::test
