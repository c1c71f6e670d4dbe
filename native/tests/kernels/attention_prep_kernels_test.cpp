// Attention input preparation as emulated corpus entries: per-head RMS norm
// and half-split rotary embedding (plain and M-RoPE sections), the query/gate
// split, the rows twins and the output gate, against a double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corpus_launch.h"

namespace {

using namespace corpus_test;

// heads counts the heads, head_dim is each head's width, and rotary_dim is how many leading
// channels of a head rotate.
struct Geometry {
  int heads, head_dim, rotary_dim;
};

// Pair counts per axis. e only adds to the period in reference_position and never selects an axis
// of its own.
struct Sections {
  int t = 0, h = 0, w = 0, e = 0;
};

// The axis of rotary pair p, written from the interleave rule: t, h, w, t, h,
// w, ... while the pair lies within three times the section.
int reference_position(int p, int t, int h, int w, const Sections& s) {
  // The sections' total is the period of the pattern. With all sections zero, sector is p and both
  // tests fail against 3 * 0, so every pair takes t.
  const int total = s.t + s.h + s.w + s.e;
  const int sector = total > 0 ? p % total : p;
  // With sections (24, 20, 20, 0): pair 58 has sector 58, 58 % 3 == 1 and 58 < 60, so it uses h.
  // Pair 61 fails 61 < 60 and falls back to t.
  if (sector % 3 == 1 && sector < 3 * s.h) return h;
  if (sector % 3 == 2 && sector < 3 * s.w) return w;
  return t;
}

// One head: normalise in double, rotate with the angle the kernels form in
// f32 (position / theta^(2p / rotary_dim)), sine and cosine in double.
std::vector<double> reference_head(const float* x, const float* weights, int head_dim, int rotary_dim, float theta,
                                   float epsilon, int t, int h, int w, const Sections& s) {
  double sum = 0.0;
  for (int i = 0; i < head_dim; ++i) sum += static_cast<double>(x[i]) * x[i];
  // The reference normalises with 1 / sqrt(mean of squares + epsilon).
  const double inverse = 1.0 / std::sqrt(sum / head_dim + epsilon);
  std::vector<double> n(head_dim), out(head_dim);
  for (int i = 0; i < head_dim; ++i) n[i] = x[i] * inverse * weights[i];
  // Half-split pairing: channel i below half pairs with i + half, and both share the rotation
  // index p = i mod half.
  const int half = rotary_dim / 2;
  for (int i = 0; i < head_dim; ++i) {
    if (i >= rotary_dim) {
      out[i] = n[i];
      continue;
    }
    const bool first = i < half;
    const int p = first ? i : i - half;
    const int partner = first ? i + half : i - half;
    // The angle is formed in float, including powf, so its rounding follows the kernels. Only the
    // sine and cosine go to double.
    const float angle = static_cast<float>(reference_position(p, t, h, w, s)) /
                        std::pow(theta, 2.0f * static_cast<float>(p) / static_cast<float>(rotary_dim));
    const double c = std::cos(static_cast<double>(angle)), sn = std::sin(static_cast<double>(angle));
    // This rotates the pair (n[p], n[p + half]) by the angle. The first half gets x·cos - y·sin
    // and the second half gets y·cos + x·sin.
    out[i] = first ? n[i] * c - n[partner] * sn : n[i] * c + n[partner] * sn;
  }
  return out;
}

struct Prepared {
  std::vector<float> queries, gates, keys;
};

// Query (2 x head_dim per head: query then gate) and key projections of one
// token through the plain or the M-RoPE kernels.
Prepared run_token(const Geometry& g, const std::vector<float>& qproj, const std::vector<float>& kproj,
                   const std::vector<float>& qnorm, const std::vector<float>& knorm, int t, int h, int w,
                   const Sections* s, float theta, float epsilon, unsigned threads = 256) {
  // Each output gets 8 trailing slots set to 7.0, so writes past the last head can be detected.
  Prepared r{std::vector<float>(g.heads * g.head_dim + 8, 7.0f), std::vector<float>(g.heads * g.head_dim + 8, 7.0f),
             std::vector<float>(g.heads * g.head_dim + 8, 7.0f)};
  const float* qp = qproj.data();
  const float* kp = kproj.data();
  const float* qn = qnorm.data();
  const float* kn = knorm.data();
  float* q = r.queries.data();
  float* gt = r.gates.data();
  float* k = r.keys.data();
  // pos is the temporal position. ph and pw are passed only to the M-RoPE kernels.
  int heads = g.heads, hd = g.head_dim, rd = g.rotary_dim, pos = t, ph = h, pw = w;
  float th = theta, eps = epsilon;
  // One more block than heads: it returns without writing.
  if (s == nullptr) {
    void* qa[] = {&qp, &qn, &q, &gt, &heads, &hd, &rd, &pos, &th, &eps};
    // heads + 1 blocks are launched, and the check below shows the extra block writes nothing.
    EXPECT_EQ(launch_emulated("qwen_attention_query", g.heads + 1, 1, threads, 0, qa), 0);
    void* ka[] = {&kp, &kn, &k, &heads, &hd, &rd, &pos, &th, &eps};
    EXPECT_EQ(launch_emulated("qwen_attention_key", g.heads + 1, 1, threads, 0, ka), 0);
  } else {
    int st = s->t, sh = s->h, sw = s->w, se = s->e;
    void* qa[] = {&qp, &qn, &q, &gt, &heads, &hd, &rd, &pos, &th, &eps, &ph, &pw, &st, &sh, &sw, &se};
    EXPECT_EQ(launch_emulated("qwen_attention_query_mrope", g.heads + 1, 1, threads, 0, qa), 0);
    void* ka[] = {&kp, &kn, &k, &heads, &hd, &rd, &pos, &th, &eps, &ph, &pw, &st, &sh, &sw, &se};
    EXPECT_EQ(launch_emulated("qwen_attention_key_mrope", g.heads + 1, 1, threads, 0, ka), 0);
  }
  // The tail is checked and then trimmed, so callers can compare the vectors whole.
  for (std::vector<float>* v : {&r.queries, &r.gates, &r.keys}) {
    for (int i = g.heads * g.head_dim; i < g.heads * g.head_dim + 8; ++i) EXPECT_EQ((*v)[i], 7.0f) << "past the heads";
    // After this, the vectors hold exactly heads * head_dim values, so the equality checks in the
    // tests cover only real outputs.
    v->resize(g.heads * g.head_dim);
  }
  return r;
}

void expect_prepared(const Prepared& r, const Geometry& g, const std::vector<float>& qproj,
                     const std::vector<float>& kproj, const std::vector<float>& qnorm,
                     const std::vector<float>& knorm, int t, int h, int w, const Sections& s, float theta,
                     float epsilon, const char* what) {
  for (int head = 0; head < g.heads; ++head) {
    // Each head's query projection holds its query channels followed by its gate channels, so the
    // query starts at head * 2 * head_dim.
    const float* qsrc = &qproj[head * 2 * g.head_dim];
    const std::vector<double> q =
        reference_head(qsrc, qnorm.data(), g.head_dim, g.rotary_dim, theta, epsilon, t, h, w, s);
    const std::vector<double> k =
        reference_head(&kproj[head * g.head_dim], knorm.data(), g.head_dim, g.rotary_dim, theta, epsilon, t, h, w, s);
    for (int i = 0; i < g.head_dim; ++i) {
      const int at = head * g.head_dim + i;
      ASSERT_NEAR(r.queries[at], q[i], 2e-5 * (1.0 + std::fabs(q[i]))) << what << " head " << head << " ch " << i;
      ASSERT_NEAR(r.keys[at], k[i], 2e-5 * (1.0 + std::fabs(k[i]))) << what << " head " << head << " ch " << i;
      // The gate output must equal the raw second half of the head's projection, bit for bit.
      ASSERT_EQ(r.gates[at], qsrc[g.head_dim + i]) << what << " gate " << head << " " << i;  // raw second half
    }
  }
}

TEST(AttentionPrepKernels, NormAndHalfSplitRotationOfQueriesAndKeys) {
  // One case holds a geometry, a position, a rotary base and a block width.
  struct Case {
    Geometry g;
    int position;
    float theta;
    unsigned threads;
  };
  // Full rotation, a rotary fraction, none at all, and a block narrower than the head.
  const Case cases[] = {{{3, 64, 64}, 37, 1000000.0f, 256},
                        {{2, 128, 32}, 1234, 10000.0f, 256},
                        {{2, 128, 0}, 99, 10000.0f, 256},
                        {{4, 128, 128}, 5, 5000000.0f, 64}};
  const float epsilon = 1e-6f;
  for (const Case& c : cases) {
    const std::vector<float> qproj = normal_values(2 * c.g.heads * c.g.head_dim, 1, 2.0f);
    const std::vector<float> kproj = normal_values(c.g.heads * c.g.head_dim, 2, 2.0f);
    const std::vector<float> qnorm = normal_values(c.g.head_dim, 3), knorm = normal_values(c.g.head_dim, 4);
    const Prepared r =
        run_token(c.g, qproj, kproj, qnorm, knorm, c.position, 0, 0, nullptr, c.theta, epsilon, c.threads);
    // With an empty Sections, reference_position always returns t, so passing the position for all
    // three axes gives the plain rotation.
    expect_prepared(r, c.g, qproj, kproj, qnorm, knorm, c.position, c.position, c.position, Sections{}, c.theta,
                    epsilon, "plain");
    // With rotary_dim 0 every channel takes the i >= rotary_dim branch, so the position cannot
    // affect the output.
    if (c.g.rotary_dim == 0) {
      // Nothing rotates: the channels are the normalised projections.
      const Prepared at_zero = run_token(c.g, qproj, kproj, qnorm, knorm, 0, 0, 0, nullptr, c.theta, epsilon);
      EXPECT_EQ(at_zero.queries, r.queries);
    }
    // No sections: the M-RoPE kernels are the plain rotation, bit for bit.
    const Sections none;
    // Empty sections never select h or w, so the 3 and 4 passed here must have no effect.
    const Prepared m = run_token(c.g, qproj, kproj, qnorm, knorm, c.position, 3, 4, &none, c.theta, epsilon,
                                 c.threads);
    EXPECT_EQ(m.queries, r.queries);
    EXPECT_EQ(m.keys, r.keys);
    EXPECT_EQ(m.gates, r.gates);
  }
}

TEST(AttentionPrepKernels, MropeSectionsInterleaveTheThreeAxes) {
  // The pair map of sections (24, 20, 20, 0) over 64 pairs: 1, 4, ..., 58
  // height; 2, 5, ..., 59 width; the rest (61 and 62 among them) temporal.
  const Sections s{24, 20, 20, 0};
  // Here t, h and w are 0, 1 and 2, so the returned axis can be compared with an axis index.
  for (int p = 0; p < 64; ++p) {
    const int axis = reference_position(p, 0, 1, 2, s);
    // 3 * 20 = 60: below pair 60 the pairs cycle t, h, w, and from 60 on they are all temporal.
    const int want = p < 60 ? p % 3 : 0;
    EXPECT_EQ(axis, want) << "pair " << p;
  }
  const Geometry g{2, 128, 128};
  const std::vector<float> qproj = normal_values(2 * g.heads * g.head_dim, 5);
  const std::vector<float> kproj = normal_values(g.heads * g.head_dim, 6);
  const std::vector<float> qnorm = normal_values(g.head_dim, 7), knorm = normal_values(g.head_dim, 8);
  const float theta = 5000000.0f, epsilon = 1e-6f;
  // Three distinct positions (40, 7, 11), so a mix-up between axes would show.
  const Prepared r = run_token(g, qproj, kproj, qnorm, knorm, 40, 7, 11, &s, theta, epsilon);
  expect_prepared(r, g, qproj, kproj, qnorm, knorm, 40, 7, 11, s, theta, epsilon, "mrope");
  // The section counts only place the pairs: (11, 11, 10, 0) of Qwen3-VL's
  // 64-dim heads, with a rotary fraction.
  const Geometry small{3, 64, 64};
  // A 64-wide rotary span has 32 pairs, and the sections sum to 32. Pairs with p % 3 == 1 all take
  // h; those with p % 3 == 2 take w only below 30.
  const Sections vl{11, 11, 10, 0};
  const std::vector<float> q2 = normal_values(2 * 3 * 64, 9), k2 = normal_values(3 * 64, 10);
  const Prepared r2 = run_token(small, q2, k2, qnorm, knorm, 3, 100, 200, &vl, 10000.0f, epsilon);
  expect_prepared(r2, small, q2, k2, qnorm, knorm, 3, 100, 200, vl, 10000.0f, epsilon, "mrope vl");
}

TEST(AttentionPrepKernels, RowsTwinsEqualTheOneTokenKernelsBitForBit) {
  const Geometry g{3, 64, 48};
  const Sections s{24, 20, 20, 0};
  // Row r is expected to use position + r on every axis, as the one-token launch below shows.
  const int rows = 4, position = 17;
  // Strides wider than a token's values, as the rows workspaces lay them out.
  const int projected_stride = 2 * g.heads * g.head_dim + 16, query_stride = g.heads * g.head_dim + 8;
  const int gate_stride = g.heads * g.head_dim + 24, key_stride = g.heads * g.head_dim + 4;
  const int kproj_stride = g.heads * g.head_dim + 12;
  const std::vector<float> qproj = normal_values(rows * projected_stride, 11);
  const std::vector<float> kproj = normal_values(rows * kproj_stride, 12);
  const std::vector<float> qnorm = normal_values(g.head_dim, 13), knorm = normal_values(g.head_dim, 14);
  std::vector<float> queries(rows * query_stride, 0.0f), gates(rows * gate_stride, 0.0f), keys(rows * key_stride, 0.0f);
  const float* qp = qproj.data();
  const float* kp = kproj.data();
  const float* qn = qnorm.data();
  const float* kn = knorm.data();
  float* q = queries.data();
  float* gt = gates.data();
  float* k = keys.data();
  // The rows kernels are given h = 999 and w = -5, yet must match one-token launches that use
  // position + r on all three axes.
  int heads = g.heads, hd = g.head_dim, rd = g.rotary_dim, pos = position, ignored_h = 999, ignored_w = -5;
  int st = s.t, sh = s.h, sw = s.w, se = s.e, ps = projected_stride, qs = query_stride, gs = gate_stride,
      ks = key_stride, kps = kproj_stride;
  float theta = 1000000.0f, eps = 1e-6f;
  void* qa[] = {&qp, &qn, &q, &gt, &heads, &hd, &rd, &pos, &theta, &eps, &ignored_h, &ignored_w,
                &st, &sh, &sw, &se, &ps, &qs, &gs};
  // Grid x covers the heads and grid y covers the rows.
  ASSERT_EQ(launch_emulated("qwen_attention_query_mrope_rows", g.heads, rows, 256, 0, qa), 0);
  void* ka[] = {&kp, &kn, &k, &heads, &hd, &rd, &pos, &theta, &eps, &ignored_h, &ignored_w, &st, &sh, &sw, &se,
                &kps, &ks};
  ASSERT_EQ(launch_emulated("qwen_attention_key_mrope_rows", g.heads, rows, 256, 0, ka), 0);
  const int n = g.heads * g.head_dim;
  for (int r = 0; r < rows; ++r) {
    // The row's 2 * n projection values are copied out, so the one-token kernel sees the packed
    // layout it expects.
    const std::vector<float> qrow(qproj.begin() + r * projected_stride, qproj.begin() + r * projected_stride + 2 * n);
    const std::vector<float> krow(kproj.begin() + r * kproj_stride, kproj.begin() + r * kproj_stride + n);
    const int at = position + r;
    // Each row runs through the one-token M-RoPE kernels with all three positions at position + r.
    const Prepared one = run_token(g, qrow, krow, qnorm, knorm, at, at, at, &s, theta, eps);
    EXPECT_EQ(std::memcmp(one.queries.data(), &queries[r * query_stride], 4 * n), 0) << "row " << r;
    EXPECT_EQ(std::memcmp(one.gates.data(), &gates[r * gate_stride], 4 * n), 0) << "row " << r;
    EXPECT_EQ(std::memcmp(one.keys.data(), &keys[r * key_stride], 4 * n), 0) << "row " << r;
    // Nothing is written between a row's values and the next row.
    for (int i = n; i < query_stride; ++i) EXPECT_EQ(queries[r * query_stride + i], 0.0f);
  }
}

TEST(AttentionPrepKernels, ZeroHeadsAndTheOutputGate) {
  const Geometry g{2, 64, 64};
  const std::vector<float> qproj(2 * 2 * 64, 0.0f), kproj(2 * 64, 0.0f), norm(64, 1.0f);
  // Zero projections give a mean square of 0 and an inverse of 1 / sqrt(1e-6), which is finite, so
  // every normalised and rotated channel must be exactly 0.
  const Prepared r = run_token(g, qproj, kproj, norm, norm, 12, 0, 0, nullptr, 10000.0f, 1e-6f);
  for (float v : r.queries) EXPECT_EQ(v, 0.0f);
  for (float v : r.keys) EXPECT_EQ(v, 0.0f);

  // Gate: in place, finite at the clamps.
  const int n = 700;
  // 700 elements over two 256-thread blocks make the kernel loop past the first 512.
  std::vector<float> attended = normal_values(n, 15, 3.0f), gates = normal_values(n, 16, 4.0f);
  gates[0] = 1000.0f;
  gates[1] = -1000.0f;
  // The gates cover both extremes and the midpoint: 1000, -1000 and 0.
  gates[2] = 0.0f;
  const std::vector<float> before = attended;
  const float* a = attended.data();
  const float* gp = gates.data();
  // The output aliases the input, so the gate is applied in place.
  float* o = attended.data();
  int elements = n;
  void* args[] = {&a, &gp, &o, &elements};
  // Two blocks: the grid-stride loop covers the rest.
  ASSERT_EQ(launch_emulated("qwen_attention_gate", 2, 1, 256, 0, args), 0);
  for (int i = 0; i < n; ++i) {
    // The reference clamps the gate to [-80, 80] before the sigmoid. Without the clamp, exp(1000)
    // would overflow.
    const double gate = std::fmin(std::fmax(static_cast<double>(gates[i]), -80.0), 80.0);
    const double want = before[i] / (1.0 + std::exp(-gate));
    ASSERT_TRUE(std::isfinite(attended[i])) << i;
    ASSERT_NEAR(attended[i], want, 1e-6 * (1.0 + std::fabs(want))) << i;
  }
  // A gate of 1000 makes the sigmoid round to 1 in float, so the value must stay as it was.
  EXPECT_EQ(attended[0], before[0]);
  // A gate of 0 gives a sigmoid of 0.5, so the value is halved.
  EXPECT_NEAR(attended[2], before[2] * 0.5, 1e-7);
}

}  // namespace
