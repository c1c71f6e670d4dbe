// Block layouts and element readers. Blocks are packed here from chosen codes
// and scales the way a quantizer lays them out, then every element is read
// back and compared with the format's value formula.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "quant/block_formats.h"
#include "quant/ggml_types.h"
#include "quant/iq_tables.h"
#include "quant/small_floats.h"
#include "support/test_paths.h"

namespace tv2 = tembrisol::v2;
using tv2::GgmlType;

namespace {

// Comparing bit patterns rather than floats tells -0.0 from 0.0 and keeps NaN payloads visible.
uint32_t bits_of(float f) { return tv2::f32_bits(f); }

// A power-of-two-ish f16 scale keeps the formula exact enough to compare bits.
__attribute__((target("f16c"))) uint16_t f16_bits_of(float f) { return _cvtss_sh(f, 0); }

// Uses the F16C conversion instruction, so it is only called after the CPU check in
// HalfMatchesHardwareOverAllCodes.
__attribute__((target("f16c"))) float hw_half(uint16_t h) { return _cvtsh_ss(h); }

// Lays the blocks out as one contiguous byte buffer, the way a tensor row stores them. A reader's
// element index can then run across block boundaries.
template <typename Block>
std::vector<uint8_t> bytes_of(const std::vector<Block>& blocks) {
  std::vector<uint8_t> out(blocks.size() * sizeof(Block));
  std::memcpy(out.data(), blocks.data(), out.size());
  return out;
}

using Reader = float (*)(const void*, uint64_t);

// Index i runs over every element of every block. With 32-value blocks, i = 40 is element 8 of
// block 1. ASSERT_EQ ends this helper at the first mismatch, so one bad layout reports one element
// rather than hundreds.
void expect_elements(const std::vector<uint8_t>& data, Reader reader, const std::vector<float>& expected,
                     const char* what) {
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(bits_of(reader(data.data(), i)), bits_of(expected[i])) << what << " element " << i;
  }
}

}  // namespace

// All 65536 half codes are checked, subnormals, infinities and NaNs included.
TEST(SmallFloats, HalfMatchesHardwareOverAllCodes) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "this CPU has no F16C to compare with";
  for (uint32_t h = 0; h < 65536; ++h) {
    const float ours = tv2::qwen_half_value(static_cast<uint16_t>(h));
    const float hw = hw_half(static_cast<uint16_t>(h));
    // The hardware sets the quiet bit of a signalling NaN; the integer
    // decode keeps payloads as they are. Everything else must be identical.
    const bool snan = ((h >> 10) & 31) == 31 && (h & 0x3FF) != 0 && (h & 0x200) == 0;
    if (snan) {
      // 0x00400000 is the f32 quiet bit; setting it on the integer decode must give exactly the
      // hardware's answer.
      EXPECT_EQ(bits_of(ours) | 0x00400000u, bits_of(hw)) << std::hex << h;
    } else {
      EXPECT_EQ(bits_of(ours), bits_of(hw)) << std::hex << h;
    }
  }
}

