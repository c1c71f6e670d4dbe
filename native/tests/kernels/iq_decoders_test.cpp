// The corpus IQ decoders, called from small test kernels compiled through the
// CPU prelude like the corpus itself: per-value decoders against the host's
// element readers bit for bit, and every grouped form (octets, int8 group
// words, table-staged words, group dots) against the per-value decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "weight_kernels_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/iq/iq_block_formats.cuh"
#include "kernels/iq/iq_int8_decoders.cuh"

// The enumerator values are the integers passed as `type` to the kernels below. Each switch falls
// to its `default` for the last type it handles, so the order of the cases matters only for that
// default.
enum IqType { kIq2xxs, kIq2xs, kIq2s, kIq3xxs, kIq3s, kIq4nl, kIq4xs, kIq1s, kIq1m };

// Decodes value `a` of the tensor on its own, with no shared state. Any selector not matched
// above, kIq1m included, reaches iq1m_value.
__device__ float iq_value(int type, const unsigned char* packed, long long a) {
  switch (type) {
    case kIq2xxs: return iq2xxs_value(packed, a);
    case kIq2xs: return iq2xs_value(packed, a);
    case kIq2s: return iq2s_value(packed, a);
    case kIq3xxs: return iq3xxs_value(packed, a);
    case kIq3s: return iq3s_value(packed, a);
    case kIq4nl: return iq4nl_value(packed, a);
    case kIq4xs: return iq4xs_value(packed, a);
    case kIq1s: return iq1s_value(packed, a);
    default: return iq1m_value(packed, a);
  }
}

// Block-stride loop: thread t decodes t, t + blockDim.x, and so on. With the single 256-thread
// block of corpus_values and count 1024, each thread writes four values, and no two threads share
// an index.
__global__ void iq_values_kernel(const unsigned char* packed, int type, int count, float* out) {
  for (int i = threadIdx.x; i < count; i += blockDim.x) out[i] = iq_value(type, packed, i);
}

// Octet O of the tensor (values 8O .. 8O + 7), addressed as the callers do:
// super-block O >> 5, octet O & 31.
__global__ void iq_octets_kernel(const unsigned char* packed, int type, int octets, float* out) {
  // There are 32 octets per 256-value super-block. For example, octet 37 is super-block 1, octet
  // 5, and its values land at 296 .. 303.
  for (int o = threadIdx.x; o < octets; o += blockDim.x) {
    float v[8];
    switch (type) {
      case kIq2xxs: iq2xxs_octet(packed, o >> 5, o & 31, v); break;
      case kIq2xs: iq2xs_octet(packed, o >> 5, o & 31, v); break;
      case kIq2s: iq2s_octet(packed, o >> 5, o & 31, v); break;
      case kIq3xxs: iq3xxs_octet(packed, o >> 5, o & 31, v); break;
      case kIq3s: iq3s_octet(packed, o >> 5, o & 31, v); break;
      case kIq4nl: iq4nl_octet(packed, o >> 5, o & 31, v); break;
      case kIq4xs: iq4xs_octet(packed, o >> 5, o & 31, v); break;
      // The default is kIq1s. There is no IQ1_M octet decoder, and OctetsEqualEightPerValueDecodes
      // skips that type.
      default: iq1s_octet(packed, o >> 5, o & 31, v); break;
    }
    // Writing octet o to 8o .. 8o + 7 keeps the output in host element order, so it can be
    // compared index by index.
    for (int k = 0; k < 8; ++k) out[8 * o + k] = v[k];
  }
}

// Fills the eight int words of 32-value group g, four signed bytes each, and the scales for its
// first and second 16 values. kIq1m is the default here.
__device__ void iq_decode(int type, const unsigned char* row, int g, int (&w)[8], float* lo, float* hi) {
  switch (type) {
    case kIq2xxs: iq2xxs_q8_decode(row, g, w, lo, hi); break;
    case kIq2xs: iq2xs_q8_decode(row, g, w, lo, hi); break;
    case kIq2s: iq2s_q8_decode(row, g, w, lo, hi); break;
    case kIq3xxs: iq3xxs_q8_decode(row, g, w, lo, hi); break;
    case kIq3s: iq3s_q8_decode(row, g, w, lo, hi); break;
    case kIq4nl: iq4nl_q8_decode(row, g, w, lo, hi); break;
    case kIq4xs: iq4xs_q8_decode(row, g, w, lo, hi); break;
    case kIq1s: iq1s_q8_decode(row, g, w, lo, hi); break;
    default: iq1m_q8_decode(row, g, w, lo, hi); break;
  }
}

