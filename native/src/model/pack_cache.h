// The quantized-weights pack cache: a file holding the quantized tensors of
// an imported checkpoint, named and validated by a key over everything that
// decides them, laid out so that a read-only mapping serves the tensors in
// place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/quant_driver.h"

namespace tembrisol::v2 {

// A shard's or importance matrix's identity in the key: no contents, only
// the name after the last separator, the size and the modification time
// (whole seconds times 1e9).
struct ShardStat {
  std::string name;
  uint64_t size = 0;
  uint64_t mtime = 0;
};

// The validated table of a mapped pack.
struct PackTable {
  std::vector<QuantizedTensorEntry> entries;
  uint64_t data_offset = 0;  // D: where the tensor data starts in the file
  uint64_t data_bytes = 0;
};

inline constexpr char kPackMagic[8] = {'T', 'E', 'M', 'B', 'R', 'I', 'S', 'Q'};
inline constexpr uint64_t kPackHeaderBytes = 56;
// The model's tensor table holds at most this many dimensions per tensor.
inline constexpr uint32_t kPackMaxDims = 4;

uint64_t pack_cache_key(const std::string& config_text, const QuantizationSettings& settings,
                        const std::vector<ShardStat>& shards, const ShardStat* imatrix);

// "tembrisol-%016llx.cache".
std::string pack_cache_file_name(uint64_t key);

std::vector<uint8_t> serialize_pack_table(const std::vector<QuantizedTensorEntry>& entries);

// 56 + table bytes rounded up to a multiple of 4096.
uint64_t pack_data_offset(uint64_t table_bytes);

// Writes the pack through a fresh temporary file beside path and renames it
// over path; true when the complete pack is in place. Never throws.
bool write_pack_cache(const std::string& path, const QuantizedWeights& weights, uint64_t key) noexcept;

// True when bytes[0, count) are a complete pack for key whose every entry has
// at most four dimensions and exactly the bytes its shape and type need.
// Never throws; false means the file is to be treated as absent.
bool read_pack_cache(const uint8_t* bytes, uint64_t count, uint64_t key, PackTable& out) noexcept;

}  // namespace tembrisol::v2