TEST(SmallFloats, HalfE4m3E8m0AndBf16EdgeCodes) {
  // 0x0001 is the smallest subnormal half, 2^-24.
  EXPECT_EQ(tv2::qwen_half_value(0x0001), std::ldexp(1.0f, -24));
  // 0x03FF is the largest subnormal: all ten mantissa bits set times 2^-24.
  EXPECT_EQ(tv2::qwen_half_value(0x03FF), 1023.0f * std::ldexp(1.0f, -24));
  EXPECT_EQ(tv2::qwen_half_value(0x7C00), INFINITY);
  EXPECT_EQ(tv2::qwen_half_value(0xFC00), -INFINITY);
  // The sign bit of 0x8000 must carry through to a negative zero.
  EXPECT_EQ(bits_of(tv2::qwen_half_value(0x8000)), 0x80000000u);
  // The half quiet NaN's mantissa bit 0x200 moves up 13 places to 0x400000 in the f32 result.
  EXPECT_EQ(bits_of(tv2::qwen_half_value(0x7E00)), 0x7FC00000u);

  // 0x38 has exponent field 7 and mantissa 0, so (1 + 0/8) * 2^(7-7) = 1.
  EXPECT_EQ(tv2::e4m3_to_f32(0x38), 1.0f);
  // 0x7E has exponent 15 and mantissa 6, so 1.75 * 2^8 = 448, the largest finite code.
  EXPECT_EQ(tv2::e4m3_to_f32(0x7E), 448.0f);
  // 0x01 is subnormal: 1/8 * 2^-6 = 2^-9.
  EXPECT_EQ(tv2::e4m3_to_f32(0x01), std::ldexp(1.0f, -9));
  // Exponent 15 with mantissa 7 is the only NaN pattern, in both signs.
  EXPECT_TRUE(std::isnan(tv2::e4m3_to_f32(0x7F)));
  EXPECT_TRUE(std::isnan(tv2::e4m3_to_f32(0xFF)));
  EXPECT_EQ(bits_of(tv2::e4m3_to_f32(0x80)), 0x80000000u);
  // Every finite code against the definition (1 + m/8) * 2^(e-7), or m/8 * 2^-6.
  for (int b = 0; b < 256; ++b) {
    const int e = (b >> 3) & 15, m = b & 7;
    // The two NaN codes are skipped, since the formula would give a finite number for them.
    if (e == 15 && m == 7) continue;
    float v = e == 0 ? std::ldexp(m / 8.0f, -6) : std::ldexp(1.0f + m / 8.0f, e - 7);
    if (b & 0x80) v = -v;
    EXPECT_EQ(bits_of(tv2::e4m3_to_f32(static_cast<uint8_t>(b))), bits_of(v)) << b;
  }
  for (int e = 0; e < 256; ++e) {
    // The expected value is 2^(e-128), half of the plain 2^(e-127) E8M0 value.
    EXPECT_EQ(tv2::e8m0_half_scale(static_cast<uint8_t>(e)), std::ldexp(1.0f, e - 128)) << e;
  }
  // bf16 is the top half of an f32: 0x3F80 becomes 0x3F800000, which is 1.0, and 0xC040 becomes
  // 0xC0400000, which is -3.0.
  EXPECT_EQ(tv2::bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(tv2::bf16_to_f32(0xC040), -3.0f);
}

TEST(GgmlTypes, RowBytesAndNames) {
  // Starting at 99 shows that each call writes the block size, including 0 on refusal.
  uint32_t block = 99;
  // 300 Q4_K values give 144 bytes, one 256-value block's worth.
  EXPECT_EQ(tv2::tensor_row_bytes(GgmlType::Q4_K, 300, &block), 144u);
  EXPECT_EQ(block, 256u);
  // F16 has one value per block, so 7 values take 7 * 2 = 14 bytes.
  EXPECT_EQ(tv2::tensor_row_bytes(GgmlType::F16, 7, &block), 14u);
  EXPECT_EQ(block, 1u);
  // NVFP4 and MXFP4 have traits in the table below, yet tensor_row_bytes gives 0 bytes and block 0
  // for them.
  EXPECT_EQ(tv2::tensor_row_bytes(GgmlType::NVFP4, 64, &block), 0u);
  EXPECT_EQ(block, 0u);
  EXPECT_EQ(tv2::tensor_row_bytes(GgmlType::MXFP4, 64, &block), 0u);
  EXPECT_EQ(block, 0u);
  // 640 values make 10 blocks of 64, at 18 bytes each: 180.
  EXPECT_EQ(tv2::tensor_row_bytes(GgmlType::Q2_0, 640, &block), 180u);
  EXPECT_EQ(block, 64u);
  // Id 4 has no type, so the call returns 0 and sets the block to 0.
  EXPECT_EQ(tv2::tensor_row_bytes(static_cast<GgmlType>(4), 64, &block), 0u);
  EXPECT_EQ(block, 0u);

  struct Row { int id; const char* name; uint32_t values, bytes; };
  // Each row gives id, name, values per block and bytes per block. For example, Q4_0 packs 32
  // values into 18 bytes.
  const Row rows[] = {{0, "F32", 1, 4},         {1, "F16", 1, 2},        {2, "Q4_0", 32, 18},
                      {3, "Q4_1", 32, 20},      {6, "Q5_0", 32, 22},     {7, "Q5_1", 32, 24},
                      {8, "Q8_0", 32, 34},      {9, "Q8_1", 32, 36},     {10, "Q2_K", 256, 84},
                      {11, "Q3_K", 256, 110},   {12, "Q4_K", 256, 144},  {13, "Q5_K", 256, 176},
                      {14, "Q6_K", 256, 210},   {15, "Q8_K", 256, 292},  {16, "IQ2_XXS", 256, 66},
                      {17, "IQ2_XS", 256, 74},  {18, "IQ3_XXS", 256, 98}, {19, "IQ1_S", 256, 50},
                      {20, "IQ4_NL", 32, 18},   {21, "IQ3_S", 256, 110}, {22, "IQ2_S", 256, 82},
                      {23, "IQ4_XS", 256, 136}, {24, "I8", 1, 1},        {25, "I16", 1, 2},
                      {26, "I32", 1, 4},        {27, "I64", 1, 8},       {28, "F64", 1, 8},
                      {29, "IQ1_M", 256, 56},   {30, "BF16", 1, 2},      {39, "MXFP4", 32, 17},
                      {40, "NVFP4", 64, 36},    {42, "Q2_0", 64, 18}};
  for (const Row& r : rows) {
    const tv2::GgmlTypeTraits* t = tv2::ggml_type_traits(r.id);
    ASSERT_NE(t, nullptr) << r.id;
    EXPECT_STREQ(t->name, r.name);
    EXPECT_EQ(t->block_values, r.values) << r.name;
    EXPECT_EQ(t->block_bytes, r.bytes) << r.name;
  }
  // Gaps in the id range and negative ids must give no traits.
  for (int id : {4, 5, 31, 38, 41, 43, -1}) EXPECT_EQ(tv2::ggml_type_traits(id), nullptr) << id;
}

// Zeroed blocks pick grid entry 0, sign index 0 and scale code 0, so only d matters in these
// examples.
TEST(IqTables, WorkedExamplesAndSizes) {
  // IQ2_XXS: grid entry 0 with no signs and scale code 0 at d = 1 gives eight 1.0
  // ((1 * 0.5) * 0.25 * 8).
  tv2::BlockIQ2_XXS b2{};
  b2.d = f16_bits_of(1.0f);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(tv2::qwen_iq2xxs_value(&b2, j), 1.0f);
  // IQ1_S: grid entry 0 with scale code 0 and positive delta gives eight -0.875.
  tv2::BlockIQ1_S b1{};
  b1.d = f16_bits_of(1.0f);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(tv2::qwen_iq1s_value(&b1, j), -0.875f);
  // The endpoints of the 16-entry non-linear IQ4_NL table.
  EXPECT_EQ(tv2::kIq4nlValues[0], -127);
  EXPECT_EQ(tv2::kIq4nlValues[15], 113);
  // The sign table's bit 7 makes every entry's popcount even.
  for (int e = 0; e < 128; ++e) {
    // The low seven bits of entry e are e itself.
    EXPECT_EQ(tv2::kIq2xxsSigns[e] & 127, e);
    // Bit 7 is thus a parity bit over the other seven, which lets seven stored bits stand for
    // eight signs.
    EXPECT_EQ(__builtin_popcount(tv2::kIq2xxsSigns[e]) % 2, 0) << e;
  }
  // IQ1 grid bytes are -1, 0 or 1.
  for (unsigned long long entry : tv2::kIq1sGrid) {
    for (int k = 0; k < 8; ++k) {
      // Each byte is read as signed, so 0xFF counts as -1.
      const int v = static_cast<int8_t>(entry >> (8 * k));
      EXPECT_TRUE(v >= -1 && v <= 1);
    }
  }
}

TEST(ElementReaders, NvFp4Q2_0AndMxfp4Layouts) {
  // NVFP4 has 64 values with one E4M3 scale per 16. Byte j of a 16-value group holds value j in
  // its low nibble and value j + 8 in its high nibble, each an E2M1 code.
  tv2::BlockNVFP4 nv{};
  nv.scales[0] = 0x38;  // 1.0
  nv.scales[1] = 0x40;  // 2.0
  nv.qs[0] = 0x72;      // value 0 code 2 (1.0), value 8 code 7 (6.0)
  nv.qs[7] = 0xD0;      // value 15 code 13 (-3.0)
  nv.qs[8] = 0x18;      // value 16 code 8 (zero), value 24 code 1 (0.5 * 2)
  EXPECT_EQ(tv2::qwen_nvfp4_value(&nv, 0), 1.0f);
  EXPECT_EQ(tv2::qwen_nvfp4_value(&nv, 8), 6.0f);
  EXPECT_EQ(tv2::qwen_nvfp4_value(&nv, 15), -3.0f);
  // Code 8 has the sign bit set on a zero magnitude; EXPECT_EQ compares as floats, so a signed
  // zero still equals 0.0f.
  EXPECT_EQ(tv2::qwen_nvfp4_value(&nv, 16), 0.0f);
  // Value 24 is in the second group of 16, so code 1's 0.5 is scaled by scales[1], which is 2.0.
  EXPECT_EQ(tv2::qwen_nvfp4_value(&nv, 24), 1.0f);
  // The bailing reader must agree with the qwen reader on the same bytes.
  EXPECT_EQ(tv2::bailing_nvfp4_value(&nv, 8), 6.0f);
  // The generic reader dispatches NVFP4 to the same layout.
  EXPECT_EQ(tv2::qwen_tensor_value(&nv, GgmlType::NVFP4, 15), -3.0f);

  tv2::BlockQ2_0 q2{};
  // With d = 1.0, each 2-bit code q decodes to q - 1: 0xFF holds four codes of 3, giving 2.0, and
  // 0x55 holds four codes of 1, giving 0.0.
  q2.d = f16_bits_of(1.0f);
  std::memset(q2.qs, 0xFF, sizeof q2.qs);
  for (int j = 0; j < 64; ++j) EXPECT_EQ(tv2::qwen_tensor_value(&q2, GgmlType::Q2_0, j), 2.0f);
  std::memset(q2.qs, 0x55, sizeof q2.qs);
  for (int j = 0; j < 64; ++j) EXPECT_EQ(tv2::qwen_tensor_value(&q2, GgmlType::Q2_0, j), 0.0f);
  // Byte j holds values 4j to 4j + 3 from the low bits up, so 0x1B (binary 00011011) gives value
  // 12 code 3 and value 15 code 0.
  q2.qs[3] = 0x1B;  // values 12..15: codes 3, 2, 1, 0
  EXPECT_EQ(tv2::qwen_q2_0_value(&q2, 12), 2.0f);
  EXPECT_EQ(tv2::qwen_q2_0_value(&q2, 13), 1.0f);
  EXPECT_EQ(tv2::qwen_q2_0_value(&q2, 14), 0.0f);
  EXPECT_EQ(tv2::qwen_q2_0_value(&q2, 15), -1.0f);
}

TEST(ElementReaders, TensorValueRefusesTypesWithoutReader) {
  // A zeroed block is enough, since these types must be refused before any bytes are read.
  uint8_t block[64] = {};
  for (GgmlType t : {GgmlType::Q4_0, GgmlType::IQ1_S, GgmlType::MXFP4, GgmlType::Q4_1, GgmlType::Q8_K}) {
    try {
      tv2::qwen_tensor_value(block, t, 0);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "type " << static_cast<int>(t) << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unsupported Qwen CPU tensor type");
    }
  }
  // 0x3C00 is 1.0 and 0xC000 is -2.0. Reading index 1 checks that F16 is indexed in 2-byte steps.
  const uint16_t halfs[2] = {0x3C00, 0xC000};
  EXPECT_EQ(tv2::qwen_tensor_value(halfs, GgmlType::F16, 1), -2.0f);
  // 0x4040 is bf16 3.0, again read at index 1.
  const uint16_t bf[2] = {0x3F80, 0x4040};
  EXPECT_EQ(tv2::qwen_tensor_value(bf, GgmlType::BF16, 1), 3.0f);
  const float f[2] = {1.5f, -7.25f};
  EXPECT_EQ(tv2::qwen_tensor_value(f, GgmlType::F32, 1), -7.25f);
}

// The list binders hold tensors to is the reader's own set: every listed
// type decodes, every other known type is refused.
TEST(ElementReaders, TensorValueTypesAreTheTypesItReads) {
  // 512 zero bytes hold one block of any listed type; the largest in the table, Q8_K, takes 292
  // bytes.
  alignas(16) uint8_t block[512] = {};
  // Ids 0 to 63 cover every id in the table; unknown ids are skipped so that only known types are
  // judged.
  for (int32_t id = 0; id < 64; ++id) {
    const GgmlType t = static_cast<GgmlType>(id);
    if (tv2::ggml_type_traits(t) == nullptr) continue;
    bool listed = false;
    for (GgmlType l : tv2::kTensorValueTypes) listed = listed || l == t;
    bool read = true;
    try {
      tv2::qwen_tensor_value(block, t, 0);
    } catch (const std::runtime_error&) {
      read = false;
    }
    // A known type must decode exactly when it is listed, and throw exactly when it is not.
    EXPECT_EQ(read, listed) << "type " << id;
  }
}

// ---- Packers: codes and scales in, block bytes out, as a quantizer writes them.

namespace {

// The fixed seed gives the same codes and scales on every run, so a failing element index can be
// reproduced.
std::mt19937 rng(1234);
int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
// An integer from 1 to 1023 times 2^-8 to 2^-14 has at most ten significant bits and a normal half
// exponent, so it converts to f16 exactly.
float rscale() { return std::ldexp(static_cast<float>(rnd(1, 1023)), -rnd(8, 14)); }
// Three blocks per type, so element indices cross block boundaries.
constexpr int kBlocks = 3;

}  // namespace

TEST(ElementReaders, SmallBlockTypes) {
  std::vector<tv2::BlockQ4_1> q41(kBlocks);
  std::vector<tv2::BlockQ5_0> q50(kBlocks);
  std::vector<tv2::BlockQ5_1> q51(kBlocks);
  std::vector<tv2::BlockQ8_0> q80(kBlocks);
  std::vector<tv2::BlockIQ4_NL> nl(kBlocks);
  std::vector<float> e41, e50, e51, e80, enl;
  for (int b = 0; b < kBlocks; ++b) {
    // The min is negative, so Q4_1 and Q5_1 values are shifted down.
    const float d = rscale(), m = -rscale();
    int L[32];
    // Codes take five bits for the Q5 types; Q4_1 and IQ4_NL use only their low nibble.
    for (int& v : L) v = rnd(0, 31);
    q41[b].d = q50[b].d = q51[b].d = q80[b].d = nl[b].d = f16_bits_of(d);
    q41[b].m = q51[b].m = f16_bits_of(m);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      // Byte j holds value j in its low nibble and value j + 16 in its high nibble.
      const uint8_t packed = static_cast<uint8_t>((L[j] & 15) | ((L[j + 16] & 15) << 4));
      q41[b].qs[j] = q50[b].qs[j] = q51[b].qs[j] = nl[b].qs[j] = packed;
    }
    // The fifth bit of value j goes to bit j of the 32-bit qh word.
    for (int j = 0; j < 32; ++j) qh |= static_cast<uint32_t>(L[j] >> 4) << j;
    std::memcpy(q50[b].qh, &qh, 4);
    std::memcpy(q51[b].qh, &qh, 4);
    // The expected values use the decoded half rather than d, so they match what the reader sees
    // bit for bit.
    const float dd = tv2::qwen_half_value(q41[b].d), mm = tv2::qwen_half_value(q41[b].m);
    for (int j = 0; j < 32; ++j) {
      q80[b].qs[j] = static_cast<int8_t>(rnd(-128, 127));
      // Q4_1 is d*q + m, Q5_0 is d*(q - 16), Q5_1 is d*q + m, Q8_0 is d*q, and IQ4_NL is d times
      // the table entry.
      e41.push_back(dd * static_cast<float>(L[j] & 15) + mm);
      e50.push_back(dd * static_cast<float>(L[j] - 16));
      e51.push_back(dd * static_cast<float>(L[j]) + mm);
      e80.push_back(dd * static_cast<float>(q80[b].qs[j]));
      enl.push_back(dd * static_cast<float>(tv2::kIq4nlValues[L[j] & 15]));
    }
  }
  expect_elements(bytes_of(q41), tv2::qwen_q4_1_value, e41, "Q4_1");
  expect_elements(bytes_of(q50), tv2::qwen_q5_0_value, e50, "Q5_0");
  expect_elements(bytes_of(q51), tv2::qwen_q5_1_value, e51, "Q5_1");
  expect_elements(bytes_of(q80), tv2::qwen_q8_0_value, e80, "Q8_0");
  expect_elements(bytes_of(nl), tv2::qwen_iq4nl_value, enl, "IQ4_NL");
  const auto q80b = bytes_of(q80);
  // Index 70 is element 6 of block 2 (70 = 2 * 32 + 6) through the generic reader.
  EXPECT_EQ(tv2::qwen_tensor_value(q80b.data(), GgmlType::Q8_0, 70), e80[70]);
  const auto q50b = bytes_of(q50);
  // Index 45 is element 13 of block 1.
  EXPECT_EQ(tv2::qwen_tensor_value(q50b.data(), GgmlType::Q5_0, 45), e50[45]);
}

