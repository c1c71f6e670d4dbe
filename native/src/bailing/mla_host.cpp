/*
 * Computes latent attention on the host without expanding keys or values per position. Each
 * position's kv_a_mqa output is split into a latent part, RMS-normalised into cache.latents, and a
 * rope part, rotated into cache.rope_keys; the query heads get the same rotation on their trailing
 * rope entries. Per head, the no-rope query is folded through kv_b into latent space and scored
 * against the cached latents plus rope keys. The softmax-weighted latent sum is then projected
 * back through kv_b's value rows. Outputs are scaled by sigmoid head gates and projected by
 * attn_output. The rows form batches the projections but visits positions in order, since each one
 * writes the cache the next one reads.
 */
#include "bailing/mla_host.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "bailing/profile.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing/weight_rows.h"
#include "quant/f32_dots.h"

namespace tembrisol::v2 {

namespace {

// Scratch reused across heads, so that the vectors keep their capacity between calls.
struct HeadScratch {
  std::vector<float> projected, scores, accumulated;
};

void attend_head(uint64_t h, const float* query_nope, const float* query_rope, const float* kv_b,
                 const float* latents, const float* rope_keys, uint64_t positions, uint64_t qk_nope, uint64_t qk_rope,
                 uint64_t v_head_dim, uint64_t kv_lora, float scale, HeadScratch& s, float* out) {
  // Each head's kv_b slice holds qk_nope key rows followed by v_head_dim value rows, each kv_lora
  // wide. For example, with 128 and 128, head h starts at row h * 256.
  const float* w = kv_b + h * (qk_nope + v_head_dim) * kv_lora;
  s.projected.assign(kv_lora, 0.0f);
  const float* qn = query_nope + h * qk_nope;
  // Each element's terms in the order of j (lanes over k).
  for (uint64_t j = 0; j < qk_nope; ++j) {
    const float q = qn[j];
    // projected accumulates qn[j] times key row j, which is the query absorbed into latent space.
    // Zero query entries add nothing and are skipped.
    if (q == 0.0f) continue;
    accumulate_scaled(s.projected.data(), w + j * kv_lora, q, static_cast<int>(kv_lora));
  }
  const float* qr = query_rope + h * qk_rope;
  s.scores.resize(positions);
  // Starting from -inf gives the maximum score, which the softmax subtracts so that every exp
  // argument is at most zero.
  float largest = -INFINITY;
  // Each score's terms in order (latent, then rope key), eight positions'
  // chains side by side.
  for (uint64_t t0 = 0; t0 < positions; t0 += 8) {
    // Groups are 8 positions wide except the last; for example, 19 positions give groups of 8, 8
    // and 3.
    const int count = static_cast<int>(std::min<uint64_t>(8, positions - t0));
    const float* latent_rows[8];
    const float* key_rows[8];
    float sums[8];
    for (int c = 0; c < count; ++c) {
      latent_rows[c] = latents + (t0 + c) * kv_lora;
      key_rows[c] = rope_keys + (t0 + c) * qk_rope;
      sums[c] = 0.0f;
    }
    // Both ordered-dot calls add into the same sums: the latent·projected part first, then the
    // rope key·qr part.
    f32_ordered_dots(latent_rows, count, s.projected.data(), static_cast<int64_t>(kv_lora), sums);
    // qr[i] x key[i]: the same products as key[i] x qr[i].
    f32_ordered_dots(key_rows, count, qr, static_cast<int64_t>(qk_rope), sums);
    for (int c = 0; c < count; ++c) {
      // scale is 1/sqrt(qk_nope + qk_rope); for example, 128 + 64 gives about 0.0722.
      s.scores[t0 + c] = sums[c] * scale;
      if (s.scores[t0 + c] > largest) largest = s.scores[t0 + c];
    }
  }
  float total = 0.0f;
  for (uint64_t t = 0; t < positions; ++t) {
    s.scores[t] = std::exp(s.scores[t] - largest);
    total += s.scores[t];
  }
  // With no positions or a zero total, every weight is set to zero, so the head's output becomes
  // zero instead of dividing by zero.
  if (total > 0.0f) {
    const float inverse = 1.0f / total;
    for (uint64_t t = 0; t < positions; ++t) s.scores[t] *= inverse;
  } else {
    for (uint64_t t = 0; t < positions; ++t) s.scores[t] = 0.0f;
  }
  s.accumulated.assign(kv_lora, 0.0f);
  // Values are formed in latent space: accumulated is the probability-weighted sum of the cached
  // latent rows.
  for (uint64_t t = 0; t < positions; ++t) {
    accumulate_scaled(s.accumulated.data(), latents + t * kv_lora, s.scores[t], static_cast<int>(kv_lora));
  }
  float* o = out + h * v_head_dim;
  const float* rows[8];
  for (uint64_t r0 = 0; r0 < v_head_dim; r0 += 8) {
    const int count = static_cast<int>(std::min<uint64_t>(8, v_head_dim - r0));
    for (int c = 0; c < count; ++c) {
      // Output entry r of the head comes from value row qk_nope + r of its kv_b slice, dotted with
      // the accumulated latent.
      rows[c] = w + (qk_nope + r0 + c) * kv_lora;
      o[r0 + c] = 0.0f;
    }
    f32_ordered_dots(rows, count, s.accumulated.data(), static_cast<int64_t>(kv_lora), o + r0);
  }
}

// The latent, rope key and query work of one position (steps shared by the
// token and the block forms); `c` is the kv_a_mqa output, `query` the
// projected query row, `gate` the head-gate logits.
void attend_position(const float* c, float* query, const float* gate, const BailingLayer& layer,
                     const BailingGeometry& g, uint64_t p, BailingLayerCache& cache, float* o) {
  const uint64_t kv_lora = g.kv_lora_rank, rope = g.qk_rope, qk = g.qk_nope + g.qk_rope;
  // The latent of position p is stored before attending, so the position attends to itself.
  bailing_rms_norm_host(c, layer.attn_kv_a_norm, kv_lora, g.rms_epsilon, cache.latents.data() + p * kv_lora);
  float* key = cache.rope_keys.data() + p * rope;
  // The rope key is the qk_rope entries that follow the kv_lora latent entries in c.
  for (uint64_t i = 0; i < rope; ++i) key[i] = c[kv_lora + i];
  partial_rope_norm(key, rope, rope, static_cast<int32_t>(p), g.rope_theta);
  // length is set rather than grown, so cached positions beyond p stop counting.
  cache.length = p + 1;
  // The query heads are rotated only when the rope width fits inside a head's qk row;
  // partial_rope_norm rotates the row's trailing rope entries.
  if (rope > 0 && rope <= qk) {
    for (uint64_t h = 0; h < g.heads; ++h) partial_rope_norm(query + h * qk, qk, rope, static_cast<int32_t>(p), g.rope_theta);
  }
  // Each head's row is split into contiguous nope and rope arrays, the layout that
  // mla_attention_absorbed indexes by head.
  std::vector<float> nope(g.heads * g.qk_nope), rotated(g.heads * rope);
  for (uint64_t h = 0; h < g.heads; ++h) {
    for (uint64_t j = 0; j < g.qk_nope; ++j) nope[h * g.qk_nope + j] = query[h * qk + j];
    for (uint64_t i = 0; i < rope; ++i) rotated[h * rope + i] = query[h * qk + g.qk_nope + i];
  }
  mla_attention_absorbed(nope.data(), rotated.data(), layer.kv_b_f32, cache.latents.data(), cache.rope_keys.data(),
                         p + 1, g.heads, g.qk_nope, rope, g.v_head_dim, kv_lora, o);
  // Gates are applied to the attention output before the output projection.
  bailing_head_gate_host(gate, g.heads, g.v_head_dim, o);
}

// Query rows of `count` inputs (un-factored or low-rank).
void project_queries(const float* x, uint64_t count, const BailingLayer& layer, const BailingGeometry& g,
                     float* query) {
  const uint64_t rows = g.heads * (g.qk_nope + g.qk_rope);
  // A q_lora_rank of 0 selects one full query projection. Otherwise the query goes through the
  // low-rank pair, with an RMS norm in between.
  if (g.q_lora_rank == 0) {
    bailing_matmul_rows_host(layer.attn_q, x, count, g.hidden, rows, query);
    return;
  }
  std::vector<float> a(count * g.q_lora_rank);
  bailing_matmul_rows_host(layer.attn_q_a, x, count, g.hidden, g.q_lora_rank, a.data());
  for (uint64_t t = 0; t < count; ++t) {
    float* row = a.data() + t * g.q_lora_rank;
    bailing_rms_norm_host(row, layer.attn_q_a_norm, g.q_lora_rank, g.rms_epsilon, row);
  }
  bailing_matmul_rows_host(layer.attn_q_b, a.data(), count, g.q_lora_rank, rows, query);
}

}  // namespace

// Rotates consecutive pairs in the last rope_dim entries by the angle position *
// theta^(-2i/rope_dim). For example, with theta 10000 and rope_dim 64, pair 1 turns by position /
// 1.33. Rows with rope_dim 0 or wider than width are left unchanged.
void partial_rope_norm(float* row, uint64_t width, uint64_t rope_dim, int32_t position, float theta) {
  if (rope_dim == 0 || rope_dim > width) return;
  float* span = row + (width - rope_dim);
  for (uint64_t i = 0; 2 * i < rope_dim; ++i) {
    const float frequency = std::pow(theta, static_cast<float>(2 * i) / static_cast<float>(rope_dim));
    const float angle = (1.0f / frequency) * static_cast<float>(position);
    const float c = std::cos(angle), s = std::sin(angle);
    const float a = span[2 * i], b = span[2 * i + 1];
    span[2 * i] = a * c - b * s;
    span[2 * i + 1] = a * s + b * c;
  }
}

// Each head's v_head_dim entries are scaled by the sigmoid of that head's logit; a logit of 0
// halves them.
void bailing_head_gate_host(const float* logits, uint64_t heads, uint64_t v_head_dim, float* rows) {
  for (uint64_t h = 0; h < heads; ++h) {
    const float gate = 1.0f / (1.0f + std::exp(-logits[h]));
    for (uint64_t r = 0; r < v_head_dim; ++r) rows[h * v_head_dim + r] *= gate;
  }
}

void mla_attention_absorbed(const float* query_nope, const float* query_rope, const float* kv_b,
                            const float* latents, const float* rope_keys, uint64_t positions, uint64_t heads,
                            uint64_t qk_nope, uint64_t qk_rope, uint64_t v_head_dim, uint64_t kv_lora, float* out) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(qk_nope + qk_rope));
  // Below 64 position-head pairs the heads run serially with one local scratch; for example, 16
  // heads at 3 positions (48 pairs) stay serial.
  if (positions * heads < 64) {
    HeadScratch s;
    for (uint64_t h = 0; h < heads; ++h) {
      attend_head(h, query_nope, query_rope, kv_b, latents, rope_keys, positions, qk_nope, qk_rope, v_head_dim,
                  kv_lora, scale, s, out);
    }
    return;
  }
  // One head per item: no more threads take part than there are heads.
  bailing_parallel(static_cast<int64_t>(heads), [&](int64_t h) {
    // Each thread has its own scratch, and each head writes only its own slice of out, so heads
    // can run concurrently.
    thread_local HeadScratch s;
    attend_head(static_cast<uint64_t>(h), query_nope, query_rope, kv_b, latents, rope_keys, positions, qk_nope,
                qk_rope, v_head_dim, kv_lora, scale, s, out);
  });
}

