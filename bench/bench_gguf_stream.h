// Model files of real widths written tensor by tensor: a head (metadata and
// tensor table up to the data start, as the test suite's GGUF writer lays it
// out) and each tensor's bytes filled by the benchmark as it goes, so a file
// of gigabytes is never held in memory. Shared by the benchmarks whose
// models the test writers describe (DeepSeek4, Bailing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_models.h"

namespace tembrisol::bench {

// Where one tensor's bytes go: offset from the data start, and size.
struct StreamedPlace {
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

// Random f32 values in centre +- spread.
inline void fill_floats(uint8_t* out, uint64_t bytes, float centre, float spread, detail::Rng& rng) {
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
    const float v = centre + spread * static_cast<float>(2.0 * rng.unit() - 1.0);
    std::memcpy(out + i, &v, 4);
  }
}

// The file `name` in the benchmark folder: reused when a file of the whole
// size is there, else written (through a temporary name, renamed at the
// end) with fill(i, bytes, size) giving tensor i's bytes in place order.
// "" when it cannot be written.
inline std::string ensure_streamed_model(const std::string& name, const std::vector<uint8_t>& head,
                                         const std::vector<StreamedPlace>& places,
                                         const std::function<void(size_t, uint8_t*, uint64_t)>& fill) {
  const std::string path = bench_folder() + "/" + name;
  uint64_t total = head.size();
  for (const StreamedPlace& p : places) total = std::max<uint64_t>(total, head.size() + p.offset + p.bytes);
  if (file_size(path) == total) return path;
  std::fprintf(stderr, "writing %s (%.2f GB)\n", path.c_str(), static_cast<double>(total) / 1e9);
  const std::string temporary = path + ".part";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) return "";
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  uint64_t at = head.size();
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < places.size() && ok; ++i) {
    const uint64_t start = head.size() + places[i].offset;
    buffer.assign(start - at, 0);
    ok = std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
    buffer.resize(places[i].bytes);
    fill(i, buffer.data(), places[i].bytes);
    ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
    at = start + places[i].bytes;
  }
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return "";
  }
  return path;
}

}  // namespace tembrisol::bench
