// The attention preparation kernels of Laguna, Muse Glimmer and V2-Avoziri as
// emulated corpus entries: per-head norm and rotation (YaRN-corrected
// half-split, adjacent pairs, the rotation alone), the softplus gates and the
// logit softcap, against double references; the plain Laguna rotation equals
// the Qwen kernel's bit for bit; the native k2_half_split_rope matches its
// twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "corpus_launch.h"

namespace {

using namespace corpus_test;

// One attention layer's shape: heads × head_dim channels, of which the first rotary_dim are
// rotated (the references clamp this to head_dim), at one token position.
struct Head {
  int heads, head_dim, rotary_dim, position;
};

// The defaults give the plain rotation: ext_factor 0 skips the blend, and freq_scale and mscale of
// 1 leave the angle and magnitude unchanged.
struct Yarn {
  float freq_scale = 1.0f, ext_factor = 0.0f, mscale = 1.0f, low = 0.0f, high = 0.0f;
};

// RMS norm in double: each channel is divided by sqrt(mean(x²) + epsilon) and times w[i]. A null w
// means unit weights.
std::vector<double> normalised(const float* x, const float* w, int n, double epsilon) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  const double inverse = 1.0 / std::sqrt(sum / n + epsilon);
  std::vector<double> out(n);
  for (int i = 0; i < n; ++i) out[i] = x[i] * inverse * (w != nullptr ? double(w[i]) : 1.0);
  return out;
}

// The angle the kernels form in f32 (the division by the power), then the
// YaRN blend written from its definition.
double plain_angle(int pair, int rotary, int position, float theta) {
  // Pair 0 always gets angle = position, because theta^0 is 1.
  return static_cast<float>(position) / std::pow(theta, 2.0f * static_cast<float>(pair) / static_cast<float>(rotary));
}

double laguna_angle(int pair, int rotary, int position, float theta, const Yarn& y) {
  // In f32 step by step as the kernel forms it: a large angle's rounding
  // would otherwise dwarf the rotation's own error.
  const float extrapolated = static_cast<float>(plain_angle(pair, rotary, position, theta));
  float angle = y.freq_scale * extrapolated;
  if (y.ext_factor != 0.0f) {
    // Ramp position of this pair within [low, high]. The divisor is floored at 0.001, so an empty
    // or inverted band gives a steep ramp instead of dividing by zero or a negative.
    const float y_ramp = (static_cast<float>(pair) - y.low) / std::max(0.001f, y.high - y.low);
    const float mix = (1.0f - std::min(1.0f, std::max(0.0f, y_ramp))) * y.ext_factor;
    // With mix 1 the angle is the unscaled one; with mix 0 it is the freq_scale one. For example,
    // with low 3, high 20 and ext 1, pair 3 keeps the unscaled angle and pair 20 takes the scaled
    // one.
    angle = angle * (1.0f - mix) + extrapolated * mix;
  }
  return angle;
}

// Half-split rotation after the norm: channel j turns with j + half. Channels from 2*half on stay
// normalised only. mscale multiplies cos and sin, so it scales only the rotated channels.
std::vector<double> laguna_reference(const float* x, const float* w, const Head& g, float theta, double epsilon,
                                     const Yarn& y) {
  const std::vector<double> n = normalised(x, w, g.head_dim, epsilon);
  std::vector<double> out = n;
  // A rotary width of 48 on a 32-channel head is clamped to 32.
  const int r = std::min(g.rotary_dim, g.head_dim), half = r / 2;
  for (int j = 0; j < half; ++j) {
    const double a = laguna_angle(j, r, g.position, theta, y);
    const double c = std::cos(a) * y.mscale, s = std::sin(a) * y.mscale;
    out[j] = n[j] * c - n[j + half] * s;
    out[j + half] = n[j + half] * c + n[j] * s;
  }
  return out;
}

// Adjacent-pair rotation after the norm: channel 2j turns with 2j + 1. The angle's divisor is the
// clamped rotary width.
std::vector<double> muse_reference(const float* x, const float* w, const Head& g, float theta, double epsilon) {
  const std::vector<double> n = normalised(x, w, g.head_dim, epsilon);
  std::vector<double> out = n;
  const int r = std::min(g.rotary_dim, g.head_dim);
  // The loop stops once 2j + 1 reaches r. An odd r of 7 rotates channels 0..5 and leaves channel 6
  // normalised only.
  for (int j = 0; 2 * j + 1 < r; ++j) {
    const double a = plain_angle(j, r, g.position, theta);
    out[2 * j] = n[2 * j] * std::cos(a) - n[2 * j + 1] * std::sin(a);
    out[2 * j + 1] = n[2 * j + 1] * std::cos(a) + n[2 * j] * std::sin(a);
  }
  return out;
}

