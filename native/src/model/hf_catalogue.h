// The tensors of a Hugging Face checkpoint under GGUF-style names: for each,
// its dimensions, source type and the byte ranges of the mapped shards that
// hold it. No tensor data lives here; the shard mappings must stay mapped
// while a catalogue is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/arch_config.h"
#include "model/safetensors.h"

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

// The answer for one Hugging Face tensor name.
struct HfNameMapping {
  bool mapped = false;
  bool ignored = false;  // left out of the catalogue (set together with mapped)
  std::string name;      // the GGUF-style name
  uint32_t layer = 0;    // block index (the MTP block's for MTP tensors)
  bool stacked = false;  // one part of a stacked tensor (an expert, or q, k or v)
  uint32_t part = 0;     // expert index, or 0 q, 1 k, 2 v
};

// One opened shard: its header entries, where its data begins, and the base
// of its read-only mapping.
struct HfShard {
  std::vector<SafetensorsEntry> entries;
  uint64_t data_start = 0;
  const uint8_t* base = nullptr;
};

// Chooses the mapping by config.architecture; never throws for an unknown
// name (mapped stays false).
HfNameMapping map_hf_tensor_name(const std::string& hf_name, const ArchConfig& config);

// True when name is prefix, one or more decimal digits and a full stop; the
// digits give index, everything after the full stop is rest.
bool parse_layer_prefix(const std::string& name, const std::string& prefix, uint32_t* index,
                        std::string* rest);

// The value transform of a Qwen3.5 tensor by its GGUF name.
uint32_t classify_qwen35_tensor(const std::string& gguf_name);

// Rewrites a Qwen3.5 linear-attention tensor's pieces (or sets its column
// permutation) so that value heads come out interleaved rather than grouped by
// key head. Throws when the config's head counts do not fit the tensor.
void reorder_linear_attention_heads(HfTensorEntry& entry, const ArchConfig& config,
                                    const uint8_t* base, const SafetensorsEntry& source);

// Maps, filters and stacks every shard entry into the catalogue without
// reading tensor data. Throws std::runtime_error on the first fault.
HfTensorCatalogue build_hf_catalogue(const std::vector<HfShard>& shards, const ArchConfig& config);

}  // namespace tembrisol::v2