void bailing_mla_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g, uint64_t p,
                            BailingLayerCache& cache, float* out) {
  const uint64_t query_rows = g.heads * (g.qk_nope + g.qk_rope);
  std::vector<float> c(g.kv_lora_rank + g.qk_rope), query(query_rows), gate(g.heads), low(g.q_lora_rank);
  // The products of x in one team (each row the same dot as alone): the
  // latent row, the query (or its low-rank half) and the head gates.
  const BailingProduct products[3] = {
      bailing_product(layer.attn_kv_a_mqa, x, g.hidden, c.size(), c.data()),
      g.q_lora_rank == 0 ? bailing_product(layer.attn_q, x, g.hidden, query_rows, query.data())
                         : bailing_product(layer.attn_q_a, x, g.hidden, g.q_lora_rank, low.data()),
      bailing_product(layer.attn_gate, x, g.hidden, g.heads, gate.data())};
  bailing_products_host(products, 3);
  // The low-rank half is normalised in place, then expanded to the full query rows.
  if (g.q_lora_rank != 0) {
    bailing_rms_norm_host(low.data(), layer.attn_q_a_norm, g.q_lora_rank, g.rms_epsilon, low.data());
    bailing_matvec_host(layer.attn_q_b, low.data(), g.q_lora_rank, query_rows, query.data());
  }
  std::vector<float> o(g.heads * g.v_head_dim);
  attend_position(c.data(), query.data(), gate.data(), layer, g, p, cache, o.data());
  bailing_matvec_host(layer.attn_output, o.data(), g.heads * g.v_head_dim, g.hidden, out);
}

