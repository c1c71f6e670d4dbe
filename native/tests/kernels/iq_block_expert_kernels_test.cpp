// Block-major IQ expert kernels as emulated corpus entries: gate/up with
// SwiGLU and the weighted down rows over route blocks of eight slots, against
// the host decode in double; padding slots (any negative entry) untouched by
// the SwiGLU and 0.0 from the down kernel, whole blocks of padding, grids past
// the table; and the SiLU clamp of the IQ expert kernels, grouped and
// block-major.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mmq_test_util.h"

namespace {

using namespace weight_test;

constexpr double kTolerance = 2e-5;
constexpr int kBlock = 8;  // slots per route block
constexpr float kUntouched = 123.0f;

struct BlockInstance {
  const char* prefix;
  GgmlType type;
  int width;  // a row width of whole blocks of the type
};
const BlockInstance kInstances[] = {
    {"iq1s", GgmlType::IQ1_S, 512},
    {"iq4nl", GgmlType::IQ4_NL, 96},  // three 32-value blocks, not a super-block
    {"iq2xxs", GgmlType::IQ2_XXS, 256},
};

struct Experts {
  std::vector<Bytes> data;
  std::vector<std::vector<float>> decoded;
  std::vector<unsigned long long> table;
  int rows = 0, columns = 0;
  Experts(GgmlType type, int count, int rows_, int columns_, unsigned seed) : rows(rows_), columns(columns_) {
    const std::int64_t elements = static_cast<std::int64_t>(rows) * columns;
    for (int i = 0; i < count; ++i) {
      data.push_back(random_matrix(type, elements, seed + 11 * i));
      decoded.push_back(host_decode(type, data.back(), elements));
    }
    for (const Bytes& m : data) table.push_back(reinterpret_cast<unsigned long long>(m.get()));
  }
  RefDot dot(int expert, int row, const float* x) const {
    const std::vector<double> xd(x, x + columns);
    return reference_dot(decoded[expert], row, columns, xd.data());
  }
};

// Ten tokens with top_k 3 over four experts; routes of expert -1 are left out
// of the table (as zero-weight routes are). Expert 2 gets 9 routes (two
// blocks), a token's routes sit in blocks of different experts. Then a block
// of nothing but padding, owned by expert 3, and one padding entry -7
// instead of -1.
RouteTable block_table(int tokens, int top_k) {
  std::vector<int> expert_of_route;
  for (int route = 0; route < tokens * top_k; ++route) {
    const int pattern[] = {2, 0, -1, 2, 1, 3, 2, 0, 1, 2, 3, -1};
    expert_of_route.push_back(pattern[route % 12]);
  }
  RouteTable table = align_routes(expert_of_route, 4, kBlock);
  for (int s = 0; s < kBlock; ++s) table.sorted_routes.push_back(-1);
  table.block_experts.push_back(3);
  table.blocks += 1;
  for (int& route : table.sorted_routes) {
    if (route < 0) {
      route = -7;
      break;
    }
  }
  return table;
}

int launch(const std::string& name, unsigned gx, unsigned gy, unsigned threads, void** args) {
  return launch_corpus(name.c_str(), gx, gy, threads, args);
}

TEST(IqBlockExpertKernels, SwigluRowsOfFilledSlotsOnly) {
  const int tokens = 10, top_k = 3, intermediate = 5;
  const RouteTable table = block_table(tokens, top_k);
  for (const BlockInstance& c : kInstances) {
    const int n = c.width;
    const Experts gate(c.type, 4, intermediate, n, 201), up(c.type, 4, intermediate, n, 202);
    const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 203);
    for (unsigned threads : {64u, 96u}) {
      // One route block and one output row more in the grid, and a buffer
      // row of slots past the table: nothing there is written.
      std::vector<float> activated(static_cast<std::size_t>(table.blocks + 1) * kBlock * intermediate, kUntouched);
      const unsigned long long* g = gate.table.data();
      const unsigned long long* u = up.table.data();
      const int* be = table.block_experts.data();
      const int* sr = table.sorted_routes.data();
      const float* v = x.data();
      float* a = activated.data();
      int in = n, out = intermediate, tk = top_k, blocks = table.blocks;
      void* args[] = {&g, &u, &be, &sr, &v, &a, &in, &out, &tk, &blocks};
      const std::string name = std::string(c.prefix) + "_block_swiglu";
      ASSERT_EQ(launch(name, intermediate + 1, table.blocks + 1, threads, args), 0) << name;
      for (int slot = 0; slot < (table.blocks + 1) * kBlock; ++slot) {
        const int route = slot < table.blocks * kBlock ? table.sorted_routes[slot] : -1;
        for (int r = 0; r < intermediate; ++r) {
          const float got = activated[static_cast<std::size_t>(slot) * intermediate + r];
          if (route < 0) {
            ASSERT_EQ(got, kUntouched) << name << " padding slot " << slot;
            continue;
          }
          const int expert = table.block_experts[slot / kBlock];
          const float* xt = x.data() + static_cast<std::size_t>(route / top_k) * n;
          expect_expert_swiglu(got, gate.dot(expert, r, xt), up.dot(expert, r, xt), kTolerance,
                               name + " slot " + std::to_string(slot) + " row " + std::to_string(r));
        }
      }
    }
    // top_k 0 names no token: nothing is written (and nothing divides by it).
    std::vector<float> activated(static_cast<std::size_t>(table.blocks) * kBlock * intermediate, kUntouched);
    const unsigned long long* g = gate.table.data();
    const unsigned long long* u = up.table.data();
    const int* be = table.block_experts.data();
    const int* sr = table.sorted_routes.data();
    const float* v = x.data();
    float* a = activated.data();
    int in = n, out = intermediate, tk = 0, blocks = table.blocks;
    void* args[] = {&g, &u, &be, &sr, &v, &a, &in, &out, &tk, &blocks};
    ASSERT_EQ(launch(std::string(c.prefix) + "_block_swiglu", intermediate, table.blocks, 64, args), 0);
    for (float value : activated) ASSERT_EQ(value, kUntouched) << c.prefix << " top_k 0";
  }
}

