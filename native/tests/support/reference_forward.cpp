/*
 * A scalar reference of token-by-token decoding for several model families, plus a reference draft
 * (MTP) head. ReferenceForward keeps per-layer state: the key/value history, convolution and
 * delta-rule state for non-attention layers, the indexer ring and pooled block keys, and the
 * per-layer-embedding convolution history. It also keeps the token history and the position. step
 * dispatches by family to qwen_step, qwen4exp_step, gemma4_step or family_step, each of which runs
 * every layer and returns logits; then the token is appended and the position advances. State
 * accumulates, so tokens must be stepped in sequence order after reset. ReferenceMtpHead keeps its
 * own key/value history, which rewind truncates.
 */
#include "support/reference_forward.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/gated_delta_reference.h"

namespace tembrisol::test {
namespace {

// Products and the running sum are in double even though the inputs are float.
double dot(const float* a, const float* b, uint64_t n) {
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) sum += double(a[i]) * double(b[i]);
  return sum;
}

// y = m x for one matrix (or one entry of an expert stack).
std::vector<float> project(const RefMatrix& m, const float* x, uint64_t entry = 0) {
  // One output per matrix row, each a dot product over m.cols inputs; `entry` selects the expert
  // within a stacked matrix.
  std::vector<float> y(m.rows);
  for (uint64_t r = 0; r < m.rows; ++r) y[r] = static_cast<float>(dot(m.row(r, entry), x, m.cols));
  return y;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The exponent is clamped so that no input overflows; the numerator is not.
double silu(double g) { return g / (1.0 + std::exp(-std::clamp(g, -80.0, 80.0))); }

// 0.7978845608028654 is sqrt(2 / pi), the constant of the tanh GELU form.
double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }

// Returns 1 / sqrt(mean of squares + epsilon). For x = {3, 4} and epsilon 0, the mean square is
// 12.5 and the result is about 0.283.
double inverse_rms(const float* x, uint64_t n, double epsilon) {
  double squares = 0.0;
  for (uint64_t i = 0; i < n; ++i) squares += double(x[i]) * double(x[i]);
  return 1.0 / std::sqrt(squares / double(n) + epsilon);
}

// out = x / rms(x) * w, the weights taken as stored (a null w: no weights).
void rms_norm(const float* x, const float* w, float* out, uint64_t n, double epsilon) {
  const double inverse = inverse_rms(x, n, epsilon);
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(double(x[i]) * inverse * (w ? double(w[i]) : 1.0));
}

std::vector<float> rms_norm(const std::vector<float>& x, const std::vector<float>& w, double epsilon) {
  std::vector<float> out(x.size());
  rms_norm(x.data(), w.data(), out.data(), x.size(), epsilon);
  return out;
}

// Each group of `width` values normalised on its own; the weights span all
// groups.
std::vector<float> group_rms(const std::vector<float>& x, const std::vector<float>& w, uint64_t width,
                             double epsilon) {
  // Group g covers [g x width, (g + 1) x width) of both x and w. With hidden-wide groups over
  // stacked streams, each stream gets its own RMS and its own slice of the weights.
  std::vector<float> out(x.size());
  for (uint64_t g = 0; g * width < x.size(); ++g) {
    rms_norm(x.data() + g * width, w.data() + g * width, out.data() + g * width, width, epsilon);
  }
  return out;
}

// Rotates the first `rotary` values of a head: value i of the first half
// pairs with value i + rotary / 2 at angle[i].
void rotate_half(float* head, int rotary, const std::vector<double>& angle) {
  const int half = rotary / 2;
  // A copy of the originals is needed because writing head[i] would otherwise change a value that
  // head[i + half] still reads. With rotary 4 the pairs are (0, 2) and (1, 3).
  const std::vector<float> src(head, head + rotary);
  for (int i = 0; i < half; ++i) {
    const double c = std::cos(angle[i]), s = std::sin(angle[i]);
    head[i] = static_cast<float>(src[i] * c - src[i + half] * s);
    head[i + half] = static_cast<float>(src[i] * s + src[i + half] * c);
  }
}

// Which axis rotary pair `pair` takes its position from: pairs interleave
// temporal, height and width positions within three times their section,
// then fall back to the temporal one.
uint64_t section_position(int pair, const RopePositions& p, const std::array<uint32_t, 4>& sections) {
  // The pair index wraps modulo the sum of the four sections, then cycles t, h, w. For example,
  // sections {2, 3, 3, 0} give a total of 8: pair 4 reads h, pair 5 reads w and pair 6 reads t.
  // When the total is 0, the pair index is used as it stands.
  const uint32_t total = sections[0] + sections[1] + sections[2] + sections[3];
  const uint32_t sector = total > 0 ? static_cast<uint32_t>(pair) % total : static_cast<uint32_t>(pair);
  const uint32_t which = sector % 3;
  if (which == 1 && sector < 3 * sections[1]) return p.h;
  if (which == 2 && sector < 3 * sections[2]) return p.w;
  return p.t;
}

// Softmax over every router logit, the `used` largest probabilities (equal
// values to the lower expert) renormalised to sum 1.
void route(const std::vector<float>& logits, int used, std::vector<int>& ids, std::vector<double>& weights) {
  double top = -std::numeric_limits<double>::infinity();
  for (float l : logits) top = std::max(top, double(l));
  std::vector<double> p(logits.size());
  double sum = 0.0;
  for (size_t e = 0; e < logits.size(); ++e) sum += p[e] = std::exp(double(logits[e]) - top);
  for (double& v : p) v /= sum;
  ids.clear();
  weights.clear();
  double chosen = 0.0;
  // Repeated argmax with a strict `>` keeps the lower index on ties. A chosen entry is set to -1,
  // below every probability, so it is not picked again. For example, probabilities {0.5, 0.3, 0.2}
  // with used 2 give ids {0, 1} and weights {0.625, 0.375}.
  for (int rank = 0; rank < used; ++rank) {
    size_t best = 0;
    for (size_t e = 1; e < p.size(); ++e) {
      if (p[e] > p[best]) best = e;
    }
    ids.push_back(static_cast<int>(best));
    weights.push_back(p[best]);
    chosen += p[best];
    p[best] = -1.0;
  }
  for (double& w : weights) w /= chosen;
}

// Sigmoid routing: experts ranked by sigmoid(logit) + bias (the bias only
// steers the choice; equal values go to the lower expert), weighted by their
// sigmoid scores, times scale / their total when normalising (else times
// scale).
void route_sigmoid(const std::vector<float>& logits, const std::vector<float>& bias, int used, bool normalize,
                   double scale, std::vector<int>& ids, std::vector<double>& weights) {
  std::vector<double> score(logits.size()), rank(logits.size());
  for (size_t e = 0; e < logits.size(); ++e) {
    score[e] = sigmoid(logits[e]);
    // The bias enters only the ranking; the weights use the plain sigmoid score. For example,
    // scores {0.6, 0.5} with bias {0, 0.2} rank expert 1 first, and it keeps weight 0.5.
    rank[e] = score[e] + (bias.empty() ? 0.0 : double(bias[e]));
  }
  ids.clear();
  weights.clear();
  double total = 0.0;
  for (int r = 0; r < used; ++r) {
    size_t best = 0;
    for (size_t e = 1; e < rank.size(); ++e) {
      if (rank[e] > rank[best]) best = e;
    }
    ids.push_back(static_cast<int>(best));
    weights.push_back(score[best]);
    total += score[best];
    rank[best] = -std::numeric_limits<double>::infinity();
  }
  // The total > 0 test avoids dividing by zero when every chosen score underflows to 0.
  const double factor = normalize && total > 0.0 ? scale / total : scale;
  for (double& w : weights) w *= factor;
}

// Attention of `heads` query heads over positions first .. first + count - 1
// of a key/value history; query head h reads KV head h / (heads / kv_heads).
// Softmax attention of every query head over the listed positions.
void attend_positions(const float* queries, const std::vector<float>& keys, const std::vector<float>& values,
                      int heads, int kv_heads, int dim, const std::vector<uint64_t>& positions, double scale,
                      float* out) {
  // The history stores kv_heads x dim floats per position, so position p of head kv starts at p x
  // row + kv x dim.
  const uint64_t row = static_cast<uint64_t>(kv_heads) * dim;
  const size_t count = positions.size();
  std::vector<double> score(count);
  for (int h = 0; h < heads; ++h) {
    // Grouped query heads: with 8 query heads and 2 KV heads, heads 0-3 read KV head 0 and heads
    // 4-7 read KV head 1.
    const int kv = h / (heads / kv_heads);
    const float* q = queries + static_cast<uint64_t>(h) * dim;
    double top = -std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < count; ++t) {
      score[t] = dot(q, keys.data() + positions[t] * row + static_cast<uint64_t>(kv) * dim, dim) * scale;
      top = std::max(top, score[t]);
    }
    double sum = 0.0;
    for (size_t t = 0; t < count; ++t) sum += score[t] = std::exp(score[t] - top);
    for (int d = 0; d < dim; ++d) {
      double acc = 0.0;
      for (size_t t = 0; t < count; ++t) {
        acc += score[t] * values[positions[t] * row + static_cast<uint64_t>(kv) * dim + d];
      }
      // Values are summed with unnormalised weights and divided by the softmax total once per
      // output.
      out[static_cast<uint64_t>(h) * dim + d] = static_cast<float>(acc / sum);
    }
  }
}

