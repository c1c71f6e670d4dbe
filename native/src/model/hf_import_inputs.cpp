/*
 * Gathers what a checkpoint import needs before it reads any tensor: text files from the folder or
 * its sibling tokenizer and processor folders, config.json turned into an ArchConfig, the sorted
 * shard paths with their sizes and times, the quantization settings, refusal texts for unsupported
 * combinations, the importance matrix path and the ordered pack cache paths. The functions share
 * no state and can be called in any order. Environment variables are read again at every call.
 * Hard failures throw std::runtime_error, and each thrown text names the file, folder or variable
 * it concerns.
 */
#include "model/hf_import_inputs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "model/hf_config.h"
#include "platform/file_ops.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

constexpr uint32_t kF32 = uint32_t(GgmlType::F32);
constexpr uint32_t kQ8_0 = uint32_t(GgmlType::Q8_0);
constexpr uint32_t kQ2_K = uint32_t(GgmlType::Q2_K);
constexpr uint32_t kQ3_K = uint32_t(GgmlType::Q3_K);
constexpr uint32_t kQ6_K = uint32_t(GgmlType::Q6_K);
constexpr uint32_t kIQ2_XS = uint32_t(GgmlType::IQ2_XS);
constexpr uint32_t kIQ3_XXS = uint32_t(GgmlType::IQ3_XXS);
constexpr uint32_t kIQ4_XS = uint32_t(GgmlType::IQ4_XS);
// A rank at most this keeps its own type for the embeddings and its wider
// type for the output; richer types use Q6_K for both.
constexpr int32_t kNarrowRankLimit = 4;

const char* env_or_null(const char* name) { return std::getenv(name); }

// Shared by TEMBRISOL_HF_CACHE and TEMBRISOL_HF_IMATRIX: an empty value, "0" or "off" turns the
// feature off, and any other value is taken as a path.
bool cache_switched_off(const char* value) {
  const std::string v = value;
  return v.empty() || v == "0" || v == "off";
}

// Both separator kinds count, so a Windows path also yields its last component; a path with no
// separator is returned whole.
std::string file_name_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool stat_regular(const std::string& path, ShardStat& out) {
  platform::FileStatus status;
  if (!platform::stat_path(path, status) || !status.regular) return false;
  out.name = file_name_of(path);
  out.size = status.size;
  // Seconds are scaled to nanoseconds the same way stat_checkpoint_shards does, so both kinds of
  // ShardStat use one unit; the sub-second part is always zero.
  out.mtime = status.mtime_seconds * 1000000000ull;
  return true;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  std::string text;
  // A readable but empty file also gives an empty text, so callers cannot tell it from a missing
  // one.
  if (!platform::read_regular_file(path, text)) return std::string();
  return text;
}

std::string read_checkpoint_file(const std::string& folder, const std::string& name,
                                 std::string* found_path) {
  // The checkpoint folder is tried first. An empty file counts as absent, so the search moves on
  // to the next place.
  for (const char* place : {"/", "/../tokenizer/", "/../processor/"}) {
    const std::string path = folder + place + name;
    std::string text = read_text_file(path);
    if (text.empty()) continue;
    if (found_path != nullptr) *found_path = path;
    return text;
  }
  return std::string();
}

JsonValue parse_json_file(const std::string& text, const std::string& path) {
  try {
    // The catch always throws through the noreturn fail, so control never falls off the end
    // without a value.
    return parse_json(text.data(), text.size());
  } catch (const std::exception& e) {
    // The parser's text gives the fault and its byte, not the file.
    fail(std::string(e.what()) + ": " + path);
  }
}

ArchConfig read_config_json(const std::string& folder, std::string* config_text) {
  const std::string config_path = folder + "/config.json";
  std::string text = read_text_file(config_path);
  // An empty config.json is refused just like a missing one.
  if (text.empty()) fail("cannot read config.json: " + config_path + " is empty or unreadable");
  const JsonValue root = parse_json_file(text, config_path);
  ArchConfig config;
  try {
    config = read_hf_config(root);
  } catch (const std::exception& e) {
    fail(std::string(e.what()) + " in " + config_path);
  }
  // The text is handed out only after parsing and interpretation both succeed, so config_text is
  // untouched when this throws.
  if (config_text != nullptr) *config_text = std::move(text);
  return config;
}

std::vector<std::string> list_safetensors_files(const std::string& folder) {
  static const std::string kEnding = ".safetensors";
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads never throw. A missing or unreadable folder ends the loop with no
  // names and is then reported as having no shards. A file named only ".safetensors" is skipped
  // because the name must be longer than the ending.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kEnding.size() &&
        name.compare(name.size() - kEnding.size(), kEnding.size(), kEnding) == 0) {
      names.push_back(name);
    }
  }
  if (names.empty()) fail("no .safetensors files in " + folder);
  // Sorting makes the order byte-wise and independent of directory enumeration, so the same folder
  // gives the same list on every run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(folder + "/" + name);
  return paths;
}

std::vector<ShardStat> stat_checkpoint_shards(const std::vector<std::string>& paths) {
  std::vector<ShardStat> stats;
  stats.reserve(paths.size());
  for (const std::string& path : paths) {
    platform::FileStatus status;
    if (!platform::stat_path(path, status)) fail("cannot stat " + path);
    // Unlike stat_regular, this does not require a regular file; only a failed stat is refused.
    stats.push_back({file_name_of(path), status.size, status.mtime_seconds * 1000000000ull});
  }
  return stats;
}

