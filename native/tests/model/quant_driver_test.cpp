// The quantization driver over small in-memory catalogues: target rule,
// layout, gathering across pieces, transforms, permutations, importance
// slices, failures and independence from the thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/quant_driver.h"
#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"
#include "quant/quantize_test_data.h"
#include "support/test_paths.h"

namespace tembrisol::v2 {
namespace {

// Exercises the quantization driver on catalogues built in memory. make_entry points each tensor's
// pieces into a local byte vector, shape_only gives just a name and dims, and the tests pass these
// to quant_target_of, quantized_size and quantize_catalogue. Results are checked against sizes
// worked out by hand, against the direct quantizers run on the same floats, or against the
// runtime_error text that error_of captures. The byte vectors must outlive the catalogues, because
// pieces keep raw pointers into them. The constants are the type codes those functions take and
// return.
constexpr uint32_t F32 = 0, F16 = 1, Q8_0 = 8, Q2_K = 10, Q3_K = 11, Q4_K = 12, Q5_K = 13,
                   Q6_K = 14, IQ2_XS = 17, IQ3_XXS = 18, IQ4_XS = 23, BF16 = 30;

// An entry whose bytes sit in `storage`, cut into pieces at the given byte
// positions.
HfTensorEntry make_entry(const std::string& name, std::vector<uint64_t> dims, uint32_t source,
                         const std::vector<uint8_t>& storage, std::vector<uint64_t> cuts = {}) {
  HfTensorEntry e;
  e.name = name;
  e.dims = std::move(dims);
  e.source_type = source;
  // bytes covers the whole storage; tests that use only a prefix, as the "e" entry below does,
  // overwrite it and the pieces afterwards.
  e.bytes = storage.size();
  uint64_t start = 0;
  // The storage's end is appended as the last cut. Every piece shares the storage's base pointer
  // and differs only in start and length. For example, cuts {100, 4000} over 8192 bytes give
  // pieces of 100, 3900 and 4192 bytes, and no cuts give one piece of everything. Cuts must ascend
  // and stay within the storage.
  cuts.push_back(storage.size());
  for (uint64_t cut : cuts) {
    e.pieces.push_back({storage.data(), start, cut - start});
    start = cut;
  }
  return e;
}

// Copies the floats' host byte pattern, four bytes each, so an F32 entry built on it reads back
// exactly the input values.
std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Gives no source type, bytes or pieces, which is enough for the target and size queries the tests
// feed it to.
HfTensorEntry shape_only(const std::string& name, std::vector<uint64_t> dims) {
  HfTensorEntry e;
  e.name = name;
  e.dims = std::move(dims);
  return e;
}

// Returns the message of a thrown std::runtime_error, or an empty string when f returns normally,
// so a test can require both that a call fails and how. Other exception types propagate and fail
// the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Each row gives a type, its values per block, bytes per block, rank and the type it widens to.
// Ranks rise from -2 for IQ2_XS to 7 for F32 in the same order as bytes per value. The four widest
// types (Q5_K, Q6_K, Q8_0, F32) widen to themselves.
TEST(QuantTargets, TableRanksAndWidening) {
  struct Row {
    uint32_t type, values;
    int32_t bytes, rank;
    uint32_t wider;
  } rows[] = {{IQ2_XS, 256, 74, -2, Q3_K}, {Q2_K, 256, 84, -1, Q3_K},   {IQ3_XXS, 256, 98, 0, Q4_K},
              {Q3_K, 256, 110, 1, Q4_K},   {IQ4_XS, 256, 136, 2, Q5_K}, {Q4_K, 256, 144, 3, Q5_K},
              {Q5_K, 256, 176, 4, Q5_K},   {Q6_K, 256, 210, 5, Q6_K},   {Q8_0, 32, 34, 6, Q8_0},
              {F32, 1, 4, 7, F32}};
  for (const Row& r : rows) {
    EXPECT_EQ(quant_target_block_size(r.type), r.values);
    EXPECT_EQ(quant_target_block_bytes(r.type), r.bytes);
    EXPECT_EQ(quant_target_rank(r.type), r.rank);
    EXPECT_EQ(widen_quant_target(r.type), r.wider);
  }
  // For codes missing from the table, the three lookups throw, while widen_quant_target passes the
  // code through unchanged.
  for (uint32_t bad : {19u, 2u, 40u, 1000u}) {
    EXPECT_EQ(error_of([&] { quant_target_rank(bad); }), "unknown quantization target");
    EXPECT_EQ(error_of([&] { quant_target_block_size(bad); }), "unknown quantization target");
    EXPECT_EQ(error_of([&] { quant_target_block_bytes(bad); }), "unknown quantization target");
    EXPECT_EQ(widen_quant_target(bad), bad);
  }
}

TEST(QuantTargets, TargetRuleAndSizes) {
  // Used here as: the general target (Q4_K), the one token_embd.weight takes (Q6_K), the one
  // output.weight takes (Q5_K), and F32 for tensors with one dimension, a dimension of 1, or none.
  // F32 also applies where the first dimension fits neither the target's block nor Q8_0's 32
  // values.
  const QuantizationSettings s{Q4_K, Q6_K, Q5_K, F32};
  struct Case {
    const char* name;
    std::vector<uint64_t> dims;
    uint32_t target;
  } cases[] = {
      {"token_embd.weight", {4096, 65536}, Q6_K},
      {"output.weight", {4096, 65536}, Q5_K},
      {"blk.0.attn_norm.weight", {4096}, F32},
      {"blk.0.x.weight", {4096, 1}, F32},
      {"blk.0.ffn_up.weight", {4000, 11008}, Q8_0},
      {"blk.0.odd.weight", {1000, 64}, F32},
      {"blk.0.ffn_up_exps.weight", {2048, 768, 128}, Q4_K},
      {"scalar", {}, F32},
  };
  // ffn_up's first dimension 4000 is no multiple of 256, so Q4_K cannot tile its rows. It takes
  // Q8_0 (4000 = 125 × 32), even though 11008 = 43 × 256. odd's 1000 is no multiple of 32 either,
  // so it stays F32. The expert tensor's 2048 = 8 × 256 keeps Q4_K.
  for (const Case& c : cases) EXPECT_EQ(quant_target_of(shape_only(c.name, c.dims), s), c.target) << c.name;

  const QuantizationSettings q8{Q8_0, Q8_0, Q8_0, F32};
  // With Q8_0 everywhere the same fallback applies: 1000 columns stay F32, 4000 take Q8_0.
  EXPECT_EQ(quant_target_of(shape_only("a", {1000, 64}), q8), F32);
  EXPECT_EQ(quant_target_of(shape_only("a", {4000, 64}), q8), Q8_0);
  const QuantizationSettings all_f32{F32, F32, F32, F32};
  // With every field F32, even token_embd.weight is left as F32.
  EXPECT_EQ(quant_target_of(shape_only("token_embd.weight", {4096, 64}), all_f32), F32);

  HfTensorCatalogue catalogue;
  for (const Case& c : cases) catalogue.push_back(shape_only(c.name, c.dims));
  // Each term is values / block size × block bytes for the target chosen above, in case order. For
  // example, 4096 × 65536 / 256 × 210 for token_embd at Q6_K, and 4000 × 11008 / 32 × 34 for
  // ffn_up at Q8_0. The scalar adds 4 bytes, because its empty dims count as one value.
  const uint64_t expected = 4096ull * 65536 / 256 * 210 + 4096ull * 65536 / 256 * 176 + 4096 * 4 +
                            4096 * 4 + 4000ull * 11008 / 32 * 34 + 1000 * 64 * 4 +
                            2048ull * 768 * 128 / 256 * 144 + 4;
  EXPECT_EQ(quantized_size(catalogue, s), expected);
  EXPECT_EQ(quantized_size({}, s), 0u);

  // A fallback outside the targets, and a tensor whose count is no whole
  // number of its fallback's blocks.
  EXPECT_EQ(error_of([&] { quantized_size({shape_only("v", {10})}, {Q4_K, Q4_K, Q4_K, 19}); }),
            "unknown quantization target");
  // Ten values are not a whole number of Q8_0's 32-value blocks, so the fallback itself is
  // rejected and nothing else is tried.
  EXPECT_EQ(error_of([&] { quantized_size({shape_only("v", {10})}, {Q4_K, Q4_K, Q4_K, Q8_0}); }),
            "tensor is not a whole number of blocks: v");
}

TEST(QuantizeCatalogue, LaysOutTensorsAndMatchesTheDirectQuantizers) {
  const std::vector<float> a = gaussian(512 * 4, 1);
  const std::vector<float> norm = gaussian(512, 2);
  const std::vector<float> odd = gaussian(96 * 3, 3);
  const std::vector<uint8_t> ab = f32_bytes(a), nb = f32_bytes(norm), ob = f32_bytes(odd);
  // The ffn_up bytes are cut at 100 and 4000, inside the first and fourth 1024-byte Q4_K blocks,
  // so gathering must join each block from several pieces.
  HfTensorCatalogue catalogue = {
      make_entry("blk.0.ffn_up.weight", {512, 4}, F32, ab, {100, 4000}),
      make_entry("blk.0.attn_norm.weight", {512}, F32, nb),
      make_entry("blk.0.odd.weight", {96, 3}, F32, ob),
  };
  // The transform is applied on the way in, so the F32 copy of the norm holds each value plus one.
  catalogue[1].value_transform = kHfValueAddOne;
  const QuantizationSettings s{Q4_K, Q6_K, Q5_K, F32};
  QuantizedWeights q = quantize_catalogue(catalogue, s, nullptr);
  ASSERT_EQ(q.entries.size(), 3u);
  // The output size must equal the size predicted from shapes alone, and source_bytes counts the
  // input bytes of all three entries.
  EXPECT_EQ(q.data.size(), quantized_size(catalogue, s));
  EXPECT_EQ(q.source_bytes, ab.size() + nb.size() + ob.size());
  // Entries are laid out back to back in catalogue order: each offset is the sum of the sizes
  // before it, with no padding.
  uint64_t offset = 0;
  for (const QuantizedTensorEntry& e : q.entries) {
    EXPECT_EQ(e.offset, offset);
    offset += e.size;
  }
  EXPECT_EQ(q.entries[0].type, Q4_K);
  EXPECT_EQ(q.entries[1].type, F32);
  // 96 columns are no multiple of 256 but make three Q8_0 blocks per row, so odd falls back to
  // Q8_0.
  EXPECT_EQ(q.entries[2].type, Q8_0);
  EXPECT_EQ(q.entries[0].dims, (std::vector<uint64_t>{512, 4}));

  // 2048 values make 8 Q4_K blocks of 144 bytes. The first entry starts at offset 0, so its bytes
  // are compared at the start of data.
  std::vector<uint8_t> direct(8 * 144);
  quantize_to_q4k(a.data(), a.size(), direct.data());
  EXPECT_EQ(0, std::memcmp(q.data.data(), direct.data(), direct.size()));
  for (std::size_t i = 0; i < norm.size(); ++i) {
    float v;
    std::memcpy(&v, q.data.data() + q.entries[1].offset + 4 * i, 4);
    EXPECT_EQ(v, norm[i] + 1.0f);
  }
  // 288 values make 9 Q8_0 blocks of 34 bytes.
  std::vector<uint8_t> q8(9 * 34);
  quantize_to_q80(odd.data(), odd.size(), q8.data());
  EXPECT_EQ(0, std::memcmp(q.data.data() + q.entries[2].offset, q8.data(), q8.size()));

  // Freeing leaves both the bytes and the entry list empty.
  free_quantized_weights(q);
  EXPECT_TRUE(q.data.empty() && q.entries.empty());
}

TEST(QuantizeCatalogue, WidensHalfSourcesAndAppliesTransforms) {
  // F16 and BF16 values chosen to be exact in both.
  std::vector<float> values(70000);
  // Multiples of 1/8 up to 12.5 in magnitude need at most seven significant bits, so F16 and the
  // BF16 truncation below both hold them exactly.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(int(i % 200) - 100) / 8.0f;
  std::vector<uint8_t> f16(values.size() * 2), bf16(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = half_from_float(values[i]);
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    // BF16 is the upper half of the F32 bit pattern. These values have only zeros in the lower
    // half, so truncating loses nothing.
    const uint16_t b = uint16_t(bits >> 16);
    std::memcpy(&f16[2 * i], &h, 2);
    std::memcpy(&bf16[2 * i], &b, 2);
  }
  // 70000 values: two jobs of 65536 and 4464, the first split over pieces.
  HfTensorCatalogue catalogue = {
      make_entry("h", {70000}, F16, f16, {2, 131072, 131074}),
      make_entry("b", {70000}, BF16, bf16, {70001}),
      make_entry("e", {64}, BF16, bf16),
  };
  // e reuses the BF16 buffer but covers only its first 64 values, so make_entry's whole-buffer
  // byte count and piece are narrowed to 128 bytes.
  catalogue[2].bytes = 128;
  catalogue[2].pieces = {{bf16.data(), 0, 128}};
  catalogue[2].value_transform = kHfValueNegativeExp;
  // In h, cuts at 2 and 131074 leave 2-byte pieces holding the first value and the first value
  // past the job boundary at 131072 bytes. b's cut at byte 70001 splits one BF16 value over two
  // pieces. All three tensors are one-dimensional, so they take the F32 fallback despite the Q4_K
  // fields, and the output is the widened values.
  QuantizedWeights q = quantize_catalogue(catalogue, {Q4_K, Q4_K, Q4_K, F32}, nullptr);
  for (int t = 0; t < 2; ++t) {
    // 70000 values × 4 bytes.
    ASSERT_EQ(q.entries[t].size, 280000u);
    for (std::size_t i = 0; i < values.size(); ++i) {
      float v;
      std::memcpy(&v, q.data.data() + q.entries[t].offset + 4 * i, 4);
      ASSERT_EQ(v, values[i]) << t << " at " << i;
    }
  }
  for (int i = 0; i < 64; ++i) {
    float v;
    std::memcpy(&v, q.data.data() + q.entries[2].offset + 4 * i, 4);
    // kHfValueNegativeExp stores -exp(v) for each widened value v.
    EXPECT_EQ(v, -std::exp(values[i]));
  }
}

TEST(QuantizeCatalogue, AppliesColumnBlockPermutations) {
  // Rows of 4 blocks of 64 values; output block t of each row is source block P[t].
  const std::vector<float> x = gaussian(256 * 3, 4);
  const std::vector<uint8_t> xb = f32_bytes(x);
  // Three rows of 256 values, cut at byte 1000 inside the first row. The F32 output keeps values
  // exact, so the reordering can be checked value by value.
  HfTensorCatalogue catalogue = {make_entry("blk.0.ssm_out.weight", {256, 3}, F32, xb, {1000})};
  catalogue[0].permutation = {2, 0, 3, 1};
  catalogue[0].permutation_block = 64;
  QuantizedWeights q = quantize_catalogue(catalogue, {F32, F32, F32, F32}, nullptr);
  for (int row = 0; row < 3; ++row) {
    for (int t = 0; t < 4; ++t) {
      for (int k = 0; k < 64; ++k) {
        float v;
        // Example: with P = {2, 0, 3, 1}, output columns 0–63 of each row hold source columns
        // 128–191, and output columns 64–127 hold source columns 0–63.
        std::memcpy(&v, q.data.data() + 4 * (256 * row + 64 * t + k), 4);
        ASSERT_EQ(v, x[256 * row + 64 * catalogue[0].permutation[t] + k]);
      }
    }
  }
  catalogue[0].permutation_block = 48;  // does not divide a job
  EXPECT_EQ(error_of([&] { quantize_catalogue(catalogue, {F32, F32, F32, F32}, nullptr); }),
            "unsupported column-block permutation in blk.0.ssm_out.weight");
  catalogue[0].permutation_block = 64;
  // Index 4 names a fifth block in a row that has four, and is refused with the same message.
  catalogue[0].permutation = {0, 1, 2, 4};
  EXPECT_EQ(error_of([&] { quantize_catalogue(catalogue, {F32, F32, F32, F32}, nullptr); }),
            "unsupported column-block permutation in blk.0.ssm_out.weight");
}

TEST(QuantizeCatalogue, PicksImportanceSlicesByTheirSize) {
  // Two experts, each of four rows of 256 columns.
  const uint64_t cols = 256, rows = 4, experts = 2;
  const std::vector<float> x = gaussian(cols * rows * experts, 5);
  const std::vector<uint8_t> xb = f32_bytes(x);
  HfTensorCatalogue catalogue = {make_entry("blk.0.ffn_up_exps.weight", {cols, rows, experts}, F32, xb)};
  const QuantizationSettings s{IQ4_XS, IQ4_XS, IQ4_XS, F32};
  // Importance vectors of three sizes: one row per expert (cols × experts), one row shared by all
  // experts (cols), and a length that matches neither.
  std::vector<float> per_expert(cols * experts), shared(cols), other(cols + 1);
  std::mt19937 rng(9);
  for (float& v : per_expert) v = float(rng() % 100);
  for (float& v : shared) v = float(rng() % 100);
  for (float& v : other) v = float(rng() % 100);

  // Stores the chosen vector under the tensor's name beside an unrelated entry, so entries for
  // other tensors must leave the result unchanged.
  const auto run = [&](const std::vector<float>* values) {
    ImportanceMatrix m;
    if (values) m["blk.0.ffn_up_exps.weight"] = *values;
    m["unrelated"] = {1.0f};
    return quantize_catalogue(catalogue, s, &m).data;
  };
  // 2048 values make 8 IQ4_XS blocks of 136 bytes; each direct call below overwrites expect.
  std::vector<uint8_t> expect(x.size() / 256 * 136);
  // A per-expert vector must reach the quantizer with the same slice arguments as this direct
  // call, and a shared one with those of the next. A vector of any other length gives the same
  // bytes as no importance at all.
  quantize_to_iq4xs(x.data(), x.size(), expect.data(), per_expert.data(), cols, cols * rows, 0);
  EXPECT_EQ(run(&per_expert), expect);
  quantize_to_iq4xs(x.data(), x.size(), expect.data(), shared.data(), cols, 0, 0);
  EXPECT_EQ(run(&shared), expect);
  quantize_to_iq4xs(x.data(), x.size(), expect.data(), nullptr, 0, 0, 0);
  EXPECT_EQ(run(&other), expect);
  EXPECT_EQ(run(nullptr), expect);
  // A null matrix pointer gives the same bytes as a matrix without the tensor.
  EXPECT_EQ(quantize_catalogue(catalogue, s, nullptr).data, expect);
  // Non-IQ targets ignore the matrix.
  ImportanceMatrix m{{"blk.0.ffn_up_exps.weight", shared}};
  EXPECT_EQ(quantize_catalogue(catalogue, {Q4_K, Q4_K, Q4_K, F32}, &m).data,
            quantize_catalogue(catalogue, {Q4_K, Q4_K, Q4_K, F32}, nullptr).data);
}

TEST(QuantizeCatalogue, UsesAnImportanceFileReadFromDisk) {
  const uint64_t cols = 256;
  const std::vector<float> x = gaussian(cols * 8, 10);
  const std::vector<uint8_t> xb = f32_bytes(x);
  HfTensorCatalogue catalogue = {make_entry("blk.3.attn_v.weight", {cols, 8}, F32, xb)};
  std::vector<float> importance(cols);
  std::mt19937 rng(11);
  for (float& v : importance) v = float(rng() % 50) - 10.0f;  // negatives read back as 0
  importance[7] = std::nanf("");

  // The file holds an int32 entry count, the name's length and bytes, then 12 as an int32, the
  // value count and the raw floats, all in host byte order.
  std::string bytes;
  const auto put_i32 = [&](int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  const std::string name = "blk.3.attn_v.weight";
  put_i32(1);
  put_i32(int32_t(name.size()));
  bytes += name;
  put_i32(12);
  put_i32(int32_t(cols));
  bytes.append(reinterpret_cast<const char*>(importance.data()), cols * 4);
  const std::string path = test::temp_dir() + "/imatrix.dat";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before it is read.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

  const ImportanceMatrix m = read_imatrix_dat(path);
  // The reference copy is clamped as the reader clamps, NaN as well as negatives to zero, so the
  // direct calls see the values the driver gets.
  for (float& v : importance) v = std::isnan(v) || v < 0.0f ? 0.0f : v;
  for (uint32_t type : {IQ2_XS, IQ3_XXS, IQ4_XS}) {
    const QuantizedWeights q = quantize_catalogue(catalogue, {type, type, type, F32}, &m);
    std::vector<uint8_t> expect(q.data.size());
    // Picks the direct quantizer for the target; the ternary needs all three to share one function
    // type.
    const auto direct = type == IQ2_XS ? quantize_to_iq2xs : type == IQ3_XXS ? quantize_to_iq3xxs : quantize_to_iq4xs;
    direct(x.data(), x.size(), expect.data(), importance.data(), cols, 0, 0);
    EXPECT_EQ(q.data, expect) << type;
    // The output must also differ from a run without the matrix, which shows the match above is
    // not the matrix being ignored.
    EXPECT_NE(q.data, quantize_catalogue(catalogue, {type, type, type, F32}, nullptr).data) << type;
  }
}

TEST(QuantizeCatalogue, RefusesBadEntries) {
  const std::vector<float> x = gaussian(512, 6);
  const std::vector<uint8_t> xb = f32_bytes(x);
  const QuantizationSettings s{Q4_K, Q4_K, Q4_K, F32};

  // Only the second entry is bad: its source type 8 cannot be widened to floats, and the message
  // names that type.
  HfTensorCatalogue wrong_type = {make_entry("a", {256, 2}, F32, xb), make_entry("q", {256, 2}, 8, xb)};
  EXPECT_EQ(error_of([&] { quantize_catalogue(wrong_type, s, nullptr); }), "cannot widen tensor type 8 (Q8_0)");

  // Ten one-dimensional values take the fallback, which fails either as a partial Q8_0 block or as
  // an unknown code.
  HfTensorCatalogue partial = {make_entry("v", {10}, F32, xb)};
  EXPECT_EQ(error_of([&] { quantize_catalogue(partial, {Q4_K, Q4_K, Q4_K, Q8_0}, nullptr); }),
            "tensor is not a whole number of blocks: v");
  EXPECT_EQ(error_of([&] { quantize_catalogue(partial, {Q4_K, Q4_K, Q4_K, 19}, nullptr); }),
            "unknown quantization target");

  const std::string gather = "failed to gather a tensor from its shards";
  // Each case below makes the pieces or dims disagree with the bytes. They are: a dropped second
  // piece that leaves 1024 of 2048 bytes, a null base in either piece, and dims doubled to 256 ×
  // 4, which need 4096 bytes while the entry holds 2048.
  HfTensorCatalogue short_pieces = {make_entry("a", {256, 2}, F32, xb, {1024})};
  short_pieces[0].pieces.pop_back();
  EXPECT_EQ(error_of([&] { quantize_catalogue(short_pieces, s, nullptr); }), gather);
  HfTensorCatalogue null_piece = {make_entry("a", {256, 2}, F32, xb, {1024})};
  null_piece[0].pieces[1].base = nullptr;
  EXPECT_EQ(error_of([&] { quantize_catalogue(null_piece, s, nullptr); }), gather);
  HfTensorCatalogue null_whole = {make_entry("a", {256, 2}, F32, xb)};
  null_whole[0].pieces[0].base = nullptr;
  EXPECT_EQ(error_of([&] { quantize_catalogue(null_whole, s, nullptr); }), gather);
  HfTensorCatalogue too_few_bytes = {make_entry("a", {256, 2}, F32, xb)};
  too_few_bytes[0].dims = {256, 4};
  EXPECT_EQ(error_of([&] { quantize_catalogue(too_few_bytes, s, nullptr); }), gather);

  // 2^40 × 2^40 values exceed what a 64-bit count holds, and the size computation refuses the
  // tensor by name.
  HfTensorCatalogue huge = {shape_only("big", {1ull << 40, 1ull << 40})};
  EXPECT_EQ(error_of([&] { quantized_size(huge, s); }), "tensor is too large: big");
}

TEST(QuantizeCatalogue, ResultDoesNotDependOnTheThreadCount) {
  // 153600 values in 65536-value jobs make two full jobs and one of 22528.
  const std::vector<float> a = gaussian(256 * 600, 7);  // three jobs
  const std::vector<float> b = gaussian(512 * 64, 8);
  const std::vector<uint8_t> ab = f32_bytes(a), bb = f32_bytes(b);
  // Cuts at bytes 4 and 400000 fall inside the first and second jobs, so both are gathered from
  // several pieces.
  HfTensorCatalogue catalogue = {make_entry("blk.0.ffn_up.weight", {256, 600}, F32, ab, {4, 400000}),
                                 make_entry("blk.0.ffn_down.weight", {512, 64}, F32, bb)};
  // Only ffn_up has importance values, so each run mixes a weighted and an unweighted tensor.
  ImportanceMatrix m{{"blk.0.ffn_up.weight", std::vector<float>(256, 2.0f)}};
  // The thread count is process-wide, so it is restored after the loop. EXPECT failures do not
  // leave the test early, so the restore is always reached.
  const int saved = omp_get_max_threads();
  for (uint32_t type : {IQ2_XS, IQ3_XXS, Q4_K, Q2_K}) {
    const QuantizationSettings s{type, type, type, F32};
    omp_set_num_threads(1);
    const std::vector<uint8_t> one = quantize_catalogue(catalogue, s, &m).data;
    omp_set_num_threads(4);
    const std::vector<uint8_t> four = quantize_catalogue(catalogue, s, &m).data;
    // Byte-for-byte equality is required between 1 and 4 threads, not just closeness.
    EXPECT_EQ(one, four) << type;
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace tembrisol::v2
