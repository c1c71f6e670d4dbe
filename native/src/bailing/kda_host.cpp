/*
 * Runs a Bailing layer's KDA mixer on the host. The input is first projected to query, key, value,
 * decay input, per-head beta logits and an output gate. Query, key and value then pass through a
 * causal short convolution whose windows live in the layer cache, and each head runs a gated delta
 * recurrence over a head_dim×head_dim state, followed by a gated RMS norm and the output
 * projection. bailing_kda_token_host does one token with each head's convolution, recurrence and
 * norm fused as one work item; bailing_kda_rows_host does a block stage by stage and can capture
 * the pre-convolution projections that bailing_kda_replay_host later feeds back to advance the
 * cache alone. Rows must be processed in order, because the windows and the state carry from one
 * row to the next, while heads never touch each other's channels or state, which is what lets them
 * run in parallel.
 */
#include "bailing/kda_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "bailing/profile.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing/weight_rows.h"

namespace tembrisol::v2 {

namespace {

// Advances head h's state over `rows` tokens in order and writes each token's head output. Inputs
// are laid out as (token, head, channel), so token t of head h starts at (t*heads+h)*head_dim; for
// example, t=2, heads=16, h=3 and head_dim=128 give 4480. The head's state is the block at
// h*head_dim*head_dim, and only that block and the head's own output channels are written.
void recurrent_head(uint64_t h, const float* query, const float* key, const float* value, const float* gate,
                    const float* beta_logits, const float* a_log, const float* dt_bias, uint64_t rows,
                    uint64_t heads, uint64_t head_dim, float epsilon, BailingKdaGate gate_form, float* state,
                    float* out) {
  // Query scale 1/sqrt(head_dim): 128 channels give about 0.0884.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  // One a per head, shared by every channel's decay.
  const float a = std::exp(a_log[h]);
  float* s = state + h * head_dim * head_dim;
  // Scratch of the calling thread, kept between heads and tokens.
  thread_local std::vector<float> q, k, decay, memory, delta, core;
  // Resized on every call, so scratch left by a call with a smaller head_dim is never too short;
  // each thread has its own copies, so parallel heads do not share them.
  for (std::vector<float>* v : {&q, &k, &decay, &memory, &delta, &core}) v->resize(head_dim);
  const int n = static_cast<int>(head_dim);
  for (uint64_t t = 0; t < rows; ++t) {
    const uint64_t base = (t * heads + h) * head_dim;
    float qsum = 0.0f, ksum = 0.0f;
    for (uint64_t i = 0; i < head_dim; ++i) {
      qsum += query[base + i] * query[base + i];
      ksum += key[base + i] * key[base + i];
    }
    // L2 normalisation with epsilon inside the root, so an all-zero row yields zeros rather than a
    // division by zero.
    const float qnorm = std::sqrt(qsum + epsilon), knorm = std::sqrt(ksum + epsilon);
    for (uint64_t i = 0; i < head_dim; ++i) {
      q[i] = query[base + i] * scale / qnorm;
      k[i] = key[base + i] / knorm;
      // The decay input of token t adds the channel's dt_bias, which is indexed per (head,
      // channel) and not per token.
      decay[i] = bailing_kda_decay(gate[base + i] + dt_bias[h * head_dim + i], a, gate_form);
    }
    // One beta per token and head: the sigmoid of its logit, so always between 0 and 1.
    const float beta = 1.0f / (1.0f + std::exp(-beta_logits[t * heads + h]));
    // Row i decayed, then each column's memory takes row i's term, rows in
    // order: every element's steps as one column at a time, lanes over the
    // columns.
    std::fill(memory.begin(), memory.end(), 0.0f);
    for (uint64_t i = 0; i < head_dim; ++i) delta_decay_read(s + i * head_dim, decay[i], k[i], memory.data(), n);
    // The value minus what the decayed state already holds for k, scaled by beta;
    // delta_correct_read_rows takes it with k and q and reads the head output into core.
    for (uint64_t j = 0; j < head_dim; ++j) delta[j] = beta * (value[base + j] - memory[j]);
    // Cleared for every token, as memory is, so nothing carries over from the previous token's
    // read.
    std::fill(core.begin(), core.end(), 0.0f);
    delta_correct_read_rows(s, k.data(), delta.data(), q.data(), nullptr, core.data(), n, n);
    for (uint64_t j = 0; j < head_dim; ++j) out[base + j] = core[j];
  }
}

// Per head: RMS norm of the head's outputs (gain ssm_norm when present), then
// each value times the sigmoid of its channel's output gate.
void gated_norm_head(float* o, const float* gate, const BailingLayer& layer, const BailingGeometry& g, uint64_t h) {
  float* head = o + h * g.kda_head_dim;
  // Normalised in place: input and output are the same head slice.
  bailing_rms_norm_host(head, layer.ssm_norm, g.kda_head_dim, g.rms_epsilon, head);
  const float* gh = gate + h * g.kda_head_dim;
  for (uint64_t i = 0; i < g.kda_head_dim; ++i) head[i] *= 1.0f / (1.0f + std::exp(-gh[i]));
}

// Applies the gated norm to every head of one token's outputs.
void gated_norm(float* o, const float* gate, const BailingLayer& layer, const BailingGeometry& g) {
  for (uint64_t h = 0; h < g.heads; ++h) gated_norm_head(o, gate, layer, g, h);
}

// Convolutions of `rows` raw q/k/v rows in order, in place.
void convolve_rows(float* q, float* k, float* v, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                   BailingLayerCache& cache) {
  const uint64_t channels = g.heads * g.kda_head_dim;
  // raw holds a copy of the row, because the convolution writes its result back into q, k or v.
  std::vector<float> raw(channels);
  // Rows go strictly in order, since each call shifts every window by one input.
  for (uint64_t t = 0; t < rows; ++t) {
    float* rows3[3] = {q + t * channels, k + t * channels, v + t * channels};
    const float* taps[3] = {layer.ssm_q_conv1d, layer.ssm_k_conv1d, layer.ssm_v_conv1d};
    float* windows[3] = {cache.query_window.data(), cache.key_window.data(), cache.value_window.data()};
    for (int m = 0; m < 3; ++m) {
      std::memcpy(raw.data(), rows3[m], channels * sizeof(float));
      bailing_short_conv_host(raw.data(), taps[m], channels, g.conv_width, windows[m], rows3[m]);
    }
  }
}

}  // namespace

// One step of a causal per-channel convolution followed by SiLU. Each channel keeps its last
// width−1 inputs in window, oldest first, and has width taps, the last one for the current input.
// With width 4, window [x1, x2, x3] and input x4, total = t0·x1 + t1·x2 + t2·x3 + t3·x4, out =
// total·sigmoid(total), and window becomes [x2, x3, x4].
void bailing_short_conv_host(const float* x, const float* taps, uint64_t channels, uint64_t width, float* window,
                             float* out) {
  const uint64_t past = width > 0 ? width - 1 : 0;
  for (uint64_t c = 0; c < channels; ++c) {
    const float* tc = taps + c * width;
    float* wc = window + c * past;
    float total = 0.0f;
    for (uint64_t i = 0; i < past; ++i) total += wc[i] * tc[i];
    total += x[c] * tc[width - 1];
    // The input is read before out is written, so the window stores the raw input even if out and
    // x share memory.
    const float raw = x[c];
    out[c] = total / (1.0f + std::exp(-total));
    if (past > 0) {
      for (uint64_t i = 0; i + 1 < past; ++i) wc[i] = wc[i + 1];
      wc[past - 1] = raw;
    }
  }
}

void bailing_kda_recurrent_host(const float* query, const float* key, const float* value, const float* gate,
                                const float* beta_logits, const float* a_log, const float* dt_bias, uint64_t rows,
                                uint64_t heads, uint64_t head_dim, float epsilon, BailingKdaGate gate_form,
                                float* state, float* out) {
  // Below 16 head-rows the heads run on the calling thread: one token over 8 heads is serial,
  // while two tokens over 8 heads go parallel.
  if (rows * heads < 16) {
    for (uint64_t h = 0; h < heads; ++h) {
      recurrent_head(h, query, key, value, gate, beta_logits, a_log, dt_bias, rows, heads, head_dim, epsilon,
                     gate_form, state, out);
    }
    return;
  }
  // One head per item, as in the latent attention.
  bailing_parallel(static_cast<int64_t>(heads), [&](int64_t h) {
    recurrent_head(static_cast<uint64_t>(h), query, key, value, gate, beta_logits, a_log, dt_bias, rows, heads,
                   head_dim, epsilon, gate_form, state, out);
  });
}

// One token through the mixer; the cache's windows and state advance by exactly one step.
void bailing_kda_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g,
                            BailingLayerCache& cache, float* out) {
  const uint64_t channels = g.heads * g.kda_head_dim;
  // b holds one beta logit per head, not one per channel.
  std::vector<float> q(channels), k(channels), v(channels), f(channels), b(g.heads), gate(channels), o(channels);
  // The six projections of x in one team (each row the same dot as alone).
  const BailingProduct products[6] = {bailing_product(layer.ssm_q, x, g.hidden, channels, q.data()),
                                      bailing_product(layer.ssm_k, x, g.hidden, channels, k.data()),
                                      bailing_product(layer.ssm_v, x, g.hidden, channels, v.data()),
                                      bailing_product(layer.ssm_f, x, g.hidden, channels, f.data()),
                                      bailing_product(layer.ssm_b, x, g.hidden, g.heads, b.data()),
                                      bailing_product(layer.ssm_g, x, g.hidden, channels, gate.data())};
  bailing_products_host(products, 6);
  // A head reads and writes only its own channels: its convolutions, its
  // recurrence and its gated norm run as one item (one team instead of a
  // team between two serial passes over every channel).
  const uint64_t hd = g.kda_head_dim, past = g.conv_width > 0 ? g.conv_width - 1 : 0;
  auto head = [&](uint64_t h) {
    // Head h's channels start at h*head_dim, its taps at base*conv_width and its windows at
    // base*past: the same slices convolve_rows reaches when it convolves all channels at once.
    const uint64_t base = h * hd;
    float* rows3[3] = {q.data() + base, k.data() + base, v.data() + base};
    const float* taps[3] = {layer.ssm_q_conv1d, layer.ssm_k_conv1d, layer.ssm_v_conv1d};
    float* windows[3] = {cache.query_window.data(), cache.key_window.data(), cache.value_window.data()};
    thread_local std::vector<float> raw;
    raw.resize(hd);
    for (int m = 0; m < 3; ++m) {
      std::memcpy(raw.data(), rows3[m], hd * sizeof(float));
      bailing_short_conv_host(raw.data(), taps[m] + base * g.conv_width, hd, g.conv_width, windows[m] + base * past,
                              rows3[m]);
    }
    // With rows = 1, the recurrence indexes q, k, v, f and b as token 0.
    recurrent_head(h, q.data(), k.data(), v.data(), f.data(), b.data(), layer.ssm_a, layer.ssm_dt_bias, 1, g.heads,
                   hd, g.rms_epsilon, bailing_kda_gate(g), cache.state.data(), o.data());
    gated_norm_head(o.data(), gate.data(), layer, g, h);
  };
  // The same threshold of 16 as in bailing_kda_recurrent_host.
  if (g.heads < 16) {
    for (uint64_t h = 0; h < g.heads; ++h) head(h);
  } else {
    bailing_parallel(static_cast<int64_t>(g.heads), [&](int64_t h) { head(static_cast<uint64_t>(h)); });
  }
  // Runs only after every head has filled its slice of o.
  bailing_matvec_host(layer.ssm_out, o.data(), channels, g.hidden, out);
}

