// The NVFP4 preparation kernels of the block-scaled FP4 GEMM as emulated
// corpus entries: the tiled scale layout, the weight repacks and
// concatenations read back value by value against the host decode, the FP4
// activation quantizers against a host quantizer with a nearest-even code
// search, the SwiGLU glue and the validation statistics.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "weight_kernels_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/nvfp4/nvfp4_codes.cuh"

__global__ void scale_offset_kernel(const long long* queries, int count, long long* out) {
  for (int i = threadIdx.x; i < count; i += blockDim.x) out[i] = nvfp4_scale_offset(queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]);
}

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

// The tiled scale layout as its description gives it: 128-row by 4-group
// tiles of 512 bytes, numbered along a 128-row band first; inside a tile, row
// r and group g at 16 * (r mod 32) + 4 * (r div 32) + g.
std::size_t tiled_scale_index(std::size_t row, std::size_t group, std::size_t groups_per_row) {
  const std::size_t tiles_per_band = (groups_per_row + 3) / 4;
  const std::size_t tile = (row / 128) * tiles_per_band + group / 4;
  const std::size_t r = row % 128, g = group % 4;
  return 512 * tile + 16 * (r % 32) + 4 * (r / 32) + g;
}
std::size_t tiled_scale_bytes(std::size_t rows, std::size_t groups_per_row) {
  return (rows + 127) / 128 * ((groups_per_row + 3) / 4) * 512;
}

// The two arrays of a GEMM operand, prefilled so that unwritten bytes show.
struct LtOperand {
  std::vector<std::uint8_t> values, scales;
  std::size_t rows, columns;
  LtOperand(std::size_t rows_, std::size_t columns_)
      : values(rows_ * columns_ / 2, 0xAB), scales(tiled_scale_bytes(rows_, columns_ / 16), 0xAB), rows(rows_), columns(columns_) {}
  std::uint8_t code(std::size_t row, std::size_t column) const {
    const std::uint8_t byte = values[row * columns / 2 + column / 2];
    return column % 2 ? byte >> 4 : byte & 15;
  }
  std::uint8_t scale(std::size_t row, std::size_t group) const { return scales[tiled_scale_index(row, group, columns / 16)]; }
  float value(std::size_t row, std::size_t column) const {
    return tv::e4m3_to_f32(scale(row, column / 16)) * tv::kE2m1Values[code(row, column)];
  }
};

// Every value of an operand read back, as a function of (row, column).
template <typename Want>
void expect_operand(const LtOperand& op, Want want, const std::string& what) {
  for (std::size_t r = 0; r < op.rows; ++r) {
    for (std::size_t c = 0; c < op.columns; ++c) {
      const float w = want(r, c);
      if (std::isnan(w)) {
        ASSERT_TRUE(std::isnan(op.value(r, c))) << what << " row " << r << " column " << c;
      } else {
        ASSERT_EQ(op.value(r, c), w) << what << " row " << r << " column " << c;
      }
    }
  }
}

// Scale bytes no (row, group) maps to keep the prefill.
void expect_unmapped_scales_untouched(const LtOperand& op) {
  std::vector<bool> mapped(op.scales.size(), false);
  for (std::size_t r = 0; r < op.rows; ++r)
    for (std::size_t g = 0; g < op.columns / 16; ++g) mapped[tiled_scale_index(r, g, op.columns / 16)] = true;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (!mapped[i]) { ASSERT_EQ(op.scales[i], 0xAB) << "scale byte " << i; }
  }
}

struct NvMatrix {
  Bytes data;
  std::vector<float> decoded;
  int rows, columns;
  NvMatrix(int rows_, int columns_, unsigned seed)
      : data(random_nvfp4_matrix(static_cast<std::int64_t>(rows_) * columns_, seed)), rows(rows_), columns(columns_) {
    decoded = host_decode(GgmlType::NVFP4, data, static_cast<std::int64_t>(rows) * columns);
  }
  float at(std::size_t r, std::size_t c) const { return decoded[r * columns + c]; }
};

