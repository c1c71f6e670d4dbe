// The model files the benchmarks write for themselves: where they live and
// writing one only when no complete copy is there yet.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tembrisol::bench {

// TEMBRISOL_BENCH_DIR, else TMPDIR, else /tmp.
inline std::string bench_folder() {
  const char* dir = std::getenv("TEMBRISOL_BENCH_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

inline uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The path of `name` in the benchmark folder, written from `bytes` unless a
// file of that size is there already; "" when it cannot be written (a
// partial file is removed).
inline std::string ensure_bench_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = bench_folder() + "/" + name;
  if (file_size(path) == bytes.size()) return path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(path.c_str());
    return "";
  }
  return path;
}

}  // namespace tembrisol::bench
