// A plain reference forward pass of a DeepSeek4 model for tests: weights
// decoded to f32 once, one token at a time in straight loops with double
// sums, its own full history of KV rows and compressor projections (no
// rings), compressed blocks pooled from that history when they complete.
// KV rows, compressed blocks and indexer keys are rounded to IEEE half after
// their rotation, as a runtime that stores them as halves sees them.
//
//   auto model = tembrisol::v2::open_model(path);
//   Deepseek4Reference ref(*model, 256);
//   for (uint32_t t : prompt) logits = ref.step(t);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/model.h"

namespace tembrisol::test {

class Deepseek4Reference {
 public:
  // The model must outlive the reference. context sets the block limit
  // (context / ratio + 1 blocks per compressed layer).
  Deepseek4Reference(const TembrisolV2Model& model, uint32_t context);

  // Runs token at the next position; returns the vocabulary's logits.
  std::vector<float> step(uint32_t token);
  // The mean of the residual copies at the input of every layer and, last,
  // at the network's output, for the most recent step ((layers + 1) x hidden).
  const std::vector<float>& layer_means() const { return means_; }
  // The row that entered the LM head at the most recent step.
  const std::vector<float>& final_hidden() const { return final_hidden_; }
  uint32_t position() const { return position_; }
  void reset();

 private:
  struct Layer {
    uint32_t ratio = 0;
    std::vector<float> kv_rows;                          // per position, head_dim (half-rounded)
    std::vector<float> comp_kv, comp_score;              // per position, state width
    std::vector<float> index_kv, index_score;            // per position, indexer state width
    std::vector<float> blocks, index_keys;               // per block (half-rounded)
    uint32_t block_count = 0;
  };

  const std::vector<float>& w(const std::string& name) const;
  bool has(const std::string& name) const { return weights_.count(name) != 0; }
  std::vector<float> matvec(const std::string& name, const float* x, uint64_t columns, uint64_t rows,
                            uint64_t first_row = 0) const;
  void rope(float* tail, uint32_t dims, double position, bool compressed, bool inverse) const;
  void mix(const std::string& prefix, const std::vector<float>& streams, std::vector<float>& pre,
           std::vector<float>& post, std::vector<float>& comb) const;
  std::vector<float> pool_block(uint32_t layer, uint32_t block, uint32_t width, uint32_t state_width,
                                const std::vector<float>& kv, const std::vector<float>& score,
                                const std::string& norm) const;

  const TembrisolV2Model& model_;
  uint32_t context_;
  std::map<std::string, std::vector<float>> weights_;
  std::map<std::string, std::vector<int32_t>> tables_;
  std::vector<Layer> layers_;
  std::vector<float> means_, final_hidden_;
  uint32_t position_ = 0;
  // Geometry.
  uint32_t C_ = 0, B_ = 0, heads_ = 0, D_ = 0, rope_dims_ = 0, q_rank_ = 0, groups_ = 0, out_rank_ = 0;
  uint32_t experts_ = 0, top_k_ = 0, F_ = 0, vocab_ = 0, iterations_ = 0, hash_layers_ = 0;
  uint32_t index_heads_ = 0, index_dim_ = 0, index_top_k_ = 0, window_ = 0;
  float eps_ = 0.0f, rope_base_ = 0.0f, compress_base_ = 0.0f, route_scale_ = 1.0f, factor_ = 0.0f;
  float beta_fast_ = 32.0f, beta_slow_ = 1.0f;
  uint32_t original_context_ = 0;
};

}  // namespace tembrisol::test
