/*
 * Opens a Hugging Face checkpoint folder into a TembrisolV2Model. It first reads config.json, the
 * chat template, the generation end-of-sequence id and, for text models only, tokenizer.json. It
 * then fills the tensor table by one of two roads: mapping an already written quantized pack, or
 * mapping every safetensors shard and quantizing it. Both roads share a key computed from the
 * config text, the quantization settings, the shard stats and the optional imatrix stat, and both
 * end in install_pack_tensors. A mapped pack stays in model.children because the tensor records
 * point into its mapping, while the shards are dropped once the quantized bytes are installed.
 */
#include "model/hf_import.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "model/hf_catalogue.h"
#include "model/hf_config.h"
#include "model/hf_import_inputs.h"
#include "model/pack_cache.h"
#include "model/safetensors.h"
#include "quant/ggml_types.h"
#include "quant/imatrix.h"
#include "text/json.h"
#include "tokenizer/hf_tokenizer_json.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Elapsed wall time as a fractional count of seconds, taken from the steady clock so that system
// clock changes cannot make it negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Phase lines of TEMBRISOL_HF_PROFILE: each covers everything since the
// previous line.
struct PhaseClock {
  // Off by default, so phase() costs one branch and prints nothing unless load_hf_checkpoint
  // switches it on.
  bool on = false;
  // Starts at construction, so the first phase line also counts any work done before it.
  Clock::time_point last = Clock::now();
  void phase(const char* name) {
    if (!on) return;
    std::fprintf(stderr, "[tembrisol]   %-20s %7.2fs\n", name, seconds_since(last));
    // Resetting here makes each printed time its own interval rather than a running total.
    last = Clock::now();
  }
};

// Image architectures ship no tokenizer, so load_hf_checkpoint skips read_tokenizer for them.
bool is_image_architecture(const std::string& architecture) {
  return architecture == "zimage-dit" || architecture == "qwenimage21-dit" ||
         is_autoencoder_architecture(architecture);
}