bool parse_quant_name(const std::string& text, QuantizationSettings& out) {
  // The first target whose GGML name matches exactly wins. An unknown name returns false and
  // leaves out unchanged.
  for (const QuantTarget& target : kQuantTargets) {
    const char* name = ggml_type_name(static_cast<GgmlType>(target.type));
    if (name == nullptr || text != name) continue;
    if (target.type == kF32) {
      // F32 means the default-constructed settings, the same value import_quant_settings returns
      // for autoencoders.
      out = QuantizationSettings{};
      return true;
    }
    const uint32_t wider = widen_quant_target(target.type);
    out.default_type = target.type;
    out.token_embd_type = target.rank <= kNarrowRankLimit ? target.type : kQ6_K;
    out.output_type = quant_target_rank(wider) <= kNarrowRankLimit ? wider : kQ6_K;
    out.fallback_type = kF32;
    return true;
  }
  return false;
}

bool is_autoencoder_architecture(const std::string& architecture) {
  return architecture == "autoencoder-kl" || architecture == "qwenimage21-vae";
}

QuantizationSettings import_quant_settings(const std::string& architecture) {
  QuantizationSettings settings;
  // The return comes before the environment is read, so TEMBRISOL_HF_QUANT has no effect on an
  // autoencoder.
  if (is_autoencoder_architecture(architecture)) return settings;  // all F32
  if (architecture == "zimage-dit" || architecture == "qwenimage21-dit" ||
      architecture == "qwen3" || architecture == "qwen3vl") {
    parse_quant_name("Q8_0", settings);
  } else {
    settings = {kQ6_K, kQ6_K, kQ6_K, kF32};
  }
  if (const char* requested = env_or_null("TEMBRISOL_HF_QUANT")) {
    // A rejected name throws instead of silently keeping the default. The list in the text has to
    // be kept in step with kQuantTargets.
    if (!parse_quant_name(requested, settings)) {
      fail("TEMBRISOL_HF_QUANT must be one of IQ2_XS, Q2_K, IQ3_XXS, Q3_K, IQ4_XS, Q4_K, Q5_K, "
           "Q6_K, Q8_0, F32");
    }
  }
  return settings;
}

std::string moe_quant_refusal(const QuantizationSettings& settings, const ArchConfig& config) {
  // Only a checkpoint with experts (expert_count nonzero) is refused, and only for Q2_K or Q3_K;
  // the caller decides what to do with the text.
  if (config.expert_count != 0 &&
      (settings.default_type == kQ2_K || settings.default_type == kQ3_K)) {
    return "no GPU routed-expert kernel decodes it, which would leave every routed layer on the "
           "CPU; Q4_K is the smallest a mixture-of-experts checkpoint can be packed to";
  }
  return std::string();
}

std::string imatrix_refusal(const QuantizationSettings& settings, bool have_imatrix) {
  // Only IQ2_XS requires a matrix. IQ3_XXS and IQ4_XS use one when it is found (see
  // settings_use_imatrix) but work without it.
  if (settings.default_type == kIQ2_XS && !have_imatrix) {
    // This library's hosts name a matrix through the environment; it has no
    // command line of its own.
    return "needs an importance matrix: place imatrix.dat beside the checkpoint or name one with "
           "TEMBRISOL_HF_IMATRIX";
  }
  return std::string();
}

bool settings_use_imatrix(const QuantizationSettings& settings) {
  return settings.default_type == kIQ2_XS || settings.default_type == kIQ3_XXS ||
         settings.default_type == kIQ4_XS;
}

std::string find_imatrix_file(const std::string& folder, ShardStat& stat) {
  const char* named = env_or_null("TEMBRISOL_HF_IMATRIX");
  // Switching the variable off disables the matrix entirely, even when folder/imatrix.dat exists.
  if (named != nullptr && cache_switched_off(named)) return std::string();
  const std::string candidate = named != nullptr ? std::string(named) : folder + "/imatrix.dat";
  if (stat_regular(candidate, stat)) return candidate;
  // Only a file named explicitly is an error when unreadable; a missing default file just means
  // the import runs without a matrix.
  if (named != nullptr) {
    fail("TEMBRISOL_HF_IMATRIX points at " + candidate + ", which cannot be read");
  }
  return std::string();
}

std::vector<std::string> pack_cache_candidates(const std::string& folder, uint64_t key,
                                               bool create_cache_folder) {
  const std::string file = pack_cache_file_name(key);
  // TEMBRISOL_HF_CACHE overrides every other place. Switched off, it gives no candidates at all;
  // otherwise it gives exactly one candidate in that folder.
  if (const char* only = env_or_null("TEMBRISOL_HF_CACHE")) {
    if (cache_switched_off(only)) return {};
    return {std::string(only) + "/" + file};
  }
  // The pack beside the checkpoint comes first, so it is tried before the user cache.
  std::vector<std::string> candidates{folder + "/" + file};
  std::string root;
  for (const char* name : {"XDG_CACHE_HOME", "HOME", "LOCALAPPDATA"}) {
    const char* value = env_or_null(name);
    if (value == nullptr || value[0] == '\0') continue;
    root = std::string(name) == "HOME" ? std::string(value) + "/.cache" : std::string(value);
    break;
  }
  if (!root.empty()) {
    const std::string cache_folder = root + "/tembrisol";
    // Only the last level; a failure shows at write.
    if (create_cache_folder) platform::make_directory(cache_folder);
    candidates.push_back(cache_folder + "/" + file);
  }
  return candidates;
}

}  // namespace tembrisol::v2
