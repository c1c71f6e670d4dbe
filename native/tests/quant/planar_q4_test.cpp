// Planar Q4 matrix-vector and MoE exports against plain references, their
// argument codes, and the grouped form against the one-token form.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/planar_q4_moe.h"
#include "quant/cpu_features.h"
#include "quant/planar_q4.h"
#include "quant/row_test_data.h"
#include "quant/small_floats.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_scale_f16;
using tembrisol::test::random_vector;

namespace {

struct Q4Matrix {
  int64_t rows = 0, columns = 0;
  std::vector<uint8_t> packed;
  std::vector<uint16_t> scales;
};

Q4Matrix random_q4(int64_t rows, int64_t columns, uint32_t seed) {
  std::mt19937 rng(seed);
  Q4Matrix m;
  m.rows = rows;
  m.columns = columns;
  const int64_t blocks = (rows * columns + 31) / 32;
  m.packed.resize(static_cast<size_t>(blocks * 16));
  m.scales.resize(static_cast<size_t>(blocks));
  for (auto& b : m.packed) b = static_cast<uint8_t>(rng());
  for (auto& s : m.scales) s = random_scale_f16(rng);
  return m;
}

// Weight (r, c) straight from the layout rule.
double weight(const Q4Matrix& m, int64_t r, int64_t c) {
  const int64_t e = r * m.columns + c;
  const uint8_t byte = m.packed[static_cast<size_t>(16 * (e / 32) + (e % 32) / 2)];
  const int nibble = e % 2 ? byte >> 4 : byte & 15;
  return (nibble - 8) * static_cast<double>(tv2::qwen_half_value(m.scales[static_cast<size_t>(e / 32)]));
}

std::vector<double> reference_matvec(const Q4Matrix& m, const float* x, std::vector<double>* magnitude = nullptr) {
  std::vector<double> out(static_cast<size_t>(m.rows));
  if (magnitude) magnitude->assign(out.size(), 0.0);
  for (int64_t r = 0; r < m.rows; ++r) {
    double s = 0.0;
    for (int64_t c = 0; c < m.columns; ++c) {
      s += weight(m, r, c) * x[c];
      if (magnitude) (*magnitude)[static_cast<size_t>(r)] += std::fabs(weight(m, r, c) * x[c]);
    }
    out[static_cast<size_t>(r)] = s;
  }
  return out;
}

struct KernelCase {
  const char* name;
  tv2::Q4MatvecFn fn;
  uint32_t needs;
};

const KernelCase kKernels[] = {
    {"scalar", tv2::q4_matvec_scalar, 0},
    {"avx2", tv2::q4_matvec_avx2, tv2::kCpuAvx2},
    {"avx512", tv2::q4_matvec_avx512, tv2::kCpuAvx512},
};

bool cpu_has(uint32_t bits) { return (tv2::cpu_probed_features() & bits) == bits; }

TEST(PlanarQ4, KernelsMatchTheLayoutRule) {
  // Widths that are not a multiple of 32 put blocks across row ends.
  const int shapes[][2] = {{3, 40}, {5, 33}, {2, 1}, {6, 77}, {4, 300}, {7, 64}, {4, 96}, {9, 288}, {6, 4096}};
  for (const auto& shape : shapes) {
    const Q4Matrix m = random_q4(shape[0], shape[1], static_cast<uint32_t>(shape[0] * 1000 + shape[1]));
    const std::vector<float> x = random_vector(shape[1], 7);
    std::vector<double> magnitude;
    const std::vector<double> ref = reference_matvec(m, x.data(), &magnitude);

    // The scalar kernel adds value by value in float without fused steps.
    std::vector<float> scalar(static_cast<size_t>(m.rows), -1.0f);
    tv2::q4_matvec_scalar(m.packed.data(), m.scales.data(), x.data(), scalar.data(), shape[0], shape[1]);
    for (int64_t r = 0; r < m.rows; ++r) {
      float s = 0.0f;
      for (int64_t c = 0; c < m.columns; ++c) s = s + static_cast<float>(weight(m, r, c)) * x[c];
      EXPECT_EQ(tv2::f32_bits(scalar[r]), tv2::f32_bits(s)) << shape[0] << "x" << shape[1] << " row " << r;
    }

    for (const KernelCase& k : kKernels) {
      if (!cpu_has(k.needs)) continue;
      std::vector<float> out(static_cast<size_t>(m.rows) + 1, -7.0f);
      EXPECT_EQ(k.fn(m.packed.data(), m.scales.data(), x.data(), out.data(), shape[0], shape[1]), 0);
      EXPECT_EQ(out[m.rows], -7.0f) << k.name << " wrote past the rows";
      for (int64_t r = 0; r < m.rows; ++r) {
        if (shape[1] % 32 != 0) {
          EXPECT_EQ(tv2::f32_bits(out[r]), tv2::f32_bits(scalar[r])) << k.name << " defers to the scalar kernel";
        } else {
          EXPECT_NEAR(out[r], ref[r], 1e-5 * magnitude[r] + 1e-30) << k.name << " " << shape[0] << "x" << shape[1];
          // Rows computed side by side give what each row gives alone.
          const int64_t block = r * shape[1] / 32;
          float alone = 0.0f;
          k.fn(m.packed.data() + 16 * block, m.scales.data() + block, x.data(), &alone, 1, shape[1]);
          EXPECT_EQ(tv2::f32_bits(out[r]), tv2::f32_bits(alone)) << k.name << " row " << r;
        }
      }
    }
  }
}

TEST(PlanarQ4, NibbleRangeAndScales) {
  // Block 0: nibbles 0 and 15 with scale 1; block 1: scale 0; block 2: a
  // subnormal scale; block 3: infinity.
  std::vector<uint8_t> packed(64, 0);
  packed[0] = 0xF0;  // value 0 -> nibble 0, value 1 -> nibble 15
  for (int k = 16; k < 64; ++k) packed[k] = 0x9F;
  const std::vector<uint16_t> scales = {0x3C00, 0x0000, 0x0001, 0x7C00};
  EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), 0), -8.0f);
  EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), 1), 7.0f);
  EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), 2), -8.0f);
  for (int e = 32; e < 64; ++e) EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), e), 0.0f);
  EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), 64), 7.0f * std::ldexp(1.0f, -24));
  EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), 65), 1.0f * std::ldexp(1.0f, -24));
  EXPECT_EQ(tv2::planar_q4_value(packed.data(), scales.data(), 97), std::numeric_limits<float>::infinity());

  // Every kernel, one block per row: each sum is exact.
  const std::vector<float> x(32, 1.0f);
  const float expected[4] = {-8.0f + 7.0f - 8.0f * 30, 0.0f, std::ldexp(1.0f, -17),
                             std::numeric_limits<float>::infinity()};
  for (const KernelCase& k : kKernels) {
    if (!cpu_has(k.needs)) continue;
    float out[4] = {};
    k.fn(packed.data(), scales.data(), x.data(), out, 4, 32);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(out[r], expected[r]) << k.name << " row " << r;
  }
}

