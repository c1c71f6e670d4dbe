// IQ2_XS, IQ3_XXS and IQ4_XS quantizers: neighbour tables, importance
// weights, sign parity and the scale codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"
#include "quantize_test_data.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

using IqQuantizeFn = void (*)(const float*, uint64_t, uint8_t*, const float*, uint64_t, uint64_t,
                              uint64_t);

// One row per IQ quantizer under test. block_bytes is the encoded size of one 256-value block and
// sizes the output buffer in quantize(). quantize is the seven-argument entry point.
struct IqCase {
  const char* name;
  GgmlType type;
  std::size_t block_bytes;
  IqQuantizeFn quantize;
  int group;
};

// Tests pick rows by position, so the order matters: [0] is IQ2_XS, [1] is IQ3_XXS and [2] is
// IQ4_XS.
const IqCase kIqTypes[] = {
    {"IQ2_XS", GgmlType::IQ2_XS, 74, quantize_to_iq2xs, 16},
    {"IQ3_XXS", GgmlType::IQ3_XXS, 98, quantize_to_iq3xxs, 32},
    {"IQ4_XS", GgmlType::IQ4_XS, 136, quantize_to_iq4xs, 32},
};

// The output holds x.size() / 256 whole blocks, so callers pass a multiple of 256 values. The
// defaults (null importance, zero columns, zero per_expert and first) give plain quantization
// without importance.
std::vector<uint8_t> quantize(const IqCase& t, const std::vector<float>& x, const float* importance = nullptr,
                              uint64_t columns = 0, uint64_t per_expert = 0, uint64_t first = 0) {
  std::vector<uint8_t> out(x.size() / 256 * t.block_bytes);
  t.quantize(x.data(), x.size(), out.data(), importance, columns, per_expert, first);
  return out;
}

// Byte k of a packed grid entry, counted from the low end. For an entry whose low three bytes are
// 0x2B, 0x19, 0x08, k = 0 gives 8, k = 1 gives 25 and k = 2 gives 43.
int grid_byte(uint64_t entry, int k) { return int((entry >> (8 * k)) & 0xff); }

TEST(IqNeighbours, ListsTheEightNearestEntriesInOrder) {
  const Iq2xsNeighbours& n2 = iq2xs_neighbours();
  EXPECT_EQ(n2.levels[0], 8);
  EXPECT_EQ(n2.levels[1], 25);
  EXPECT_EQ(n2.levels[2], 43);
  const Iq3xxsNeighbours& n3 = iq3xxs_neighbours();
  const uint8_t levels3[8] = {4, 12, 20, 28, 36, 44, 52, 62};
  EXPECT_EQ(0, std::memcmp(n3.levels, levels3, 8));

  // Every point lists 8 distinct entries in ascending distance, ties by index.
  for (int point = 0; point < 6561; point += 37) {
    // Starting at -1 lets the first candidate pass. Requiring a strictly higher score, or an equal
    // score with a higher index, also proves that the eight entries are distinct.
    int prev_score = -1, prev_index = -1;
    for (int c = 0; c < 8; ++c) {
      const int j = n2.neighbours[point][c];
      int score = 0;
      // The point is read as eight base-3 digits, lowest first, and digit k picks the level for
      // byte k. For example, point 5 is 12 in base 3: byte 0 takes levels[2], byte 1 takes
      // levels[1] and the rest take levels[0].
      for (int k = 0, rest = point; k < 8; ++k, rest /= 3) {
        const int diff = n2.levels[rest % 3] - grid_byte(kIq2xsGrid[j], k);
        score += diff * diff;
      }
      EXPECT_TRUE(score > prev_score || (score == prev_score && j > prev_index)) << point;
      prev_score = score;
      prev_index = j;
    }
  }
  // A point that is itself a grid entry lists that entry first.
  for (int j = 0; j < 512; j += 5) {
    // This is the inverse of the digit reading above. Bytes are folded from the high end, so byte
    // 0 becomes the lowest digit. Any byte other than 8 or 25 maps to digit 2.
    int point = 0;
    for (int k = 7; k >= 0; --k) {
      const int b = grid_byte(kIq2xsGrid[j], k);
      point = point * 3 + (b == 8 ? 0 : (b == 25 ? 1 : 2));
    }
    EXPECT_EQ(n2.neighbours[point][0], j);
  }
  for (int j = 0; j < 256; j += 3) {
    // IQ3_XXS points pack four 3-bit level indices, with byte k in bits 3k..3k+2. Each index is
    // the byte's position in levels3.
    int point = 0;
    for (int k = 0; k < 4; ++k) {
      const int b = grid_byte(kIq3xxsGrid[j], k);
      point |= int(std::find(levels3, levels3 + 8, b) - levels3) << (3 * k);
    }
    EXPECT_EQ(n3.neighbours[point][0], j);
  }
}

