// The norm, scaled-add and routing overrides against their emulated twins
// and plain references: widths that are not multiples of a vector or of the
// 256-thread block, rows that split unevenly into chunks, and the routing
// rules for ties and for more ranks than experts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "override_test_util.h"

namespace override_test {
namespace {

// One 256-thread block normalizes the whole vector. The arguments go in the order x, w, out, n,
// epsilon, one_centered. out keeps two -5 sentinels past n.
std::vector<float> rms_norm_run(bool native, const std::vector<float>& x, const std::vector<float>& w, int n,
                                int one_centered, float epsilon) {
  std::vector<float> out(static_cast<std::size_t>(n) + 2, -5.0f);
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int elements = n, oc = one_centered;
  float e = epsilon;
  std::vector<void*> args = {&xp, &wp, &op, &elements, &e, &oc};
  EXPECT_EQ(native ? launch_native("rms_norm", 1, 1, 256, 0, args) : launch_twin("rms_norm", 1, 1, 256, 0, args), 0);
  return out;
}

// The twin sums the squares in float over a block tree, the override in
// double in index order: they part by the twin's rounding of the sum, then a
// few roundings of the root and the products.
double rms_bound(int n, double value) { return (n / 128.0 + 32.0) * kUnit * std::fabs(value) + 1e-37; }

// The widths 1, 7, 1000 and 4099 are not multiples of 256; 4099 is 16 blocks plus 3. Each width is
// run with both weight forms.
TEST(NormOverrides, RmsNormMatchesItsTwinAndTheReference) {
  for (int n : {1, 7, 1000, 4099}) {
    for (int one_centered : {0, 1}) {
      const std::vector<float> x = normal_values(static_cast<std::size_t>(n), 100 + n, 3.0f);
      const std::vector<float> w = normal_values(static_cast<std::size_t>(n), 200 + n, 0.5f, 1.0f);
      const float epsilon = 1e-6f;
      const std::vector<float> native = rms_norm_run(true, x, w, n, one_centered, epsilon);
      const std::vector<float> twin = rms_norm_run(false, x, w, n, one_centered, epsilon);
      double sum = 0.0;
      for (float v : x) sum += static_cast<double>(v) * v;
      // inverse = 1 / sqrt(mean square + epsilon), computed in double.
      const double inverse = 1.0 / std::sqrt(sum / n + epsilon);
      for (int i = 0; i < n; ++i) {
        // With one_centered the weight acts as 1 + w, otherwise as w.
        const double expected = x[i] * inverse * (one_centered ? 1.0 + w[i] : w[i]);
        const std::string what = "n=" + std::to_string(n) + " i=" + std::to_string(i);
        EXPECT_WITHIN(native[i], twin[i], rms_bound(n, expected), what);
        // A fixed 8 units of relative error, with a 1e-37 floor for values at zero.
        EXPECT_WITHIN(native[i], expected, 8 * kUnit * std::fabs(expected) + 1e-37, what);
      }
      // Nothing may be written at index n.
      EXPECT_EQ(native[n], -5.0f);
    }
  }
}

TEST(NormOverrides, RmsNormWeightFormsAndEmptyInput) {
  const int n = 33;
  const std::vector<float> x = normal_values(n, 7);
  // one_centered with zero weights and plain unit weights scale by the same
  // inverse RMS.
  const std::vector<float> centered = rms_norm_run(true, x, std::vector<float>(n, 0.0f), n, 1, 1e-5f);
  const std::vector<float> unit = rms_norm_run(true, x, std::vector<float>(n, 1.0f), n, 0, 1e-5f);
  // 1 + 0 equals 1 exactly, so both forms must give identical bits, sentinels included.
  EXPECT_TRUE(same_bits(centered, unit));
  // With n = 0, out[0] must keep its sentinel.
  const std::vector<float> none = rms_norm_run(true, x, std::vector<float>(n, 1.0f), 0, 0, 1e-5f);
  EXPECT_EQ(none[0], -5.0f);
}

// One block per row. The pool run and the one-thread run must give the same bits, and both must
// stay within rounding of the twin.
TEST(NormOverrides, RmsNormRowsMatchesItsTwinRowByRow) {
  for (int rows : {1, 3, 65, 130}) {
    const int columns = 300;
    std::vector<float> x = normal_values(static_cast<std::size_t>(rows) * columns, 300 + rows, 2.0f);
    // With a zero row, sum is 0 and inverse is 1 / sqrt(epsilon), which is finite, so every output
    // is 0 * finite = 0.
    for (int c = 0; c < columns; ++c) x[c] = 0.0f;  // an all-zero row gives zeros
    const std::vector<float> w = normal_values(columns, 400 + rows, 0.3f);
    // Mode 0 runs on the pool, mode 1 on one thread, and mode 2 on the twin.
    auto run = [&](int mode) {
      std::vector<float> out(static_cast<std::size_t>(rows) * columns + 1, -5.0f);
      const float* xp = x.data();
      const float* wp = w.data();
      float* op = out.data();
      int r = rows, c = columns, oc = 1;
      float e = 1e-6f;
      std::vector<void*> args = {&xp, &wp, &op, &r, &c, &e, &oc};
      const int status = mode == 0   ? launch_native("rms_norm_rows", rows, 1, 256, 0, args)
                         : mode == 1 ? launch_native_one_thread("rms_norm_rows", rows, 1, 256, 0, args)
                                     : launch_twin("rms_norm_rows", rows, 1, 256, 0, args);
      EXPECT_EQ(status, 0);
      return out;
    };
    const std::vector<float> native = run(0), twin = run(2);
    EXPECT_TRUE(same_bits(native, run(1))) << rows;
    // The loop stops before the final sentinel slot.
    for (std::size_t i = 0; i + 1 < native.size(); ++i) {
      EXPECT_WITHIN(native[i], twin[i], rms_bound(columns, twin[i]), "rows=" + std::to_string(rows));
    }
    for (int c = 0; c < columns; ++c) EXPECT_EQ(native[c], 0.0f);
    EXPECT_EQ(native.back(), -5.0f);
  }
}

// The first n entries must match the twin bit-for-bit, and every entry from n to 1023 must keep
// its starting bits.
TEST(NormOverrides, ScaledAddGivesTheTwinsBitsAndStopsAtTheCount) {
  for (int n : {0, 1, 300, 1000}) {
    const std::vector<float> source = normal_values(1024, 500 + n);
    const std::vector<float> start = normal_values(1024, 600 + n);
    auto run = [&](bool native) {
      std::vector<float> target = start;
      float* t = target.data();
      const float* s = source.data();
      float scale = -0.7f;
      int count = n;
      // n = 0 still launches one block, which must write nothing; 1000 needs 4 blocks.
      const unsigned grid = static_cast<unsigned>(n > 0 ? (n + 255) / 256 : 1);
      std::vector<void*> args = {&t, &s, &scale, &count};
      EXPECT_EQ(native ? launch_native("scaled_add", grid, 1, 256, 0, args)
                       : launch_twin("scaled_add", grid, 1, 256, 0, args),
                0);
      return target;
    };
    const std::vector<float> native = run(true);
    EXPECT_TRUE(same_bits(native, run(false))) << n;
    for (int i = n; i < 1024; ++i) ASSERT_EQ(bits_of(native[i]), bits_of(start[i])) << i;
  }
}

struct Routed {
  std::vector<int> selected;
  std::vector<float> weights;
};

// A negative rows value selects the one-token kernel. There are max(rows, 1) * top_k slots plus
// one sentinel, all preset to -3; rows 3 with top_k 8 gives 25 slots. The shared memory is sized
// at 4 bytes per expert.
Routed route(int mode, const std::vector<float>& logits, int rows, int experts, int top_k) {
  const std::size_t slots = static_cast<std::size_t>(rows > 0 ? rows : 1) * (top_k > 0 ? top_k : 0) + 1;
  Routed r{std::vector<int>(slots, -3), std::vector<float>(slots, -3.0f)};
  const float* l = logits.data();
  int* s = r.selected.data();
  float* w = r.weights.data();
  int count = rows, e = experts, k = top_k;
  const unsigned shared = static_cast<unsigned>(experts) * 4u;
  int status = 0;
  if (rows < 0) {  // the one-token kernel
    std::vector<void*> args = {&l, &s, &w, &e, &k};
    status = mode == 0 ? launch_native("route_topk", 1, 1, 256, shared, args)
                       : launch_twin("route_topk", 1, 1, 256, shared, args);
  } else {
    std::vector<void*> args = {&l, &s, &w, &count, &e, &k};
    const unsigned grid = static_cast<unsigned>(rows > 0 ? rows : 1);
    status = mode == 0   ? launch_native("route_topk_rows", grid, 1, 256, shared, args)
             : mode == 1 ? launch_native_one_thread("route_topk_rows", grid, 1, 256, shared, args)
                         : launch_twin("route_topk_rows", grid, 1, 256, shared, args);
  }
  EXPECT_EQ(status, 0);
  return r;
}

TEST(RoutingOverrides, TiesGoToTheLowerExpertAndTopKZeroWritesNothing) {
  // Experts 1 and 2 tie at 2, so the lower one ranks first, and equal logits get equal halves of
  // the weight.
  const std::vector<float> logits = {0.0f, 2.0f, 2.0f, 1.0f};
  const Routed r = route(0, logits, -1, 4, 2);
  EXPECT_EQ(r.selected[0], 1);
  EXPECT_EQ(r.selected[1], 2);
  EXPECT_EQ(r.weights[0], 0.5f);
  EXPECT_EQ(r.weights[1], 0.5f);
  EXPECT_EQ(r.selected[2], -3);  // nothing past top_k
  // With top_k 0, slot 0 keeps both -3 sentinels.
  const Routed none = route(0, logits, -1, 4, 0);
  EXPECT_EQ(none.selected[0], -3);
  EXPECT_EQ(none.weights[0], -3.0f);
}

TEST(RoutingOverrides, RanksPastTheExpertCountGetWeightZeroOutsideTheTotal) {
  // Descending order is 2, 0, 1. Ranks 3 and 4 name expert 0 with weight 0, and only the first
  // three weights make up the total of 1.
  const std::vector<float> logits = {0.5f, -1.0f, 2.0f};
  for (int mode : {0, 2}) {
    const Routed r = route(mode, logits, -1, 3, 5);
    EXPECT_EQ(r.selected[0], 2);
    EXPECT_EQ(r.selected[1], 0);
    EXPECT_EQ(r.selected[2], 1);
    for (int rank = 3; rank < 5; ++rank) {
      EXPECT_EQ(r.selected[rank], 0) << mode;
      EXPECT_EQ(r.weights[rank], 0.0f) << mode;
    }
    EXPECT_NEAR(r.weights[0] + r.weights[1] + r.weights[2], 1.0f, 4e-7f) << mode;
    // Even the lowest logit, -1, keeps a positive share.
    EXPECT_GT(r.weights[2], 0.0f) << mode;
  }
  // With no experts nothing is picked and nothing is divided by zero.
  const Routed empty = route(0, logits, -1, 0, 2);
  // With zero experts, both ranks get expert 0 and weight 0 rather than a division by zero.
  for (int rank = 0; rank < 2; ++rank) {
    EXPECT_EQ(empty.selected[rank], 0);
    EXPECT_EQ(empty.weights[rank], 0.0f);
  }
}

TEST(RoutingOverrides, OneTokenAndRowsMatchTheirTwins) {
  for (int experts : {4, 60, 128, 300}) {
    for (int top_k : {1, 8}) {
      // 150 rows of 300 experts are enough work for the pool; the others
      // run on the calling thread.
      for (int rows : {-1, 1, 3, 100, 150}) {
        const int count = rows < 0 ? 1 : rows;
        // The seed differs for every experts, top_k and rows combination.
        const std::vector<float> logits = normal_values(static_cast<std::size_t>(count) * experts,
                                                        experts * 10 + top_k + 1000 * (rows + 1), 2.0f);
        const Routed native = route(0, logits, rows, experts, top_k);
        const Routed twin = route(2, logits, rows, experts, top_k);
        const std::string what = "experts=" + std::to_string(experts) + " top_k=" + std::to_string(top_k) +
                                 " rows=" + std::to_string(rows);
        // Selections must match exactly. Weights may differ by a relative bound that grows with
        // the expert count.
        EXPECT_EQ(native.selected, twin.selected) << what;
        for (std::size_t i = 0; i < native.weights.size(); ++i) {
          EXPECT_WITHIN(native.weights[i], twin.weights[i], (experts / 64.0 + 16.0) * kUnit * std::fabs(twin.weights[i]),
                        what);
        }
        // Only the rows kernel has a one-thread launcher; that run must give the pool's bits.
        if (rows > 0) {
          const Routed one = route(1, logits, rows, experts, top_k);
          EXPECT_TRUE(same_bits(native.weights, one.weights)) << what;
          EXPECT_EQ(native.selected, one.selected) << what;
        }
      }
    }
  }
}

// The attended values and the output share one buffer, so the in-place path is covered. Two
// 256-thread blocks cover 300 elements, and a sentinel follows them.
TEST(NormOverrides, AttentionGateGivesTheTwinsBitsInPlaceToo) {
  std::vector<float> attended = normal_values(300, 23, 2.0f);
  std::vector<float> gates = normal_values(300, 29, 5.0f);
  // The gates at ±200 cover both saturated ends.
  gates[0] = 200.0f;  // past the clamp both ways
  gates[1] = -200.0f;
  std::vector<float> out[2];
  for (int side = 0; side < 2; ++side) {
    out[side] = attended;  // in place: output is the attended buffer
    out[side].push_back(-3.0f);
    const float* a = out[side].data();
    const float* g = gates.data();
    float* o = out[side].data();
    int elements = 300;
    std::vector<void*> args = {&a, &g, &o, &elements};
    EXPECT_EQ(side == 0 ? launch_native("qwen_attention_gate", 2, 1, 256, 0, args)
                        : launch_twin("qwen_attention_gate", 2, 1, 256, 0, args),
              0);
  }
  EXPECT_TRUE(same_bits(out[0], out[1]));
  EXPECT_EQ(out[0][300], -3.0f);
  // This confirms the gate actually rewrote an element in place.
  EXPECT_NE(out[0][5], attended[5]);
}

TEST(NormOverrides, SiluMulGivesTheTwinsBits) {
  // Gates across the logistic's range, large ones of both signs included.
  std::vector<float> gate_up = normal_values(2 * 300, 13, 4.0f);
  gate_up[0] = 95.0f;
  gate_up[1] = -95.0f;
  gate_up[2] = 0.0f;
  std::vector<float> out[2];
  for (int side = 0; side < 2; ++side) {
    // 300 outputs plus one -3 sentinel; the input holds 600 values, gate and up together.
    out[side].assign(301, -3.0f);
    const float* in = gate_up.data();
    float* o = out[side].data();
    int elements = 300;
    std::vector<void*> args = {&in, &o, &elements};
    // Two 256-thread blocks cover 300 elements, so part of the second block must stop before the
    // sentinel.
    EXPECT_EQ(side == 0 ? launch_native("silu_mul", 2, 1, 256, 0, args) : launch_twin("silu_mul", 2, 1, 256, 0, args), 0);
  }
  EXPECT_TRUE(same_bits(out[0], out[1]));
  EXPECT_EQ(out[0][300], -3.0f);
}

}  // namespace
}  // namespace override_test