void bailing_mla_rows_host(const float* x, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                           uint64_t first, BailingLayerCache& cache, float* out) {
  const uint64_t width_c = g.kv_lora_rank + g.qk_rope, width_q = g.heads * (g.qk_nope + g.qk_rope);
  const uint64_t width_o = g.heads * g.v_head_dim;
  std::vector<float> c(rows * width_c), query(rows * width_q), gate(rows * g.heads), o(rows * width_o);
  {
    BailingProfileTimer timer(BailingBucket::Projections);
    project_queries(x, rows, layer, g, query.data());
    bailing_matmul_rows_host(layer.attn_kv_a_mqa, x, rows, g.hidden, width_c, c.data());
    bailing_matmul_rows_host(layer.attn_gate, x, rows, g.hidden, g.heads, gate.data());
  }
  {
    BailingProfileTimer timer(BailingBucket::MlaSequential);
    // Positions are processed in order because row t writes cache position first + t, which row t
    // + 1 attends to.
    for (uint64_t t = 0; t < rows; ++t) {
      attend_position(c.data() + t * width_c, query.data() + t * width_q, gate.data() + t * g.heads, layer, g,
                      first + t, cache, o.data() + t * width_o);
    }
  }
  BailingProfileTimer timer(BailingBucket::Projections);
  bailing_matmul_rows_host(layer.attn_output, o.data(), rows, width_o, g.hidden, out);
}

}  // namespace tembrisol::v2