// The first calls of a fresh process, from several threads at once, build
// each table once and hand every caller the same finished table.
void concurrent_first_calls() {
  // One slot per thread, each written only by its own thread, so no locking is needed before join.
  std::vector<const void*> seen2(8), seen3(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Odd threads quantize IQ2_XS and even threads IQ3_XXS, so first use of both tables races
    // between quantizer calls. The 98-byte buffer holds one block of either type.
    threads.emplace_back([&, i] {
      std::vector<float> x = gaussian(256, 40 + i);
      std::vector<uint8_t> out(98);
      if (i % 2) {
        quantize_to_iq2xs(x.data(), 256, out.data(), nullptr, 0, 0, 0);
      } else {
        quantize_to_iq3xxs(x.data(), 256, out.data(), nullptr, 0, 0, 0);
      }
      seen2[i] = &iq2xs_neighbours();
      seen3[i] = &iq3xxs_neighbours();
    });
  }
  for (auto& t : threads) t.join();
  // The exit codes tell the failures apart: 2 means threads saw different table addresses, 3 or 4
  // means the shared table differs from a fresh build.
  for (int i = 1; i < 8; ++i) {
    if (seen2[i] != seen2[0] || seen3[i] != seen3[0]) std::exit(2);
  }
  // A table built independently by the public builder must match the shared one byte for byte,
  // which shows the shared one was fully built before any caller read it.
  auto fresh2 = std::make_unique<Iq2xsNeighbours>();
  auto fresh3 = std::make_unique<Iq3xxsNeighbours>();
  build_iq2xs_neighbours(*fresh2);
  build_iq3xxs_neighbours(*fresh3);
  if (std::memcmp(fresh2.get(), seen2[0], sizeof *fresh2) != 0) std::exit(3);
  if (std::memcmp(fresh3.get(), seen3[0], sizeof *fresh3) != 0) std::exit(4);
  std::exit(0);
}

TEST(IqNeighboursDeathTest, ConcurrentFirstCallsBuildOneTable) {
  // The threadsafe style re-runs this test in a new process, where no table
  // has been built yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must end through std::exit(0). The empty pattern places no demand on its stderr.
  EXPECT_EXIT(concurrent_first_calls(), testing::ExitedWithCode(0), "");
}

TEST(IqQuantizers, ZeroGroupsTakeTheLowestGridEntryWithPositiveSigns) {
  std::vector<float> x = gaussian(256, 21);
  // Values 64..95 are exactly one 32-value group for IQ3_XXS and IQ4_XS, and two 16-value groups
  // for IQ2_XS.
  for (int i = 0; i < 32; ++i) x[64 + i] = 0.0f;  // IQ2_XS groups 4, 5; IQ3_XXS group 2
  const auto iq2 = quantize(kIqTypes[0], x);
  const auto& b2 = *reinterpret_cast<const BlockIQ2_XS*>(iq2.data());
  const float d2 = qwen_half_value(b2.d);
  for (int g = 4; g < 6; ++g) {
    // Group g's 4-bit scale code sits in byte g / 2, in the low nibble for even g. For example, g
    // = 5 reads the high nibble of byte 2.
    EXPECT_EQ((b2.scales[g / 2] >> (4 * (g % 2))) & 15, 0);
    // Both 16-bit words of the group are zero, meaning grid index 0 and every sign bit clear.
    EXPECT_EQ(load_u16(&b2.qs[2 * g]), 0);
    EXPECT_EQ(load_u16(&b2.qs[2 * g + 1]), 0);
  }
  // Scale code 0 decodes as d × (0.5 + 0) × 0.25 times the lowest grid level 8, which is exactly
  // d2. The test compares with EXPECT_EQ, not a tolerance.
  for (int i = 64; i < 96; ++i) EXPECT_EQ(qwen_iq2xs_value(iq2.data(), i), d2 * 0.5f * 0.25f * 8.0f);

  const auto iq3 = quantize(kIqTypes[1], x);
  const auto& b3 = *reinterpret_cast<const BlockIQ3_XXS*>(iq3.data());
  const float d3 = qwen_half_value(b3.d);
  // In IQ3_XXS, group 2's eight grid bytes are qs[16..23], and its 32-bit sign-and-scale word
  // starts at qs[64 + 8].
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b3.qs[16 + i], 0);
  EXPECT_EQ(load_u32(b3.qs + 64 + 4 * 2), 0u);
  for (int i = 64; i < 96; ++i) EXPECT_EQ(qwen_iq3xxs_value(iq3.data(), i), d3 * 0.5f * 0.5f * 4.0f);

  const auto iq4 = quantize(kIqTypes[2], x);
  const auto& b4 = *reinterpret_cast<const BlockIQ4_XS*>(iq4.data());
  // IQ4_XS stores code 32 for a zero group, and every value of that group decodes to exactly 0.
  EXPECT_EQ(iq4xs_scale(b4, 2), 32);
  for (int i = 64; i < 96; ++i) EXPECT_EQ(qwen_iq4xs_value(iq4.data(), i), 0.0f);
}

