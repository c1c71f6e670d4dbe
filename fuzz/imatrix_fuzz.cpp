// Legacy importance-matrix reader, which takes a path: the input goes
// through a temporary file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "quant/imatrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process; the process id keeps parallel fuzzing processes from sharing one file.
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/tembrisol-imatrix-fuzz-" +
           std::to_string(getpid()) + ".dat";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  // If the file cannot be created, the input is skipped.
  if (f == nullptr) return 0;
  // An empty input leaves an empty file.
  if (size != 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    (void)tembrisol::v2::read_imatrix_dat(path);
  } catch (const std::exception&) {
  }
  // Removed after every input, whether the reader returned or threw.
  std::remove(path.c_str());
  return 0;
}
