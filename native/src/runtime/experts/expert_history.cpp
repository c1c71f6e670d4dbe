/*
 * Saves and restores the usage tables across runs, one file per table (routed experts and value
 * experts). Each file's header carries a model fingerprint and the table's shape. A load accepts a
 * file only when every checked header field and its exact length match, then halves the counts.
 * load_expert_histories sets the paths and fingerprint that save_expert_histories later reads from
 * the cache, and both tables share the cache clock.
 */
#include "runtime/experts/expert_history.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/file_ops.h"

namespace tembrisol::v2 {

namespace {

constexpr char kMagic[8] = {'Q', 'N', 'D', 'H', 'I', 'S', 'T', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kFnvPrime = kFingerprintPrime;
// 44 = magic 8 + version 4 + fingerprint 8 + layers 4 + experts 4 + clock 8 + entry count 8.
constexpr size_t kHeaderBytes = 44;
// 12 = count u32 + tick u64.
constexpr size_t kEntryBytes = 12;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// FNV-1a style step: xor in each byte, then multiply by the prime, wrapping at 64 bits.
void hash_bytes(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
}

// Feeding the value low byte first makes the hash independent of host byte order.
void hash_u64(uint64_t& h, uint64_t v) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  hash_bytes(h, bytes, 8);
}

template <typename T>
T read_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

template <typename T>
void write_le(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

void notice(const char* what, const char* label, const std::string& path) {
  std::fprintf(stderr, "[tembrisol] ignoring %s %s history: %s\n", what, label, path.c_str());
}

// TEMBRISOL_EXPERT_HISTORY: "0" / "off" none; unset, empty, "1", "auto"
// beside the model; anything else is the path.
std::string routed_history_path(const NativeRuntime& rt) {
  const char* v = std::getenv("TEMBRISOL_EXPERT_HISTORY");
  const std::string value = v == nullptr ? std::string() : std::string(v);
  // An empty result turns history off, and "auto" with an empty model path does the same.
  if (value == "0" || value == "off") return {};
  if (value.empty() || value == "1" || value == "auto") {
    return rt.model->path.empty() ? std::string() : rt.model->path + ".expert-history";
  }
  return value;
}

HistoryTable routed_table(NativeRuntime& rt) {
  // The table points at the live usage vector, so a successful load replaces it in place.
  return {&rt.expert_cache.usage, static_cast<uint32_t>(rt.layers.size()), rt.model->config.expert_count, "expert"};
}

HistoryTable value_table(NativeRuntime& rt) {
  return {&rt.value_experts.usage, static_cast<uint32_t>(rt.layers.size()), rt.model->config.value_expert_count,
          "value-expert"};
}

}  // namespace

uint64_t model_fingerprint(const TembrisolV2Model& model) {
  uint64_t h = kFingerprintStart;
  // The hash covers the summed file sizes of the model and its attached files, then the
  // architecture and name, then each tensor's name, offset and size in order.
  uint64_t bytes = model.file_bytes;
  for (const auto& child : model.children) {
    if (child) bytes += child->file_bytes;
  }
  if (model.mtp_sidecar) bytes += model.mtp_sidecar->file_bytes;
  if (model.vision_model) bytes += model.vision_model->file_bytes;
  hash_u64(h, bytes);
  hash_bytes(h, model.architecture.data(), model.architecture.size());
  hash_bytes(h, model.name.data(), model.name.size());
  for (const TensorRecord& t : model.tensors) {
    hash_bytes(h, t.name.data(), t.name.size());
    hash_u64(h, t.offset);
    hash_u64(h, t.size);
  }
  return h;
}

uint64_t load_expert_history_file(const std::string& path, uint64_t fingerprint, uint64_t& clock,
                                  const HistoryTable& table) {
  // Nothing happens without a path or a table; a file that will not open returns 0 with no notice.
  if (path.empty() || table.usage == nullptr || table.usage->empty()) return 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return 0;
  uint8_t header[kHeaderBytes];
  const uint64_t expected = static_cast<uint64_t>(table.layers) * table.experts;
  // The magic, version, fingerprint, layer count, expert count and stored entry count must all
  // match, and the table must still have that size. The stored clock is not checked.
  if (std::fread(header, 1, kHeaderBytes, file.get()) != kHeaderBytes || std::memcmp(header, kMagic, 8) != 0 ||
      read_le<uint32_t>(header + 8) != kVersion || read_le<uint64_t>(header + 12) != fingerprint ||
      read_le<uint32_t>(header + 20) != table.layers || read_le<uint32_t>(header + 24) != table.experts ||
      read_le<uint64_t>(header + 36) != expected || expected != table.usage->size()) {
    notice("incompatible", table.label, path);
    return 0;
  }
  const uint64_t stored_clock = read_le<uint64_t>(header + 28);
  // Entries go into a fresh vector, so a file found truncated or oversized leaves the live table
  // untouched.
  std::vector<ExpertUsage> fresh(static_cast<size_t>(expected));
  uint64_t restored = 0, largest_tick = 0;
  uint8_t entry[kEntryBytes];
  for (ExpertUsage& u : fresh) {
    if (std::fread(entry, 1, kEntryBytes, file.get()) != kEntryBytes) {
      notice("truncated", table.label, path);
      return 0;
    }
    const uint32_t count = read_le<uint32_t>(entry);
    // Halved with a floor of 1: a stored 5 becomes 2, a stored 1 stays 1 and 0 stays 0, so any
    // expert used before keeps a non-zero count.
    u.count = count == 0 ? 0 : std::max<uint32_t>(1, count / 2);
    u.tick = read_le<uint64_t>(entry + 4);
    if (u.count != 0) restored += 1;
    largest_tick = std::max(largest_tick, u.tick);
  }
  // Even one byte past the n entries rejects the file.
  if (std::fgetc(file.get()) != EOF) {
    notice("oversized", table.label, path);
    return 0;
  }
  *table.usage = std::move(fresh);
  // The clock only moves forward, so ticks issued after loading exceed every restored tick.
  clock = std::max({clock, stored_clock, largest_tick});
  std::fprintf(stderr, "[tembrisol] restored %llu learned %s entries from %s\n",
               static_cast<unsigned long long>(restored), table.label, path.c_str());
  return restored;
}

bool save_expert_history_file(const std::string& path, uint64_t fingerprint, uint64_t clock,
                              const HistoryTable& table) {
  if (path.empty() || table.usage == nullptr || table.usage->empty()) return false;
  // A temporary of this save's own: two runtimes of one model released at
  // once would otherwise write into one file and install a mix of both.
  std::string temporary;
  const int fd = platform::create_temporary_beside(path, temporary);
  if (fd < 0) return false;
  uint8_t header[kHeaderBytes];
  std::memcpy(header, kMagic, 8);
  write_le<uint32_t>(header + 8, kVersion);
  write_le<uint64_t>(header + 12, fingerprint);
  write_le<uint32_t>(header + 20, table.layers);
  write_le<uint32_t>(header + 24, table.experts);
  write_le<uint64_t>(header + 28, clock);
  write_le<uint64_t>(header + 36, table.usage->size());
  // Once good turns false, the loop stops and no further block is written.
  bool good = platform::write_fully(fd, header, kHeaderBytes);
  // Entries go out in blocks so that a large table is not one write per
  // entry.
  std::vector<uint8_t> block;
  block.reserve(kEntryBytes * 4096);
  for (size_t i = 0; good && i < table.usage->size(); ++i) {
    uint8_t entry[kEntryBytes];
    write_le<uint32_t>(entry, (*table.usage)[i].count);
    write_le<uint64_t>(entry + 4, (*table.usage)[i].tick);
    block.insert(block.end(), entry, entry + kEntryBytes);
    // Blocks go out every 4096 entries (49152 bytes) and after the last entry; 10000 entries go
    // out as 4096, 4096 and 1808.
    if (block.size() >= kEntryBytes * 4096 || i + 1 == table.usage->size()) {
      good = platform::write_fully(fd, block.data(), block.size());
      block.clear();
    }
  }
  // The close runs even after a failed write, and its own failure alone fails the save.
  good = platform::close_file(fd) && good;
  // The rename replaces the old file in one step; it is never removed first.
  if (good && platform::rename_path(temporary, path)) return true;
  platform::remove_path(temporary);
  return false;
}

uint64_t load_expert_histories(NativeRuntime& rt) {
  ExpertCache& cache = rt.expert_cache;
  cache.history_path = routed_history_path(rt);
  // The value-expert file exists only when the routed path is set and the model has a value-expert
  // table; it takes the routed path plus ".mova".
  rt.value_experts.history_path =
      !cache.history_path.empty() && !rt.value_experts.usage.empty() ? cache.history_path + ".mova" : std::string();
  cache.history_fingerprint = model_fingerprint(*rt.model);
  // The routed table's restored count goes to a counter; the function returns only the
  // value-expert count.
  rt.counters.experts.history_loads =
      load_expert_history_file(cache.history_path, cache.history_fingerprint, cache.clock, routed_table(rt));
  return load_expert_history_file(rt.value_experts.history_path, cache.history_fingerprint, cache.clock,
                                  value_table(rt));
}

bool save_expert_histories(NativeRuntime& rt) {
  ExpertCache& cache = rt.expert_cache;
  // A failed routed save only skips the counter; the value-expert save still runs.
  if (save_expert_history_file(cache.history_path, cache.history_fingerprint, cache.clock, routed_table(rt))) {
    rt.counters.experts.history_saves += 1;
  }
  return save_expert_history_file(rt.value_experts.history_path, cache.history_fingerprint, cache.clock,
                                  value_table(rt));
}

}  // namespace tembrisol::v2