void attend(const float* queries, const std::vector<float>& keys, const std::vector<float>& values, int heads,
            int kv_heads, int dim, uint64_t first, uint64_t count, double scale, float* out) {
  std::vector<uint64_t> positions(count);
  for (uint64_t t = 0; t < count; ++t) positions[t] = first + t;
  attend_positions(queries, keys, values, heads, kv_heads, dim, positions, scale, out);
}

// Positions a layer attends to when `position` is the newest: all, or the
// last `window`.
void attended_range(uint64_t position, uint32_t window, uint64_t& first, uint64_t& count) {
  // For example, position 9 with window 4 gives count 4 and first 6 (positions 6-9). With window 0
  // it gives all 10 positions from 0. Position 2 with window 4 gives count 3 and first 0.
  count = window != 0 ? std::min<uint64_t>(window, position + 1) : position + 1;
  first = position + 1 - count;
}

// Routed SwiGLU experts plus the sigmoid-gated shared expert of one token.
std::vector<float> moe(const RefFfn& f, const std::vector<float>& x) {
  const uint64_t n = x.size();
  std::vector<int> ids;
  std::vector<double> weights;
  // Sigmoid routing uses the router bias, normalisation and weight scale; otherwise a softmax over
  // all logits picks the experts.
  if (f.sigmoid_router) {
    route_sigmoid(project(f.router, x.data()), f.router_bias, f.used, f.normalize, f.weight_scale, ids, weights);
  } else {
    route(project(f.router, x.data()), f.used, ids, weights);
  }
  std::vector<double> out(n, 0.0);
  const uint64_t width = f.gate_exps.rows;
  std::vector<float> h(width);
  for (size_t rank = 0; rank < ids.size(); ++rank) {
    const int e = ids[rank];
    // Each optional per-expert scale counts as 1 when its vector is empty. down_scale multiplies
    // the routing weight, while gate_scale and up_scale multiply the pre-activation dot products.
    const double w = weights[rank] * (f.down_scale.empty() ? 1.0 : f.down_scale[e]);
    const double sg = f.gate_scale.empty() ? 1.0 : f.gate_scale[e];
    const double su = f.up_scale.empty() ? 1.0 : f.up_scale[e];
    for (uint64_t r = 0; r < width; ++r) {
      h[r] = static_cast<float>(silu(sg * dot(f.gate_exps.row(r, e), x.data(), n)) *
                                (su * dot(f.up_exps.row(r, e), x.data(), n)));
    }
    // Routed outputs accumulate in double across experts before the shared expert is added.
    for (uint64_t i = 0; i < n; ++i) out[i] += w * dot(f.down_exps.row(i, e), h.data(), width);
  }
  // The shared expert always runs, and its three scales are applied whether or not any routed
  // expert was chosen.
  const uint64_t shared_width = f.shared_gate.rows;
  std::vector<float> hs(shared_width);
  for (uint64_t r = 0; r < shared_width; ++r) {
    hs[r] = static_cast<float>(silu(f.shared_gate_scale * dot(f.shared_gate.row(r), x.data(), n)) *
                               (f.shared_up_scale * dot(f.shared_up.row(r), x.data(), n)));
  }
  // The sigmoid routers' shared experts are not gated.
  const double gate = f.shared_gate_vector.empty() ? 1.0 : sigmoid(dot(f.shared_gate_vector.data(), x.data(), n));
  std::vector<float> result(n);
  for (uint64_t i = 0; i < n; ++i) {
    const double shared = f.shared_down_scale * dot(f.shared_down.row(i), hs.data(), shared_width) * gate;
    result[i] = static_cast<float>(shared + out[i]);
  }
  return result;
}

std::vector<float> dense_ffn(const RefFfn& f, const std::vector<float>& x) {
  // A plain SwiGLU of gate.rows hidden width, with no scales and no routing.
  const uint64_t width = f.gate.rows;
  std::vector<float> h(width);
  for (uint64_t r = 0; r < width; ++r) {
    h[r] = static_cast<float>(silu(dot(f.gate.row(r), x.data(), x.size())) * dot(f.up.row(r), x.data(), x.size()));
  }
  return project(f.down, h.data());
}

// The block input mixed from the streams, and (when the mixer has one) the
// per-stream inject logits.
std::vector<float> hc_mix(const RefHyperMix& m, const std::vector<float>& streams, int count, uint64_t hidden,
                          double epsilon, std::vector<float>* inject) {
  // Each stream is normalised with its own slice of m.norm. The coefficients come from all normed
  // streams together, are divided by the stream count, then passed through SiLU (written out as v
  // x sigmoid(v)). up then yields count x hidden values, and the block input is the per-channel
  // mean over streams of sigmoid(up) x normed.
  const std::vector<float> normed = group_rms(streams, m.norm, hidden, epsilon);
  std::vector<float> coefficients = project(m.down, normed.data());
  for (float& c : coefficients) {
    const double v = double(c) / count;
    c = static_cast<float>(v / (1.0 + std::exp(-v)));
  }
  const std::vector<float> up = project(m.up, coefficients.data());
  std::vector<float> block(hidden);
  for (uint64_t i = 0; i < hidden; ++i) {
    double sum = 0.0;
    for (int s = 0; s < count; ++s) sum += sigmoid(up[s * hidden + i]) * normed[s * hidden + i];
    block[i] = static_cast<float>(sum / count);
  }
  // One inject logit per stream, read by index in hc_inject; it is taken from the same normed
  // streams before the block runs.
  if (inject != nullptr) *inject = project(m.inject, normed.data());
  return block;
}

