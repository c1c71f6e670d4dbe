// The Gemma 4 norm, rotary, router, scale and residual kernels and the wide
// prefill attention on the CPU backend: against double references, and the
// rows twins against their one-token kernels bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/weight_kernels_util.h"
#include "quant/small_floats.h"

namespace {

using namespace weight_test;

// Returns the raw bit pattern of a float, so the EXPECT_EQ checks on it demand identical bits,
// telling +0 from -0 where a float comparison would not.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Per-head RMS norm with weights, then the rotate-half rotation of the first
// rotary dimensions, in double.
std::vector<double> reference_head(const float* x, const float* w, int head_dim, int rotary, double position,
                                   double theta, double eps, const float* factors) {
  // Sum of squares in double, then the inverse square root of the mean plus eps.
  double ss = 0.0;
  for (int d = 0; d < head_dim; ++d) ss += static_cast<double>(x[d]) * x[d];
  const double inv = 1.0 / std::sqrt(ss / head_dim + eps);
  std::vector<double> n(head_dim), out(head_dim);
  // A null weight pointer means unit weights, which is how the head RMS test below reuses this
  // reference without weights.
  for (int d = 0; d < head_dim; ++d) n[d] = x[d] * inv * (w != nullptr ? w[d] : 1.0);
  out = n;
  // Rotate-half pairs dimension p with p + half, and only the first `rotary` dimensions turn; the
  // rest keep their normed values from `out = n`. With rotary 0 the loop is empty.
  const int half = rotary / 2;
  for (int p = 0; p < half; ++p) {
    const double f = factors != nullptr ? factors[p] : 1.0;
    // Example: for p = 0 the exponent is 0, so angle = position / f; a factor of 1e30 makes the
    // angle about 0, leaving that pair unrotated.
    const double angle = position / (std::pow(theta, 2.0 * p / rotary) * f);
    out[p] = n[p] * std::cos(angle) - n[p + half] * std::sin(angle);
    out[p + half] = n[p] * std::sin(angle) + n[p + half] * std::cos(angle);
  }
  return out;
}

// rotary is at most head_dim; factors chooses whether the per-pair frequency factors are passed or
// a null pointer is passed instead.
struct RopeCase {
  int head_dim;
  int rotary;
  bool factors;
};

TEST(GemmaNormKernels, HeadNormRopeAndItsRowsTwin) {
  // Full rotation without factors, then a quarter of the dimensions rotated (32 of 128) and two
  // thirds (64 of 96), both with factors.
  for (const RopeCase c : {RopeCase{64, 64, false}, RopeCase{128, 32, true}, RopeCase{96, 64, true}}) {
    SCOPED_TRACE(c.head_dim);
    const int heads = 3, rows = 3, base = 37;
    // Both strides are wider than a packed row (8 and 4 floats of padding), so the rows kernel
    // must step rows by the given strides.
    const long long in_stride = heads * c.head_dim + 8, out_stride = heads * c.head_dim + 4;
    std::vector<float> x = random_vector(static_cast<size_t>(in_stride) * rows, 101, 2.0f);
    std::vector<float> w = random_vector(c.head_dim, 102, 0.2f);
    // Shifted by one so the norm weights stay near one instead of near zero.
    for (float& v : w) v += 1.0f;
    std::vector<float> factors(c.rotary / 2, 1.0f);
    // The upper half of the pairs gets a huge factor, giving angles near zero; factor 4 on pair 1
    // divides that pair's frequency by four.
    for (size_t p = factors.size() / 2; p < factors.size(); ++p) factors[p] = 1e30f;  // turned off
    factors[1] = 4.0f;
    const float* fp = c.factors ? factors.data() : nullptr;
    float theta = 10000.0f, eps = 1e-6f;
    int h = heads, hd = c.head_dim, rd = c.rotary, r = rows, b = base;
    const float* wp = w.data();

    std::vector<float> rows_out(static_cast<size_t>(out_stride) * rows, 0.0f);
    const float* xp = x.data();
    float* rp = rows_out.data();
    // The one-token kernel's arguments with the position replaced by the first row's position,
    // followed by the row count and the input and output strides.
    void* a2[] = {&xp, &wp, &rp, &h, &hd, &rd, &b, &theta, &eps, &fp, &r,
                  const_cast<long long*>(&in_stride), const_cast<long long*>(&out_stride)};
    ASSERT_EQ(launch_corpus("gemma_head_norm_rope_rows", heads, rows, 256, a2), 0);
    for (int t = 0; t < rows; ++t) {
      std::vector<float> one(static_cast<size_t>(heads) * c.head_dim, 0.0f);
      const float* xt = x.data() + t * in_stride;
      float* op = one.data();
      // Row t is at position base + t: 37, 38 and 39 here.
      int position = base + t;
      void* a1[] = {&xt, &wp, &op, &h, &hd, &rd, &position, &theta, &eps, &fp};
      ASSERT_EQ(launch_corpus("gemma_head_norm_rope", heads, 1, 256, a1), 0);
      for (int hh = 0; hh < heads; ++hh) {
        const std::vector<double> ref = reference_head(xt + hh * c.head_dim, w.data(), c.head_dim, c.rotary, position,
                                                       theta, eps, fp);
        for (int d = 0; d < c.head_dim; ++d) {
          const size_t i = static_cast<size_t>(hh) * c.head_dim + d;
          EXPECT_NEAR(one[i], ref[d], 2e-5 * (1.0 + std::fabs(ref[d]))) << t << " " << hh << " " << d;
          // The rows twin must reproduce the one-token kernel bit for bit, not merely within the
          // tolerance.
          EXPECT_EQ(bits(rows_out[t * out_stride + i]), bits(one[i]));
        }
      }
    }
  }
}

TEST(GemmaNormKernels, HeadRmsRowRmsAndRouterInput) {
  const int heads = 2, head_dim = 48, rows = 2;
  const long long stride = 100;
  std::vector<float> x = random_vector(static_cast<size_t>(stride) * rows, 111, 3.0f);
  std::vector<float> one(heads * head_dim), many(static_cast<size_t>(stride) * rows, 0.0f);
  float eps = 1e-6f;
  int h = heads, hd = head_dim, r = rows;
  // The one-token form reads row 1, so its output is compared with row 1 of the rows form at
  // offset stride.
  const float* xp = x.data() + stride;
  float* op = one.data();
  void* a1[] = {&xp, &op, &h, &hd, &eps};
  ASSERT_EQ(launch_corpus("gemma_head_rms", heads, 1, 256, a1), 0);
  const float* xs = x.data();
  float* mp = many.data();
  void* a2[] = {&xs, &mp, &h, &hd, &eps, &r, const_cast<long long*>(&stride), const_cast<long long*>(&stride)};
  ASSERT_EQ(launch_corpus("gemma_head_rms_rows", heads, rows, 256, a2), 0);
  for (int hh = 0; hh < heads; ++hh) {
    // No weights and rotary 0 turn the reference into a plain per-head RMS norm.
    const std::vector<double> ref = reference_head(xp + hh * head_dim, nullptr, head_dim, 0, 0, 1, eps, nullptr);
    for (int d = 0; d < head_dim; ++d) {
      EXPECT_NEAR(one[hh * head_dim + d], ref[d], 1e-5 * (1 + std::fabs(ref[d])));
      EXPECT_EQ(bits(many[stride + hh * head_dim + d]), bits(one[hh * head_dim + d]));
    }
  }

  // Row norm with weights over 90 columns.
  const int columns = 90;
  std::vector<float> w = random_vector(columns, 112);
  std::vector<float> normed(static_cast<size_t>(stride) * rows, 0.0f);
  const float* wp = w.data();
  float* np = normed.data();
  int cols = columns;
  void* a3[] = {&xs, &wp, &np, &cols, &r, const_cast<long long*>(&stride), const_cast<long long*>(&stride), &eps};
  ASSERT_EQ(launch_corpus("gemma_rms_rows", rows, 1, 256, a3), 0);
  for (int row = 0; row < rows; ++row) {
    double ss = 0.0;
    for (int i = 0; i < columns; ++i) ss += static_cast<double>(x[row * stride + i]) * x[row * stride + i];
    const double inv = 1.0 / std::sqrt(ss / columns + eps);
    for (int i = 0; i < columns; ++i) {
      const double ref = x[row * stride + i] * inv * w[i];
      EXPECT_NEAR(normed[row * stride + i], ref, 1e-5 * (1 + std::fabs(ref)));
    }
    // Column 90 lies in the row's padding (stride 100); it staying zero shows the kernel writes
    // only `columns` entries per row.
    EXPECT_EQ(normed[row * stride + columns], 0.0f);
  }

  // Router input: rms-normalised, weighted, times 1 / sqrt(elements); the
  // rows twin gives the same bits. One element: x s rsqrt(x^2 + eps).
  std::vector<float> scale = random_vector(columns, 113);
  std::vector<float> routed(columns), routed_rows(static_cast<size_t>(stride) * rows, 0.0f);
  const float* sp = scale.data();
  float* rp = routed.data();
  const float* x1 = x.data() + stride;
  void* a4[] = {&x1, &sp, &rp, &cols, &eps};
  ASSERT_EQ(launch_corpus("gemma_router_input", 1, 1, 256, a4), 0);
  float* rrp = routed_rows.data();
  void* a5[] = {&xs, &sp, &rrp, &cols, &eps, &r, const_cast<long long*>(&stride), const_cast<long long*>(&stride)};
  ASSERT_EQ(launch_corpus("gemma_router_input_rows", rows, 1, 256, a5), 0);
  double ss = 0.0;
  for (int i = 0; i < columns; ++i) ss += static_cast<double>(x1[i]) * x1[i];
  for (int i = 0; i < columns; ++i) {
    // The extra factor is 1/sqrt(columns), about 0.105 for 90 columns.
    const double ref = x1[i] * scale[i] / std::sqrt(ss / columns + eps) / std::sqrt(static_cast<double>(columns));
    EXPECT_NEAR(routed[i], ref, 1e-5 * (1 + std::fabs(ref)));
    EXPECT_EQ(bits(routed_rows[stride + i]), bits(routed[i]));
  }
  // With one element the RMS is |x|, so the result is about -3 * 0.5 / 3 = -0.5; the expected
  // value is evaluated in float in the same order, which is what lets the comparison be exact.
  float single = -3.0f, single_scale = 0.5f, single_out = 0.0f;
  const float* s1 = &single;
  const float* s2 = &single_scale;
  float* s3 = &single_out;
  int one_element = 1;
  void* a6[] = {&s1, &s2, &s3, &one_element, &eps};
  ASSERT_EQ(launch_corpus("gemma_router_input", 1, 1, 256, a6), 0);
  EXPECT_EQ(single_out, single * single_scale * (1.0f / std::sqrt(single * single + eps)) * (1.0f / std::sqrt(1.0f)));
}

TEST(GemmaNormKernels, ScaleVectorAndScaledAddRows) {
  const int elements = 300, rows = 2;
  const long long stride = 320;
  std::vector<float> v = random_vector(static_cast<size_t>(stride) * rows, 121);
  const std::vector<float> before = v;
  float scale = 0.8125f;
  const float* sp = &scale;
  float* vp = v.data();
  int n = elements, r = rows;
  void* a1[] = {&vp, &sp, &n};
  // 300 elements need (300 + 255) / 256 = 2 blocks; the 212 threads past the end must write
  // nothing, checked on element 300.
  ASSERT_EQ(launch_corpus("gemma_scale_vector", (elements + 255) / 256, 1, 256, a1), 0);
  for (int i = 0; i < elements; ++i) EXPECT_EQ(v[i], before[i] * scale);
  EXPECT_EQ(v[elements], before[elements]);
  v = before;
  void* a2[] = {&vp, &sp, &n, &r, const_cast<long long*>(&stride)};
  // The rows form adds a grid row per data row; elements 300 to 319 of each 320-float row must
  // stay untouched.
  ASSERT_EQ(launch_corpus("gemma_scale_vector_rows", (elements + 255) / 256, rows, 256, a2), 0);
  for (int row = 0; row < rows; ++row) {
    for (int i = 0; i < elements; ++i) EXPECT_EQ(v[row * stride + i], before[row * stride + i] * scale);
    EXPECT_EQ(v[row * stride + elements], before[row * stride + elements]);
  }
  // The target uses the padded stride of 320 while the source is packed with stride 300; the
  // expected value is the plain sum, with no scale passed.
  std::vector<float> target = before, source = random_vector(static_cast<size_t>(elements) * rows, 122);
  float* tp = target.data();
  const float* srcp = source.data();
  long long source_stride = elements;
  void* a3[] = {&tp, &srcp, &n, &r, const_cast<long long*>(&stride), &source_stride};
  ASSERT_EQ(launch_corpus("gemma_scaled_add_rows", (elements + 255) / 256, rows, 256, a3), 0);
  for (int row = 0; row < rows; ++row) {
    for (int i = 0; i < elements; ++i) {
      EXPECT_EQ(target[row * stride + i], before[row * stride + i] + source[row * elements + i]);
    }
  }
}

// ---- wide prefill attention ------------------------------------------------

struct WideCase {
  // base is the cache position of the first query row, rows the number of query rows, capacity the
  // slots per KV head in the cache.
  int heads, kv_heads, head_dim, base, rows, capacity;
};

struct WideRun {
  std::vector<uint16_t> keys, values;
  std::vector<float> queries;
};

// Cache layout is [kv_head][capacity][head_dim] as f16 bits; queries are [row][head][head_dim] in
// f32.
WideRun make_wide(const WideCase& c, unsigned seed) {
  WideRun w;
  const size_t cache = static_cast<size_t>(c.kv_heads) * c.capacity * c.head_dim;
  const std::vector<float> k = random_vector(cache, seed, 0.3f), v = random_vector(cache, seed + 1);
  for (float x : k) w.keys.push_back(tembrisol::v2::f32_to_half_bits(x));
  for (float x : v) w.values.push_back(tembrisol::v2::f32_to_half_bits(x));
  w.queries = random_vector(static_cast<size_t>(c.rows) * c.heads * c.head_dim, seed + 2, 0.3f);
  return w;
}

// Output is prefilled with -9 so entries the kernel never writes stay visible; the grid is heads
// by ceil(rows / rows_per_block), and scale 1 lets the references use the raw dot product.
std::vector<float> run_wide(const char* kernel, const WideCase& c, const WideRun& w, int rows_per_block) {
  std::vector<float> out(static_cast<size_t>(c.rows) * c.heads * c.head_dim, -9.0f);
  const float* q = w.queries.data();
  const uint16_t* k = w.keys.data();
  const uint16_t* v = w.values.data();
  float* o = out.data();
  int h = c.heads, kv = c.kv_heads, hd = c.head_dim, b = c.base, r = c.rows, cap = c.capacity;
  float scale = 1.0f;
  void* args[] = {&q, &k, &v, &o, &h, &kv, &hd, &b, &r, &cap, &scale};
  EXPECT_EQ(launch_corpus(kernel, c.heads, (c.rows + rows_per_block - 1) / rows_per_block, 256, args), 0);
  return out;
}

double half_value(uint16_t h) { return tembrisol::v2::qwen_half_value(h); }

TEST(GemmaWidePrefill, CausalOnlineSoftmaxOverWideHeads) {
  // head_dim 288 uses 9 of the 16 slots per lane; 5 rows leave the third
  // warp with one row; rows past the first see one more position each.
  const WideCase c{4, 1, 288, 3, 5, 16};
  // One KV head serves all four heads, which is why the reference indexes keys and values by
  // position alone.
  const WideRun w = make_wide(c, 131);
  const std::vector<float> out = run_wide("gemma_kv_prefill_wide_f16", c, w, 16);
  for (int r = 0; r < c.rows; ++r) {
    for (int h = 0; h < c.heads; ++h) {
      const float* q = w.queries.data() + (static_cast<size_t>(r) * c.heads + h) * c.head_dim;
      // Causal: row r sees positions 0 through base + r, so row 0 sees 4 positions and row 4 sees
      // 8.
      const int last = c.base + r;
      std::vector<double> s(last + 1);
      double peak = -1e300;
      for (int p = 0; p <= last; ++p) {
        double dot = 0.0;
        for (int d = 0; d < c.head_dim; ++d) dot += q[d] * half_value(w.keys[static_cast<size_t>(p) * c.head_dim + d]);
        s[p] = dot;
        peak = std::max(peak, dot);
      }
      double sum = 0.0;
      // Subtracting the peak keeps exp from overflowing; the normalisation by sum cancels the
      // shift.
      for (double& x : s) sum += (x = std::exp(x - peak));
      for (int d = 0; d < c.head_dim; ++d) {
        double ref = 0.0;
        for (int p = 0; p <= last; ++p) ref += s[p] * half_value(w.values[static_cast<size_t>(p) * c.head_dim + d]);
        ref /= sum;
        EXPECT_NEAR(out[(static_cast<size_t>(r) * c.heads + h) * c.head_dim + d], ref, 1e-4) << r << " " << h;
      }
    }
  }

  // Rows 3 and 4 alone (a different tile split, base + 3) give the same bits.
  WideCase tail = c;
  // Rows 3 and 4 start at position 6 against the same cache; identical bits show each row's result
  // does not depend on which other rows share the launch.
  tail.base = c.base + 3;
  tail.rows = 2;
  WideRun wt = w;
  wt.queries.assign(w.queries.begin() + 3 * c.heads * c.head_dim, w.queries.end());
  const std::vector<float> split = run_wide("gemma_kv_prefill_wide_f16", tail, wt, 16);
  for (size_t i = 0; i < split.size(); ++i) {
    EXPECT_EQ(bits(split[i]), bits(out[3 * c.heads * c.head_dim + i])) << i;
  }
}

TEST(GemmaWidePrefill, FirstRowSeesOnlyItselfAndNarrowHeadsMatchTheGeneralKernel) {
  // At base 0 the single row sees only position 0, whose softmax weight is exactly 1, so each
  // head's output must equal its own KV head's value at slot 0, exactly.
  const WideCase c{2, 2, 512, 0, 1, 4};
  const WideRun w = make_wide(c, 141);
  const std::vector<float> out = run_wide("gemma_kv_prefill_wide_f16", c, w, 16);
  for (int h = 0; h < c.heads; ++h) {
    for (int d = 0; d < c.head_dim; ++d) {
      EXPECT_EQ(out[static_cast<size_t>(h) * c.head_dim + d],
                static_cast<float>(half_value(w.values[(static_cast<size_t>(h) * c.capacity) * c.head_dim + d])));
    }
  }
  // head_dim 256 with grouped heads (4 on 2 KV heads) is narrow enough for the general kernel; the
  // two sum in different orders, so they agree to 1e-5 rather than bit for bit.
  const WideCase n{4, 2, 256, 2, 7, 12};
  const WideRun wn = make_wide(n, 151);
  const std::vector<float> wide = run_wide("gemma_kv_prefill_wide_f16", n, wn, 16);
  const std::vector<float> general = run_wide("kv_attention_prefill_f16", n, wn, 32);
  for (size_t i = 0; i < wide.size(); ++i) EXPECT_NEAR(wide[i], general[i], 1e-5) << i;

  // A launch whose rows would pass the cache writes nothing.
  WideCase bad = n;
  // Base 8 plus 7 rows reaches position 14, past the 12 slots, so every output must keep its -9
  // fill.
  bad.base = 8;
  const std::vector<float> refused = run_wide("gemma_kv_prefill_wide_f16", bad, wn, 16);
  for (float v : refused) ASSERT_EQ(v, -9.0f);
}

}  // namespace
