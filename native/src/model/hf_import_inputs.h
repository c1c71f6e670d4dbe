// What a Hugging Face checkpoint import reads before it touches any tensor:
// the folder's text files and shard list, the quantization settings, the
// importance matrix and the pack cache paths to try.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/arch_config.h"
#include "model/pack_cache.h"
#include "model/quant_driver.h"
#include "text/json.h"

namespace tembrisol::v2 {

// The whole file, or an empty text when it cannot be read (or is not a
// regular file).
std::string read_text_file(const std::string& path);

// folder/name, else folder/../tokenizer/name, else folder/../processor/name;
// the first with text wins, and its path goes to found_path when given.
std::string read_checkpoint_file(const std::string& folder, const std::string& name,
                                 std::string* found_path = nullptr);

// Parses the text of the file at path; a JSON fault's text names the file.
JsonValue parse_json_file(const std::string& text, const std::string& path);

// Reads, parses and interprets folder/config.json; its text goes to
// config_text. Every refusal names the file: "cannot read config.json: ..."
// for an empty or unreadable one, else the reader's text with the path.
ArchConfig read_config_json(const std::string& folder, std::string* config_text);

// folder/<name>.safetensors for every such entry, in byte-wise order; throws
// "no .safetensors files in <folder>" when there is none.
std::vector<std::string> list_safetensors_files(const std::string& folder);

// One stat per path; throws "cannot stat <path>".
std::vector<ShardStat> stat_checkpoint_shards(const std::vector<std::string>& paths);

// The settings of one of "IQ2_XS", "Q2_K", "IQ3_XXS", "Q3_K", "IQ4_XS",
// "Q4_K", "Q5_K", "Q6_K", "Q8_0", "F32" (exact spelling); false otherwise.
bool parse_quant_name(const std::string& text, QuantizationSettings& out);

// The per-architecture defaults, then TEMBRISOL_HF_QUANT when set (ignored
// for autoencoders); throws the must-be-one-of text for a name it rejects.
QuantizationSettings import_quant_settings(const std::string& architecture);

bool is_autoencoder_architecture(const std::string& architecture);

// Advice texts: empty when the settings are fine.
std::string moe_quant_refusal(const QuantizationSettings& settings, const ArchConfig& config);
std::string imatrix_refusal(const QuantizationSettings& settings, bool have_imatrix);

// The importance matrix of an import (TEMBRISOL_HF_IMATRIX, else
// folder/imatrix.dat), or an empty path. Throws when the variable names a
// file that cannot be read.
std::string find_imatrix_file(const std::string& folder, ShardStat& stat);

// Whether an importance matrix is used for these settings (IQ targets only).
bool settings_use_imatrix(const QuantizationSettings& settings);

// Where to look for and write the pack of this key, in order. An import
// creates the user cache folder here; a query that only looks passes
// create_cache_folder false and creates nothing.
std::vector<std::string> pack_cache_candidates(const std::string& folder, uint64_t key,
                                               bool create_cache_folder = true);

}  // namespace tembrisol::v2