// stream s += 2 sigmoid(inject_s / streams) x the block output.
void hc_inject(std::vector<float>& streams, const std::vector<float>& out, const std::vector<float>& inject, int count) {
  const uint64_t hidden = out.size();
  for (int s = 0; s < count; ++s) {
    // The weight lies in (0, 2); an inject logit of 0 gives 1, a plain residual add.
    const double w = 2.0 * sigmoid(double(inject[s]) / count);
    for (uint64_t i = 0; i < hidden; ++i) {
      streams[s * hidden + i] = static_cast<float>(streams[s * hidden + i] + w * out[i]);
    }
  }
}

// gelu(gate row r . x) x (up row r . x) for r below width; the rows may come
// from one fused matrix (up rows after the gate rows) or from two.
std::vector<float> geglu(const RefMatrix& gate, const RefMatrix& up, uint64_t up_offset, uint64_t width,
                         uint64_t entry, const std::vector<float>& x) {
  std::vector<float> h(width);
  for (uint64_t r = 0; r < width; ++r) {
    // Dense callers pass separate gate and up matrices with offset 0. The expert path passes one
    // fused matrix with the up rows starting at `width`.
    h[r] = static_cast<float>(gelu_tanh(dot(gate.row(r, entry), x.data(), x.size())) *
                              dot(up.row(r + up_offset, entry), x.data(), x.size()));
  }
  return h;
}


// The YaRN correction range of a rotation of `dims` channels, in f32 as the
// runtime forms it: pairs below low keep the plain angle, pairs past high
// take the scaled one.
void yarn_range(int dims, uint32_t context, float base, float beta_fast, float beta_slow, float& low, float& high) {
  low = high = 0.0f;
  // Both ends stay 0 when there are no dimensions, no context, or a base of 1 or less. A
  // non-positive beta sets its end's raw value to 0 before flooring and clamping.
  if (dims <= 0 || context == 0 || base <= 1.0f) return;
  const float pi = 3.1415927f, d = static_cast<float>(dims), ctx = static_cast<float>(context);
  const float f = beta_fast <= 0.0f ? 0.0f : std::log(ctx / (2.0f * beta_fast * pi)) * d / (2.0f * std::log(base));
  const float h = beta_slow <= 0.0f ? 0.0f : std::log(ctx / (2.0f * beta_slow * pi)) * d / (2.0f * std::log(base));
  low = std::max(std::floor(f), 0.0f);
  // high is clamped to the last channel index and never falls below low.
  high = std::max(std::min(std::ceil(h), d - 1.0f), low);
}

// The angle of rotary pair j: plain, or blended toward position x freq_scale
// by the YaRN ramp of the pair.
double family_angle(const RefFamilyAttention& a, int pair, uint64_t position, float low, float high) {
  const double extrapolated = double(position) / std::pow(a.theta, 2.0 * pair / a.rope_dims);
  double angle = a.freq_scale * extrapolated;
  if (a.ext_factor != 0.0f) {
    // The ramp runs from pair low (y = 0, mix = ext_factor, the plain angle when ext_factor is 1)
    // to pair high (y = 1, mix 0, the scaled angle). For example, with low 2 and high 6, pair 4
    // gets y 0.5 and an even blend. The 0.001 floor keeps a zero-width range from dividing by
    // zero.
    const double y = (pair - double(low)) / std::max(0.001, double(high) - double(low));
    const double mix = (1.0 - std::min(1.0, std::max(0.0, y))) * a.ext_factor;
    angle = angle * (1.0 - mix) + extrapolated * mix;
  }
  return angle;
}

// Rotates a head's first `rotary` values: half-split pairs (i, i + rotary / 2)
// or adjacent pairs (2j, 2j + 1), both scaled by `magnitude`.
void rotate(float* head, int rotary, bool adjacent, const std::vector<double>& angle, double magnitude) {
  const std::vector<float> src(head, head + rotary);
  const int half = rotary / 2;
  for (int j = 0; j < half; ++j) {
    // The magnitude multiplies both cos and sin, so each rotated pair is also scaled by it.
    const double c = std::cos(angle[j]) * magnitude, s = std::sin(angle[j]) * magnitude;
    // Adjacent mode pairs (0, 1), (2, 3), and so on; half-split mode pairs (j, j + rotary / 2).
    const int a = adjacent ? 2 * j : j, b = adjacent ? 2 * j + 1 : j + half;
    head[a] = static_cast<float>(src[a] * c - src[b] * s);
    head[b] = static_cast<float>(src[b] * c + src[a] * s);
  }
}

}  // namespace

// Value experts of one token: v[c] = sum over the routed experts of
// weight x silu(expert row c . x).
std::vector<float> reference_value_experts(const RefValueExperts& m, const float* x) {
  std::vector<int> ids;
  std::vector<double> weights;
  // Always sigmoid routing with the value experts' own bias, used count, normalisation and scale.
  route_sigmoid(project(m.router, x), m.bias, m.used, m.normalize, m.weight_scale, ids, weights);
  std::vector<float> v(m.experts.rows);
  for (uint64_t c = 0; c < m.experts.rows; ++c) {
    double sum = 0.0;
    for (size_t r = 0; r < ids.size(); ++r) {
      // Each output channel c reads row c of every routed expert, so the output width is
      // experts.rows.
      sum += weights[r] * silu(dot(m.experts.row(c, static_cast<uint64_t>(ids[r])), x, m.experts.cols));
    }
    v[c] = static_cast<float>(sum);
  }
  return v;
}


// reset sizes every layer's state before the first step.
ReferenceForward::ReferenceForward(const ReferenceModel& model) : model_(model) { reset(); }

void ReferenceForward::reset() {
  // Replacing every state with a default LayerState also empties each layer's key/value history.
  states_.assign(model_.layers.size(), LayerState{});
  for (size_t i = 0; i < model_.layers.size(); ++i) {
    const RefLayer& layer = model_.layers[i];
    LayerState& s = states_[i];
    // Non-attention layers get a zeroed convolution state of channels x conv_kernel and a zeroed
    // delta state of head_dim x head_dim per value head.
    if (!layer.attention) {
      const RefDelta& d = layer.delta;
      s.conv.assign(static_cast<size_t>(d.channels) * d.conv_kernel, 0.0);
      s.delta.assign(static_cast<size_t>(d.value_heads) * d.head_dim * d.head_dim, 0.0);
    }
    if (layer.indexer.ratio != 0) {
      // The ring holds `ratio` raw indexer keys of `key` floats, one slot per position modulo
      // ratio.
      s.index_ring.assign(static_cast<size_t>(layer.indexer.ratio) * layer.indexer.key, 0.0f);
      s.block_keys.clear();
    }
    if (layer.has_ple) {
      // The number of channels is conv.size() / conv_kernel, each with (kernel - 1) x dilation
      // history values. Kernel 3 with dilation 2 gives a span of 4 per channel.
      s.ple_conv.assign(layer.ple.conv.size() / layer.ple.conv_kernel * (layer.ple.conv_kernel - 1) * model_.ple.dilation,
                        0.0f);
    }
  }
  history_.clear();
  position_ = 0;
}

// Plain text steps use the current position on all three rotary axes.
std::vector<float> ReferenceForward::step(uint32_t token) { return step(token, {position_, position_, position_}); }