std::vector<float> run_laguna(const std::vector<float>& x, const std::vector<float>& w, const Head& g, float theta,
                              float epsilon, const Yarn& y) {
  // Four guard floats of 9.0 follow the heads, so the extra block launched below must leave them
  // alone.
  std::vector<float> out(static_cast<size_t>(g.heads) * g.head_dim + 4, 9.0f);
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int heads = g.heads, d = g.head_dim, r = g.rotary_dim, p = g.position;
  // The kernel reads its arguments through pointers, so every scalar needs its own local variable
  // to point at.
  float th = theta, e = epsilon, fs = y.freq_scale, ef = y.ext_factor, ms = y.mscale, lo = y.low, hi = y.high;
  void* args[] = {&xp, &wp, &op, &heads, &d, &r, &p, &th, &e, &fs, &ef, &ms, &lo, &hi};
  // One block past the heads writes nothing.
  EXPECT_EQ(launch_emulated("laguna_head_norm_rope", g.heads + 1, 1, 256, 0, args), 0);
  for (size_t i = out.size() - 4; i < out.size(); ++i) EXPECT_EQ(out[i], 9.0f) << "written past the heads";
  out.resize(out.size() - 4);
  return out;
}

std::vector<float> run_muse(const std::vector<float>& x, const std::vector<float>& w, const Head& g, float theta,
                            float epsilon, unsigned threads = 256) {
  // Like run_laguna, but without the YaRN arguments, and the block width is a parameter.
  std::vector<float> out(static_cast<size_t>(g.heads) * g.head_dim + 4, 9.0f);
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int heads = g.heads, d = g.head_dim, r = g.rotary_dim, p = g.position;
  float th = theta, e = epsilon;
  void* args[] = {&xp, &wp, &op, &heads, &d, &r, &p, &th, &e};
  EXPECT_EQ(launch_emulated("muse_head_norm_rope", g.heads + 1, 1, threads, 0, args), 0);
  for (size_t i = out.size() - 4; i < out.size(); ++i) EXPECT_EQ(out[i], 9.0f) << "written past the heads";
  out.resize(out.size() - 4);
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, size_t at, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i) {
    // Mixed tolerance: for a wanted value of 2 the bound is 3e-5 × 3 = 9e-5.
    ASSERT_NEAR(got[at + i], want[i], 3e-5 * (1.0 + std::fabs(want[i]))) << what << " channel " << i;
  }
}

TEST(FamilyAttentionKernels, LagunaNormsAndRotatesWithTheYarnCorrection) {
  const float theta = 500000.0f, epsilon = 1e-6f;
  struct Case {
    Head g;
    Yarn y;
    const char* what;
  };
  // The ramp cases cover an ordinary band, a band where low equals high, and low above high.
  // Position 0 makes every angle 0, so the rotated channels are the normalised ones times mscale.
  const Case cases[] = {
      {{3, 64, 64, 37}, {}, "plain, every channel rotated"},
      {{2, 128, 64, 1000}, {}, "half the channels rotated"},
      {{2, 64, 64, 4000}, {0.25f, 1.0f, 1.2f, 3.0f, 20.0f}, "YaRN blend"},
      {{2, 64, 64, 4000}, {0.25f, 1.0f, 1.0f, 9.0f, 9.0f}, "empty ramp band"},
      {{2, 64, 64, 4000}, {0.25f, 0.5f, 1.0f, 20.0f, 3.0f}, "high below low"},
      {{1, 32, 32, 0}, {0.25f, 1.0f, 1.5f, 2.0f, 10.0f}, "position 0 scales by mscale only"},
      {{2, 32, 48, 11}, {}, "rotary width past the head"},
  };
  for (const Case& c : cases) {
    const std::vector<float> x = normal_values(static_cast<size_t>(c.g.heads) * c.g.head_dim, 3, 2.0f);
    std::vector<float> w = normal_values(c.g.head_dim, 4, 0.2f);
    // Shifting the drawn weights up by 1 keeps the norm weights near unit scale.
    for (float& v : w) v += 1.0f;
    const std::vector<float> out = run_laguna(x, w, c.g, theta, epsilon, c.y);
    for (int h = 0; h < c.g.heads; ++h) {
      const size_t at = static_cast<size_t>(h) * c.g.head_dim;
      expect_close(out, laguna_reference(x.data() + at, w.data(), c.g, theta, epsilon, c.y), at, c.what);
    }
  }
}