TEST(Nvfp4Cublaslt, ScaleOffsetsOfTheTiledLayout) {
  // Eight groups per row: the listed places, then a random spread against
  // the layout's description.
  std::vector<long long> queries = {0, 0, 8, 1, 0, 8, 32, 0, 8, 0, 3, 8, 0, 4, 8, 128, 0, 8, 127, 7, 8};
  const std::vector<long long> listed = {0, 16, 4, 3, 512, 1024, 1023};
  std::mt19937 rng(151);
  for (int i = 0; i < 200; ++i) {
    const long long groups = 1 + rng() % 40;
    queries.insert(queries.end(), {static_cast<long long>(rng() % 600), static_cast<long long>(rng() % groups), groups});
  }
  const int count = static_cast<int>(queries.size() / 3);
  std::vector<long long> out(count);
  const long long* q = queries.data();
  int n = count;
  long long* o = out.data();
  void* args[] = {&q, &n, &o};
  ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::scale_offset_kernel>, false, 1, 1, 64, 0, args), 0);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(out[i], listed[i]) << i;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(out[i], static_cast<long long>(tiled_scale_index(queries[3 * i], queries[3 * i + 1], queries[3 * i + 2])));
  }
}

TEST(Nvfp4Cublaslt, RepackPairsNeighboursAndTilesTheScales) {
  // Codes 0..15 in order in one sub-block: stored as 0x80, 0x91, ..., 0xF7
  // (values eight apart share a byte), repacked as 0x10, 0x32, ..., 0xFE.
  {
    Bytes block(36);
    block.get()[0] = 0x38;  // scale 1.0
    for (int k = 0; k < 8; ++k) block.get()[4 + k] = static_cast<std::uint8_t>(k | ((k + 8) << 4));
    EXPECT_EQ(block.get()[4], 0x80);
    EXPECT_EQ(block.get()[11], 0xF7);
    LtOperand op(1, 64);
    const unsigned char* g = block.get();
    unsigned char* v = op.values.data();
    unsigned char* s = op.scales.data();
    int rows = 1, columns = 64;
    void* args[] = {&g, &v, &s, &rows, &columns};
    ASSERT_EQ(launch_corpus("nvfp4_repack_cublaslt", 1, 1, 256, args), 0);
    for (int p = 0; p < 8; ++p) EXPECT_EQ(op.values[p], static_cast<std::uint8_t>((2 * p) | ((2 * p + 1) << 4))) << p;
    EXPECT_EQ(op.scale(0, 0), 0x38);
  }
  // 130 rows (a second, partial band of tiles) by 192 columns (12 groups,
  // three tiles per band), through a grid smaller than the block count.
  const NvMatrix m(130, 192, 152);
  LtOperand op(130, 192);
  const unsigned char* g = m.data.get();
  unsigned char* v = op.values.data();
  unsigned char* s = op.scales.data();
  int rows = 130, columns = 192;
  void* args[] = {&g, &v, &s, &rows, &columns};
  ASSERT_EQ(launch_corpus("nvfp4_repack_cublaslt", 1, 1, 64, args), 0);
  expect_operand(op, [&](std::size_t r, std::size_t c) { return m.at(r, c); }, "repack");
  expect_unmapped_scales_untouched(op);
}