// A block of rows through the mixer: first all projections, then the sequential convolution,
// recurrence and gated norm, then the output projection. The cache's windows and state end after
// the last row.
void bailing_kda_rows_host(const float* x, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                           BailingLayerCache& cache, float* out, const BailingKdaCapture* capture) {
  const uint64_t channels = g.heads * g.kda_head_dim, n = rows * channels;
  std::vector<float> q(n), k(n), v(n), f(n), b(rows * g.heads), gate(n), o(n);
  {
    BailingProfileTimer timer(BailingBucket::Projections);
    bailing_matmul_rows_host(layer.ssm_q, x, rows, g.hidden, channels, q.data());
    bailing_matmul_rows_host(layer.ssm_k, x, rows, g.hidden, channels, k.data());
    bailing_matmul_rows_host(layer.ssm_v, x, rows, g.hidden, channels, v.data());
    bailing_matmul_rows_host(layer.ssm_f, x, rows, g.hidden, channels, f.data());
    bailing_matmul_rows_host(layer.ssm_g, x, rows, g.hidden, channels, gate.data());
    bailing_matmul_rows_host(layer.ssm_b, x, rows, g.hidden, g.heads, b.data());
  }
  // The capture receives the projections before convolution, not the output gate: exactly the
  // inputs bailing_kda_replay_host takes.
  if (capture != nullptr) {
    std::memcpy(capture->query, q.data(), n * sizeof(float));
    std::memcpy(capture->key, k.data(), n * sizeof(float));
    std::memcpy(capture->value, v.data(), n * sizeof(float));
    std::memcpy(capture->decay_input, f.data(), n * sizeof(float));
    std::memcpy(capture->beta_logits, b.data(), rows * g.heads * sizeof(float));
  }
  {
    BailingProfileTimer timer(BailingBucket::KdaSequential);
    convolve_rows(q.data(), k.data(), v.data(), rows, layer, g, cache);
    bailing_kda_recurrent_host(q.data(), k.data(), v.data(), f.data(), b.data(), layer.ssm_a, layer.ssm_dt_bias,
                               rows, g.heads, g.kda_head_dim, g.rms_epsilon, bailing_kda_gate(g),
                               cache.state.data(), o.data());
    for (uint64_t t = 0; t < rows; ++t) gated_norm(o.data() + t * channels, gate.data() + t * channels, layer, g);
  }
  // This timer lasts to the end of the function and covers only the output projection.
  BailingProfileTimer timer(BailingBucket::Projections);
  bailing_matmul_rows_host(layer.ssm_out, o.data(), rows, channels, g.hidden, out);
}

// Replays captured rows into the cache. q, k and v are copied because the convolution works in
// place, and o is computed only so the recurrence advances the state; no gated norm or output
// projection runs. From the same starting cache, this leaves the windows and state as
// bailing_kda_rows_host left them for those rows.
void bailing_kda_replay_host(const float* query, const float* key, const float* value, const float* decay_input,
                             const float* beta_logits, uint64_t rows, const BailingLayer& layer,
                             const BailingGeometry& g, BailingLayerCache& cache) {
  const uint64_t n = rows * g.heads * g.kda_head_dim;
  std::vector<float> q(query, query + n), k(key, key + n), v(value, value + n), o(n);
  convolve_rows(q.data(), k.data(), v.data(), rows, layer, g, cache);
  bailing_kda_recurrent_host(q.data(), k.data(), v.data(), decay_input, beta_logits, layer.ssm_a, layer.ssm_dt_bias,
                             rows, g.heads, g.kda_head_dim, g.rms_epsilon, bailing_kda_gate(g), cache.state.data(),
                             o.data());
}

}  // namespace tembrisol::v2