TEST(IqQuantizers, LargestGroupScaleTakesCodeFifteen) {
  std::vector<float> x = gaussian(256, 22, 0.5f);
  // Scaling values 96..127 by 6 makes this span carry the block's largest group scale for every
  // type.
  for (int i = 0; i < 32; ++i) x[96 + i] *= 6.0f;  // IQ2_XS groups 6, 7; IQ3_XXS group 3
  const auto iq2 = quantize(kIqTypes[0], x);
  const auto& b2 = *reinterpret_cast<const BlockIQ2_XS*>(iq2.data());
  int top2 = 0;
  for (int g = 0; g < 16; ++g) top2 = std::max(top2, (b2.scales[g / 2] >> (4 * (g % 2))) & 15);
  EXPECT_EQ(top2, 15);
  // IQ2_XS groups 6 and 7 share scale byte 3, so one of its two nibbles must be 15.
  EXPECT_EQ(std::max(b2.scales[3] & 15, b2.scales[3] >> 4), 15);
  const auto iq3 = quantize(kIqTypes[1], x);
  const auto& b3 = *reinterpret_cast<const BlockIQ3_XXS*>(iq3.data());
  // The top four bits of group 3's word hold its scale code.
  EXPECT_EQ(load_u32(b3.qs + 64 + 4 * 3) >> 28, 15u);

  // IQ4_XS: the code follows the sign of the largest group scale.
  const auto iq4 = quantize(kIqTypes[2], x);
  const auto& b4 = *reinterpret_cast<const BlockIQ4_XS*>(iq4.data());
  // For IQ4_XS only the end codes 0 and 63 are allowed. Negating the input must swap them, so
  // code_n = 63 - code; for example, code 0 gives 63.
  const int code = iq4xs_scale(b4, 3);
  EXPECT_TRUE(code == 63 || code == 0) << code;
  std::vector<float> negated = x;
  for (float& v : negated) v = -v;
  const auto iq4n = quantize(kIqTypes[2], negated);
  const int code_n = iq4xs_scale(*reinterpret_cast<const BlockIQ4_XS*>(iq4n.data()), 3);
  EXPECT_EQ(code + code_n, 63);
}

TEST(IqQuantizers, SignsHaveEvenParity) {
  // One negative value among eight: the cheapest sign flips.
  std::vector<float> x(256);
  // All values are positive, from 0.5 to 0.62, except the one at position 3 of each eight, which
  // is negated.
  for (int i = 0; i < 256; ++i) x[i] = 0.5f + 0.01f * float(i % 13);
  for (int i = 0; i < 256; i += 8) x[i + 3] = -x[i + 3];
  // Only the two grid-and-sign types are checked. Each eight starts with one negative input, and
  // its decoded eight must hold an even count of negatives, 0 or 2.
  for (const IqCase& t : {kIqTypes[0], kIqTypes[1]}) {
    const auto blocks = quantize(t, x);
    for (int i = 0; i < 256; i += 8) {
      int negative = 0;
      for (int k = 0; k < 8; ++k) negative += qwen_tensor_value(blocks.data(), t.type, i + k) < 0.0f;
      EXPECT_EQ(negative % 2, 0) << t.name << " at " << i;
    }
  }
}

TEST(IqQuantizers, ZeroImportanceGroupsAreQuantizedAsWithout) {
  // 512 values form two 256-column rows that share the same all-zero importance vector.
  const std::vector<float> x = gaussian(512, 23);
  std::vector<float> importance(256, 0.0f);
  for (const IqCase& t : kIqTypes) {
    EXPECT_EQ(quantize(t, x, importance.data(), 256, 0, 0), quantize(t, x)) << t.name;
    // An empty slice (no columns) is no slice.
    EXPECT_EQ(quantize(t, x, importance.data(), 0, 0, 0), quantize(t, x)) << t.name;
  }
}

TEST(IqQuantizers, ExpertSlicesReadTheirExpertsImportance) {
  // Three experts of 2 rows x 256 columns; expert j reads values j*256 ...
  const uint64_t columns = 256, rows = 2, experts = 3;
  const std::vector<float> x = gaussian(columns * rows * experts, 24);
  std::vector<float> importance(columns * experts);
  std::mt19937 rng(5);
  for (float& v : importance) v = float(rng() % 1000) / 100.0f;
  for (const IqCase& t : kIqTypes) {
    // The run of expert 1, row 1 as the driver would pass it...
    const uint64_t first = columns * rows * 1 + columns;
    std::vector<float> run(x.begin() + long(first), x.begin() + long(first + columns));
    std::vector<uint8_t> a(t.block_bytes), b(t.block_bytes);
    t.quantize(run.data(), columns, a.data(), importance.data(), columns, columns * rows, first);
    // ... equals that run with expert 1's vector as a plain slice.
    t.quantize(run.data(), columns, b.data(), importance.data() + columns, columns, 0, 0);
    EXPECT_EQ(a, b) << t.name;
  }
}

