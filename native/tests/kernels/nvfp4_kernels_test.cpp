// NVFP4 corpus decoders and kernels: the E4M3 and E2M1 decodes against the
// host's, the E2M1 encoder against a nearest-even search, the cooperative
// element load against the host decode, and every NVFP4 kernel against the
// host decode in double (the warp forms also against their block forms).
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "weight_kernels_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/nvfp4/nvfp4_codes.cuh"

// A stride loop over the thread index, so any block size covers both tables; with the 64 threads
// used below, each thread fills four of the 256 scale entries and at most one of the 16 code
// entries.
__global__ void decode_tables_kernel(float* scales, float* codes) {
  for (int i = threadIdx.x; i < 256; i += blockDim.x) scales[i] = ue4m3_to_float(i);
  for (int i = threadIdx.x; i < 16; i += blockDim.x) codes[i] = fp4_e2m1_to_float(i);
}

// Each input yields its own code and a pair built from the input and its negation; the test
// expects the input's code in the low nibble and the negation's code in the high nibble.
__global__ void encode_kernel(const float* in, int count, unsigned int* codes, unsigned int* pairs) {
  for (int i = threadIdx.x; i < count; i += blockDim.x) {
    codes[i] = fp4_e2m1_encode(in[i]);
    pairs[i] = fp4x2_e2m1_encode(in[i], -in[i]);
  }
}

// Whole warps walk the elements lane by lane, as the kernels do.
__global__ void element_walk_kernel(const unsigned char* packed, int count, float* shared_load, float* direct) {
  // Each element is decoded twice, through `nvfp4_value` and through `nvfp4_weight_at`, so both
  // paths can be checked against one host decode at every thread count.
  for (int i = threadIdx.x; i < count; i += blockDim.x) {
    shared_load[i] = nvfp4_value(packed, i);
    direct[i] = nvfp4_weight_at(packed, i);
  }
}

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

// A relative bound: each check multiplies it by the reference's sum of absolute terms and adds a
// small absolute floor for sums near zero.
constexpr double kTolerance = 2e-5;

// Only the entry, the fiber flag, the thread count and the argument array vary between launches
// here; the other launch arguments are fixed.
int launch_test(tv::KernelEntryFn entry, bool fibers, unsigned threads, void** args) {
  return tv::launch_emulated_entry(entry, fibers, 1, 1, threads, 0, args);
}

TEST(Nvfp4Codes, DecodeTablesMatchTheHostDecoders) {
  std::vector<float> scales(256), codes(16);
  float* s = scales.data();
  float* c = codes.data();
  // Each slot points at a local that holds the argument value, so these locals must stay alive
  // until the launch returns.
  void* args[] = {&s, &c};
  ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::decode_tables_kernel>, false, 64, args), 0);
  // Compares bit patterns rather than float values, so a sign difference on zero or any difference
  // between NaN encodings counts as a mismatch.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(tv::f32_bits(scales[b]), tv::f32_bits(tv::e4m3_to_f32(static_cast<std::uint8_t>(b)))) << "byte " << b;
  }
  // The top binade is finite; only 0x7F and 0xFF are NaN.
  EXPECT_EQ(scales[0x7E], 448.0f);
  EXPECT_EQ(scales[0x01], 1.0f / 512.0f);
  EXPECT_EQ(scales[0x00], 0.0f);
  // `signbit` is needed because -0 compares equal to +0.
  EXPECT_TRUE(std::signbit(scales[0x80]) && scales[0x80] == 0.0f);
  EXPECT_TRUE(std::isnan(scales[0x7F]) && std::isnan(scales[0xFF]));
  const float magnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  for (int code = 0; code < 16; ++code) {
    // `code & 7` drops the sign bit, so codes 0..7 and 8..15 share one magnitude table.
    EXPECT_EQ(std::fabs(codes[code]), magnitudes[code & 7]) << code;
    EXPECT_EQ(std::signbit(codes[code]), code >= 8) << code;  // code 8 is -0
  }
}

