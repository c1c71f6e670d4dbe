// GGUF reader on the input bytes as if they were the mapped file, then every
// tensor read back through the weight-provider interface.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "model/gguf.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TembrisolV2Model model;
  model.map_base = data;
  model.file_bytes = size;
  try {
    tembrisol::v2::read_gguf(model);
    tembrisol::v2::detect_mtp_layer(model);
    std::vector<uint8_t> buffer;
    for (uint64_t i = 0; i < model.tensor_count(); ++i) {
      buffer.resize(static_cast<size_t>(model.tensor_at(i)->size) + 1);
      (void)model.read_tensor(i, buffer.data(), buffer.size());
    }
    (void)tembrisol::v2::find_role_tensor(model, "token_embeddings");
  } catch (const std::exception&) {
  }
  // The model does not own the fuzzer's bytes.
  model.map_base = nullptr;
  return 0;
}