std::string folder_base_name(const std::string& folder) {
  // Both separators count, so "C:\models\Qwen3" gives "Qwen3"; a trailing separator, as in
  // "models/x/", gives an empty name.
  const size_t slash = folder.find_last_of("/\\");
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// A chat_template.jinja file wins over tokenizer_config.json. An empty result means the model has
// no template.
std::string read_chat_template(const std::string& folder) {
  std::string text = read_checkpoint_file(folder, "chat_template.jinja");
  if (!text.empty()) return text;
  std::string config_path;
  const std::string config_text = read_checkpoint_file(folder, "tokenizer_config.json", &config_path);
  if (config_text.empty()) return std::string();
  const JsonValue config = parse_json_file(config_text, config_path);
  const JsonValue& chat = json_member(config, "chat_template");
  if (chat.kind == JsonKind::String) return chat.string_value;
  // A null or absent chat_template, or any other kind, yields no template.
  if (chat.kind != JsonKind::Array) return std::string();
  for (const JsonValue& element : chat.elements) {
    const JsonValue& name = json_member(element, "name");
    if (name.kind == JsonKind::String && name.string_value == "default") {
      const JsonValue& body = json_member(element, "template");
      // The first element named "default" decides, even when its template is not a string.
      return body.kind == JsonKind::String ? body.string_value : std::string();
    }
  }
  return std::string();
}

void read_tokenizer(const std::string& folder, TembrisolV2Model& model, PhaseClock& clock) {
  std::string path;
  const std::string text = read_checkpoint_file(folder, "tokenizer.json", &path);
  // The failure text names the three places the lookup covers.
  if (text.empty()) {
    fail("cannot read tokenizer.json: not found (or empty) in " + folder + ", " + folder +
         "/../tokenizer or " + folder + "/../processor");
  }
  clock.phase("tokenizer.json read");
  // vocab_size is clamped to the int32 range before narrowing so a huge value cannot wrap
  // negative; 151936 passes unchanged.
  const uint32_t limit = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  const int32_t minimum = static_cast<int32_t>(std::min(model.config.vocab_size, limit));
  HfTokenizerData data = read_hf_tokenizer_json(parse_json_file(text, path), minimum);
  clock.phase("tokenizer.json parse");
  // An empty kind means the splitter was not recognised. Tokenizing with a guessed one would
  // silently produce different ids.
  if (data.pre_tokenizer_kind.empty()) {
    fail("tokenizer.json uses a pre-tokenizer pattern this runtime has not transcribed; refusing "
         "to tokenize with the wrong splitter");
  }
  model.vocabulary.tokens = std::move(data.tokens);
  model.vocabulary.merges = std::move(data.merges);
  model.vocabulary.token_types = std::move(data.token_types);
  model.vocabulary.pre_tokenizer_kind = std::move(data.pre_tokenizer_kind);
  // The index is built only after all four tables have been moved in.
  build_vocabulary_index(model.vocabulary);
  clock.phase("tokenizer tables");
}

// Maps every candidate in turn and installs the first valid pack.
bool map_cached_pack(const std::vector<std::string>& candidates, uint64_t key,
                     TembrisolV2Model& model, Clock::time_point cache_start, PhaseClock& clock) {
  for (const std::string& candidate : candidates) {
    // Each attempt gets a fresh model, so a failed map or a rejected table leaves nothing behind
    // when the unique_ptr goes out of scope.
    auto pack = std::make_unique<TembrisolV2Model>();
    try {
      map_model_file(candidate, *pack);
    } catch (const std::exception&) {
      continue;  // absent or unreadable: try the next place
    }
    PackTable table;
    if (!read_pack_cache(pack->map_base, pack->file_bytes, key, table)) continue;
    install_pack_tensors(model, table.entries, pack->map_base, table.data_offset);
    // The pack must outlive the model's tensors, whose base points into its mapping.
    model.children.push_back(std::move(pack));
    clock.phase("cache map");
    // Shifting by 20 gives whole MiB, rounded down.
    std::fprintf(stderr, "[tembrisol] safetensors: %llu tensors, %llu MiB mapped from %s in %.2fs\n",
                 static_cast<unsigned long long>(model.tensor_count()),
                 static_cast<unsigned long long>(table.data_bytes >> 20), candidate.c_str(),
                 seconds_since(cache_start));
    return true;
  }
  return false;
}

// The source types of a catalogue as the import notice names them, in
// catalogue order of first use: "bf16", "f32", "f32+bf16".
std::string source_type_names(const HfTensorCatalogue& catalogue) {
  // Type ids are kept in order of first use, so a catalogue holding BF16 and then F32 prints
  // "bf16+f32"; an empty catalogue prints "source".
  std::vector<uint32_t> seen;
  std::string names;
  for (const HfTensorEntry& entry : catalogue) {
    if (std::find(seen.begin(), seen.end(), entry.source_type) != seen.end()) continue;
    seen.push_back(entry.source_type);
    const char* name = ggml_type_name(static_cast<GgmlType>(entry.source_type));
    // An id with no known name prints as "type " followed by the id.
    std::string lower = name != nullptr ? name : "type " + ggml_type_id_text(static_cast<int32_t>(entry.source_type));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names += (names.empty() ? "" : "+") + lower;
  }
  return names.empty() ? "source" : names;
}

void quantize_shards(const std::vector<std::string>& shard_paths,
                     const QuantizationSettings& settings, const std::string& imatrix_path,
                     const std::vector<std::string>& candidates, uint64_t key,
                     TembrisolV2Model& model, Clock::time_point cache_start, PhaseClock& clock) {
  std::vector<HfShard> shards;
  shards.reserve(shard_paths.size());
  for (const std::string& path : shard_paths) {
    auto child = std::make_unique<TembrisolV2Model>();
    // Each shard's child model goes into model.children so that its mapping outlives the catalogue
    // built from it.
    shards.push_back(map_hf_shard(path, *child));
    model.children.push_back(std::move(child));
  }
  clock.phase("shard mmap");

  HfTensorCatalogue catalogue = build_hf_catalogue(shards, model.config);
  const std::string source_types = source_type_names(catalogue);
  clock.phase("build_tensors");

  ImportanceMatrix importance;
  if (!imatrix_path.empty()) {
    importance = read_imatrix_dat(imatrix_path);
    std::fprintf(stderr, "[tembrisol] safetensors: weighting the pack with %s (%zu tensors)\n",
                 imatrix_path.c_str(), importance.size());
  }
  clock.phase("imatrix");

  QuantizedWeights weights =
      quantize_catalogue(catalogue, settings, imatrix_path.empty() ? nullptr : &importance);
  clock.phase("quantize");
  // Measured from cache_start, so it covers mapping, cataloguing, imatrix reading and quantizing,
  // but not the cache write.
  const double quantize_seconds = seconds_since(cache_start);

  std::string written;
  // The first candidate that accepts the write wins; later ones are not tried.
  for (const std::string& candidate : candidates) {
    if (write_pack_cache(candidate, weights, key)) {
      written = candidate;
      break;
    }
  }
  clock.phase("cache write");
  // The warning names the last candidate. With no candidates at all, nothing is printed.
  if (!candidates.empty() && written.empty()) {
    std::fprintf(stderr,
                 "[tembrisol] safetensors: could not write the quantized cache to %s; the next "
                 "open will quantize again\n",
                 candidates.back().c_str());
  }

  // The bytes are moved in before installing, so the tensors point into model.quantized_data with
  // offset 0.
  model.quantized_data = std::move(weights.data);
  install_pack_tensors(model, weights.entries, model.quantized_data.data(), 0);
  // The quantized copy is all the model needs: release the shards now.
  catalogue.clear();
  shards.clear();
  model.children.clear();

  std::fprintf(stderr, "[tembrisol] safetensors: %llu tensors, %llu MiB %s -> %llu MiB quantized in %.1fs%s%s\n",
               static_cast<unsigned long long>(model.tensor_count()),
               static_cast<unsigned long long>(weights.source_bytes >> 20), source_types.c_str(),
               static_cast<unsigned long long>(model.quantized_data.size() >> 20), quantize_seconds,
               written.empty() ? "" : "; cached to ", written.c_str());
}

}  // namespace