std::vector<float> ReferenceForward::step(uint32_t token, const RopePositions& positions) {
  // The token is checked before any layer runs, so a bad token leaves the state unchanged.
  if (token >= model_.embedding.rows) {
    throw std::out_of_range("reference forward: token " + std::to_string(token) + " is outside the vocabulary");
  }
  std::vector<float> logits;
  switch (model_.family) {
    case RefFamily::Qwen: logits = qwen_step(token, positions); break;
    case RefFamily::Qwen4Exp: logits = qwen4exp_step(token, positions); break;
    case RefFamily::Gemma4: logits = gemma4_step(token); break;
    case RefFamily::Laguna:
    case RefFamily::MuseGlimmer:
    case RefFamily::K2Horizon: logits = family_step(token); break;
  }
  // The token is appended and the position advanced only after the layers run. During a step,
  // position_ is the new token's index and history_ holds only the earlier tokens, which ple_rows
  // reads.
  history_.push_back(token);
  ++position_;
  return logits;
}

std::vector<float> ReferenceForward::step_row(uint32_t token, const std::vector<float>& row,
                                              const RopePositions& positions) {
  // Only the Qwen path accepts an external row in place of the embedding. The token id is still
  // range-checked and appended to the history.
  if (model_.family != RefFamily::Qwen) throw std::logic_error("reference forward: image rows need a Qwen model");
  if (row.size() != static_cast<size_t>(model_.hidden)) throw std::invalid_argument("reference forward: row width");
  if (token >= model_.embedding.rows) {
    throw std::out_of_range("reference forward: token " + std::to_string(token) + " is outside the vocabulary");
  }
  std::vector<float> logits = qwen_step(token, positions, row.data());
  history_.push_back(token);
  ++position_;
  return logits;
}

std::vector<float> ReferenceForward::head_logits(const float* normed) const {
  return project(model_.head(), normed);
}

std::vector<uint64_t> ReferenceForward::indexer_positions(const RefIndexer& x, const RefAttention& a, LayerState& s,
                                                          const float* normed) {
  // Maintains pooled block keys and, once there are more complete blocks than top_k / ratio,
  // returns the positions of the best-scoring blocks plus the trailing partial block. It writes
  // the ring every time it is called, so it must run at each position for blocks to line up. For
  // example, ratio 4, top_k 8 and position_ 13 give 3 blocks; 2 are kept, and their 8 positions
  // plus 12 and 13 are returned.
  const uint64_t ratio = x.ratio, key = static_cast<uint64_t>(x.key);
  // Rotation covers at most the first min(key, rope_dims) values of each indexer key and query.
  const int rotary = std::min(x.key, a.rope_dims);
  const auto angles = [&](uint64_t position) {
    std::vector<double> angle(static_cast<size_t>(rotary / 2));
    for (int pair = 0; pair < rotary / 2; ++pair) angle[pair] = double(position) / std::pow(a.theta, 2.0 * pair / rotary);
    return angle;
  };
  const std::vector<float> raw = project(x.k, normed);
  std::copy(raw.begin(), raw.end(), s.index_ring.begin() + static_cast<std::ptrdiff_t>((position_ % ratio) * key));
  // On the last slot of a block, the block's ratio keys are averaged, normalised, rotated at the
  // block's first position and appended.
  if (position_ % ratio == ratio - 1) {
    std::vector<float> pooled(key);
    for (uint64_t d = 0; d < key; ++d) {
      double sum = 0.0;
      for (uint64_t r = 0; r < ratio; ++r) sum += s.index_ring[r * key + d];
      pooled[d] = static_cast<float>(sum / double(ratio));
    }
    rms_norm(pooled.data(), x.k_norm.data(), pooled.data(), key, model_.epsilon);
    rotate_half(pooled.data(), rotary, angles(position_ + 1 - ratio));
    s.block_keys.insert(s.block_keys.end(), pooled.begin(), pooled.end());
  }
  const uint64_t tokens = position_ + 1, blocks = tokens / ratio, keep = x.top_k / ratio;
  // An empty result tells the caller to fall back to the dense window.
  if (keep >= blocks) return {};
  std::vector<float> q = project(x.q, normed);
  for (int h = 0; h < x.heads; ++h) {
    float* head = q.data() + static_cast<uint64_t>(h) * key;
    rms_norm(head, x.q_norm.data(), head, key, model_.epsilon);
    rotate_half(head, rotary, angles(position_));
  }
  std::vector<double> score(blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    double total = 0.0;
    for (int h = 0; h < x.heads; ++h) {
      // Negative per-head dot products are clipped to 0 before summing, then the total is scaled
      // by 1 / sqrt(key).
      total += std::max(0.0, dot(q.data() + static_cast<uint64_t>(h) * key, s.block_keys.data() + b * key, key));
    }
    score[b] = total / std::sqrt(double(key));
  }
  std::vector<uint64_t> order(blocks);
  for (uint64_t b = 0; b < blocks; ++b) order[b] = b;
  // A stable sort by descending score keeps the earlier block on ties. The kept blocks are then
  // re-sorted into position order.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t l, uint64_t r) { return score[l] > score[r]; });
  order.resize(keep);
  std::sort(order.begin(), order.end());
  std::vector<uint64_t> attended;
  for (uint64_t b : order) {
    for (uint64_t i = 0; i < ratio; ++i) attended.push_back(b * ratio + i);
  }
  // Positions of the incomplete trailing block are always attended; none are added when the token
  // count is a multiple of ratio.
  for (uint64_t p = tokens - tokens % ratio; p < tokens; ++p) attended.push_back(p);
  return attended;
}

void ReferenceForward::attention(const RefAttention& a, LayerState& s, const float* normed,
                                 const RopePositions& positions, float* out, const RefIndexer* indexer) {
  // The query projection holds 2d values per head: d for the query, then d for the output gate.
  const int d = a.head_dim;
  const std::vector<float> projected = project(a.q, normed);
  std::vector<float> keys = project(a.k, normed);
  const std::vector<float> values = project(a.v, normed);
  std::vector<double> angle(static_cast<size_t>(a.rope_dims / 2));
  for (int pair = 0; pair < a.rope_dims / 2; ++pair) {
    // Each pair's position comes from section_position, so multi-axis positions rotate different
    // pairs by different axes.
    angle[pair] = double(section_position(pair, positions, a.sections)) /
                  std::pow(a.theta, 2.0 * pair / a.rope_dims);
  }
  std::vector<float> queries(static_cast<size_t>(a.heads) * d), gates(queries.size());
  for (int h = 0; h < a.heads; ++h) {
    const float* head = projected.data() + static_cast<size_t>(h) * 2 * d;
    rms_norm(head, a.q_norm.data(), queries.data() + static_cast<size_t>(h) * d, d, model_.epsilon);
    rotate_half(queries.data() + static_cast<size_t>(h) * d, a.rope_dims, angle);
    std::copy(head + d, head + 2 * d, gates.begin() + static_cast<std::ptrdiff_t>(h) * d);
  }
  for (int h = 0; h < a.kv_heads; ++h) {
    float* head = keys.data() + static_cast<size_t>(h) * d;
    rms_norm(head, a.k_norm.data(), head, d, model_.epsilon);
    rotate_half(head, a.rope_dims, angle);
  }
  // The current key and value are stored before attending, so the token attends to itself. The
  // dense range also assumes the history holds one row per earlier position.
  s.keys.insert(s.keys.end(), keys.begin(), keys.end());
  s.values.insert(s.values.end(), values.begin(), values.end());
  std::vector<float> attended(queries.size());
  // Sparse selection runs only when sparse_ is set and the layer has an indexer with a non-zero
  // ratio.
  const std::vector<uint64_t> selected =
      sparse_ && indexer != nullptr && indexer->ratio != 0 ? indexer_positions(*indexer, a, s, normed)
                                                          : std::vector<uint64_t>();
  if (!selected.empty()) {
    attend_positions(queries.data(), s.keys, s.values, a.heads, a.kv_heads, d, selected, 1.0 / std::sqrt(double(d)),
                     attended.data());
  } else {
    uint64_t first = 0, count = 0;
    attended_range(position_, a.window, first, count);
    attend(queries.data(), s.keys, s.values, a.heads, a.kv_heads, d, first, count, 1.0 / std::sqrt(double(d)),
           attended.data());
  }
  for (size_t i = 0; i < attended.size(); ++i) {
    // The clamp keeps exp finite inside sigmoid for extreme gate logits.
    attended[i] = static_cast<float>(attended[i] * sigmoid(std::clamp(double(gates[i]), -80.0, 80.0)));
  }
  const std::vector<float> o = project(a.o, attended.data());
  std::copy(o.begin(), o.end(), out);
}