// The nearest E2M1 code by search, ties to the even code; saturating; NaN 7.
unsigned int nearest_code(float v) {
  // NaN maps to 7, the largest positive code, before any distance is taken.
  if (std::isnan(v)) return 7;
  const float magnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const double a = std::fabs(static_cast<double>(v));
  const unsigned int sign = std::signbit(v) ? 8u : 0u;
  // Anything above 6, infinity included, saturates to 7 with the input's sign, so +inf gives 7 and
  // -inf gives 15.
  if (a > 6.0) return 7u | sign;
  unsigned int best = 0;
  for (unsigned int c = 1; c < 8; ++c) {
    const double d = std::fabs(a - magnitudes[c]), best_d = std::fabs(a - magnitudes[best]);
    // An equal distance replaces the best code only when the new code is even. For 0.25, codes 0
    // and 1 tie and 0 stays; for 0.75, codes 1 and 2 tie and 2 wins; for 5.0, codes 6 and 7 tie
    // and 6 stays.
    if (d < best_d || (d == best_d && (c & 1) == 0)) best = c;
  }
  // The sign is ORed in after the search, so -0.0 gives 8 and -2.9 gives 5|8 = 13.
  return best | sign;
}

TEST(Nvfp4Codes, EncodeRoundsToNearestWithTiesToEvenAndSaturates) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, unsigned int>> listed = {
      {0.25f, 0}, {0.26f, 1}, {0.75f, 2}, {1.25f, 2}, {1.75f, 4}, {2.5f, 4},   {3.5f, 6},
      {5.0f, 6},  {5.01f, 7}, {inf, 7},   {-inf, 15}, {nan, 7},   {-0.0f, 8}, {-2.9f, 13}};
  std::vector<float> in;
  for (const auto& [v, code] : listed) in.push_back(v);
  // Steps of 1/64 from -9.375 to 9.375 are exact in float and land on every midpoint between
  // neighbouring magnitudes (0.25, 1.25, 2.5, 5.0, ...) as well as on values past the saturation
  // point.
  for (int i = -600; i <= 600; ++i) in.push_back(static_cast<float>(i) / 64.0f);  // every midpoint and beyond 6
  std::vector<unsigned int> codes(in.size()), pairs(in.size());
  const float* p = in.data();
  int count = static_cast<int>(in.size());
  unsigned int* c = codes.data();
  unsigned int* pr = pairs.data();
  void* args[] = {&p, &count, &c, &pr};
  ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::encode_kernel>, false, 128, args), 0);
  // The listed cases sit at the start of `in`, so their indices match `listed`.
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(codes[i], listed[i].second) << "value " << listed[i].first;
  for (std::size_t i = listed.size(); i < in.size(); ++i) EXPECT_EQ(codes[i], nearest_code(in[i])) << "value " << in[i];
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The high nibble is checked against the search on the negated input; for NaN the negation is
    // still NaN, so both nibbles are expected to be 7.
    EXPECT_EQ(pairs[i], codes[i] | (nearest_code(-in[i]) << 4)) << "pair of " << in[i];
  }
}

TEST(Nvfp4Codes, CooperativeAndDirectLoadsEqualTheHostDecode) {
  const int count = 1024;
  const Bytes m = random_nvfp4_matrix(count, 111);
  const std::vector<float> want = host_decode(GgmlType::NVFP4, m, count);
  std::vector<float> shared_load(count), direct(count);
  const unsigned char* p = m.get();
  int n = count;
  float* a = shared_load.data();
  float* b = direct.data();
  void* args[] = {&p, &n, &a, &b};
  // The same arguments serve every thread count; each pass overwrites both output arrays, and
  // exact equality is required because all three paths decode the same bits.
  for (unsigned threads : {32u, 96u, 256u}) {
    ASSERT_EQ(launch_test(&tv::kernel_entry<&corpus::element_walk_kernel>, true, threads, args), 0);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(shared_load[i], want[i]) << "threads " << threads << " element " << i;
      ASSERT_EQ(direct[i], want[i]) << "element " << i;
    }
  }
}