HfShard map_hf_shard(const std::string& path, TembrisolV2Model& child) {
  // map_model_file's own errors already name the file, so only header errors are rewrapped below.
  map_model_file(path, child);  // its texts name the file
  HfShard shard;
  try {
    read_safetensors_header(shard.entries, shard.data_start, child.map_base, child.file_bytes);
  } catch (const std::exception& e) {
    // Name the shard: the header reader's texts do not say which file.
    fail(std::string(e.what()) + ": " + path);
  }
  // Set only after the header parsed, since base points into the child's mapping.
  shard.base = child.map_base;
  return shard;
}

bool is_hf_checkpoint_dir(const std::string& path) {
  // The error_code overloads make a missing or unreadable path return false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  // A file status of any kind counts.
  return std::filesystem::exists(std::filesystem::status(path + "/config.json", ec));
}

void install_pack_tensors(TembrisolV2Model& model, const std::vector<QuantizedTensorEntry>& entries,
                          const uint8_t* data_base, uint64_t data_offset) {
  // Replaces any existing tensors. Offsets are rebased, so data_offset 4096 and entry offset 128
  // give 4224.
  model.tensors.clear();
  model.tensors.reserve(entries.size());
  for (const QuantizedTensorEntry& e : entries) {
    // The tensor records and their C form hold four dimensions.
    if (e.dims.size() > kPackMaxDims) fail("quantized tensor has more than four dimensions: " + e.name);
    TensorRecord r;
    r.name = e.name;
    r.dims = e.dims;
    r.type = static_cast<GgmlType>(e.type);
    r.offset = data_offset + e.offset;
    r.size = e.size;
    r.base = data_base;
    model.tensors.push_back(std::move(r));
  }
  // Runs on the freshly installed tensor names, on both the cached and the quantized road.
  detect_mtp_layer(model);
}

void load_hf_checkpoint(const std::string& folder, TembrisolV2Model& model) {
  model.path = folder;
  model.format = "safetensors";
  PhaseClock clock;
  const char* profile = std::getenv("TEMBRISOL_HF_PROFILE");
  // Only values beginning with '1' enable profiling; "0", "true" or an unset variable leave it
  // off.
  clock.on = profile != nullptr && profile[0] == '1';

  std::string config_text;
  // The raw config text is kept because it feeds the pack cache key.
  model.config = read_config_json(folder, &config_text);
  model.architecture = model.config.architecture;
  model.name = folder_base_name(folder);

  model.chat_template = read_chat_template(folder);

  // Read only from the folder itself. Its id overrides config.json's, and given_keys records where
  // the value came from.
  const std::string generation_path = folder + "/generation_config.json";
  const std::string generation_text = read_text_file(generation_path);
  if (!generation_text.empty()) {
    int32_t eos = -1;
    if (read_generation_eos(parse_json_file(generation_text, generation_path), &eos)) {
      model.config.eos_token_id = eos;
      model.config.given_keys["eos_token_id"] = "generation_config.json eos_token_id";
    }
  }
  clock.phase("config.json");

  if (!is_image_architecture(model.architecture)) read_tokenizer(folder, model, clock);

  const std::vector<std::string> shard_paths = list_safetensors_files(folder);
  const QuantizationSettings settings = import_quant_settings(model.architecture);
  const std::string moe = moe_quant_refusal(settings, model.config);
  // A refusal stops the load before any imatrix search or shard stat.
  if (!moe.empty()) fail("this checkpoint cannot be quantized as requested: " + moe);

  ShardStat imatrix_stat;
  std::string imatrix_path = find_imatrix_file(folder, imatrix_stat);
  const std::string imatrix_advice = imatrix_refusal(settings, !imatrix_path.empty());
  if (!imatrix_advice.empty()) fail("IQ2_XS " + imatrix_advice);
  // When the settings do not use an imatrix, the found path is dropped, so it affects neither the
  // key nor the quantization.
  if (!settings_use_imatrix(settings)) imatrix_path.clear();

  const std::vector<ShardStat> shard_stats = stat_checkpoint_shards(shard_paths);
  const uint64_t key = pack_cache_key(config_text, settings, shard_stats,
                                      imatrix_path.empty() ? nullptr : &imatrix_stat);
  const std::vector<std::string> candidates = pack_cache_candidates(folder, key);
  // Taken after the key is computed, so the reported times cover only mapping or quantizing.
  const Clock::time_point cache_start = Clock::now();

  // A "bailingmoe3" checkpoint gets its checkpoint check from the open
  // export (bailing/preparation.h) on both roads.
  if (map_cached_pack(candidates, key, model, cache_start, clock)) return;
  quantize_shards(shard_paths, settings, imatrix_path, candidates, key, model, cache_start,
                  clock);
}

}  // namespace tembrisol::v2
