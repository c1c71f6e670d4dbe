/*
 * Checks a loaded model's configuration against itself and against its tensor table, and throws
 * std::runtime_error at the first disagreement it finds. check_model_configuration runs checks in
 * a fixed order: the norm epsilon, the main rotary base, the expert counts, the vocabulary, and
 * last the blocks. A single call therefore reports the earliest failure in that order.
 * check_key_types, check_rope_base and check_layer_kinds are separate entry points that a binder
 * calls itself. Every message names keys through config_key_name, so they read as the model's
 * files spell them.
 */
#include "runtime/binders/configuration_checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/arguments.h"
#include "model/config_keys.h"
#include "runtime/layer_plan.h"

namespace tembrisol::v2 {

namespace {

// Every refusal passes through here, so each message reads "native ", then the family, then the
// text. Being [[noreturn]], callers need no return after it.
[[noreturn]] void fail(const char* family, const std::string& text) {
  throw std::runtime_error(std::string("native ") + family + " " + text);
}

// The block a "blk.<n>." tensor belongs to; false for any other name.
bool block_of(const std::string& name, uint64_t& block) {
  if (name.compare(0, 4, "blk.") != 0) return false;
  size_t i = 4;
  block = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    // If block were larger than this, multiplying by 10 and adding a digit could wrap. Instead the
    // name is treated as no block tensor at all.
    if (block > (UINT64_MAX - 9) / 10) return false;
    block = block * 10 + static_cast<uint64_t>(name[i] - '0');
    ++i;
  }
  // At least one digit must follow "blk." and a dot must follow the digits. For example,
  // "blk.12.ffn" stops at i = 6 on a dot and gives 12, while "blk.", "blk.x." and "blk.12" all
  // give false.
  return i > 4 && i < name.size() && name[i] == '.';
}

// Gathers the block numbers below block_count and keeps the lowest tensor at or above the count.
// Tensors past the count are reported before any gap below it.
void check_blocks(const TembrisolV2Model& model, const char* family) {
  const uint64_t blocks = model.config.block_count;
  const TensorRecord* first = nullptr;
  uint64_t first_block = 0;
  std::vector<uint64_t> held;  // the blocks below the count that hold a tensor
  for (const TensorRecord& t : model.tensors) {
    uint64_t block = 0;
    if (!block_of(t.name, block)) continue;
    if (block < blocks) {
      held.push_back(block);
      continue;
    }
    // A tensor at exactly the count is allowed only when mtp_layer names that block. With 40
    // blocks and mtp_layer 40, "blk.40.*" is skipped, but "blk.41.*" is still refused.
    if (block == blocks && model.mtp_layer >= 0 && static_cast<uint64_t>(model.mtp_layer) == block) continue;
    // Keeping the smallest offending block, rather than the first met, makes the message
    // independent of tensor order.
    if (first == nullptr || block < first_block) {
      first = &t;
      first_block = block;
    }
  }
  const std::string draft =
      model.mtp_layer >= 0 ? " and its draft block is block " + std::to_string(model.mtp_layer) : std::string();
  const std::string counted = std::to_string(blocks) + " blocks by " + config_key_name(model, ConfigKey::BlockCount) +
                              draft + ": the block count and the blocks the file holds disagree";
  if (first != nullptr) {
    fail(family, "model holds tensors of block " + std::to_string(first_block) + " (" + first->name +
                     "), but it has " + counted);
  }
  // Every block below the count is read; the first without a tensor is named
  // rather than what a binder would make of its absence.
  std::sort(held.begin(), held.end());
  // Once sorted and deduplicated, held[i] == i holds for a prefix, and the first index that breaks
  // it is the lowest missing block. For example, held {0,1,3} gives 2, while held {0,1,2} with 3
  // blocks gives 3, which is not below the count and so passes.
  held.erase(std::unique(held.begin(), held.end()), held.end());
  uint64_t missing = 0;
  while (missing < held.size() && held[missing] == missing) ++missing;
  if (missing < blocks) {
    fail(family, "model holds no tensor of block " + std::to_string(missing) + ", but it has " + counted);
  }
}

// The tokenizer may hold fewer tokens than vocab_size, but not more. A negative end-of-sequence id
// counts as absent and is not checked.
void check_vocabulary(const TembrisolV2Model& model, const char* family) {
  const ArchConfig& c = model.config;
  const uint64_t tokens = model.vocabulary.tokens.size();
  if (tokens > c.vocab_size) {
    const std::string tokenizer = is_checkpoint_folder(model) ? "tokenizer.json" : "GGUF key tokenizer.ggml.tokens";
    fail(family, "vocabulary is smaller than its tokenizer: " + config_key_name(model, ConfigKey::VocabSize) +
                     " gives " + std::to_string(c.vocab_size) + " entries, but " + tokenizer + " holds " +
                     std::to_string(tokens) + " tokens");
  }
  // The sign test comes before the cast, so a negative id cannot wrap to a huge unsigned value.
  if (c.eos_token_id >= 0 && static_cast<uint64_t>(c.eos_token_id) >= c.vocab_size) {
    fail(family, "end-of-sequence token is outside the vocabulary: " + config_key_name(model, ConfigKey::EosTokenId) +
                     " is " + std::to_string(c.eos_token_id) + ", but the vocabulary has " +
                     std::to_string(c.vocab_size) + " entries (" + config_key_name(model, ConfigKey::VocabSize) + ")");
  }
}

}  // namespace

