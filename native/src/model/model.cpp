/*
 * Opens a model and owns its bytes. A GGUF file is mapped read-only, optionally pinned in memory,
 * and parsed. For a split GGUF, the sibling shards are mapped as child models, and their tensor
 * records are copied in with base pointing into each child's mapping. A folder holding config.json
 * goes to the checkpoint importer instead. Tensor bytes are always reached as record.base, or the
 * owner's map_base when base is null, plus the offset, so the children and any MTP sidecar must
 * outlive the tensor table. Lookups by name or role, MTP layer detection and sidecar attachment
 * all work on that one table.
 */
#include "model/model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "model/gguf.h"
#include "model/hf_import.h"
#include "platform/file_ops.h"
#include "platform/memory_residency.h"

TembrisolV2Model::~TembrisolV2Model() {
  // The children and the MTP sidecar are models themselves, so each one unmaps its own file in
  // this same destructor.
  tembrisol::v2::platform::unmap_file(mapping);
  map_base = nullptr;
  quantized_data.clear();
  children.clear();
  vision_model.reset();
  mtp_sidecar.reset();
}

const char* TembrisolV2Model::format_name() const { return format.c_str(); }

uint64_t TembrisolV2Model::tensor_count() const { return tensors.size(); }

const tembrisol::v2::TensorRecord* TembrisolV2Model::tensor_at(uint64_t index) const {
  // An out-of-range index gives null rather than throwing.
  return index < tensors.size() ? &tensors[static_cast<size_t>(index)] : nullptr;
}

int TembrisolV2Model::read_tensor(uint64_t index, void* dst, uint64_t capacity) const {
  const tembrisol::v2::TensorRecord* record = tensor_at(index);
  // Returns -1 for an unknown index, a null dst or a buffer smaller than the tensor. Exactly
  // record->size bytes are copied, from whichever mapping the record's base points into.
  if (record == nullptr || dst == nullptr || capacity < record->size) return -1;
  std::memcpy(dst, tembrisol::v2::tensor_data(*this, *record), static_cast<size_t>(record->size));
  return 0;
}

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kGiB = 1024ull * kMiB;
constexpr uint64_t kTouchPage = 4096;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  // The sum clamps to the largest value instead of wrapping, so a huge request cannot turn into a
  // small limit.
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Keeps a mapped file resident: raise the locked-memory limit, fault every
// page in, then lock in pieces of at most 1 GiB. Problems are reported and
// never fail the mapping.
void pin_mapping(const uint8_t* base, uint64_t bytes) {
  platform::LockLimit current;
  bool limit_kept = false;  // the raise was refused
  uint64_t limit_wanted = 0;
  unsigned long limit_error = 0;
  if (platform::query_lock_limit(current)) {
    platform::LockLimit wanted;
    // The soft limit becomes the current soft limit plus the file size plus 64 MiB. The hard limit
    // is kept when it is already above that; otherwise it becomes the same sum with 128 MiB. For
    // example, an 8 MiB soft and hard limit with a 1 GiB file gives a soft limit of 1096 MiB and a
    // hard limit of 1160 MiB.
    wanted.soft = saturating_add(saturating_add(current.soft, bytes), 64 * kMiB);
    wanted.hard = current.hard > wanted.soft
                      ? current.hard
                      : saturating_add(saturating_add(current.soft, bytes), 128 * kMiB);
    limit_kept = !platform::set_lock_limit(wanted, &limit_error);
    limit_wanted = wanted.soft;
  }

  volatile uint8_t sink = 0;
  // Reading one byte per 4096-byte page through a volatile sink keeps the compiler from dropping
  // the reads, so every page is faulted in before locking.
  for (uint64_t at = 0; at < bytes; at += kTouchPage) sink = sink + base[at];
  (void)sink;

  uint64_t locked = 0;
  unsigned long error = 0;
  while (locked < bytes) {
    // Locking stops at the first refused piece; locked counts only the pieces that succeeded, each
    // at most 1 GiB so it fits size_t.
    const uint64_t piece = std::min<uint64_t>(kGiB, bytes - locked);
    if (!platform::lock_pages(base + locked, static_cast<size_t>(piece), &error)) break;
    locked += piece;
  }
  // The old limit matters only where locking fell short of the file.
  if (limit_kept && locked < bytes) {
    std::fprintf(stderr,
                 "tembrisol_v2: setrlimit(RLIMIT_MEMLOCK, %zu) failed (error %lu); locking ran under "
                 "the old limit\n",
                 static_cast<size_t>(limit_wanted), limit_error);
  }
  // Exactly one of three reports is printed: nothing pinned, part of the file pinned, or the whole
  // file pinned.
  if (locked == 0) {
    std::fprintf(stderr,
                 "tembrisol_v2: mlock failed (error %lu) \xE2\x80\x94 pages prefaulted but not "
                 "pinned; raise RLIMIT_MEMLOCK or grant CAP_IPC_LOCK for pinning\n",
                 error);
  } else if (locked < bytes) {
    std::fprintf(stderr, "tembrisol_v2: pinned %zu/%zu bytes\n", static_cast<size_t>(locked),
                 static_cast<size_t>(bytes));
  } else {
    std::fprintf(stderr, "tembrisol_v2: pinned all %zu bytes\n", static_cast<size_t>(bytes));
  }
}