TEST(Nvfp4Cublaslt, StackedAndConcatenatedExpertRepacks) {
  const int experts = 2, hidden = 128, intermediate = 70;  // 280 stacked rows: three bands
  std::vector<NvMatrix> gates, ups;
  for (int e = 0; e < experts; ++e) {
    gates.emplace_back(intermediate, hidden, 153 + e);
    ups.emplace_back(intermediate, hidden, 155 + e);
  }
  const auto gate_table = address_table({&gates[0].data, &gates[1].data});
  const auto up_table = address_table({&ups[0].data, &ups[1].data});
  LtOperand stacked(2 * experts * intermediate, hidden);
  {
    const unsigned long long* gp = gate_table.data();
    const unsigned long long* up = up_table.data();
    unsigned char* v = stacked.values.data();
    unsigned char* s = stacked.scales.data();
    int in = hidden, out = intermediate, count = experts;
    void* args[] = {&gp, &up, &v, &s, &in, &out, &count};
    ASSERT_EQ(launch_corpus("nvfp4_repack_stacked_moe_cublaslt", 2, 1, 128, args), 0);
  }
  expect_operand(stacked, [&](std::size_t r, std::size_t c) {
    const std::size_t matrix = r / intermediate, row = r % intermediate;
    return matrix < static_cast<std::size_t>(experts) ? gates[matrix].at(row, c) : ups[matrix - experts].at(row, c);
  }, "stacked");

  // Down matrices (130 rows of 128) side by side: 130 rows of 256.
  std::vector<NvMatrix> downs;
  for (int e = 0; e < experts; ++e) downs.emplace_back(130, 128, 157 + e);
  const auto down_table = address_table({&downs[0].data, &downs[1].data});
  LtOperand concat(130, experts * 128);
  {
    const unsigned long long* dp = down_table.data();
    unsigned char* v = concat.values.data();
    unsigned char* s = concat.scales.data();
    int in = 128, out = 130, count = experts;
    void* args[] = {&dp, &v, &s, &in, &out, &count};
    ASSERT_EQ(launch_corpus("nvfp4_repack_concat_down_cublaslt", 3, 1, 64, args), 0);
  }
  expect_operand(concat, [&](std::size_t r, std::size_t c) { return downs[c / 128].at(r, c % 128); }, "concatenated down");
  expect_unmapped_scales_untouched(concat);
}

TEST(Nvfp4Cublaslt, PreparedExpertsConcatenateToTheStackedForms) {
  // Prepared expert of hidden H = 64 and intermediate I = 128: the 2I x H
  // gate/up operand (gate rows, then up rows), then the H x I down operand.
  const int experts = 2, hidden = 64, inter = 128;
  const std::size_t gate_up_values = static_cast<std::size_t>(inter) * hidden;
  const std::size_t gate_up_scales = tiled_scale_bytes(2 * inter, hidden / 16);
  const std::size_t down_offset = gate_up_values + gate_up_scales;
  const std::size_t down_scale_offset = down_offset + static_cast<std::size_t>(hidden) * inter / 2;
  const std::size_t prepared_bytes = down_scale_offset + tiled_scale_bytes(hidden, inter / 16);
  std::vector<NvMatrix> gate_ups, downs;
  std::vector<Bytes> prepared;
  for (int e = 0; e < experts; ++e) {
    gate_ups.emplace_back(2 * inter, hidden, 161 + e);  // rows of whole blocks: gate then up as one matrix
    downs.emplace_back(hidden, inter, 163 + e);
    prepared.emplace_back(prepared_bytes);
    std::memset(prepared.back().get(), 0xAB, prepared_bytes);
    const unsigned char* source[2] = {gate_ups[e].data.get(), downs[e].data.get()};
    unsigned char* values[2] = {prepared.back().get(), prepared.back().get() + down_offset};
    unsigned char* scales[2] = {prepared.back().get() + gate_up_values, prepared.back().get() + down_scale_offset};
    int shape[2][2] = {{2 * inter, hidden}, {hidden, inter}};
    for (int k = 0; k < 2; ++k) {
      void* args[] = {&source[k], &values[k], &scales[k], &shape[k][0], &shape[k][1]};
      ASSERT_EQ(launch_corpus("nvfp4_repack_cublaslt", 2, 1, 256, args), 0);
    }
  }
  const auto native = address_table({&prepared[0], &prepared[1]});
  const unsigned long long* np = native.data();

  LtOperand gate_up(static_cast<std::size_t>(experts) * 2 * inter, hidden);
  {
    unsigned char* v = gate_up.values.data();
    unsigned char* s = gate_up.scales.data();
    unsigned long long value_bytes = gate_up_values, scale_bytes = gate_up_scales;
    int count = experts;
    void* args[] = {&np, &v, &s, &value_bytes, &scale_bytes, &count};
    ASSERT_EQ(launch_corpus("nvfp4_concat_native_gate_up_cublaslt", 5, 1, 256, args), 0);
  }
  expect_operand(gate_up, [&](std::size_t r, std::size_t c) { return gate_ups[r / (2 * inter)].at(r % (2 * inter), c); },
                 "joined gate/up");

  // The prepared down operands side by side are the repack of the plain down
  // matrices side by side, byte for byte.
  LtOperand joined(hidden, static_cast<std::size_t>(experts) * inter), repacked(hidden, static_cast<std::size_t>(experts) * inter);
  {
    unsigned char* v = joined.values.data();
    unsigned char* s = joined.scales.data();
    int in = inter, out = hidden, count = experts;
    unsigned long long d0 = down_offset, d1 = down_scale_offset;
    void* args[] = {&np, &v, &s, &in, &out, &count, &d0, &d1};
    ASSERT_EQ(launch_corpus("nvfp4_concat_native_down_cublaslt", 7, 1, 256, args), 0);
    const auto down_table = address_table({&downs[0].data, &downs[1].data});
    const unsigned long long* dp = down_table.data();
    unsigned char* rv = repacked.values.data();
    unsigned char* rs = repacked.scales.data();
    void* repack_args[] = {&dp, &rv, &rs, &in, &out, &count};
    ASSERT_EQ(launch_corpus("nvfp4_repack_concat_down_cublaslt", 1, 1, 256, repack_args), 0);
  }
  EXPECT_EQ(joined.values, repacked.values);
  EXPECT_EQ(joined.scales, repacked.scales);
  expect_operand(joined, [&](std::size_t r, std::size_t c) { return downs[c / inter].at(r, c % inter); }, "joined down");
}