// Per group: eight words and the two half scales (plain decoders, or with
// `staged` the table copier, a block barrier and the `_t` decoder).
__global__ void iq_q8_decode_kernel(const unsigned char* row, int type, int groups, int staged,
                                    unsigned char* tables, int* words, float* scales) {
  // The copiers fill `tables` before any decoding. The barrier makes every thread wait until the
  // whole table is written before a `_t` decoder reads it.
  if (staged) {
    if (type == kIq2xxs) iq2xxs_q8_tables(tables);
    if (type == kIq3xxs) iq3xxs_q8_tables(tables);
    if (type == kIq1s) iq1s_q8_tables(tables);
    __syncthreads();
  }
  // Each group is decoded independently, so after the barrier the threads share only the read-only
  // tables.
  for (int g = threadIdx.x; g < groups; g += blockDim.x) {
    int w[8];
    float lo = 0.0f, hi = 0.0f;
    // The plain and staged paths write the same outputs. The test requires them to match bit for
    // bit for the three staged types.
    if (!staged) {
      iq_decode(type, row, g, w, &lo, &hi);
    } else if (type == kIq2xxs) {
      iq2xxs_q8_decode_t(row, g, w, &lo, &hi, tables);
    } else if (type == kIq3xxs) {
      iq3xxs_q8_decode_t(row, g, w, &lo, &hi, tables);
    } else {
      iq1s_q8_decode_t(row, g, w, &lo, &hi, tables);
    }
    // Eight words and two scales per group, laid out at 8g and 2g so the host can index them
    // directly.
    for (int k = 0; k < 8; ++k) words[8 * g + k] = w[k];
    scales[2 * g] = lo;
    scales[2 * g + 1] = hi;
  }
}

// One group dot per thread-stride step, taken against the int8 vector codes and their half scales.
// IQ4_NL has no case and is skipped by GroupDotsMatchTheReference.
__global__ void iq_q8_group_kernel(const unsigned char* row, int type, int groups, const signed char* vector,
                                   const __half* vector_scales, float* dots) {
  for (int g = threadIdx.x; g < groups; g += blockDim.x) {
    switch (type) {
      case kIq2xxs: dots[g] = iq2xxs_q8_group(row, vector, vector_scales, g); break;
      case kIq2xs: dots[g] = iq2xs_q8_group(row, vector, vector_scales, g); break;
      case kIq2s: dots[g] = iq2s_q8_group(row, vector, vector_scales, g); break;
      case kIq3xxs: dots[g] = iq3xxs_q8_group(row, vector, vector_scales, g); break;
      case kIq3s: dots[g] = iq3s_q8_group(row, vector, vector_scales, g); break;
      case kIq4xs: dots[g] = iq4xs_q8_group(row, vector, vector_scales, g); break;
      case kIq1s: dots[g] = iq1s_q8_group(row, vector, vector_scales, g); break;
      default: dots[g] = iq1m_q8_group(row, vector, vector_scales, g); break;
    }
  }
}

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

// Pairs the host type, used for layout and the host decode, with the selector the test kernels
// switch on.
struct IqCase {
  GgmlType type;
  int test_type;
};
const IqCase kIqTypes[] = {
    {GgmlType::IQ2_XXS, corpus::kIq2xxs}, {GgmlType::IQ2_XS, corpus::kIq2xs}, {GgmlType::IQ2_S, corpus::kIq2s},
    {GgmlType::IQ3_XXS, corpus::kIq3xxs}, {GgmlType::IQ3_S, corpus::kIq3s},   {GgmlType::IQ4_NL, corpus::kIq4nl},
    {GgmlType::IQ4_XS, corpus::kIq4xs},   {GgmlType::IQ1_S, corpus::kIq1s},   {GgmlType::IQ1_M, corpus::kIq1m}};

// Used only to label failure messages.
std::string name_of(GgmlType t) { return tv::ggml_type_name(t); }

// memcpy reads the bits without aliasing the float. A bit compare separates -0 from +0, which ==
// treats as equal.
std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A failed
// launch still returns the vector, which then fails the later comparisons.
std::vector<float> corpus_values(int test_type, const Bytes& m, int count) {
  std::vector<float> got(count);
  const unsigned char* p = m.get();
  int t = test_type, n = count;
  float* out = got.data();
  void* args[] = {&p, &t, &n, &out};
  EXPECT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::iq_values_kernel>, false, 1, 1, 256, 0, args), 0);
  return got;
}