bool mlock_requested() {
  const char* v = std::getenv("TEMBRISOL_V2_MLOCK");
  // Only a value beginning with '1' turns pinning on; "true" or "yes" do not.
  return v != nullptr && v[0] == '1';
}

bool is_digits(const std::string& s, size_t from, size_t count) {
  // The caller must keep from + count within the string's size; nothing is checked here.
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

const uint8_t* record_base(const TembrisolV2Model& owner, const TensorRecord& record) {
  // A null base means the owner's own mapping. Split children and sidecar records carry their own
  // base.
  return record.base ? record.base : owner.map_base;
}

uint64_t element_count(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) {
    // An overflowing count saturates, so two overflowing shapes compare as equal counts.
    if (__builtin_mul_overflow(n, d, &n)) return std::numeric_limits<uint64_t>::max();
  }
  return n;
}

}  // namespace

void map_model_file(const std::string& path, TembrisolV2Model& model) {
  model.path = path;
  platform::MappedFile file;
  std::string reason;
  // Each text names the file and why, so a user can act on it.
  switch (platform::map_file_read_only(path, file, &reason)) {
    case platform::MapStatus::Ok: break;
    case platform::MapStatus::OpenFailed: fail("cannot open GGUF: " + path + ": " + reason);
    case platform::MapStatus::StatFailed: fail("cannot stat GGUF: " + path + ": " + reason);
    case platform::MapStatus::MapFailed: fail("cannot map GGUF: " + path + ": " + reason);
  }
  // The mapping is recorded only after it succeeds; the path, though, is set even when mapping
  // fails.
  model.mapping = file;
  model.map_base = file.base;
  model.file_bytes = file.bytes;
  // Pinning only reports its problems and never makes the open fail.
  if (mlock_requested()) pin_mapping(model.map_base, model.file_bytes);
}

std::string split_shard_path(const std::string& path, uint32_t index, uint32_t count) {
  // "-NNNNN-of-NNNNN.gguf" is 20 characters.
  const size_t n = path.size();
  // For example, in "m-00001-of-00003.gguf" the dash sits at n - 20, the digit runs at n - 19 and
  // n - 10, "-of-" at n - 14 and ".gguf" at n - 5. The n > 20 test requires a non-empty stem.
  const bool suffixed = n > 20 && path[n - 20] == '-' && is_digits(path, n - 19, 5) &&
                        path.compare(n - 14, 4, "-of-") == 0 && is_digits(path, n - 10, 5) &&
                        path.compare(n - 5, 5, ".gguf") == 0;
  if (!suffixed) {
    fail("split GGUF path does not carry a \"-00001-of-0000N.gguf\" suffix: " + path);
  }
  char suffix[32];
  // The index is zero-based and the name is one-based, so index 1 of 3 gives
  // "-00002-of-00003.gguf" on the same stem.
  std::snprintf(suffix, sizeof suffix, "-%05u-of-%05u.gguf", index + 1, count);
  return path.substr(0, n - 20) + suffix;
}

void load_split_shards(TembrisolV2Model& model) {
  // A file that is not split, or has a single part, needs no children.
  if (model.split_count <= 1) return;
  // A five-digit suffix cannot name a larger split.
  if (model.split_count > kMaxSplitCount) {
    fail("split GGUF path does not carry a \"-00001-of-0000N.gguf\" suffix: " + model.path);
  }
  // split_no is zero-based, so it must be below the count.
  if (model.split_no >= model.split_count) {
    fail("split GGUF shard index is outside its own split count");
  }
  const uint32_t count = static_cast<uint32_t>(model.split_count);
  model.children.reserve(count - 1);
  for (uint32_t i = 0; i < count; ++i) {
    // The opened file's own tensors are already in the table; the other shards' tensors are
    // appended in index order.
    if (i == model.split_no) continue;
    const std::string path = split_shard_path(model.path, i, count);
    auto shard = std::make_unique<TembrisolV2Model>();
    try {
      map_model_file(path, *shard);
      read_gguf(*shard);
    } catch (const std::exception& e) {
      // Name the shard: the reader's texts do not say which file.
      throw ModelFileError(naming_file(e.what(), path));
    }
    // Each shard must declare the same count as the opened file, and its own index.
    if (shard->split_count != model.split_count || shard->split_no != static_cast<int64_t>(i)) {
      throw ModelFileError("split GGUF shard disagrees about its place in the split: " + path);
    }
    model.tensors.reserve(model.tensors.size() + shard->tensors.size());
    for (const TensorRecord& r : shard->tensors) {
      TensorRecord copy = r;
      // The records point into the child's mapping. The child is then moved into children as a
      // unique_ptr, so the object and its map_base stay where they are.
      copy.base = shard->map_base;
      model.tensors.push_back(std::move(copy));
    }
    model.children.push_back(std::move(shard));
  }
  // A declared count of zero skips the total check.
  if (model.split_tensor_count != 0 && model.split_tensor_count != model.tensors.size()) {
    fail("split GGUF holds " + std::to_string(model.tensors.size()) + " tensors but declares " +
         std::to_string(model.split_tensor_count));
  }
  // Detection runs after every shard has been added, so it sees the whole table.
  detect_mtp_layer(model);
}