TEST(FamilyAttentionKernels, LagunaRampEndsAtTheBandAndPlainLagunaIsTheQwenRotation) {
  // With high at or below low the ramp divides by 0.001: pairs at or below
  // low keep the plain angle, pairs past it take the scaled one.
  const Head g{1, 16, 16, 300};
  const std::vector<float> x = normal_values(16, 5);
  const std::vector<float> w(16, 1.0f);
  // With low = high = 2 the ramp is (pair - 2) / 0.001: pair 2 gives 0, so mix 1 and the unscaled
  // angle; pair 3 gives 1000, clamped to 1, so mix 0 and the freq_scale angle.
  const Yarn scaled{0.5f, 1.0f, 1.0f, 2.0f, 2.0f};
  const Yarn extrapolated{1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  const Yarn interpolated{0.5f, 0.0f, 1.0f, 0.0f, 0.0f};
  const std::vector<float> mixed = run_laguna(x, w, g, 10000.0f, 1e-6f, scaled);
  const std::vector<float> plain = run_laguna(x, w, g, 10000.0f, 1e-6f, extrapolated);
  const std::vector<float> slow = run_laguna(x, w, g, 10000.0f, 1e-6f, interpolated);
  for (int j = 0; j < 8; ++j) {
    // Pairs 0..2 must match the unscaled rotation, and pairs 3..7 the run with freq_scale 0.5 and
    // no blend.
    const std::vector<float>& expected = j <= 2 ? plain : slow;
    EXPECT_NEAR(mixed[j], expected[j], 1e-6) << "pair " << j;
    EXPECT_NEAR(mixed[j + 8], expected[j + 8], 1e-6) << "pair " << j;
  }

  // ext 0, freq_scale 1, mscale 1: the Qwen key kernel's bits.
  const Head q{4, 128, 64, 12345};
  const std::vector<float> keys = normal_values(4 * 128, 6, 3.0f);
  std::vector<float> norm = normal_values(128, 7, 0.1f);
  for (float& v : norm) v += 1.0f;
  const std::vector<float> laguna = run_laguna(keys, norm, q, 1000000.0f, 1e-6f, Yarn{});
  std::vector<float> qwen(4 * 128, 0.0f);
  const float* kp = keys.data();
  const float* np = norm.data();
  float* op = qwen.data();
  int heads = 4, d = 128, r = 64, p = 12345;
  float theta = 1000000.0f, eps = 1e-6f;
  void* args[] = {&kp, &np, &op, &heads, &d, &r, &p, &theta, &eps};
  // Same buffers, shape, theta and epsilon through the key kernel, which takes no YaRN arguments.
  ASSERT_EQ(launch_emulated("qwen_attention_key", 4, 1, 256, 0, args), 0);
  for (size_t i = 0; i < qwen.size(); ++i) ASSERT_EQ(bits_of(laguna[i]), bits_of(qwen[i])) << i;
}

TEST(FamilyAttentionKernels, MuseRotatesAdjacentPairsAndRotaryZeroOnlyNormalises) {
  const float theta = 500000.0f, epsilon = 1e-6f;
  // Rotary 0 skips the rotation loop entirely. Rotary 7 leaves an odd channel unrotated, and
  // rotary 32 of 128 rotates a quarter of the head.
  for (const Head& g : {Head{3, 64, 64, 21}, Head{2, 128, 32, 999}, Head{2, 64, 0, 77}, Head{1, 32, 7, 5}}) {
    const std::vector<float> x = normal_values(static_cast<size_t>(g.heads) * g.head_dim, 8, 1.5f);
    std::vector<float> w = normal_values(g.head_dim, 9, 0.2f);
    for (float& v : w) v += 1.0f;
    // A narrow block walks each head in several strides.
    const std::vector<float> out = run_muse(x, w, g, theta, epsilon, 32);
    for (int h = 0; h < g.heads; ++h) {
      const size_t at = static_cast<size_t>(h) * g.head_dim;
      expect_close(out, muse_reference(x.data() + at, w.data(), g, theta, epsilon), at,
                   "rotary " + std::to_string(g.rotary_dim));
    }
  }
  // The pairing is adjacent, not split: channel 1 turns against channel 0,
  // so the half-split form gives another result.
  const Head g{1, 8, 8, 3};
  const std::vector<float> x = normal_values(8, 10);
  const std::vector<float> w(8, 1.0f);
  const std::vector<float> muse = run_muse(x, w, g, 10.0f, 1e-6f);
  const std::vector<float> laguna = run_laguna(x, w, g, 10.0f, 1e-6f, Yarn{});
  // At position 3 with theta 10, channel 1 pairs with channel 0 under the adjacent form but with
  // channel 5 under the half-split form.
  EXPECT_GT(std::fabs(muse[1] - laguna[1]), 1e-3);
}

// Rotation alone, with no weights or epsilon. `emulated` chooses between the corpus entry on
// 64-thread blocks and the native CPU kernel on 256-thread blocks. The native kernel must resolve
// to a non-null function.
std::vector<float> run_half_split(bool emulated, const std::vector<float>& x, const Head& g, float theta) {
  std::vector<float> out(static_cast<size_t>(g.heads) * g.head_dim + 4, 9.0f);
  const float* xp = x.data();
  float* op = out.data();
  int heads = g.heads, d = g.head_dim, r = g.rotary_dim, p = g.position;
  float th = theta;
  void* args[] = {&xp, &op, &heads, &d, &r, &p, &th};
  if (emulated) {
    EXPECT_EQ(launch_emulated("k2_half_split_rope", g.heads + 1, 1, 64, 0, args), 0);
  } else {
    EXPECT_NE(tembrisol::v2::resolve_cpu_kernel("k2_half_split_rope").native, nullptr);
    EXPECT_EQ(tembrisol::v2::launch_cpu_kernel("k2_half_split_rope", g.heads + 1, 1, 256, 0, nullptr, args), 0);
  }
  for (size_t i = out.size() - 4; i < out.size(); ++i) EXPECT_EQ(out[i], 9.0f) << "written past the heads";
  out.resize(out.size() - 4);
  return out;
}

TEST(FamilyAttentionKernels, HalfSplitRotationAloneAndItsNativeTwin) {
  const float theta = 10000000.0f;
  // Rotary 31 gives half 15, so channels 30..63 are copied. Rotary 40 on a 32-channel head is
  // clamped to 32. Position 70000 makes large angles.
  for (const Head& g : {Head{4, 128, 64, 33}, Head{2, 64, 64, 70000}, Head{3, 64, 31, 9}, Head{2, 32, 40, 5}}) {
    const std::vector<float> x = normal_values(static_cast<size_t>(g.heads) * g.head_dim, 11, 2.0f);
    const std::vector<float> emulated = run_half_split(true, x, g, theta);
    const std::vector<float> native = run_half_split(false, x, g, theta);
    const int r = std::min(g.rotary_dim, g.head_dim), half = r / 2;
    for (int h = 0; h < g.heads; ++h) {
      const float* s = x.data() + static_cast<size_t>(h) * g.head_dim;
      const float* o = emulated.data() + static_cast<size_t>(h) * g.head_dim;
      for (int j = 0; j < half; ++j) {
        const double a = plain_angle(j, r, g.position, theta);
        // The tolerance scales with the magnitude of the pair being rotated.
        const double tol = 4e-6 * (std::fabs(s[j]) + std::fabs(s[j + half]));
        ASSERT_NEAR(o[j], s[j] * std::cos(a) - s[j + half] * std::sin(a), tol) << j;
        ASSERT_NEAR(o[j + half], s[j + half] * std::cos(a) + s[j] * std::sin(a), tol) << j;
      }
      // Channels beyond the rotated pairs must be copied bit for bit.
      for (int i = 2 * half; i < g.head_dim; ++i) ASSERT_EQ(bits_of(o[i]), bits_of(s[i])) << "copied channel " << i;
    }
    for (size_t i = 0; i < x.size(); ++i) {
      // The native twin is held to the emulated output within a relative bound, not bit for bit.
      ASSERT_NEAR(native[i], emulated[i], 4e-6 * (1.0 + std::fabs(emulated[i]))) << "native twin " << i;
    }
  }
  // Position 0 is the identity.
  const Head still{2, 64, 64, 0};
  const std::vector<float> x = normal_values(128, 12);
  const std::vector<float> out = run_half_split(true, x, still, theta);
  // Angle 0 gives cos 1 and sin 0 exactly, so each channel comes back with unchanged bits.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits_of(out[i]), bits_of(x[i])) << i;
}

TEST(FamilyAttentionKernels, SoftplusGatesAndTheLogitSoftcap) {
  // Laguna: one gate per head, linear past 20; 21 scales by 21 exactly and 0
  // by ln 2. A small grid strides over every element.
  {
    const int heads = 4, d = 40;
    // 160 elements on one block of 32 threads. The gate of element i is gates[i / d], so each head
    // of 40 channels shares one gate.
    std::vector<float> attended = normal_values(heads * d, 13);
    const std::vector<float> gates = {21.0f, 0.0f, -3.5f, 6.0f};
    std::vector<float> out(heads * d + 1, 9.0f);
    const float* ap = attended.data();
    const float* gp = gates.data();
    float* op = out.data();
    int h = heads, hd = d;
    void* args[] = {&ap, &gp, &op, &h, &hd};
    ASSERT_EQ(launch_emulated("laguna_attention_gate", 1, 1, 32, 0, args), 0);
    for (int i = 0; i < heads * d; ++i) {
      const double g = gates[i / d];
      // Above 20 the reference uses the gate itself, so softplus of -3.5, 0 and 6 go through
      // log1p(exp(g)).
      const double scale = g > 20.0 ? g : std::log1p(std::exp(g));
      ASSERT_NEAR(out[i], attended[i] * scale, 2e-6 * std::fabs(attended[i] * scale) + 1e-12) << i;
    }
    EXPECT_EQ(out[0], attended[0] * 21.0f);
    // The one guard float past the last head must keep 9.0.
    EXPECT_EQ(out[heads * d], 9.0f);
  }
  // Its rows twin reads the gate of each (row, head).
  {
    const int rows = 3, heads = 2, d = 32;
    const std::vector<float> attended = normal_values(rows * heads * d, 14);
    // The gate index i / d is row * heads + head, since outputs are laid out row by row and then
    // head by head.
    const std::vector<float> gates = normal_values(rows * heads, 15, 4.0f);
    std::vector<float> out(rows * heads * d, 0.0f);
    const float* ap = attended.data();
    const float* gp = gates.data();
    float* op = out.data();
    int r = rows, h = heads, hd = d;
    void* args[] = {&ap, &gp, &op, &r, &h, &hd};
    ASSERT_EQ(launch_emulated("laguna_attention_gate_rows", 2, 1, 64, 0, args), 0);
    for (int i = 0; i < rows * heads * d; ++i) {
      const double scale = std::log1p(std::exp(double(gates[i / d])));
      ASSERT_NEAR(out[i], attended[i] * scale, 2e-6 * std::fabs(attended[i] * scale) + 1e-12) << i;
    }
  }
  // V2-Avoziri: softplus(x ln 2) / ln 2 per element.
  {
    const std::vector<float> gates = {0.0f, 40.0f, -40.0f, 1.0f, -2.5f, 100.0f};
    const std::vector<float> attended = {1.0f, 1.0f, 1.0f, -2.0f, 3.0f, 0.5f};
    std::vector<float> out(gates.size(), 0.0f);
    const float* ap = attended.data();
    const float* gp = gates.data();
    float* op = out.data();
    int n = static_cast<int>(gates.size());
    void* args[] = {&ap, &gp, &op, &n};
    ASSERT_EQ(launch_emulated("k2_attention_gate", 1, 1, 256, 0, args), 0);
    const double ln2 = std::log(2.0);
    for (size_t i = 0; i < gates.size(); ++i) {
      // Base-2 softplus: a gate of 0 gives log1p(1) / ln 2 = 1, so out[0] equals attended[0] = 1.
      const double g = std::log1p(std::exp(gates[i] * ln2)) / ln2;
      ASSERT_NEAR(out[i], attended[i] * g, 2e-6 * std::fabs(attended[i] * g) + 1e-30) << i;
    }
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], 40.0f, 1e-4);
    // A gate of -40 gives about 2^-40 / ln 2, which needs an absolute bound far below the relative
    // one.
    EXPECT_NEAR(out[2], std::exp(-40.0 * ln2) / ln2, 1e-18);
  }
  // Softcap: scale then cap * tanh(y / cap); cap 0 only scales.
  for (const float cap : {30.0f, 0.0f}) {
    std::vector<float> logits = normal_values(1000, 16, 50.0f);
    const std::vector<float> before = logits;
    float* lp = logits.data();
    int v = 1000;
    // Scaling by 0.75 comes before the cap. With cap 30 a logit of 50 becomes 30 × tanh(37.5 /
    // 30); with cap 0 it is just 37.5.
    float scale = 0.75f, c = cap;
    void* args[] = {&lp, &v, &scale, &c};
    // The kernel works in place on `logits`: 2 blocks of 256 threads over 1000 values.
    ASSERT_EQ(launch_emulated("muse_logit_softcap", 2, 1, 256, 0, args), 0);
    for (int i = 0; i < 1000; ++i) {
      const double y = before[i] * 0.75;
      const double want = cap > 0.0f ? cap * std::tanh(y / cap) : y;
      ASSERT_NEAR(logits[i], want, 2e-6 * (1.0 + std::fabs(want))) << i;
    }
  }
}

}  // namespace
