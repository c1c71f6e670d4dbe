// Readers of a Hugging Face checkpoint's config.json (and of the
// end-of-sequence id in generation_config.json) into ArchConfig, the record
// the GGUF reader fills from metadata, so that everything after opening sees
// one configuration whatever the file format.
#pragma once

#include <cstdint>

#include "model/arch_config.h"
#include "text/json.h"

namespace tembrisol::v2 {

// Most layers a config.json may declare; far above any real model, far
// below a count that would make the per-layer tables huge.
inline constexpr uint64_t kHfMaxBlockCount = 65536;

// Chooses the family reader by "_class_name", "model_type" or the first
// "architectures" entry. Throws std::runtime_error for unsupported models.
ArchConfig read_hf_config(const JsonValue& root);

// True when generation_config.json names an end-of-sequence id; writes it.
// Never throws.
bool read_generation_eos(const JsonValue& root, int32_t* eos_token_id);

ArchConfig read_qwen3_config(const JsonValue& config);
ArchConfig read_qwen35_config(const JsonValue& config);
ArchConfig read_qwen3vl_config(const JsonValue& config);
ArchConfig read_bailing_config(const JsonValue& config);
ArchConfig read_zimage_dit_config(const JsonValue& config);
ArchConfig read_autoencoder_kl_config(const JsonValue& config);
ArchConfig read_qwenimage_dit_config(const JsonValue& config);
ArchConfig read_qwenimage_vae_config(const JsonValue& config);

// Diffusers folders name their model class in "_class_name".
bool is_zimage_dit_config(const JsonValue& root);
bool is_autoencoder_kl_config(const JsonValue& root);
bool is_qwenimage_dit_config(const JsonValue& root);
bool is_qwenimage_vae_config(const JsonValue& root);

}  // namespace tembrisol::v2