TEST(IqQuantizers, ImportanceLowersTheWeightedError) {
  const std::size_t columns = 256, rows = 64;
  const std::vector<float> x = gaussian(columns * rows, 25);
  std::vector<float> importance(columns);
  std::mt19937 rng(6);
  // About one column in eight gets weight 50 and the rest get 0.2. Using importance must cut the
  // weighted error to under 90% of the plain error.
  for (float& v : importance) v = (rng() % 8 == 0) ? 50.0f : 0.2f;
  for (const IqCase& t : kIqTypes) {
    const auto plain = quantize(t, x);
    const auto weighted = quantize(t, x, importance.data(), columns, 0, 0);
    double err_plain = 0.0, err_weighted = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double w = importance[i % columns];
      const double e1 = x[i] - qwen_tensor_value(plain.data(), t.type, i);
      const double e2 = x[i] - qwen_tensor_value(weighted.data(), t.type, i);
      err_plain += w * e1 * e1;
      err_weighted += w * e2 * e2;
    }
    EXPECT_LT(err_weighted, 0.9 * err_plain) << t.name;
  }
}

// The rule as written: levels compared in ascending order, a later one
// taken only when strictly closer.
int nearest_by_scan(float y) {
  // Because the comparison is strict, a later level never displaces an equally close earlier one,
  // so a midpoint goes to the lower index. NaN fails every comparison and returns 0. For ±∞ every
  // distance is infinite and equal, so both also return 0.
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (std::fabs(y - float(kIq4nlValues[i])) < std::fabs(y - float(kIq4nlValues[best]))) best = i;
  }
  return best;
}

TEST(Iq4nlNearest, TiesGoToTheLowerLevelAndAgreeWithAScan) {
  EXPECT_EQ(nearest_iq4nl(-115.5f), 0);
  EXPECT_EQ(nearest_iq4nl(std::nextafter(-115.5f, 0.0f)), 1);
  EXPECT_EQ(nearest_iq4nl(-4.5f), 7);
  EXPECT_EQ(nearest_iq4nl(1000.0f), 15);
  EXPECT_EQ(nearest_iq4nl(-1000.0f), 0);
  std::vector<float> probes = {0.0f, -0.0f, INFINITY, -INFINITY, std::nanf(""), 3e38f, -3e38f,
                               1e9f, -1e9f, 2e6f, 1e-30f, -1e-30f};
  // For each adjacent pair of levels, the probes are the midpoint, the three floats above it and
  // the four floats just below it.
  for (int i = 0; i + 1 < 16; ++i) {
    float mid = (float(kIq4nlValues[i]) + float(kIq4nlValues[i + 1])) * 0.5f;
    for (int step = 0; step < 4; ++step) {
      probes.push_back(mid);
      mid = std::nextafter(mid, INFINITY);
    }
    mid = (float(kIq4nlValues[i]) + float(kIq4nlValues[i + 1])) * 0.5f;
    for (int step = 0; step < 4; ++step) {
      mid = std::nextafter(mid, -INFINITY);
      probes.push_back(mid);
    }
  }
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
  for (int i = 0; i < 100000; ++i) probes.push_back(wide(rng));
  for (float y : probes) ASSERT_EQ(nearest_iq4nl(y), nearest_by_scan(y)) << y;
}

TEST(ImportanceWeights, SizeWeightsWithoutPositiveImportance) {
  const float x[4] = {1.0f, -2.0f, 0.0f, 3.0f};
  float w[4];
  importance_weights(0, x, 4, 0.5f, nullptr, w);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], std::sqrt(x[i] * x[i] + 0.5f));
  // 3 columns, experts of 6 elements: element e = first + p reads
  // values[e % 3 + 3 * (e / 6)]; p = 2 .. 5 with first 7 are e = 9 .. 12.
  const float values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // With columns 3, per_expert 6 and first 7, offset p = 2 is element 9, which reads values[0 + 3
  // × 1] = 4. The last element, 12, reads values[0 + 3 × 2] = 7.
  const ImportanceSlice slice{values, 3, 6, 7};
  importance_weights(2, x, 4, 0.5f, &slice, w);
  const float expected[4] = {4.0f, 5.0f, 6.0f, 7.0f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], std::sqrt(x[i] * x[i] + 0.5f) * expected[i]);
}

}  // namespace
}  // namespace tembrisol::v2