TEST(IqBlockExpertKernels, AccumulateWritesWeightedRowsAndZeroPadding) {
  const int tokens = 10, top_k = 3, hidden = 6;
  const RouteTable table = block_table(tokens, top_k);
  const int slots = table.blocks * kBlock;
  std::vector<float> weights = random_vector(static_cast<std::size_t>(tokens) * top_k, 211);
  weights[3] = 0.0f;  // a zero route weight gives a zero row, not a skipped one
  for (const BlockInstance& c : kInstances) {
    const int n = c.width;  // the intermediate width
    const Experts down(c.type, 4, hidden, n, 212);
    // Padding slots' activation rows are NaN: a kernel that read them would show it.
    std::vector<float> act = random_vector(static_cast<std::size_t>(slots) * n, 213);
    for (int slot = 0; slot < slots; ++slot) {
      if (table.sorted_routes[slot] >= 0) continue;
      std::fill_n(act.begin() + static_cast<std::ptrdiff_t>(slot) * n, n, std::numeric_limits<float>::quiet_NaN());
    }
    std::vector<float> down_out(static_cast<std::size_t>(slots + kBlock) * hidden, kUntouched);
    const unsigned long long* d = down.table.data();
    const int* be = table.block_experts.data();
    const int* sr = table.sorted_routes.data();
    const float* a = act.data();
    float* o = down_out.data();
    const float* w = weights.data();
    int in = n, out = hidden, blocks = table.blocks;
    void* args[] = {&d, &be, &sr, &a, &o, &w, &in, &out, &blocks};
    const std::string name = std::string(c.prefix) + "_block_accumulate";
    ASSERT_EQ(launch(name, hidden + 1, table.blocks + 1, 64, args), 0) << name;
    for (int slot = 0; slot < slots; ++slot) {
      const int route = table.sorted_routes[slot];
      for (int r = 0; r < hidden; ++r) {
        const float got = down_out[static_cast<std::size_t>(slot) * hidden + r];
        if (route < 0) {
          ASSERT_EQ(got, 0.0f) << name << " padding slot " << slot;
          continue;
        }
        const RefDot dot = down.dot(table.block_experts[slot / kBlock], r, act.data() + static_cast<std::size_t>(slot) * n);
        ASSERT_NEAR(got, weights[route] * dot.value, kTolerance * std::fabs(weights[route]) * dot.magnitude + 1e-6)
            << name << " slot " << slot << " row " << r;
        if (route == 3) {
          ASSERT_EQ(got, 0.0f) << name;
        }
      }
    }
    for (std::size_t i = static_cast<std::size_t>(slots) * hidden; i < down_out.size(); ++i) {
      ASSERT_EQ(down_out[i], kUntouched) << name << " past the table";
    }
  }
}

