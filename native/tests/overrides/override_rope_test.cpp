// The rotary-embedding overrides: the per-head norm and rotation of keys and
// queries against their emulated twins and a double reference, the query's
// gate copy, rotary widths of zero, of part of the head and past it, the
// multi-axis forms with their sections, and the rotate-half rotation without
// a norm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/cpu/override_kernels.h"
#include "override_test_util.h"

namespace override_test {
namespace {

struct Rope {
  int heads, head_dim, rotary_dim, position;
};

struct Prepared {
  std::vector<float> out, gates;
};

// mode 0 native, 1 native on one thread, 2 twin.
Prepared attention_input(int mode, bool query, const std::vector<float>& projected, const std::vector<float>& norm,
                         const Rope& r, float theta, float epsilon) {
  Prepared p{std::vector<float>(static_cast<std::size_t>(r.heads) * r.head_dim + 1, -8.0f),
             std::vector<float>(static_cast<std::size_t>(r.heads) * r.head_dim + 1, -8.0f)};
  const float* src = projected.data();
  const float* nw = norm.data();
  float* out = p.out.data();
  float* gates = p.gates.data();
  int heads = r.heads, head_dim = r.head_dim, rotary = r.rotary_dim, position = r.position;
  float t = theta, e = epsilon;
  std::vector<void*> args = query ? std::vector<void*>{&src, &nw, &out, &gates, &heads, &head_dim, &rotary,
                                                       &position, &t, &e}
                                  : std::vector<void*>{&src, &nw, &out, &heads, &head_dim, &rotary, &position, &t, &e};
  const char* name = query ? "qwen_attention_query" : "qwen_attention_key";
  const unsigned grid = static_cast<unsigned>(r.heads);
  EXPECT_EQ(mode == 0   ? launch_native(name, grid, 1, 256, 0, args)
            : mode == 1 ? launch_native_one_thread(name, grid, 1, 256, 0, args)
                        : launch_twin(name, grid, 1, 256, 0, args),
            0);
  return p;
}

// Normalised head then rotated pairs over min(rotary_dim, head_dim), in
// double; the bound scales with the terms that meet in each output.
void expect_rotated(const std::vector<float>& got, const float* source, const float* norm, const Rope& r,
                    float theta, float epsilon, const std::string& what) {
  double sum = 0.0;
  for (int i = 0; i < r.head_dim; ++i) sum += static_cast<double>(source[i]) * source[i];
  const double inverse = 1.0 / std::sqrt(static_cast<float>(sum / r.head_dim) + epsilon);
  std::vector<double> n(r.head_dim);
  for (int i = 0; i < r.head_dim; ++i) n[i] = source[i] * inverse * norm[i];
  const int rot = std::min(r.rotary_dim, r.head_dim), half = rot / 2;
  for (int i = 0; i < r.head_dim; ++i) {
    double expected = n[i], magnitude = std::fabs(n[i]);
    if (i < 2 * half) {
      const int pair = i < half ? i : i - half;
      const int partner = i < half ? i + half : i - half;
      // The angle as the kernels form it in float; its rounding is shared.
      const float angle = static_cast<float>(r.position) /
                          std::pow(theta, static_cast<float>(pair) * 2.0f / static_cast<float>(rot));
      const double c = std::cos(angle), s = std::sin(angle);
      expected = i < half ? c * n[i] - s * n[partner] : c * n[i] + s * n[partner];
      magnitude = std::fabs(c * n[i]) + std::fabs(s * n[partner]);
    }
    EXPECT_WITHIN(got[i], expected, (r.head_dim / 64.0 + 16.0) * kUnit * magnitude + 1e-37,
                  what + " channel " + std::to_string(i));
  }
}

const Rope kRopes[] = {
    {16, 128, 128, 4097},  // the Qwen3 head, far into the sequence
    {3, 128, 64, 9},       // half the head rotated
    {5, 80, 80, 1},        // a head no vector width divides into 64-channel steps
    {2, 64, 0, 12},        // norm only
    {70, 32, 32, 3},       // heads that chunk unevenly
    {72, 576, 576, 5},     // enough work to go to the pool
};

TEST(RopeOverrides, KeysAndQueriesMatchTheirTwinsAndTheReference) {
  const float theta = 1000000.0f, epsilon = 1e-6f;
  for (const Rope& r : kRopes) {
    const std::string what = "heads=" + std::to_string(r.heads) + " dim=" + std::to_string(r.head_dim) +
                             " rotary=" + std::to_string(r.rotary_dim);
    const std::vector<float> keys_in = normal_values(static_cast<std::size_t>(r.heads) * r.head_dim, 1 + r.head_dim, 2.0f);
    const std::vector<float> queries_in =
        normal_values(static_cast<std::size_t>(r.heads) * 2 * r.head_dim, 2 + r.head_dim, 2.0f);
    const std::vector<float> norm = normal_values(static_cast<std::size_t>(r.head_dim), 3, 0.2f, 1.0f);
    for (bool query : {false, true}) {
      const std::vector<float>& in = query ? queries_in : keys_in;
      const Prepared native = attention_input(0, query, in, norm, r, theta, epsilon);
      const Prepared twin = attention_input(2, query, in, norm, r, theta, epsilon);
      EXPECT_TRUE(same_bits(native.out, attention_input(1, query, in, norm, r, theta, epsilon).out)) << what;
      for (int h = 0; h < r.heads; ++h) {
        const float* source = in.data() + static_cast<std::size_t>(h) * (query ? 2 : 1) * r.head_dim;
        const std::vector<float> head(native.out.begin() + static_cast<std::ptrdiff_t>(h) * r.head_dim,
                                      native.out.begin() + static_cast<std::ptrdiff_t>(h + 1) * r.head_dim);
        const std::vector<float> twin_head(twin.out.begin() + static_cast<std::ptrdiff_t>(h) * r.head_dim,
                                           twin.out.begin() + static_cast<std::ptrdiff_t>(h + 1) * r.head_dim);
        expect_rotated(head, source, norm.data(), r, theta, epsilon, what + (query ? " query" : " key"));
        expect_rotated(twin_head, source, norm.data(), r, theta, epsilon, what + " twin");
        if (query) {
          for (int i = 0; i < r.head_dim; ++i) {
            ASSERT_EQ(bits_of(native.gates[static_cast<std::size_t>(h) * r.head_dim + i]),
                      bits_of(source[r.head_dim + i]))
                << what;
          }
        }
      }
      EXPECT_EQ(native.out.back(), -8.0f);
      EXPECT_EQ(native.gates.back(), -8.0f);
    }
  }
}

TEST(RopeOverrides, ARotaryWidthPastTheHeadRotatesTheWholeHead) {
  const Rope wide{3, 64, 100, 7}, whole{3, 64, 64, 7};
  const std::vector<float> in = normal_values(3 * 64, 9);
  const std::vector<float> norm(64, 1.0f);
  const Prepared a = attention_input(0, false, in, norm, wide, 10000.0f, 1e-6f);
  const Prepared b = attention_input(0, false, in, norm, whole, 10000.0f, 1e-6f);
  EXPECT_TRUE(same_bits(a.out, b.out));
}

// The multi-axis forms: three positions and four sections after epsilon.
struct Axes {
  int height, width, sections[4];
};

Prepared multi_axis_input(bool native, bool query, const std::vector<float>& projected, const std::vector<float>& norm,
                          const Rope& r, const Axes& a) {
  Prepared p{std::vector<float>(static_cast<std::size_t>(r.heads) * r.head_dim + 1, -8.0f),
             std::vector<float>(static_cast<std::size_t>(r.heads) * r.head_dim + 1, -8.0f)};
  const float* src = projected.data();
  const float* nw = norm.data();
  float* out = p.out.data();
  float* gates = p.gates.data();
  int heads = r.heads, head_dim = r.head_dim, rotary = r.rotary_dim, position = r.position;
  int h = a.height, w = a.width, s0 = a.sections[0], s1 = a.sections[1], s2 = a.sections[2], s3 = a.sections[3];
  float t = 1000000.0f, e = 1e-6f;
  std::vector<void*> args = {&src, &nw, &out};
  if (query) args.push_back(&gates);
  for (void* v : std::vector<void*>{&heads, &head_dim, &rotary, &position, &t, &e, &h, &w, &s0, &s1, &s2, &s3}) {
    args.push_back(v);
  }
  const char* name = query ? "qwen_attention_query_mrope" : "qwen_attention_key_mrope";
  const unsigned grid = static_cast<unsigned>(r.heads);
  EXPECT_EQ(native ? launch_native(name, grid, 1, 256, 0, args) : launch_twin(name, grid, 1, 256, 0, args), 0);
  return p;
}

TEST(RopeOverrides, MultiAxisFormsMatchTheirTwinsAndThePlainFormOnText) {
  const Rope r{16, 128, 64, 300};
  const std::vector<float> norm = normal_values(128, 3, 0.2f, 1.0f);
  for (bool query : {false, true}) {
    const std::vector<float> in = normal_values(static_cast<std::size_t>(r.heads) * (query ? 2 : 1) * 128, 21, 2.0f);
    // Image positions: height and width differ from the temporal position.
    const Axes image{17, 40, {11, 11, 10, 0}};
    const Prepared native = multi_axis_input(true, query, in, norm, r, image);
    const Prepared twin = multi_axis_input(false, query, in, norm, r, image);
    for (std::size_t i = 0; i < native.out.size(); ++i) {
      EXPECT_WITHIN(native.out[i], twin.out[i], 1e-5 * (1.0 + std::fabs(twin.out[i])), "channel " + std::to_string(i));
    }
    if (query) { EXPECT_TRUE(same_bits(native.gates, twin.gates)); }
    // The sections steer the rotation: the image positions change the output.
    const Prepared text = multi_axis_input(true, query, in, norm, r, Axes{r.position, r.position, {11, 11, 10, 0}});
    EXPECT_FALSE(same_bits(text.out, native.out));
    // A text token (all three positions equal) is the plain rotation.
    const Prepared plain = attention_input(0, query, in, norm, r, 1000000.0f, 1e-6f);
    EXPECT_TRUE(same_bits(text.out, plain.out));
  }
}

// The rotate-half rotation alone; where the corpus has no twin of it yet the
// native kernel is called directly.
std::vector<float> half_split(const std::vector<float>& in, const Rope& r, float theta) {
  std::vector<float> out(static_cast<std::size_t>(r.heads) * r.head_dim + 1, -8.0f);
  const float* src = in.data();
  float* dst = out.data();
  int heads = r.heads, head_dim = r.head_dim, rotary = r.rotary_dim, position = r.position;
  float t = theta;
  std::vector<void*> args = {&src, &dst, &heads, &head_dim, &rotary, &position, &t};
  if (tv::find_emulated_kernel("k2_half_split_rope") != nullptr) {
    EXPECT_EQ(launch_native("k2_half_split_rope", static_cast<unsigned>(r.heads), 1, 256, 0, args), 0);
  } else {
    const tv::LaunchGeometry geometry{r.heads, 1, 256, 0, nullptr};
    tv::native_k2_half_split_rope(&geometry, args.data());
  }
  return out;
}

TEST(RopeOverrides, HalfSplitRotatesTheLeadingChannelsAndCopiesTheRest) {
  const float theta = 10000.0f;
  const Rope r{4, 128, 64, 33};
  const std::vector<float> in = normal_values(4 * 128, 10);
  const std::vector<float> out = half_split(in, r, theta);
  for (int h = 0; h < r.heads; ++h) {
    const float* s = in.data() + h * 128;
    const float* o = out.data() + h * 128;
    for (int i = 0; i < 32; ++i) {
      const float angle = 33.0f / std::pow(theta, static_cast<float>(i) * 2.0f / 64.0f);
      const double c = std::cos(angle), sn = std::sin(angle);
      EXPECT_WITHIN(o[i], c * s[i] - sn * s[i + 32], 4 * kUnit * (std::fabs(s[i]) + std::fabs(s[i + 32])), "first");
      EXPECT_WITHIN(o[i + 32], c * s[i + 32] + sn * s[i], 4 * kUnit * (std::fabs(s[i]) + std::fabs(s[i + 32])),
                    "second");
    }
    for (int i = 64; i < 128; ++i) ASSERT_EQ(bits_of(o[i]), bits_of(s[i])) << i;
  }
  EXPECT_EQ(out.back(), -8.0f);
  // Position 0 leaves every channel as it was.
  const std::vector<float> still = half_split(in, Rope{4, 128, 64, 0}, theta);
  for (int i = 0; i < 4 * 128; ++i) ASSERT_EQ(bits_of(still[i]), bits_of(in[i])) << i;
  // A rotary width past the head stays inside it: the next head's output and
  // the word past the last head are not written by the one before.
  const std::vector<float> wide = half_split(in, Rope{4, 128, 300, 5}, theta);
  const std::vector<float> whole = half_split(in, Rope{4, 128, 128, 5}, theta);
  EXPECT_TRUE(same_bits(wide, whole));
}

}  // namespace
}  // namespace override_test
