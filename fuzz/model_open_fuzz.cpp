// Opening a GGUF from files: the input holds two files (a four-byte length,
// the first file, then the second). They are written as the two shards of a
// split, the first is opened with its shards, and the second is then
// attached to the opened model as an MTP sidecar.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"

namespace {

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/tembrisol-model-fuzz-" +
           std::to_string(getpid());
  }();
  if (size < 4) return 0;
  uint32_t first = 0;
  std::memcpy(&first, data, 4);
  data += 4;
  size -= 4;
  if (first > size) first = static_cast<uint32_t>(size);
  const std::string one = base + "-00001-of-00002.gguf";
  const std::string two = base + "-00002-of-00002.gguf";
  if (!write_file(one, data, first) || !write_file(two, data + first, size - first)) return 0;
  try {
    std::unique_ptr<TembrisolV2Model> model = tembrisol::v2::open_model(one);
    std::vector<uint8_t> buffer;
    for (uint64_t i = 0; i < model->tensor_count(); ++i) {
      buffer.resize(static_cast<size_t>(model->tensor_at(i)->size) + 1);
      (void)model->read_tensor(i, buffer.data(), buffer.size());
    }
    try {
      tembrisol::v2::attach_mtp_sidecar(model.get(), two.c_str());
    } catch (const std::exception&) {
    }
    for (uint64_t i = 0; i < model->tensor_count(); ++i) {
      buffer.resize(static_cast<size_t>(model->tensor_at(i)->size) + 1);
      (void)model->read_tensor(i, buffer.data(), buffer.size());
    }
    (void)tembrisol::v2::mapped_bytes(*model);
  } catch (const std::exception&) {
  }
  std::remove(one.c_str());
  std::remove(two.c_str());
  return 0;
}