// The nearest E2M1 code by search, ties to the even code; saturating.
std::uint8_t nearest_code(float v) {
  const float magnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const double a = std::fabs(static_cast<double>(v));
  const std::uint8_t sign = std::signbit(v) ? 8 : 0;
  if (a > 6.0) return 7 | sign;
  std::uint8_t best = 0;
  for (std::uint8_t c = 1; c < 8; ++c) {
    const double d = std::fabs(a - magnitudes[c]), best_d = std::fabs(a - magnitudes[best]);
    if (d < best_d || (d == best_d && (c & 1) == 0)) best = c;
  }
  return best | sign;
}

// One group of 16 quantized on the host: the E4M3 scale of max|v| / 6 (never
// code 0 for a non-zero group), then each value over the scale.
struct HostGroup {
  std::uint8_t scale = 0;
  std::uint8_t codes[16] = {};
};
HostGroup quantize_group(const float* v) {
  HostGroup g;
  float amax = 0.0f;
  for (int k = 0; k < 16; ++k) amax = std::fmax(amax, std::fabs(v[k]));
  if (!(amax > 0.0f)) {
    // Scale code 0: every value times 0, so a -0 keeps its sign bit.
    for (int k = 0; k < 16; ++k) g.codes[k] = nearest_code(v[k] * 0.0f);
    return g;
  }
  g.scale = tv::f32_to_e4m3(amax * (1.0f / 6.0f));
  if (tv::e4m3_to_f32(g.scale) == 0.0f) g.scale = 1;
  const float inverse = 1.0f / tv::e4m3_to_f32(g.scale);
  for (int k = 0; k < 16; ++k) g.codes[k] = nearest_code(v[k] * inverse);
  return g;
}

void expect_group(const LtOperand& op, std::size_t row, std::size_t group, const HostGroup& want, const std::string& what) {
  EXPECT_EQ(op.scale(row, group), want.scale) << what << " scale of row " << row << " group " << group;
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(op.code(row, 16 * group + k), want.codes[k]) << what << " row " << row << " group " << group << " value " << k;
  }
}

