// The plain reference forward pass that the library's forward passes are held
// against: one token at a time, f32 values with double accumulation, straight
// loops, its own key/value history and recurrent state in plain vectors.
// Families: Qwen3 and Qwen3.5 dense and MoE (gated attention, gated DeltaNet,
// SwiGLU FFN or routed experts with a shared expert), qwen4exp
// (hyper-connections, per-layer embeddings), Gemma 4, Laguna, Muse Glimmer
// and V2-Avoziri (with value experts).
//
//   auto model = tembrisol::v2::open_model(path);
//   ReferenceModel weights = load_reference_model(*model);
//   ReferenceForward forward(weights);
//   for (uint32_t t : prompt) logits = forward.step(t);
//   uint32_t next = greedy_token(logits);  // forward_cases.h
#pragma once

#include <cstdint>
#include <vector>

#include "support/reference_model.h"

namespace tembrisol::test {

// Positions of one token for the multi-axis rotary sections. A text token
// has the same position on every axis, which makes the sections inert.
struct RopePositions {
  uint64_t t = 0;
  uint64_t h = 0;
  uint64_t w = 0;
};

// The value experts (MoVA) of one token: v[c] = sum over the routed experts
// of weight x silu(expert row c . x).
std::vector<float> reference_value_experts(const RefValueExperts& m, const float* x);

class ReferenceForward {
 public:
  // The model must outlive the forward.
  explicit ReferenceForward(const ReferenceModel& model);

  // Runs `token` at the next position and returns the logits of the token
  // after it (vocabulary size values; for Gemma 4 after the final softcap,
  // for Muse Glimmer before it: its softcap only changes sampling).
  // Throws std::out_of_range for a token outside the vocabulary, leaving the
  // state as it was.
  std::vector<float> step(uint32_t token);
  std::vector<float> step(uint32_t token, const RopePositions& positions);
  // Qwen families: the same step with `row` (hidden size values) in place of
  // the token's embedding row, as an image token of a prompt runs.
  std::vector<float> step_row(uint32_t token, const std::vector<float>& row, const RopePositions& positions);

  // Tokens run so far.
  uint64_t position() const { return position_; }
  // qwen4exp: attend only the blocks the indexer selects once a layer's
  // budget no longer holds every complete block (the library's
  // TEMBRISOL_QSA=1). Off by default: every earlier position is attended.
  void set_sparse_attention(bool on) { sparse_ = on; }
  // Qwen families: the last token's hidden row before the final norm (what
  // the draft head pairs with the next token); qwen4exp: its streams.
  const std::vector<float>& last_hidden() const { return last_hidden_; }
  // Forgets every token: empty caches, zero recurrent state.
  void reset();

 private:
  struct LayerState {
    std::vector<float> keys, values;   // per position: kv_heads x head_dim
    std::vector<double> conv;          // DeltaNet convolution window
    std::vector<double> delta;         // DeltaNet recurrent state
    std::vector<float> ple_conv;       // qwen4exp PLE convolution history
    std::vector<float> index_ring;     // qwen4exp raw index keys of the open block
    std::vector<float> block_keys;     // qwen4exp pooled key per complete block
  };

  std::vector<float> qwen_step(uint32_t token, const RopePositions& positions, const float* row = nullptr);
  std::vector<float> qwen4exp_step(uint32_t token, const RopePositions& positions);
  std::vector<float> gemma4_step(uint32_t token);
  std::vector<float> family_step(uint32_t token);
  void family_attention(const RefFamilyAttention& a, LayerState& s, const float* normed, float* out);
  void attention(const RefAttention& a, LayerState& s, const float* normed, const RopePositions& positions,
                 float* out, const RefIndexer* indexer = nullptr);
  // The cache positions a sparse-attention layer attends at this position
  // (stores the token's index key first); empty: every earlier position.
  std::vector<uint64_t> indexer_positions(const RefIndexer& x, const RefAttention& a, LayerState& s,
                                          const float* normed);
  void deltanet(const RefDelta& d, LayerState& s, const float* normed, float* out);
  std::vector<float> ple_rows(uint32_t token) const;
  void ple_block(const RefPle& p, LayerState& s, const std::vector<float>& rows, std::vector<float>& streams);
  std::vector<float> head_logits(const float* normed) const;

  const ReferenceModel& model_;
  std::vector<LayerState> states_;
  std::vector<uint32_t> history_;
  uint64_t position_ = 0;
  bool sparse_ = false;
  std::vector<float> last_hidden_;
};

// The MTP draft head with its own key/value history, one entry per step at
// consecutive head positions (the head's own counter, not the sequence's).
class ReferenceMtpHead {
 public:
  // The model must have a draft head (has_mtp) and outlive the head.
  explicit ReferenceMtpHead(const ReferenceModel& model);

  // Only the head's key and value for (token, previous hidden row).
  void kv_step(uint32_t token, const std::vector<float>& previous);
  // The full head: its key and value, then the logits of the drafted token;
  // the block output (the next step's previous row) is in hidden().
  std::vector<float> draft_step(uint32_t token, const std::vector<float>& previous);

  uint64_t position() const { return keys_.size() / row_; }
  // Roped keys and values per head position: kv_heads x head_dim each.
  const std::vector<float>& keys() const { return keys_; }
  const std::vector<float>& values() const { return values_; }
  const std::vector<float>& hidden() const { return hidden_; }
  // Forgets the entries at and past `position`.
  void rewind(uint64_t position);

 private:
  std::vector<float> block_input(uint32_t token, const std::vector<float>& previous) const;

  const ReferenceModel& model_;
  uint64_t row_ = 0;
  std::vector<float> keys_, values_, hidden_;
};

}  // namespace tembrisol::test
