// Small safetensors and checkpoint-folder writers for tests: well-formed
// shards, shards from a hand-written (possibly lying) header, and folders
// holding config.json beside their shards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tembrisol::test {

// Bytes per element of "F32", "F16" and "BF16"; 0 for anything else.
uint64_t safetensors_element_size(const std::string& dtype);

class SafetensorsWriter {
 public:
  // shape is outermost first, as the file stores it. Without data the
  // tensor gets deterministic filler bytes (elements x element size), distinct
  // for every tensor of the shard.
  SafetensorsWriter& tensor(const std::string& name, const std::string& dtype,
                            const std::vector<uint64_t>& shape);
  SafetensorsWriter& tensor(const std::string& name, const std::string& dtype,
                            const std::vector<uint64_t>& shape, std::vector<uint8_t> data);
  // Adds a "__metadata__" member holding one text entry.
  SafetensorsWriter& metadata(const std::string& key, const std::string& value);

  // The JSON header; tensors' data follow one another in insertion order.
  std::string header() const;
  std::vector<uint8_t> bytes() const;
  void write(const std::string& path) const;

  // Offset of the tensor's data from the data start, and its bytes.
  uint64_t data_offset(const std::string& name) const;
  const std::vector<uint8_t>& data(const std::string& name) const;

 private:
  struct Tensor {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
    std::vector<uint8_t> data;
  };
  const Tensor& find(const std::string& name) const;
  std::vector<Tensor> tensors_;
  std::vector<std::pair<std::string, std::string>> metadata_;
};

// A shard made of any header text (stored with its true length) and data.
std::vector<uint8_t> safetensors_bytes(const std::string& header, const std::vector<uint8_t>& data);

// Writes text to path, replacing the file.
void write_text_file(const std::string& path, const std::string& text);

// A checkpoint folder: config.json, and the shards named
// "model-0000i-of-0000n.safetensors" (one shard: "model.safetensors").
// Returns the shard paths in order.
std::vector<std::string> write_checkpoint_folder(const std::string& folder,
                                                 const std::string& config_json,
                                                 const std::vector<SafetensorsWriter>& shards);

}  // namespace tembrisol::test
