// Quantization of a Hugging Face tensor catalogue into GGML blocks: the ten
// target types, the per-tensor target rule, and the parallel driver whose
// result the pack cache stores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/hf_catalogue.h"
#include "quant/imatrix.h"

namespace tembrisol::v2 {

// Target GGML type ids of an import.
struct QuantizationSettings {
  uint32_t default_type = 0;
  uint32_t token_embd_type = 0;
  uint32_t output_type = 0;
  uint32_t fallback_type = 0;  // tensors no block type fits
};

struct QuantizedTensorEntry {
  std::string name;
  std::vector<uint64_t> dims;  // innermost first
  uint32_t type = 0;
  uint64_t offset = 0;  // in QuantizedWeights::data
  uint64_t size = 0;
};

// Every tensor's blocks back to back in catalogue order, no gaps.
struct QuantizedWeights {
  std::vector<uint8_t> data;
  std::vector<QuantizedTensorEntry> entries;
  uint64_t source_bytes = 0;
};

struct QuantTarget {
  uint32_t type;
  uint32_t block_values;
  int32_t block_bytes;
  int32_t rank;   // quality order, smallest first
  uint32_t wider; // next wider target
};

extern const QuantTarget kQuantTargets[10];

// These three throw "unknown quantization target" for other ids.
int32_t quant_target_block_bytes(uint32_t type);
uint32_t quant_target_block_size(uint32_t type);
int32_t quant_target_rank(uint32_t type);
// Q2_K, IQ2_XS -> Q3_K; Q3_K, IQ3_XXS -> Q4_K; Q4_K, IQ4_XS -> Q5_K; others unchanged.
uint32_t widen_quant_target(uint32_t type);

// The target type of one catalogue tensor under the settings.
uint32_t quant_target_of(const HfTensorEntry& entry, const QuantizationSettings& settings);

// Bytes the catalogue will take once quantized; reads no tensor data.
uint64_t quantized_size(const HfTensorCatalogue& catalogue, const QuantizationSettings& settings);

// Quantizes every tensor on an OpenMP team of omp_team_limit() threads. importance
// may be null; the IQ targets use its entry for a tensor when one fits.
QuantizedWeights quantize_catalogue(const HfTensorCatalogue& catalogue,
                                    const QuantizationSettings& settings,
                                    const ImportanceMatrix* importance);

void free_quantized_weights(QuantizedWeights& weights);

}  // namespace tembrisol::v2
