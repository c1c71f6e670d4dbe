// Reader of safetensors shard headers: an eight-byte header length, a JSON
// object describing every tensor, then the raw tensor bytes. Only the header
// is read; every entry is checked against the file before anyone relies on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tembrisol::v2 {

struct SafetensorsEntry {
  std::string name;
  std::vector<uint64_t> shape;  // innermost first (the header's order reversed)
  uint32_t type = 0;            // GGML id: 30 BF16, 1 F16, 0 F32
  uint64_t offset = 0;          // absolute file offset of the data
  uint64_t size = 0;            // bytes
  // More dimensions than a tensor record holds; the catalogue refuses it.
  uint8_t rank_above_four = 0;
};

// Reads the header of a shard mapped at bytes[0, byte_count) into entries
// (in byte-wise name order) and the data start 8 + header length. Throws
// std::runtime_error at the first fault; entries is left untouched then.
void read_safetensors_header(std::vector<SafetensorsEntry>& entries, uint64_t& data_start,
                             const uint8_t* bytes, uint64_t byte_count);

}  // namespace tembrisol::v2