TEST(ElementReaders, KQuantTypes) {
  std::vector<tv2::BlockQ2_K> q2(kBlocks);
  std::vector<tv2::BlockQ3_K> q3(kBlocks);
  std::vector<tv2::BlockQ4_K> q4(kBlocks);
  std::vector<tv2::BlockQ5_K> q5(kBlocks);
  std::vector<tv2::BlockQ6_K> q6(kBlocks);
  std::vector<tv2::BlockIQ4_XS> x4(kBlocks);
  std::vector<float> e2, e3, e4, e5, e6, ex;
  for (int b = 0; b < kBlocks; ++b) {
    // One d and dmin per block are shared by all six K-quant types.
    const uint16_t d = f16_bits_of(rscale()), dmin = f16_bits_of(rscale());
    const float fd = tv2::qwen_half_value(d), fm = tv2::qwen_half_value(dmin);
    // Q2_K: 4-bit scale and min per 16 values, 2-bit codes.
    {
      auto& blk = q2[b];
      blk.d = d;
      blk.dmin = dmin;
      int L[256], ls[16], lm[16];
      for (int& v : L) v = rnd(0, 3);
      for (int s = 0; s < 16; ++s) {
        ls[s] = rnd(0, 15);
        lm[s] = rnd(0, 15);
        // Scale in the low nibble and min in the high nibble, one pair per 16 values.
        blk.scales[s] = static_cast<uint8_t>(ls[s] | (lm[s] << 4));
      }
      // Each 128-value half fills 32 bytes. Byte l holds values l, l + 32, l + 64 and l + 96 in
      // successive 2-bit fields.
      for (int j = 0; j < 256; j += 128)
        for (int l = 0; l < 32; ++l)
          blk.qs[j / 4 + l] = static_cast<uint8_t>(L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) | (L[j + l + 96] << 6));
      // Value = d*scale*q - dmin*min, with scale and min chosen by j / 16.
      for (int j = 0; j < 256; ++j)
        e2.push_back((fd * static_cast<float>(ls[j / 16])) * static_cast<float>(L[j]) - fm * static_cast<float>(lm[j / 16]));
    }
    // Q3_K: 6-bit scales, 3-bit codes with the high bit in hmask.
    {
      auto& blk = q3[b];
      // Zeroed first because scales and hmask are filled by OR.
      blk = {};
      blk.d = d;
      int L[256], Ls[16];
      for (int& v : L) v = rnd(0, 7);
      for (int s = 0; s < 16; ++s) {
        Ls[s] = rnd(0, 63);
        const int l = Ls[s];
        // Low nibbles of scales 0 to 7 go to bytes 0 to 7 and those of scales 8 to 15 to the high
        // halves. The top two bits go to byte 8 + s%4 at bit 2*(s/4); scale 5, for example, puts
        // its top bits in bits 2 and 3 of byte 9.
        if (s < 8) blk.scales[s] = static_cast<uint8_t>(l & 15);
        else blk.scales[s - 8] |= static_cast<uint8_t>((l & 15) << 4);
        blk.scales[s % 4 + 8] |= static_cast<uint8_t>((l >> 4) << (2 * (s / 4)));
      }
      for (int j = 0; j < 256; ++j)
        e3.push_back((fd * static_cast<float>(Ls[j / 16] - 32)) * static_cast<float>(L[j] - 4));
      int m = 0;
      uint8_t hm = 1;
      int Lq[256];
      // Codes above 3 store bit 2 in hmask. Byte m is j % 32 and the bit moves up every 32 values,
      // so value j's high bit is bit j / 32 of hmask[j % 32].
      for (int j = 0; j < 256; ++j) {
        Lq[j] = L[j];
        if (Lq[j] > 3) {
          blk.hmask[m] |= hm;
          Lq[j] -= 4;
        }
        if (++m == 32) {
          m = 0;
          hm = static_cast<uint8_t>(hm << 1);
        }
      }
      for (int j = 0; j < 256; j += 128)
        for (int l = 0; l < 32; ++l)
          blk.qs[j / 4 + l] = static_cast<uint8_t>(Lq[j + l] | (Lq[j + l + 32] << 2) | (Lq[j + l + 64] << 4) | (Lq[j + l + 96] << 6));
    }
    // Q4_K and Q5_K: 6-bit scales and mins per 32 values.
    {
      int ls[8], lm[8], L[256];
      uint8_t scales[12] = {};
      for (int s = 0; s < 8; ++s) {
        ls[s] = rnd(0, 63);
        lm[s] = rnd(0, 63);
        // Scales and mins 0 to 3 store all six bits in bytes 0 to 3 and 4 to 7. Numbers 4 to 7 put
        // their low nibbles in bytes 8 to 11 and their top two bits in bits 6 and 7 of bytes 0 to
        // 3 (scale) and 4 to 7 (min); s = 5 uses byte 9, byte 1 and byte 5.
        if (s < 4) {
          scales[s] = static_cast<uint8_t>(ls[s]);
          scales[s + 4] = static_cast<uint8_t>(lm[s]);
        } else {
          scales[s + 4] = static_cast<uint8_t>((ls[s] & 15) | ((lm[s] & 15) << 4));
          scales[s - 4] |= static_cast<uint8_t>((ls[s] >> 4) << 6);
          scales[s] |= static_cast<uint8_t>((lm[s] >> 4) << 6);
        }
      }
      for (int& v : L) v = rnd(0, 31);
      auto& k4 = q4[b];
      auto& k5 = q5[b];
      // Zeroed because the Q5_K qh bits are set by OR.
      k4 = {};
      k5 = {};
      k4.d = k5.d = d;
      k4.dmin = k5.dmin = dmin;
      std::memcpy(k4.scales, scales, 12);
      std::memcpy(k5.scales, scales, 12);
      uint8_t* q = k4.qs;
      // Every 64 values take 32 bytes: value j + l in the low nibble and j + l + 32 in the high
      // nibble.
      for (int j = 0; j < 256; j += 64, q += 32)
        for (int l = 0; l < 32; ++l) q[l] = static_cast<uint8_t>((L[j + l] & 15) | ((L[j + l + 32] & 15) << 4));
      // For each 64-value chunk, the fifth bits of its two 32-value halves go to qh[j] at two
      // adjacent bits. m1 and m2 move up two places per chunk, so chunk 2 uses bits 4 and 5.
      uint8_t m1 = 1, m2 = 2;
      q = k5.qs;
      for (int n = 0; n < 256; n += 64, q += 32) {
        for (int j = 0; j < 32; ++j) {
          int l1 = L[n + j], l2 = L[n + j + 32];
          if (l1 > 15) { l1 -= 16; k5.qh[j] |= m1; }
          if (l2 > 15) { l2 -= 16; k5.qh[j] |= m2; }
          q[j] = static_cast<uint8_t>(l1 | (l2 << 4));
        }
        m1 = static_cast<uint8_t>(m1 << 2);
        m2 = static_cast<uint8_t>(m2 << 2);
      }
      for (int j = 0; j < 256; ++j) {
        const float sc = fd * static_cast<float>(ls[j / 32]), mn = fm * static_cast<float>(lm[j / 32]);
        // Q4_K sees only the low four bits of the same codes; Q5_K sees all five.
        e4.push_back(sc * static_cast<float>(L[j] & 15) - mn);
        e5.push_back(sc * static_cast<float>(L[j]) - mn);
      }
    }
    // Q6_K: signed 8-bit scales per 16 values, 6-bit codes.
    {
      auto& blk = q6[b];
      blk = {};
      blk.d = d;
      int L[256];
      for (int& v : L) v = rnd(0, 63);
      // Q6_K scales are signed bytes, one per 16 values.
      for (int s = 0; s < 16; ++s) blk.scales[s] = static_cast<int8_t>(rnd(-128, 127));
      uint8_t* ql = blk.ql;
      uint8_t* qh = blk.qh;
      // Per 128 values there are 64 ql bytes and 32 qh bytes. ql[l] holds the low nibbles of
      // values l and l + 64, and ql[l + 32] those of l + 32 and l + 96. qh[l] holds the four 2-bit
      // high parts.
      for (int j = 0; j < 256; j += 128, ql += 64, qh += 32) {
        for (int l = 0; l < 32; ++l) {
          ql[l] = static_cast<uint8_t>((L[j + l] & 15) | ((L[j + l + 64] & 15) << 4));
          ql[l + 32] = static_cast<uint8_t>((L[j + l + 32] & 15) | ((L[j + l + 96] & 15) << 4));
          qh[l] = static_cast<uint8_t>((L[j + l] >> 4) | ((L[j + l + 32] >> 4) << 2) | ((L[j + l + 64] >> 4) << 4) |
                                       ((L[j + l + 96] >> 4) << 6));
        }
      }
      for (int j = 0; j < 256; ++j)
        e6.push_back((fd * static_cast<float>(blk.scales[j / 16])) * static_cast<float>(L[j] - 32));
    }
    // IQ4_XS: 6-bit scales per 32 values, non-linear 4-bit codes.
    {
      auto& blk = x4[b];
      blk = {};
      blk.d = d;
      int L[256], ls[8];
      for (int& v : L) v = rnd(0, 15);
      for (int ib = 0; ib < 8; ++ib) {
        ls[ib] = rnd(0, 63);
        // scales_h holds the top two bits of scale ib at bit 2*ib, and scales_l a nibble per
        // scale. Each 32 values take 16 qs bytes: value j low, j + 16 high.
        blk.scales_h = static_cast<uint16_t>(blk.scales_h | ((ls[ib] >> 4) << (2 * ib)));
        blk.scales_l[ib / 2] |= static_cast<uint8_t>((ls[ib] & 15) << (4 * (ib % 2)));
        for (int j = 0; j < 16; ++j)
          blk.qs[16 * ib + j] = static_cast<uint8_t>(L[32 * ib + j] | (L[32 * ib + 16 + j] << 4));
      }
      for (int j = 0; j < 256; ++j)
        ex.push_back((fd * static_cast<float>(ls[j / 32] - 32)) * static_cast<float>(tv2::kIq4nlValues[L[j]]));
    }
  }
  expect_elements(bytes_of(q2), tv2::qwen_q2k_value, e2, "Q2_K");
  expect_elements(bytes_of(q3), tv2::qwen_q3k_value, e3, "Q3_K");
  expect_elements(bytes_of(q4), tv2::qwen_q4k_value, e4, "Q4_K");
  expect_elements(bytes_of(q5), tv2::qwen_q5k_value, e5, "Q5_K");
  expect_elements(bytes_of(q6), tv2::qwen_q6k_value, e6, "Q6_K");
  expect_elements(bytes_of(x4), tv2::qwen_iq4xs_value, ex, "IQ4_XS");
}

