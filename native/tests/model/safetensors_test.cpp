/*
 * Checks read_safetensors_header, which parses the 8-byte length prefix and JSON header of a
 * safetensors file into entries sorted by name, each with a dtype code, a shape reversed to
 * innermost first, and an absolute byte offset and size. It also reports where the data section
 * starts. The tests build files with SafetensorsWriter or safetensors_bytes and read them through
 * the read helper. Any fault must throw std::runtime_error with an exact message and leave the
 * caller's outputs untouched. Truncated and randomly corrupted files may only throw that error,
 * never crash.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/safetensors.h"
#include "support/safetensors_writer.h"

using namespace tembrisol::v2;
using tembrisol::test::safetensors_bytes;
using tembrisol::test::SafetensorsWriter;

namespace {

// Bundles the two outputs of read_safetensors_header so one call returns both.
struct Read {
  std::vector<SafetensorsEntry> entries;
  uint64_t data_start = 0;
};

Read read(const std::vector<uint8_t>& file) {
  Read r;
  read_safetensors_header(r.entries, r.data_start, file.data(), file.size());
  return r;
}

// Returns the exception text, or a sentinel when nothing threw, so EXPECT_EQ on strings prints the
// actual message on a mismatch.
std::string error_of(const std::vector<uint8_t>& file) {
  try {
    read(file);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// One tensor "t" described by the given member text, followed by data bytes.
std::vector<uint8_t> one_entry(const std::string& member, size_t data_bytes) {
  // Every data byte is 0x5a, so byte-range checks cannot pass by reading zeros.
  return safetensors_bytes("{\"t\":" + member + "}", std::vector<uint8_t>(data_bytes, 0x5a));
}

}  // namespace

TEST(Safetensors, ReadsEntriesInNameOrderWithAbsoluteOffsets) {
  SafetensorsWriter w;
  // The tensors are added out of name order, so reading them back as a, b, five, scalar shows that
  // the reader sorts them.
  w.metadata("format", "pt")
      .tensor("b.weight", "BF16", {40, 110})
      .tensor("a.weight", "F32", {3})
      .tensor("scalar", "F16", {})
      .tensor("five", "F32", {1, 2, 1, 2, 1});
  const std::vector<uint8_t> file = w.bytes();
  const Read r = read(file);
  // The data section starts after the 8-byte length prefix and the JSON header.
  const uint64_t start = 8 + w.header().size();
  EXPECT_EQ(r.data_start, start);
  ASSERT_EQ(r.entries.size(), 4u);

  EXPECT_EQ(r.entries[0].name, "a.weight");
  EXPECT_EQ(r.entries[0].type, 0u);
  EXPECT_EQ(r.entries[0].shape, (std::vector<uint64_t>{3}));
  EXPECT_EQ(r.entries[0].offset, start + w.data_offset("a.weight"));
  // Three F32 elements give 3 * 4 = 12 bytes.
  EXPECT_EQ(r.entries[0].size, 12u);

  EXPECT_EQ(r.entries[1].name, "b.weight");
  EXPECT_EQ(r.entries[1].type, 30u);
  // The writer's {40, 110} comes back reversed.
  EXPECT_EQ(r.entries[1].shape, (std::vector<uint64_t>{110, 40}));  // innermost first
  // b.weight was written first, so the test expects its data at relative offset 0, which is the
  // data section's start.
  EXPECT_EQ(r.entries[1].offset, start);
  EXPECT_EQ(r.entries[1].size, 40u * 110u * 2u);
  EXPECT_EQ(r.entries[1].rank_above_four, 0);

  EXPECT_EQ(r.entries[2].name, "five");
  // Five dimensions set rank_above_four. This shape reads the same reversed, so only the flag and
  // the values are checked.
  EXPECT_EQ(r.entries[2].rank_above_four, 1);
  EXPECT_EQ(r.entries[2].shape, (std::vector<uint64_t>{1, 2, 1, 2, 1}));

  EXPECT_EQ(r.entries[3].name, "scalar");
  EXPECT_EQ(r.entries[3].type, 1u);
  EXPECT_TRUE(r.entries[3].shape.empty());
  // An empty shape is one element, so a scalar F16 takes 2 bytes.
  EXPECT_EQ(r.entries[3].size, 2u);

  // The recorded ranges really hold each tensor's bytes.
  for (const SafetensorsEntry& e : r.entries) {
    const std::vector<uint8_t>& want = w.data(e.name);
    ASSERT_EQ(e.size, want.size());
    // offset is absolute, so it indexes the whole file directly.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + e.offset)) << e.name;
  }
}

TEST(Safetensors, EmptyShardAndNegativeDimensions) {
  // The __metadata__ key is skipped and produces no entry.
  const Read r = read(safetensors_bytes("{\"__metadata__\":{\"a\":\"b\"}}", {}));
  EXPECT_TRUE(r.entries.empty());
  const Read negative_dim = read(one_entry(R"({"dtype":"F32","shape":[-3,2],"data_offsets":[0,0]})", 0));
  ASSERT_EQ(negative_dim.entries.size(), 1u);  // a negative dimension counts as 0
  // [-3, 2] reversed is {2, -3}, and the -3 becomes 0. The tensor then has zero elements, which
  // matches data_offsets [0, 0].
  EXPECT_EQ(negative_dim.entries[0].shape, (std::vector<uint64_t>{2, 0}));
}

TEST(Safetensors, RefusesBrokenFilesAndLyingEntries) {
  std::vector<uint8_t> past_end = safetensors_bytes("{}", {});
  // The header "{}" is 2 bytes. Setting the low byte of the little-endian length to 3 claims one
  // byte beyond the file.
  past_end[0] = 3;  // one byte more than the rest of the file
  std::vector<uint8_t> huge_length = safetensors_bytes("{}", {});
  // A length of 2^64 - 1 checks that adding the 8-byte prefix cannot wrap into a small in-range
  // value.
  for (int i = 0; i < 8; ++i) huge_length[i] = 0xff;

  struct Case {
    std::vector<uint8_t> file;
    std::string error;
  };
  const std::string dtype_tail =
      "\" (the runtime reads BF16, F16 and F32; quantized HF checkpoints are not supported on "
      "this path)";
  // Seven bytes cannot hold the 8-byte length prefix. The numeric dtype 7 yields an empty name in
  // its message. 2^32 * 2^32 elements wrap to 0, and so do 2^62 * 4 bytes and 2 * 2^62 BF16
  // elements of 2 bytes. Offsets near 2^64 must be refused rather than wrap around. A [0, 4] range
  // against shape [2] F32 needs 8 bytes, and a BF16 scalar needs 2 bytes, not 4.
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(7, 0), "not a safetensors file: too short"},
      {{}, "not a safetensors file: too short"},
      {past_end, "safetensors header runs past the end of the file"},
      {huge_length, "safetensors header runs past the end of the file"},
      {safetensors_bytes("[1,2]", {}), "safetensors header is not a JSON object"},
      {one_entry("[]", 0), "safetensors entry is not an object: t"},
      {one_entry(R"({"dtype":"I8","shape":[1],"data_offsets":[0,1]})", 1),
       "unsupported safetensors dtype \"I8" + dtype_tail},
      {one_entry(R"({"dtype":7,"shape":[1],"data_offsets":[0,1]})", 1),
       "unsupported safetensors dtype \"" + dtype_tail},
      {one_entry(R"({"dtype":"F32","data_offsets":[0,4]})", 4), "safetensors entry has no shape: t"},
      {one_entry(R"({"dtype":"F32","shape":["4"],"data_offsets":[0,4]})", 4),
       "safetensors shape is not numeric: t"},
      {one_entry(R"({"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]})", 0),
       "safetensors shape overflows: t"},
      // 2^62 elements of 4 bytes wrap to 0 bytes: must not pass as an empty range.
      {one_entry(R"({"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]})", 0),
       "safetensors shape overflows: t"},
      {one_entry(R"({"dtype":"BF16","shape":[2,4611686018427387904],"data_offsets":[0,0]})", 0),
       "safetensors shape overflows: t"},
      {one_entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0]})", 4),
       "safetensors entry has no data_offsets: t"},
      {one_entry(R"({"dtype":"F32","shape":[1],"data_offsets":{"a":0,"b":4}})", 4),
       "safetensors entry has no data_offsets: t"},
      {one_entry(R"({"dtype":"F32","shape":[1],"data_offsets":[4,0]})", 4),
       "safetensors data_offsets are inverted: t"},
      {one_entry(R"({"dtype":"F32","shape":[1],"data_offsets":[4,8]})", 7),
       "safetensors tensor lies outside the file: t"},
      {one_entry(R"({"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]})", 8),
       "safetensors tensor lies outside the file: t"},
      {one_entry(R"({"dtype":"F32","shape":[2],"data_offsets":[0,4]})", 8),
       "safetensors tensor byte range does not match its shape: t"},
      {one_entry(R"({"dtype":"BF16","shape":[],"data_offsets":[0,4]})", 4),
       "safetensors tensor byte range does not match its shape: t"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.file), c.error);

  // The JSON reader's own faults pass through.
  EXPECT_NE(error_of(safetensors_bytes("{\"t\":", {})).find("JSON"), std::string::npos);
}

TEST(Safetensors, NoPartialResultOnFailure) {
  // The outputs are seeded with values that a partial write would overwrite.
  std::vector<SafetensorsEntry> entries(1);
  entries[0].name = "kept";
  uint64_t start = 99;
  // Entry a is valid. Entry b declares 8 bytes for one F32, so it fails after a has already been
  // parsed.
  const std::vector<uint8_t> file = safetensors_bytes(
      R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})",
      std::vector<uint8_t>(8));
  EXPECT_THROW(read_safetensors_header(entries, start, file.data(), file.size()), std::runtime_error);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "kept");
  EXPECT_EQ(start, 99u);
}

// Both truncation and corruption reuse one known-good file with two tensors and metadata.
TEST(Safetensors, TruncatedAndCorruptedShardsFailCleanly) {
  SafetensorsWriter w;
  w.tensor("model.layers.0.mlp.up_proj.weight", "BF16", {4, 3})
      .tensor("model.norm.weight", "F32", {3})
      .metadata("format", "pt");
  const std::vector<uint8_t> good = w.bytes();
  // The last tensor's data runs to the end of the file, so every cut loses
  // bytes some entry needs and must be refused with an error.
  for (size_t n = 0; n < good.size(); ++n) {
    // Every proper prefix, including the empty one, must throw.
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    EXPECT_THROW(read(cut), std::runtime_error) << n;
  }
  // A linear congruential generator with a fixed seed makes the 2000 rounds the same on every run.
  uint32_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bad = good;
    for (int k = 0; k < 3; ++k) {
      state = state * 1664525u + 1013904223u;
      // Positions are limited to the length prefix and the JSON header, so only those bytes are
      // corrupted, three per round.
      const size_t at = (state >> 8) % (8 + w.header().size());
      state = state * 1664525u + 1013904223u;
      bad[at] = static_cast<uint8_t>(state >> 24);
    }
    // A read may succeed or throw runtime_error. Any other exception or a crash fails the test.
    try {
      read(bad);
    } catch (const std::runtime_error&) {
    }
  }
}
