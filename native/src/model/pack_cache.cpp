/*
 * Builds, writes and validates the quantized-weights pack cache. pack_cache_key hashes everything
 * that decides the quantized bytes into one 64-bit key. That key both names the file through
 * pack_cache_file_name and is stored in its header. write_pack_cache lays out a 56-byte header,
 * the entry table from serialize_pack_table, zero padding up to the page-aligned data offset, and
 * then the data, all through a temporary file renamed into place. read_pack_cache checks a mapped
 * file against a key and bounds-checks every header field and table entry before handing back the
 * offsets tensors are served from.
 */
#include "model/pack_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/file_ops.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

namespace {

constexpr uint32_t kPackVersion = 1;
constexpr uint32_t kByteOrderMarker = 0x01020304u;
// The 64-bit FNV prime; KeyHash folds each byte in FNV-1a order, xor first and then multiply.
constexpr uint64_t kFnvPrime = 1099511628211ull;
// The library's own start value and word multiplier; packs made with other
// values are simply not found.
constexpr uint64_t kKeyStart = 0x7465'6d62'7269'7371ull;
constexpr uint64_t kKeyWordMultiplier = 0x9e37'79b9'7f4a'7c15ull;
constexpr uint64_t kWriteChunk = 64ull << 20;
// The data offset is a multiple of this, so tensor data starts on a page boundary of a mapped
// pack.
constexpr uint64_t kPackPage = 4096;
// The smallest entry: name length, dimension count, type, offset, size.
constexpr uint64_t kMinEntryBytes = 4 + 4 + 4 + 8 + 8;

struct KeyHash {
  uint64_t h = kKeyStart;
  void byte(uint8_t b, uint64_t multiplier = kFnvPrime) { h = (h ^ b) * multiplier; }
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) byte(p[i]);
  }
  void u64(uint64_t v) {
    // Integers are folded least significant byte first, so the key does not depend on how the host
    // stores them.
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A type word: its last byte is folded with the word multiplier.
  void word(uint32_t v) {
    // The fourth byte of each type word is multiplied by kKeyWordMultiplier instead of the FNV
    // prime, so a type word folds differently from four plain bytes.
    for (int i = 0; i < 4; ++i) {
      byte(static_cast<uint8_t>(v >> (8 * i)), i == 3 ? kKeyWordMultiplier : kFnvPrime);
    }
  }
  // Only the name, size and time are hashed, never the contents: a shard rewritten with the same
  // size and whole-second time keeps its key.
  void stat(const ShardStat& s) {
    bytes(s.name.data(), s.name.size());
    u64(s.size);
    u64(s.mtime);
  }
};

template <typename T>
void append(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));  // x86-64 is little-endian, as the file is
}

// Reads inside [cur, end) only.
struct TableCursor {
  const uint8_t* cur;
  const uint8_t* end;
  template <typename T>
  bool read(T& v) {
    // Compares the bytes left instead of forming cur + sizeof(T), so a read near end builds no
    // pointer past it. On failure cur is unchanged.
    if (static_cast<uint64_t>(end - cur) < sizeof(T)) return false;
    std::memcpy(&v, cur, sizeof(T));
    cur += sizeof(T);
    return true;
  }
};

// The exact bytes a tensor of this shape and type takes; false for a type
// without a block rule, a row width its blocks do not divide, or overflow.
bool exact_tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims, uint64_t& out) {
  const GgmlTypeTraits* traits = ggml_type_traits(static_cast<int32_t>(type));
  if (traits == nullptr || traits->block_values == 0 || traits->block_bytes == 0) return false;
  // Only the innermost dimension must be whole blocks; the outer ones multiply whole rows. With
  // 32-value, 34-byte blocks and dims {4096, 10}, a row is 4096 / 32 * 34 = 4352 bytes, 43520 in
  // all. Empty dims count as a single value.
  const uint64_t width = dims.empty() ? 1 : dims[0];
  if (width % traits->block_values != 0) return false;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(width / traits->block_values, uint64_t{traits->block_bytes}, &bytes)) {
    return false;
  }
  for (size_t i = 1; i < dims.size(); ++i) {
    if (__builtin_mul_overflow(bytes, dims[i], &bytes)) return false;
  }
  out = bytes;
  return true;
}

