/*
 * Fills the fixed-size records a host reads about an opened model, its configuration and single
 * tensors, and lists the quantization choices of a checkpoint folder. Text goes through copy_text,
 * which truncates to the record's array and terminates it. List lengths go through count32, which
 * saturates at UINT32_MAX. Each fill routine zeroes its record first, so any field it does not set
 * reads as zero. list_hf_quant_options maps only the shard headers and builds the tensor
 * catalogue. For each of ten option names it then records either advice against the choice or an
 * estimated size plus where that choice's pack cache would be found.
 */
#include "model/model_records.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/hf_catalogue.h"
#include "model/hf_config.h"
#include "model/hf_import.h"
#include "model/hf_import_inputs.h"
#include "model/safetensors.h"
#include "platform/file_ops.h"
#include "text/json.h"

namespace tembrisol::v2 {

namespace {

// Copies at most N - 1 bytes and always terminates.
template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  // For N = 4 and "abcdef", n is 3 and dst becomes "abc" plus the terminator; an empty src yields
  // just the terminator.
  const size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Clamps instead of wrapping: a length of 2^32 + 5 reads as UINT32_MAX, not 5.
uint32_t count32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

}  // namespace

void fill_model_info(const TembrisolV2Model* model, ModelInfo* out) {
  if (model == nullptr || out == nullptr) throw std::runtime_error("invalid model info handle");
  // Zeroing first leaves padding and the unused tail of each text array at zero rather than
  // whatever the caller's memory held.
  std::memset(out, 0, sizeof *out);
  out->version = model->gguf_version;
  out->tensor_count = model->tensor_count();
  out->metadata_key_count = model->metadata_key_count;
  out->file_bytes = model->file_bytes;
  out->alignment = model->alignment;
  copy_text(out->architecture, model->architecture);
  copy_text(out->name, model->name);
  // The format text comes from the virtual format_name(), not from the format field directly.
  copy_text(out->format, model->format_name());
}

void fill_model_config(const TembrisolV2Model* model, ModelConfig* out) {
  if (model == nullptr || out == nullptr) throw std::runtime_error("invalid model config handle");
  std::memset(out, 0, sizeof *out);
  const ArchConfig& c = model->config;
  copy_text(out->architecture, c.architecture);
  out->embedding_length = c.embedding_length;
  out->block_count = c.block_count;
  out->head_count = c.head_count;
  out->head_count_kv = c.head_count_kv;
  out->context_length = c.context_length;
  out->feed_forward_width = c.feed_forward_width;
  out->expert_count = c.expert_count;
  out->expert_used_count = c.expert_used_count;
  out->vocab_size = c.vocab_size;
  out->rope_dimension_count = c.rope_dimension_count;
  out->full_attention_interval = c.full_attention_interval;
  out->sliding_window = c.sliding_window;
  // Only the lengths of the sliding-window layer list, the compress ratios and the target layers
  // cross into the record; their contents are not copied.
  out->sliding_window_layer_count = count32(c.sliding_window_layers.size());
  out->layer_norm_rms_epsilon = c.layer_norm_rms_epsilon;
  out->rope_freq_base = c.rope_freq_base;
  out->eos_token_id = c.eos_token_id;
  out->eot_token_id = c.eot_token_id;
  out->bos_token_id = c.bos_token_id;
  out->q_lora_rank = c.q_lora_rank;
  out->kv_lora_rank = c.kv_lora_rank;
  out->output_lora_rank = c.output_lora_rank;
  out->output_group_count = c.output_group_count;
  out->indexer_head_count = c.indexer_head_count;
  out->indexer_key_length = c.indexer_key_length;
  out->indexer_top_k = c.indexer_top_k;
  out->hyper_connection_count = c.hyper_connection_count;
  out->hyper_connection_sinkhorn_iterations = c.hyper_connection_sinkhorn_iterations;
  out->expert_shared_count = c.expert_shared_count;
  out->hash_layer_count = c.hash_layer_count;
  out->compress_ratio_count = count32(c.compress_ratios.size());
  out->hyper_connection_epsilon = c.hyper_connection_epsilon;
  out->compress_rope_freq_base = c.compress_rope_freq_base;
  out->rope_scaling_factor = c.rope_scaling_factor;
  out->rope_yarn_beta_fast = c.rope_yarn_beta_fast;
  out->rope_yarn_beta_slow = c.rope_yarn_beta_slow;
  out->rope_scaling_original_context_length = c.rope_scaling_original_context_length;
  out->block_size = c.block_size;
  out->target_layer_count = count32(c.target_layers.size());
  out->mask_token_id = c.mask_token_id;
  out->logit_scale = c.logit_scale;
  out->final_logit_softcapping = c.final_logit_softcapping;
  out->expert_group_count = c.expert_group_count;
  out->expert_group_used_count = c.expert_group_used_count;
  out->group_norm_groups = c.group_norm_groups;
  out->value_expert_count = c.value_expert_count;
  out->value_expert_used_count = c.value_expert_used_count;
}

int fill_tensor_info(const TensorRecord& record, TensorInfo* out) {
  // Unlike the two fill routines above, this one has no null check: out must point at a valid
  // record.
  std::memset(out, 0, sizeof *out);
  // A pack entry may have more than four dimensions: the count says so, the
  // array holds the first four.
  out->dimension_count = count32(record.dims.size());
  // A six-dimensional pack entry reports dimension_count 6 with only dims[0] to dims[3] filled.
  const size_t dims = std::min<size_t>(record.dims.size(), 4);
  for (size_t i = 0; i < dims; ++i) out->dims[i] = record.dims[i];
  out->type = static_cast<uint32_t>(record.type);
  out->offset = record.offset;
  out->size = record.size;
  copy_text(out->name, record.name);
  return 0;
}

void list_hf_quant_options(const char* folder, QuantOption* out, uint32_t capacity, int32_t* count) {
  static const char* const kOptionNames[] = {"IQ2_XS", "Q2_K", "IQ3_XXS", "Q3_K", "IQ4_XS",
                                             "Q4_K",   "Q5_K", "Q6_K",    "Q8_0", "F32"};
  constexpr uint32_t kOptionCount = sizeof kOptionNames / sizeof kOptionNames[0];
  if (folder == nullptr || out == nullptr || count == nullptr) {
    throw std::runtime_error("directory, output and count are required");
  }
  // Checked before the folder is read. *count is zeroed right after and set to ten only after the
  // loop, so an exception from reading the config, mapping shards or building the catalogue leaves
  // it at zero.
  if (capacity < kOptionCount) throw std::runtime_error("quantization option buffer is too small");
  *count = 0;

  const std::string dir = folder;
  std::string config_text;
  const ArchConfig config = read_config_json(dir, &config_text);
  const std::vector<std::string> paths = list_safetensors_files(dir);
  const std::vector<ShardStat> stats = stat_checkpoint_shards(paths);

  // Mapped only to read the headers; released when the call ends.
  ShardSet mapped;
  // mapped is declared before shards and the catalogue, so it is destroyed after them and the
  // mappings outlive anything built from their headers.
  std::vector<HfShard> shards;
  for (const std::string& path : paths) {
    auto child = std::make_unique<TembrisolV2Model>();
    shards.push_back(map_hf_shard(path, *child));
    mapped.push_back(std::move(child));
  }
  const HfTensorCatalogue catalogue = build_hf_catalogue(shards, config);

  for (uint32_t i = 0; i < kOptionCount; ++i) {
    QuantizationSettings settings;
    parse_quant_name(kOptionNames[i], settings);
    QuantOption& option = out[i];
    std::memset(&option, 0, sizeof option);
    copy_text(option.name, kOptionNames[i]);

    ShardStat imatrix_stat;
    // The importance matrix is looked up again for each option. Its stat joins the key only when a
    // file was found and the settings use one.
    const std::string imatrix = find_imatrix_file(dir, imatrix_stat);
    const bool keyed_imatrix = !imatrix.empty() && settings_use_imatrix(settings);
    // The MoE refusal is checked first, then the importance-matrix refusal, and the first
    // non-empty text wins. A refused option keeps zero size and an empty cache path.
    std::string advice = moe_quant_refusal(settings, config);
    if (advice.empty()) advice = imatrix_refusal(settings, !imatrix.empty());
    copy_text(option.advice, advice);
    if (!advice.empty()) continue;

    option.estimated_bytes = quantized_size(catalogue, settings);
    // The key covers the config text, the settings and every shard's name, size and time. A
    // changed shard therefore points at a different pack file.
    const uint64_t key =
        pack_cache_key(config_text, settings, stats, keyed_imatrix ? &imatrix_stat : nullptr);
    // A query: it names where a pack would go but creates no folder.
    const std::vector<std::string> candidates = pack_cache_candidates(dir, key, false);
    if (candidates.empty()) continue;
    // With no candidate present as a regular file, the first candidate is reported with
    // cache_bytes 0. Otherwise the first existing file wins and its size is recorded.
    std::string cache_path = candidates.front();
    for (const std::string& candidate : candidates) {
      platform::FileStatus status;
      if (platform::stat_path(candidate, status) && status.regular) {
        cache_path = candidate;
        option.cache_bytes = status.size;
        break;
      }
    }
    copy_text(option.cache_path, cache_path);
  }
  *count = static_cast<int32_t>(kOptionCount);
}

}  // namespace tembrisol::v2