TEST(PlanarQ4, KernelChoice) {
  EXPECT_EQ(tv2::q4_matvec_for_features(0), &tv2::q4_matvec_scalar);
  EXPECT_EQ(tv2::q4_matvec_for_features(tv2::kCpuAvx2 | tv2::kCpuAvxVnni), &tv2::q4_matvec_avx2);
  EXPECT_EQ(tv2::q4_matvec_for_features(tv2::kCpuAvx2 | tv2::kCpuAvx512), &tv2::q4_matvec_avx512);
  EXPECT_EQ(tv2::q4_matvec_kernel(), tv2::q4_matvec_for_features(tv2::cpu_features()));
}

TEST(PlanarQ4, MatvecExport) {
  const Q4Matrix m = random_q4(6, 64, 11);
  const std::vector<float> x = random_vector(64, 12);
  std::vector<float> out(6, 0.0f);
  ASSERT_EQ(tembrisol_q4_matvec(m.packed.data(), m.scales.data(), x.data(), out.data(), 6, 64), 0);
  std::vector<float> expected(6);
  tv2::q4_matvec_kernel()(m.packed.data(), m.scales.data(), x.data(), expected.data(), 6, 64);
  EXPECT_EQ(out, expected);

  // Bad arguments: -1, output untouched, the thread's text left alone.
  const std::string text_before = tembrisol_v2_last_error();
  const uint8_t* p = m.packed.data();
  const uint16_t* s = m.scales.data();
  const float* v = x.data();
  std::vector<float> sentinel(6, 42.0f);
  float* o = sentinel.data();
  EXPECT_EQ(tembrisol_q4_matvec(nullptr, s, v, o, 6, 64), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, nullptr, v, o, 6, 64), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, s, nullptr, o, 6, 64), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, s, v, nullptr, 6, 64), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, s, v, o, 0, 64), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, s, v, o, -3, 64), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, s, v, o, 6, 0), -1);
  EXPECT_EQ(tembrisol_q4_matvec(p, s, v, o, 6, -64), -1);
  EXPECT_EQ(sentinel, std::vector<float>(6, 42.0f));
  EXPECT_EQ(text_before, tembrisol_v2_last_error());
}

