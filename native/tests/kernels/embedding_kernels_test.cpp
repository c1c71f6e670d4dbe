// Token-embedding kernels as emulated corpus entries: every table type of the
// weight-type table against the host element decoders, one token and rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_launch.h"
#include "kernels/embedding_tokens.h"
#include "quant/block_formats.h"
#include "quant/ggml_types.h"
#include "quant/small_floats.h"
#include "quant/weight_type_kernels.h"

namespace {

namespace tv = tembrisol::v2;
using namespace corpus_test;
using tv::GgmlType;

// Block layout of one table type. `values` elements are stored in `bytes` bytes; plain float types
// use one element per "block". `random_table` overwrites each offset in `halves` with a finite f16
// scale and the first `e4m3_scales` bytes of each block with E4M3 scale codes, so random code
// bytes never meet a non-finite scale.
struct TableType {
  GgmlType type;
  int values;              // per block
  int bytes;               // per block
  std::vector<int> halves;  // byte offsets of f16 scales in a block
  int e4m3_scales;         // leading E4M3 scale bytes (NVFP4)
};

// Q8_0, for example, packs 32 codes into 34 bytes, with its f16 scale at offset 0. NVFP4 has no
// f16 scale but has four leading E4M3 bytes.
const TableType kTables[] = {
    {GgmlType::F32, 1, 4, {}, 0},          {GgmlType::F16, 1, 2, {}, 0},
    {GgmlType::BF16, 1, 2, {}, 0},         {GgmlType::Q8_0, 32, 34, {0}, 0},
    {GgmlType::Q2_K, 256, 84, {80, 82}, 0}, {GgmlType::Q3_K, 256, 110, {108}, 0},
    {GgmlType::Q4_K, 256, 144, {0, 2}, 0},  {GgmlType::Q5_K, 256, 176, {0, 2}, 0},
    {GgmlType::Q6_K, 256, 210, {208}, 0},   {GgmlType::NVFP4, 64, 36, {}, 4},
    {GgmlType::IQ2_XXS, 256, 66, {0}, 0},   {GgmlType::IQ2_XS, 256, 74, {0}, 0},
    {GgmlType::IQ3_XXS, 256, 98, {0}, 0},   {GgmlType::IQ3_S, 256, 110, {0}, 0},
    {GgmlType::IQ2_S, 256, 82, {0}, 0},     {GgmlType::IQ4_XS, 256, 136, {0}, 0},
};

// Random code bytes with finite scales; floats for the plain types.
std::vector<std::uint8_t> random_table(const TableType& t, std::int64_t elements, unsigned seed) {
  // Rounds up to whole blocks. For Q8_0, 7 rows of 96 give 672 elements and 21 blocks; 64 zero
  // bytes of slack follow the last block.
  const std::int64_t blocks = (elements + t.values - 1) / t.values;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(blocks * t.bytes) + 64, 0);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  // Randomises every block byte first; the passes below then overwrite only the fields that need
  // controlled values.
  for (std::int64_t i = 0; i < blocks * t.bytes; ++i) table[i] = static_cast<std::uint8_t>(byte(rng));
  // The `values == 1` test in the loop condition means only F32, F16 and BF16 tables get normal
  // floats. These are written at 4*i or 2*i depending on the element width.
  for (std::int64_t i = 0; i < elements && t.values == 1; ++i) {
    const float v = normal(rng);
    if (t.type == GgmlType::F32) std::memcpy(&table[4 * i], &v, 4);
    const std::uint16_t h = t.type == GgmlType::F16 ? tv::f32_to_half_bits(v) : tv::f32_to_bf16_bits(v);
    if (t.type != GgmlType::F32) std::memcpy(&table[2 * i], &h, 2);
  }
  // Scales are drawn between 1/256 and 1/16. Plain types have empty `halves` and zero
  // `e4m3_scales`, so this loop writes nothing for them.
  std::uniform_real_distribution<float> scale(1.0f / 256.0f, 1.0f / 16.0f);
  std::uniform_int_distribution<int> e4m3(0x20, 0x50);
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (int field : t.halves) {
      const std::uint16_t h = tv::f32_to_half_bits(scale(rng));
      std::memcpy(&table[b * t.bytes + field], &h, 2);
    }
    // E4M3 codes are restricted to 0x20..0x50 rather than the full byte range.
    for (int s = 0; s < t.e4m3_scales; ++s) table[b * t.bytes + s] = static_cast<std::uint8_t>(e4m3(rng));
  }
  return table;
}