// Writes raw f16 bits at a byte offset. The callers aim it at the leading scale of block 1
// (0x7c00, +inf) and block 2 (0x7e00, NaN).
void set_half(Bytes& m, std::size_t at, std::uint16_t bits) { std::memcpy(m.get() + at, &bits, 2); }

TEST(IqDecoders, PerValueDecodersEqualTheHostDecodersToTheBit) {
  const int count = 1024;
  for (const IqCase& c : kIqTypes) {
    Bytes m = random_matrix(c.type, count, 51);
    const int block_bytes = layout_of(c.type).bytes;
    // An infinite and a NaN scale propagate into every value of their block.
    if (c.type == GgmlType::IQ1_M) {
      // IQ1_M has no leading scale field, so its scale is set through set_iq1m_scale instead of
      // set_half.
      set_iq1m_scale(m.get() + block_bytes, 0x7c00);
      set_iq1m_scale(m.get() + 2 * block_bytes, 0x7e00);
    } else {
      set_half(m, block_bytes, 0x7c00);
      set_half(m, 2 * block_bytes, 0x7e00);
    }
    // Used to map an element to its block. For IQ4_NL (32 values per block), elements 32..63 are
    // block 1 and 64..95 are block 2.
    const int block_values = layout_of(c.type).values;
    const std::vector<float> want = host_decode(c.type, m, count);
    const std::vector<float> got = corpus_values(c.test_type, m, count);
    for (int i = 0; i < count; ++i) {
      const int block = i / block_values;
      // In the poisoned blocks only non-finiteness and NaN agreement are checked, not bits,
      // because a NaN never compares equal and its sign may differ. Every other element must match
      // to the bit.
      if (block == 1 || block == 2) {
        EXPECT_FALSE(std::isfinite(got[i])) << name_of(c.type) << " element " << i;
        EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << name_of(c.type) << " element " << i;
      } else {
        ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << name_of(c.type) << " element " << i;
      }
    }
  }
}

// A block set up by hand and the values the formats define for it.
struct Worked {
  // Label printed on failure.
  const char* what;
  GgmlType type;
  // Writes the hand-made block into a buffer covering 256 values.
  std::function<void(std::uint8_t*)> setup;
  // Pairs of an element index and its exact expected value, checked against both corpus and host.
  std::vector<std::pair<int, float>> values;  // element -> value
};