void detect_mtp_layer(TembrisolV2Model& model) {
  for (const TensorRecord& t : model.tensors) {
    if (t.name.compare(0, 4, "blk.") != 0) continue;
    const size_t nextn = t.name.find(".nextn.");
    if (nextn == std::string::npos) continue;
    // In "blk.nextn." the marker overlaps the prefix: no number at all.
    const std::string number = nextn > 4 ? t.name.substr(4, nextn - 4) : std::string();
    errno = 0;
    char* stop = nullptr;
    const unsigned long value = std::strtoul(number.c_str(), &stop, 10);
    // strtoul wraps a leading minus; a layer index must fit the signed field.
    if (stop == number.c_str() || errno == ERANGE ||
        value > static_cast<unsigned long>(std::numeric_limits<int32_t>::max())) {
      fail("invalid Qwen MTP tensor layer index");
    }
    const int32_t layer = static_cast<int32_t>(value);
    // Every nextn tensor must name the same layer.
    if (model.mtp_layer != -1 && model.mtp_layer != layer) {
      fail("multiple Qwen MTP draft layers are unsupported");
    }
    model.mtp_layer = layer;
    // The block count is lowered to the draft layer so the main stack leaves it out; for example,
    // layer 47 with 48 blocks gives 47.
    if (static_cast<uint32_t>(layer) < model.config.block_count) {
      model.config.block_count = static_cast<uint32_t>(layer);
    }
  }
}

std::string naming_file(const std::string& text, const std::string& path) {
  // A text that already contains the path is left unchanged, so nested wrapping does not repeat
  // the path.
  if (path.empty() || text.find(path) != std::string::npos) return text;
  return text + " in " + path;
}

std::unique_ptr<TembrisolV2Model> open_model(const std::string& path) {
  auto model = std::make_unique<TembrisolV2Model>();
  try {
    // The presence of config.json decides this before anything is mapped.
    if (is_hf_checkpoint_dir(path)) {
      load_hf_checkpoint(path, *model);
      return model;
    }
    platform::FileStatus status;
    // A folder without config.json gets an explanatory refusal here instead of a confusing mapping
    // error.
    if (platform::stat_path(path, status) && status.directory) {
      fail("cannot open GGUF: " + path + ": a folder without config.json (neither a GGUF file nor "
           "a Hugging Face checkpoint folder)");
    }
    map_model_file(path, *model);
    read_gguf(*model);
    load_split_shards(*model);
    // A "bailingmoe3" model gets its tensor preparation and checkpoint check
    // from the open export (bailing/preparation.h), above this layer.
  } catch (const ModelFileError&) {
    // A ModelFileError already names its shard, so it passes through unchanged.
    throw;
  } catch (const std::exception& e) {
    // A user with several models needs to know which file failed.
    throw ModelFileError(naming_file(e.what(), path));
  }
  return model;
}

