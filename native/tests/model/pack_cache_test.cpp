/*
 * Checks the pack cache. write_pack_cache stores QuantizedWeights as a header, an entry table and
 * a data region starting on a page boundary. read_pack_cache fills a PackTable only when the key
 * matches and every field stays inside the bytes given, and pack_cache_key hashes the inputs a
 * pack depends on. The header fields poked here are the magic ending at byte 7, the version at 8,
 * the byte order at 12, the entry count at 24, the table size at 32, the data offset D at 40 and
 * the data size at 48. The table starts at byte 56. A write must leave no ".tmp" file and must
 * keep the old pack when it fails.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/pack_cache.h"
#include "platform/file_mapping.h"
#include "support/safetensors_writer.h"
#include "support/test_paths.h"

using namespace tembrisol::v2;
using tembrisol::test::temp_dir;
namespace fs = std::filesystem;

namespace {

// Type codes as stored in the entries.
constexpr uint32_t kF32 = 0, kQ8_0 = 8, kQ4_K = 12;

// Builds an entry in QuantizedTensorEntry's field order: name, dims, type, offset, size.
QuantizedTensorEntry entry(const std::string& name, std::vector<uint64_t> dims, uint32_t type,
                           uint64_t offset, uint64_t size) {
  return QuantizedTensorEntry{name, std::move(dims), type, offset, size};
}

// Three tensors back to back: Q4_K {256, 2}, F32 {3}, Q8_0 {32, 4}.
QuantizedWeights sample_weights() {
  QuantizedWeights w;
  // Offsets 0, 288 and 300 chain the entries end to end. Sizes follow the shapes: Q4_K {256, 2}
  // takes 288 bytes, F32 {3} takes 3 × 4 = 12, and Q8_0 {32, 4} takes 136, ending at 436.
  w.entries = {entry("blk.0.attn_q.weight", {256, 2}, kQ4_K, 0, 288),
               entry("output_norm.weight", {3}, kF32, 288, 12),
               entry("token_embd.weight", {32, 4}, kQ8_0, 300, 136)};
  w.data.resize(436);
  // The bytes vary from position to position, so a shifted read shows up in comparisons.
  for (size_t i = 0; i < w.data.size(); ++i) w.data[i] = uint8_t(i * 7 + 3);
  return w;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out(fs::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// Parses bytes under key, filling table when one is given and a throwaway otherwise.
bool reads(const std::vector<uint8_t>& bytes, uint64_t key, PackTable* table = nullptr) {
  PackTable local;
  return read_pack_cache(bytes.data(), bytes.size(), key, table ? *table : local);
}

// A pack whose table is replaced by the given entries (the header's count
// and table size follow them; D stays 4096 for small tables).
std::vector<uint8_t> pack_with_entries(std::vector<uint8_t> pack,
                                       const std::vector<QuantizedTensorEntry>& entries) {
  // The count and table size fields are rewritten to match the new entries. The old table area up
  // to D is zeroed first, so none of its bytes remain.
  const std::vector<uint8_t> table = serialize_pack_table(entries);
  const uint64_t count = entries.size(), bytes = table.size();
  std::memcpy(pack.data() + 24, &count, 8);
  std::memcpy(pack.data() + 32, &bytes, 8);
  std::fill(pack.begin() + 56, pack.begin() + 4096, 0);
  std::memcpy(pack.data() + 56, table.data(), table.size());
  return pack;
}

void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Counts files whose name contains ".tmp", the trace a partial write would leave.
size_t temp_files_in(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    n += e.path().filename().string().find(".tmp") != std::string::npos;
  }
  return n;
}

}  // namespace

TEST(PackCache, DataStartsOnTheNextPageAfterTheTable) {
  // Data starts at the first 4096 boundary at or after the 56-byte header plus the table. 56 +
  // 4040 = 4096 exactly, one byte more goes to 8192, and an empty table still starts at 4096.
  EXPECT_EQ(pack_data_offset(4040), 4096u);
  EXPECT_EQ(pack_data_offset(4041), 8192u);
  EXPECT_EQ(pack_data_offset(0), 4096u);
  // The key is written as 16 zero-padded lowercase hex digits.
  EXPECT_EQ(pack_cache_file_name(0xabcull), "tembrisol-0000000000000abc.cache");
}

TEST(PackCache, WrittenPackMapsBackToTheSameEntriesAndData) {
  const std::string path = temp_dir() + "/p.cache";
  const QuantizedWeights w = sample_weights();
  ASSERT_TRUE(write_pack_cache(path, w, 0x1234));
  // No temporary file remains after a successful write.
  EXPECT_EQ(temp_files_in(fs::path(path).parent_path()), 0u);

  platform::MappedFile file;
  ASSERT_EQ(platform::map_file_read_only(path, file), platform::MapStatus::Ok);
  PackTable table;
  ASSERT_TRUE(read_pack_cache(file.base, file.bytes, 0x1234, table));
  EXPECT_EQ(table.data_offset, 4096u);
  EXPECT_EQ(table.data_offset % 4096, 0u);
  EXPECT_EQ(table.data_bytes, w.data.size());
  ASSERT_EQ(table.entries.size(), w.entries.size());
  for (size_t i = 0; i < w.entries.size(); ++i) {
    EXPECT_EQ(table.entries[i].name, w.entries[i].name);
    EXPECT_EQ(table.entries[i].dims, w.entries[i].dims);
    EXPECT_EQ(table.entries[i].type, w.entries[i].type);
    EXPECT_EQ(table.entries[i].offset, w.entries[i].offset);
    EXPECT_EQ(table.entries[i].size, w.entries[i].size);
  }
  // The data region holds the weights' bytes unchanged, starting at D.
  EXPECT_EQ(std::memcmp(file.base + table.data_offset, w.data.data(), w.data.size()), 0);
  // Another key is a stale pack.
  EXPECT_FALSE(read_pack_cache(file.base, file.bytes, 0x1235, table));
  platform::unmap_file(file);
}

TEST(PackCache, ReaderRefusesDamagedPacks) {
  const std::string path = temp_dir() + "/p.cache";
  const QuantizedWeights w = sample_weights();
  ASSERT_TRUE(write_pack_cache(path, w, 7));
  const std::vector<uint8_t> good = file_bytes(path);
  ASSERT_TRUE(reads(good, 7));

  // Replaces the first entry and re-serializes the table into a copy of the good pack.
  auto with_entry = [&](QuantizedTensorEntry e) {
    std::vector<QuantizedTensorEntry> entries = w.entries;
    entries[0] = std::move(e);
    return pack_with_entries(good, entries);
  };
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
  };
  // 55 bytes is one short of the header. Every other case corrupts one header field or gives an
  // entry a shape, size, type or range that disagrees with the rest.
  const Case cases[] = {
      {"55 bytes", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 55); }},
      {"magic", [&] { auto b = good; b[7] = 'X'; return b; }},
      {"version", [&] { auto b = good; b[8] = 2; return b; }},
      {"byte order", [&] { auto b = good; b[12] = 1; return b; }},
      {"five dimensions", [&] { return with_entry(entry("x", {256, 1, 1, 1, 2}, kQ4_K, 0, 288)); }},
      {"nine dimensions",
       [&] { return with_entry(entry("x", {256, 1, 1, 1, 1, 1, 1, 1, 2}, kQ4_K, 0, 288)); }},
      {"past the data", [&] { return with_entry(entry("x", {256, 2}, kQ4_K, 300, 288)); }},
      {"size below its shape", [&] { return with_entry(entry("x", {256, 3}, kQ4_K, 0, 288)); }},
      {"size above its shape", [&] { return with_entry(entry("x", {256, 1}, kQ4_K, 0, 288)); }},
      {"row width not a block multiple", [&] { return with_entry(entry("x", {200, 2}, kQ4_K, 0, 288)); }},
      {"unknown type", [&] { return with_entry(entry("x", {256, 2}, 99, 0, 288)); }},
      {"shape overflow",
       [&] { return with_entry(entry("x", {256, uint64_t(1) << 62, 4}, kQ4_K, 0, 288)); }},
      {"count above T/24", [&] { auto b = good; put_u64(b, 24, 1000); return b; }},
      {"table past D", [&] { auto b = good; put_u64(b, 32, 4096); return b; }},
      {"D before the header end", [&] { auto b = good; put_u64(b, 40, 8); return b; }},
      {"D past the file", [&] { auto b = good; put_u64(b, 40, 1ull << 40); return b; }},
      {"data bytes past the file", [&] { auto b = good; put_u64(b, 48, good.size()); return b; }},
  };
  // All of them must be refused even with the right key.
  for (const Case& c : cases) EXPECT_FALSE(reads(c.make(), 7)) << c.what;

  // Cut anywhere, the pack is refused (inside the data region and before).
  for (size_t n = 0; n < good.size(); n += (n < 4096 ? 97 : 1)) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    ASSERT_FALSE(reads(cut, 7)) << "cut at " << n;
  }
  // A byte flipped anywhere in the header or table never yields an entry
  // that leaves the data or disagrees with its shape.
  for (size_t at = 0; at < 56 + 200; ++at) {
    for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
      auto b = good;
      b[at] ^= flip;
      PackTable t;
      if (!reads(b, 7, &t)) continue;
      for (const auto& e : t.entries) {
        ASSERT_LE(e.dims.size(), 4u);
        ASSERT_LE(e.offset + e.size, t.data_bytes);
        ASSERT_LE(t.data_offset + t.data_bytes, b.size());
      }
    }
  }
}

TEST(PackCache, WriterReplacesTheOldPackAndLeavesNoTemporaryFile) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/p.cache";
  // A file that is not a pack, already at path, is replaced by the new pack.
  tembrisol::test::write_text_file(path, "old pack");
  ASSERT_TRUE(write_pack_cache(path, sample_weights(), 9));
  EXPECT_TRUE(reads(file_bytes(path), 9));
  EXPECT_EQ(temp_files_in(dir), 0u);

  // A symbolic link planted under the pack's name is replaced, never
  // written through.
  const std::string victim = dir + "/victim";
  tembrisol::test::write_text_file(victim, "keep me");
  fs::remove(path);
  // path becomes a link to victim; the write must replace the link rather than write into victim.
  fs::create_symlink(victim, path);
  ASSERT_TRUE(write_pack_cache(path, sample_weights(), 9));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(file_bytes(victim), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  // No folder to write into: false, and nothing is created.
  EXPECT_FALSE(write_pack_cache(dir + "/missing/p.cache", sample_weights(), 9));
  // The missing parent folder is not created.
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

TEST(PackCache, FailedWriteKeepsTheOldPack) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/p.cache";
  ASSERT_TRUE(write_pack_cache(path, sample_weights(), 1));
  const std::vector<uint8_t> before = file_bytes(path);

  // A file-size limit below the new pack makes its data write fail midway.
  QuantizedWeights big = sample_weights();
  // 34 KiB of data plus the 4096-byte header page is well past the 16 KiB file-size limit set
  // below.
  big.entries = {entry("t", {32, 1024}, kQ8_0, 0, 34 * 1024)};
  big.data.assign(34 * 1024, 5);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = write_pack_cache(path, big, 2);
  // The limit and handler are restored before any expectation, so later tests write normally.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  // The old pack is unchanged byte for byte, and no partial file is left.
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(temp_files_in(dir), 0u);
}

TEST(PackCache, KeyFollowsEveryInput) {
  QuantizationSettings s{kQ4_K, kQ4_K, 13, kF32};
  const std::vector<ShardStat> shards{{"model.safetensors", 100, 5000000000ull}};
  const uint64_t base = pack_cache_key("{}", s, shards, nullptr);
  // The same inputs give the same key.
  EXPECT_EQ(pack_cache_key("{}", s, shards, nullptr), base);

  std::vector<uint64_t> keys{base};
  // Each new key must differ from every key seen so far, not only from base.
  auto differ = [&](uint64_t k) {
    for (uint64_t other : keys) EXPECT_NE(k, other);
    keys.push_back(k);
  };
  QuantizationSettings out_only = s;
  out_only.output_type = 14;
  differ(pack_cache_key("{}", out_only, shards, nullptr));
  // The output word is skipped when it equals the embeddings' word.
  QuantizationSettings same_out = s;
  same_out.output_type = s.token_embd_type;
  differ(pack_cache_key("{}", same_out, shards, nullptr));
  // Even added whitespace in the text argument changes the key.
  differ(pack_cache_key("{ }", s, shards, nullptr));
  // The shard's name and both of its numbers each take part in the key.
  differ(pack_cache_key("{}", s, {{"model.safetensors", 101, 5000000000ull}}, nullptr));
  differ(pack_cache_key("{}", s, {{"model.safetensors", 100, 6000000000ull}}, nullptr));
  differ(pack_cache_key("{}", s, {{"other.safetensors", 100, 5000000000ull}}, nullptr));
  // An empty shard list also gives a different key.
  differ(pack_cache_key("{}", s, {}, nullptr));
  const ShardStat imatrix{"imatrix.dat", 10, 0};
  // Passing an imatrix stat gives a different key than passing none.
  differ(pack_cache_key("{}", s, shards, &imatrix));
}