// Experts with separate gate/up (2I x H) and down (H x I) matrices.
struct Experts {
  int64_t H = 0, I = 0;
  std::vector<Q4Matrix> gate_up, down;
  std::vector<const uint8_t*> gu_packed, down_packed;
  std::vector<const uint16_t*> gu_scales, down_scales;
};

Experts random_experts(int count, int64_t H, int64_t I, uint32_t seed) {
  Experts x;
  x.H = H;
  x.I = I;
  for (int e = 0; e < count; ++e) {
    x.gate_up.push_back(random_q4(2 * I, H, seed + 2 * e));
    x.down.push_back(random_q4(H, I, seed + 2 * e + 1));
  }
  for (int e = 0; e < count; ++e) {
    x.gu_packed.push_back(x.gate_up[e].packed.data());
    x.gu_scales.push_back(x.gate_up[e].scales.data());
    x.down_packed.push_back(x.down[e].packed.data());
    x.down_scales.push_back(x.down[e].scales.data());
  }
  return x;
}

// One expert's feed-forward in double.
std::vector<double> reference_expert(const Experts& x, int e, const float* v) {
  const std::vector<double> gu = reference_matvec(x.gate_up[e], v);
  std::vector<float> act(static_cast<size_t>(x.I));
  for (int64_t j = 0; j < x.I; ++j) {
    const double g = gu[j];
    act[j] = static_cast<float>(g / (1.0 + std::exp(-g)) * gu[x.I + j]);
  }
  return reference_matvec(x.down[e], act.data());
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * scale + 1e-6) << what << " [" << i << "]";
}

TEST(PlanarQ4, MoeMatchesReference) {
  // (H, I): the first two take the per-thread strategy, the rest the tiled
  // one with partial last tiles.
  const int shapes[][2] = {{64, 48}, {40, 64}, {64, 64}, {96, 80}, {160, 32}};
  for (const auto& shape : shapes) {
    const int E = 5;
    const Experts x = random_experts(E, shape[0], shape[1], 100 + shape[0] + shape[1]);
    const std::vector<float> v = random_vector(shape[0], 3);
    const std::vector<float> w = {0.5f, -0.25f, 1.0f, 0.125f, 2.0f};
    std::vector<float> out(static_cast<size_t>(shape[0]), 99.0f);
    ASSERT_EQ(tembrisol_q4_moe(x.gu_packed.data(), x.gu_scales.data(), x.down_packed.data(), x.down_scales.data(),
                               w.data(), v.data(), out.data(), E, shape[0], shape[1]),
              0);
    std::vector<double> want(static_cast<size_t>(shape[0]), 0.0);
    for (int e = 0; e < E; ++e) {
      const std::vector<double> f = reference_expert(x, e, v.data());
      for (int i = 0; i < shape[0]; ++i) want[i] += w[e] * f[i];
    }
    expect_close(out, want, ("H=" + std::to_string(shape[0]) + " I=" + std::to_string(shape[1])).c_str());

    // One expert at weight 0.5 gives exactly half of its feed-forward at 1.
    std::vector<float> half(out.size()), whole(out.size());
    const float w_half = 0.5f, w_one = 1.0f;
    ASSERT_EQ(tembrisol_q4_moe(x.gu_packed.data(), x.gu_scales.data(), x.down_packed.data(), x.down_scales.data(),
                               &w_half, v.data(), half.data(), 1, shape[0], shape[1]),
              0);
    ASSERT_EQ(tembrisol_q4_moe(x.gu_packed.data(), x.gu_scales.data(), x.down_packed.data(), x.down_scales.data(),
                               &w_one, v.data(), whole.data(), 1, shape[0], shape[1]),
              0);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(half[i], 0.5f * whole[i]);
  }
}

