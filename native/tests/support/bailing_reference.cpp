/*
 * Builds a plain double-precision reference of a Bailing MoE model directly from a loaded
 * TembrisolV2Model. load_bailing_reference decodes each needed weight once, and BailingReference
 * then runs one token per call through every block. A block is either MLA attention over a growing
 * cache of latents and rotated keys, or a KDA recurrent layer with a convolution window and a D x
 * D state per head; either is followed by a dense or routed-expert feed-forward. step advances
 * position_ and the per-layer states, so tokens go in order. draft_step runs the MTP block with
 * its own position and state.
 */
#include "support/bailing_reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "quant/row_kernels.h"

namespace tembrisol::test {

namespace {

// Every failure raised here is a std::runtime_error with the same "bailing reference: " prefix.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("bailing reference: " + text); }

// Loads a tensor that must exist; an empty result counts as missing.
RefMatrix need(const TembrisolV2Model& model, const std::string& name) {
  RefMatrix m = load_reference_matrix(model, name);
  if (m.empty()) fail(name + " is missing");
  return m;
}

// Every element of a tensor of any dimension count, in storage order.
std::vector<float> values_of(const TembrisolV2Model& model, const std::string& name, bool required = true) {
  // Tensors are matched by exact name. The first match is decoded whole as a single row of n
  // elements, whatever its dims, so dims {4, 3} decode as one 12-element row.
  for (const v2::TensorRecord& t : model.tensors) {
    if (t.name != name) continue;
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    std::vector<float> v(n);
    v2::decode_row_scalar(v2::tensor_data(model, t), t.type, static_cast<int32_t>(n), 0, v.data());
    return v;
  }
  // Optional lookups return an empty vector, which callers treat as absent.
  if (required) fail(name + " is missing");
  return {};
}

// Prefers a; if it is absent, b is loaded and must exist.
std::vector<float> values_of_either(const TembrisolV2Model& model, const std::string& a, const std::string& b) {
  std::vector<float> v = values_of(model, a, false);
  return v.empty() ? values_of(model, b) : v;
}

// The first of the names that exists.
RefMatrix need_either(const TembrisolV2Model& model, const std::string& a, const std::string& b) {
  RefMatrix m = load_reference_matrix(model, a);
  return m.empty() ? need(model, b) : m;
}

// Computes y = W x in double, one dot product per row over w.cols inputs, so x needs at least
// w.cols values. entry is passed on to RefMatrix::row, and ffn passes the expert index here.
std::vector<double> matvec(const RefMatrix& w, const std::vector<double>& x, uint64_t entry = 0) {
  std::vector<double> y(w.rows);
  for (uint64_t r = 0; r < w.rows; ++r) {
    const float* row = w.row(r, entry);
    double sum = 0.0;
    for (uint64_t c = 0; c < w.cols; ++c) sum += static_cast<double>(row[c]) * x[c];
    y[r] = sum;
  }
  return y;
}

// Computes x_i / sqrt(mean(x^2) + eps) * weight_i; an empty weight skips the scaling. For example,
// x = {3, 4} with eps 0 has a mean square of 12.5 and a divisor of 3.536, giving {0.849, 1.131}.
std::vector<double> rms(const std::vector<double>& x, const std::vector<float>& weight, double eps) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  const double inverse = 1.0 / std::sqrt(sum / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inverse * (weight.empty() ? 1.0 : weight[i]);
  return y;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double silu(double v) { return v * sigmoid(v); }
// Above 20, softplus(v) differs from v by about exp(-v), under 3e-9. Returning v there also keeps
// exp from overflowing for large inputs.
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// Adjacent pairs (2i, 2i + 1) rotated by position / theta^(2i / d).
void rotate(double* v, int d, uint64_t position, double theta) {
  // Only the first d values are touched, as d/2 pairs. For example, with d = 4, theta 10000 and
  // position 3, pair 0 turns by 3 rad and pair 1 by 3 * 10000^-0.5 = 0.03 rad.
  for (int i = 0; 2 * i < d; ++i) {
    const double angle = static_cast<double>(position) * std::pow(theta, -2.0 * i / d);
    const double a = v[2 * i], b = v[2 * i + 1];
    v[2 * i] = a * std::cos(angle) - b * std::sin(angle);
    v[2 * i + 1] = a * std::sin(angle) + b * std::cos(angle);
  }
}

// When limit is positive, gate and up are each clamped to [-limit, limit] before computing silu(g)
// * u; a limit of 0 turns the clamp off. For example, with limit 7, g = 10 and u = -9 give silu(7)
// * -7 ≈ -48.96.
std::vector<double> swiglu(const std::vector<double>& g, const std::vector<double>& u, double limit) {
  std::vector<double> y(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    double gv = g[i], uv = u[i];
    if (limit > 0.0) {
      gv = std::clamp(gv, -limit, limit);
      uv = std::clamp(uv, -limit, limit);
    }
    y[i] = silu(gv) * uv;
  }
  return y;
}

std::vector<double> widen(const float* v, uint64_t n) { return std::vector<double>(v, v + n); }

// Decodes one block's weights under the prefix "blk.<i>.". mla selects attention or KDA tensors,
// and experts selects routed or dense FFN tensors. Clamp limits are 0, meaning no clamp, for
// blocks past the end of the config arrays.
BailingRefLayer load_layer(const TembrisolV2Model& model, const BailingRefModel& m, uint32_t i, bool mla,
                           bool experts) {
  const v2::ArchConfig& c = model.config;
  const std::string p = "blk." + std::to_string(i) + ".";
  BailingRefLayer l;
  l.mla = mla;
  l.experts = experts;
  l.attn_norm = need(model, p + "attn_norm.weight").values;
  l.ffn_norm = need(model, p + "ffn_norm.weight").values;
  l.routed_limit = i < c.swiglu_clamp_exp.size() ? c.swiglu_clamp_exp[i] : 0.0f;
  l.shared_limit = i < c.swiglu_clamp_shexp.size() ? c.swiglu_clamp_shexp[i] : 0.0f;
  if (mla) {
    // A q_lora of 0 means one query projection; otherwise a low-rank pair is loaded with an RMS
    // norm between its halves.
    if (m.q_lora == 0) {
      l.q = need(model, p + "attn_q.weight");
    } else {
      l.q_a = need(model, p + "attn_q_a.weight");
      l.q_a_norm = need(model, p + "attn_q_a_norm.weight").values;
      l.q_b = need(model, p + "attn_q_b.weight");
    }
    l.kv_a = need(model, p + "attn_kv_a_mqa.weight");
    l.kv_a_norm = need(model, p + "attn_kv_a_norm.weight").values;
    l.kv_b = load_reference_matrix(model, p + "attn_kv_b.weight");
    if (l.kv_b.empty()) {
      // Rebuild from the halves: k_b [N, R, H] (key row n of head h is
      // column n of its R x N block), v_b [R, V, H].
      const RefMatrix kb = need(model, p + "attn_k_b.weight"), vb = need(model, p + "attn_v_b.weight");
      // The rebuilt layout has, for each head h, N key rows followed by V value rows, each R wide.
      // Row h*(N+V)+n is key n and row h*(N+V)+N+v is value v, which is how mla indexes kv_b.
      const int N = m.qk_nope, V = m.v_head, R = m.kv_lora, H = m.heads;
      l.kv_b.cols = R;
      l.kv_b.rows = static_cast<uint64_t>(H) * (N + V);
      l.kv_b.values.resize(l.kv_b.rows * R);
      for (int h = 0; h < H; ++h) {
        for (int n = 0; n < N; ++n) {
          for (int r = 0; r < R; ++r) l.kv_b.values[(static_cast<uint64_t>(h) * (N + V) + n) * R + r] = kb.row(r, h)[n];
        }
        for (int v = 0; v < V; ++v) {
          // Value rows copy straight across, since row v of head h in v_b is already R wide.
          for (int r = 0; r < R; ++r) l.kv_b.values[(static_cast<uint64_t>(h) * (N + V) + N + v) * R + r] = vb.row(v, h)[r];
        }
      }
    }
    l.gate = need(model, p + "attn_gate.weight");
    l.o = need(model, p + "attn_output.weight");
  } else {
    // Each KDA weight accepts either of two tensor names, preferring the ssm_ form.
    l.kq = need_either(model, p + "ssm_q.weight", p + "attn_q.weight");
    l.kk = need_either(model, p + "ssm_k.weight", p + "attn_k.weight");
    l.kv = need_either(model, p + "ssm_v.weight", p + "attn_v.weight");
    l.ko = need_either(model, p + "ssm_out.weight", p + "attn_output.weight");
    l.conv_q = values_of_either(model, p + "ssm_q_conv1d.weight", p + "ssm_conv1d_q.weight");
    l.conv_k = values_of_either(model, p + "ssm_k_conv1d.weight", p + "ssm_conv1d_k.weight");
    l.conv_v = values_of_either(model, p + "ssm_v_conv1d.weight", p + "ssm_conv1d_v.weight");
    l.kf = need_either(model, p + "ssm_f.weight", p + "ssm_f_a.weight");
    l.kb = need_either(model, p + "ssm_b.weight", p + "ssm_beta.weight");
    l.kg = need_either(model, p + "ssm_g.weight", p + "ssm_g_a.weight");
    l.a = values_of(model, p + "ssm_a");  // a GGUF file holds exp(A_log)
    l.dt_bias = need(model, p + "ssm_dt.bias").values;
    // May be empty, in which case kda's per-head output norm applies no weight.
    l.norm = load_reference_matrix(model, p + "ssm_norm.weight").values;
  }
  if (experts) {
    l.router = need(model, p + "ffn_gate_inp.weight");
    // The bias is optional and only shifts expert ranking in ffn, never the mixing weights.
    l.router_bias = load_reference_matrix(model, p + "exp_probs_b.bias").values;
    l.gate_exps = need(model, p + "ffn_gate_exps.weight");
    l.up_exps = need(model, p + "ffn_up_exps.weight");
    l.down_exps = need(model, p + "ffn_down_exps.weight");
    // The shared-expert tensors are optional; ffn skips the shared path when shared_down is empty.
    l.shared_gate = load_reference_matrix(model, p + "ffn_gate_shexp.weight");
    l.shared_up = load_reference_matrix(model, p + "ffn_up_shexp.weight");
    l.shared_down = load_reference_matrix(model, p + "ffn_down_shexp.weight");
  } else {
    l.ffn_gate = need(model, p + "ffn_gate.weight");
    l.ffn_up = need(model, p + "ffn_up.weight");
    l.ffn_down = need(model, p + "ffn_down.weight");
  }
  return l;
}

}  // namespace

// Copies shapes and routing settings from the config, then decodes every block. kda_head_dim falls
// back to embedding_length / head_count and the conv kernel to 4 when the config holds 0.
BailingRefModel load_bailing_reference(const TembrisolV2Model& model) {
  const v2::ArchConfig& c = model.config;
  BailingRefModel m;
  m.hidden = static_cast<int>(c.embedding_length);
  m.vocab = static_cast<int>(c.vocab_size);
  m.heads = static_cast<int>(c.head_count);
  m.qk_rope = static_cast<int>(c.rope_dimension_count);
  // key_length spans both parts of a query/key head, so the unrotated width is the remainder. For
  // example, 192 with 64 rope dims leaves 128.
  m.qk_nope = static_cast<int>(c.key_length) - m.qk_rope;
  m.v_head = static_cast<int>(c.value_length);
  m.q_lora = static_cast<int>(c.q_lora_rank);
  m.kv_lora = static_cast<int>(c.kv_lora_rank);
  m.kda_head_dim = static_cast<int>(c.kda_head_dim != 0 ? c.kda_head_dim : c.embedding_length / c.head_count);
  m.conv = static_cast<int>(c.ssm_conv_kernel != 0 ? c.ssm_conv_kernel : 4);
  m.experts = static_cast<int>(c.expert_count);
  m.top_k = static_cast<int>(c.expert_used_count);
  m.groups = static_cast<int>(c.expert_group_count);
  m.groups_used = static_cast<int>(c.expert_group_used_count);
  m.weights_scale = c.expert_weights_scale;
  m.normalize = c.expert_weights_norm != 0;
  m.theta = c.rope_freq_base;
  m.epsilon = c.layer_norm_rms_epsilon;
  m.safe_gate = c.kda_safe_gate != 0;
  m.lower_bound = c.kda_gate_lower_bound;
  m.embedding = need(model, "token_embd.weight");
  m.output = need(model, "output.weight");
  m.final_norm = need(model, "output_norm.weight").values;
  const uint32_t n = c.block_count, interval = c.full_attention_interval;
  for (uint32_t i = 0; i < n; ++i) {
    // A block is MLA when interval is 0, when its 1-based index is a multiple of interval, or when
    // it lies in the trailing remainder. For example, with n = 10 and interval 4, blocks 3 and 7
    // qualify as multiples and blocks 8 and 9 as the remainder, since 10 - 10 % 4 = 8. The
    // interval == 0 test comes first, so no modulo by zero occurs. Blocks before
    // leading_dense_block_count get a dense FFN.
    const bool mla = interval == 0 || (i + 1) % interval == 0 || i >= n - (n % interval);
    m.layers.push_back(load_layer(model, m, i, mla, c.expert_count != 0 && i >= c.leading_dense_block_count));
  }
  // The draft block is loaded only when mtp_layer is set and the block has nextn.eh_proj. It is
  // loaded as MLA, and as routed whenever the model has experts.
  if (model.mtp_layer >= 0) {
    const uint32_t d = static_cast<uint32_t>(model.mtp_layer);
    const std::string p = "blk." + std::to_string(d) + ".";
    if (!load_reference_matrix(model, p + "nextn.eh_proj.weight").empty()) {
      m.has_mtp = true;
      m.mtp = load_layer(model, m, d, true, c.expert_count != 0);
      m.eh_proj = need(model, p + "nextn.eh_proj.weight");
      m.enorm = need(model, p + "nextn.enorm.weight").values;
      m.hnorm = need(model, p + "nextn.hnorm.weight").values;
      m.head_norm = load_reference_matrix(model, p + "nextn.shared_head_norm.weight").values;
      // The draft head norm falls back to layer_output_norm and then to final_norm.
      if (m.head_norm.empty()) m.head_norm = load_reference_matrix(model, p + "layer_output_norm.weight").values;
      if (m.head_norm.empty()) m.head_norm = m.final_norm;
    }
  }
  return m;
}

// Creates one LayerState per block; each starts empty and is filled by the first call to that
// block.
BailingReference::BailingReference(const BailingRefModel& model) : m_(model) {
  states_.resize(m_.layers.size());
}

// Handles one token at position and attends over every cached position of this layer. kv_a's
// output is R latent values, which are RMS-normed, followed by P rope-key values, which are
// rotated. Keys and values are rebuilt from the cached latents through kv_b at every step rather
// than stored.
std::vector<double> BailingReference::mla(const BailingRefLayer& l, LayerState& s, uint64_t position,
                                          const std::vector<double>& x) {
  const int H = m_.heads, N = m_.qk_nope, P = m_.qk_rope, V = m_.v_head, R = m_.kv_lora, qk = N + P;
  std::vector<double> q;
  if (m_.q_lora == 0) {
    q = matvec(l.q, x);
  } else {
    q = matvec(l.q_b, rms(matvec(l.q_a, x), l.q_a_norm, m_.epsilon));
  }
  const std::vector<double> c = matvec(l.kv_a, x);
  const std::vector<double> latent = rms(std::vector<double>(c.begin(), c.begin() + R), l.kv_a_norm, m_.epsilon);
  std::vector<double> key(c.begin() + R, c.end());
  rotate(key.data(), P, position, m_.theta);
  // The caches are sized to position + 1 entries, so replaying an earlier position overwrites its
  // slot and drops later ones.
  s.latents.resize((position + 1) * R);
  s.rope_keys.resize((position + 1) * P);
  for (int r = 0; r < R; ++r) s.latents[position * R + r] = static_cast<float>(latent[r]);
  for (int i = 0; i < P; ++i) s.rope_keys[position * P + i] = static_cast<float>(key[i]);
  const std::vector<double> gate = matvec(l.gate, x);
  std::vector<double> out(static_cast<size_t>(H) * V, 0.0);
  for (int h = 0; h < H; ++h) {
    double* qh = q.data() + h * qk;
    // Only the last P values of each head's query are rotated; the first N values meet the
    // unrotated key part.
    rotate(qh + N, P, position, m_.theta);
    std::vector<double> scores(position + 1);
    std::vector<std::vector<double>> values(position + 1, std::vector<double>(V));
    for (uint64_t t = 0; t <= position; ++t) {
      const float* lat = s.latents.data() + t * R;
      double score = 0.0;
      for (int n = 0; n < N; ++n) {
        const float* row = l.kv_b.row(static_cast<uint64_t>(h) * (N + V) + n);
        double k = 0.0;
        for (int r = 0; r < R; ++r) k += static_cast<double>(row[r]) * lat[r];
        score += qh[n] * k;
      }
      for (int i = 0; i < P; ++i) score += qh[N + i] * s.rope_keys[t * P + i];
      // Scores are divided by the square root of the full head width N + P. For example, 128 + 64
      // gives sqrt(192) ≈ 13.86.
      scores[t] = score / std::sqrt(static_cast<double>(qk));
      for (int v = 0; v < V; ++v) {
        const float* row = l.kv_b.row(static_cast<uint64_t>(h) * (N + V) + N + v);
        double value = 0.0;
        for (int r = 0; r < R; ++r) value += static_cast<double>(row[r]) * lat[r];
        values[t][v] = value;
      }
    }
    // Softmax subtracts the largest score before exp, so no term exceeds 1. The weights are
    // divided by total when the values are mixed below.
    const double top = *std::max_element(scores.begin(), scores.end());
    double total = 0.0;
    for (double& sc : scores) total += (sc = std::exp(sc - top));
    for (uint64_t t = 0; t <= position; ++t) {
      for (int v = 0; v < V; ++v) out[h * V + v] += scores[t] / total * values[t][v];
    }
    // Each head is gated by one scalar, sigmoid(gate[h]), taken from one gate logit per head.
    for (int v = 0; v < V; ++v) out[h * V + v] *= sigmoid(gate[h]);
  }
  return matvec(l.o, out);
}

// Runs one KDA step; the state and the convolution window are created zeroed on the first call. q,
// k and v each pass through a causal per-channel convolution of width K and then silu. For each
// head, q and k are L2-normalised, the state rows decay, a delta-rule write pulls the state's
// readout for k toward v, and q reads the result.
std::vector<double> BailingReference::kda(const BailingRefLayer& l, LayerState& s, const std::vector<double>& x) {
  const int H = m_.heads, D = m_.kda_head_dim, C = H * D, K = m_.conv;
  if (s.state.empty()) {
    s.state.assign(static_cast<size_t>(H) * D * D, 0.0);
    s.window.assign(3 * static_cast<size_t>(C) * (K - 1), 0.0);
  }
  std::vector<double> qkv[3] = {matvec(l.kq, x), matvec(l.kk, x), matvec(l.kv, x)};
  const std::vector<float>* taps[3] = {&l.conv_q, &l.conv_k, &l.conv_v};
  for (int m = 0; m < 3; ++m) {
    double* window = s.window.data() + static_cast<size_t>(m) * C * (K - 1);
    for (int ch = 0; ch < C; ++ch) {
      const float* t = taps[m]->data() + static_cast<size_t>(ch) * K;
      double* w = window + static_cast<size_t>(ch) * (K - 1);
      const double raw = qkv[m][ch];
      // Tap K-1 multiplies the current input, and taps 0 to K-2 multiply the window from oldest to
      // newest. For K = 4, sum = w0*t0 + w1*t1 + w2*t2 + raw*t3. The window then shifts left and
      // stores the raw, pre-convolution input.
      double sum = raw * t[K - 1];
      for (int i = 0; i < K - 1; ++i) sum += w[i] * t[i];
      for (int i = 0; i + 1 < K - 1; ++i) w[i] = w[i + 1];
      if (K > 1) w[K - 2] = raw;
      qkv[m][ch] = silu(sum);
    }
  }
  const std::vector<double> f = matvec(l.kf, x), b = matvec(l.kb, x), g = matvec(l.kg, x);
  std::vector<double> o(C);
  for (int h = 0; h < H; ++h) {
    double qs = 0.0, ks = 0.0;
    for (int i = 0; i < D; ++i) {
      qs += qkv[0][h * D + i] * qkv[0][h * D + i];
      ks += qkv[1][h * D + i] * qkv[1][h * D + i];
    }
    std::vector<double> q(D), k(D);
    for (int i = 0; i < D; ++i) {
      // Both are L2-normalised with epsilon inside the square root; q is also scaled by 1/sqrt(D).
      q[i] = qkv[0][h * D + i] / std::sqrt(qs + m_.epsilon) / std::sqrt(static_cast<double>(D));
      k[i] = qkv[1][h * D + i] / std::sqrt(ks + m_.epsilon);
    }
    const double a = l.a[h], beta = sigmoid(b[h]);
    double* S = s.state.data() + static_cast<size_t>(h) * D * D;
    for (int i = 0; i < D; ++i) {
      const double z = f[h * D + i] + l.dt_bias[h * D + i];
      // Computes a log decay for row i of S. With safe_gate it is lower_bound * sigmoid(a*z);
      // otherwise it is -a * softplus(z), which is at most 0 when a is positive.
      const double log_decay = m_.safe_gate ? m_.lower_bound * sigmoid(a * z) : -a * softplus(z);
      for (int j = 0; j < D; ++j) S[i * D + j] *= std::exp(log_decay);
    }
    // For each column j, memory is what S currently yields for key k, and the write moves it by
    // beta times the error. With beta = 1 and unit-length k, reading k again would give almost
    // exactly v; epsilon in k's norm keeps it from being exact.
    for (int j = 0; j < D; ++j) {
      double memory = 0.0;
      for (int i = 0; i < D; ++i) memory += S[i * D + j] * k[i];
      const double delta = beta * (qkv[2][h * D + j] - memory);
      for (int i = 0; i < D; ++i) S[i * D + j] += delta * k[i];
    }
    std::vector<double> head(D);
    for (int j = 0; j < D; ++j) {
      double sum = 0.0;
      for (int i = 0; i < D; ++i) sum += S[i * D + j] * q[i];
      head[j] = sum;
    }
    // One l.norm vector of D entries is applied to every head, since rms indexes the weight from
    // 0.
    head = rms(head, l.norm, m_.epsilon);
    for (int j = 0; j < D; ++j) o[h * D + j] = head[j] * sigmoid(g[h * D + j]);
  }
  return matvec(l.ko, o);
}

// A dense layer runs a single SwiGLU with routed_limit. A routed layer scores experts with
// sigmoid; router_bias only changes the ranking, and the mixing weights use the unbiased p.
std::vector<double> BailingReference::ffn(const BailingRefLayer& l, const std::vector<double>& x) {
  if (!l.experts) return matvec(l.ffn_down, swiglu(matvec(l.ffn_gate, x), matvec(l.ffn_up, x), l.routed_limit));
  const int E = m_.experts;
  const std::vector<double> logits = matvec(l.router, x);
  std::vector<double> p(E), rank(E);
  for (int e = 0; e < E; ++e) {
    p[e] = sigmoid(logits[e]);
    rank[e] = p[e] + (l.router_bias.empty() ? 0.0 : l.router_bias[e]);
  }
  std::vector<bool> allowed(E, true);
  // Group limiting runs only when the groups split E evenly and not all groups are used. A group's
  // score is the sum of its two best ranks, and the groups_used highest-scoring groups stay
  // allowed, with ties going to the lower group. For example, with E = 8 in 4 groups and ranks
  // {.9,.1 | .5,.5 | .3,.2 | .8,0}, the scores are 1.0, 1.0, 0.5 and 0.8; with groups_used 2,
  // groups 0 and 1 are kept.
  if (m_.groups > 1 && m_.groups_used > 0 && m_.groups_used < m_.groups && E % m_.groups == 0) {
    const int span = E / m_.groups;
    std::vector<std::pair<double, int>> scores;
    for (int grp = 0; grp < m_.groups; ++grp) {
      std::vector<double> in(rank.begin() + grp * span, rank.begin() + (grp + 1) * span);
      std::sort(in.rbegin(), in.rend());
      scores.push_back({in.size() > 1 ? in[0] + in[1] : -INFINITY, grp});
    }
    std::stable_sort(scores.begin(), scores.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<bool> kept(m_.groups, false);
    for (int n = 0; n < m_.groups_used; ++n) kept[scores[n].second] = true;
    for (int e = 0; e < E; ++e) allowed[e] = kept[e / span];
  }
  std::vector<int> order(E);
  std::iota(order.begin(), order.end(), 0);
  // Sorts allowed experts first, then by descending rank, with the stable sort keeping the lower
  // index first among ties. The first top_k entries are used, so disallowed experts fill the
  // remaining slots only when fewer than top_k are allowed.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (allowed[a] != allowed[b]) return static_cast<bool>(allowed[a]);
    return rank[a] > rank[b];
  });
  std::vector<double> weights(m_.top_k);
  double sum = 0.0;
  for (int i = 0; i < m_.top_k; ++i) sum += (weights[i] = p[order[i]]);
  // With normalize and top_k > 1, the weights are divided by their sum, where 1e-20 keeps a zero
  // sum from dividing by zero; all are then scaled by weights_scale. For example, p = 0.6 and 0.2
  // with scale 2.5 give 1.875 and 0.625.
  for (double& w : weights) w = (m_.normalize && m_.top_k > 1 ? w / (sum + 1e-20) : w) * m_.weights_scale;
  std::vector<double> out(m_.hidden, 0.0);
  for (int i = 0; i < m_.top_k; ++i) {
    const int e = order[i];
    const std::vector<double> act =
        swiglu(matvec(l.gate_exps, x, e), matvec(l.up_exps, x, e), l.routed_limit);
    const std::vector<double> down = matvec(l.down_exps, act, e);
    for (int c = 0; c < m_.hidden; ++c) out[c] += weights[i] * down[c];
  }
  // The shared expert's output is added unweighted when it is present.
  if (!l.shared_down.empty()) {
    const std::vector<double> down =
        matvec(l.shared_down, swiglu(matvec(l.shared_gate, x), matvec(l.shared_up, x), l.shared_limit));
    for (int c = 0; c < m_.hidden; ++c) out[c] += down[c];
  }
  return out;
}

// Runs a pre-norm residual block: h = x + attention(rms(x)), then h + ffn(rms(h)). step and
// draft_step both use it.
std::vector<double> BailingReference::layer(const BailingRefLayer& l, LayerState& s, uint64_t position,
                                            const std::vector<double>& x) {
  const std::vector<double> n = rms(x, l.attn_norm, m_.epsilon);
  const std::vector<double> a = l.mla ? mla(l, s, position, n) : kda(l, s, n);
  std::vector<double> h(x.size());
  for (size_t i = 0; i < x.size(); ++i) h[i] = x[i] + a[i];
  const std::vector<double> f = ffn(l, rms(h, l.ffn_norm, m_.epsilon));
  for (size_t i = 0; i < x.size(); ++i) h[i] += f[i];
  return h;
}

std::vector<float> BailingReference::logits(const std::vector<double>& h, const std::vector<float>& norm) const {
  const std::vector<double> y = matvec(m_.output, rms(h, norm, m_.epsilon));
  // Output rows beyond vocab are dropped, so at most vocab logits are returned.
  return std::vector<float>(y.begin(), y.begin() + std::min<size_t>(y.size(), static_cast<size_t>(m_.vocab)));
}

// Runs one token through every block at position_. Each block's output is kept in layer_outputs_
// and the final hidden state, before the final norm, in hidden_.
std::vector<float> BailingReference::step(uint32_t token) {
  if (token >= static_cast<uint64_t>(m_.vocab)) throw std::out_of_range("bailing reference: token outside the vocabulary");
  std::vector<double> x = widen(m_.embedding.row(token), m_.hidden);
  layer_outputs_.clear();
  for (size_t i = 0; i < m_.layers.size(); ++i) {
    x = layer(m_.layers[i], states_[i], position_, x);
    layer_outputs_.emplace_back(x.begin(), x.end());
  }
  ++position_;
  hidden_.assign(x.begin(), x.end());
  return logits(x, m_.final_norm);
}

// The token embedding and the given hidden vector are each RMS-normed, joined as [embedding,
// hidden] and projected by eh_proj back to hidden width before the draft block runs. Only the
// first hidden values of the vector are read. draft_position_ advances independently of position_.
std::vector<float> BailingReference::draft_step(uint32_t token, const std::vector<float>& hidden) {
  if (!m_.has_mtp) fail("the model has no draft block");
  const std::vector<double> e = rms(widen(m_.embedding.row(token), m_.hidden), m_.enorm, m_.epsilon);
  const std::vector<double> h = rms(widen(hidden.data(), m_.hidden), m_.hnorm, m_.epsilon);
  std::vector<double> joint(e);
  joint.insert(joint.end(), h.begin(), h.end());
  const std::vector<double> x = layer(m_.mtp, draft_state_, draft_position_, matvec(m_.eh_proj, joint));
  ++draft_position_;
  draft_hidden_.assign(x.begin(), x.end());
  return logits(x, m_.head_norm);
}

}  // namespace tembrisol::test