void ReferenceForward::deltanet(const RefDelta& d, LayerState& s, const float* normed, float* out) {
  // The projections are the fused qkv, the output gate z, the decay logits (alpha) and the beta
  // logits.
  const std::vector<float> mixed = project(d.qkv, normed);
  const std::vector<float> z = project(d.z, normed);
  const std::vector<float> decay_logits = project(d.alpha, normed);
  const std::vector<float> beta_logits = project(d.beta, normed);
  std::vector<double> convolved_wide;
  // A one-token causal convolution that reads and updates the layer's conv state; the results are
  // in double.
  delta_conv_reference(mixed.data(), d.conv.data(), 1, d.channels, d.conv_kernel, s.conv, convolved_wide);
  const std::vector<float> convolved(convolved_wide.begin(), convolved_wide.end());
  GatedDeltaShape shape;
  shape.key_heads = d.key_heads;
  shape.value_heads = d.value_heads;
  shape.key_dim = d.head_dim;
  shape.value_dim = d.head_dim;
  GatedDeltaWeights weights;
  weights.decay_scale = d.a;
  weights.dt_bias = d.dt_bias;
  weights.norm_weights = d.norm;
  weights.epsilon = static_cast<float>(model_.epsilon);
  // Only the Qwen4Exp family selects the sigmoid gate in the delta step.
  weights.gate_sigmoid = model_.family == RefFamily::Qwen4Exp;
  std::vector<double> core(static_cast<size_t>(d.value_heads) * d.head_dim);
  // Updates s.delta in place and writes value_heads x head_dim outputs.
  gated_delta_reference_token(shape, weights, convolved.data(), z.data(), beta_logits.data(), decay_logits.data(),
                              s.delta, core.data());
  const std::vector<float> gated(core.begin(), core.end());
  const std::vector<float> o = project(d.out, gated.data());
  std::copy(o.begin(), o.end(), out);
}

std::vector<float> ReferenceForward::qwen_step(uint32_t token, const RopePositions& positions, const float* row) {
  const uint64_t n = static_cast<uint64_t>(model_.hidden);
  // A caller-supplied row replaces the token embedding (image rows); the token is then used only
  // for the history.
  const float* embedding = row != nullptr ? row : model_.embedding.row(token);
  std::vector<float> x(embedding, embedding + n);
  std::vector<float> mixed(n);
  for (size_t l = 0; l < model_.layers.size(); ++l) {
    const RefLayer& layer = model_.layers[l];
    // Pre-norm residual layers: attention or delta mixing, then a dense or MoE FFN, each added to
    // x.
    const std::vector<float> normed = rms_norm(x, layer.attn_norm, model_.epsilon);
    if (layer.attention) {
      // No indexer is passed here, so Qwen attention always uses the dense window.
      attention(layer.attn, states_[l], normed.data(), positions, mixed.data());
    } else {
      deltanet(layer.delta, states_[l], normed.data(), mixed.data());
    }
    for (uint64_t i = 0; i < n; ++i) x[i] += mixed[i];
    const std::vector<float> ffn_in = rms_norm(x, layer.post_attention_norm, model_.epsilon);
    const std::vector<float> ffn = layer.ffn.dense ? dense_ffn(layer.ffn, ffn_in) : moe(layer.ffn, ffn_in);
    for (uint64_t i = 0; i < n; ++i) x[i] += ffn[i];
  }
  // Keeps the hidden state before the final norm, one row of hidden values.
  last_hidden_ = x;
  return head_logits(rms_norm(x, model_.final_norm, model_.epsilon).data());
}

// Rows of the per-layer-embedding table chosen by hashing the token with the
// one or two tokens before it (a missing token, and the one before an
// end-of-sequence token, read as end-of-sequence).
std::vector<float> ReferenceForward::ple_rows(uint32_t token) const {
  const RefPleTable& t = model_.ple;
  const uint64_t p1 = history_.empty() ? t.eos : history_.back();
  const uint64_t p2 = history_.size() < 2 || p1 == t.eos ? t.eos : history_[history_.size() - 2];
  // The unsigned products and XORs wrap modulo 2^64. h2 mixes the token with the previous token
  // and h3 adds the one before.
  const uint64_t h2 = (uint64_t{token} * t.multipliers[0]) ^ (p1 * t.multipliers[1]);
  const uint64_t h3 = h2 ^ (p2 * t.multipliers[2]);
  std::vector<float> rows;
  for (size_t r = 0; r < t.sizes.size(); ++r) {
    // Tables below heads_per_ngram use the two-token hash and the rest use the three-token one.
    // Each hash is reduced modulo its table size, then offset into one shared row table.
    const uint64_t index = (static_cast<int>(r) < t.heads_per_ngram ? h2 : h3) % t.sizes[r] + t.offsets[r];
    if (index >= t.rows.rows) throw std::runtime_error("reference forward: PLE row is out of range");
    rows.insert(rows.end(), t.rows.row(index), t.rows.row(index) + t.rows.cols);
  }
  return rows;
}

void ReferenceForward::ple_block(const RefPle& p, LayerState& s, const std::vector<float>& rows,
                                 std::vector<float>& streams) {
  const uint64_t hidden = static_cast<uint64_t>(model_.hidden);
  const int count = model_.streams;
  // The key comes from the PLE rows and is normalised per stream; the query is the streams
  // normalised per stream.
  const std::vector<float> key = group_rms(project(p.key, rows.data()), p.norm_key, hidden, model_.epsilon);
  const std::vector<float> query = group_rms(streams, p.norm_query, hidden, model_.epsilon);
  const std::vector<float> value = project(p.value, rows.data());
  std::vector<float> gated(streams.size());
  for (int st = 0; st < count; ++st) {
    // The gate is sigmoid(sign(g) x sqrt(|g|)) with |g| floored at 1e-6. For example, g = 4 gives
    // sigmoid(2), about 0.881, and g = -0.25 gives sigmoid(-0.5), about 0.378.
    const double g = dot(key.data() + st * hidden, query.data() + st * hidden, hidden) / std::sqrt(double(hidden));
    const double magnitude = std::sqrt(std::max(std::fabs(g), 1e-6));
    const double gate = sigmoid(g < 0.0 ? -magnitude : magnitude);
    // Every stream reads the same `hidden` values of value, scaled by its own gate.
    for (uint64_t i = 0; i < hidden; ++i) gated[st * hidden + i] = static_cast<float>(gate * value[i]);
  }
  // Dilated causal convolution per channel: tap k - 1 reads the current
  // input, tap k - 1 - j the input j x dilation steps back.
  const std::vector<float> conv_in = group_rms(gated, p.norm_conv, hidden, model_.epsilon);
  const int kernel = p.conv_kernel;
  const int dilation = model_.ple.dilation;
  // span is the stored history per channel; channels are all count x hidden stream values, each
  // with its own kernel.
  const size_t span = static_cast<size_t>(kernel - 1) * dilation;
  for (size_t c = 0; c < streams.size(); ++c) {
    const float* w = p.conv.data() + c * kernel;
    float* history = s.ple_conv.data() + c * span;
    double v = double(w[kernel - 1]) * conv_in[c];
    // The history holds the last span inputs, oldest first. With kernel 3 and dilation 2 (span 4),
    // tap 0 reads history[0], 4 steps back, and tap 1 reads history[2], 2 steps back.
    for (int tap = 0; tap < kernel - 1; ++tap) v += double(w[tap]) * history[span - (kernel - 1 - tap) * dilation];
    if (span > 0) {
      // The history shifts by one per token whatever the dilation, so dilated taps stay aligned
      // with past steps.
      std::copy(history + 1, history + span, history);
      history[span - 1] = conv_in[c];
    }
    const double conv_out = v / (1.0 + std::exp(-v));
    // The residual adds both the gated value and the SiLU of the convolution.
    streams[c] = static_cast<float>(streams[c] + (double(gated[c]) + conv_out));
  }
}