// Holds `count` random NVFP4 matrices, with seeds spaced by five, alongside their host decodes;
// element counts are widened to 64 bits before multiplying.
struct Nvfp4Matrices {
  std::vector<Bytes> data;
  std::vector<std::vector<float>> decoded;
  int rows, columns;
  Nvfp4Matrices(int count, int rows_, int columns_, unsigned seed) : rows(rows_), columns(columns_) {
    for (int i = 0; i < count; ++i) {
      data.push_back(random_nvfp4_matrix(static_cast<std::int64_t>(rows) * columns, seed + 5 * i));
      decoded.push_back(host_decode(GgmlType::NVFP4, data.back(), static_cast<std::int64_t>(rows) * columns));
    }
  }
  // Widens the input row to double and takes the reference dot with the host-decoded row, so
  // kernels are measured against a double-precision result.
  RefDot dot(int matrix, int row, const float* x) const {
    std::vector<double> xd(x, x + columns);
    return reference_dot(decoded[matrix], row, columns, xd.data());
  }
  // Lists the matrices in the order of `which`, repeats allowed, and builds the kernels' address
  // table from that list; each index must be below the matrix count.
  std::vector<unsigned long long> table(const std::vector<int>& which) const {
    std::vector<const Bytes*> list;
    for (int i : which) list.push_back(&data[i]);
    return address_table(list);
  }
};

TEST(Nvfp4Kernels, MatrixVectorAndPromptKernelsMatchTheHostDecode) {
  const int outputs = 11, n = 192, tokens = 3;  // 11 rows: the second warp block is partial
  const Nvfp4Matrices m(2, outputs, n, 121);
  const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 122);
  const unsigned char* p = m.data[0].get();
  const float* v = x.data();
  int in = n, out = outputs;
  float scale = 0.5f;
  // One extra entry holds the 123 sentinel, which catches any write past the last row.
  std::vector<float> block(outputs + 1, 123.0f), warp(outputs + 1, 123.0f);
  float* b = block.data();
  float* w = warp.data();
  void* block_args[] = {&p, &v, &b, &in, &out, &scale};
  void* warp_args[] = {&p, &v, &w, &in, &out, &scale};
  // The block form gets one block per output row; the warp form gets ceil(11/8) = 2 blocks.
  ASSERT_EQ(launch_corpus("nvfp4_matvec_transposed", outputs, 1, 256, block_args), 0);
  ASSERT_EQ(launch_corpus("nvfp4_matvec_transposed_warp", (outputs + 7) / 8, 1, 256, warp_args), 0);
  for (int r = 0; r < outputs; ++r) {
    const RefDot d = m.dot(0, r, x.data());
    // Both forms apply the 0.5 scale to the whole sum, so the reference is 0.5 times the exact
    // dot.
    EXPECT_NEAR(block[r], 0.5 * d.value, kTolerance * d.magnitude + 1e-7) << "block row " << r;
    EXPECT_NEAR(warp[r], 0.5 * d.value, kTolerance * d.magnitude + 1e-7) << "warp row " << r;
    EXPECT_NEAR(warp[r], block[r], kTolerance * d.magnitude + 1e-7) << "warp against block, row " << r;
  }
  EXPECT_EQ(block[outputs], 123.0f);
  EXPECT_EQ(warp[outputs], 123.0f);

  // One expert's gate/up pair: the scales apply to the sums, before SiLU.
  {
    const unsigned char* g = m.data[0].get();
    const unsigned char* u = m.data[1].get();
    std::vector<float> activated(outputs);
    float* a = activated.data();
    float gate_scale = 4.0f, up_scale = -0.25f;
    void* args[] = {&g, &u, &v, &a, &in, &out, &gate_scale, &up_scale};
    ASSERT_EQ(launch_corpus("nvfp4_swiglu_transposed", outputs, 1, 128, args), 0);
    for (int r = 0; r < outputs; ++r) {
      const RefDot gd = m.dot(0, r, x.data()), ud = m.dot(1, r, x.data());
      const double want = expert_silu_reference(4.0 * gd.value) * (-0.25 * ud.value);
      // A product-rule bound: the gate sum's error, taken through the gate scale and SiLU's slope
      // with headroom (5 against 4), times |up|, plus a bound on the gate output, 4|g| + 1, times
      // the up sum's error.
      EXPECT_NEAR(activated[r], want, kTolerance * (5.0 * gd.magnitude * std::fabs(ud.value) + (4.0 * std::fabs(gd.value) + 1.0) * ud.magnitude) + 1e-6);
    }
  }
  // Several token rows, per (row, token).
  {
    std::vector<float> rows_out(tokens * outputs + 1, 123.0f);
    float* o = rows_out.data();
    int t = tokens;
    void* args[] = {&p, &v, &o, &in, &out, &t, &scale};
    // The grid is rows by tokens; token k reads input at `k*n` and writes output row-major by
    // token, at `k*outputs + r`.
    ASSERT_EQ(launch_corpus("nvfp4_matmul_rows", outputs, tokens, 64, args), 0);
    for (int k = 0; k < tokens; ++k) {
      for (int r = 0; r < outputs; ++r) {
        const RefDot d = m.dot(0, r, x.data() + k * n);
        EXPECT_NEAR(rows_out[k * outputs + r], 0.5 * d.value, kTolerance * d.magnitude + 1e-7);
      }
    }
    EXPECT_EQ(rows_out[tokens * outputs], 123.0f);
  }
}

