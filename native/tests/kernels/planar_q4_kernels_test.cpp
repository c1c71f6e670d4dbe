// PlanarQ4 corpus kernels as emulated entries: the nibble order, every float
// kernel against the host PlanarQ4 decode in double, the fused gate/up SiLU at
// large sums, and the Q8-activation kernels exactly (power-of-two scales keep
// every product and sum exact in float).
#include <gtest/gtest.h>

#include <string>

#include "quant/planar_q4.h"
#include "weight_kernels_util.h"

namespace {

using namespace weight_test;

constexpr double kTolerance = 2e-5;

// Holds one PlanarQ4 matrix laid out as a flat stream of 32-value blocks, 16 packed bytes and one
// half-precision scale per block, plus its host decode. For 5 rows of 80 that is 400 values, (400
// + 31) / 32 = 13 blocks, 208 bytes and 13 scales.
struct Planar {
  Bytes packed;
  std::vector<std::uint16_t> scales;
  std::vector<float> decoded;
  int rows, columns;
  Planar(int rows_, int columns_) : packed((static_cast<std::size_t>(rows_) * columns_ + 31) / 32 * 16), rows(rows_), columns(columns_) {
    scales.assign((static_cast<std::size_t>(rows) * columns + 31) / 32, 0);
  }
  // Rebuilds the double-check values from packed and scales by flat index, so it must run again
  // after either is changed, as the Q8 test does.
  void decode() {
    decoded.resize(static_cast<std::size_t>(rows) * columns);
    for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = tv::planar_q4_value(packed.get(), scales.data(), i);
  }
  // Widens one token's `columns` activations to double and dots them with decoded row `row`
  // through the shared reference.
  RefDot dot(int row, const float* x) const {
    std::vector<double> xd(x, x + columns);
    return reference_dot(decoded, row, columns, xd.data());
  }
};

// Random nibbles and scales in [2^-9, 2^-6], one block with scale 0.
Planar random_planar(int rows, int columns, unsigned seed) {
  Planar m(rows, columns);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(1.0f / 512.0f, 1.0f / 64.0f);
  for (std::size_t i = 0; i < m.packed.size; ++i) m.packed.get()[i] = static_cast<std::uint8_t>(byte(rng));
  for (auto& s : m.scales) s = tv::f32_to_half_bits(scale(rng));
  m.scales[m.scales.size() / 2] = 0;
  m.decode();
  return m;
}

// Builds the per-expert pointer tables the batched kernels take, each pointer widened to 64 bits,
// with list position as expert index.
std::vector<unsigned long long> packed_table(const std::vector<const Planar*>& list) {
  std::vector<unsigned long long> t;
  for (const Planar* m : list) t.push_back(reinterpret_cast<unsigned long long>(m->packed.get()));
  return t;
}
std::vector<unsigned long long> scale_table(const std::vector<const Planar*>& list) {
  std::vector<unsigned long long> t;
  for (const Planar* m : list) t.push_back(reinterpret_cast<unsigned long long>(m->scales.data()));
  return t;
}

// With tokens = 2, token 1 starts at x[32], so x[32 + 7] selects value 7 of the single row, the
// high nibble of byte 3.
TEST(PlanarQ4Kernels, ByteHoldsTheEvenValueLowAndTheOddValueHigh) {
  // Byte 3 = 0x8F: value 6 is nibble 15 (7 steps), value 7 nibble 8 (0).
  Planar m(1, 32);
  m.packed.get()[3] = 0x8F;
  m.scales[0] = 0x3800;  // 0.5
  std::vector<float> x(64, 0.0f);
  x[6] = 1.0f;
  x[32 + 7] = 1.0f;
  std::vector<float> out(2, 123.0f);
  const unsigned char* p = m.packed.get();
  const std::uint16_t* s = m.scales.data();
  const float* v = x.data();
  float* o = out.data();
  int rows = 1, columns = 32, tokens = 2;
  // Each entry points at a local holding the argument, in the kernel's parameter order, so these
  // locals must stay alive through the launch.
  void* args[] = {&p, &s, &v, &o, &rows, &columns, &tokens};
  ASSERT_EQ(launch_corpus("q4_matmul", 1, 2, 32, args), 0);
  // Token 0 sees only value 6: (15 - 8) * 0.5 = 3.5. Token 1 sees only value 7: (8 - 8) * 0.5 = 0.
  EXPECT_EQ(out[0], 3.5f);
  EXPECT_EQ(out[1], 0.0f);
}

// With 80 columns, row 1 starts at value 80, which is 16 values into block 2.
TEST(PlanarQ4Kernels, FloatKernelsMatchTheHostDecode) {
  // 80 columns: rows start inside blocks (blocks run straight across row ends).
  const int rows = 5, columns = 80, experts = 3;
  std::vector<Planar> mats;
  for (int e = 0; e < experts; ++e) mats.push_back(random_planar(rows, columns, 81 + e));
  const Planar& m = mats[0];
  const std::vector<float> x = random_vector(static_cast<std::size_t>(9) * columns, 84);
  const unsigned char* p = m.packed.get();
  const std::uint16_t* s = m.scales.data();
  const float* v = x.data();
  int r = rows, c = columns;
  // The tolerance scales with the reference magnitude; the 1e-7 floor covers rows whose sum is
  // near zero.
  auto expect_row = [&](const Planar& w, int row, const float* xt, float got, const std::string& what) {
    const RefDot d = w.dot(row, xt);
    EXPECT_NEAR(got, d.value, kTolerance * d.magnitude + 1e-7) << what << " row " << row;
  };

  {
    // The extra sentinel slot shows q4_matvec writes exactly `rows` outputs.
    std::vector<float> out(rows + 1, 123.0f);
    float* o = out.data();
    void* args[] = {&p, &s, &v, &o, &r, &c};
    ASSERT_EQ(launch_corpus("q4_matvec", rows, 1, 256, args), 0);
    for (int i = 0; i < rows; ++i) expect_row(m, i, x.data(), out[i], "q4_matvec");
    EXPECT_EQ(out[rows], 123.0f);
  }
  // q4_matmul for eight tokens; q4_matmul_small gives the same bits, and
  // nothing at all for nine.
  std::vector<float> matmul(8 * rows, 123.0f);
  {
    float* o = matmul.data();
    int tokens = 8;
    void* args[] = {&p, &s, &v, &o, &r, &c, &tokens};
    ASSERT_EQ(launch_corpus("q4_matmul", rows, 8, 64, args), 0);
    for (int t = 0; t < 8; ++t) {
      for (int i = 0; i < rows; ++i) expect_row(m, i, x.data() + t * columns, matmul[t * rows + i], "q4_matmul");
    }
  }
  // With 9 tokens every slot must stay 123; with 8, the first 8 * rows must equal q4_matmul bit
  // for bit.
  for (int tokens : {8, 9}) {
    std::vector<float> out(9 * rows, 123.0f);
    float* o = out.data();
    void* args[] = {&p, &s, &v, &o, &r, &c, &tokens};
    ASSERT_EQ(launch_corpus("q4_matmul_small", rows, 1, 64, args), 0);
    for (int i = 0; i < 9 * rows; ++i) {
      EXPECT_EQ(out[i], tokens == 8 && i < 8 * rows ? matmul[i] : 123.0f) << "q4_matmul_small tokens " << tokens;
    }
  }

  const auto packs = packed_table({&mats[0], &mats[1], &mats[2]});
  const auto scales = scale_table({&mats[0], &mats[1], &mats[2]});
  const unsigned long long* pa = packs.data();
  const unsigned long long* sa = scales.data();
  // Selection slot e uses matrix ids[e], so expert 2 is read twice and expert 1 never.
  const std::vector<int> ids = {2, 0, 2};
  const int* id = ids.data();
  int count = experts;
  {
    std::vector<float> batched(experts * rows), selected(experts * rows);
    float* o = batched.data();
    void* args[] = {&pa, &sa, &v, &o, &r, &c, &count};
    // Every expert reads the same first `columns` of x, so each result is checked against
    // x.data().
    ASSERT_EQ(launch_corpus("q4_batched_matvec", rows, experts, 256, args), 0);
    float* o2 = selected.data();
    void* selected_args[] = {&pa, &sa, &id, &v, &o2, &r, &c, &count};
    ASSERT_EQ(launch_corpus("q4_selected_batched_matvec", rows, experts, 256, selected_args), 0);
    for (int e = 0; e < experts; ++e) {
      for (int i = 0; i < rows; ++i) {
        expect_row(mats[e], i, x.data(), batched[e * rows + i], "q4_batched_matvec");
        expect_row(mats[ids[e]], i, x.data(), selected[e * rows + i], "q4_selected_batched_matvec");
      }
    }
  }
  {
    // Route-weighted sums, expert e (or selection e) reading vectors + e * columns.
    const std::vector<float> weights = {0.5f, -1.25f, 2.0f};
    const float* w = weights.data();
    std::vector<float> weighted(rows + 1, 123.0f), selected(rows + 1, 123.0f);
    float* o = weighted.data();
    float* o2 = selected.data();
    void* args[] = {&pa, &sa, &v, &w, &o, &r, &c, &count};
    void* selected_args[] = {&pa, &sa, &id, &v, &w, &o2, &r, &c, &count};
    // Both weighted kernels sum over all three slots into one output per row. The negative weight
    // -1.25 checks that signs carry through.
    ASSERT_EQ(launch_corpus("q4_batched_weighted_matvec", rows, 1, 256, args), 0);
    ASSERT_EQ(launch_corpus("q4_selected_weighted_matvec", rows, 1, 256, selected_args), 0);
    for (int i = 0; i < rows; ++i) {
      double want = 0, want_selected = 0, magnitude = 0, magnitude_selected = 0;
      for (int e = 0; e < experts; ++e) {
        const RefDot d = mats[e].dot(i, x.data() + e * columns);
        const RefDot ds = mats[ids[e]].dot(i, x.data() + e * columns);
        want += weights[e] * d.value;
        // The allowed error grows with each term's magnitude times the absolute route weight.
        magnitude += std::fabs(weights[e]) * d.magnitude;
        want_selected += weights[e] * ds.value;
        magnitude_selected += std::fabs(weights[e]) * ds.magnitude;
      }
      EXPECT_NEAR(weighted[i], want, kTolerance * magnitude + 1e-7) << "q4_batched_weighted_matvec";
      EXPECT_NEAR(selected[i], want_selected, kTolerance * magnitude_selected + 1e-7) << "q4_selected_weighted_matvec";
    }
    EXPECT_EQ(weighted[rows], 123.0f);
  }
}

// Each fused matrix has 2 * intermediate rows: rows 0..2 are the gate and rows 3..5 the up
// projection. Expert e writes outputs e * intermediate + i.
TEST(PlanarQ4Kernels, SiluBatchedTakesGateAndUpRowsOfTheFusedMatrix) {
  const int intermediate = 3, columns = 64, experts = 2;
  std::vector<Planar> mats;
  for (int e = 0; e < experts; ++e) mats.push_back(random_planar(2 * intermediate, columns, 91 + e));
  const std::vector<float> x = random_vector(columns, 93, 4.0f);
  const auto packs = packed_table({&mats[0], &mats[1]});
  const auto scales = scale_table({&mats[0], &mats[1]});
  const unsigned long long* pa = packs.data();
  const unsigned long long* sa = scales.data();
  const float* v = x.data();
  std::vector<float> out(experts * intermediate);
  float* o = out.data();
  int size = intermediate, c = columns, count = experts;
  void* args[] = {&pa, &sa, &v, &o, &size, &c, &count};
  ASSERT_EQ(launch_corpus("q4_silu_batched", intermediate, experts, 256, args), 0);
  for (int e = 0; e < experts; ++e) {
    for (int i = 0; i < intermediate; ++i) {
      const RefDot g = mats[e].dot(i, x.data()), u = mats[e].dot(intermediate + i, x.data());
      const double want = g.value / (1.0 + std::exp(-g.value)) * u.value;
      // SiLU's slope never exceeds about 1.1, and its absolute value stays below |g| + 0.3. The
      // gate error times |up| and the up error times |silu(g)| bound the result's error.
      EXPECT_NEAR(out[e * intermediate + i], want,
                  kTolerance * (1.2 * g.magnitude * std::fabs(u.value) + (std::fabs(g.value) + 0.3) * u.magnitude) + 1e-6);
    }
  }

  // Gate sums of -1000 and +1000 (all weights -1 or +1 at scale 1, activations
  // 31.25), up sums of 1000: zero of either sign, never NaN, and 1000 * up.
  Planar unit(4, 32);
  // Nibble 7 gives 7 - 8 = -1 and nibble 9 gives +1 at scale 1. Each row is one 16-byte block, so
  // rows 0, 1 and 2..3 sum to -1000, +1000 and 1000 (32 * 31.25).
  const std::uint8_t row_bytes[4] = {0x77, 0x99, 0x99, 0x99};
  for (int row = 0; row < 4; ++row) {
    for (int k = 0; k < 16; ++k) unit.packed.get()[16 * row + k] = row_bytes[row];
    unit.scales[row] = 0x3C00;
  }
  const std::vector<float> flat(32, 31.25f);
  const auto up = packed_table({&unit});
  const auto us = scale_table({&unit});
  const unsigned long long* upa = up.data();
  const unsigned long long* usa = us.data();
  const float* fv = flat.data();
  std::vector<float> large(2, 123.0f);
  float* lo = large.data();
  int two = 2, thirty_two = 32, one = 1;
  void* large_args[] = {&upa, &usa, &fv, &lo, &two, &thirty_two, &one};
  // With size 2, rows 0 and 1 are gates and rows 2 and 3 their ups. For gate -1000, exp(1000)
  // overflows float, so the expected result is a zero, not NaN.
  ASSERT_EQ(launch_corpus("q4_silu_batched", 2, 1, 32, large_args), 0);
  EXPECT_EQ(large[0], 0.0f);
  EXPECT_EQ(large[1], 1000.0f * 1000.0f);
}

// Every term is a multiple of 2^-14 (2^-6 * 2^-8) and at most 8 * 2^-5 * 127 * 2^-7 = 4064 *
// 2^-14. So 256 terms stay below 2^20 units and every partial float sum is exact, in any order.
TEST(PlanarQ4Kernels, Q8ActivationKernelsAreExact) {
  // Weight scales 2^-6 or 2^-5, activation scales 2^-7 or 2^-8, route weights
  // powers of two: every block term and every sum is exact in float.
  const int rows = 4, columns = 256, experts = 3, blocks = columns / 32;
  std::mt19937 rng(101);
  std::uniform_int_distribution<int> bit(0, 1), code(-127, 127);
  std::vector<Planar> mats;
  for (int e = 0; e < experts; ++e) {
    Planar m = random_planar(rows, columns, 102 + e);
    // These scales replace every scale random_planar chose, including its zeroed middle block, so
    // only block 3 is set to zero below.
    for (auto& s : m.scales) s = bit(rng) ? 0x2400 : 0x2800;  // 2^-6, 2^-5
    m.scales[3] = 0;
    // Decodes again because the scales changed after random_planar's decode.
    m.decode();
    mats.push_back(std::move(m));
  }
  Bytes codes(static_cast<std::size_t>(experts) * columns);
  std::vector<std::uint16_t> vscales(experts * blocks);
  std::vector<double> activations(static_cast<std::size_t>(experts) * columns);
  // Codes stay within -127..127 and are stored as their two's-complement bytes for the signed-char
  // view used below.
  for (int i = 0; i < experts * columns; ++i) codes.get()[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(code(rng)));
  for (auto& s : vscales) s = bit(rng) ? 0x2000 : 0x1C00;  // 2^-7, 2^-8
  for (int i = 0; i < experts * columns; ++i) {
    // Activation i uses scale i / 32. With 256 columns (8 blocks per vector), vector e reads
    // scales 8e..8e+7.
    activations[i] = static_cast<std::int8_t>(codes.get()[i]) * static_cast<double>(tv::qwen_half_value(vscales[i / 32]));
  }
  auto exact_dot = [&](int e, int row, int vector) {
    double sum = 0.0;
    for (int c = 0; c < columns; ++c) sum += mats[e].decoded[row * columns + c] * activations[vector * columns + c];
    return sum;
  };
  const auto packs = packed_table({&mats[0], &mats[1], &mats[2]});
  const auto scales = scale_table({&mats[0], &mats[1], &mats[2]});
  const unsigned long long* pa = packs.data();
  const unsigned long long* sa = scales.data();
  const signed char* v = reinterpret_cast<const signed char*>(codes.get());
  const std::uint16_t* vs = vscales.data();
  int r = rows, c = columns, count = experts;
  // vector_count 1: all experts read vector 0; otherwise expert e vector e.
  for (int vector_count : {1, experts}) {
    std::vector<float> out(experts * rows);
    float* o = out.data();
    void* args[] = {&pa, &sa, &v, &vs, &o, &r, &c, &count, &vector_count};
    // The output has no sentinel padding; each slot is compared exactly with the double sum, which
    // float holds exactly here.
    ASSERT_EQ(launch_corpus("q4_q8_batched_matvec", rows, experts, 64, args), 0);
    for (int e = 0; e < experts; ++e) {
      for (int i = 0; i < rows; ++i) {
        EXPECT_EQ(out[e * rows + i], exact_dot(e, i, vector_count == 1 ? 0 : e)) << "vector_count " << vector_count;
      }
    }
  }
  const std::vector<float> weights = {0.5f, -0.25f, 2.0f};
  const float* w = weights.data();
  std::vector<float> out(rows);
  float* o = out.data();
  void* args[] = {&pa, &sa, &v, &vs, &w, &o, &r, &c, &count};
  // Expert e reads vector e here. The weights 0.5, -0.25 and 2 shift each sum by whole powers of
  // two, keeping the total within 24 bits of 2^-16 units, so equality still holds.
  ASSERT_EQ(launch_corpus("q4_q8_batched_weighted_matvec", rows, 1, 64, args), 0);
  for (int i = 0; i < rows; ++i) {
    double want = 0.0;
    for (int e = 0; e < experts; ++e) want += weights[e] * exact_dot(e, i, e);
    EXPECT_EQ(out[i], want) << "row " << i;
  }
}

}  // namespace