std::vector<float> ReferenceForward::qwen4exp_step(uint32_t token, const RopePositions& positions) {
  const uint64_t hidden = static_cast<uint64_t>(model_.hidden);
  const int count = model_.streams;
  std::vector<float> streams;
  for (int s = 0; s < count; ++s) {
    // Every stream starts as a copy of the token embedding.
    streams.insert(streams.end(), model_.embedding.row(token), model_.embedding.row(token) + hidden);
  }
  // The PLE rows are computed once per token and shared by every layer that has a PLE block.
  const std::vector<float> rows = model_.ple.rows.empty() ? std::vector<float>() : ple_rows(token);
  std::vector<float> inject, out(hidden);
  for (size_t l = 0; l < model_.layers.size(); ++l) {
    const RefLayer& layer = model_.layers[l];
    if (layer.has_ple) ple_block(layer.ple, states_[l], rows, streams);
    // Each layer mixes the streams into one block input, runs attention (with its indexer) or
    // delta mixing, and injects the output back. The same is then done with an MoE FFN.
    const std::vector<float> in = hc_mix(layer.hc_attn, streams, count, hidden, model_.epsilon, &inject);
    if (layer.attention) {
      attention(layer.attn, states_[l], in.data(), positions, out.data(), &layer.indexer);
    } else {
      deltanet(layer.delta, states_[l], in.data(), out.data());
    }
    hc_inject(streams, out, inject, count);
    const std::vector<float> ffn_in = hc_mix(layer.hc_ffn, streams, count, hidden, model_.epsilon, &inject);
    hc_inject(streams, moe(layer.ffn, ffn_in), inject, count);
  }
  // Keeps all count x hidden stream values, the form ReferenceMtpHead::block_input expects for
  // this family.
  last_hidden_ = streams;
  return head_logits(hc_mix(model_.hc_output, streams, count, hidden, model_.epsilon, nullptr).data());
}

std::vector<float> ReferenceForward::gemma4_step(uint32_t token) {
  const uint64_t n = static_cast<uint64_t>(model_.hidden);
  const double eps = model_.epsilon;
  // The embedding is scaled by sqrt(hidden) in float; hidden 64 gives a scale of 8.
  const float embed_scale = std::sqrt(static_cast<float>(n));
  std::vector<float> x(n);
  for (uint64_t i = 0; i < n; ++i) x[i] = model_.embedding.row(token)[i] * embed_scale;
  for (size_t l = 0; l < model_.layers.size(); ++l) {
    const RefGemmaLayer& g = model_.layers[l].gemma;
    LayerState& s = states_[l];
    const int d = g.head_dim;
    const std::vector<float> h = rms_norm(x, g.attn_norm, eps);
    std::vector<float> q = project(g.q, h.data());
    std::vector<float> k = project(g.k, h.data());
    std::vector<float> v = project(g.v, h.data());
    // Pair i turns at position / (theta^(2i / rotary) x factor_i); a large
    // factor keeps the pair still.
    std::vector<double> angle(static_cast<size_t>(g.rope_dims / 2));
    for (int pair = 0; pair < g.rope_dims / 2; ++pair) {
      // When freq_factors is set, pair i is divided further by rope_freqs[i]; otherwise the factor
      // is 1.
      const double factor = g.freq_factors ? model_.rope_freqs[pair] : 1.0;
      angle[pair] = double(position_) / (std::pow(g.theta, 2.0 * pair / g.rope_dims) * factor);
    }
    for (int head = 0; head < g.heads; ++head) {
      float* p = q.data() + static_cast<size_t>(head) * d;
      rms_norm(p, g.q_norm.data(), p, d, eps);
      rotate_half(p, g.rope_dims, angle);
    }
    for (int head = 0; head < g.kv_heads; ++head) {
      float* p = k.data() + static_cast<size_t>(head) * d;
      rms_norm(p, g.k_norm.data(), p, d, eps);
      rotate_half(p, g.rope_dims, angle);
      float* pv = v.data() + static_cast<size_t>(head) * d;
      // Values are RMS-normalised without weights, while queries and keys use their own norm
      // weights.
      rms_norm(pv, nullptr, pv, d, eps);
    }
    s.keys.insert(s.keys.end(), k.begin(), k.end());
    s.values.insert(s.values.end(), v.begin(), v.end());
    uint64_t first = 0, count = 0;
    attended_range(position_, g.window, first, count);
    std::vector<float> attended(q.size());
    // The attention scale is 1.0, so there is no 1 / sqrt(head_dim) here.
    attend(q.data(), s.keys, s.values, g.heads, g.kv_heads, d, first, count, 1.0, attended.data());
    // The attention output is normalised before its residual add.
    const std::vector<float> attn = rms_norm(project(g.o, attended.data()), g.post_attention_norm, eps);
    for (uint64_t i = 0; i < n; ++i) x[i] += attn[i];

    // Dense GeGLU branch on the normed stream.
    const std::vector<float> u = rms_norm(x, g.ffn_norm, eps);
    const std::vector<float> dense_out = project(g.down, geglu(g.gate, g.up, 0, g.gate.rows, 0, u).data());
    const std::vector<float> dense = rms_norm(dense_out, g.post_ffw_norm_1, eps);

    // Router: the stream RMS-normalised without weights, times the router
    // scale and 1 / sqrt(hidden).
    const double factor = inverse_rms(x.data(), n, eps) / std::sqrt(double(n));
    std::vector<float> router_in(n);
    for (uint64_t i = 0; i < n; ++i) router_in[i] = static_cast<float>(x[i] * double(g.router_scale[i]) * factor);
    std::vector<int> ids;
    std::vector<double> weights;
    // The expert count comes from the layer's ffn.used even though the expert weights live in the
    // gemma layer.
    route(project(g.router, router_in.data()), model_.layers[l].ffn.used, ids, weights);

    // Expert branch: GeGLU experts of the separately normed stream, weighted
    // by routing weight x the expert's down scale.
    const std::vector<float> expert_in = rms_norm(x, g.pre_ffw_norm_2, eps);
    // width is the expert hidden width. The fused gate_up matrix holds the gate rows, then the up
    // rows starting at width.
    const uint64_t width = g.down_exps.cols;
    std::vector<double> sum(n, 0.0);
    for (size_t rank = 0; rank < ids.size(); ++rank) {
      const int e = ids[rank];
      const double w = weights[rank] * g.down_exps_scale[e];
      const std::vector<float> a = geglu(g.gate_up_exps, g.gate_up_exps, width, width, e, expert_in);
      for (uint64_t i = 0; i < n; ++i) sum[i] += w * dot(g.down_exps.row(i, e), a.data(), width);
    }
    const std::vector<float> experts = rms_norm(std::vector<float>(sum.begin(), sum.end()), g.post_ffw_norm_2, eps);

    std::vector<float> both(n);
    for (uint64_t i = 0; i < n; ++i) both[i] = dense[i] + experts[i];
    const std::vector<float> ffn = rms_norm(both, g.post_ffw_norm, eps);
    // layer_output_scale multiplies the whole residual sum, not just the FFN output.
    for (uint64_t i = 0; i < n; ++i) x[i] = (x[i] + ffn[i]) * g.layer_output_scale;
  }
  std::vector<float> logits = head_logits(rms_norm(x, model_.final_norm, eps).data());
  // Logit scale (1 when unset) and the final softcap.
  if (model_.logit_scale != 0.0f || model_.softcap != 0.0f) {
    const double scale = model_.logit_scale != 0.0f ? model_.logit_scale : 1.0;
    const double cap = model_.softcap;
    for (float& v : logits) {
      // With a cap, v becomes cap x tanh(v x scale / cap). For example, cap 30 and v x scale = 30
      // give about 22.8. Without a cap only the scale is applied.
      v = static_cast<float>(cap > 0.0 ? cap * std::tanh(v * scale / cap) : v * scale);
    }
  }
  return logits;
}