const TensorRecord* find_tensor(const TembrisolV2Model& model, const std::string& name) {
  for (const TensorRecord& t : model.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool has_tensor(const TembrisolV2Model& model, const std::string& name) { return find_tensor(model, name) != nullptr; }

bool is_checkpoint_folder(const TembrisolV2Model& model) {
  // True only for models whose format is "safetensors".
  return std::strcmp(model.format_name(), "safetensors") == 0;
}

uint64_t require_tensor_index(const TembrisolV2Model& model, const std::string& name) {
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    if (model.tensors[i].name == name) return i;
  }
  // Unlike find_tensor, a missing name throws.
  fail("required Qwen tensor is missing: " + name);
}

const uint8_t* tensor_data(const TembrisolV2Model& model, const TensorRecord& record) {
  return record_base(model, record) + record.offset;
}

const TensorRecord& find_role_tensor(const TembrisolV2Model& model, const std::string& role) {
  static const char* const kEmbeddings[] = {"token_embd.weight", "model.embed_tokens.weight",
                                            "embed_tokens.weight"};
  static const char* const kLmHead[] = {"output.weight", "lm_head.weight"};
  std::vector<const char*> candidates;
  // The names are tried in list order, and each name is checked against the whole table. An
  // earlier name therefore wins even when a later one appears first in the table.
  if (role == "token_embeddings") {
    candidates.assign(std::begin(kEmbeddings), std::end(kEmbeddings));
  } else if (role == "lm_head") {
    candidates.assign(std::begin(kLmHead), std::end(kLmHead));
  } else {
    fail("unknown Qwen tensor role");
  }
  for (const char* name : candidates) {
    for (const TensorRecord& t : model.tensors) {
      if (t.name == name) return t;
    }
  }
  fail("Qwen tensor role is missing");
}

uint64_t mapped_bytes(const TembrisolV2Model& model) {
  // Only the opened file and its split children are counted; the MTP sidecar's file is not.
  uint64_t total = model.file_bytes;
  for (const auto& child : model.children) {
    if (child) total += child->file_bytes;
  }
  return total;
}

void attach_mtp_sidecar(TembrisolV2Model* model, const char* path) {
  if (model == nullptr || path == nullptr || path[0] == '\0') {
    fail("model and MTP sidecar path are required");
  }
  if (model->mtp_sidecar) fail("an MTP sidecar is already attached");
  // open_model accepts a GGUF file, a split GGUF or a checkpoint folder, so the sidecar may be any
  // of these.
  std::unique_ptr<TembrisolV2Model> sidecar = open_model(path);

  if (sidecar->mtp_layer < 0) fail("MTP sidecar has no draft block");
  if (model->mtp_layer >= 0 && model->mtp_layer != sidecar->mtp_layer) {
    fail("MTP sidecar draft layer does not match the base GGUF");
  }
  const ArchConfig& a = model->config;
  const ArchConfig& b = sidecar->config;
  if (a.embedding_length != b.embedding_length || a.head_count != b.head_count ||
      a.head_count_kv != b.head_count_kv || a.expert_count != b.expert_count ||
      a.expert_used_count != b.expert_used_count) {
    fail("MTP sidecar model geometry does not match the base GGUF");
  }
  // When the base has no draft layer, the sidecar's layer is adopted.
  const int32_t layer = model->mtp_layer >= 0 ? model->mtp_layer : sidecar->mtp_layer;
  // The trailing dot keeps "blk.4." from matching the tensors of blk.47.
  const std::string prefix = "blk." + std::to_string(layer) + ".";
  auto under_prefix = [&prefix](const std::string& name) {
    return name.compare(0, prefix.size(), prefix) == 0;
  };
  auto find_in = [](const std::vector<TensorRecord>& table, const std::string& name) {
    for (const TensorRecord& t : table) {
      if (t.name == name) return &t;
    }
    return static_cast<const TensorRecord*>(nullptr);
  };

  // Build the new table aside and commit it only when every check passed,
  // so that a failed attach leaves the model exactly as it was.
  std::vector<TensorRecord> table = model->tensors;
  size_t changed = 0;
  // This first pass only checks. Every base tensor in the layer must exist in the sidecar with
  // equal dims or an equal element count, so [64, 128] and [8192] are both accepted.
  for (TensorRecord& t : table) {
    if (!under_prefix(t.name)) continue;
    const TensorRecord* s = find_in(sidecar->tensors, t.name);
    if (s == nullptr) fail("MTP sidecar is missing tensor: " + t.name);
    if (s->dims != t.dims && element_count(s->dims) != element_count(t.dims)) {
      fail("MTP sidecar tensor shape mismatch: " + t.name);
    }
  }
  for (TensorRecord& t : table) {
    if (!under_prefix(t.name)) continue;
    const TensorRecord* s = find_in(sidecar->tensors, t.name);
    // The type, offset, size and base come from the sidecar; the base record's name and dims are
    // kept.
    t.type = s->type;
    t.offset = s->offset;
    t.size = s->size;
    // The records point into the sidecar's mapping, which mtp_sidecar keeps alive once the change
    // is committed.
    t.base = record_base(*sidecar, *s);
    ++changed;
  }
  for (const TensorRecord& s : sidecar->tensors) {
    // Sidecar tensors of the layer that the base lacks are appended to the table.
    if (!under_prefix(s.name) || find_in(model->tensors, s.name) != nullptr) continue;
    TensorRecord copy = s;
    copy.base = record_base(*sidecar, s);
    table.push_back(std::move(copy));
    ++changed;
  }
  if (changed == 0) fail("MTP sidecar did not replace any tensors");

  // The commit happens only here, after every check has passed.
  model->tensors = std::move(table);
  model->mtp_layer = layer;
  model->mtp_sidecar = std::move(sidecar);
}

}  // namespace tembrisol::v2
