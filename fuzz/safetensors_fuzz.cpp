// Safetensors header reader on the input bytes as a mapped shard.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "model/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tembrisol::v2::SafetensorsEntry> entries;
  uint64_t data_start = 0;
  try {
    tembrisol::v2::read_safetensors_header(entries, data_start, data, size);
  } catch (const std::exception&) {
  }
  return 0;
}