void ReferenceForward::family_attention(const RefFamilyAttention& a, LayerState& s, const float* normed, float* out) {
  const int d = a.head_dim;
  const RefFamily family = model_.family;
  std::vector<float> queries = project(a.q, normed);
  std::vector<float> keys = project(a.k, normed);
  // Values come either from the routed value experts or from a plain projection.
  const std::vector<float> values = a.value_experts ? reference_value_experts(a.mova, normed) : project(a.v, normed);
  const std::vector<float> gates = a.gate.empty() ? std::vector<float>() : project(a.gate, normed);
  float low = 0.0f, high = 0.0f;
  // The YaRN range is computed only when ext_factor is non-zero; otherwise low and high stay 0 and
  // family_angle never reads them.
  if (a.ext_factor != 0.0f) yarn_range(a.rope_dims, a.orig_context, static_cast<float>(a.theta), a.beta_fast,
                                       a.beta_slow, low, high);
  std::vector<double> angle(static_cast<size_t>(a.rope_dims / 2));
  for (int pair = 0; pair < a.rope_dims / 2; ++pair) angle[pair] = family_angle(a, pair, position_, low, high);
  // Only Muse Glimmer rotates adjacent pairs; the others use half-split pairs. All of them scale
  // by mscale.
  const bool adjacent = family == RefFamily::MuseGlimmer;
  const auto prepare = [&](std::vector<float>& v, int heads, const std::vector<float>& norm) {
    for (int h = 0; h < heads; ++h) {
      float* head = v.data() + static_cast<size_t>(h) * d;
      // An empty norm vector skips normalisation but still rotates.
      if (!norm.empty()) rms_norm(head, norm.data(), head, d, model_.epsilon);
      rotate(head, a.rope_dims, adjacent, angle, a.mscale);
    }
  };
  prepare(queries, a.heads, a.q_norm);
  prepare(keys, a.kv_heads, a.k_norm);
  s.keys.insert(s.keys.end(), keys.begin(), keys.end());
  s.values.insert(s.values.end(), values.begin(), values.end());
  uint64_t first = 0, count = 0;
  attended_range(position_, a.window, first, count);
  std::vector<float> attended(queries.size());
  attend(queries.data(), s.keys, s.values, a.heads, a.kv_heads, d, first, count, 1.0 / std::sqrt(double(d)),
         attended.data());
  // The loop does not run when the layer has no gate projection.
  for (size_t i = 0; i < attended.size() && !gates.empty(); ++i) {
    double scale = 1.0;
    if (family == RefFamily::Laguna) {
      const double g = gates[i / static_cast<size_t>(d)];  // one gate per head: softplus
      // Above 20, softplus(g) equals g to double precision, and returning g avoids evaluating exp
      // of large values. At g = 0 the scale is ln 2, about 0.693.
      scale = g > 20.0 ? g : std::log1p(std::exp(g));
    } else if (family == RefFamily::MuseGlimmer) {
      scale = sigmoid(std::clamp(double(gates[i]), -80.0, 80.0));
    } else {
      const double ln2 = std::log(2.0);  // base-2 softplus per channel
      // log2(1 + 2^g): g = 0 gives 1 and g = 1 gives log2 3, about 1.585.
      scale = std::log1p(std::exp(double(gates[i]) * ln2)) / ln2;
    }
    attended[i] = static_cast<float>(attended[i] * scale);
  }
  const std::vector<float> o = project(a.o, attended.data());
  std::copy(o.begin(), o.end(), out);
}

// Laguna, Muse Glimmer and V2-Avoziri. Muse Glimmer normalises the embedding
// (no weights) and each block output (epsilon 1e-8) before its residual;
// V2-Avoziri normalises the hidden state in groups.
std::vector<float> ReferenceForward::family_step(uint32_t token) {
  const uint64_t n = static_cast<uint64_t>(model_.hidden);
  const double eps = model_.epsilon;
  const bool muse = model_.family == RefFamily::MuseGlimmer;
  // With norm_groups set, each norm is taken over hidden / norm_groups values; for example, hidden
  // 64 with 4 groups gives groups of 16.
  const uint64_t group = model_.norm_groups > 0 ? n / static_cast<uint64_t>(model_.norm_groups) : n;
  const auto norm = [&](const std::vector<float>& x, const std::vector<float>& w) {
    return model_.norm_groups > 0 ? group_rms(x, w, group, eps) : rms_norm(x, w, eps);
  };
  std::vector<float> x(model_.embedding.row(token), model_.embedding.row(token) + n);
  if (muse) rms_norm(x.data(), nullptr, x.data(), n, eps);
  std::vector<float> mixed(n);
  for (size_t l = 0; l < model_.layers.size(); ++l) {
    const RefLayer& layer = model_.layers[l];
    const std::vector<float> normed = norm(x, layer.attn_norm);
    family_attention(layer.family, states_[l], normed.data(), mixed.data());
    if (muse) rms_norm(mixed.data(), layer.family.post_norm.data(), mixed.data(), n, 1e-8);
    for (uint64_t i = 0; i < n; ++i) x[i] += mixed[i];
    const std::vector<float> ffn_in = norm(x, layer.post_attention_norm);
    std::vector<float> ffn = layer.ffn.dense ? dense_ffn(layer.ffn, ffn_in) : moe(layer.ffn, ffn_in);
    if (muse) rms_norm(ffn.data(), layer.post_ffw_norm.data(), ffn.data(), n, 1e-8);
    for (uint64_t i = 0; i < n; ++i) x[i] += ffn[i];
  }
  return head_logits(norm(x, model_.final_norm).data());
}