TEST(PlanarQ4, MoeArguments) {
  const Experts x = random_experts(2, 64, 64, 5);
  const std::vector<float> v = random_vector(64, 1);
  const std::vector<float> w = {1.0f, 1.0f};
  std::vector<float> out(64, 42.0f);
  const auto call = [&](int null_at, int E, int H, int I) {
    const void* p[7] = {x.gu_packed.data(), x.gu_scales.data(), x.down_packed.data(), x.down_scales.data(),
                        w.data(), v.data(), out.data()};
    if (null_at >= 0) p[null_at] = nullptr;
    return tembrisol_q4_moe(static_cast<const uint8_t* const*>(p[0]), static_cast<const uint16_t* const*>(p[1]),
                            static_cast<const uint8_t* const*>(p[2]), static_cast<const uint16_t* const*>(p[3]),
                            static_cast<const float*>(p[4]), static_cast<const float*>(p[5]),
                            const_cast<float*>(static_cast<const float*>(p[6])), E, H, I);
  };
  for (int i = 0; i < 7; ++i) EXPECT_EQ(call(i, 2, 64, 64), -1) << "null pointer " << i;
  EXPECT_EQ(call(-1, 0, 64, 64), -1);
  EXPECT_EQ(call(-1, 2, 0, 64), -1);
  EXPECT_EQ(call(-1, 2, 64, -1), -1);
  EXPECT_EQ(out, std::vector<float>(64, 42.0f));
  // Scratch that cannot be sized (2^30 experts x 2^31 floats) is a -1, not
  // an escaping exception; the expert arrays are not read before that.
  EXPECT_EQ(call(-1, 1 << 30, 32, 1 << 30), -1);
  // Off-block widths run whole gate/up matrices through one kernel call,
  // whose row count is 32-bit: 2I beyond it is refused before any work.
  EXPECT_EQ(call(-1, 1, 40, (1 << 30) + 4), -1);
  EXPECT_EQ(out, std::vector<float>(64, 42.0f));
}

struct Pairs {
  std::vector<int32_t> experts, tokens;
  std::vector<float> weights;
};

int grouped(const Experts& x, const Pairs& p, const std::vector<float>& vectors, std::vector<float>* out, int tokens,
            int expert_count) {
  return tembrisol_q4_moe_grouped(x.gu_packed.data(), x.gu_scales.data(), x.down_packed.data(), x.down_scales.data(),
                                  p.experts.data(), p.tokens.data(), p.weights.data(), vectors.data(), out->data(),
                                  static_cast<int32_t>(p.experts.size()), tokens, expert_count,
                                  static_cast<int32_t>(x.H), static_cast<int32_t>(x.I));
}

TEST(PlanarQ4, GroupedEqualsOneTokenMoe) {
  const int E = 6, N = 5;
  const int64_t H = 64, I = 96;
  const Experts x = random_experts(E, H, I, 40);
  std::vector<float> vectors = random_vector(static_cast<int>(N * H), 9);
  // Token 3 has no pairs; pairs of one token are spread over the list.
  Pairs p;
  const int plan[][3] = {{0, 2, 4}, {1, 0, 3}, {0, 5, 2}, {2, 1, 1}, {4, 3, 4}, {1, 5, 1}, {4, 0, 2}, {0, 1, 3}};
  for (const auto& q : plan) {
    p.tokens.push_back(q[0]);
    p.experts.push_back(q[1]);
    p.weights.push_back(0.25f * static_cast<float>(q[2]));
  }
  std::vector<float> out(static_cast<size_t>(N * H), 42.0f);
  ASSERT_EQ(grouped(x, p, vectors, &out, N, E), 0);

  for (int t = 0; t < N; ++t) {
    // The same token through the one-token export, its experts in pair order.
    std::vector<const uint8_t*> gp, dp;
    std::vector<const uint16_t*> gs, ds;
    std::vector<float> w;
    for (size_t k = 0; k < p.tokens.size(); ++k) {
      if (p.tokens[k] != t) continue;
      const int e = p.experts[k];
      gp.push_back(x.gu_packed[e]);
      gs.push_back(x.gu_scales[e]);
      dp.push_back(x.down_packed[e]);
      ds.push_back(x.down_scales[e]);
      w.push_back(p.weights[k]);
    }
    const std::vector<float> row(out.begin() + t * H, out.begin() + (t + 1) * H);
    if (w.empty()) {
      EXPECT_EQ(row, std::vector<float>(H, 0.0f)) << "token without pairs";
      continue;
    }
    std::vector<float> one(static_cast<size_t>(H));
    ASSERT_EQ(tembrisol_q4_moe(gp.data(), gs.data(), dp.data(), ds.data(), w.data(), vectors.data() + t * H,
                               one.data(), static_cast<int>(w.size()), H, I),
              0);
    EXPECT_EQ(row, one) << "token " << t;
  }

  // Reversing the pairs changes only the order of additions within a token.
  Pairs reversed{{p.experts.rbegin(), p.experts.rend()}, {p.tokens.rbegin(), p.tokens.rend()},
                 {p.weights.rbegin(), p.weights.rend()}};
  std::vector<float> out_reversed(out.size());
  ASSERT_EQ(grouped(x, reversed, vectors, &out_reversed, N, E), 0);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out_reversed[i], out[i], 1e-5f * (1.0f + std::fabs(out[i])));
}