TEST(Nvfp4Cublaslt, ActivationQuantizers) {
  // Row 0: an all-zero group, one whose largest magnitude over 6 underflows
  // E4M3 (scale code 1), one beyond 6 * 448 (scale 0x7E, saturated codes),
  // then random groups.
  const int rows = 3, columns = 96;
  std::vector<float> input = random_vector(static_cast<std::size_t>(rows) * columns, 171, 2.0f);
  for (int k = 0; k < 16; ++k) {
    input[k] = 0.0f;
    input[16 + k] = (k - 8) * 1e-5f;
    input[32 + k] = (k - 8) * 1000.0f;
  }
  LtOperand op(rows, columns);
  {
    const float* in = input.data();
    unsigned char* v = op.values.data();
    unsigned char* s = op.scales.data();
    int r = rows, c = columns;
    void* args[] = {&in, &v, &s, &r, &c};
    ASSERT_EQ(launch_corpus("nvfp4_quantize_cublaslt", rows * columns / 16, 1, 32, args), 0);
  }
  EXPECT_EQ(op.scale(0, 0), 0);
  EXPECT_EQ(op.scale(0, 1), 1);
  EXPECT_EQ(op.scale(0, 2), 0x7E);
  EXPECT_EQ(op.code(0, 32), 15);  // -8000 saturates at -6
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < columns / 16; ++g) expect_group(op, r, g, quantize_group(&input[r * columns + 16 * g]), "quantize");
  }
  expect_unmapped_scales_untouched(op);

  // One token as row 0 of 16; rows 1 to 15 written as zeros.
  LtOperand broadcast(16, columns);
  {
    const float* in = input.data() + columns;
    unsigned char* v = broadcast.values.data();
    unsigned char* s = broadcast.scales.data();
    int c = columns;
    void* args[] = {&in, &v, &s, &c};
    ASSERT_EQ(launch_corpus("nvfp4_quantize_broadcast16_cublaslt", columns, 1, 32, args), 0);
  }
  for (int r = 0; r < 16; ++r) {
    for (int g = 0; g < columns / 16; ++g) {
      expect_group(broadcast, r, g, r == 0 ? quantize_group(&input[columns + 16 * g]) : HostGroup{}, "broadcast16");
    }
  }

  // Route-weighted experts side by side in row 0: each value times its
  // route weight, its down scale (1 when there are none) and 32768.
  const int experts = 3, input_size = 32;
  const std::vector<float> activated = random_vector(experts * input_size, 172);
  const std::vector<float> weights = {0.5f, -0.25f, 0.125f};
  const std::vector<float> down_scales = {3e-5f, 1e-4f, 0.0f};
  for (bool with_down : {true, false}) {
    LtOperand weighted(16, experts * input_size);
    const float* a = activated.data();
    const float* w = weights.data();
    const float* d = with_down ? down_scales.data() : nullptr;
    unsigned char* v = weighted.values.data();
    unsigned char* s = weighted.scales.data();
    int in = input_size, count = experts;
    void* args[] = {&a, &w, &d, &v, &s, &in, &count};
    ASSERT_EQ(launch_corpus("nvfp4_quantize_weighted_moe_cublaslt", experts * input_size, 1, 32, args), 0);
    for (int e = 0; e < experts; ++e) {
      const float factor = weights[e] * (with_down ? down_scales[e] : 1.0f) * 32768.0f;
      for (int g = 0; g < input_size / 16; ++g) {
        float group[16];
        for (int k = 0; k < 16; ++k) group[k] = activated[e * input_size + 16 * g + k] * factor;
        expect_group(weighted, 0, e * (input_size / 16) + g, quantize_group(group), "weighted");
        for (int r = 1; r < 16; ++r) expect_group(weighted, r, e * (input_size / 16) + g, HostGroup{}, "weighted");
      }
    }
  }
}