// Returns an empty string when the type has no kernel row or no one-token embedding kernel; `rows`
// selects the multi-token kernel name instead.
std::string kernel_of(GgmlType type, bool rows) {
  const tv::WeightTypeKernels* row = tv::weight_type_kernels(type);
  if (row == nullptr || row->embedding == nullptr) return "";
  return rows ? row->embedding_rows : row->embedding;
}

// Launches the one-token kernel with args (table, output, token, hidden) on `blocks` blocks of 256
// threads. It checks that the 40 guard floats past `hidden` still hold -3, then trims them off.
std::vector<float> gather_one(const std::string& kernel, const std::uint8_t* table, int token, int hidden,
                              unsigned blocks) {
  std::vector<float> out(hidden + 40, -3.0f);
  const unsigned char* p = table;
  float* o = out.data();
  int t = token, h = hidden;
  void* args[] = {&p, &o, &t, &h};
  EXPECT_EQ(launch_emulated(kernel.c_str(), blocks, 1, 256, 0, args), 0) << kernel;
  for (int i = hidden; i < hidden + 40; ++i) EXPECT_EQ(out[i], -3.0f) << kernel << " wrote past hidden";
  out.resize(hidden);
  return out;
}

TEST(EmbeddingKernels, EveryTableTypeGathersTheHostDecodedRow) {
  for (const TableType& t : kTables) {
    const std::string one = kernel_of(t.type, false), rows_kernel = kernel_of(t.type, true);
    ASSERT_FALSE(one.empty()) << static_cast<int>(t.type);
    // Widths that are not whole blocks make rows start inside a block.
    const int hidden = t.values == 1 ? 1000 : t.values == 32 ? 96 : t.values == 64 ? 320 : 768;
    const int vocab = 7;
    const std::vector<std::uint8_t> table = random_table(t, static_cast<std::int64_t>(vocab) * hidden, 17);
    // One block per 256 columns, rounded up: hidden 1000 gives 4, 96 gives 1, 768 gives 3.
    const unsigned grid = (hidden + 255) / 256;
    // The first, an interior and the last of the 7 vocabulary rows.
    for (int token : {0, 5, 6}) {
      const std::vector<float> got = gather_one(one, table.data(), token, hidden, grid);
      // One block walks the row with its grid-stride loop to the same values.
      EXPECT_EQ(gather_one(one, table.data(), token, hidden, 1), got) << one;
      for (int c = 0; c < hidden; ++c) {
        // The host decoder addresses a flat element index. For example, token 5 of a 96-wide table
        // at column 7 is element 487.
        const float want = tv::qwen_tensor_value(table.data(), t.type, static_cast<std::uint64_t>(token) * hidden + c);
        // Equal values (the NVFP4 decoders differ only in the sign of a zero code).
        ASSERT_EQ(got[c], want) << one << " token " << token << " column " << c;
      }
    }
    // Rows: one token per blockIdx.y; blocks past `rows` write nothing, and
    // every row equals the one-token gather bit for bit.
    const std::vector<std::uint32_t> tokens = {6, 0, 3, 3, 5};
    const int rows = static_cast<int>(tokens.size());
    std::vector<float> out(static_cast<std::size_t>(rows + 1) * hidden, -3.0f);
    const unsigned char* p = table.data();
    const std::uint32_t* tp = tokens.data();
    float* o = out.data();
    int r = rows, h = hidden;
    // The rows kernel takes (table, token list, output, row count, hidden).
    void* args[] = {&p, &tp, &o, &r, &h};
    // The grid's y extent is rows + 2, so two y-blocks have no token. `out` keeps one spare row of
    // -3 to catch writes past the last row.
    ASSERT_EQ(launch_emulated(rows_kernel.c_str(), grid, rows + 2, 256, 0, args), 0) << rows_kernel;
    for (int row = 0; row < rows; ++row) {
      const std::vector<float> single = gather_one(one, table.data(), static_cast<int>(tokens[row]), hidden, grid);
      // memcmp compares bit patterns, which is stricter than the value equality used against the
      // host decode.
      EXPECT_EQ(std::memcmp(single.data(), &out[static_cast<std::size_t>(row) * hidden], 4 * hidden), 0)
          << rows_kernel << " row " << row;
    }
    // The spare row after the last token row must be untouched.
    for (int i = rows * hidden; i < (rows + 1) * hidden; ++i) ASSERT_EQ(out[i], -3.0f) << rows_kernel;
  }
}

