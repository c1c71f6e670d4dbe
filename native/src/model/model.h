// The opened model: the read-only mapping of its file, the header facts, the
// architecture configuration, the vocabulary, the vision-tower parameters and
// the tensor table through which every runtime finds and reads weights.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/arch_config.h"
#include "platform/file_mapping.h"
#include "quant/ggml_types.h"
#include "tokenizer/vocabulary.h"

struct TembrisolV2Model;

namespace tembrisol::v2 {

using ::TembrisolV2Model;

// One entry of a model's tensor table.
struct TensorRecord {
  std::string name;
  // Innermost first; at most four for GGUF tensors (a pack entry may carry
  // up to eight).
  std::vector<uint64_t> dims;
  GgmlType type = GgmlType::F32;
  uint64_t offset = 0;  // from base
  // For GGUF tensors the distance to the next tensor's data (or the end of
  // the file), so it includes alignment padding.
  uint64_t size = 0;
  // The mapping or buffer holding the data; null means the model's own
  // mapping. Split shards, sidecars and packs point elsewhere.
  const uint8_t* base = nullptr;
};

// What every weight source offers the runtimes.
class WeightProvider {
 public:
  virtual ~WeightProvider() = default;
  virtual const char* format_name() const = 0;
  virtual uint64_t tensor_count() const = 0;
  // Null when index is not below tensor_count().
  virtual const TensorRecord* tensor_at(uint64_t index) const = 0;
  // Copies the record's size bytes into dst; -1 without copying on a bad
  // index, a null dst or a capacity below the size.
  virtual int read_tensor(uint64_t index, void* dst, uint64_t capacity) const = 0;
};

// Vision-tower parameters of a projector (mmproj) GGUF.
struct ClipVisionParams {
  uint8_t has_vision_encoder = 0;
  std::string projector_type;
  uint32_t image_size = 0;
  uint32_t patch_size = 0;
  uint32_t embedding_length = 0;
  uint32_t feed_forward_length = 0;
  uint32_t block_count = 0;
  uint32_t head_count = 0;
  uint32_t spatial_merge_size = 2;
  uint32_t projection_dim = 0;
  float layer_norm_epsilon = 1e-6f;
  std::array<float, 3> image_mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> image_std{0.5f, 0.5f, 0.5f};
  uint8_t use_gelu = 0;
  std::vector<uint32_t> deepstack_layers;
};

// Owned child models whose mappings the parent's records point into.
using ShardSet = std::vector<std::unique_ptr<TembrisolV2Model>>;

}  // namespace tembrisol::v2

// Global so that the C interface's opaque handle is this very type.
struct TembrisolV2Model : tembrisol::v2::WeightProvider {
  const uint8_t* map_base = nullptr;
  uint64_t file_bytes = 0;
  uint32_t gguf_version = 0;
  uint32_t alignment = 32;
  uint64_t metadata_key_count = 0;
  std::string path;
  std::string architecture;
  std::string name;
  std::string format = "gguf";
  std::string chat_template;
  tembrisol::v2::ArchConfig config;
  int32_t mtp_layer = -1;
  tembrisol::v2::VocabularyIndex vocabulary;
  std::vector<tembrisol::v2::TensorRecord> tensors;
  std::unique_ptr<TembrisolV2Model> mtp_sidecar;
  std::unique_ptr<TembrisolV2Model> vision_model;
  tembrisol::v2::ClipVisionParams vision;
  // split.no and split.count as the file states them; kept wide so that a
  // value past 32 bits is refused rather than wrapped.
  int64_t split_no = 0;
  int64_t split_count = 0;
  uint64_t split_tensor_count = 0;
  tembrisol::v2::ShardSet children;
  std::vector<uint8_t> quantized_data;
  // Tensors computed at open (the Bailing preparation); records point into it.
  std::vector<uint8_t> converted_data;
  tembrisol::v2::platform::MappedFile mapping;

  TembrisolV2Model() = default;
  TembrisolV2Model(const TembrisolV2Model&) = delete;
  TembrisolV2Model& operator=(const TembrisolV2Model&) = delete;
  ~TembrisolV2Model() override;

  const char* format_name() const override;
  uint64_t tensor_count() const override;
  const tembrisol::v2::TensorRecord* tensor_at(uint64_t index) const override;
  int read_tensor(uint64_t index, void* dst, uint64_t capacity) const override;
};

namespace tembrisol::v2 {

// Largest split a five-digit shard suffix can name.
constexpr int64_t kMaxSplitCount = 99999;

// A failure while opening a model whose text names the file at fault.
struct ModelFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// text, with " in <path>" appended unless it already names the path.
std::string naming_file(const std::string& text, const std::string& path);

// Opens a model the way the open export does: a GGUF file with its split
// shards, or a checkpoint folder. Throws ModelFileError, whose text ends with
// the path unless it names the file elsewhere; nothing stays open on failure.
std::unique_ptr<TembrisolV2Model> open_model(const std::string& path);

// Maps path read-only into the model (and pins it when TEMBRISOL_V2_MLOCK
// starts with "1").
void map_model_file(const std::string& path, TembrisolV2Model& model);

// Loads and merges the other files of a split GGUF.
void load_split_shards(TembrisolV2Model& model);

// The path of shard `index` (from 0) of a split of `count` files, derived
// from the path of any one of its files.
std::string split_shard_path(const std::string& path, uint32_t index, uint32_t count);

// Finds the MTP draft layer from ".nextn." tensor names and keeps it out of
// block_count.
void detect_mtp_layer(TembrisolV2Model& model);

// A Hugging Face checkpoint folder (its weights are the quantized pack), not
// a GGUF file.
bool is_checkpoint_folder(const TembrisolV2Model& model);

// The first record whose name equals `name` byte for byte, or null.
const TensorRecord* find_tensor(const TembrisolV2Model& model, const std::string& name);
bool has_tensor(const TembrisolV2Model& model, const std::string& name);
uint64_t require_tensor_index(const TembrisolV2Model& model, const std::string& name);
const uint8_t* tensor_data(const TembrisolV2Model& model, const TensorRecord& record);
// "token_embeddings" or "lm_head".
const TensorRecord& find_role_tensor(const TembrisolV2Model& model, const std::string& role);
// The model's file plus its child mappings (sidecar and vision model not
// counted).
uint64_t mapped_bytes(const TembrisolV2Model& model);

// Opens an MTP sidecar GGUF and points the draft layer's records at it. A
// failure leaves the model as it was.
void attach_mtp_sidecar(TembrisolV2Model* model, const char* path);

}  // namespace tembrisol::v2
