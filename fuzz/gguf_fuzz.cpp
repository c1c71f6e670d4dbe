// GGUF reader on the input bytes as if they were the mapped file.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "model/gguf.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TembrisolV2Model model;
  model.map_base = data;
  model.file_bytes = size;
  try {
    tembrisol::v2::read_gguf(model);
    tembrisol::v2::detect_mtp_layer(model);
  } catch (const std::exception&) {
  }
  // The model does not own the fuzzer's bytes.
  model.map_base = nullptr;
  return 0;
}