// IQ4_NL rows of one block whose codes are all 0 (level -127) or all 15
// (level 113), d = 1: with x = 1 on the first octet, gate sums are exactly
// -1016 and 904 and the up sums 904.
Bytes iq4nl_level_rows(const std::vector<int>& codes) {
  Bytes m(18 * codes.size());
  for (std::size_t r = 0; r < codes.size(); ++r) {
    std::uint8_t* block = m.get() + 18 * r;
    block[0] = 0x00;
    block[1] = 0x3C;  // f16 1.0
    for (int k = 0; k < 16; ++k) block[2 + k] = static_cast<std::uint8_t>(codes[r] * 0x11);
  }
  return m;
}

TEST(IqBlockExpertKernels, SiluClampsOnlyTheExponentInGroupedAndBlockForms) {
  const Bytes gate = iq4nl_level_rows({0, 15});
  const Bytes up = iq4nl_level_rows({15, 15});
  std::vector<float> x(32, 0.0f);
  for (int k = 0; k < 8; ++k) x[k] = 1.0f;
  const auto gate_table = address_table({&gate}), up_table = address_table({&up});
  const unsigned long long* g = gate_table.data();
  const unsigned long long* u = up_table.data();
  const float* v = x.data();
  // -1016: a tiny negative number, -1016 / (1 + e^80) times 904, not -0 or NaN;
  // 904: 1 + e^-80 is 1 in float, so the product is exact.
  const double tiny = -1016.0 / (1.0 + std::exp(80.0)) * 904.0;
  auto check = [&](const std::vector<float>& activated, const char* what) {
    EXPECT_NEAR(activated[0], tiny, 1e-5 * std::fabs(tiny)) << what;
    EXPECT_LT(activated[0], 0.0f) << what;
    EXPECT_EQ(activated[1], 904.0f * 904.0f) << what;
  };
  {
    std::vector<float> activated(2, kUntouched);
    float* a = activated.data();
    int in = 32, out = 2, experts = 1;
    void* args[] = {&g, &u, &v, &a, &in, &out, &experts};
    ASSERT_EQ(launch("iq4nl_grouped_swiglu", 2, 1, 64, args), 0);
    check(activated, "iq4nl_grouped_swiglu");
  }
  {
    const std::vector<int> experts = {0};
    std::vector<int> routes(kBlock, -1);
    routes[0] = 0;
    std::vector<float> activated(static_cast<std::size_t>(kBlock) * 2, kUntouched);
    const int* be = experts.data();
    const int* sr = routes.data();
    float* a = activated.data();
    int in = 32, out = 2, top_k = 1, blocks = 1;
    void* args[] = {&g, &u, &be, &sr, &v, &a, &in, &out, &top_k, &blocks};
    ASSERT_EQ(launch("iq4nl_block_swiglu", 2, 1, 64, args), 0);
    check(activated, "iq4nl_block_swiglu");
  }
}

}  // namespace
