/*
 * Runs a DeepSeek4 model one token at a time for tests. The constructor decodes every tensor to
 * f32 once and keeps I32 tensors as integer tables. Each step keeps B_ copies of the residual row:
 * before each attention and feed-forward sublayer, mix derives pre, post and comb weights,
 * collapse folds the copies into one normed input, and expand writes the sublayer output back into
 * every copy. Each layer's KV rows and compressor projections accumulate in layers_ at consecutive
 * positions until reset() clears them, so steps must follow in order from position 0.
 */
#include "support/deepseek4_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "quant/row_kernels.h"

namespace tembrisol::test {

namespace {

// Rounds through _Float16 so stored rows carry the same rounding as half-precision storage.
float half_round(float v) { return static_cast<float>(static_cast<_Float16>(v)); }

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Sums squares in double; a null weight means a unit scale. Example: {3, 4} has mean square 12.5,
// so with eps ignored it becomes about {0.8485, 1.1314}.
void rms_norm(float* x, uint64_t n, float eps, const float* weight) {
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  const double inverse = 1.0 / std::sqrt(sum / static_cast<double>(n) + eps);
  for (uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>(x[i] * inverse * (weight != nullptr ? weight[i] : 1.0f));
}

// The k best indices by value (higher first, ties to the lower index).
std::vector<uint32_t> best(const std::vector<double>& values, uint32_t k) {
  std::vector<uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0u);
  // stable_sort keeps equal values in index order, so ties go to the lower index. Example: {1, 3,
  // 3} with k = 2 gives {1, 2}.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return values[a] > values[b]; });
  // A k larger than the input returns every index.
  order.resize(std::min<size_t>(k, order.size()));
  return order;
}

}  // namespace

Deepseek4Reference::Deepseek4Reference(const TembrisolV2Model& model, uint32_t context)
    : model_(model), context_(context) {
  const v2::ArchConfig& c = model.config;
  C_ = c.embedding_length;
  B_ = c.hyper_connection_count;
  heads_ = c.head_count;
  // D_ is both the key width and the value width; key_length is used when the config has no KV low
  // rank.
  D_ = c.kv_lora_rank != 0 ? c.kv_lora_rank : c.key_length;
  rope_dims_ = c.rope_dimension_count;
  q_rank_ = c.q_lora_rank;
  groups_ = c.output_group_count;
  out_rank_ = c.output_lora_rank;
  experts_ = c.expert_count;
  top_k_ = c.expert_used_count;
  // The shared expert is sized by F_ as well, so it must have the routed experts' width.
  F_ = c.expert_feed_forward_length != 0 ? c.expert_feed_forward_length : c.feed_forward_length;
  vocab_ = c.vocab_size;
  iterations_ = c.hyper_connection_sinkhorn_iterations;
  hash_layers_ = c.hash_layer_count;
  index_heads_ = c.indexer_head_count;
  index_dim_ = c.indexer_key_length;
  index_top_k_ = c.indexer_top_k;
  // A sliding window of 0 means the whole context, and any window is capped at context. Example:
  // context 256 with window 128 gives 128; with window 0 it gives 256.
  window_ = std::min(context, c.sliding_window != 0 ? c.sliding_window : context);
  eps_ = c.layer_norm_rms_epsilon;
  rope_base_ = c.rope_freq_base;
  compress_base_ = c.compress_rope_freq_base;
  // An unset (zero) expert weights scale leaves routed weights unscaled.
  route_scale_ = c.expert_weights_scale != 0.0f ? c.expert_weights_scale : 1.0f;
  factor_ = c.rope_scaling_factor;
  beta_fast_ = c.rope_yarn_beta_fast;
  beta_slow_ = c.rope_yarn_beta_slow;
  original_context_ = c.rope_scaling_original_context_length;
  for (const v2::TensorRecord& t : model.tensors) {
    const uint8_t* data = v2::tensor_data(model, t);
    // Integer tensors such as the token-to-expert table go into tables_ and never through the f32
    // decoder.
    if (t.type == v2::GgmlType::I32) {
      std::vector<int32_t> ids(t.size / 4);
      uint64_t n = 1;
      for (uint64_t d : t.dims) n *= d;
      // The vector is sized from the byte count, then set to the element count from dims, which
      // decides how many bytes memcpy reads.
      ids.resize(n);
      std::memcpy(ids.data(), data, n * 4);
      tables_[t.name] = std::move(ids);
      continue;
    }
    // dims[0] is the row width and the other dims multiply into a row count. A {C, F, E} expert
    // tensor becomes E*F rows of C, so expert e starts at row e*F, which matvec's first_row relies
    // on.
    const uint64_t columns = t.dims[0];
    uint64_t rows = 1;
    for (size_t i = 1; i < t.dims.size(); ++i) rows *= t.dims[i];
    std::vector<float> values(columns * rows);
    for (uint64_t r = 0; r < rows; ++r) {
      v2::decode_row_f32(data, t.type, static_cast<int32_t>(columns), r, values.data() + r * columns);
    }
    weights_[t.name] = std::move(values);
  }
  layers_.resize(c.block_count);
  // at() throws when the config lists fewer compress ratios than blocks; ratio 0 marks an
  // uncompressed layer.
  for (uint32_t l = 0; l < c.block_count; ++l) layers_[l].ratio = c.compress_ratios.at(l);
}

// Drops every history and block count but keeps each layer's ratio, which only the constructor
// sets.
void Deepseek4Reference::reset() {
  for (Layer& l : layers_) {
    const uint32_t ratio = l.ratio;
    l = Layer{};
    l.ratio = ratio;
  }
  position_ = 0;
}

const std::vector<float>& Deepseek4Reference::w(const std::string& name) const {
  auto it = weights_.find(name);
  if (it == weights_.end()) throw std::runtime_error("reference: no tensor " + name);
  return it->second;
}

// Weights are row-major with `columns` floats per row. It returns `rows` outputs starting at
// first_row, each summed in double. Nothing checks first_row + rows against the tensor's size.
std::vector<float> Deepseek4Reference::matvec(const std::string& name, const float* x, uint64_t columns,
                                              uint64_t rows, uint64_t first_row) const {
  const std::vector<float>& m = w(name);
  std::vector<float> out(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = m.data() + (first_row + r) * columns;
    double sum = 0.0;
    for (uint64_t i = 0; i < columns; ++i) sum += static_cast<double>(row[i]) * x[i];
    out[r] = static_cast<float>(sum);
  }
  return out;
}

// Rotates the pairs (i, i+1) of tail by position times base^(-i/dims). An odd last element is left
// as is. inverse negates the sine, rotating by minus theta and undoing a forward rotation at the
// same position.
void Deepseek4Reference::rope(float* tail, uint32_t dims, double position, bool compressed, bool inverse) const {
  const double base = compressed ? compress_base_ : rope_base_;
  // YaRN applies only to compressed layers, and only when a scaling factor and an original context
  // are both set.
  const bool yarn = compressed && factor_ > 0.0f && original_context_ != 0;
  const double n = dims;
  double low = 0.0, high = 0.0;
  if (yarn) {
    const double pi = 3.14159265358979323846;
    // low and high bound, in pair index i/2, the range that blends from the original frequency
    // into the factor-divided one.
    low = std::max(0.0, std::floor(n * std::log(original_context_ / (2.0 * pi * beta_fast_)) / (2.0 * std::log(base))));
    high = std::min(n - 1.0, std::ceil(n * std::log(original_context_ / (2.0 * pi * beta_slow_)) / (2.0 * std::log(base))));
  }
  for (uint32_t i = 0; i + 1 < dims; i += 2) {
    const double extrapolated = std::pow(base, -static_cast<double>(i) / n) * position;
    double theta = extrapolated;
    if (yarn) {
      const double interpolated = extrapolated / factor_;
      // Below low the ramp is 1 and the angle stays extrapolated; above high it is fully divided
      // by factor. Example: low 10, high 20 and i 30 give y 0.5, so theta is half of each.
      const double y = (0.5 * i - low) / std::max(high - low, 0.001);
      const double ramp = 1.0 - std::clamp(y, 0.0, 1.0);
      theta = interpolated * (1.0 - ramp) + extrapolated * ramp;
    }
    // The magnitude factors of YaRN cancel: (0.1 ln f + 1) / (0.1 ln f + 1).
    const double c = std::cos(theta), s = (inverse ? -1.0 : 1.0) * std::sin(theta);
    const double a = tail[i], b = tail[i + 1];
    tail[i] = static_cast<float>(a * c - b * s);
    tail[i + 1] = static_cast<float>(a * s + b * c);
  }
}

// Normalizes all B_*C_ copy values together without a weight, then projects them to B_*(B_+2)
// mixing values. The first B_ become pre (sigmoid plus eps), the next B_ become post (2*sigmoid,
// between 0 and 2), and the last B_*B_ become comb. scale holds one factor for each of the three
// groups.
void Deepseek4Reference::mix(const std::string& prefix, const std::vector<float>& streams, std::vector<float>& pre,
                             std::vector<float>& post, std::vector<float>& comb) const {
  std::vector<float> normed = streams;
  rms_norm(normed.data(), normed.size(), eps_, nullptr);
  const uint32_t mixes = B_ * (B_ + 2);
  const std::vector<float> m = matvec(prefix + "_fn.weight", normed.data(), normed.size(), mixes);
  const std::vector<float>& scale = w(prefix + "_scale.weight");
  const std::vector<float>& base = w(prefix + "_base.weight");
  pre.assign(B_, 0.0f);
  post.assign(B_, 0.0f);
  comb.assign(B_ * B_, 0.0f);
  for (uint32_t i = 0; i < B_; ++i) {
    pre[i] = static_cast<float>(sigmoid(m[i] * scale[0] + base[i]) + eps_);
    post[i] = static_cast<float>(2.0 * sigmoid(m[B_ + i] * scale[1] + base[B_ + i]));
  }
  std::vector<double> c(B_ * B_);
  for (uint32_t k = 0; k < B_ * B_; ++k) c[k] = m[2 * B_ + k] * scale[2] + base[2 * B_ + k];
  // Sinkhorn: a softmax per row (+eps), then columns and rows in turn.
  for (uint32_t a = 0; a < B_; ++a) {
    double top = c[a * B_];
    for (uint32_t b = 1; b < B_; ++b) top = std::max(top, c[a * B_ + b]);
    double sum = 0.0;
    for (uint32_t b = 0; b < B_; ++b) sum += (c[a * B_ + b] = std::exp(c[a * B_ + b] - top));
    // Every softmax row sums to 1 before eps is added to each entry.
    for (uint32_t b = 0; b < B_; ++b) c[a * B_ + b] = c[a * B_ + b] / sum + eps_;
  }
  // Runs at least one pass even when the configured iteration count is 0. The rows were just
  // normalized by the softmax, so only later passes renormalize rows before the columns.
  for (uint32_t t = 0; t < std::max(iterations_, 1u); ++t) {
    if (t > 0) {
      for (uint32_t a = 0; a < B_; ++a) {
        // Starting each sum at eps keeps every divisor above zero.
        double sum = eps_;
        for (uint32_t b = 0; b < B_; ++b) sum += c[a * B_ + b];
        for (uint32_t b = 0; b < B_; ++b) c[a * B_ + b] /= sum;
      }
    }
    for (uint32_t b = 0; b < B_; ++b) {
      double sum = eps_;
      for (uint32_t a = 0; a < B_; ++a) sum += c[a * B_ + b];
      for (uint32_t a = 0; a < B_; ++a) c[a * B_ + b] /= sum;
    }
  }
  // comb[s*B_ + i] is the weight that copy s gives to new copy i in expand.
  for (uint32_t k = 0; k < B_ * B_; ++k) comb[k] = static_cast<float>(c[k]);
}

// Pools one compressed block as a softmax over scores per column, weighting the kv history. With
// ratio 4 the state is twice the width: block b reads the previous block's 4 positions from column
// 0 and its own 4 positions from column width. Example: block 2 reads positions 4 to 7 at column 0
// and 8 to 11 at column width; block 0 reads only its own 4.
std::vector<float> Deepseek4Reference::pool_block(uint32_t layer, uint32_t block, uint32_t width,
                                                  uint32_t state_width, const std::vector<float>& kv,
                                                  const std::vector<float>& score, const std::string& norm) const {
  const uint32_t ratio = layers_[layer].ratio;
  // (position, first column) of every pooled row.
  std::vector<std::pair<uint64_t, uint32_t>> rows;
  if (ratio == 4) {
    if (block > 0) {
      for (uint32_t k = 0; k < 4; ++k) rows.push_back({4ull * (block - 1) + k, 0});
    }
    for (uint32_t k = 0; k < 4; ++k) rows.push_back({4ull * block + k, width});
  } else {
    // For any other ratio the state width equals the width, and only the block's own positions are
    // read.
    for (uint32_t k = 0; k < ratio; ++k) rows.push_back({static_cast<uint64_t>(block) * ratio + k, 0});
  }
  std::vector<float> pooled(width);
  for (uint32_t i = 0; i < width; ++i) {
    double top = -INFINITY;
    // Subtracting the top score per column keeps exp from overflowing; every pooled position must
    // already be in the history.
    for (auto [p, col] : rows) top = std::max(top, static_cast<double>(score[p * state_width + col + i]));
    double sum = 0.0, total = 0.0;
    for (auto [p, col] : rows) {
      const double e = std::exp(score[p * state_width + col + i] - top);
      sum += e * kv[p * state_width + col + i];
      total += e;
    }
    pooled[i] = static_cast<float>(sum / total);
  }
  rms_norm(pooled.data(), width, eps_, w(norm).data());
  // The block is rotated at its first position, block*ratio, with the compressed base, then
  // half-rounded like the raw KV rows.
  rope(pooled.data() + (width - rope_dims_), rope_dims_, static_cast<double>(block) * ratio, true, false);
  for (float& v : pooled) v = half_round(v);
  return pooled;
}

std::vector<float> Deepseek4Reference::step(uint32_t token) {
  // Throws before any state changes, so position_ stays where it was.
  if (token >= vocab_) throw std::out_of_range("reference: token outside the vocabulary");
  const uint32_t P = position_;
  std::vector<float> embedding(C_);
  const std::vector<float>& table = w("token_embd.weight");
  std::copy(table.begin() + static_cast<int64_t>(token) * C_, table.begin() + static_cast<int64_t>(token + 1) * C_,
            embedding.begin());
  std::vector<float> streams(static_cast<size_t>(B_) * C_);
  // Every residual copy starts as the same embedding row.
  for (uint32_t c = 0; c < B_; ++c) std::copy(embedding.begin(), embedding.end(), streams.begin() + c * C_);
  means_.assign(static_cast<size_t>(layers_.size() + 1) * C_, 0.0f);
  // Slot L holds the per-column mean of the copies at layer L's input; slot layers holds it at the
  // output.
  auto record_mean = [&](size_t slot) {
    for (uint32_t j = 0; j < C_; ++j) {
      double sum = 0.0;
      for (uint32_t c = 0; c < B_; ++c) sum += streams[c * C_ + j];
      means_[slot * C_ + j] = static_cast<float>(sum / B_);
    }
  };
  // Folds the copies with the pre weights, then applies the sublayer's weighted norm.
  auto collapse = [&](const std::vector<float>& pre, const std::string& norm) {
    std::vector<float> x(C_, 0.0f);
    for (uint32_t j = 0; j < C_; ++j) {
      double sum = 0.0;
      for (uint32_t c = 0; c < B_; ++c) sum += static_cast<double>(pre[c]) * streams[c * C_ + j];
      x[j] = static_cast<float>(sum);
    }
    rms_norm(x.data(), C_, eps_, w(norm).data());
    return x;
  };
  // New copy i is post[i]*out plus the comb-weighted sum of all old copies. It is built in a
  // separate buffer because every new copy reads every old one.
  auto expand = [&](const std::vector<float>& out, const std::vector<float>& post, const std::vector<float>& comb) {
    std::vector<float> next(streams.size());
    for (uint32_t i = 0; i < B_; ++i) {
      for (uint32_t j = 0; j < C_; ++j) {
        double v = static_cast<double>(post[i]) * out[j];
        for (uint32_t s = 0; s < B_; ++s) v += static_cast<double>(comb[s * B_ + i]) * streams[s * C_ + j];
        next[i * C_ + j] = static_cast<float>(v);
      }
    }
    streams.swap(next);
  };

  for (uint32_t L = 0; L < layers_.size(); ++L) {
    Layer& layer = layers_[L];
    const std::string p = "blk." + std::to_string(L) + ".";
    const bool compressed = layer.ratio != 0;
    record_mean(L);

    std::vector<float> pre, post, comb;
    mix(p + "hc_attn", streams, pre, post, comb);
    const std::vector<float> x = collapse(pre, p + "attn_norm.weight");

    // The query goes through a low rank with its own norm; q_low is reused later by the indexer.
    std::vector<float> q_low = matvec(p + "attn_q_a.weight", x.data(), C_, q_rank_);
    rms_norm(q_low.data(), q_rank_, eps_, w(p + "attn_q_a_norm.weight").data());
    std::vector<float> q = matvec(p + "attn_q_b.weight", q_low.data(), q_rank_, static_cast<uint64_t>(heads_) * D_);
    for (uint32_t h = 0; h < heads_; ++h) {
      // Each head is normed without a weight, and only its last rope_dims_ values are rotated.
      rms_norm(q.data() + h * D_, D_, eps_, nullptr);
      rope(q.data() + h * D_ + (D_ - rope_dims_), rope_dims_, P, compressed, false);
    }
    // One KV row per position serves every head as both key and value; row t sits at t*D_ in
    // kv_rows.
    std::vector<float> kv = matvec(p + "attn_kv.weight", x.data(), C_, D_);
    rms_norm(kv.data(), D_, eps_, w(p + "attn_kv_a_norm.weight").data());
    rope(kv.data() + (D_ - rope_dims_), rope_dims_, P, compressed, false);
    for (float& v : kv) v = half_round(v);
    layer.kv_rows.insert(layer.kv_rows.end(), kv.begin(), kv.end());

    std::vector<uint32_t> attended_blocks;
    if (compressed) {
      const uint32_t ratio = layer.ratio;
      // Ratio 4 states are 2*D_ wide so that each block can also feed the next one's pooling.
      const uint32_t width = ratio == 4 ? 2 * D_ : D_;
      auto append = [&](const char* kv_name, const char* gate_name, const char* ape_name, uint32_t state_width,
                        std::vector<float>& kv_hist, std::vector<float>& score_hist) {
        std::vector<float> k = matvec(p + kv_name, x.data(), C_, state_width);
        std::vector<float> s = matvec(p + gate_name, x.data(), C_, state_width);
        const std::vector<float>& ape = w(p + ape_name);
        // Adds the learned bias for this position's offset inside its block, P % ratio.
        for (uint32_t i = 0; i < state_width; ++i) s[i] += ape[(P % ratio) * state_width + i];
        kv_hist.insert(kv_hist.end(), k.begin(), k.end());
        score_hist.insert(score_hist.end(), s.begin(), s.end());
      };
      // The indexer exists only on ratio 4 layers whose config gives it a key width.
      const bool indexed = ratio == 4 && index_dim_ != 0;
      append("attn_compressor_kv.weight", "attn_compressor_gate.weight", "attn_compressor_ape.weight", width,
             layer.comp_kv, layer.comp_score);
      if (indexed) {
        append("indexer_compressor_kv.weight", "indexer_compressor_gate.weight", "indexer_compressor_ape.weight",
               2 * index_dim_, layer.index_kv, layer.index_score);
      }
      // A block completes when P+1 is a multiple of ratio. Example: with ratio 4, P=3 completes
      // block 0 and P=7 completes block 1. Past context/ratio+1 blocks no new ones are pooled, but
      // the existing ones are still attended.
      if ((P + 1) % ratio == 0 && layer.block_count < context_ / ratio + 1) {
        const uint32_t b = layer.block_count++;
        std::vector<float> block = pool_block(L, b, D_, width, layer.comp_kv, layer.comp_score,
                                              p + "attn_compressor_norm.weight");
        layer.blocks.insert(layer.blocks.end(), block.begin(), block.end());
        if (indexed) {
          std::vector<float> key = pool_block(L, b, index_dim_, 2 * index_dim_, layer.index_kv, layer.index_score,
                                              p + "indexer_compressor_norm.weight");
          layer.index_keys.insert(layer.index_keys.end(), key.begin(), key.end());
        }
      }
      // Without the indexer, or with no more blocks than index_top_k_, every completed block is
      // attended.
      for (uint32_t b = 0; b < layer.block_count; ++b) attended_blocks.push_back(b);
      if (indexed && index_top_k_ != 0 && layer.block_count > index_top_k_) {
        std::vector<float> iq = matvec(p + "indexer.attn_q_b.weight", q_low.data(), q_rank_,
                                       static_cast<uint64_t>(index_heads_) * index_dim_);
        for (uint32_t h = 0; h < index_heads_; ++h) {
          rope(iq.data() + h * index_dim_ + (index_dim_ - rope_dims_), rope_dims_, P, true, false);
        }
        std::vector<float> weights = matvec(p + "indexer.proj.weight", x.data(), C_, index_heads_);
        std::vector<double> scores(layer.block_count, 0.0);
        for (uint32_t b = 0; b < layer.block_count; ++b) {
          for (uint32_t h = 0; h < index_heads_; ++h) {
            double d = 0.0;
            for (uint32_t i = 0; i < index_dim_; ++i) {
              d += static_cast<double>(iq[h * index_dim_ + i]) * layer.index_keys[b * index_dim_ + i];
            }
            // Each head adds its projected weight over sqrt(heads*dim) times the ReLU of its
            // query-key dot product.
            scores[b] += weights[h] / std::sqrt(static_cast<double>(index_heads_) * index_dim_) * std::max(d, 0.0);
          }
        }
        attended_blocks = best(scores, index_top_k_);
        // Selection keeps the top scores, then sorting restores block order for the key list.
        std::sort(attended_blocks.begin(), attended_blocks.end());
      }
    }

    // Keys: the window of raw rows, then the attended blocks; each row is
    // its own value.
    std::vector<const float*> keys;
    // Takes the last window_ raw rows up to and including P. Example: window 128 at P=200 covers
    // positions 73 to 200.
    const uint32_t first = P + 1 > window_ ? P + 1 - window_ : 0;
    for (uint32_t t = first; t <= P; ++t) keys.push_back(layer.kv_rows.data() + static_cast<uint64_t>(t) * D_);
    for (uint32_t b : attended_blocks) keys.push_back(layer.blocks.data() + static_cast<uint64_t>(b) * D_);
    const std::vector<float>& sinks = w(p + "attn_sinks.weight");
    std::vector<float> attended(static_cast<size_t>(heads_) * D_);
    for (uint32_t h = 0; h < heads_; ++h) {
      std::vector<double> s(keys.size());
      // The per-head sink logit joins the softmax denominator but adds no value, so the weights on
      // real keys sum below 1.
      double top = sinks[h];
      for (size_t j = 0; j < keys.size(); ++j) {
        double d = 0.0;
        for (uint32_t i = 0; i < D_; ++i) d += static_cast<double>(q[h * D_ + i]) * keys[j][i];
        s[j] = d / std::sqrt(static_cast<double>(D_));
        top = std::max(top, s[j]);
      }
      double denominator = std::exp(sinks[h] - top);
      for (double& v : s) denominator += (v = std::exp(v - top));
      for (uint32_t i = 0; i < D_; ++i) {
        double v = 0.0;
        for (size_t j = 0; j < keys.size(); ++j) v += s[j] / denominator * keys[j][i];
        attended[h * D_ + i] = static_cast<float>(v);
      }
      // Rotating the output back at P removes the query position from the rotated part of the
      // value mix.
      rope(attended.data() + h * D_ + (D_ - rope_dims_), rope_dims_, P, compressed, true);
    }
    // Splits heads*D_ into groups_ equal slices; each slice uses its own out_rank_ rows of
    // attn_output_a, starting at g*out_rank_. heads*D_ must divide evenly by groups_.
    const uint32_t group_width = heads_ * D_ / groups_;
    std::vector<float> low(static_cast<size_t>(groups_) * out_rank_);
    for (uint32_t g = 0; g < groups_; ++g) {
      std::vector<float> part =
          matvec(p + "attn_output_a.weight", attended.data() + g * group_width, group_width, out_rank_,
                 static_cast<uint64_t>(g) * out_rank_);
      std::copy(part.begin(), part.end(), low.begin() + g * out_rank_);
    }
    const std::vector<float> attn_out = matvec(p + "attn_output_b.weight", low.data(), low.size(), C_);
    expand(attn_out, post, comb);

    mix(p + "hc_ffn", streams, pre, post, comb);
    const std::vector<float> y = collapse(pre, p + "ffn_norm.weight");
    const std::vector<float> logits = matvec(p + "ffn_gate_inp.weight", y.data(), C_, experts_);
    std::vector<double> score(experts_), biased(experts_);
    for (uint32_t e = 0; e < experts_; ++e) {
      // Above 20, softplus equals the logit to float precision, so the logit is used as is instead
      // of exp.
      const double softplus = logits[e] > 20.0f ? logits[e] : std::log1p(std::exp(static_cast<double>(logits[e])));
      score[e] = std::sqrt(softplus);
      // The bias only affects which experts are chosen; the mixing weights below use the unbiased
      // score.
      biased[e] = score[e] + (L >= hash_layers_ ? w(p + "exp_probs_b.bias")[e] : 0.0f);
    }
    std::vector<uint32_t> chosen;
    if (L < hash_layers_) {
      const std::vector<int32_t>& ids = tables_.at(p + "ffn_gate_tid2eid.weight");
      // In hash layers, the experts come from the table row token*top_k_, whatever the router
      // scores.
      for (uint32_t k = 0; k < top_k_; ++k) chosen.push_back(static_cast<uint32_t>(ids[token * top_k_ + k]));
    } else {
      chosen = best(biased, top_k_);
    }
    double total = 0.0;
    // Weights are the chosen scores over their sum times route_scale_. Example: scores 2 and 1
    // with scale 1.5 give 1.0 and 0.5; the 1e-20 floor stops division by zero.
    for (uint32_t e : chosen) total += score[e];
    std::vector<float> ffn(C_, 0.0f);
    auto expert = [&](const std::string& gate, const std::string& up, const std::string& down, uint32_t e,
                      double weight) {
      // Expert e reads gate and up rows from e*F_ and down rows from e*C_.
      const std::vector<float> g = matvec(gate, y.data(), C_, F_, static_cast<uint64_t>(e) * F_);
      const std::vector<float> u = matvec(up, y.data(), C_, F_, static_cast<uint64_t>(e) * F_);
      std::vector<float> a(F_);
      for (uint32_t i = 0; i < F_; ++i) {
        // Gate and up are clamped to [-10, 10] before SiLU(gate)*up.
        const double gc = std::clamp<double>(g[i], -10.0, 10.0), uc = std::clamp<double>(u[i], -10.0, 10.0);
        a[i] = static_cast<float>(gc / (1.0 + std::exp(-gc)) * uc);
      }
      const std::vector<float> d = matvec(down, a.data(), F_, C_, static_cast<uint64_t>(e) * C_);
      for (uint32_t j = 0; j < C_; ++j) ffn[j] += static_cast<float>(weight * d[j]);
    };
    for (uint32_t e : chosen) {
      expert(p + "ffn_gate_exps.weight", p + "ffn_up_exps.weight", p + "ffn_down_exps.weight", e,
             score[e] / std::max(total, 1e-20) * route_scale_);
    }
    // The shared expert is always added at weight 1, from row 0 of its own tensors.
    expert(p + "ffn_gate_shexp.weight", p + "ffn_up_shexp.weight", p + "ffn_down_shexp.weight", 0, 1.0);
    expand(ffn, post, comb);
  }
  record_mean(layers_.size());

  // Output head: weights from the normed copies, a weighted sum of the raw
  // ones, the final norm and the LM head.
  std::vector<float> normed = streams;
  rms_norm(normed.data(), normed.size(), eps_, nullptr);
  const std::vector<float> m = matvec("output_hc_fn.weight", normed.data(), normed.size(), B_);
  final_hidden_.assign(C_, 0.0f);
  for (uint32_t c = 0; c < B_; ++c) {
    // Each copy's weight is a sigmoid plus eps, so every copy contributes something.
    const double weight = sigmoid(m[c] * w("output_hc_scale.weight")[0] + w("output_hc_base.weight")[c]) + eps_;
    for (uint32_t j = 0; j < C_; ++j) final_hidden_[j] += static_cast<float>(weight * streams[c * C_ + j]);
  }
  rms_norm(final_hidden_.data(), C_, eps_, w("output_norm.weight").data());
  // The position advances only after a complete step.
  ++position_;
  return matvec("output.weight", final_hidden_.data(), C_, vocab_);
}

}  // namespace tembrisol::test
