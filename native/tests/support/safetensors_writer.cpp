/*
 * Builds safetensors shards in memory for tests. Tensors and metadata are queued in insertion
 * order; header() lays them out as JSON with consecutive data offsets, and bytes() frames that
 * header with its 8-byte length and appends the tensors' data in the same order. safetensors_bytes
 * does the framing alone, so a test can pair any header text with any data.
 * write_checkpoint_folder writes config.json, then each shard under a name that depends on the
 * shard count.
 */
#include "support/safetensors_writer.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tembrisol::test {

// Any other dtype gives 0, so the filler overload of tensor() makes empty data for it, while the
// header still records its shape and a zero-length offset pair.
uint64_t safetensors_element_size(const std::string& dtype) {
  if (dtype == "F32") return 4;
  if (dtype == "F16" || dtype == "BF16") return 2;
  return 0;
}

namespace {

// Only the double quote and the backslash are escaped; every other character is copied as it is.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// trunc replaces an existing file. The stream is checked once, after the write, so a failed open
// and a failed write both throw.
void write_bytes(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) throw std::runtime_error("test writer cannot write " + path);
}

}  // namespace

SafetensorsWriter& SafetensorsWriter::tensor(const std::string& name, const std::string& dtype,
                                             const std::vector<uint64_t>& shape) {
  // The element count is the product of the dimensions; an empty shape gives 1, a scalar.
  uint64_t count = 1;
  for (uint64_t d : shape) count *= d;
  std::vector<uint8_t> data(count * safetensors_element_size(dtype));
  // The seed is the tensor's 1-based position times a constant, so the filler depends on position
  // in the shard, not on the name; each byte is the top 8 bits of the next linear congruential
  // state.
  uint32_t state = 0x9e3779b9u * static_cast<uint32_t>(tensors_.size() + 1);
  for (auto& b : data) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return tensor(name, dtype, shape, std::move(data));
}

SafetensorsWriter& SafetensorsWriter::tensor(const std::string& name, const std::string& dtype,
                                             const std::vector<uint64_t>& shape,
                                             std::vector<uint8_t> data) {
  tensors_.push_back({name, dtype, shape, std::move(data)});
  return *this;
}

SafetensorsWriter& SafetensorsWriter::metadata(const std::string& key, const std::string& value) {
  metadata_.emplace_back(key, value);
  return *this;
}

// __metadata__ comes first when present, and `first` tells the tensor loop whether a comma is
// needed before its first entry. Offsets are relative to the data start: tensors of 8 and 4 bytes
// get [0,8] and [8,12].
std::string SafetensorsWriter::header() const {
  std::string h = "{";
  bool first = true;
  if (!metadata_.empty()) {
    h += "\"__metadata__\":{";
    for (size_t i = 0; i < metadata_.size(); ++i) {
      if (i) h += ",";
      h += quoted(metadata_[i].first) + ":" + quoted(metadata_[i].second);
    }
    h += "}";
    first = false;
  }
  uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    if (!first) h += ",";
    first = false;
    h += quoted(t.name) + ":{\"dtype\":" + quoted(t.dtype) + ",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) {
      if (i) h += ",";
      h += std::to_string(t.shape[i]);
    }
    h += "],\"data_offsets\":[" + std::to_string(offset) + "," +
         std::to_string(offset + t.data.size()) + "]}";
    offset += t.data.size();
  }
  return h + "}";
}

// The data must be concatenated in the same order in which header() summed the offsets; both walk
// tensors_ front to back.
std::vector<uint8_t> SafetensorsWriter::bytes() const {
  std::vector<uint8_t> data;
  for (const Tensor& t : tensors_) data.insert(data.end(), t.data.begin(), t.data.end());
  return safetensors_bytes(header(), data);
}

void SafetensorsWriter::write(const std::string& path) const {
  const std::vector<uint8_t> b = bytes();
  write_bytes(path, b.data(), b.size());
}

// With duplicate names, find and data_offset both resolve to the first tensor added under that
// name.
const SafetensorsWriter::Tensor& SafetensorsWriter::find(const std::string& name) const {
  for (const Tensor& t : tensors_) {
    if (t.name == name) return t;
  }
  throw std::runtime_error("test writer has no tensor " + name);
}

uint64_t SafetensorsWriter::data_offset(const std::string& name) const {
  uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    if (t.name == name) return offset;
    offset += t.data.size();
  }
  throw std::runtime_error("test writer has no tensor " + name);
}

const std::vector<uint8_t>& SafetensorsWriter::data(const std::string& name) const {
  return find(name).data;
}

// The header length is written little-endian over 8 bytes: a 300-byte header gives 0x2C, 0x01,
// then six zero bytes.
std::vector<uint8_t> safetensors_bytes(const std::string& header, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void write_text_file(const std::string& path, const std::string& text) {
  write_bytes(path, text.data(), text.size());
}

// Shard numbers are 1-based and zero-padded to five digits, so the second of three is
// model-00002-of-00003.safetensors. With no shards, only config.json is written and the list comes
// back empty.
std::vector<std::string> write_checkpoint_folder(const std::string& folder,
                                                 const std::string& config_json,
                                                 const std::vector<SafetensorsWriter>& shards) {
  write_text_file(folder + "/config.json", config_json);
  std::vector<std::string> paths;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string name = "model.safetensors";
    if (shards.size() > 1) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "model-%05zu-of-%05zu.safetensors", i + 1, shards.size());
      name = buf;
    }
    paths.push_back(folder + "/" + name);
    shards[i].write(paths.back());
  }
  return paths;
}

}  // namespace tembrisol::test
