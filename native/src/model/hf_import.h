// Opening a Hugging Face checkpoint folder: configuration, chat template,
// generation settings and tokenizer into the model, then the weights in GGML
// block formats, from the pack cache when a valid one exists, else quantized
// from the safetensors shards and written to a new pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/hf_catalogue.h"
#include "model/model.h"
#include "model/quant_driver.h"

namespace tembrisol::v2 {

// Maps one safetensors shard into child (which then owns the mapping) and
// reads its header; every failure text names the shard.
HfShard map_hf_shard(const std::string& path, TembrisolV2Model& child);

// A folder holding config.json.
bool is_hf_checkpoint_dir(const std::string& path);

// Fills a freshly constructed model from the folder. Throws
// std::runtime_error; a partly filled model is then the caller's to destroy.
void load_hf_checkpoint(const std::string& folder, TembrisolV2Model& model);

// Replaces the model's tensor table with the entries, whose data lies at
// data_base + data_offset + entry offset, then finds the MTP layer.
void install_pack_tensors(TembrisolV2Model& model, const std::vector<QuantizedTensorEntry>& entries,
                          const uint8_t* data_base, uint64_t data_offset);

}  // namespace tembrisol::v2