TEST(IqDecoders, WorkedValues) {
  // kIq1sGrid entry 0 is eight -1 bytes; find an entry whose byte 0 is 0.
  ASSERT_EQ(tv::kIq1sGrid[0], ~0ull);
  int zero_entry = -1;
  for (int i = 0; i < 2048 && zero_entry < 0; ++i) {
    if ((tv::kIq1sGrid[i] & 0xff) == 0) zero_entry = i;
  }
  // Without such an entry the IQ1_S negative-delta case cannot be built.
  ASSERT_GE(zero_entry, 0);
  const auto put16 = [](std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); };
  const auto put32 = [](std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); };
  // The asserts tie these literals to the shared table, so the expectations below cannot drift
  // from it.
  const float level_13 = 13.0f, level_38 = 38.0f;  // kIq4nlValues[9] and [11]
  ASSERT_EQ(tv::kIq4nlValues[9], 13);
  ASSERT_EQ(tv::kIq4nlValues[11], 38);
  // Entry 256 + 5 is what the IQ3_S case selects with qs byte 5 and qh bit 0. Its low byte is
  // element 0's grid value, and scale nibble 1 gives the factor 3.
  const float iq3s_256 = static_cast<float>(tv::kIq3sGrid[256 + 5] & 0xff) * 3.0f;  // d 1, s 1
  // Entry 768 + 7 comes from qs byte 7 with qh bits 3. With scale nibble 0 the factor is 0.125.
  const float iq2s_768 = static_cast<float>(tv::kIq2sGrid[768 + 7] & 0xff) * 0.125f;
  const std::vector<Worked> cases = {
      {"IQ2_XXS d 1, scale 0, index 0, selector 0", GgmlType::IQ2_XXS, [&](std::uint8_t* b) { put16(b, 0x3c00); },
       {{0, 1.0f}, {3, 1.0f}, {7, 1.0f}}},
      {"IQ2_XXS odd selector 1: sign byte 0x81 negates values 0 and 7", GgmlType::IQ2_XXS,
       [&](std::uint8_t* b) { put16(b, 0x3c00); put32(b + 6, 1); },
       {{0, -1.0f}, {1, 1.0f}, {6, 1.0f}, {7, -1.0f}}},
      {"IQ2_XXS even selector 3 leaves value 7 positive", GgmlType::IQ2_XXS,
       [&](std::uint8_t* b) { put16(b, 0x3c00); put32(b + 6, 3); },
       {{0, -1.0f}, {1, -1.0f}, {2, 1.0f}, {7, 1.0f}}},
      {"IQ1_S d 1, qs 0, qh 0", GgmlType::IQ1_S, [&](std::uint8_t* b) { put16(b, 0x3c00); },
       {{0, -0.875f}, {7, -0.875f}}},
      {"IQ1_S negative delta: grid 0 gives a non-zero weight", GgmlType::IQ1_S,
       [&](std::uint8_t* b) {
         put16(b, 0x3c00);
         // The low eight bits of the chosen grid entry go in qs byte 0. The high bits go in the qh
         // word at offset 34.
         b[2] = static_cast<std::uint8_t>(zero_entry & 255);
         // Bit 15 of qh is the delta sign. The grid byte is 0, so element 0 is the delta alone:
         // -0.125 with d = 1.
         put16(b + 34, static_cast<std::uint16_t>(0x8000 | (zero_entry >> 8)));
       },
       {{0, -0.125f}}},
      {"IQ4_XS scale bits 0 give -32, nibble 15 with high bits 3 gives +31", GgmlType::IQ4_XS,
       [&](std::uint8_t* b) {
         put16(b, 0x3c00);
         // The group scale is (low nibble | high bits << 4) - 32. Group 0 gives 0 - 32 = -32, and
         // group 1 gives 15 | 3 << 4 = 63, minus 32, which is 31.
         put16(b + 2, 0x000c);  // group 1: high bits 3
         b[4] = 0xf0;           // group 0 low nibble 0, group 1 low nibble 15
         // Every nibble is code 9, so each weight is the group scale times 13.
         std::memset(b + 8, 0x99, 32);  // code 9 everywhere: level 13
       },
       {{0, -32.0f * level_13}, {31, -32.0f * level_13}, {32, 31.0f * level_13}, {63, 31.0f * level_13}}},
      {"IQ4_NL element 16 is the high nibble of byte 0, element 15 the low nibble of byte 15", GgmlType::IQ4_NL,
       [&](std::uint8_t* b) {
         put16(b, 0x3c00);
         // Byte j's low nibble is element j and its high nibble element j + 16. So 0x90 gives
         // element 0 code 0 (-127) and element 16 code 9 (13).
         b[2] = 0x90;        // element 0 code 0, element 16 code 9
         // 0xb9 gives element 15 code 9 (13) and element 31 code 11 (38).
         b[2 + 15] = 0xb9;   // element 15 code 9, element 31 code 11
       },
       {{0, -127.0f}, {16, level_13}, {15, level_13}, {31, level_38}}},
      {"IQ1_M scale words 0x1000, 0, 0, 0 give the smallest subnormal", GgmlType::IQ1_M,
       [&](std::uint8_t* b) { put16(b + 48, 0x1000); }, {{0, -0.875f * std::ldexp(1.0f, -24)}}},
      {"IQ3_S qh bit reads grid entries 256 to 511", GgmlType::IQ3_S,
       [&](std::uint8_t* b) {
         put16(b, 0x3c00);
         // The qs byte gives the low eight bits of element 0's grid index.
         b[2] = 5;
         // The qh bit adds 256, selecting entry 261.
         b[66] = 1;
         // Scale nibble 1 gives the factor 3 used for iq3s_256.
         b[106] = 1;
       },
       {{0, iq3s_256}}},
      {"IQ2_S qh bits reach grid entries up to 1023", GgmlType::IQ2_S,
       [&](std::uint8_t* b) {
         put16(b, 0x3c00);
         b[2] = 7;
         // Two qh bits add 3 × 256 = 768, selecting entry 775.
         b[66] = 3;
       },
       {{0, iq2s_768}}},
  };
  for (const Worked& w : cases) {
    const TypeLayout l = layout_of(w.type);
    // The buffer spans one 256-value range. For IQ4_NL that is 8 blocks of 18 bytes (144), and for
    // the 256-value types a single block.
    Bytes m(static_cast<std::size_t>(256 / l.values * l.bytes));
    w.setup(m.get());
    // Every Worked type is in kIqTypes, so the scan always sets a selector.
    int test_type = -1;
    for (const IqCase& c : kIqTypes) {
      if (c.type == w.type) test_type = c.test_type;
    }
    const std::vector<float> got = corpus_values(test_type, m, 256);
    const std::vector<float> host = host_decode(w.type, m, 256);
    // Checking the host as well pins both decoders to the hand-derived value, not just to each
    // other.
    for (const auto& [element, value] : w.values) {
      EXPECT_EQ(got[element], value) << w.what << ", element " << element;
      EXPECT_EQ(host[element], value) << w.what << ", element " << element << " (host)";
    }
  }
}