TEST(Nvfp4Kernels, TiledMatmulWritesEveryTokenAndRowOnce) {
  // 33 tokens by 33 rows: the second tile in each direction holds one of each.
  const int outputs = 33, n = 128, tokens = 33;
  // 33 = 32 + 1, so ceil(33/32) = 2 tiles in each direction. This kernel takes no scale, so the
  // reference is the plain dot.
  const Nvfp4Matrices m(1, outputs, n, 131);
  const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 132);
  // 64 sentinel entries trail the real output, and all of them must survive the launch.
  std::vector<float> out(tokens * outputs + 64, 123.0f);
  const unsigned char* p = m.data[0].get();
  const float* v = x.data();
  float* o = out.data();
  int in = n, size = outputs, rows = tokens;
  void* args[] = {&p, &v, &o, &in, &size, &rows};
  ASSERT_EQ(launch_corpus("nvfp4_matmul_tiled", (outputs + 31) / 32, (tokens + 31) / 32, 256, args), 0);
  for (int t = 0; t < tokens; ++t) {
    for (int r = 0; r < outputs; ++r) {
      const RefDot d = m.dot(0, r, x.data() + t * n);
      EXPECT_NEAR(out[t * outputs + r], d.value, kTolerance * d.magnitude + 1e-7) << "token " << t << " row " << r;
    }
  }
  for (std::size_t i = tokens * outputs; i < out.size(); ++i) EXPECT_EQ(out[i], 123.0f);
}

