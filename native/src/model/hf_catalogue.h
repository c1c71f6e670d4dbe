// The tensors of a Hugging Face checkpoint under GGUF-style names: for each,
// its dimensions, source type and the byte ranges of the mapped shards that
// hold it. No tensor data lives here; the shard mappings must stay mapped
// while a catalogue is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tembrisol::v2 {

// One byte range of a shard mapping.
struct HfSourcePiece {
  const uint8_t* base = nullptr;  // the shard mapping
  uint64_t offset = 0;            // absolute byte offset in that mapping
  uint64_t bytes = 0;
};

// Element transform applied while a tensor is read.
enum HfValueTransform : uint32_t {
  kHfValueNone = 0,
  kHfValueAddOne = 1,       // norm weights stored as offsets from 1
  kHfValueNegativeExp = 2,  // a stored logarithm: v becomes -exp(v)
};

struct HfTensorEntry {
  std::string name;
  std::vector<uint64_t> dims;  // innermost first
  uint32_t source_type = 0;    // GGML id: 0 F32, 1 F16 or 30 BF16
  uint64_t offset = 0;         // file offset of a tensor taken whole; 0 when stacked
  uint64_t bytes = 0;          // source byte size
  std::vector<HfSourcePiece> pieces;  // the tensor's bytes, concatenated in order
  uint32_t value_transform = kHfValueNone;
  // Empty, or: in every run of permutation.size() x permutation_block
  // elements, output block t is source block permutation[t] of the run.
  std::vector<uint32_t> permutation;
  uint64_t permutation_block = 0;
};

using HfTensorCatalogue = std::vector<HfTensorEntry>;

}  // namespace tembrisol::v2