bool write_pack_file(int fd, const std::vector<uint8_t>& header, const std::vector<uint8_t>& table,
                     uint64_t padding, const std::vector<uint8_t>& data) {
  if (!platform::write_fully(fd, header.data(), header.size())) return false;
  if (!table.empty() && !platform::write_fully(fd, table.data(), table.size())) return false;
  if (padding != 0) {
    // Padding is at most 4095 bytes, because the data offset is the next page boundary after the
    // header and table.
    const std::vector<uint8_t> zeros(static_cast<size_t>(padding), 0);
    if (!platform::write_fully(fd, zeros.data(), zeros.size())) return false;
  }
  for (uint64_t at = 0; at < data.size(); at += kWriteChunk) {
    const uint64_t piece = std::min<uint64_t>(kWriteChunk, data.size() - at);
    if (!platform::write_fully(fd, data.data() + at, static_cast<size_t>(piece))) return false;
  }
  return true;
}

}  // namespace

uint64_t pack_cache_key(const std::string& config_text, const QuantizationSettings& settings,
                        const std::vector<ShardStat>& shards, const ShardStat* imatrix) {
  KeyHash k;
  k.word(settings.default_type);
  k.word(settings.token_embd_type);
  k.word(settings.fallback_type);
  // The output type joins the key only when it differs from the embedding type, so equal types
  // hash as if no output word were folded.
  if (settings.output_type != settings.token_embd_type) k.word(settings.output_type);
  k.bytes(config_text.data(), config_text.size());
  // The shard count precedes the stats and the literal tag precedes the importance stat, marking
  // where each list begins in the hashed stream.
  k.u64(shards.size());
  for (const ShardStat& s : shards) k.stat(s);
  if (imatrix != nullptr) {
    k.bytes("imatrix", 7);
    k.stat(*imatrix);
  }
  return k.h;
}

std::string pack_cache_file_name(uint64_t key) {
  char name[64];
  // Sixteen zero-padded hex digits: a key of 0x2a gives "tembrisol-000000000000002a.cache", 32
  // characters, well inside the buffer.
  std::snprintf(name, sizeof name, "tembrisol-%016llx.cache", static_cast<unsigned long long>(key));
  return name;
}