TEST(Nvfp4Cublaslt, SwigluOverTheGemmResultAndTheFinalAdd) {
  const int experts = 2, inter = 3;
  const std::vector<float> gate_scales = {2.0f, 0.5f}, up_scales = {3.0f, 5.0f}, down_scales = {0.25f, 0.0f};
  // Stacked result: all gates, then all ups. Persistent: expert e's gate rows
  // then up rows, in blocks of 2 * inter (grouped) or 2 * inter * 16 floats.
  const std::vector<float> stacked_result = random_vector(2 * experts * inter, 181, 3.0f);
  struct Case {
    const float* gs;
    const float* us;
    const float* ds;
  };
  const Case cases[] = {{nullptr, nullptr, nullptr},
                        {gate_scales.data(), up_scales.data(), down_scales.data()},
                        {gate_scales.data(), nullptr, down_scales.data()}};
  for (const Case& row : cases) {
    Case c = row;
    auto want = [&](int e, float gate, float up) {
      if (c.gs) gate *= c.gs[e];
      if (c.us) {
        // Up over the down scale, which the weighted quantizer puts back; a
        // zero down scale leaves up times its own scale.
        const float d = c.ds ? c.ds[e] : 1.0f;
        up *= d != 0.0f ? c.us[e] / d : c.us[e];
      }
      return expert_silu_reference(gate) * up;
    };
    std::vector<float> activated(experts * inter + 1, 123.0f);
    const float* p = stacked_result.data();
    float* a = activated.data();
    int out = inter, count = experts;
    void* args[] = {&p, &a, &out, &count, &c.gs, &c.us, &c.ds};
    ASSERT_EQ(launch_corpus("nvfp4_stacked_moe_swiglu", 1, 1, 256, args), 0);
    for (int e = 0; e < experts; ++e) {
      for (int r = 0; r < inter; ++r) {
        const double w = want(e, stacked_result[e * inter + r], stacked_result[experts * inter + e * inter + r]);
        EXPECT_NEAR(activated[e * inter + r], w, 1e-5 * std::fabs(w) + 1e-6);
      }
    }
    EXPECT_EQ(activated[experts * inter], 123.0f);
    for (int grouped : {1, 0}) {
      const int block = 2 * inter * (grouped ? 1 : 16);
      const std::vector<float> result = random_vector(experts * block, 182 + grouped, 3.0f);
      const float* rp = result.data();
      void* persistent_args[] = {&rp, &a, &out, &count, &c.gs, &c.us, &c.ds, &grouped};
      ASSERT_EQ(launch_corpus("nvfp4_persistent_moe_swiglu", 1, 1, 256, persistent_args), 0);
      for (int e = 0; e < experts; ++e) {
        for (int r = 0; r < inter; ++r) {
          const double w = want(e, result[e * block + r], result[e * block + inter + r]);
          EXPECT_NEAR(activated[e * inter + r], w, 1e-5 * std::fabs(w) + 1e-6) << "grouped " << grouped;
        }
      }
    }
  }
  // Column 0 of the result (its first `elements` floats) added to the output.
  std::vector<float> matrix = random_vector(300 * 16, 183), output(301, 1.0f);
  const float* m = matrix.data();
  float* o = output.data();
  int elements = 300;
  void* args[] = {&m, &o, &elements};
  ASSERT_EQ(launch_corpus("nvfp4_moe_add_first_column", 2, 1, 256, args), 0);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(output[i], 1.0f + matrix[i]);
  EXPECT_EQ(output[300], 1.0f);
}