TEST(PlanarQ4, GroupedOddWidthsAndRepeatedPairs) {
  // Widths off the block size; the same (token, expert) twice counts twice.
  const int E = 3, N = 2;
  const int64_t H = 40, I = 36;
  const Experts x = random_experts(E, H, I, 77);
  const std::vector<float> vectors = random_vector(static_cast<int>(N * H), 4);
  const Pairs p{{2, 0, 2, 1}, {1, 0, 1, 1}, {0.5f, 1.0f, 0.5f, -1.0f}};
  std::vector<float> out(static_cast<size_t>(N * H));
  ASSERT_EQ(grouped(x, p, vectors, &out, N, E), 0);
  std::vector<double> want(out.size(), 0.0);
  for (size_t k = 0; k < p.experts.size(); ++k) {
    const std::vector<double> f = reference_expert(x, p.experts[k], vectors.data() + p.tokens[k] * H);
    for (int64_t i = 0; i < H; ++i) want[p.tokens[k] * H + i] += p.weights[k] * f[i];
  }
  expect_close(out, want, "grouped");
}

TEST(PlanarQ4, GroupedArguments) {
  const int E = 3, N = 2;
  const Experts x = random_experts(E, 32, 32, 8);
  const std::vector<float> vectors = random_vector(64, 2);
  std::vector<float> out(64, 42.0f);
  const std::vector<float> untouched(64, 42.0f);
  // Bad pairs: the first bad one ends the call even after valid pairs.
  const Pairs bad[] = {
      {{0, 1, 3}, {0, 1, 1}, {1, 1, 1}},   // expert id equal to expert_count
      {{0, -1}, {0, 1}, {1, 1}},           // negative expert
      {{0, 1}, {0, 2}, {1, 1}},            // token equal to token_count
      {{0, 1}, {-1, 0}, {1, 1}},           // negative token
  };
  for (const Pairs& p : bad) EXPECT_EQ(grouped(x, p, vectors, &out, N, E), -1);
  EXPECT_EQ(out, untouched);

  const Pairs good{{0, 1}, {0, 1}, {1, 1}};
  const void* ptrs[9] = {x.gu_packed.data(), x.gu_scales.data(), x.down_packed.data(), x.down_scales.data(),
                         good.experts.data(), good.tokens.data(), good.weights.data(), vectors.data(), out.data()};
  const auto call = [&](int null_at, int P, int N_, int E_, int H, int I) {
    const void* p[9];
    std::memcpy(p, ptrs, sizeof p);
    if (null_at >= 0) p[null_at] = nullptr;
    return tembrisol_q4_moe_grouped(
        static_cast<const uint8_t* const*>(p[0]), static_cast<const uint16_t* const*>(p[1]),
        static_cast<const uint8_t* const*>(p[2]), static_cast<const uint16_t* const*>(p[3]),
        static_cast<const int32_t*>(p[4]), static_cast<const int32_t*>(p[5]), static_cast<const float*>(p[6]),
        static_cast<const float*>(p[7]), const_cast<float*>(static_cast<const float*>(p[8])), P, N_, E_, H, I);
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(call(i, 2, N, E, 32, 32), -1) << "null pointer " << i;
  EXPECT_EQ(call(-1, 0, N, E, 32, 32), -1);
  EXPECT_EQ(call(-1, 2, 0, E, 32, 32), -1);
  EXPECT_EQ(call(-1, 2, N, 0, 32, 32), -1);
  EXPECT_EQ(call(-1, 2, N, E, -32, 32), -1);
  EXPECT_EQ(call(-1, 2, N, E, 32, 0), -1);
  EXPECT_EQ(out, untouched);
  // Pair results of 2^31 - 1 pairs x 2^31 - 1 floats cannot be sized: -1
  // before any pair is read.
  EXPECT_EQ(call(-1, std::numeric_limits<int32_t>::max(), N, E, std::numeric_limits<int32_t>::max(), 32), -1);
  EXPECT_EQ(call(-1, 2, N, E, 32, (1 << 30) + 32), -1);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(call(-1, 2, N, E, 32, 32), 0);
}

TEST(PlanarQ4, WorkerCount) {
  const int count = tv2::q4_moe_worker_count();
  EXPECT_GE(count, 1);
  EXPECT_LE(count, omp_get_max_threads());
  // extra.cmake runs this test again with OMP_NUM_THREADS=3: no core cap
  // then, only the processors this process may use.
  if (const char* env = std::getenv("OMP_NUM_THREADS"); env != nullptr && std::string(env) == "3") {
    EXPECT_EQ(count, std::min(3, omp_get_num_procs()));
  }
}

}  // namespace