TEST(EmbeddingKernels, SixteenBitWordsDecodeExactly) {
  struct Case {
    std::uint16_t bits;
    float f16, bf16;
  };
  const float inf = INFINITY;
  const Case cases[] = {
      {0x3C00, 1.0f, std::ldexp(1.0f, -7) * 1.46875f},
      {0x3F80, 1.875f, 1.0f},
      {0x0001, std::ldexp(1.0f, -24), 0.0f},
      {0x03FF, std::ldexp(1023.0f, -24), 0.0f},
      {0x8000, -0.0f, 0.0f},
      {0x7C00, inf, 0.0f},
      {0xFC00, -inf, 0.0f},
  };
  std::vector<std::uint16_t> words;
  for (const Case& c : cases) words.push_back(c.bits);
  // The NaN word has no `cases` entry; it is appended after them and is covered only by the
  // bitwise check.
  words.push_back(0x7E00);  // f16 quiet NaN
  const int hidden = static_cast<int>(words.size());
  for (GgmlType type : {GgmlType::F16, GgmlType::BF16}) {
    const std::vector<float> got =
        gather_one(kernel_of(type, false), reinterpret_cast<const std::uint8_t*>(words.data()), 0, hidden, 1);
    for (int i = 0; i < hidden; ++i) {
      // Comparing bits makes NaN payloads and the sign of zero count, which value equality would
      // ignore.
      const float want = type == GgmlType::F16 ? tv::qwen_half_value(words[i]) : tv::bf16_to_f32(words[i]);
      EXPECT_EQ(bits_of(got[i]), bits_of(want)) << static_cast<int>(type) << " word " << std::hex << words[i];
    }
    // Stops at hidden - 1 so the NaN word, which has no case, is skipped.
    for (int i = 0; i < hidden - 1 && type == GgmlType::F16; ++i) EXPECT_EQ(got[i], cases[i].f16) << i;
  }
  // A one-word table holding cases[1].bits must read back as 1.0 through the BF16 kernel.
  EXPECT_EQ(gather_one("qwen_bf16_embedding", reinterpret_cast<const std::uint8_t*>(&cases[1].bits), 0, 1, 1)[0], 1.0f);
  // A Q8_0 table 96 wide: token 5, column 7 is element 487 (block 15, code 7).
  std::vector<std::uint8_t> q8(34 * 21, 0);
  const std::uint16_t half = tv::f32_to_half_bits(0.25f);
  std::memcpy(&q8[15 * 34], &half, 2);
  // Block 15 has scale 0.25 and code 7 equal to -12, so the element decodes to 0.25 × -12 = -3.
  q8[15 * 34 + 2 + 7] = static_cast<std::uint8_t>(-12);
  EXPECT_EQ(gather_one("qwen_q8_embedding", q8.data(), 5, 96, 1)[7], -3.0f);
}

TEST(EmbeddingKernels, TokenIdsAreCheckedAgainstTheTableRows) {
  const std::uint32_t good[] = {0, 3, 9};
  EXPECT_NO_THROW(tv::check_embedding_tokens(good, 3, 10));
  const std::uint32_t bad[] = {0, 10, 11};
  try {
    // Token 11 is also out of range, but the message names only 10.
    tv::check_embedding_tokens(bad, 3, 10);
    ADD_FAILURE() << "token 10 of 10 rows accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "native Qwen embedding token is out of range: 10");
  }
  // The single-token check rejects a negative id and any id when the table has zero rows.
  EXPECT_THROW(tv::check_embedding_token(-1, 10), std::runtime_error);
  EXPECT_THROW(tv::check_embedding_token(0, 0), std::runtime_error);
  const std::uint32_t huge[] = {0xFFFFFFFFu};
  // The largest 32-bit id must be rejected rather than wrap.
  EXPECT_THROW(tv::check_embedding_tokens(huge, 1, 151669), std::runtime_error);
}

TEST(EmbeddingKernels, EveryTableTypeNamesCorpusKernels) {
  // Every non-null embedding kernel name listed in kWeightTypeKernels must resolve in the emulated
  // corpus; null entries are skipped.
  for (const tv::WeightTypeKernels& row : tv::kWeightTypeKernels) {
    for (const char* name : {row.embedding, row.embedding_rows}) {
      if (name != nullptr) {
        EXPECT_NE(tv::find_emulated_kernel(name), nullptr) << row.name << ": " << name;
      }
    }
  }
}

}  // namespace