TEST(Nvfp4Kernels, GroupedFormsMatchTheHostDecode) {
  const int experts = 3, intermediate = 10, hidden = 9, n = 128;
  const Nvfp4Matrices gate(experts, intermediate, n, 141), up(experts, intermediate, n, 142);
  const Nvfp4Matrices down(experts, hidden, n, 143);
  const std::vector<float> x = random_vector(static_cast<std::size_t>(3) * n, 144);
  // Nine scales, one per route slot of the rows forms; the grouped forms index them by expert slot
  // and so read only the first three.
  const std::vector<float> gate_scales = {2.0f, 0.5f, -1.0f, 3.0f, 0.25f, 1.5f, 1.0f, 2.5f, 0.75f};
  const std::vector<float> up_scales = {0.5f, 1.5f, 2.0f, -0.5f, 1.0f, 0.125f, 4.0f, 1.0f, 0.5f};
  auto expect_swiglu = [&](float got, int matrix, int row, const float* xt, float gs, float us, const std::string& what) {
    const RefDot g = gate.dot(matrix, row, xt), u = up.dot(matrix, row, xt);
    const double want = expert_silu_reference(gs * g.value) * (us * u.value);
    // The gate error is scaled by 1.2, a bound on SiLU's slope, and multiplied by the up output's
    // size; the up error is multiplied by the gate output's size plus 0.3 of absolute allowance.
    const double slack = kTolerance * (1.2 * std::fabs(gs) * g.magnitude * std::fabs(us * u.value) +
                                       (std::fabs(gs * g.value) + 0.3) * std::fabs(us) * u.magnitude) + 1e-6;
    EXPECT_NEAR(got, want, slack) << what << " row " << row;
  };

  // Decode SwiGLU, block and warp forms, without and with the second-level scales.
  const std::vector<int> order = {1, 2, 0};
  // With order {1, 2, 0}, table position e points at matrix `order[e]`. The kernels must follow
  // the table, not the position, which is why the checks below use `order[e]`.
  const auto gate_table = gate.table(order), up_table = up.table(order);
  for (bool scaled : {false, true}) {
    std::vector<float> block(experts * intermediate + 1, 123.0f), warp(experts * intermediate + 1, 123.0f);
    const unsigned long long* g = gate_table.data();
    const unsigned long long* u = up_table.data();
    const float* v = x.data();
    float* b = block.data();
    float* w = warp.data();
    int in = n, out = intermediate, count = experts;
    // In the unscaled pass null scale arrays are passed, and the expected values use 1.0 for both
    // scales.
    const float* gs = scaled ? gate_scales.data() : nullptr;
    const float* us = scaled ? up_scales.data() : nullptr;
    void* block_args[] = {&g, &u, &v, &b, &in, &out, &count, &gs, &us};
    void* warp_args[] = {&g, &u, &v, &w, &in, &out, &count, &gs, &us};
    // Block form: one block per intermediate row for each expert; tiled form: ceil(10/8) = 2
    // blocks per expert.
    ASSERT_EQ(launch_corpus("nvfp4_grouped_swiglu", intermediate, experts, 256, block_args), 0);
    ASSERT_EQ(launch_corpus("nvfp4_grouped_swiglu_tiled", (intermediate + 7) / 8, experts, 256, warp_args), 0);
    for (int e = 0; e < experts; ++e) {
      for (int r = 0; r < intermediate; ++r) {
        const float s0 = scaled ? gate_scales[e] : 1.0f, s1 = scaled ? up_scales[e] : 1.0f;
        // Outputs are laid out expert-major, at `e*intermediate + r`.
        expect_swiglu(block[e * intermediate + r], order[e], r, x.data(), s0, s1, "nvfp4_grouped_swiglu");
        expect_swiglu(warp[e * intermediate + r], order[e], r, x.data(), s0, s1, "nvfp4_grouped_swiglu_tiled");
      }
    }
    EXPECT_EQ(block[experts * intermediate], 123.0f);
    EXPECT_EQ(warp[experts * intermediate], 123.0f);
  }

  // Decode accumulate, block and warp forms: added into the output.
  {
    const auto down_table = down.table(order);
    const std::vector<float> act = random_vector(static_cast<std::size_t>(experts) * n, 145);
    const std::vector<float> weights = {0.5f, -1.25f, 2.0f};
    const std::vector<float> base = random_vector(hidden, 146);
    for (const char* kernel : {"nvfp4_grouped_accumulate", "nvfp4_grouped_accumulate_tiled"}) {
      // The output starts as `base` with a trailing sentinel, because these kernels add into what
      // is already there.
      std::vector<float> output(base);
      output.push_back(123.0f);
      const unsigned long long* d = down_table.data();
      const float* a = act.data();
      float* o = output.data();
      const float* w = weights.data();
      int in = n, out = hidden, count = experts;
      void* args[] = {&d, &a, &o, &w, &in, &out, &count};
      // Only the tiled kernel packs eight rows per block, so its grid is ceil(9/8) = 2 instead of
      // 9.
      const bool tiled = std::string(kernel).find("tiled") != std::string::npos;
      ASSERT_EQ(launch_corpus(kernel, tiled ? (hidden + 7) / 8 : hidden, 1, 256, args), 0);
      for (int r = 0; r < hidden; ++r) {
        double want = 0.0, magnitude = 0.0;
        for (int e = 0; e < experts; ++e) {
          // Expert slot e reads its own activation row at `e*n` and its matrix through `order[e]`;
          // the weighted sums of all three experts add to one hidden vector.
          const RefDot dot = down.dot(order[e], r, act.data() + e * n);
          want += weights[e] * dot.value;
          magnitude += std::fabs(weights[e]) * dot.magnitude;
        }
        EXPECT_NEAR(output[r], base[r] + want, kTolerance * magnitude + 1e-6) << kernel << " row " << r;
      }
      EXPECT_EQ(output[hidden], 123.0f) << kernel;
    }
  }

  // Rows forms: token 0 claims five routes of three, token 1 none, token 2 two;
  // the second-level scales are indexed by route slot.
  const int tokens = 3, top_k = 3;
  // A count above top_k is clamped, so token 0 uses all three slots; token 2 uses ranks 0 and 1.
  const std::vector<int> counts = {5, 0, 2};
  // Slot `t*top_k + rank` picks a matrix, so slots 3..5 and 8 are listed but never used.
  const std::vector<int> which = {0, 2, 1, 1, 0, 2, 2, 2, 0};
  const auto rows_gate = gate.table(which), rows_up = up.table(which), rows_down = down.table(which);
  {
    // No separate sentinel entry: unused slots must keep 123 themselves.
    std::vector<float> activated(tokens * top_k * intermediate, 123.0f);
    const unsigned long long* g = rows_gate.data();
    const unsigned long long* u = rows_up.data();
    const int* k = counts.data();
    const float* v = x.data();
    float* a = activated.data();
    int in = n, out = intermediate, tk = top_k, rows = tokens;
    const float* gs = gate_scales.data();
    const float* us = up_scales.data();
    void* args[] = {&g, &u, &k, &v, &a, &in, &out, &tk, &rows, &gs, &us};
    ASSERT_EQ(launch_corpus("nvfp4_grouped_swiglu_rows", intermediate, tokens * top_k, 256, args), 0);
    for (int slot = 0; slot < tokens * top_k; ++slot) {
      // For example, slot 7 gives t = 2 and rank = 1 < min(2, 3), so it is filled using matrix
      // `which[7]` = 2 and scales[7].
      const int t = slot / top_k, rank = slot % top_k;
      for (int r = 0; r < intermediate; ++r) {
        if (rank >= std::min(counts[t], top_k)) {
          EXPECT_EQ(activated[slot * intermediate + r], 123.0f) << "empty slot " << slot;
        } else {
          expect_swiglu(activated[slot * intermediate + r], which[slot], r, x.data() + t * n, gate_scales[slot],
                        up_scales[slot], "nvfp4_grouped_swiglu_rows slot " + std::to_string(slot));
        }
      }
    }
  }
  {
    // One activation row and one routing weight per slot, so `act + slot*n` pairs with
    // `weights[slot]`.
    const std::vector<float> act = random_vector(static_cast<std::size_t>(tokens) * top_k * n, 147);
    const std::vector<float> weights = random_vector(tokens * top_k, 148);
    const std::vector<float> base = random_vector(static_cast<std::size_t>(tokens) * hidden, 149);
    std::vector<float> output(base);
    const unsigned long long* d = rows_down.data();
    const float* a = act.data();
    float* o = output.data();
    const float* w = weights.data();
    const int* k = counts.data();
    int in = n, out = hidden, tk = top_k, rows = tokens;
    void* args[] = {&d, &a, &o, &w, &k, &in, &out, &tk, &rows};
    // The grid is hidden rows by tokens; each block sums over that token's used ranks.
    ASSERT_EQ(launch_corpus("nvfp4_grouped_accumulate_rows", hidden, tokens, 256, args), 0);
    for (int t = 0; t < tokens; ++t) {
      for (int r = 0; r < hidden; ++r) {
        double want = 0.0, magnitude = 0.0;
        for (int rank = 0; rank < std::min(counts[t], top_k); ++rank) {
          const int slot = t * top_k + rank;
          const RefDot dot = down.dot(which[slot], r, act.data() + slot * n);
          want += weights[slot] * dot.value;
          magnitude += std::fabs(weights[slot]) * dot.magnitude;
        }
        // A token with no routes must leave its base row bit-for-bit unchanged, so exact equality
        // is required here.
        if (counts[t] == 0) {
          EXPECT_EQ(output[t * hidden + r], base[t * hidden + r]);
        } else {
          EXPECT_NEAR(output[t * hidden + r], base[t * hidden + r] + want, kTolerance * magnitude + 1e-6) << "token " << t;
        }
      }
    }
  }
}

}  // namespace