TEST(IqDecoders, OctetsEqualEightPerValueDecodes) {
  for (const IqCase& c : kIqTypes) {
    if (c.type == GgmlType::IQ1_M) continue;  // no octet decoder
    // IQ4_NL: 640 values, two and a half super-blocks of whole 32-value blocks.
    const int count = c.type == GgmlType::IQ4_NL ? 640 : 1024;
    const Bytes m = random_matrix(c.type, count, 52);
    const std::vector<float> want = host_decode(c.type, m, count);
    std::vector<float> got(count, -99.0f);
    const unsigned char* p = m.get();
    int t = c.test_type, octets = count / 8;
    float* out = got.data();
    void* args[] = {&p, &t, &octets, &out};
    ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::iq_octets_kernel>, false, 1, 1, 64, 0, args), 0);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << name_of(c.type) << " element " << i;
    }
  }
}

struct Decoded {
  std::vector<int> words;
  std::vector<float> scales;
};

// The words are pre-filled with 0x55555555 and the scales with -99, so any group the kernel skips
// shows as a mismatch.
Decoded decode_groups(int test_type, const unsigned char* row, int groups, bool staged) {
  Decoded d{std::vector<int>(8 * groups, 0x55555555), std::vector<float>(2 * groups, -99.0f)};
  // Scratch space the staged table copiers write into. The plain path ignores it.
  Bytes tables(2048);
  int t = test_type, gs = groups, st = staged ? 1 : 0;
  unsigned char* tp = tables.get();
  int* wo = d.words.data();
  float* so = d.scales.data();
  // `row` is passed by the address of the parameter, like the other kernel arguments.
  void* args[] = {&row, &t, &gs, &st, &tp, &wo, &so};
  EXPECT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::iq_q8_decode_kernel>, staged, 1, 1, 64, 0, args),
            0);
  return d;
}