TEST(ElementReaders, IqCodebookTypes) {
  std::vector<tv2::BlockIQ2_XXS> a(kBlocks);
  std::vector<tv2::BlockIQ2_XS> bxs(kBlocks);
  std::vector<tv2::BlockIQ2_S> c(kBlocks);
  std::vector<tv2::BlockIQ3_XXS> e(kBlocks);
  std::vector<tv2::BlockIQ3_S> f(kBlocks);
  std::vector<tv2::BlockIQ1_S> g(kBlocks);
  std::vector<tv2::BlockIQ1_M> h(kBlocks);
  std::vector<float> ea, eb, ec, ee, ef, eg, eh;
  // sgn negates v when bit k of the sign pattern is set.
  auto sgn = [](int bits, int k, float v) { return (bits >> k) & 1 ? -v : v; };
  // Grid bytes are unsigned magnitudes for the IQ2 and IQ3 grids; sbyte8 reads the signed IQ1 grid
  // bytes.
  auto byte8 = [](unsigned long long entry, int k) { return static_cast<float>(static_cast<uint8_t>(entry >> (8 * k))); };
  auto sbyte8 = [](unsigned long long entry, int k) { return static_cast<float>(static_cast<int8_t>(entry >> (8 * k))); };
  for (int blk = 0; blk < kBlocks; ++blk) {
    const uint16_t d16 = f16_bits_of(rscale());
    const float d = tv2::qwen_half_value(d16);
    // IQ2_XXS: per 32 values, four grid bytes then signs (7 bits x 4) and a scale.
    {
      auto& B = a[blk];
      B.d = d16;
      // Every 32 values take 8 bytes: four grid indices, then a word with four 7-bit sign indices
      // in bits 0 to 27 and the scale in bits 28 to 31.
      auto* q = reinterpret_cast<uint8_t*>(B.qs);
      for (int ib = 0; ib < 8; ++ib) {
        const int s = rnd(0, 15);
        uint32_t w = static_cast<uint32_t>(s) << 28;
        int idx[4], sg[4];
        for (int l = 0; l < 4; ++l) {
          idx[l] = rnd(0, 255);
          sg[l] = rnd(0, 127);
          q[8 * ib + l] = static_cast<uint8_t>(idx[l]);
          w |= static_cast<uint32_t>(sg[l]) << (7 * l);
        }
        std::memcpy(q + 8 * ib + 4, &w, 4);
        // d * (s + 0.5) * 0.25, the same formula as the worked example at the top of IqTables.
        const float db = (d * (static_cast<float>(s) + 0.5f)) * 0.25f;
        for (int l = 0; l < 4; ++l)
          for (int k = 0; k < 8; ++k) ea.push_back(sgn(tv2::kIq2xxsSigns[sg[l]], k, db * byte8(tv2::kIq2xxsGrid[idx[l]], k)));
      }
    }
    // IQ2_XS: 9-bit grid index and 7-bit sign index per 8 values; two scales per 32.
    {
      auto& B = bxs[blk];
      B.d = d16;
      for (int ib = 0; ib < 8; ++ib) {
        const int s1 = rnd(0, 15), s2 = rnd(0, 15);
        B.scales[ib] = static_cast<uint8_t>(s1 | (s2 << 4));
        for (int l = 0; l < 4; ++l) {
          const int idx = rnd(0, 511), sg = rnd(0, 127);
          // The low 9 bits are the grid index; the high 7 bits are the sign index into
          // kIq2xxsSigns.
          B.qs[4 * ib + l] = static_cast<uint16_t>(idx | (sg << 9));
          // The first two groups of 8 use the low-nibble scale s1 and the last two use s2.
          const float db = (d * (static_cast<float>(l < 2 ? s1 : s2) + 0.5f)) * 0.25f;
          for (int k = 0; k < 8; ++k) eb.push_back(sgn(tv2::kIq2xxsSigns[sg], k, db * byte8(tv2::kIq2xsGrid[idx], k)));
        }
      }
    }
    // IQ2_S: 10-bit grid index (low byte + 2 bits of qh), a free sign byte per 8 values.
    {
      auto& B = c[blk];
      B = {};
      B.d = d16;
      for (int ib = 0; ib < 8; ++ib) {
        const int s1 = rnd(0, 15), s2 = rnd(0, 15);
        B.scales[ib] = static_cast<uint8_t>(s1 | (s2 << 4));
        for (int l = 0; l < 4; ++l) {
          const int idx = rnd(0, 1023), sg = rnd(0, 255);
          // The index's low byte goes to qs[0..31] and its top two bits to qh[ib] at bit 2*l. The
          // sign byte is stored as is in qs[32 + ...], with no table lookup.
          B.qs[4 * ib + l] = static_cast<uint8_t>(idx & 255);
          B.qh[ib] |= static_cast<uint8_t>((idx >> 8) << (2 * l));
          B.qs[32 + 4 * ib + l] = static_cast<uint8_t>(sg);
          const float db = (d * (static_cast<float>(l < 2 ? s1 : s2) + 0.5f)) * 0.25f;
          for (int k = 0; k < 8; ++k) ec.push_back(sgn(sg, k, db * byte8(tv2::kIq2sGrid[idx], k)));
        }
      }
    }
    // IQ3_XXS: a grid index per 4 values, a sign/scale word per 32.
    {
      auto& B = e[blk];
      B.d = d16;
      for (int ib = 0; ib < 8; ++ib) {
        const int s = rnd(0, 15);
        uint32_t w = static_cast<uint32_t>(s) << 28;
        // IQ3_XXS halves the scale where the IQ2 types quarter it.
        const float db = (d * (static_cast<float>(s) + 0.5f)) * 0.5f;
        int sg[4];
        for (int l = 0; l < 4; ++l) {
          sg[l] = rnd(0, 127);
          w |= static_cast<uint32_t>(sg[l]) << (7 * l);
        }
        // The sign and scale words follow the 64 index bytes.
        std::memcpy(B.qs + 64 + 4 * ib, &w, 4);
        for (int l = 0; l < 4; ++l) {
          for (int half = 0; half < 2; ++half) {
            const int idx = rnd(0, 255);
            // Each 8 values use two indices of four grid bytes each; sign bit 4*half + k covers
            // the pair.
            B.qs[8 * ib + 2 * l + half] = static_cast<uint8_t>(idx);
            for (int k = 0; k < 4; ++k)
              ee.push_back(sgn(tv2::kIq2xxsSigns[sg[l]], 4 * half + k,
                               db * static_cast<float>(static_cast<uint8_t>(tv2::kIq3xxsGrid[idx] >> (8 * k)))));
          }
        }
      }
    }
    // IQ3_S: 9-bit grid index per 4 values (bit 8 in qh), free sign bytes, 4-bit scales per 32.
    {
      auto& B = f[blk];
      B = {};
      B.d = d16;
      int sc[8];
      for (int ib = 0; ib < 8; ++ib) sc[ib] = rnd(0, 15);
      for (int k = 0; k < 4; ++k) B.scales[k] = static_cast<uint8_t>(sc[2 * k] | (sc[2 * k + 1] << 4));
      for (int ib = 0; ib < 8; ++ib) {
        // The IQ3_S scale is odd: d * (1 + 2*sc).
        const float db = d * static_cast<float>(1 + 2 * sc[ib]);
        int signs[4];
        // One free sign byte per 8 values; signs[q / 2] covers two 4-value grid entries.
        for (int l = 0; l < 4; ++l) B.signs[4 * ib + l] = static_cast<uint8_t>(signs[l] = rnd(0, 255));
        for (int q = 0; q < 8; ++q) {
          const int idx = rnd(0, 511);
          B.qs[8 * ib + q] = static_cast<uint8_t>(idx & 255);
          // Bit 8 of grid index q goes to bit q of qh[ib].
          B.qh[ib] |= static_cast<uint8_t>((idx >> 8) << q);
          for (int k = 0; k < 4; ++k)
            ef.push_back(sgn(signs[q / 2], 4 * (q % 2) + k,
                             db * static_cast<float>(static_cast<uint8_t>(tv2::kIq3sGrid[idx] >> (8 * k)))));
        }
      }
    }
    // IQ1_S: 11-bit grid index per 8 values, a 16-bit word of index bits, scale and delta per 32.
    {
      auto& B = g[blk];
      B.d = d16;
      for (int ib = 0; ib < 8; ++ib) {
        const int s = rnd(0, 7), neg = rnd(0, 1);
        // Each qh word holds three high index bits per group at bit 3*l (bits 0 to 11), the scale
        // in bits 12 to 14, and the delta's sign in bit 15.
        uint16_t hw = static_cast<uint16_t>((s << 12) | (neg << 15));
        const float dl = d * static_cast<float>(2 * s + 1);
        const float delta = neg ? -0.125f : 0.125f;
        for (int l = 0; l < 4; ++l) {
          const int idx = rnd(0, 2047);
          B.qs[4 * ib + l] = static_cast<uint8_t>(idx & 255);
          hw = static_cast<uint16_t>(hw | ((idx >> 8) << (3 * l)));
          // Value = d * (2s + 1) * (grid byte + delta), with delta ±0.125.
          for (int k = 0; k < 8; ++k) eg.push_back(dl * (sbyte8(tv2::kIq1sGrid[idx], k) + delta));
        }
        B.qh[ib] = hw;
      }
    }
    // IQ1_M: 11-bit grid index per 8 values with a delta bit each; 3-bit scales per
    // 16 values; the f16 super scale spread over the top nibbles of the scale words.
    {
      auto& B = h[blk];
      B = {};
      uint16_t w[4] = {};
      int s16[16];
      for (int k = 0; k < 16; ++k) {
        s16[k] = rnd(0, 7);
        // Four 3-bit scales per 16-bit word, in bits 0 to 11.
        w[k / 4] = static_cast<uint16_t>(w[k / 4] | (s16[k] << (3 * (k % 4))));
      }
      // Nibble k of the f16 scale's bits goes into the top nibble of word k.
      for (int k = 0; k < 4; ++k) w[k] = static_cast<uint16_t>(w[k] | (((d16 >> (4 * k)) & 15) << 12));
      std::memcpy(B.scales, w, 8);
      for (int grp = 0; grp < 32; ++grp) {
        const int idx = rnd(0, 2047), neg = rnd(0, 1);
        B.qs[grp] = static_cast<uint8_t>(idx & 255);
        // Each qh byte covers two groups: per nibble, three high index bits and the delta sign in
        // bit 3.
        B.qh[grp / 2] |= static_cast<uint8_t>((((idx >> 8) & 7) | (neg << 3)) << (4 * (grp % 2)));
        // Groups are 8 values and scales cover 16, so group grp uses scale grp / 2.
        const float dl = d * static_cast<float>(2 * s16[grp / 2] + 1);
        for (int k = 0; k < 8; ++k) eh.push_back(dl * (sbyte8(tv2::kIq1sGrid[idx], k) + (neg ? -0.125f : 0.125f)));
      }
    }
  }
  expect_elements(bytes_of(a), tv2::qwen_iq2xxs_value, ea, "IQ2_XXS");
  expect_elements(bytes_of(bxs), tv2::qwen_iq2xs_value, eb, "IQ2_XS");
  expect_elements(bytes_of(c), tv2::qwen_iq2s_value, ec, "IQ2_S");
  expect_elements(bytes_of(e), tv2::qwen_iq3xxs_value, ee, "IQ3_XXS");
  expect_elements(bytes_of(f), tv2::qwen_iq3s_value, ef, "IQ3_S");
  expect_elements(bytes_of(g), tv2::qwen_iq1s_value, eg, "IQ1_S");
  expect_elements(bytes_of(h), tv2::qwen_iq1m_value, eh, "IQ1_M");
}


// The checked-in codebook include is exactly what the generator makes of the
// shared table text: the numbers were not edited by hand.
TEST(IqTables, CheckedInIncludeMatchesGenerator) {
  const std::string shared = tembrisol::test::shared_dir();
  // The test needs the shared table text and is skipped without it.
  if (shared.empty()) GTEST_SKIP() << "shared data folder not found (set TEMBRISOL_SHARED_DIR)";
  // Skipped when python3 cannot run, so the result does not depend on the test machine having it.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string out = tembrisol::test::temp_dir() + "/iq_codebooks.inc";
  const std::string src = std::string(TEMBRISOL_SOURCE_DIR);
  const std::string cmd = "python3 " + src + "/tools/gen_iq_codebooks.py " + shared + "/data/iq-codebooks.txt " + out;
  // The generator writes into the temp directory, so the checked-in include is only read here.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const std::string generated = slurp(out);
  ASSERT_FALSE(generated.empty());
  // A byte-for-byte comparison, so any hand edit or formatting change to the include fails the
  // test.
  EXPECT_EQ(generated, slurp(src + "/native/src/kernels/iq/iq_codebooks.inc"));
}