std::vector<uint8_t> serialize_pack_table(const std::vector<QuantizedTensorEntry>& entries) {
  std::vector<uint8_t> out;
  for (const QuantizedTensorEntry& e : entries) {
    // Each entry is the name length, name bytes, dimension count, each dimension, type, offset and
    // size, packed without padding. An unnamed entry with no dimensions takes kMinEntryBytes, 28
    // bytes.
    append<uint32_t>(out, static_cast<uint32_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    append<uint32_t>(out, static_cast<uint32_t>(e.dims.size()));
    for (uint64_t d : e.dims) append<uint64_t>(out, d);
    append<uint32_t>(out, e.type);
    append<uint64_t>(out, e.offset);
    append<uint64_t>(out, e.size);
  }
  return out;
}

uint64_t pack_data_offset(uint64_t table_bytes) {
  // A 100-byte table gives 156, rounded up to 4096; a 4040-byte table gives exactly 4096 and
  // stays; 4041 bytes become 8192.
  return (table_bytes + kPackHeaderBytes + kPackPage - 1) / kPackPage * kPackPage;
}

bool write_pack_cache(const std::string& path, const QuantizedWeights& weights, uint64_t key) noexcept {
  std::string temporary;
  try {
    const std::vector<uint8_t> table = serialize_pack_table(weights.entries);
    const uint64_t data_offset = pack_data_offset(table.size());
    std::vector<uint8_t> header;
    // Eight magic bytes, two 4-byte words and five 8-byte fields make the 56 bytes of
    // kPackHeaderBytes.
    header.insert(header.end(), kPackMagic, kPackMagic + 8);
    append<uint32_t>(header, kPackVersion);
    append<uint32_t>(header, kByteOrderMarker);
    append<uint64_t>(header, key);
    append<uint64_t>(header, weights.entries.size());
    append<uint64_t>(header, table.size());
    append<uint64_t>(header, data_offset);
    append<uint64_t>(header, weights.data.size());

    // Writing into a fresh file beside path leaves any pack already at path untouched until the
    // rename.
    const int fd = platform::create_temporary_beside(path, temporary);
    if (fd < 0) return false;
    const bool written =
        write_pack_file(fd, header, table, data_offset - kPackHeaderBytes - table.size(), weights.data);
    const bool closed = platform::sync_and_close(fd);
    // rename replaces the old pack in one step: it stays usable until then.
    if (written && closed && platform::rename_path(temporary, path)) return true;
  } catch (...) {
    // An allocation failure is a failed write like any other.
  }
  if (!temporary.empty()) platform::remove_path(temporary);
  return false;
}

bool read_pack_cache(const uint8_t* bytes, uint64_t count, uint64_t key, PackTable& out) noexcept {
  if (bytes == nullptr || count < kPackHeaderBytes) return false;
  TableCursor h{bytes + 8, bytes + kPackHeaderBytes};
  uint32_t version = 0, marker = 0;
  uint64_t file_key = 0, entry_count = 0, table_bytes = 0, data_offset = 0, data_bytes = 0;
  // These reads need no check: the cursor spans exactly the 48 bytes after the magic, which the
  // seven fields fill.
  h.read(version);
  h.read(marker);
  h.read(file_key);
  h.read(entry_count);
  h.read(table_bytes);
  h.read(data_offset);
  h.read(data_bytes);
  if (std::memcmp(bytes, kPackMagic, 8) != 0 || version != kPackVersion ||
      marker != kByteOrderMarker || file_key != key) {
    return false;
  }
  // Every bound is tested by subtracting from a value already known to be larger, so huge header
  // values cannot wrap a sum and pass.
  if (count < data_offset || count - data_offset < data_bytes) return false;
  // The table must lie between the header and the data. A data offset of 4096 with a 5000-byte
  // table leaves 4040 bytes for it and is refused.
  if (data_offset < kPackHeaderBytes || count - kPackHeaderBytes < table_bytes ||
      data_offset - kPackHeaderBytes < table_bytes) {
    return false;
  }
  // Each entry takes at least 28 bytes, so the count is limited by the table size before reserve
  // sizes a vector from it.
  if (entry_count > table_bytes / kMinEntryBytes) return false;

  try {
    std::vector<QuantizedTensorEntry> entries;
    entries.reserve(static_cast<size_t>(entry_count));
    TableCursor c{bytes + kPackHeaderBytes, bytes + kPackHeaderBytes + table_bytes};
    for (uint64_t i = 0; i < entry_count; ++i) {
      QuantizedTensorEntry e;
      uint32_t name_length = 0, dim_count = 0;
      if (!c.read(name_length) || static_cast<uint64_t>(c.end - c.cur) < name_length) return false;
      e.name.assign(reinterpret_cast<const char*>(c.cur), name_length);
      c.cur += name_length;
      // The model's tensor records hold four dimensions; a pack that claims
      // more was not written by this library.
      if (!c.read(dim_count) || dim_count > kPackMaxDims) return false;
      e.dims.resize(dim_count);
      for (uint64_t& d : e.dims) {
        if (!c.read(d)) return false;
      }
      if (!c.read(e.type) || !c.read(e.offset) || !c.read(e.size)) return false;
      // Entry offsets are relative to data_offset. The range must fit inside data_bytes, and this
      // is checked without forming offset + size.
      if (e.offset > data_bytes || e.size > data_bytes - e.offset) return false;
      // A tensor shorter than its shape would be read past its end.
      uint64_t needed = 0;
      if (!exact_tensor_bytes(e.type, e.dims, needed) || needed != e.size) return false;
      entries.push_back(std::move(e));
    }
    // out is written only after every entry has passed, so a false return leaves it as it was.
    out.entries = std::move(entries);
    out.data_offset = data_offset;
    out.data_bytes = data_bytes;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tembrisol::v2