// Only mistyped keys under the architecture's own prefix are refused. For architecture "qwen3",
// "qwen3.block_count" fails while "general.name" is ignored. The first match in iteration order is
// the one reported.
void check_key_types(const TembrisolV2Model& model, const char* family) {
  const std::string prefix = model.config.architecture + ".";
  for (const auto& [key, held] : model.config.mistyped_keys) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    fail(family, "configuration cannot be read: GGUF key " + key + " " + held);
  }
}

// Gemma 4 and Laguna call this for their windowed base (RopeFreqBaseSwa), and
// check_model_configuration calls it for the main base.
void check_rope_base(const TembrisolV2Model& model, const char* family, ConfigKey key, float base) {
  // Written so that NaN fails too: it would reach every rotated key value.
  if (std::isfinite(base) && base >= 0.0f) return;
  fail(family, "rotary base must be a finite number of 0 or more (0 keeps the family's default): " +
                   config_key_name(model, key) + " is " + float_text(base));
}

void check_model_configuration(const TembrisolV2Model& model, const char* family) {
  const ArchConfig& c = model.config;
  // Written so that NaN fails too: every norm would give NaN from the first
  // token.
  if (!(std::isfinite(c.layer_norm_rms_epsilon) && c.layer_norm_rms_epsilon >= 0.0f)) {
    fail(family, "RMS norm epsilon must be a finite number of 0 or more: " +
                     config_key_name(model, ConfigKey::RmsEpsilon) + " is " + float_text(c.layer_norm_rms_epsilon));
  }
  check_rope_base(model, family, ConfigKey::RopeFreqBase, c.rope_freq_base);
  // expert_count 0 marks a model without experts, so the used count goes unchecked. For example, 8
  // used with 0 experts passes, while 9 used of 8 fails.
  if (c.expert_count != 0 && c.expert_used_count > c.expert_count) {
    fail(family, "model routes each token to more experts than it has: " +
                     config_key_name(model, ConfigKey::ExpertUsedCount) + " is " +
                     std::to_string(c.expert_used_count) + ", but " + config_key_name(model, ConfigKey::ExpertCount) +
                     " is " + std::to_string(c.expert_count));
  }
  check_vocabulary(model, family);
  check_blocks(model, family);
}

// For each block, derives the kind the configuration states and compares it with whether
// blk.n.attn_q.weight exists. The first layer that disagrees is thrown.
void check_layer_kinds(const TembrisolV2Model& model, const char* family) {
  const ArchConfig& c = model.config;
  const bool folder = is_checkpoint_folder(model);
  const bool listed = folder && config_key_given(model, ConfigKey::LayerTypes);
  const bool interval_given = config_key_given(model, ConfigKey::FullAttentionInterval);
  // A GGUF file states the kinds only by its interval; a folder always
  // states them (the reader's default interval is 4).
  if (!folder && !interval_given) return;
  const uint32_t m = c.full_attention_interval;
  for (uint32_t n = 0; n < c.block_count; ++n) {
    bool full = false;
    if (folder) {
      // In a folder, layer n is full attention when the list is empty, too short to reach n, or
      // holds 0 at n.
      full = c.sliding_window_layers.empty() || n >= c.sliding_window_layers.size() || c.sliding_window_layers[n] == 0;
    } else {
      // In a GGUF file, every m-th layer counting from 1 is full attention: m = 4 makes layers 3,
      // 7, 11 … full, and m = 0 makes all of them full.
      full = m == 0 || (n + 1) % m == 0;
    }
    const bool attends = has_tensor(model, layer_tensor_name(n, "attn_q.weight"));
    if (attends == full) continue;
    std::string stated;
    if (listed) {
      stated = config_key_name(model, ConfigKey::LayerTypes) + " makes layer " + std::to_string(n);
    } else {
      const std::string interval =
          interval_given ? config_key_name(model, ConfigKey::FullAttentionInterval) + " " + std::to_string(m)
                         : "the default full_attention_interval " + std::to_string(m) + " (" +
                               config_key_name(model, ConfigKey::LayerTypes) + " and " +
                               config_key_name(model, ConfigKey::FullAttentionInterval) + " are not given)";
      // With m = 0 the message says that every layer is full attention, since no layer index was
      // singled out by the interval.
      stated = interval + (m == 0 ? " makes every layer a full-attention layer, so layer " + std::to_string(n)
                                  : " makes layer " + std::to_string(n));
    }
    const std::string tensor = layer_tensor_name(n, "attn_q.weight");
    fail(family, "layer kinds disagree with the tensors: " + stated +
                     (full ? " a full-attention layer, but the model has no " + tensor + " (a gated DeltaNet layer)"
                           : " a gated DeltaNet layer, but the model has " + tensor + " (an attention layer)"));
  }
}

}  // namespace tembrisol::v2