TEST(Nvfp4Cublaslt, ValidationKeepsTheLargestMagnitudesAndError) {
  const int experts = 2, inter = 3, hidden = 64, down_input = 64;
  std::vector<NvMatrix> gates, ups, downs;
  for (int e = 0; e < experts; ++e) {
    gates.emplace_back(inter, hidden, 191 + e);
    ups.emplace_back(inter, hidden, 193 + e);
    downs.emplace_back(hidden, down_input, 195 + e);
  }
  const std::vector<float> x = random_vector(hidden, 197);
  auto dot = [&](const NvMatrix& m, int row, const float* v) {
    double s = 0.0;
    for (int c = 0; c < m.columns; ++c) s += static_cast<double>(m.at(row, c)) * v[c];
    return s;
  };
  const int elements = experts * inter;
  std::vector<float> reference(2 * elements);
  for (int i = 0; i < 2 * elements; ++i) {
    const int e = (i < elements ? i : i - elements) / inter;
    reference[i] = static_cast<float>(dot(i < elements ? gates[e] : ups[e], i % inter, x.data()));
  }
  const auto gate_table = address_table({&gates[0].data, &gates[1].data});
  const auto up_table = address_table({&ups[0].data, &ups[1].data});
  for (bool with_nan : {false, true}) {
    std::vector<float> projected(reference);
    projected[4] += 0.5f;
    if (with_nan) projected[1] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> stats(5, 0.0f);
    const unsigned long long* g = gate_table.data();
    const unsigned long long* u = up_table.data();
    const float* in = x.data();
    const float* p = projected.data();
    float* st = stats.data();
    int h = hidden, f = inter, count = experts;
    void* args[] = {&g, &u, &in, &p, &st, &h, &f, &count};
    ASSERT_EQ(launch_corpus("nvfp4_validate_stacked_projection", 2 * elements, 1, 256, args), 0);
    float ref_max = 0.0f, tc_max = 0.0f;
    for (int i = 0; i < 2 * elements; ++i) {
      ref_max = std::max(ref_max, std::fabs(reference[i]));
      tc_max = std::max(tc_max, std::fabs(projected[i]));
    }
    EXPECT_NEAR(stats[0], ref_max, 1e-5 * ref_max);
    EXPECT_NEAR(stats[3], reference[0], 1e-5 * (std::fabs(reference[0]) + 1));
    EXPECT_EQ(stats[4], projected[0]);
    if (with_nan) {
      EXPECT_GE(tv::f32_bits(stats[1]), 0x7FC00000u);
      EXPECT_GE(tv::f32_bits(stats[2]), 0x7FC00000u);
    } else {
      EXPECT_NEAR(stats[1], tc_max, 1e-5 * tc_max);
      EXPECT_NEAR(stats[2], 0.5f, 1e-4);
    }
  }

  // Down: the route-weighted sum over experts, down scales absent counting as 1.
  const std::vector<float> act = random_vector(experts * down_input, 198);
  const std::vector<float> weights = {0.75f, -0.5f}, down_scales = {2.0f, 0.5f};
  const auto down_table = address_table({&downs[0].data, &downs[1].data});
  for (bool with_scales : {false, true}) {
    std::vector<float> projected(hidden);
    for (int r = 0; r < hidden; ++r) {
      double s = 0.0;
      for (int e = 0; e < experts; ++e) s += weights[e] * (with_scales ? down_scales[e] : 1.0f) * dot(downs[e], r, act.data() + e * down_input);
      projected[r] = static_cast<float>(s);
    }
    const float first_reference = projected[0];
    projected[0] -= 0.25f;
    std::vector<float> stats(5, 0.0f);
    const unsigned long long* d = down_table.data();
    const float* a = act.data();
    const float* w = weights.data();
    const float* ds = with_scales ? down_scales.data() : nullptr;
    const float* p = projected.data();
    float* st = stats.data();
    int in = down_input, out = hidden, count = experts;
    void* args[] = {&d, &a, &w, &ds, &p, &st, &in, &out, &count};
    ASSERT_EQ(launch_corpus("nvfp4_validate_down_projection", hidden, 1, 256, args), 0);
    EXPECT_NEAR(stats[3], first_reference, 1e-5 * (std::fabs(first_reference) + 1));
    EXPECT_EQ(stats[4], projected[0]);
    EXPECT_NEAR(stats[2], 0.25f, 1e-4);
  }
}

}  // namespace