TEST(IqDecoders, GroupDecodersGiveThePerValueWeightsAndStagedTwinsAgree) {
  // Two rows of three super-blocks: odd super-blocks and the second row start
  // on addresses that are only 2-byte aligned (all but IQ4_XS and IQ1_M).
  const int n = 768, groups = n / 32;
  for (const IqCase& c : kIqTypes) {
    const Bytes m = random_matrix(c.type, 2 * n, 53);
    const std::vector<float> w = host_decode(c.type, m, 2 * n);
    const TypeLayout l = layout_of(c.type);
    // Types with one scale per group must give bit-equal halves. For IQ2_XS, IQ2_S and IQ1_M at
    // least one group must differ, so swapping lo and hi would be caught.
    const bool one_scale = c.type != GgmlType::IQ2_XS && c.type != GgmlType::IQ2_S && c.type != GgmlType::IQ1_M;
    // The IQ1 int8 words hold only ±1, ±7 or ±9. Those are grid bytes combined with the delta on a
    // scale that has been multiplied up.
    const bool iq1 = c.type == GgmlType::IQ1_S || c.type == GgmlType::IQ1_M;
    for (int row = 0; row < 2; ++row) {
      // Row offset: 768 values of whole blocks. For a 256-value type that is three blocks, so row
      // 1 starts at 3 × bytes.
      const unsigned char* p = m.get() + static_cast<std::size_t>(row) * (n / l.values) * l.bytes;
      const Decoded d = decode_groups(c.test_type, p, groups, false);
      bool halves_differ = false;
      for (int g = 0; g < groups; ++g) {
        const float lo = d.scales[2 * g], hi = d.scales[2 * g + 1];
        if (one_scale) {
          ASSERT_EQ(bits_of(lo), bits_of(hi)) << name_of(c.type) << " group " << g;
        }
        halves_differ = halves_differ || lo != hi;
        for (int e = 0; e < 32; ++e) {
          // Byte e sits in word e / 4 at shift 8 × (e % 4). For example, e = 13 is word 3, bits
          // 8..15, sign-extended through signed char.
          const int byte = static_cast<signed char>(d.words[8 * g + e / 4] >> (8 * (e % 4)));
          if (iq1) {
            ASSERT_TRUE(byte == 9 || byte == 7 || byte == 1 || byte == -1 || byte == -7 || byte == -9)
                << name_of(c.type) << " byte " << byte;
          }
          // Bytes 0..15 use lo and 16..31 use hi. The float product must equal the host weight
          // exactly.
          const float weight = static_cast<float>(byte) * (e < 16 ? lo : hi);
          ASSERT_EQ(bits_of(weight), bits_of(w[row * n + 32 * g + e]))
              << name_of(c.type) << " row " << row << " group " << g << " value " << e;
        }
      }
      if (!one_scale) {
        EXPECT_TRUE(halves_differ) << name_of(c.type);
      }
      // Only these three types have `_t` decoders, and the staged words and scales must equal the
      // plain decode.
      if (c.type == GgmlType::IQ2_XXS || c.type == GgmlType::IQ3_XXS || c.type == GgmlType::IQ1_S) {
        const Decoded staged = decode_groups(c.test_type, p, groups, true);
        EXPECT_EQ(staged.words, d.words) << name_of(c.type);
        for (int i = 0; i < 2 * groups; ++i) EXPECT_EQ(bits_of(staged.scales[i]), bits_of(d.scales[i])) << i;
      }
    }
  }
  // The IQ1_S worked block: words 0 and 1 of group 0 are all -7, scales 1/8.
  Bytes b(50);
  // A block that is zero apart from d = 1, matching the IQ1_S case in WorkedValues.
  const std::uint16_t one = 0x3c00;
  std::memcpy(b.get(), &one, 2);
  const Decoded d = decode_groups(corpus::kIq1s, b.get(), 1, false);
  // 0xf9 is the byte -7, and -7 × 0.125 = -0.875, the per-value result of that worked case.
  EXPECT_EQ(d.words[0], static_cast<int>(0xf9f9f9f9u));
  EXPECT_EQ(d.words[1], static_cast<int>(0xf9f9f9f9u));
  EXPECT_EQ(d.scales[0], 0.125f);
  EXPECT_EQ(d.scales[1], 0.125f);
}

TEST(IqDecoders, GroupDotsMatchTheReference) {
  const int n = 768, groups = n / 32;
  // The reference uses the dequantized codes from q.value rather than the original floats, so both
  // sides see the same activations.
  const Q8Rows q(random_vector(n, 54, 2.0f), n, 1);
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = q.value(0, i);
  for (const IqCase& c : kIqTypes) {
    if (c.type == GgmlType::IQ4_NL) continue;  // no group dot
    const Bytes m = random_matrix(c.type, 2 * n, 55);
    const std::vector<float> w = host_decode(c.type, m, 2 * n);
    for (int row = 0; row < 2; ++row) {
      // Each row spans three 256-value super-blocks of this type.
      const unsigned char* p = m.get() + static_cast<std::size_t>(row) * (n / 256) * layout_of(c.type).bytes;
      std::vector<float> dots(groups);
      int t = c.test_type, gs = groups;
      const signed char* v = q.row_codes(0);
      const std::uint16_t* s = q.row_scales(0);
      float* out = dots.data();
      void* args[] = {&p, &t, &gs, &v, &s, &out};
      ASSERT_EQ(
          tv::launch_emulated_entry(&tv::kernel_entry<&corpus::iq_q8_group_kernel>, false, 1, 1, 64, 0, args), 0);
      for (int g = 0; g < groups; ++g) {
        double want = 0.0, magnitude = 0.0;
        for (int e = 0; e < 32; ++e) {
          // Double products and a running sum of their magnitudes feed the relative tolerance
          // below.
          const double term = static_cast<double>(w[row * n + 32 * g + e]) * x[32 * g + e];
          want += term;
          magnitude += std::fabs(term);
        }
        // An exact integer dot and exact scales: only the last products round.
        EXPECT_NEAR(dots[g], want, 1e-6 * magnitude + 1e-12) << name_of(c.type) << " row " << row << " group " << g;
      }
    }
  }
}

}  // namespace