namespace {

// The head's gated attention at head position `position`: the roped key
// and the value join the head's history, then the query attends all of it.
void head_attention(const RefAttention& a, std::vector<float>& history_keys, std::vector<float>& history_values,
                    const float* normed, uint64_t position, double epsilon, float* out) {
  // The positions are the same on all three axes. The query attends positions 0 .. position of
  // this head's history, with no window, so the history must already hold `position` earlier rows.
  // A null out only stores the key and value.
  const int d = a.head_dim;
  const std::vector<float> projected = project(a.q, normed);
  std::vector<float> keys = project(a.k, normed);
  const std::vector<float> values = project(a.v, normed);
  const RopePositions positions{position, position, position};
  std::vector<double> angle(static_cast<size_t>(a.rope_dims / 2));
  for (int pair = 0; pair < a.rope_dims / 2; ++pair) {
    angle[pair] = double(section_position(pair, positions, a.sections)) / std::pow(a.theta, 2.0 * pair / a.rope_dims);
  }
  std::vector<float> queries(static_cast<size_t>(a.heads) * d), gates(queries.size());
  for (int h = 0; h < a.heads; ++h) {
    const float* head = projected.data() + static_cast<size_t>(h) * 2 * d;
    rms_norm(head, a.q_norm.data(), queries.data() + static_cast<size_t>(h) * d, d, epsilon);
    rotate_half(queries.data() + static_cast<size_t>(h) * d, a.rope_dims, angle);
    std::copy(head + d, head + 2 * d, gates.begin() + static_cast<std::ptrdiff_t>(h) * d);
  }
  for (int h = 0; h < a.kv_heads; ++h) {
    float* head = keys.data() + static_cast<size_t>(h) * d;
    rms_norm(head, a.k_norm.data(), head, d, epsilon);
    rotate_half(head, a.rope_dims, angle);
  }
  history_keys.insert(history_keys.end(), keys.begin(), keys.end());
  history_values.insert(history_values.end(), values.begin(), values.end());
  if (out == nullptr) return;
  std::vector<float> attended(queries.size());
  attend(queries.data(), history_keys, history_values, a.heads, a.kv_heads, d, 0, position + 1,
         1.0 / std::sqrt(double(d)), attended.data());
  for (size_t i = 0; i < attended.size(); ++i) {
    attended[i] = static_cast<float>(attended[i] * sigmoid(std::clamp(double(gates[i]), -80.0, 80.0)));
  }
  const std::vector<float> o = project(a.o, attended.data());
  std::copy(o.begin(), o.end(), out);
}

}  // namespace

ReferenceMtpHead::ReferenceMtpHead(const ReferenceModel& model) : model_(model) {
  if (!model.has_mtp) throw std::runtime_error("reference MTP head: the model has no draft block");
  // row_ is the number of floats one position adds to keys_ and values_; rewind truncates by it.
  row_ = static_cast<uint64_t>(model.mtp.attn.kv_heads) * model.mtp.attn.head_dim;
}

std::vector<float> ReferenceMtpHead::block_input(uint32_t token, const std::vector<float>& previous) const {
  const RefMtpHead& m = model_.mtp;
  const uint64_t n = static_cast<uint64_t>(model_.hidden);
  // For Qwen4Exp, previous carries every stream of the main model's hidden state; other families
  // pass one row.
  const int streams = model_.family == RefFamily::Qwen4Exp ? model_.streams : 1;
  if (token >= model_.embedding.rows || previous.size() != n * static_cast<uint64_t>(streams)) {
    throw std::out_of_range("reference MTP head: bad token or hidden row");
  }
  const std::vector<float> embedded(model_.embedding.row(token), model_.embedding.row(token) + n);
  const std::vector<float> e = rms_norm(embedded, m.enorm, model_.epsilon);
  // One RMS norm is taken over all of previous at once, not per stream.
  const std::vector<float> h = rms_norm(previous, m.hnorm, model_.epsilon);
  // qwen4exp: one projection per stream, the streams laid end to end.
  std::vector<float> out;
  for (int s = 0; s < streams; ++s) {
    std::vector<float> joined = e;
    // Each stream is joined as [normed embedding | that stream's normed hidden], 2 x hidden
    // values, then projected back to hidden.
    joined.insert(joined.end(), h.begin() + static_cast<long>(s * n), h.begin() + static_cast<long>((s + 1) * n));
    const std::vector<float> x = project(m.eh_proj, joined.data());
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

// Stores the head's key and value for this token at position() without computing an output.
void ReferenceMtpHead::kv_step(uint32_t token, const std::vector<float>& previous) {
  if (model_.family == RefFamily::Qwen4Exp) {
    const std::vector<float> streams = block_input(token, previous);
    const std::vector<float> in =
        hc_mix(model_.mtp.hc_attn, streams, model_.streams, static_cast<uint64_t>(model_.hidden), model_.epsilon,
               nullptr);
    head_attention(model_.mtp.attn, keys_, values_, in.data(), position(), model_.epsilon, nullptr);
    return;
  }
  const std::vector<float> x = block_input(token, previous);
  const std::vector<float> normed = rms_norm(x, model_.mtp.attn_norm, model_.epsilon);
  head_attention(model_.mtp.attn, keys_, values_, normed.data(), position(), model_.epsilon, nullptr);
}

// Runs the draft block for the token and returns logits. hidden_ keeps the block output (all
// streams for Qwen4Exp) to feed the next draft as `previous`.
std::vector<float> ReferenceMtpHead::draft_step(uint32_t token, const std::vector<float>& previous) {
  const RefMtpHead& m = model_.mtp;
  const uint64_t n = static_cast<uint64_t>(model_.hidden);
  if (model_.family == RefFamily::Qwen4Exp) {
    // Streams through the block; rows only where a block or the LM head
    // reads one.
    const int count = model_.streams;
    std::vector<float> streams = block_input(token, previous);
    std::vector<float> inject, mixed(n);
    const std::vector<float> in = hc_mix(m.hc_attn, streams, count, n, model_.epsilon, &inject);
    head_attention(m.attn, keys_, values_, in.data(), position(), model_.epsilon, mixed.data());
    hc_inject(streams, mixed, inject, count);
    const std::vector<float> ffn_in = hc_mix(m.hc_ffn, streams, count, n, model_.epsilon, &inject);
    hc_inject(streams, moe(m.ffn, ffn_in), inject, count);
    hidden_ = streams;
    return project(model_.head(), hc_mix(model_.hc_output, streams, count, n, model_.epsilon, nullptr).data());
  }
  std::vector<float> x = block_input(token, previous);
  const std::vector<float> normed = rms_norm(x, m.attn_norm, model_.epsilon);
  const uint64_t p = position();
  std::vector<float> mixed(n);
  head_attention(m.attn, keys_, values_, normed.data(), p, model_.epsilon, mixed.data());
  for (uint64_t i = 0; i < n; ++i) x[i] += mixed[i];
  const std::vector<float> ffn_in = rms_norm(x, m.post_attention_norm, model_.epsilon);
  const std::vector<float> ffn = m.ffn.dense ? dense_ffn(m.ffn, ffn_in) : moe(m.ffn, ffn_in);
  for (uint64_t i = 0; i < n; ++i) x[i] += ffn[i];
  hidden_ = x;
  // A separate shared_head_norm, rather than the main model's final norm, precedes the LM head.
  return project(model_.head(), rms_norm(x, m.shared_head_norm, model_.epsilon).data());
}

void ReferenceMtpHead::rewind(uint64_t position) {
  // Only shrinks the history; a position at or beyond the current one leaves it unchanged.
  if (position < this->position()) {
    keys_.resize(position * row_);
    values_.resize(position * row_);
  }
}

}  // namespace tembrisol::test
